/*
 * Runs the path helpers of KelvorDiskAPI against a mock whose virtual calls are scripted.
 * PathExists, CreateDirectoryRecursive and CheckCreateDirectoryRequest are the real code, and they
 * reach the disk through the mocked GetDirectoryEntry and CreateDirectory. A scripted lookup
 * answers with a new file or folder entry, or with null for a path that does not exist. ThrownBy
 * catches what a helper throws, so that its code and message can be compared.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/KelvorDiskAPI.h"
#include "diskcore/OperationReport.h"
#include "tests/support/shared/CaughtException.h"

namespace {

using ::testing::_;
using ::testing::InSequence;
using ::testing::Invoke;
using ::testing::Return;
using ::testing::StrEq;

class MockDisk : public KelvorDiskAPI {
public:
    MOCK_METHOD(void, CreateDirectory, (const char*, int), (override));
    MOCK_METHOD(void, ReadFile, (const char*, OnFileDataFunc, void*, bool, bool, int), (override));
    MOCK_METHOD(void, WriteFile,
                (const char*, int64_t, GetFileDataFunc, void*, bool, bool, CStr*, int64_t*, CStr*, int,
                 BackupJobConfig*),
                (override));
    MOCK_METHOD(DirectoryEntry*, GetDirectoryEntry, (const char*), (override));
    MOCK_METHOD(DirectoryList*, GetDirectoryListing, (const char*, bool*), (override));
    MOCK_METHOD(void, SetFileAttributes, (const char*, CStr&, int), (override));
    MOCK_METHOD(void, CopyMovePath, (const char*, const char*, bool, bool, bool, int), (override));
    MOCK_METHOD(void, Delete, (const char*, int, BackupJobConfig*), (override));
    MOCK_METHOD(void, RunArchiveCleanup, (int), (override));
    MOCK_METHOD(void, RunConsistencyCheck, (), (override));
    MOCK_METHOD(CStr, GetOperationReportXML, (), (override));
    MOCK_METHOD(OperationReport*, GetOperationReport, (OperationReport*), (override));
    MOCK_METHOD(bool, QuickAccessCheck, (int), (override));
};

// Allocates a new entry per call because the caller of GetDirectoryEntry owns the result. That is
// also why the tests build entries inside Invoke and do not hand out one shared pointer.
DirectoryEntry* Dir(const char* path) { return new DirectoryEntry(path, true, 0, 0, 0); }
DirectoryEntry* File(const char* path) { return new DirectoryEntry(path, false, 10, 0, 0); }

TEST(KelvorDiskAPITest, PathExistsOfRootMakesNoCall) {
    MockDisk disk;
    EXPECT_CALL(disk, GetDirectoryEntry(_)).Times(0);
    EXPECT_TRUE(disk.PathExists(""));
}

TEST(KelvorDiskAPITest, PathExistsAsksForTheEntry) {
    MockDisk disk;
    EXPECT_CALL(disk, GetDirectoryEntry(StrEq("/a"))).WillOnce(Invoke([](const char* p) { return File(p); }));
    EXPECT_CALL(disk, GetDirectoryEntry(StrEq("/b"))).WillOnce(Return(nullptr));
    EXPECT_TRUE(disk.PathExists("/a"));
    EXPECT_FALSE(disk.PathExists("/b"));
    // A path without a leading slash is refused before any lookup: the mock expects only /a and
    // /b, so asking for "relative" would fail the test.
    EXPECT_EQ(ThrownBy([&] { disk.PathExists("relative"); }).code, 13);
}

TEST(KelvorDiskAPITest, CreateDirectoryRecursiveCreatesMissingAncestorsTopDown) {
    MockDisk disk;
    ON_CALL(disk, GetDirectoryEntry(_)).WillByDefault(Return(nullptr));
    EXPECT_CALL(disk, GetDirectoryEntry(StrEq("/a"))).WillRepeatedly(Invoke([](const char* p) { return Dir(p); }));
    EXPECT_CALL(disk, GetDirectoryEntry(StrEq("/a/b"))).WillRepeatedly(Return(nullptr));
    // Orders only the expectations that follow, so lookups may come at any time but /a/b must be
    // created before /a/b/c. The trailing slash of the request is dropped, /a is skipped because
    // it exists, and the 7 is passed on to each level.
    InSequence order;
    EXPECT_CALL(disk, CreateDirectory(StrEq("/a/b"), 7));
    EXPECT_CALL(disk, CreateDirectory(StrEq("/a/b/c"), 7));
    disk.CreateDirectoryRecursive("/a/b/c/", 7);
}

TEST(KelvorDiskAPITest, CreateDirectoryRecursiveNeedsASeparator) {
    MockDisk disk;
    EXPECT_CALL(disk, CreateDirectory(_, _)).Times(0);
    EXPECT_EQ(ThrownBy([&] { disk.CreateDirectoryRecursive("abc", 0); }).code, 14);
}

TEST(KelvorDiskAPITest, CheckCreateDirectoryRequest) {
    MockDisk disk;
    EXPECT_FALSE(disk.CheckCreateDirectoryRequest(""));

    auto thrown = ThrownBy([&] { disk.CheckCreateDirectoryRequest("/a/"); });
    EXPECT_EQ(thrown.code, 13);
    EXPECT_EQ(thrown.message, "Unable to create empty directory name: /a/");

    // In turn: an overlong encoding of a slash, a surrogate, a code point above U+10FFFF and a
    // three-byte sequence cut after two bytes. UTF-8 forbids each of them.
    for (const char* bad : {"/over\xc0\xaflong", "/sur\xed\xa0\x80gate", "/big\xf4\x90\x80\x80", "/cut\xe2\x82"}) {
        thrown = ThrownBy([&] { disk.CheckCreateDirectoryRequest(bad); });
        EXPECT_EQ(thrown.code, 13) << bad;
        EXPECT_EQ(thrown.message.rfind("Path contains invalid UTF8 characters: ", 0), 0u) << thrown.message;
    }

    EXPECT_CALL(disk, GetDirectoryEntry(StrEq("/file"))).WillOnce(Invoke([](const char* p) { return File(p); }));
    thrown = ThrownBy([&] { disk.CheckCreateDirectoryRequest("/file"); });
    EXPECT_EQ(thrown.code, 18);
    EXPECT_EQ(thrown.message, "File already exists with same name: /file");

    EXPECT_CALL(disk, GetDirectoryEntry(StrEq("/dir"))).WillOnce(Invoke([](const char* p) { return Dir(p); }));
    // An existing folder is no error: false means there is nothing to create, while true, as for
    // the new name below, means the caller may go on.
    EXPECT_FALSE(disk.CheckCreateDirectoryRequest("/dir"));

    EXPECT_CALL(disk, GetDirectoryEntry(StrEq("/n\xc3\xa9w"))).WillOnce(Return(nullptr));
    EXPECT_TRUE(disk.CheckCreateDirectoryRequest("/n\xc3\xa9w"));
}

}  // namespace
