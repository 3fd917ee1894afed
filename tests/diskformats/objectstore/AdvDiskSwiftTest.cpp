// The advanced-format disk on the local object store through each provider
// class: S3 and Google Storage requests against its S3 API, Orvane requests
// against its Swift API. Every test works in a bucket or container of its
// own and fresh cache folders.

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "configuration/ConfigAmazonAccount.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "diskformats/KelvorDiskAdvProviders.h"
#include "foundation/KDebugLog.h"
#include "network/OVRequest.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/shared/SecretWatch.h"
#include "tests/support/shared/SwiftFixture.h"

namespace {

// Picks the disk class a test runs on. S3 and GS3 both work in the bucket made by the base
// fixture, while OV gets a container of its own in SetUp.
enum class Provider { S3, GS3, OV };

// The result becomes part of the test name, where gtest accepts only letters, digits and
// underscores. OV falls into the default branch, so there is a return value on every path.
std::string ProviderName(const ::testing::TestParamInfo<Provider>& info) {
    switch (info.param) {
        case Provider::S3:
            return "S3";
        case Provider::GS3:
            return "GoogleStorage";
        default:
            return "Orvane";
    }
}

// One disk object's settings: the service around one online disk.
struct DiskSettings {
    GlobalConfig service;
    BucketConfig bucket;
    // The bucket settings point into the same object, so a DiskSettings must stay where it was
    // built: a copy would still name the service of the original. That is why the fixture keeps
    // them behind unique_ptr.
    DiskSettings() { bucket.owner = &service; }
};

class AdvDiskSwiftTest : public SwiftTest, public ::testing::WithParamInterface<Provider> {
protected:
    void SetUp() override {
        SwiftTest::SetUp();
        // Google Storage requests are sent to the S3 host with the S3 namespace. This has to
        // follow the base SetUp and come before a disk is configured.
        LoopbackEndpoints::Set(KDEndpoint::GSBaseHost, KDTestSwift::Get().S3Host());
        LoopbackEndpoints::Set(KDEndpoint::GSNamespace, KDEndpoints::Get(KDEndpoint::S3Namespace).GetString());
        if (GetParam() == Provider::OV) {
            // The process id keeps parallel runs apart, and the cut holds the name to 60
            // characters. With pid 12345 the prefix takes 9 + 5 + 1 = 15 characters, which leaves
            // room for the first 45 of bucket_.
            container_ = "ovkd2-us-" + std::to_string(getpid()) + "-" + bucket_;
            container_ = container_.substr(0, 60);
            OVRequest request;
            request.SetLoginInfo(KDTestSwift::Get().StorageUrl().c_str(), Token().c_str(), false);
            request.CreateAndSetBucket(container_.c_str(), "US");
        }
    }

    // The disks go first, while their bucket and settings still exist. A failed clean-up is
    // recorded as a test failure instead of being thrown on, so the base TearDown still runs.
    void TearDown() override {
        disks_.clear();
        if (!container_.empty()) {
            try {
                OVRequest request;
                request.SetLoginInfo(KDTestSwift::Get().StorageUrl().c_str(), Token().c_str(), false);
                request.DeleteBucketAndContents(container_.c_str());
            } catch (const KDException& e) {
                ADD_FAILURE() << "cleanup: " << e.message.GetString();
            }
        }
        SwiftTest::TearDown();
    }

    // Fetched on first use and then kept, so the container, the settings and the log search all
    // work with the same token. The S3 and Google Storage runs never ask for one.
    const std::string& Token() {
        if (token_.empty()) token_ = KDTestSwift::Get().AuthToken();
        return token_;
    }

    std::string BucketText() const { return GetParam() == Provider::OV ? container_ : bucket_; }

    // Settings of a disk on this test's bucket with its own cache directory.
    DiskSettings& Settings(const std::string& cacheName) {
        // Starts from settings that should work. Tests of a failing set-up take the result and
        // spoil one value before handing it to a disk.
        auto settings = std::make_unique<DiskSettings>();
        const KDTestSwift& swift = KDTestSwift::Get();
        // A cache name not used before in the test gives an empty cache, so that disk has to read
        // its state from the store.
        settings->service.cacheDirectory.Set((dir_.Path() + "/" + cacheName + "/").c_str());
        settings->bucket.bucketName.Set(BucketText().c_str());
        settings->bucket.cacheCheckInterval.Set(-1);
        if (GetParam() == Provider::OV) {
            // The Swift API takes its credentials through the same two fields: the token travels
            // as the login ticket and the storage URL as the access key, the same pair that
            // SetLoginInfo receives in SetUp.
            settings->service.loginTicket.Set(Token().c_str());
            settings->bucket.accessKey.Set(swift.StorageUrl().c_str());
        } else {
            // The secret key is placed in the account list only. The bucket settings carry just
            // the access key, which must equal the one of this account.
            settings->service.amazonAccounts.PutRear(
                ConfigAmazonAccount::Create("local", swift.S3AccessKey().c_str(), swift.S3SecretKey().c_str()));
            settings->bucket.accessKey.Set(swift.S3AccessKey().c_str());
        }
        // The list holds pointers, so the returned reference stays valid when later calls make the
        // vector grow. The local pointer is empty after the move, hence the return through the
        // list.
        settingsList_.push_back(std::move(settings));
        return *settingsList_.back();
    }

    // Returns a disk without configuration, for tests that expect set-up to throw or that change
    // the settings first. The caller owns it, and it dies before the settings, which the fixture
    // holds.
    static std::unique_ptr<KelvorDiskAdv> NewDisk(Provider provider) {
        switch (provider) {
            case Provider::S3:
                return std::make_unique<KelvorDiskAdvS3>();
            case Provider::GS3:
                return std::make_unique<KelvorDiskAdvGS3>();
            default:
                return std::make_unique<KelvorDiskAdvOV>();
        }
    }

    // A disk set up on this test's bucket; the test keeps it until TearDown.
    KelvorDiskAdv& Disk(const std::string& cacheName) {
        DiskSettings& settings = Settings(cacheName);
        // Stored before it is configured, so the fixture owns the disk even when set-up throws.
        disks_.push_back(NewDisk(GetParam()));
        disks_.back()->SetInitialConfiguration(&settings.bucket, nullptr, nullptr);
        return *disks_.back();
    }

    KDTestTempDir dir_;
    std::string container_;  // the Orvane test's container
    std::string token_;      // storage token of the Swift API
    // The disks are configured with a pointer to these bucket settings, so entries are kept for
    // the whole test and never removed one by one.
    std::vector<std::unique_ptr<DiskSettings>> settingsList_;
    std::vector<std::unique_ptr<KelvorDiskAdv>> disks_;  // go before their settings
};

TEST_P(AdvDiskSwiftTest, ListsTheRootFlushesAndAnotherDiskSeesTheChange) {
    KelvorDiskAdv& first = Disk("one");
    ASSERT_TRUE(first.Configured());

    CStr rootTag;
    // Starts as true so that the check below proves the listing call wrote to it.
    bool dirty = true;
    std::unique_ptr<DirectoryList> root(first.GetNetworkDirectoryListing("", rootTag, dirty));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->Count(), 0);
    EXPECT_FALSE(dirty);
    EXPECT_FALSE(rootTag.IsEmpty());

    // The root pointer holds 16 random bytes and carries the listing's version.
    ReadSink sink;
    // Storage() is reached through the concrete class, so the downcast has to match what NewDisk
    // made for this parameter. The outer casts give the branches of the conditional one common
    // type.
    BaseStorageRequest* storage =
        GetParam() == Provider::OV ? static_cast<BaseStorageRequest*>(&static_cast<KelvorDiskAdvOV&>(first).Storage())
        : GetParam() == Provider::S3
            ? static_cast<BaseStorageRequest*>(&static_cast<KelvorDiskAdvS3&>(first).Storage())
            : static_cast<BaseStorageRequest*>(&static_cast<KelvorDiskAdvGS3&>(first).Storage());
    storage->ReadFile("0.dir", SinkData, SinkHeaders, &sink, 0);
    EXPECT_EQ(sink.bytes, 16);
    // The tag handed out with the root listing is the ETag of the pointer object itself, so a
    // change can be noticed by asking for that one object.
    EXPECT_EQ(storage->GetObjectEtag("0.dir", nullptr), rootTag);

    first.CreateDirectory("/docs", 0);
    std::unique_ptr<DirectoryEntry> docs(first.GetDirectoryEntry("/docs"));
    ASSERT_TRUE(docs);
    ASSERT_TRUE(docs->isDirectory);

    // A second disk object with an empty cache lists the same tree.
    KelvorDiskAdv& second = Disk("two");
    CStr secondTag;
    root.reset(second.GetNetworkDirectoryListing("", secondTag, dirty));
    ASSERT_TRUE(root);
    ASSERT_EQ(root->Count(), 1);
    EXPECT_STREQ(root->GetFirst()->path, "/docs");
    // Equal markers show that both disks resolved the path to the same stored directory, not just
    // to the same name.
    EXPECT_STREQ(root->GetFirst()->marker, docs->marker);
    CStr docsTag;
    std::unique_ptr<DirectoryList> docsList(second.GetNetworkDirectoryListing("/docs", docsTag, dirty));
    ASSERT_TRUE(docsList);
    EXPECT_FALSE(dirty);
    // The tag was read a moment ago and nothing has changed since, so the answer must be no.
    EXPECT_FALSE(second.CheckPathModified("/docs", true, docsTag, nullptr));

    // A flush on the first disk gives the pointer a new ETag, which the second notices.
    CStr flushed;
    first.FlushDirtyDirectory("/docs", flushed);
    EXPECT_NE(flushed, docsTag);
    int64_t modified = 0;
    // CheckPathModified reads the tag and also overwrites it. The copy keeps docsTag intact, and
    // after the call it holds the new ETag, so asking again with it reports no change.
    CStr seen = docsTag;
    EXPECT_TRUE(second.CheckPathModified("/docs", true, seen, &modified));
    EXPECT_EQ(seen, flushed);
    EXPECT_GT(modified, 0);
    EXPECT_FALSE(second.CheckPathModified("/docs", true, seen, nullptr));
}

TEST_P(AdvDiskSwiftTest, SecondSetUpIsRefused) {
    KelvorDiskAdv& disk = Disk("one");
    // New settings with another cache folder, so the refusal comes from the disk being configured
    // already and not from the settings passed in.
    DiskSettings& again = Settings("again");
    EXPECT_EQ(Code([&] { disk.SetInitialConfiguration(&again.bucket, nullptr, nullptr); }), xAlreadyConfigured);
}

TEST_P(AdvDiskSwiftTest, MissingBucketIsRefused) {
    DiskSettings& settings = Settings("one");
    // Only the name is wrong; credentials and cache folder stay valid, so the lookup of the bucket
    // is what fails.
    settings.bucket.bucketName.Set((BucketText() + "-missing").c_str());
    std::unique_ptr<KelvorDiskAdv> disk = NewDisk(GetParam());
    const CaughtKDException failure =
        ThrownBy([&] { disk->SetInitialConfiguration(&settings.bucket, nullptr, nullptr); });
    EXPECT_EQ(failure.code, xBucketNotFound);
    // The message is the bare bucket name, without any text around it.
    EXPECT_EQ(failure.message, BucketText() + "-missing");
    EXPECT_FALSE(disk->Configured());
}

TEST_P(AdvDiskSwiftTest, WrongDiskPasswordLeavesTheDiskWithoutSettings) {
    KelvorDiskAdv& owner = Disk("one");
    // Changes the password from empty to "right". From here on a disk needs that key to open the
    // bucket.
    owner.SetBucketPassword("", "right", false, nullptr);

    DiskSettings& settings = Settings("two");
    settings.bucket.encryptionKey.Set("wrong");
    std::unique_ptr<KelvorDiskAdv> disk = NewDisk(GetParam());
    // The whole exception is kept because the cause is nested: the outer code says the bucket was
    // not found, and the wrong password shows only in the inner chain.
    const std::optional<KDException> failure =
        CaughtException([&] { disk->SetInitialConfiguration(&settings.bucket, nullptr, nullptr); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, xBucketNotFound);
    ASSERT_TRUE(failure->inner);
    EXPECT_TRUE(failure->inner->HasNestedException(xIncorrectBucketPassword));
    // A failed set-up must not leave half of a configuration behind.
    EXPECT_EQ(disk->GetRunningConfiguration(), nullptr);
    EXPECT_FALSE(disk->Configured());

    // The counter-check: the same bucket opens with the right key, so the password alone caused
    // the refusal.
    DiskSettings& right = Settings("three");
    right.bucket.encryptionKey.Set("right");
    std::unique_ptr<KelvorDiskAdv> opened = NewDisk(GetParam());
    opened->SetInitialConfiguration(&right.bucket, nullptr, nullptr);
    EXPECT_TRUE(opened->Configured());
}

TEST_P(AdvDiskSwiftTest, LongBucketTextWithFolderIsAccepted) {
    if (GetParam() == Provider::OV) GTEST_SKIP() << "Orvane containers carry no folder part";
    // 222 characters: the bucket and a folder inside it.
    const std::string folder(222 - bucket_.size() - 1, 'f');
    DiskSettings& settings = Settings("one");
    settings.bucket.bucketName.Set((bucket_ + "/" + folder).c_str());
    std::unique_ptr<KelvorDiskAdv> disk = NewDisk(GetParam());
    disk->SetInitialConfiguration(&settings.bucket, nullptr, nullptr);
    CStr tag;
    bool dirty = false;
    std::unique_ptr<DirectoryList> root(disk->GetNetworkDirectoryListing("", tag, dirty));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->Count(), 0);
}

// Runs the tests of this fixture once for each provider.
INSTANTIATE_TEST_SUITE_P(Providers, AdvDiskSwiftTest, ::testing::Values(Provider::S3, Provider::GS3, Provider::OV),
                         ProviderName);

// Orvane's storage token is the login ticket: never in a debug line, event or fault.
class AdvDiskOrvaneTicketTest : public AdvDiskSwiftTest {};

TEST_P(AdvDiskOrvaneTicketTest, TicketNeverReachesTheLog) {
    // Created before the disk, so that the lines written during set-up are searched too.
    SecretWatch watch;
    KelvorDiskAdv& disk = Disk("one");
    CStr tag;
    bool dirty = false;
    std::unique_ptr<DirectoryList> root(disk.GetNetworkDirectoryListing("", tag, dirty));
    ASSERT_TRUE(root);
    disk.UpdateLoginTicket();
    // A refused request reports its failure; the token stays out of it.
    DiskSettings& wrong = Settings("two");
    // The container and storage URL stay right, so the token is the only reason for the refusal.
    wrong.service.loginTicket.Set("AUTH_tk-not-a-valid-token");
    std::unique_ptr<KelvorDiskAdv> refused = NewDisk(Provider::OV);
    EXPECT_NE(Code([&] { refused->SetInitialConfiguration(&wrong.bucket, nullptr, nullptr); }), 0);
    const std::string everything = watch.Everything();
    // Both tokens are searched for, the accepted one and the refused one, since success and
    // failure may log through different paths.
    EXPECT_EQ(everything.find(Token()), std::string::npos);
    EXPECT_EQ(everything.find("AUTH_tk-not-a-valid-token"), std::string::npos);
}

// Tests of the base fixture are not repeated here: gtest runs only those defined under this
// fixture's own name.
INSTANTIATE_TEST_SUITE_P(Orvane, AdvDiskOrvaneTicketTest, ::testing::Values(Provider::OV), ProviderName);

}  // namespace
