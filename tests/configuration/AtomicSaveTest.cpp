// Saves never damage the previous settings file: fault sweeps over every file
// call, short writes, a real file-size limit, and the file modes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include "ConfigTestSupport.h"
#include "configuration/AtomicFile.h"
#include "configuration/FileSystemCalls.h"
#include "configuration/GlobalConfig.h"
#include "configuration/KelvorConfigFile.h"
#include "foundation/KDException.h"

namespace {

// Fails the call with the given number (1-based, counted over every call that
// can fail) with the given errno; with `always` every later call fails too.
class FailingCalls : public FileSystemCalls {
public:
    FailingCalls(int failAt, int error, bool always) : failAt_(failAt), error_(error), always_(always) {}

    int Open(const char* path, int flags, mode_t mode) override {
        return Fail() ? -1 : FileSystemCalls::Open(path, flags, mode);
    }
    ssize_t Write(int fd, const void* data, size_t size) override {
        return Fail() ? -1 : FileSystemCalls::Write(fd, data, size);
    }
    int Fchmod(int fd, mode_t mode) override { return Fail() ? -1 : FileSystemCalls::Fchmod(fd, mode); }
    int Fsync(int fd) override { return Fail() ? -1 : FileSystemCalls::Fsync(fd); }
    int Close(int fd) override {
        // A failed close still releases the descriptor, as on Linux.
        bool fail = Fail();
        FileSystemCalls::Close(fd);
        return fail ? -1 : 0;
    }
    int Rename(const char* from, const char* to) override { return Fail() ? -1 : FileSystemCalls::Rename(from, to); }

    bool Fired() const { return fired_; }

private:
    bool Fail() {
        ++calls_;
        bool fail = calls_ == failAt_ || (always_ && calls_ > failAt_);
        if (fail) {
            fired_ = true;
            errno = error_;
        }
        return fail;
    }

    int calls_ = 0;       // calls seen so far
    int failAt_;          // the first call to fail
    int error_;           // errno of a failed call
    bool always_;         // fail every call from failAt_ on
    bool fired_ = false;  // some call failed
};

// Writes one byte per call.
class TrickleCalls : public FileSystemCalls {
public:
    ssize_t Write(int fd, const void* data, size_t size) override {
        if (++writes_ % 3 == 0) {
            errno = EINTR;
            return -1;
        }
        return FileSystemCalls::Write(fd, data, size > 0 ? 1 : 0);
    }

private:
    int writes_ = 0;  // calls so far; every third is interrupted
};

std::unique_ptr<GlobalConfig> ConfigWithPort(int port) {
    auto config = std::make_unique<GlobalConfig>();
    config->listenPort.Set(port);
    return config;
}

int EntriesIn(const std::string& directory) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        (void)entry;
        ++count;
    }
    return count;
}

class AtomicSave : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.File("settings.xml");
        KelvorConfigFile::SaveConfigToFile(path.c_str(), ConfigWithPort(1111).get(), DisallowUserInteraction);
        before = ReadFile(path);
    }

    TempDir dir;         // holds only the settings file
    std::string path;    // the settings file
    std::string before;  // its content before the faulty saves
};

TEST_F(AtomicSave, EveryFailingCallLeavesTheOldFile) {
    std::unique_ptr<GlobalConfig> next = ConfigWithPort(2222);
    for (int error : {ENOSPC, EIO}) {
        for (bool always : {false, true}) {
            int failAt = 1;
            for (;; ++failAt) {
                WriteFile(path, before);
                FailingCalls calls(failAt, error, always);
                int code = 0;
                std::string message;
                {
                    ScopedFileSystemCalls scope(calls);
                    try {
                        KelvorConfigFile::SaveConfigToFile(path.c_str(), next.get(), DisallowUserInteraction);
                    } catch (const KDException& e) {
                        code = e.code;
                        message = e.message.GetString();
                    }
                }
                if (!calls.Fired()) {
                    EXPECT_EQ(code, 0);
                    break;
                }
                if (code == 0 || message.find("directory sync") != std::string::npos) {
                    // Only calls after the rename may fail without failing the save
                    // (closing the synced directory); the new content is then complete.
                    GlobalConfig loaded;
                    ASSERT_TRUE(KelvorConfigFile::LoadConfigFromFile(path.c_str(), &loaded, nullptr, false));
                    ASSERT_EQ(loaded.listenPort.value, 2222) << "call " << failAt;
                } else {
                    ASSERT_EQ(ReadFile(path), before) << "call " << failAt << ": " << message;
                }
                ASSERT_EQ(EntriesIn(dir.Path()), 1) << "no temporary file is left (call " << failAt << ")";
            }
            EXPECT_GT(failAt, 6) << "the sweep reached every step";
        }
    }
}

TEST_F(AtomicSave, ShortAndInterruptedWritesAreResumed) {
    TrickleCalls calls;
    ScopedFileSystemCalls scope(calls);
    KelvorConfigFile::SaveConfigToFile(path.c_str(), ConfigWithPort(3333).get(), DisallowUserInteraction);
    GlobalConfig loaded;
    ASSERT_TRUE(KelvorConfigFile::LoadConfigFromFile(path.c_str(), &loaded, nullptr, false));
    EXPECT_EQ(loaded.listenPort.value, 3333);
}

TEST_F(AtomicSave, FileSizeLimitFailsTheSaveNotTheFile) {
    // A child process with a small file-size limit: writes beyond it fail with
    // EFBIG, as on a full disk.
    std::unique_ptr<GlobalConfig> big = ConfigWithPort(4444);
    for (int i = 0; i < 200; ++i) big->AddBucketConfig(new BucketConfig());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {8192, 8192};
        setrlimit(RLIMIT_FSIZE, &limit);
        int code = 0;
        try {
            KelvorConfigFile::SaveConfigToFile(path.c_str(), big.get(), DisallowUserInteraction);
        } catch (const KDException& e) {
            code = e.code;
        }
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), xFileWriteFailed);
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(EntriesIn(dir.Path()), 1);
}

TEST_F(AtomicSave, FilesAreOwnerOnlyWhateverTheUmask) {
    mode_t old = umask(0);
    KelvorConfigFile::SaveConfigToFile(path.c_str(), ConfigWithPort(5555).get(), DisallowUserInteraction);
    KelvorConfigFile::BackupConfigFile(path.c_str());
    umask(old);
    EXPECT_EQ(FileMode(path), 0600u);
    EXPECT_EQ(FileMode(path + "-backup-0"), 0600u);
}

TEST(AtomicFileSteps, ReportTheFailedStep) {
    TempDir dir;
    std::string path = dir.File("f");
    struct {
        int failAt;
        AtomicFile::Step step;
    } cases[] = {{1, AtomicFile::kCreate},       {2, AtomicFile::kCreate}, {3, AtomicFile::kWrite},
                 {4, AtomicFile::kSync},         {5, AtomicFile::kClose},  {6, AtomicFile::kRename},
                 {7, AtomicFile::kSyncDirectory}};
    for (const auto& c : cases) {
        FailingCalls calls(c.failAt, EIO, false);
        ScopedFileSystemCalls scope(calls);
        AtomicFile::Result result = AtomicFile::Replace(path.c_str(), "abc", 3);
        EXPECT_EQ(result.failedStep, c.step) << "call " << c.failAt;
        EXPECT_EQ(result.error, EIO);
    }
}

}  // namespace
