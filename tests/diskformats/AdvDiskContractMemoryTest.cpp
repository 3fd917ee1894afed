// The disk base's shared read and write suites (tests/diskcore/DiskContract*)
// over the advanced format on the in-memory store, in every normal run; the
// same suites run against the local object store with the integration tests.
// Files are seeded by a second disk object over the same store.
#include <memory>
#include <string>

#include "tests/diskcore/DiskContract.h"
#include "tests/support/formats/AdvDiskFixture.h"

namespace {

class MemoryAdvMaker : public DiskMaker {
public:
    // The format's own advancing clock: the directory flush on shutdown waits on it.
    std::unique_ptr<KelvorDiskBulk> Make(BucketConfig& settings, const std::string& cacheFolder, KelvorLogger& logger,
                                         std::shared_ptr<KDFakeClock>, KelvorOnlineCheck& onlineCheck) override {
        Configure(settings);
        auto disk = std::make_unique<MemoryAdvDisk>(store_, cacheFolder, clock_, &onlineCheck);
        disk->SetKelvorLogger(&logger);
        disk->SetInitialConfiguration(&settings, nullptr, nullptr);
        return disk;
    }

    void Seed(const std::string& path, const std::string& data) override {
        if (!seeder_) {
            Configure(seederSettings_);
            seeder_ = std::make_unique<MemoryAdvDisk>(store_, seederDir_.Path() + "/", clock_, &onlineCheck_);
            seeder_->SetInitialConfiguration(&seederSettings_, nullptr, nullptr);
        }
        WriteWithParents(*seeder_, path, data);
    }

private:
    void Configure(BucketConfig& settings) {
        settings.owner = &service_;
        settings.cacheCheckInterval.Set(-1);  // no flush thread rewriting pointers at any time
    }

    MemoryStorageRequest store_;  // the bucket
    std::shared_ptr<KDFakeClock> clock_ = KDFakeClock::AdvancingFrom(1600000000);
    GlobalConfig service_;  // both disks' service settings
    std::shared_ptr<KDFakeClock> onlineClock_ = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    std::shared_ptr<HostScript> script_ = std::make_shared<HostScript>(*onlineClock_);
    KelvorOnlineCheck onlineCheck_{script_->MakeHost(script_), onlineClock_};  // the seeder's
    KDTestTempDir seederDir_;                                                  // the seeding disk's cache folder
    BucketConfig seederSettings_;                                              // the seeding disk's bucket settings
    std::unique_ptr<MemoryAdvDisk> seeder_;  // writes as another client would; made on first use
};

DiskFormat MemoryAdv() {
    return {"MemoryAdv", [] { return std::make_unique<MemoryAdvMaker>(); }};
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(MemoryStore, DiskReadTest, ::testing::Values(MemoryAdv()), DiskFormatName);
INSTANTIATE_TEST_SUITE_P(MemoryStore, DiskWriteTest, ::testing::Values(MemoryAdv()), DiskFormatName);
