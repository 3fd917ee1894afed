// The XML forms of a vault's statistics and finished backups, as the
// management front end reads them.
#include <gtest/gtest.h>

#include <string>

#include "blockbackup/BackupInfo.h"
#include "blockbackup/BackupStats.h"
#include "foundation/KXMLDoc.h"
#include "tests/support/shared/CaughtException.h"

namespace {

// The text is copied out of the CStr, so results of two calls can be compared after their buffers
// are gone.
std::string Serialized(const BackupStats& stats) {
    CStr text;
    stats.SerializeTo(text);
    return text.GetString();
}

// The element under test is put inside a root, because DeserializeFrom is handed the root and
// looks for backupStats below it. Text that is no XML gives code -1, distinct from the 10 expected
// for a bad number.
CaughtKDException Load(BackupStats& stats, const std::string& valueText) {
    KXMLDoc document;
    const std::string wrapped = "<value>" + valueText + "</value>";
    if (document.ParseDocument(wrapped.c_str(), false) != 1) return {-1, "not XML", "", 0};
    return ThrownBy([&] { stats.DeserializeFrom(document.GetRootElement()); });
}

// Seven different values, so two swapped attributes show up. 5000000000 and 1 << 40 need more than
// 32 bits and would expose a narrowed size.
BackupStats Sample() {
    BackupStats stats;
    stats.currentBackupFiles = 12;
    stats.oldBackupFiles = 3;
    stats.currentBackupTotalSize = 5000000000LL;
    stats.oldBackupTotalSize = 7;
    stats.currentBackupBlockSize = 1LL << 40;
    stats.oldBackupBlockSize = 9;
    stats.garbageSize = 11;
    return stats;
}

TEST(BackupRecordsXml, BackupStatsTextAndRoundTrip) {
    const BackupStats stats = Sample();
    EXPECT_EQ(Serialized(stats),
              "<backupStats currentBackupFiles='12' oldBackupFiles='3' currentBackupTotalSize='5000000000' "
              "oldBackupTotalSize='7' currentBackupBlockSize='1099511627776' oldBackupBlockSize='9' "
              "garbageSize='11'  />");
    BackupStats back;
    ASSERT_FALSE(Load(back, Serialized(stats)));
    EXPECT_EQ(Serialized(back), Serialized(stats));
}

TEST(BackupRecordsXml, BackupStatsWithoutItsElementChangesNothing) {
    BackupStats stats = Sample();
    ASSERT_FALSE(Load(stats, "<other garbageSize='1' />"));
    EXPECT_EQ(Serialized(stats), Serialized(Sample()));
    // Once the element is present, every field is replaced: currentBackupFiles goes from 12 to 0.
    ASSERT_FALSE(Load(stats, "<backupStats garbageSize='4' />"));
    EXPECT_EQ(stats.garbageSize, 4);
    EXPECT_EQ(stats.currentBackupFiles, 0) << "a missing attribute reads as 0";
}

TEST(BackupRecordsXml, BackupStatsWithAMalformedNumberIsRefusedWhole) {
    BackupStats stats = Sample();
    // The valid 1 comes before the malformed x, so the last check fails if attributes are applied
    // one by one.
    EXPECT_EQ(Load(stats, "<backupStats currentBackupFiles='1' garbageSize='x' />").code, 10);
    // 4294967296 is 2^32, one more than 32 bits can hold.
    EXPECT_EQ(Load(stats, "<backupStats oldBackupFiles='4294967296' />").code, 10);
    EXPECT_EQ(Serialized(stats), Serialized(Sample()));
}

TEST(BackupRecordsXml, BackupInfoGoldenText) {
    BackupInfo info;
    info.backupID = 42;
    info.startTime = 1700000000;
    CStr text;
    info.SaveToXML(text);
    EXPECT_STREQ(text.GetString(), "<backupInfo backupID='42' startTime='1700000000' />");
}

}  // namespace
