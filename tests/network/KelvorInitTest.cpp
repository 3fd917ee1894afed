/*
 * Checks that clean-up runs the registered steps in reverse order, carries on past a step that
 * throws, leaves no recheck thread running, and drops the steps so that a second round runs none
 * of them again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/KDException.h"
#include "network/KelvorInit.h"
#include "network/KelvorOnlineCheck.h"

namespace {

TEST(KelvorInit, CleanupRunsRegisteredStepsLatestFirstAndOnce) {
    std::vector<std::string> ran;
    KelvorInit();
    RegisterKelvorCleanupStep("first", [&] { ran.push_back("first"); });
    // Notes its name before it throws, so the list proves both that it ran and that "first" still
    // followed.
    RegisterKelvorCleanupStep("failing", [&] {
        ran.push_back("failing");
        KD_THROW_MSG(xFailed, "step failed");
    });
    RegisterKelvorCleanupStep("last", [&] { ran.push_back("last"); });
    KelvorCleanup();
    EXPECT_EQ(ran, (std::vector<std::string>{"last", "failing", "first"}));
    EXPECT_FALSE(KelvorOnlineCheck::Instance().RecheckThreadRunning());

    // A second start and clean-up finds no steps left over.
    KelvorInit();
    KelvorCleanup();
    EXPECT_EQ(ran.size(), 3u);
}

}  // namespace
