/*
 * Checks the table of sync decisions against expectations stated separately from it. Files are
 * tried with each combination of four times, folders with each pattern of presence, and a further
 * table adds sizes for edits that leave the time as it was. Results are action numbers, and each
 * situation lists three of them, one per direction. The last test ties the two forms of the file
 * decision together, so a change to one that the other lacks shows up.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/SyncLogic.h"

namespace {

// The situations of one item, each with its action per rule set (both ways,
// the online disk follows the local folder, the local folder follows the
// online disk). Written from the rules' summary, independent of their order.
struct Expected {
    int bothWays, diskFollowsLocal, localFollowsDisk;
};

// A time of 0 means that the item is missing there. The order of the tests matters, since each
// relies on what the earlier ones ruled out. Local 200, row 100, remote 100 passes all the lines
// for missing items, is neither l == d nor l == r, and ends at d == r: the local side changed,
// giving 2, 2, 1.
Expected ForSituation(int64_t l, int64_t d, int64_t r) {
    if (l == d && d == r) return {0, 0, 0};
    if (l == 0 && d == 0) return {1, 4, 1};  // remote only
    if (l == 0 && r == 0) return {6, 6, 6};  // database only
    // Row and remote both exist here, as the two lines above returned otherwise. Equal times mean
    // a plain local delete, which is passed on to the remote; a changed remote outweighs the
    // delete when syncing both ways.
    if (l == 0) return d == r ? Expected{4, 4, 1} : Expected{1, 4, 1};
    if (d == 0 && r == 0) return {2, 2, 3};  // local only
    if (r == 0) return l == d ? Expected{3, 2, 3} : Expected{2, 2, 3};
    if (d == 0) return l == r ? Expected{5, 5, 5} : Expected{7, 2, 1};
    if (l == d) return {1, 2, 1};  // remote changed
    // Both sides carry the same time and only the row is behind, so no direction asks for a
    // transfer.
    if (l == r) return {5, 5, 5};
    if (d == r) return {2, 2, 1};  // local changed
    return {7, 2, 1};              // all three differ
}

TEST(SyncLogicTest, EveryCombinationOfTimesForEveryDirection) {
    // Three different times besides 0 are enough for every pattern of missing, equal and different
    // among three values: 4 x 4 x 4 = 64 combinations.
    const int64_t times[] = {0, 100, 200, 300};
    const auto& logic = SyncLogic::Instance();
    for (int64_t l : times)
        for (int64_t d : times)
            for (int64_t r : times) {
                const Expected e = ForSituation(l, d, r);
                const std::string where =
                    "l " + std::to_string(l) + " d " + std::to_string(d) + " r " + std::to_string(r);
                EXPECT_EQ(logic.GetSyncFileLogicAction(0, l, d, r), e.bothWays) << where;
                EXPECT_EQ(logic.GetSyncFileLogicAction(1, l, d, r), e.diskFollowsLocal) << where;
                EXPECT_EQ(logic.GetSyncFileLogicAction(2, l, d, r), e.localFollowsDisk) << where;
                // A direction other than 1 or 2 falls back to the rules for both ways.
                for (int other : {7, -1, 3})
                    EXPECT_EQ(logic.GetSyncFileLogicAction(other, l, d, r), e.bothWays) << where << " dir " << other;
            }
}

TEST(SyncLogicTest, FolderMatrices) {
    // Index 4 x local + 2 x database + remote.
    const int matrices[3][8] = {
        {0, 1, 6, 4, 2, 5, 3, 0},
        {0, 4, 6, 4, 2, 5, 2, 0},
        {0, 1, 6, 1, 3, 5, 3, 0},
    };
    const auto& logic = SyncLogic::Instance();
    for (int direction : {0, 1, 2, 7})
        for (int index = 0; index < 8; ++index) {
            const int set = direction == 7 ? 0 : direction;
            EXPECT_EQ(logic.GetSyncFolderLogicAction(direction, index & 4, index & 2, index & 1), matrices[set][index])
                << "direction " << direction << " index " << index;
        }
}

TEST(SyncLogicTest, SizesTellEditsThatKeepTheirTime) {
    struct Case {
        const char* what;
        // Three times (local, row, remote), then three flags: the local size differs from the row,
        // the remote size differs from the row, the two sizes differ from each other. Both edited
        // alike is therefore true, true, false. Without a row the first two are false, and on a
        // first sync the third alone tells 5 from 7.
        SyncFileSides sides;
        int bothWays, diskFollowsLocal, localFollowsDisk;
    };
    const std::vector<Case> cases = {
        {"nothing changed", {100, 100, 100, false, false, false}, 0, 0, 0},
        {"local size changed", {100, 100, 100, true, false, true}, 2, 2, 1},
        {"remote size changed", {100, 100, 100, false, true, true}, 1, 2, 1},
        {"both changed alike", {100, 100, 100, true, true, false}, 5, 5, 5},
        {"both changed apart", {100, 100, 100, true, true, true}, 7, 2, 1},
        {"local size changed, remote deleted", {100, 100, 0, true, false, false}, 2, 2, 3},
        {"remote size changed, local deleted", {0, 100, 100, false, true, false}, 1, 4, 1},
        {"first sync, same time, other size", {100, 0, 100, false, false, true}, 7, 2, 1},
        {"first sync, same time and size", {100, 0, 100, false, false, false}, 5, 5, 5},
        {"local time changed, remote size changed", {200, 100, 100, false, true, true}, 7, 2, 1},
        {"both times moved alike, other sizes", {200, 100, 200, true, true, true}, 7, 2, 1},
    };
    const auto& logic = SyncLogic::Instance();
    for (const Case& c : cases) {
        EXPECT_EQ(logic.GetSyncFileLogicAction(0, c.sides), c.bothWays) << c.what;
        EXPECT_EQ(logic.GetSyncFileLogicAction(1, c.sides), c.diskFollowsLocal) << c.what;
        EXPECT_EQ(logic.GetSyncFileLogicAction(2, c.sides), c.localFollowsDisk) << c.what;
    }
}

TEST(SyncLogicTest, WithoutSizeChangesTheSizedFormFollowsTheTimes) {
    const int64_t times[] = {0, 100, 200, 300};
    const auto& logic = SyncLogic::Instance();
    for (int direction : {0, 1, 2})
        for (int64_t l : times)
            for (int64_t d : times)
                for (int64_t r : times)
                    EXPECT_EQ(logic.GetSyncFileLogicAction(direction, SyncFileSides{l, d, r, false, false, false}),
                              logic.GetSyncFileLogicAction(direction, l, d, r))
                        << direction << " " << l << " " << d << " " << r;
}

}  // namespace
