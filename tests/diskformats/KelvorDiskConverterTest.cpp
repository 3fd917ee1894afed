// The converter from the legacy layout into a real advanced-format disk on
// the in-memory store: a small stand-in of the legacy disk's converter side
// serves a tree from a second store, so every file is taken over by a
// server-side copy between the two. Faults come from the stores' hooks,
// waits from fake clocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "diskformats/IConverterSource.h"
#include "diskformats/KelvorDiskConverter.h"
#include "diskformats/LegacyObjectName.h"
#include "tests/support/formats/AdvDiskFixture.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/ReportRecorder.h"

namespace {

// Builds the flat attribute text of one pair: the name, a zero byte, the value, a zero byte. The +
// 1 on both lengths copies the terminators along; without them name and value would run together.
// Attributes("mode", "33188") yields 4 + 1 + 5 + 1 = 11 bytes.
CStr Attributes(const char* name, const char* value) {
    CStr text;
    text.CoreAddChars(name, unsigned(strlen(name)) + 1);
    text.CoreAddChars(value, unsigned(strlen(value)) + 1);
    return text;
}

// The converter side of a legacy disk: a tree kept here, file contents in
// the source store under their legacy object names. Listings keep the order
// entries were added in.
class FakeLegacySource : public IConverterSource {
public:
    // Keeps a reference, so the store must outlive this source.
    explicit FakeLegacySource(MemoryStorageRequest& store) : store_(store) {}

    void AddDirectory(const std::string& path, const CStr& attributes = CStr()) { Add(path, true, 0, attributes); }
    // stored false: listed, but its object is missing (a file deleted meanwhile).
    void AddFile(const std::string& path, const std::string& data, const CStr& attributes = CStr(),
                 bool stored = true) {
        // The listed size comes from data even when the object is not stored, so a missing file
        // still looks normal in its listing.
        Add(path, false, int64_t(data.size()), attributes);
        // The same name function backs GetObjectName below, which is how the converter finds the
        // object: "/f2" is stored as "1.f2.file".
        if (stored) store_.PutObject(GetLegacyObjectName(CStr(path.c_str()), KDFileTypeFile).GetString(), data);
    }

    // Lists the direct children of path by filtering the flat node list. The root is the empty
    // string, which makes the prefix "/". The list is allocated here and handed over to the
    // caller.
    DirectoryList* GetDirectoryListing(const char* path, bool* found) override {
        // Recorded before a scripted failure is thrown, so the size of listings counts attempts,
        // failed ones included.
        listings.push_back(path);
        if (listingFailures > 0) {
            --listingFailures;
            KD_THROW(xConnectFailed, "Listing failed: %s", path);
        }
        auto* list = new DirectoryList();
        const std::string prefix = std::string(path) + "/";
        for (const Node& node : nodes_) {
            // The prefix ends in a slash, so a listing of "/docs" leaves out "/docs" itself as
            // well as a sibling such as "/docs2".
            if (node.path.compare(0, prefix.size(), prefix) != 0) continue;
            // Another slash behind the prefix means a deeper level: for "/docs", "/docs/sub" stays
            // in and "/docs/sub/b.bin" is left for the listing of "/docs/sub".
            if (node.path.find('/', prefix.size()) != std::string::npos) continue;
            DirectoryEntry* entry = list->AddEntry(node.path.c_str(), node.isDirectory, node.size, 0, 0, false);
            entry->attributes = node.attributes;
        }
        // A path without nodes also counts as found and gives an empty list.
        if (found) *found = true;
        return list;
    }
    CStr GetObjectName(const char* path, KDFileType kind) override { return GetLegacyObjectName(CStr(path), kind); }
    BaseStorageRequest* GetS3Request() override { return &store_; }
    void RunConsistencyCheck(int& errors, int& fixed, int& files, int& directories) override {
        errors = fixed = files = directories = 0;
    }
    void CancelActiveOperation(int id) override { cancels.push_back(id); }

    std::vector<std::string> listings;  // every path listed, in order
    // Number of coming GetDirectoryListing calls that throw; each failing call takes one off.
    std::atomic<int> listingFailures{0};
    // The ids passed to CancelActiveOperation, in order. The abort tests expect exactly one entry,
    // -1.
    std::vector<int> cancels;

private:
    struct Node {
        std::string path;
        bool isDirectory;
        int64_t size;
        CStr attributes;
    };
    void Add(const std::string& path, bool isDirectory, int64_t size, const CStr& attributes) {
        nodes_.push_back({path, isDirectory, size, attributes});
    }

    MemoryStorageRequest& store_;
    // Insertion order is the listing order, which the tests on renamed names and on abort depend
    // on.
    std::vector<Node> nodes_;
};

// Ties the fake source and the fixture's disk to one converter. Two stores are in play:
// sourceStore holds the legacy objects, the fixture's store receives the converted disk, so calls
// can be counted and faults injected on either side alone.
class KelvorDiskConverterTest : public AdvDiskFixture {
protected:
    // The members are already built when this body runs, so their addresses can be passed on.
    // Tests that change the source or convert twice call Init again.
    KelvorDiskConverterTest() { converter.Init(&source, &Disk()); }

    // Every file below path on a fresh disk object: path -> content.
    std::map<std::string, std::string> Tree(MemoryAdvDisk& from, const std::string& path = "") {
        // Directories get a trailing slash and empty content, which keeps them apart from empty
        // files: "/docs/" is a directory, "/top" with "" a file.
        std::map<std::string, std::string> out;
        std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> list(from.GetDirectoryListing(path.c_str(), nullptr),
                                                                      DeleteDirectoryList);
        for (DirectoryEntry* entry : list->Walk()) {
            if (entry->isDirectory) {
                out[std::string(entry->path) + "/"] = "";
                // Entry paths are full paths, so the recursion takes them as they are and its
                // results merge without a prefix.
                for (auto& [p, data] : Tree(from, entry->path)) out[p] = data;
            } else {
                out[entry->path] = ReadWith(from, entry->path);
            }
        }
        return out;
    }
    std::vector<std::string> Texts() {
        std::vector<std::string> out;
        for (const auto& report : reports.Reports()) out.push_back(report.text);
        return out;
    }
    // How many requests of verb the source store saw.
    size_t SourceCalls(const char* verb) {
        // Counts from the last ClearLog of the source store, or from its creation.
        size_t count = 0;
        for (const auto& call : sourceStore.Log()) count += call.verb == verb;
        return count;
    }
    // Makes the first failures HEADs of the source store fail like a dropped connection.
    void FailSourceHeads(int failures) {
        // The hook outlives this call, so it shares ownership of the counter instead of referring
        // to a local.
        auto left = std::make_shared<std::atomic<int>>(failures);
        sourceStore.SetHook([left](const MemoryStorageRequest::Call& call) {
            // The verb is tested first, so other requests do not use up failures. fetch_sub
            // returns the value before the subtraction: with 2 failures the HEADs see 2, 1, 0 and
            // the third passes; later ones see negative values and pass too.
            if (call.verb == "HEAD" && left->fetch_sub(1) > 0)
                KD_THROW(xRecvDisconnected, "cut: %s", call.name.c_str());
        });
    }

    ReportRecorder reports{3};
    MemoryStorageRequest sourceStore;
    // Declared after sourceStore, which it refers to, and before the converter that is given its
    // address.
    FakeLegacySource source{sourceStore};
    // Convert runs on the test's own thread in most tests, where nobody else could move the clock,
    // so a sleep has to move it on by itself. The requested waits are read back from Sleeps().
    std::shared_ptr<KDFakeClock> converterClock = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
    KelvorDiskConverter converter{converterClock, &onlineCheck};
};

TEST_F(KelvorDiskConverterTest, CopiesTheTreeWithAttributesByServerSideCopies) {
    source.AddDirectory("/docs", Attributes("wattr", "16"));
    source.AddFile("/docs/a.txt", "alpha", Attributes("mode", "33188"));
    source.AddDirectory("/docs/sub");
    source.AddFile("/docs/sub/b.bin", std::string(3000, 'b'));
    source.AddFile("/top", "");
    // The argument is the number of files, without the two directories; it comes back as
    // GetFilesTotal.
    converter.Convert(3);

    EXPECT_TRUE(converter.IsCompleted());
    EXPECT_EQ(converter.GetFilesDone(), 3);
    EXPECT_EQ(converter.GetFilesFailed(), 0);
    EXPECT_EQ(converter.GetFilesTotal(), 3);
    // A new disk object reads what reached the store, not what the converter's own disk object may
    // still hold in memory.
    auto fresh = MakeDisk("fresh");
    const std::map<std::string, std::string> expected{{"/docs/", ""},
                                                      {"/docs/a.txt", "alpha"},
                                                      {"/docs/sub/", ""},
                                                      {"/docs/sub/b.bin", std::string(3000, 'b')},
                                                      {"/top", ""}};
    EXPECT_EQ(Tree(*fresh), expected);
    EXPECT_STREQ(Entry(*fresh, "/docs/a.txt")->GetAttribute("mode"), "33188");
    EXPECT_STREQ(Entry(*fresh, "/docs")->GetAttribute("wattr"), "16");
    // No content passed through this machine: the source was only asked for headers.
    EXPECT_EQ(SourceCalls("GET"), 0u);
    // One HEAD for each of the three files, none for the directories.
    EXPECT_EQ(SourceCalls("HEAD"), 3u);
    EXPECT_TRUE(converterClock->Sleeps().empty());
}

TEST_F(KelvorDiskConverterTest, ASecondRunSkipsWhatTheFirstCopied) {
    source.AddDirectory("/d");
    source.AddFile("/d/a", "a");
    source.AddFile("/b", "b");
    converter.Convert(2);
    // Drops the first run's requests, so that Changes() below shows what the second run alone
    // wrote.
    store.ClearLog();
    converter.Init(&source, &Disk());
    converter.Convert(2);
    EXPECT_TRUE(converter.IsCompleted());
    // Skipped files count as done. The result is 2 and not 4, so the counts start afresh with the
    // new run.
    EXPECT_EQ(converter.GetFilesDone(), 2);
    EXPECT_TRUE(Changes().empty());
}

TEST_F(KelvorDiskConverterTest, AFileGoneAtItsFirst404IsGivenUpAndTheWalkGoesOn) {
    // Listed but without an object, so the HEAD of its legacy name finds nothing.
    source.AddFile("/gone", "lost", CStr(), false);
    source.AddFile("/kept", "kept");
    converter.Convert(2);

    EXPECT_TRUE(converter.IsCompleted());
    // A file given up counts as done and as failed, so done still reaches the total.
    EXPECT_EQ(converter.GetFilesDone(), 2);
    EXPECT_EQ(converter.GetFilesFailed(), 1);
    EXPECT_TRUE(converterClock->Sleeps().empty());
    // One HEAD per file: a missing object is final and is not tried again, unlike the dropped
    // connections of the next test.
    EXPECT_EQ(SourceCalls("HEAD"), 2u);
    EXPECT_EQ(Tree(*MakeDisk("fresh")), (std::map<std::string, std::string>{{"/kept", "kept"}}));
    EXPECT_EQ(Texts(), std::vector<std::string>{"Source file not found during conversion: /gone"});
}

// One attempt plus at most ten retries, with a sleep of n seconds before retry n. Ten failures are
// just survived by the eleventh attempt; with eleven that attempt fails too and the file is given
// up without a further sleep.
TEST_F(KelvorDiskConverterTest, FailingImportsAreRetriedWithGrowingSleepsAndGivenUpAfterTen) {
    struct Case {
        int failures;
        bool imported;
        std::vector<int64_t> sleeps;
    };
    const Case cases[] = {
        {2, true, {1000, 2000}},
        {10, true, {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000}},
        {11, false, {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failures);
        const std::string path = "/f" + std::to_string(c.failures);
        // The files of earlier rounds stay in the source, but they are already on the disk and
        // skipped without a HEAD, so the scripted failures all hit the new file.
        source.AddFile(path, "data");
        converterClock->ClearSleeps();
        sourceStore.ClearLog();
        FailSourceHeads(c.failures);
        converter.Init(&source, &Disk());
        converter.Convert(1);

        EXPECT_EQ(converterClock->Sleeps(), c.sleeps);
        // A file given up is counted and does not throw, so the run still completes.
        EXPECT_EQ(converter.GetFilesFailed(), c.imported ? 0 : 1);
        EXPECT_TRUE(converter.IsCompleted());
        // Attempts, not retries: 2 failures give 3 HEADs, 10 give 11, and 11 give 11 as well
        // because the retries run out.
        EXPECT_EQ(SourceCalls("HEAD"), size_t(std::min(c.failures, 10) + 1));
        EXPECT_EQ(Entry(Disk(), path.c_str()) != nullptr, c.imported);
    }
    const std::vector<std::string> texts = Texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "Failed to import file: /f11 (1.f11.file)");
    // The reports of all three rounds add up in order, so the first is the first retry of "/f2"
    // and the last the giving up of "/f11".
    EXPECT_EQ(texts.front(), "Retry import file: /f2 (1.f2.file)");
}

// Each byte that is not part of valid UTF-8 becomes an underscore. Children of a renamed directory
// land below its new name, while the source is still asked under the old one.
TEST_F(KelvorDiskConverterTest, InvalidUtf8NamesAreRenamedAndTheirChildrenFollow) {
    source.AddDirectory("/d\xff", Attributes("wattr", "2"));
    source.AddFile("/d\xff/x.txt", "x");
    source.AddDirectory("/d\xff/sub\xfe");
    source.AddFile("/d\xff/sub\xfe/y", "y");
    // The first \xc3 and \xa9 form one valid character and stay; the last \xc3 begins a sequence
    // that never ends and becomes "_".
    source.AddFile("/Caf\xc3\xa9\xc3", "valid characters stay");
    converter.Convert(3);

    EXPECT_TRUE(converter.IsCompleted());
    EXPECT_EQ(converter.GetFilesFailed(), 0);
    auto fresh = MakeDisk("fresh");
    const std::map<std::string, std::string> expected{{"/Caf\xc3\xa9_", "valid characters stay"},
                                                      {"/d_/", ""},
                                                      {"/d_/sub_/", ""},
                                                      {"/d_/sub_/y", "y"},
                                                      {"/d_/x.txt", "x"}};
    EXPECT_EQ(Tree(*fresh), expected);
    EXPECT_STREQ(Entry(*fresh, "/d_")->GetAttribute("wattr"), "2");
    // The source was read under the old names.
    EXPECT_EQ(source.listings, (std::vector<std::string>{"", "/d\xff", "/d\xff/sub\xfe"}));
    const auto all = reports.Reports();
    // Three names were changed: two directories and one file. "x.txt" and "y" only moved with
    // their parents and are not reported.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].text, "Renamed invalid filename: /d\xff");
    EXPECT_EQ(all[0].code, xInvalidFilename);
    EXPECT_EQ(all[0].type, etWarning);
}

// A valid name keeps its place even when the renamed one is listed before it; of two names that
// become the same, the first listed wins. What loses is skipped and counted as failed.
TEST_F(KelvorDiskConverterTest, ARenamedNameThatIsTakenCountsAsFailedSoTheOldDiskIsKept) {
    source.AddFile(
        "/a\xff"
        "b",
        "renamed first in the listing");
    // Owns "/a_b" although the renamed "/a\xffb" comes first in the listing.
    source.AddFile("/a_b", "the original");
    source.AddFile("/x\xfe", "first renamed");
    source.AddFile("/x\xff", "second renamed");
    // Becomes "/d_", which a real directory below already holds. The two are not merged, so the
    // whole subtree is left out.
    source.AddDirectory("/d\xff");
    source.AddFile("/d\xff/one", "1");
    source.AddDirectory("/d\xff/deeper");
    source.AddFile("/d\xff/deeper/two", "2");
    source.AddDirectory("/d_");
    source.AddFile("/d_/own", "own");
    converter.Convert(7);

    EXPECT_TRUE(converter.IsCompleted());
    // All seven files count as done, the four failed ones included: "/a\xffb", "/x\xff" and the
    // two files below "/d\xff", at any depth.
    EXPECT_EQ(converter.GetFilesDone(), 7);
    EXPECT_EQ(converter.GetFilesFailed(), 4);
    const std::map<std::string, std::string> expected{
        {"/a_b", "the original"}, {"/d_/", ""}, {"/d_/own", "own"}, {"/x_", "first renamed"}};
    EXPECT_EQ(Tree(*MakeDisk("fresh")), expected);
    const std::vector<std::string> texts = Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "Not converted, renamed path already taken: /a\xff"
                        "b (/a_b)"),
              texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Not converted, renamed path already taken: /x\xff (/x_)"),
              texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Not converted, renamed path already taken: /d\xff (/d_)"),
              texts.end());
}

// Unlike a single file, a listing or a directory that still fails after ten retries ends the
// conversion: the exception leaves Convert and IsCompleted stays false.
TEST_F(KelvorDiskConverterTest, ListingAndDirectoryFailuresPassOnAfterTenRetries) {
    struct Case {
        int failures;
        bool passesOn;
    };
    for (const Case c : {Case{10, false}, Case{11, true}}) {
        SCOPED_TRACE(c.failures);
        // A new source for each round, so Init has to be called again before Convert to replace
        // the previous one.
        FakeLegacySource tree(sourceStore);
        tree.AddFile("/a", "a");
        tree.listingFailures = c.failures;
        converter.Init(&tree, &Disk());
        const CaughtKDException thrown = ThrownBy([&] { converter.Convert(1); });
        // Code 0 stands for no exception.
        EXPECT_EQ(thrown.code, c.passesOn ? xConnectFailed : 0);
        EXPECT_EQ(converter.IsCompleted(), !c.passesOn);
        EXPECT_EQ(tree.listings.size(), size_t(std::min(c.failures, 10) + 1));
    }
    for (const Case c : {Case{10, false}, Case{11, true}}) {
        SCOPED_TRACE(c.failures);
        const std::string path = "/dir" + std::to_string(c.failures);
        FakeLegacySource tree(sourceStore);
        tree.AddDirectory(path);
        // This time the target store fails: creating the directory needs a PUT there. The tree
        // holds no file, hence the total of 0.
        auto left = std::make_shared<std::atomic<int>>(c.failures);
        store.SetHook([left](const MemoryStorageRequest::Call& call) {
            if (call.verb == "PUT" && left->fetch_sub(1) > 0) KD_THROW(xSendDisconnected, "cut: %s", call.name.c_str());
        });
        converter.Init(&tree, &Disk());
        const CaughtKDException thrown = ThrownBy([&] { converter.Convert(0); });
        // Removed before the result is read, so the cuts are confined to the conversion.
        store.SetHook(nullptr);
        EXPECT_EQ(thrown.code, c.passesOn ? xSendDisconnected : 0);
        EXPECT_EQ(Entry(*MakeDisk("fresh" + std::to_string(c.failures)), path.c_str()) != nullptr, !c.passesOn);
    }
}

TEST_F(KelvorDiskConverterTest, AbortStopsTheWalkBeforeItsNextEntry) {
    for (const char* path : {"/1", "/2", "/3"}) source.AddFile(path, path);
    // Aborts from inside the copy of the second file. That file is still finished and counted, and
    // the walk stops before "/3".
    sourceStore.SetHook([this](const MemoryStorageRequest::Call& call) {
        if (call.verb == "HEAD" && call.name == "1.2.file") converter.Abort();
    });
    converter.Convert(3);
    EXPECT_FALSE(converter.IsCompleted());
    EXPECT_TRUE(converter.IsAborted());
    EXPECT_EQ(source.cancels, std::vector<int>{-1});
    EXPECT_EQ(converter.GetFilesDone(), 2);
    EXPECT_EQ(Entry(Disk(), "/3"), nullptr);
}

// Offline: the converter waits on its own clock, the online check's thread on
// another; both block until moved, so only the abort can end the wait.
TEST_F(KelvorDiskConverterTest, AbortWhileOfflineReturnsAtOnceWithTheLastFailure) {
    auto offlineClock = std::make_shared<KDFakeClock>();
    auto offlineScript = std::make_shared<HostScript>(*offlineClock);
    // Each host call is answered with 503, so the check does not find the machine online.
    offlineScript->SetFallback([](const HostCall&) { return HostReply::Answer(503, "down"); });
    KelvorOnlineCheck offline(offlineScript->MakeHost(offlineScript), offlineClock);
    auto waitClock = std::make_shared<KDFakeClock>();
    KelvorDiskConverter waiting(waitClock, &offline);
    source.AddFile("/a", "a");
    // A single failure is enough to send the converter into its wait for the connection.
    source.listingFailures = 1;
    waiting.Init(&source, &Disk());

    // Written by the task's thread and read after join, so it needs no lock.
    CaughtKDException thrown;
    std::thread task([&] { thrown = ThrownBy([&] { waiting.Convert(1); }); });
    // Makes sure the converter is really inside its wait; an abort sent earlier would test another
    // path.
    ASSERT_TRUE(waitClock->WaitForSleepers(1));
    waiting.Abort();
    task.join();
    // The caller gets the failure that led to the wait, not an abort error.
    EXPECT_EQ(thrown.code, xConnectFailed);
    // The failed listing was that of the root, whose path is empty, so nothing follows the colon.
    EXPECT_EQ(thrown.message, "Listing failed: ");
    EXPECT_FALSE(waiting.IsCompleted());
    EXPECT_EQ(source.cancels, std::vector<int>{-1});
    // One poll was begun and none after it: the abort ended the wait without the clock being
    // moved.
    EXPECT_EQ(waitClock->Sleeps(), std::vector<int64_t>{KelvorDiskConverter::OnlinePollMs});
    // Once aborted, a further wait reports false instead of blocking.
    EXPECT_FALSE(waiting.WaitForOnline(false));
}

}  // namespace
