#pragma once
// BlockEncoder: the records of new blocks (BlockRecordCodec) made on a pool
// of threads and handed back strictly in the order the blocks came, with the
// marks queued between them, so the caller fills chunks exactly as when each
// block is encoded where it is cut. Cipher seeds are drawn by the caller in
// that order too, so the records are the same whichever thread makes them.
//
// A caller waiting for the oldest item encodes it itself when no worker has
// taken it yet, so the queue moves even when no worker could be started.
//
// Memory: at most MaxItems blocks, MaxBytes plain bytes or MaxMarks marks are
// queued (Full); each worker owns one codec (about 1.5 MB of work buffer).
// Ownership: owns copies of the queued blocks and the pool; the destructor
// drops what is queued and waits for the workers.
// Thread safety: one caller thread; the workers only encode. Lock order: the
// queue's lock is a leaf.
// Failures: a block whose encoding failed throws its failure when its turn
// comes in Deliver; the items after it stay queued.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "blockbackup/BlockRecordCodec.h"
#include "foundation/CStr.h"
#include "foundation/KDException.h"
#include "foundation/KThreadPool.h"

class BlockEncoder {
public:
    static constexpr int MaxItems = 24;
    static constexpr int64_t MaxBytes = 8 << 20;
    static constexpr int MaxMarks = 256;

    // One queued block with its record, or a mark.
    struct Item {
        bool mark = false;
        int64_t value = 0;  // the block id, or the mark's value
        int length = 0;     // plain bytes of the block
        unsigned char md5[16] = {};
        unsigned char seed[BlockRecordCodec::SeedLength] = {};
        CStr key;
        std::string data;    // the plain block, until encoded
        std::string record;  // head then payload, once encoded
        int headLen = 0;
        std::unique_ptr<KDException> failure;
    };
    using Sink = std::function<void(const Item&)>;
    enum class Wait { None, Room, All };

    explicit BlockEncoder(int threads);
    ~BlockEncoder();
    BlockEncoder(const BlockEncoder&) = delete;
    BlockEncoder& operator=(const BlockEncoder&) = delete;

    // Queues a copy of a block; seed unused when key is empty.
    void AddBlock(int64_t blockID, const char* data, int length, const unsigned char* md5, const CStr& key,
                  const unsigned char* seed);
    void AddMark(int64_t value);
    // The id of a queued block with this MD5, or -1.
    int64_t FindBlockByHash(const unsigned char* md5) const;
    // Hands encoded items and marks, oldest first, to sink: those ready
    // (None), until the queue is not Full (Room), or every one (All).
    void Deliver(Wait wait, const Sink& sink);
    // Drops every queued item (an entry given up).
    void Discard();
    bool Empty() const { return queue_.empty(); }
    bool Full() const {
        return queuedBlocks_ >= MaxItems || queuedBytes_ >= MaxBytes ||
               queue_.size() - static_cast<size_t>(queuedBlocks_) >= MaxMarks;
    }

private:
    enum class State { Queued, Encoding, Done };
    struct Slot {
        Item item;
        State state = State::Queued;
    };

    static void* RunWorker(void* self);
    void Work();
    // Encodes the slot taken off todo_, then marks it done.
    void Encode(Slot& slot, BlockRecordCodec& codec);
    // Waits until the oldest slot is done, encoding it here when no worker took it.
    void WaitForOldest();

    std::deque<std::unique_ptr<Slot>> queue_;  // oldest first; the caller's thread only
    int64_t queuedBytes_ = 0;                  // plain bytes of queue_'s blocks
    int queuedBlocks_ = 0;                     // blocks (not marks) in queue_
    BlockRecordCodec ownCodec_;                // the caller's, when it encodes the oldest itself
    std::mutex lock_;                          // todo_ and every slot's state
    std::condition_variable done_;             // a slot became done
    std::deque<Slot*> todo_;                   // blocks no one encodes yet, oldest first
    bool threadsStarted_ = false;
    KThreadPool pool_{"BlockEncodeThreads"};
};
