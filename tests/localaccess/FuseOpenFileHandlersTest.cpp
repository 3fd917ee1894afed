// Open files called directly: local copies, uploads at flush and release,
// attribute pushes, failures.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "localaccess/FuseHandlers.h"
#include "localaccess/FuseOpenFiles.h"
#include "tests/localaccess/FuseTestSupport.h"

namespace {

using namespace std::chrono_literals;

// Follows open files through the handlers: an open downloads the entry into a local copy, reads
// and writes work on that copy, and flush and release carry it back to the disk. The tests count
// disk calls to show when an upload or attribute push happens, and look at the mount's handle
// table and cache folder to show what remains afterwards. Several tests run the steps of an open
// separately, or arm a fault between two steps, to reach states that a plain open and close would
// pass through unseen.
TEST_F(FuseOpenFileTest, ReadOnlyOpenCopiesTheEntryAndCloseWritesNothing) {
    CStr attributes;
    attributes.SetUIntKV("mode", 0444);
    attributes.SetUIntKV("uid", 12);
    attributes.SetUIntKV("gid", 34);
    attributes.SetInt64KV("mtime", 1000000000);
    disk_.AddFile("/f", "content", &attributes, 900000000);
    const int h = Open("/f", O_RDONLY);
    ASSERT_GE(h, 0);
    struct stat st {};
    ASSERT_EQ(fstat(h, &st), 0);
    EXPECT_EQ(st.st_size, 7);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(st.st_atime, 900000000);
    if (geteuid() == 0) {  // only root can hand the copy to the entry's owner
        EXPECT_EQ(st.st_uid, 12u);
        EXPECT_EQ(st.st_gid, 34u);
    }
    EXPECT_EQ(st.st_mode & 07777, 0644u);  // the owner's read and write forced on
    EXPECT_TRUE(CacheFolder().empty());    // the copy has no name
    EXPECT_EQ(Read("/f", h), "content");
    disk_.ClearCallLog();
    EXPECT_EQ(Close("/f", h), 0);
    EXPECT_EQ(disk_.CallCount(DiskCall::WriteFile), 0);
    EXPECT_EQ(disk_.CallCount(DiskCall::SetFileAttributes), 0);  // not even the access time
    EXPECT_EQ(*disk_.Attributes("/f"), attributes);
    EXPECT_EQ(mount_.filesByHandle.Count(), 0);
}

TEST_F(FuseOpenFileTest, ReadOnlyCloseNeverUndoesAChangeMadeMeanwhile) {
    disk_.AddFile("/f", "x", nullptr, 1000);
    const int reader = Open("/f", O_RDONLY);
    const struct timespec times[2] = {{2000, 0}, {3000, 0}};
    ASSERT_EQ(FuseUtimens("/f", times), 0);
    // The copy still carries the time 1000 from the open; pushing it at close would overwrite the
    // 3000 set meanwhile.
    EXPECT_EQ(Close("/f", reader), 0);
    EXPECT_EQ(disk_.Attributes("/f")->GetInt64KV("mtime", 0), 3000);
}

TEST_F(FuseOpenFileTest, ReadWriteCloseUploadsEvenWithoutWrites) {
    disk_.AddFile("/f", "same");
    const int h = Open("/f", O_RDWR);
    ASSERT_GE(h, 0);
    disk_.ClearCallLog();
    EXPECT_EQ(Close("/f", h), 0);
    // A writable open counts as changed even without a write, yet flush and release together must
    // upload only once.
    EXPECT_EQ(disk_.CallCount(DiskCall::WriteFile), 1);
    EXPECT_EQ(disk_.FileData("/f"), "same");
}

TEST_F(FuseOpenFileTest, CreatedFileIsStoredAtCloseWithItsMode) {
    const int h = Create("/new", 0640);
    ASSERT_GE(h, 0);
    // Creating a file makes only a local copy; the disk learns of it at the first upload.
    EXPECT_FALSE(disk_.Exists("/new"));
    struct stat st {};
    ASSERT_EQ(FuseGetattr("/new", &st), 0);  // answered from the copy
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(Write("/new", h, "hello"), 5);
    EXPECT_EQ(Close("/new", h), 0);
    EXPECT_EQ(disk_.FileData("/new"), "hello");
    // The stored mode includes the regular-file type bits, unlike the 0640 passed to create.
    EXPECT_EQ(disk_.Attributes("/new")->GetUIntKV("mode", 0), unsigned(S_IFREG | 0640));
    EXPECT_EQ(disk_.CallCount(DiskCall::WriteFile), 1);          // release does not upload again
    EXPECT_EQ(disk_.CallCount(DiskCall::SetFileAttributes), 0);  // the mode went with the write
}

TEST_F(FuseOpenFileTest, TruncateToZeroUploadsWithoutDownloading) {
    disk_.AddFile("/f", "old content");
    ASSERT_EQ(FuseTruncate("/f", 0), 0);
    // Nothing of the old content survives a cut to zero, so fetching it would be wasted.
    EXPECT_EQ(disk_.CallCount(DiskCall::ReadFile), 0);
    EXPECT_EQ(disk_.FileData("/f"), "");
    // Growing needs the current content first, here an empty file, and fills the added range with
    // zero bytes.
    ASSERT_EQ(FuseTruncate("/f", 3), 0);
    EXPECT_EQ(disk_.FileData("/f"), std::string(3, '\0'));
    disk_.AddFile("/g", "0123456789");
    ASSERT_EQ(FuseTruncate("/g", 4), 0);
    // One download for growing /f to 3 and one for cutting /g to 4; the cut to zero added none.
    EXPECT_EQ(disk_.CallCount(DiskCall::ReadFile), 2);
    EXPECT_EQ(disk_.FileData("/g"), "0123");
    EXPECT_EQ(mount_.filesByHandle.Count(), 0);
}

TEST_F(FuseOpenFileTest, TruncateOfAFileOpenForWritingChangesThatCopy) {
    disk_.AddFile("/f", "0123456789");
    const int h = Open("/f", O_RDWR);
    ASSERT_GE(h, 0);
    disk_.ClearCallLog();
    ASSERT_EQ(FuseTruncate("/f", 2), 0);
    // The open copy is the current version, so the cut happens there and reaches the disk only at
    // close.
    EXPECT_EQ(disk_.CallCount(DiskCall::Any), 0);
    EXPECT_EQ(Close("/f", h), 0);
    EXPECT_EQ(disk_.FileData("/f"), "01");
}

TEST_F(FuseOpenFileTest, RemovedOrReplacedWhileOpenIsNeverUploaded) {
    disk_.AddFile("/f", "x");
    disk_.AddFile("/g", "g");
    const int h = Open("/f", O_RDWR);
    ASSERT_EQ(Write("/f", h, "changed"), 7);
    ASSERT_EQ(FuseUnlink("/f"), 0);
    // Without a path the handler has to find the record by its handle.
    EXPECT_EQ(Close(nullptr, h), 0);  // libfuse passes no path for a removed file
    const int h2 = Open("/g", O_RDWR);
    ASSERT_EQ(Write("/g", h2, "stale"), 5);
    disk_.AddFile("/other", "new");
    ASSERT_EQ(FuseRename("/other", "/g"), 0);
    EXPECT_EQ(Close("/g", h2), 0);  // the path now names another file
    EXPECT_EQ(disk_.Paths(), std::vector<std::string>{"/g"});
    EXPECT_EQ(disk_.FileData("/g"), "new");
    // Neither "changed" nor "stale" may be sent: the first would bring back a removed file, the
    // second would overwrite its replacement.
    EXPECT_EQ(disk_.CallCount(DiskCall::WriteFile), 0);
}

TEST_F(FuseOpenFileTest, OpenFilesFollowRenamesOfThemAndTheirDirectories) {
    disk_.AddFile("/dir/f", "x");
    const int h = Open("/dir/f", O_RDWR);
    const int created = Create("/dir/new", 0);
    ASSERT_EQ(Write("/dir/f", h, "moved"), 5);
    ASSERT_EQ(Write("/dir/new", created, "fresh"), 5);
    // Renaming the directory must also change the paths held for both open files, or their uploads
    // would recreate /dir.
    ASSERT_EQ(FuseRename("/dir", "/renamed"), 0);
    EXPECT_EQ(FuseRename("/renamed/new", "/renamed/new2"), 0);  // only a local copy so far
    EXPECT_EQ(Close("/renamed/f", h), 0);
    EXPECT_EQ(Close("/renamed/new2", created), 0);
    EXPECT_EQ(disk_.Paths(), (std::vector<std::string>{"/renamed", "/renamed/f", "/renamed/new2"}));
    EXPECT_EQ(disk_.FileData("/renamed/f"), "moved");
    EXPECT_EQ(disk_.FileData("/renamed/new2"), "fresh");
}

TEST_F(FuseOpenFileTest, FgetattrDuringAPendingDownloadReportsTheRemoteSize) {
    disk_.AddFile("/f", std::string(1000, 'x'));
    // Prepares the record and leaves the download pending, so the size has to come from the disk
    // entry until ExecuteRead fills the copy.
    const int h = CreateFuseFile(&mount_, "/f", true, true);
    ASSERT_GE(h, 0);
    struct fuse_file_info info {};
    info.fh = uint64_t(h);
    struct stat st {};
    ASSERT_EQ(FuseFgetattr("/f", &st, &info), 0);
    EXPECT_EQ(st.st_size, 1000);
    EXPECT_EQ(ExecuteRead(&mount_, h), 0);
    ASSERT_EQ(FuseFgetattr("/f", &st, &info), 0);
    EXPECT_EQ(st.st_size, 1000);
    RemoveFuseFile(&mount_, h);
    EXPECT_EQ(FuseFgetattr("/f", &st, &info), -EBADF);
    // Linux defines EBADF as 9; a handle that was removed is refused by reads as well.
    EXPECT_EQ(Read("/f", h), "error -9");
}

TEST_F(FuseOpenFileTest, FailedFinalUploadKeepsTheDataInFailedUploads) {
    const int h = Create("/dir/report.txt", 0644);
    ASSERT_GE(h, 0);
    ASSERT_EQ(Write("/dir/report.txt", h, "precious"), 8);
    disk_.FailCalls(DiskCall::WriteFile, xHTTPBadResult);
    EXPECT_EQ(Close("/dir/report.txt", h), -EIO);
    // Four attempts at flush and four more at release.
    EXPECT_EQ(disk_.CallCount(DiskCall::WriteFile), 8);  // flush, then release once more
    const auto kept = CacheFolder("/FailedUploads");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].rfind("FAILED", 0), 0u);
    EXPECT_NE(kept[0].find("-report.txt"), std::string::npos);
    // Twice as large as the eight bytes expected, so surplus data in the kept file would show up
    // in the comparison.
    std::string data(16, '\0');
    const int fd = open((temp_.Path() + "/FailedUploads/" + kept[0]).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    data.resize(size_t(read(fd, data.data(), data.size())));
    close(fd);
    EXPECT_EQ(data, "precious");
    const auto reports = Reports();
    ASSERT_FALSE(reports.empty());
    // The last report must contain the kept file's name, as this is how a user can find the data
    // again.
    EXPECT_NE(reports.back().find(kept[0]), std::string::npos);
    EXPECT_EQ(mount_.filesByHandle.Count(), 0);
}

TEST_F(FuseOpenFileTest, ReleaseRetriesAnUploadThatFailedAtFlush) {
    const int h = Create("/f", 0);
    ASSERT_EQ(Write("/f", h, "late"), 4);
    // Exactly the attempts of one upload: the flush uses them all up, and the release meets a
    // working disk.
    disk_.FailCalls(DiskCall::WriteFile, xHTTPBadResult, 4);
    struct fuse_file_info info {};
    info.fh = uint64_t(h);
    EXPECT_EQ(FuseFlush("/f", &info), -EIO);
    EXPECT_EQ(FuseRelease("/f", &info), 0);
    EXPECT_EQ(disk_.FileData("/f"), "late");
    EXPECT_TRUE(CacheFolder("/FailedUploads").empty());
}

TEST_F(FuseOpenFileTest, DownloadFailures) {
    disk_.AddFile("/f", "x");
    struct Case {
        const char* name;
        std::function<void()> fault;
        int result;
        int attempts;
    };
    const Case cases[] = {
        {"object gone (404)",
         [&] {
             disk_.SetHook([](DiskCall call, const std::string&) {
                 if (call != DiskCall::ReadFile) return;
                 // The error code alone would be retried, as the last case shows; the 404 status
                 // makes the handler stop at once and answer -ENOENT.
                 KDException e(xHTTPBadResult);
                 e.httpStatus = 404;
                 throw e;
             });
         },
         -ENOENT, 1},
        {"missing key", [&] { disk_.FailCalls(DiskCall::ReadFile, xUnknownEncryptionKey); }, -EIO, 1},
        {"cancelled", [&] { disk_.FailCalls(DiskCall::ReadFile, xOperationAborted); }, -EIO, 1},
        {"broken past its retries", [&] { disk_.FailCalls(DiskCall::ReadFile, xHTTPBadResult); }, -EIO, 4},
    };
    for (const auto& c : cases) {
        disk_.ClearCallLog();
        c.fault();
        EXPECT_EQ(Open("/f", O_RDONLY), c.result) << c.name;
        EXPECT_EQ(disk_.CallCount(DiskCall::ReadFile), c.attempts) << c.name;
        // A failed open hands out no handle, so nobody would ever release a record left behind.
        EXPECT_EQ(mount_.filesByHandle.Count(), 0) << c.name;
        disk_.ClearFaults();
        disk_.SetHook(nullptr);
    }
}

TEST_F(FuseOpenFileTest, UnusableCacheFolderGivesTheErrorAndLeavesTheDiskAlone) {
    _FuseMount broken("/mnt", (temp_.Path() + "/missing").c_str(), &disk_, false);
    // Makes the handlers use this mount instead of the fixture's.
    ScopedFuseCaller caller(&broken);
    disk_.AddFile("/f", "x");
    struct fuse_file_info info {};
    info.flags = O_RDONLY;
    // The error comes from the missing local folder, not from the disk, where /f does exist.
    EXPECT_EQ(FuseOpen("/f", &info), -ENOENT);
    EXPECT_EQ(FuseCreate("/g", 0644, &info), -ENOENT);
    EXPECT_EQ(disk_.Paths(), std::vector<std::string>{"/f"});
    EXPECT_EQ(broken.filesByHandle.Count(), 0);
}

TEST_F(FuseOpenFileTest, AttributeChangesOnAnOpenCopyArePushedAfterTheUpload) {
    disk_.AddFile("/f", "x");
    const int h = Open("/f", O_RDWR);
    ASSERT_EQ(FuseChmod("/f", 0600), 0);
    const struct timespec times[2] = {{100, 0}, {200, 0}};
    ASSERT_EQ(FuseUtimens("/f", times), 0);
    EXPECT_EQ(disk_.CallCount(DiskCall::SetFileAttributes), 0);
    EXPECT_EQ(Close("/f", h), 0);
    const CStr stored = *disk_.Attributes("/f");
    EXPECT_EQ(stored.GetUIntKV("mode", 0) & 07777, 0600u);
    EXPECT_EQ(stored.GetInt64KV("mtime", 0), 200);
    EXPECT_EQ(disk_.CallCount(DiskCall::SetFileAttributes), 0);  // carried by the upload
}

TEST_F(FuseOpenFileTest, AFailedLookUpAtFlushStillPushesTheAttributesOnTheirOwn) {
    disk_.AddFile("/f", "x");
    const int h = Open("/f", O_RDWR);
    ASSERT_EQ(FuseChmod("/f", 0600), 0);
    const struct timespec times[2] = {{100, 0}, {200, 0}};
    ASSERT_EQ(FuseUtimens("/f", times), 0);
    // Four failures exhaust the look-up, so the upload goes ahead without the attributes, and one
    // separate call has to deliver them.
    disk_.FailCalls(DiskCall::GetDirectoryEntry, xHTTPBadResult, 4);  // the flush's look-up and its retries
    EXPECT_EQ(Close("/f", h), 0);
    EXPECT_EQ(disk_.CallCount(DiskCall::SetFileAttributes), 1);
    const CStr stored = *disk_.Attributes("/f");
    EXPECT_EQ(stored.GetUIntKV("mode", 0) & 07777, 0600u);
    EXPECT_EQ(stored.GetInt64KV("mtime", 0), 200);
}

TEST_F(FuseOpenFileTest, TheCopyKeepsSetIdAndStickyBits) {
    struct Case {
        unsigned stored;
        unsigned copy;
    };
    // Every bit is kept; only the owner's read and write are forced on.
    const Case cases[] = {{04755, 04755}, {02750, 02750}, {01777, 01777}, {0444, 0644}};
    for (const auto& c : cases) {
        CStr attributes;
        attributes.SetUIntKV("mode", S_IFREG | c.stored);
        // Linux can clear the set-id bits when a file changes owner, so where the copy is given to
        // this owner, its mode has to be in place afterwards.
        attributes.SetUIntKV("uid", 12);
        attributes.SetUIntKV("gid", 34);
        disk_.AddFile("/f", "x", &attributes);
        const int h = Open("/f", O_RDONLY);
        ASSERT_GE(h, 0) << std::oct << c.stored;
        struct stat st {};
        ASSERT_EQ(fstat(h, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.copy) << std::oct << c.stored;
        EXPECT_EQ(Close("/f", h), 0);
    }
}

TEST_F(FuseOpenFileTest, AForeignExceptionInAReadLeavesTheFileUnlocked) {
    disk_.AddFile("/f", "content");
    const int h = CreateFuseFile(&mount_, "/f", true, true);  // the download still pending
    ASSERT_GE(h, 0);
    // The download succeeds; the look-up of the entry's times after it throws.
    disk_.SetHook([](DiskCall call, const std::string&) {
        if (call == DiskCall::GetDirectoryEntry) throw std::runtime_error("not a KDException");
    });
    EXPECT_EQ(Read("/f", h), "error -5");
    disk_.SetHook(nullptr);
    // The second read runs on its own thread, so that a lock left held ends in a failed test after
    // ten seconds and not in a hang. Unlike one from std::async, this future does not wait in its
    // destructor.
    std::packaged_task<std::string()> task([&] {
        ScopedFuseCaller caller(&mount_);
        return Read("/f", h);
    });
    std::future<std::string> reread = task.get_future();
    std::thread reader(std::move(task));
    if (reread.wait_for(10s) != std::future_status::ready) {
        reader.detach();  // it waits for a lock nobody will release
        FAIL() << "the record stayed locked after the failed read";
    }
    reader.join();
    EXPECT_EQ(reread.get(), "content");
    RemoveFuseFile(&mount_, h);
}

TEST(FuseOpenFlags, NamesInOrder) {
    // O_RDONLY is zero on Linux and cannot be found by testing a bit; it has to come from the
    // access mode as a whole.
    EXPECT_EQ(OpenFlagsToString(O_RDONLY), "|O_RDONLY");
    EXPECT_EQ(OpenFlagsToString(O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW), "|O_WRONLY|O_CREAT|O_TRUNC|O_NOFOLLOW");
    // The order of the names is fixed by the function: O_EXCL comes before O_APPEND whichever way
    // they were combined.
    EXPECT_EQ(OpenFlagsToString(O_RDWR | O_APPEND | O_EXCL), "|O_RDWR|O_EXCL|O_APPEND");
}

}  // namespace
