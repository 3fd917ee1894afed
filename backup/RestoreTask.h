#pragma once
// RestoreTask: one file-by-file restore of an online disk, on its own thread.
// Its bucket manager keeps it in TaskList<RestoreTask> and the list's tick
// deletes it once it has ended. A task answers as one that has ended.

#include "backup/ManagerTask.h"
#include "foundation/KelvorListLinks.h"

class RestoreTask : public ManagerTask, public KelvorListLinks<RestoreTask> {
public:
    using KelvorListLinks<RestoreTask>::next;
    using KelvorListLinks<RestoreTask>::prev;

    void CancelCurrentOperation() override {}
    bool IsActive() override { return false; }
    void GetActiveOperation(OperationReport* report) override { (void)report; }
    int GetActivityOperationID() override { return 0; }
    void Shutdown() override {}
    int GetTaskType() override { return mttRestore; }
};
