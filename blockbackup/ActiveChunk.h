#pragma once
// ActiveChunk: a chunk object being filled with block records: its id, its
// body and, in body order, the blocks it holds.
//
// Ownership: owns its body and block table. Thread safety: one thread at a time.

#include <cstdint>
#include <vector>

#include "foundation/CStr.h"

struct ActiveBlock {
    unsigned char md5[16] = {};  // MD5 of the block's plain data
    int64_t blockID = 0;
    int32_t recordLength = 0;  // head and payload in the body
    int32_t offset = 0;        // where the record starts in the body
};

struct ActiveChunk {
    int64_t chunkID = 0;
    CStr body;                        // the records, concatenated
    std::vector<ActiveBlock> blocks;  // in the order their records were added
};
