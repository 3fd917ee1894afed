// Handles of one path share one local copy: what one writes the others read,
// a change by name reaches the copy, an unlinked file is never uploaded, and
// changes by name wait for an upload in progress.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "localaccess/FuseHandlers.h"
#include "localaccess/FuseOpenFiles.h"
#include "tests/localaccess/FuseTestSupport.h"

namespace {

using namespace std::chrono_literals;

// Drives the FUSE handlers without a kernel mount and checks how several handles of one file
// behave against an in-memory disk. Written bytes go into a shared local copy and reach the disk
// at a flush or release, so the tests compare what a handle reads, what a lookup by name reports
// and what the disk stores. The helpers split a close into its flush and its release, which lets a
// test put a write, rename or reopen between them. Later tests block an upload through HeldUpload
// and run competing calls with RunOnThread.
class FuseSharedOpenFileTest : public FuseOpenFileTest {
protected:
    int Flush(const char* path, int handle) {
        struct fuse_file_info info {};
        info.fh = uint64_t(handle);
        return FuseFlush(path, &info);
    }
    int Release(const char* path, int handle) {
        struct fuse_file_info info {};
        info.fh = uint64_t(handle);
        return FuseRelease(path, &info);
    }
    int Ftruncate(const char* path, int handle, off_t size) {
        struct fuse_file_info info {};
        info.fh = uint64_t(handle);
        return FuseFtruncate(path, size, &info);
    }
    // Answers the size, or the negative handler result in its place. Sizes are not negative, so
    // one comparison can test for a length such as 6571 or for -ENOENT.
    off_t SizeByName(const char* path) {
        struct stat st {};
        const int result = FuseGetattr(path, &st);
        return result == 0 ? st.st_size : result;
    }
};

TEST_F(FuseSharedOpenFileTest, TwoHandlesOfOneFileShareOneCopy) {
    disk_.AddFile("/f", "0123456789");
    const int a = Open("/f", O_RDWR);
    const int b = Open("/f", O_RDWR);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(disk_.CallCount(DiskCall::ReadFile), 1);  // the second open downloads nothing
    ASSERT_EQ(Write("/f", a, "AA", 0), 2);
    EXPECT_EQ(Read("/f", b), "AA23456789");  // at once, before any close
    ASSERT_EQ(Write("/f", b, "BB", 8), 2);
    EXPECT_EQ(Read("/f", a), "AA234567BB");
    EXPECT_EQ(Close("/f", b), 0);
    EXPECT_EQ(Close("/f", a), 0);
    EXPECT_EQ(disk_.FileData("/f"), "AA234567BB");
    EXPECT_EQ(mount_.filesByHandle.Count(), 0);
    EXPECT_EQ(mount_.filesByPath.Count(), 0);
}

TEST_F(FuseSharedOpenFileTest, AReaderOfAFileSoFarOnlyOpenSeesTheWritersBytes) {
    const int writer = Create("/draft", 0644);
    ASSERT_EQ(Write("/draft", writer, "not yet closed"), 14);
    // Forgets the calls made by Create and Write, so the zero below covers just the reader's open
    // and read: both must be served from the writer's copy.
    disk_.ClearCallLog();
    const int reader = Open("/draft", O_RDONLY);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(Read("/draft", reader), "not yet closed");
    EXPECT_EQ(disk_.CallCount(DiskCall::Any), 0);
    EXPECT_EQ(Close("/draft", reader), 0);  // the reader's close uploads the shared copy
    EXPECT_EQ(disk_.FileData("/draft"), "not yet closed");
    // The upload made by the reader's close must not end the writer's use of the copy. Offset 14
    // is the length of the first text, so these 13 bytes are appended and need another upload.
    ASSERT_EQ(Write("/draft", writer, " - now closed", 14), 13);
    EXPECT_EQ(Close("/draft", writer), 0);
    EXPECT_EQ(disk_.FileData("/draft"), "not yet closed - now closed");
}

TEST_F(FuseSharedOpenFileTest, AReadOnlyOpenBesideAWriterKeepsTheWritersChanges) {
    disk_.AddFile("/f", "old");
    const int reader = Open("/f", O_RDONLY);
    const int writer = Open("/f", O_WRONLY);
    ASSERT_EQ(Write("/f", writer, "new"), 3);
    EXPECT_EQ(Read("/f", reader), "new");
    EXPECT_EQ(Release("/f", writer), 0);  // a flush-less release: the reader still holds the copy
    EXPECT_EQ(disk_.FileData("/f"), "old");
    EXPECT_EQ(Close("/f", reader), 0);  // the last close uploads what the writer left
    EXPECT_EQ(disk_.FileData("/f"), "new");
}

// Pages written through a mapping reach the mount after close's flush, before the release.
TEST_F(FuseSharedOpenFileTest, AWriteBetweenTheFlushAndTheReleaseIsUploaded) {
    const int h = Create("/mapped", 0644);
    ASSERT_EQ(Write("/mapped", h, "flushed"), 7);
    ASSERT_EQ(Flush("/mapped", h), 0);
    // The flush has already uploaded the first text, so this write must mark the copy changed
    // again for the release to upload it. PAGE covers four of the seven bytes and leaves hed.
    ASSERT_EQ(Write("/mapped", h, "PAGE", 0), 4);
    EXPECT_EQ(Release("/mapped", h), 0);
    EXPECT_EQ(disk_.FileData("/mapped"), "PAGEhed");
}

TEST_F(FuseSharedOpenFileTest, TruncateByNameWhileAWriterHoldsTheFile) {
    disk_.AddFile("/f", "0123456789");
    const int h = Open("/f", O_RDWR);
    ASSERT_EQ(Close("/f", Open("/f", O_RDONLY)), 0);
    // The cut has to reach the copy that h writes to. Were only the stored file cut, the next five
    // bytes would land over the old ten and the close would upload hello56789.
    ASSERT_EQ(FuseTruncate("/f", 0), 0);
    ASSERT_EQ(Write("/f", h, "hello", 0), 5);
    EXPECT_EQ(Close("/f", h), 0);
    EXPECT_EQ(disk_.FileData("/f"), "hello");
}

TEST_F(FuseSharedOpenFileTest, TruncateByNameOfAFileOnlyReadersHoldReachesTheirCopy) {
    disk_.AddFile("/f", "0123456789");
    const int reader = Open("/f", O_RDONLY);
    ASSERT_EQ(FuseTruncate("/f", 4), 0);
    // No handle has written, so the cut cannot be left to a later close: the disk must hold the
    // four bytes when the call returns.
    EXPECT_EQ(disk_.FileData("/f"), "0123");
    EXPECT_EQ(Read("/f", reader), "0123");
    EXPECT_EQ(Close("/f", reader), 0);
    EXPECT_EQ(disk_.FileData("/f"), "0123");
}

// The kernel sends a release after close has returned: a reopen can come first.
TEST_F(FuseSharedOpenFileTest, AReopenBeforeTheLateReleaseWritesTheSameCopy) {
    disk_.AddFile("/f", "");
    const int first = Open("/f", O_RDWR);
    ASSERT_EQ(Write("/f", first, "abc"), 3);
    ASSERT_EQ(Flush("/f", first), 0);
    ASSERT_EQ(FuseRename("/f", "/g"), 0);
    const int second = Open("/g", O_RDWR);
    ASSERT_GE(second, 0);
    const std::string data(6047, 'x');
    // 524 plus 6047 gives the 6571 expected below. The write begins past the three bytes present,
    // so the size follows from where the write ends, not from the amount of data.
    ASSERT_EQ(Write("/g", second, data, 524), 6047);
    EXPECT_EQ(SizeByName("/g"), 6571);
    EXPECT_EQ(Release("/g", first), 0);
    EXPECT_EQ(SizeByName("/g"), 6571);
    EXPECT_EQ(Close("/g", second), 0);
    EXPECT_EQ(disk_.FileData("/g").value_or("").size(), 6571u);
}

TEST_F(FuseSharedOpenFileTest, UnlinkWhileOpenTakesTheNameAtOnceAndUploadsNothing) {
    struct Case {
        const char* path;
        bool stored;  // the file was on the disk before it was opened
    };
    for (const Case& c : {Case{"/made-while-open", false}, Case{"/stored-before", true}}) {
        SCOPED_TRACE(c.path);
        if (c.stored) disk_.AddFile(c.path, "stored");
        const int h = c.stored ? Open(c.path, O_RDWR) : Create(c.path, 0644);
        ASSERT_GE(h, 0);
        ASSERT_EQ(Write(c.path, h, "first"), 5);
        ASSERT_EQ(FuseUnlink(c.path), 0);
        EXPECT_EQ(SizeByName(c.path), -ENOENT);
        EXPECT_EQ(Open(c.path, O_RDONLY), -ENOENT);
        // The handle must go on working without a name. For the stored file the first write turned
        // stored into firstd, and the d at offset 5 is overwritten here, so both cases read the
        // same 14 bytes.
        ASSERT_EQ(Write(c.path, h, " and more", 5), 9);
        EXPECT_EQ(Read(c.path, h), c.stored ? "first and more" : "first and more");
        // A new file of the name is another file.
        const int other = Create(c.path, 0644);
        ASSERT_GE(other, 0);
        EXPECT_NE(other, h);
        EXPECT_EQ(Read(c.path, other), "");
        EXPECT_EQ(Close(c.path, other), 0);
        // No path is passed, so the handlers have to find the file by its handle alone.
        EXPECT_EQ(Close(nullptr, h), 0);
        // The old handle's bytes must not be uploaded under a name that now belongs to the new
        // file, which was closed empty.
        EXPECT_EQ(disk_.FileData(c.path), "");
        ASSERT_EQ(FuseUnlink(c.path), 0);
        EXPECT_FALSE(disk_.Exists(c.path));
        EXPECT_EQ(mount_.filesByHandle.Count(), 0);
    }
}

TEST_F(FuseSharedOpenFileTest, AFolderHoldingAFileOnlyOpenIsNotEmptyUntilItIsUnlinked) {
    ASSERT_EQ(FuseMkdir("/dir", 0755), 0);
    const int h = Create("/dir/new", 0644);
    ASSERT_EQ(Write("/dir/new", h, "x"), 1);
    // The check for an empty folder has to count files that are so far only open, not just those
    // on the disk.
    EXPECT_EQ(FuseRmdir("/dir"), -ENOTEMPTY);
    ASSERT_EQ(FuseMkdir("/full", 0755), 0);
    EXPECT_EQ(FuseRename("/full", "/dir"), -ENOTEMPTY);
    ASSERT_EQ(FuseUnlink("/dir/new"), 0);
    EXPECT_EQ(FuseRmdir("/dir"), 0);
    EXPECT_EQ(Close(nullptr, h), 0);
    EXPECT_EQ(disk_.Paths(), std::vector<std::string>{"/full"});
}

TEST_F(FuseSharedOpenFileTest, ReleaseOfAnUnlinkedFileWithItsNameStillPassedUploadsNothing) {
    disk_.AddFile("/f", "stored");
    const int h = Open("/f", O_RDWR);
    ASSERT_EQ(Write("/f", h, "changed"), 7);
    ASSERT_EQ(FuseUnlink("/f"), 0);
    EXPECT_EQ(Close("/f", h), 0);  // some kernels still name it
    EXPECT_FALSE(disk_.Exists("/f"));
    EXPECT_EQ(disk_.CallCount(DiskCall::WriteFile), 0);
}

// A flush whose upload is held inside the disk until let go. The hook owns
// its state: a thread woken by the release may still be inside it after the
// holder is gone.
class HeldUpload {
public:
    explicit HeldUpload(MemoryDisk& disk) : disk_(disk), state_(std::make_shared<State>()) {
        disk_.SetHook([state = state_](DiskCall call, const std::string&) {
            // Other disk calls pass. WriteFile blocks on the thread that made the call, so that
            // thread keeps whatever it holds during an upload.
            if (call != DiskCall::WriteFile) return;
            std::unique_lock<std::mutex> lock(state->mutex);
            state->entered = true;
            state->changed.notify_all();
            state->changed.wait(lock, [&state] { return state->released; });
        });
    }
    ~HeldUpload() {
        // The hook may still be running in the blocked thread, and SetHook has to return all the
        // same, as only the Release after it wakes that thread.
        disk_.SetHook(nullptr);
        Release();
    }
    // Gives up after 10 seconds and returns false, so an upload that never starts fails the test
    // instead of hanging it.
    bool WaitUntilEntered() {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->changed.wait_for(lock, 10s, [this] { return state_->entered; });
    }
    void Release() {
        const std::lock_guard<std::mutex> lock(state_->mutex);
        // Set under the mutex, so a waiter cannot check the flag and then sleep through the
        // notify. It stays true, so a further upload that meets the hook passes without waiting.
        state_->released = true;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
    };
    MemoryDisk& disk_;
    std::shared_ptr<State> state_;
};

// Runs body on a thread with the mount's caller installed.
std::future<int> RunOnThread(_FuseMount* mount, std::function<int()> body) {
    // The fixture installs a caller for the test thread alone, so a new thread needs its own.
    // Destroying the last future of a std::async task waits for the task to end.
    return std::async(std::launch::async, [mount, body = std::move(body)] {
        ScopedFuseCaller caller(mount);
        return body();
    });
}

TEST_F(FuseSharedOpenFileTest, ChangesByNameWaitForAnUploadInProgress) {
    struct Case {
        const char* path;  // of the open file
        std::function<int()> change;
        const char* after;  // its name once the file is closed, or null when removed
        std::string data;   // stored under after
    };
    const Case cases[] = {
        {"/unlink", [] { return FuseUnlink("/unlink"); }, nullptr, ""},
        {"/rename", [] { return FuseRename("/rename", "/renamed"); }, "/renamed", "uploaded"},
        {"/truncate", [] { return FuseTruncate("/truncate", 2); }, "/truncate", "up"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const int h = Create(c.path, 0644);
        ASSERT_EQ(Write(c.path, h, "uploaded"), 8);
        // Declared outside the block so that they outlive held. If an assertion leaves the block
        // early, held goes first and releases the upload; the futures, whose destructors wait for
        // their threads, can then finish. In the opposite order the test would hang.
        std::future<int> flushed;
        std::future<int> changed;
        {
            HeldUpload held(disk_);
            flushed = RunOnThread(&mount_, [&] { return Flush(c.path, h); });
            ASSERT_TRUE(held.WaitUntilEntered());
            changed = RunOnThread(&mount_, c.change);
            // Reads of the copy go on meanwhile; the change waits.
            EXPECT_EQ(Read(c.path, h), "uploaded");
            // A timeout is the wanted result: a change that did not wait would normally be done
            // within 200 ms.
            EXPECT_EQ(changed.wait_for(200ms), std::future_status::timeout);
        }
        ASSERT_EQ(flushed.wait_for(10s), std::future_status::ready);
        ASSERT_EQ(changed.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(flushed.get(), 0);
        EXPECT_EQ(changed.get(), 0);
        EXPECT_EQ(Close(c.after, h), 0);
        // Truncate keeps its name, so absence is checked for unlink and rename alone. The null of
        // unlink is compared as an empty text, which no path here equals.
        if (strcmp(c.path, c.after ? c.after : "") != 0) {
            EXPECT_FALSE(disk_.Exists(c.path));
        }
        if (c.after) {
            EXPECT_EQ(disk_.FileData(c.after), c.data);
        }
    }
}

TEST_F(FuseSharedOpenFileTest, AWriteDuringAnUploadLeavesTheFileToUploadAgain) {
    const int h = Create("/f", 0644);
    ASSERT_EQ(Write("/f", h, "first"), 5);
    std::future<int> flushed;
    {
        HeldUpload held(disk_);
        flushed = RunOnThread(&mount_, [&] { return Flush("/f", h); });
        ASSERT_TRUE(held.WaitUntilEntered());
        // Runs on the thread that will release the upload, so a write that waited for the upload
        // to end would hang here.
        ASSERT_EQ(Write("/f", h, "later", 5), 5);
    }
    ASSERT_EQ(flushed.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(flushed.get(), 0);
    // The finished upload must not have marked the copy unchanged, since the write came after it
    // began. The release then uploads all ten bytes.
    EXPECT_EQ(Release("/f", h), 0);
    EXPECT_EQ(disk_.FileData("/f"), "firstlater");
}

TEST_F(FuseSharedOpenFileTest, ManyHandlesOnManyThreadsNeverDeadlock) {
    constexpr int kThreads = 8;
    constexpr int kHandlesEach = 8;
    constexpr size_t kRegion = 512;
    // One region of 512 bytes for each thread, 4096 in all. A thread writes only its own region,
    // so the final content does not depend on how the threads interleave.
    disk_.AddFile("/shared", std::string(kThreads * kRegion, '.'));
    std::vector<std::string> last(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    std::promise<void> done;
    std::atomic<int> running{kThreads};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ScopedFuseCaller caller(&mount_);
            std::mt19937 gen{unsigned(t)};
            std::vector<int> handles;
            for (int i = 0; i < kHandlesEach; ++i) handles.push_back(Open("/shared", O_RDWR));
            for (int round = 0; round < 200; ++round) {
                const int h = handles[gen() % handles.size()];
                const std::string data(kRegion, char('a' + (t + round) % 26));
                // Both 3 and 4 fall to the default, so about two rounds in five write.
                switch (gen() % 5) {
                    case 0:  // grows or keeps the size: no thread's bytes are cut
                        if (Ftruncate("/shared", h, off_t(kThreads * kRegion)) != 0) ++failures;
                        break;
                    case 1:
                        if (FuseTruncate("/shared", off_t(kThreads * kRegion)) != 0) ++failures;
                        break;
                    case 2:
                        if (Flush("/shared", h) != 0) ++failures;
                        break;
                    default:
                        if (Write("/shared", h, data, off_t(t * kRegion)) != int(kRegion)) ++failures;
                        last[size_t(t)] = data;
                        break;
                }
            }
            for (int h : handles)
                if (Close("/shared", h) != 0) ++failures;
            // The thread that brings the count to zero sets the promise, so it is set once, after
            // every thread has closed its handles.
            if (--running == 0) done.set_value();
        });
    }
    const bool finished = done.get_future().wait_for(60s) == std::future_status::ready;
    if (!finished) {
        for (auto& thread : threads) thread.detach();
        FAIL() << "the handles deadlocked";
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    std::string expected;
    // A region whose thread drew no write still holds its 512 dots.
    for (int t = 0; t < kThreads; ++t)
        expected += last[size_t(t)].empty() ? std::string(kRegion, '.') : last[size_t(t)];
    EXPECT_EQ(disk_.FileData("/shared"), expected);
    EXPECT_EQ(mount_.filesByHandle.Count(), 0);
}

}  // namespace
