/*
 * Builds, copies and edits one listed file or directory whose path and marker live either on the
 * heap or in an arena. The allocator field decides which: CopyText makes the strings and FreeText
 * releases them by that one test, so it has to be set before the first copy and must not change
 * afterwards. The setters go through ReplaceText, which reuses room where it can, while the path
 * getters only cut up the stored text.
 */
#include "diskcore/DirectoryEntry.h"

#include <cstdlib>
#include <cstring>

#include "diskcore/ArchiveNames.h"
#include "foundation/BlockAllocator.h"
#include "foundation/KEncoding.h"

DirectoryEntry::DirectoryEntry(const char* text, bool directory, int64_t bytes, int64_t modified, int32_t block)
    : path(CopyText(text)), isDirectory(directory), size(bytes), blockSize(block), modifiedTime(modified) {}

DirectoryEntry::DirectoryEntry(const char* text, bool directory, int64_t bytes, int64_t modified, int32_t block,
                               const CStr& attributeText)
    : DirectoryEntry(text, directory, bytes, modified, block) {
    // The delegated constructor has finished by now, so a throw here still runs the destructor and
    // path is freed.
    attributes = attributeText;
}

DirectoryEntry::DirectoryEntry(const char* text, bool directory, int64_t bytes, int64_t modified, int32_t block,
                               BlockAllocator* arena)
    : allocator(arena),
      path(CopyText(text)),
      isDirectory(directory),
      size(bytes),
      blockSize(block),
      modifiedTime(modified) {}

DirectoryEntry::DirectoryEntry(const DirectoryEntry& other, BlockAllocator* arena)
    : allocator(arena),
      path(CopyText(other.path)),
      marker(other.marker ? CopyText(other.marker) : nullptr),
      isDirectory(other.isDirectory),
      size(other.size),
      blockSize(other.blockSize),
      modifiedTime(other.modifiedTime),
      attributes(other.attributes),
      hasResourceFork(other.hasResourceFork) {}

DirectoryEntry::~DirectoryEntry() {
    FreeText(path);
    FreeText(marker);
}

void DirectoryEntry::operator delete(DirectoryEntry* entry, std::destroying_delete_t) {
    // Read before the destructor runs, since the field is gone afterwards. A destroying delete has
    // to call the destructor itself.
    const bool onHeap = entry->allocator == nullptr;
    entry->~DirectoryEntry();
    if (onHeap) ::operator delete(entry);
}

char* DirectoryEntry::CopyText(const char* text) const {
    const char* source = text ? text : "";
    if (allocator) {
        char* copy = allocator->StrDup(source);
        if (!copy) throw std::bad_alloc();
        return copy;
    }
    char* copy = strdup(source);
    if (!copy) throw std::bad_alloc();
    return copy;
}

void DirectoryEntry::FreeText(char* text) const {
    if (!allocator) free(text);
}

void DirectoryEntry::ReplaceText(char*& slot, const char* text) {
    // Measures the current text, not the room first allocated. A text inside slot itself, such as
    // "b.txt" out of "/a/b.txt" (5 against 8), fits, and memmove copes with the overlap.
    if (slot && strlen(slot) >= strlen(text)) {
        memmove(slot, text, strlen(text) + 1);
        return;
    }
    // Copied before the old text is released, so slot stays valid if the copy throws.
    char* copy = CopyText(text);
    FreeText(slot);
    slot = copy;
}

// Path and attributes keep their old values; callers reusing an entry set those separately.
void DirectoryEntry::Init(bool directory, int64_t bytes, int64_t modified, int32_t block) {
    isDirectory = directory;
    size = bytes;
    modifiedTime = modified;
    blockSize = block;
    // The marker belongs to the stored item the entry described before.
    FreeText(marker);
    marker = nullptr;
    hasResourceFork = false;
}

DirectoryEntry* DirectoryEntry::Clone() const { return new DirectoryEntry(*this, nullptr); }

void DirectoryEntry::SetFilename(const char* newPath) { ReplaceText(path, newPath ? newPath : ""); }

void DirectoryEntry::SetMarker(const char* newMarker) {
    if (!newMarker) {
        FreeText(marker);
        marker = nullptr;
        return;
    }
    ReplaceText(marker, newMarker);
}

// Points into path, so the result holds only until the path is replaced. A path ending in '/'
// gives an empty name.
const char* DirectoryEntry::GetFileNameFromPath() const {
    const char* text = path ? path : "";
    const char* slash = strrchr(text, '/');
    return slash ? slash + 1 : text;
}

CStr DirectoryEntry::GetDirectoryFromPath() const {
    const char* text = path ? path : "";
    const char* slash = strrchr(text, '/');
    // The slash is left out: "/docs/a.txt" gives "/docs", and "/a.txt" gives "", the root's path.
    CStr directory;
    if (slash) directory.CoreAddChars(text, static_cast<unsigned>(slash - text));
    return directory;
}

CStr DirectoryEntry::GetOriginalFileNameFromPath() const {
    bool fork = false;
    int64_t archived = 0;
    CStr former;
    if (IsArchiveFile(GetFileNameFromPath(), fork, archived, &former)) return former;
    return CStr(GetFileNameFromPath());
}

int64_t DirectoryEntry::GetLocalModifiedTimeNotZero(int64_t def) const {
    const int64_t t = GetLocalModifiedTime(def);
    return t <= 0 ? 1 : t;
}

void DirectoryEntry::SetMacDirAttributes(const void* bytes, size_t length) {
    // Attribute values end at a NUL, so raw bytes containing a zero would be cut short; Base64 has
    // none.
    SetAttribute("mattr", Base64EncodeStr(bytes, length));
}

CStr DirectoryEntry::GetMacDirAttributes(const CStr& def) const {
    const char* encoded = GetAttribute("mattr");
    return encoded ? Base64DecodeStr(encoded) : def;
}

bool DirectoryEntry::IsSpecialHiddenDir(const CStr& text) {
    // A user's "/~VersionArchiveOld" is an ordinary folder.
    static constexpr char kArchiveFolder[] = "/~VersionArchive";
    constexpr unsigned length = sizeof kArchiveFolder - 1;
    if (!text.StartsWith(kArchiveFolder)) return false;
    // The length is 16, so "/~VersionArchive/x" passes because its character at index 16 is '/'.
    return text.GetLength() == length || text.GetString()[length] == '/';
}
