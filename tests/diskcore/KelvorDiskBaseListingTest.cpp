// Entries, listings and change notices of the disk base.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "tests/diskcore/DiskBaseFixture.h"
#include "tests/support/KDTestCrypto.h"

namespace {

using ListingTest = DiskBaseFixture;

// Neither path costs a request: the root's entry is made on the spot, dated with the clock's
// current time, and the zero count at the end shows that no listing was fetched for it.
TEST_F(ListingTest, TheRootIsADirectoryAndAPathWithoutSlashIsNothing) {
    std::unique_ptr<DirectoryEntry> root(Disk().GetDirectoryEntry(""));
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->isDirectory);
    EXPECT_STREQ(root->path, "");
    EXPECT_EQ(root->size, 0);
    EXPECT_EQ(root->modifiedTime, int64_t(clock->WallTime()));
    // The two look-ups answer a name without a slash differently: GetDirectoryEntry returns null,
    // while PathExists throws xInvalidFilename instead of answering false.
    EXPECT_EQ(std::unique_ptr<DirectoryEntry>(Disk().GetDirectoryEntry("x")), nullptr);
    EXPECT_TRUE(Disk().PathExists(""));
    EXPECT_EQ(ThrownBy([&] { Disk().PathExists("x"); }).code, xInvalidFilename);
    EXPECT_EQ(Requests(), 0u);
}

TEST_F(ListingTest, EntriesComeFromTheListingOnceAndCarryTagAndAttributes) {
    CStr attributes;
    attributes.SetKV("mtime", "1234");
    CStr encoded;
    // The object goes straight into the store, so the disk can learn its size, tag and attributes
    // only from what the store answers. The 1234 checked below has to survive encoding here and
    // decoding by the disk.
    store.PutObject("docs/a.txt", "alpha",
                    std::string(TestFormatDisk::AttributesHeader) + attributes.GetEncodedKVPairs(encoded) + "\r\n");
    store.PutObject("docs/sub/b.txt", "beta");
    std::unique_ptr<DirectoryEntry> file(Disk().GetDirectoryEntry("/docs/a.txt"));
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->isDirectory);
    EXPECT_EQ(file->size, 5);
    EXPECT_EQ(std::string(file->marker), KDTestCrypto::Md5Hex("alpha"));
    EXPECT_EQ(file->GetLocalModifiedTime(0), 1234);
    std::unique_ptr<DirectoryEntry> sub(Disk().GetDirectoryEntry("/docs/sub"));
    ASSERT_TRUE(sub);
    EXPECT_TRUE(sub->isDirectory);
    EXPECT_TRUE(Disk().PathExists("/docs"));

    // The look-ups above have filled the cache. Clearing the log makes the zero below count just
    // the two that follow, and the first of them shows that a missing name is also answered from
    // the cached listing.
    store.ClearLog();
    EXPECT_EQ(std::unique_ptr<DirectoryEntry>(Disk().GetDirectoryEntry("/docs/none")), nullptr);
    EXPECT_TRUE(Disk().PathExists("/docs/a.txt"));
    EXPECT_EQ(Requests(), 0u) << "the listing is cached";
    EXPECT_TRUE(Logged().empty()) << "look-ups are never logged";
}

TEST_F(ListingTest, ListingFailuresPassOnWithoutALogLine) {
    // Builds the disk before a failure is armed, so that the failure meets the listing and not
    // something done during set-up.
    Disk();
    store.FailRequest(1, false, 500);
    // The caller owns the returned listing, so the delete frees it should the call return instead
    // of throwing.
    EXPECT_EQ(ThrownBy([&] { delete Disk().GetDirectoryListing("/any", nullptr); }).httpStatus, 500);
    // Status 0 with a code plays a connection that broke without an HTTP answer, which is why the
    // code is checked here and not the status.
    store.FailRequest(1, false, 0, xRecvDisconnected);
    EXPECT_EQ(ThrownBy([&] { delete Disk().GetDirectoryEntry("/other/x"); }).code, xRecvDisconnected);
    EXPECT_TRUE(Logged().empty());
}

// Records what each delivery looked like.
struct Recorder : IObserver<FileChangeEvent, int> {
    // One delivery as plain values. The pointer is there for comparing addresses and is not
    // followed.
    struct Seen {
        int observer;
        const FileChangeEvent* pointer;
        std::string path, sourcePath;
        int entity, operation, source;
        std::thread::id thread;
    };
    Recorder(int id, std::vector<Seen>& log) : id(id), log(log) {}
    // The observer owns the event it is handed and has to free it; here the vector of unique
    // pointers does so.
    void OnEvent(int, FileChangeEvent* event) override {
        log.push_back({id, event, event->path.GetString(), event->sourcePath.GetString(), event->entity,
                       event->operation, event->source, std::this_thread::get_id()});
        kept.emplace_back(event);  // kept, so no two deliveries can share an address
    }
    int id;
    std::vector<std::unique_ptr<FileChangeEvent>> kept;
    // Shared by the recorders of a test, so the order of its entries is the order of delivery
    // across observers. It must outlive them.
    std::vector<Seen>& log;
};

// Two notices to two observers give the observer order 1, 2, 1, 2: a notice reaches both, in the
// order they registered, before the next one starts.
TEST_F(ListingTest, NoticesReachEachObserverWithItsOwnCopyInOrderOnTheCallingThread) {
    std::vector<Recorder::Seen> log;
    Recorder first(1, log), second(2, log);
    Disk().AddObserver(&first, 0);
    Disk().AddObserver(&second, 0);
    Disk().NotifyObservers("/made", fseFolder, fsoCreated);
    // This overload takes the new path first and the old one second. The shorter form above leaves
    // sourcePath empty.
    Disk().NotifyObservers("/to", "/from", fseFile, fsoMoved);
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].observer, 1);
    EXPECT_EQ(log[1].observer, 2);
    EXPECT_EQ(log[2].observer, 1);
    EXPECT_EQ(log[3].observer, 2);
    EXPECT_EQ(log[0].path, "/made");
    EXPECT_EQ(log[0].sourcePath, "");
    EXPECT_EQ(log[0].entity, fseFolder);
    EXPECT_EQ(log[0].operation, fsoCreated);
    EXPECT_EQ(log[3].path, "/to");
    EXPECT_EQ(log[3].sourcePath, "/from");
    EXPECT_EQ(log[3].operation, fsoMoved);
    for (const auto& seen : log) {
        EXPECT_EQ(seen.source, fcsThisDisk);
        EXPECT_EQ(seen.thread, std::this_thread::get_id());
    }
    EXPECT_NE(log[0].pointer, log[1].pointer) << "each observer has its own copy";
    // The recorders are locals of this test, so they must be off the disk's list before they go
    // out of scope.
    Disk().RemoveObserver(&first);
    Disk().RemoveObserver(&second);
}

// Blocks inside its first notice until released.
struct Gate : IObserver<FileChangeEvent, int> {
    void OnEvent(int, FileChangeEvent* event) override {
        delete event;
        std::unique_lock<std::mutex> lock(m);
        inside = true;
        changed.notify_all();
        // Waiting gives up the mutex, which lets the test thread see inside and set released. The
        // predicate also lets a notice through at once when released is already set.
        changed.wait(lock, [&] { return released; });
    }
    std::mutex m;
    std::condition_variable changed;
    bool inside = false, released = false;
};

TEST_F(ListingTest, RegisteringWhileANoticeIsDeliveredWaitsForIt) {
    Gate gate;
    std::vector<Recorder::Seen> log;
    Recorder late(3, log);
    Disk().AddObserver(&gate, 0);
    std::thread notifier([&] { Disk().NotifyObservers("/p", fseFile, fsoModified); });
    {
        std::unique_lock<std::mutex> lock(gate.m);
        // Holds the test until the delivery is certainly under way; otherwise the late observer
        // could be registered before the notice starts and receive it.
        gate.changed.wait(lock, [&] { return gate.inside; });
    }
    std::atomic<bool> registered{false};
    std::thread registrar([&] {
        Disk().AddObserver(&late, 0);
        registered = true;
    });
    EXPECT_FALSE(registered.load()) << "the registration waits for the notice";
    {
        std::lock_guard<std::mutex> lock(gate.m);
        // Set under the gate's mutex, so the waiting delivery cannot check the flag and fall
        // asleep between the change and the notification.
        gate.released = true;
        gate.changed.notify_all();
    }
    // Both threads must have ended before the log, which has no lock of its own, is read and
    // before the observers are removed.
    notifier.join();
    registrar.join();
    EXPECT_TRUE(registered.load());
    EXPECT_TRUE(log.empty()) << "the notice in flight does not reach the late observer";
    Disk().RemoveObserver(&gate);
    Disk().RemoveObserver(&late);
}

}  // namespace
