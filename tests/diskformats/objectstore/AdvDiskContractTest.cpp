// The disk base's shared read and write suites (tests/diskcore/DiskContract*)
// against the advanced format on the local object store through its S3 API
// (KelvorDiskAdvS3), so the format double cannot drift from the real format.
// Files are seeded by a second disk object of the same bucket.
#include <memory>
#include <string>

#include "configuration/ConfigAmazonAccount.h"
#include "configuration/GlobalConfig.h"
#include "diskformats/KelvorDiskAdvProviders.h"
#include "tests/diskcore/DiskContract.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/shared/SwiftFixture.h"

namespace {

class AdvS3Maker : public DiskMaker {
public:
    AdvS3Maker() {
        KelvorHTTP::GlobalInit();
        const KDTestSwift& swift = KDTestSwift::Get();
        LoopbackEndpoints::Set(KDEndpoint::ExtraCaFile, swift.CaFile());
        LoopbackEndpoints::Set(KDEndpoint::S3BaseHost, swift.S3Host());
        S3Request request;
        request.SetAccessKeys(swift.S3AccessKey().c_str(), swift.S3SecretKey().c_str());
        request.CreateAndSetBucket(bucket_.c_str(), nullptr);
    }
    ~AdvS3Maker() override {
        seeder_.reset();
        try {
            S3Request cleanup;
            cleanup.SetAccessKeys(KDTestSwift::Get().S3AccessKey().c_str(), KDTestSwift::Get().S3SecretKey().c_str());
            cleanup.DeleteBucketAndContents(bucket_.c_str());
        } catch (const KDException& e) {
            ADD_FAILURE() << "cleanup: " << e.message.GetString();
        }
        LoopbackEndpoints::ResetAll();
    }

    // The fake clock would stand still under the caches' threads: the disk
    // runs on the system clock, without the flush pass.
    std::unique_ptr<KelvorDiskBulk> Make(BucketConfig& settings, const std::string&, KelvorLogger& logger,
                                         std::shared_ptr<KDFakeClock>, KelvorOnlineCheck& onlineCheck) override {
        Configure(settings, service_, root_);
        auto disk = std::make_unique<KelvorDiskAdvS3>(KDClock::System(), &onlineCheck);
        disk->SetKelvorLogger(&logger);
        disk->SetInitialConfiguration(&settings, nullptr, nullptr);
        return disk;
    }
    std::string CacheFolder(const std::string& root) override {
        root_ = root + "/cache/";
        return root_ + bucket_ + "/";
    }

    void Seed(const std::string& path, const std::string& data) override {
        if (!seeder_) {
            Configure(seederSettings_, seederService_, seederDir_.Path() + "/");
            seeder_ = std::make_unique<KelvorDiskAdvS3>();
            seeder_->SetInitialConfiguration(&seederSettings_, nullptr, nullptr);
        }
        WriteWithParents(*seeder_, path, data);
    }

private:
    void Configure(BucketConfig& settings, GlobalConfig& service, const std::string& cacheRoot) {
        const KDTestSwift& swift = KDTestSwift::Get();
        settings.owner = &service;
        service.cacheDirectory.Set(cacheRoot.c_str());
        if (service.amazonAccounts.Count() == 0)
            service.amazonAccounts.PutRear(
                ConfigAmazonAccount::Create("local", swift.S3AccessKey().c_str(), swift.S3SecretKey().c_str()));
        settings.bucketName.Set(bucket_.c_str());
        settings.accessKey.Set(swift.S3AccessKey().c_str());
        settings.cacheCheckInterval.Set(-1);
    }

    std::string bucket_ = UniqueTestBucket();
    std::string root_;                         // the tested disk's cache directory
    GlobalConfig service_;                     // the tested disk's service settings
    KDTestTempDir seederDir_;                  // the seeding disk's cache directory
    GlobalConfig seederService_;               // the seeding disk's service settings
    BucketConfig seederSettings_;              // the seeding disk's bucket settings (full access)
    std::unique_ptr<KelvorDiskAdvS3> seeder_;  // writes as another client would; made on first use
};

DiskFormat AdvS3() {
    return {"AdvS3", [] { return std::make_unique<AdvS3Maker>(); }};
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(LocalSwift, DiskReadTest, ::testing::Values(AdvS3()), DiskFormatName);
INSTANTIATE_TEST_SUITE_P(LocalSwift, DiskWriteTest, ::testing::Values(AdvS3()), DiskFormatName);
