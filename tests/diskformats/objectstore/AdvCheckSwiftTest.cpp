// The consistency check of an advanced-format disk on the local object store,
// through the S3 API and the Swift API: a tree written by the disk reports
// nothing; the same tree broken behind the disk's back (a content object
// deleted, a pointer duplicated, a pointer deleted, each by plain S3 requests)
// is repaired, and the next check finds it whole.

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "configuration/ConfigAmazonAccount.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/DirectoryEntry.h"
#include "diskformats/KelvorDiskAdvProviders.h"
#include "network/OVRequest.h"
#include "network/StringBodySource.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/SwiftFixture.h"

namespace {

// Runs one test body once per storage API. The parameter picks the bucket (the fixture's own, or a
// container made in SetUp), the disk class and the request object that lists raw objects. Each
// Disk() call builds another disk on that same bucket with a cache folder of the given name, so a
// new name starts from what the bucket holds. The test writes through one disk, runs each check
// through a new one, does its damage with raw requests and reads the rescued file through yet
// another disk.
enum class Api { S3, Swift };

std::string ApiName(const ::testing::TestParamInfo<Api>& info) { return info.param == Api::S3 ? "S3" : "Swift"; }

// The bucket settings point at the service settings beside them, so an object of this type must
// stay at one address; the fixture keeps each behind a unique_ptr.
struct DiskSettings {
    GlobalConfig service;
    BucketConfig bucket;
    DiskSettings() { bucket.owner = &service; }
};

// Compared and printed as a whole, so a mismatch shows all four numbers. Brace lists in the test
// follow the field order: errors, fixed, files, directories.
struct Counts {
    int errors = 0;
    int fixed = 0;
    int files = 0;
    int directories = 0;
    bool operator==(const Counts&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Counts& c) {
    return out << "{errors " << c.errors << ", fixed " << c.fixed << ", files " << c.files << ", directories "
               << c.directories << "}";
}

bool CollectName(FoundObjectType, const char* name, int64_t, int64_t, const char*, void* out) {
    static_cast<std::vector<std::string>*>(out)->emplace_back(name);
    return true;
}

class AdvCheckSwiftTest : public SwiftTest, public ::testing::WithParamInterface<Api> {
protected:
    void SetUp() override {
        SwiftTest::SetUp();
        if (GetParam() == Api::Swift) {
            // The process id keeps parallel runs apart. It stands before the bucket name, so the
            // cut to 60 characters can only shorten the tail.
            container_ = ("ovkd2-us-" + std::to_string(getpid()) + "-" + bucket_).substr(0, 60);
            ov_ = std::make_unique<OVRequest>();
            ov_->SetLoginInfo(KDTestSwift::Get().StorageUrl().c_str(), Token().c_str(), false);
            ov_->CreateAndSetBucket(container_.c_str(), "US");
        }
    }
    void TearDown() override {
        // The disks go before the container they work on.
        disks_.clear();
        if (ov_) {
            try {
                ov_->DeleteBucketAndContents(container_.c_str());
            } catch (const KDException& e) {
                // Recorded as a failure instead of thrown on, so the base TearDown below still
                // runs.
                ADD_FAILURE() << "cleanup: " << e.message.GetString();
            }
        }
        SwiftTest::TearDown();
    }

    const std::string& Token() {
        // Fetched on first use and kept, so the request object and the disks of a Swift run share
        // one token.
        if (token_.empty()) token_ = KDTestSwift::Get().AuthToken();
        return token_;
    }
    const std::string& BucketName() const { return GetParam() == Api::Swift ? container_ : bucket_; }
    std::vector<std::string> Objects() {
        std::vector<std::string> names;
        BaseStorageRequest& raw = GetParam() == Api::Swift ? static_cast<BaseStorageRequest&>(*ov_) : request_;
        raw.GetObjectListCB("", CollectName, &names, nullptr, 0, nullptr);
        return names;
    }
    // The first listed object name beginning with prefix.
    std::string Named(const std::string& prefix) {
        // rfind with position 0 matches only at the start of the name. No match gives an empty
        // string, which the test uses as "no such object".
        for (const std::string& name : Objects())
            if (name.rfind(prefix, 0) == 0) return name;
        return {};
    }

    // A disk of this test's bucket; clock null: the system's.
    KelvorDiskAdv& Disk(const std::string& cacheName, std::shared_ptr<KDClock> clock = KDClock::System()) {
        auto settings = std::make_unique<DiskSettings>();
        const KDTestSwift& swift = KDTestSwift::Get();
        settings->service.cacheDirectory.Set((dir_.Path() + "/" + cacheName + "/").c_str());
        settings->bucket.bucketName.Set(BucketName().c_str());
        settings->bucket.cacheCheckInterval.Set(-1);
        // The Swift disk takes the storage URL in the accessKey field and the token as login
        // ticket; the S3 disk takes the key there and finds the secret in the account list.
        if (GetParam() == Api::Swift) {
            settings->service.loginTicket.Set(Token().c_str());
            settings->bucket.accessKey.Set(swift.StorageUrl().c_str());
        } else {
            settings->service.amazonAccounts.PutRear(
                ConfigAmazonAccount::Create("local", swift.S3AccessKey().c_str(), swift.S3SecretKey().c_str()));
            settings->bucket.accessKey.Set(swift.S3AccessKey().c_str());
        }
        std::unique_ptr<KelvorDiskAdv> disk;
        if (GetParam() == Api::S3)
            disk = std::make_unique<KelvorDiskAdvS3>(std::move(clock));
        else
            disk = std::make_unique<KelvorDiskAdvOV>(std::move(clock));
        disk->SetInitialConfiguration(&settings->bucket, nullptr, nullptr);
        // Moving the unique_ptr leaves the settings where they are, so the address passed to the
        // disk stays good.
        settings_.push_back(std::move(settings));
        disks_.push_back(std::move(disk));
        return *disks_.back();
    }
    // A disk whose check runs ten minutes from now, so that everything
    // written so far counts as settled.
    Counts CheckLater(const std::string& cacheName) {
        Counts c;
        Disk(cacheName, KDFakeClock::AdvancingFrom(time(nullptr) + 600))
            .RunConsistencyCheck(c.errors, c.fixed, c.files, c.directories);
        return c;
    }

    static void Write(KelvorDiskAdv& disk, const char* path, const std::string& data) {
        StringBodySource source(data.data(), int64_t(data.size()));
        disk.WriteFile(path, int64_t(data.size()), ReadStringBody, &source, false, false, nullptr, nullptr, nullptr, 0,
                       nullptr);
    }
    static std::string Read(KelvorDiskAdv& disk, const char* path) {
        ReadSink sink;
        disk.ReadFile(path, SinkData, &sink, false, true, 0);
        return sink.data;
    }
    static std::string MarkerOf(KelvorDiskAdv& disk, const char* path) {
        std::unique_ptr<DirectoryEntry> entry(disk.GetDirectoryEntry(path));
        // An absent entry and an entry without a marker both give an empty string. The marker is
        // copied out before the entry is freed.
        return entry && entry->marker ? entry->marker : "";
    }

    // Plain S3 requests of the test helper, not the disk's.
    int S3(const std::string& method, const std::string& key, const std::string& body = {}) {
        // Goes through the S3 API in the Swift run too, with the container's name as the bucket.
        return KDTestSwift::Get().S3(method, "/" + BucketName() + "/" + key, body).status;
    }

    KDTestTempDir dir_;
    std::string container_;
    std::string token_;
    std::unique_ptr<OVRequest> ov_;
    // Declared before disks_, so the settings are destroyed after the disks configured with them.
    std::vector<std::unique_ptr<DiskSettings>> settings_;
    std::vector<std::unique_ptr<KelvorDiskAdv>> disks_;
};

TEST_P(AdvCheckSwiftTest, WholeTreeReportsNothingAndABrokenTreeIsRepaired) {
    KelvorDiskAdv& disk = Disk("writer");
    disk.CreateDirectory("/docs", 0);
    Write(disk, "/docs/a.txt", "alpha");
    Write(disk, "/docs/b.txt", "bravo");
    Write(disk, "/c.txt", "charlie");
    EXPECT_EQ(CheckLater("check1"), (Counts{0, 0, 3, 2}));

    // Markers are read while the tree is whole, because the object names below are built from
    // them: content is "FILES/<marker>/0", a pointer is "<parent's marker>/<marker>/...", with
    // ROOT as the parent at the top level.
    const std::string a = MarkerOf(disk, "/docs/a.txt");
    const std::string b = MarkerOf(disk, "/docs/b.txt");
    const std::string c = MarkerOf(disk, "/c.txt");
    const std::string docs = MarkerOf(disk, "/docs");
    ASSERT_FALSE(a.empty() || b.empty() || c.empty() || docs.empty());
    // Content of a.txt gone: its pointer hangs.
    EXPECT_EQ(S3("DELETE", "FILES/" + a + "/0"), 204);
    // c.txt's pointer copied under another name: one marker, two pointers.
    EXPECT_EQ(S3("PUT", "ROOT/" + c + "/file/c-copy.txt/7/0", "0123456789abcdef"), 200);
    // b.txt's pointer gone: its content is linked by nothing.
    const std::string bPointer = Named(docs + "/" + b + "/");
    // With an empty name the DELETE below would address the bucket itself.
    ASSERT_FALSE(bPointer.empty());
    EXPECT_EQ(S3("DELETE", bPointer), 204);

    // Three breaks, three repairs: the hanging pointer, the duplicate and the unlinked content.
    // Two files remain of three, since a.txt's content cannot come back.
    EXPECT_EQ(CheckLater("check2"), (Counts{0, 3, 2, 2}));
    std::vector<std::string> names = Objects();
    // One pointer of c.txt must be left; which of the two names survives is not tested.
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [&](const std::string& n) { return n.rfind("ROOT/" + c + "/", 0) == 0; }),
              1);
    EXPECT_TRUE(Named(docs + "/" + a + "/").empty());

    KelvorDiskAdv& reader = Disk("reader");
    // The file is named by its marker, as its real name went with the deleted pointer.
    EXPECT_EQ(Read(reader, ("/lost and found/" + b).c_str()), "bravo");
    // Two files as before, but three directories: "/lost and found" now counts beside /docs and
    // the root.
    EXPECT_EQ(CheckLater("check3"), (Counts{0, 0, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(Apis, AdvCheckSwiftTest, ::testing::Values(Api::S3, Api::Swift), ApiName);

}  // namespace
