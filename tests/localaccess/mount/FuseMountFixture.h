#pragma once
// Real mounts of a MemoryDisk for the tests: a private folder under /tmp per
// test ("kdfuse-XXXXXX") holding the mount point and the cache folder, shell
// tools run with a time-out, and a clean-up that never leaves a mount behind
// (Unmount, then a lazy detach of whatever still sits there). Dead mounts
// left by an earlier killed run (folders untouched for ten minutes) are
// detached when the binary starts.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/KDTestProcess.h"
#include "tests/support/disk/MemoryDisk.h"

// Skips the test unless it runs as root with /dev/fuse present.
bool FuseMountsPossible(std::string* why);

// Detaches the dead mounts of ours under /tmp/kdfuse-* that no running test can own.
void DetachDeadTestMounts();

// Runs a command (no shell) to its end; killed after the time-out.
KDTestProcess::Result RunTool(const std::vector<std::string>& argv,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30));

class FuseMountTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Mounts disk_ at mountPoint_ (plus extra mount text); fails the test on an exception.
    void MountDisk(const std::string& extra = {}, bool allowOther = false);
    void UnmountDisk();
    // mountPoint_ + path.
    std::string At(const std::string& path) const { return mountPoint_ + path; }

    MemoryDisk disk_;
    std::string root_;        // the test's private folder
    std::string mountPoint_;  // root_/mnt
    std::string cache_;       // root_/cache (local copies)
    void* handle_ = nullptr;  // the mount, null when unmounted
};
