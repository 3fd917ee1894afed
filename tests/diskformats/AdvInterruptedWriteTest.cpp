// A write of the advanced format cut off after its new pointer (the process
// killed, the old pointer still there or already gone), then run again as the
// write-behind queue does after a restart: the disk's cached listing still
// names the old version, so only RemoveInterruptedWriteLeftovers can take the
// cut-off attempt's pointer away. Without it the retry leaves that pointer
// beside its own and the listing's duplicate rule shows an extra copy. A move
// cut off the same way must not take its own content with it when run again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "foundation/KDException.h"
#include "tests/support/KDTestCrypto.h"
#include "tests/support/formats/AdvDiskFixture.h"

namespace {

// How far the cut-off attempt came.
enum class CutOff {
    NewFile,        // a new file: its pointer written, nothing more
    BesideOld,      // an overwrite: the new pointer beside the old one
    OldPointerGone  // an overwrite: the old pointer deleted, its content not yet
};

struct InterruptedCase {
    const char* name;
    CutOff cutOff;
    bool missingDeleteThrows;  // the store refuses deletes of missing objects with 404
    bool encrypted = false;    // content and file names encrypted
};

const InterruptedCase kCases[] = {
    {"NewFile", CutOff::NewFile, false},
    {"BesideOld", CutOff::BesideOld, false},
    {"OldPointerGone", CutOff::OldPointerGone, false},
    {"OldPointerGoneOnAStoreRefusingMissingDeletes", CutOff::OldPointerGone, true},
    {"BesideOldEncrypted", CutOff::BesideOld, false, true},
};

void PrintTo(const InterruptedCase& c, std::ostream* os) { *os << c.name; }

class AdvInterruptedWriteTest : public AdvDiskFixture {
protected:
    using List = std::unique_ptr<DirectoryList, void (*)(DirectoryList*)>;

    // The root as a disk with an empty cache lists it: paths in order.
    std::vector<std::string> FreshRoot() {
        auto fresh = MakeDisk("fresh" + std::to_string(++freshDisks_));
        List list(fresh->GetDirectoryListing("", nullptr), DeleteDirectoryList);
        std::vector<std::string> paths;
        if (list)
            for (DirectoryEntry* e : list->Walk()) paths.push_back(e->path);
        return paths;
    }
    std::string Pointer(const char* path) {
        auto entry = Entry(Disk(), path);
        return entry ? Disk().GetObjectNameFromEntry(*entry).GetString() : std::string();
    }
    // Writes data to path but stops the write right after its new pointer,
    // as a kill there would: every delete fails from then on.
    void CutOffAfterTheNewPointer(const char* path, const std::string& data) {
        store.SetHook([](const MemoryStorageRequest::Call& call) {
            if (call.verb == "DELETE") KD_THROW_MSG(xConnectFailed, "killed");
        });
        EXPECT_THROW(Write(path, data), KDException);
        store.ClearFaults();
    }
    // The queue's retry: leftovers first, then the write again.
    void Retry(const char* path, const std::string& data) {
        Disk().RemoveInterruptedWriteLeftovers(path, int64_t(data.size()), KDTestCrypto::Md5Hex(data).c_str());
        Write(path, data);
    }

    // Lists the root once, so the cached listing exists before the cut-off write.
    void Prime() { List root(Disk().GetDirectoryListing("", nullptr), DeleteDirectoryList); }

    int freshDisks_ = 0;  // names the folders of FreshRoot's disks
};

class AdvInterruptedWriteCaseTest : public AdvInterruptedWriteTest,
                                    public ::testing::WithParamInterface<InterruptedCase> {};

TEST_P(AdvInterruptedWriteCaseTest, RetryLeavesOneFileOneContentAndNoCopy) {
    const InterruptedCase& c = GetParam();
    store.SetMissingDeleteThrows(c.missingDeleteThrows);
    if (c.encrypted) {
        nameKey = "0123456789abcdef0123456789abcdef";
        settings.encryptionKey.Set("secret password");
    }
    Prime();
    if (c.cutOff == CutOff::NewFile) {
        // Another disk object over the store: this one's cached listing never learns of it.
        const std::string data = "second";
        StringSource source{data};
        MakeDisk("cut")->WriteFile("/a.txt", int64_t(data.size()), StringSource::Get, &source, false, false, nullptr,
                                   nullptr, nullptr, 0, nullptr);
        ASSERT_FALSE(Entry(Disk(), "/a.txt"));
    } else {
        Write("/a.txt", "first");
        const std::string oldPointer = Pointer("/a.txt");
        CutOffAfterTheNewPointer("/a.txt", "second");
        if (c.cutOff == CutOff::OldPointerGone) store.DeleteFile(oldPointer.c_str());
        ASSERT_EQ(Pointer("/a.txt"), oldPointer) << "the cached listing still names the old version";
    }
    ASSERT_EQ(Objects("FILES/").size(), c.cutOff == CutOff::NewFile ? 1u : 2u);

    Retry("/a.txt", "second");
    EXPECT_EQ(FreshRoot(), std::vector<std::string>{"/a.txt"});
    EXPECT_EQ(ReadWith(*MakeDisk("read"), "/a.txt"), "second");
    // The old version's content went with the retry, the cut-off attempt's with the leftovers.
    EXPECT_EQ(Objects("FILES/").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Points, AdvInterruptedWriteCaseTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdvInterruptedWriteTest, WithoutTheLeftoverCheckTheRetryShowsACopy) {
    // The fault the check mends, shown on the same steps.
    Write("/a.txt", "first");
    CutOffAfterTheNewPointer("/a.txt", "second");
    Write("/a.txt", "second");
    const std::vector<std::string> root = FreshRoot();
    ASSERT_EQ(root.size(), 2u);
    EXPECT_TRUE(std::regex_match(root[0], std::regex("/a-[0-9a-f]{32}\\.txt"))) << root[0];
    EXPECT_EQ(root[1], "/a.txt");
}

TEST_F(AdvInterruptedWriteTest, PointersWithOtherDataAndTheCachedVersionStay) {
    Write("/a.txt", "first");
    Write("/b.txt", "same");
    CutOffAfterTheNewPointer("/a.txt", "other data");
    const std::vector<std::string> before = Objects();
    store.ClearLog();
    // Data unlike the cut-off attempt's: that pointer may be another writer's version.
    Disk().RemoveInterruptedWriteLeftovers("/a.txt", 6, KDTestCrypto::Md5Hex("second").c_str());
    // The cached version itself, even when its data match.
    Disk().RemoveInterruptedWriteLeftovers("/b.txt", 4, KDTestCrypto::Md5Hex("same").c_str());
    // A size that does not match.
    Disk().RemoveInterruptedWriteLeftovers("/a.txt", 3, KDTestCrypto::Md5Hex("other data").c_str());
    EXPECT_TRUE(Changes().empty());
    EXPECT_EQ(Objects(), before);
}

TEST_F(AdvInterruptedWriteTest, ContentNamedByAnotherPointerStays) {
    Write("/a.txt", "first");
    const std::vector<std::string> oldContent = Objects("FILES/");
    CutOffAfterTheNewPointer("/a.txt", "second");
    std::string content;
    for (const std::string& name : Objects("FILES/"))
        if (name != oldContent.at(0)) content = name;
    ASSERT_EQ(content.size(), strlen("FILES/") + 32 + strlen("/0"));
    // A second pointer to the cut-off attempt's content (a doubly linked
    // marker, as a cut-off move leaves one).
    auto known = Entry(Disk(), "/a.txt");
    ASSERT_TRUE(known);
    std::unique_ptr<DirectoryEntry> twin(known->Clone());
    twin->SetFilename("/twin.txt");
    twin->SetMarker(content.substr(strlen("FILES/"), 32).c_str());
    CStr etag;
    Disk().WritePlaceholderFile(Disk().GetObjectNameFromEntry(*twin), etag);

    Disk().RemoveInterruptedWriteLeftovers("/a.txt", 6, KDTestCrypto::Md5Hex("second").c_str());
    const std::vector<std::string> contents = Objects("FILES/");
    EXPECT_NE(std::find(contents.begin(), contents.end(), content), contents.end());
    EXPECT_EQ(FreshRoot(), (std::vector<std::string>{"/a.txt", "/twin.txt"}));
}

TEST_F(AdvInterruptedWriteTest, MoveOrCopyOntoItsOwnCutOffPointerKeepsTheContent) {
    for (const bool move : {true, false}) {
        SCOPED_TRACE(move ? "move" : "copy");
        Wipe();
        Write("/a.txt", "data");
        // A move cut off after the destination's pointer: both names hold the marker.
        auto source = Entry(Disk(), "/a.txt");
        ASSERT_TRUE(source);
        std::unique_ptr<DirectoryEntry> moved(source->Clone());
        moved->SetFilename("/b.txt");
        CStr etag;
        Disk().WritePlaceholderFile(Disk().GetObjectNameFromEntry(*moved), etag);
        // Run again by a disk whose listing comes fresh from the bucket and shows both.
        MakeDisk("again" + std::to_string(generation))->CopyMovePath("/a.txt", "/b.txt", true, move, false, 0);
        const std::vector<std::string> expected =
            move ? std::vector<std::string>{"/b.txt"} : std::vector<std::string>{"/a.txt", "/b.txt"};
        EXPECT_EQ(FreshRoot(), expected);
        EXPECT_EQ(ReadWith(*MakeDisk("read" + std::to_string(generation)), "/b.txt"), "data");
    }
}

TEST_F(AdvInterruptedWriteTest, DiskWithoutWriteAccessChangesNothing) {
    Write("/a.txt", "first");
    CutOffAfterTheNewPointer("/a.txt", "second");
    const std::vector<std::string> before = Objects();
    settings.bucketAccess.Set(1);
    store.ClearLog();
    Disk().RemoveInterruptedWriteLeftovers("/a.txt", 6, KDTestCrypto::Md5Hex("second").c_str());
    EXPECT_TRUE(store.Log().empty());
    EXPECT_EQ(Objects(), before);
}

}  // namespace
