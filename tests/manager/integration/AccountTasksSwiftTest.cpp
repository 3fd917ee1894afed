// The account operations, the online-disk deletion and the legacy upgrade of
// the real disk manager on the local store (S3 API over TLS): personal
// buckets created (the EU constraint read on a scripted stand-in), managed
// ones through the web-service and signing stand-ins, credentials and
// passwords checked, a bucket deleted object by object or kept when the store
// refuses its delete, a folder disk deleted beside its siblings, and a legacy
// disk upgraded into a folder of the account's advanced bucket, the old disk
// kept when the copy had errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "configuration/BucketConfig.h"
#include "configuration/BucketNames.h"
#include "configuration/ConfigAmazonAccount.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/KelvorDiskBase.h"
#include "diskcore/OperationReport.h"
#include "diskformats/OnlineDiskStack.h"
#include "foundation/KDException.h"
#include "foundation/KFastMutex.h"
#include "manager/BucketManager.h"
#include "manager/DeleteBucketTask.h"
#include "network/KelvorOnlineCheck.h"
#include "network/S3Request.h"
#include "network/StringBodySource.h"
#include "tests/manager/integration/StoreManager.h"
#include "tests/network/websvc/WebServicesFixture.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/KDTestPeer.h"
#include "tests/support/KDTestSwift.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/KDTestThreads.h"
#include "tests/support/service/ServiceFakes.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/DebugLogFixture.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/KDScaledClock.h"
#include "tests/support/shared/LoopbackEndpoints.h"
#include "tests/support/shared/ScriptedOnlineCheckHost.h"
#include "tests/support/shared/SwiftFixture.h"
#include "tests/support/stack/KDTestStack.h"

namespace {

// The counter keeps names apart within one process, while the process id and the tail of the
// steady clock keep apart runs that share the store. The first call for "pw" in process 4321 gives
// "pw-4321-0-" and at most five more digits.
std::string Unique(const std::string& stem) {
    static int counter = 0;
    return stem + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
}

const std::string& Key() { return KDTestSwift::Get().S3AccessKey(); }
const std::string& Secret() { return KDTestSwift::Get().S3SecretKey(); }

// A request on the store with the test keys, addressed to bucketText.
std::unique_ptr<S3Request> Request(const std::string& bucketText) {
    auto request = std::make_unique<S3Request>();
    request->SetUseSSL(true);
    request->SetAccessKeys(Key().c_str(), Secret().c_str());
    // An empty text leaves the request without a bucket, for calls that take the bucket's name
    // themselves, such as CheckBucketExists. The text may also be "bucket/folder", as the folder
    // disks use it.
    if (!bucketText.empty()) request->SetBucket(bucketText.c_str(), true);
    return request;
}

// Empty objects of the given names in bucketText, sent by a few threads at once.
void UploadEmptyObjects(const std::string& bucketText, const std::vector<std::string>& names) {
    constexpr size_t kSenders = 8;
    std::vector<std::thread> senders;
    std::atomic<int> failures{0};
    // Sender s takes the names s, s + 8, s + 16 and so on, so no name is sent twice and no index
    // has to be shared. With 1000 names each sender uploads 125, over a request of its own.
    for (size_t s = 0; s < kSenders; ++s)
        senders.emplace_back([&, s] {
            try {
                std::unique_ptr<S3Request> request = Request(bucketText);
                for (size_t i = s; i < names.size(); i += kSenders) request->UploadEmptyFile(names[i].c_str(), false);
            } catch (const KDException&) {
                // An exception that left the thread function would end the process, so it is
                // counted here instead. A sender stops at its first failure and leaves the rest of
                // its share unsent.
                ++failures;
            }
        });
    for (std::thread& sender : senders) sender.join();
    // ASSERT_EQ returns from this helper only, not from the calling test. A caller that depends on
    // the objects has to check for them itself, as the delete test does with CountObjects.
    ASSERT_EQ(failures.load(), 0);
}

// Counts the entries the listing hands to the callback, whatever their type. For a "bucket/folder"
// text the tests rely on the folder's exact name: "gone-sibling" must not count towards "gone".
int CountObjects(const std::string& bucketText) {
    int count = 0;
    Request(bucketText)
        ->GetObjectListCB(
            "",
            [](FoundObjectType, const char*, int64_t, int64_t, const char*, void* n) {
                // The callback captures nothing, so the counter travels through the void pointer
                // given as &count below.
                ++*static_cast<int*>(n);
                return true;
            },
            &count, nullptr, 0, nullptr);
    return count;
}

void WriteWithTime(KelvorDiskBase& disk, const std::string& path, const std::string& data, int64_t mtime) {
    CStr attributes;
    const std::string time = std::to_string(mtime);
    // The attributes are zero-terminated strings laid end to end, the name and then its value.
    // "mtime" takes 5 characters and its terminator, hence 6; a time such as 1600000000 adds 10
    // digits and a terminator, 17 bytes in all.
    attributes.CoreAddChars("mtime", 6);
    attributes.CoreAddChars(time.c_str(), unsigned(time.size()) + 1);
    StringBodySource source(data.data(), int64_t(data.size()));
    disk.WriteFile(path.c_str(), int64_t(data.size()), ReadStringBody, &source, false, false, &attributes, nullptr,
                   nullptr, 0, nullptr);
}

// Every file below path: path -> MD5 and "mtime".
void Files(KelvorDiskBase& disk, const std::string& path, std::map<std::string, std::string>& out) {
    // The list must be released through DeleteDirectoryList, so the pointer carries that function
    // as its deleter and also frees the list when the ASSERT below returns early.
    std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> list(disk.GetDirectoryListing(path.c_str(), nullptr),
                                                                  DeleteDirectoryList);
    ASSERT_TRUE(list) << path;
    for (DirectoryEntry* entry : list->Walk()) {
        // Folders are walked into but not recorded, so an empty folder leaves no trace in out, and
        // comparing two such maps says nothing about it.
        if (entry->isDirectory) {
            Files(disk, std::string(entry->path), out);
            continue;
        }
        ReadSink sink;
        sink.keep = false;
        disk.ReadFile(entry->path, SinkData, &sink, false, true, 0);
        // MD5 and modified time share one string, so a single comparison of two maps checks the
        // paths, the contents and the times of all files together.
        out[entry->path] =
            std::string(sink.md5.FinalizeHashHex().GetString()) + " " + std::to_string(entry->GetLocalModifiedTime(0));
    }
}

// The disk manager on the store: the test keys' account, a cache folder, an
// online check that answers as online says; signingHost as StoreManager takes it.
struct ManagerOnStore {
    ManagerOnStore(const std::string& cache, const std::string& ticket,
                   RemoteRequestSigner::SigningHostSource signingHost = nullptr) {
        // The stack is pointed at the store before the manager is built, so no request of the
        // manager can go to another endpoint.
        PointStackAtStore();
        // The reply is chosen at each call from the current value of online, so a test can cut the
        // network by changing that flag. The lambda keeps this, which is why the object must stay
        // where it was built.
        script->SetFallback([this](const HostCall&) {
            return online ? HostReply::Answer(200, "OK") : HostReply::Fail(xConnectFailed);
        });
        onlineCheck.IsOnlineNow();
        BucketManagerParts parts;
        parts.clock = clock;
        parts.onlineCheck = &onlineCheck;
        manager = std::make_unique<StoreManager>(clock, parts, nullptr, std::move(signingHost));
        auto config = std::make_unique<GlobalConfig>();
        config->cacheDirectory.Set(cache.c_str());
        config->loginTicket.Set(ticket.c_str());
        // The tests name an account to the manager by its access key alone, for example in
        // DeleteBucket and StartDisk. The secret that belongs to it is in this entry, so without
        // it those calls would have no key pair to sign with.
        config->amazonAccounts.PutRear(ConfigAmazonAccount::Create("local", Key().c_str(), Secret().c_str()));
        manager->SetConfig(std::move(config));
    }
    // The manager was given a pointer to onlineCheck and so has to go first. The recheck thread is
    // stopped next, while the script and the clock it uses still exist.
    ~ManagerOnStore() {
        manager.reset();
        onlineCheck.StopRecheckThread();
    }

    // Pauses between attempts cost little; the store sees real dates.
    std::shared_ptr<KDClock> clock = std::make_shared<KDScaledClock>(50);
    // The order of these members matters: the script is built from this clock, and onlineCheck
    // from both. Destruction runs the other way, so the users go before what they use.
    std::shared_ptr<KDFakeClock> onlineClock = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    std::shared_ptr<HostScript> script = std::make_shared<HostScript>(*onlineClock);
    std::atomic<bool> online{true};
    KelvorOnlineCheck onlineCheck{script->MakeHost(script), onlineClock};
    std::unique_ptr<StoreManager> manager;
};

}  // namespace

// Fixture for the tests that work with personal disks on the store. The manager is built with its
// settings but not started, so its tasks are only cleared away when a test calls Think, normally
// through TickUntilNoTasks. Settings and running disks are reached under the manager lock.
class SwiftManagerTest : public ::testing::Test {
protected:
    // The account's advanced bucket ("kd2-<hash>-us"), made when missing.
    std::string AdvancedBucket() {
        const CStr built = GetBucketNameForType("x", Key().c_str(), btAdv, blUS, atAmazonPersonal);
        std::string bucket = built.GetString();
        // The built name has the form "bucket/folder", and the part before the slash is the bucket
        // all advanced disks of this key share. For "x" that turns "kd2-<hash>-us/x" into
        // "kd2-<hash>-us".
        bucket = bucket.substr(0, bucket.find('/'));
        // Several tests call this for the same bucket, so creating one the account already owns
        // has to pass without an exception.
        Request("")->CreateAndSetBucket(bucket.c_str(), nullptr);
        return bucket;
    }
    // Starts a personal disk of bucketName and answers its id.
    int StartDisk(const std::string& bucketName, const char* password = "") {
        KAutoMutex guard(&manager_->GetManagerLock());
        // The raw pointer goes over to the configuration in AddBucketConfig, and nothing here
        // deletes it. The lock is held from before that call until the disk has started and its id
        // has been read.
        auto* disk = new BucketConfig;
        disk->bucketName.Set(bucketName.c_str());
        disk->accessKey.Set(Key().c_str());
        disk->accountType.Set(atAmazonPersonal);
        disk->encryptionKey.Set(password);
        disk->cacheCheckInterval.Set(-1);
        manager_->Config()->AddBucketConfig(disk);
        manager_->StartBucket(disk, false, false);
        return disk->bucketID.value;
    }
    // Answers null for an id that is not running, which tests use to see that a disk was stopped.
    // The lock is released on return, so the pointer may be used only while the test itself lets
    // the disk run.
    BucketManager* Running(int id) {
        KAutoMutex guard(&manager_->GetManagerLock());
        return manager_->GetBucketByID(id);
    }
    // Ticks until the manager's own tasks have ended and been removed.
    bool TickUntilNoTasks(std::chrono::seconds limit = std::chrono::seconds(240)) {
        return Eventually(
            [&] {
                // Think comes before the count, so a task that this tick removes already ends the
                // wait. The limit is needed because a task that never finishes would otherwise
                // hold the test for good.
                manager_->Think(clock_->WallTime());
                return manager_->GetManagerTasks().Count() == 0;
            },
            limit);
    }

    // Declared first, so the temporary folders are in place before store_ builds the manager and
    // are released after it is gone.
    TempSystemFolders folders_;
    KDTestTempDir dir_;
    ManagerOnStore store_{dir_.Path() + "/cache/", ""};
    // Borrowed from store_, as are the two references below. They are initialised in the order of
    // declaration and so must stay after it.
    StoreManager* const manager_ = store_.manager.get();
    const std::shared_ptr<KDClock>& clock_ = store_.clock;
    KelvorOnlineCheck& onlineCheck_ = store_.onlineCheck;
};

using AccountOpsSwiftTest = SwiftManagerTest;

TEST_F(AccountOpsSwiftTest, PersonalCreateBucketAnswersTheBuiltNameAndAnOwnedBucketCountsAsCreated) {
    const std::string name = Unique("created");
    const CStr built = GetBucketNameForType(name.c_str(), Key().c_str(), btAdv, blUS, atAmazonPersonal);
    // The second round asks for the bucket that the first one made. It has to give the same
    // configuration and not fail because the bucket exists.
    for (int round = 0; round < 2; ++round) {
        std::unique_ptr<BucketConfig> config =
            manager_->CreateBucket(btAdv, atAmazonPersonal, name.c_str(), 0, Key().c_str());
        ASSERT_TRUE(config);
        EXPECT_EQ(config->accountType.value, atAmazonPersonal);
        EXPECT_STREQ(config->accessKey.value.GetString(), Key().c_str());
        EXPECT_STREQ(config->bucketName.value.GetString(), built.GetString());
    }
    std::string bucket = built.GetString();
    // Only the part before the slash is a bucket on the store, so the folder is cut off before
    // asking.
    EXPECT_TRUE(Request("")->CheckBucketExists(bucket.substr(0, bucket.find('/')).c_str()));
}

// The local store takes only its own location: the request is read on a
// scripted stand-in instead.
TEST_F(AccountOpsSwiftTest, PersonalCreateBucketAsksForEUAtLocationOneAndForNoConstraintAtZero) {
    KDTestPeer scripted("scripted");
    scripted.Script(R"([{"method": "PUT", "responses": [{"status": 200, "times": -1}]}])");
    LoopbackEndpoints::Set(KDEndpoint::ExtraCaFile, scripted.CaFile());
    const std::string name = Unique("where");
    // An EU bucket is addressed by its host name, below a base the test CA
    // covers with a wildcard.
    for (const BucketLocation location : {blUS, blEU}) {
        LoopbackEndpoints::Set(KDEndpoint::S3BaseHost, (location == blEU ? "s3." : "") + scripted.Host());
        std::unique_ptr<BucketConfig> config =
            manager_->CreateBucket(btAdv, atAmazonPersonal, name.c_str(), location, Key().c_str());
        ASSERT_TRUE(config);
        const CStr built = GetBucketNameForType(name.c_str(), Key().c_str(), btAdv, location, atAmazonPersonal);
        EXPECT_STREQ(config->bucketName.value.GetString(), built.GetString());
    }
    // The endpoints are set for the whole process, so they go back to the store before the ASSERT
    // below can end the test.
    PointStackAtStore();
    const auto seen = scripted.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "PUT");
    // Location zero sends no body at all, which asks for the default region. Only the second
    // request, made with blEU, carries a constraint.
    EXPECT_EQ(seen[0].bodySize, 0);
    EXPECT_EQ(seen[1].method, "PUT");
    EXPECT_EQ(seen[1].body,
              "<CreateBucketConfiguration><LocationConstraint>EU</LocationConstraint></CreateBucketConfiguration>");
}

TEST_F(AccountOpsSwiftTest, CheckAmazonS3CredentialsAnswersForRightAndWrongKeys) {
    EXPECT_TRUE(manager_->CheckAmazonS3Credentials(Key().c_str(), Secret().c_str()));
    EXPECT_FALSE(manager_->CheckAmazonS3Credentials(Key().c_str(), "not the secret"));
}

TEST_F(AccountOpsSwiftTest, PasswordsOfADiskThatIsNotRunningAreCheckedAndChangedLeavingNoThreadOrDatabase) {
    const std::string name = AdvancedBucket() + "/" + Unique("pw");
    BucketConfig disk;
    disk.bucketName.Set(name.c_str());
    disk.accessKey.Set(Key().c_str());
    disk.accountType.Set(atAmazonPersonal);
    // Nothing is stored under this new name yet, so the empty old password is accepted and "first"
    // becomes the disk's password.
    ASSERT_TRUE(manager_->ChangeBucketPasswordOnDisconnected(Key().c_str(), Secret().c_str(), name.c_str(), "", "first",
                                                             false, nullptr, nullptr));
    EXPECT_TRUE(manager_->CheckBucketPassword(disk, "first"));
    // Both counts are taken after one check has already succeeded, so whatever the first check
    // opens and keeps is part of the baseline. Any rise after the wrong password is then due to
    // that failed check.
    const int threads = ProcSelfEntries("task");
    const int descriptors = ProcSelfEntries("fd");
    EXPECT_FALSE(manager_->CheckBucketPassword(disk, "wrong"));
    EXPECT_EQ(ProcSelfEntries("task"), threads);
    EXPECT_EQ(ProcSelfEntries("fd"), descriptors);
    // A wrong old password must be refused without changing anything. The next call proves it,
    // since it can change the password only if "first" still holds.
    EXPECT_FALSE(manager_->ChangeBucketPasswordOnDisconnected(Key().c_str(), Secret().c_str(), name.c_str(), "wrong",
                                                              "second", false, nullptr, nullptr));
    EXPECT_TRUE(manager_->ChangeBucketPasswordOnDisconnected(Key().c_str(), Secret().c_str(), name.c_str(), "first",
                                                             "second", false, nullptr, nullptr));
    EXPECT_TRUE(manager_->CheckBucketPassword(disk, "second"));
    EXPECT_FALSE(manager_->CheckBucketPassword(disk, "first"));
}

TEST_F(AccountOpsSwiftTest, WebAccessURLOfARunningDiskIsOnTheLoopbackHost) {
    const int id = StartDisk(AdvancedBucket() + "/" + Unique("web"));
    EXPECT_STREQ(manager_->GetWebAccessURLByBucketID(id).GetString(), "http://localhost:2667/");
    // An id with no running disk gives an empty text and not an exception.
    EXPECT_STREQ(manager_->GetWebAccessURLByBucketID(id + 1000).GetString(), "");
}

using DeleteTasksSwiftTest = SwiftManagerTest;

TEST_F(DeleteTasksSwiftTest, APersonalBucketIsDeletedObjectByObjectWithProgressUpToTheCountedTotal) {
    const std::string bucket = Unique("kd-delete");
    Request("")->CreateAndSetBucket(bucket.c_str(), nullptr);
    constexpr int kObjects = 1000;
    std::vector<std::string> names;
    // The names spread over seven folders, dir0 to dir6; object 13, for example, becomes
    // "dir6/o13" because 13 % 7 is 6. The deletion therefore has to reach below the top level of
    // the bucket.
    for (int i = 0; i < kObjects; ++i) names.push_back("dir" + std::to_string(i % 7) + "/o" + std::to_string(i));
    UploadEmptyObjects(bucket, names);
    ASSERT_EQ(CountObjects(bucket), kObjects);
    manager_->DeleteBucket(atAmazonPersonal, bucket.c_str(), Key().c_str());
    int64_t lastProgress = 0, maximum = 0;
    ASSERT_TRUE(Eventually(
        [&] {
            // The report is read before Think in each round. In the other order the tick could
            // remove the finished task before its last progress was seen.
            std::unique_ptr<OperationReport> report = manager_->GetActiveOperationReport(0);
            for (OperationReportEntry* row : report->Walk()) {
                if (row->opType != int32_t(OperationType::DeleteBucket)) continue;
                // Progress may stand still between two polls but must not go back, and it must not
                // pass the total that the same row reports.
                EXPECT_GE(row->totalProgress, lastProgress);
                EXPECT_LE(row->totalProgress, row->maxProgress);
                lastProgress = row->totalProgress;
                maximum = row->maxProgress;
            }
            manager_->Think(clock_->WallTime());
            return manager_->GetManagerTasks().Count() == 0;
        },
        std::chrono::seconds(240)));
    // maximum stays 0 when no poll finds a row of the deletion, so this also proves that the task
    // was reported while it ran.
    EXPECT_EQ(maximum, kObjects);
    EXPECT_FALSE(Request("")->CheckBucketExists(bucket.c_str()));
}

TEST_F(DeleteTasksSwiftTest, AFolderDiskIsDeletedWithoutItsSiblingFoldersOrTheSharedBucket) {
    const std::string bucket = AdvancedBucket();
    const std::string gone = Unique("gone"), kept = Unique("kept");
    std::unique_ptr<S3Request> maker = Request(bucket);
    for (int i = 0; i < 5; ++i) {
        maker->UploadEmptyFile((gone + "/o" + std::to_string(i)).c_str(), false);
        maker->UploadEmptyFile((kept + "/o" + std::to_string(i)).c_str(), false);
    }
    // This object's name begins with the folder's name but lies outside the folder. A deletion
    // that matched "gone" without the slash after it would take this object too.
    maker->UploadEmptyFile((gone + "-sibling").c_str(), false);
    manager_->DeleteBucket(atAmazonPersonal, (bucket + "/" + gone).c_str(), Key().c_str());
    ASSERT_TRUE(TickUntilNoTasks());
    EXPECT_EQ(CountObjects(bucket + "/" + gone), 0);
    EXPECT_EQ(CountObjects(bucket + "/" + kept), 5);
    EXPECT_TRUE(maker->CheckObjectExists((gone + "-sibling").c_str()));
    EXPECT_TRUE(Request("")->CheckBucketExists(bucket.c_str()));
}

// The store's connections reset for a while (listings and deletes): the task
// asks again after its pauses and deletes every object of the folder, and
// only those.
TEST_F(DeleteTasksSwiftTest, AFolderDiskIsDeletedWhollyAfterTheConnectionsResetForAWhile) {
    const std::string bucket = AdvancedBucket();
    const std::string gone = Unique("lossy"), kept = Unique("kept");
    std::unique_ptr<S3Request> maker = Request(bucket);
    // There are more objects than the eight resets for deletes, so the task meets both failing and
    // working deletes in one run.
    constexpr int kObjects = 20;
    for (int i = 0; i < kObjects; ++i) maker->UploadEmptyFile((gone + "/o" + std::to_string(i)).c_str(), false);
    for (int i = 0; i < 3; ++i) maker->UploadEmptyFile((kept + "/o" + std::to_string(i)).c_str(), false);
    maker->UploadEmptyFile((gone + "-sibling").c_str(), false);
    KDTestPeer relay("store_relay");
    // Every listing and delete is reset for a while, then the store answers.
    relay.Script(R"([{"method": "GET", "responses": [{"action": "reset", "times": 3}]},
                     {"method": "DELETE", "responses": [{"action": "reset", "times": 8}]}])");
    PointStackAtStore(relay.Host());
    manager_->DeleteBucket(atAmazonPersonal, (bucket + "/" + gone).c_str(), Key().c_str());
    ASSERT_TRUE(TickUntilNoTasks());
    // The checks below ask the store directly. They neither meet a reset nor add requests of their
    // own to those the relay has recorded.
    PointStackAtStore();
    EXPECT_EQ(CountObjects(bucket + "/" + gone), 0);
    EXPECT_EQ(CountObjects(bucket + "/" + kept), 3);
    EXPECT_TRUE(maker->CheckObjectExists((gone + "-sibling").c_str()));
    EXPECT_TRUE(Request("")->CheckBucketExists(bucket.c_str()));
    // A delete that was reset is sent again with the same path. The set therefore counts the
    // objects the task asked to delete and not its requests.
    std::set<std::string> deleted;
    for (const KDTestRecordedRequest& r : relay.Requests()) {
        if (r.method != "DELETE") continue;
        deleted.insert(r.path);
        // The slash after the folder's name makes this fail for a delete of "gone-sibling" as well
        // as for one in the kept folder.
        EXPECT_NE(r.path.find("/" + gone + "/o"), std::string::npos) << r.path;
    }
    EXPECT_EQ(deleted.size(), size_t(kObjects));
}

TEST_F(DeleteTasksSwiftTest, ABucketTheStoreRefusesToDeleteElevenTimesIsKeptAndTheTaskReportsTheFailure) {
    const std::string bucket = Unique("kd-refused");
    std::unique_ptr<S3Request> maker = Request("");
    maker->CreateAndSetBucket(bucket.c_str(), nullptr);
    // The request was made without a bucket, but CreateAndSetBucket has set the new one on it, so
    // these uploads go there.
    for (int i = 0; i < 3; ++i) maker->UploadEmptyFile(("o" + std::to_string(i)).c_str(), false);
    KDTestPeer relay("store_relay");
    // The rule names the path of the bucket alone. Deletes of its objects, such as "/bucket/o0",
    // do not match it and go through to the store, so the task gets as far as deleting the emptied
    // bucket.
    relay.Script(R"([{"method": "DELETE", "path": "/)" + bucket + R"(", "responses": [{"status": 409,
                      "body": "<Error><Code>BucketNotEmpty</Code></Error>", "times": -1}]}])");
    PointStackAtStore(relay.Host());
    ScopedHookRecorder log;
    manager_->DeleteBucket(atAmazonPersonal, bucket.c_str(), Key().c_str());
    ASSERT_EQ(manager_->GetManagerTasks().Count(), 1);
    auto* task = dynamic_cast<DeleteBucketTask*>(manager_->GetManagerTasks().GetFirst());
    ASSERT_NE(task, nullptr);
    // This wait does not call Think, because a tick could remove the ended task and leave the
    // pointer dangling before Failed is read. Only afterwards does TickUntilNoTasks clear it away.
    ASSERT_TRUE(Eventually([&] { return !task->IsActive(); }, std::chrono::seconds(120)));
    EXPECT_TRUE(task->Failed());
    ASSERT_TRUE(TickUntilNoTasks());
    PointStackAtStore();
    EXPECT_TRUE(Request("")->CheckBucketExists(bucket.c_str()));
    // Only the bucket itself survives: its three objects were deleted before the store refused.
    EXPECT_EQ(CountObjects(bucket), 0);
    int bucketDeletes = 0;
    for (const KDTestRecordedRequest& r : relay.Requests())
        bucketDeletes += r.method == "DELETE" && r.path == "/" + bucket;
    // The comparison with the full path counts each attempt on the bucket and leaves out the
    // deletes of its objects. However many attempts there are, the failure is reported only once,
    // as the next check shows.
    EXPECT_EQ(bucketDeletes, DeleteBucketTask::BucketDeleteAttempts);
    EXPECT_EQ(log.EventsWith("Error occurred while deleting online disk").size(), 1u);
}

// Fixture for upgrades: a legacy disk is filled and its files are recorded in before_, so that a
// test can compare them with what it reads from the new disk.
class UpgradeSwiftTest : public SwiftManagerTest {
protected:
    // A running legacy disk holding files in nested folders.
    int StartLegacyDisk(int files) {
        // A legacy disk has a bucket to itself, so this name has no folder part, unlike the
        // "bucket/folder" names of the advanced disks.
        legacy_ = "0123456789abcdef0123456789abcdef-" + Unique("legacy");
        Request("")->CreateAndSetBucket(legacy_.c_str(), nullptr);
        const int id = StartDisk(legacy_);
        KelvorDiskBase* disk = Running(id)->GetFormatDisk();
        for (int a = 0; a < 3; ++a) {
            disk->CreateDirectory(("/a" + std::to_string(a)).c_str(), 0);
            for (int b = 0; b < 2; ++b)
                disk->CreateDirectory(("/a" + std::to_string(a) + "/b" + std::to_string(b)).c_str(), 0);
        }
        // File i goes to folder a(i % 3)/b(i % 2), so six files in a row fill each of the six
        // inner folders once. File 4, for example, is "/a1/b0/f4". Contents and times differ from
        // file to file, so a mix-up between two files would show in the comparison.
        for (int i = 0; i < files; ++i) {
            const std::string path =
                "/a" + std::to_string(i % 3) + "/b" + std::to_string(i % 2) + "/f" + std::to_string(i);
            WriteWithTime(*disk, path, "content of file " + std::to_string(i * 7919), 1600000000 + i);
        }
        // The state is read back through the disk itself, so before_ holds the times and digests
        // as the legacy disk reports them.
        Files(*disk, "", before_);
        return id;
    }
    // Answers null when the settings have no disk of that name. The entry belongs to the
    // configuration and must not be deleted by the caller.
    BucketConfig* DiskNamed(const std::string& name) {
        KAutoMutex guard(&manager_->GetManagerLock());
        return manager_->Config()->GetBucketConfigByBucketName(name.c_str());
    }

    std::string legacy_;
    std::map<std::string, std::string> before_;
};

TEST_F(UpgradeSwiftTest, ALegacyDiskBecomesAnAdvancedDiskWithEveryFileAndTheOldBucketIsDeleted) {
    const int id = StartLegacyDisk(200);
    ASSERT_EQ(before_.size(), 200u);
    const std::string name = AdvancedBucket() + "/" + Unique("upgraded");
    manager_->UpgradeBucket(id, name.c_str(), true, "new password", false, true);
    // The old disk is stopped by the time UpgradeBucket returns, before any tick, so nothing can
    // be written to it while its files are copied.
    EXPECT_EQ(Running(id), nullptr);
    ASSERT_TRUE(TickUntilNoTasks());
    BucketConfig* upgraded = DiskNamed(name);
    ASSERT_NE(upgraded, nullptr);
    EXPECT_STREQ(upgraded->encryptionKey.value.GetString(), "new password");
    EXPECT_EQ(DiskNamed(legacy_), nullptr);
    // The manager is not started here: the added disk waits in the settings.
    std::unique_ptr<KelvorDiskBase> fresh = OnlineDiskStack::CreateFormatDisk(btAdv, clock_, &onlineCheck_);
    fresh->SetInitialConfiguration(upgraded, nullptr, nullptr);
    std::map<std::string, std::string> after;
    Files(*fresh, "", after);
    fresh->Shutdown();
    EXPECT_EQ(after, before_);
    EXPECT_FALSE(Request("")->CheckBucketExists(legacy_.c_str()));
}

TEST_F(UpgradeSwiftTest, WithConversionErrorsTheOldDiskIsKeptThoughItsDeletionWasAsked) {
    const int id = StartLegacyDisk(6);
    const std::string name = AdvancedBucket() + "/" + Unique("partial");
    // The store refuses for good to copy two of the files into the new disk.
    KDTestPeer relay("store_relay");
    // After the JSON escapes the pattern reads \.f[14]\.file$ and is matched against the source of
    // a copy. Of the six files f0 to f5 it hits only f1 and f4; other uploads do not carry that
    // header and pass.
    relay.Script(R"([{"method": "PUT", "headers": {"x-amz-copy-source": "\\.f[14]\\.file$"},
                      "responses": [{"status": 403, "body": "<Error><Code>AccessDenied</Code></Error>",
                                     "times": -1}]}])");
    PointStackAtStore(relay.Host());
    ScopedHookRecorder log;
    manager_->UpgradeBucket(id, name.c_str(), true, "pw", false, true);
    ASSERT_TRUE(TickUntilNoTasks());
    PointStackAtStore();
    const std::vector<RecordedException> kept =
        log.EventsWith("One or more errors occurred during the upgrade process");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].code, xUpgradeErrorsOccurred);
    EXPECT_TRUE(Request("")->CheckBucketExists(legacy_.c_str()));
    EXPECT_EQ(manager_->GetManagerTasks().Count(), 0);
    BucketConfig* upgraded = DiskNamed(name);
    ASSERT_NE(upgraded, nullptr);
    std::unique_ptr<KelvorDiskBase> fresh = OnlineDiskStack::CreateFormatDisk(btAdv, clock_, &onlineCheck_);
    fresh->SetInitialConfiguration(upgraded, nullptr, nullptr);
    std::map<std::string, std::string> after;
    Files(*fresh, "", after);
    fresh->Shutdown();
    std::map<std::string, std::string> expected = before_;
    // These are the two refused files: 1 gives a1 and b1, while 4 gives a1 and b0, as 4 % 3 is 1
    // and 4 % 2 is 0. The other four must have arrived unchanged.
    expected.erase("/a1/b1/f1");
    expected.erase("/a1/b0/f4");
    EXPECT_EQ(after, expected);
}

TEST_F(UpgradeSwiftTest, ANameThatIsNotAdvancedFailsAndTheOldDiskKeepsRunning) {
    const int id = StartLegacyDisk(2);
    const std::optional<KDException> e =
        CaughtException([&] { manager_->UpgradeBucket(id, Unique("plain").c_str(), true, "pw", false, true); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->code, xAssertFailed);
    // The name is checked before anything is stopped or queued, which is why the disk still runs
    // afterwards and no task exists.
    EXPECT_STREQ(e->message.GetString(), "bt == btAdv");
    EXPECT_NE(Running(id), nullptr);
    EXPECT_EQ(manager_->GetManagerTasks().Count(), 0);
}

TEST_F(UpgradeSwiftTest, WithoutHighSecurityTheNewDiskHasNoPassword) {
    const int id = StartLegacyDisk(3);
    const std::string name = AdvancedBucket() + "/" + Unique("open");
    // The third argument is the high-security choice. With false the given password is dropped, so
    // the new disk's key must be empty; the last argument leaves the old bucket alone.
    manager_->UpgradeBucket(id, name.c_str(), false, "ignored", true, false);
    ASSERT_TRUE(TickUntilNoTasks());
    BucketConfig* upgraded = DiskNamed(name);
    ASSERT_NE(upgraded, nullptr);
    EXPECT_TRUE(upgraded->encryptionKey.value.IsEmpty());
    // Not asked to delete: the old bucket stays.
    EXPECT_TRUE(Request("")->CheckBucketExists(legacy_.c_str()));
}

TEST_F(UpgradeSwiftTest, ACancelAfterTheSourceCheckAddsTheOldDiskBackAndSaves) {
    const int id = StartLegacyDisk(6);
    const std::string name = AdvancedBucket() + "/" + Unique("cancelled");
    manager_->UpgradeBucket(id, name.c_str(), true, "pw", false, true);
    ASSERT_EQ(manager_->GetManagerTasks().Count(), 1);
    // The task is cancelled before the first tick, through the id by which it appears among the
    // active operations.
    manager_->CancelActiveOperation(0, manager_->GetManagerTasks().GetFirst()->GetActivityOperationID());
    ASSERT_TRUE(TickUntilNoTasks());
    // The manager is not started here: the disk is back in the settings.
    EXPECT_NE(DiskNamed(legacy_), nullptr);
    EXPECT_EQ(DiskNamed(name), nullptr);
    // Nothing in this test saves the settings itself, so the file can exist only because the
    // manager wrote it in the course of the upgrade or its cancellation.
    const std::string settings = folders_.DataDir() + "kelvordiskserver-settings.xml";
    EXPECT_EQ(access(settings.c_str(), R_OK), 0);
}

TEST_F(UpgradeSwiftTest, StoppingTheServiceDuringTheUpgradeReturnsSoonAndLeavesALoadableSettingsFile) {
    const int id = StartLegacyDisk(12);
    // Saving first makes sure that a settings file exists whatever moment the shutdown interrupts.
    // The question is then whether the upgrade leaves it readable.
    manager_->SaveConfig(AllowUserInteraction);
    const std::string name = AdvancedBucket() + "/" + Unique("stopped");
    manager_->UpgradeBucket(id, name.c_str(), true, "pw", false, true);
    // Measured on the real steady clock and not on clock_, which is a scaled one, so the ten
    // seconds are true waiting time.
    const auto before = std::chrono::steady_clock::now();
    manager_->Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    BucketManagerParts parts;
    parts.clock = clock_;
    parts.onlineCheck = &onlineCheck_;
    // A second manager reads the same data folder, as a restarted service would.
    StoreManager reloaded(clock_, parts);
    EXPECT_TRUE(reloaded.LoadConfig("", false, ""));
}

// With the web-service stand-in: its records first, then the personal
// accounts' disks, advanced buckets expanded into their folders.
class BucketListSwiftTest : public WebServicesTest {
protected:
    void SetUp() override {
        WebServicesTest::SetUp();
        store_ = std::make_unique<ManagerOnStore>(dir_.Path() + "/cache/", StandInTicket());
        manager_ = store_->manager.get();
        KAutoMutex guard(&manager_->GetManagerLock());
        // This account has the same access key as "local" but a secret the store rejects, so
        // listing its buckets fails. It stands after the working account in the list.
        manager_->Config()->amazonAccounts.PutRear(
            ConfigAmazonAccount::Create("broken", Key().c_str(), "wrong secret"));
        extraSecrets_.push_back(Secret());
    }
    void TearDown() override {
        store_.reset();
        WebServicesTest::TearDown();
    }
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        FoundBucketListPtr list = manager_->GetBucketList();
        for (FoundBucketInfo* record : list->Walk()) {
            names.emplace_back(record->fileName.GetString());
            // Checked in each listing a test asks for: a record must never carry the account's
            // secret.
            EXPECT_TRUE(record->secretKey.IsEmpty()) << record->fileName.GetString();
        }
        return names;
    }
    static bool Has(const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    }
    // A folder disk of the account's advanced bucket ("bucket/folder"), made
    // with its root object.
    std::string FolderDisk(const std::string& stem) {
        const CStr built = GetBucketNameForType("x", Key().c_str(), btAdv, blUS, atAmazonPersonal);
        const std::string bucket = std::string(built.GetString()).substr(0, std::string(built.GetString()).find('/'));
        Request("")->CreateAndSetBucket(bucket.c_str(), nullptr);
        const std::string folder = Unique(stem);
        // The root object makes the folder show up as a disk when the bucket is expanded. It is
        // also the disk's only object, which the cancel test counts later.
        Request(bucket)->UploadEmptyFile((folder + "/0.dir").c_str(), false);
        return bucket + "/" + folder;
    }
    // Starts the deletion of disk while the network is down: its task waits.
    void DeleteWhileOffline(const std::string& disk) {
        store_->online = false;
        // Asking once makes the online check take in the new state before the task is created, so
        // the task does not start from an earlier good answer.
        store_->onlineCheck.IsOnlineNow();
        manager_->DeleteBucket(atAmazonPersonal, disk.c_str(), Key().c_str());
    }
    bool TickUntilNoTasks(std::chrono::seconds limit) {
        return Eventually(
            [&] {
                manager_->Think(store_->clock->WallTime());
                return manager_->GetManagerTasks().Count() == 0;
            },
            limit);
    }

    TempSystemFolders folders_;
    KDTestTempDir dir_;
    std::unique_ptr<ManagerOnStore> store_;
    StoreManager* manager_ = nullptr;  // store_'s
};

TEST_F(BucketListSwiftTest, WebRecordsThenFoldersOfAdvancedBucketsWithoutSecretsAndAFailingAccountSkipped) {
    const CStr built = GetBucketNameForType("x", Key().c_str(), btAdv, blUS, atAmazonPersonal);
    const std::string bucket = std::string(built.GetString()).substr(0, std::string(built.GetString()).find('/'));
    Request("")->CreateAndSetBucket(bucket.c_str(), nullptr);
    const std::string one = Unique("one"), two = Unique("two");
    std::unique_ptr<S3Request> maker = Request(bucket);
    maker->UploadEmptyFile((one + "/0.dir").c_str(), false);
    maker->UploadEmptyFile((two + "/0.dir").c_str(), false);
    const std::vector<std::string> names = Names();
    // The records at index 0 to 2 come from the web service, and the two folders made above add at
    // least two more. The ASSERT also guards the indexing below.
    ASSERT_GE(names.size(), 5u);
    EXPECT_EQ(names[0], "kd2-0123456789abcdef0123456789abcdef-us/photos");
    EXPECT_EQ(names[2], "ovkd2-us-music");
    EXPECT_TRUE(Has(names, bucket + "/" + one));
    EXPECT_TRUE(Has(names, bucket + "/" + two));
    // An advanced bucket is replaced by its folders and must not appear as a disk of its own.
    EXPECT_FALSE(Has(names, bucket));
    // The broken account lists the same buckets only once: it was skipped.
    EXPECT_EQ(std::count(names.begin(), names.end(), bucket + "/" + one), 1);
    FoundBucketListPtr list = manager_->GetBucketList();
    for (FoundBucketInfo* record : list->Walk()) {
        if (record->fileName != CStr((bucket + "/" + one).c_str())) continue;
        EXPECT_EQ(record->accountType, atAmazonPersonal);
        EXPECT_EQ(record->disabledFeatures, -9);
        EXPECT_EQ(record->access, 3);
        EXPECT_STREQ(record->accountNickname.GetString(), "local");
        EXPECT_FALSE(record->plusServer.IsEmpty());
    }
}

TEST_F(BucketListSwiftTest, ADiskWhoseDeletionRunsIsLeftOut) {
    const std::string going = FolderDisk("going");
    // Without this check the disk's absence later on would prove nothing, since it might never
    // have been listed.
    ASSERT_TRUE(Has(Names(), going));
    DeleteWhileOffline(going);
    // The network is down, so the folder's object is still on the store. The disk is missing from
    // the list because of the waiting task alone.
    EXPECT_FALSE(Has(Names(), going));
    store_->online = true;
    ASSERT_TRUE(TickUntilNoTasks(std::chrono::seconds(120)));
    EXPECT_FALSE(Has(Names(), going));
}

TEST_F(BucketListSwiftTest, ADiskWhoseDeletionIsCancelledIsListedAgainOnceTheTaskEnds) {
    const std::string staying = FolderDisk("staying");
    DeleteWhileOffline(staying);
    ASSERT_EQ(manager_->GetManagerTasks().Count(), 1);
    EXPECT_FALSE(Has(Names(), staying));
    manager_->CancelActiveOperation(0, manager_->GetManagerTasks().GetFirst()->GetActivityOperationID());
    ASSERT_TRUE(TickUntilNoTasks(std::chrono::seconds(60)));
    // The network comes back only after the task has ended, so the cancelled deletion had no
    // chance to remove anything. The root object is still there, which gives the count of 1.
    store_->online = true;
    EXPECT_TRUE(Has(Names(), staying));
    EXPECT_EQ(CountObjects(staying), 1);
}

TEST_F(BucketListSwiftTest, AManagedDiskIsCreatedThroughTheWebServiceIntoSettings) {
    std::unique_ptr<BucketConfig> config = manager_->CreateBucket(btAdvOV, atOrvane, "music2", 1, "");
    ASSERT_TRUE(config);
    EXPECT_STREQ(config->bucketName.value.GetString(), "music2");
    EXPECT_EQ(config->accountType.value, atOrvane);
    EXPECT_EQ(config->bucketDisabledFeatures.value, 4);
    EXPECT_STREQ(config->backendBucketID.value.GetString(), "99");
    // The new configuration belongs to the caller and has not been added to the manager's
    // settings, so it has no owner yet.
    EXPECT_EQ(config->owner, nullptr);
    const KDTestJson created = Calls()["calls"]["created"];
    ASSERT_EQ(created.Size(), 1u);
    // Location 1 in the call above reaches the web service as the text "eu".
    EXPECT_EQ(created[0]["location"].AsString(), "eu");
    // A name that could leave its folder never reaches the service.
    EXPECT_THROW(manager_->CreateBucket(btAdvOV, atOrvane, "../x", 0, ""), KDException);
    EXPECT_EQ(Calls()["calls"]["created"].Size(), 1u);
}

// The signing server hears of managed disks of the shared S3 account and of
// Google Storage; an Orvane disk needs no reload.
TEST_F(BucketListSwiftTest, TheSigningServerReloadsItsListAfterAManagedCreateOfTypesOneAndThreeOnly) {
    KDTestPeer signer("signer");
    // This replaces the manager that SetUp made, so manager_ has to be read again below. The
    // ticket is empty this time, so the manager has to log in to get one.
    store_ = std::make_unique<ManagerOnStore>(dir_.Path() + "/cache/", "",
                                              [host = signer.Host()](const char*) { return CStr(host.c_str()); });
    manager_ = store_->manager.get();
    {
        KAutoMutex guard(&manager_->GetManagerLock());
        manager_->Config()->loginAccount.userName.Set(kUser);
        manager_->Config()->loginAccount.password.Set(kPassword);
    }
    // The login hands the signer its ticket.
    manager_->KelvorDiskManager::Login(true);
    const struct {
        BucketAccountType type;
        const char* name;
        // The signer's count is a running total, so the Orvane disk repeats the 1 of the create
        // before it, and the Google disk raises it to 2.
        int reloads;  // after this create
    } cases[] = {{atSharedS3, "shared1", 1}, {atOrvane, "orvane1", 1}, {atGoogleStorage, "google1", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<BucketConfig> config = manager_->CreateBucket(btAdvOV, c.type, c.name, 0, "");
        ASSERT_TRUE(config);
        EXPECT_STREQ(config->bucketName.value.GetString(), c.name);
        EXPECT_EQ(signer.Control("GET", "/reloads")["reloads"].AsInt(), c.reloads);
    }
    // All three creates reached the web service, so the missing reload for the Orvane disk is not
    // due to a create that failed.
    EXPECT_EQ(Calls()["calls"]["created"].Size(), 3u);
}
