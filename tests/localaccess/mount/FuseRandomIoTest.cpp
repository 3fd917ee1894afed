// A seeded random I/O tester on a mount: writes, reads, ftruncate up and
// down, mmap reads and writes with msync, fsync, close and reopen, renames,
// each checked against a model of the file; at the end the disk must hold
// exactly the model (on the stack: a fresh reader after the queue drained).
// A failure prints the seed and the operations so far.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <sstream>

#include "tests/localaccess/mount/FuseMountFixture.h"

namespace {

class RandomIo {
public:
    RandomIo(const std::string& mountPoint, unsigned seed) : mountPoint_(mountPoint), gen_(seed) {}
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
    std::string Log() const { return log_.str(); }

private:
    std::string Path() const { return mountPoint_ + name_; }
    size_t Below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(gen_); }
    std::string Bytes(size_t n) {
        std::string s(n, '\0');
        for (auto& c : s) c = char('a' + Below(26));
        return s;
    }
    bool Fail(const std::string& what, std::string* error) {
        *error = what + " (errno " + std::to_string(errno) + ")";
        return false;
    }

    bool Step(std::string* error) {
        const size_t op = Below(9);
        const size_t limit = 3 * 65536;
        switch (op) {
            case 0:
            case 1: {  // write somewhere, possibly past the end
                const size_t at = Below(model_.size() + 4096);
                const std::string data = Bytes(1 + Below(20000));
                log_ << "pwrite " << at << " " << data.size() << "\n";
                if (pwrite(fd_, data.data(), data.size(), off_t(at)) != ssize_t(data.size()))
                    return Fail("pwrite", error);
                if (model_.size() < at + data.size()) model_.resize(at + data.size(), '\0');
                model_.replace(at, data.size(), data);
                return true;
            }
            case 2: {  // truncate up or down
                const size_t size = Below(limit);
                log_ << "ftruncate " << size << "\n";
                if (ftruncate(fd_, off_t(size)) != 0) return Fail("ftruncate", error);
                model_.resize(size, '\0');
                return true;
            }
            case 3: {  // mmap read
                if (model_.empty()) return true;
                log_ << "mmap read\n";
                void* map = mmap(nullptr, model_.size(), PROT_READ, MAP_SHARED, fd_, 0);
                if (map == MAP_FAILED) return Fail("mmap read", error);
                const bool same = memcmp(map, model_.data(), model_.size()) == 0;
                munmap(map, model_.size());
                if (!same) *error = "mmap read differs";
                return same;
            }
            case 4: {  // mmap write and msync
                if (model_.empty()) return true;
                const size_t at = Below(model_.size());
                const std::string data = Bytes(1 + Below(std::min<size_t>(model_.size() - at, 5000)));
                log_ << "mmap write " << at << " " << data.size() << "\n";
                void* map = mmap(nullptr, model_.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
                if (map == MAP_FAILED) return Fail("mmap write", error);
                memcpy(static_cast<char*>(map) + at, data.data(), data.size());
                const int synced = msync(map, model_.size(), MS_SYNC);
                munmap(map, model_.size());
                if (synced != 0) return Fail("msync", error);
                model_.replace(at, data.size(), data);
                return true;
            }
            case 5:
                log_ << "fsync\n";
                return fsync(fd_) == 0 || Fail("fsync", error);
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
    std::mt19937 gen_;
    int fd_ = -1;
    std::string name_;
    std::string model_;
    int renames_ = 0;
    std::ostringstream log_;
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
