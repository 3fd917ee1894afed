// The backup and restore requests end to end: the real service, its
// dispatcher and the real disk manager with one online disk on the local
// store; every request sent as XML-RPC with the handle "ManagerRetain" gives.
// A block vault with two runs is listed, browsed, measured, opened for
// restore and asked for its statistics; a folder and two files of a block
// run are restored while the report shows the restore; a cleanup and an
// optimisation of the vault report their events; a file-by-file job is
// searched, its deleted files cleaned up and its files restored; a folder is
// listed as it was before its last change.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "backup/RestoreFileList.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/KelvorDiskBase.h"
#include "diskcore/OperationType.h"
#include "foundation/KFastMutex.h"
#include "foundation/KXMLDoc.h"
#include "manager/BucketManager.h"
#include "network/KDEndpoints.h"
#include "tests/backup/support/SnapshotManifest.h"
#include "tests/blockbackup/RestoreTreeSupport.h"
#include "tests/manager/ScriptedMounts.h"
#include "tests/manager/integration/StoreManager.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/KDTestJson.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/disk/DiskTestData.h"
#include "tests/support/service/ServiceProxyFixture.h"
#include "tests/support/shared/LoopbackEndpoints.h"
#include "tests/support/stack/KDTestStack.h"

namespace {

using namespace std::chrono_literals;

// Missing parent folders are created first, and an existing file is replaced rather than appended
// to. The stream is a temporary that closes at the end of its statement, so the text has been
// handed to the file system when the call returns and a backup started next can read it.
void WriteLocal(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The text between the first open and the matching close tag, both included.
std::string ElementText(const std::string& text, const std::string& name) {
    // The open tag is searched without its ">" so that one with attributes matches too. A name
    // that merely begins another element's name would match that element as well.
    const size_t from = text.find("<" + name);
    const size_t to = text.find("</" + name + ">", from);
    if (from == std::string::npos || to == std::string::npos) return {};
    // The 3 counts "</" and ">" of the close tag. For "<a>x</a>", from is 0 and to is 4, so 4 + 1
    // + 3 - 0 = 8 characters are taken, the whole element.
    return text.substr(from, to + name.size() + 3 - from);
}

// Every value of attribute in text, in order.
std::vector<std::string> Attributes(const std::string& text, const std::string& attribute) {
    std::vector<std::string> values;
    // The leading space keeps a longer attribute name that ends in the same letters from matching.
    // Just values in single quotes are found: " backupID='12'" gives "12", while the same
    // attribute in double quotes gives nothing. No match leaves the vector empty.
    const std::string key = " " + attribute + "='";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        const size_t from = at + key.size();
        values.push_back(text.substr(from, text.find('\'', from) - from));
    }
    return values;
}

// The same size and seed give the same bytes, so a failing run can be repeated with identical
// data. Each byte keeps the low eight bits of one generator step.
std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

// One file's line, compared as TreeManifest compares a tree.
std::string FileManifest(const std::string& path) {
    // A restored file cannot carry over its source's ctime, which the system sets itself, and
    // reading a file may move its atime. Sub-second times and holes are left out of the comparison
    // as well.
    ManifestOptions options;
    options.ctime = false;
    options.atime = false;
    options.subSecond = false;
    options.holes = false;
    // Source and target both pass the fixed name "f", so their different paths do not enter
    // through that argument.
    return ManifestLine(path, "f", options);
}

// Shared ground for the tests below: SetUp brings up a started service with one disk, Mgr sends a
// call on the retained handle, and the helpers turn XML answers and recorded reports into values a
// test can compare. Work behind a call goes on after its answer, so the tests poll with Eventually
// instead of expecting a result at once. Where a test reaches past the service into manager_, it
// takes the manager lock for configuration and vault access.
class ManagerBackupRoadSwiftTest : public ServiceProxyFixture {
protected:
    // The order matters: the settings file and the endpoints must be in place before the service
    // starts, the settings must be loaded before Startup, and the handle can be asked for once
    // Hello has been sent. A fatal failure here skips the test body, but TearDown still runs.
    void SetUp() override {
        bucket_ = KDTestStackBucket::Advanced();
        KDTestStack::Settings settings;
        settings.bucket = bucket_->Name();
        settings.cacheFolder = dir_.Path() + "/cache";
        KDTestStack::WriteSettingsFile(dir_.Path() + "/settings.xml", settings);
        PointStackAtStore();
        // The vault's event reports and the runs' reports go to the stand-in.
        peer_ = std::make_unique<KDTestPeer>("backupreports");
        LoopbackEndpoints::Set(KDEndpoint::BackupReports, peer_->Host());
        LoopbackEndpoints::Set(KDEndpoint::ReportEvents, peer_->Host());
        Start([this](KelvorDiskManagerEvents* events, KelvorDiskManagerDelegate*) -> std::unique_ptr<IKDManager> {
            BucketManagerParts parts;
            parts.onlineCheck = &online_.check;
            parts.mountLayer = mounts_;
            auto made = std::make_unique<StoreManager>(KDClock::System(), parts, events);
            // The service takes ownership of the manager, so a plain pointer is kept for direct
            // access. It is valid until TearDown resets service_ and must not be used after that.
            manager_ = made.get();
            return made;
        });
        ASSERT_TRUE(manager_->LoadStoreSettings(dir_.Path() + "/settings.xml"));
        manager_->Startup();
        Hello();
        handle_ = Call("ManagerRetain").Int("objectHandle");
        KAutoMutex guard(&manager_->GetManagerLock());
        bucketID_ = manager_->Config()->buckets.GetFirst()->bucketID.value;
    }
    void TearDown() override {
        service_.reset();
        LoopbackEndpoints::ResetAll();
    }

    // A "mgr." call on the disk manager's handle.
    RpcAnswer Mgr(const std::string& method, std::vector<RpcParam> params = {}) {
        // The handle goes in front of the caller's parameters. The vector is a copy, so a test can
        // reuse its own list for several calls, and indexes into that list do not count the
        // handle.
        params.insert(params.begin(), IntArg("objectHandle", handle_));
        return Call(method, params);
    }
    RpcParam Bucket() const { return IntArg("bucketID", bucketID_); }

    // Adds a job through "mgr.AddBackupJob"; its backupJobID.
    int AddJob(BackupJobType type, const std::string& local, const std::string& remote) {
        // The job is built as a configuration object, saved under a "configuration" element and
        // sent as encoded text, the form the call takes. A refused call records a failure without
        // stopping the test and gives 0. For a block job the call also leaves the disk with a
        // vault, whose GUID ConfiguredVault then reads.
        BackupJobConfig job;
        job.jobName.Set(type == bjtBlock ? "Block" : "Files");
        job.backupJobType.Set(type);
        job.reportSummaries.Set(false);
        auto* folder = new BackupDirectoryConfig;
        folder->directoryName.Set(local.c_str());
        folder->basePath.Set(remote.c_str());
        job.backupDirectories.PutRear(folder);
        KXMLDoc document;
        job.SaveToXML(document.AddElement(nullptr, "configuration", nullptr, nullptr), nullptr);
        const RpcAnswer added =
            Mgr("mgr.AddBackupJob", {Bucket(), StringArg("configuration", document.Encode().GetString())});
        EXPECT_EQ(added.code, 0) << added.message;
        return added.code == 0 ? added.Int("return") : 0;
    }
    BucketManager& Running() {
        // The lock covers the lookup and is released on return, so the reference holds only as
        // long as the disk keeps running; the result is not checked for null. Some callers already
        // hold the manager lock, which therefore has to allow the same thread to take it again.
        KAutoMutex guard(&manager_->GetManagerLock());
        return *manager_->GetBucketByID(bucketID_);
    }
    std::string ConfiguredVault() {
        KAutoMutex guard(&manager_->GetManagerLock());
        return manager_->Config()->buckets.GetFirst()->blockBackupGUID.Get().GetString();
    }
    // The runs "mgr.GetBackupList" answers once the vault's database is open.
    std::vector<std::string> RunIDs(const std::string& guid) {
        std::vector<std::string> ids;
        // The outcome of the wait is dropped on purpose of the return value: ids stays empty if no
        // call succeeds within 120 seconds, so an empty result can mean a vault without runs or
        // one that never answered. Callers tell them apart by waiting for a definite count.
        Eventually(
            [&] {
                const RpcAnswer runs = Mgr("mgr.GetBackupList", {Bucket(), StringArg("backupGUID", guid)});
                if (runs.code != 0) return false;
                ids = Attributes(runs.String("return"), "backupID");
                return true;
            },
            120s);
        return ids;
    }
    std::string Listing(const char* path) {
        return Mgr("mgr.GetDirectoryListing", {Bucket(), StringArg("path", path)}).text;
    }
    std::string PollEvents() { return Call("GetEvents").Raw("events"); }
    // The vault events of tag the report-events stand-in received: their
    // messages, each success followed by its result.
    std::vector<std::string> VaultEvents(const std::string& tag) {
        std::vector<std::string> seen;
        const KDTestJson events = peer_->Control("GET", "/events");
        for (size_t i = 0; i < events.Size(); ++i) {
            if (events[i]["tag"].AsString() != tag) continue;
            seen.push_back(events[i]["message"].AsString());
            const KDTestJson& result = events[i]["json"][tag + "_result"];
            // The suffix is added just for a success whose result has the field: a cleanup gives
            // "success is_optimization 0" or "success is_optimization 1", while a restore's event
            // without it stays a plain "success".
            if (seen.back() == "success" && result.Has("is_optimization"))
                seen.back() += " is_optimization " + std::to_string(result["is_optimization"].AsInt());
        }
        return seen;
    }
    // A block job over source with one finished run; the vault and the run.
    std::pair<std::string, int> BackedUpVault(const std::string& source) {
        const int job = AddJob(bjtBlock, source, "");
        const std::string vault = ConfiguredVault();
        EXPECT_EQ(Mgr("mgr.RunBackup", {Bucket(), IntArg("backupJobID", job)}).code, 0);
        EXPECT_TRUE(Eventually([&] { return RunIDs(vault).size() == 1; }, 120s));
        const std::vector<std::string> runs = RunIDs(vault);
        // A run that never showed up gives 0 instead of reading an empty vector. The checks above
        // do not stop the test, so callers assert that the run is above 0 before going on.
        return {vault, runs.empty() ? 0 : std::stoi(runs[0])};
    }

    KDTestTempDir dir_;
    std::unique_ptr<KDTestStackBucket> bucket_;
    std::unique_ptr<KDTestPeer> peer_;
    AlwaysOnlineCheck online_;
    std::shared_ptr<ScriptedMounts> mounts_ = std::make_shared<ScriptedMounts>();
    StoreManager* manager_ = nullptr;  // the service's
    int handle_ = 0;
    int bucketID_ = 0;
};

}  // namespace

// Two runs of one vault supply the data: the second adds c.txt, which separates the newest run
// from the first. Answers from the service are compared with those of the vault manager called
// directly, then bad input, statistics and reopening follow. The reopening comes last because it
// replaces the disk's configured vault.
TEST_F(ManagerBackupRoadSwiftTest, AVaultIsListedBrowsedMeasuredOpenedForRestoreAndCounted) {
    const std::string source = dir_.File("src");
    WriteLocal(source + "/a.txt", "alpha");
    WriteLocal(source + "/sub/b.bin", std::string(70000, 'b'));
    const int job = AddJob(bjtBlock, source, "");
    const std::string vault = ConfiguredVault();
    ASSERT_EQ(vault.size(), 32u);
    const std::string vaults = Mgr("mgr.GetBackupVaultList", {Bucket()}).String("return");
    EXPECT_EQ(Attributes(vaults, "backupGUID"), std::vector<std::string>{vault});

    ASSERT_EQ(Mgr("mgr.RunBackup", {Bucket(), IntArg("backupJobID", job)}).code, 0);
    ASSERT_TRUE(Eventually([&] { return RunIDs(vault).size() == 1; }, 120s));
    // The second run starts in a later second.
    const auto second = [] { return static_cast<int64_t>(KDClock::System()->WallTime()); };
    // Times are cut to whole seconds, so the wait ends when the clock reaches the next one.
    // Finishing at 100.9 gives 100, and the second run may begin from 101.0.
    const int64_t firstDone = second();
    ASSERT_TRUE(Eventually([&] { return second() > firstDone; }));
    WriteLocal(source + "/c.txt", "gamma");
    ASSERT_EQ(Mgr("mgr.RunBackup", {Bucket(), IntArg("backupJobID", job)}).code, 0);
    ASSERT_TRUE(Eventually([&] { return RunIDs(vault).size() == 2; }, 120s));
    const std::vector<std::string> runs = RunIDs(vault);
    EXPECT_GT(std::stoi(runs[0]), std::stoi(runs[1]));  // newest first
    const int newest = std::stoi(runs[0]);

    // The listing and the size through the dispatcher match the vault manager's own.
    const std::vector<RpcParam> where = {Bucket(), StringArg("backupGUID", vault), IntArg("backupID", newest),
                                         StringArg("path", source)};
    std::vector<RpcParam> listing = where;
    listing.push_back({"includeDirectories", "<boolean>1</boolean>"});
    listing.push_back({"includeFiles", "<boolean>1</boolean>"});
    const RpcAnswer listed = Mgr("mgr.GetBackupDirectoryListing", listing);
    ASSERT_EQ(listed.code, 0) << listed.message;
    std::vector<RpcParam> sizing = where;
    sizing.push_back({"includeSubdirs", "<boolean>1</boolean>"});
    const RpcAnswer sized = Mgr("mgr.GetBackupDirectorySize", sizing);
    ASSERT_EQ(sized.code, 0) << sized.message;
    CStr direct;
    int files = 0;
    int64_t bytes = 0;
    {
        KAutoMutex guard(&manager_->GetManagerLock());
        BlockBackupManager* open = Running().GetBlockBackupManagerByGUID(vault.c_str());
        ASSERT_NE(open, nullptr);
        // The vault manager's listing is serialised to the same text form and must appear
        // unchanged inside the service's answer. The lock is held across both direct calls, so the
        // vault cannot be closed through the manager between them.
        open->GetBackupDirectoryListing(newest, source.c_str(), true, true)->SerializeTo(direct);
        open->GetBackupDirectorySize(newest, source.c_str(), true, files, bytes);
    }
    EXPECT_NE(listed.text.find(direct.GetString()), std::string::npos) << listed.text;
    EXPECT_NE(listed.text.find("<string>c.txt</string>"), std::string::npos) << listed.text;
    EXPECT_EQ(files, 3);
    // The sizes are "alpha" with 5, b.bin with 70000 and "gamma" with 5, 70010 in all. Reaching
    // three files needs the subfolder, since b.bin lies in sub.
    EXPECT_EQ(bytes, 5 + 70000 + 5);
    EXPECT_EQ(sized.Int("fileCount"), files);
    // The total is a 64-bit value that the answer carries as marked text, here "_i8:70010", so it
    // is looked up in the raw answer rather than read as an int.
    EXPECT_NE(sized.text.find("_i8:" + std::to_string(bytes)), std::string::npos) << sized.text;

    // Bad input: a run the vault does not hold, GUIDs that are not 32
    // hexadecimal digits, bucket ids of no running disk.
    std::vector<RpcParam> missingRun = listing;
    // Index 2 is the backupID in the list as built here, after the bucket and the GUID; Mgr puts
    // the handle in front later, in its own copy.
    missingRun[2] = IntArg("backupID", 0);
    const RpcAnswer noRun = Mgr("mgr.GetBackupDirectoryListing", missingRun);
    EXPECT_EQ(noRun.code, 0) << noRun.message;
    // Recorded folders are listed whatever the run; no file is.
    EXPECT_EQ(noRun.text.find("<string>a.txt</string>"), std::string::npos) << noRun.text;
    // A false boolean is taken as the sign of a file entry, so this covers c.txt and the others
    // besides the a.txt named above.
    EXPECT_EQ(noRun.text.find("<boolean>0</boolean>"), std::string::npos) << noRun.text;
    // The first GUID is hexadecimal but has 31 digits, one too few; the second is wrong in both
    // length and letters. Both must fail with 29.
    for (const char* guid : {"0123456789abcdef0123456789abcde", "NAMES"}) {
        SCOPED_TRACE(guid);
        EXPECT_EQ(Mgr("mgr.GetBackupList", {Bucket(), StringArg("backupGUID", guid)}).code, 29);
    }
    // An unknown disk is not an error to these calls: they answer an empty list element, unlike
    // the malformed GUIDs above.
    for (int id : {0, -1, bucketID_ + 1000}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(Mgr("mgr.GetBackupVaultList", {IntArg("bucketID", id)}).String("return"),
                  "<backupVaultList></backupVaultList>");
        EXPECT_EQ(Mgr("mgr.GetBackupList", {IntArg("bucketID", id), StringArg("backupGUID", vault)}).String("return"),
                  "<backupList></backupList>");
    }

    // Statistics: a query started, then collected.
    const std::vector<RpcParam> stats = {Bucket(), StringArg("backupGUID", vault)};
    std::vector<RpcParam> start = stats;
    start.push_back({"startNewQuery", "<boolean>1</boolean>"});
    ASSERT_EQ(Mgr("mgr.AsyncQueryBackupStats", start).code, 0);
    std::vector<RpcParam> collect = stats;
    collect.push_back({"startNewQuery", "<boolean>0</boolean>"});
    std::string counted;
    EXPECT_TRUE(Eventually([&] {
        const RpcAnswer answer = Mgr("mgr.AsyncQueryBackupStats", collect);
        // The text is kept on every poll, finished or not, so that a failed check below can print
        // the last answer.
        counted = answer.text;
        return answer.code == 0 && answer.response->GetBoolParam("return");
    }));
    // Every entry of the newest run counts, its folders too.
    const std::vector<std::string> current = Attributes(counted, "currentBackupFiles");
    ASSERT_EQ(current.size(), 1u) << counted;
    EXPECT_GE(std::stoi(current[0]), files);
    const std::vector<std::string> total = Attributes(counted, "currentBackupTotalSize");
    ASSERT_EQ(total.size(), 1u) << counted;
    EXPECT_GE(std::stoll(total[0]), bytes);

    // Another vault, not open: its opening is polled from 0 to 100.
    {
        KAutoMutex guard(&manager_->GetManagerLock());
        // With the GUID cleared, the next call sets up a new vault instead of keeping the old one,
        // and the shutdown closes the old one so that it really has to be opened again. Both
        // happen under one hold of the lock.
        manager_->Config()->buckets.GetFirst()->blockBackupGUID.Set("");
        Running().ShutdownBackupManager(vault.c_str());
    }
    ASSERT_EQ(Mgr("mgr.CreateBackupVault", {Bucket()}).code, 0);
    ASSERT_NE(ConfiguredVault(), vault);
    const std::vector<RpcParam> open = {
        Bucket(), StringArg("backupGUID", vault), {"openIfNotPresent", "<boolean>1</boolean>"}};
    // Starting at -1 lets a first progress of 0 pass. The series 0, 40, 40, 100 counts as ordered,
    // 0, 40, 30 does not.
    int last = -1;
    bool ordered = true;
    EXPECT_TRUE(Eventually(
        [&] {
            const int progress = Mgr("mgr.OpenBackupVaultForRestore", open).Int("return");
            ordered = ordered && progress >= last && progress >= 0 && progress <= 100;
            last = progress;
            // A negative progress ends the wait early and makes Eventually succeed, so the checks
            // on ordered and last are what turn it into a failure.
            return progress == 100 || progress < 0;
        },
        120s));
    EXPECT_TRUE(ordered);
    EXPECT_EQ(last, 100);
    // The old vault and the newly created one are both listed.
    EXPECT_EQ(Attributes(Mgr("mgr.GetBackupVaultList", {Bucket()}).String("return"), "backupGUID").size(), 2u);
}

// The restore list names one folder and two single files, leaving left.txt as the control that
// must not appear. Progress is watched from two sides in the same loop: the operation report,
// which shows the restore while it runs, and the vault events, which tell when it has ended.
TEST_F(ManagerBackupRoadSwiftTest, ABlockRestoreOfAFolderAndTwoFilesIsByteForByteAndReportedWhileItRuns) {
    const std::string source = dir_.File("block");
    // Enough data that the restore is still running at the first polls.
    WriteLocal(source + "/tree/large.bin", RandomBytes(8 << 20, 1));
    WriteLocal(source + "/tree/deep/small.txt", "small text");
    WriteLocal(source + "/one.bin", RandomBytes(100000, 2));
    WriteLocal(source + "/two.txt", "second file");
    WriteLocal(source + "/left.txt", "not restored");
    const auto [vault, run] = BackedUpVault(source);
    ASSERT_GT(run, 0);

    const std::string target = dir_.File("restored");
    std::filesystem::create_directories(target);
    RestoreFileList restore;
    restore.AddRestoreFile((source + "/tree").c_str(), (target + "/tree").c_str(), true, false, run, true, 0, nullptr,
                           false);
    for (const char* name : {"/one.bin", "/two.txt"})
        restore.AddRestoreFile((source + name).c_str(), (target + name).c_str(), false, false, run, true, 0, nullptr,
                               false);
    CStr rfList;
    restore.SerializeTo(rfList);
    // The serialised list is itself the value of rfList, so it is passed as it stands, without
    // StringArg around it.
    const RpcAnswer started =
        Mgr("mgr.StartBlockRestore", {Bucket(), StringArg("backupGUID", vault), {"rfList", rfList.GetString()}});
    ASSERT_EQ(started.code, 0) << started.message;
    bool reported = false;
    const std::string restoreType =
        "<name>opType</name><value><int>" + std::to_string(static_cast<int>(OperationType::Restore)) + "</int></value>";
    ASSERT_TRUE(Eventually(
        [&] {
            const RpcAnswer report = Mgr("mgr.GetActiveOperationReport", {Bucket()});
            // Once seen, the restore stays noted, because a later poll may find it already
            // finished. The report is asked before the events, so even the round that ends the
            // loop has looked for it.
            reported = reported || report.text.find(restoreType) != std::string::npos;
            const std::vector<std::string> events = VaultEvents("restore");
            // Any last event other than "started" ends the wait, a failure included; the exact
            // comparison below then shows which it was.
            return !events.empty() && events.back() != "started";
        },
        120s));
    EXPECT_TRUE(reported);
    EXPECT_EQ(VaultEvents("restore"), (std::vector<std::string>{"started", "success"}));

    EXPECT_EQ(TreeManifest(target + "/tree"), TreeManifest(source + "/tree"));
    // The contents are compared directly here, in addition to the manifests of the two trees.
    EXPECT_EQ(ReadTextFile(target + "/tree/large.bin"), ReadTextFile(source + "/tree/large.bin"));
    for (const char* name : {"/one.bin", "/two.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(FileManifest(target + name), FileManifest(source + name));
    }
    EXPECT_FALSE(std::filesystem::exists(target + "/left.txt"));
}

// Both requests report under the tag "cleanup" and differ in is_optimization. Each one gives a
// start and an end, hence the counts 2 and 4. Waiting for the first pair before asking for the
// optimisation keeps the two from overlapping and the order of the four events fixed.
TEST_F(ManagerBackupRoadSwiftTest, ACollectionAndAnOptimizationRunACleanupOfTheVault) {
    const std::string source = dir_.File("collected");
    WriteLocal(source + "/a.txt", "alpha");
    const auto [vault, run] = BackedUpVault(source);
    ASSERT_GT(run, 0);

    ASSERT_TRUE(Mgr("mgr.StartBackupGarbageCollection", {Bucket()}).response->GetBoolParam("return"));
    ASSERT_TRUE(Eventually([&] { return VaultEvents("cleanup").size() >= 2; }, 120s));
    ASSERT_TRUE(Mgr("mgr.StartBackupOptimization", {Bucket()}).response->GetBoolParam("return"));
    ASSERT_TRUE(Eventually([&] { return VaultEvents("cleanup").size() >= 4; }, 120s));
    EXPECT_EQ(VaultEvents("cleanup"), (std::vector<std::string>{"started", "success is_optimization 0", "started",
                                                                "success is_optimization 1"}));
    // The vault still holds its run.
    EXPECT_EQ(RunIDs(vault), std::vector<std::string>{std::to_string(run)});
}

// The list of deleted files makes a round trip: the search reports it as an event, ElementText
// cuts it out, and the cleanup gets that same text back. Hand-made lists are tried in between,
// while keep.txt still exists, so its presence at the end also shows that they removed nothing.
TEST_F(ManagerBackupRoadSwiftTest, AFileJobsSearchCleansUpExactlyItsDeletedFilesAndItsFilesRestore) {
    const std::string source = dir_.File("files");
    WriteLocal(source + "/keep.txt", "kept text");
    WriteLocal(source + "/gone.txt", "soon gone");
    WriteLocal(source + "/old/stale.txt", "stale");
    const int job = AddJob(bjtFileByFile, source, "/fbf");
    ASSERT_EQ(Mgr("mgr.RunBackup", {Bucket(), IntArg("backupJobID", job)}).code, 0);
    // A file-by-file job has no vault run to wait for, so its progress is read from the remote
    // folder. Both files must have arrived before their sources are removed, or the search would
    // have nothing to report as deleted.
    ASSERT_TRUE(Eventually([&] { return Listing("/fbf/old").find("stale.txt") != std::string::npos; }, 120s));
    ASSERT_TRUE(Eventually([&] { return Listing("/fbf").find("gone.txt") != std::string::npos; }, 120s));

    std::filesystem::remove(source + "/gone.txt");
    std::filesystem::remove_all(source + "/old");
    // Events from the backup are taken out and dropped, so that the text gathered below begins
    // with the search.
    PollEvents();
    std::string deleted;
    ASSERT_TRUE(Eventually([&] {
        const RpcAnswer search =
            Mgr("mgr.StartBackupSearch", {Bucket(), IntArg("backupJobID", job), IntArg("notifyParam", 5)});
        return search.code == 0 && search.response->GetBoolParam("return");
    }));
    ASSERT_TRUE(Eventually(
        [&] {
            // Answers are joined because the report may come in a later poll than other events;
            // the close tag shows that it is complete.
            deleted += PollEvents();
            return deleted.find("</backupFileList>") != std::string::npos;
        },
        120s));
    EXPECT_NE(deleted.find("notifyParam=\"5\""), std::string::npos);
    const std::string list = ElementText(deleted, "deletedFileList");
    ASSERT_FALSE(list.empty()) << deleted;
    EXPECT_NE(list.find("gone.txt"), std::string::npos) << list;
    EXPECT_EQ(list.find("keep.txt"), std::string::npos) << list;

    // Lists naming paths outside the job are refused before anything goes.
    const std::string ids =
        "bucketID=\"" + std::to_string(bucketID_) + "\" backupJobID=\"" + std::to_string(job) + "\"";
    // The first path lies outside the job's folder, the second leads back into it but by way of
    // "..", and the third is the job's folder itself. The call succeeds each time and returns
    // false. The bucket and job ids travel inside the list, which is why no Bucket() is passed.
    for (const char* path : {"/elsewhere/keep.txt", "/fbf/../fbf/keep.txt", "/fbf"}) {
        SCOPED_TRACE(path);
        const std::string handMade =
            "<deletedFileList " + ids + "><file isDir=\"0\" path=\"" + path + "\" /></deletedFileList>";
        EXPECT_FALSE(Mgr("mgr.StartBackupCleanup", {StringArg("list", handMade)}).response->GetBoolParam("return"));
    }
    EXPECT_TRUE(Eventually(
        [&] { return Mgr("mgr.StartBackupCleanup", {StringArg("list", list)}).response->GetBoolParam("return"); }));
    EXPECT_TRUE(Eventually(
        [&] {
            // The folder is looked for by its full path in a string element, since the bare word
            // "old" could turn up elsewhere in the answer.
            const std::string root = Listing("/fbf");
            return root.find("gone.txt") == std::string::npos &&
                   root.find("<string>/fbf/old</string>") == std::string::npos;
        },
        120s));
    EXPECT_NE(Listing("/fbf").find("keep.txt"), std::string::npos);

    // The job's files come back through a legacy restore.
    RestoreFileList restore;
    restore.AddRestoreFile("/fbf/keep.txt", dir_.File("restored/keep.txt").c_str(), false, false, 0, true, 9, nullptr,
                           false);
    CStr rfList;
    restore.SerializeTo(rfList);
    const RpcAnswer started = Mgr("mgr.StartLegacyRestore", {Bucket(), {"rfList", rfList.GetString()}});
    ASSERT_EQ(started.code, 0) << started.message;
    // The call answers when the restore has started, so the file is polled until its whole text is
    // there.
    EXPECT_TRUE(Eventually([&] { return ReadTextFile(dir_.File("restored/keep.txt")) == "kept text"; }, 60s));
    // A list that does not parse fails with 10.
    EXPECT_EQ(Mgr("mgr.StartLegacyRestore", {Bucket(), {"rfList", "<restoreFileList><files>"}}).code, 10);
}

// Three moments in separate whole seconds are needed: the first write, the snapshot time and the
// change. If the first write is done in second 100, the snapshot is 101 or later and "v2" is
// written after that second has passed. Without the two waits, a write could share the snapshot's
// second and the expected version would be ambiguous.
TEST_F(ManagerBackupRoadSwiftTest, ASnapshotListingShowsAFileAsItWasBeforeItsLastChange) {
    KelvorDiskBase* disk = Running().GetFormatDisk();
    disk->CreateDirectory("/notes", 0);
    WriteString(*disk, "/notes/n.txt", "first version");
    const auto second = [] { return static_cast<int64_t>(KDClock::System()->WallTime()); };
    const int64_t written = second();
    ASSERT_TRUE(Eventually([&] { return second() > written; }));
    const int64_t snapshot = second();
    ASSERT_TRUE(Eventually([&] { return second() > snapshot; }));
    WriteString(*disk, "/notes/n.txt", "v2");

    const RpcAnswer then = Mgr("mgr.GetSnapshotDirectoryListing",
                               {Bucket(), StringArg("path", "/notes"), Int64Arg("snapshotTime", snapshot)});
    ASSERT_EQ(then.code, 0) << then.message;
    // The earlier version is listed under its place in the archive and not under its live path,
    // which by now holds "v2".
    EXPECT_NE(then.text.find("/~VersionArchive/notes/ARCHIVE"), std::string::npos) << then.text;
    EXPECT_EQ(then.text.find("<string>/notes/n.txt</string>"), std::string::npos) << then.text;
    // A time ten seconds ahead lies after the last change, so the live file is listed under its
    // own path.
    const RpcAnswer now = Mgr("mgr.GetSnapshotDirectoryListing",
                              {Bucket(), StringArg("path", "/notes"), Int64Arg("snapshotTime", second() + 10)});
    EXPECT_NE(now.text.find("<string>/notes/n.txt</string>"), std::string::npos) << now.text;
}
