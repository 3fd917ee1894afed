// The manager tasks that delete an online disk and a backup vault, on the
// in-memory store with a scripted online check: what they delete and what
// they leave, network loss, refusals, retries and stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diskcore/OperationReport.h"
#include "foundation/KDException.h"
#include "manager/DeleteBackupVaultTask.h"
#include "manager/DeleteBucketTask.h"
#include "network/KelvorOnlineCheck.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/formats/AdvDiskFixture.h"
#include "tests/support/shared/KDFakeClock.h"
#include "tests/support/shared/MemoryStorageRequest.h"
#include "tests/support/shared/ScriptedOnlineCheckHost.h"

namespace {

// Both delete tasks work in the background while the test thread polls until they are inactive,
// then compares their counters with the store's contents and call log. The bucket tests build a
// store inside the factory handed to the task and keep a plain pointer to it, so the fault hook
// must be set before Start. The vault tests share the store of their disk fixture and set hooks on
// it directly. An advancing fake clock lets retry pauses pass at once, while a blocking one holds
// the task in a pause until it is stopped.
constexpr const char* kVault = "0123456789abcdef0123456789abcdef";

// Stands for a store that answered with an error status. The bucket task ends when a listing is
// refused this way, but asks again after xConnectFailed, which counts as a lost network.
[[noreturn]] void Refuse(int status) {
    throw KDException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", "refused", status, "", "");
}

// The comparison yields 0 or 1 for each logged call. Setup calls are not included, because both
// fixtures clear the log after filling the store.
int CountVerb(const MemoryStorageRequest& store, const std::string& verb) {
    int count = 0;
    for (const auto& call : store.Log()) count += call.verb == verb;
    return count;
}

}  // namespace

// The task is declared last and therefore destroyed first, while the online check, the hook and
// the clocks it works with still exist. Tests steer it through online_, which decides the answers
// of the scripted host, and hook_, which sees the store calls and may throw in their place.
class DeleteBucketTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The reply is chosen at the time of each call, so changing online_ switches the network
        // under a running task. The flag is atomic because the check may read it from another
        // thread.
        script_->SetFallback([this](const HostCall&) {
            return online_ ? HostReply::Answer(200, "OK") : HostReply::Fail(xConnectFailed);
        });
        // One check up front gives the task a known online state to start from.
        onlineCheck_.IsOnlineNow();
    }
    void TearDown() override {
        // The task goes first because it still uses the online check, whose recheck thread is
        // stopped after it.
        if (task_) task_->Shutdown();
        onlineCheck_.StopRecheckThread();
    }

    // A task over a store holding bucket "b" with the given objects.
    void Start(const char* bucketText, std::vector<std::string> names, std::shared_ptr<KDClock> clock = nullptr) {
        // The names are captured by value because the factory belongs to the task and may be
        // called after the caller's vector is gone.
        task_ = std::make_unique<DeleteBucketTask>(
            DeleteBucketTask::Parts{clock ? clock : clock_, &onlineCheck_, [this, names] {
                                        auto store = std::make_unique<MemoryStorageRequest>();
                                        store->CreateAndSetBucket("b", nullptr);
                                        for (const auto& name : names) store->PutObject(name, "data");
                                        // Small pages force listings to continue: 20 names take
                                        // three pages of 7, 7 and 6.
                                        store->SetPageSize(7);
                                        store->ClearLog();
                                        // The hook is installed after filling the store, so
                                        // creating the bucket and its objects can neither trip a
                                        // fault nor advance a hook's counter.
                                        if (hook_) store->SetHook(hook_);
                                        store_ = store.get();
                                        return store;
                                    }});
        task_->DeleteBucket("AK", "SK", bucketText, nullptr);
    }
    void WaitForEnd() {
        // A timeout ends only this helper; the test body goes on to its own checks.
        ASSERT_TRUE(Eventually([&] { return !task_->IsActive(); }));
    }
    // Starting at 1000 keeps the numbers equally wide, so text order matches numeric order and
    // file1003 is the fourth name.
    static std::vector<std::string> Names(const char* prefix, int count) {
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) names.push_back(prefix + std::to_string(1000 + i));
        return names;
    }
    // Store contents under bucket "b", whole.
    size_t ObjectsInBucket() {
        // This changes the store's current bucket, so call it only once the task has ended.
        store_->SetBucket("b", true);
        return store_->ObjectCount();
    }

    std::shared_ptr<KDFakeClock> clock_ = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    std::shared_ptr<HostScript> script_ = std::make_shared<HostScript>(*clock_);
    std::atomic<bool> online_{true};
    KelvorOnlineCheck onlineCheck_{script_->MakeHost(script_), clock_};
    std::function<void(const MemoryStorageRequest::Call&)> hook_;
    MemoryStorageRequest* store_ = nullptr;  // owned by the task
    std::unique_ptr<DeleteBucketTask> task_;
};

TEST_F(DeleteBucketTaskTest, DeletesEveryObjectThenTheBucketCountingUpToTheCountedTotal) {
    // Fifty names fill seven pages of 7 and leave one on an eighth, so both passes must follow the
    // listing to its end.
    Start("b", Names("dir/file", 50));
    WaitForEnd();
    EXPECT_TRUE(task_->Completed());
    EXPECT_FALSE(task_->Failed());
    EXPECT_EQ(task_->GetObjectsCounted(), 50);
    EXPECT_EQ(task_->GetObjectsDeleted(), 50);
    EXPECT_EQ(CountVerb(*store_, "DELETE"), 50);
    EXPECT_FALSE(store_->CheckBucketExists("b"));
    EXPECT_EQ(task_->GetTaskType(), mttDeleteBucket);
}

TEST_F(DeleteBucketTaskTest, AnEmptyBucketIsDeletedAtOnce) {
    Start("b", {});
    WaitForEnd();
    EXPECT_TRUE(task_->Completed());
    EXPECT_EQ(task_->GetObjectsCounted(), 0);
    EXPECT_EQ(CountVerb(*store_, "DELETE"), 0);
    EXPECT_EQ(CountVerb(*store_, "RMBUCKET"), 1);
    EXPECT_FALSE(store_->CheckBucketExists("b"));
}

TEST_F(DeleteBucketTaskTest, AFolderDiskDeletesOnlyItsFolderAndKeepsTheSharedBucket) {
    std::vector<std::string> names = Names("f/x", 10);
    // These are near misses for the folder f: names that merely begin with the same letter, the
    // same folder deeper down, and an object named exactly like the folder. A prefix match without
    // the slash would take three of the four.
    for (const auto& sibling : {"f2/x", "fa", "g/f/x", "f"}) names.push_back(sibling);
    Start("b/f", names);
    WaitForEnd();
    EXPECT_TRUE(task_->Completed());
    EXPECT_EQ(task_->GetObjectsDeleted(), 10);
    EXPECT_EQ(CountVerb(*store_, "RMBUCKET"), 0);
    // Of the 14 objects stored, the 10 under f/ are gone and the 4 siblings remain.
    EXPECT_EQ(ObjectsInBucket(), 4u);
    for (const auto& sibling : {"f2/x", "fa", "g/f/x", "f"}) EXPECT_TRUE(store_->HasObject(sibling)) << sibling;
}

TEST_F(DeleteBucketTaskTest, NamesThatCouldReachOtherObjectsAreRefusedBeforeAnyRequest) {
    for (const std::string& name : std::vector<std::string>{"", "/b", "b/..", "b/./x", "b//x", std::string(300, 'a')}) {
        // The factory itself reports a failure, so a name must be refused before the task even
        // asks for a store.
        DeleteBucketTask task(DeleteBucketTask::Parts{clock_, &onlineCheck_, [] {
                                                          ADD_FAILURE() << "no request expected";
                                                          return std::make_unique<MemoryStorageRequest>();
                                                      }});
        EXPECT_THROW(task.DeleteBucket("AK", "SK", name.c_str(), nullptr), KDException) << name;
        EXPECT_FALSE(task.IsActive());
    }
}

TEST_F(DeleteBucketTaskTest, WhileOfflineNothingIsCountedOrDeletedAndItResumesWhenTheCheckPasses) {
    online_ = false;
    // Checking again makes the offline state known before the task starts; otherwise it could
    // begin on the earlier online result.
    onlineCheck_.IsOnlineNow();
    Start("b", Names("file", 20));
    // Several host calls show that the check is being repeated, so the zeros below mean waiting
    // and not merely a slow start.
    ASSERT_TRUE(Eventually([&] { return script_->CallCount() > 5; }));
    EXPECT_EQ(task_->GetObjectsCounted(), 0);
    EXPECT_EQ(task_->GetObjectsDeleted(), 0);
    EXPECT_EQ(CountVerb(*store_, "DELETE"), 0);
    OperationReport report;
    task_->GetActiveOperation(&report);
    // A waiting task still has its row in the report, with both progress values at zero.
    ASSERT_EQ(report.Count(), 1);
    EXPECT_EQ(report.GetFirst()->totalProgress, 0);
    EXPECT_EQ(report.GetFirst()->maxProgress, 0);
    online_ = true;
    WaitForEnd();
    EXPECT_TRUE(task_->Completed());
    EXPECT_EQ(task_->GetObjectsDeleted(), 20);
}

TEST_F(DeleteBucketTaskTest, ABucketRefusedElevenTimesEndsTheTaskWithAFailure) {
    hook_ = [](const MemoryStorageRequest::Call& call) {
        // Only removing the bucket is refused, so the objects are deleted normally and the failed
        // task leaves an empty bucket behind. The pauses add up to 55 seconds, which the advancing
        // clock passes without real waiting.
        if (call.verb == "RMBUCKET") Refuse(409);
    };
    Start("b", Names("file", 3));
    WaitForEnd();
    EXPECT_TRUE(task_->Failed());
    EXPECT_FALSE(task_->Completed());
    EXPECT_EQ(CountVerb(*store_, "RMBUCKET"), DeleteBucketTask::BucketDeleteAttempts);
    // The pauses before the second to eleventh try: 1 + 2 + ... + 10 seconds.
    EXPECT_EQ(ObjectsInBucket(), 0u);
}

TEST_F(DeleteBucketTaskTest, AListingRefusedInTheDeletingPassEndsTheTaskAndDeletesNothing) {
    // The counter is shared with the hook by value because the task may still call the hook after
    // the test body's locals are gone, up to the shutdown in TearDown.
    auto lists = std::make_shared<std::atomic<int>>(0);
    hook_ = [lists](const MemoryStorageRequest::Call& call) {
        // The verb is tested first, so only listings raise the counter. Listings 1 to 3 finish the
        // count of 20; the fourth opens the deleting pass and is refused before any object is
        // touched.
        if (call.verb == "LIST" && ++*lists > 3) Refuse(500);
    };
    Start("b", Names("file", 20));  // three pages to count
    WaitForEnd();
    EXPECT_TRUE(task_->Failed());
    EXPECT_EQ(task_->GetObjectsCounted(), 20);
    EXPECT_EQ(CountVerb(*store_, "DELETE"), 0);
    EXPECT_EQ(CountVerb(*store_, "RMBUCKET"), 0);
    EXPECT_EQ(ObjectsInBucket(), 20u);
}

TEST_F(DeleteBucketTaskTest, AListingPageLostWithTheNetworkIsAskedAgainFromWhereItBegan) {
    // Twenty names in pages of seven: listings 1 to 3 count, 4 on delete.
    for (const int lost : {2, 5}) {
        auto lists = std::make_shared<std::atomic<int>>(0);
        hook_ = [lists, lost](const MemoryStorageRequest::Call& call) {
            // Equality makes the fault strike once, so the repeated listing succeeds. With the
            // second page lost, 7 names are already counted; starting over without a reset would
            // end at 27 instead of 20.
            if (call.verb == "LIST" && ++*lists == lost)
                throw KDException(xConnectFailed, __FILE__, __LINE__, "", "xConnectFailed", nullptr);
        };
        // Each round replaces the task and its store. The hook has to be assigned before this
        // call, because the factory hands it to the new store.
        Start("b", Names("file", 20));
        WaitForEnd();
        EXPECT_TRUE(task_->Completed()) << lost;
        EXPECT_EQ(task_->GetObjectsCounted(), 20) << lost;
        EXPECT_EQ(task_->GetObjectsDeleted(), 20) << lost;
        EXPECT_FALSE(store_->CheckBucketExists("b")) << lost;
    }
}

TEST_F(DeleteBucketTaskTest, AStopEndsTheRetriesOfAFailingObjectAtOnce) {
    auto blocking = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Block);
    hook_ = [](const MemoryStorageRequest::Call& call) {
        if (call.verb == "DELETE") Refuse(500);
    };
    Start("b", Names("file", 2), blocking);
    // A sleeper on the blocking clock means that a delete was refused and the task is now in the
    // pause before its next try.
    ASSERT_TRUE(blocking->WaitForSleepers(1));
    const auto before = std::chrono::steady_clock::now();
    task_->Shutdown();
    // This is measured on the real clock, since the fake one stands still. The bound is generous
    // and only has to tell a prompt stop from a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_FALSE(task_->IsActive());
    // Being stopped is not a failure, and the task has not gone on to remove the bucket either.
    EXPECT_FALSE(task_->Failed());
    EXPECT_TRUE(store_->CheckBucketExists("b"));
}

TEST_F(DeleteBucketTaskTest, TheProgressRowCountsDeletedObjectsOfTheCountedTotal) {
    auto release = std::make_shared<std::atomic<bool>>(false);
    hook_ = [release](const MemoryStorageRequest::Call& call) {
        // Holding the fourth of eight deletions freezes the task with exactly three done, so the
        // report can be read without racing against further progress.
        if (call.verb == "DELETE" && call.name == "file1003")
            while (!*release) std::this_thread::yield();
    };
    Start("b", Names("file", 8));
    ASSERT_TRUE(Eventually([&] { return task_->GetObjectsDeleted() == 3; }));
    OperationReport report;
    task_->GetActiveOperation(&report);
    ASSERT_EQ(report.Count(), 1);
    const OperationReportEntry* row = report.GetFirst();
    EXPECT_EQ(row->opType, int32_t(OperationType::DeleteBucket));
    EXPECT_EQ(row->operationID, task_->GetActivityOperationID());
    EXPECT_STREQ(row->path, "b");
    EXPECT_EQ(row->totalProgress, 3);
    EXPECT_EQ(row->maxProgress, 8);
    *release = true;
    WaitForEnd();
    EXPECT_EQ(task_->GetObjectsDeleted(), 8);
}

// Every test starts with one vault made of an info record and a chunk, written through the real
// disk code. Clearing the log afterwards lets a test demand that the task made no store call at
// all.
class DeleteBackupVaultTaskTest : public AdvDiskFixture {
protected:
    void SetUp() override {
        Disk().WriteBackupInfo(kVault, "cfg", "machine", "host", 0, "", "", "");
        StringSource chunk{"abcd"};
        Disk().WriteChunkFile(kVault, 1, 4, StringSource::Get, &chunk, 0);
        store.ClearLog();
    }
    bool VaultGone() {
        // The guid is searched for anywhere in the object name, so a leftover of either the info
        // record or the chunk counts as a vault still present.
        for (const auto& name : Objects())
            if (name.find(kVault) != std::string::npos) return false;
        return true;
    }
    std::unique_ptr<DeleteBackupVaultTask> Run(const char* guid) {
        auto task = std::make_unique<DeleteBackupVaultTask>(&Disk(), guid, pauses);
        task->Start();
        // An ASSERT cannot be used in a function that returns a value, so a timeout is recorded
        // and the task is still handed back for its counters to be read.
        EXPECT_TRUE(Eventually([&] { return !task->IsActive(); }));
        return task;
    }

    std::shared_ptr<KDFakeClock> pauses = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
};

TEST_F(DeleteBackupVaultTaskTest, AStoreFailingTwiceThenSucceedingDeletesTheVaultOnTheThirdTry) {
    auto failures = std::make_shared<std::atomic<int>>(0);
    store.SetHook([failures](const MemoryStorageRequest::Call& call) {
        // Each refused listing ends one try, so tries 1 and 2 fail and the third runs through.
        if (call.verb == "LIST" && ++*failures <= 2) Refuse(503);
    });
    auto task = Run(kVault);
    // The hook is removed before the store is inspected, so the checks themselves cannot run into
    // it.
    store.ClearFaults();
    EXPECT_TRUE(task->Deleted());
    EXPECT_EQ(task->Attempts(), 3);
    EXPECT_TRUE(VaultGone());
}

TEST_F(DeleteBackupVaultTaskTest, ACancelWithOperationAbortedIsNotTriedAgain) {
    store.SetHook([](const MemoryStorageRequest::Call&) {
        // The hook would fail every call, yet one attempt is expected: this code means a cancel,
        // whereas a refusal with a status is tried again.
        throw KDException(xOperationAborted, __FILE__, __LINE__, "", "xOperationAborted", nullptr);
    });
    auto task = Run(kVault);
    store.ClearFaults();
    EXPECT_FALSE(task->Deleted());
    EXPECT_EQ(task->Attempts(), 1);
}

TEST_F(DeleteBackupVaultTaskTest, AnInvalidGUIDDeletesNothing) {
    // The last guid has the right length of 32 and fails only on its final g, which is no hex
    // digit, so checking the length alone would not be enough.
    for (const char* guid : {"", "NAMES", "../0123456789abcdef0123456789abcd", "0123456789abcdef0123456789abcdeg"}) {
        auto task = Run(guid);
        EXPECT_FALSE(task->Deleted()) << guid;
        // Zero attempts means that the guid is rejected before the first try, not after a failed
        // one.
        EXPECT_EQ(task->Attempts(), 0) << guid;
    }
    EXPECT_TRUE(store.Log().empty());
    EXPECT_FALSE(VaultGone());
}

TEST_F(DeleteBackupVaultTaskTest, AStopEndsThePausesBetweenTries) {
    auto blocking = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Block);
    store.SetHook([](const MemoryStorageRequest::Call&) { Refuse(503); });
    // This task is built directly, not through Run, because it needs the blocking clock and would
    // never become inactive by itself.
    DeleteBackupVaultTask task(&Disk(), kVault, blocking);
    task.Start();
    ASSERT_TRUE(blocking->WaitForSleepers(1));
    const auto before = std::chrono::steady_clock::now();
    task.Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    // The stop arrives in the pause after the first try, and no second one may begin on the way
    // out.
    EXPECT_EQ(task.Attempts(), 1);
    store.ClearFaults();
}
