/*
 * Converts a list of operation entries to an XML-RPC struct and back. SerializeTo walks the list
 * in order and writes the entries together with the totals. DeserializeFrom picks members by name
 * and passes each array item to ReadEntry, which gathers the fields before it calls AddEntry,
 * where the entry is created and linked. The member names are spelled out in both the writing and
 * the reading code, so a renamed one must change in both.
 */
#include "diskcore/OperationReport.h"

#include <cstring>
#include <new>

#include "foundation/KDException.h"
#include "foundation/KXMLElement.h"
#include "xmlrpc/KXRSerializer.h"

namespace {

constexpr int arenaBlockSize = 4000;

// A member's "name" and "value" children; code 10 when either is missing.
struct Member {
    const char* name;
    const KXMLElement* value;
};

// Checking both children here lets the callers use the value without a null test of their own.
Member ReadMember(const KXMLElement* member) {
    const KXMLElement* name = member->GetChildByName("name");
    const KXMLElement* value = member->GetChildByName("value");
    if (!name || !value) KD_THROW_MSG(xXMLParseFailed, "");
    return {name->GetData(), value};
}

bool Is(const Member& m, const char* name) { return strcmp(m.name, name) == 0; }

}  // namespace

OperationReport::OperationReport() : arena_(arenaBlockSize) {}

// The entries are arena memory: forget them, the arena frees them.
OperationReport::~OperationReport() { Clear(false); }

void OperationReport::AddEntry(OperationType type, int32_t operationID, const char* path, int64_t maxProgress,
                               int32_t elapsedTime, int64_t totalProgress) {
    void* memory = arena_.Alloc(sizeof(OperationReportEntry));
    const char* copy = arena_.StrDup(path ? path : "");
    // Both allocations are checked before the entry is built and linked, so a failure leaves the
    // list as it was.
    if (!memory || !copy) throw std::bad_alloc();
    auto* entry = new (memory) OperationReportEntry;
    entry->opType = type;
    entry->operationID = operationID;
    entry->path = copy;
    entry->elapsedTime = elapsedTime;
    entry->totalProgress = totalProgress;
    entry->maxProgress = maxProgress;
    PutRear(entry);
}

void OperationReport::SerializeTo(CStr& out) const {
    KXRSerializer s(out);
    s.StructStart();
    s.StructMember("extraOperations", static_cast<int>(extraOperations));
    s.StructMember("extraSize", extraSize);
    s.StructStartMember("entries");
    s.ArrayStart();
    for (const OperationReportEntry* e = GetFirst(); e; e = e->next[0]) {
        // Each array item is a value that holds a struct, the nesting DeserializeFrom relies on
        // when it looks for "struct" under an item.
        s.ValueStart();
        s.StructStart();
        s.StructMember("opType", static_cast<int>(e->opType));
        s.StructMember("operationID", static_cast<int>(e->operationID));
        s.StructMember("path", e->path);
        s.StructMember("elapsedTime", static_cast<int>(e->elapsedTime));
        s.StructMember("totalProgress", e->totalProgress);
        s.StructMember("maxProgress", e->maxProgress);
        s.StructEnd();
        s.ValueEnd();
    }
    s.ArrayEnd();
    s.StructEndMember();
    // When this member is left out, a reading report keeps the queueStatus it already had.
    if (queueStatus.NotEmpty()) s.StructMember("queueStatus", queueStatus.GetString());
    s.StructEnd();
}

void OperationReport::DeserializeFrom(const KXMLElement* element) {
    const KXMLElement* body = element ? element->GetChildByName("struct") : nullptr;
    if (!body) KD_THROW_MSG(xNotSupported, "");
    // Members may come in any order, and unknown names are skipped as long as they have a name and
    // a value. The plain fields are overwritten, while entries are added to those already in the
    // list.
    for (const KXMLElement* child = body->GetFirstChild(); child; child = child->GetNextSibling()) {
        const Member m = ReadMember(child);
        if (Is(m, "extraOperations")) {
            extraOperations = DeserializeInt(m.value);
        } else if (Is(m, "extraSize")) {
            extraSize = DeserializeInt64(m.value);
        } else if (Is(m, "queueStatus")) {
            queueStatus = DeserializeString(m.value);
        } else if (Is(m, "entries")) {
            const KXMLElement* data = MoveToArrayData(m.value);
            if (!data) KD_THROW_MSG(xXMLParseFailed, "");
            for (const KXMLElement* item = data->GetFirstChild(); item; item = item->GetNextSibling()) {
                const KXMLElement* entryStruct = item->GetChildByName("struct");
                if (!entryStruct) KD_THROW_MSG(xXMLParseFailed, "");
                ReadEntry(entryStruct);
            }
        }
    }
}

void OperationReport::ReadEntry(const KXMLElement* entryStruct) {
    // These defaults stand for absent members: an item with only opType 1 becomes an entry with ID
    // 0, an empty path and zero progress. A repeated member replaces the earlier value.
    int32_t type = 0;
    int32_t id = 0;
    CStr path;
    int32_t elapsed = 0;
    int64_t total = 0;
    int64_t max = 0;
    for (const KXMLElement* child = entryStruct->GetFirstChild(); child; child = child->GetNextSibling()) {
        const Member m = ReadMember(child);
        if (Is(m, "opType"))
            type = DeserializeInt(m.value);
        else if (Is(m, "operationID"))
            id = DeserializeInt(m.value);
        else if (Is(m, "path"))
            path = DeserializeString(m.value);
        else if (Is(m, "maxProgress"))
            max = DeserializeInt64(m.value);
        else if (Is(m, "totalProgress"))
            total = DeserializeInt64(m.value);
        else if (Is(m, "elapsedTime"))
            elapsed = DeserializeInt(m.value);
    }
    // The arena copy made by AddEntry outlives the local path. Both progress values are int64_t,
    // so swapping them would still compile.
    AddEntry(static_cast<OperationType>(type), id, path, max, elapsed, total);
}
