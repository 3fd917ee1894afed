#pragma once
// TaskList<T>: the tasks of one kind (T is ManagerTask or a class derived
// from it), in the order they were added. It ticks them, reports on them,
// cancels their operations and shuts them down.
//
// Ownership: ShutdownTask and ShutdownTasks delete the tasks they take off;
// the destructor deletes nothing, so the owner calls ShutdownTasks(false)
// first. With DeleteIdleTasks 0, Think shuts down and deletes every task that
// is no longer active.
//
// Element links: the list uses T::next[0] and T::prev[0] of type T*. A task
// class with a list of its own type declares them:
//     class RestoreTask : public ManagerTask, public KelvorListLinks<RestoreTask> {
//         using KelvorListLinks<RestoreTask>::next; using KelvorListLinks<RestoreTask>::prev; ...
//
// Thread safety: every walk (Think, IsActive, the reports, the cancel and the
// shut-downs) holds the list's recursive lock for its whole run, so a task's
// Think, IsActive and Shutdown run with the list locked.
// Failures: what a task's operation throws passes on, the walk's lock
// released. A task whose Shutdown throws is still deleted before the failure
// passes on, so it is never left alive off the list.

#include <memory>

#include "backup/ManagerTask.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorList.h"

enum DeleteIdleTasks : int {
    ditDeleteIdle = 0,  // Think shuts down and deletes tasks that are no longer active
    ditKeep = 1,        // tasks stay until shut down explicitly
};

template <class T>
class TaskList : public KelvorList<T, KFastMutex, 0> {
public:
    explicit TaskList(DeleteIdleTasks deleteIdle) : deleteIdle_(deleteIdle) {}

    void Think(long now) {
        for (T* task : this->Walk()) task->Think(now);
        if (deleteIdle_ == ditDeleteIdle) ShutdownTasks(true);
    }

    // Every task, or with onlyIdle only those not active, is shut down and deleted.
    void ShutdownTasks(bool onlyIdle) {
        for (T* task : this->RemovalWalk())
            if (!onlyIdle || !task->IsActive()) ShutdownTask(task);
    }

    // Unlinks the task, shuts it down and deletes it, also when Shutdown throws.
    void ShutdownTask(T* task) {
        if (task == nullptr) return;
        this->Remove(task);
        const std::unique_ptr<T> owned(task);
        owned->Shutdown();
    }

    // True at the first active task.
    bool IsActive() const {
        for (T* task : this->Walk())
            if (task->IsActive()) return true;
        return false;
    }

    void GetActiveOperationReport(OperationReport* report) const {
        for (T* task : this->Walk()) task->GetActiveOperation(report);
    }
    void GetPendingOperationReport(OperationReport* report) const {
        for (T* task : this->Walk()) task->GetPendingOperations(report);
    }

    // The first task whose running operation has this id is asked to cancel
    // it; false when no task reports the id.
    bool CancelActiveOperation(int operationID) const {
        for (T* task : this->Walk()) {
            if (task->GetActivityOperationID() == operationID) {
                task->CancelCurrentOperation();
                return true;
            }
        }
        return false;
    }

    DeleteIdleTasks GetDeleteIdleTasks() const { return deleteIdle_; }

private:
    const DeleteIdleTasks deleteIdle_;  // what Think does with tasks no longer active
};
