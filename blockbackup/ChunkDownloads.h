#pragma once
// ChunkDownloads: the chunk objects a restore is about to read, fetched ahead
// of it into the local chunk cache by a few threads of its own, so the
// restore waits for the network once per group of chunks rather than once
// per chunk.
//
// The restore names chunks in the order it will read them (Want) and later
// waits for each (Await). At most kInFlight downloads run at once, and no new
// one starts while kAhead chunks are in flight or landed but not yet handed
// over; the restore is handed every landed chunk each time it asks. So memory
// holds at most kInFlight chunk bodies (the fetch keeps one each) and the
// cache at most kAhead chunks the restore has not taken.
//
// Failures: a chunk's download failure (after the fetch's own retries) is
// kept as it was thrown and rethrown, once, by the Await for that chunk; the
// next Await for it finds the chunk unknown, so its next reader fetches it
// afresh, as it would without this class. A failure never stops the other
// downloads.
//
// Lifetime: threads start with the first Want after construction or Stop
// and are joined by Stop and the destructor (a download in flight is waited
// for; the fetch ends early on its own abort flag). After Abort nothing new
// starts or queues, and a wait for a chunk still queued ends with 37.
//
// Thread safety: Want, Await, TakeLanded, DropQueued and Stop belong to one
// thread (the restore's); Abort and ThreadCount may come from any thread. One
// lock guards all state; the fetch runs without it.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "foundation/KThread.h"

class ChunkDownloads {
public:
    static constexpr int kInFlight = 6;
    static constexpr size_t kAhead = 16;

    // Fetches one chunk into the local cache; throws its failure.
    using Fetch = std::function<void(int64_t chunkId)>;

    explicit ChunkDownloads(Fetch fetch);
    ~ChunkDownloads();
    ChunkDownloads(const ChunkDownloads&) = delete;
    ChunkDownloads& operator=(const ChunkDownloads&) = delete;

    // Queues the chunk unless it is queued, in flight, landed or failed here.
    void Want(int64_t chunkId);
    // Every chunk landed since the last hand-over, in landing order; they are
    // the caller's from now on.
    std::vector<int64_t> TakeLanded();
    // Waits until chunkId is no longer queued or in flight, appending every
    // chunk that lands meanwhile to landed (chunkId among them when it
    // landed). False when chunkId was never wanted (or was handed over
    // already). Rethrows the chunk's download failure; after Abort a chunk
    // still queued gives 37 "Operation aborted".
    bool Await(int64_t chunkId, std::vector<int64_t>& landed);
    // Forgets the queued chunks no download has started on.
    void DropQueued();
    // Nothing more starts and wakes every wait; Want queues nothing until Stop.
    void Abort();
    // Drops the queue, waits for the downloads in flight and joins the
    // threads; returns the chunks landed and not handed over. Clears Abort.
    std::vector<int64_t> Stop();
    // Download threads alive.
    int ThreadCount() const;

private:
    enum class State { Queued, Running, Landed, Failed };

    void Worker();
    // True when a worker may start the next queued chunk. REQUIRES lock_.
    bool MayStart() const;
    // Moves landed chunks to out. REQUIRES lock_.
    void HandOverLocked(std::vector<int64_t>& out);

    const Fetch fetch_;
    mutable std::mutex lock_;                                   // everything below
    std::condition_variable changed_;                           // queue, states or flags changed
    std::deque<int64_t> queue_;                                 // wanted, not started; in reading order
    std::unordered_map<int64_t, State> states_;                 // every chunk known here
    std::unordered_map<int64_t, std::exception_ptr> failures_;  // of Failed chunks
    std::vector<int64_t> landed_;                               // Landed, not handed over; landing order
    int running_ = 0;                                           // downloads in flight
    bool stopping_ = false;                                     // Stop: workers leave
    bool aborted_ = false;                                      // Abort: nothing more starts
    std::vector<KThread> threads_;                              // joined by Stop
};
