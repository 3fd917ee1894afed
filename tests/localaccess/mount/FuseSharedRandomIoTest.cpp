// A seeded random I/O tester of handles that share files: three handles over
// three files, each step on one handle (writes, ftruncate up and down, mmap
// reads and writes with msync, fsync, close and reopen on any of the files)
// or a full read through a fresh handle, each checked against a model of the
// files through every handle; at the end the disk must hold exactly the
// models (on the stack: a fresh reader after the queue drained). A failure
// prints the seed and the operations so far.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>

#include "tests/localaccess/mount/FuseMountFixture.h"
#include "tests/localaccess/mount/RandomFileSteps.h"

namespace {

constexpr int kFiles = 3;

class SharedRandomIo : public RandomFileSteps {
public:
    SharedRandomIo(const std::string& folder, unsigned seed) : RandomFileSteps(seed), folder_(folder) {}
    ~SharedRandomIo() {
        for (const Handle& h : handles_)
            if (h.fd >= 0) close(h.fd);
    }

    // Runs count operations and closes every handle; false with the reason
    // in *error at the first mismatch.
    bool Run(int count, std::string* error) {
        for (int i = 0; i < kFiles; ++i) {
            log_ << "h" << i << " create " << Name(i) << "\n";
            handles_[i] = {open(Path(i).c_str(), O_CREAT | O_RDWR, 0644), i};
            if (handles_[i].fd < 0) return Fail("create", error);
        }
        for (int i = 0; i < count; ++i)
            if (!Step(error) || !Check(error)) return false;
        for (int i = 0; i < kFiles; ++i) {
            log_ << "h" << i << " final close\n";
            const int closed = close(handles_[i].fd);
            handles_[i].fd = -1;
            if (closed != 0) return Fail("final close", error);
        }
        return true;
    }

    // "/mN", below the folder.
    static std::string Name(int file) { return "/m" + std::to_string(file); }
    const std::string& Model(int file) const { return models_[file]; }

private:
    struct Handle {
        int fd = -1;
        int file = 0;  // which of the files it is open on
    };

    std::string Path(int file) const { return folder_ + Name(file); }

    bool Step(std::string* error) {
        const size_t op = Below(10);
        const int index = int(Below(kFiles));
        Handle& h = handles_[index];
        std::string& model = models_[h.file];
        const std::string who = "h" + std::to_string(index) + " " + Name(h.file) + " ";
        switch (op) {
            case 0:
            case 1:
                return Pwrite(who, h.fd, model, error);
            case 2:
                return Ftruncate(who, h.fd, model, error);
            case 3:
                return MmapRead(who, h.fd, model, error);
            case 4:
                return MmapWrite(who, h.fd, model, error);
            case 5:
                return Fsync(who, h.fd, error);
            case 6:
            case 7: {  // close, and reopen on any of the files
                const int next = int(Below(kFiles));
                log_ << who << "close, reopen on " << Name(next) << "\n";
                const int closed = close(h.fd);
                h.fd = -1;
                if (closed != 0) return Fail("close", error);
                h = {open(Path(next).c_str(), O_RDWR), next};
                return h.fd >= 0 || Fail("reopen", error);
            }
            default: {  // a fresh handle reads a file whole
                const int file = int(Below(kFiles));
                log_ << who << "fresh read of " << Name(file) << "\n";
                const int fd = open(Path(file).c_str(), O_RDONLY);
                if (fd < 0) return Fail("fresh open", error);
                std::string data;
                char buffer[65536];
                ssize_t n = 0;
                while ((n = read(fd, buffer, sizeof(buffer))) > 0) data.append(buffer, size_t(n));
                const bool readFailed = n < 0;
                if (close(fd) != 0 || readFailed) return Fail("fresh read", error);
                if (data != models_[file]) {
                    *error = "fresh read of " + Name(file) + ": " + std::to_string(data.size()) + " bytes, " +
                             (data == models_[file].substr(0, data.size()) ? "a prefix" : "not") + " of the " +
                             std::to_string(models_[file].size()) + " of the model";
                    return false;
                }
                return true;
            }
        }
    }

    // Every handle sees its file as the model holds it.
    bool Check(std::string* error) {
        for (int i = 0; i < kFiles; ++i) {
            const Handle& h = handles_[i];
            const std::string& model = models_[h.file];
            const std::string which = "h" + std::to_string(i) + " " + Name(h.file) + ": ";
            struct stat st {};
            if (fstat(h.fd, &st) != 0) return Fail(which + "fstat", error);
            if (size_t(st.st_size) != model.size()) {
                *error = which + "size " + std::to_string(st.st_size) + " instead of " + std::to_string(model.size());
                return false;
            }
            std::string data(model.size(), '\0');
            if (pread(h.fd, data.data(), data.size(), 0) != ssize_t(data.size())) return Fail(which + "pread", error);
            if (data != model) {
                *error = which + "content differs";
                return false;
            }
        }
        return true;
    }

    std::string folder_;
    std::array<Handle, kFiles> handles_;
    std::array<std::string, kFiles> models_;
};

using FuseSharedRandomIoTest = FuseBackedMountTest;

TEST_P(FuseSharedRandomIoTest, ThreeHandlesOverThreeFilesMatchTheModel) {
    MountDisk();
    for (unsigned seed : {11u, 12u, 13u, 14u, 15u, 16u}) {
        const std::string folder = "/seed" + std::to_string(seed);
        ASSERT_EQ(mkdir(At(folder).c_str(), 0755), 0);
        SharedRandomIo io(At(folder), seed);
        std::string error;
        const bool ok = io.Run(150, &error);
        ASSERT_TRUE(ok) << "seed " << seed << ": " << error << "\noperations:\n" << io.Log();
        for (int file = 0; file < kFiles; ++file) {
            const auto stored = Stored(folder + SharedRandomIo::Name(file));
            ASSERT_TRUE(stored == io.Model(file))
                << "seed " << seed << ", " << SharedRandomIo::Name(file) << ": "
                << (stored ? std::to_string(stored->size()) + " bytes stored" : "missing") << ", "
                << io.Model(file).size() << " in the model\noperations:\n"
                << io.Log();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(On, FuseSharedRandomIoTest, ::testing::Values(Backing::Memory, Backing::Stack), BackingName);

}  // namespace
