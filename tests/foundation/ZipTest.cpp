/*
 * Packs one file into a ZIP archive and checks the result with two independent readers, minizip's
 * unzip API and the unzip program if it is installed. Each test gets a temporary directory of its
 * own, which holds the source and the archive. The failure tests look at the thrown code and, for
 * the two open errors, the message. Where the source cannot be opened or read, they also check
 * that no archive stays behind.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unzip.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "foundation/KelvorZipUtil.h"
#include "tests/support/shared/CaughtException.h"

extern char** environ;

namespace {

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Runs a program without a shell and collects its standard output; nullopt
// when it cannot be started.
std::optional<std::string> RunProgram(const std::vector<std::string>& args) {
    int fds[2];
    // After this call both pipe ends are open, and each later path has to close them.
    if (pipe(fds) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child writes its standard output into the pipe and drops its copy of the read end.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Returns an error number instead of setting errno, and looks the program up in PATH.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end before reading: while any copy is open, read never
    // reports the end of the output and the loop below would hang.
    close(fds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n = 0;
    while (rc == 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    if (rc != 0) return std::nullopt;
    int status = 0;
    waitpid(pid, &status, 0);
    // Exit status 127 is how a spawn reports a program that could not be executed when the failure
    // shows up only in the child.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return std::nullopt;
    return out;
}

class ZipSingleFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array.
        char pattern[] = "/tmp/kd_zip_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        source = dir + "/backup-7.csv";
        archive = dir + "/backup-7.zip";
    }
    void TearDown() override {
        // The files go first because rmdir removes only an empty directory. A file that a test did
        // not create just makes unlink fail, which is ignored.
        for (const auto& p : {source, archive}) unlink(p.c_str());
        rmdir(dir.c_str());
    }
    // The temporary stream is destroyed at the end of the statement, so the content is flushed and
    // closed before the test goes on.
    void WriteSource(const std::string& content) { std::ofstream(source, std::ios::binary) << content; }

    std::string dir, source, archive;
};

TEST_F(ZipSingleFileTest, OneLevelNineEntryWithComment) {
    std::string content;
    for (int i = 0; i < 5000; ++i) content += "2024-01-01,/data/file" + std::to_string(i) + ",uploaded\n";
    WriteSource(content);
    EXPECT_EQ(ZipSingleFile(source.c_str(), "backup.csv", archive.c_str(), "backup log file for reporting"), 0);

    unzFile zip = unzOpen(archive.c_str());
    ASSERT_NE(zip, nullptr);
    unz_global_info global{};
    ASSERT_EQ(unzGetGlobalInfo(zip, &global), UNZ_OK);
    EXPECT_EQ(global.number_entry, 1u);
    char comment[64] = {};
    unzGetGlobalComment(zip, comment, sizeof comment);
    // The call's last argument does not end up as the archive comment. The failure tests below
    // show it as the name of the file in error messages.
    EXPECT_STREQ(comment, "No Comment");
    ASSERT_EQ(unzGoToFirstFile(zip), UNZ_OK);
    unz_file_info info{};
    char name[64] = {};
    ASSERT_EQ(unzGetCurrentFileInfo(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0), UNZ_OK);
    EXPECT_STREQ(name, "backup.csv");
    EXPECT_EQ(info.compression_method, 8u);  // deflate
    // The mask keeps bits 1 and 2 of the entry's flags, which hold the deflate level; bit 1 alone
    // means maximum.
    EXPECT_EQ(info.flag & 6u, 2u);           // maximum compression
    EXPECT_EQ(info.size_file_extra, 0u);
    EXPECT_EQ(info.uncompressed_size, content.size());
    ASSERT_EQ(unzOpenCurrentFile(zip), UNZ_OK);
    // One byte more than expected, so an entry that is too long shows up as a larger count.
    std::string read(content.size() + 1, '\0');
    EXPECT_EQ(unzReadCurrentFile(zip, read.data(), static_cast<unsigned>(read.size())),
              static_cast<int>(content.size()));
    read.resize(content.size());
    EXPECT_EQ(read, content);
    unzCloseCurrentFile(zip);
    unzClose(zip);

    const auto listing = RunProgram({"unzip", "-v", archive});
    // Skipping here comes after the minizip checks, so these still count on a machine without
    // unzip.
    if (!listing) GTEST_SKIP() << "unzip is not installed";
    EXPECT_NE(listing->find("No Comment"), std::string::npos) << *listing;
    EXPECT_NE(listing->find("Defl:X"), std::string::npos) << *listing;
    EXPECT_NE(listing->find(" backup.csv\n"), std::string::npos) << *listing;
    EXPECT_NE(listing->find("1 file"), std::string::npos) << *listing;
}

TEST_F(ZipSingleFileTest, EmptySourceAndReplacedArchive) {
    WriteSource("");
    std::ofstream(archive) << "an older file of that name";
    EXPECT_EQ(ZipSingleFile(source.c_str(), "empty.csv", archive.c_str(), "log"), 0);
    unzFile zip = unzOpen(archive.c_str());
    ASSERT_NE(zip, nullptr);
    unz_global_info global{};
    unzGetGlobalInfo(zip, &global);
    EXPECT_EQ(global.number_entry, 1u);
    unzClose(zip);
}

TEST_F(ZipSingleFileTest, MissingSourceLeavesNoArchive) {
    std::ofstream(archive) << "an older file of that name";
    // The source fails to open, yet the older file at the archive path is gone afterwards as well.
    const auto e = ThrownBy([&] { ZipSingleFile(source.c_str(), "backup.csv", archive.c_str(), "the log"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e.code, xFileOpenFailed);
    EXPECT_STREQ(e.message.c_str(), "Error opening the log");
    EXPECT_FALSE(Exists(archive));
}

TEST_F(ZipSingleFileTest, UnreadableSourceLeavesNoArchive) {
    // A directory opens for reading but every read fails.
    const auto e = ThrownBy([&] { ZipSingleFile(dir.c_str(), "backup.csv", archive.c_str(), "the log"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e.code, xFileReadFailed);
    EXPECT_FALSE(Exists(archive));
}

TEST_F(ZipSingleFileTest, ArchiveThatCannotBeCreated) {
    WriteSource("data");
    // The parent directories do not exist, so the source opens but the archive cannot be created;
    // the message then names the archive's path.
    const std::string nowhere = dir + "/missing/dir/x.zip";
    const auto e = ThrownBy([&] { ZipSingleFile(source.c_str(), "backup.csv", nowhere.c_str(), "the log"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e.code, xFileOpenFailed);
    EXPECT_EQ(e.message, "Error creating compressed the log: " + nowhere);
}

}  // namespace
