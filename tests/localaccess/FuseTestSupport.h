#pragma once
// A mount context over a MemoryDisk without a kernel mount, installed as the
// caller of the test thread, with the error reports handlers make recorded;
// FuseOpenFileTest adds the calls a program's open, read, write and close make.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/KDebugLog.h"
#include "localaccess/FuseCaller.h"
#include "localaccess/FuseHandlers.h"
#include "localaccess/FuseMount.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/disk/MemoryDisk.h"
#include "tests/support/shared/ReportRecorder.h"

class FuseHandlerTest : public ::testing::Test {
protected:
    // The texts of the exception reports made so far.
    std::vector<std::string> Reports() {
        std::vector<std::string> texts;
        for (const auto& report : reports_.Reports()) texts.push_back(report.text);
        return texts;
    }

    KDTestTempDir temp_;
    MemoryDisk disk_;
    _FuseMount mount_{"/mnt", temp_.Path().c_str(), &disk_, false};
    ScopedFuseCaller caller_{&mount_};
    ReportRecorder reports_{kelvorDebugLevel.load()};  // at the level the tests run with
};

class FuseOpenFileTest : public FuseHandlerTest {
protected:
    // Opens path with flags; the handle, or a negated errno.
    int Open(const char* path, int flags) {
        struct fuse_file_info info {};
        info.flags = flags;
        const int result = FuseOpen(path, &info);
        return result == 0 ? int(info.fh) : result;
    }
    int Create(const char* path, mode_t mode) {
        struct fuse_file_info info {};
        info.flags = O_WRONLY | O_CREAT;
        const int result = FuseCreate(path, mode, &info);
        return result == 0 ? int(info.fh) : result;
    }
    // What close() does: flush, then release.
    int Close(const char* path, int handle) {
        struct fuse_file_info info {};
        info.fh = uint64_t(handle);
        const int flushed = FuseFlush(path, &info);
        FuseRelease(path, &info);
        return flushed;
    }
    int Write(const char* path, int handle, const std::string& data, off_t offset = 0) {
        struct fuse_file_info info {};
        info.fh = uint64_t(handle);
        return FuseWrite(path, data.data(), data.size(), offset, &info);
    }
    std::string Read(const char* path, int handle, size_t size = 4096) {
        struct fuse_file_info info {};
        info.fh = uint64_t(handle);
        std::string buffer(size, '\0');
        const int n = FuseRead(path, buffer.data(), size, 0, &info);
        return n < 0 ? "error " + std::to_string(n) : buffer.substr(0, size_t(n));
    }
    std::vector<std::string> CacheFolder(const std::string& sub = {}) {
        std::vector<std::string> names;
        if (DIR* d = opendir((temp_.Path() + sub).c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }
};
