// Vault cleanups on the local object store, on this machine and through the
// plus-server stand-in (a repack or an upload refused once on it); after
// every cleanup each kept backup is read back and restored.

#include "tests/blockbackup/integration/GcSwiftFixture.h"
#include "tests/support/KDTestJson.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/KDTestScript.h"
#include "tests/support/KDTestSwift.h"

namespace {

using GcSwiftTest = GcSwiftFixture;

TEST_F(GcSwiftTest, TheClientSideRepacksDeletesAndKeepsEveryBackupIntact) {
    UseOptions("<options><serversidegc>0</serversidegc><chunkvalidation>0</chunkvalidation></options>");
    OpenVault();
    Build();
    auto op = Cleanup();
    ExpectCollected(*op);
    ExpectKeptBackupsIntact();
}

// The plus-server stand-in refuses every call of one step of the first
// cleanup; the second cleanup goes through on it.
class GcPlusServerFailureTest : public GcSwiftFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(GcPlusServerFailureTest, ThePlusServerRepacksAfterItFailedOneStep) {
    const KDTestSwift& swift = KDTestSwift::Get();
    KDTestPeerOptions peerOptions;
    peerOptions.stateJson = "{\"storage_host\": " + KDTestJson::Quote(swift.S3Host()) +
                            ", \"ca_file\": " + KDTestJson::Quote(swift.CaFile()) + "}";
    KDTestPeer plus("plusserver", peerOptions);
    disk->PlusServer().SetPlusServer(CStr(plus.Host().c_str()));
    disk->PlusServer().SetLoginTicket(CStr("ticket"));
    UseOptions("<options><serversidegc>1</serversidegc><chunkvalidation>0</chunkvalidation></options>");
    OpenVault();
    Build();

    plus.Script(KDTestScript::Rule("POST", GetParam(), {KDTestScript::Answer(500, "", {}, "\"times\": -1")}));
    auto failed = Cleanup();
    EXPECT_EQ(failed->totalNewChunks, 0);
    const std::map<int64_t, int64_t> before = ChunkObjectLengths(*disk, kVault);
    EXPECT_EQ(before.count(whole) + before.count(thirty) + before.count(twentyFour), 3u);
    EXPECT_NE(vault->GetLastCleanupIndex(), week);
    ExpectKeptBackupsIntact();

    plus.ClearScript();
    auto op = Cleanup();
    ExpectCollected(*op);
    ExpectKeptBackupsIntact();
}

INSTANTIATE_TEST_SUITE_P(Steps, GcPlusServerFailureTest,
                         ::testing::Values("/kelvortools/gcdownload", "/kelvortools/gcupload"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).find("upload") != std::string::npos ? "Upload" : "Repack";
                         });

}  // namespace
