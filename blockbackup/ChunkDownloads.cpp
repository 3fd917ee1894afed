/*
 * Runs a fetch function on a few worker threads and hands the finished chunk ids back to one
 * reader. Want enters an id in states_ as Queued, Worker turns it to Running and then to Landed or
 * Failed. HandOverLocked removes landed ids and Await removes failed ones, so an id missing from
 * states_ is free to be wanted again. Workers and reader sleep on the same condition variable.
 */
#include "blockbackup/ChunkDownloads.h"

#include <utility>

#include "foundation/KDException.h"

ChunkDownloads::ChunkDownloads(Fetch fetch) : fetch_(std::move(fetch)) {}

ChunkDownloads::~ChunkDownloads() {
    Abort();
    Stop();
}

void ChunkDownloads::Want(int64_t chunkId) {
    std::lock_guard<std::mutex> guard(lock_);
    if (aborted_ || stopping_ || states_.count(chunkId) != 0) return;
    if (threads_.empty()) {
        try {
            // Workers begin by taking lock_, which is held here, so they look at the queue only
            // after the id below is in it.
            for (int i = 0; i < kInFlight; ++i) threads_.emplace_back("ChunkDownloads", [this] { Worker(); });
        } catch (const KDException&) {
            // Fewer threads only slow the downloads; with none the reader
            // fetches each chunk itself.
            if (threads_.empty()) return;
        }
    }
    queue_.push_back(chunkId);
    states_.emplace(chunkId, State::Queued);
    // One wake-up is enough: Await runs on the same thread as Want, so only workers can be waiting
    // now.
    changed_.notify_one();
}

std::vector<int64_t> ChunkDownloads::TakeLanded() {
    std::vector<int64_t> out;
    std::lock_guard<std::mutex> guard(lock_);
    HandOverLocked(out);
    return out;
}

bool ChunkDownloads::Await(int64_t chunkId, std::vector<int64_t>& landed) {
    std::unique_lock<std::mutex> lock(lock_);
    if (states_.count(chunkId) == 0) return false;
    for (;;) {
        // Handing over on every pass also makes room for new downloads; otherwise a chunk still
        // queued could wait forever behind kAhead landed ones.
        HandOverLocked(landed);
        const auto found = states_.find(chunkId);
        if (found == states_.end()) return true;  // landed and handed over
        if (found->second == State::Failed) {
            const std::exception_ptr failure = failures_[chunkId];
            failures_.erase(chunkId);
            states_.erase(found);
            std::rethrow_exception(failure);
        }
        if (found->second == State::Queued && aborted_) {
            states_.erase(found);
            KD_THROW_MSG(xOperationAborted, "Operation aborted");
        }
        changed_.wait(lock);
    }
}

void ChunkDownloads::DropQueued() {
    std::lock_guard<std::mutex> guard(lock_);
    for (int64_t id : queue_) states_.erase(id);
    queue_.clear();
    changed_.notify_all();
}

void ChunkDownloads::Abort() {
    std::lock_guard<std::mutex> guard(lock_);
    aborted_ = true;
    changed_.notify_all();
}

std::vector<int64_t> ChunkDownloads::Stop() {
    std::vector<KThread> threads;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (int64_t id : queue_) states_.erase(id);
        queue_.clear();
        stopping_ = true;
        threads.swap(threads_);
        changed_.notify_all();
    }
    // Joined without the lock, because a worker needs it to record its result and to see
    // stopping_.
    for (KThread& thread : threads) thread.Join();
    std::vector<int64_t> left;
    std::lock_guard<std::mutex> guard(lock_);
    HandOverLocked(left);
    states_.clear();
    failures_.clear();
    stopping_ = false;
    aborted_ = false;
    return left;
}

int ChunkDownloads::ThreadCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int>(threads_.size());
}

bool ChunkDownloads::MayStart() const {
    // With 4 running and 12 landed the sum is 16 and nothing starts; once the 12 are handed over
    // it is 4, and idle workers go on.
    return !queue_.empty() && !aborted_ && static_cast<size_t>(running_) + landed_.size() < kAhead;
}

void ChunkDownloads::HandOverLocked(std::vector<int64_t>& out) {
    for (int64_t id : landed_) {
        states_.erase(id);
        out.push_back(id);
    }
    const bool freed = !landed_.empty();
    landed_.clear();
    if (freed) changed_.notify_all();
}

void ChunkDownloads::Worker() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || MayStart(); });
        if (stopping_) return;
        const int64_t id = queue_.front();
        queue_.pop_front();
        states_[id] = State::Running;
        ++running_;
        lock.unlock();
        std::exception_ptr failure;
        try {
            fetch_(id);
        } catch (...) {
            // Caught here so that running_ is still lowered below, and kept as an exception_ptr so
            // Await rethrows the original type on the reader's thread.
            failure = std::current_exception();
        }
        lock.lock();
        --running_;
        if (failure) {
            states_[id] = State::Failed;
            failures_[id] = failure;
        } else {
            states_[id] = State::Landed;
            landed_.push_back(id);
        }
        changed_.notify_all();
    }
}
