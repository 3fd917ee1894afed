// Sync events: the path of the other side derived from the sync folder's
// bases, and the comparison of two events.
#include <gtest/gtest.h>

#include "backup/SyncFileSystemEvent.h"

namespace {

TEST(SyncFileSystemEvent, ThePathOfTheOtherSideSwapsTheBasePrefix) {
    const struct {
        const char* path;
        FileChangeSource source;
        const char* local;
        const char* remote;
    } cases[] = {
        {"/home/a/docs/x.txt", fcsThisDisk, "/home/a/docs/x.txt", "/Docs/x.txt"},
        {"/Docs/sub/y", fcsRemote, "/home/a/docs/sub/y", "/Docs/sub/y"},
        {"/home/a/docs", fcsThisDisk, "/home/a/docs", "/Docs"},
        {"/h", fcsThisDisk, "/h", "/Docs"},  // shorter than its base: nothing read past it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Only one side's path is passed in. The constructor keeps it for the side named by the
        // source and builds the other by putting that side's base in front of the rest:
        // "/Docs/sub/y" minus "/Docs" leaves "/sub/y", which behind "/home/a/docs" gives the local
        // path.
        SyncFileSystemEvent event(7, true, fseFile, fsoCreated, c.path, c.source, "/home/a/docs", "/Docs");
        EXPECT_EQ(event.localPath, c.local);
        EXPECT_EQ(event.remotePath, c.remote);
        EXPECT_EQ(event.source, c.source);
        EXPECT_EQ(event.bucketID, 7);
    }
}

TEST(SyncFileSystemEvent, EqualityIgnoresBucketAndRecursionButNotTheFormerPaths) {
    // The two events differ in bucket (1 and 2) and recursion (false and true) alone, so the first
    // expectation fails if either enters the comparison.
    SyncFileSystemEvent a(1, false, fseFolder, fsoMoved, "/Docs/new", fcsRemote, "/l", "/Docs");
    SyncFileSystemEvent b(2, true, fseFolder, fsoMoved, "/Docs/new", fcsRemote, "/l", "/Docs");
    EXPECT_TRUE(a.IsEqualTo(&b));
    EXPECT_FALSE(a.IsEqualTo(nullptr));
    b.SetOriginalEntityPaths("/Docs/old", fcsRemote, "/l", "/Docs");
    EXPECT_EQ(b.formerLocalPath, "/l/old");
    EXPECT_FALSE(a.IsEqualTo(&b));
    // The copy has to carry the former paths along; without them it would differ from b just as a
    // does.
    SyncFileSystemEvent copy(b);
    EXPECT_TRUE(copy.IsEqualTo(&b));
}

}  // namespace
