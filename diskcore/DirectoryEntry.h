#pragma once
// DirectoryEntry: one file or directory of an online disk as every layer sees
// it (formats, caches, mount, sync, restore, front end).
//
// Storage: on the heap (allocator null; path and marker are heap copies) or in
// the arena of a DirectoryList (allocator set; path and marker copied into the
// arena). `delete` works for both: for an arena entry it runs the destructor
// (releasing the attribute text) and frees nothing, the arena going with its
// list. Entries that must outlive their list are cloned onto the heap.
//
// Attribute text: name NUL value NUL pairs (CStr key/value storage); setting a
// name replaces its pair. Its encoded form writes each NUL as "-+-".
//
// Thread safety: none; an entry belongs to one thread at a time.
// Failures: GetLocalPath throws 90 "xAssertFailed" and 87 "xInvalidPath";
// arena exhaustion throws std::bad_alloc.

#include <cstdint>
#include <new>

#include "foundation/CStr.h"
#include "foundation/KelvorListLinks.h"

class BlockAllocator;
class BackupDirectoryConfig;

class DirectoryEntry : public KelvorListLinks<DirectoryEntry> {
public:
    DirectoryEntry() = default;
    DirectoryEntry(const char* path, bool isDirectory, int64_t size, int64_t modifiedTime, int32_t blockSize);
    DirectoryEntry(const char* path, bool isDirectory, int64_t size, int64_t modifiedTime, int32_t blockSize,
                   const CStr& attributes);
    // An arena entry; `arena` must outlive it.
    DirectoryEntry(const char* path, bool isDirectory, int64_t size, int64_t modifiedTime, int32_t blockSize,
                   BlockAllocator* arena);
    // A copy of `other` in `arena` (null: on the heap).
    DirectoryEntry(const DirectoryEntry& other, BlockAllocator* arena);
    ~DirectoryEntry();
    DirectoryEntry(const DirectoryEntry&) = delete;
    DirectoryEntry& operator=(const DirectoryEntry&) = delete;

    // Construct arena entries with placement new into arena memory.
    static void* operator new(size_t size) { return ::operator new(size); }
    static void* operator new(size_t, void* where) noexcept { return where; }
    // Destroys the entry; frees its memory only when it is not arena memory.
    static void operator delete(DirectoryEntry* entry, std::destroying_delete_t);
    // Only for a constructor that throws: the matching releases of the two news.
    static void operator delete(void* memory) { ::operator delete(memory); }
    static void operator delete(void*, void*) noexcept {}

    void Init(bool isDirectory, int64_t size, int64_t modifiedTime, int32_t blockSize);
    // A heap copy with the same path, fields, attributes, fork flag and marker.
    DirectoryEntry* Clone() const;
    void SetFilename(const char* newPath);
    void SetMarker(const char* newMarker);  // null clears it

    const char* GetFileNameFromPath() const;
    CStr GetDirectoryFromPath() const;
    // The file name without an archive prefix ("ARCHIVE<digits>-").
    CStr GetOriginalFileNameFromPath() const;

    void SetAttribute(const char* name, const char* text) { attributes.SetKV(name, text); }
    void SetIntAttribute(const char* name, int value) { attributes.SetIntKV(name, value); }
    void SetUIntAttribute(const char* name, unsigned value) { attributes.SetUIntKV(name, value); }
    void SetInt64Attribute(const char* name, int64_t value) { attributes.SetInt64KV(name, value); }
    bool RemoveAttribute(const char* name) { return attributes.RemoveKV(name); }
    const char* GetAttribute(const char* name) const { return attributes.GetKV(name); }
    int GetIntAttribute(const char* name, int def) const { return attributes.GetIntKV(name, def); }
    unsigned GetUIntAttribute(const char* name, unsigned def) const { return attributes.GetUIntKV(name, def); }
    int64_t GetInt64Attribute(const char* name, int64_t def) const { return attributes.GetInt64KV(name, def); }

    void SetLocalCreateTime(int64_t t) { SetInt64Attribute("ctime", t); }
    int64_t GetLocalCreateTime(int64_t def) const { return GetInt64Attribute("ctime", def); }
    void SetLocalModifiedTime(int64_t t) { SetInt64Attribute("mtime", t); }
    int64_t GetLocalModifiedTime(int64_t def) const { return GetInt64Attribute("mtime", def); }
    // 1 when the value (or the default) is 0 or less.
    int64_t GetLocalModifiedTimeNotZero(int64_t def) const;
    void SetBackupTime(int64_t t) { SetInt64Attribute("btime", t); }
    int64_t GetBackupTime(int64_t def) const { return GetInt64Attribute("btime", def); }
    void SetHexMD5(const char* hex) { SetAttribute("md5", hex); }
    const char* GetHexMD5() const { return GetAttribute("md5"); }
    void SetWin32FileAttributes(unsigned bits) { SetUIntAttribute("wattr", bits); }
    unsigned GetWin32FileAttributes(unsigned def) const { return GetUIntAttribute("wattr", def); }
    void SetMacDirAttributes(const void* bytes, size_t length);
    CStr GetMacDirAttributes(const CStr& def) const;

    // Where a restored entry goes: the entry's path below the folder's
    // "basePath" put under its "directoryName". Names that would leave the
    // folder (empty, ".", "..") are refused with 87 "xInvalidPath".
    CStr GetLocalPath(const BackupDirectoryConfig* directoryConfig) const;
    // The path is the archive folder "/~VersionArchive" or lies below it.
    static bool IsSpecialHiddenDir(const CStr& path);

    BlockAllocator* allocator = nullptr;  // the list's arena, or null for a heap entry
    char* path = nullptr;                 // full path, "/..." (root: empty); owned
    char* marker = nullptr;               // format's identifier of the stored item, or null
    bool isDirectory = false;             // directory or file
    int64_t size = 0;                     // bytes (0 for directories)
    int32_t blockSize = 0;                // the format's block size
    int64_t modifiedTime = 0;             // seconds since 1970
    CStr attributes;                      // name NUL value NUL ...
    bool hasResourceFork = false;         // the list folded the "._" companion into it

private:
    // A copy of text where this entry keeps its strings (arena or heap).
    char* CopyText(const char* text) const;
    // Replaces *slot with text, reusing its room when large enough.
    void ReplaceText(char*& slot, const char* text);
    void FreeText(char* text) const;
};
