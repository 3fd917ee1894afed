// A backup vault on the local object store through the advanced disk, by its
// S3 API and its Swift API: name object, 50 chunks, two database versions
// and a journal written, listed, read back and deleted, with the server-side
// options from the online-check stand-in and garbage collection on the
// plus-server stand-in.

#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "configuration/ConfigAmazonAccount.h"
#include "configuration/GlobalConfig.h"
#include "diskformats/BackupVaultRecords.h"
#include "diskformats/KelvorDiskAdvProviders.h"
#include "diskformats/KelvorDiskAdvVaultSupport.h"
#include "network/OVRequest.h"
#include "network/ServerSideSettings.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/KDTestScript.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/disk/DiskTestData.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/SwiftFixture.h"

namespace {

// Selects both the disk class and the credentials that SetUp fills in.
enum class Api { S3, Swift };

std::string ApiName(const ::testing::TestParamInfo<Api>& info) { return info.param == Api::S3 ? "S3" : "Swift"; }

// Receives a download piece by piece. userData must point to a std::string, and the pieces are
// appended in the order they arrive.
void Collect(const char* data, int length, const HTTPDataReceivedContext& context) {
    static_cast<std::string*>(context.userData)->append(data, size_t(length));
}
// Makes content that can be told apart by id. Chunk 17 is 1000 + 17 * 37 = 1629 times the letter
// 'r'. Letters repeat after 26 ids, but the lengths do not: chunk 1 has 1037 bytes and chunk 27
// has 1999, both of 'b'.
std::string ChunkData(int id) { return std::string(size_t(1000 + id * 37), char('a' + id % 26)); }

class AdvVaultSwiftTest : public SwiftTest, public ::testing::WithParamInterface<Api> {
protected:
    // Peers and endpoints are ready before the disk is configured, and the plus server is set last
    // because PlusServer() needs an existing disk.
    void SetUp() override {
        SwiftTest::SetUp();
        const KDTestSwift& swift = KDTestSwift::Get();
        options_peer_ = std::make_unique<KDTestPeer>("onlinecheck");
        // Answers the query for server-side options with garbage collection switched on, which the
        // GCStart part of the test relies on.
        options_peer_->SetState(R"({"options": "<Options><serversidegc>1</serversidegc></Options>"})");
        plus_peer_ = std::make_unique<KDTestPeer>("plusserver");
        LoopbackEndpoints::Set(KDEndpoint::OnlineCheck, options_peer_->Host());
        service_.cacheDirectory.Set((dir_.Path() + "/cache/").c_str());
        // The test writes its vault with this same GUID.
        service_.configGUID.Set("cfg-guid");
        bucket_settings_.owner = &service_;
        bucket_settings_.cacheCheckInterval.Set(-1);
        if (GetParam() == Api::Swift) {
            token_ = swift.AuthToken();
            // The pid separates parallel runs, and the cut keeps the name to 60 characters at the
            // cost of the end of bucket_.
            container_ = ("ovkd2-us-" + std::to_string(getpid()) + "-" + bucket_).substr(0, 60);
            OVRequest request;
            request.SetLoginInfo(swift.StorageUrl().c_str(), token_.c_str(), false);
            request.CreateAndSetBucket(container_.c_str(), "US");
            // On the Swift API the login ticket is the storage token and the access key is the
            // storage URL. The other branch signs with an account key pair instead.
            service_.loginTicket.Set(token_.c_str());
            bucket_settings_.accessKey.Set(swift.StorageUrl().c_str());
            bucket_settings_.bucketName.Set(container_.c_str());
            disk_ = std::make_unique<KelvorDiskAdvOV>();
        } else {
            service_.loginTicket.Set("ticket");
            service_.amazonAccounts.PutRear(
                ConfigAmazonAccount::Create("local", swift.S3AccessKey().c_str(), swift.S3SecretKey().c_str()));
            bucket_settings_.accessKey.Set(swift.S3AccessKey().c_str());
            bucket_settings_.bucketName.Set(bucket_.c_str());
            disk_ = std::make_unique<KelvorDiskAdvS3>();
        }
        disk_->SetInitialConfiguration(&bucket_settings_, nullptr, nullptr);

        // The disk gets the address of a fixture member, so options_ has to outlive disk_. The
        // order of the members below ensures it.
        disk_->SetServerSideSettings(&options_);
        PlusServer().SetPlusServer(CStr(plus_peer_->Host().c_str()));
    }

    // The disk is dropped before its container is deleted. container_ is empty in the S3 run,
    // which leaves the clean-up to the base fixture.
    void TearDown() override {
        disk_.reset();
        if (!container_.empty()) {
            try {
                OVRequest request;
                request.SetLoginInfo(KDTestSwift::Get().StorageUrl().c_str(), token_.c_str(), false);
                request.DeleteBucketAndContents(container_.c_str());
            } catch (const KDException& e) {
                ADD_FAILURE() << "cleanup: " << e.message.GetString();
            }
        }
        SwiftTest::TearDown();
    }

    // The casts are unchecked and must agree with the class SetUp created. A further Api value
    // would need a branch in both places.
    KelvorServerRequest& PlusServer() {
        if (GetParam() == Api::Swift) return static_cast<KelvorDiskAdvOV&>(*disk_).PlusServer();
        return static_cast<KelvorDiskAdvS3&>(*disk_).PlusServer();
    }

    KDTestTempDir dir_;
    GlobalConfig service_;
    BucketConfig bucket_settings_;
    std::string token_;
    std::string container_;
    // Must be declared before options_, whose initialiser reads it: members are built in the order
    // of declaration, so the other way round options_ would take a pointer that does not exist
    // yet.
    std::shared_ptr<KDFakeClock> clock_ = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    ServerSideSettings options_{nullptr, clock_};
    std::unique_ptr<KDTestPeer> options_peer_;
    std::unique_ptr<KDTestPeer> plus_peer_;
    std::unique_ptr<KelvorDiskAdv> disk_;  // goes before its settings
};

TEST_P(AdvVaultSwiftTest, VaultIsWrittenListedReadBackAndDeleted) {
    KelvorDiskAdv& disk = *disk_;
    const char* vault = "2b1e7c0a-vault";
    disk.WriteBackupInfo(vault, "cfg-guid", "machine-1", "Office PC", 1700000000, nullptr, nullptr, nullptr);

    for (int id = 1; id <= 50; ++id) {
        // The callback reads through a pointer to this object, so it has to live until
        // WriteChunkFile returns. A new one per chunk also starts reading at the beginning.
        StringSource source{ChunkData(id)};
        disk.WriteChunkFile(vault, id, int64_t(source.data.size()), StringSource::Get, &source, 0);
    }
    StringSource first{std::string(4000, 'D')};
    disk.WriteBackupDatabase(vault, 1, 0, bdtDatabase, 4000, StringSource::Get, &first, 0);
    StringSource second{std::string(6000, 'E')};
    disk.WriteBackupDatabase(vault, 2, 1, bdtDatabase, 6000, StringSource::Get, &second, 0);
    StringSource journal{"journal"};
    // The size is the length of the word "journal", 7 bytes. It is stored under backup 2, so only
    // that version may report a journal later.
    disk.WriteBackupDatabase(vault, 2, 0, bdtGCJournal, 7, StringSource::Get, &journal, 0);

    VaultListPtr<BackupVaultList> vaults(disk.GetBackupVaultList());
    // Stops the test on a wrong count, because GetFirst is dereferenced right after.
    ASSERT_EQ(vaults->Count(), 1);
    EXPECT_STREQ(vaults->GetFirst()->computerName.GetString(), "Office PC");
    EXPECT_EQ(vaults->GetFirst()->timeStamp, 1700000000);

    VaultListPtr<ChunkFileList> chunks(disk.GetChunkFileList(vault, 1000));
    EXPECT_EQ(chunks->Count(), 50);
    std::set<int64_t> ids;
    for (int id = 1; id <= 50; ++id) ids.insert(id);
    // Id 99 was never written. The check returns the ids missing from the store, so the 50 real
    // ones must drop out and 99 alone remains.
    ids.insert(99);
    EXPECT_EQ(disk.CheckStorageForChunks(vault, ids), std::set<int64_t>{99});
    std::string chunk;
    disk.ReadChunkFile(vault, 17, Collect, &chunk, 0);
    EXPECT_EQ(chunk, ChunkData(17));

    VaultListPtr<BackupDatabaseList> databases(disk.GetBackupDatabases(vault));
    ASSERT_EQ(databases->Count(), 2);
    // The list runs from the older version to the newer one, so first and last can be checked by
    // position.
    EXPECT_EQ(databases->GetFirst()->backupId, 1);
    EXPECT_FALSE(databases->GetFirst()->hasJournal);
    EXPECT_EQ(databases->GetLast()->backupId, 2);
    // The 7 bytes of the journal are not counted in the size of the database.
    EXPECT_EQ(databases->GetLast()->totalSize, 6000);
    EXPECT_TRUE(databases->GetLast()->hasJournal);
    std::string database;
    disk.ReadBackupDatabase(vault, 2, bdtDatabase, Collect, &database, 0);
    EXPECT_EQ(database, second.data);

    // The session id in this answer is what GCStart has to return, and the same id is then passed
    // to GCComplete.
    plus_peer_->Script(KDTestScript::Rule(
        "GET", "/kelvortools/gcstart", {KDTestScript::Answer(200, "<gcstart><sessionid>s-1</sessionid></gcstart>")}));
    plus_peer_->AppendScript(KDTestScript::Rule("GET", "/kelvortools/gccomplete", {KDTestScript::Answer(200, "")}));
    EXPECT_STREQ(disk.GCStart(vault, 0).GetString(), "s-1");
    disk.GCComplete("s-1", 0);
    EXPECT_TRUE(disk.CanRunValidation());

    // One call has to remove the name object, the chunks, both databases and the journal. The
    // listings that follow are fetched again, one for each kind.
    disk.DeleteEntireBackup(vault, 0);
    vaults.reset(disk.GetBackupVaultList());
    EXPECT_EQ(vaults->Count(), 0);
    chunks.reset(disk.GetChunkFileList(vault, 1000));
    EXPECT_EQ(chunks->Count(), 0);
    databases.reset(disk.GetBackupDatabases(vault));
    EXPECT_EQ(databases->Count(), 0);
    // Journals are listed separately, because the database list shows them only as a flag on an
    // entry and would not reveal one left behind.
    VaultListPtr<BackupGCJournalList> journals(disk.GetBackupGCJournals(vault));
    EXPECT_EQ(journals->Count(), 0);
}

// Runs the whole vault cycle once through each API.
INSTANTIATE_TEST_SUITE_P(BothApis, AdvVaultSwiftTest, ::testing::Values(Api::S3, Api::Swift), ApiName);

}  // namespace
