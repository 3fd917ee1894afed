#pragma once
// The queue log an older client kept in a disk's cache folder
// ("2._-tmp.queuedoperations_-log.file"): its operations still pending.
//
// The log is text, records back to back:
//   "<first> <second>\n"        header of two decimal integers
//     first -1                  version record: the version becomes second
//                               (5 until one comes; 5 and 6 are known)
//     second -1                 completion record: the oldest operation of
//                               the log not yet completed is done
//     otherwise                 operation record of type second, followed by
//   "<path>\n<source path>\n<int>\n<int>\n<size>\n"   (the ints are unused)
//   "<attributes>\n"            version 6 only
// A path line beginning with '*' is empty; an attribute line "*" means none,
// any other has each 0x01 standing for a NUL (DecodeLegacyAttributeText).
//
// Completion records pair with operation records in log order, records of
// unknown types and other dropped ones included, so a completion never
// reaches past the log. Reading ends, keeping what came before, at a header
// that does not parse (end of file included), a record cut short (a last line
// without its '\n' counts as cut short), a line over 1023 bytes or an
// unknown version.
//
// Thread safety: stateless, any thread.
// Failures: 15 xFileOpenFailed "Legacy queue log read failed (%d): %s" when
// the file cannot be read (the caller keeps the log).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "diskcore/OperationType.h"
#include "foundation/CStr.h"

// One pending operation of the log.
struct LegacyQueueRecord {
    OperationType type = None;
    CStr path;                   // empty for ChkDsk
    CStr srcpath;                // copy source; "/.tmp/<n>.temp" names a write's data
    int64_t size = 0;            // bytes of a write
    CStr attributes;             // attribute text, NULs restored
    bool hasAttributes = false;  // an attribute line other than "*"
};

// Longest line of the log, without its '\n'.
constexpr size_t kMaxLegacyQueueLine = 1023;

// The attribute text of an attribute line (without its '\n'): empty for "*",
// else the line with every 0x01 turned into a NUL.
CStr DecodeLegacyAttributeText(const char* line, size_t length);

// The operations of the log on fd still pending, in log order. Records of
// unknown types, writes with a negative size and attribute sets without an
// attribute text are dropped (they still pair with completions).
std::vector<LegacyQueueRecord> ReadLegacyQueueLog(int fd);
