// Root runs these functions in folders that other users own. A link planted
// under a name the function uses must never make it create, truncate, change
// or follow into another file.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "RuntimeTestSupport.h"
#include "foundation/DirectoryProbes.h"
#include "foundation/KelvorPortCaseProbe.h"
#include "foundation/KelvorPortFiles.h"

namespace {

std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
}

// Each test starts with links already planted under the probe names, calls one group of functions
// on the folder, and ends with ExpectUntouched, which compares the victim file and the folder
// listing with what SetUp recorded.
class PlantedLinks : public ::testing::Test {
protected:
    void SetUp() override {
        target = tree.File("victim/passwd", "root:x:0:0\n");
        folder = tree.Dir("user-folder");
        for (const char* name : {".0.aBa.$$$cs-test$$$", ".0.AbA.$$$cs-test$$$", ".1.aBa.$$$cs-test$$$",
                                 ".1.AbA.$$$cs-test$$$", ".$$$is-writeable-test$$$.tmp"}) {
            tree.Link(std::string("user-folder/") + name, target);
            // lchown changes the owner of the link itself. chown would follow it and hand the
            // target file to kNobody.
            lchown(tree.Path(std::string("user-folder/") + name).c_str(), kNobody, kNogroup);
        }
        // This link dangles. A check that follows links would report the name as free, and a plain
        // create through it would make victim/created-by-root.
        tree.Link("user-folder/missing-target", tree.Path("victim/created-by-root"));
        // Taken after the last link is planted, so the later comparison catches both a leftover
        // probe file and a removed link.
        before = Names(folder);
        stat(target.c_str(), &targetBefore);
    }
    void ExpectUntouched() {
        EXPECT_EQ(ReadWhole(target), "root:x:0:0\n");
        struct stat now;
        ASSERT_EQ(stat(target.c_str(), &now), 0);
        // Rewriting the file with identical bytes would pass the content check, so the
        // modification time is compared down to the nanosecond.
        EXPECT_EQ(now.st_mtim.tv_sec, targetBefore.st_mtim.tv_sec);
        EXPECT_EQ(now.st_mtim.tv_nsec, targetBefore.st_mtim.tv_nsec);
        EXPECT_EQ(now.st_uid, targetBefore.st_uid);
        EXPECT_EQ(Names(folder), before);  // no probe file left, no link removed
        EXPECT_FALSE(PathPresent(tree.Path("victim/created-by-root")));
    }

    TempTree tree;
    std::string target;
    std::string folder;
    std::set<std::string> before;
    struct stat targetBefore {};
};

}  // namespace

TEST_F(PlantedLinks, CaseProbe) {
    EXPECT_TRUE(IsDirectoryCaseSensitive(folder.c_str()));
    ExpectUntouched();
}

TEST_F(PlantedLinks, WriteabilityAndOnlineProbes) {
    EXPECT_TRUE(IsDirectoryWriteableUTF8(folder.c_str()));
    EXPECT_TRUE(IsDirectoryOnline(folder.c_str(), true));
    ExpectUntouched();
}

TEST_F(PlantedLinks, CopyAndTimes) {
    const std::string source = tree.File("source", "replacement");
    EXPECT_FALSE(CopyFileUTF8(source.c_str(), (folder + "/.$$$is-writeable-test$$$.tmp").c_str()));
    EXPECT_FALSE(CopyFileUTF8(source.c_str(), (folder + "/missing-target").c_str()));
    // The call succeeds on the link, yet the target's time must stay as recorded, which
    // ExpectUntouched verifies.
    EXPECT_TRUE(SetFileTimeUTF8((folder + "/.0.aBa.$$$cs-test$$$").c_str(), 12345));
    EXPECT_FALSE(FileInUse((folder + "/.0.aBa.$$$cs-test$$$").c_str()));
    ExpectUntouched();
}
