#pragma once
// Real mounts for the tests, of a MemoryDisk or of the real stack (advanced
// disk on the local store behind the queue): a private folder under /tmp per
// test ("kdfuse-XXXXXX") holding the mount point and the cache folder, shell
// tools run with a time-out, and a clean-up that never leaves a mount behind
// (Unmount, then a lazy detach of whatever still sits there). Dead mounts
// left by an earlier killed run (folders untouched for ten minutes) are
// detached when the binary starts.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/KDTestFuse.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/KDTestProcess.h"
#include "tests/support/disk/MemoryDisk.h"
#include "tests/support/stack/KDTestStack.h"

// What a mount test runs on.
enum class Backing { Memory, Stack };
std::string BackingName(const ::testing::TestParamInfo<Backing>& info);

// A whole local file (here: mostly one on a mount) written or read with one stream.
void WriteLocal(const std::string& path, const std::string& data);
std::string ReadLocal(const std::string& path);

// Detaches the dead mounts of ours under /tmp/kdfuse-* that no running test can own.
void DetachDeadTestMounts();

// Runs a command (no shell) to its end; killed after the time-out.
KDTestProcess::Result RunTool(const std::vector<std::string>& argv,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A disk read's data callback: appends to the std::string at userData.
void CollectData(const char* data, int length, const HTTPDataReceivedContext& context);

class FuseMountTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Mounts disk_, or the stack after UseStack, at mountPoint_ (plus extra
    // mount text, MemoryDisk only); fails the test on an exception.
    void MountDisk(const std::string& extra = {}, bool allowOther = false);
    void UnmountDisk();
    // mountPoint_ + path.
    std::string At(const std::string& path) const { return mountPoint_ + path; }

    // Mounts the real stack in place of disk_ from here on: a bucket of the
    // test's own, a settings file (with the queue's attempts per operation),
    // the queue's folder root_/service.
    void UseStack(int retryCount = KDTestStack::Settings{}.retryCount);
    bool OnStack() const { return stack_ != nullptr; }
    // On the stack: builds it anew (same bucket, settings and folders; mounted
    // again when it was) with a store_relay stand-in, relay_, between it and
    // the store, so relay_'s script can refuse what the store would take; the
    // disk's and the queue's pauses run 20 times faster unless realTime.
    void PutRelayBeforeStore(bool realTime = false);
    // A new stack in place of stack_ (same settings and folders, through
    // relay_ when there is one, on clock or the real one), not mounted.
    void RestartStack(std::shared_ptr<KDClock> clock = nullptr);
    // A stack on the same bucket with an empty cache folder (root_/<name>),
    // mounted at root_/<name>/mnt when mount is true; options as the stack's.
    std::unique_ptr<KDTestStack> SecondStack(const std::string& name, bool mount,
                                             const KDTestStackOptions& options = {});
    // What the disk holds at path as a fresh reader sees it: disk_ itself, or
    // after the queue drained, a second stack with an empty cache. nullopt
    // for a missing file.
    std::optional<std::string> Stored(const std::string& path);
    bool StoredExists(const std::string& path);
    // On the stack: drains the queue, mounts a second stack with an empty
    // cache and compares both trees byte for byte (diff -r); remounts first
    // when unmounted. Nothing on a MemoryDisk.
    void ExpectSecondMountSeesTheSame();

    MemoryDisk disk_;
    std::unique_ptr<KDTestStackBucket> bucket_;  // the stack's bucket; null on disk_
    std::unique_ptr<KDTestStack> stack_;         // the stack; null on disk_
    std::unique_ptr<KDTestPeer> relay_;          // the stand-in before the store; null without
    int secondStacks_ = 0;                       // names the second stacks' folders
    std::string root_;                           // the test's private folder
    std::string mountPoint_;                     // root_/mnt
    std::string cache_;                          // root_/cache (local copies)
    void* handle_ = nullptr;                     // the mount, null when unmounted
};

// The same tests on a MemoryDisk and on the real stack; on the stack each test
// that passed ends with ExpectSecondMountSeesTheSame.
class FuseBackedMountTest : public FuseMountTest, public ::testing::WithParamInterface<Backing> {
protected:
    void SetUp() override;
    void TearDown() override;
};
