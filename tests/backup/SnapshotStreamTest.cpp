// The stream of one local entry through FileSnapshotManager: the calls a
// backup makes, what a restore makes of a stored entry, malformed records,
// failing file calls and entries that change while they are read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "backup/BulkMetadata.h"
#include "backup/FileSnapshotManager.h"
#include "tests/backup/support/SnapshotTestCallbacks.h"
#include "tests/backup/support/SnapshotTestFiles.h"
#include "tests/support/KDTestProcess.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/FaultInjectingFileSystem.h"

namespace {

// The largest piece in which a backup passes file data. The file sizes in these tests are chosen
// around it, so a different piece size changes the expected counts.
constexpr int kMiB = 1048576;

// Keeps the order of the calls and any repeats, so a comparison also catches a key that is sent
// twice or too early.
std::vector<std::string> Keys(const RecordingBackupCallback& recorder) {
    std::vector<std::string> keys;
    for (const BackupCall& call : recorder.calls)
        if (call.kind == "kv") keys.push_back(call.key);
    return keys;
}

// The pointers lead into recorder.calls. They hold only while the recorder lives and takes no
// further calls, so do not pass a temporary.
std::vector<const BackupCall*> CallsOf(const RecordingBackupCallback& recorder, const std::string& kind) {
    std::vector<const BackupCall*> found;
    for (const BackupCall& call : recorder.calls)
        if (call.kind == kind) found.push_back(&call);
    return found;
}

// One whole bulk record: name, zero byte, decimal length, zero byte, value. Record("user.a", "1")
// is user.a, zero, 1, zero, 1. The header comes from the production helper, whose exact bytes are
// checked in the test for empty values.
std::string Record(const std::string& name, const std::string& value) {
    return BulkRecordHeader(name, value.size()) + value;
}

// A stored regular file with the given data and key/value pairs.
StoredEntry FileEntry(const std::string& data, std::vector<std::pair<std::string, std::string>> kv = {}) {
    StoredEntry entry;
    entry.kv = std::move(kv);
    entry.data = data;
    return entry;
}

// A backup is recorded as a list of calls and, in recorder.entry, as the stored entry those calls
// add up to. A restore gets such an entry from a ReplayingRestoreCallback, either recorded or
// built by hand to be malformed. Tests of failing or changing files put their own file calls in
// place with ScopedFileSystemCalls for the length of a block.
class SnapshotStreamTest : public ::testing::Test {
protected:
    // An exception passes straight through and the recorder is lost with it. Tests of failures
    // therefore make their own recorder, to see which calls came before the throw.
    RecordingBackupCallback Backup(BackupFileType type, const std::string& path, BackupFileOptions options = bfoNone) {
        RecordingBackupCallback recorder;
        snapshots_.BackupFile(type, path.c_str(), &recorder, options);
        return recorder;
    }

    KDTestTempDir dir_;
    FileSnapshotManager snapshots_;
};

}  // namespace

TEST_F(SnapshotStreamTest, AnEmptyFileGivesTheEightKeysInOrderAndNoData) {
    const std::string path = dir_.File("empty");
    ASSERT_TRUE(WriteFileBytes(path, ""));
    // Sets the mode whatever the umask is, because the attr value below depends on it.
    chmod(path.c_str(), 0644);
    const RecordingBackupCallback recorder = Backup(bftFile, path);
    EXPECT_EQ(Keys(recorder),
              (std::vector<std::string>{"attr", "nlinks", "rdevid", "uid", "gid", "mtime", "ctime", "atime"}));
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    // The full mode in decimal: 32768 for a regular file plus 420, which is octal 644.
    EXPECT_EQ(recorder.entry.Value("attr"), "33188");
    EXPECT_EQ(recorder.entry.Value("nlinks"), "1");
    EXPECT_EQ(recorder.entry.Value("uid"), std::to_string(st.st_uid));
    EXPECT_EQ(recorder.entry.Value("mtime"), std::to_string(st.st_mtime));
    // With no data, the start of the file data is not announced either, so a receiver cannot wait
    // for startFile.
    EXPECT_TRUE(CallsOf(recorder, "startFile").empty());
    EXPECT_TRUE(CallsOf(recorder, "data").empty());
}

TEST_F(SnapshotStreamTest, DataComesInPiecesOfOneMebibyteWithTheRemainingCount) {
    const std::string path = dir_.File("big");
    // 2,621,440 bytes: two full pieces and a half one, so the last piece is a short one.
    const std::string data = PatternBytes(2 * kMiB + kMiB / 2);
    ASSERT_TRUE(WriteFileBytes(path, data));
    const RecordingBackupCallback recorder = Backup(bftFile, path);
    const auto pieces = CallsOf(recorder, "data");
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0]->length, 1048576);
    // The count is what is left after this piece: 2,621,440 - 1,048,576 = 1,572,864. It reaches 0
    // with the last piece.
    EXPECT_EQ(pieces[0]->remaining, 1572864);
    EXPECT_EQ(pieces[1]->length, 1048576);
    EXPECT_EQ(pieces[1]->remaining, 524288);
    EXPECT_EQ(pieces[2]->length, 524288);
    EXPECT_EQ(pieces[2]->remaining, 0);
    EXPECT_EQ(recorder.calls.back().kind, "data");
    // The last four calls are startFile and the three pieces, so nothing comes between or after
    // the data.
    EXPECT_EQ(recorder.calls[recorder.calls.size() - 4].kind, "startFile");
    EXPECT_EQ(recorder.entry.data, data);
}

TEST_F(SnapshotStreamTest, ALinkCarriesItsWholeTargetBetweenGidAndMtimeAndNoAcl) {
    // Targets of 15, 300 and 4095 characters. The last is the longest Linux takes, since its limit
    // of 4096 includes the closing zero, and a target cut by a fixed buffer would show here.
    for (const std::string& target :
         {std::string("relative/target"), "/" + std::string(299, 't'), "/" + std::string(4094, 'x')}) {
        SCOPED_TRACE(target.size());
        const std::string path = dir_.File("link");
        // The three passes share one path, and symlink fails on an existing name. In the first
        // pass there is nothing to remove.
        unlink(path.c_str());
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        const RecordingBackupCallback recorder = Backup(bftSymbolicLink, path);
        EXPECT_EQ(Keys(recorder), (std::vector<std::string>{"attr", "nlinks", "rdevid", "uid", "gid", "target", "mtime",
                                                            "ctime", "atime"}));
        EXPECT_EQ(recorder.entry.Value("target"), target);
        EXPECT_TRUE(CallsOf(recorder, "data").empty());
        // Linux keeps no ACL for a symbolic link, so none may turn up in its bulk metadata.
        EXPECT_EQ(recorder.entry.bulk.find(kAclAttributeName), std::string::npos);
    }
}

TEST_F(SnapshotStreamTest, AnEmptyAttributeValueGivesTheLengthZeroAndNoValueCall) {
    const std::string path = dir_.File("attributes");
    ASSERT_TRUE(WriteFileBytes(path, "x"));
    // Doubles as a probe: some file systems refuse user attributes, and the test then has nothing
    // to check.
    if (setxattr(path.c_str(), "user.empty", "", 0, 0) != 0)
        GTEST_SKIP() << "the temporary folder takes no user.* attributes";
    ASSERT_EQ(setxattr(path.c_str(), "user.after", "v", 1, 0), 0);
    const RecordingBackupCallback recorder = Backup(bftFile, path);
    const std::string header = BulkRecordHeader("user.empty", 0);
    // Thirteen bytes: ten for the name, a zero, the digit 0 and a zero. The literal is split
    // because \0 followed by the digit 0 would be read as a single octal escape.
    ASSERT_EQ(header, std::string("user.empty\0"
                                  "0\0",
                                  13));
    bool seen = false;
    for (size_t i = 0; i < recorder.calls.size(); ++i) {
        if (recorder.calls[i].kind != "bulk" || recorder.calls[i].bytes != header) continue;
        seen = true;
        // Guards the index below, in case the empty attribute's header is the last call.
        ASSERT_LT(i + 1, recorder.calls.size());
        // A value call with no bytes would stand at this place, ahead of the next header.
        EXPECT_EQ(recorder.calls[i + 1].bytes, BulkRecordHeader("user.after", 1)) << "no value call follows";
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(recorder.entry.platform, PlatformVersionLinux);
}

TEST_F(SnapshotStreamTest, AFileSystemWithoutAclsOrAttributesGivesNoBulkMetadata) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a file system without ACL support (ramfs) needs root";
    const std::string mountPoint = dir_.File("ramfs");
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0700), 0);
    const KDTestProcess::Result mounted = KDTestProcess::Run({"mount", "-t", "ramfs", "ramfs", mountPoint});
    if (mounted.exitCode != 0) GTEST_SKIP() << "ramfs cannot be mounted here: " << mounted.output;
    // Unmounts on every way out of the test, including a failed assertion. It runs before dir_ is
    // destroyed, so the mount is gone when the temporary folder is removed.
    struct Unmount {
        std::string path;
        ~Unmount() { KDTestProcess::Run({"umount", path}); }
    } unmount{mountPoint};
    const std::string path = mountPoint + "/plain";
    ASSERT_TRUE(WriteFileBytes(path, "data"));
    const RecordingBackupCallback recorder = Backup(bftFile, path);
    // Without metadata there is no announcement of length zero; the bulk calls are left out
    // altogether, and the data still arrives.
    EXPECT_TRUE(CallsOf(recorder, "startBulk").empty());
    EXPECT_TRUE(CallsOf(recorder, "bulk").empty());
    EXPECT_EQ(recorder.entry.data, "data");
}

TEST_F(SnapshotStreamTest, ARoundTripRestoresDataModeAndAttributes) {
    const std::string source = dir_.File("source");
    // Three full pieces and one of 17 bytes, so the round trip covers several pieces and an uneven
    // end.
    ASSERT_TRUE(WriteFileBytes(source, PatternBytes(3 * kMiB + 17)));
    chmod(source.c_str(), 0640);
    // The value holds a zero byte, so it survives only if it is handled by its length of 3 and not
    // as a C string.
    const bool attributes = setxattr(source.c_str(), "user.note", "a\0b", 3, 0) == 0;
    const RecordingBackupCallback recorder = Backup(bftFile, source);
    const std::string restored = dir_.File("restored");
    ReplayingRestoreCallback replay(recorder.entry);
    snapshots_.RestoreFile(bftFile, restored.c_str(), &replay, bfoNone);
    // A complete restore is both calls in this order, with the same callback. The mode, time and
    // attributes are checked only after the second.
    FileSnapshotManager::RestoreAttributesToFinalFile(restored.c_str(), &replay);
    EXPECT_EQ(ReadFileBytes(restored), ReadFileBytes(source));
    struct stat st;
    ASSERT_EQ(lstat(restored.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(std::to_string(st.st_mtime), recorder.entry.Value("mtime"));
    if (attributes) {
        // Larger than the value, so a result of 3 is the true length and not a cut.
        char value[8];
        EXPECT_EQ(getxattr(restored.c_str(), "user.note", value, sizeof value), 3);
        EXPECT_EQ(std::string(value, 3), std::string("a\0b", 3));
    }
}

TEST_F(SnapshotStreamTest, MoreDataThanAnnouncedIsWrittenThenReportedAsTheExcess) {
    const std::string path = dir_.File("excess");
    ReplayingRestoreCallback replay(FileEntry("announced+excess"));
    // Announces 9 of the 16 bytes. The first 9 are written, and the error message carries the 7
    // left over.
    replay.announcedData = 9;
    const CaughtKDException thrown = ThrownBy([&] { snapshots_.RestoreFile(bftFile, path.c_str(), &replay, bfoNone); });
    EXPECT_EQ(thrown.code, xExcessRestoreData);
    EXPECT_EQ(thrown.message, "7");
    EXPECT_EQ(ReadFileBytes(path), "announced");
}

TEST_F(SnapshotStreamTest, BulkMetadataOfAnotherPlatformIsIgnored) {
    // 33216 is 32768 for a regular file plus 448, octal 700. The mode travels as a key and is
    // applied even though the bulk metadata is dropped.
    StoredEntry entry = FileEntry("data", {{"attr", "33216"}});
    entry.hasBulk = true;
    entry.platform = PlatformVersionDriveLetter;
    entry.bulk = Record("user.foreign", "v");
    const std::string path = dir_.File("foreign");
    ReplayingRestoreCallback replay(entry);
    snapshots_.RestoreFile(bftFile, path.c_str(), &replay, bfoNone);
    EXPECT_EQ(ReadFileBytes(path), "data");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // A size of 0 only asks for the length; a negative result means the attribute does not exist.
    EXPECT_LT(getxattr(path.c_str(), "user.foreign", nullptr, 0), 0);
}

TEST_F(SnapshotStreamTest, RestoreOptionsLeaveOutOwnerModeAndAttributesButNotDataOrLinks) {
    struct Case {
        BackupFileOptions options;
        bool modeApplied;
    };
    // Both options leave out the bulk metadata. They differ in the mode and owner, which only the
    // second one applies.
    for (const Case& c : {Case{bfoNoOwnership, false}, Case{bfoNoBulkMetadata, true}}) {
        SCOPED_TRACE(c.options);
        const std::string path = dir_.File("option-" + std::to_string(c.options));
        // 33225 is 32768 plus 457, octal 711. The ACL below describes the same permissions.
        StoredEntry entry = FileEntry("payload", {{"attr", "33225"}, {"uid", "1234"}, {"gid", "5678"}});
        entry.hasBulk = true;
        entry.bulk = Record(kAclAttributeName, "user::rwx\ngroup::--x\nother::--x\n") + Record("user.kept", "x");
        ReplayingRestoreCallback replay(entry);
        snapshots_.RestoreFile(bftFile, path.c_str(), &replay, c.options);
        EXPECT_EQ(ReadFileBytes(path), "payload");
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ((st.st_mode & 07777) == 0711, c.modeApplied);
        // Giving a file to another user needs root, so the owner is checked only then.
        if (geteuid() == 0) {
            EXPECT_EQ(st.st_uid == 1234, c.modeApplied);
        }
        EXPECT_LT(getxattr(path.c_str(), "user.kept", nullptr, 0), 0);
        EXPECT_EQ(std::count(replay.reads.begin(), replay.reads.end(), "bulk"), 0) << "bulk metadata is not even read";

        const std::string link = path + ".link";
        // The entry holds a target and nothing else, and the link has to appear under either
        // option.
        ReplayingRestoreCallback linkReplay(StoredEntry{{{"target", "payload-target"}}, false, {}, {}, {}});
        snapshots_.RestoreFile(bftSymbolicLink, link.c_str(), &linkReplay, c.options);
        char target[64] = {};
        // readlink adds no closing zero. The cleared buffer and the size one short of it keep
        // target a valid string for the comparison below.
        EXPECT_EQ(readlink(link.c_str(), target, sizeof target - 1), 14);
        EXPECT_STREQ(target, "payload-target");
    }
}

TEST_F(SnapshotStreamTest, MalformedBulkRecordsFailWithTheFileClosed) {
    struct Case {
        const char* what;
        std::string bulk;
        const char* message;
    };
    // The strings with zero bytes are given their length, because a plain literal would end at the
    // first zero. In "value past the end", 5 bytes are announced and 2 follow, so the remaining
    // length falls to -3. In "second record cut" it is 1 - 9 = -8, after a first record that is
    // whole.
    const std::vector<Case> cases = {
        {"no zero bytes", "user.x", "end_pos > current_pos"},
        {"empty name",
         std::string("\0"
                     "1\0x",
                     4),
         "end_pos > current_pos"},
        {"empty length", std::string("user.x\0\0", 8), "end_pos > current_pos"},
        {"negative length", std::string("user.x\0-1\0", 10), "value_char_count >= 0"},
        {"value past the end",
         std::string("user.x\0"
                     "5\0ab",
                     11),
         "unprocessed_metadata_len >= 0"},
        {"second record cut",
         Record("user.a", "1") + std::string("user.b\0"
                                             "9\0z",
                                             10),
         "unprocessed_metadata_len >= 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir_.File("malformed");
        StoredEntry entry = FileEntry("data");
        entry.hasBulk = true;
        entry.bulk = c.bulk;
        ReplayingRestoreCallback replay(entry);
        // No fault is set, so this passes the calls on and counts them.
        FaultInjectingFileSystem counting(dir_.Path());
        // Declared outside the block so that the checks run after the normal file calls are back.
        CaughtKDException thrown;
        {
            ScopedFileSystemCalls installed(counting);
            thrown = ThrownBy([&] { snapshots_.RestoreFile(bftFile, path.c_str(), &replay, bfoNone); });
        }
        EXPECT_EQ(thrown.code, xAssertFailed);
        EXPECT_EQ(thrown.message, c.message);
        // Descriptors come from creating or opening, so equal counts mean that none is left open
        // after the throw.
        EXPECT_EQ(counting.Count(FileCall::kCreate) + counting.Count(FileCall::kOpen),
                  counting.Count(FileCall::kClose));
        // Matters for the last case: user.a is well formed, yet it must not be set, so the list
        // has to be checked to its end before any attribute is applied.
        EXPECT_LT(getxattr(path.c_str(), "user.a", nullptr, 0), 0) << "nothing of a broken list is applied";
    }
}

TEST_F(SnapshotStreamTest, AReadFailingMidFileFailsTheEntryWithoutAShortEnd) {
    const std::string path = dir_.File("failing");
    ASSERT_TRUE(WriteFileBytes(path, PatternBytes(2 * kMiB + kMiB / 2)));
    // Failing read 1 leaves no piece and failing read 2 leaves one full piece, so the failure is
    // tested both before and after data has gone out.
    for (unsigned nth : {1u, 2u}) {
        SCOPED_TRACE(nth);
        FaultInjectingFileSystem faults(dir_.Path());
        faults.FailNth(FileCall::kRead, nth);
        RecordingBackupCallback recorder;
        CaughtKDException thrown;
        {
            ScopedFileSystemCalls installed(faults);
            thrown = ThrownBy([&] { snapshots_.BackupFile(bftFile, path.c_str(), &recorder, bfoNone); });
        }
        EXPECT_EQ(thrown.code, xFileReadFailed);
        EXPECT_EQ(thrown.message, "Input/output error (5)");
        const auto pieces = CallsOf(recorder, "data");
        ASSERT_EQ(pieces.size(), nth - 1);
        // A shorter piece would mean that the failed read was passed on as the end of the file.
        for (const BackupCall* piece : pieces) EXPECT_EQ(piece->length, kMiB);
        EXPECT_EQ(faults.Count(FileCall::kOpen), faults.Count(FileCall::kClose));
    }
}

TEST_F(SnapshotStreamTest, AShortWriteOnRestoreFailsWithTheWriteError) {
    const std::string path = dir_.File("full");
    ReplayingRestoreCallback replay(FileEntry(PatternBytes(2 * kMiB)));
    FaultInjectingFileSystem faults(dir_.Path());
    // Room for the first mebibyte and 10 bytes more, so the disk fills in the middle of the data
    // and not at a piece boundary.
    faults.DiskFullAfter(kMiB + 10);
    CaughtKDException thrown;
    {
        ScopedFileSystemCalls installed(faults);
        thrown = ThrownBy([&] { snapshots_.RestoreFile(bftFile, path.c_str(), &replay, bfoNone); });
    }
    EXPECT_EQ(thrown.code, xFileWriteFailed);
    // The message has to name the cause, disk full, and not merely report that too few bytes were
    // written.
    EXPECT_EQ(thrown.message, "Error writing file during restoration.  Error = No space left on device (28)");
    EXPECT_EQ(faults.Count(FileCall::kCreate), faults.Count(FileCall::kClose));
}

TEST_F(SnapshotStreamTest, AnEntryReplacedAfterTheScanFailsWithoutBlockingOrFollowing) {
    const std::string path = dir_.File("swapped");
    ASSERT_TRUE(WriteFileBytes(dir_.File("elsewhere"), "secret"));
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    // Opening a fifo for reading normally waits for a writer, so a blocking open would hang the
    // test. Following the link would put the content of another file into the backup.
    const std::vector<Case> cases = {
        {"fifo", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
        {"link", [&] { ASSERT_EQ(symlink(dir_.File("elsewhere").c_str(), path.c_str()), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The entry of the previous pass has to go first, since mkfifo and symlink both fail on an
        // existing name.
        unlink(path.c_str());
        c.make();
        RecordingBackupCallback recorder;
        const CaughtKDException thrown =
            ThrownBy([&] { snapshots_.BackupFile(bftFile, path.c_str(), &recorder, bfoNone); });
        EXPECT_EQ(thrown.code, xFileOpenFailed);
        EXPECT_TRUE(CallsOf(recorder, "data").empty());
        // Plain opening for reading refuses the same entries, so the check is not limited to
        // backups.
        EXPECT_EQ(ThrownBy([&] { snapshots_.OpenUTF8(path.c_str(), true); }).code, xFileOpenFailed);
    }
}

namespace {

// Passes every call on and runs `afterFirstRead` once, after the first read.
class ChangeAfterFirstRead : public FileSystemCalls {
public:
    explicit ChangeAfterFirstRead(std::function<void()> change) : change_(std::move(change)) {}
    ssize_t Read(int fd, void* buffer, size_t size) override {
        // The read is finished before the change, so the first piece still has the old content and
        // full length.
        const ssize_t got = FileSystemCalls::Read(fd, buffer, size);
        // exchange empties change_ before the call runs, so later reads, and even a read made by
        // the change itself, find nothing to run.
        if (change_) std::exchange(change_, nullptr)();
        return got;
    }

private:
    std::function<void()> change_;
};

}  // namespace

TEST_F(SnapshotStreamTest, AFileThatGrowsIsReadToItsNewEndAndOneThatShrinksEndsEarly) {
    const std::string path = dir_.File("changing");
    struct Case {
        const char* what;
        off_t newSize;
        std::vector<int64_t> remaining;
    };
    // The remaining count is based on the size at the start, 2 MiB. Growing to 3 MiB gives 1 MiB,
    // 0 and then -1 MiB, so a receiver has to accept a negative count. Shrinking to 1 MiB + 5
    // gives a second piece of 5 bytes with 1 MiB - 5 still outstanding, and no error.
    for (const Case& c : {Case{"grows", 3 * kMiB, {kMiB, 0, -kMiB}}, Case{"shrinks", kMiB + 5, {kMiB, kMiB - 5}}}) {
        SCOPED_TRACE(c.what);
        // Brings the file back to 2 MiB, because the previous pass left it at another size.
        ASSERT_TRUE(WriteFileBytes(path, PatternBytes(2 * kMiB)));
        ChangeAfterFirstRead change([&] { ASSERT_EQ(truncate(path.c_str(), c.newSize), 0); });
        RecordingBackupCallback recorder;
        {
            ScopedFileSystemCalls installed(change);
            snapshots_.BackupFile(bftFile, path.c_str(), &recorder, bfoNone);
        }
        std::vector<int64_t> remaining;
        for (const BackupCall* piece : CallsOf(recorder, "data")) remaining.push_back(piece->remaining);
        EXPECT_EQ(remaining, c.remaining);
        // The stored data follows the file as it was read, not the size found at the start.
        EXPECT_EQ(static_cast<off_t>(recorder.entry.data.size()), c.newSize);
    }
}

namespace {

// Adds an attribute between the size query of the name list and its read.
class AttributeAddedWhileListed : public FileSystemCalls {
public:
    explicit AttributeAddedWhileListed(std::string path) : path_(std::move(path)) {}
    ssize_t Llistxattr(const char* path, char* list, size_t size) override {
        // The list is queried before the attribute is added, so the returned length does not count
        // the new name.
        const ssize_t got = FileSystemCalls::Llistxattr(path, list, size);
        // Size 0 is the query for the length. A buffer of that length is too small for the grown
        // list, so the next call fails with ERANGE and has to be repeated from the query. The flag
        // limits the change to one.
        if (size == 0 && !added_) {
            added_ = true;
            ::setxattr(path_.c_str(), "user.added-while-listed", "new", 3, 0);
        }
        return got;
    }

private:
    std::string path_;
    bool added_ = false;
};

}  // namespace

TEST_F(SnapshotStreamTest, AnAttributeListThatGrowsWhileReadIsReadAgain) {
    const std::string path = dir_.File("growing-list");
    ASSERT_TRUE(WriteFileBytes(path, "x"));
    if (setxattr(path.c_str(), "user.first", "1", 1, 0) != 0)
        GTEST_SKIP() << "the temporary folder takes no user.* attributes";
    AttributeAddedWhileListed growing(path);
    RecordingBackupCallback recorder;
    {
        ScopedFileSystemCalls installed(growing);
        snapshots_.BackupFile(bftFile, path.c_str(), &recorder, bfoNone);
    }
    // Both records have to be complete. Giving up after the failed read would lose them, and
    // keeping the old length would lose the new one.
    EXPECT_NE(recorder.entry.bulk.find(Record("user.first", "1")), std::string::npos);
    EXPECT_NE(recorder.entry.bulk.find(Record("user.added-while-listed", "new")), std::string::npos);
}

TEST_F(SnapshotStreamTest, HugeAnnouncementsAndDataForEntriesWithoutDataFailClearly) {
    StoredEntry huge = FileEntry("data");
    huge.hasBulk = true;
    huge.bulk = Record("user.x", "1");
    ReplayingRestoreCallback replay(huge);
    // 2 to the power of 62, or 4611686018427387904. The braces make the 1 a 64-bit value before
    // the shift. The announcement has to be refused before memory is requested for it, and the
    // message names the number.
    replay.announcedBulk = int64_t{1} << 62;
    const CaughtKDException tooBig =
        ThrownBy([&] { snapshots_.RestoreFile(bftFile, dir_.File("huge").c_str(), &replay, bfoNone); });
    EXPECT_EQ(tooBig.code, xAssertFailed);
    EXPECT_NE(tooBig.message.find("4611686018427387904"), std::string::npos) << tooBig.message;

    for (BackupFileType type : {bftDirectory, bftSymbolicLink}) {
        SCOPED_TRACE(type);
        // The target lets the link case get past the check for a missing target, so the failure
        // comes from the data.
        StoredEntry entry = FileEntry("unexpected", {{"target", "t"}});
        ReplayingRestoreCallback withData(entry);
        const CaughtKDException thrown = ThrownBy([&] {
            snapshots_.RestoreFile(type, dir_.File("nodata" + std::to_string(type)).c_str(), &withData, bfoNone);
        });
        EXPECT_EQ(thrown.code, xAssertFailed);
        // The refusal rests on the announced length alone; the data itself is not fetched.
        EXPECT_EQ(std::count(withData.reads.begin(), withData.reads.end(), "data"), 0);
    }
}

TEST_F(SnapshotStreamTest, ALinkWithoutATargetFailsTheRestore) {
    // An empty entry has no target key, and a link cannot be made without one.
    ReplayingRestoreCallback replay(StoredEntry{});
    const std::string path = dir_.File("no-target");
    const CaughtKDException thrown =
        ThrownBy([&] { snapshots_.RestoreFile(bftSymbolicLink, path.c_str(), &replay, bfoNone); });
    EXPECT_EQ(thrown.code, xInvalidLinkTarget);
    EXPECT_EQ(thrown.message, "Expected symbolic link target in backup: " + path);
}

TEST_F(SnapshotStreamTest, PlainAccessOpensReadsWritesAndReportsItsFailures) {
    const std::string path = dir_.File("plain");
    SnapshotStream written = snapshots_.OpenUTF8(path.c_str(), false);
    EXPECT_EQ(snapshots_.WriteFile("hello", 5, written.get()), 5);
    // CloseFile also empties the stream object, which the next check relies on, so its handle must
    // not be used afterwards.
    snapshots_.CloseFile(written);
    EXPECT_FALSE(written);

    SnapshotStream read = snapshots_.OpenUTF8(path.c_str(), true);
    snapshots_.TestFileReadable(read.get());
    EXPECT_EQ(snapshots_.GetFileSize(read.get()), 5);
    char buffer[16] = {};
    // Asking for 16 bytes of a 5-byte file returns 5: a short read at the end is a normal result,
    // not a failure.
    EXPECT_EQ(snapshots_.ReadFile(buffer, sizeof buffer, read.get()), 5);
    EXPECT_STREQ(buffer, "hello");
    int64_t modified = 0, changed = 0;
    // attributes starts at 9, so the zero checked below must have been written by GetFileInfo.
    unsigned attributes = 9, mode = 0;
    EXPECT_TRUE(snapshots_.GetFileInfo(read.get(), modified, changed, attributes, mode));
    EXPECT_EQ(attributes, 0u);
    EXPECT_TRUE(S_ISREG(mode));
    snapshots_.CloseFile(read);

    const CaughtKDException missing = ThrownBy([&] { snapshots_.OpenUTF8(dir_.File("missing").c_str(), true); });
    EXPECT_EQ(missing.code, xFileOpenFailed);
    EXPECT_EQ(missing.message, "No such file or directory (2)");

    // The order of these locals matters: they are destroyed in reverse, so the stream closes while
    // the injected calls are still installed, and faults outlives both.
    FaultInjectingFileSystem faults(dir_.Path());
    faults.FailNth(FileCall::kRead, 1);
    ScopedFileSystemCalls installed(faults);
    SnapshotStream failing = snapshots_.OpenUTF8(path.c_str(), true);
    EXPECT_EQ(ThrownBy([&] { snapshots_.ReadFile(buffer, sizeof buffer, failing.get()); }).code, xFileReadFailed);
}

TEST_F(SnapshotStreamTest, WritingReplacesALinkAtThePathInsteadOfFollowingIt) {
    const std::string target = dir_.File("target");
    ASSERT_TRUE(WriteFileBytes(target, "untouched"));
    const std::string path = dir_.File("planted");
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    SnapshotStream written = snapshots_.OpenUTF8(path.c_str(), false);
    snapshots_.WriteFile("new", 3, written.get());
    snapshots_.CloseFile(written);
    // The link itself was replaced, so path is now a file of its own and the old target keeps its
    // content.
    EXPECT_EQ(ReadFileBytes(target), "untouched");
    EXPECT_EQ(ReadFileBytes(path), "new");

    // The first half left a regular file at path, so the link has to be planted again to test a
    // restore the same way.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    // 33279 is 32768 plus 511, octal 777: a regular file with all permissions.
    ReplayingRestoreCallback replay(FileEntry("restored", {{"attr", "33279"}}));
    snapshots_.RestoreFile(bftFile, path.c_str(), &replay, bfoNone);
    EXPECT_EQ(ReadFileBytes(target), "untouched");
    EXPECT_EQ(ReadFileBytes(path), "restored");
}

TEST_F(SnapshotStreamTest, LinkHelpersReportTheirFailures) {
    const std::string existing = dir_.File("existing");
    ASSERT_TRUE(WriteFileBytes(existing, "x"));
    // The new name comes first and the existing file second, the reverse of the order link takes.
    CreateHardlinkUTF8(dir_.File("hard").c_str(), existing.c_str());
    CreateSymbolicLinkUTF8(dir_.File("soft").c_str(), "existing");
    struct stat st;
    ASSERT_EQ(lstat(existing.c_str(), &st), 0);
    // Two names for one file: the original and the hard link. The symbolic link is a file of its
    // own and does not count.
    EXPECT_EQ(st.st_nlink, 2u);
    // The new name is taken already, so the call fails with EEXIST, error 17, instead of replacing
    // the file.
    const CaughtKDException hard = ThrownBy([&] { CreateHardlinkUTF8(existing.c_str(), existing.c_str()); });
    EXPECT_EQ(hard.code, xCreateHardlinkFailed);
    EXPECT_EQ(hard.message, "File exists (17)");
    const CaughtKDException soft = ThrownBy([&] { CreateSymbolicLinkUTF8(existing.c_str(), "t"); });
    EXPECT_EQ(soft.code, xCreateSymbolicLinkFailed);
    EXPECT_EQ(soft.message, "File exists (17)");
}

TEST_F(SnapshotStreamTest, EveryFailingFileCallOfABackupFailsTheEntry) {
    const std::string path = dir_.File("swept");
    // A full piece and 3 bytes more, so the sweep also reaches a read after data has been
    // delivered.
    ASSERT_TRUE(WriteFileBytes(path, PatternBytes(kMiB + 3)));
    // The result is ignored because the test also works without the attribute; the sweep then has
    // fewer calls to fail.
    setxattr(path.c_str(), "user.swept", "v", 1, 0);
    FileFaultSweep sweep;
    sweep.directory = dir_.Path();
    CaughtKDException thrown;
    RecordingBackupCallback recorder;
    // Runs once for each fault tried, so it starts with a fresh recorder and overwrites thrown;
    // otherwise the checks could see an earlier run.
    sweep.action = [&] {
        recorder = RecordingBackupCallback();
        thrown = ThrownBy([&] { snapshots_.BackupFile(bftFile, path.c_str(), &recorder, bfoNone); });
    };
    sweep.check = [&](const FileFaultRun& run) {
        SCOPED_TRACE(run.Describe());
        // An empty run.failed is the run in which no call failed, and it must deliver everything.
        if (!run.failed || *run.failed == FileCall::kClose) {
            // A descriptor that was only read from may fail to close: nothing is lost.
            EXPECT_EQ(thrown.code, 0) << thrown.message;
            EXPECT_EQ(recorder.entry.data, PatternBytes(kMiB + 3));
            return;
        }
        // Which code appears depends on the call that failed: opening, reading or asking for
        // attributes. What matters is that the entry does not pass as complete.
        EXPECT_TRUE(thrown.code == xFileReadFailed || thrown.code == xFileOpenFailed ||
                    thrown.code == xExtendedAttribute || thrown.code == xAssertFailed)
            << thrown.code << " " << thrown.message;
    };
    // Keeps the test from passing when the sweep has hardly run at all.
    EXPECT_GT(RunFileFaultSweep(sweep), 5u);
}

TEST_F(SnapshotStreamTest, EveryFailingFileCallOfARestoreFailsOrIsOnlyLogged) {
    const std::string path = dir_.File("swept");
    // The owner is the user running the test, because giving the file to someone else would fail
    // without root and blur the effect of the injected faults.
    StoredEntry entry = FileEntry(PatternBytes(kMiB + 3), {{"attr", "33216"},
                                                           {"uid", std::to_string(geteuid())},
                                                           {"gid", std::to_string(getegid())},
                                                           {"mtime", "10"},
                                                           {"atime", "10"}});
    entry.hasBulk = true;
    entry.bulk = Record(kAclAttributeName, "user::rwx\ngroup::---\nother::---\n") + Record("user.swept", "v");
    FileFaultSweep sweep;
    sweep.directory = dir_.Path();
    // Removes the file before each run, so data left by an earlier restore cannot make a failed
    // one look complete.
    sweep.prepare = [&] { unlink(path.c_str()); };
    CaughtKDException thrown;
    sweep.action = [&] {
        // A new callback for each run, so that every restore reads the entry from its beginning.
        ReplayingRestoreCallback replay(entry);
        thrown = ThrownBy([&] {
            snapshots_.RestoreFile(bftFile, path.c_str(), &replay, bfoNone);
            FileSnapshotManager::RestoreAttributesToFinalFile(path.c_str(), &replay);
        });
    };
    sweep.check = [&](const FileFaultRun& run) {
        SCOPED_TRACE(run.Describe());
        // An exception has to come from opening or writing. Failures in setting the owner, mode,
        // times or attributes must not end the restore.
        if (thrown) {
            EXPECT_TRUE(thrown.code == xFileOpenFailed || thrown.code == xFileWriteFailed)
                << thrown.code << " " << thrown.message;
            return;
        }
        EXPECT_EQ(ReadFileBytes(path), entry.data) << "a restore that reports success has all its data";
        // A fault in a run that reported success is acceptable only if no data depended on the
        // call, so creating and writing are ruled out.
        if (run.failed) {
            EXPECT_NE(*run.failed, FileCall::kCreate);
            EXPECT_NE(*run.failed, FileCall::kWrite);
        }
    };
    EXPECT_GT(RunFileFaultSweep(sweep), 5u);
}
