// The older S3 layouts on the local object store's S3 API: a compatible disk
// over trees other S3 tools (s3cmd) wrote, and a legacy disk read back by a
// second disk object. Every test works in a bucket of its own.

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "configuration/ConfigAmazonAccount.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "diskformats/KelvorDiskSimpleProviders.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/disk/DiskTestData.h"
#include "tests/support/shared/SwiftFixture.h"

namespace {

// One disk object's settings: the service around one online disk.
struct DiskSettings {
    // The bucket keeps a pointer to its sibling service, so an instance must not be copied or
    // moved once built; settingsList_ holds each by unique_ptr.
    GlobalConfig service;
    BucketConfig bucket;
    DiskSettings() { bucket.owner = &service; }
};

using ListPtr = std::unique_ptr<DirectoryList, void (*)(DirectoryList*)>;

// Sorted, so that tests do not depend on listing order, with a slash appended to directories to
// tell them from files. A null list gives an empty result just as an empty directory does, so
// tests that care assert the pointer first.
std::vector<std::string> Paths(DirectoryList* list) {
    std::vector<std::string> out;
    for (DirectoryEntry* entry = list ? list->GetFirst() : nullptr; entry != nullptr; entry = entry->next[0])
        out.emplace_back(std::string(entry->path) + (entry->isDirectory ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
}

// Read callback for ReadAll: userData must be a std::string. It appends by length, so content may
// arrive in several pieces and may contain NULs.
void Collect(const char* data, int length, const HTTPDataReceivedContext& context) {
    static_cast<std::string*>(context.userData)->append(data, size_t(length));
}

}  // namespace

class SimpleDiskSwiftTest : public SwiftTest {
protected:
    void TearDown() override {
        // Disks go while their settings and the test's bucket are still there; the base class
        // tears down afterwards.
        disks_.clear();
        SwiftTest::TearDown();
    }

    // Settings of a disk on this test's bucket with its own cache directory.
    DiskSettings& Settings(const std::string& cacheName) {
        auto settings = std::make_unique<DiskSettings>();
        const KDTestSwift& swift = KDTestSwift::Get();
        // Two disks in one test share the bucket but not this directory, so the second has to
        // learn what the first wrote from the store.
        settings->service.cacheDirectory.Set((dir_.Path() + "/" + cacheName + "/").c_str());
        settings->bucket.bucketName.Set(bucket_.c_str());
        settings->bucket.cacheCheckInterval.Set(-1);
        settings->service.amazonAccounts.PutRear(
            ConfigAmazonAccount::Create("local", swift.S3AccessKey().c_str(), swift.S3SecretKey().c_str()));
        settings->bucket.accessKey.Set(swift.S3AccessKey().c_str());
        settingsList_.push_back(std::move(settings));
        return *settingsList_.back();
    }
    template <class Disk>
    Disk& SetUpDisk(DiskSettings& settings) {
        auto made = std::make_unique<Disk>();
        Disk& disk = *made;
        disks_.push_back(std::move(made));
        disk.SetInitialConfiguration(&settings.bucket, nullptr, nullptr);
        return disk;
    }
    KelvorDiskCompatS3& Compat(const std::string& cacheName) {
        return SetUpDisk<KelvorDiskCompatS3>(Settings(cacheName));
    }

    // s3cmd puts text under key.
    void S3cmdPut(const std::string& key, const std::string& text) {
        const std::string local = dir_.Path() + "/upload";
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // s3cmd reads it. Each call overwrites the same local file.
        std::ofstream(local, std::ios::binary) << text;
        std::string output;
        // A failure prints s3cmd's output but ends only this helper; the calling test carries on.
        ASSERT_EQ(KDTestSwift::Get().S3cmd({"put", local, "s3://" + bucket_ + "/" + key}, &output), 0) << output;
    }
    static std::string ReadAll(KelvorDiskBase& disk, const char* path) {
        std::string out;
        disk.ReadFile(path, Collect, &out, false, true, 0);
        return out;
    }
    static void WriteAll(KelvorDiskBase& disk, const char* path, const std::string& data, CStr* attributes) {
        StringSource source{data};
        disk.WriteFile(path, int64_t(data.size()), StringSource::Get, &source, false, false, attributes, nullptr,
                       nullptr, 0, nullptr);
    }
    // The raw object names in the bucket, sorted, as the store has them and not as a disk presents
    // them. This is how tests see which objects a layout really creates.
    std::vector<std::string> Keys() {
        std::vector<std::string> out;
        KFoundFileListPtr list = request_.GetObjectList("", nullptr, 0, nullptr);
        for (KFoundFile* f = list->GetFirst(); f != nullptr; f = f->next[0]) out.emplace_back(f->fileName);
        std::sort(out.begin(), out.end());
        return out;
    }

    // Holds the cache directories and the upload file. Being declared first it is destroyed last,
    // after the disks that use it.
    KDTestTempDir dir_;
    std::vector<std::unique_ptr<DiskSettings>> settingsList_;
    std::vector<std::unique_ptr<KelvorDiskBase>> disks_;  // go before their settings
};

TEST_F(SimpleDiskSwiftTest, CompatTreeWrittenByS3cmdListsAndReads) {
    S3cmdPut("top.txt", "top");
    S3cmdPut("docs/a.txt", "alpha");
    S3cmdPut("docs/sub/b.txt", "beta");
    KelvorDiskCompatS3& disk = Compat("one");
    ListPtr root(disk.GetDirectoryListing("", nullptr), DeleteDirectoryList);
    ASSERT_TRUE(root);
    // No object named docs exists: the directory is inferred from the two keys that begin with
    // docs/, and it is listed once.
    EXPECT_EQ(Paths(root.get()), (std::vector<std::string>{"/docs/", "/top.txt"}));
    ListPtr docs(disk.GetDirectoryListing("/docs", nullptr), DeleteDirectoryList);
    ASSERT_TRUE(docs);
    EXPECT_EQ(Paths(docs.get()), (std::vector<std::string>{"/docs/a.txt", "/docs/sub/"}));
    EXPECT_EQ(ReadAll(disk, "/docs/sub/b.txt"), "beta");
    EXPECT_EQ(ReadAll(disk, "/top.txt"), "top");
    // A directory with nothing below it and no object of its own does not exist.
    bool found = true;
    ListPtr missing(disk.GetDirectoryListing("/nothing", &found), DeleteDirectoryList);
    // The flag started out true, so false can only have come from the call.
    EXPECT_FALSE(found);
}

TEST_F(SimpleDiskSwiftTest, CompatKeyEndingInSlashIsADirectoryAndNotItsOwnChild) {
    Write(request_, "empty/", "");
    Write(request_, "full/", "");
    Write(request_, "full/x", "x");
    KelvorDiskCompatS3& disk = Compat("one");
    ListPtr root(disk.GetDirectoryListing("", nullptr), DeleteDirectoryList);
    EXPECT_EQ(Paths(root.get()), (std::vector<std::string>{"/empty/", "/full/"}));
    ListPtr empty(disk.GetDirectoryListing("/empty", nullptr), DeleteDirectoryList);
    ASSERT_TRUE(empty);
    // The key empty/ makes the directory exist but must not show up inside it as a nameless child.
    EXPECT_EQ(empty->Count(), 0);
    ListPtr full(disk.GetDirectoryListing("/full", nullptr), DeleteDirectoryList);
    EXPECT_EQ(Paths(full.get()), std::vector<std::string>{"/full/x"});
    // Made through the disk: a key of its own.
    disk.CreateDirectory("/made", 0);
    Write(request_, "made/y", "y");
    // The object CreateDirectory stored is 16 bytes long, unlike the zero-byte markers written
    // above, and adding made/y leaves it in place.
    EXPECT_EQ(Read(request_, "made/").size(), 16u);
}

TEST_F(SimpleDiskSwiftTest, CompatDirectoriesAlwaysReportAChangeFilesOnlyWhenChanged) {
    S3cmdPut("d/f", "1");
    KelvorDiskCompatS3& disk = Compat("one");
    CStr tag;
    int64_t modified = 0;
    EXPECT_TRUE(disk.CheckPathModified("/d", true, tag, &modified));
    // Copied because the next call overwrites tag, which serves as both input and output.
    const CStr first = tag;
    EXPECT_EQ(first.GetLength(), 32u);
    EXPECT_GT(modified, 0);
    EXPECT_TRUE(disk.CheckPathModified("/d", true, tag, nullptr));
    // Nothing was written in between, yet the directory reports a change and hands out a new tag.
    // A caller therefore cannot use the result to skip listing it again.
    EXPECT_NE(tag, first);

    CStr fileTag;
    EXPECT_TRUE(disk.CheckPathModified("/d/f", false, fileTag, nullptr));
    // The first call started from an empty tag, reported a change and filled the tag in; passing
    // it back now gives false.
    EXPECT_FALSE(disk.CheckPathModified("/d/f", false, fileTag, nullptr));
    // The new content has the same length as the old, so size alone would not reveal the change.
    S3cmdPut("d/f", "2");
    EXPECT_TRUE(disk.CheckPathModified("/d/f", false, fileTag, nullptr));
}

TEST_F(SimpleDiskSwiftTest, CompatAcceptsAttributesAndStoresThemNowhere) {
    KelvorDiskCompatS3& disk = Compat("one");
    EXPECT_FALSE(disk.SupportsAttributes());
    CStr mode;
    mode.SetKV("mode", "33188");
    WriteAll(disk, "/f.txt", "content", &mode);
    // Both ways of giving attributes are exercised, along with the write and on the finished file;
    // neither may fail although the disk says it does not support them.
    disk.SetFileAttributes("/f.txt", mode, 0);
    // 0.dir is the root's own object. A legacy disk would add a third key ending in .attr for the
    // mode.
    EXPECT_EQ(Keys(), (std::vector<std::string>{"0.dir", "f.txt"}));
    EXPECT_EQ(Read(request_, "f.txt"), "content");
}

TEST_F(SimpleDiskSwiftTest, CompatWithAnEncryptionKeyWritesInTheClearAndReadsOlderEncryptedFiles) {
    // An encrypted object from a disk that encrypts (the legacy layout on the same bucket).
    DiskSettings& legacySettings = Settings("legacy");
    // Has to be set before SetUpDisk, which hands the settings to the disk.
    legacySettings.bucket.encryptionKey.Set("disk password");
    KelvorDiskLegacyS3& legacy = SetUpDisk<KelvorDiskLegacyS3>(legacySettings);
    WriteAll(legacy, "/secret", "hidden text", nullptr);
    EXPECT_NE(Read(request_, "1.secret.file"), "hidden text");

    DiskSettings& settings = Settings("compat");
    settings.bucket.encryptionKey.Set("disk password");
    KelvorDiskCompatS3& disk = SetUpDisk<KelvorDiskCompatS3>(settings);
    // Configuring the compatible disk moved the password out of encryptionKey and into
    // decryptionKeys. That is why the write below is stored as plain text while the older
    // encrypted object can still be read.
    EXPECT_TRUE(settings.bucket.encryptionKey.Get().IsEmpty());
    EXPECT_TRUE(settings.bucket.decryptionKeys.strings.Contains("disk password"));
    WriteAll(disk, "/plain.txt", "open text", nullptr);
    EXPECT_EQ(Read(request_, "plain.txt"), "open text");
    // The compatible layout uses the key itself as the path, so the legacy object appears under
    // its raw name, not as /secret.
    EXPECT_EQ(ReadAll(disk, "/1.secret.file"), "hidden text");
}

TEST_F(SimpleDiskSwiftTest, CompatTopLevelFileNamed0DirReadsAsTheRoot) {
    S3cmdPut("0.dir", "someone's file");
    S3cmdPut("other", "x");
    KelvorDiskCompatS3& disk = Compat("one");
    ListPtr root(disk.GetDirectoryListing("", nullptr), DeleteDirectoryList);
    ASSERT_TRUE(root);
    // The key 0.dir stands for the root in this layout, so it is left out of the listing even
    // though another tool wrote it as a file.
    EXPECT_EQ(Paths(root.get()), std::vector<std::string>{"/other"});
    // The file stays as it was: the root's object already exists.
    EXPECT_EQ(Read(request_, "0.dir"), "someone's file");
}

TEST_F(SimpleDiskSwiftTest, LegacyTreeWithAttributesReadsBackThroughAnotherDisk) {
    KelvorDiskLegacyS3& writer = SetUpDisk<KelvorDiskLegacyS3>(Settings("one"));
    writer.CreateDirectory("/My Docs", 0);
    CStr mode;
    mode.SetKV("mode", "33188");
    WriteAll(writer, "/My Docs/x_y.txt", "legacy data", &mode);
    const auto keys = Keys();
    // Keys start with the depth, 0 for the root. In names an underscore is doubled and a dot
    // becomes _-, so x_y.txt turns into x__y_-txt. The attribute lives in the name of a separate
    // object, with its value padded to seven digits.
    EXPECT_EQ(keys, (std::vector<std::string>{"0.dir", "1.My Docs.dir", "2.My Docs.x__y_-txt.file",
                                              "2.My Docs.x__y_-txt.file.mode_0033188.attr"}));
    KelvorDiskLegacyS3& reader = SetUpDisk<KelvorDiskLegacyS3>(Settings("two"));
    std::unique_ptr<DirectoryEntry> entry(reader.GetDirectoryEntry("/My Docs/x_y.txt"));
    ASSERT_TRUE(entry);
    // The padding is gone again: 0033188 in the key reads back as 33188.
    EXPECT_STREQ(entry->GetAttribute("mode"), "33188");
    EXPECT_EQ(ReadAll(reader, "/My Docs/x_y.txt"), "legacy data");
    // Started at -1 so that the zeros expected below must have been written by the check.
    int errors = -1, fixed = -1, files = -1, directories = -1;
    reader.RunConsistencyCheck(errors, fixed, files, directories);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(fixed, 0);
    // The .attr object is not counted as a file, and the two directories are the root and /My
    // Docs.
    EXPECT_EQ(files, 1);
    EXPECT_EQ(directories, 2);
}
