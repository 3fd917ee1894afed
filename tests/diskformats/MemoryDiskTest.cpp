// The in-memory disk the suites above the disk interface run on: its answers
// must match the format disks' or those suites test the wrong thing.
#include <gtest/gtest.h>

#include <memory>

#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "tests/support/disk/DiskTestData.h"
#include "tests/support/disk/MemoryDisk.h"
#include "tests/support/shared/CaughtException.h"

namespace {

// Runs an in-memory disk through tree changes, attribute updates, injected failures and chunked
// reads, checking exact exception codes, path order and stored bytes. Every test builds its own
// disk, so nothing carries over between tests, but within a test each step relies on the tree the
// earlier steps left. ThrownBy turns an expected exception into a value whose code can be
// compared. ListPaths flattens a listing into its paths in list order, while found separately
// reports whether the directory was there.
std::vector<std::string> ListPaths(KelvorDiskAPI& disk, const char* path, bool* found) {
    // The list is used without a null check, so the disk must return a list object even when found
    // comes back false.
    std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> list(disk.GetDirectoryListing(path, found),
                                                                  DeleteDirectoryList);
    std::vector<std::string> out;
    for (DirectoryEntry* e = list->GetFirst(); e; e = e->next[0]) out.push_back(e->path);
    return out;
}

TEST(MemoryDiskTest, TreeAnswersAsTheFormatDisks) {
    MemoryDisk disk;
    // The parent "/a" does not exist yet, and directories are not created along the way.
    EXPECT_EQ(ThrownBy([&] { disk.CreateDirectory("/a/b", 0); }).code, 19);
    disk.CreateDirectory("/a", 0);
    disk.CreateDirectory("/a", 0);  // an existing directory is left alone
    WriteString(disk, "/a/f", "hello");
    // Code 18 means the target name is taken: here by a file, next by a directory, and later by a
    // copy target without overwrite.
    EXPECT_EQ(ThrownBy([&] { disk.CreateDirectory("/a/f", 0); }).code, 18);
    EXPECT_EQ(ThrownBy([&] { WriteString(disk, "/a", "x"); }).code, 18);
    EXPECT_EQ(ThrownBy([&] { WriteString(disk, "/none/f", "x"); }).code, 19);
    EXPECT_EQ(ReadAll(disk, "/a/f"), "hello");
    EXPECT_EQ(ThrownBy([&] { ReadAll(disk, "/a"); }).code, 19);

    // The empty path names the root, which exists without being created. The caller owns the
    // returned entry; a missing path gives null, not an exception.
    std::unique_ptr<DirectoryEntry> root(disk.GetDirectoryEntry(""));
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->isDirectory);
    EXPECT_EQ(std::unique_ptr<DirectoryEntry>(disk.GetDirectoryEntry("/a/f"))->size, 5);
    EXPECT_FALSE(disk.GetDirectoryEntry("/a/g"));

    // AddFile creates the missing parent "/a/sub", where WriteString would throw 19.
    disk.AddFile("/a/sub/deep", "x");
    disk.AddFile("/a b", "y");  // sorts between "/a" and "/a/..."
    bool found = false;
    // A space (0x20) sorts before a slash (0x2F), so a scan that stopped at the first path outside
    // "/a/" would meet "/a b" and miss both children. "/a/sub/deep" is left out because only
    // direct children are listed.
    EXPECT_EQ(ListPaths(disk, "/a", &found), (std::vector<std::string>{"/a/f", "/a/sub"}));
    EXPECT_TRUE(found);
    EXPECT_EQ(ListPaths(disk, "", &found), (std::vector<std::string>{"/a", "/a b"}));
    EXPECT_TRUE(ListPaths(disk, "/a/f", &found).empty());
    EXPECT_FALSE(found);

    // The move takes the whole subtree along, but "/a b" stays because it merely shares the
    // leading text.
    disk.CopyMovePath("/a", "/c", false, true, false, 0);
    EXPECT_EQ(disk.Paths(), (std::vector<std::string>{"/a b", "/c", "/c/f", "/c/sub", "/c/sub/deep"}));
    EXPECT_EQ(ThrownBy([&] { disk.CopyMovePath("/a b", "/c/f", false, false, false, 0); }).code, 18);
    // A directory cannot move into its own subtree, even with overwrite set.
    EXPECT_EQ(ThrownBy([&] { disk.CopyMovePath("/c", "/c/sub/x", true, true, false, 0); }).code, 13);
    disk.CopyMovePath("/a b", "/c/f", true, false, false, 0);
    EXPECT_EQ(disk.FileData("/c/f"), "y");
    EXPECT_EQ(disk.FileData("/a b"), "y");

    disk.Delete("/c", 0, nullptr);
    EXPECT_EQ(disk.Paths(), (std::vector<std::string>{"/a b"}));
    EXPECT_EQ(ThrownBy([&] { disk.Delete("/c", 0, nullptr); }).code, 19);
}

TEST(MemoryDiskTest, AttributesAreKeptUnlessAWriteBringsNewOnes) {
    MemoryDisk disk;
    CStr attributes;
    attributes.SetUIntKV("mode", 0600);
    WriteString(disk, "/f", "1", &attributes);
    WriteString(disk, "/f", "22");
    EXPECT_EQ(std::unique_ptr<DirectoryEntry>(disk.GetDirectoryEntry("/f"))->GetUIntAttribute("mode", 0), 0600u);
    CStr other;
    other.SetUIntKV("uid", 7);
    // This replaces the whole set instead of merging: "mode" is gone afterwards, so reading it
    // gives the default of 1.
    disk.SetFileAttributes("/f", other, 0);
    std::unique_ptr<DirectoryEntry> e(disk.GetDirectoryEntry("/f"));
    EXPECT_EQ(e->GetUIntAttribute("mode", 1), 1u);
    EXPECT_EQ(e->GetUIntAttribute("uid", 0), 7u);
}

TEST(MemoryDiskTest, FaultsHitTheChosenCallsOnly) {
    MemoryDisk disk;
    disk.AddFile("/f", "data");
    // This fault is used up after two reads of "/f", so the third succeeds; the Delete fault has
    // no count and lasts until ClearFaults.
    disk.FailCalls(DiskCall::ReadFile, xHTTPBadResult, 2, "/f");
    disk.FailCalls(DiskCall::Delete, xOperationAborted);
    EXPECT_TRUE(disk.PathExists("/f"));
    EXPECT_EQ(ThrownBy([&] { ReadAll(disk, "/f"); }).code, 9);
    EXPECT_EQ(ThrownBy([&] { ReadAll(disk, "/f"); }).code, 9);
    EXPECT_EQ(ReadAll(disk, "/f"), "data");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ThrownBy([&] { disk.Delete("/f", 0, nullptr); }).code, 37);
    EXPECT_EQ(disk.CallCount(DiskCall::ReadFile), 3);
    // Failed calls count too: one PathExists, three reads and three deletes make 7, while AddFile
    // adds nothing.
    EXPECT_EQ(disk.CallCount(DiskCall::Any), 7);
    disk.ClearFaults();
    disk.Delete("/f", 0, nullptr);
    EXPECT_FALSE(disk.Exists("/f"));
}

TEST(MemoryDiskTest, ReadsInChunks) {
    MemoryDisk disk;
    disk.AddFile("/f", std::string(10, 'x'));
    disk.SetReadChunk(4);
    std::vector<int> pieces;
    disk.ReadFile(
        "/f",
        [](const char*, int length, const HTTPDataReceivedContext& c) {
            static_cast<std::vector<int>*>(c.userData)->push_back(length);
        },
        &pieces, false, false, 0);
    EXPECT_EQ(pieces, (std::vector<int>{4, 4, 2}));
}

// Reads hand out the stored body without copying it: a write, copy or delete
// while a read runs must leave that read with the old bytes, whole.
TEST(MemoryDiskTest, AReadKeepsTheBodyItStartedWithWhileTheFileChanges) {
    MemoryDisk disk;
    disk.AddFile("/f", "old body");
    // Eight bytes in chunks of 3 arrive as 3, 3 and 2, so two pieces are still due when the first
    // callback changes the file.
    disk.SetReadChunk(3);
    struct Reading {
        MemoryDisk* disk;
        std::string seen;
    } reading{&disk, {}};
    disk.ReadFile(
        "/f",
        [](const char* data, int length, const HTTPDataReceivedContext& c) {
            auto* r = static_cast<Reading*>(c.userData);
            // Nothing has been seen only in the first callback, so the changes run once. They
            // re-enter the disk during its own read, and data must stay valid through them because
            // it is appended afterwards.
            if (r->seen.empty()) {
                WriteString(*r->disk, "/f", "a new and longer body");
                r->disk->CopyMovePath("/f", "/g", true, false, false, 0);
                r->disk->Delete("/f", 0, nullptr);
            }
            r->seen.append(data, size_t(length));
        },
        &reading, false, false, 0);
    EXPECT_EQ(reading.seen, "old body");
    EXPECT_FALSE(disk.Exists("/f"));
    EXPECT_EQ(disk.FileData("/g"), "a new and longer body");
    // The copy shares the body; replacing one leaves the other.
    WriteString(disk, "/f", "third");
    disk.CopyMovePath("/f", "/h", false, false, false, 0);
    WriteString(disk, "/f", "fourth");
    EXPECT_EQ(disk.FileData("/h"), "third");
    EXPECT_EQ(ReadAll(disk, "/f"), "fourth");
}

}  // namespace
