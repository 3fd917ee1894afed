// Faults of the local copy: every file call of a write, flush and release of
// an open file made to fail in turn through the file seam.
#include <dirent.h>
#include <fcntl.h>

#include <set>
#include <string>

#include "localaccess/FuseHandlers.h"
#include "tests/localaccess/FuseTestSupport.h"
#include "tests/support/shared/FaultInjectingFileSystem.h"

namespace {

int OpenDescriptors() {
    int count = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++count;
        closedir(d);
    }
    return count;
}

// What the caller of each step was told.
struct Answers {
    int write1 = 0, flush1 = 0, write2 = 0, flush2 = 0, release = 0;
    bool AnyError() const { return write1 < 0 || flush1 < 0 || write2 < 0 || flush2 < 0 || release < 0; }
};

class FuseOpenFileFaultTest : public FuseHandlerTest {
protected:
    // The copy as the handlers hold it when each step's answer is believed.
    static std::string Written(std::string copy, const std::string& data, size_t offset) {
        if (copy.size() < offset + data.size()) copy.resize(offset + data.size());
        return copy.replace(offset, data.size(), data);
    }

    const std::string original_ = std::string(1000, 'o');
    const std::string first_ = std::string(100000, 'a');  // more than one piece of an upload
    const std::string second_ = std::string(5000, 'b');
};

// Each failed call reaches the caller as an error (a failed read of the copy
// during an upload may instead be overcome by the upload's retry), and what a
// flush acknowledged is never lost: the entry holds it or a later version.
TEST_F(FuseOpenFileFaultTest, EveryFailedCallIsAnErrorAndKeepsWhatAFlushStored) {
    const struct {
        const char* name;
        FaultInjectingFileSystem::Repeat repeat;
        int error;
    } cases[] = {
        {"one call fails", FaultInjectingFileSystem::kOnce, EIO},
        {"every call fails from the nth on", FaultInjectingFileSystem::kAlways, EIO},
        {"the disk is full from the nth call on", FaultInjectingFileSystem::kAlways, ENOSPC},
    };
    const int descriptors = OpenDescriptors();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct fuse_file_info info {};
        Answers answers;
        std::set<FileCall> failed;
        FileFaultSweep sweep;
        sweep.directory = temp_.Path();
        sweep.error = c.error;
        sweep.repeat = c.repeat;
        sweep.prepare = [&] {
            disk_.AddFile("/f", original_);
            answers = Answers{};
        };
        sweep.setUp = [&] {
            info = {};
            info.flags = O_RDWR;
            ASSERT_EQ(FuseOpen("/f", &info), 0);
        };
        sweep.action = [&] {
            answers.write1 = FuseWrite("/f", first_.data(), first_.size(), 0, &info);
            answers.flush1 = FuseFlush("/f", &info);
            answers.write2 = FuseWrite("/f", second_.data(), second_.size(), off_t(first_.size()), &info);
            answers.flush2 = FuseFlush("/f", &info);
            answers.release = FuseRelease("/f", &info);
        };
        sweep.check = [&](const FileFaultRun& run) {
            SCOPED_TRACE(run.Describe());
            if (run.failed) failed.insert(*run.failed);
            // A write the caller was told failed changed nothing of the copy.
            const std::string atFlush1 = answers.write1 >= 0 ? Written(original_, first_, 0) : original_;
            const std::string atFlush2 = answers.write2 >= 0 ? Written(atFlush1, second_, first_.size()) : atFlush1;
            const std::string stored = disk_.FileData("/f").value_or("(missing)");
            if (answers.flush2 == 0)
                EXPECT_EQ(stored, atFlush2);
            else if (answers.flush1 == 0)
                EXPECT_TRUE(stored == atFlush1 || stored == atFlush2) << stored.size();
            else
                EXPECT_TRUE(stored == original_ || stored == atFlush1 || stored == atFlush2) << stored.size();
            if (!answers.AnyError()) {
                EXPECT_EQ(stored, atFlush2);
                EXPECT_TRUE(!run.failed ||
                            (*run.failed == FileCall::kRead && c.repeat == FaultInjectingFileSystem::kOnce))
                    << "only a read the upload's retry overcame goes unreported";
            }
            EXPECT_TRUE(run.failed || !answers.AnyError());
            EXPECT_EQ(mount_.filesByHandle.Count(), 0);
        };
        RunFileFaultSweep(sweep);
        // The seam reaches the copy's writes, its stat and reads at each flush, and its close.
        EXPECT_EQ(failed, (std::set<FileCall>{FileCall::kRead, FileCall::kWrite, FileCall::kStat, FileCall::kClose}));
    }
    EXPECT_EQ(OpenDescriptors(), descriptors) << "every copy is closed, a failed close included";
}

}  // namespace
