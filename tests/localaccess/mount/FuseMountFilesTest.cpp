// Real programs writing and reading files through a mount of a MemoryDisk and
// of the real stack (advanced disk on the local store behind the queue). On
// the stack every test ends with a drain of the queue and a byte-for-byte
// comparison with a second mount that starts from an empty cache.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <sstream>

#include "localaccess/FuseMount.h"
#include "tests/localaccess/FuseTestSupport.h"
#include "tests/localaccess/mount/FuseMountFixture.h"
#include "tests/support/KDTestEventually.h"

namespace {

std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string data(size, '\0');
    for (auto& c : data) c = char(gen());
    return data;
}

class FuseMountFilesTest : public FuseBackedMountTest {
protected:
    void SetUp() override {
        FuseBackedMountTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        local_ = root_ + "/local";
        ASSERT_EQ(mkdir(local_.c_str(), 0700), 0);
        MountDisk();
    }
    // Trees of ten folders: 1,000 files on a MemoryDisk; on the stack, where
    // every file is a queued upload to the store, 100 keep the run short.
    int FilesPerFolder() const { return OnStack() ? 10 : 100; }

    std::string local_;  // a folder outside the mount
};

INSTANTIATE_TEST_SUITE_P(On, FuseMountFilesTest, ::testing::Values(Backing::Memory, Backing::Stack), BackingName);

TEST_P(FuseMountFilesTest, CopiesInAndOutByteForByte) {
    const std::string big = RandomBytes(GetParam() == Backing::Stack ? 256 << 20 : 24 << 20, 1);
    WriteLocal(local_ + "/big", big);
    WriteLocal(local_ + "/small", "small file\n");
    ASSERT_EQ(chmod((local_ + "/small").c_str(), 0640), 0);
    ASSERT_EQ(RunTool({"touch", "-d", "2010-05-06 07:08:09 UTC", local_ + "/small"}).exitCode, 0);
    ASSERT_EQ(RunTool({"cp", local_ + "/big", At("/big")}).exitCode, 0);
    ASSERT_EQ(RunTool({"cp", "-p", local_ + "/small", At("/small")}).exitCode, 0);
    EXPECT_TRUE(Stored("/big") == big);  // no 256 MiB in a failure message
    EXPECT_EQ(RunTool({"stat", "-c", "%a %Y", At("/small")}).output, "640 1273129689\n");
    ASSERT_EQ(RunTool({"cp", At("/big"), local_ + "/back"}).exitCode, 0);
    EXPECT_EQ(RunTool({"cmp", local_ + "/big", local_ + "/back"}).exitCode, 0);
}

TEST_P(FuseMountFilesTest, DdWritesAndPatchesInPlace) {
    ASSERT_EQ(RunTool({"dd", "if=/dev/zero", "of=" + At("/dd"), "bs=64k", "count=16", "status=none"}).exitCode, 0);
    WriteLocal(local_ + "/patch", "PATCH");
    ASSERT_EQ(RunTool({"dd", "if=" + local_ + "/patch", "of=" + At("/dd"), "bs=1", "seek=1000", "conv=notrunc",
                       "status=none"})
                  .exitCode,
              0);
    std::string expected(1 << 20, '\0');
    expected.replace(1000, 5, "PATCH");
    EXPECT_EQ(Stored("/dd"), expected);
}

TEST_P(FuseMountFilesTest, RsyncTwiceFindsNothingToDo) {
    for (int d = 0; d < 10; ++d) {
        ASSERT_EQ(mkdir((local_ + "/d" + std::to_string(d)).c_str(), 0750), 0);
        for (int f = 0; f < FilesPerFolder(); ++f)
            WriteLocal(local_ + "/d" + std::to_string(d) + "/f" + std::to_string(f), RandomBytes(100 + f, f));
    }
    const auto first = RunTool({"rsync", "-a", local_ + "/", At("/tree/")}, std::chrono::seconds(60));
    ASSERT_EQ(first.exitCode, 0) << first.output;
    const auto again = RunTool({"rsync", "-a", "-i", local_ + "/", At("/tree/")}, std::chrono::seconds(60));
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.output, "");
    EXPECT_EQ(RunTool({"diff", "-r", "--no-dereference", local_, At("/tree")}).exitCode, 0);
}

TEST_P(FuseMountFilesTest, SqliteDatabaseSurvivesARemount) {
    const std::string db = At("/data.db");
    ASSERT_EQ(RunTool({"sqlite3", db,
                       "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
                       "INSERT INTO t(v) SELECT hex(randomblob(20)) FROM n;"},
                      std::chrono::seconds(60))
                  .exitCode,
              0);
    UnmountDisk();
    MountDisk();
    EXPECT_EQ(RunTool({"sqlite3", db, "PRAGMA integrity_check; SELECT count(*) FROM t;"}).output, "ok\n10000\n");
}

TEST_P(FuseMountFilesTest, GitWorksOnTheMount) {
    const std::string repo = At("/repo");
    const std::map<std::string, std::string> env = {{"GIT_AUTHOR_NAME", "t"},
                                                    {"GIT_AUTHOR_EMAIL", "t@t"},
                                                    {"GIT_COMMITTER_NAME", "t"},
                                                    {"GIT_COMMITTER_EMAIL", "t@t"},
                                                    {"HOME", root_},
                                                    {"LC_ALL", "C"}};
    auto git = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"git", "-C", repo});
        return KDTestProcess::Run(args, env, std::chrono::seconds(60));
    };
    ASSERT_EQ(RunTool({"git", "init", "-q", "-b", "main", repo}).exitCode, 0);
    for (int d = 0; d < 10; ++d) {
        ASSERT_EQ(mkdir(At("/repo/d" + std::to_string(d)).c_str(), 0755), 0);
        for (int f = 0; f < FilesPerFolder(); ++f)
            WriteLocal(At("/repo/d" + std::to_string(d) + "/f" + std::to_string(f)), "v1");
    }
    ASSERT_EQ(git({"add", "."}).exitCode, 0);
    ASSERT_EQ(git({"commit", "-q", "-m", "first"}).exitCode, 0);
    EXPECT_EQ(git({"status", "--porcelain"}).output, "");
    ASSERT_EQ(git({"switch", "-q", "-c", "other"}).exitCode, 0);
    ASSERT_EQ(git({"rm", "-q", "-r", "d0"}).exitCode, 0);
    ASSERT_EQ(mkdir(At("/repo/extra").c_str(), 0755), 0);
    WriteLocal(At("/repo/extra/new"), "new");
    ASSERT_EQ(git({"add", "."}).exitCode, 0);
    ASSERT_EQ(git({"commit", "-q", "-m", "second"}).exitCode, 0);
    ASSERT_EQ(git({"switch", "-q", "main"}).exitCode, 0);
    EXPECT_FALSE(StoredExists("/repo/extra"));
    EXPECT_EQ(Stored("/repo/d0/f7"), "v1");
    ASSERT_EQ(git({"switch", "-q", "other"}).exitCode, 0);
    EXPECT_FALSE(StoredExists("/repo/d0"));
    EXPECT_EQ(Stored("/repo/extra/new"), "new");
    EXPECT_EQ(git({"status", "--porcelain"}).output, "");
    EXPECT_EQ(git({"log", "--format=%s"}).output, "second\nfirst\n");
}

TEST_P(FuseMountFilesTest, OpenFilesAndNamesChangedUnderThem) {
    // Open, unlink, write, close: nothing comes back.
    int fd = open(At("/gone").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "a", 1), 1);
    ASSERT_EQ(fsync(fd), 0);
    ASSERT_EQ(close(fd), 0);
    fd = open(At("/gone").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(unlink(At("/gone").c_str()), 0);
    ASSERT_EQ(write(fd, "more", 4), 4);
    EXPECT_EQ(close(fd), 0);
    EXPECT_FALSE(StoredExists("/gone"));

    // A directory renamed while a file in it is open: the file lands under the new name.
    ASSERT_EQ(mkdir(At("/dir").c_str(), 0755), 0);
    fd = open(At("/dir/file").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(rename(At("/dir").c_str(), At("/moved").c_str()), 0);
    ASSERT_EQ(write(fd, "inside", 6), 6);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(Stored("/moved/file"), "inside");
    EXPECT_FALSE(StoredExists("/dir"));

    // Truncate of a file open for writing elsewhere shortens the writer's copy.
    fd = open(At("/t").c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    ASSERT_EQ(truncate(At("/t").c_str(), 4), 0);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(Stored("/t"), "0123");

    // A file not yet uploaded can be opened a second time: the new copy starts from the writer's.
    fd = open(At("/second").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "first", 5), 5);
    EXPECT_EQ(RunTool({"cat", At("/second")}).output, "first");
    EXPECT_EQ(close(fd), 0);
}

TEST_P(FuseMountFilesTest, UnmountUploadsAFileStillOpenForWriting) {
    const int fd = open(At("/open").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "pending", 7), 7);
    UnmountDisk();
    EXPECT_EQ(Stored("/open"), "pending");
    close(fd);  // the connection is gone; only the descriptor is released
    EXPECT_FALSE(kd::fuse::IsKelvorMount(mountPoint_));
}

// Whether a report the recorder heard (from any thread, the way the service
// hears of them) names text.
bool AnyNames(ReportRecorder& reports, const std::string& text) {
    for (const auto& report : reports.Reports())
        if (report.text.find(text) != std::string::npos) return true;
    return false;
}

// The names in a folder (none when it is missing).
std::vector<std::string> Names(const std::string& folder) {
    const auto listed = RunTool({"ls", "-A", folder}).output;
    std::vector<std::string> names;
    std::istringstream lines(listed);
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    return names;
}

TEST_P(FuseMountFilesTest, AFlushThatFailsForGoodKeepsTheDataAndSaysSo) {
    ReportRecorder reports{kelvorDebugLevel.load()};
    if (!OnStack()) {
        const int fd = open(At("/f").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "keep me", 7), 7);
        disk_.FailCalls(DiskCall::WriteFile, xHTTPBadResult);
        EXPECT_EQ(close(fd), -1);
        EXPECT_EQ(errno, EIO);
        // The release that keeps the copy follows the close on its own and
        // reports where the copy went once it is complete.
        Eventually([&] { return AnyNames(reports, "/FailedUploads/FAILED"); });
        const auto names = Names(cache_ + "/FailedUploads");
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0].substr(names[0].find('-')), "-f");
        EXPECT_EQ(ReadLocal(cache_ + "/FailedUploads/" + names[0]), "keep me");
        EXPECT_TRUE(AnyNames(reports, names[0]));
        disk_.ClearFaults();
        return;
    }
    // On the stack the flush hands the data to the queue, so close succeeds;
    // the queue's last attempt fails, and the queue keeps the data instead.
    // The store refuses (an answer): a store that does not answer is waited for.
    PutRelayBeforeStore();
    ASSERT_FALSE(HasFatalFailure());
    WriteLocal(At("/f"), "old");
    ASSERT_TRUE(stack_->Drain());
    relay_->Script(R"([{"method": "PUT", "responses": [{"status": 403, "times": -1}]}])");
    const int64_t refusedFrom = relay_->NextSeq();

    const int fd = open(At("/f").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "keep me", 7), 7);
    EXPECT_EQ(close(fd), 0);
    ASSERT_TRUE(stack_->Drain());

    const std::string failed = root_ + "/service/FailedUploads";
    const auto names = Names(failed);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("FAILED", 0), 0u);
    EXPECT_EQ(names[0].substr(names[0].find('-')), "-f");
    EXPECT_EQ(ReadLocal(failed + "/" + names[0]), "keep me");
    EXPECT_TRUE(AnyNames(reports, names[0]));
    int refused = 0;
    for (const auto& request : relay_->Requests(refusedFrom))
        if (request.method == "PUT" && request.status == 403) ++refused;
    EXPECT_GE(refused, 3) << "the settings' two retries follow the first attempt";

    // Once the store takes uploads again the stack works on; the refused
    // change never reached it.
    relay_->ClearScript();
    EXPECT_EQ(Stored("/f"), "old");
    WriteLocal(At("/after"), "stored");
    EXPECT_EQ(Stored("/after"), "stored");
    EXPECT_EQ(Names(failed).size(), 1u);
}

}  // namespace
