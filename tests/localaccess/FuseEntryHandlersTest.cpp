// Entry handlers called directly: retry rule, results, clean-up, permissions.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>

#include "localaccess/FuseHandlers.h"
#include "localaccess/FuseOpenFiles.h"
#include "localaccess/KelvorFuse.h"
#include "tests/localaccess/FuseTestSupport.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/KDFakeClock.h"

namespace {

// Drives the FUSE entry handlers as plain functions against an in-memory disk whose calls can be
// counted, logged and made to fail. One table pairs handlers with the disk call they depend on,
// and two parameterized suites run it, one where the last attempt succeeds and one where the
// handler gives up. The remaining tests use the shared fixture to check results, stored
// attributes, clean-up and ownership. Faults stay armed until they run out or are cleared, and the
// call log keeps growing, so the order of seeding, arming, clearing and counting matters in each
// test.
struct RetryCase {
    const char* name;
    DiskCall call;  // the disk call that fails
    // Puts the entry the handler works on onto the disk before the fault is armed; it does nothing
    // for handlers that create their own entry.
    std::function<void(MemoryDisk&)> seed;
    std::function<int()> handler;
    std::string message;  // the report after the last attempt
};

// The table needs handlers without parameters, so this and the next three functions supply the
// output arguments. Their fixed paths must match what the seeds in RetryCases add.
int Getattr() {
    struct stat st;
    return FuseGetattr("/f", &st);
}
// The 64 bytes are ample for the seeded target of six characters, so a failure here can only come
// from the disk call.
int Readlink() {
    char buffer[64];
    return FuseReadlink("/f", buffer, sizeof(buffer));
}
int Opendir() {
    struct fuse_file_info info {};
    return FuseOpendir("/d", &info);
}
// The filler returns 0, meaning there is still room, so the whole listing is walked and the result
// depends on the disk alone.
int Readdir() {
    return FuseReaddir(
        "/d", nullptr, [](void*, const char*, const struct stat*, off_t) { return 0; }, 0, nullptr);
}

std::vector<RetryCase> RetryCases() {
    auto file = [](MemoryDisk& d) { d.AddFile("/f", "target"); };
    auto dir = [](MemoryDisk& d) { d.AddDirectory("/d"); };
    auto none = [](MemoryDisk&) {};
    // The messages are the literal report texts, which do not always carry the handler's own name:
    // rmdir reports as unlink, and readdir shares opendir's message although a different disk call
    // fails.
    return {
        {"getattr", DiskCall::GetDirectoryEntry, file, Getattr, "GETATTR(/f) failed to GetDirectoryEntry"},
        {"readlink", DiskCall::ReadFile, file, Readlink, "readlink(/f) failed to ReadFile"},
        {"mkdir", DiskCall::CreateDirectory, none, [] { return FuseMkdir("/d", 0755); },
         "mkdir(/d) failed to CreateDirectory"},
        {"mknod", DiskCall::WriteFile, none, [] { return FuseMknod("/n", S_IFREG | 0644, 0); },
         "mknod(/n) failed to WriteFile"},
        {"unlink", DiskCall::Delete, file, [] { return FuseUnlink("/f"); }, "unlink(/f) failed to Delete"},
        {"rmdir", DiskCall::Delete, dir, [] { return FuseRmdir("/d"); }, "unlink(/d) failed to Delete"},
        {"symlink", DiskCall::WriteFile, none, [] { return FuseSymlink("t", "/l"); },
         "symlink(t,/l) failed to WriteFile"},
        {"rename", DiskCall::CopyMovePath, file, [] { return FuseRename("/f", "/g"); },
         "rename(/f,/g) failed to CopyMovePath"},
        {"chmod", DiskCall::SetFileAttributes, file, [] { return FuseChmod("/f", 0600); },
         "chmod(/f) failed to SetFileAttributes"},
        {"opendir", DiskCall::GetDirectoryEntry, dir, Opendir, "opendir(/d) failed to get a directory listing."},
        {"readdir", DiskCall::GetDirectoryListing, dir, Readdir, "opendir(/d) failed to get a directory listing."},
    };
}

class FuseRetryRule : public FuseHandlerTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(FuseRetryRule, FourthAttemptMaySucceed) {
    const RetryCase& c = GetParam();
    c.seed(disk_);

    disk_.FailCalls(c.call, xFailed, 3);  // the fourth attempt succeeds
    EXPECT_EQ(c.handler(), 0);
    // Three failures plus the success make four calls; a recovered failure must leave no report
    // behind.
    EXPECT_EQ(disk_.CallCount(c.call), 4);
    EXPECT_TRUE(Reports().empty());
}

// The case name becomes the suffix of the test name, so it must be unique in the table and hold
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Handlers, FuseRetryRule, ::testing::ValuesIn(RetryCases()),
                         [](const auto& info) { return std::string(info.param.name); });

class FuseRetryFailure : public FuseHandlerTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(FuseRetryFailure, LastFailureIsReportedAsIoError) {
    const RetryCase& c = GetParam();
    c.seed(disk_);
    // Four failures use up all the attempts. A fifth call would succeed, so the count below also
    // shows that the handler really stopped.
    disk_.FailCalls(c.call, xFailed, 4);
    EXPECT_EQ(c.handler(), -EIO);
    EXPECT_EQ(disk_.CallCount(c.call), 4);
    // One report for the whole operation, not one for each failed attempt.
    EXPECT_EQ(Reports(), std::vector<std::string>{c.message});
}

TEST_P(FuseRetryFailure, CancelEndsAtOnceWithoutReport) {
    const RetryCase& c = GetParam();
    c.seed(disk_);
    // With no count given the failure never runs out, so the number of calls shows where the
    // handler itself stopped.
    disk_.FailCalls(c.call, xOperationAborted);
    EXPECT_EQ(c.handler(), -EIO);
    // Attribute writes retry every code; everything else stops at the first attempt.
    EXPECT_EQ(disk_.CallCount(c.call), c.call == DiskCall::SetFileAttributes ? 4 : 1);
}

INSTANTIATE_TEST_SUITE_P(Handlers, FuseRetryFailure, ::testing::ValuesIn(RetryCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FuseHandlerTest, MissingEntriesAreNoEntry) {
    struct stat st;
    struct fuse_file_info info {};
    EXPECT_EQ(FuseGetattr("/none", &st), -ENOENT);
    EXPECT_EQ(FuseOpendir("/none", &info), -ENOENT);
    EXPECT_EQ(FuseReaddir(
                  "/none", nullptr, [](void*, const char*, const struct stat*, off_t) { return 0; }, 0, nullptr),
              -ENOENT);
    EXPECT_EQ(FuseChmod("/none", 0600), -ENOENT);
    EXPECT_EQ(FuseRename("/none", "/other"), -ENOENT);
    EXPECT_EQ(FuseRmdir("/none"), -ENOENT);
    // Drops the calls made by the handlers above, so that the Delete count below belongs to the
    // unlink alone.
    disk_.ClearCallLog();
    EXPECT_EQ(FuseUnlink("/none"), -ENOENT);
    EXPECT_EQ(disk_.CallCount(DiskCall::Delete), 1);  // code 19 ends at once
    EXPECT_TRUE(Reports().empty());
}

TEST_F(FuseHandlerTest, ReaddirListsWithoutTheVersionArchiveAndStopsWhenTheBufferIsFull) {
    disk_.AddFile("/d/a", "1");
    // Adding a file below the archive folder also creates that folder inside /d, which gives the
    // listing something to leave out.
    disk_.AddFile("/d/~VersionArchive/x", "2");
    disk_.AddDirectory("/d/b");
    struct Filled {
        std::vector<std::string> names;
        std::vector<mode_t> modes;
        size_t room;
    } filled{{}, {}, 100};
    auto filler = [](void* buffer, const char* name, const struct stat* st, off_t) {
        auto* f = static_cast<Filled*>(buffer);
        // A non-zero return is how a FUSE filler says that its buffer is full; the entry is then
        // not recorded.
        if (f->names.size() == f->room) return 1;
        f->names.push_back(name);
        // The handler may pass no stat for a name, which is recorded as mode 0. Only the modes of
        // "a" and "b", at index 2 and 3, are checked.
        f->modes.push_back(st ? st->st_mode : 0);
        return 0;
    };
    ASSERT_EQ(FuseReaddir("/d", &filled, filler, 0, nullptr), 0);
    EXPECT_EQ(filled.names, (std::vector<std::string>{".", "..", "a", "b"}));
    EXPECT_EQ(filled.modes[2], mode_t(S_IFREG | 0644));
    EXPECT_EQ(filled.modes[3], mode_t(S_IFDIR | 0755));

    // With room for three, ".", ".." and "a" are taken and "b" is refused, which the handler must
    // turn into -ENOMEM.
    filled = {{}, {}, 3};
    EXPECT_EQ(FuseReaddir("/d", &filled, filler, 0, nullptr), -ENOMEM);
}

TEST_F(FuseHandlerTest, AttributeStepFailingForGoodRemovesTheNewEntry) {
    // Only the attribute write fails, so each handler has already made its entry when the error
    // arrives and has to take it away again.
    disk_.FailCalls(DiskCall::SetFileAttributes, xOperationAborted);
    EXPECT_EQ(FuseMknod("/n", S_IFIFO | 0640, 0), -EIO);
    EXPECT_EQ(FuseSymlink("target", "/l"), -EIO);
    EXPECT_EQ(FuseMkdir("/d", 0755), -EIO);
    // Three handlers with four attempts each give 12, because attribute writes are retried even
    // after an abort.
    EXPECT_EQ(disk_.CallCount(DiskCall::SetFileAttributes), 12);
    EXPECT_TRUE(disk_.Paths().empty());
    EXPECT_EQ(Reports(), (std::vector<std::string>{"mknod(/n) failed to SetFileAttributes",
                                                   "symlink(target,/l) failed to SetFileAttributes",
                                                   "mkdir(/d) failed to SetFileAttributes"}));
}

TEST_F(FuseHandlerTest, EntriesMadeHereKeepTheTimeOfTheirMaking) {
    // The disk stamps its entries with its own clock (the real one here), as a
    // queue does when it carries the change out later.
    mount_.clock = KDFakeClock::AdvancingFrom(1500000000);
    ASSERT_EQ(FuseMkdir("/d", 0755), 0);
    ASSERT_EQ(FuseMknod("/n", S_IFIFO | 0640, 0), 0);
    ASSERT_EQ(FuseSymlink("t", "/l"), 0);
    for (const char* path : {"/d", "/n", "/l"}) {
        struct stat st;
        ASSERT_EQ(FuseGetattr(path, &st), 0);
        EXPECT_EQ(st.st_mtime, 1500000000) << path;
        EXPECT_EQ(st.st_atime, 1500000000) << path;
    }
    // A time set later wins.
    const struct timespec times[2] = {{1600000000, 0}, {1700000000, 0}};
    // The first element is the access time and the second the modification time, so 1600000000
    // must come back as st_atime and 1700000000 as st_mtime.
    ASSERT_EQ(FuseUtimens("/d", times), 0);
    struct stat st;
    ASSERT_EQ(FuseGetattr("/d", &st), 0);
    EXPECT_EQ(st.st_mtime, 1700000000);
    EXPECT_EQ(st.st_atime, 1600000000);
}

TEST_F(FuseHandlerTest, MknodAndSymlinkStoreTheirKind) {
    // The device number 7 has no meaning for a FIFO, but it must still be stored and come back in
    // st_rdev.
    ASSERT_EQ(FuseMknod("/fifo", S_IFIFO | 0640, 7), 0);
    ASSERT_EQ(FuseSymlink("../t", "/link"), 0);
    struct stat st;
    ASSERT_EQ(FuseGetattr("/fifo", &st), 0);
    EXPECT_EQ(st.st_mode, mode_t(S_IFIFO | 0640));
    EXPECT_EQ(st.st_rdev, dev_t(7));
    ASSERT_EQ(FuseGetattr("/link", &st), 0);
    EXPECT_EQ(st.st_mode, mode_t(S_IFLNK | 0644));
    // Exactly the four characters of "../t" plus the terminator. The handler returns 0 on success,
    // not the length as the readlink system call does.
    char buffer[5];
    ASSERT_EQ(FuseReadlink("/link", buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "../t");
    EXPECT_EQ(FuseReadlink("/link", buffer, 4), -ENAMETOOLONG);  // no room for the terminator
    EXPECT_TRUE(Reports().empty());
}

TEST_F(FuseHandlerTest, StatFromAnEntry) {
    // Neither entry has attributes yet, so the checks that follow show the defaults: type and mode
    // from the directory flag, the owner from the process, and the access time from the entry's
    // only time.
    DirectoryEntry dir("/d", true, 0, 1000, 0);
    DirectoryEntry file("/f", false, 1000, 2000, 0);
    struct stat st;
    DirectoryEntryToStat(&st, &dir);
    EXPECT_EQ(st.st_mode, mode_t(S_IFDIR | 0755));
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_atime, 1000);
    DirectoryEntryToStat(&st, &file);
    EXPECT_EQ(st.st_mode, mode_t(S_IFREG | 0644));
    EXPECT_EQ(st.st_blksize, 1024);
    // Blocks are counted in units of 512 bytes whatever st_blksize says, so 1000 bytes round up to
    // 2.
    EXPECT_EQ(st.st_blocks, 2);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mtime, 2000);
    EXPECT_EQ(st.st_ctime, 2000);

    // The stored mode has no type bits; the conversion must add S_IFREG from the entry itself.
    file.SetUIntAttribute("mode", 0600);
    file.SetUIntAttribute("uid", 12);
    file.SetUIntAttribute("gid", 34);
    // 5000000000 does not fit in 32 bits and -5 lies before the epoch, so times must pass through
    // as signed 64-bit values.
    file.SetInt64Attribute("atime", 5000000000);
    file.SetInt64Attribute("mtime", -5);
    DirectoryEntryToStat(&st, &file);
    EXPECT_EQ(st.st_mode, mode_t(S_IFREG | 0600));
    EXPECT_EQ(st.st_uid, 12u);
    EXPECT_EQ(st.st_gid, 34u);
    EXPECT_EQ(st.st_atime, 5000000000);
    EXPECT_EQ(st.st_mtime, -5);

    kd::fuse::SetUmask(077);
    DirectoryEntryToStat(&st, &dir);
    // The mask is shared by the whole process. It goes back to 022 at once because other tests
    // expect the defaults 0755 and 0644.
    kd::fuse::SetUmask(022);
    EXPECT_EQ(st.st_mode, mode_t(S_IFDIR | 0700));
}

TEST_F(FuseHandlerTest, AttributeChangesMergeIntoTheEntry) {
    CStr kept;
    // Stands for an attribute the handlers do not touch; it must survive three separate attribute
    // changes.
    kept.SetKV("md5", "abc");
    disk_.AddFile("/f", "x", &kept);
    ASSERT_EQ(FuseChmod("/f", 0640), 0);
    // An id of -1 means "leave unchanged" in chown, so no gid key may appear in the stored
    // attributes, not even one holding the converted -1.
    ASSERT_EQ(FuseChown("/f", 12, gid_t(-1)), 0);
    // Only whole seconds are stored; the 999 nanoseconds are dropped.
    const struct timespec times[2] = {{5000000000, 0}, {6000000000, 999}};
    ASSERT_EQ(FuseUtimens("/f", times), 0);
    const CStr stored = *disk_.Attributes("/f");
    EXPECT_STREQ(stored.GetKV("md5"), "abc");
    EXPECT_EQ(stored.GetUIntKV("mode", 0), 0640u);
    EXPECT_EQ(stored.GetUIntKV("uid", 0), 12u);
    EXPECT_EQ(stored.GetKV("gid"), nullptr);
    EXPECT_EQ(stored.GetInt64KV("atime", 0), 5000000000);
    EXPECT_EQ(stored.GetInt64KV("mtime", 0), 6000000000);

    disk_.ClearCallLog();
    // With both ids left unchanged there is nothing to write, so the handler succeeds without a
    // single disk call.
    EXPECT_EQ(FuseChown("/f", uid_t(-1), gid_t(-1)), 0);
    EXPECT_EQ(disk_.CallCount(DiskCall::Any), 0);

    // The root is the empty path.
    ASSERT_EQ(FuseChmod("/", 0700), 0);
    // A log line is the call's name, a blank and the path, so nothing follows the blank for the
    // root.
    EXPECT_EQ(disk_.CallLog().back(), "SetFileAttributes ");
}

TEST_F(FuseHandlerTest, NonEmptyDirectoriesAreNeitherRemovedNorReplaced) {
    disk_.AddFile("/full/x", "x");
    disk_.AddFile("/src/y", "y");
    disk_.AddDirectory("/empty");
    EXPECT_EQ(FuseRmdir("/full"), -ENOTEMPTY);
    EXPECT_EQ(FuseRename("/src", "/full"), -ENOTEMPTY);
    // Both refusals must come before anything is deleted or moved, or content would already be
    // lost when the error is returned.
    EXPECT_EQ(disk_.CallCount(DiskCall::Delete) + disk_.CallCount(DiskCall::CopyMovePath), 0);
    // An empty directory may be replaced: /src disappears and its file turns up as /empty/y.
    EXPECT_EQ(FuseRename("/src", "/empty"), 0);
    EXPECT_EQ(FuseRmdir("/full/x"), -ENOENT);  // not a directory listing: found is false
    EXPECT_EQ(disk_.Paths(), (std::vector<std::string>{"/empty", "/empty/y", "/full", "/full/x"}));
}

TEST_F(FuseHandlerTest, StatfsReportsTheFixedCounts) {
    struct statvfs st {};
    ASSERT_EQ(FuseStatfs("/", &st), 0);
    // Total, free and available counts are equal, so the file system looks empty whatever the disk
    // holds.
    EXPECT_EQ(st.f_blocks, 100000000u);
    EXPECT_EQ(st.f_bfree, 100000000u);
    EXPECT_EQ(st.f_bavail, 100000000u);
    EXPECT_EQ(st.f_files, 100000000u);
    EXPECT_EQ(st.f_ffree, 100000000u);
    EXPECT_EQ(st.f_favail, 100000000u);
}

TEST_F(FuseHandlerTest, NothingEscapesAHandler) {
    disk_.AddFile("/f", "x");
    disk_.AddDirectory("/d");
    // The first round fails each disk call with an error code, the second throws std::bad_alloc
    // from the hook. Both must end as -EIO, since an exception must not pass through libfuse's C
    // code.
    for (int kind = 0; kind < 2; ++kind) {
        if (kind == 0)
            disk_.FailCalls(DiskCall::Any, xHTTPBadResult);
        else
            disk_.SetHook([](DiskCall, const std::string&) { throw std::bad_alloc(); });
        struct stat st;
        struct fuse_file_info info {};
        char buffer[16];
        const struct timespec times[2] = {};
        const auto filler = [](void*, const char*, const struct stat*, off_t) { return 0; };
        EXPECT_EQ(FuseGetattr("/f", &st), -EIO);
        EXPECT_EQ(FuseReadlink("/f", buffer, sizeof(buffer)), -EIO);
        EXPECT_EQ(FuseMknod("/n", S_IFREG, 0), -EIO);
        EXPECT_EQ(FuseMkdir("/m", 0755), -EIO);
        EXPECT_EQ(FuseUnlink("/f"), -EIO);
        EXPECT_EQ(FuseRmdir("/d"), -EIO);
        EXPECT_EQ(FuseSymlink("t", "/l"), -EIO);
        EXPECT_EQ(FuseRename("/f", "/g"), -EIO);
        EXPECT_EQ(FuseChmod("/f", 0600), -EIO);
        EXPECT_EQ(FuseChown("/f", 1, 1), -EIO);
        EXPECT_EQ(FuseUtimens("/f", times), -EIO);
        EXPECT_EQ(FuseOpendir("/d", &info), -EIO);
        EXPECT_EQ(FuseReaddir("/d", nullptr, filler, 0, &info), -EIO);
        EXPECT_EQ(FuseOpen("/f", &info), -EIO);
        EXPECT_EQ(FuseTruncate("/f", 0), -EIO);
        // Both kinds of fault are removed, since each round arms only one of them and the next
        // must not inherit it.
        disk_.ClearFaults();
        disk_.SetHook(nullptr);
    }
    // None of the failed handlers may have left a new entry or removed one of the two seeded ones.
    EXPECT_EQ(disk_.Paths(), (std::vector<std::string>{"/d", "/f"}));
}

TEST_F(FuseHandlerTest, LinkDataHelpers) {
    char buffer[4];
    FuseLinkCursor cursor{buffer, sizeof(buffer)};
    HTTPDataReceivedContext context;
    context.userData = &cursor;
    ReadLinkData("ab", 2, context);
    EXPECT_EQ(cursor.room, 2u);
    // Two bytes remain and two arrive, yet the call must throw, because one byte is kept for the
    // terminator.
    const auto thrown = ThrownBy([&] { ReadLinkData("cd", 2, context); });
    EXPECT_EQ(thrown.code, 5);
    EXPECT_EQ(thrown.message, "ReadLinkData - buffer too small for 2 bytes");
}

TEST_F(FuseHandlerTest, InvalidUtf8AndLongNamesPassUnchanged) {
    // The byte 0xff never occurs in valid UTF-8, so any conversion on the way would change or
    // reject the name.
    const std::string invalid = "/bad\xff";
    const std::string longest = "/" + std::string(255, 'x');
    for (const std::string& name : {invalid, longest}) {
        ASSERT_EQ(FuseMkdir(name.c_str(), 0755), 0);
        struct stat st;
        EXPECT_EQ(FuseGetattr(name.c_str(), &st), 0);
        // The longer name grows from 255 to 256 characters here, so the handler must not apply a
        // length limit of its own.
        EXPECT_EQ(FuseRename(name.c_str(), (name + "2").c_str()), 0);
    }
    EXPECT_EQ(disk_.Paths(), (std::vector<std::string>{invalid + "2", longest + "2"}));
}

class FuseAllowOtherTest : public FuseHandlerTest {
protected:
    // A second mount over the same disk and cache folder, with access for other users switched on.
    // ScopedFuseCaller decides which mount the handlers see.
    _FuseMount shared_{"/mnt", temp_.Path().c_str(), &disk_, true};
};

TEST_F(FuseAllowOtherTest, CallersOwnWhatTheyMakeAndOnlyRootGivesItAway) {
    disk_.AddFile("/theirs", "x");
    {
        // Lives only in this block, so that the calls after it run as root on the same mount.
        ScopedFuseCaller user(&shared_, 1000, 100);
        ASSERT_EQ(FuseMkdir("/d", 0755), 0);
        ASSERT_EQ(FuseMknod("/n", S_IFREG | 0600, 0), 0);
        ASSERT_EQ(FuseSymlink("t", "/l"), 0);
        for (const char* path : {"/d", "/n", "/l"}) {
            struct stat st;
            ASSERT_EQ(FuseGetattr(path, &st), 0);
            EXPECT_EQ(st.st_uid, 1000u) << path;
            EXPECT_EQ(st.st_gid, 100u) << path;
        }
        EXPECT_EQ(FuseChmod("/n", 0640), 0);
        // The entry has no stored owner, and the calling user did not make it, so the change is
        // refused.
        EXPECT_EQ(FuseChmod("/theirs", 0640), -EPERM);
        EXPECT_EQ(FuseChown("/n", 1001, gid_t(-1)), -EPERM);
    }
    ScopedFuseCaller root(&shared_, 0, 0);
    EXPECT_EQ(FuseChown("/n", 1001, gid_t(-1)), 0);
    EXPECT_EQ(FuseChmod("/theirs", 0640), 0);
}

TEST_F(FuseHandlerTest, WithoutAllowOtherNothingRecordsTheCaller) {
    ScopedFuseCaller user(&mount_, 1000, 100);
    ASSERT_EQ(FuseMkdir("/d", 0755), 0);
    const CStr stored = *disk_.Attributes("/d");
    EXPECT_EQ(stored.GetKV("uid"), nullptr);
    EXPECT_EQ(stored.GetKV("gid"), nullptr);
    disk_.AddFile("/theirs", "x");
    // The same change by the same user is refused on the shared mount; here the handler makes no
    // ownership check that would stop it.
    EXPECT_EQ(FuseChmod("/theirs", 0640), 0);
}

}  // namespace
