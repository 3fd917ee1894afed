// The last backup summary: the choice among the runs of "backuplog.csv", and
// the disk manager's answer with its modification-time handshake.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "manager/KelvorDiskManager.h"
#include "manager/LastBackupRun.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/service/ServiceFakes.h"
#include "tests/support/shared/KDFakeClock.h"

namespace {

// Checks which logged run counts as the last backup, at two levels. The first test calls
// TakeLastBackupRun on lists built in memory by ListOf; the fixture tests write a log file into a
// temporary folder and ask the manager for it. Run rows feed both paths, in file order with the
// oldest line first. In the fixture tests the log has to be on disk before the manager is asked,
// and the integer passed to GetLastBackupLogEntry carries the file's modification time from one
// call to the next.
struct Run {
    int64_t start;
    int32_t duration;
    const char* result;
    const char* job;
};

// Lines are formatted by AppendBackupLogLine, so the tests do not spell out the column layout. Ids
// count up from 1 in row order.
std::string LogText(const std::vector<Run>& runs) {
    CStr text;
    int id = 1;
    for (const Run& run : runs)
        AppendBackupLogLine(text, id++, run.start, run.duration, "bucket", 1, 2, 3, 4, 0, run.result, run.job);
    return text.GetString();
}

// The runs of a log read back newest first, as the logger lists them.
std::unique_ptr<BackupLogList> ListOf(const std::vector<Run>& runs) {
    auto list = std::make_unique<BackupLogList>();
    for (const Run& run : runs) {
        auto* entry = new _BackupLog;
        entry->startTime = run.start;
        entry->duration = run.duration;
        // Leaving out the last byte keeps the copy inside the array; the short texts used here are
        // terminated by strncpy's own zero padding.
        std::strncpy(entry->result, run.result, sizeof entry->result - 1);
        std::strncpy(entry->jobName, run.job, sizeof entry->jobName - 1);
        // Putting each row in front reverses the file order, so the last row of a case becomes the
        // first list item.
        list->PutFront(entry);
    }
    return list;
}

struct ChoiceCase {
    const char* name;
    std::vector<Run> runs;  // in file order
    const char* chosen;     // job name, or null
};

// Gives the manager a fake clock and null for its other collaborators, which the log queries
// tested here do without.
class LogManager : public KelvorDiskManager {
public:
    explicit LogManager(std::shared_ptr<KDClock> clock)
        : KelvorDiskManager(nullptr, nullptr, Seams{clock, nullptr, {}}) {}
};

class LastBackupLogEntryTest : public ::testing::Test {
protected:
    LastBackupLogEntryTest() { manager.GetLogger().SetLogDirectory(dir.Path().c_str()); }
    void WriteLog(const std::string& text) {
        // Truncating replaces the log of an earlier case, and binary mode keeps odd bytes as they
        // are. The temporary stream closes at the end of the statement, so the manager finds a
        // complete file.
        std::ofstream(dir.Path() + "/backuplog.csv", std::ios::binary | std::ios::trunc) << text;
    }

    // Members are built in this order and destroyed in reverse, so the manager is gone before the
    // folder it reads from.
    TempSystemFolders folders;
    KDTestTempDir dir;
    LogManager manager{KDFakeClock::AdvancingFrom(1600000000)};
};

}  // namespace

// A run ends at start plus duration: "long" ends at 150 and beats "late", which started later but
// ends at 125. In the tie both runs end at 120 and the list order decides. "FAILED RESTORE" ends
// at 205 and wins, because only a result that begins with the word is skipped.
TEST(LastBackupRunTest, TheBackupThatEndedLastIsChosen) {
    const std::vector<ChoiceCase> cases = {
        {"empty", {}, nullptr},
        {"one backup", {{100, 5, "OK", "a"}}, "a"},
        {"greatest start + duration, not the newest start", {{100, 50, "OK", "long"}, {120, 5, "OK", "late"}}, "long"},
        {"restores and cleanups skipped",
         {{100, 5, "OK", "backup"}, {500, 5, "RESTORE OK", "r"}, {600, 5, "CLEANUP done", "c"}},
         "backup"},
        {"only restores and cleanups", {{500, 5, "RESTORE", "r"}, {600, 5, "CLEANUP", "c"}}, nullptr},
        {"a result merely containing the word counts", {{100, 5, "OK", "a"}, {200, 5, "FAILED RESTORE", "b"}}, "b"},
        {"equal ends: the first listed, the newer line", {{100, 20, "OK", "older"}, {110, 10, "OK", "newer"}}, "newer"},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<BackupLogList> list = ListOf(c.runs);
        // The chosen entry is taken out of the list, so the count drops by one; without a choice
        // the list stays as it was.
        const int before = list->Count();
        std::unique_ptr<_BackupLog> chosen = TakeLastBackupRun(*list);
        if (c.chosen == nullptr) {
            EXPECT_EQ(chosen, nullptr);
            EXPECT_EQ(list->Count(), before);
        } else {
            ASSERT_NE(chosen, nullptr);
            EXPECT_STREQ(chosen->jobName, c.chosen);
            EXPECT_EQ(list->Count(), before - 1);
        }
    }
}

TEST_F(LastBackupLogEntryTest, ASecondCallWithoutANewRunAnswersNull) {
    // The restore ends at 905, after both backups, so choosing by time alone would return it
    // instead of "second", which ends at 205.
    WriteLog(LogText({{100, 5, "OK", "first"}, {200, 5, "OK", "second"}, {900, 5, "RESTORE", "r"}}));
    int modified = 0;
    std::unique_ptr<_BackupLog> entry = manager.GetLastBackupLogEntry(&modified);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->jobName, "second");
    EXPECT_EQ(entry->startTime, 200);
    EXPECT_NE(modified, 0);
    const int first = modified;
    // The log has not changed since the time now held in modified, so the answer is null and the
    // number stays.
    EXPECT_EQ(manager.GetLastBackupLogEntry(&modified), nullptr);
    EXPECT_EQ(modified, first);
}

TEST_F(LastBackupLogEntryTest, OnlyRestoresAndCleanupsAnswerNullButRecordTheTime) {
    WriteLog(LogText({{500, 5, "RESTORE", "r"}, {600, 5, "CLEANUP", "c"}}));
    int modified = 0;
    EXPECT_EQ(manager.GetLastBackupLogEntry(&modified), nullptr);
    EXPECT_NE(modified, 0);
}

TEST_F(LastBackupLogEntryTest, BadLogsAnswerNullOrTheirValidEntries) {
    // The valid run ends at 105. The truncated line would end at 205 and win if it were accepted,
    // so that case shows it is dropped.
    const std::string valid = LogText({{100, 5, "OK", "valid"}});
    const struct {
        const char* name;
        std::string text;
        const char* chosen;
    } cases[] = {
        {"empty", "", nullptr},
        {"truncated inside a line", valid + "2,200,5,buck", "valid"},
        {"a field that is not a number", valid + "3,abc,5,bucket,1,2,3,4,0,OK,job,\n", "valid"},
        {"a result of 500 characters", valid + "4,50,5,bucket,1,2,3,4,0," + std::string(500, 'R') + ",job,\n", "valid"},
        {"binary", std::string("\0\xff\n,,,\n", 7), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteLog(c.text);
        // One manager serves all cases. Starting from -1 keeps the time of the previous case from
        // being sent along, which could match a log rewritten within the same second and give
        // null.
        int modified = -1;
        std::unique_ptr<_BackupLog> entry = manager.GetLastBackupLogEntry(&modified);
        if (c.chosen == nullptr) {
            EXPECT_EQ(entry, nullptr);
        } else {
            ASSERT_NE(entry, nullptr);
            EXPECT_STREQ(entry->jobName, c.chosen);
        }
    }
}

TEST_F(LastBackupLogEntryTest, AMissingLogOrLogFolderAnswersNull) {
    // A nonzero start shows that a log that does not exist sets the time to 0.
    int modified = 5;
    EXPECT_EQ(manager.GetLastBackupLogEntry(&modified), nullptr);
    EXPECT_EQ(modified, 0);
    EXPECT_EQ(manager.GetLastBackupLogEntry(nullptr), nullptr);
    // This manager is never given a log folder. Only the null answer is checked here, not the
    // value left in modified.
    LogManager noFolder{KDFakeClock::AdvancingFrom(1600000000)};
    modified = 7;
    EXPECT_EQ(noFolder.GetLastBackupLogEntry(&modified), nullptr);
}
