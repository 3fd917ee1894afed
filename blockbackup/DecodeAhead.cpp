/*
 * Worker threads claim blocks by raising started_, decode them without the lock and put each
 * result in its slot, while Next takes the slots from the front and raises taken_. Slot i of the
 * queue therefore belongs to block taken_ + i. One condition variable wakes both sides.
 */
#include "blockbackup/DecodeAhead.h"

#include <utility>

#include "blockbackup/BackupDB.h"

DecodeAhead::DecodeAhead(const FileReassemblyList& blocks, Decode decode, int threads, size_t allowed)
    : decode_(std::move(decode)), allowed_(allowed) {
    for (const FileReassemblyInfo* block : blocks.Walk()) order_.push_back(block);
    try {
        for (int i = 0; i < threads; ++i) threads_.emplace_back("DecodeAhead", [this] { Worker(); });
    } catch (const KDException&) {
        // With fewer threads (or none) the reader decodes what is not ahead.
    }
}

DecodeAhead::~DecodeAhead() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        changed_.notify_all();
    }
    for (KThread& thread : threads_) thread.Join();
}

CStr DecodeAhead::Next(const FileReassemblyInfo& block) {
    std::unique_lock<std::mutex> lock(lock_);
    // Decoded directly, leaving taken_ and the queue alone. With no threads at all, every block
    // goes this way.
    if (taken_ >= order_.size() || order_[taken_] != &block || (threads_.empty() && started_ == taken_)) {
        lock.unlock();
        return decode_(block, ownCodec_);
    }
    if (started_ == taken_) {
        // No thread has begun it yet: the reader does.
        slots_.emplace_back();
        ++started_;
        lock.unlock();
        Slot own = DecodeSlot(block, ownCodec_);
        lock.lock();
        // Still the front slot after the unlocked decoding: workers only append, and only the
        // reader removes.
        slots_.front() = std::move(own);
    }
    changed_.wait(lock, [this] { return slots_.front().done; });
    Slot slot = std::move(slots_.front());
    slots_.pop_front();
    ++taken_;
    changed_.notify_all();
    lock.unlock();
    // Thrown after the slot is gone and taken_ has moved on, so the next call continues with the
    // following block.
    if (slot.failure) std::rethrow_exception(slot.failure);
    return slot.bytes;
}

void DecodeAhead::Allow(size_t count) {
    std::lock_guard<std::mutex> guard(lock_);
    if (count <= allowed_) return;
    allowed_ = count;
    changed_.notify_all();
}

void DecodeAhead::Worker() {
    BlockRecordCodec codec;
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        changed_.wait(lock, [this] {
            return stopping_ || (started_ < order_.size() && started_ < taken_ + kAhead && started_ < allowed_);
        });
        if (stopping_) return;
        const size_t index = started_++;
        slots_.emplace_back();
        const FileReassemblyInfo& block = *order_[index];
        lock.unlock();
        Slot done = DecodeSlot(block, codec);
        lock.lock();
        // The position is worked out after relocking, because taken_ may have moved: block 7 goes
        // to slot 2 when 5 are taken. Its slot cannot be gone, as Next waits for done.
        slots_[index - taken_] = std::move(done);
        changed_.notify_all();
    }
}

DecodeAhead::Slot DecodeAhead::DecodeSlot(const FileReassemblyInfo& block, BlockRecordCodec& codec) const {
    Slot slot;
    try {
        slot.bytes = decode_(block, codec);
    } catch (...) {
        slot.failure = std::current_exception();
    }
    slot.done = true;
    return slot;
}
