// The task lists: ticking, shutting down idle or all tasks, a task whose
// Shutdown throws, the activity question, reports and cancel by operation id.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backup/TaskList.h"
#include "foundation/KDException.h"
#include "tests/support/shared/CaughtException.h"

namespace {

// What happened to the tasks of one test, in order ("think 1", "shutdown 2",
// "delete 2", "cancel 3").
using Journal = std::vector<std::string>;

// A task of its own list type, as the bucket managers' lists hold them.
class RecordedTask : public ManagerTask, public KelvorListLinks<RecordedTask> {
public:
    using KelvorListLinks<RecordedTask>::next;
    using KelvorListLinks<RecordedTask>::prev;

    // The task keeps only a reference to the journal and still writes to it from its destructor,
    // so the journal must outlive every task.
    RecordedTask(Journal& journal, int id, bool active) : journal_(journal), id_(id), active_(active) {}
    ~RecordedTask() override { Note("delete"); }

    void CancelCurrentOperation() override { Note("cancel"); }
    bool IsActive() override { return active_; }
    void GetActiveOperation(OperationReport*) override { Note("report"); }
    void GetPendingOperations(OperationReport*) override { Note("pending"); }
    // The id follows from the task's number: active task 2 answers 102. An idle task answers 0, so
    // no operation id used in these tests matches it.
    int GetActivityOperationID() override { return active_ ? 100 + id_ : 0; }
    // The note is written before the throw, so the journal shows the call even when it fails.
    void Shutdown() override {
        Note("shutdown");
        if (throwOnShutdown) KD_THROW_MSG(xFailed, "shutdown failed");
    }
    // The task goes idle inside the tick, so the list can see it as finished in the same walk.
    void Think(long) override {
        Note("think");
        if (finishOnThink) active_ = false;
    }
    int GetTaskType() override { return mttRestore; }

    bool throwOnShutdown = false;
    bool finishOnThink = false;

private:
    void Note(const char* what) { journal_.push_back(std::string(what) + " " + std::to_string(id_)); }

    Journal& journal_;
    int id_;
    bool active_;
};

class TaskListTest : public ::testing::Test {
protected:
    // Tasks a test left behind are shut down here, while journal_ is still alive to take their
    // last notes.
    ~TaskListTest() override { list_.ShutdownTasks(false); }

    // The list owns the task from here on. The returned pointer holds only until the list deletes
    // the task.
    RecordedTask* Add(int id, bool active) {
        auto* task = new RecordedTask(journal_, id, active);
        list_.PutRear(task);
        return task;
    }
    // Keeps the lines that begin with "delete" in journal order, so the tests can check deletions
    // without the "shutdown" lines around them.
    std::vector<std::string> Deleted() const {
        std::vector<std::string> deleted;
        for (const std::string& line : journal_)
            if (line.rfind("delete", 0) == 0) deleted.push_back(line);
        return deleted;
    }

    // Declared before list_ so that it is destroyed after it; tasks write to the journal while
    // they are being deleted.
    Journal journal_;
    TaskList<RecordedTask> list_{ditKeep};
};

TEST_F(TaskListTest, ShutdownOfIdleTasksKeepsTheActiveOnesAndAllDeletesEveryTask) {
    const struct {
        bool onlyIdle;
        std::vector<std::string> deleted;
        int left;
    } cases[] = {
        {true, {"delete 1", "delete 3"}, 1},
        {false, {"delete 1", "delete 2", "delete 3"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.onlyIdle);
        // The first case leaves active task 2 in the list. It is removed here, and its lines are
        // cleared next, so the second case starts with an empty list and journal.
        list_.ShutdownTasks(false);
        journal_.clear();
        Add(1, false);
        Add(2, true);
        Add(3, false);
        list_.ShutdownTasks(c.onlyIdle);
        EXPECT_EQ(Deleted(), c.deleted);
        EXPECT_EQ(list_.Count(), c.left);
    }
}

TEST_F(TaskListTest, AListThatDeletesIdleTasksDeletesAFinishedTaskOnItsNextThink) {
    TaskList<RecordedTask> restores(ditDeleteIdle);
    auto* running = new RecordedTask(journal_, 1, true);
    auto* finishing = new RecordedTask(journal_, 2, true);
    restores.PutRear(running);
    restores.PutRear(finishing);
    // Both tasks are active before and after this tick, so neither is deleted.
    restores.Think(1700000000);
    EXPECT_EQ(restores.Count(), 2);
    finishing->finishOnThink = true;
    // Task 2 enters this walk active, turns idle in its Think and is gone when the walk returns,
    // while task 1 stays.
    restores.Think(1700000001);
    EXPECT_EQ(restores.Count(), 1);
    EXPECT_EQ(restores.GetFirst(), running);
    EXPECT_EQ(Deleted(), std::vector<std::string>{"delete 2"});
    // Task 1 is still running, so it has to be shut down explicitly before the local list goes out
    // of scope.
    restores.ShutdownTasks(false);
}

TEST_F(TaskListTest, AListThatKeepsTasksOnlyTicksThem) {
    // Both tasks are idle from the start; under ditDeleteIdle a tick would remove them, so it is
    // the ditKeep mode that holds them here.
    Add(1, false);
    Add(2, false);
    list_.Think(1700000000);
    EXPECT_EQ(list_.Count(), 2);
    EXPECT_EQ(journal_, (Journal{"think 1", "think 2"}));
}

TEST_F(TaskListTest, ATaskWhoseShutdownThrowsIsStillDeletedAndTheFailurePassesOn) {
    Add(1, false)->throwOnShutdown = true;
    Add(2, false);
    EXPECT_EQ(ThrownBy([&] { list_.ShutdownTasks(false); }).message, "shutdown failed");
    // The walk ends at the throw: task 1 is deleted, but task 2 is not reached and stays for the
    // second call.
    EXPECT_EQ(Deleted(), std::vector<std::string>{"delete 1"});
    EXPECT_EQ(list_.Count(), 1);
    // The list's lock was released: another walk runs.
    list_.ShutdownTasks(false);
    EXPECT_EQ(list_.Count(), 0);
}

TEST_F(TaskListTest, CancelReachesOnlyTheTaskRunningThatOperation) {
    Add(1, true);
    Add(2, true);
    Add(3, false);
    // Tasks 1 and 2 answer to 101 and 102. Nothing answers to 999 or -1, so those cases must
    // return false and leave the journal empty.
    const struct {
        int operationID;
        bool accepted;
        Journal cancelled;
    } cases[] = {{102, true, {"cancel 2"}}, {101, true, {"cancel 1"}}, {999, false, {}}, {-1, false, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operationID);
        journal_.clear();
        EXPECT_EQ(list_.CancelActiveOperation(c.operationID), c.accepted);
        EXPECT_EQ(journal_, c.cancelled);
    }
}

TEST_F(TaskListTest, ActivityAndReportsWalkTheTasks) {
    EXPECT_FALSE(list_.IsActive());
    Add(1, false);
    EXPECT_FALSE(list_.IsActive());
    Add(2, true);
    EXPECT_TRUE(list_.IsActive());
    journal_.clear();
    // A null report is enough because RecordedTask never touches it. The idle task is asked as
    // well as the active one.
    list_.GetActiveOperationReport(nullptr);
    list_.GetPendingOperationReport(nullptr);
    EXPECT_EQ(journal_, (Journal{"report 1", "report 2", "pending 1", "pending 2"}));
}

// The manager's own list holds tasks of every kind through the base's links.
TEST_F(TaskListTest, TheManagersListHoldsTasksThroughTheirBase) {
    // The list knows its tasks only as ManagerTask, so deleting idle task 1 goes through the
    // base's virtual destructor. RecordedTask's own links play no part here.
    TaskList<ManagerTask> tasks(ditDeleteIdle);
    tasks.PutRear(new RecordedTask(journal_, 1, false));
    tasks.PutRear(new RecordedTask(journal_, 2, true));
    tasks.Think(1700000000);
    EXPECT_EQ(tasks.Count(), 1);
    EXPECT_EQ(tasks.GetFirst()->GetTaskType(), mttRestore);
    tasks.ShutdownTasks(false);
    EXPECT_EQ(tasks.Count(), 0);
}

}  // namespace
