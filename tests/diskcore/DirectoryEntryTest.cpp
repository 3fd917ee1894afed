/*
 * Checks a single directory entry: how its path splits into names, how its attribute string holds
 * typed values, how its strings are replaced and copied, and how a remote path maps to a local
 * one. The table-driven tests build a fresh entry or make a fresh call for each row and name the
 * row with SCOPED_TRACE, so a failure points at its input. The storage test repeats the same steps
 * on a heap entry and on an arena entry.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "configuration/BackupDirectoryConfig.h"
#include "diskcore/DirectoryEntry.h"
#include "foundation/BlockAllocator.h"
#include "tests/support/shared/CaughtException.h"

namespace {

TEST(DirectoryEntry, NameParts) {
    struct Case {
        const char* path;
        const char* file;
        const char* directory;
        // Name without the archive stamp, which is ARCHIVE, digits and a dash. A leading "._"
        // survives, so ._ARCHIVE0000000100-x gives ._x, while ARCHIVED-x stays whole because no
        // digits follow ARCHIVE.
        const char* original;
    };
    for (const Case& c :
         {Case{"/docs/a.txt", "a.txt", "/docs", "a.txt"}, Case{"/a", "a", "", "a"},
          Case{"noslash", "noslash", "", "noslash"}, Case{"/d/ARCHIVE0000000100-x", "ARCHIVE0000000100-x", "/d", "x"},
          Case{"/d/._ARCHIVE0000000100-x", "._ARCHIVE0000000100-x", "/d", "._x"},
          Case{"/d/ARCHIVED-x", "ARCHIVED-x", "/d", "ARCHIVED-x"}}) {
        SCOPED_TRACE(c.path);
        DirectoryEntry e(c.path, false, 0, 0, 0);
        EXPECT_STREQ(e.GetFileNameFromPath(), c.file);
        EXPECT_STREQ(e.GetDirectoryFromPath(), c.directory);
        EXPECT_STREQ(e.GetOriginalFileNameFromPath(), c.original);
    }
}

// Only the archive folder and what lies below it are hidden; a user's folder
// whose name merely begins like it is listed.
TEST(DirectoryEntry, SpecialHiddenDirIsTheArchiveFolderAndBelow) {
    struct Case {
        const char* path;
        bool hidden;
    };
    // The match is anchored at the root, is case-sensitive and needs the full name followed by a
    // slash or the end of the path.
    for (const Case& c :
         {Case{"/~VersionArchive", true}, Case{"/~VersionArchive/", true}, Case{"/~VersionArchive/x", true},
          Case{"/~VersionArchive/a/b.txt", true}, Case{"/~VersionArchiveOld", false},
          Case{"/~VersionArchive.txt", false}, Case{"/~VersionArchive-2", false}, Case{"/~VersionArchiv", false},
          Case{"/docs/~VersionArchive", false}, Case{"~VersionArchive", false}, Case{"/~versionarchive", false},
          Case{"", false}, Case{"/", false}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(DirectoryEntry::IsSpecialHiddenDir(c.path), c.hidden);
    }
}

TEST(DirectoryEntry, AttributesReplaceAndDefault) {
    DirectoryEntry e("/f", false, 1, 2, 3);
    e.SetLocalModifiedTime(100);
    e.SetLocalModifiedTime(200);
    EXPECT_EQ(e.GetLocalModifiedTime(0), 200);
    // Name and value are each ended by a zero byte: 5 + 1 + 3 + 1 = 10 bytes, with no trace of the
    // first value. The literal is split because \0 directly followed by 200 would be read as the
    // octal escape \020 and a 0.
    EXPECT_EQ(std::string(e.attributes.GetString(), e.attributes.GetLength()), std::string("mtime\0"
                                                                                           "200\0",
                                                                                           10));
    EXPECT_FALSE(e.RemoveAttribute("absent"));
    EXPECT_TRUE(e.RemoveAttribute("mtime"));
    // With mtime gone the caller's default is used, raised to at least 1; the entry's own
    // modifiedTime of 2 plays no part.
    EXPECT_EQ(e.GetLocalModifiedTimeNotZero(0), 1);
    EXPECT_EQ(e.GetLocalModifiedTimeNotZero(-5), 1);
    EXPECT_EQ(e.GetLocalModifiedTimeNotZero(7), 7);
    // 42949672960 needs more than 32 bits, so a narrowing step on the way would show.
    e.SetInt64Attribute("size", int64_t{5} << 33);
    EXPECT_EQ(e.GetInt64Attribute("size", 0), int64_t{5} << 33);
    e.SetWin32FileAttributes(0x80000001u);
    EXPECT_EQ(e.GetWin32FileAttributes(0), 0x80000001u);
    EXPECT_EQ(e.GetHexMD5(), nullptr);
    e.SetHexMD5("0123456789abcdef0123456789abcdef");
    EXPECT_STREQ(e.GetHexMD5(), "0123456789abcdef0123456789abcdef");
    // The leading zero byte would end a plain string value at once; base64 turns the five bytes
    // into text that an attribute can hold.
    const unsigned char mac[] = {0, 1, 0xfe, 0xff, 'x'};
    e.SetMacDirAttributes(mac, sizeof(mac));
    EXPECT_STREQ(e.GetAttribute("mattr"), "AAH+/3g=");
    const CStr back = e.GetMacDirAttributes(CStr("none"));
    EXPECT_EQ(std::string(back.GetString(), back.GetLength()), std::string(reinterpret_cast<const char*>(mac), 5));
    e.RemoveAttribute("mattr");
    EXPECT_STREQ(e.GetMacDirAttributes(CStr("none")), "none");
}

TEST(DirectoryEntry, HeapAndArenaStringsCloneAndMarker) {
    // Declared outside the loop so that it outlives the arena copy, which is destroyed at the end
    // of its pass.
    BlockAllocator arena(4000);
    for (BlockAllocator* where : {static_cast<BlockAllocator*>(nullptr), &arena}) {
        SCOPED_TRACE(where ? "arena" : "heap");
        DirectoryEntry source("/dir/longer-name.txt", false, 10, 20, 30);
        source.SetMarker("m1");
        source.SetAttribute("a", "1");
        source.hasResourceFork = true;
        // Clone gives the heap copy; the arena copy is placed in arena memory.
        std::unique_ptr<DirectoryEntry> copy(
            where ? new (arena.Alloc(sizeof(DirectoryEntry))) DirectoryEntry(source, &arena) : source.Clone());
        DirectoryEntry* e = copy.get();
        EXPECT_EQ(e->allocator, where);
        EXPECT_STREQ(e->path, "/dir/longer-name.txt");
        EXPECT_STREQ(e->marker, "m1");
        EXPECT_STREQ(e->GetAttribute("a"), "1");
        EXPECT_TRUE(e->hasResourceFork);
        e->SetFilename("/short");  // reuses the room
        EXPECT_STREQ(e->path, "/short");
        // At 35 characters this is longer than the original 20, the case where the first room may
        // not suffice.
        e->SetFilename("/a/much/longer/path/than/before.txt");
        EXPECT_STREQ(e->path, "/a/much/longer/path/than/before.txt");
        e->SetMarker("a-longer-marker");
        EXPECT_STREQ(e->marker, "a-longer-marker");
        e->SetMarker(nullptr);
        EXPECT_EQ(e->marker, nullptr);
        e->SetMarker("m2");
        // A clone is a heap entry even when its source lives in the arena, and it carries its own
        // path and marker.
        std::unique_ptr<DirectoryEntry> clone(e->Clone());
        EXPECT_EQ(clone->allocator, nullptr);
        EXPECT_STREQ(clone->path, e->path);
        EXPECT_STREQ(clone->marker, "m2");
        EXPECT_EQ(clone->size, 10);
        EXPECT_EQ(clone->modifiedTime, 20);
        EXPECT_EQ(clone->blockSize, 30);
        // Setting up a used entry again must drop its marker and fork flag, or they would pass to
        // whatever it describes next.
        clone->Init(true, 0, 5, 0);
        EXPECT_EQ(clone->marker, nullptr);
        EXPECT_FALSE(clone->hasResourceFork);
    }
}

struct LocalPathCase {
    const char* path;
    const char* basePath;
    const char* directoryName;
    const char* expected;  // null: a failure
    // Read only when expected is null; rows that succeed carry xFailed as a filler.
    KDExceptionCode code;
    const char* message;
};

TEST(DirectoryEntry, LocalPath) {
    // What follows basePath is joined to directoryName with a single slash, so /docs/a/b.txt under
    // /docs contributes /a/b.txt. An empty path or an empty base yields the folder itself.
    // /docsX/a passes the plain prefix test, but its rest, X/a, does not begin at a slash, so it
    // is an invalid path and not a failed assertion.
    const LocalPathCase cases[] = {
        {"/docs/a/b.txt", "/docs", "/home/u/docs", "/home/u/docs/a/b.txt", xFailed, nullptr},
        {"/docs/a/b.txt", "/docs/", "/home/u/docs", "/home/u/docs/a/b.txt", xFailed, nullptr},
        {"/docs/a/b.txt", "/docs", "/home/u/docs/", "/home/u/docs/a/b.txt", xFailed, nullptr},
        {"/docs/a/b.txt", "/docs/", "/home/u/docs/", "/home/u/docs/a/b.txt", xFailed, nullptr},
        {"/docs", "/docs", "/home/u/docs", "/home/u/docs", xFailed, nullptr},
        {"", "/docs", "/home/u/docs", "/home/u/docs", xFailed, nullptr},
        {"/docs/x", "", "/home/u/docs", "/home/u/docs", xFailed, nullptr},
        {"/a/x", "/", "/", "/a/x", xFailed, nullptr},
        {"/other/x", "/docs", "/home/u", nullptr, xAssertFailed, "localPath.StartsWith(dirConfig->basePath.value)"},
        {"/a/x", "/", "/home/u", nullptr, xAssertFailed, "remoteBasePathLength != 0"},
        {"/a/x", "/a", "/", nullptr, xAssertFailed, "localBasePathLength != 0"},
        // Names from a listing never climb out of the folder.
        {"/docs/../../etc/passwd", "/docs", "/home/u/docs", nullptr, xInvalidPath, nullptr},
        {"/docs/a/..", "/docs/", "/home/u/docs/", nullptr, xInvalidPath, nullptr},
        {"/docs/./a", "/docs", "/home/u/docs", nullptr, xInvalidPath, nullptr},
        {"/docs//a", "/docs", "/home/u/docs", nullptr, xInvalidPath, nullptr},
        {"/docs/a/", "/docs", "/home/u/docs", nullptr, xInvalidPath, nullptr},
        {"/docsX/a", "/docs", "/home/u/docs", nullptr, xInvalidPath, nullptr},
        {"/docs/..", "/docs/", "/home/u/docs", nullptr, xInvalidPath, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " | " + c.basePath + " | " + c.directoryName);
        BackupDirectoryConfig folder;
        folder.basePath.value = c.basePath;
        folder.directoryName.value = c.directoryName;
        DirectoryEntry entry(c.path, false, 0, 0, 0);
        CStr result;
        const auto e = CaughtException([&] { result = entry.GetLocalPath(&folder); });
        if (c.expected) {
            // Fatal, because result holds no path after an exception; it also ends the test, so
            // later rows do not run.
            ASSERT_FALSE(e) << e->message.GetString();
            EXPECT_STREQ(result, c.expected);
        } else {
            ASSERT_TRUE(e);
            EXPECT_EQ(e->code, c.code);
            if (c.message) {
                EXPECT_STREQ(e->message, c.message);
            }
        }
    }
}

}  // namespace
