/*
 * Restores "/a" from an in-memory disk into a temporary folder where a symbolic link or a ".."
 * leads to a neighbouring folder. A case plants its trap under "user", runs the restore through
 * the fixture, and then checks that "elsewhere" still holds one root-owned file with its old text.
 * The fixture needs root, because giving a link to another user is a privileged call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "backup/RestoreTask.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/disk/MemoryDisk.h"
#include "tests/support/shared/KDFakeClock.h"

namespace {

// No account with this number has to exist, since lchown takes the bare id. It only has to differ
// from root, who runs the restore.
constexpr uid_t kOtherUser = 4242;

std::string ReadLocal(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Restores as root into folders another user could have prepared.
class RestoreSafetyTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "these cases change owners and need root";
        RestoreTaskSettings settings;
        settings.disk = &disk_;
        settings.clock = clock_;
        task_ = std::make_unique<RestoreTask>(settings);
        disk_.AddFile("/a", "restored");
        std::filesystem::create_directories(dir_.File("user"));
        std::filesystem::create_directories(dir_.File("elsewhere"));
        std::ofstream(dir_.File("elsewhere/sentinel")) << "sentinel";
    }

    // The folder and "a" are joined as they are, so localDir must end in '/'.
    void Restore(const std::string& localDir, const std::string& owner = "1234:5678") {
        auto list = std::make_unique<RestoreFileList>();
        list->AddRestoreFile("/a", (localDir + "a").c_str(), false, false, 0, true, 0, nullptr, false);
        list->defaultOwner = owner.c_str();
        task_->RunRestore(std::move(list), nullptr);
    }

    void ExpectSentinelUntouched() {
        // A failed ASSERT here leaves only this helper, and the calling test goes on with its own
        // checks.
        struct stat st {};
        ASSERT_EQ(::lstat(dir_.File("elsewhere/sentinel").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(ReadLocal(dir_.File("elsewhere/sentinel")), "sentinel");
        // A count of one also catches a restored "a" or a leftover temporary created beside the
        // sentinel, which its own text and owner would not show.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.File("elsewhere")),
                                std::filesystem::directory_iterator()),
                  1);
    }

    std::shared_ptr<KDFakeClock> clock_ = KDFakeClock::AdvancingFrom(1700000000);
    MemoryDisk disk_{clock_};
    KDTestTempDir dir_;
    // Declared last and so destroyed first, because the task holds a plain pointer to disk_.
    std::unique_ptr<RestoreTask> task_;
};

TEST_F(RestoreSafetyTest, ALinkAtTheTemporaryNameIsNeverWrittenThrough) {
    const std::string temp = dir_.File("user/.a.$$$restoring$$$");
    ASSERT_EQ(::symlink(dir_.File("elsewhere/sentinel").c_str(), temp.c_str()), 0);
    // lchown changes the link itself. chown would follow it and give the sentinel away, and the
    // later check for uid 0 would fail.
    ASSERT_EQ(::lchown(temp.c_str(), kOtherUser, kOtherUser), 0);
    Restore(dir_.File("user") + "/");
    ExpectSentinelUntouched();
    EXPECT_EQ(ReadLocal(dir_.File("user/a")), "restored");
    // symlink_status does not follow links, so a link left at this name is found even if its
    // target is gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp)));
}

TEST_F(RestoreSafetyTest, AParentFolderLinkOfAnotherUserIsNotFollowed) {
    const std::string link = dir_.File("user/linked");
    ASSERT_EQ(::symlink(dir_.File("elsewhere").c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), kOtherUser, kOtherUser), 0);
    Restore(link + "/");
    ExpectSentinelUntouched();
    EXPECT_EQ(task_->ErrorCount(), 1);
}

TEST_F(RestoreSafetyTest, DotDotComponentsFailTheEntry) {
    Restore(dir_.File("user/../elsewhere") + "/");
    ExpectSentinelUntouched();
    EXPECT_EQ(task_->ErrorCount(), 1);
}

TEST_F(RestoreSafetyTest, TheDefaultOwnerLandsOnTheRestoredFileNotOnALinksTarget) {
    const std::string destination = dir_.File("user/a");
    ASSERT_EQ(::symlink(dir_.File("elsewhere/sentinel").c_str(), destination.c_str()), 0);
    ASSERT_EQ(::lchown(destination.c_str(), kOtherUser, kOtherUser), 0);
    Restore(dir_.File("user") + "/");
    ExpectSentinelUntouched();
    struct stat st {};
    ASSERT_EQ(::lstat(destination.c_str(), &st), 0);
    // lstat describes the name itself, so a regular file here means the link was replaced and not
    // written through.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(ReadLocal(destination), "restored");
}

}  // namespace
