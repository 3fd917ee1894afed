// Backup vaults on the advanced disk over the in-memory store: listings and
// name parsing, databases in parts, chunks, whole-vault deletion, the name
// object's change of hands, and garbage collection with the server-side
// options from a scripted options host and the plus server scripted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "diskformats/BackupVaultRecords.h"
#include "diskformats/KelvorDiskAdvVaultSupport.h"
#include "foundation/KDException.h"
#include "foundation/KEncoding.h"
#include "network/BackupUtil.h"
#include "network/KelvorHTTP.h"
#include "network/ServerSideSettings.h"
#include "tests/support/KDTestCrypto.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/KDTestScript.h"
#include "tests/support/formats/AdvDiskFixture.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/DeltaTestSupport.h"
#include "tests/support/shared/LoopbackEndpoints.h"
#include "tests/support/shared/SecretWatch.h"

namespace {

// The LL makes the shift and the products 64 bits wide; 6 * kGiB would overflow a 32-bit int.
constexpr int64_t kGiB = 1LL << 30;

// Encodes a computer name as the name objects hold it. The pad character and the last two
// characters of the alphabet are replaced, since a '/' from the standard alphabet would split the
// object name.
std::string NameB64(const std::string& text) {
    return Base64EncodeStr(text.data(), text.size(), kBase64NamePad, kBase64NameChar62, kBase64NameChar63).GetString();
}

template <class T, class M, int S>
std::vector<T*> Items(KelvorList<T, M, S>* list) {
    // The pointers still belong to the list, so the list must outlive the vector.
    std::vector<T*> out;
    for (T* item : list->Walk()) out.push_back(item);
    return out;
}

// Delivers remaining bytes without writing them (the store counts them only).
struct Generator {
    int64_t remaining = 0;
    std::function<void(int64_t)> atDelivered;  // called with the total delivered so far
    int64_t delivered = 0;
};
// Hands out the smaller of maximum and what remains, and leaves the buffer as it is. The call that
// finds nothing left sets the length to 0 and returns false, which ends the data. atDelivered runs
// on that call too, with an unchanged total.
bool Generate(char*, int* length, int maximum, void* user) {
    auto* g = static_cast<Generator*>(user);
    const int64_t n = std::min<int64_t>(maximum, g->remaining);
    g->remaining -= n;
    g->delivered += n;
    *length = int(n);
    // Runs after the counters are updated and before the bytes go back to the caller, so a hook
    // can act on the exact moment a total is reached.
    if (g->atDelivered) g->atDelivered(g->delivered);
    return n > 0;
}

// The options host: answers the options document of the test.
std::shared_ptr<HostScript> OptionsScript(KDFakeClock& clock, std::string document) {
    auto script = std::make_shared<HostScript>(clock);
    // Captures the document by value, because the script answers long after this function's
    // argument is gone.
    script->SetFallback([document](const HostCall&) { return HostReply::Answer(200, document.c_str()); });
    return script;
}

// A collector that records its steps instead of the engine's work.
class RecordingCollector : public GarbageCollectionHelper {
public:
    // The fixed session name lets a test tell a session run here from one whose name came from the
    // plus server.
    CStr GCStart(int) override {
        steps.push_back("start " + std::string(vault_.GetString()));
        return CStr("local-1");
    }
    void GCCreateChunk(int64_t chunkId, int) override { steps.push_back("create " + std::to_string(chunkId)); }
    // Reports success and leaves the instructions untouched, so that callers go on to the upload
    // step.
    bool GCDownloadAndRepackChunk(const char* session, int64_t chunkId, CStr&, int) override {
        steps.push_back("repack " + std::string(session) + " " + std::to_string(chunkId));
        return true;
    }
    void GCUploadChunk(const char* session, int64_t chunkId, int) override {
        steps.push_back("upload " + std::string(session) + " " + std::to_string(chunkId));
    }
    void GCComplete(const char* session, int) override { steps.push_back("complete " + std::string(session)); }
    std::vector<std::string> steps;
};

}  // namespace

// Tests plant objects with Put, which goes straight to the store, so they can use names the disk
// itself would not write. They then call the disk and check both its answer and the store's log.
// options is declared here because the disk holds a bare pointer to it.
class AdvVaultTest : public AdvDiskFixture {
protected:
    void Put(const std::string& name, const std::string& data = {}) { store.PutObject(name, data); }

    // Options for the disk: the document given (no "serversidegc" element: the default).
    void UseOptions(const std::string& document) {
        optionsScript = OptionsScript(*onlineClock, document);
        // The host factory captures this local copy by value, so the script stays alive with the
        // factory and does not depend on the fixture's member.
        auto script = optionsScript;
        options = std::make_unique<ServerSideSettings>([script] { return script->MakeHost(script); }, onlineClock);
        Disk().SetServerSideSettings(options.get());
    }

    // The object names of one kind of request, in the order the store received them.
    std::vector<std::string> Verbs(const std::string& verb) {
        std::vector<std::string> out;
        for (const auto& call : store.Log())
            if (call.verb == verb) out.push_back(call.name);
        return out;
    }

    std::shared_ptr<HostScript> optionsScript;
    std::unique_ptr<ServerSideSettings> options;
};

// --- listings and names -----------------------------------------------------

TEST_F(AdvVaultTest, DatabasesMergeTheirPartsAndCarryTheJournalFlag) {
    // Part 0 of a database is the object named by the ten-digit id; later parts lie below it under
    // their own ten-digit number. Backup 9 therefore has two parts here, and backup 5 has one.
    Put("BACKUPS/v/DB/0000000005", std::string(10, 'a'));
    Put("BACKUPS/v/DB/0000000009", std::string(100, 'b'));
    Put("BACKUPS/v/DB/0000000009/0000000001", std::string(50, 'c'));
    Put("BACKUPS/v/GC/0000000009", std::string(7, 'd'));
    Put("BACKUPS/v/DB/stray");            // no id: skipped
    Put("BACKUPS/w/DB/0000000005", "x");  // another vault
    Put("BACKUPS/v/GC/stray");            // no id: skipped
    // Must exist before the listings, since the messages about skipped names are written while
    // they run.
    SecretWatch debug;

    VaultListPtr<BackupDatabaseList> list(Disk().GetBackupDatabases("v"));
    const auto items = Items(list.get());
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]->backupId, 5);
    EXPECT_EQ(items[0]->partCount, 1);
    EXPECT_EQ(items[0]->totalSize, 10);
    EXPECT_FALSE(items[0]->hasJournal);
    EXPECT_EQ(items[1]->backupId, 9);
    EXPECT_EQ(items[1]->partCount, 2);
    // The sum of both parts, 100 + 50. The 7 bytes of the journal set the flag but do not count as
    // database size.
    EXPECT_EQ(items[1]->totalSize, 150);
    EXPECT_TRUE(items[1]->hasJournal);
    EXPECT_STREQ(items[1]->vaultGUID.GetString(), "v");
    EXPECT_EQ(Disk().GetBackupDatabaseBlockCount("v", 9), 2);
    // An unknown id has 0 blocks and is not an error.
    EXPECT_EQ(Disk().GetBackupDatabaseBlockCount("v", 7), 0);

    VaultListPtr<BackupGCJournalList> journals(Disk().GetBackupGCJournals("v"));
    const auto found = Items(journals.get());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->backupId, 9);
    EXPECT_EQ(found[0]->size, 7);
    const std::string log = debug.Everything();
    EXPECT_NE(log.find("Failed to parse backup database name"), std::string::npos);
    EXPECT_NE(log.find("Failed to parse cleanup journal name"), std::string::npos);
}

TEST_F(AdvVaultTest, MergeRequiresTheSameVaultAndId) {
    BackupDatabaseInfo a("v", 9, 100);
    EXPECT_TRUE(a.CanMerge(BackupDatabaseInfo("v", 9, 1)));
    EXPECT_FALSE(a.CanMerge(BackupDatabaseInfo("w", 9, 1)));
    EXPECT_FALSE(a.CanMerge(BackupDatabaseInfo("v", 8, 1)));
    // MergeWith checks CanMerge before it changes anything, so the refused merge leaves part count
    // and size as they were.
    const auto thrown = ThrownBy([&] { a.MergeWith(BackupDatabaseInfo("v", 8, 1)); });
    EXPECT_EQ(thrown.code, xAssertFailed);
    EXPECT_EQ(thrown.message, "CanMerge(other)");
    EXPECT_EQ(a.partCount, 1);
    EXPECT_EQ(a.totalSize, 100);
}

TEST_F(AdvVaultTest, VaultNamesParseWithAndWithoutTimeStamp) {
    Put("BACKUPS/NAMES/v1.cfg.mach." + NameB64("host one"));
    // The bytes of "ro?" end in six set bits, which is value 63 and '/' in the standard alphabet.
    // The name thus fails to parse if the alphabet for names is not used.
    Put("BACKUPS/NAMES/v2.cfg2.mach2." + NameB64("Büro?>") + ".1700000000");
    Put("BACKUPS/NAMES/v3.cfg.mach");             // three fields: skipped
    Put("BACKUPS/NAMES/v4.cfg.mach.aG9zdA==.x");  // time stamp not a number: skipped
    SecretWatch debug;

    VaultListPtr<BackupVaultList> list(Disk().GetBackupVaultList());
    const auto items = Items(list.get());
    ASSERT_EQ(items.size(), 2u);
    EXPECT_STREQ(items[0]->vaultGUID.GetString(), "v1");
    EXPECT_STREQ(items[0]->configGUID.GetString(), "cfg");
    EXPECT_STREQ(items[0]->machineId.GetString(), "mach");
    EXPECT_STREQ(items[0]->computerName.GetString(), "host one");
    // A name without the fifth field is valid and reads as time stamp 0.
    EXPECT_EQ(items[0]->timeStamp, 0);
    EXPECT_STREQ(items[1]->computerName.GetString(), "Büro?>");
    EXPECT_EQ(items[1]->timeStamp, 1700000000);
    EXPECT_NE(debug.Everything().find("Failed to parse backup name"), std::string::npos);

    std::unique_ptr<BackupVaultInfo> info(Disk().GetBackupVaultInfo("v2"));
    ASSERT_TRUE(info);
    EXPECT_STREQ(info->configGUID.GetString(), "cfg2");
    // "v" is only the beginning of "v1" and "v2". The lookup must compare the whole GUID and
    // return null when none is equal.
    EXPECT_FALSE(std::unique_ptr<BackupVaultInfo>(Disk().GetBackupVaultInfo("v")));
}

TEST_F(AdvVaultTest, NameParsingRefusesBadNames) {
    struct Case {
        const char* name;
        int code;
    };
    const std::vector<Case> vaultNames = {
        {"v.c.m.aG9zdA==", xInvalidFilename},                   // no '/'
        {"BACKUPS/NAMES/v.c.m", xInvalidFilename},              // three fields
        {"BACKUPS/NAMES/v.c.m.aG9zdA++", 0},                    // the standard alphabet decodes too
        {"BACKUPS/NAMES/v.c.m.aG9zdA==.5.extra.more", 0},       // the sixth field takes the rest
        {"BACKUPS/NAMES/v.c.m.aG9zdA==.5x", xInvalidFilename},  // time stamp not a number
    };
    for (const Case& c : vaultNames) {
        // The parser returns an object the caller owns, so it is deleted at once. When nothing is
        // thrown the code stays 0, which is what the good rows expect.
        const auto thrown = ThrownBy([&] { delete KelvorDiskAdv::ParseBlockBackupName(c.name); });
        EXPECT_EQ(thrown.code, c.code) << c.name;
    }
    // The two underscores must count as padding and add no characters to the name.
    std::unique_ptr<BackupVaultInfo> host(KelvorDiskAdv::ParseBlockBackupName("BACKUPS/NAMES/v.c.m.aG9zdA__"));
    EXPECT_STREQ(host->computerName.GetString(), "host");

    std::unique_ptr<ChunkFileInfo> chunk(KelvorDiskAdv::ParseChunkFileName("v", "BACKUPS/v/CHUNKS/0000000042", 9));
    EXPECT_EQ(chunk->chunkId, 42);
    EXPECT_EQ(chunk->size, 9);
    for (const char* bad : {"0000000042", "BACKUPS/v/CHUNKS/", "BACKUPS/v/CHUNKS/4x"}) {
        const auto thrown = ThrownBy([&] { delete KelvorDiskAdv::ParseChunkFileName("v", bad, 0); });
        EXPECT_EQ(thrown.code, xInvalidFilename) << bad;
        EXPECT_EQ(thrown.message, std::string("Invalid chunk file: ") + bad);
    }
    // A vault GUID reaching into another vault's objects.
    for (const char* vault : {"", "v/../w", "a/b"})
        EXPECT_EQ(ThrownBy([&] { delete Disk().GetBackupDatabases(vault); }).code, xInvalidFilename) << vault;
}

TEST_F(AdvVaultTest, ChunkListStopsAtTheCountAndSkipsBadNames) {
    // Uses the same helper that forms chunk names for the disk, so the padding of the ids is
    // right.
    for (int id = 1; id <= 7; ++id) Put(BackupUtil::GetBackupChunkObjectName("v", id).GetString(), "c");
    Put("BACKUPS/v/CHUNKS/notanumber");
    Put("BACKUPS/v/DB/0000000001");
    VaultListPtr<ChunkFileList> five(Disk().GetChunkFileList("v", 5));
    EXPECT_EQ(five->Count(), 5);
    VaultListPtr<ChunkFileList> all(Disk().GetChunkFileList("v", 100));
    // The limit is not reached, so the listing runs to its end: seven chunks, without the name
    // that has no number and without the database object.
    EXPECT_EQ(all->Count(), 7);
    EXPECT_EQ(Items(all.get()).back()->chunkId, 7);
    // The log must be empty here, because the check below proves that a count of 0 is answered
    // without a request.
    store.ClearLog();
    VaultListPtr<ChunkFileList> none(Disk().GetChunkFileList("v", 0));
    EXPECT_EQ(none->Count(), 0);
    EXPECT_TRUE(store.Log().empty());
}

TEST_F(AdvVaultTest, CheckStorageForChunksAnswersTheMissingIds) {
    Put(BackupUtil::GetBackupChunkObjectName("v", 1).GetString(), "c");
    Put(BackupUtil::GetBackupChunkObjectName("v", 2).GetString(), "c");
    store.ClearLog();
    EXPECT_TRUE(Disk().CheckStorageForChunks("v", {}).empty());
    EXPECT_TRUE(store.Log().empty());
    EXPECT_TRUE(Disk().CheckStorageForChunks("v", {1, 2}).empty());
    EXPECT_EQ(Disk().CheckStorageForChunks("v", {1, 3, 4}), (std::set<int64_t>{3, 4}));
    // One HEAD for each id asked about: none for the empty set, two for {1, 2} and three for {1,
    // 3, 4}.
    EXPECT_EQ(Verbs("HEAD").size(), 5u);
}

// --- databases --------------------------------------------------------------

TEST_F(AdvVaultTest, ReadBackupDatabaseReadsThePartsInOrder) {
    Put("BACKUPS/v/DB/0000000009", "first|");
    // If the parts were read in the wrong order, or the journal were read along with them, the
    // collected text would differ.
    Put("BACKUPS/v/DB/0000000009/0000000001", "second");
    Put("BACKUPS/v/GC/0000000009", "journal");
    Put("BACKUPS/v/GC/0000000004", "journal only");
    std::string out;
    Disk().ReadBackupDatabase("v", 9, bdtDatabase, Collect, &out, 0);
    EXPECT_EQ(out, "first|second");

    // Id 4 has a journal object but no database object, and asking for the journal is refused as a
    // missing vault database all the same.
    const auto thrown = ThrownBy([&] { Disk().ReadBackupDatabase("v", 4, bdtGCJournal, Collect, &out, 0); });
    EXPECT_EQ(thrown.code, xMissingBackupVault);
    EXPECT_EQ(thrown.message, "Could not find backup vault database object");
}

TEST_F(AdvVaultTest, SixGibibyteDatabaseIsWrittenAsFiveAndOne) {
    // Objects above 1 MiB are counted but their bytes are not kept; otherwise the test would hold
    // 6 GiB in memory.
    store.SetKeepBytesUpTo(1 << 20);
    Generator source;
    source.remaining = 6 * kGiB;
    EXPECT_EQ(Disk().WriteBackupDatabase("v", 3, 0, bdtDatabase, 6 * kGiB, Generate, &source, 0), 6 * kGiB);
    std::vector<std::pair<std::string, int64_t>> puts;
    for (const auto& call : store.Log())
        if (call.verb == "PUT") puts.emplace_back(call.name, call.number);
    // The first part is filled to 5 GiB before a second begins, and the remaining 1 GiB goes to
    // the object with part number 1.
    const std::vector<std::pair<std::string, int64_t>> expected = {{"BACKUPS/v/DB/0000000003", 5 * kGiB},
                                                                   {"BACKUPS/v/DB/0000000003/0000000001", kGiB}};
    EXPECT_EQ(puts, expected);
    VaultListPtr<BackupDatabaseList> list(Disk().GetBackupDatabases("v"));
    ASSERT_EQ(list->Count(), 1);
    EXPECT_EQ(Items(list.get())[0]->totalSize, 6 * kGiB);
    EXPECT_EQ(Items(list.get())[0]->partCount, 2);
}

TEST_F(AdvVaultTest, EmptyDatabaseIsOneEmptyObject) {
    // With nothing remaining, the first call already reports the end. One object must be written
    // even so, or the backup would have no trace in the store.
    Generator source;
    EXPECT_EQ(Disk().WriteBackupDatabase("v", 2, 0, bdtGCJournal, 0, Generate, &source, 0), 0);
    EXPECT_EQ(Changes(), std::vector<std::string>{"PUT BACKUPS/v/GC/0000000002"});
    EXPECT_TRUE(store.HasObject("BACKUPS/v/GC/0000000002"));
}

TEST_F(AdvVaultTest, CancelBetweenPartsFailsAndWritesNoLaterPart) {
    store.SetKeepBytesUpTo(1 << 20);
    Generator source;
    source.remaining = 6 * kGiB;
    // The caller stops the disk's operations once the first part is delivered.
    source.atDelivered = [this](int64_t delivered) {
        // The total equals the limit only if the disk asks for no byte beyond the first part while
        // it writes that part.
        if (delivered == KelvorDiskAdv::kMaxBackupDatabasePart) Disk().CancelActiveOperation(-1);
    };
    const auto thrown =
        ThrownBy([&] { Disk().WriteBackupDatabase("v", 3, 0, bdtDatabase, 6 * kGiB, Generate, &source, 0); });
    EXPECT_EQ(thrown.code, xOperationAborted);
    // The first part was complete and stays in the store. The cancellation has to be noticed
    // before the second PUT is sent.
    EXPECT_EQ(Changes(), std::vector<std::string>{"PUT BACKUPS/v/DB/0000000003"});
}

TEST_F(AdvVaultTest, DeleteBackupDatabaseIgnoresAFailedJournalDelete) {
    Put("BACKUPS/v/DB/0000000009", "a");
    Put("BACKUPS/v/DB/0000000009/0000000001", "b");
    Put("BACKUPS/v/DB/0000000009/0000000002", "c");
    Put("BACKUPS/v/GC/0000000009", "j");
    Put("BACKUPS/v/DB/0000000010", "other");
    // LIST, DELETE part 1, DELETE part 2, DELETE part 0, DELETE journal (fails).
    store.FailRequest(5, false, 500);
    Disk().DeleteBackupDatabase("v", 9, 0);
    // The numbered parts go first and the object that carries the bare id after them, so a failure
    // on the way leaves the database still listed. The journal comes last, and its failure is
    // swallowed.
    EXPECT_EQ(Changes(), (std::vector<std::string>{
                             "DELETE BACKUPS/v/DB/0000000009/0000000001", "DELETE BACKUPS/v/DB/0000000009/0000000002",
                             "DELETE BACKUPS/v/DB/0000000009", "DELETE BACKUPS/v/GC/0000000009"}));
    EXPECT_FALSE(store.HasObject("BACKUPS/v/DB/0000000009"));
    EXPECT_TRUE(store.HasObject("BACKUPS/v/DB/0000000010"));

    // A failing part delete ends the call before the database object.
    Put("BACKUPS/v/DB/0000000010/0000000001", "b");
    store.ClearLog();
    // Request 1 is the listing and request 2 the delete of part 1. The bare object must not be
    // touched after that.
    store.FailRequest(2, false, 500);
    EXPECT_EQ(ThrownBy([&] { Disk().DeleteBackupDatabase("v", 10, 0); }).code, xHTTPBadResult);
    EXPECT_TRUE(store.HasObject("BACKUPS/v/DB/0000000010"));
}

TEST_F(AdvVaultTest, DatabaseOfAnEncryptedDiskKeepsTheStoredLayout) {
    // Crypt headers over the bytes as delivered: how every stored vault reads.
    settings.encryptionKey.Set("vault key");
    Disk().SetupKeyManager();
    const std::string data = "compressed database";
    StringSource source{data};
    Disk().WriteBackupDatabase("v", 4, 0, bdtDatabase, int64_t(data.size()), StringSource::Get, &source, 0);
    const auto part = store.GetObject("BACKUPS/v/DB/0000000004");
    EXPECT_NE(part.headers.find("X-Object-Meta-crypt: "), std::string::npos) << part.headers;
    EXPECT_EQ(part.data, data);
    std::string out;
    Disk().ReadBackupDatabase("v", 4, bdtDatabase, Collect, &out, 0);
    EXPECT_EQ(out, data);
}

// --- chunks and whole vaults ------------------------------------------------

TEST_F(AdvVaultTest, ChunksRoundTripAndCancel) {
    const std::string data(300000, 'k');
    StringSource source{data};
    Disk().WriteChunkFile("v", 77, int64_t(data.size()), StringSource::Get, &source, 0);
    EXPECT_EQ(store.GetObject("BACKUPS/v/CHUNKS/0000000077").data, data);
    // A disk without an encryption key stores a chunk without extra headers.
    EXPECT_EQ(store.GetObject("BACKUPS/v/CHUNKS/0000000077").headers, "");
    std::string out;
    Disk().ReadChunkFile("v", 77, Collect, &out, 0);
    EXPECT_EQ(out, data);
    Disk().DeleteChunkFile("v", 77, 0);
    EXPECT_FALSE(store.HasObject("BACKUPS/v/CHUNKS/0000000077"));
    EXPECT_EQ(ThrownBy([&] { Disk().ReadChunkFile("v", 77, Collect, &out, 0); }).code, xHTTPBadResult);
}

TEST_F(AdvVaultTest, DeleteEntireBackupDeletesChunksFiveHundredAtATime) {
    Put("BACKUPS/NAMES/v.cfg.mach." + NameB64("pc") + ".1700000000");
    Put("BACKUPS/NAMES/vx.cfg.mach." + NameB64("pc"));
    Put("BACKUPS/v/DB/0000000001", "db");
    Put("BACKUPS/v/GC/0000000001", "gc");
    for (int id = 1; id <= 1200; ++id) Put(BackupUtil::GetBackupChunkObjectName("v", id).GetString(), "c");
    // "vx" begins with "v", so a deletion that matched by bare prefix would take this vault's
    // objects as well.
    Put(BackupUtil::GetBackupChunkObjectName("vx", 1).GetString(), "c");

    // The listed operation while it runs.
    std::vector<std::string> seenOperations;
    // The operation is listed only while the deletion runs, so the report is read from inside its
    // first LIST. Later LISTs are skipped because the vector is no longer empty.
    store.SetHook([&](const MemoryStorageRequest::Call& call) {
        if (call.verb == "LIST" && seenOperations.empty()) {
            seenOperations.push_back(Disk().GetOperationReportXML().GetString());
        }
    });
    Disk().DeleteEntireBackup("v", 0);
    // The hook refers to a local variable of this test and must not remain in the store.
    store.SetHook(nullptr);

    // Each listing of the chunks opens a new count and each chunk delete adds to the latest one.
    // For 1200 chunks that gives 500, 500 and 200, then an empty listing that ends the loop.
    std::vector<int> batches;
    for (const auto& call : store.Log()) {
        if (call.verb == "LIST" && call.name == "BACKUPS/v/CHUNKS") batches.push_back(0);
        if (call.verb == "DELETE" && call.name.rfind("BACKUPS/v/CHUNKS/", 0) == 0) ++batches.back();
    }
    EXPECT_EQ(batches, (std::vector<int>{500, 500, 200, 0}));
    EXPECT_EQ(Objects("BACKUPS/v/").size(), 0u);
    EXPECT_FALSE(store.HasObject("BACKUPS/NAMES/v.cfg.mach." + NameB64("pc") + ".1700000000"));
    // The neighbour vault keeps both its chunk and its name object.
    EXPECT_EQ(Objects("BACKUPS/vx/").size(), 1u);
    EXPECT_EQ(Objects("BACKUPS/NAMES/vx.").size(), 1u);
    ASSERT_FALSE(seenOperations.empty());
    EXPECT_NE(seenOperations[0].find("DeleteVault"), std::string::npos) << seenOperations[0];
}

TEST_F(AdvVaultTest, ChunkTransfersAreLoggedWithTheirOutcome) {
    const std::string folder = dir.Path() + "/logs";
    std::filesystem::create_directories(folder);
    // Must be set before the transfers, or their lines would not be in this folder.
    logger.SetLogDirectory(folder.c_str());
    const std::string data(1234, 'k');
    StringSource source{data};
    Disk().WriteChunkFile("v", 1, int64_t(data.size()), StringSource::Get, &source, 0);
    std::string out;
    // Chunk 2 was never written, so this transfer fails and has to be logged with the name of its
    // error.
    EXPECT_EQ(ThrownBy([&] { Disk().ReadChunkFile("v", 2, Collect, &out, 0); }).code, xHTTPBadResult);
    // Lines may still be buffered, so they are flushed before the files are read.
    logger.FlushLogs();
    std::string text;
    // Reads the files together, as the test does not depend on how the logger names them.
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(file.path());
        text += std::string(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_NE(text.find("BACKUPS/v/CHUNKS/0000000001,1234,1234,"), std::string::npos) << text;
    EXPECT_NE(text.find("OK"), std::string::npos) << text;
    EXPECT_NE(text.find("BACKUPS/v/CHUNKS/0000000002"), std::string::npos) << text;
    EXPECT_NE(text.find("xHTTPBadResult"), std::string::npos) << text;
}

TEST_F(AdvVaultTest, DeleteEntireBackupStopsOnAChunkNameItCannotDelete) {
    Put("BACKUPS/v/CHUNKS/0000000001", "c");
    Put("BACKUPS/v/CHUNKS/42", "c");  // not the name of id 42: deleting id 42 leaves it
    const auto thrown = ThrownBy([&] { Disk().DeleteEntireBackup("v", 0); });
    // The listing would return "42" again on each pass, so without this error the list-and-delete
    // loop would not come to an end.
    EXPECT_EQ(thrown.code, xFileDeleteFailed);
    EXPECT_FALSE(store.HasObject("BACKUPS/v/CHUNKS/0000000001"));
}

TEST_F(AdvVaultTest, WriteBackupInfoDeletesTheOldNameAfterTheNewOne) {
    const std::string oldName = "BACKUPS/NAMES/v.cfg.old." + NameB64("pc") + ".5";
    const std::string newName = "BACKUPS/NAMES/v.cfg2.new." + NameB64("laptop") + ".5";
    Put(oldName);
    Disk().WriteBackupInfo("v", "cfg2", "new", "laptop", 5, "cfg", "old", "pc");
    // The new name is written first. A failure between the two steps leaves two names, never a
    // vault without one.
    EXPECT_EQ(Changes(), (std::vector<std::string>{"PUT " + newName, "DELETE " + oldName}));

    store.ClearLog();
    Disk().WriteBackupInfo("v", "cfg2", "new", "laptop", 5, nullptr, nullptr, nullptr);
    // Old and new owner give the same object name here. A delete after the write would remove the
    // name just stored.
    Disk().WriteBackupInfo("v", "cfg2", "new", "laptop", 5, "cfg2", "new", "laptop");  // same owner
    EXPECT_EQ(Changes(), (std::vector<std::string>{"PUT " + newName, "PUT " + newName}));
    EXPECT_TRUE(store.HasObject(newName));
    // A field that would move the name object or split it differently.
    EXPECT_EQ(ThrownBy([&] { Disk().WriteBackupInfo("v", "a/b", "m", "pc", 0, nullptr, nullptr, nullptr); }).code,
              xInvalidFilename);
    EXPECT_EQ(ThrownBy([&] { Disk().WriteBackupInfo("v", "c", "m.x", "pc", 0, nullptr, nullptr, nullptr); }).code,
              xInvalidFilename);
}

// --- server-side options, garbage collection and delta updates ---------------

class AdvVaultPlusTest : public AdvVaultTest {
protected:
    static void SetUpTestSuite() { KelvorHTTP::GlobalInit(); }
    void SetUp() override {
        peer = ConnectPlusServerPeer();
        auto collector = std::make_unique<RecordingCollector>();
        // Taken before the move, since the disk owns the collector afterwards. The pointer is
        // valid as long as the disk keeps that collector.
        recorder = collector.get();
        Disk().SetGarbageCollector(std::move(collector));
    }
    // The loopback endpoints are shared by the whole process and would otherwise carry over into
    // the next test.
    void TearDown() override { LoopbackEndpoints::ResetAll(); }

    // Compares only the beginning of the path, so requests that carry parameters after it are
    // counted too.
    size_t PlusRequests(const std::string& path) {
        size_t n = 0;
        for (const auto& r : peer->Requests())
            if (r.path.rfind(path, 0) == 0) ++n;
        return n;
    }

    std::unique_ptr<KDTestPeer> peer;
    RecordingCollector* recorder = nullptr;
};

TEST_F(AdvVaultPlusTest, ServerSideGcOffNeverAsksThePlusServer) {
    UseOptions("<options><serversidegc>0</serversidegc><chunkvalidation>0</chunkvalidation></options>");
    EXPECT_EQ(std::string(Disk().GCStart("v", 0).GetString()), "local-1");
    CStr instructions("i");
    Disk().GCCreateChunk("v", 5, 0);
    EXPECT_TRUE(Disk().GCDownloadAndRepackChunk("v", "local-1", 5, instructions, 0));
    Disk().GCUploadChunk("v", "local-1", 5, 0);
    Disk().GCComplete("local-1", 0);
    // GCComplete ends the session, and this is why the next GCCreateChunk leaves no step in the
    // recorder.
    EXPECT_FALSE(Disk().GarbageCollector().IsActive());
    // After the session: nothing reaches the collector.
    Disk().GCCreateChunk("v", 6, 0);
    // The chunk steps carry the session name that GCStart returned, and chunk 6 does not appear.
    EXPECT_EQ(recorder->steps, (std::vector<std::string>{"start v", "create 5", "repack local-1 5", "upload local-1 5",
                                                         "complete local-1"}));
    EXPECT_EQ(peer->Requests(0, 0.2).size(), 0u);
    EXPECT_FALSE(Disk().CanRunValidation());
}

TEST_F(AdvVaultPlusTest, ServerSideGcRunsOnThePlusServer) {
    // Neither element is present, so this checks the defaults: both server-side cleanup and chunk
    // validation count as switched on.
    UseOptions("<options></options>");
    peer->Script(KDTestScript::Rule("GET", "/kelvortools/gcstart",
                                    {KDTestScript::Answer(200, "<gcstart><sessionid>s-9</sessionid></gcstart>")}));
    peer->AppendScript(KDTestScript::Rule("GET", "/kelvortools/gccomplete", {KDTestScript::Answer(200, "")}));
    // The name comes from the server's answer and not from the collector, and no client-side
    // session becomes active.
    EXPECT_EQ(std::string(Disk().GCStart("v", 0).GetString()), "s-9");
    EXPECT_FALSE(Disk().GarbageCollector().IsActive());
    Disk().GCCreateChunk("v", 5, 0);  // nothing to do on the server side
    // Completion has to go to the server that opened the session, though the local collector knows
    // nothing of it.
    Disk().GCComplete("s-9", 0);
    EXPECT_TRUE(recorder->steps.empty());
    EXPECT_EQ(PlusRequests("/kelvortools/gcstart"), 1u);
    EXPECT_EQ(PlusRequests("/kelvortools/gccomplete"), 1u);
    EXPECT_TRUE(Disk().CanRunValidation());
}

TEST_F(AdvVaultPlusTest, FailingServerStartFallsBackToTheClientSide) {
    UseOptions("<options><serversidegc>1</serversidegc></options>");
    peer->Script(
        KDTestScript::Rule("GET", "/kelvortools/gcstart", {KDTestScript::Answer(500, "", {}, "\"times\": -1")}));
    SecretWatch debug;
    // The server's failure does not reach the caller. The same call starts a local session and
    // returns its name.
    EXPECT_EQ(std::string(Disk().GCStart("v", 0).GetString()), "local-1");
    EXPECT_TRUE(Disk().GarbageCollector().IsActive());
    EXPECT_NE(debug.Everything().find("Unable to perform server-side backup cleanup, falling back to client-side"),
              std::string::npos);
    EXPECT_EQ(recorder->steps, std::vector<std::string>{"start v"});
}

// Delta updates need request bodies the fake store's server cannot make.
class DeltaServerRequest : public CountingServerRequest {
public:
    using CountingServerRequest::CountingServerRequest;
    // The bodies are plain placeholder text: the scripted plus server answers by method and path,
    // so what they say has no influence.
    CStr GetStartUpdatePostData(const char* objectName) override {
        ++startUpdates;
        return CStr::FormatStatic("start %s", objectName);
    }
    CStr GetUpdateFilePostData(const char* objectName, UpdateHashData*, int64_t, const char*) override {
        return CStr::FormatStatic("update %s\n", objectName);
    }
};

TEST_F(AdvVaultPlusTest, DatabasePartIsADeltaUpdateWhenTheBaseAllowsIt) {
    settings.deltaUpdates.Set(1);
    DeltaServerRequest server(store);
    server.SetStorageRequest(&store);
    // Ticket and plus server address are set before the disk gets the request objects, so that its
    // first update request can already use them.
    server.SetLoginTicket(CStr("ticket"));
    server.SetPlusServer(CStr(peer->Host().c_str()));
    Disk().SetRequestObjects(&store, &server);

    delta_test::Stored stored;
    // Two MiB in blocks of 65536 bytes make 32 blocks for the table of the stored base.
    stored.content = delta_test::RandomBytes(2 << 20, 7);
    stored.blockSize = 65536;
    // A base stored without encryption, as this disk writes.
    std::string xml = stored.Xml();
    // Cuts from the crypttype element up to the filesize element, which itself stays.
    xml.erase(xml.find("<crypttype>"), xml.find("<filesize>") - xml.find("<crypttype>"));
    const std::string table = delta_test::Answer(xml, stored.Records());
    std::string next = stored.content;
    // Flips one bit at offset 1000, inside the first block, so the new content differs from the
    // base in a single block.
    next[1000] = char(next[1000] ^ 1);
    // The update answer carries this digest of the new content as its ETag, the proof that the
    // part was completed.
    const std::string md5 = KDTestCrypto::Md5Hex(next);

    struct Case {
        const char* what;
        std::string startAnswer;
        std::string updateAnswer;
        int baseId;
        int code;
        bool updated;  // the plus server wrote the part
    };
    // A 403 to the start request makes the disk write the whole part itself. With base 0 the plus
    // server is not asked at all. A 304 to the update itself is an error, and no whole write
    // follows it.
    const std::vector<Case> cases = {
        {"update", KDTestScript::BinaryAnswer(200, table), KDTestScript::Answer(200, "", {{"ETag", "\"" + md5 + "\""}}),
         1, 0, true},
        {"declined", KDTestScript::Answer(403, "no"), "", 1, 0, false},
        {"no base backup", "", "", 0, 0, false},
        {"no completion", KDTestScript::BinaryAnswer(200, table), KDTestScript::Answer(304), 1, xAssertFailed, true},
    };
    for (const Case& c : cases) {
        // Clears the rules and the recorded requests of the case before, so the counts below
        // belong to one case.
        peer->Reset();
        if (!c.startAnswer.empty())
            peer->Script(KDTestScript::Rule("POST", "/kelvortools/startupdate", {c.startAnswer}));
        if (!c.updateAnswer.empty())
            peer->AppendScript(KDTestScript::Rule("PUT", "/kelvortools/updatefile", {c.updateAnswer}));
        store.ClearLog();
        // The write consumes the source, so each case needs a new one.
        StringSource source{next};
        const auto thrown = ThrownBy([&] {
            Disk().WriteBackupDatabase("v", 2, c.baseId, bdtDatabase, int64_t(next.size()), StringSource::Get, &source,
                                       0);
        });
        EXPECT_EQ(thrown.code, c.code) << c.what << ": " << thrown.message;
        EXPECT_EQ(PlusRequests("/kelvortools/startupdate"), c.baseId >= 1 ? 1u : 0u) << c.what;
        EXPECT_EQ(PlusRequests("/kelvortools/updatefile"), c.updated ? 1u : 0u) << c.what;
        // The log covers the store alone. A part written by the plus server leaves no PUT in it,
        // and a part the disk wrote leaves exactly one.
        EXPECT_EQ(Verbs("PUT").size(), c.updated ? 0u : 1u) << c.what;
    }
}
