// A seeded random I/O tester on a mount: writes, reads, ftruncate up and
// down, mmap reads and writes with msync, fsync, close and reopen, renames,
// each checked against a model of the file; at the end the disk must hold
// exactly the model (on the stack: a fresh reader after the queue drained).
// A failure prints the seed and the operations so far.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/localaccess/mount/FuseMountFixture.h"
#include "tests/localaccess/mount/RandomFileSteps.h"

namespace {

class RandomIo : public RandomFileSteps {
public:
    RandomIo(const std::string& mountPoint, unsigned seed) : RandomFileSteps(seed), mountPoint_(mountPoint) {}
    ~RandomIo() {
        if (fd_ >= 0) close(fd_);
    }

    // Runs count operations; false with the reason in *error at the first mismatch.
    bool Run(int count, std::string* error) {
        name_ = "/file0";
        fd_ = open(Path().c_str(), O_CREAT | O_RDWR, 0644);
        if (fd_ < 0) return Fail("create", error);
        for (int i = 0; i < count; ++i) {
            if (!Step(error)) return false;
            if (!Check(error)) return false;
        }
        if (close(fd_) != 0) return Fail("final close", error);
        fd_ = -1;
        return true;
    }

    const std::string& Model() const { return model_; }
    const std::string& Name() const { return name_; }

private:
    std::string Path() const { return mountPoint_ + name_; }

    bool Step(std::string* error) {
        const size_t op = Below(9);
        switch (op) {
            case 0:
            case 1:
                return Pwrite("", fd_, model_, error);
            case 2:
                return Ftruncate("", fd_, model_, error);
            case 3:
                return MmapRead("", fd_, model_, error);
            case 4:
                return MmapWrite("", fd_, model_, error);
            case 5:
                return Fsync("", fd_, error);
            case 6:
            case 7: {  // close and reopen
                log_ << "close and reopen\n";
                if (close(fd_) != 0) {
                    fd_ = -1;
                    return Fail("close", error);
                }
                fd_ = open(Path().c_str(), O_RDWR);
                return fd_ >= 0 || Fail("reopen", error);
            }
            default: {  // rename while open
                const std::string next = "/file" + std::to_string(++renames_);
                log_ << "rename " << name_ << " " << next << "\n";
                if (rename(Path().c_str(), (mountPoint_ + next).c_str()) != 0) return Fail("rename", error);
                name_ = next;
                return true;
            }
        }
    }

    bool Check(std::string* error) {
        struct stat st {};
        if (fstat(fd_, &st) != 0) return Fail("fstat", error);
        if (size_t(st.st_size) != model_.size()) {
            *error = "size " + std::to_string(st.st_size) + " instead of " + std::to_string(model_.size());
            return false;
        }
        std::string data(model_.size(), '\0');
        if (pread(fd_, data.data(), data.size(), 0) != ssize_t(data.size())) return Fail("pread", error);
        if (data != model_) {
            *error = "content differs";
            return false;
        }
        return true;
    }

    std::string mountPoint_;
    int fd_ = -1;
    std::string name_;
    std::string model_;
    int renames_ = 0;
};

using FuseRandomIoTest = FuseBackedMountTest;

TEST_P(FuseRandomIoTest, RandomIoMatchesTheModel) {
    MountDisk();
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
        RandomIo io(mountPoint_, seed);
        std::string error;
        const bool ok = io.Run(150, &error);
        ASSERT_TRUE(ok) << "seed " << seed << ": " << error << "\noperations:\n" << io.Log();
        // The last close uploaded the copy before it returned.
        ASSERT_EQ(Stored(io.Name()), io.Model()) << "seed " << seed << "\noperations:\n" << io.Log();
        ASSERT_EQ(unlink(At(io.Name()).c_str()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(On, FuseRandomIoTest, ::testing::Values(Backing::Memory, Backing::Stack), BackingName);

TEST_F(FuseMountTest, TwoHundredOpensOfOneFile) {
    disk_.AddFile("/shared", "shared content");
    MountDisk();
    std::vector<int> fds;
    for (int i = 0; i < 200; ++i) {
        const int fd = open(At("/shared").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << i;
        fds.push_back(fd);
    }
    for (int fd : fds) {
        char buffer[32] = {};
        EXPECT_EQ(pread(fd, buffer, sizeof(buffer), 0), 14);
        EXPECT_STREQ(buffer, "shared content");
        close(fd);
    }
    EXPECT_EQ(disk_.CallCount(DiskCall::WriteFile), 0);
}

TEST_F(FuseMountTest, AFileRenamedOverWhileOpenKeepsTheNewContent) {
    disk_.AddFile("/target", "old");
    disk_.AddFile("/replacement", "replacement");
    MountDisk();
    const int fd = open(At("/target").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "written", 7, 0), 7);
    ASSERT_EQ(RunTool({"mv", At("/replacement"), At("/target")}).exitCode, 0);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(disk_.FileData("/target"), "replacement");
    EXPECT_EQ(disk_.CallCount(DiskCall::WriteFile), 0);
}

}  // namespace
