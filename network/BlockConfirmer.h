#pragma once
// BlockConfirmer: the strong hashes of the delta engine, worked out ahead of
// the scan on helper threads. The engine hands it the windows where the next
// blocks would start if the file matches the stored object block after
// block; a helper takes the weak checksum of each and, when the table may
// hold it, the MD5 the engine would need to confirm it. The scan then takes
// the digest instead of hashing the window itself, so confirming blocks
// spreads over several cores while the scan stays in order (the records it
// writes do not change).
//
// Ownership: owns its helper threads; the windows' bytes are shared with the
// engine (a chunk stays alive while a helper reads it); hashData is the
// caller's and must not change while the confirmer lives.
// Thread safety: Submit and Take belong to the engine's thread; the helpers
// are internal. Lock order: lock_ only.
// Failures: none thrown; a window a helper could not hash is simply hashed
// again by the engine.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/KThread.h"
#include "foundation/MD5Helper.h"

class UpdateHashData;

class BlockConfirmer {
public:
    // File bytes the engine reads at a time, held by the engine and the helpers.
    struct Chunk {
        std::vector<char> bytes;  // capacity of a chunk; the first `length` are file bytes
        int64_t position = 0;     // file offset of bytes[0]
        int length = 0;           // file bytes in the chunk
    };

    BlockConfirmer(const UpdateHashData& hashData, int threads);
    ~BlockConfirmer();
    BlockConfirmer(const BlockConfirmer&) = delete;
    BlockConfirmer& operator=(const BlockConfirmer&) = delete;

    // Queues the window of `length` bytes at file offset `position`, which
    // lies in chunk. Positions are submitted in ascending order.
    void Submit(const std::shared_ptr<const Chunk>& chunk, int64_t position, int length);
    // The digest of the window at position (waiting for a helper still at
    // work on it); false when the window was not submitted with this length
    // or no digest was made. Windows before position are dropped: the scan
    // never goes back.
    bool Take(int64_t position, int length, unsigned char* md5);

private:
    struct Window {
        std::shared_ptr<const Chunk> chunk;  // holds the bytes while queued
        int length = 0;                      // bytes of the window
        bool started = false;                // a helper is at work on it (or done)
        bool done = false;                   // a helper has finished with it
        bool passed = false;                 // the scan went by while a helper worked on it
        bool hashed = false;                 // done, and the digest was made
        unsigned char md5[MD5Helper::DigestLength] = {};
    };

    void HelperLoop();

    const UpdateHashData& hashData_;     // the stored object's block table (read only)
    std::mutex lock_;                    // guards the fields below
    std::condition_variable wake_;       // work queued, a window done, or stopping
    std::map<int64_t, Window> windows_;  // submitted and not yet taken, by file offset
    std::deque<int64_t> queue_;          // positions waiting for a helper, ascending
    bool stopping_ = false;              // helpers leave
    std::vector<KThread> helpers_;       // joined by the destructor
};
