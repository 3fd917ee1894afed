// Writes, deletes, copies and moves through the disk base: notices, cache
// updates, guards before any change, and what a failure leaves behind.
#include <dirent.h>
#include <sys/types.h>

#include "diskcore/ActiveOperation.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "tests/diskcore/WritePathFixture.h"

namespace {

using Notice = NoticeRecorder::Notice;

class WriteTest : public WritePathFixture {
protected:
    WriteTest() { settings.archiveFlag.Set(0); }  // archiving has tests of its own
};

TEST_F(WriteTest, AFailingLookUpInsideWriteFileLeavesNoIncomingFile) {
    Disk();
    store.FailRequest(1, true, 503);  // the listing behind PathExists
    EXPECT_EQ(ThrownBy([&] { Put("/new/file", "x"); }).httpStatus, 503);
    store.ClearFaults();
    EXPECT_EQ(Rows(CacheEntryTypeIncoming), 0u);
    size_t files = 0;
    if (DIR* folder = opendir(cacheFolder.c_str())) {
        while (dirent* item = readdir(folder))
            if (strncmp(item->d_name, "cf-", 3) == 0) ++files;
        closedir(folder);
    }
    EXPECT_EQ(files, 0u);
    EXPECT_FALSE(Disk().IsActive());
}

TEST_F(WriteTest, AWriteFailureIsLoggedAndLeavesNoCopy) {
    EXPECT_FALSE(Disk().PathExists("/w"));  // the root's listing is cached: the upload is the next request
    store.FailRequest(1, true, 500);
    EXPECT_EQ(ThrownBy([&] { Put("/w", "data"); }).code, xHTTPBadResult);
    store.ClearFaults();
    EXPECT_FALSE(Row("/w"));
    EXPECT_EQ(Rows(CacheEntryTypeIncoming), 0u);
    auto lines = Logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].type, OperationType::Write);
    EXPECT_EQ(lines[0].result, "xHTTPBadResult");
    EXPECT_EQ(lines[0].size, 4);
}

TEST_F(WriteTest, ACancelledTreeDeleteStopsBeforeTheNextChild) {
    TestFormatDisk& disk = Disk();
    disk.CreateDirectory("/t", 0);
    for (const char* name : {"/t/1", "/t/2", "/t/3"}) Put(name, "x");
    bool cancel = false;
    int deletes = 0;
    store.SetHook([&](const MemoryStorageRequest::Call& call) {
        if (call.verb == "DELETE" && ++deletes == 1) cancel = true;  // after the first child
    });
    const auto caught = ThrownBy([&] { disk.DeleteDirectory("/t", &cancel, 0, nullptr); });
    store.ClearFaults();
    EXPECT_EQ(caught.code, xOperationAborted);
    EXPECT_EQ(deletes, 1);
    EXPECT_EQ(Objects("t/"), (std::vector<std::string>{"t/", "t/2", "t/3"}));
    auto lines = Logged();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().type, OperationType::DeleteDir);
    EXPECT_EQ(lines.back().result, "xOperationAborted");
}

}  // namespace
