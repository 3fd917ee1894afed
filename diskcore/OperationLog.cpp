/*
 * Keeps the entries of an operation log in memory and converts them from log lines and to and from
 * XML. AddLine parses a text line and LoadFromXML walks elements; both end in AddOperation, which
 * builds the entry in the arena and appends it to the list that SaveToXML walks from the front.
 * AppendOperationLine writes the line form straight to a string without touching a log, so its
 * field order must stay in step with the format string in AddLine.
 */
#include "diskcore/OperationLog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/KXMLElement.h"
#include "foundation/KXMLEscape.h"

namespace {

constexpr int kArenaBlock = 16384;

// A missing attribute gives 0. Otherwise the leading decimal digits count, so 12abc reads as 12
// and text without digits as 0.
int64_t NumberAttribute(const KXMLElement* element, const char* name) {
    const char* text = element->GetAttributeValue(name, nullptr);
    return text ? strtoll(text, nullptr, 10) : 0;
}

}  // namespace

OperationLog::OperationLog() : arena_(kArenaBlock) {}

// Entries live in the arena and own nothing else, so forgetting them is enough.
OperationLog::~OperationLog() { Clear(false); }

void OperationLog::AddOperation(int32_t opType, const char* bucket, const char* remotePath, int64_t fileSize,
                                int64_t amountTransferred, int64_t startTime, int32_t duration, const char* result,
                                const char* details) {
    // Bucket, result and details mostly repeat the line before: share its copy.
    const _OperationInfo* previous = GetLast();
    // Returning the earlier pointer is enough because the texts stay in the arena: a thousand
    // lines in a row with the result OK store that text once.
    auto shared = [&](const char* text, const char* before) -> const char* {
        if (!text) text = "";
        return before && strcmp(text, before) == 0 ? before : arena_.StrDup(text);
    };
    auto* info = new (arena_.Alloc(sizeof(_OperationInfo))) _OperationInfo;
    info->opType = opType;
    info->bucket = shared(bucket, previous ? previous->bucket : nullptr);
    info->remotePath = arena_.StrDup(remotePath ? remotePath : "");
    info->fileSize = fileSize;
    info->amountTransferred = amountTransferred;
    info->startTime = startTime;
    info->duration = duration;
    info->result = shared(result, previous ? previous->result : nullptr);
    info->details = shared(details, previous ? previous->details : nullptr);
    PutRear(info);
}

void OperationLog::SaveToXML(CStr& out) const {
    out += "<operationLog>";
    for (const _OperationInfo* info = GetFirst(); info; info = info->next[0]) {
        out.AppendFormat("<info opType='%d'", info->opType);
        AppendLogAttribute(out, "bucket", info->bucket);
        AppendLogAttribute(out, "remotePath", info->remotePath);
        out.AppendFormat(" fileSize='%ld' amountTransferred='%ld' startTime='%ld' duration='%d'", info->fileSize,
                         info->amountTransferred, info->startTime, info->duration);
        AppendLogAttribute(out, "result", info->result);
        AppendLogAttribute(out, "details", info->details);
        out += " />";
    }
    out += "</operationLog>";
}

// A null element leaves the log unchanged. Loading adds to the entries already there, and the
// element names of the children are not checked.
void OperationLog::LoadFromXML(const KXMLElement* element) {
    if (!element) return;
    for (const KXMLElement* child = element->GetFirstChild(); child; child = child->GetNextSibling()) {
        AddOperation(static_cast<int32_t>(NumberAttribute(child, "opType")), child->GetAttributeValue("bucket", ""),
                     child->GetAttributeValue("remotePath", ""), NumberAttribute(child, "fileSize"),
                     NumberAttribute(child, "amountTransferred"), NumberAttribute(child, "startTime"),
                     static_cast<int32_t>(NumberAttribute(child, "duration")), child->GetAttributeValue("result", ""),
                     child->GetAttributeValue("details", ""));
    }
}

bool OperationLog::AddLine(const char* line) {
    int opType = 0;
    int duration = 0;
    long fileSize = 0;
    long transferred = 0;
    unsigned long startTime = 0;
    char bucket[256];
    char path[1024];
    char result[256];
    char details[256];
    char rest[1024];
    // A %[ conversion fails on an empty field, which is why AppendLogText writes a blank for an
    // empty text when escaping. The widths leave one byte for the terminator. In
    // "1,b,p,10,10,1700000000,2,OK, ," the tenth conversion takes the final comma, so a line cut
    // off before it gives 9 and is rejected.
    int fields = sscanf(line, "%d,%255[^,],%1023[^,],%ld,%ld,%lu,%d,%255[^,],%255[^,]%1023[^\n]\n", &opType, bucket,
                        path, &fileSize, &transferred, &startTime, &duration, result, details, rest);
    if (fields != 10) return false;
    // This has to follow the split, or a comma inside a path would count as a separator.
    UnescapeLogText(path);
    UnescapeLogText(details);
    AddOperation(opType, bucket, path, fileSize, transferred, static_cast<int64_t>(startTime), duration, result,
                 details);
    return true;
}

void AppendLogAttribute(CStr& out, const char* name, const char* text) {
    out += ' ';
    out += name;
    out += "='";
    AppendXMLValue(out, text, strlen(text));
    out += '\'';
}

void AppendLogText(CStr& out, const char* text, bool escape) {
    if (!text) text = "";
    if (escape && !*text) {
        out += ' ';
        return;
    }
    const char* run = text;
    for (const char* p = text;; ++p) {
        char c = *p;
        // Ordinary characters only extend the run, which is then appended in one go. With escape,
        // "a,b" comes out as the run a, the escape, then the run b; the terminator flushes the
        // last run before the loop ends.
        if (c && c != '\r' && c != '\n' && !(escape && c == ',')) continue;
        if (p > run) out.CoreAddChars(run, static_cast<unsigned>(p - run));
        if (!c) break;
        out += c == ',' ? "&comma;" : " ";
        run = p + 1;
    }
}

void UnescapeLogText(char* text) {
    char* found = strstr(text, "&comma;");
    if (!found) return;
    // Each seven-byte escape shrinks to one byte, so the write position never overtakes the read
    // position and one pass in place is enough.
    char* to = found;
    for (const char* from = found; *from;) {
        if (strncmp(from, "&comma;", 7) == 0) {
            *to++ = ',';
            from += 7;
        } else {
            *to++ = *from++;
        }
    }
    *to = 0;
}

void AppendOperationLine(CStr& out, int32_t opType, const char* bucket, const char* path, int64_t fileSize,
                         int64_t transferred, int64_t startTime, int32_t duration, const char* result,
                         const char* details) {
    out.AppendFormat("%d,", opType);
    AppendLogText(out, bucket, true);
    out += ',';
    AppendLogText(out, path, true);
    out.AppendFormat(",%ld,%ld,%ld,%d,", fileSize, transferred, startTime, duration);
    AppendLogText(out, result, false);
    out += ',';
    AppendLogText(out, details, true);
    out += ",\n";
}
