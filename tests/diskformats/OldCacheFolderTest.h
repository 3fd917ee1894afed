#pragma once
// Base of the tests of what an older client left in a disk's cache folder:
// the folder, its cache.db on a fake clock, and files put there with a
// chosen modification time.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "diskcore/CacheDB.h"
#include "diskcore/FileCache.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/shared/KDFakeClock.h"

class OldCacheFolderTest : public ::testing::Test {
protected:
    static constexpr int64_t kNow = 1700000000;
    static constexpr int64_t kFileTime = 1600000000;

    void SetUp() override {
        clock->SetWallTime(kNow);
        FileCache::PrepareCacheFolder(folder.c_str());
        db.Open((folder + "cache.db").c_str());
    }

    static bool Exists(const std::string& path) {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // A file of the folder, modified at time.
    void Put(const std::string& name, const std::string& content, int64_t time = kFileTime) {
        std::ofstream(folder + name, std::ios::binary) << content;
        const timespec times[2] = {{static_cast<time_t>(time), 0}, {static_cast<time_t>(time), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (folder + name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    KDTestTempDir dir;
    std::string folder = dir.Path() + "/bucket/";
    std::shared_ptr<KDFakeClock> clock = std::make_shared<KDFakeClock>();
    CacheDB db{clock};
};
