#pragma once
// OperationLog: the lines of one operation log (daily or per backup run) as
// the front end reads them, with their XML form "<operationLog>" of "<info>"
// elements. Also the text form of one log line (written and read).
//
// Ownership: the log owns its entries; entries and their texts live in one
// arena of 16384-byte blocks, so loading a large log costs no allocation per
// line. Thread safety: none; one thread at a time. Failures: none (arena
// exhaustion throws std::bad_alloc).

#include <cstdint>

#include "diskcore/OperationType.h"
#include "foundation/BlockAllocator.h"
#include "foundation/CStr.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorList.h"
#include "foundation/KelvorListLinks.h"

class KXMLElement;

struct _OperationInfo : KelvorListLinks<_OperationInfo> {
    int32_t opType = 0;             // OperationType
    const char* bucket = "";        // the disk's bucket name
    const char* remotePath = "";    // path or object name, unescaped
    int64_t fileSize = 0;           // bytes
    int64_t amountTransferred = 0;  // bytes
    int64_t startTime = 0;          // seconds since 1970
    int32_t duration = 0;           // seconds
    const char* result = "";        // "OK" or the failure's code name
    const char* details = "";       // the failure's message, or empty
};

class OperationLog : public KelvorList<_OperationInfo, KNullMutex, 0> {
public:
    OperationLog();
    ~OperationLog() override;

    // Appends one entry; texts are copied (null reads as empty).
    void AddOperation(int32_t opType, const char* bucket, const char* remotePath, int64_t fileSize,
                      int64_t amountTransferred, int64_t startTime, int32_t duration, const char* result,
                      const char* details);
    // Appends "<operationLog>", one "<info .../>" per entry, "</operationLog>".
    void SaveToXML(CStr& out) const;
    // Adds one entry per child element (missing numbers 0, missing texts empty).
    void LoadFromXML(const KXMLElement* element);
    // Reads one line of a log file (at most 1023 characters, with or without
    // its line end); false, adding nothing, unless all ten fields are there.
    bool AddLine(const char* line);

private:
    BlockAllocator arena_;  // the entries and their texts
};

// Appends one log line: "%d,%s,%s,%ld,%ld,%ld,%d,%s,%s,\n". Bucket, path and
// details are escaped (empty as one blank, ',' as "&comma;"); a CR or LF in
// any text becomes a blank so the line stays one line.
void AppendOperationLine(CStr& out, int32_t opType, const char* bucket, const char* path, int64_t fileSize,
                         int64_t transferred, int64_t startTime, int32_t duration, const char* result,
                         const char* details);

// Appends text with CR and LF as blanks; with escape, an empty text is one
// blank and every ',' becomes "&comma;".
void AppendLogText(CStr& out, const char* text, bool escape);
// Appends " name='text'" with the text XML-encoded.
void AppendLogAttribute(CStr& out, const char* name, const char* text);
// Replaces every "&comma;" in place by ','.
void UnescapeLogText(char* text);
