/*
 * Walks a stream made of inline data followed by blocks, holding one block in memory at a time.
 * ReadNext copies from the current piece and leaves all movement to Advance, which calls Load
 * whenever a block is used up.
 */
#include "blockbackup/RestoreCursor.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "blockbackup/ActiveFile.h"
#include "blockbackup/BackupDB.h"
#include "foundation/KDException.h"

namespace {

int64_t InlineLength(const ActiveFile* file) { return file ? static_cast<int64_t>(file->inlineData.GetLength()) : 0; }

}  // namespace

void RestoreCursor::Init(BlockReader reader, const ActiveFile* file, FileReassemblyList* entries) {
    reader_ = std::move(reader);
    file_ = file;
    entries_ = entries;
    consumed_ = 0;
    Load(entries ? entries->GetFirst() : nullptr);
}

void RestoreCursor::Load(FileReassemblyInfo* entry) {
    entry_ = entry;
    position_ = 0;
    block_.Empty();
    if (!entry) return;
    // Checked only when there is a block to read, so a stream without blocks works with an empty
    // reader.
    if (!reader_) KD_THROW_MSG(xAssertFailed, "chunkManager != NULL");
    block_ = reader_(*entry);
}

int RestoreCursor::ReadNext(char* buffer, int length) {
    const int64_t inlineLength = InlineLength(file_);
    int64_t n = 0;
    if (consumed_ < inlineLength) {
        // If 3 bytes remain in the piece and 8 are asked for, 3 are returned; callers must loop.
        n = std::min<int64_t>(length, inlineLength - consumed_);
        std::memcpy(buffer, file_->inlineData.GetString() + consumed_, static_cast<size_t>(n));
    } else if (entry_) {
        n = std::min<int64_t>(length, static_cast<int64_t>(block_.GetLength()) - position_);
        std::memcpy(buffer, block_.GetString() + position_, static_cast<size_t>(n));
    }
    if (n > 0) Advance(n, true);
    return static_cast<int>(n);
}

// With 10 inline bytes and one block of 5, a count of 12 stops at position 2 in the block. A count
// of 15 loads the end, and 16 throws with 1 byte left over.
void RestoreCursor::Advance(int64_t count, bool countAsConsumed) {
    int64_t skip = count;
    const int64_t inlineLength = InlineLength(file_);
    if (consumed_ < inlineLength) {
        const int64_t take = std::min(skip, inlineLength - consumed_);
        if (countAsConsumed) consumed_ += take;
        skip -= take;
    }
    while (entry_) {
        const int64_t take = std::min<int64_t>(skip, static_cast<int64_t>(block_.GetLength()) - position_);
        position_ += static_cast<int32_t>(take);
        if (countAsConsumed) consumed_ += take;
        skip -= take;
        if (position_ < static_cast<int64_t>(block_.GetLength())) break;
        Load(entry_->next[0]);  // used up
    }
    if (skip != 0) KD_THROW_MSG(xAssertFailed, "skip == 0");
}
