#pragma once
// RestoreCursor: the read position in the stored stream of one entry being
// restored: its inline data first, then its blocks in stream order, each
// block read back (and checked) whole when the position reaches it. The
// restore operation keeps one for the vault's worker; each entry written on
// a writer thread (RestoreWriters.h) has its own.
//
// Ownership: the file and the block list are the caller's and outlive the
// cursor's use of them. Thread safety: one thread at a time.
// Failures: what the block reader throws (162 for a block that does not
// match its stored MD5); 90 "skip == 0" when a skip runs past the blocks.

#include <cstdint>
#include <functional>

#include "blockbackup/BackupDBTypes.h"
#include "foundation/CStr.h"

class ActiveFile;
class FileReassemblyList;

class RestoreCursor {
public:
    // The plain bytes of one block, checked against its stored MD5.
    using BlockReader = std::function<CStr(const FileReassemblyInfo& block)>;

    // Starts at the beginning of file's stream and loads its first block.
    void Init(BlockReader reader, const ActiveFile* file, FileReassemblyList* entries);
    // Makes entry (null: the end) the current block, read whole.
    void Load(FileReassemblyInfo* entry);
    // Copies from the inline data or the current block, never across the end
    // of either; 0 at the end of the stream.
    int ReadNext(char* buffer, int length);
    // Skips count bytes, counted as consumed only when asked.
    void Advance(int64_t count, bool countAsConsumed);
    int64_t Consumed() const { return consumed_; }

private:
    BlockReader reader_;                     // empty before Init
    const ActiveFile* file_ = nullptr;       // being restored; not owned
    int64_t consumed_ = 0;                   // bytes of its stream consumed
    FileReassemblyList* entries_ = nullptr;  // its blocks in stream order; not owned
    FileReassemblyInfo* entry_ = nullptr;    // the current block, null at the end
    int32_t position_ = 0;                   // inside the current block
    CStr block_;                             // the current block's plain bytes
};
