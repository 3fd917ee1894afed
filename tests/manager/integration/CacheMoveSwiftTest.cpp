// Moving the cache directory while uploads wait in the queue: an online disk
// on the local store behind a store_relay stand-in that refuses every upload,
// the cache directory moved by Reconfigure onto a tmpfs the test mounts
// (rename answers EXDEV there, so every file is copied), then the relay lets
// the uploads through and each one must reach the store with its content.
// A move that fails keeps the old directory in use and loses nothing.
// Needs root for the mounts.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "diskformats/KelvorDiskAsync.h"
#include "foundation/KFastMutex.h"
#include "manager/BucketManager.h"
#include "tests/manager/integration/StoreManager.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/disk/DiskTestData.h"
#include "tests/support/service/ServiceFakes.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/KDScaledClock.h"
#include "tests/support/stack/KDTestStack.h"

namespace {

constexpr int kFiles = 50;

// Every other file is larger than a queue row holds, so its data is a file
// of the cache tree.
std::string Content(int n) {
    const size_t size = n % 2 ? KelvorDiskAsync::InlineDataLimit + 4000 + size_t(n) : 100 + size_t(n);
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = char('a' + (i * 7 + size_t(n)) % 26);
    return data;
}

std::string FilePath(int n) { return "/queued-" + std::to_string(n) + ".bin"; }

int RegularFilesUnder(const std::string& folder) {
    int count = 0;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        count += it->is_regular_file();
    return count;
}

// A tmpfs mounted at a folder for one test; unmounted when the object goes.
class TmpfsMount {
public:
    TmpfsMount(const std::string& path, const char* options, unsigned long flags) : path_(path) {
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            why_ = "cannot make " + path + ": " + strerror(errno);
            return;
        }
        if (mount("kd-cache-move", path.c_str(), "tmpfs", flags, options) != 0) {
            why_ = std::string("cannot mount a tmpfs: ") + strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~TmpfsMount() {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool Mounted() const { return mounted_; }
    const std::string& Why() const { return why_; }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    std::string why_;  // what kept the mount from being made
    bool mounted_ = false;
};

}  // namespace

class CacheMoveSwiftTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
        TmpfsMount probe(dir_.Path() + "/probe", "size=1m", 0);
        if (!probe.Mounted()) GTEST_SKIP() << probe.Why();

        relay_ = std::make_unique<KDTestPeer>("store_relay");
        bucket_ = KDTestStackBucket::Advanced();
        KDTestStack::Settings settings;
        settings.bucket = bucket_->Name();
        settings.cacheFolder = OldCache();
        settings.retryCount = 100000;  // refusals never use the retries up during the test
        KDTestStack::WriteSettingsFile(dir_.Path() + "/settings.xml", settings);

        PointStackAtStore(relay_->Host());
        BucketManagerParts parts;
        parts.clock = clock_;
        parts.onlineCheck = &online_.check;
        manager_ = std::make_unique<StoreManager>(clock_, parts);
        ASSERT_TRUE(manager_->LoadStoreSettings(dir_.Path() + "/settings.xml"));
        const CaughtKDException failed = ThrownBy([&] { manager_->Startup(); });
        ASSERT_FALSE(failed) << failed.code << " " << failed.message;
        ASSERT_EQ(manager_->CountBucketManagers(), 1);
    }
    void TearDown() override {
        manager_.reset();
        relay_.reset();
        PointStackAtStore();
    }

    std::string OldCache() const { return dir_.Path() + "/cache/"; }
    KelvorDiskAsync* Queue() {
        KAutoMutex guard(&manager_->GetManagerLock());
        BucketManager* bucket = manager_->GetBucketByID(manager_->Config()->buckets.GetFirst()->bucketID.value);
        return bucket ? bucket->GetQueue() : nullptr;
    }
    CStr ActiveCache() { return manager_->GetActiveConfiguration()->cacheDirectory.Get(); }

    // Refuses every upload, then queues kFiles writes.
    void QueueRefusedWrites() {
        relay_->Script(R"([{"method": "PUT", "responses": [{"status": 503, "times": -1}]}])");
        KelvorDiskAsync* queue = Queue();
        ASSERT_NE(queue, nullptr);
        for (int n = 0; n < kFiles; ++n) WriteString(*queue, FilePath(n).c_str(), Content(n));
        EXPECT_EQ(queue->QueuedOperationCount(), kFiles);
    }
    void MoveCacheTo(const std::string& folder) {
        std::unique_ptr<GlobalConfig> next = manager_->GetActiveConfiguration();
        next->cacheDirectory.Set(folder.c_str());
        manager_->Reconfigure(std::move(next));
    }
    // Lets the uploads through and waits until the queue is empty; then
    // reads every file back from the store through a stack of its own.
    void ExpectEveryWriteOnTheStore() {
        relay_->Reset();
        EXPECT_TRUE(Eventually(
            [&] {
                KelvorDiskAsync* queue = Queue();
                return queue && queue->QueuedOperationCount() == 0;
            },
            std::chrono::seconds(120)));
        manager_.reset();
        KDTestStack::Settings settings;
        settings.bucket = bucket_->Name();
        settings.cacheFolder = dir_.Path() + "/check-cache";
        KDTestStack::WriteSettingsFile(dir_.Path() + "/check.xml", settings);
        KDTestStack stack(dir_.Path() + "/check.xml", dir_.Path() + "/check-temp");
        for (int n = 0; n < kFiles; ++n) EXPECT_EQ(ReadAll(stack.FormatDisk(), FilePath(n).c_str()), Content(n)) << n;
    }

    KDTestTempDir dir_;
    std::unique_ptr<KDTestPeer> relay_;
    std::unique_ptr<KDTestStackBucket> bucket_;
    std::shared_ptr<KDClock> clock_ = std::make_shared<KDScaledClock>(50);
    AlwaysOnlineCheck online_;
    std::vector<std::unique_ptr<TmpfsMount>> targets_;  // unmounted after the manager went
    std::unique_ptr<StoreManager> manager_;
};

TEST_F(CacheMoveSwiftTest, QueuedUploadsMovedToAnotherFileSystemAllReachTheStore) {
    targets_.push_back(std::make_unique<TmpfsMount>(dir_.Path() + "/tmpfs", "size=64m,mode=0700", 0));
    ASSERT_TRUE(targets_.back()->Mounted()) << targets_.back()->Why();
    QueueRefusedWrites();
    const std::string target = targets_.back()->Path() + "/cache/";
    MoveCacheTo(target);
    EXPECT_EQ(ActiveCache(), target.c_str());
    EXPECT_EQ(RegularFilesUnder(OldCache() + bucket_->Name()), 0);
    KelvorDiskAsync* queue = Queue();
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(queue->QueuedOperationCount(), kFiles);
    ExpectEveryWriteOnTheStore();
}

TEST_F(CacheMoveSwiftTest, AFailedMoveKeepsTheOldDirectoryAndLosesNothing) {
    QueueRefusedWrites();
    const int files = RegularFilesUnder(OldCache());
    struct Case {
        const char* name;
        const char* options;
        unsigned long flags;
    };
    const std::vector<Case> cases = {
        {"read-only target", "size=64m,mode=0700", MS_RDONLY},
        {"target full half-way", "size=1m,mode=0700", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        targets_.push_back(std::make_unique<TmpfsMount>(dir_.Path() + "/target-" + std::to_string(targets_.size()),
                                                        c.options, c.flags));
        ASSERT_TRUE(targets_.back()->Mounted()) << targets_.back()->Why();
        MoveCacheTo(targets_.back()->Path() + "/cache/");
        EXPECT_EQ(ActiveCache(), OldCache().c_str());
        EXPECT_EQ(RegularFilesUnder(targets_.back()->Path()), 0);
        EXPECT_GE(RegularFilesUnder(OldCache()), files);
        KelvorDiskAsync* queue = Queue();
        ASSERT_NE(queue, nullptr);
        EXPECT_EQ(queue->QueuedOperationCount(), kFiles);
    }
    ExpectEveryWriteOnTheStore();
}
