// The file seam: the one write/read loop, atomic replacement step by step, and
// the fault injection the file sweeps of the other suites rely on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "foundation/AtomicFile.h"
#include "foundation/FileReadWrite.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/UniqueFd.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/shared/FaultInjectingFileSystem.h"

namespace {

// Reads through a stream instead of FileSystemCalls, so an installed fault injector neither counts
// nor fails these reads. A file that cannot be opened comes back as an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The letters repeat every 26 bytes, so a lost, repeated or misplaced piece shows up as a shift
// unless its size is a multiple of 26. The offsets and piece sizes used below (50, 70, 100) are
// not.
std::string Pattern(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

class FileSeam : public ::testing::Test {
protected:
    // Opens through whatever calls are current, so a test that wants the descriptor watched must
    // install its ScopedFileSystemCalls first.
    UniqueFd Create(const std::string& name) {
        return UniqueFd(FileSystemCalls::Current().Open(dir.File(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    }

    KDTestTempDir dir;  // every file of the test
};

TEST_F(FileSeam, WriteAllResumesShortAndInterruptedWrites) {
    const std::string text = Pattern(300);
    FaultInjectingFileSystem calls(dir.Path());
    calls.TrickleWrites();
    {
        ScopedFileSystemCalls scope(calls);
        // Declared after the scope and therefore destroyed before it, so the close also goes
        // through the injector.
        UniqueFd file = Create("f");
        ASSERT_TRUE(file);
        ASSERT_TRUE(WriteAll(file.Get(), text.data(), text.size()));
    }
    EXPECT_EQ(ReadFile(dir.File("f")), text);
    // 300 bytes need at least 300 calls when writes trickle. The bound is not an equality because
    // an interrupted attempt is a call that moves no data.
    EXPECT_GE(calls.Count(FileCall::kWrite), 300u);
}

TEST_F(FileSeam, WriteAllReportsAFullDiskAfterTheShortWrite) {
    FaultInjectingFileSystem calls(dir.Path());
    // The first write asks for 1000 bytes and stores 100. WriteAll must go on with the other 900,
    // and only that second call gets ENOSPC.
    calls.DiskFullAfter(100);
    const std::string text = Pattern(1000);
    ScopedFileSystemCalls scope(calls);
    UniqueFd file = Create("f");
    ASSERT_TRUE(file);
    // Cleared so that the ENOSPC below can only come from WriteAll and not from an earlier call.
    errno = 0;
    EXPECT_FALSE(WriteAll(file.Get(), text.data(), text.size()));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(calls.Count(FileCall::kWrite), 2u) << "the cut-short write, then the one that finds no room";
    // The bytes already written stay in the file: WriteAll does not undo a partial write, so
    // cleaning up is left to its caller.
    EXPECT_EQ(ReadFile(dir.File("f")), text.substr(0, 100));
}

TEST_F(FileSeam, ReadAllFillsTheBufferAcrossPiecesAndStopsAtTheEnd) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    UniqueFd readEnd(pipeEnds[0]);
    UniqueFd writeEnd(pipeEnds[1]);
    const std::string text = Pattern(700);
    // Ten pieces of 70 bytes fit in a pipe's buffer, so this single thread does not block while
    // nobody is reading yet.
    for (size_t at = 0; at < text.size(); at += 70) ASSERT_TRUE(WriteAll(writeEnd.Get(), text.data() + at, 70));
    // The reader sees the end only once the last write end is closed. With it open, the second
    // ReadAll would wait forever for the 300 bytes missing from its 500.
    writeEnd.Reset();
    char buffer[500];
    ASSERT_EQ(ReadAll(readEnd.Get(), buffer, sizeof buffer), 500);
    EXPECT_EQ(std::string(buffer, 500), text.substr(0, 500));
    ASSERT_EQ(ReadAll(readEnd.Get(), buffer, sizeof buffer), 200) << "short only at the end";
    EXPECT_EQ(ReadAll(readEnd.Get(), buffer, sizeof buffer), 0);
}

TEST_F(FileSeam, PositionalLoopsResumeAtTheirOffsetAndLeaveThePositionAlone) {
    const std::string text = Pattern(300);
    FaultInjectingFileSystem calls(dir.Path());
    calls.TrickleWrites();
    ScopedFileSystemCalls scope(calls);
    UniqueFd file(calls.Open(dir.File("f").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
    ASSERT_TRUE(file);
    // Writing 300 bytes at offset 50 makes the file 350 bytes long and leaves bytes 0 to 49 as a
    // hole.
    ASSERT_TRUE(PwriteAll(file.Get(), text.data(), text.size(), 50));
    EXPECT_GE(calls.Count(FileCall::kWrite), 300u);
    // The position still being 0 shows that the loop advances its own offset and does not seek, so
    // other users of the descriptor are not disturbed.
    EXPECT_EQ(lseek(file.Get(), 0, SEEK_CUR), 0);
    char buffer[400];
    // File offset 250 is text offset 200, because the text starts at 50.
    ASSERT_EQ(PreadAll(file.Get(), buffer, 100, 250), 100);
    EXPECT_EQ(std::string(buffer, 100), text.substr(200, 100));
    ASSERT_EQ(PreadAll(file.Get(), buffer, sizeof buffer, 0), 350) << "short only at the end";
    // The hole was never written and reads back as zeros.
    EXPECT_EQ(std::string(buffer, 50), std::string(50, '\0'));
    EXPECT_EQ(std::string(buffer + 50, 300), text);
    EXPECT_EQ(PreadAll(file.Get(), buffer, sizeof buffer, 350), 0);
    EXPECT_EQ(lseek(file.Get(), 0, SEEK_CUR), 0);
}

TEST_F(FileSeam, CopyFdCopiesEverythingOrReportsTheFailedCall) {
    const std::string text = Pattern(200000);  // more than one buffer
    std::ofstream(dir.File("from"), std::ios::binary) << text;
    // The two low counts hit the middle of the copy. The 99th read is never reached, so that row
    // is the run in which the copy must succeed.
    const struct {
        FileCall call;
        unsigned nth;
    } faults[] = {{FileCall::kRead, 2}, {FileCall::kWrite, 3}, {FileCall::kRead, 99}};
    for (const auto& fault : faults) {
        SCOPED_TRACE(FileCallName(fault.call) + std::to_string(fault.nth));
        FaultInjectingFileSystem calls(dir.Path());
        // Opens are not counted as reads or writes, so arming the fault before the files are
        // opened does not shift the count. ENOSPC on a read is unusual but shows that errno is
        // passed on unchanged.
        calls.FailNth(fault.call, fault.nth, ENOSPC);
        ScopedFileSystemCalls scope(calls);
        UniqueFd from(calls.Open(dir.File("from").c_str(), O_RDONLY, 0));
        UniqueFd to(calls.Open(dir.File("to").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
        ASSERT_TRUE(from && to);
        errno = 0;
        const bool copied = CopyFd(from.Get(), to.Get());
        // Ties the result to the fault in both directions: a fired fault must be reported, and a
        // copy without one must not fail.
        EXPECT_EQ(copied, !calls.Fired());
        if (copied) {
            EXPECT_EQ(ReadFile(dir.File("to")), text);
        } else {
            EXPECT_EQ(errno, ENOSPC);
            EXPECT_EQ(calls.FirstFailed(), fault.call);
        }
    }
}

TEST_F(FileSeam, ReadWholeFileTellsAMissingFileFromAReadError) {
    const std::string text = Pattern(200000);  // more than one buffer
    std::ofstream(dir.File("big"), std::ios::binary) << text;
    CStr read;
    // Starts as true so that the check after the successful read proves the flag is written, not
    // merely left alone.
    bool openFailed = true;
    ASSERT_TRUE(ReadWholeFile(dir.File("big").c_str(), read, openFailed));
    EXPECT_FALSE(openFailed);
    EXPECT_EQ(std::string(read.GetString(), read.GetLength()), text);

    EXPECT_FALSE(ReadWholeFile(dir.File("missing").c_str(), read, openFailed));
    EXPECT_TRUE(openFailed);

    FaultInjectingFileSystem calls(dir.Path());
    // The first read succeeds and the second fails, so data has already arrived when the error
    // occurs. The call must still return false, and it must reset openFailed, which is true from
    // the missing file above.
    calls.FailNth(FileCall::kRead, 2, EIO);
    ScopedFileSystemCalls scope(calls);
    errno = 0;
    EXPECT_FALSE(ReadWholeFile(dir.File("big").c_str(), read, openFailed));
    EXPECT_FALSE(openFailed);
    EXPECT_EQ(errno, EIO);
}

// Each step of a replacement failed on its own: the result names it and the
// target keeps its old content up to the rename.
TEST_F(FileSeam, AtomicReplaceReportsTheFailedStep) {
    const std::string path = dir.File("f");
    // Some rows depend on how calls are classed. Creating the temporary counts as kCreate, so the
    // first kOpen is the directory, and the second kSync is the directory's. A failed chmod is
    // reported as the create step. In the last two rows the rename has already happened, so a
    // failed result does not always mean the old content is still there.
    struct {
        FileCall call;
        unsigned nth;
        AtomicFile::Step step;
        bool replaced;
    } cases[] = {
        {FileCall::kCreate, 1, AtomicFile::kCreate, false},     {FileCall::kChmod, 1, AtomicFile::kCreate, false},
        {FileCall::kWrite, 1, AtomicFile::kWrite, false},       {FileCall::kSync, 1, AtomicFile::kSync, false},
        {FileCall::kClose, 1, AtomicFile::kClose, false},       {FileCall::kRename, 1, AtomicFile::kRename, false},
        {FileCall::kOpen, 1, AtomicFile::kSyncDirectory, true}, {FileCall::kSync, 2, AtomicFile::kSyncDirectory, true},
    };
    for (const auto& c : cases) {
        // Written anew for each case, because a case that fails after the rename leaves "new"
        // behind.
        std::ofstream(path, std::ios::binary) << "old";
        FaultInjectingFileSystem calls(dir.Path());
        calls.FailNth(c.call, c.nth, EIO);
        AtomicFile::Result result;
        {
            ScopedFileSystemCalls scope(calls);
            result = AtomicFile::Replace(path.c_str(), "new", 3);
        }
        const std::string name = std::string(FileCallName(c.call)) + " " + std::to_string(c.nth);
        EXPECT_EQ(result.failedStep, c.step) << name;
        EXPECT_EQ(result.error, EIO) << name;
        EXPECT_EQ(ReadFile(path), c.replaced ? "new" : "old") << name;
    }
}

// A durable replacement syncs the file and its directory; a replace-only one
// neither, and still swaps the content whole.
TEST_F(FileSeam, AtomicReplaceSyncsOnlyWhenDurable) {
    const std::string path = dir.File("f");
    const struct {
        AtomicFile::Durability durability;
        unsigned syncs;
    } cases[] = {{AtomicFile::kDurable, 2}, {AtomicFile::kReplaceOnly, 0}};
    for (const auto& c : cases) {
        std::ofstream(path, std::ios::binary) << "old";
        FaultInjectingFileSystem calls(dir.Path());
        AtomicFile::Result result;
        {
            ScopedFileSystemCalls scope(calls);
            result = AtomicFile::Replace(path.c_str(), "new", 3, AtomicFile::kOwnerOnly, c.durability);
        }
        EXPECT_TRUE(result.Succeeded()) << c.durability;
        // The two syncs are the file's and its directory's. The rename count below is 1 either
        // way, so only durability differs, not the way the content is swapped.
        EXPECT_EQ(calls.Count(FileCall::kSync), c.syncs) << c.durability;
        EXPECT_EQ(calls.Count(FileCall::kRename), 1u) << c.durability;
        EXPECT_EQ(ReadFile(path), "new") << c.durability;
    }
}

TEST_F(FileSeam, AtomicReplacePermissions) {
    const std::string path = dir.File("f");
    // The umask belongs to the whole process, so the old value is kept and put back once the modes
    // have been checked.
    const mode_t old = umask(022);
    EXPECT_TRUE(AtomicFile::Replace(path.c_str(), "a", 1, AtomicFile::kLikeTarget).Succeeded());
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "a new file follows the umask";
    // 0604 differs from both the umask result 0644 and the owner-only 0600, so finding it again
    // proves that it was copied from the target.
    ASSERT_EQ(chmod(path.c_str(), 0604), 0);
    EXPECT_TRUE(AtomicFile::Replace(path.c_str(), "b", 1, AtomicFile::kLikeTarget).Succeeded());
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u) << "an existing file keeps its mode";
    // With no bits masked, nothing but the default permission argument can reduce the mode to
    // 0600. The target's own mode at this point is 0604.
    umask(0);
    EXPECT_TRUE(AtomicFile::Replace(path.c_str(), "c", 1).Succeeded());
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "owner only whatever the umask and the old mode";
    umask(old);

    // A target whose mode cannot be learnt is not replaced with a guessed one.
    FaultInjectingFileSystem calls(dir.Path());
    // The mode is learnt before the temporary takes the target's place, so a failed stat ends the
    // call at the create step with the content "c" untouched.
    calls.FailNth(FileCall::kStat, 1, EACCES);
    ScopedFileSystemCalls scope(calls);
    EXPECT_EQ(AtomicFile::Replace(path.c_str(), "d", 1, AtomicFile::kLikeTarget).failedStep, AtomicFile::kCreate);
    EXPECT_EQ(ReadFile(path), "c");
}

// A temporary written by its caller in an open folder becomes the target
// durably: its data synced before the rename, the folder synced after it,
// also through a folder descriptor opened O_PATH.
TEST_F(FileSeam, CommitTemporaryAtSyncsTheFileRenamesThenSyncsTheFolder) {
    // A descriptor opened O_PATH cannot be passed to fsync, so the folder has to be opened again
    // for its sync. Both kinds must lead to the same order of calls.
    for (const int folderFlags : {O_RDONLY | O_DIRECTORY, O_PATH | O_DIRECTORY}) {
        for (const bool byName : {false, true}) {
            std::ofstream(dir.File("f"), std::ios::binary) << "old";
            // Opened directly and before the injector is installed, so it is not among the
            // recorded calls.
            UniqueFd folder(open(dir.Path().c_str(), folderFlags | O_CLOEXEC));
            ASSERT_TRUE(folder);
            FaultInjectingFileSystem calls(dir.Path());
            calls.RecordCalls();
            AtomicFile::Result result;
            {
                ScopedFileSystemCalls scope(calls);
                // O_EXCL fails if the name is taken. Each round can use "f.tmp" again because the
                // commit before it renamed that file away.
                UniqueFd temp(
                    FileSystemCalls::Current().Openat(folder.Get(), "f.tmp", O_WRONLY | O_CREAT | O_EXCL, 0600));
                ASSERT_TRUE(temp);
                ASSERT_TRUE(WriteAll(temp.Get(), "new", 3));
                // With -1 in place of a descriptor, the commit has only the name to go by and must
                // still sync the data before the rename.
                if (byName) temp.Reset();
                result = AtomicFile::CommitTemporaryAt(folder.Get(), byName ? -1 : temp.Get(), "f.tmp", "f");
            }
            ASSERT_TRUE(result.Succeeded()) << AtomicFile::StepName(result.failedStep) << " " << result.error;
            EXPECT_EQ(ReadFile(dir.File("f")), "new");
            std::vector<std::string> order;
            for (const auto& call : calls.Recorded()) {
                // Opens and closes are left out because they may differ between the variants.
                // Writes, syncs and the rename are what durability depends on, and all four
                // combinations must give the same list.
                if (call.call == FileCall::kWrite || call.call == FileCall::kSync || call.call == FileCall::kRename)
                    order.push_back(std::string(FileCallName(call.call)) + " " + call.subject);
            }
            const std::vector<std::string> expected = {"write " + dir.File("f.tmp"), "fsync " + dir.File("f.tmp"),
                                                       "rename " + dir.File("f.tmp") + " -> " + dir.File("f"),
                                                       "fsync " + dir.Path()};
            EXPECT_EQ(order, expected) << "O_PATH: " << ((folderFlags & O_PATH) != 0) << " by name: " << byName;
        }
    }
}

// A failed sync or rename leaves the target as it was and names the step; a
// failed folder sync comes after the target already holds the new content.
TEST_F(FileSeam, CommitTemporaryAtReportsTheFailedStep) {
    const struct {
        FileCall call;
        unsigned nth;
        AtomicFile::Step step;
        bool replaced;
    } cases[] = {
        {FileCall::kSync, 1, AtomicFile::kSync, false},
        {FileCall::kRename, 1, AtomicFile::kRename, false},
        {FileCall::kOpen, 1, AtomicFile::kSyncDirectory, true},
        {FileCall::kSync, 2, AtomicFile::kSyncDirectory, true},
    };
    for (const auto& c : cases) {
        // Both files are written again for every case, since a commit that gets past the rename
        // consumes the temporary and changes the target.
        std::ofstream(dir.File("f"), std::ios::binary) << "old";
        std::ofstream(dir.File("f.tmp"), std::ios::binary) << "new";
        UniqueFd folder(open(dir.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder);
        FaultInjectingFileSystem calls(dir.Path());
        AtomicFile::Result result;
        {
            ScopedFileSystemCalls scope(calls);
            UniqueFd temp(FileSystemCalls::Current().Open(dir.File("f.tmp").c_str(), O_RDONLY, 0));
            ASSERT_TRUE(temp);
            // The injector counts from its creation, not from this call, so the test's own open
            // above was already open number 1. Adding 1 aims the fault at the folder's open, the
            // second. Syncs and renames have not happened yet and need no shift.
            calls.FailNth(c.call, c.nth + (c.call == FileCall::kOpen ? 1 : 0), EIO);
            result = AtomicFile::CommitTemporaryAt(folder.Get(), temp.Get(), "f.tmp", "f");
        }
        const std::string name = std::string(FileCallName(c.call)) + " " + std::to_string(c.nth);
        EXPECT_EQ(result.failedStep, c.step) << name;
        EXPECT_EQ(result.error, EIO) << name;
        EXPECT_EQ(ReadFile(dir.File("f")), c.replaced ? "new" : "old") << name;
        // Removes a temporary that a failed commit may have left. After a rename the name no
        // longer exists, and the result of unlink is ignored.
        unlink(dir.File("f.tmp").c_str());
    }
}

// Faults are counted only inside the directory they are scoped to, so files
// written elsewhere at the same time (logs, other tests' files) do not shift
// the count.
TEST_F(FileSeam, FaultsCountOnlyCallsInsideTheirDirectory) {
    KDTestTempDir elsewhere;
    FaultInjectingFileSystem calls(dir.Path());
    // With kAlways the second write and all later ones fail, instead of the second alone.
    calls.FailNth(FileCall::kWrite, 2, ENOSPC, FaultInjectingFileSystem::kAlways);
    ScopedFileSystemCalls scope(calls);
    EXPECT_TRUE(AtomicFile::Replace(elsewhere.File("a").c_str(), "1", 1).Succeeded());
    EXPECT_TRUE(AtomicFile::Replace(elsewhere.File("b").c_str(), "2", 1).Succeeded());
    // Two whole replacements elsewhere count for nothing, so the next write inside the directory
    // is still number 1 and succeeds.
    EXPECT_EQ(calls.CountAll(), 0u);
    EXPECT_TRUE(AtomicFile::Replace(dir.File("a").c_str(), "1", 1).Succeeded());
    EXPECT_FALSE(calls.Fired());
    // The second pass shows that the fault persists: its write comes after the second and fails
    // too.
    for (int i = 0; i < 2; ++i) {
        const AtomicFile::Result result = AtomicFile::Replace(dir.File("b").c_str(), "2", 1);
        EXPECT_EQ(result.failedStep, AtomicFile::kWrite) << "from the second write on, always";
        EXPECT_EQ(result.error, ENOSPC);
    }
    EXPECT_EQ(calls.FirstFailed(), FileCall::kWrite);
}

// Files opened by the sweep's set-up count for the operation, and the set-up's
// own calls never fail.
TEST_F(FileSeam, SweepCountsTheFilesItsSetUpOpens) {
    // Shared by the set-up, which opens it, and the action, which uses and closes it, so it must
    // outlive both lambdas.
    UniqueFd file;
    unsigned setUps = 0;
    FileFaultSweep sweep;
    sweep.directory = dir.Path();
    sweep.setUp = [&] {
        ++setUps;
        file.Reset(FileSystemCalls::Current().Open(dir.File("f").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
        ASSERT_TRUE(file);
    };
    // Makes four calls that can fail, in this order: fstat, write, ftruncate, close. Results are
    // not checked because the test is about which calls the sweep reaches.
    sweep.action = [&] {
        struct stat st {};
        // The set-up truncated the file, so the size, and with it the write offset, is 0. If fstat
        // fails the write is skipped, but the later calls still run.
        if (FileSystemCalls::Current().Fstat(file.Get(), &st) == 0) PwriteAll(file.Get(), "x", 1, st.st_size);
        FileSystemCalls::Current().Ftruncate(file.Get(), 0);
        file.Reset();
    };
    std::vector<std::optional<FileCall>> failed;
    sweep.check = [&](const FileFaultRun& run) { failed.push_back(run.failed); };
    // Four runs with one failing call each, then a run without a failure that ends the sweep. The
    // set-up runs before each of them, hence 5, and the last entry of the list below is empty.
    EXPECT_EQ(RunFileFaultSweep(sweep), 4u);
    EXPECT_EQ(setUps, 5u);
    EXPECT_EQ(failed, (std::vector<std::optional<FileCall>>{FileCall::kStat, FileCall::kWrite, FileCall::kTruncate,
                                                            FileCall::kClose, std::nullopt}));
}

}  // namespace
