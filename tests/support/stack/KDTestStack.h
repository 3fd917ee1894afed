#pragma once
// The real stack under a local view, for tests and benchmarks: a settings
// file names the online disk; KDTestStack loads it and assembles the
// advanced-format disk on the local object store (KelvorDiskAdvS3) and the
// write-behind queue over it (KelvorDiskAsync) the way the bucket managers do
// (OnlineDiskStack), and mounts the queue at the disk's "mountPath" when asked. The WebDAV view takes Disk() directly.
// The views wrap the disk in their own normalising wrapper, so Disk() is the queue itself, paths byte for byte.
//
// The store: the "s3" endpoint points at the local store (or at a stand-in in
// front of it, KDTestStackOptions) and its test CA is trusted as the extra CA,
// both through the endpoints seam (what the service reads from KD_ENDPOINT_S3
// and KD_EXTRA_CA_FILE); the online check is a stand-in that always answers
// online, so nothing leaves the machine.
//
// Ownership: the stack owns every part; Disk() lives as long as the stack.
// Thread safety: the disk calls are as thread-safe as the queue; the life
// cycle (Mount, Unmount, Drain, destruction) belongs to one thread.
// Failures: construction and Mount throw KDException (the disk's set-up, the
// mount) or std::runtime_error (settings file, store); Drain answers false
// when the queue did not empty in time.

#include <chrono>
#include <memory>
#include <string>

class BucketConfig;
class GlobalConfig;
class KDClock;
class KelvorDiskAPI;
class KelvorDiskAsync;
class KelvorOnlineCheck;
class OnlineDiskStack;

// A bucket of its own on the local store for one test or benchmark run,
// removed with its contents when the object goes.
class KDTestStackBucket {
public:
    // name: a prefix; the process id and a counter make it unique.
    explicit KDTestStackBucket(const std::string& name);
    // A bucket named as an advanced-format disk on S3: "kd2-<32 random hex>-us".
    static std::unique_ptr<KDTestStackBucket> Advanced();
    ~KDTestStackBucket();
    KDTestStackBucket(const KDTestStackBucket&) = delete;
    KDTestStackBucket& operator=(const KDTestStackBucket&) = delete;

    const std::string& Name() const { return name_; }

private:
    struct Exact {};
    // A bucket under exactly this name.
    KDTestStackBucket(Exact, std::string name);
    void Create();

    std::string name_;  // the bucket on the store
};

// Points the "s3" endpoint at storeHost ("host:port" of a stand-in in front of
// the local store; empty: the store itself) and trusts the store's test CA.
void PointStackAtStore(const std::string& storeHost = {});

// How a stack reaches the store and keeps its time.
struct KDTestStackOptions {
    // "host:port" of the "s3" endpoint, e.g. a store_relay stand-in in front
    // of the local store (tests/peers/store_relay.py); empty: the store itself.
    std::string storeHost;
    // The clock of the disk and the queue (pauses between attempts, idle
    // waits, the caches' intervals); null: the real one. A KDScaledClock makes
    // a test of retries quick.
    std::shared_ptr<KDClock> clock;
};

class KDTestStack {
public:
    // What a settings file for the local store holds.
    struct Settings {
        std::string bucket;         // the bucket name on the local store
        std::string cacheFolder;    // the service's "cacheDirectory" (the queue's FailedUploads go there)
        std::string mountPath;      // the disk's "mountPath"; may hold mount options after a blank
        int retryCount = 2;         // the queue's attempts per operation
        bool allowOthers = false;   // "linuxAllowOthers"
        std::string encryptionKey;  // empty: no encryption
    };
    // Writes a settings file (the service's XML format, mode 0600) with the
    // local store's S3 account and one online disk.
    static void WriteSettingsFile(const std::string& file, const Settings& settings);

    // Loads the file and builds disk and queue for its first online disk; the queue runs. tempFolder holds the mount's
    // local copies of open files (made when missing). The endpoint is read here: stacks built later with other options
    // leave this one's store as it was.
    KDTestStack(const std::string& settingsFile, const std::string& tempFolder, const KDTestStackOptions& options = {});
    // Unmounts (uploading open files), stops the queue (what it still holds
    // stays in the cache database) and the disk.
    ~KDTestStack();
    KDTestStack(const KDTestStack&) = delete;
    KDTestStack& operator=(const KDTestStack&) = delete;

    // The top of the stack, as the local views take it: the queue.
    KelvorDiskAPI& Disk();
    KelvorDiskAsync& Queue();
    // The format disk under the queue: changes made here reach the store at once.
    KelvorDiskAPI& FormatDisk();
    const BucketConfig& Bucket() const { return *bucket_; }
    // The mount point: the first token of "mountPath".
    std::string MountPoint() const;

    // Mounts Disk() at "mountPath" (with its options); 53/54 from the mount.
    void Mount();
    // Unmounts; nothing when not mounted.
    void Unmount();
    bool Mounted() const { return handle_ != nullptr; }

    // Waits until the queue holds no operation (every queued change is on
    // the store, or was given up); false after timeout.
    bool Drain(std::chrono::milliseconds timeout = std::chrono::minutes(5));

private:
    std::unique_ptr<GlobalConfig> config_;       // the loaded settings
    BucketConfig* bucket_ = nullptr;             // its first online disk; owned by config_
    std::string tempFolder_;                     // the mount's local copies
    std::unique_ptr<KelvorOnlineCheck> online_;  // always online
    std::unique_ptr<OnlineDiskStack> stack_;     // the format disk on the store and the queue over it
    void* handle_ = nullptr;                     // the mount, null when unmounted
};
