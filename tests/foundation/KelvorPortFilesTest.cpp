/*
 * Checks file queries, time stamps, copying and script execution on real files in a temporary
 * tree. Queries and refused copies report failure through their return value, whereas a copy that
 * breaks off while writing raises KDException. The copy tests run the same data through several
 * methods and compare contents, modes and side effects. Process-wide settings are kept from
 * spreading: the file size limit is set in a forked child, and the umask is restored right after
 * the copy that needs it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <string>

#include "RuntimeTestSupport.h"
#include "foundation/KDException.h"
#include "foundation/KelvorPortFiles.h"
#include "foundation/KelvorPortScript.h"

namespace {

class PortFiles : public ::testing::Test {
protected:
    TempTree tree;
};

}  // namespace

TEST_F(PortFiles, TestsFollowLinksAndAnswerFalseOnFailure) {
    const std::string file = tree.File("f.txt", "12345");
    const std::string dir = tree.Dir("d");
    tree.Link("to-file", file);
    tree.Link("dangling", tree.Path("nothing"));
    // A size of -2 means that the size is not compared, since a directory's size depends on the
    // file system. -1 is the function's own answer for a file it cannot examine.
    const struct {
        std::string path;
        bool exists;
        bool regular;
        int64_t size;
    } cases[] = {
        {file, true, true, 5},
        {tree.Path("to-file"), true, true, 5},
        {dir, true, false, -2},
        {tree.Path("dangling"), false, false, -1},
        {tree.Path("missing"), false, false, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileExistsUTF8(c.path.c_str()), c.exists) << c.path;
        EXPECT_EQ(IsRegularFileUTF8(c.path.c_str()), c.regular) << c.path;
        EXPECT_EQ(AreFileAttributesSupported(c.path.c_str()), c.regular) << c.path;
        if (c.size != -2) {
            EXPECT_EQ(GetFileSizeUTF8(c.path.c_str()), c.size) << c.path;
        }
        // Zero is the failure value for the time, so only its being zero or not is compared.
        EXPECT_EQ(GetModifiedTimeUTF8(c.path.c_str()) != 0, c.exists) << c.path;
    }
    EXPECT_FALSE(FileExistsUTF8(nullptr));
    EXPECT_EQ(GetFileSizeUTF8(nullptr), -1);
    EXPECT_EQ(GetModifiedTimeUTF8(nullptr), 0);
}

TEST_F(PortFiles, FileInUseNeverCreatesOrBlocks) {
    const std::string file = tree.File("f.txt");
    EXPECT_FALSE(FileInUse(file.c_str()));
    EXPECT_FALSE(FileInUse(tree.Path("missing").c_str()));
    EXPECT_FALSE(PathPresent(tree.Path("missing")));
    const std::string fifo = tree.Fifo("fifo");
    EXPECT_TRUE(FileInUse(fifo.c_str()));  // no reader: cannot be opened, and no hang
    chmod(tree.Root().c_str(), 0755);
    // Mode 0444 does not stop root from writing, so the check runs as an unprivileged user. A file
    // that user cannot write counts as in use.
    chmod(file.c_str(), 0444);
    EXPECT_EQ(RunAsUnprivileged([&] { return FileInUse(file.c_str()) ? 0 : 1; }), 0);
}

TEST_F(PortFiles, SetFileTimeSetsBothTimesAndNeverTouchesALinkTarget) {
    const std::string file = tree.File("f.txt");
    ASSERT_TRUE(SetFileTimeUTF8(file.c_str(), 1000000000L));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000L);
    EXPECT_EQ(st.st_atime, 1000000000L);
    const std::string link = tree.Link("ln", file);
    // The call on the link succeeds, yet the file keeps 1000000000, so the new time does not pass
    // through to the target.
    ASSERT_TRUE(SetFileTimeUTF8(link.c_str(), 1200000000L, 0));
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000L);
    EXPECT_FALSE(SetFileTimeUTF8(tree.Path("missing").c_str(), 5));
    EXPECT_TRUE(MoveToTrashUTF8(file.c_str()));
    EXPECT_TRUE(PathPresent(file));
}

TEST_F(PortFiles, CopyGivesTheSameBytesWithEveryMethod) {
    const FileCopyMethod methods[] = {FileCopyMethod::Chunks2K, FileCopyMethod::Chunks128K, FileCopyMethod::Kernel};
    // The sizes lie on and around the chunk borders: 2049 is one full 2K chunk and one byte,
    // 131072 + 7 is one full 128K chunk and seven bytes, and 0 has no chunk at all.
    const size_t sizes[] = {0, 1, 2047, 2048, 2049, 131072 + 7, 700001};
    for (const size_t size : sizes) {
        std::string content(size, '\0');
        // The shifted index changes the pattern every 128 bytes, so neighbouring 2K chunks differ
        // and a repeated or swapped one shows up.
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 7));
        const std::string source = tree.File("src-" + std::to_string(size), content);
        chmod(source.c_str(), 0640);
        for (const auto method : methods) {
            const std::string destination = tree.Path("dst-" + std::to_string(size));
            // Refilled for each method, so the result of the previous copy cannot pass for this
            // one. Without truncation 5000 letters would remain at the end.
            tree.File("dst-" + std::to_string(size), std::string(size + 5000, 'z'));  // longer: must be cut
            ASSERT_TRUE(CopyFileUTF8(source.c_str(), destination.c_str(), method)) << size;
            EXPECT_EQ(ReadWhole(destination), content) << size << " method " << static_cast<int>(method);
        }
    }
    const std::string fresh = tree.Path("fresh");
    // Mask 022 takes nothing away from 0640, so the expected mode is exactly that of the source,
    // whatever mask the tests were started with.
    const mode_t oldMask = umask(022);
    ASSERT_TRUE(CopyFileUTF8(tree.Path("src-1").c_str(), fresh.c_str()));
    umask(oldMask);
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(PortFiles, CopyDropsSetIdBits) {
    const std::string source = tree.File("setuid", "#!");
    chmod(source.c_str(), 04755);
    const std::string destination = tree.Path("copy");
    ASSERT_TRUE(CopyFileUTF8(source.c_str(), destination.c_str()));
    struct stat st;
    ASSERT_EQ(stat(destination.c_str(), &st), 0);
    // 07000 covers the set-user-id, set-group-id and sticky bits. A copy made by root that kept
    // the first would run with root's rights.
    EXPECT_EQ(st.st_mode & 07000, 0u);
}

TEST_F(PortFiles, CopyRefusesBadSourcesAndDestinationsWithoutCreatingOrBlocking) {
    const std::string source = tree.File("src", "data");
    const std::string target = tree.File("target", "keep me");
    const std::string fifo = tree.Fifo("fifo");
    tree.Dir("dir");
    tree.Link("link-to-target", target);
    tree.Link("dangling", tree.Path("would-be-created"));
    // The first three rows have unusable sources, the others unusable destinations. Opening a fifo
    // normally waits for the other end, so those rows would hang if the copy did not guard against
    // it.
    const struct {
        std::string source;
        std::string destination;
    } cases[] = {
        {tree.Path("missing"), tree.Path("out-missing")},
        {fifo, tree.Path("out-fifo")},
        {tree.Path("dir"), tree.Path("out-dir")},
        {source, tree.Path("link-to-target")},
        {source, tree.Path("dangling")},
        {source, fifo},
        {source, tree.Path("dir")},
        {source, tree.Path("no-such-dir/out")},
    };
    for (const auto& c : cases) EXPECT_FALSE(CopyFileUTF8(c.source.c_str(), c.destination.c_str())) << c.destination;
    EXPECT_FALSE(PathPresent(tree.Path("out-missing")));
    EXPECT_FALSE(PathPresent(tree.Path("out-fifo")));
    EXPECT_FALSE(PathPresent(tree.Path("out-dir")));
    EXPECT_FALSE(PathPresent(tree.Path("would-be-created")));
    // The link led to this file, so its unchanged text shows that nothing was truncated before the
    // refusal.
    EXPECT_EQ(ReadWhole(target), "keep me");
    EXPECT_FALSE(CopyFileUTF8(nullptr, target.c_str()));
}

TEST_F(PortFiles, CopyThatCannotWriteRaisesFileWriteFailed) {
    const std::string source = tree.File("big", std::string(300000, 'b'));
    const std::string destination = tree.Path("limited");
    for (const auto method : {FileCopyMethod::Chunks2K, FileCopyMethod::Chunks128K, FileCopyMethod::Kernel}) {
        // The child takes the limit with it when it exits; lowering it here would also restrict
        // the tests that follow.
        const pid_t child = fork();
        if (child == 0) {
            // Crossing the limit raises SIGXFSZ, which ends the process by default. When it is
            // ignored, the write returns an error that the copy can report.
            signal(SIGXFSZ, SIG_IGN);
            // 10000 bytes are far below the 300000 of the source, so no method can finish.
            const rlimit limit{10000, 10000};
            setrlimit(RLIMIT_FSIZE, &limit);
            try {
                CopyFileUTF8(source.c_str(), destination.c_str(), method);
            } catch (const KDException& e) {
                const std::string expected = "Error copying file: '" + source + "' to '" + destination + "'";
                // _exit keeps the child from running on into the rest of the test program. 0 means
                // the expected exception, 2 a different code or message, and 1 below no exception.
                _exit(e.code == xFileWriteFailed && expected == e.message.GetString() ? 0 : 2);
            }
            _exit(1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << static_cast<int>(method);
    }
}

TEST_F(PortFiles, ScriptStatusAndArgumentsArePassedWithoutParsing) {
    EXPECT_EQ(ExecuteScriptUTF8("exit 0"), 0);
    // The result is a wait status, not the plain exit code, so the 3 has to be unpacked with
    // WEXITSTATUS.
    const int status = ExecuteScriptUTF8("exit 3");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(ExecuteScriptUTF8(nullptr), -1);

    const std::string out = tree.Path("out");
    const std::string marker = tree.Path("injected");
    // Pasted into a quoted command, this text would close the quote, create the marker file and
    // run id.
    const CStr hostile(("x'; touch " + marker + "; echo '$(id)").c_str());
    // The arguments arrive as $1 and $2, outside the command text, so the shell does not parse
    // their contents and printf writes them back unchanged.
    const int rc = ExecuteScriptUTF8("printf '%s' \"$1\" > \"$2\"", {hostile, CStr(out.c_str())});
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ReadWhole(out), hostile.GetString());
    EXPECT_FALSE(PathPresent(marker));
}
