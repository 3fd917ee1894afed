// Real metadata out through the file snapshot and back, on an ext4 image the
// test makes and mounts with ACLs and user attributes: every kind of entry,
// owner, mode bits, times, ACLs and extended attributes must come back as
// they were, and a restore must never reach through a link.
#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "backup/BulkMetadata.h"
#include "backup/FileSnapshotManager.h"
#include "foundation/KDException.h"
#include "tests/backup/support/SnapshotManifest.h"
#include "tests/backup/support/SnapshotTestCallbacks.h"
#include "tests/backup/support/SnapshotTestFiles.h"
#include "tests/support/KDTestFork.h"
#include "tests/support/KDTestProcess.h"
#include "tests/support/KDTestTempDir.h"

namespace {

// Numeric ids need no matching accounts on the machine. 1234 is also the user named in the ACL
// texts below.
constexpr uid_t kOwner = 1234;
constexpr gid_t kGroup = 5678;
constexpr uid_t kNobody = 65534;

// A failed ASSERT leaves only this helper, not the calling test, so the messages carry the text or
// path that failed.
void SetAcl(const std::string& path, acl_type_t type, const char* text) {
    acl_t acl = acl_from_text(text);
    ASSERT_NE(acl, nullptr) << text;
    ASSERT_EQ(acl_set_file(path.c_str(), type, acl), 0) << path << ": " << strerror(errno);
    acl_free(acl);
}

// Works on a link itself rather than its target. The size is passed explicitly, so values may be
// empty or contain zero bytes.
void SetAttribute(const std::string& path, const char* name, const std::string& value) {
    ASSERT_EQ(lsetxattr(path.c_str(), name, value.data(), value.size(), 0), 0)
        << path << " " << name << ": " << strerror(errno);
}

// A version 2 file capability: permitted and effective CAP_NET_BIND_SERVICE.
std::string Capability() {
    // The first word holds the revision and the effective flag, the second the permitted set with
    // bit 10. Five words make the 20 bytes of this format.
    const uint32_t words[5] = {0x02000001u, 1u << 10, 0, 0, 0};
    return std::string(reinterpret_cast<const char*>(words), sizeof words);
}

// A list of these keeps the order of the walk, parents first. RestoreInto relies on it in both
// directions.
struct StreamedEntry {
    std::string relative;  // "" for the root
    BackupFileType type;
    StoredEntry entry;
};

// Every entry below root, parents before children, streamed out as the block
// engine would: BackupFile with options 0.
void StreamOut(const std::string& root, const std::string& relative, std::vector<StreamedEntry>& out) {
    const std::string path = relative.empty() ? root : root + "/" + relative;
    struct stat st;
    // lstat describes a link itself, so a link to a folder is recorded as a link and the walk does
    // not descend through it.
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    RecordingBackupCallback recorder;
    FileSnapshotManager().BackupFile(BackupFileTypeOf(st.st_mode), path.c_str(), &recorder, bfoNone);
    out.push_back({relative, BackupFileTypeOf(st.st_mode), recorder.entry});
    if (!S_ISDIR(st.st_mode)) return;
    // The names are collected and the folder closed before the recursion, so deep trees do not
    // hold one open descriptor per level. Sorting makes the order repeatable, as readdir promises
    // none.
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    ASSERT_NE(dir, nullptr);
    while (const dirent* child = readdir(dir))
        if (strcmp(child->d_name, ".") != 0 && strcmp(child->d_name, "..") != 0) names.push_back(child->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) StreamOut(root, relative.empty() ? name : relative + "/" + name, out);
}

// Recreates the entries below root, then sets every entry's times, children
// before their parents, as the block restore does once names are final.
void RestoreInto(const std::string& root, const std::vector<StreamedEntry>& entries) {
    FileSnapshotManager snapshots;
    // Going forward creates each folder before anything is put into it.
    for (const StreamedEntry& streamed : entries) {
        const std::string path = streamed.relative.empty() ? root : root + "/" + streamed.relative;
        ReplayingRestoreCallback replay(streamed.entry);
        snapshots.RestoreFile(streamed.type, path.c_str(), &replay, bfoNone);
    }
    // Creating an entry changes the modification time of its folder, so times are set in a second
    // pass. For "", "d" and "d/f" the order is "d/f", "d", "".
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const std::string path = it->relative.empty() ? root : root + "/" + it->relative;
        ReplayingRestoreCallback replay(it->entry);
        FileSnapshotManager::RestoreAttributesToFinalFile(path.c_str(), &replay);
    }
}

// Sets fixed times (with nanoseconds) on every entry, children first.
void FixTimes(const std::string& path) {
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    if (S_ISDIR(st.st_mode)) {
        DIR* dir = opendir(path.c_str());
        ASSERT_NE(dir, nullptr);
        std::vector<std::string> names;
        while (const dirent* child = readdir(dir))
            if (strcmp(child->d_name, ".") != 0 && strcmp(child->d_name, "..") != 0) names.push_back(child->d_name);
        closedir(dir);
        for (const std::string& name : names) FixTimes(path + "/" + name);
    }
    // The first value is the access time, the second the modification time; they differ so that a
    // mix-up would show. Without AT_SYMLINK_NOFOLLOW a link would pass the times to its target,
    // and the dangling one would fail.
    const struct timespec times[2] = {{1000000000, 123}, {1100000000, 456}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class SnapshotRoundTripTest : public ::testing::Test {
protected:
    // A skip here also keeps the test body from running, but TearDown still runs, which is why
    // mounted_ records how far the setup got.
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: owners, devices, trusted.* attributes and a mounted loop image";
        const KDTestProcess::Result mkfsFound = KDTestProcess::Run({"sh", "-c", "command -v mkfs.ext4"});
        if (mkfsFound.exitCode != 0) GTEST_SKIP() << "mkfs.ext4 is not installed (e2fsprogs)";
        const std::string image = dir_.File("ext4.img");
        ASSERT_TRUE(WriteFileBytes(image, ""));
        // Extends the empty file to 256 MiB without writing data, so the image takes up little
        // real space at first.
        ASSERT_EQ(truncate(image.c_str(), off_t{256} << 20), 0);
        // ea_inode lets ext4 keep large attribute values in inodes of their own; the 65536-byte
        // user.big needs it.
        const KDTestProcess::Result made = KDTestProcess::Run({"mkfs.ext4", "-q", "-F", "-O", "ea_inode", image});
        if (made.exitCode != 0) GTEST_SKIP() << "mkfs.ext4 failed: " << made.output;
        mount_ = dir_.File("mnt");
        ASSERT_EQ(mkdir(mount_.c_str(), 0755), 0);
        // With noatime, reading the files for the manifest and the backup does not move the access
        // times that are compared later.
        const KDTestProcess::Result mounted =
            KDTestProcess::Run({"mount", "-o", "loop,acl,user_xattr,noatime", image, mount_});
        if (mounted.exitCode != 0)
            GTEST_SKIP() << "the ext4 image cannot be mounted (no loop device?): " << mounted.output;
        mounted_ = true;
    }

    void TearDown() override {
        // Runs before the fixture's members are destroyed, so the image is unmounted while dir_
        // still exists.
        if (mounted_) KDTestProcess::Run({"umount", mount_});
    }

    // The tree every case of the round trip names. False (with why) when the
    // machine refuses a special file.
    bool BuildFixture(const std::string& src, std::string& why) {
        mkdir(src.c_str(), 0755);
        // The mode is set by chmod after writing, because the umask would take bits away from a
        // mode given at creation.
        auto file = [&](const std::string& name, const std::string& data, mode_t mode) {
            ASSERT_TRUE(WriteFileBytes(src + "/" + name, data));
            chmod((src + "/" + name).c_str(), mode);
        };
        file("f0644", "plain", 0644);
        file("f0600", "private", 0600);
        file("f4755", "setuid", 0644);
        lchown((src + "/f4755").c_str(), kOwner, kGroup);
        // The mode comes after the owner, since a change of owner can clear the setuid and setgid
        // bits. The same order is kept for f2750.
        chmod((src + "/f4755").c_str(), 04755);
        file("f2750", "setgid", 0644);
        lchown((src + "/f2750").c_str(), kOwner, kGroup);
        chmod((src + "/f2750").c_str(), 02750);
        mkdir((src + "/sticky").c_str(), 0755);
        chmod((src + "/sticky").c_str(), 01777);
        file("empty", "", 0644);
        // 2621440 bytes, two and a half MiB, so the content does not end on a whole MiB.
        file("big", PatternBytes(2 * 1048576 + 524288), 0644);
        EXPECT_TRUE(WriteFileBytes(src + "/sparse", "head"));
        EXPECT_TRUE(WriteFileBytes(src + "/sparse", "tail", 10 << 20));
        // Extends the file to 12 MiB, past its last data, so it also ends in a hole.
        truncate((src + "/sparse").c_str(), 12 << 20);
        file("hard1", "shared", 0644);
        // A second name for the same inode. The comparison leaves link groups out, so both names
        // need only come back with the right content and metadata.
        link((src + "/hard1").c_str(), (src + "/hard2").c_str());
        symlink("f0644", (src + "/rel").c_str());
        symlink((src + "/f0644").c_str(), (src + "/abs").c_str());
        symlink("no/such/entry", (src + "/dangling").c_str());
        std::string longTarget;
        while (longTarget.size() < 300) longTarget += "segment/";
        // 38 repeats of the 8-character segment give 304 characters, cut to 300. ext4 keeps only
        // targets below 60 bytes in the inode, so this one is stored in a block.
        longTarget.resize(300);
        symlink(longTarget.c_str(), (src + "/long-target").c_str());
        mkfifo((src + "/fifo").c_str(), 0640);
        // Even root may be refused device nodes, for example in a container. The caller then skips
        // the test with the reason instead of failing.
        if (mknod((src + "/socket").c_str(), S_IFSOCK | 0755, 0) != 0 ||
            mknod((src + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
            why = std::string("mknod is denied here: ") + strerror(errno);
            return false;
        }
        mkdir((src + "/emptydir").c_str(), 0700);
        mkdir((src + "/defacl").c_str(), 0750);
        // A default ACL exists only on folders and is what new entries inside inherit, so it has
        // to be stored apart from the access ACL.
        SetAcl(src + "/defacl", ACL_TYPE_DEFAULT, "u::rwx,u:1234:rwx,g::r-x,m::rwx,o::---");
        file("aclfile", "acl", 0640);
        // With a mask present, the group bits of the mode show the mask: the file made as 0640 now
        // reads 0670. The restore has to bring back mode and ACL in agreement.
        SetAcl(src + "/aclfile", ACL_TYPE_ACCESS, "u::rw-,u:1234:rwx,g::r--,m::rwx,o::---");
        file("xattrs", "attributes", 0755);
        // The owner is set before the attributes because a change of owner removes
        // security.capability.
        lchown((src + "/xattrs").c_str(), kOwner, kGroup);
        // The length 9 is given because the value starts with a zero byte; without it the string
        // would be empty.
        SetAttribute(src + "/xattrs", "user.a", std::string("\0bin\0ary\0", 9));
        SetAttribute(src + "/xattrs", "user.empty", "");
        SetAttribute(src + "/xattrs", "trusted.t", "trusted value");
        SetAttribute(src + "/xattrs", "security.capability", Capability());
        file("bigattr", "x", 0644);
        // 65536 bytes is the largest attribute value Linux accepts.
        SetAttribute(src + "/bigattr", "user.big", PatternBytes(65536));
        // This name and the next look the same on screen but differ in bytes, a single accented
        // letter against e plus a combining accent. ext4 keeps them as two files, and so must the
        // restore.
        file("caf\xc3\xa9", "nfc", 0644);
        file("cafe\xcc\x81", "nfd", 0644);
        file("with blanks  ", "blanks", 0644);
        file("new\nline", "newline", 0644);
        file("-leading", "dash", 0644);
        // 255 bytes is the longest name ext4 allows.
        file(std::string(255, 'n'), "long name", 0644);
        std::string deep = src;
        // Six levels of a slash and 200 characters add 1206 bytes to the path, beyond the 1023
        // checked below, while each single name stays within the limit.
        for (int level = 0; level < 6; ++level) {
            deep += "/" + std::string(200, static_cast<char>('a' + level));
            mkdir(deep.c_str(), 0755);
        }
        EXPECT_TRUE(WriteFileBytes(deep + "/leaf", "deep"));
        EXPECT_GT(deep.size() - src.size(), 1023u);
        lchown((src + "/abs").c_str(), kOwner, kGroup);
        // Has to come last: adding or changing entries after this would move the times again.
        FixTimes(src);
        return true;
    }

    KDTestTempDir dir_;
    std::string mount_;
    bool mounted_ = false;
};

}  // namespace

TEST_F(SnapshotRoundTripTest, EveryKindOfEntryComesBackWithItsMetadata) {
    const std::string src = mount_ + "/src";
    std::string why;
    if (!BuildFixture(src, why)) GTEST_SKIP() << why;
    // The kernel sets ctime itself, so it cannot be restored. Fractions of a second, holes and
    // link groups are left out too, so this test makes no demand on them.
    ManifestOptions compared;
    compared.ctime = false;
    compared.subSecond = false;
    compared.holes = false;
    compared.linkGroups = false;
    // Taken before the backup and used twice: to show that the source was left alone and that the
    // copy matches it.
    const std::string before = BuildManifest(src, compared);

    std::vector<StreamedEntry> entries;
    StreamOut(src, "", entries);
    const std::string dst = mount_ + "/dst";
    // Made with 0700 while src was made with 0755, so the root's own mode has to come from the
    // stored entry too.
    ASSERT_EQ(mkdir(dst.c_str(), 0700), 0);
    RestoreInto(dst, entries);

    EXPECT_EQ(BuildManifest(src, compared), before) << "the backup changed its source";
    EXPECT_EQ(BuildManifest(dst, compared), before);
    // Two manifests that both lacked these entries would still be equal, so their presence is
    // checked separately.
    for (const char* name : {"xattrs", "defacl", "aclfile", "f4755", "null", "long-target"})
        EXPECT_NE(before.find(std::string(name) + " "), std::string::npos) << name << " is in the fixture";
}

TEST_F(SnapshotRoundTripTest, ARestoreNeverReachesThroughALinkToAnotherFile) {
    const std::string sentinel = mount_ + "/sentinel";
    ASSERT_TRUE(WriteFileBytes(sentinel, "sentinel content"));
    chmod(sentinel.c_str(), 0640);
    SetAcl(sentinel, ACL_TYPE_ACCESS, "u::rw-,u:1234:r--,g::r--,m::r--,o::---");
    const struct timespec times[2] = {{1200000000, 0}, {1300000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, sentinel.c_str(), times, 0), 0);
    // The line is taken once the ACL and times are set, and is compared again after both restores.
    const std::string unchanged = ManifestLine(sentinel, "sentinel");

    const std::string everyone = "user::rwx\ngroup::rwx\nother::rwx\n";
    // An ACL that opens the file to everyone and one extra attribute. If either were applied
    // through a link, the sentinel's manifest line would change.
    const std::string bulk =
        BulkRecordHeader(kAclAttributeName, everyone.size()) + everyone + BulkRecordHeader("user.planted", 1) + "x";
    // attr is the decimal st_mode: 41471 is octal 120777, a link, and 33279 is octal 100777, a
    // regular file. Both entries name the sentinel as target and carry the same bulk data.
    auto entry = [&](const std::string& attr, const std::string& data) {
        StoredEntry stored;
        stored.kv = {{"attr", attr}, {"uid", "1234"}, {"gid", "5678"}, {"target", sentinel},
                     {"mtime", "5"}, {"atime", "5"},  {"rdevid", "0"}};
        stored.hasBulk = true;
        stored.bulk = bulk;
        stored.data = data;
        return stored;
    };
    const std::string dst = mount_ + "/dst";
    ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
    FileSnapshotManager snapshots;

    const std::string link = dst + "/absolute-link";
    ReplayingRestoreCallback linkReplay(entry("41471", ""));
    snapshots.RestoreFile(bftSymbolicLink, link.c_str(), &linkReplay, bfoNone);
    FileSnapshotManager::RestoreAttributesToFinalFile(link.c_str(), &linkReplay);
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(st.st_uid, kOwner) << "the owner goes to the link itself";
    EXPECT_EQ(st.st_mtime, 5) << "a link gets its own times";

    const std::string victim = dst + "/victim";
    // The path to be restored is already taken by a link to the sentinel. Opening it for writing
    // would overwrite the sentinel, so the link has to be replaced by a regular file.
    ASSERT_EQ(symlink(sentinel.c_str(), victim.c_str()), 0);
    ReplayingRestoreCallback fileReplay(entry("33279", "restored over a link"));
    snapshots.RestoreFile(bftFile, victim.c_str(), &fileReplay, bfoNone);
    FileSnapshotManager::RestoreAttributesToFinalFile(victim.c_str(), &fileReplay);
    ASSERT_EQ(lstat(victim.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFileBytes(victim), "restored over a link");
    EXPECT_EQ(st.st_mode & 07777, 0777u);

    // One check covers both restores, as each had a link leading to the sentinel.
    EXPECT_EQ(ManifestLine(sentinel, "sentinel"), unchanged);
    EXPECT_EQ(ReadFileBytes(sentinel), "sentinel content");
}

TEST_F(SnapshotRoundTripTest, AnUnprivilegedRestoreKeepsDataAndLinksAndOnlyLogsTheOwner) {
    ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0) << "the other user must reach the mount";
    const std::string dst = mount_ + "/unprivileged";
    ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
    // The restore runs as this user, who must be able to create entries in the folder.
    ASSERT_EQ(chown(dst.c_str(), kNobody, kNobody), 0);
    StoredEntry file;
    // 33184 is octal 100640, the mode expected at the end although the owner cannot be set.
    file.kv = {{"attr", "33184"}, {"uid", "1234"}, {"gid", "5678"}, {"mtime", "7"}, {"atime", "7"}};
    file.data = "data of another owner";
    StoredEntry link;
    link.kv = {{"attr", "41471"}, {"uid", "1234"}, {"gid", "5678"}, {"target", "file"}};
    // Root is given up in a child process only, because the parent still needs it to unmount the
    // image.
    KDTestFork child([&] {
        // The group goes first: once the user id has changed, the process may no longer change its
        // group.
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 3;
        try {
            FileSnapshotManager snapshots;
            ReplayingRestoreCallback fileReplay(file);
            snapshots.RestoreFile(bftFile, (dst + "/file").c_str(), &fileReplay, bfoNone);
            FileSnapshotManager::RestoreAttributesToFinalFile((dst + "/file").c_str(), &fileReplay);
            ReplayingRestoreCallback linkReplay(link);
            snapshots.RestoreFile(bftSymbolicLink, (dst + "/link").c_str(), &linkReplay, bfoNone);
        } catch (const KDException& e) {
            fprintf(stderr, "restore as another user raised %d: %s\n", e.code, e.message.GetString());
            return 4;
        }
        return 0;
    });
    ASSERT_EQ(child.Wait(), 0) << "could not drop root (3), the restore raised (4)";
    struct stat st;
    ASSERT_EQ(lstat((dst + "/file").c_str(), &st), 0);
    EXPECT_EQ(ReadFileBytes(dst + "/file"), "data of another owner");
    // The file belongs to the user who restored it, not to 1234, and the refused owner did not
    // stop the mode and time from being set.
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtime, 7);
    char target[16] = {};
    // readlink adds no terminating zero, so the buffer is zeroed and its last byte left out. The
    // result 4 is the length of "file".
    EXPECT_EQ(readlink((dst + "/link").c_str(), target, sizeof target - 1), 4);
    EXPECT_STREQ(target, "file");
}
