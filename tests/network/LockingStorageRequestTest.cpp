// Per-object locking of writes and deletes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/KServiceHooks.h"
#include "foundation/KSysLog.h"
#include "network/LockingStorageRequest.h"
#include "network/StringBodySource.h"
#include "tests/support/shared/MemoryStorageRequest.h"

namespace {

using namespace std::chrono_literals;

// A gate a test opens once; waiting threads pass from then on.
class Gate {
public:
    // The flag changes under the mutex, so a thread that has just found the gate closed cannot
    // miss the notification.
    void Open() {
        std::lock_guard<std::mutex> guard(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Returns at once if the gate is already open. There is no time limit, so a test must open the
    // gate before it joins a thread that waits here.
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// What the fake store saw, in order.
class Journal {
public:
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.push_back(line);
        changed_.notify_all();
    }
    // Hands out a copy, so the caller can walk through the lines while other threads still add
    // some.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }
    // Waits (up to 10 s) until line was added.
    bool WaitFor(const std::string& line) {
        // Checks the lines already present first, so a line added before the call counts too.
        // After 10 s without it the result is false and the test's assertion fails.
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] {
            for (const auto& l : lines_)
                if (l == line) return true;
            return false;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

class LockingTest : public ::testing::Test {
protected:
    LockingTest() {
        // The hook looks at onWrite and onDelete on each call, so a test may set, swap or clear
        // them after construction. For a PUT, number is the body length. What onWrite returns is
        // ignored; only blocking or throwing has an effect.
        request_.SetHook([this](const MemoryStorageRequest::Call& call) {
            if (call.verb == "PUT" && onWrite) onWrite(call.name.c_str(), call.number);
            if (call.verb == "DELETE" && onDelete) onDelete(call.name.c_str());
        });
    }
    // Runs after every test here, so a lock or pool entry left behind on some path, such as after
    // an exception, fails that test even if its own checks pass.
    void TearDown() override {
        EXPECT_EQ(request_.LockedCount(), 0) << "the lock table ends empty";
        EXPECT_EQ(request_.PoolFree(), request_.PoolTotal()) << "every entry is back in the pool";
    }

    // A write of length bytes through the locking request.
    void Put(const char* name, int64_t length) {
        // The length doubles as a mark for telling writes apart: Put("a", 2) stores "xx". The
        // source is given a pointer into body, which has to live until WriteFile returns.
        const std::string body(size_t(length), 'x');
        StringBodySource source(body.data(), length);
        request_.WriteFile(name, length, ReadStringBody, &source, false, nullptr, nullptr);
    }

    // Run as each write or delete reaches the store (they may block or throw).
    std::function<int64_t(const char* name, int64_t length)> onWrite;
    std::function<void(const char* name)> onDelete;
    LockingStorageRequest<MemoryStorageRequest> request_;
    Journal journal_;
};

// Holds one write to "a" inside the store, sends a second to the same name and a third to "A", and
// then lets the first finish. Names differing only in case are locked separately.
TEST_F(LockingTest, WritesOfOneNameRunOneAfterTheOther) {
    Gate release;
    std::atomic<int> running{0};
    std::atomic<int> overlap{0};
    onWrite = [&](const char* name, int64_t length) -> int64_t {
        // Counts each write that starts while another is inside. The write to "A" gives 1; a
        // second write to "a" slipping in beside the first would raise it.
        if (++running > 1) ++overlap;
        journal_.Add("start " + std::string(name) + " " + std::to_string(length));
        // Only the write of length 1 stops at the gate, so the write to "A" can finish while it is
        // closed.
        if (length == 1) release.Wait();
        journal_.Add("end " + std::string(name) + " " + std::to_string(length));
        --running;
        return length;
    };
    auto first = std::async(std::launch::async, [&] { Put("a", 1); });
    // Makes sure the first write is already in the store, and so holds the name, before the second
    // is started.
    ASSERT_TRUE(journal_.WaitFor("start a 1"));
    auto second = std::async(std::launch::async, [&] { Put("a", 2); });
    // Another name is not held up by the waiting writer.
    Put("A", 3);
    // Gives the second writer time to reach the lock. If it is slower than that the test still
    // passes; the pause only makes an overlap more likely to show.
    std::this_thread::sleep_for(50ms);
    release.Open();
    first.get();
    second.get();
    EXPECT_TRUE(request_.HasObject("a"));
    EXPECT_EQ(request_.GetObject("a").data, "xx") << "the second write came last";
    EXPECT_EQ(overlap.load(), 1) << "only the other name ran alongside";
    const auto lines = journal_.Lines();
    // Keeps the lines with " a " in them, which drops "start A 3" and "end A 3", whose place in
    // the order is not fixed.
    const std::vector<std::string> ofA = [&] {
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.find(" a ") != std::string::npos) out.push_back(l);
        return out;
    }();
    EXPECT_EQ(ofA, (std::vector<std::string>{"start a 1", "end a 1", "start a 2", "end a 2"}));
}

// The first delete goes out while the upload is still running, and the upload could store the
// object after it. The second delete, seen once the writer is done, keeps the object from coming
// back.
TEST_F(LockingTest, DeleteDuringAnUploadIsSentAtOnceAndAgainAfterIt) {
    Gate release;
    onWrite = [&](const char*, int64_t) -> int64_t {
        journal_.Add("write start");
        release.Wait();
        journal_.Add("write end");
        return 0;
    };
    onDelete = [&](const char* name) { journal_.Add(std::string("delete ") + name); };
    auto writer = std::async(std::launch::async, [&] { Put("x", 1); });
    ASSERT_TRUE(journal_.WaitFor("write start"));
    // The gate opens only after this call returns, so a delete that waited for the writer would
    // hang the test.
    request_.DeleteFile("x");  // does not wait for the writer
    release.Open();
    writer.get();
    EXPECT_EQ(journal_.Lines(), (std::vector<std::string>{"write start", "delete x", "write end", "delete x"}));
}

// Here the hook throws after the gate, so "write end" is missing from the journal. The repeated
// delete must still be sent, and the writer must get its own exception.
TEST_F(LockingTest, DeleteWinsAlsoWhenTheUploadFails) {
    Gate release;
    onWrite = [&](const char*, int64_t) -> int64_t {
        journal_.Add("write start");
        release.Wait();
        KD_THROW_MSG(xContentVerificationFailed, "Incorrect content verification response");
    };
    onDelete = [&](const char* name) { journal_.Add(std::string("delete ") + name); };
    auto writer = std::async(std::launch::async, [&] { Put("x", 1); });
    ASSERT_TRUE(journal_.WaitFor("write start"));
    request_.DeleteFile("x");
    release.Open();
    try {
        // The future rethrows the writer thread's exception on this thread.
        writer.get();
        FAIL() << "the upload's failure was lost";
    } catch (const KDException& e) {
        EXPECT_EQ(e.code, xContentVerificationFailed);
    }
    EXPECT_EQ(journal_.Lines(), (std::vector<std::string>{"write start", "delete x", "delete x"}));
}

// The reverse order: a write that did not wait would put "write" between "delete start" and
// "delete end".
TEST_F(LockingTest, UploadDuringADeleteWaitsForIt) {
    Gate release;
    onDelete = [&](const char*) {
        journal_.Add("delete start");
        release.Wait();
        journal_.Add("delete end");
    };
    onWrite = [&](const char*, int64_t) -> int64_t {
        journal_.Add("write");
        return 0;
    };
    auto deleter = std::async(std::launch::async, [&] { request_.DeleteFile("x"); });
    ASSERT_TRUE(journal_.WaitFor("delete start"));
    auto writer = std::async(std::launch::async, [&] { Put("x", 1); });
    std::this_thread::sleep_for(50ms);
    release.Open();
    deleter.get();
    writer.get();
    EXPECT_EQ(journal_.Lines(), (std::vector<std::string>{"delete start", "delete end", "write"}))
        << "no second delete: the write came after the delete";
}

// Each failure is followed by another operation on the same name, which would wait forever if the
// failed one had kept its lock.
TEST_F(LockingTest, FailedOperationsUnlock) {
    int writes = 0;
    onWrite = [&](const char*, int64_t) -> int64_t {
        if (++writes == 1) KD_THROW_MSG(xSendDisconnected, "gone");
        return 5;
    };
    onDelete = [&](const char*) { KD_THROW_MSG(xHTTPBadResult, "refused"); };
    EXPECT_THROW(Put("x", 1), KDException);
    Put("x", 1);
    EXPECT_TRUE(request_.HasObject("x"));
    EXPECT_THROW(request_.DeleteFile("x"), KDException);
    // The hook skips an empty handler, so the next delete goes through to the store.
    onDelete = nullptr;
    request_.DeleteFile("x");
    EXPECT_FALSE(request_.HasObject("x"));
}

// Eight threads do 200 operations each on 13 shared names, a third of them deletes. The outcome
// depends on timing, so the real check is in TearDown: no locks left and a full pool.
TEST_F(LockingTest, ManyThreadsManyNames) {
    std::atomic<int> writes{0};
    onWrite = [&](const char*, int64_t) -> int64_t {
        ++writes;
        return 0;
    };
    onDelete = [&](const char*) {};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const std::string name = "n" + std::to_string((i + t) % 13);
                if (i % 3 == 0)
                    request_.DeleteFile(name.c_str());
                else
                    Put(name.c_str(), 1);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_GT(writes.load(), 0);
}

}  // namespace
