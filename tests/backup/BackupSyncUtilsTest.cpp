// What the backup and the sync share: path and record orders, the exclusions
// no setting lifts, the lenient time comparison, the remote folder chain and
// the upload data callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "backup/BackupFile.h"
#include "backup/BackupThreadSearchData.h"
#include "backup/SimpleBackupSyncUtilities.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/DirectoryEntry.h"
#include "foundation/KCharset.h"
#include "foundation/KelvorTokenizer.h"
#include "foundation/KelvorUnicode.h"
#include "tests/backup/support/SnapshotTestFiles.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/disk/MemoryDisk.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/DebugLogFixture.h"

namespace {

using Utils = SimpleBackupSyncUtilities;

// Comparison functions promise only the sign of their result, not its size, so results are cut to
// -1, 0 or 1 before they are compared. For -7 this gives 0 - 1 = -1.
int Sign(int value) { return (value > 0) - (value < 0); }

TEST(BackupSyncUtils, PathsCompareNameByName) {
    struct Case {
        const char* a;
        const char* b;
        int n;
        int sign;
    };
    // A limit of -1 compares whole paths; otherwise only the first n bytes of each count. With 4,
    // "/a/b" and "/a/bb/c" both shrink to "/a/b" and are equal. With 5, "/a/bx" keeps its x and
    // sorts after "/a/b". Leading, doubled and trailing slashes make no difference, and the two
    // spellings of an accented e are equal.
    const Case cases[] = {
        {"/a//b/", "/a/b", -1, 0}, {"/a/b", "/a/b/c", -1, -1}, {"/a/b/c", "/a/bb", -1, -1},
        {"/a/b", "/a/bb", -1, -1}, {"/a/bb", "/a/b/c", -1, 1}, {"a/b", "/a/b", -1, 0},
        {"", "/", -1, 0},          {"/a", "", -1, 1},          {"/a/b", "/a/bb/c", 4, 0},
        {"/a/b", "/a/bx", 5, -1},  {"/a/B", "/a/b", -1, -1},   {"/a/caf\xc3\xa9", "/a/cafe\xcc\x81", -1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Sign(Utils::dircmpn(c.a, c.b, c.n)), c.sign) << c.a << " vs " << c.b << " over " << c.n;
        // The swapped call must give the opposite sign, since an order that contradicts itself is
        // no use for sorting.
        EXPECT_EQ(Sign(Utils::dircmpn(c.b, c.a, c.n)), -c.sign) << c.b << " vs " << c.a << " over " << c.n;
    }
}

// The order path by path, the plain way: split with the tokenizer and
// compare every pair of names canonically (byte by byte where a limit cut a
// character, which leaves no canonical form).
int ReferenceOrder(const char* a, const char* b, int n) {
    // Both sides get the same limit n, so a cut falls at the same byte offset in each path.
    KelvorTokenizer left(a, '/', n, true);
    KelvorTokenizer right(b, '/', n, true);
    for (;;) {
        const char* x = left.NextToken();
        // The left name is copied before the right tokenizer moves on; after this, x serves only
        // for the null test.
        CStr kept(x);
        const char* y = right.NextToken();
        if (!x && !y) return 0;
        // The path that runs out of names first sorts first, so "/a/b" comes before "/a/b/c".
        if (!y) return 1;
        if (!x) return -1;
        // A limit of 2 on a slash followed by a precomposed accented e leaves only the first of
        // the letter's two bytes. That is not valid UTF-8, and strcmp decides for the pair.
        const int order = IsValidUTF8(kept) && IsValidUTF8(y) ? Sign(KelvorUnicode::CanonicalCompareS(kept, y))
                                                              : Sign(std::strcmp(kept, y));
        if (order != 0) return order;
    }
}

TEST(BackupSyncUtils, PathOrderAgreesWithNameByNameCanonicalComparison) {
    // Pieces that meet at every kind of boundary: slashes, ASCII around '/',
    // precomposed and decomposed accents, a character above the BMP.
    const std::vector<std::string> pieces = {
        "/", "//", "a", "b", "-", ".", "e", "\xc3\xa9", "e\xcc\x81", "\xcc\x81", "\xf0\x9f\x98\x80", "A", "z"};
    // The fixed seed gives the same paths on every run, so a failing round can be repeated.
    std::mt19937 random(7);
    auto make = [&] {
        std::string path;
        // From 0 to 6 pieces, which includes the empty path. Neighbouring pieces may join, as when
        // a bare combining accent lands behind an "a" or a slash.
        const int count = static_cast<int>(random() % 7);
        for (int i = 0; i < count; ++i) path += pieces[random() % pieces.size()];
        return path;
    };
    for (int round = 0; round < 20000; ++round) {
        const std::string a = make();
        // About every fourth pair is a path and the same path with one more piece. Independent
        // random paths mostly differ early and would seldom reach the cases where one is a prefix
        // of the other.
        const std::string b = random() % 4 == 0 ? a + pieces[random() % pieces.size()] : make();
        // About a third of the rounds use a limit from 0 to 11 bytes, short enough to fall inside
        // the two and four byte characters; the rest compare whole paths.
        const int n = random() % 3 == 0 ? static_cast<int>(random() % 12) : -1;
        ASSERT_EQ(Sign(Utils::dircmpn(a.c_str(), b.c_str(), n)), ReferenceOrder(a.c_str(), b.c_str(), n))
            << "'" << a << "' vs '" << b << "' over " << n;
    }
    BackupFile x{};
    BackupFile y{};
    // Both records start zeroed and share one remote folder, so the name alone can decide their
    // order.
    x.remotePath = y.remotePath = "/r";
    for (int round = 0; round < 5000; ++round) {
        std::string a = make();
        std::string b = make();
        // A record's name is a single path component, so the slashes that make() may have put in
        // are taken out.
        a.erase(std::remove(a.begin(), a.end(), '/'), a.end());
        b.erase(std::remove(b.begin(), b.end(), '/'), b.end());
        x.name = a.c_str();
        y.name = b.c_str();
        BackupFile* px = &x;
        BackupFile* py = &y;
        // The record comparison takes pointers to pointers, in the manner of a qsort callback over
        // an array of pointers, hence the addresses of px and py.
        ASSERT_EQ(Sign(Utils::BackupFileCompare5(&px, &py)), Sign(KelvorUnicode::CanonicalCompareS(x.name, y.name)))
            << "'" << a << "' vs '" << b << "'";
    }
}

// Being a file outweighs the path: "/z" comes before the folder "/a". Between two files the path
// decides. Backup records sort the other way round, directories first.
TEST(BackupSyncUtils, ListingsPutFilesBeforeFolders) {
    DirectoryEntry folder("/a", true, 0, 0, 0);
    DirectoryEntry file("/z", false, 0, 0, 0);
    DirectoryEntry other("/b", false, 0, 0, 0);
    EXPECT_LT(Utils::DirectoryEntryCompare(&file, &folder), 0);
    EXPECT_GT(Utils::DirectoryEntryCompare(&folder, &file), 0);
    EXPECT_LT(Utils::DirectoryEntryCompare(&other, &file), 0);
    DirectoryEntry* a = &folder;
    DirectoryEntry* b = &file;
    // The Large variant takes pointers to pointers but has to agree with the plain one.
    EXPECT_GT(Utils::DirectoryEntryCompareLarge(&a, &b), 0);
}

TEST(BackupSyncUtils, RecordsSortDirectoriesFirstThenByFolderThenByName) {
    BackupThreadSearchData data(nullptr);
    auto add = [&](const char* remote, const char* name, bool isDirectory) {
        // A failed ASSERT inside a lambda leaves the lambda only; the test itself would go on with
        // fewer records.
        ASSERT_NE(data.AddFile("/l", remote, name, 0, 0, 0, fsFound, sdUpload, false, isDirectory), nullptr);
    };
    // Added out of order on purpose, with "/r/bb" and "/r/b/c" among them: the folders compare
    // name by name, "b" before "bb", so everything below "/r/b" comes ahead of "/r/bb".
    add("/r/bb", "f", false);
    add("/r/b/c", "f", false);
    add("/r/b", "z", false);
    add("/r/b", "a", false);
    add("/r", "sub", true);
    add("/r/b", "d", true);
    std::vector<BackupFile*> records;
    for (int i = 0; i < data.Count(); ++i) records.push_back(data.GetAt(i));
    // std::sort passes the pointers by value, and the lambda takes the addresses of its own
    // parameters to get the double pointers the comparison wants.
    std::sort(records.begin(), records.end(),
              [](BackupFile* x, BackupFile* y) { return Utils::BackupFileCompare5(&x, &y) < 0; });
    std::vector<std::string> order;
    for (const BackupFile* r : records) order.push_back(std::string(r->remotePath) + ":" + r->name);
    EXPECT_EQ(order, (std::vector<std::string>{"/r:sub", "/r/b:d", "/r/b:a", "/r/b:z", "/r/b/c:f", "/r/bb:f"}));
}

class HardExclusionsTest : public DebugLogTest {
protected:
    // Goes through AddFile, so the rules are tried on records made the way a search data object
    // makes them. The status defaults to fsFound, which the check accepts unless a rule rejects
    // the record.
    BackupFile* Record(const char* directory, const char* name, int64_t size, FileStatus status = fsFound) {
        return data_.AddFile(directory, "/r", name, size, 0, 0, status, sdUpload, false, false);
    }
    BackupThreadSearchData data_{nullptr};
    GlobalConfig config_;
};

TEST_F(HardExclusionsTest, FilesOverFiveGibibytesAreRejectedWithAWarning) {
    config_.cacheDirectory.value = "/var/cache/kd/";
    // 5 x 1024 x 1024 x 1024 is 5368709120, and a file of exactly that size is still accepted. One
    // byte more is rejected and its status becomes fsUnchanged.
    BackupFile* fits = Record("/data", "fits.bin", 5368709120);
    EXPECT_TRUE(Utils::CheckHardExclusions(fits, &config_));
    EXPECT_EQ(fits->status, fsFound);
    BackupFile* big = Record("/data", "big.bin", 5368709121);
    EXPECT_FALSE(Utils::CheckHardExclusions(big, &config_));
    EXPECT_EQ(big->status, fsUnchanged);
    // A single event for two checked files shows that the accepted one reported nothing.
    ASSERT_EQ(hooks->events.size(), 1u);
    EXPECT_EQ(hooks->events[0].code, xFileTooLarge);
    EXPECT_EQ(hooks->events[0].type, etWarning);
    ASSERT_EQ(sysLog->notices.size(), 1u);
    EXPECT_NE(sysLog->notices[0].find("Backup: File exceeds maximum size (5GB): big.bin"), std::string::npos)
        << sysLog->notices[0];
}

TEST_F(HardExclusionsTest, RestoreTemporariesCacheAndNonCandidatesAreRejected) {
    config_.cacheDirectory.value = "/var/cache/kd/";
    struct Case {
        const char* directory;
        const char* name;
        FileStatus status;
        bool accepted;
        FileStatus after;
    };
    // The restore marker counts only at the very end of a name, and such a record keeps its
    // status, while one under the cache directory becomes fsUnchanged. The cache rule ignores
    // letter case and a missing trailing slash but matches whole folder names, so "/var/cache/kdx"
    // passes, as does a file named "kd" directly in "/var/cache".
    const Case cases[] = {
        {"/data", "x.$$$restoring$$$", fsFound, false, fsFound},
        {"/data", "x.$$$restoring$$$.txt", fsFound, true, fsFound},
        {"/data", "plain", fsNotCandidate, false, fsNotCandidate},
        {"/var/cache/kd", "cache.db", fsFound, false, fsUnchanged},
        {"/var/cache/kd/", "cache.db", fsFound, false, fsUnchanged},
        {"/var/cache/kd/bucket", "cf-1.tmp", fsFound, false, fsUnchanged},
        {"/var/cache/kd/bucket/FailedUploads/x", "f", fsChanged, false, fsUnchanged},
        {"/VAR/Cache/kd/bucket", "cf-1.tmp", fsFound, false, fsUnchanged},
        {"/var/cache/kdx", "f", fsFound, true, fsFound},
        {"/var/cache", "kd", fsFound, true, fsFound},
    };
    for (const Case& c : cases) {
        BackupFile* record = Record(c.directory, c.name, 10, c.status);
        EXPECT_EQ(Utils::CheckHardExclusions(record, &config_), c.accepted) << c.directory << "/" << c.name;
        EXPECT_EQ(record->status, c.after) << c.directory << "/" << c.name;
    }
    config_.cacheDirectory.value = "";
    EXPECT_TRUE(Utils::CheckHardExclusions(Record("/data", "f", 1), &config_)) << "no cache setting, no cache rule";
}

TEST(BackupSyncUtils, WholeHourShiftsUpToTwelveHoursAreIgnoredWhenAsked) {
    struct Case {
        int64_t difference;
        bool ignoreTZChanges;
        bool later;
    };
    // The first column is local minus remote time in seconds. With shifts ignored, 3600 and 43200
    // (12 hours) do not count as later, but 46800 (13 hours) does, and so does 3601, which is no
    // whole hour. A local time that is earlier is not later in either mode.
    const Case cases[] = {
        {3600, true, false}, {43200, true, false}, {46800, true, true}, {-3600, true, false},  {3601, true, true},
        {1, true, true},     {3600, false, true},  {0, false, false},   {-46800, true, false}, {0, true, false},
    };
    const int64_t remote = 1700000000;
    for (const Case& c : cases)
        EXPECT_EQ(Utils::IsLocalTimeLater(remote + c.difference, remote, c.ignoreTZChanges), c.later)
            << c.difference << (c.ignoreTZChanges ? " ignoring shifts" : "");
}

// Keeps just the directory creations from the disk's call log, in the order they were made, so
// other logged calls do not disturb the comparison.
std::vector<std::string> Creations(const MemoryDisk& disk) {
    std::vector<std::string> created;
    for (const std::string& line : disk.CallLog())
        if (line.rfind("CreateDirectory ", 0) == 0) created.push_back(line);
    return created;
}

TEST(BackupSyncUtils, RemoteChainMirrorsTheLocalOneLevelByLevel) {
    MemoryDisk disk;
    disk.AddDirectory("/Backups");
    // "home" and "user" end both paths and are paired level by level, while "host" exists on the
    // remote side alone. It must be created as well, and each parent has to come before its child.
    Utils::CreateDirectoryRecursive(&disk, "/home/user", "/Backups/host/home/user", 0);
    EXPECT_EQ(Creations(disk),
              (std::vector<std::string>{"CreateDirectory /Backups/host", "CreateDirectory /Backups/host/home",
                                        "CreateDirectory /Backups/host/home/user"}));
    EXPECT_TRUE(disk.IsDirectory("/Backups/host/home/user"));

    disk.ClearCallLog();
    // Everything above "docs" exists from the first call, so exactly one creation is left.
    Utils::CreateDirectoryRecursive(&disk, "/home/user/docs", "/Backups/host/home/user/docs", 0);
    EXPECT_EQ(Creations(disk), (std::vector<std::string>{"CreateDirectory /Backups/host/home/user/docs"}));

    disk.ClearCallLog();
    // The last names, "a" and "b", do not match, so there is no local level to pair with. The
    // missing parent is still created before the folder itself.
    Utils::CreateDirectoryRecursive(&disk, "/srv/a", "/Other/b", 0);
    EXPECT_EQ(Creations(disk), (std::vector<std::string>{"CreateDirectory /Other", "CreateDirectory /Other/b"}))
        << "names that differ: the rest in one go";
}

TEST(BackupSyncUtils, RemoteChainFailuresReachTheCaller) {
    MemoryDisk disk;
    disk.AddDirectory("/Backups");
    // The injected error must come out with its own code rather than be swallowed. The second call
    // fails on its argument instead: a remote path without a leading slash is refused as an
    // invalid directory.
    disk.FailCalls(DiskCall::CreateDirectory, xFailed, 1);
    EXPECT_EQ(ThrownBy([&] { Utils::CreateDirectoryRecursive(&disk, "/home/u", "/Backups/home/u", 0); }).code, xFailed);
    EXPECT_EQ(ThrownBy([&] { Utils::CreateDirectoryRecursive(&disk, "/home/u", "Backups", 0); }).code,
              xInvalidDirectory);
}

TEST(BackupSyncUtils, UploadDataComesFromTheOpenFileUntilTheRunIsAborted) {
    KDTestTempDir temp;
    // 10000 bytes do not fit the 4096 byte buffer, so the callback has to keep its place over at
    // least three reads, for example 4096 + 4096 + 1808.
    const std::string content = PatternBytes(10000);
    ASSERT_TRUE(WriteFileBytes(temp.File("f"), content));
    std::atomic<AbortOperationReason> abort{aorNone};
    // The search data gets the address of the flag, which is why the later change to abort reaches
    // the callback without another call.
    BackupThreadSearchData data(&abort);
    data.localFile = data.snapshots.OpenUTF8(temp.File("f").c_str(), true);
    std::string read;
    char buffer[4096];
    int length = 0;
    while (Utils::GetBackupFileData(buffer, &length, sizeof buffer, &data)) read.append(buffer, length);
    // The call that ends the loop returns false and also sets the length to 0, so the size of the
    // last piece does not linger.
    EXPECT_EQ(length, 0);
    EXPECT_EQ(read, content);
    // Both counters grow by the bytes handed out and match the file size at the end.
    EXPECT_EQ(data.progress, 10000);
    EXPECT_EQ(data.currentFileBytes, 10000);

    abort = aorCanceled;
    EXPECT_EQ(ThrownBy([&] { Utils::GetBackupFileData(buffer, &length, sizeof buffer, &data); }).code,
              xOperationAborted);
    // The flag is put back first, so the missing file is the only thing left to object to, and the
    // code differs from that of an abort.
    abort = aorNone;
    data.localFile.reset();
    EXPECT_EQ(ThrownBy([&] { Utils::GetBackupFileData(buffer, &length, sizeof buffer, &data); }).code, xAssertFailed);
}

}  // namespace
