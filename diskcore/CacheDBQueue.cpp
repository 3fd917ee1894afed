// CacheDB: the write-behind queue's rows of queuedoperations.
#include <vector>

#include "diskcore/CacheDB.h"
#include "diskcore/CacheDBSupport.h"
#include "foundation/KDException.h"

// Loads, adds, changes and deletes the stored operations of the write-behind queue. Loading fills
// pool records and appends them to the caller's list in row order; on a KDException it takes the
// appended ones out again. Adding writes the new row id into the operation, and later deletes and
// attribute updates go by that id. InsertQueuedOperation takes no lock itself, so its caller must
// hold it, as AddQueuedOperation does.
void CacheDB::GetQueuedOperations(QueuedOperationList& list, QueuedOperationPool& pool) {
    Hold hold(*this);
    std::vector<QueuedOperation*> added;
    try {
        SqlStatement s(GetStatement(kSelectQueued));
        while (StepWithErrorHandling(s, "GetQueuedOperations") == 1) {
            QueuedOperation* op = pool.Get();
            op->next[0] = op->prev[0] = nullptr;
            op->operationid = s.GetInt64Column(0, 0);
            op->type = static_cast<OperationType>(s.GetIntColumn(1, 0));
            op->path = s.GetStringColumn(2, "");
            op->srcpath = s.GetStringColumn(3, "");
            op->filesize = s.GetInt64Column(4, 0);
            // Emptied first because the bytes are appended: a pool record may still carry old
            // ones, and a null column must leave none.
            op->attributes.Empty();
            if (const void* attributes = s.GetBlobPointer(5, nullptr))
                op->attributes.CoreAddChars(static_cast<const char*>(attributes),
                                            static_cast<unsigned>(s.GetBlobLength(5, 0)));
            op->attrset = s.GetIntColumn(6, 0) != 0;
            op->inProgress = false;
            list.PutRear(op);
            // Remembered so that a failure at a later row takes back this call's records and
            // spares those already in the list.
            added.push_back(op);
        }
    } catch (const KDException& e) {
        for (QueuedOperation* op : added) {
            list.Remove(op);
            pool.Release(op);
        }
        KD_RETHROW(e);
    }
}

int64_t CacheDB::AddQueuedOperation(QueuedOperation& operation) {
    Hold hold(*this);
    return InsertQueuedOperation(operation);
}

int64_t CacheDB::InsertQueuedOperation(QueuedOperation& operation) {
    SqlStatement s(GetStatement(kInsertQueued));
    s.Bind("@optype", static_cast<int>(operation.type));
    s.Bind("@path", operation.path.GetString());
    s.Bind("@srcpath", operation.srcpath.GetString());
    s.Bind("@filesize", operation.filesize);
    BindText(s, "@attributes", operation.attributes);
    s.Bind("@attrset", operation.attrset ? 1 : 0);
    StepWithErrorHandling(s, "AddQueuedOperation");
    // Read under the same hold as the insert, since another insert on this connection would
    // replace the value.
    operation.operationid = GetLastInsertedRowID();
    return operation.operationid;
}

void CacheDB::DeleteQueuedOperation(int64_t operationid) {
    Hold hold(*this);
    SqlStatement s(GetStatement(kDeleteQueued));
    s.Bind("@operationid", operationid);
    StepWithErrorHandling(s, "DeleteQueuedOperation");
}

void CacheDB::UpdateQueuedOperationAttributes(int64_t operationid, const CStr& attributes, bool attrset) {
    Hold hold(*this);
    SqlStatement s(GetStatement(kUpdateQueuedAttributes));
    BindText(s, "@attributes", attributes);
    s.Bind("@attrset", attrset ? 1 : 0);
    s.Bind("@operationid", operationid);
    StepWithErrorHandling(s, "UpdateQueuedOperationAttributes");
}
