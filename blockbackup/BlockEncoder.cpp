// Block records made on a pool of threads, handed back in order.

#include "blockbackup/BlockEncoder.h"

#include <cstring>
#include <exception>

// With zero threads no pool is started and each block is encoded on the caller's thread, when
// Deliver has to wait for it.
BlockEncoder::BlockEncoder(int threads) {
    if (threads > 0) {
        pool_.Init(0, threads, RunWorker, this);
        threadsStarted_ = true;
    }
}

BlockEncoder::~BlockEncoder() {
    Discard();
    // No limit: a worker must never reach a destroyed encoder.
    if (threadsStarted_) pool_.Shutdown(0);
}

void BlockEncoder::AddBlock(int64_t blockID, const char* data, int length, const unsigned char* md5, const CStr& key,
                            const unsigned char* seed) {
    auto slot = std::make_unique<Slot>();
    Item& item = slot->item;
    item.value = blockID;
    item.length = length;
    std::memcpy(item.md5, md5, sizeof item.md5);
    if (key.NotEmpty()) std::memcpy(item.seed, seed, sizeof item.seed);
    item.key = key;
    item.data.assign(data, static_cast<size_t>(length));
    Slot* queued = slot.get();
    queue_.push_back(std::move(slot));
    queuedBytes_ += length;
    ++queuedBlocks_;
    {
        std::lock_guard<std::mutex> guard(lock_);
        todo_.push_back(queued);
    }
    if (threadsStarted_) pool_.WorkerSignal();
}

void BlockEncoder::AddMark(int64_t value) {
    auto slot = std::make_unique<Slot>();
    slot->item.mark = true;
    slot->item.value = value;
    slot->state = State::Done;
    queue_.push_back(std::move(slot));
}

int64_t BlockEncoder::FindBlockByHash(const unsigned char* md5) const {
    for (const auto& slot : queue_)
        if (!slot->item.mark && std::memcmp(slot->item.md5, md5, sizeof slot->item.md5) == 0) return slot->item.value;
    return -1;
}

// With 24 small blocks queued, Room waits for the oldest, which brings the count to 23; from there
// it goes on delivering finished items and returns at the first unfinished one.
void BlockEncoder::Deliver(Wait wait, const Sink& sink) {
    while (!queue_.empty()) {
        Slot& oldest = *queue_.front();
        bool done = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            done = oldest.state == State::Done;
        }
        if (!done) {
            if (wait == Wait::None || (wait == Wait::Room && !Full())) return;
            WaitForOldest();
        }
        // Off the queue first: a failure thrown below leaves the rest in order.
        std::unique_ptr<Slot> slot = std::move(queue_.front());
        queue_.pop_front();
        if (!slot->item.mark) {
            queuedBytes_ -= slot->item.length;
            --queuedBlocks_;
        }
        if (slot->item.failure) throw *slot->item.failure;
        sink(slot->item);
    }
}

void BlockEncoder::Discard() {
    {
        std::unique_lock<std::mutex> guard(lock_);
        todo_.clear();
        // Slots being encoded are the workers' until done.
        done_.wait(guard, [this] {
            for (const auto& slot : queue_)
                if (slot->state == State::Encoding) return false;
            return true;
        });
    }
    queue_.clear();
    queuedBytes_ = 0;
    queuedBlocks_ = 0;
}

void* BlockEncoder::RunWorker(void* self) {
    static_cast<BlockEncoder*>(self)->Work();
    return nullptr;
}

void BlockEncoder::Work() {
    BlockRecordCodec codec;
    while (KThreadPool::WorkerWait()) {
        Slot* slot = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (todo_.empty()) continue;
            slot = todo_.front();
            todo_.pop_front();
            slot->state = State::Encoding;
        }
        Encode(*slot, codec);
    }
}

void BlockEncoder::WaitForOldest() {
    Slot* oldest = queue_.front().get();
    std::unique_lock<std::mutex> guard(lock_);
    if (oldest->state == State::Queued) {
        // No worker took it: the oldest is always first in todo_.
        todo_.pop_front();
        oldest->state = State::Encoding;
        // Encoding runs without the lock so that workers can keep taking the next blocks
        // meanwhile.
        guard.unlock();
        Encode(*oldest, ownCodec_);
        return;
    }
    done_.wait(guard, [oldest] { return oldest->state == State::Done; });
}

void BlockEncoder::Encode(Slot& slot, BlockRecordCodec& codec) {
    Item& item = slot.item;
    // A failure is stored in the item instead of leaving the method, because a slot left in
    // Encoding would block Discard for good. Other standard exceptions become a KDException in the
    // inner handler, whose throw the outer try catches and stores.
    try {
        try {
            char head[BlockRecordCodec::MaxHeadLength];
            int headLen = 0;
            const char* payload = nullptr;
            int payloadLen = 0;
            codec.EncodeWithSeed(item.data.data(), item.length, item.key, item.seed, head, headLen, payload,
                                 payloadLen);
            item.record.reserve(static_cast<size_t>(headLen + payloadLen));
            item.record.assign(head, static_cast<size_t>(headLen));
            item.record.append(payload, static_cast<size_t>(payloadLen));
            item.headLen = headLen;
            // payload can point into item.data when the block did not shrink, so the plain copy is
            // released only after the append.
            std::string().swap(item.data);
        } catch (const KDException& e) {
            item.failure = std::make_unique<KDException>(e);
        } catch (const std::exception& e) {
            KD_THROW(xFailed, "Block encoding failed: %s", e.what());
        }
    } catch (const KDException& e) {
        item.failure = std::make_unique<KDException>(e);
    }
    {
        // Once the state is Done the caller may take and free the slot, so nothing after this
        // block touches it.
        std::lock_guard<std::mutex> guard(lock_);
        slot.state = State::Done;
    }
    done_.notify_all();
}
