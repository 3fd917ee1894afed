// Names of entries found through their parents: root, nested entries, the
// failures of a missing parent or marker, and the content object of a read.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "diskcore/DirectoryEntry.h"
#include "diskformats/AdvEntryNames.h"
#include "diskformats/AdvNameCipher.h"
#include "diskformats/AdvObjectName.h"
#include "tests/support/shared/CaughtException.h"

namespace {

// The disk's entries by path, as its GetDirectoryEntry would give them.
class EntryNamesTest : public ::testing::Test {
protected:
    // A null marker means that the entry has none, which is kept apart from an empty text by
    // hasMarker. Adding a path again replaces the earlier entry.
    void Add(const char* path, bool isDirectory, const char* marker, int64_t size = 0) {
        entries_[path] = {isDirectory, marker != nullptr ? marker : "", marker != nullptr, size};
    }
    // Notes the path before searching, so failed look-ups are recorded too. Tests read asked_ to
    // prove which parents were looked up, or that none were. The caller gets a copy of its own.
    std::unique_ptr<DirectoryEntry> Entry(const char* path) {
        asked_.push_back(path);
        const auto found = entries_.find(path);
        if (found == entries_.end()) return nullptr;
        DirectoryEntry entry(path, found->second.isDirectory, found->second.size, 0, 0);
        if (found->second.hasMarker) entry.SetMarker(found->second.marker.c_str());
        return std::unique_ptr<DirectoryEntry>(entry.Clone());
    }

    struct Stored {
        bool isDirectory;
        std::string marker;
        bool hasMarker;
        int64_t size;
    };
    std::map<std::string, Stored> entries_;
    std::vector<std::string> asked_;  // paths looked up, in order
    // Holds a pointer to this fixture, so it is valid just as long as the test object. Look-ups
    // made through it end up in asked_.
    AdvEntryLookup lookup_ = [this](const char* path) { return Entry(path); };
};

TEST_F(EntryNamesTest, RootNestedEntriesAndAttributes) {
    Add("/docs", true, "m1");
    Add("/docs/sub", true, "m2");

    // The root is the entry with the empty path. It has a fixed object name, so it needs neither a
    // marker nor a look-up.
    DirectoryEntry root("", true, 0, 0, 0);
    EXPECT_STREQ(GetObjectNameFromEntry(root, lookup_, nullptr), "0.dir");
    EXPECT_TRUE(asked_.empty());

    DirectoryEntry docs("/docs", true, 0, 0, 0);
    docs.SetMarker("m1");
    EXPECT_STREQ(GetObjectNameFromEntry(docs, lookup_, nullptr), "ROOT/m1/dir/docs");
    EXPECT_TRUE(asked_.empty());  // the root's marker needs no look-up

    DirectoryEntry file("/docs/sub/a.txt", false, 12, 0, 0);
    file.SetMarker("m3");
    file.SetIntAttribute("mode", 33188);
    file.SetIntAttribute("uid", 0);
    // The name is put together from the parent's marker m2, the entry's own marker m3, the type,
    // the name without its path, the size 12 and the attributes in the order they were set.
    EXPECT_STREQ(GetObjectNameFromEntry(file, lookup_, nullptr), "m2/m3/file/a.txt/12/0/mode-33188-uid-0");
    // One look-up is enough at any depth: the direct parent's marker is in the name, and /docs
    // above it is not asked for.
    EXPECT_EQ(asked_, std::vector<std::string>{"/docs/sub"});
}

TEST_F(EntryNamesTest, EncryptedNameDecryptsUnderTheEntrysMarker) {
    unsigned char key[32] = {7};
    // Any fixed key will do, because the test checks that the name comes back and not what the
    // encrypted text looks like.
    const AdvNameCipher cipher(key);
    Add("/docs", true, "00105e5f0123456789abcdef01234567");
    DirectoryEntry file("/docs/secret plan.txt", false, 5, 0, 0);
    file.SetMarker("5f5e100089abcdef0123456789abcdef");
    const CStr name = GetObjectNameFromEntry(file, lookup_, &cipher);

    AdvNameWorkBuffer work;
    AdvObjectName out;
    ASSERT_EQ(ParseAdvObjectName(name, work, out), 0);
    EXPECT_STREQ(out.parentMarker, "00105e5f0123456789abcdef01234567");
    EXPECT_STRNE(out.name, "secret plan.txt");
    // Decrypts in place, under the marker of the entry itself and not the parent's. The check
    // before it shows that the name was not stored plain.
    cipher.DecryptFilename(out.name, out.marker);
    EXPECT_STREQ(out.name, "secret plan.txt");
}

// The parent and the entry fail differently. An unknown parent is reported with the path of the
// entry asked for, but a parent without a marker is reported with the parent's own path,
// /nomarker. A path without a leading slash is refused by its code, and its message is left open.
TEST_F(EntryNamesTest, MissingParentMarkerOrBadPath) {
    Add("/nomarker", true, nullptr);
    struct Failure {
        const char* path;
        const char* marker;
        int code;
        const char* message;
    } failures[] = {
        {"/gone/a.txt", "m", xParentDirectoryNotFound, "Missing parent directory for: /gone/a.txt"},
        {"/a.txt", nullptr, xMissingMarker, "Missing marker for: /a.txt"},
        {"/nomarker/a.txt", "m", xMissingMarker, "Missing marker for: /nomarker"},
        {"relative", "m", xInvalidDirectory, nullptr},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.path);
        DirectoryEntry entry(f.path, false, 1, 0, 0);
        if (f.marker != nullptr) entry.SetMarker(f.marker);
        const auto caught = CaughtException([&] { GetObjectNameFromEntry(entry, lookup_, nullptr); });
        ASSERT_TRUE(caught);
        EXPECT_EQ(caught->code, f.code);
        if (f.message != nullptr) {
            EXPECT_STREQ(caught->message, f.message);
        }
    }
}

// A failing look-up must not be turned into a missing parent, as the store being out of reach says
// nothing about the directory. Code and message stay the same, and the place it passed through is
// added to the origin chain.
TEST_F(EntryNamesTest, LookUpFailureIsPassedOnWithThisPlaceAdded) {
    const AdvEntryLookup failing = [](const char*) -> std::unique_ptr<DirectoryEntry> {
        KD_THROW_MSG(xConnectFailed, "store unreachable");
    };
    DirectoryEntry entry("/docs/a.txt", false, 1, 0, 0);
    entry.SetMarker("m");
    const auto caught = CaughtException([&] { GetObjectNameFromEntry(entry, failing, nullptr); });
    ASSERT_TRUE(caught);
    EXPECT_EQ(caught->code, xConnectFailed);
    EXPECT_STREQ(caught->message, "store unreachable");
    ASSERT_NE(caught->origin.next, nullptr);
    EXPECT_TRUE(caught->origin.next->file.Contains("AdvEntryNames.cpp")) << caught->origin.next->file.GetString();
}

// The decision on over-long names holds for names built from entries too.
TEST_F(EntryNamesTest, OverLongPointerIsRefusedBeforeAnythingIsWritten) {
    // The entry lies directly under the root, so no look-up can fail first and the length is what
    // is refused. The message carries the whole name, uncut.
    const std::string longName(1100, 'n');
    DirectoryEntry entry(("/" + longName).c_str(), true, 0, 0, 0);
    entry.SetMarker("m");
    const auto thrown = ThrownBy([&] { GetObjectNameFromEntry(entry, lookup_, nullptr); });
    EXPECT_EQ(thrown.code, xInvalidFilename);
    EXPECT_EQ(thrown.message, "Object name too long: ROOT/m/dir/" + longName);
}

TEST_F(EntryNamesTest, MarkerForPathAndTheContentObjectOfARead) {
    Add("/docs/a.txt", false, "m3", 12);
    Add("/docs/old.txt", false, nullptr);

    CStr marker;
    EXPECT_TRUE(GetMarkerForPath("", marker, lookup_));
    EXPECT_STREQ(marker, "ROOT");
    EXPECT_TRUE(asked_.empty());
    // An unknown path gives false and leaves the output as it was: it still holds ROOT from the
    // call before. Callers must go by the result and not by the text.
    EXPECT_FALSE(GetMarkerForPath("/missing", marker, lookup_));
    EXPECT_STREQ(marker, "ROOT");

    CStr readMarker;
    // Content is named by the file's own marker alone, so no parent is looked up for a read. The
    // marker output is optional, as the call with null shows.
    EXPECT_STREQ(GetObjectNameForReadFile("/docs/a.txt", lookup_, &readMarker), "FILES/m3/0");
    EXPECT_STREQ(readMarker, "m3");
    EXPECT_STREQ(GetObjectNameForReadFile("/docs/a.txt", lookup_, nullptr), "FILES/m3/0");

    // A path that does not exist and an entry that exists without a marker give different codes,
    // so a caller can tell an absent file from an incomplete entry.
    const auto missing = ThrownBy([&] { GetObjectNameForReadFile("/docs/b.txt", lookup_, nullptr); });
    EXPECT_EQ(missing.code, xFileNotFound);
    EXPECT_EQ(missing.message, "File not found: /docs/b.txt");
    const auto noMarker = ThrownBy([&] { GetObjectNameForReadFile("/docs/old.txt", lookup_, nullptr); });
    EXPECT_EQ(noMarker.code, xMissingMarker);
    EXPECT_EQ(noMarker.message, "Missing marker for: /docs/old.txt");
}

}  // namespace
