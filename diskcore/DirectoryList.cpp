/*
 * Holds a listing as linked entries built in the list's own arena, and folds, filters, sorts and
 * converts it to and from XML-RPC arrays. AddEntry and CopyFrom place both the entry and its
 * strings in the arena, so removing an entry runs its destructor but gives back no arena memory
 * before the list goes. RemoveDuplicates folds resource forks first, then rebuilds the list in a
 * new order.
 */
#include "diskcore/DirectoryList.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "diskcore/ArchiveNames.h"
#include "foundation/KDException.h"
#include "foundation/KXMLElement.h"
#include "xmlrpc/KXRSerializer.h"

namespace {

constexpr int arenaBlockSize = 4000;

// The text of a string value, read in place so a large listing is parsed
// without a copy per entry; other value shapes fail as DeserializeString does.
const char* StringData(const KXMLElement* value) {
    const KXMLElement* text = value->GetChildByName("string");
    if (!text) KXRDirectlySerializable::DeserializeString(value);
    return text ? text->GetData() : "";
}

// A file's "mtime" attribute wins over modifiedTime, which is only the fallback; directories are
// compared by modifiedTime alone.
int64_t DuplicateTime(const DirectoryEntry* e) {
    return e->isDirectory ? e->modifiedTime : e->GetLocalModifiedTime(e->modifiedTime);
}

}  // namespace

DirectoryList::DirectoryList() : arena_(arenaBlockSize) {}

// The entries are destroyed here because their attribute text is not in the arena. The arena
// itself goes after this body, so they are still readable.
DirectoryList::~DirectoryList() {
    while (DirectoryEntry* entry = RemoveFirst()) delete entry;
}

void DeleteDirectoryList(DirectoryList* list) { delete list; }

DirectoryEntry* DirectoryList::AddEntry(const char* path, bool isDirectory, int64_t size, int64_t modifiedTime,
                                        int32_t blockSize, bool atFront) {
    void* memory = arena_.Alloc(sizeof(DirectoryEntry));
    if (!memory) throw std::bad_alloc();
    // The entry is handed the same arena its memory came from; that is what makes a later delete
    // leave the memory alone.
    auto* entry = new (memory) DirectoryEntry(path, isDirectory, size, modifiedTime, blockSize, &arena_);
    if (atFront)
        PutFront(entry);
    else
        PutRear(entry);
    return entry;
}

// Appends to what the list already holds. The strings are copied too, so the copies do not depend
// on the other list's arena.
void DirectoryList::CopyFrom(const DirectoryList& other) {
    for (const DirectoryEntry* e = other.GetFirst(); e; e = e->next[0]) {
        void* memory = arena_.Alloc(sizeof(DirectoryEntry));
        if (!memory) throw std::bad_alloc();
        PutRear(new (memory) DirectoryEntry(*e, &arena_));
    }
}

DirectoryEntry* DirectoryList::FindFilenameInList(const char* name) const {
    for (DirectoryEntry* e = GetFirst(); e; e = e->next[0]) {
        // A path without any '/' never matches here, although GetFileNameFromPath would return it
        // whole. The comparison is case-sensitive and the first match wins.
        const char* slash = e->path ? strrchr(e->path, '/') : nullptr;
        if (slash && strcmp(slash + 1, name) == 0) return e;
    }
    return nullptr;
}

void DirectoryList::RemoveAndDelete(DirectoryEntry* entry) {
    if (Remove(entry)) delete entry;
}

// Orders by full path, ignoring case, so "/a" and "/A" compare equal. RemoveDuplicates uses a
// different, case-sensitive order.
void DirectoryList::Sort() {
    LargeSort([](DirectoryEntry* const* a, DirectoryEntry* const* b) {
        return strcasecmp((*a)->path ? (*a)->path : "", (*b)->path ? (*b)->path : "");
    });
}

// With "._a.txt" and "a.txt" both listed, the second gets hasResourceFork and the first is
// removed. A companion whose partner is a directory stays, and one without a partner goes only if
// it is an archived fork.
void DirectoryList::CondenseResourceForks() {
    DirectoryEntry* e = GetFirst();
    while (e) {
        // Fetched first, as e may be deleted below.
        DirectoryEntry* following = e->next[0];
        const char* name = e->GetFileNameFromPath();
        if (!e->isDirectory && strncmp(name, "._", 2) == 0) {
            DirectoryEntry* partner = FindFilenameInList(name + 2);
            if (partner && !partner->isDirectory) {
                partner->hasResourceFork = true;
                RemoveAndDelete(e);
            } else if (!partner && IsArchiveResourceFork(name)) {
                RemoveAndDelete(e);
            }
        }
        e = following;
    }
}

// Names are compared without their folder and without an archive prefix, so a file and its
// archived versions form one group, of which one entry survives under its own path. Files and
// directories never replace each other.
void DirectoryList::RemoveDuplicates() {
    CondenseResourceForks();
    // Each entry's unarchived name, worked out once: a plain name is read in
    // place, only an archived one is copied; the sort then moves pointers.
    struct Named {
        const char* name;
        CStr former;  // the name an archived version replaced
        DirectoryEntry* entry;
    };
    // Sized once and never resized: sorted points at its elements, and name may point into an
    // element's former.
    std::vector<Named> named(static_cast<size_t>(Count()));
    size_t n = 0;
    for (DirectoryEntry* e = GetFirst(); e; e = e->next[0], ++n) {
        Named& item = named[n];
        item.entry = e;
        bool fork = false;
        int64_t archived = 0;
        const char* plain = e->GetFileNameFromPath();
        item.name = IsArchiveFile(plain, fork, archived, &item.former) ? nullptr : plain;
    }
    std::vector<const Named*> sorted;
    sorted.reserve(named.size());
    for (Named& item : named) {
        if (item.name == nullptr) item.name = item.former.GetString();
        sorted.push_back(&item);
    }
    // Files come before directories, then names in byte order. Stability keeps duplicates in list
    // order, which decides between equal times.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Named* a, const Named* b) {
        if (a->entry->isDirectory != b->entry->isDirectory) return !a->entry->isDirectory;
        return strcmp(a->name, b->name) < 0;
    });
    // The entries have to survive this, since sorted still refers to them and the loop below puts
    // them back one by one.
    Clear(false);
    const Named* kept = nullptr;
    for (const Named* item : sorted) {
        if (kept && kept->entry->isDirectory == item->entry->isDirectory && strcmp(kept->name, item->name) == 0) {
            // With times 200 then 100, the second is deleted and kept stays; with 100 then 200,
            // the first is taken off the list again and the second takes its place.
            if (DuplicateTime(item->entry) < DuplicateTime(kept->entry)) {
                delete item->entry;
                continue;
            }
            // Equal or newer: the later one stays.
            Remove(kept->entry);
            delete kept->entry;
        }
        PutRear(item->entry);
        kept = item;
    }
}

// Keeps directories untouched and drops files that do not belong to the given time. For time 100,
// a plain file modified at 120 goes; an archived one backed up at 80 stays if its archive time is
// 120 and goes if it is 90.
void DirectoryList::Filter(int64_t time) {
    DirectoryEntry* e = GetFirst();
    while (e) {
        DirectoryEntry* following = e->next[0];
        if (!e->isDirectory) {
            bool fork = false;
            int64_t archived = 0;
            bool remove;
            if (IsArchiveFile(e->GetFileNameFromPath(), fork, archived, nullptr)) {
                // The defaults nest, so the backup time is used first, then the local modified
                // time, then the creation time, then 0.
                const int64_t backupTime = e->GetBackupTime(e->GetLocalModifiedTime(e->GetLocalCreateTime(0)));
                remove = backupTime > time || archived < time;
            } else {
                remove = e->modifiedTime > time;
            }
            if (remove) RemoveAndDelete(e);
        }
        e = following;
    }
}

// The marker and hasResourceFork are not written, so they are lost when the list is read back.
void DirectoryList::SerializeTo(CStr& out) const {
    KXRSerializer s(out);
    CStr encoded;
    s.ArrayStart();
    for (const DirectoryEntry* e = GetFirst(); e; e = e->next[0]) {
        s.ValueStart();
        s.StructStart();
        s.StructMember("fileName", e->path ? e->path : "");
        s.StructMember("isDirectory", e->isDirectory);
        s.StructMember("fileSize", e->size);
        s.StructMember("modifiedTime", e->modifiedTime);
        s.StructMember("blockSize", static_cast<int>(e->blockSize));
        // Attributes contain NULs, so they are written in encoded form; the encoded buffer is
        // shared by all entries.
        s.StructMember("attributes", e->attributes.GetEncodedKVPairs(encoded));
        s.StructEnd();
        s.ValueEnd();
    }
    s.ArrayEnd();
}

// Appends to the list. Members may come in any order and unknown names are skipped, but a missing
// struct, name or value throws, leaving the entries added before it in place.
void DirectoryList::DeserializeFrom(const KXMLElement* element) {
    const KXMLElement* data = MoveToArrayData(element);
    if (!data) KD_THROW_MSG(xXMLParseFailed, "");
    for (const KXMLElement* item = data->GetFirstChild(); item; item = item->GetNextSibling()) {
        const KXMLElement* body = item->GetChildByName("struct");
        if (!body) KD_THROW_MSG(xXMLParseFailed, "");
        // Set afresh for each item, so a missing member falls back to these values instead of the
        // previous entry's.
        const char* path = "";
        bool isDirectory = false;
        int64_t size = 0;
        int64_t modified = 0;
        int32_t blockSize = 0;
        const char* attributes = "";
        for (const KXMLElement* member = body->GetFirstChild(); member; member = member->GetNextSibling()) {
            const KXMLElement* nameElement = member->GetChildByName("name");
            const KXMLElement* value = member->GetChildByName("value");
            if (!nameElement || !value) KD_THROW_MSG(xXMLParseFailed, "");
            const char* name = nameElement->GetData();
            if (strcmp(name, "fileName") == 0)
                path = StringData(value);
            else if (strcmp(name, "isDirectory") == 0)
                isDirectory = DeserializeBool(value);
            else if (strcmp(name, "fileSize") == 0)
                size = DeserializeInt64(value);
            else if (strcmp(name, "modifiedTime") == 0)
                modified = DeserializeInt64(value);
            else if (strcmp(name, "blockSize") == 0)
                blockSize = DeserializeInt(value);
            else if (strcmp(name, "attributes") == 0)
                attributes = StringData(value);
        }
        // Added only once the whole struct is read, because the path may come last.
        DirectoryEntry* entry = AddEntry(path, isDirectory, size, modified, blockSize, false);
        if (*attributes) entry->attributes.SetKVPairs(attributes);
    }
}
