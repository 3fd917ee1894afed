// A sync run against remote listings that hold what a local folder cannot
// take as it is: a file over the size limit, a name longer than the local
// file system allows, two spellings of one name (NFC and NFD) and a name that
// is not UTF-8. Each run ends normally, the rest of the folder is synced, and
// nothing on either side is lost, in this run or the next.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/SimpleBackupSyncUtilities.h"
#include "tests/backup/support/SyncRunFixture.h"

namespace {

const std::string kNfc = "caf\xc3\xa9";   // "café", one code point for the accent
const std::string kNfd = "cafe\xcc\x81";  // the same, decomposed

}  // namespace

TEST_F(SyncRunTest, ARemoteFileOverTheSizeLimitIsNeverDownloadedNorDeleted) {
    Remote("/huge", "stands for 5 GiB + 1");
    disk_.SetListedSize("/docs/huge", SimpleBackupSyncUtilities::kMaxFileSize + 1);
    // A local file older than its remote twin, which is too large as well.
    Local("/mine", "local copy", 1'600'000'000);
    ASSERT_EQ(RunOnce(), 0);
    Remote("/mine", "newer, stands for 5 GiB + 1", 1'700'000'000);
    disk_.SetListedSize("/docs/mine", SimpleBackupSyncUtilities::kMaxFileSize + 1);
    Remote("/ok", "fine");
    disk_.ClearCallLog();
    for (const int direction : {dsBothWays, dsOnlineToLocal, dsBothWays}) {
        SCOPED_TRACE(direction);
        ASSERT_EQ(RunOnce(direction), 0);
        EXPECT_EQ(LocalData("/ok"), "fine");
        EXPECT_FALSE(LocalExists("/huge"));
        EXPECT_TRUE(disk_.Exists("/docs/huge"));
        EXPECT_EQ(LocalData("/mine"), "local copy");
        EXPECT_EQ(RemoteData("/mine"), "newer, stands for 5 GiB + 1");
        EXPECT_TRUE(Row("/mine"));
    }
    EXPECT_EQ(disk_.CallCount(DiskCall::ReadFile), 1);  // "/ok" only
    EXPECT_EQ(disk_.CallCount(DiskCall::Delete), 0);
    EXPECT_EQ(disk_.CallCount(DiskCall::CopyMovePath), 0);
}

// A name longer than a local name may be stays remote only; a name that is
// not UTF-8 is taken byte for byte.
TEST_F(SyncRunTest, RemoteNamesTooLongOrNotUTF8LoseNothing) {
    const std::string longName(300, 'n'), badName = "bad\xff\xfe";
    Remote("/" + longName, "long");
    Remote("/" + badName, "not UTF-8");
    Remote("/ok", "fine");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(RunOnce(), 0);
        EXPECT_EQ(LocalData("/ok"), "fine");
        EXPECT_EQ(RemoteData("/" + longName), "long");
        EXPECT_FALSE(Row(("/" + longName).c_str()));
        EXPECT_EQ(RemoteData("/" + badName), "not UTF-8");
        EXPECT_EQ(LocalData("/" + badName), "not UTF-8");
    }
    EXPECT_EQ(disk_.CallCount(DiskCall::Delete), 0);
    EXPECT_EQ(disk_.CallCount(DiskCall::WriteFile), 0);
}

// The database keeps one row for both spellings; the folder keeps both files.
TEST_F(SyncRunTest, RemoteTwinsInNfcAndNfdBothReachTheFolderAndStay) {
    Remote("/" + kNfc, "composed");
    Remote("/" + kNfd, "decomposed");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(RunOnce(), 0);
        EXPECT_EQ(RemoteData("/" + kNfc), "composed");
        EXPECT_EQ(RemoteData("/" + kNfd), "decomposed");
        EXPECT_EQ(LocalData("/" + kNfc), "composed");
        EXPECT_EQ(LocalData("/" + kNfd), "decomposed");
    }
    EXPECT_EQ(disk_.CallCount(DiskCall::Delete), 0);
    EXPECT_EQ(disk_.CallCount(DiskCall::WriteFile), 0);
}
