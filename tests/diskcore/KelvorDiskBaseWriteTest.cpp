// Writes, deletes, copies and moves through the disk base: notices, cache
// updates, guards before any change, and what a failure leaves behind.
#include <dirent.h>
#include <sys/types.h>

#include "diskcore/ActiveOperation.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "tests/diskcore/WritePathFixture.h"

namespace {

using Notice = NoticeRecorder::Notice;

class WriteTest : public WritePathFixture {
protected:
    WriteTest() { settings.archiveFlag.Set(0); }  // archiving has tests of its own
};

TEST_F(WriteTest, NoticesOfWritesCopiesMovesAndDeletes) {
    TestFormatDisk& disk = Watched();
    Put("/a.txt", "one");
    clock->AdvanceMs(1000);
    Put("/a.txt", "two");
    EXPECT_EQ(notices.Take(),
              (std::vector<Notice>{{"/a.txt", fseFile, fsoCreated, ""}, {"/a.txt", fseFile, fsoModified, ""}}));

    disk.CopyMovePath("/a.txt", "/b.txt", false, false, false, 0);
    EXPECT_EQ(notices.Take(), (std::vector<Notice>{{"/b.txt", fseFile, fsoModified, "/a.txt"}}));
    disk.CopyMovePath("/b.txt", "/c.txt", false, true, false, 0);
    EXPECT_EQ(notices.Take(), (std::vector<Notice>{{"/c.txt", fseFile, fsoMoved, "/b.txt"}}));
    EXPECT_EQ(Objects(), (std::vector<std::string>{"a.txt", "c.txt"}));

    disk.CreateDirectory("/d", 0);
    disk.CreateDirectory("/d/e", 0);
    Put("/d/x", "x");
    Put("/d/e/y", "y");
    notices.Take();
    disk.Delete("/d", 0, nullptr);
    disk.Delete("/c.txt", 0, nullptr);
    EXPECT_EQ(notices.Take(),
              (std::vector<Notice>{{"/d", fseFolder, fsoDeleted, ""}, {"/c.txt", fseFile, fsoDeleted, ""}}));
    EXPECT_EQ(Objects(), (std::vector<std::string>{"a.txt"}));
    EXPECT_FALSE(disk.PathExists("/d"));
    EXPECT_FALSE(disk.PathExists("/c.txt"));

    // Failures post nothing.
    EXPECT_EQ(ThrownBy([&] { disk.Delete("/gone", 0, nullptr); }).code, xFileNotFound);
    store.FailRequest(1, true, 500);
    EXPECT_TRUE(ThrownBy([&] { Put("/z", "z"); }));
    store.ClearFaults();
    EXPECT_TRUE(notices.Take().empty());
}

TEST_F(WriteTest, AWriteKeepsTheUploadedBytesAsTheCachedCopy) {
    Put("/f", "cached bytes");
    store.ClearLog();
    EXPECT_EQ(Read("/f"), "cached bytes");
    EXPECT_EQ(Requests("GET"), 0u);
    auto row = Row("/f");
    ASSERT_TRUE(row);
    EXPECT_STREQ(row->etag, store.GetObject("f").etag.c_str());

    // noCache removes the older copy instead.
    Put("/f", "fresh", 0, nullptr, true);
    EXPECT_FALSE(Row("/f"));
    EXPECT_EQ(Read("/f"), "fresh");
}

TEST_F(WriteTest, AFailingLookUpInsideWriteFileLeavesNoIncomingFile) {
    Disk();
    store.FailRequest(1, true, 503);  // the listing behind PathExists
    EXPECT_EQ(ThrownBy([&] { Put("/new/file", "x"); }).httpStatus, 503);
    store.ClearFaults();
    EXPECT_EQ(Rows(CacheEntryTypeIncoming), 0u);
    size_t files = 0;
    if (DIR* folder = opendir(cacheFolder.c_str())) {
        while (dirent* item = readdir(folder))
            if (strncmp(item->d_name, "cf-", 3) == 0) ++files;
        closedir(folder);
    }
    EXPECT_EQ(files, 0u);
    EXPECT_FALSE(Disk().IsActive());
}

TEST_F(WriteTest, AWriteFailureIsLoggedAndLeavesNoCopy) {
    EXPECT_FALSE(Disk().PathExists("/w"));  // the root's listing is cached: the upload is the next request
    store.FailRequest(1, true, 500);
    EXPECT_EQ(ThrownBy([&] { Put("/w", "data"); }).code, xHTTPBadResult);
    store.ClearFaults();
    EXPECT_FALSE(Row("/w"));
    EXPECT_EQ(Rows(CacheEntryTypeIncoming), 0u);
    auto lines = Logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].type, OperationType::Write);
    EXPECT_EQ(lines[0].result, "xHTTPBadResult");
    EXPECT_EQ(lines[0].size, 4);
}

TEST_F(WriteTest, InvalidUtf8PathIsRefusedBeforeAnyRequest) {
    Disk();
    store.ClearLog();
    const auto caught = ThrownBy([&] { Put("/bad\xC0\xAF", "x"); });
    EXPECT_EQ(caught.code, xInvalidFilename);
    EXPECT_NE(caught.message.find("Path contains invalid UTF8 characters"), std::string::npos);
    EXPECT_EQ(Requests(), 0u);
}

TEST_F(WriteTest, CopyGuardsComeBeforeAnyCopy) {
    TestFormatDisk& disk = Watched();
    disk.CreateDirectory("/tree", 0);
    Put("/tree/a", "a");
    Put("/other", "o");
    notices.Take();
    store.ClearLog();

    const auto exists = ThrownBy([&] { disk.CopyMovePath("/tree/a", "/other", false, false, false, 0); });
    EXPECT_EQ(exists.code, xFileExists);
    EXPECT_EQ(exists.message, "CopyMovePath file destination exists: /other");
    EXPECT_EQ(ThrownBy([&] { disk.CopyMovePath("/tree", "/tree/inner", false, false, false, 0); }).code,
              xInvalidDesintation);
    EXPECT_EQ(ThrownBy([&] { disk.CopyMovePath("/tree", "/tree/inner", true, true, false, 0); }).code,
              xInvalidDesintation);
    EXPECT_EQ(ThrownBy([&] { disk.CopyMovePath("/none", "/x", false, false, false, 0); }).message,
              "CopyMovePath: /none");
    for (const auto& call : store.Log()) EXPECT_TRUE(call.verb == "LIST" || call.verb == "HEAD") << call.verb;
    EXPECT_TRUE(notices.Take().empty());

    // A sibling whose name only begins like the source is no subtree.
    disk.CopyMovePath("/tree", "/tree2", false, false, false, 0);
    EXPECT_TRUE(disk.PathExists("/tree2/a"));
    // Onto itself: nothing at all.
    store.ClearLog();
    disk.CopyMovePath("/other", "/other", false, false, false, 0);
    EXPECT_EQ(Requests(), 0u);
}

TEST_F(WriteTest, DeletingTheRootOrAFileAsDirectoryIsRefused) {
    TestFormatDisk& disk = Disk();
    Put("/file", "f");
    std::unique_ptr<DirectoryEntry> root(disk.GetDirectoryEntry(""));
    bool cancel = false;
    EXPECT_EQ(ThrownBy([&] { disk.DeleteDirectory(root.get(), &cancel, 0, nullptr); }).code, xInvalidDirectory);
    EXPECT_EQ(ThrownBy([&] { disk.DeleteDirectory("/file", &cancel, 0, nullptr); }).message, "Path: /file");
    EXPECT_EQ(ThrownBy([&] { disk.Delete("", 0, nullptr); }).code, xInvalidDirectory);
    EXPECT_TRUE(disk.PathExists("/file"));
}

TEST_F(WriteTest, ACancelledTreeDeleteStopsBeforeTheNextChild) {
    TestFormatDisk& disk = Disk();
    disk.CreateDirectory("/t", 0);
    for (const char* name : {"/t/1", "/t/2", "/t/3"}) Put(name, "x");
    bool cancel = false;
    int deletes = 0;
    store.SetHook([&](const MemoryStorageRequest::Call& call) {
        if (call.verb == "DELETE" && ++deletes == 1) cancel = true;  // after the first child
    });
    const auto caught = ThrownBy([&] { disk.DeleteDirectory("/t", &cancel, 0, nullptr); });
    store.ClearFaults();
    EXPECT_EQ(caught.code, xOperationAborted);
    EXPECT_EQ(deletes, 1);
    EXPECT_EQ(Objects("t/"), (std::vector<std::string>{"t/", "t/2", "t/3"}));
    auto lines = Logged();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().type, OperationType::DeleteDir);
    EXPECT_EQ(lines.back().result, "xOperationAborted");
}

TEST_F(WriteTest, ACopiedTreeHasTheSameChildrenAndAMovedOneLeavesNoSource) {
    TestFormatDisk& disk = Disk();
    disk.CreateDirectory("/src", 0);
    disk.CreateDirectory("/src/sub", 0);
    disk.CreateDirectory("/src/empty", 0);
    Put("/src/a", "aaa");
    Put("/src/sub/b", "bbbb");
    disk.CopyMovePath("/src", "/copy", false, false, false, 0);
    EXPECT_EQ(Read("/copy/a"), "aaa");
    EXPECT_EQ(Read("/copy/sub/b"), "bbbb");
    EXPECT_TRUE(disk.PathExists("/copy/empty"));
    EXPECT_TRUE(disk.PathExists("/src/a"));

    disk.CopyMovePath("/src", "/moved", false, true, false, 0);
    EXPECT_EQ(Read("/moved/sub/b"), "bbbb");
    EXPECT_TRUE(disk.PathExists("/moved/empty"));
    EXPECT_TRUE(Objects("src").empty());
    EXPECT_FALSE(disk.PathExists("/src"));
}

}  // namespace
