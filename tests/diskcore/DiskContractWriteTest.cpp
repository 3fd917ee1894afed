// Writes, deletes, copies and moves of the disk base that every format must
// give alike: notices, the uploaded bytes kept as the cached copy, guards
// before any change. Instantiated per format (DiskContract.h).
#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "tests/diskcore/DiskContract.h"

namespace {

using Notice = NoticeRecorder::Notice;

TEST_P(DiskWriteTest, NoticesOfWritesCopiesMovesAndDeletes) {
    KelvorDiskBulk& disk = Watched();
    Put("/a.txt", "one");
    clock->AdvanceMs(1000);
    Put("/a.txt", "two");
    // Take() empties the recorder, so each comparison sees the notices since the last one. The
    // first write of a name posts fsoCreated, the second fsoModified.
    EXPECT_EQ(notices.Take(),
              (std::vector<Notice>{{"/a.txt", fseFile, fsoCreated, ""}, {"/a.txt", fseFile, fsoModified, ""}}));

    disk.CopyMovePath("/a.txt", "/b.txt", false, false, false, 0);
    // A copy posts fsoModified even though /b.txt is new, with the source path in the fourth
    // field; the move below posts fsoMoved in the same form.
    EXPECT_EQ(notices.Take(), (std::vector<Notice>{{"/b.txt", fseFile, fsoModified, "/a.txt"}}));
    disk.CopyMovePath("/b.txt", "/c.txt", false, true, false, 0);
    EXPECT_EQ(notices.Take(), (std::vector<Notice>{{"/c.txt", fseFile, fsoMoved, "/b.txt"}}));
    if (Store()) {
        EXPECT_EQ(ObjectNames(*Store()), (std::vector<std::string>{"a.txt", "c.txt"}));
    }
    EXPECT_FALSE(disk.PathExists("/b.txt"));
    EXPECT_EQ(Read("/c.txt"), "two");

    disk.CreateDirectory("/d", 0);
    disk.CreateDirectory("/d/e", 0);
    Put("/d/x", "x");
    Put("/d/e/y", "y");
    notices.Take();
    // The tree holds a subfolder and two files, but its delete posts one notice, for /d itself; a
    // listener has to take the contents as gone with it.
    disk.Delete("/d", 0, nullptr);
    disk.Delete("/c.txt", 0, nullptr);
    EXPECT_EQ(notices.Take(),
              (std::vector<Notice>{{"/d", fseFolder, fsoDeleted, ""}, {"/c.txt", fseFile, fsoDeleted, ""}}));
    if (Store()) {
        EXPECT_EQ(ObjectNames(*Store()), (std::vector<std::string>{"a.txt"}));
    }
    EXPECT_FALSE(disk.PathExists("/d"));
    EXPECT_FALSE(disk.PathExists("/c.txt"));

    // Failures post nothing.
    EXPECT_EQ(ThrownBy([&] { disk.Delete("/gone", 0, nullptr); }).code, xFileNotFound);
    disk.CreateDirectory("/folder", 0);
    notices.Take();
    EXPECT_EQ(ThrownBy([&] { Put("/folder", "z"); }).code, xFileExists);
    if (Store()) {
        Store()->FailRequest(1, true, 500);
        EXPECT_TRUE(ThrownBy([&] { Put("/z", "z"); }));
        Store()->ClearFaults();
    }
    EXPECT_TRUE(notices.Take().empty());
}

TEST_P(DiskWriteTest, AWriteKeepsTheUploadedBytesAsTheCachedCopy) {
    Put("/f", "cached bytes");
    ClearLog();
    EXPECT_EQ(Read("/f"), "cached bytes");
    if (Store()) {
        EXPECT_EQ(Requests("GET"), 0u);
    }
    auto row = Row("/f");
    ASSERT_TRUE(row);
    if (Store()) {
        // The tag of the upload is stored with the copy. With another value there, a later check
        // would take the copy for outdated and drop it.
        EXPECT_STREQ(row->etag, Store()->GetObject("f").etag.c_str());
    }
    std::unique_ptr<DirectoryEntry> entry(Disk().GetDirectoryEntry("/f"));
    ASSERT_TRUE(entry);
    EXPECT_STREQ(row->etag, entry->marker) << "the copy is kept under the tag its checks compare";

    // noCache removes the older copy instead.
    Put("/f", "fresh", 0, nullptr, true);
    // The copy of the earlier write has to go: left in place it would answer the next read with
    // the old "cached bytes".
    EXPECT_FALSE(Row("/f"));
    EXPECT_EQ(Read("/f"), "fresh");
}

TEST_P(DiskWriteTest, InvalidUtf8PathIsRefusedBeforeAnyRequest) {
    // Called before the log is cleared, so that requests made while the disk starts are not
    // counted against the refused write.
    Disk();
    ClearLog();
    // C0 AF is an overlong form of the slash, which UTF-8 does not allow; accepted, it could pass
    // as a second spelling of the path separator.
    const auto caught = ThrownBy([&] { Put("/bad\xC0\xAF", "x"); });
    EXPECT_EQ(caught.code, xInvalidFilename);
    EXPECT_NE(caught.message.find("Path contains invalid UTF8 characters"), std::string::npos);
    if (Store()) {
        EXPECT_EQ(Requests(), 0u);
    }
    EXPECT_FALSE(Disk().IsActive());
}

TEST_P(DiskWriteTest, CopyGuardsComeBeforeAnyCopy) {
    KelvorDiskBulk& disk = Watched();
    disk.CreateDirectory("/tree", 0);
    Put("/tree/a", "a");
    Put("/other", "o");
    notices.Take();
    ClearLog();

    const auto exists = ThrownBy([&] { disk.CopyMovePath("/tree/a", "/other", false, false, false, 0); });
    EXPECT_EQ(exists.code, xFileExists);
    EXPECT_EQ(exists.message, "CopyMovePath file destination exists: /other");
    // Copying a folder into its own subtree would keep finding the children it has just made, so
    // it is refused both as a copy and, below, as a move.
    EXPECT_EQ(ThrownBy([&] { disk.CopyMovePath("/tree", "/tree/inner", false, false, false, 0); }).code,
              xInvalidDesintation);
    EXPECT_EQ(ThrownBy([&] { disk.CopyMovePath("/tree", "/tree/inner", true, true, false, 0); }).code,
              xInvalidDesintation);
    EXPECT_EQ(ThrownBy([&] { disk.CopyMovePath("/none", "/x", false, false, false, 0); }).message,
              "CopyMovePath: /none");
    if (Store()) {
        // The guards may look things up, but a verb other than LIST or HEAD would mean that
        // something was read or changed before the refusal.
        for (const auto& call : Store()->Log()) EXPECT_TRUE(call.verb == "LIST" || call.verb == "HEAD") << call.verb;
    }
    EXPECT_TRUE(notices.Take().empty());
    EXPECT_EQ(Read("/other"), "o");
    EXPECT_FALSE(disk.PathExists("/tree/inner"));

    // A sibling whose name only begins like the source is no subtree.
    disk.CopyMovePath("/tree", "/tree2", false, false, false, 0);
    EXPECT_TRUE(disk.PathExists("/tree2/a"));
    // Onto itself: nothing at all.
    ClearLog();
    // The same flags gave xFileExists for another existing destination, so the test for identical
    // paths has to come before that guard.
    disk.CopyMovePath("/other", "/other", false, false, false, 0);
    if (Store()) {
        EXPECT_EQ(Requests(), 0u);
    }
    EXPECT_EQ(Read("/other"), "o");
}

TEST_P(DiskWriteTest, DeletingTheRootOrAFileAsDirectoryIsRefused) {
    KelvorDiskBulk& disk = Disk();
    Put("/file", "f");
    std::unique_ptr<DirectoryEntry> root(disk.GetDirectoryEntry(""));
    bool cancel = false;
    // The root is refused through an entry as well as, below, through the empty path, since either
    // would take the whole disk along.
    EXPECT_EQ(ThrownBy([&] { disk.DeleteDirectory(root.get(), &cancel, 0, nullptr); }).code, xInvalidDirectory);
    EXPECT_EQ(ThrownBy([&] { disk.DeleteDirectory("/file", &cancel, 0, nullptr); }).message, "Path: /file");
    EXPECT_EQ(ThrownBy([&] { disk.Delete("", 0, nullptr); }).code, xInvalidDirectory);
    EXPECT_TRUE(disk.PathExists("/file"));
}

TEST_P(DiskWriteTest, ACopiedTreeHasTheSameChildrenAndAMovedOneLeavesNoSource) {
    KelvorDiskBulk& disk = Disk();
    disk.CreateDirectory("/src", 0);
    disk.CreateDirectory("/src/sub", 0);
    // A folder without files has nothing that would bring it along, so the copy and the move have
    // to carry it themselves.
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
    if (Store()) {
        EXPECT_TRUE(ObjectNames(*Store(), "src").empty());
    }
    EXPECT_FALSE(disk.PathExists("/src"));
    EXPECT_FALSE(disk.PathExists("/src/a"));
}

}  // namespace
