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
#include "configuration/GlobalConfig.h"
#include "configuration/KelvorConfigFile.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KDException.h"
#include "tests/support/shared/FaultInjectingFileSystem.h"

namespace {

// Saves a configuration over an existing settings file while file calls fail, are cut short or hit
// a size limit, then compares the file with its earlier bytes and counts what is left in the
// folder. The fixture first saves port 1111 and the tests save other ports, so a load tells old
// content from new. Faults come from a FaultInjectingFileSystem put in place for the length of a
// scope or a sweep, or from a forked child running under a resource limit.
std::unique_ptr<GlobalConfig> ConfigWithPort(int port) {
    auto config = std::make_unique<GlobalConfig>();
    config->listenPort.Set(port);
    return config;
}

// Counts direct entries without "." and "..", so a folder with just the settings file gives 1 and
// a leftover temporary file gives 2.
int EntriesIn(const std::string& directory) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        (void)entry;
        ++count;
    }
    return count;
}

// Removes what earlier runs left beside the file.
void RemoveAllBut(const std::string& directory, const std::string& keep) {
    // Paths are compared as spelled, without being resolved, so keep must begin with the same
    // directory text or the file to be kept is removed as well.
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        if (entry.path() != keep) std::filesystem::remove(entry.path());
}

class AtomicSave : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.File("settings.xml");
        KelvorConfigFile::SaveConfigToFile(path.c_str(), ConfigWithPort(1111).get(), DisallowUserInteraction);
        // Read back from disk rather than composed, so later comparisons are byte for byte.
        before = ReadFile(path);
    }

    TempDir dir;         // holds only the settings file
    std::string path;    // the settings file
    std::string before;  // its content before the faulty saves
};

TEST_F(AtomicSave, EveryFailingCallLeavesTheOldFile) {
    std::unique_ptr<GlobalConfig> next = ConfigWithPort(2222);
    // Makes four sweeps: each of the two errors, once as a single fault and once as a fault that
    // persists.
    for (int error : {ENOSPC, EIO}) {
        for (auto repeat : {FaultInjectingFileSystem::kOnce, FaultInjectingFileSystem::kAlways}) {
            int code = 0;
            std::string message;
            FileFaultSweep sweep;
            sweep.directory = dir.Path();
            sweep.error = error;
            sweep.repeat = repeat;
            // Restores the starting point of a run. The code and message are captured by reference
            // and would otherwise carry over from the run before.
            sweep.prepare = [&] {
                RemoveAllBut(dir.Path(), path);
                WriteFile(path, before);
                code = 0;
                message.clear();
            };
            // Turns the exception into a code that the check can read; 0 stands for a save that
            // reported success.
            sweep.action = [&] {
                try {
                    KelvorConfigFile::SaveConfigToFile(path.c_str(), next.get(), DisallowUserInteraction);
                } catch (const KDException& e) {
                    code = e.code;
                    message = e.message.GetString();
                }
            };
            sweep.check = [&](const FileFaultRun& run) {
                if (!run.failed) {
                    EXPECT_EQ(code, 0) << message;
                }
                // A failed directory sync is reported although the rename has already happened.
                // Such a save counts with the successful ones here: port 2222 must load, and the
                // old bytes are not expected.
                if (code == 0 || message.find("directory sync") != std::string::npos) {
                    // Only calls after the rename may fail without failing the save
                    // (closing the synced directory); the new content is then complete.
                    GlobalConfig loaded;
                    ASSERT_TRUE(KelvorConfigFile::LoadConfigFromFile(path.c_str(), &loaded, nullptr, false));
                    EXPECT_EQ(loaded.listenPort.value, 2222) << run.Describe();
                } else {
                    EXPECT_EQ(ReadFile(path), before) << run.Describe() << ": " << message;
                }
                // After a single fault the removal of the temporary file can still work, so 1
                // entry must remain. Under a lasting fault one leftover is accepted, which makes
                // 2.
                const int left = EntriesIn(dir.Path());
                if (repeat == FaultInjectingFileSystem::kOnce) {
                    EXPECT_EQ(left, 1) << "a temporary file is left after " << run.Describe();
                } else {
                    EXPECT_LE(left, 2) << run.Describe();  // a disk that keeps failing may refuse the removal too
                }
            };
            // A lower bound on the sweep's result keeps a sweep that stopped early from passing
            // unnoticed.
            EXPECT_GT(RunFileFaultSweep(sweep), 6u) << "the sweep reached every step";
        }
    }
}

TEST_F(AtomicSave, ShortAndInterruptedWritesAreResumed) {
    FaultInjectingFileSystem calls(dir.Path());
    calls.TrickleWrites();
    {
        // The scope covers the save alone, so the load below goes through the ordinary calls.
        ScopedFileSystemCalls scope(calls);
        KelvorConfigFile::SaveConfigToFile(path.c_str(), ConfigWithPort(3333).get(), DisallowUserInteraction);
    }
    // Proves that the short writes took place; without this count, a save done in one write would
    // pass as well.
    EXPECT_GT(calls.Count(FileCall::kWrite), 100u) << "written a byte at a time";
    GlobalConfig loaded;
    ASSERT_TRUE(KelvorConfigFile::LoadConfigFromFile(path.c_str(), &loaded, nullptr, false));
    EXPECT_EQ(loaded.listenPort.value, 3333);
}

TEST_F(AtomicSave, DiskFillingUpMidwayFailsTheSaveNotTheFile) {
    FaultInjectingFileSystem calls(dir.Path());
    calls.DiskFullAfter(100);  // the first write is cut short, the next finds the disk full
    int code = 0;
    std::string message;
    try {
        ScopedFileSystemCalls scope(calls);
        KelvorConfigFile::SaveConfigToFile(path.c_str(), ConfigWithPort(6666).get(), DisallowUserInteraction);
    } catch (const KDException& e) {
        code = e.code;
        message = e.message.GetString();
    }
    EXPECT_EQ(code, xFileWriteFailed);
    // The system's text for ENOSPC has to reach the message, so that the cause is not lost behind
    // the general code.
    EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(EntriesIn(dir.Path()), 1);
}

TEST_F(AtomicSave, FileSizeLimitFailsTheSaveNotTheFile) {
    // A child process with a small file-size limit: writes beyond it fail with
    // EFBIG, as on a full disk.
    std::unique_ptr<GlobalConfig> big = ConfigWithPort(4444);
    // The added disks are there to push the saved text past the 8192 bytes allowed below.
    for (int i = 0; i < 200; ++i) big->AddBucketConfig(new BucketConfig());
    // The limit applies to a whole process and an ordinary user cannot raise a lowered hard limit
    // again, so it is set in a child.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default SIGXFSZ ends the process. Ignoring it makes the write return EFBIG, which the
        // save can then handle.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {8192, 8192};
        setrlimit(RLIMIT_FSIZE, &limit);
        int code = 0;
        try {
            KelvorConfigFile::SaveConfigToFile(path.c_str(), big.get(), DisallowUserInteraction);
        } catch (const KDException& e) {
            code = e.code;
        }
        // Leaves without running the destructors and exit handlers inherited from the parent. An
        // exit status keeps only the low 8 bits, so the code must lie between 0 and 255 to arrive
        // unchanged.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit status has a meaning only if the child ended by exiting and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), xFileWriteFailed);
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(EntriesIn(dir.Path()), 1);
}

TEST_F(AtomicSave, FilesAreOwnerOnlyWhateverTheUmask) {
    // With a mask of 0 nothing is taken away from the requested mode, so 0600 can only come from
    // the save and the backup themselves.
    mode_t old = umask(0);
    KelvorConfigFile::SaveConfigToFile(path.c_str(), ConfigWithPort(5555).get(), DisallowUserInteraction);
    KelvorConfigFile::BackupConfigFile(path.c_str());
    umask(old);
    EXPECT_EQ(FileMode(path), 0600u);
    EXPECT_EQ(FileMode(path + "-backup-0"), 0600u);
}

}  // namespace
