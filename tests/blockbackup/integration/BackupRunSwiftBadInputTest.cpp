// Block backup runs on the real stack meeting bad input: a directory loop
// made through a bind mount, and the store refusing chunk uploads half-way
// (through a store_relay stand-in in front of the local object store).

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "foundation/KDException.h"
#include "tests/blockbackup/BackupDBTestSupport.h"
#include "tests/blockbackup/integration/BackupRunSwiftFixture.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/shared/SecretWatch.h"

namespace {

using BackupRunSwiftBadInputTest = BackupRunSwiftFixture;

// The walk meets the backed-up folder again below itself: it does not enter
// it, says so on the debug log, and the run ends with every entry once.
TEST_F(BackupRunSwiftBadInputTest, DirectoryLoopThroughABindMountIsReportedAndNotEntered) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a bind mount";
    const std::string inner = Source() + "/a";
    const std::string loop = inner + "/loop";
    ASSERT_EQ(mkdir(inner.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(loop.c_str(), 0700), 0);
    WriteFile(inner + "/file", "reached once");
    if (mount(Source().c_str(), loop.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "bind mounts are refused here: " << std::strerror(errno);
    const ScopedMount bound(loop);
    SecretWatch log;  // the debug lines of the run

    auto vault = OpenedVault();
    auto run = Run(*vault);
    EXPECT_EQ(run->errorCount, 0);
    EXPECT_EQ(vault->Events().back(), "backup/success");
    EXPECT_EQ(DatabaseRows(vault->Database(), "select count(*) from files where filename = 'file'"), "1\n");
    EXPECT_NE(log.Everything().find("Directory loop, not entered: " + loop), std::string::npos);
    EXPECT_EQ(Breaches(*vault), std::vector<std::string>{});
}

// The first chunk may be stored, every later one is refused: the run fails
// with the store's answer, is rolled back, uploads no database version and
// leaves a consistent vault; the next run stores everything.
TEST_F(BackupRunSwiftBadInputTest, StoreRefusingChunkUploadsHalfWayFailsTheRunAndTheNextRunStoresAll) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 4; ++i) files["part" + std::to_string(i)] = RandomBytes(60 + i, 1 << 20);
    for (const auto& [name, content] : files) WriteFile(Source() + "/" + name, content);
    KDTestPeer relay("store_relay");
    relay.Script(R"([{"method": "PUT", "path_regex": "/CHUNKS/",
                      "responses": [{"pass": true}, {"status": 403, "times": -1}]}])");
    BuildStack(relay.Host());

    auto vault = OpenedVault();
    auto failed = Run(*vault);
    EXPECT_EQ(vault->Events(), (std::vector<std::string>{"backup/started", "backup/failed"}));
    EXPECT_NE(vault->Texts().back().find("403"), std::string::npos) << vault->Texts().back();
    EXPECT_GE(failed->errorCount, 1);
    EXPECT_EQ(DatabaseRows(vault->Database(), "select backupid, state from backups"), "1|2\n");
    EXPECT_EQ(DatabaseRows(vault->Database(), "select count(*) from files"), "0\n");
    EXPECT_LE(Chunks(), 1u);
    EXPECT_THROW(vault->VerifyBackupDatabaseUploaded(1), KDException);
    EXPECT_EQ(vault->GetBackupState(), bsIdle);
    EXPECT_EQ(Breaches(*vault), std::vector<std::string>{});

    relay.ClearScript();
    auto again = Run(*vault);
    EXPECT_EQ(vault->Events().back(), "backup/success");
    EXPECT_EQ(again->errorCount, 0);
    EXPECT_EQ(again->updatedFileCount, static_cast<int>(files.size()));
    vault->VerifyBackupDatabaseUploaded(again->backupId);
    for (const auto& [name, content] : files) {
        ActiveFile file;
        ASSERT_TRUE(vault->Database().GetFileInfoForPathAndFile(again->backupId, Source().c_str(), name.c_str(), file));
        EXPECT_EQ(StoredStream(*vault, file, nullptr).substr(static_cast<size_t>(file.dataOffset)), content) << name;
    }
    vault->Chunks().CleanAllDownloadedChunks();
    EXPECT_EQ(Breaches(*vault), std::vector<std::string>{});
}

}  // namespace
