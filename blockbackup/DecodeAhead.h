#pragma once
// DecodeAhead: the blocks of one stream read back and checked on a few
// threads of its own ahead of the stream's reader, handed over strictly in
// stream order. A big file is written as fast as several cores decode it
// rather than one.
//
// Memory: at most kAhead decoded blocks wait for the reader.
// Allowance: a reader whose blocks are still arriving (their chunks being
// downloaded) lets the threads decode only the first blocks it allows.
// Failures: a block's failure (162 for a block that does not match its
// stored MD5, the chunk manager's read errors) is kept and thrown by Next
// for that block, so the reader meets the first bad block in stream order,
// as it would decoding them itself.
// Lifetime: threads start at construction and are joined by the
// destructor; a decoding in progress is waited for, the rest is dropped.
// Thread safety: Next belongs to one thread (the reader's); one lock guards
// the slots; decoding runs without it.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "blockbackup/BackupDBTypes.h"
#include "blockbackup/BlockRecordCodec.h"
#include "foundation/CStr.h"
#include "foundation/KThread.h"

class FileReassemblyList;

class DecodeAhead {
public:
    static constexpr int kThreads = 3;
    static constexpr size_t kAhead = 16;
    // A stream of fewer blocks is decoded by its reader alone.
    static constexpr int kMinimumBlocks = 16;

    // One block's checked plain bytes, decoded with the given codec.
    using Decode = std::function<CStr(const FileReassemblyInfo& block, BlockRecordCodec& codec)>;

    // allowed: how many blocks from the start the threads may decode.
    DecodeAhead(const FileReassemblyList& blocks, Decode decode, int threads = kThreads,
                size_t allowed = static_cast<size_t>(-1));
    ~DecodeAhead();
    DecodeAhead(const DecodeAhead&) = delete;
    DecodeAhead& operator=(const DecodeAhead&) = delete;

    // The bytes of block, which must be the next of the stream; a block out
    // of order is decoded here.
    CStr Next(const FileReassemblyInfo& block);
    // The threads may decode the first count blocks (a smaller count than
    // before changes nothing).
    void Allow(size_t count);

private:
    struct Slot {
        bool done = false;
        CStr bytes;
        std::exception_ptr failure;
    };

    void Worker();
    // The block decoded, or its failure.
    Slot DecodeSlot(const FileReassemblyInfo& block, BlockRecordCodec& codec) const;

    const Decode decode_;
    std::vector<const FileReassemblyInfo*> order_;  // the stream's blocks
    BlockRecordCodec ownCodec_;                     // for a block asked out of order
    std::mutex lock_;                               // everything below
    std::condition_variable changed_;               // a slot done, one taken, or stopping
    std::deque<Slot> slots_;                        // from taken_ on: started or done
    size_t taken_ = 0;                              // blocks handed to the reader
    size_t started_ = 0;                            // blocks begun by a thread
    size_t allowed_;                                // blocks the threads may begin
    bool stopping_ = false;
    std::vector<KThread> threads_;  // joined by the destructor
};
