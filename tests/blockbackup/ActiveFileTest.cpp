/*
 * Checks how block ids and their revive flags go into an ActiveFile through AddBlock and come back
 * through GetBlockID, and what Clear resets. The flag comes back through a reference, so each
 * check first gives that variable the opposite value.
 */
#include <gtest/gtest.h>

#include "blockbackup/ActiveFile.h"

namespace {

TEST(ActiveFileTest, ReviveFlagTravelsInBit63) {
    ActiveFile file;
    // 0x7fffffffffffffff is the largest id that leaves bit 63 free. Id 0 is a stored block here,
    // although 0 is also what a read past the end returns, so only the count tells the two apart.
    const struct {
        int64_t id;
        bool revive;
    } blocks[] = {{1, false}, {2, true}, {0x7fffffffffffffffLL, true}, {0, false}, {42, true}};
    for (const auto& b : blocks) file.AddBlock(b.id, b.revive);
    ASSERT_EQ(file.GetBlockCount(), 5);
    for (int i = 0; i < 5; ++i) {
        bool revive = !blocks[i].revive;
        EXPECT_EQ(file.GetBlockID(i, revive), blocks[i].id) << i;
        EXPECT_EQ(revive, blocks[i].revive) << i;
    }
    bool revive = true;
    EXPECT_EQ(file.GetBlockID(5, revive), 0);  // past the end
    EXPECT_FALSE(revive);
}

TEST(ActiveFileTest, ClearResetsTheRowButNotTheDeviceIds) {
    ActiveFile file;
    for (int i = 0; i < 200; ++i) file.AddBlock(i, i % 2 == 0);  // past the first growth
    file.fileId = 1;
    file.directoryId = 2;
    file.deviceId = 3;
    file.deviceFileId = 4;
    file.kvMetadata = "mtime";
    file.fileName = "name";
    file.inlineData = "data";
    file.size = 5;
    file.dataOffset = 6;
    file.type = 7;
    file.lastModified = 8;
    file.addedInBackup = 9;
    file.backupJobId = 10;
    file.Clear();
    EXPECT_EQ(file.GetBlockCount(), 0);
    EXPECT_TRUE(file.kvMetadata.IsEmpty());
    EXPECT_TRUE(file.fileName.IsEmpty());
    EXPECT_TRUE(file.inlineData.IsEmpty());
    EXPECT_EQ(file.fileId + file.directoryId + file.size + file.dataOffset + file.type + file.lastModified +
                  file.addedInBackup + file.backupJobId,
              0);
    EXPECT_EQ(file.deviceId, 3);
    EXPECT_EQ(file.deviceFileId, 4);
    // The next block must land at index 0 again, not behind the 200 earlier ones.
    file.AddBlock(77, true);
    bool revive = false;
    EXPECT_EQ(file.GetBlockID(0, revive), 77);
    EXPECT_TRUE(revive);
}

}  // namespace
