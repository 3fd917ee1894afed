/*
 * Checks what BackupDB's queries return, working on the database itself without a vault manager.
 * Tests commit versions and chunks through the fixture's builders, adjust rows with raw SQL where
 * a certain state is needed, and then query as of a run number. Apart from the test of the backup
 * list, run numbers are simply given and no run is started. Many results are flattened to a string
 * before comparison, so order, missing entries and extra entries are all checked at once.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blockbackup/BackupDB.h"
#include "blockbackup/BackupStats.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "tests/blockbackup/BackupDBTestSupport.h"

namespace {

// Prints path, size and modification time per entry, in list order. The const is cast away only to
// call Walk; the entries are just read.
std::string Listed(const DirectoryList& list) {
    std::string out;
    for (DirectoryEntry* entry : const_cast<DirectoryList&>(list).Walk())
        out += std::string(entry->path) + (entry->isDirectory ? "/" : "") + " " + std::to_string(entry->size) + " " +
               std::to_string(entry->modifiedTime) + "\n";
    return out;
}

class BackupDBBrowseTest : public BackupDBFixture {
protected:
    // A committed version; retiredAfter > 0 ends it after that run.
    int64_t AddVersion(int64_t dir, const char* name, int32_t type, int addedIn, int retiredAfter = 0,
                       int64_t size = 100, int64_t dataOffset = 0) {
        // The row must be committed before it can be retired, because the update finds it by file
        // id. The id is returned for tests that change or look up the version later.
        auto file = MakeVersion(dir, name, type, addedIn, size, dataOffset);
        db_.CommitFile(file.get());
        if (retiredAfter > 0) db_.UpdateFileLastBackupIDandCleanupIndex(file->fileId, retiredAfter, 2800);
        return file->fileId;
    }
};

TEST_F(BackupDBBrowseTest, BackupListHoldsCompleteRunsNewestFirst) {
    // An empty database gives an empty list, not a null one.
    EXPECT_EQ(db_.GetBackupList()->Count(), 0);
    // Cleanup and validation rows of every state: still no backup to offer.
    for (int state = bsCleanupFinished; state <= bsValidationFinished; ++state)
        db_.Exec(("INSERT INTO backups (startdate, state, cleanupindex, backupjobid) VALUES (1, " +
                  std::to_string(state) + ", NULL, 0);")
                     .c_str());
    EXPECT_EQ(db_.GetBackupList()->Count(), 0);
    // Only the runs at index 0, 2 and 4 are complete; the rolled-back and the in-progress run must
    // not be listed.
    const BackupState states[] = {bsComplete, bsRolledBack, bsComplete, bsInProgress, bsComplete};
    std::vector<int> runs;
    for (BackupState state : states) {
        // Each run starts 1000 seconds after the one before, so index 2 starts at 1700002000.
        clock_->SetWallTime(1700000000 + 1000 * static_cast<int>(runs.size()));
        runs.push_back(db_.StartNewBackup(1, 2800));
        db_.UpdateBackupState(runs.back(), state);
    }
    // A run started earlier but numbered later still sorts by its start.
    db_.Exec(("UPDATE backups SET startdate = 1600000000 WHERE backupid = " + std::to_string(runs[4]) + ";").c_str());
    const auto list = db_.GetBackupList();
    std::vector<std::pair<int, int64_t>> got;
    for (BackupInfo* info : list->Walk()) got.emplace_back(info->backupID, info->startTime);
    // Index 4 has the highest id but the earliest start, so it comes last. Sorting by id would put
    // it first.
    EXPECT_EQ(got, (std::vector<std::pair<int, int64_t>>{
                       {runs[2], 1700002000}, {runs[0], 1700000000}, {runs[4], 1600000000}}));
}

TEST_F(BackupDBBrowseTest, FolderListsFilesAndLinksAndDirectoryLinksOnlyWhenAsked) {
    const int64_t dir = db_.GetDirectoryID("/home", true);
    // The size shown is the stored size less the data offset: 1000 - 40 = 960.
    AddVersion(dir, "file", 0, 1, 0, 1000, 40);
    AddVersion(dir, "link", 2, 1);
    AddVersion(dir, "folder", 1, 1);
    AddVersion(dir, "linked-folder", 3, 1);
    AddVersion(dir, "special", 4, 1);
    DirectoryList plain;
    db_.GetBackupDirectoryFiles(dir, 1, false, &plain);
    // Type 1, the plain folder, is missing from both listings; only type 3 depends on the flag.
    EXPECT_EQ(Listed(plain), "file 960 1600000000\nlink 100 1600000000\nspecial 100 1600000000\n");
    DirectoryList withLinks;
    db_.GetBackupDirectoryFiles(dir, 1, true, &withLinks);
    // The linked folder comes after "special" although it was committed before it, so the
    // directory links follow the other entries.
    EXPECT_EQ(Listed(withLinks), Listed(plain) + "linked-folder 100 1600000000\n");
}

// A version is visible from the run that added it up to and including the run it was retired
// after. Type 1 rows such as "sub" are neither listed here nor counted in the size.
TEST_F(BackupDBBrowseTest, ListingsAndSizesAreAsOfTheGivenRun) {
    const int64_t dir = db_.GetDirectoryID("/d", true);
    AddVersion(dir, "kept", 0, 1, 0, 300, 100);
    AddVersion(dir, "deleted-after-2", 0, 1, 2, 50);
    AddVersion(dir, "added-in-3", 0, 3, 0, 70);
    AddVersion(dir, "sub", 1, 1);
    const struct {
        int run;
        const char* names;
        int count;
        int64_t size;
    } cases[] = {{1, "kept deleted-after-2 ", 2, 250},
                 {2, "kept deleted-after-2 ", 2, 250},
                 {3, "kept added-in-3 ", 2, 270},
                 {0, "", 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.run);
        DirectoryList list;
        db_.GetBackupDirectoryFiles(dir, c.run, false, &list);
        std::string names;
        for (DirectoryEntry* entry : list.Walk()) names += std::string(entry->path) + " ";
        EXPECT_EQ(names, c.names);
        // Starting at -1 shows that the figures are set and not added to, even when the result is
        // zero. The manager's size call by directory id adds instead.
        int count = -1;
        int64_t size = -1;
        db_.GetBackupDirectorySize(dir, c.run, count, size);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(size, c.size);
    }
}

TEST_F(BackupDBBrowseTest, ChildDirectoriesByParent) {
    const int64_t a = db_.GetDirectoryID("/a", true);
    const int64_t b = db_.GetDirectoryID("/a/b", true);
    const int64_t c = db_.GetDirectoryID("/a/c", true);
    // A grandchild of /a, which none of the lookups below may return.
    db_.GetDirectoryID("/a/b/deeper", true);
    DirectoryList list;
    db_.GetBackupDirectories(a, &list);
    EXPECT_EQ(Listed(list), "/a/b/ 0 0\n/a/c/ 0 0\n");
    const auto ids = db_.SubDirsForParentID(a);
    ASSERT_EQ(ids->Count(), 2);
    EXPECT_EQ(ids->GetAt(0), b);
    EXPECT_EQ(ids->GetAt(1), c);
    BackupDirectoryRows rows;
    // Parent 0 stands for the top level, so this call finds /a itself.
    db_.SubdirInfoForDirectoryID(0, rows);
    db_.SubdirInfoForDirectoryID(a, rows);  // appended, not replaced
    std::string got;
    for (BackupDirectory* row : rows.Walk()) got += std::to_string(row->directoryID) + row->path.GetString() + " ";
    EXPECT_EQ(got, std::to_string(a) + "/a " + std::to_string(b) + "/a/b " + std::to_string(c) + "/a/c ");
    // A folder without children gives an empty list that can still be asked for its count.
    EXPECT_EQ(db_.SubDirsForParentID(c)->Count(), 0);
}

TEST_F(BackupDBBrowseTest, VersionForRestoreByPathAndName) {
    const int64_t dir = db_.GetDirectoryID("/a/b", true);
    const int64_t id = AddVersion(dir, "f", 0, 1);
    // The path is found with or without its trailing slash.
    for (const char* path : {"/a/b/", "/a/b"}) {
        ActiveFile file;
        ASSERT_TRUE(db_.GetFileInfoForPathAndFile(1, path, "f", file)) << path;
        EXPECT_EQ(file.fileId, id);
        EXPECT_EQ(file.directoryId, dir);
    }
    // A failed lookup must leave the caller's object as it was, so recognisable values are put in
    // first.
    ActiveFile untouched;
    untouched.fileId = 99;
    untouched.fileName = "kept";
    // The three misses are a name that does not exist, a run before the file was added, and the
    // parent folder, which shows that subfolders are not searched.
    EXPECT_FALSE(db_.GetFileInfoForPathAndFile(1, "/a/b", "missing", untouched));
    EXPECT_FALSE(db_.GetFileInfoForPathAndFile(0, "/a/b", "f", untouched));
    EXPECT_FALSE(db_.GetFileInfoForPathAndFile(1, "/a", "f", untouched));
    EXPECT_EQ(untouched.fileId, 99);
    EXPECT_EQ(std::string(untouched.fileName.GetString()), "kept");
}

TEST_F(BackupDBBrowseTest, NamesMetadataAndInlineDataComeBackByteForByte) {
    // Holds a line break and two bytes that are not valid UTF-8, so the name must be stored
    // without conversion.
    const std::string name = "line\nbreak \xff\xfe name";
    // The literal is split after each zero because "\0" followed directly by "33" would be read as
    // one octal escape. The pieces hold 5 + 6 + 7 = 18 bytes, and the length of 19 also takes in
    // the literal's own terminator.
    const std::string metadata(
        "mode\0"
        "33188\0"
        "odd\n\xc3\x28\0",
        19);
    // The explicit length is needed because the data starts with a zero byte; without it the
    // string would be empty. The 10 bytes include the zero written at the end but not the
    // literal's terminator.
    const std::string data("\0\x01\n\xff tail\0", 10);
    const int64_t dir = db_.GetDirectoryID("/bytes\n\xff", true);
    // The size needs more than 32 bits, as does the device id below, and the negative file id
    // checks that the sign survives.
    auto version = MakeVersion(dir, name.c_str(), 0, 1, 12345678901LL, 11);
    version->kvMetadata.CoreAddChars(metadata.data(), static_cast<unsigned>(metadata.size()));
    version->inlineData.CoreAddChars(data.data(), static_cast<unsigned>(data.size()));
    version->deviceId = 0x7fffffff01LL;
    version->deviceFileId = -2;
    version->backupJobId = 3;
    db_.CommitFile(version.get());

    // Compares by stored length and not up to the first zero byte, so data cut short at a zero
    // would be noticed.
    auto expectSame = [&](const ActiveFile& file) {
        EXPECT_EQ(std::string(file.fileName.GetString(), file.fileName.GetLength()), name);
        EXPECT_EQ(std::string(file.kvMetadata.GetString(), file.kvMetadata.GetLength()), metadata);
        EXPECT_EQ(std::string(file.inlineData.GetString(), file.inlineData.GetLength()), data);
        EXPECT_EQ(file.size, 12345678901LL);
        EXPECT_EQ(file.dataOffset, 11);
        EXPECT_EQ(file.lastModified, 1600000000);
        EXPECT_EQ(file.addedInBackup, 1);
        EXPECT_EQ(file.backupJobId, 3);
        EXPECT_EQ(file.deviceId, 0x7fffffff01LL);
        EXPECT_EQ(file.deviceFileId, -2);
    };
    ActiveFile byPath;
    ASSERT_TRUE(db_.GetFileInfoForPathAndFile(1, "/bytes\n\xff", name.c_str(), byPath));
    expectSame(byPath);
    ActiveFileList list;
    db_.FileInfoForDirectoryID(1, dir, list);
    ASSERT_EQ(list.Count(), 1);
    expectSame(*list.GetFirst());
    // The earlier lookups used the connection that wrote the row; after reopening, the values have
    // to come from the database file.
    Reopen();
    ActiveFile afterReopen;
    ASSERT_TRUE(db_.GetFileInfoForPathAndFile(1, "/bytes\n\xff", name.c_str(), afterReopen));
    expectSame(afterReopen);
}

// Unlike the folder listing, this query returns plain folders and linked folders without being
// asked. The result is still as of the run, so the version added in run 2 stays out.
TEST_F(BackupDBBrowseTest, FilesOfAFolderForRestoreIncludeEveryType) {
    const int64_t dir = db_.GetDirectoryID("/r", true);
    for (int type : {0, 1, 2, 3, 4}) AddVersion(dir, ("t" + std::to_string(type)).c_str(), type, 1);
    AddVersion(dir, "later", 0, 2);
    ActiveFileList list;
    db_.FileInfoForDirectoryID(1, dir, list);
    std::string got;
    for (ActiveFile* file : list.Walk())
        got += std::string(file->fileName.GetString()) + std::to_string(file->type) + " ";
    EXPECT_EQ(got, "t00 t11 t22 t33 t44 ");
}

TEST_F(BackupDBBrowseTest, ReassemblyInfoFollowsTheBlockOrder) {
    auto chunk = MakeChunk(4, {{1, 1}, {2, 2}, {3, 3}});
    db_.CommitChunk(chunk.get());
    auto file = MakeVersion(0, "f", 0, 1);
    // The blocks must be added before the commit that stores the file. Block 3 is used twice on
    // purpose.
    for (int64_t block : {3, 1, 3, 2}) file->AddBlock(block, false);
    db_.CommitFile(file.get());
    FileReassemblyList list;
    list.PutRear(new FileReassemblyInfo);  // replaced by the call
    db_.GetReassemblyInfoForFileID(file->fileId, list);
    std::string got;
    for (FileReassemblyInfo* info : list.Walk())
        got += std::to_string(info->chunkID) + ":" + std::to_string(info->chunkOffset) + ":" +
               std::to_string(info->size) + " ";
    // Each block is 100 bytes, so blocks 1, 2 and 3 lie at offsets 0, 100 and 200 of chunk 4. The
    // order 3, 1, 3, 2 gives 200, 0, 200, 100, with one entry for each use of a block.
    EXPECT_EQ(got, "4:200:100 4:0:100 4:200:100 4:100:100 ");
}

TEST_F(BackupDBBrowseTest, RestoreLogFindsTheSameLocalFileRestoredElsewhere) {
    db_.AttachBackupSearchDB(searchPath_.c_str());
    db_.AddRestoreLogEntry(5, 7, 70, 3, 10, "first", "/restore/first");
    // The first four values must match for an entry to be found. The last two tell one restored
    // item from another, and an entry that agrees in both is skipped. If either differs, as in the
    // next two checks, the logged path is returned.
    EXPECT_EQ(std::string(db_.GetRestorePathFromLog(5, 7, 70, 3, 10, "first").GetString()), "");  // itself
    EXPECT_EQ(std::string(db_.GetRestorePathFromLog(5, 7, 70, 3, 10, "second").GetString()), "/restore/first");
    EXPECT_EQ(std::string(db_.GetRestorePathFromLog(5, 7, 70, 3, 11, "first").GetString()), "/restore/first");
    EXPECT_EQ(std::string(db_.GetRestorePathFromLog(5, 7, 71, 3, 11, "first").GetString()), "");  // another file
    EXPECT_EQ(std::string(db_.GetRestorePathFromLog(6, 7, 70, 3, 11, "first").GetString()), "");  // another restore
}

TEST_F(BackupDBBrowseTest, KeyValues) {
    EXPECT_EQ(db_.GetIntKeyValue("gcoffset", -7), -7);
    db_.SetIntKeyValue("gcoffset", 100);
    // Too large for 32 bits, so a narrower column or variable would show up here.
    db_.SetIntKeyValue("gcoffset", 5000000000LL);
    EXPECT_EQ(db_.GetIntKeyValue("gcoffset", -7), 5000000000LL);
    // One row is left and its id is 2, so the second write put a new row in place of the first.
    // quote() makes the null visible as text.
    EXPECT_EQ(Rows("SELECT keyvalueid, key, intvalue, quote(strvalue) FROM keyvalues;"),
              "2|gcoffset|5000000000|NULL\n");
    db_.Exec("INSERT INTO keyvalues (key, intvalue) VALUES ('empty', NULL);");
    // A key that exists with a null value gives the default, just like a missing key.
    EXPECT_EQ(db_.GetIntKeyValue("empty", -7), -7);
}

TEST_F(BackupDBBrowseTest, QuickCheckOfASoundFile) {
    CStr result;
    EXPECT_TRUE(db_.QuickCheck(result));
    EXPECT_EQ(std::string(result.GetString()), "ok");
}

TEST_F(BackupDBBrowseTest, StatisticsCountKeptForeverVersionsAsCurrentButTheirBlocksAsOld) {
    auto chunk = MakeChunk(1, {{1, 1}, {2, 2}, {3, 3}});
    db_.CommitChunk(chunk.get());
    AddVersion(0, "live", 0, 1, 0, 1000);
    const int64_t forever = AddVersion(0, "forever", 0, 1, 0, 2000);
    // Retired with the ordinary index 2800, this version counts as old.
    AddVersion(0, "old", 0, 1, 1, 4000);
    // Also retired after run 1, but its index of 1999999999 keeps it among the current files.
    db_.UpdateFileLastBackupIDandCleanupIndex(forever, 1, 1999999999);
    db_.Exec(
        "UPDATE blocks SET cleanupindex = 1999999999 WHERE blockid = 2;"
        "UPDATE blocks SET cleanupindex = 2700, size = 40 WHERE blockid = 3;"
        "UPDATE chunks SET garbagesize = 40;");
    BackupStats stats;
    stats.oldBackupFiles = 99;  // cleared first
    db_.GetBackupStats(stats);
    // Live and forever give 2 current files with 1000 + 2000 = 3000 bytes.
    EXPECT_EQ(stats.currentBackupFiles, 2);
    EXPECT_EQ(stats.currentBackupTotalSize, 3000);
    EXPECT_EQ(stats.oldBackupFiles, 1);
    EXPECT_EQ(stats.oldBackupTotalSize, 4000);
    // Only block 1 has no cleanup index, which leaves 100 bytes as current. Block 2 with 100 and
    // block 3 with its reduced 40 make 140 old bytes, so the high index that keeps a file current
    // does not do so for a block.
    EXPECT_EQ(stats.currentBackupBlockSize, 100);
    EXPECT_EQ(stats.oldBackupBlockSize, 140);
    EXPECT_EQ(stats.garbageSize, 40);
    BackupDB empty;
    empty.Open(dir_.File("empty.db").c_str());
    // The same object is passed again while it still holds the figures from above, so an empty
    // database must overwrite them with zeroes.
    empty.GetBackupStats(stats);
    EXPECT_EQ(stats.currentBackupFiles + stats.oldBackupFiles, 0);
    EXPECT_EQ(stats.garbageSize, 0);
}

}  // namespace
