#pragma once
// Helpers of the thread and platform-layer tests: a temporary directory tree,
// a child process that runs as an unprivileged user, and elapsed times.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

// A fresh directory under /tmp, removed with everything in it at the end.
class TempTree {
public:
    TempTree() {
        char pattern[] = "/tmp/kd-runtime-XXXXXX";
        if (mkdtemp(pattern)) m_root = pattern;
    }
    ~TempTree() {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& Root() const { return m_root; }
    std::string Path(const std::string& relative) const { return m_root + "/" + relative; }
    // Writes a file (and its missing parents) below the root.
    std::string File(const std::string& relative, const std::string& content = "x") const {
        const std::string path = Path(relative);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::string Dir(const std::string& relative) const {
        const std::string path = Path(relative);
        std::filesystem::create_directories(path);
        return path;
    }
    std::string Link(const std::string& relative, const std::string& target) const {
        const std::string path = Path(relative);
        std::filesystem::create_symlink(target, path);
        return path;
    }
    std::string Fifo(const std::string& relative) const {
        const std::string path = Path(relative);
        mkfifo(path.c_str(), 0666);
        return path;
    }

private:
    std::string m_root;  // the temporary directory
};

inline std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool PathPresent(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The unprivileged user and group the permission cases run as ("nobody").
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Runs body in a child process that dropped to kNobody; the child's exit code
// is body's result (0 for success). A child that hangs is killed after 20 s.
inline int RunAsUnprivileged(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        alarm(20);
        if (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0) _exit(100);
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

inline long ElapsedMs(std::chrono::steady_clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}
