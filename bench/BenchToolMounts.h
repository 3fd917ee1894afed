#pragma once
// Mounts of other tools run as children, beside which the benchmarks on the
// local object store set this system's own: the mount interface they share
// and `rclone mount --vfs-cache-mode full` on a bucket of the store (the
// test CA through --ca-cert, its upload queue read over its remote control).
// Also the steady clock's seconds, a command run to its end in the C locale,
// whether a path is a mount point, a free loopback port, and a case body
// run only with root and /dev/fuse, its failures as the case's error.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/KDException.h"
#include "tests/support/KDTestProcess.h"
#include "tests/support/KDTestSwift.h"

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

inline KDTestProcess::Result Run(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds timeout = std::chrono::minutes(10)) {
    return KDTestProcess::Run(argv, {{"LC_ALL", "C"}}, timeout);
}

inline bool IsMountPoint(const std::string& path) {
    struct stat here {
    }, parent{};
    if (stat(path.c_str(), &here) != 0 || stat((path + "/..").c_str(), &parent) != 0) return false;
    return here.st_dev != parent.st_dev;
}

// A loopback port no one listens on now, for a child to bind: a fixed one
// may already be taken by one of the store's many client connections.
inline int FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("no socket for a free port");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    close(fd);
    if (!bound) throw std::runtime_error("no free loopback port");
    return ntohs(address.sin_port);
}

// One mount of one tool on one bucket, with the folders it keeps data in.
class ToolMount {
public:
    virtual ~ToolMount() = default;
    virtual const std::string& Point() const = 0;
    // Returns once a fresh client can read everything written and closed.
    virtual void Settle() = 0;
    // The process holding the tool's open files, and its local data folders.
    virtual pid_t Pid() const = 0;
    virtual std::vector<std::string> Folders() const = 0;
};

// A tool run in the foreground as a child; unmounted with fusermount.
class ChildMount : public ToolMount {
public:
    ~ChildMount() override {
        if (!process_) return;
        Run({"fusermount", "-u", "-z", "--", point_}, std::chrono::seconds(30));
        process_->Stop(std::chrono::seconds(10));
    }
    const std::string& Point() const override { return point_; }
    pid_t Pid() const override { return process_ ? process_->Pid() : -1; }
    std::vector<std::string> Folders() const override { return folders_; }

protected:
    void Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
        std::filesystem::create_directories(point_);
        process_ = std::make_unique<KDTestProcess>(argv, env);
        const auto end = Clock::now() + std::chrono::seconds(60);
        while (!IsMountPoint(point_) && Clock::now() < end && !Ended(process_->Pid()))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (IsMountPoint(point_)) return;
        const bool ended = Ended(process_->Pid());
        throw std::runtime_error(argv[0] + (ended ? " ended before it mounted " : " did not mount in time at ") +
                                 point_);
    }
    // A child that exited is a zombie until KDTestProcess reaps it.
    static bool Ended(pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        return close == std::string::npos || line.compare(close, 3, ") Z") == 0;
    }
    std::string point_;
    std::vector<std::string> folders_;
    std::unique_ptr<KDTestProcess> process_;
};

class RcloneMount : public ChildMount {
public:
    RcloneMount(const std::string& bucket, const std::string& folder, const std::string& storeHost) {
        const KDTestSwift& swift = KDTestSwift::Get();
        point_ = folder + "/mnt";
        folders_ = {folder + "/cache"};
        rc_ = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
        // rclone 1.60 refuses any AWS_CA_BUNDLE: the CA goes through --ca-cert.
        unsetenv("AWS_CA_BUNDLE");
        Start({"rclone", "mount", "kdbench:" + bucket, point_, "--vfs-cache-mode", "full", "--cache-dir", folders_[0],
               "--ca-cert", swift.CaFile(), "--rc", "--rc-addr", rc_, "--rc-no-auth"},
              {{"RCLONE_CONFIG_KDBENCH_TYPE", "s3"},
               {"RCLONE_CONFIG_KDBENCH_PROVIDER", "Other"},
               {"RCLONE_CONFIG_KDBENCH_ENDPOINT", "https://" + storeHost},
               {"RCLONE_CONFIG_KDBENCH_ACCESS_KEY_ID", swift.S3AccessKey()},
               {"RCLONE_CONFIG_KDBENCH_SECRET_ACCESS_KEY", swift.S3SecretKey()},
               {"RCLONE_CONFIG_KDBENCH_FORCE_PATH_STYLE", "true"}});
    }
    // Settled when vfs/stats shows no upload twice, one write-back delay (5 s) apart.
    void Settle() override {
        const std::regex busy("\"uploads(InProgress|Queued)\": *([1-9])");
        int idle = 0;
        while (idle < 2) {
            const auto stats = Run({"rclone", "rc", "--url", "http://" + rc_, "vfs/stats"}, std::chrono::seconds(30));
            if (std::regex_search(stats.output, busy) || stats.exitCode != 0) {
                idle = 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            } else if (++idle < 2) {
                std::this_thread::sleep_for(std::chrono::seconds(5));
            }
        }
    }

private:
    std::string rc_;  // the remote-control address
};

// Runs body when mounts are possible; a failure it throws skips the case with its text.
template <class Body>
inline void Guarded(benchmark::State& state, Body body) {
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
        state.SkipWithError("needs root and /dev/fuse");
        return;
    }
    try {
        body();
    } catch (const KDException& e) {
        state.SkipWithError(("KDException " + std::to_string(e.code) + " " + e.message.GetString()).c_str());
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}
