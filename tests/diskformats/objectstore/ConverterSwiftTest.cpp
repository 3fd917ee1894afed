// A legacy-layout disk in one bucket of the local object store converted
// into an advanced-format disk in another, every file by a server-side copy
// through the store's S3 API: a fresh disk object of the new disk reads every
// file with the same MD5 and attributes, directories keep theirs, and a name
// that is not UTF-8 arrives renamed.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "configuration/ConfigAmazonAccount.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "diskformats/KelvorDiskAdvProviders.h"
#include "diskformats/KelvorDiskConverter.h"
#include "diskformats/KelvorDiskSimpleProviders.h"
#include "diskformats/LegacyObjectName.h"
#include "network/KelvorOnlineCheck.h"
#include "network/StringBodySource.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/ScriptedOnlineCheckHost.h"
#include "tests/support/shared/SwiftFixture.h"

namespace {

// The bucket points back at the service inside the same object, so an instance must stay where it
// was built: a copied or moved one would still refer to the old service. The fixture therefore
// keeps each one behind a unique_ptr.
struct DiskSettings {
    GlobalConfig service;
    BucketConfig bucket;
    DiskSettings() { bucket.owner = &service; }
};

// Builds attribute text as name, NUL, value, NUL. The + 1 takes in each terminator, so {"mode",
// "33188"} becomes 5 + 6 = 11 bytes; code reading the result needs its length, as the first NUL
// does not end it.
CStr Attributes(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    CStr text;
    for (const auto& [name, value] : pairs) {
        text.CoreAddChars(name, unsigned(strlen(name)) + 1);
        text.CoreAddChars(value, unsigned(strlen(value)) + 1);
    }
    return text;
}

// Repeatable content that differs by seed: with seed 1 the first two bytes are 17 and 148. The i
// >> 9 term shifts the pattern every 512 bytes; without it the data would repeat every 256 bytes,
// and misplaced blocks could go unnoticed.
std::string Bytes(size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = char((i * 131 + seed * 17 + (i >> 9)) & 0xff);
    return out;
}

// What a disk shows of one entry: its MD5 (files) and attribute text.
struct Seen {
    bool isDirectory = false;
    std::string md5;
    std::string attributes;
    bool operator==(const Seen&) const = default;
};

// Lets a failed map comparison print readable entries. The NULs between names and values show as
// bars, so a mode attribute prints as mode|33188|.
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    std::string attributes = seen.attributes;
    for (char& c : attributes)
        if (c == '\0') c = '|';
    return out << (seen.isDirectory ? "dir " : "file ") << seen.md5 << " [" << attributes << "]";
}

class ConverterSwiftTest : public SwiftTest {
protected:
    using SwiftTest::Write;

    void SetUp() override {
        SwiftTest::SetUp();
        extraBucket_ = UniqueBucket("-adv");
        S3Request maker;
        Configure(maker);
        maker.CreateAndSetBucket(extraBucket_.c_str(), nullptr);
    }
    void TearDown() override {
        // Disks hold addresses of settings and of onlineCheck_, and they work on the buckets, so
        // they go before the base class tears down its side.
        disks_.clear();
        SwiftTest::TearDown();
    }

    // Gives each disk a cache directory of its own, so a disk made later cannot answer from what
    // an earlier one cached. The returned reference stays valid as settings_ grows, because only
    // the pointers move.
    DiskSettings& Settings(const std::string& bucket, const std::string& cacheName) {
        auto settings = std::make_unique<DiskSettings>();
        const KDTestSwift& swift = KDTestSwift::Get();
        settings->service.cacheDirectory.Set((dir_.Path() + "/" + cacheName + "/").c_str());
        settings->bucket.bucketName.Set(bucket.c_str());
        settings->bucket.cacheCheckInterval.Set(-1);
        settings->service.amazonAccounts.PutRear(
            ConfigAmazonAccount::Create("local", swift.S3AccessKey().c_str(), swift.S3SecretKey().c_str()));
        settings->bucket.accessKey.Set(swift.S3AccessKey().c_str());
        settings_.push_back(std::move(settings));
        return *settings_.back();
    }
    template <class Disk>
    Disk& Make(const std::string& bucket, const std::string& cacheName) {
        DiskSettings& settings = Settings(bucket, cacheName);
        auto disk = std::make_unique<Disk>(KDClock::System(), &onlineCheck_);
        disk->SetInitialConfiguration(&settings.bucket, nullptr, nullptr);
        // Taken before the move below, which leaves disk null.
        Disk& made = *disk;
        disks_.push_back(std::move(disk));
        return made;
    }

    // Attributes come by value because WriteFile takes a pointer to non-const; empty text is
    // passed on as null, meaning the caller gave none.
    static void Write(KelvorDiskBase& disk, const char* path, const std::string& data, CStr attributes = CStr()) {
        StringBodySource source(data.data(), int64_t(data.size()));
        disk.WriteFile(path, int64_t(data.size()), ReadStringBody, &source, false, false,
                       attributes.IsEmpty() ? nullptr : &attributes, nullptr, nullptr, 0, nullptr);
    }
    // Every entry below path: path -> what the disk shows of it.
    void Walk(KelvorDiskBase& disk, const std::string& path, std::map<std::string, Seen>& out) {
        // The entries belong to the list, so it has to live until the loop and the recursive calls
        // that use entry->path are done.
        std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> list(disk.GetDirectoryListing(path.c_str(), nullptr),
                                                                      DeleteDirectoryList);
        // A failed assertion leaves only this call; the outer walks go on, and the map then lacks
        // the entries below this path.
        ASSERT_TRUE(list) << path;
        for (DirectoryEntry* entry : list->Walk()) {
            Seen& seen = out[entry->path];
            seen.isDirectory = entry->isDirectory;
            // A local copy, so that removing md5 below leaves the listing's entry alone.
            CStr attributes = entry->attributes;
            if (!entry->isDirectory) {
                ReadSink sink;
                sink.keep = false;
                disk.ReadFile(entry->path, SinkData, &sink, false, true, 0);
                seen.md5 = sink.md5.FinalizeHashHex().GetString();
                // The md5 attribute is the advanced disk's own note of the content.
                attributes.RemoveKV("md5");
            }
            // Assigned with its length because the text contains NULs. The comparison is bytewise,
            // so the order of the attributes counts as well.
            seen.attributes.assign(attributes.GetString(), attributes.GetLength());
            if (entry->isDirectory) Walk(disk, entry->path, out);
        }
    }

    KDTestTempDir dir_;
    // Order matters from here on: script_ is built from the clock and onlineCheck_ from both.
    // Destruction runs backwards, so disks_ goes first, ahead of the settings and the online check
    // it points to.
    std::shared_ptr<KDFakeClock> onlineClock_ = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    std::shared_ptr<HostScript> script_ = std::make_shared<HostScript>(*onlineClock_);
    KelvorOnlineCheck onlineCheck_{script_->MakeHost(script_), onlineClock_};
    std::vector<std::unique_ptr<DiskSettings>> settings_;
    std::vector<std::unique_ptr<KelvorDiskBase>> disks_;
};

TEST_F(ConverterSwiftTest, ALegacyDiskBecomesAnAdvancedDiskWithEveryFileCopiedOnTheServer) {
    // An older client stored a name that is not UTF-8 (before the disk caches the root).
    Write(request_, GetLegacyObjectName(CStr("/bad\xff"), KDFileTypeFile).GetString(), "not utf-8");
    KelvorDiskLegacyS3& legacy = Make<KelvorDiskLegacyS3>(bucket_, "legacy");
    Write(legacy, "/a.txt", Bytes(300000, 1), Attributes({{"mode", "33188"}}));
    legacy.CreateDirectory("/docs", 0);
    CStr directoryAttributes = Attributes({{"wattr", "16"}});
    legacy.SetFileAttributes("/docs", directoryAttributes, 0);
    Write(legacy, "/docs/b.bin", Bytes(5000, 2));
    Write(legacy, "/docs/empty", "");
    legacy.CreateDirectory("/docs/sub", 0);
    Write(legacy, "/docs/sub/deep.txt", "deep", Attributes({{"mtime", "1600000000"}, {"mode", "33152"}}));
    // Valid UTF-8 outside ASCII has to keep its name; only the /bad entry gets a new key in the
    // expected map.
    Write(legacy, "/\u00dcn\u00efc\u00f6d\u00e9.txt", "unicode");

    int errors = 0, fixed = 0, files = 0, directories = 0;
    legacy.RunConsistencyCheck(errors, fixed, files, directories);
    // The name that is not UTF-8 is an error of the check, not a file; the converter renames it.
    EXPECT_EQ(files, 5);
    EXPECT_EQ(errors, 1);
    std::map<std::string, Seen> before;
    Walk(legacy, "", before);
    // The five counted files, the badly named one, /docs and /docs/sub make 8. The root is not
    // among them, since Walk records only what lies below its starting path.
    ASSERT_EQ(before.size(), 8u);

    KelvorDiskAdvS3& advanced = Make<KelvorDiskAdvS3>(extraBucket_, "advanced");
    KelvorDiskConverter converter(KDClock::System(), &onlineCheck_);
    converter.Init(&legacy, &advanced);
    converter.Convert(files);
    converter.ClearDisks();
    EXPECT_TRUE(converter.IsCompleted());
    // One more than the count handed to Convert: the five files of the check plus the one it
    // reported as an error.
    EXPECT_EQ(converter.GetFilesDone(), 6);
    EXPECT_EQ(converter.GetFilesFailed(), 0);

    std::map<std::string, Seen> after;
    // A new cache directory means this disk cannot lean on what the converter's target disk cached
    // under "advanced".
    Walk(Make<KelvorDiskAdvS3>(extraBucket_, "fresh"), "", after);
    std::map<std::string, Seen> expected = before;
    // Only the key changes: the byte 0xff becomes an underscore, while MD5 and attributes must
    // match those read from the legacy disk. Inserting the new key does not disturb the old
    // element, as map references survive insertion.
    expected["/bad_"] = expected["/bad\xff"];
    expected.erase("/bad\xff");
    EXPECT_EQ(after, expected);

    // The content objects are the store's copies of the legacy objects.
    std::unique_ptr<DirectoryEntry> entry(disks_.back()->GetDirectoryEntry("/a.txt"));
    // Make appends to disks_, so back() is the fresh disk, and the marker used below comes from
    // what it read.
    ASSERT_TRUE(entry);
    S3Request adv;
    Configure(adv);
    adv.SetBucket(extraBucket_.c_str(), true);
    // The content key is built from the entry's marker. The legacy key carries the depth 1 and
    // writes the dot of a.txt as _-, hence 1.a_-txt.file.
    EXPECT_EQ(std::string(adv.GetObjectEtag(("FILES/" + std::string(entry->marker) + "/0").c_str(), nullptr)),
              std::string(request_.GetObjectEtag("1.a_-txt.file", nullptr)));
}

}  // namespace
