#pragma once
// StreamedChunks: the chunks of one big file fetched while its blocks are
// written, so the local chunk cache holds a window of the file rather than
// the whole of it, and the file needs its own size on disk once, not twice.
//
// The restore asks Before(block) for each block in stream order, before the
// block is read; a block list read again from its first block (the retry of
// a stream longer than its row says) starts over. Before:
//   1. makes the block's chunk local: taken from the downloads ahead, or
//      fetched again when it was dropped;
//   2. drops the chunks of the blocks passed that no later block needs: not
//      one of this file's next blocks (within the window), not a file the
//      restore has planned, not pinned by a file being written. A chunk this
//      file needs again further on is kept while fewer than `ahead` are kept
//      so; beyond that it is dropped and fetched again when its turn comes;
//   3. wants the chunks of the next blocks, up to `ahead` chunks past the
//      block's own, in reading order;
//   4. answers how many blocks from the start have their chunk local, so a
//      decoder ahead (DecodeAhead.h) may read them.
// So the cache holds at most about `ahead` chunks of the file ahead of the
// writing, `ahead` kept for later, and the downloads in flight.
//
// Ownership: the chunk manager and the block list are the caller's and
// outlive it. Thread safety: the vault's worker thread only (the chunk
// cache's lists are its own). Failures: EnsureDownloadedChunk's (the chunk's
// download failure, 37 once cancelled).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_set>
#include <vector>

#include "blockbackup/BackupDBTypes.h"

class ChunkManager;
class FileReassemblyList;

// How much of the local chunk cache a restore fills.
struct RestoreChunkLimits {
    size_t streamedAbove = 64;  // a file in more chunks is written as they come (StreamedChunks)
    size_t ahead = 32;          // chunks of such a file fetched ahead of its writing
    size_t pinned = 64;         // chunks held for the files queued to the writers
};

class StreamedChunks {
public:
    // The chunk runs of the list (neighbouring blocks in one chunk count once).
    static size_t ChunkRuns(const FileReassemblyList& blocks);

    // neededLater: whether a file the restore will write next reads the chunk.
    StreamedChunks(ChunkManager& chunks, const FileReassemblyList& blocks, size_t ahead,
                   std::function<bool(int64_t chunkID)> neededLater);

    // Before block (the list's own entry) is read; the number of blocks from
    // the start of the list whose chunks are local.
    size_t Before(const FileReassemblyInfo& block);

private:
    static constexpr size_t kNone = static_cast<size_t>(-1);
    // Neighbouring blocks in one chunk.
    struct Run {
        int64_t chunk = 0;
        size_t first = 0;     // its first block
        size_t next = kNone;  // the next run of the same chunk
    };

    // Where block lies in the list; restarts at the first block.
    size_t IndexOf(const FileReassemblyInfo& block);
    void Release(size_t run);

    ChunkManager& chunks_;
    const size_t ahead_;
    const std::function<bool(int64_t)> neededLater_;
    std::vector<const FileReassemblyInfo*> blocks_;  // in stream order
    std::vector<size_t> runOf_;                      // each block's run
    std::vector<Run> runs_;                          // in stream order
    size_t next_ = 0;                                // the block expected next
    size_t released_ = 0;                            // runs before it are passed and released
    size_t wanted_ = 0;                              // runs before it were wanted
    size_t local_ = 0;                               // blocks from the start known local
    std::unordered_set<int64_t> kept_;               // passed, kept for a later run of this file
};
