// Real mounts of a MemoryDisk driven by shell tools: entries, names and
// attributes as local programs see them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <string>

#include "diskcore/DirectoryEntry.h"
#include "diskformats/KelvorDiskAsync.h"
#include "localaccess/KelvorFuse.h"
#include "tests/localaccess/mount/FuseMountFixture.h"
#include "tests/support/disk/DiskTestData.h"

namespace {

// Packs name and value pairs into one attribute CStr, for seeding entries on the disk before a
// mount reads them.
CStr Attributes(std::initializer_list<std::pair<const char*, unsigned>> items) {
    CStr text;
    for (const auto& [name, value] : items) text.SetUIntKV(name, value);
    return text;
}

// Reads one stored attribute straight from the disk, past the mount. The two fallbacks keep
// failures apart: 0xFFFFFFFF means the entry has attributes but not this name, 0xFFFFFFFE means
// the disk returned no attributes for the path at all.
unsigned StoredUInt(const MemoryDisk& disk, const std::string& path, const char* name) {
    const auto attributes = disk.Attributes(path);
    return attributes ? attributes->GetUIntKV(name, 0xFFFFFFFF) : 0xFFFFFFFE;
}

TEST_F(FuseMountTest, RootShowsADirectoryWithTheDefaultMode) {
    MountDisk();
    EXPECT_EQ(RunTool({"stat", "-c", "%F %a", mountPoint_}).output, "directory 755\n");
}

TEST_F(FuseMountTest, DefaultModesFollowTheMask) {
    // Entries without a stored mode get theirs from this mask: 0777 less 027 is 750 for the root
    // directory, 0666 less 027 is 640 for the file.
    kd::fuse::SetUmask(027);
    disk_.AddFile("/f", "x");
    MountDisk();
    const auto r = RunTool({"stat", "-c", "%a", mountPoint_, At("/f")});
    // The mask is set through a free function, not on a mount, so it goes back to 022 before the
    // result is checked and later tests find the default again.
    kd::fuse::SetUmask(022);
    EXPECT_EQ(r.output, "750\n640\n");
}

TEST_F(FuseMountTest, MkdirKeepsTheDefaultMode) {
    MountDisk();
    // 0700 differs from the default on purpose: the mode handed to mkdir is not kept, and the stat
    // below shows 755 instead.
    ASSERT_EQ(mkdir(At("/d").c_str(), 0700), 0);
    EXPECT_TRUE(disk_.IsDirectory("/d"));
    EXPECT_EQ(RunTool({"stat", "-c", "%a", At("/d")}).output, "755\n");
    // mkdir -m follows with a chmod, and a chmod is kept like on any entry.
    ASSERT_EQ(RunTool({"mkdir", "-m", "700", At("/e")}).exitCode, 0);
    EXPECT_EQ(RunTool({"stat", "-c", "%a", At("/e")}).output, "700\n");
}

TEST_F(FuseMountTest, SymbolicLinksAreWrittenAndRead) {
    MountDisk();
    ASSERT_EQ(RunTool({"ln", "-s", "../some/target", At("/link")}).exitCode, 0);
    EXPECT_EQ(RunTool({"readlink", At("/link")}).output, "../some/target\n");
    EXPECT_EQ(RunTool({"stat", "-c", "%F %a", At("/link")}).output, "symbolic link 644\n");
    // A link is stored as a plain file whose content is the target text, unresolved; only the type
    // attribute, 40960 (octal 0120000, S_IFLNK), tells it from a regular file.
    EXPECT_EQ(disk_.FileData("/link"), "../some/target");
    EXPECT_EQ(StoredUInt(disk_, "/link", "type"), 40960u);
}

TEST_F(FuseMountTest, LinkTargetLargerThanTheKernelBufferIsTooLong) {
    const CStr link = Attributes({{"type", 40960}});
    // The link is put on the disk directly because symlink() itself refuses a target beyond
    // PATH_MAX (4096 bytes), so one of 5000 could not be made through the mount.
    disk_.AddFile("/long", std::string(5000, 'a'), &link);
    MountDisk();
    const auto r = RunTool({"readlink", At("/long")});
    EXPECT_NE(r.exitCode, 0);
    char buffer[8];
    // readlink normally cuts a target to the caller's buffer without an error. Here even a request
    // for 8 bytes must fail, so an overlong target is never passed off as a shorter one.
    EXPECT_EQ(readlink(At("/long").c_str(), buffer, sizeof(buffer)), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(FuseMountTest, MoveRemoveAndAttributeChanges) {
    disk_.AddFile("/f", "data");
    MountDisk();
    ASSERT_EQ(RunTool({"mv", At("/f"), At("/g")}).exitCode, 0);
    EXPECT_FALSE(disk_.Exists("/f"));
    EXPECT_EQ(disk_.FileData("/g"), "data");

    ASSERT_EQ(RunTool({"chmod", "600", At("/g")}).exitCode, 0);
    ASSERT_EQ(RunTool({"chown", "12:34", At("/g")}).exitCode, 0);
    ASSERT_EQ(RunTool({"touch", "-d", "2001-02-03 04:05:06 UTC", At("/g")}).exitCode, 0);
    // One stat after three separate changes: each of chmod, chown and touch has to leave the
    // attributes set by the others as they were.
    EXPECT_EQ(RunTool({"stat", "-c", "%a %u %g %Y", At("/g")}).output, "600 12 34 981173106\n");
    EXPECT_EQ(StoredUInt(disk_, "/g", "uid"), 12u);

    // Counted after the real chown above. An id of -1 means "leave unchanged", so a chown with
    // both at -1 has to succeed without writing attributes to the disk.
    const int writes = disk_.CallCount(DiskCall::SetFileAttributes);
    EXPECT_EQ(chown(At("/g").c_str(), uid_t(-1), gid_t(-1)), 0);
    EXPECT_EQ(disk_.CallCount(DiskCall::SetFileAttributes), writes);

    ASSERT_EQ(RunTool({"rm", At("/g")}).exitCode, 0);
    EXPECT_FALSE(disk_.Exists("/g"));
}

TEST_F(FuseMountTest, TimesBeyond2038AreKept) {
    disk_.AddFile("/f", "x");
    MountDisk();
    ASSERT_EQ(RunTool({"touch", "-d", "2100-01-01 00:00:00 UTC", At("/f")}).exitCode, 0);
    // 4102444800 is above 2147483647, the largest signed 32-bit value, so a time squeezed through
    // such a field anywhere on the way would come back wrong.
    EXPECT_EQ(RunTool({"stat", "-c", "%Y", At("/f")}).output, "4102444800\n");
}

TEST_F(FuseMountTest, RmdirOfANonEmptyDirectoryFailsAndKeepsItsContent) {
    disk_.AddFile("/d/inner", "keep");
    disk_.AddDirectory("/empty");
    MountDisk();
    // Called directly rather than through the rmdir tool, so that errno can be checked. The file
    // inside must survive: the refusal has to come before anything is deleted.
    EXPECT_EQ(rmdir(At("/d").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(disk_.FileData("/d/inner"), "keep");
    EXPECT_EQ(RunTool({"rmdir", At("/empty")}).exitCode, 0);
    EXPECT_FALSE(disk_.Exists("/empty"));
}

TEST_F(FuseMountTest, MoveOntoANonEmptyDirectoryFails) {
    disk_.AddFile("/a/one", "1");
    disk_.AddFile("/b/two", "2");
    disk_.AddDirectory("/c");
    MountDisk();
    EXPECT_EQ(rename(At("/a").c_str(), At("/b").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    // Nothing may have moved or vanished after the refused rename. /a and /b are listed although
    // only files were added, since AddFile brings the parent directories along.
    EXPECT_EQ(disk_.Paths(), (std::vector<std::string>{"/a", "/a/one", "/b", "/b/two", "/c"}));
    // -T makes mv take /c as the destination itself; without it the tool would move the directory
    // inside, to /c/a.
    ASSERT_EQ(RunTool({"mv", "-T", At("/a"), At("/c")}).exitCode, 0);  // an empty one is replaced
    EXPECT_EQ(disk_.Paths(), (std::vector<std::string>{"/b", "/b/two", "/c", "/c/one"}));
}

TEST_F(FuseMountTest, VersionArchiveIsHiddenButReachable) {
    disk_.AddFile("/~VersionArchive/old", "v1");
    disk_.AddFile("/visible", "x");
    MountDisk();
    // Only the listing of the root leaves the archive out. The name has no leading dot, so ls
    // would print it if the mount returned it; lookups by path still work, as the next two checks
    // show.
    EXPECT_EQ(RunTool({"ls", "-a", mountPoint_}).output, ".\n..\nvisible\n");
    EXPECT_EQ(RunTool({"ls", At("/~VersionArchive")}).output, "old\n");
    EXPECT_EQ(RunTool({"cat", At("/~VersionArchive/old")}).output, "v1");
}

TEST_F(FuseMountTest, StatfsReportsTheFixedCounts) {
    MountDisk();
    // The fields are total, free and available blocks, then total and free inodes.
    EXPECT_EQ(RunTool({"stat", "-f", "-c", "%b %f %a %c %d", mountPoint_}).output,
              "100000000 100000000 100000000 100000000 100000000\n");
}

TEST_F(FuseMountTest, FilesWrittenThroughOneMountAreReadThroughAnother) {
    MountDisk();
    const std::string second = root_ + "/second";
    void* other = nullptr;
    // A second mount over the same disk_ object, so no queue has to drain before it sees the first
    // one's changes. Its handle lives only in this test, which therefore unmounts it itself.
    ASSERT_NO_THROW(kd::fuse::Mount(second.c_str(), cache_.c_str(), &disk_, &other, false));
    ASSERT_EQ(RunTool({"cp", "/etc/hostname", At("/copy")}).exitCode, 0);
    ASSERT_EQ(RunTool({"mkdir", At("/dir")}).exitCode, 0);
    ASSERT_EQ(RunTool({"mv", At("/copy"), At("/dir/moved")}).exitCode, 0);
    const auto expected = RunTool({"cat", "/etc/hostname"}).output;
    EXPECT_EQ(RunTool({"cat", second + "/dir/moved"}).output, expected);
    kd::fuse::Unmount(other);
}

TEST_F(FuseMountTest, NamesPassAsBytes) {
    // The same visible name in two spellings: "e" followed by the combining accent U+0301 here,
    // the single character U+00E9 below. The bytes 0xff and 0xfe in the third name never occur in
    // valid UTF-8, so it has no normal form and must pass unchanged.
    const std::string nfd = "/cafe\xcc\x81";
    const std::string nfc = "/caf\xc3\xa9";
    const std::string invalid = "/bad\xff\xfe";
    disk_.AddFile(nfd, "nfd");
    disk_.AddFile(invalid, "invalid");
    MountDisk();
    EXPECT_EQ(RunTool({"cat", At(nfc)}).output, "nfd");               // stored NFD, asked NFC
    const std::string listing = RunTool({"ls", mountPoint_}).output;  // listed NFC
    EXPECT_NE(listing.find(nfc.substr(1) + "\n"), std::string::npos);
    EXPECT_EQ(listing.find(nfd.substr(1)), std::string::npos);
    EXPECT_EQ(RunTool({"cat", At(invalid)}).output, "invalid");

    // 255 bytes is the longest single name Linux allows, and it has to reach the disk uncut.
    const std::string longest = "/" + std::string(255, 'n');
    ASSERT_EQ(RunTool({"touch", At(longest)}).exitCode, 0);
    EXPECT_TRUE(disk_.Exists(longest));

    // 0xc3 opens a two-byte sequence that never ends, so this tests creating an invalid name,
    // where the one above was only read.
    const std::string newInvalid = "/new\xc3";
    const int fd = open(At(newInvalid).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(disk_.Exists(newInvalid));
}

// The real stack hands the mount its queue as it is, names byte for byte;
// the mount's own normalising wrapper finds a name stored in NFD under its
// NFC spelling and lists it in NFC.
TEST_F(FuseMountTest, OnTheStackAnNfdNameIsFoundUnderItsNfcSpelling) {
    UseStack();
    // An ASSERT failing inside UseStack returns from that helper alone, so the test has to stop
    // itself here.
    ASSERT_FALSE(HasFatalFailure());
    const std::string nfd = "/cafe\xcc\x81";
    const std::string nfc = "/caf\xc3\xa9";
    WriteString(stack_->Disk(), nfd.c_str(), "nfd");
    // Asked directly, the stack's disk does not know the NFC spelling, which proves that the match
    // below is the mount's work. The unique_ptr frees the entry should one be returned.
    EXPECT_FALSE(std::unique_ptr<DirectoryEntry>(stack_->Disk().GetDirectoryEntry(nfc.c_str())));
    MountDisk();
    EXPECT_EQ(RunTool({"cat", At(nfc)}).output, "nfd");
    EXPECT_EQ(RunTool({"ls", mountPoint_}).output, nfc.substr(1) + "\n");
    struct stat st {};
    // A non-ASCII name stored in neither spelling must still end as a plain ENOENT.
    EXPECT_EQ(stat(At("/none\xc3\xa9").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FuseMountTest, AFailingDiskGivesIoErrorsAndTheMountLives) {
    disk_.AddFile("/f", "x");
    MountDisk();
    // From here on each disk call fails. The mount has to answer EIO and not ENOENT, which would
    // tell programs that the entry does not exist. /g, /d and /h are each used once, so no earlier
    // answer can stand in.
    disk_.FailCalls(DiskCall::Any, xHTTPBadResult);
    struct stat st {};
    EXPECT_EQ(stat(At("/g").c_str(), &st), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(mkdir(At("/d").c_str(), 0755), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_NE(RunTool({"ls", mountPoint_}).exitCode, 0);
    disk_.ClearFaults();
    // An exception of a type unrelated to disk errors must also become EIO; if it escaped the
    // mount's handler it could end the process.
    disk_.SetHook([](DiskCall, const std::string&) { throw std::runtime_error("not a disk failure"); });
    EXPECT_EQ(stat(At("/h").c_str(), &st), -1);
    EXPECT_EQ(errno, EIO);
    disk_.SetHook(nullptr);
    EXPECT_EQ(RunTool({"cat", At("/f")}).output, "x");
}

TEST_F(FuseMountTest, OwnersAreRecordedAndEnforcedWithAllowOther) {
    const CStr owned = Attributes({{"uid", 1234}, {"gid", 1234}, {"mode", 0755}});
    disk_.AddDirectory("/u");
    // The directory is handed to user 1234 so that this user may create entries in it; /rootfile
    // gets no owner and stays out of the user's reach.
    disk_.SetFileAttributes("/u", const_cast<CStr&>(owned), 0);
    disk_.AddFile("/rootfile", "r");
    MountDisk({}, true);
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);  // let the user reach the mount point
    // Changing ids needs root, so this test does too. Clearing the supplementary groups keeps
    // root's groups from granting access that the user should not have.
    const std::vector<std::string> asUser = {"setpriv", "--reuid=1234", "--regid=1234", "--clear-groups"};
    auto as = [&](std::vector<std::string> tool) {
        tool.insert(tool.begin(), asUser.begin(), asUser.end());
        return RunTool(tool);
    };
    ASSERT_EQ(as({"mkdir", At("/u/sub")}).exitCode, 0);
    ASSERT_EQ(as({"ln", "-s", "t", At("/u/link")}).exitCode, 0);
    ASSERT_EQ(as({"cp", "/etc/hostname", At("/u/file")}).exitCode, 0);
    // The stat runs as root, yet the owner must be the user who made each entry, for all three
    // ways of making one.
    EXPECT_EQ(RunTool({"stat", "-c", "%u:%g", At("/u/sub"), At("/u/link"), At("/u/file")}).output,
              "1234:1234\n1234:1234\n1234:1234\n");
    EXPECT_EQ(as({"chmod", "600", At("/u/file")}).exitCode, 0);
    EXPECT_NE(as({"chmod", "600", At("/rootfile")}).exitCode, 0);
    EXPECT_NE(as({"chown", "1234", At("/rootfile")}).exitCode, 0);
    EXPECT_NE(as({"touch", At("/denied")}).exitCode, 0);  // the root belongs to root, mode 755
    // The refusal has to come before the disk is touched, not after an entry was made.
    EXPECT_FALSE(disk_.Exists("/denied"));
}

// The real stack: what one mount changed, a second mount with an empty cache
// on the same bucket shows once the queue drained, modes, times and links included.
TEST_F(FuseMountTest, ASecondMountSeesTheChangesAfterTheQueueDrained) {
    UseStack();
    ASSERT_FALSE(HasFatalFailure());
    MountDisk();
    ASSERT_EQ(mkdir(At("/docs").c_str(), 0755), 0);
    ASSERT_EQ(RunTool({"sh", "-c", "printf 'hello\\n' > " + At("/docs/a.txt")}).exitCode, 0);
    ASSERT_EQ(RunTool({"cp", "/etc/hostname", At("/docs/b")}).exitCode, 0);
    ASSERT_EQ(RunTool({"ln", "-s", "docs/a.txt", At("/link")}).exitCode, 0);
    ASSERT_EQ(RunTool({"chmod", "640", At("/docs/b")}).exitCode, 0);
    ASSERT_EQ(RunTool({"touch", "-d", "2011-02-03 04:05:06 UTC", At("/docs/a.txt")}).exitCode, 0);
    // Moved after the chmod, so the 640 checked on the second mount also shows that a rename
    // carries the attributes along.
    ASSERT_EQ(RunTool({"mv", At("/docs/b"), At("/moved")}).exitCode, 0);
    ASSERT_EQ(mkdir(At("/gone").c_str(), 0755), 0);
    ASSERT_EQ(RunTool({"rm", "-r", At("/gone")}).exitCode, 0);
    // The second stack reads the bucket and not this stack's queue, so changes still waiting would
    // be missing there.
    ASSERT_TRUE(stack_->Drain());
    auto second = SecondStack("second", true);
    const std::string other = second->MountPoint();
    EXPECT_EQ(RunTool({"ls", "-A", other}).output, "docs\nlink\nmoved\n");
    EXPECT_EQ(RunTool({"cat", other + "/docs/a.txt"}).output, "hello\n");
    EXPECT_EQ(RunTool({"readlink", other + "/link"}).output, "docs/a.txt\n");
    // Only the mode and the space after it are compared, because the copy's time depends on when
    // the test ran.
    EXPECT_EQ(RunTool({"stat", "-c", "%a %Y", other + "/moved"}).output.substr(0, 4), "640 ");
    EXPECT_EQ(RunTool({"stat", "-c", "%Y", other + "/docs/a.txt"}).output, "1296705906\n");
    EXPECT_EQ(RunTool({"cmp", "/etc/hostname", other + "/moved"}).exitCode, 0);
}

// rsync sets a folder's time only when it differs from the source's: a time
// that moves after it was read (when the queue carries out the folder's
// making and the changes inside it) is left wrong for good.
TEST_F(FuseMountTest, AFolderKeepsItsTimeWhileTheQueueCarriesItsContentOut) {
    UseStack();
    ASSERT_FALSE(HasFatalFailure());
    MountDisk();
    // Paused before the first mkdir, so the time read below is the one shown while all of the
    // tree's operations are still waiting.
    stack_->Queue().PauseQueuedOperations();
    ASSERT_EQ(mkdir(At("/tree").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(At("/tree/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(At("/tree/b").c_str(), 0755), 0);
    ASSERT_EQ(RunTool({"cp", "/etc/hostname", At("/tree/a/f")}).exitCode, 0);
    const std::string seen = RunTool({"stat", "-c", "%Y", At("/tree")}).output;
    ASSERT_FALSE(seen.empty());
    // Whatever the queue stamps from here on is a later second than the one
    // seen: the wall clock's next second is the event (at most one second away).
    const time_t seenTime = time_t(std::stoll(seen));
    while (time(nullptr) <= seenTime) usleep(10000);
    stack_->Queue().UnpauseQueuedOperations();
    ASSERT_TRUE(stack_->Drain());
    // Checked twice: on this mount, where the time was already seen, and on a second stack, which
    // knows only what the queue sent to the store.
    EXPECT_EQ(RunTool({"stat", "-c", "%Y", At("/tree")}).output, seen);
    auto second = SecondStack("second", true);
    EXPECT_EQ(RunTool({"stat", "-c", "%Y", second->MountPoint() + "/tree"}).output, seen);
}

}  // namespace
