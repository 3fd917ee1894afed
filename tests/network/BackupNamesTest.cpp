// Object names of backup vaults, their backup ids, and the network-share
// hooks that do nothing on this platform.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "configuration/BackupJobConfig.h"
#include "configuration/BucketConfig.h"
#include "network/BackupUtil.h"
#include "tests/support/shared/CaughtException.h"

namespace {

// Calls the static functions of BackupUtil and compares what they return with literal strings and
// numbers. Text turns each CStr result into a std::string, so EXPECT_EQ compares contents, and
// SplitAtDots counts the fields of dotted names. Failing calls run inside ThrownBy, which hands
// back the code and message to compare. The last test calls the share functions and expects a
// false result or an exception.
std::string Text(const CStr& s) { return s.GetString(); }

// The list starts with one empty field, so the result holds one entry more than the text has dots:
// "" gives one empty field, "a." gives "a" and "".
std::vector<std::string> SplitAtDots(const std::string& text) {
    std::vector<std::string> fields(1);
    for (char c : text) {
        if (c == '.')
            fields.emplace_back();
        else
            fields.back() += c;
    }
    return fields;
}

TEST(BackupNames, DatabaseAndJournalNames) {
    EXPECT_EQ(Text(BackupUtil::GetBackupDBObjectName("v", 7, bdtDatabase, 0)), "BACKUPS/v/DB/0000000007");
    // Block index 0 adds nothing to the name, while a higher index follows as a further ten-digit
    // segment.
    EXPECT_EQ(Text(BackupUtil::GetBackupDBObjectName("v", 7, bdtGCJournal, 2)), "BACKUPS/v/GC/0000000007/0000000002");
    EXPECT_EQ(Text(BackupUtil::GetBackupDBObjectName("v", 2147483647, bdtDatabase, 1)),
              "BACKUPS/v/DB/2147483647/0000000001");
    EXPECT_EQ(Text(BackupUtil::GetBackupDatabasesObjectPrefix("v", bdtDatabase)), "BACKUPS/v/DB/");
    EXPECT_EQ(Text(BackupUtil::GetBackupDatabasesObjectPrefix("v", bdtGCJournal)), "BACKUPS/v/GC/");
    EXPECT_EQ(Text(BackupUtil::GetBackupDBExtraBlocksObjectPrefix("v", 7, bdtGCJournal)), "BACKUPS/v/GC/0000000007/");
}

TEST(BackupNames, ANegativePartOrAnUnknownTypeIsAnAssertion) {
    // The message is the text of the failed condition itself, so rewording that condition breaks
    // this test.
    const auto negative = ThrownBy([] { BackupUtil::GetBackupDBObjectName("v", 7, bdtDatabase, -1); });
    EXPECT_EQ(negative.code, 90);
    EXPECT_EQ(negative.message, "blockIndex > -1");
    EXPECT_EQ(
        ThrownBy([] { BackupUtil::GetBackupDatabasesObjectPrefix("v", static_cast<BackupDatabaseType>(2)); }).code, 90);
}

TEST(BackupNames, ChunkNamesTakeSixtyFourBitIds) {
    EXPECT_EQ(Text(BackupUtil::GetBackupChunkObjectName("v", 42)), "BACKUPS/v/CHUNKS/0000000042");
    // Ten digits are a minimum width: 42 is padded with zeros, the twelve digits here are printed
    // whole.
    EXPECT_EQ(Text(BackupUtil::GetBackupChunkObjectName("v", 123456789012LL)), "BACKUPS/v/CHUNKS/123456789012");
}

TEST(BackupNames, TheNameObjectSplitsCleanlyAtItsDots) {
    // Bytes whose standard Base64 holds '+', '/' and '=' ("+/8=").
    const char computer[] = "\xfb\xff";
    // '+' becomes '[', '/' becomes ']' and '=' becomes '_', so "+/8=" ends up as "[]8_".
    const std::string plain = Text(BackupUtil::GetBackupInfoObjectName("vault", "config", "machine", computer, 0));
    EXPECT_EQ(plain, "BACKUPS/NAMES/vault.config.machine.[]8_");
    // "BACKUPS/NAMES/" has 14 characters. Time stamp 0 adds no field, which leaves four.
    EXPECT_EQ(SplitAtDots(plain.substr(14)).size(), 4u);

    // The computer name has a dot of its own; unencoded it would give six fields instead of five.
    const std::string stamped =
        Text(BackupUtil::GetBackupInfoObjectName("vault", "config", "machine", "Büro.PC", 1700000000));
    const auto fields = SplitAtDots(stamped.substr(14));
    ASSERT_EQ(fields.size(), 5u) << stamped;
    EXPECT_EQ(fields[4], "1700000000");
    EXPECT_EQ(fields[3].find_first_of("+/="), std::string::npos);

    // Time stamps past 2038 are printed whole; negative ones are left out.
    EXPECT_EQ(SplitAtDots(Text(BackupUtil::GetBackupInfoObjectName("v", "c", "m", "pc", 5000000000LL))).back(),
              "5000000000");
    EXPECT_EQ(SplitAtDots(Text(BackupUtil::GetBackupInfoObjectName("v", "c", "m", "pc", -1)).substr(14)).size(), 4u);
}

TEST(BackupNames, BackupIdsOfDatabaseNames) {
    EXPECT_EQ(BackupUtil::GetBackupID("BACKUPS/v/DB/0000000007"), 7);
    EXPECT_EQ(BackupUtil::GetBackupID("BACKUPS/v/GC/0000000007/0000000002"), 7);
    EXPECT_EQ(BackupUtil::GetBackupID("BACKUPS/v/GC/0000000007/0000000002/rest"), 7);  // the fifth takes the rest
    EXPECT_EQ(BackupUtil::GetBackupID("BACKUPS/v/DB/2147483647"), 2147483647);
}

TEST(BackupNames, NamesWithoutAnIdFail) {
    // The names fail for different reasons: too few segments, an empty id, a letter, a sign, a
    // value one above the int range, and eleven digits even though their value is 7.
    for (const char* name : {"BACKUPS/v", "BACKUPS", "", "BACKUPS/v/DB", "BACKUPS/v/DB/", "BACKUPS/v/DB/x7",
                             "BACKUPS/v/DB/-7", "BACKUPS/v/DB/2147483648", "BACKUPS/v/DB/00000000007"}) {
        const auto failure = ThrownBy([&] { BackupUtil::GetBackupID(name); });
        EXPECT_EQ(failure.code, 13) << name;
        EXPECT_EQ(failure.message, std::string("Invalid backup db name: ") + name);
    }
}

TEST(BackupNetworkShares, NothingIsConnected) {
    BackupJobConfig job;
    BucketConfig bucket;
    // Starting from true shows that the call itself writes false; the flag is set again before the
    // second overload.
    bool connected = true;
    BackupUtil::ConnectIfNetworkShare("/home/me", &job, connected);
    EXPECT_FALSE(connected);
    connected = true;
    BackupUtil::ConnectIfNetworkShare("/home/me", &bucket, connected);
    EXPECT_FALSE(connected);
    EXPECT_FALSE(BackupUtil::ImpersonateNetworkUserForBackupDir("//server/share", &job));
    CStr error;
    const auto refused = ThrownBy([&] { BackupUtil::NetAddConnectionForBackupDir("//server/share", &job, error); });
    EXPECT_EQ(refused.code, 88);
    EXPECT_EQ(refused.message, "");
    EXPECT_FALSE(BackupUtil::ConnectIfNetworkShareHelper("//server/share", &job));
}

}  // namespace
