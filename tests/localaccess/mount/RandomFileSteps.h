#pragma once
// The steps the random I/O testers of a mount take on one open file: each
// draws its numbers from the seeded generator, logs itself after who (the
// handle's name, or nothing), changes the file through fd and its model
// alike, and answers false with the reason in *error when the file refuses
// or differs from the model. One tester per object; no thread safety.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <sstream>
#include <string>

class RandomFileSteps {
public:
    explicit RandomFileSteps(unsigned seed) : gen_(seed) {}

    // The operations so far, one a line.
    std::string Log() const { return log_.str(); }

protected:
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

    // Writes somewhere, possibly past the end.
    bool Pwrite(const std::string& who, int fd, std::string& model, std::string* error) {
        const size_t at = Below(model.size() + 4096);
        const std::string data = Bytes(1 + Below(20000));
        log_ << who << "pwrite " << at << " " << data.size() << "\n";
        if (pwrite(fd, data.data(), data.size(), off_t(at)) != ssize_t(data.size())) return Fail("pwrite", error);
        if (model.size() < at + data.size()) model.resize(at + data.size(), '\0');
        model.replace(at, data.size(), data);
        return true;
    }
    // Truncates up or down.
    bool Ftruncate(const std::string& who, int fd, std::string& model, std::string* error) {
        const size_t size = Below(3 * 65536);
        log_ << who << "ftruncate " << size << "\n";
        if (ftruncate(fd, off_t(size)) != 0) return Fail("ftruncate", error);
        model.resize(size, '\0');
        return true;
    }
    // Maps the file and compares it with the model; nothing for an empty file.
    bool MmapRead(const std::string& who, int fd, const std::string& model, std::string* error) {
        if (model.empty()) return true;
        log_ << who << "mmap read\n";
        void* map = mmap(nullptr, model.size(), PROT_READ, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) return Fail("mmap read", error);
        const bool same = memcmp(map, model.data(), model.size()) == 0;
        munmap(map, model.size());
        if (!same) *error = "mmap read differs";
        return same;
    }
    // Writes into a shared map and syncs it; nothing for an empty file.
    bool MmapWrite(const std::string& who, int fd, std::string& model, std::string* error) {
        if (model.empty()) return true;
        const size_t at = Below(model.size());
        const std::string data = Bytes(1 + Below(std::min<size_t>(model.size() - at, 5000)));
        log_ << who << "mmap write " << at << " " << data.size() << "\n";
        void* map = mmap(nullptr, model.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) return Fail("mmap write", error);
        memcpy(static_cast<char*>(map) + at, data.data(), data.size());
        const int synced = msync(map, model.size(), MS_SYNC);
        munmap(map, model.size());
        if (synced != 0) return Fail("msync", error);
        model.replace(at, data.size(), data);
        return true;
    }
    bool Fsync(const std::string& who, int fd, std::string* error) {
        log_ << who << "fsync\n";
        return fsync(fd) == 0 || Fail("fsync", error);
    }

    std::ostringstream log_;

private:
    std::mt19937 gen_;
};
