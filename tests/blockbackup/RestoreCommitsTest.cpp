// The commit thread of a restore with temporaries of the test's own: a round
// syncs before it renames and the next sync makes the renames durable, a
// cancel removes what waits, and what nobody waited for is removed with the
// commits and no thread is left.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "blockbackup/RestoreCommits.h"
#include "blockbackup/RestoreFolder.h"
#include "tests/blockbackup/BlockBackupTestSupport.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/KDTestThreads.h"
#include "tests/support/shared/FaultInjectingFileSystem.h"

namespace {

class RestoreCommitsTest : public ::testing::Test {
protected:
    RestoreCommitsTest() { folder = std::make_shared<RestoreFolder>(RestoreFolder::OpenTarget(dir.Path().c_str())); }
    // A written temporary "<name>.tmp" beside an old "<name>".
    void Written(const std::string& name) {
        WriteFile(dir.File(name), "old " + name);
        WriteFile(dir.File(name + ".tmp"), "new " + name);
    }

    KDTestTempDir dir;
    std::shared_ptr<RestoreFolder> folder;
};

TEST_F(RestoreCommitsTest, EachRoundSyncsBeforeItRenamesAndTheNextSyncMakesTheRenamesDurable) {
    const std::vector<std::string> names = {"a", "b", "c"};
    for (const std::string& name : names) Written(name);
    FaultInjectingFileSystem calls(dir.Path());
    calls.RecordCalls();
    std::vector<std::string> order;
    {
        ScopedFileSystemCalls scoped(calls);
        RestoreCommits commits([] { return false; });
        std::vector<std::shared_ptr<RestoreCommits::Ticket>> tickets;
        for (const std::string& name : names)
            tickets.push_back(commits.Add(folder, CStr((name + ".tmp").c_str()), CStr(name.c_str()),
                                          [&order, name] { order.push_back(name); }));
        for (const auto& ticket : tickets) {
            const RestoreCommits::Outcome outcome = commits.Wait(ticket);
            EXPECT_EQ(outcome.failedStep, AtomicFile::kNone);
            EXPECT_FALSE(outcome.cancelled);
        }
    }
    EXPECT_EQ(order, names);  // after-steps in the order added
    for (const std::string& name : names) EXPECT_EQ(ReadFile(dir.File(name)), "new " + name);
    std::vector<std::string> steps;
    for (const auto& call : calls.Recorded())
        if (call.call == FileCall::kSync || call.call == FileCall::kRename)
            steps.push_back(call.call == FileCall::kSync ? "sync" : "rename");
    EXPECT_EQ(steps, (std::vector<std::string>{"sync", "rename", "rename", "rename", "sync"}));
}

TEST_F(RestoreCommitsTest, CancelRemovesWhatWaitsAndLeavesTheTargets) {
    Written("a");
    std::atomic<bool> cancelled{true};
    RestoreCommits commits([&] { return cancelled.load(); });
    const RestoreCommits::Outcome outcome = commits.Wait(commits.Add(folder, CStr("a.tmp"), CStr("a"), nullptr));
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_EQ(ReadFile(dir.File("a")), "old a");
    EXPECT_FALSE(FileExistsAt(dir.File("a.tmp")));
}

TEST_F(RestoreCommitsTest, WhatNobodyWaitedForIsRemovedWithTheCommitsAndNoThreadIsLeft) {
    Written("a");
    {
        RestoreCommits commits([] { return false; });
        commits.Add(folder, CStr("a.tmp"), CStr("a"), nullptr);
        EXPECT_EQ(commits.ThreadCount(), 1);
        EXPECT_TRUE(Eventually([] { return ThreadsNamed("RestoreCommits") == 1; }));
    }
    EXPECT_EQ(ReadFile(dir.File("a")), "old a");
    EXPECT_FALSE(FileExistsAt(dir.File("a.tmp")));
    // Joined, not left running: counted by name, so a sanitizer's own thread does not count.
    EXPECT_EQ(ThreadsNamed("RestoreCommits"), 0);
}

}  // namespace
