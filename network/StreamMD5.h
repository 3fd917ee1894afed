#pragma once
// StreamMD5: the MD5 of a transfer's body bytes. Small bodies are hashed
// inline; once a body passes InlineLimit the blocks are copied to a helper
// thread, so hashing a large transfer overlaps receiving or sending it
// instead of adding to it. At most MaxQueued bytes wait for the helper
// (Update blocks beyond that), so memory stays flat however large the body.
//
// Ownership: owns the helper thread and the queued copies.
// Thread safety: one transfer thread calls Update/Finalize/Reset; the helper
// is internal. Lock order: lock_ only.
// Failures: none thrown by Update; Finalize gives the digest of what was fed.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "foundation/CStr.h"
#include "foundation/KThread.h"
#include "foundation/MD5Helper.h"

class StreamMD5 {
public:
    static constexpr size_t InlineLimit = 1 << 20;
    static constexpr size_t MaxQueued = 8 << 20;

    StreamMD5() = default;
    ~StreamMD5() { StopHelper(); }
    StreamMD5(const StreamMD5&) = delete;
    StreamMD5& operator=(const StreamMD5&) = delete;

    void Update(const void* data, size_t length);
    // Writes the 16-byte digest of every byte fed since the start or Reset.
    void Finalize(unsigned char* digest);
    // Finalize as 32 lower-case hexadecimal characters.
    CStr FinalizeHex();
    // Bytes fed since the start or Reset.
    int64_t Fed() const { return fed_; }
    // Starts over (a rewound upload).
    void Reset();

private:
    using Block = std::vector<char>;

    void StartHelper();
    void StopHelper();
    void HelperLoop();

    MD5Helper md5_;                 // the digest; the helper's alone while it runs
    int64_t fed_ = 0;               // bytes fed since the start or Reset
    KThread helper_;                // hashes queued blocks, or not started
    std::mutex lock_;               // guards the fields below
    std::condition_variable wake_;  // queue or stop changed
    std::deque<Block> queue_;       // blocks waiting for the helper
    std::vector<Block> spare_;      // hashed blocks kept for reuse
    size_t queued_ = 0;             // bytes in queue_
    bool stopping_ = false;         // the helper ends once the queue is empty
};
