#include "blockbackup/StreamedChunks.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "blockbackup/BackupDB.h"
#include "blockbackup/ChunkManager.h"
#include "blockbackup/DecodeAhead.h"

size_t StreamedChunks::ChunkRuns(const FileReassemblyList& blocks) {
    size_t runs = 0;
    int64_t previous = -1;
    bool first = true;
    for (const FileReassemblyInfo* block : blocks.Walk()) {
        if (first || block->chunkID != previous) ++runs;
        previous = block->chunkID;
        first = false;
    }
    return runs;
}

StreamedChunks::StreamedChunks(ChunkManager& chunks, const FileReassemblyList& blocks, size_t ahead,
                               std::function<bool(int64_t chunkID)> neededLater)
    : chunks_(chunks), ahead_(std::max<size_t>(ahead, 1)), neededLater_(std::move(neededLater)) {
    for (const FileReassemblyInfo* block : blocks.Walk()) {
        if (runs_.empty() || runs_.back().chunk != block->chunkID) runs_.push_back(Run{block->chunkID, blocks_.size()});
        runOf_.push_back(runs_.size() - 1);
        blocks_.push_back(block);
    }
    std::unordered_map<int64_t, size_t> later;  // chunk: its next run, walking back
    for (size_t run = runs_.size(); run-- > 0;) {
        const auto found = later.find(runs_[run].chunk);
        if (found != later.end()) runs_[run].next = found->second;
        later[runs_[run].chunk] = run;
    }
}

size_t StreamedChunks::IndexOf(const FileReassemblyInfo& block) {
    if (next_ < blocks_.size() && blocks_[next_] == &block) return next_;
    const auto found = std::find(blocks_.begin(), blocks_.end(), &block);
    const auto index = static_cast<size_t>(found - blocks_.begin());
    if (index == 0) {
        // Read again from the start: the passed chunks may be gone.
        released_ = 0;
        wanted_ = 0;
        local_ = 0;
        kept_.clear();
    }
    return index;
}

size_t StreamedChunks::Before(const FileReassemblyInfo& block) {
    const size_t index = IndexOf(block);
    if (index >= blocks_.size()) return local_;  // not of this list: nothing to prepare
    next_ = index + 1;
    const size_t run = runOf_[index];
    // 1. Its chunk local.
    chunks_.EnsureDownloadedChunk(runs_[run].chunk);
    kept_.erase(runs_[run].chunk);
    // 2. The runs passed give up what no later block needs.
    for (; released_ < run; ++released_) Release(released_);
    // 3. The next chunks asked for, in reading order.
    for (; wanted_ < runs_.size() && wanted_ <= run + ahead_; ++wanted_) chunks_.WantChunk(runs_[wanted_].chunk);
    // 4. Blocks ahead whose chunks have landed may be decoded.
    chunks_.AdoptLanded();
    local_ = std::max(local_, index + 1);
    while (local_ < blocks_.size() && local_ <= index + DecodeAhead::kAhead &&
           chunks_.IsLocal(blocks_[local_]->chunkID))
        ++local_;
    return local_;
}

void StreamedChunks::Release(size_t run) {
    const Run& passed = runs_[run];
    if (passed.next != kNone) {
        // Read again in this file: kept when soon (a decoder may read it now)
        // or while few are kept so.
        const size_t again = runs_[passed.next].first;
        if (again < local_ || passed.next <= runOf_[next_ - 1]) return;
        if (kept_.size() < ahead_) {
            kept_.insert(passed.chunk);
            return;
        }
    } else if (neededLater_ && neededLater_(passed.chunk)) {
        return;  // the cache's own trim decides
    }
    chunks_.DropChunk(passed.chunk);
}
