/*
 * Checks what a sync job decides for one local file from three states: the local record, the row
 * in the folder's database and the entry on the remote side. A test writes the row first, builds a
 * job on the same open database, hands it the record and the entry, then reads the outcome from
 * the record's status and direction, the job's progress total or its list of local deletes. The
 * database outlives the jobs, so tests that loop over cases set the row anew in each round.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "backup/BackupThreadSearchData.h"
#include "backup/SyncDB.h"
#include "backup/SyncJob.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/DirectoryEntry.h"
#include "foundation/MD5Helper.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/DebugLogFixture.h"

namespace {

// A sync folder with its database, one local file "f" and the job's decisions.
class SyncJobDecisionTest : public DebugLogTest {
protected:
    // The job works on an open database, so it is opened here before a test can build one.
    // "contents" is 8 bytes long, the size the tests give to rows and records of an unedited file.
    void SetUp() override {
        DebugLogTest::SetUp();
        db_.Open(folder_.File(".sync.db").c_str());
        db_.SetJobIds();
        WriteLocal("contents");
    }

    // The stream is a temporary, so it is flushed and closed at the end of the statement and a
    // hash taken afterwards sees all the bytes.
    void WriteLocal(const std::string& bytes) { std::ofstream(folder_.File("f"), std::ios::binary) << bytes; }

    std::string LocalMd5() {
        MD5Helper hash;
        EXPECT_TRUE(hash.UpdateHashFromFile(folder_.File("f").c_str()));
        return hash.FinalizeHashHex().GetString();
    }

    // The record starts as fsFound with direction sdUpload. A test that finds fsFound at the end
    // therefore shows that the job left the status alone, and one that finds sdDownload shows that
    // the job set the direction. Tests get a plain pointer from data_ and do not delete it.
    BackupFile* Record(int64_t time, int64_t size, bool isDirectory = false, const char* name = "f") {
        return data_.AddFile(folder_.Path().c_str(), "/r", name, size, 0, time, fsFound, sdUpload, false, isDirectory);
    }

    // The remote side of "f"; lives as long as the test.
    const DirectoryEntry* Entry(int64_t time, int64_t size, const char* md5) {
        entries_.emplace_back(time, size, md5);
        return &entries_.back().entry;
    }

    std::string LocalPath() const { return folder_.File("f"); }

    // Declared first and so destroyed last: the database file lies in this folder, and db_ goes
    // before it.
    KDTestTempDir folder_;
    SyncDB db_{false, true};
    GlobalConfig config_;
    BackupThreadSearchData data_{nullptr};

private:
    // Sets the hash while the entry is built, because Entry() hands it out as const. A null md5
    // leaves the entry without a hash, the case in which contents cannot be compared.
    struct RemoteFile {
        RemoteFile(int64_t time, int64_t size, const char* md5) : entry("/r/f", false, size, time, 0) {
            if (md5) entry.SetHexMD5(md5);
        }
        DirectoryEntry entry;
    };
    std::list<RemoteFile> entries_;  // stable addresses
};

TEST_F(SyncJobDecisionTest, TransfersWithEqualContentsShortCircuit) {
    // 1: download (remote changed), 2: upload (local changed), 7: conflict.
    struct Case {
        // The times of the local file, the database row and the remote file, in that order.
        int64_t l, d, r;
    };
    for (const Case c : {Case{100, 100, 200}, Case{200, 100, 100}, Case{200, 100, 300}}) {
        for (bool upper : {false, true}) {
            std::string md5 = LocalMd5();
            // The same hash in capitals has to count as equal, so the comparison must not depend
            // on the case of the digits.
            if (upper)
                for (char& ch : md5) ch = char(toupper(ch));
            // Needed in each round: the round before left the row at the remote time, which would
            // turn 100, 100, 200 into another situation the second time.
            db_.AddOrUpdateFileOrDirectory(LocalPath().c_str(), c.d, 8);
            SyncJob job(0, &config_, db_);
            BackupFile* record = Record(c.l, 8);
            auto entry = Entry(c.r, 8, md5.c_str());
            job.SetSyncFileAction(record, entry);
            EXPECT_EQ(record->status, fsUnchanged) << c.l << c.d << c.r;
            // Equal contents need no transfer, so nothing is added to the progress, but the row
            // still ends with the remote time. For 200, 100, 300 that is 300.
            EXPECT_EQ(db_.GetLastModified(LocalPath().c_str()), c.r);
            EXPECT_EQ(job.MaxProgress(), 0);
        }
    }
}

TEST_F(SyncJobDecisionTest, WithoutMd5TheFileIsTransferred) {
    kelvorDebugLevel = 3;
    db_.AddOrUpdateFileOrDirectory(LocalPath().c_str(), 100, 8);
    SyncJob job(0, &config_, db_);
    // Local and row agree at 100 while the remote is at 200, so the remote side changed and the
    // file is downloaded. The record then takes over the remote time, and the 8 bytes of the file
    // become the progress total.
    BackupFile* record = Record(100, 8);
    auto entry = Entry(200, 8, nullptr);
    job.SetSyncFileAction(record, entry);
    EXPECT_EQ(record->status, fsChanged);
    EXPECT_EQ(record->direction, sdDownload);
    EXPECT_EQ(record->modifiedTime, 200);
    EXPECT_FALSE(record->renameDestination);
    EXPECT_EQ(job.MaxProgress(), 8);
    EXPECT_NE(std::find(hooks->lines.begin(), hooks->lines.end(), "No MD5 hash for /r/f\n"), hooks->lines.end());
    // A second connection sees what the job's connection has committed, so a count of 1 shows that
    // the row for the running transfer is already in the file and not held in an open transaction.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(folder_.File(".sync.db").c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(raw, "select count(*) from filesinprogress", -1, &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), 1);
    // The statement has to go first: SQLite refuses to close a connection that still has an
    // unfinalized statement.
    sqlite3_finalize(s);
    sqlite3_close(raw);
}

TEST_F(SyncJobDecisionTest, ConflictKeepsBothVersions) {
    db_.AddOrUpdateFileOrDirectory(LocalPath().c_str(), 100, 8);
    SyncJob job(0, &config_, db_);
    // Local 200, row 100 and remote 300 all differ, which is action 7. The job downloads the
    // remote version and sets renameDestination so that the local one is kept under another name;
    // previousSize holds the 8 bytes of the local file.
    BackupFile* record = Record(200, 8);
    auto entry = Entry(300, 8, "00000000000000000000000000000000");
    job.SetSyncFileAction(record, entry);
    EXPECT_EQ(record->status, fsChanged);
    EXPECT_TRUE(record->renameDestination);
    EXPECT_EQ(record->direction, sdDownload);
    EXPECT_EQ(record->previousSize, 8);
}

TEST_F(SyncJobDecisionTest, DeletesAreInvalidForTwoExistingFiles) {
    SyncJob job(0, &config_, db_);
    // The three actions for an item that is missing on at least one side. The rules do not give
    // them when both files exist, so the test passes them to ApplyBothSidesAction directly instead
    // of going through SetSyncFileAction.
    for (int action : {3, 4, 6}) {
        BackupFile* record = Record(100, 8);
        auto entry = Entry(200, 8, nullptr);
        const auto thrown = ThrownBy([&] { job.ApplyBothSidesAction(record, entry, action); });
        EXPECT_EQ(thrown.code, 90) << action;
        EXPECT_EQ(thrown.message, "\"Invalid action for two existing files\"") << action;
    }
}

TEST_F(SyncJobDecisionTest, EqualTimesWithAChangedSizeUploadOrConflict) {
    struct Case {
        // The row holds the size at the last sync. All three times are 100 below, so the sizes
        // alone decide: 9, 8, 8 means that the local file was edited, 8, 8, 9 that the remote one
        // was.
        int64_t localSize, rowSize, remoteSize;
        FileStatus status;
        SyncDirection direction;
        bool rename;
    };
    const std::vector<Case> cases = {
        {9, 8, 8, fsChanged, sdUpload, false},    // edited locally, time kept
        {8, 8, 9, fsChanged, sdDownload, false},  // edited remotely, time kept
        {9, 8, 10, fsChanged, sdDownload, true},  // both, apart: conflict
        {8, 8, 8, fsUnchanged, sdUpload, false},  // nothing
    };
    for (const Case& c : cases) {
        db_.AddOrUpdateFileOrDirectory(LocalPath().c_str(), 100, c.rowSize);
        SyncJob job(0, &config_, db_);
        BackupFile* record = Record(100, c.localSize);
        auto entry = Entry(100, c.remoteSize, nullptr);
        job.SetSyncFileAction(record, entry);
        EXPECT_EQ(record->status, c.status) << c.localSize << c.rowSize << c.remoteSize;
        // For an unchanged file the direction has no meaning, so the table's values for it are not
        // compared.
        if (c.status == fsChanged) {
            EXPECT_EQ(record->direction, c.direction) << c.localSize << c.rowSize << c.remoteSize;
            EXPECT_EQ(record->renameDestination, c.rename) << c.localSize << c.rowSize << c.remoteSize;
        }
    }
}

TEST_F(SyncJobDecisionTest, HardExclusionEndsWithStatusFound) {
    // Makes the sync folder the cache directory, so "f" lies inside an excluded place. Without the
    // exclusion, local 100 and remote 200 with no row would be a conflict and add to the progress.
    config_.cacheDirectory.value = folder_.Path().c_str();
    SyncJob job(0, &config_, db_);
    BackupFile* record = Record(100, 8);
    auto entry = Entry(200, 8, nullptr);
    job.SetSyncFileAction(record, entry);
    EXPECT_EQ(record->status, fsFound);
    EXPECT_EQ(job.MaxProgress(), 0);
}

TEST_F(SyncJobDecisionTest, NewLocalItemsAreUploadedOrDeleted) {
    struct Case {
        int direction;
        bool isDirectory;
        bool known;  // the database has a row
        bool deleted;
    };
    // Direction 0 works both ways, 1 makes the disk follow the local folder, 2 the reverse. With
    // no remote item, a row at the same time means that the remote was deleted, so direction 0
    // deletes locally; without a row the item is new and goes up. Direction 1 uploads even a known
    // item, and direction 2 deletes even a new one.
    const std::vector<Case> cases = {
        {0, false, false, false}, {0, false, true, true}, {1, false, true, false}, {2, false, false, true},
        {0, true, false, false},  {0, true, true, true},  {1, true, true, false},  {2, true, false, true},
    };
    for (const Case& c : cases) {
        // Clears the row of the round before; otherwise the fourth case, which expects no row,
        // would inherit the one of the third.
        db_.DeleteFile(LocalPath().c_str());
        if (c.known) db_.AddOrUpdateFileOrDirectory(LocalPath().c_str(), 100, 8);
        SyncJob job(c.direction, &config_, db_);
        BackupFile* record = Record(100, 8, c.isDirectory);
        job.MarkNewFile(record);
        const std::string where =
            std::to_string(c.direction) + (c.isDirectory ? " dir" : " file") + (c.known ? " known" : " new");
        if (c.deleted) {
            // An assertion that returns, because the next lines read element 0 of the list.
            ASSERT_EQ(job.LocalDeleteList().size(), 1u) << where;
            EXPECT_STREQ(job.LocalDeleteList()[0].path.GetString(), LocalPath().c_str()) << where;
            EXPECT_EQ(job.LocalDeleteList()[0].isDirectory, c.isDirectory) << where;
            // A local delete is no transfer: it goes to the list and the record keeps its starting
            // status.
            EXPECT_EQ(record->status, fsFound) << where;
        } else {
            EXPECT_TRUE(job.LocalDeleteList().empty()) << where;
            EXPECT_EQ(record->status, fsNew) << where;
            EXPECT_EQ(job.MaxProgress(), 8) << where;
        }
    }
}

TEST_F(SyncJobDecisionTest, LocalEditKeepingItsTimeIsNotDeletedWhenTheRemoteWas) {
    // Time 100 matches the record but size 5 does not match its 8 bytes. By time alone the file
    // would count as unedited and be deleted after the remote; the size shows a local edit, so it
    // is uploaded.
    db_.AddOrUpdateFileOrDirectory(LocalPath().c_str(), 100, 5);
    SyncJob job(0, &config_, db_);
    BackupFile* record = Record(100, 8);
    job.MarkNewFile(record);
    EXPECT_TRUE(job.LocalDeleteList().empty());
    EXPECT_EQ(record->status, fsNew);
}

}  // namespace
