#pragma once
// OperationReport: a snapshot of running or queued operations for the
// management front end, sent over XML-RPC as a struct it writes and reads
// itself:
//   {"extraOperations": int, "extraSize": i8, "entries": [ {"opType": int,
//    "operationID": int, "path": string, "elapsedTime": int,
//    "totalProgress": i8, "maxProgress": i8}, ... ], "queueStatus": string}
// ("queueStatus" only while a queue has something to say of its state).
//
// Ownership: entries and their path copies live in the report's arena and go
// with the report; the list deletes nothing. The creator deletes the report.
// Thread safety: none; one thread builds and reads a report. Producers hold
// their own locks while they walk their operations.
// Failures: DeserializeFrom throws 88 "xNotSupported" (no "struct") and 10
// "xXMLParseFailed" (a member without "name" or "value", "entries" without
// array data, an item without "struct"); entries read before stay. Writing
// fails only on memory exhaustion (std::bad_alloc).

#include <cstdint>

#include "diskcore/OperationType.h"
#include "foundation/BlockAllocator.h"
#include "foundation/CStr.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorList.h"
#include "foundation/KelvorListLinks.h"
#include "xmlrpc/KXRSerializable.h"

struct OperationReportEntry : KelvorListLinks<OperationReportEntry> {
    int32_t opType = 0;         // OperationType
    int32_t operationID = 0;    // 0 when nothing runs (queued uploads)
    const char* path = "";      // copy in the report's arena
    int32_t elapsedTime = 0;    // seconds
    int64_t totalProgress = 0;  // done
    int64_t maxProgress = 0;    // expected
};

class OperationReport : public KelvorList<OperationReportEntry, KNullMutex, 0>, public KXRDirectlySerializable {
public:
    OperationReport();
    ~OperationReport() override;

    // Appends one entry; a null path becomes empty. Note the order: maximum,
    // then elapsed time, then progress.
    void AddEntry(OperationType type, int32_t operationID, const char* path, int64_t maxProgress, int32_t elapsedTime,
                  int64_t totalProgress);

    void SerializeTo(CStr& out) const override;
    // Appends the entries of a report sent in the same form.
    void DeserializeFrom(const KXMLElement* element) override;

    int32_t extraOperations = 0;  // operations left out of the entries
    int64_t extraSize = 0;        // their total size
    CStr queueStatus;             // the queue's state in words; empty: nothing to tell

private:
    void ReadEntry(const KXMLElement* entryStruct);

    BlockAllocator arena_;  // every entry and path copy
};
