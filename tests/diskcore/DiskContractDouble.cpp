// The shared read and write suites over the format double on the in-memory
// store, which names every object by its path.
#include "tests/diskcore/DiskContract.h"
#include "tests/support/disk/TestFormatDisk.h"

namespace {

class DoubleMaker : public DiskMaker {
public:
    std::unique_ptr<KelvorDiskBulk> Make(BucketConfig& settings, const std::string& cacheFolder, KelvorLogger& logger,
                                         std::shared_ptr<KDFakeClock> clock, KelvorOnlineCheck& onlineCheck) override {
        store_.SetClock(clock);
        auto disk = std::make_unique<TestFormatDisk>(store_, cacheFolder, clock, &onlineCheck);
        disk->SetKelvorLogger(&logger);
        disk->SetInitialConfiguration(&settings, nullptr, nullptr);
        return disk;
    }
    // Directories of the double exist through the objects below them.
    void Seed(const std::string& path, const std::string& data) override { store_.PutObject(path.substr(1), data); }
    MemoryStorageRequest* Store() override { return &store_; }

private:
    MemoryStorageRequest store_;  // the disks' bucket
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Double, DiskReadTest,
                         ::testing::Values(DiskFormat{"Double", [] { return std::make_unique<DoubleMaker>(); }}),
                         DiskFormatName);
INSTANTIATE_TEST_SUITE_P(Double, DiskWriteTest,
                         ::testing::Values(DiskFormat{"Double", [] { return std::make_unique<DoubleMaker>(); }}),
                         DiskFormatName);
