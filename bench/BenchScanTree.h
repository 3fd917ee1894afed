#pragma once
// The local tree the scan benchmarks walk: 1,000 folders of 1,000 empty files
// ("d%03d/f%03d.dat"), made once per run under /dev/shm (tmpfs) when it is
// there and removed at exit, and the resident size of the process.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace benchscan {

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 1000;
constexpr long kTmpfsMagic = 0x01021994;

// A folder removed with everything in it at exit.
class BenchFolder {
public:
    BenchFolder() {
        struct statfs fs;
        const bool shm = statfs("/dev/shm", &fs) == 0 && fs.f_type == kTmpfsMagic;
        std::string pattern =
            (shm ? std::string("/dev/shm") : std::filesystem::temp_directory_path().string()) + "/kdscan-XXXXXX";
        if (mkdtemp(pattern.data())) path = pattern;
        onTmpfs = shm;
    }
    ~BenchFolder() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string path;
    bool onTmpfs = false;
};

inline BenchFolder& Folder() {
    static BenchFolder folder;
    return folder;
}

// Makes `count` empty files in an existing folder, named prefix, the number
// with `digits` digits, then suffix.
inline void MakeFiles(const std::string& folder, int count, const char* prefix, int digits, const char* suffix) {
    const int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    char name[64];
    for (int i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "%s%0*d%s", prefix, digits, i, suffix);
        const int fd = openat(dirFd, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
    if (dirFd >= 0) close(dirFd);
}

inline const std::string& Tree() {
    static const std::string root = [] {
        const std::string tree = Folder().path + "/tree";
        mkdir(tree.c_str(), 0755);
        char name[64];
        for (int f = 0; f < kFolders; ++f) {
            std::snprintf(name, sizeof name, "/d%03d", f);
            const std::string folder = tree + name;
            mkdir(folder.c_str(), 0755);
            MakeFiles(folder, kFilesPerFolder, "f", 3, ".dat");
        }
        return tree;
    }();
    return root;
}

inline int64_t ResidentBytes() {
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

}  // namespace benchscan
