#pragma once
// OVFoundBucket: one container of an Orvane account as its container list
// gives it: a KFoundFile (name, size in bytes) with its object count.
// Lives in a KFoundFileList like every listing record.

#include <cstdint>

#include "foundation/KFoundFile.h"

class OVFoundBucket : public KFoundFile {
public:
    OVFoundBucket(const char* name, int64_t bytes, int32_t count)
        : KFoundFile(name, false, bytes, 0), objectCount(count) {}

    int32_t objectCount;  // objects in the container
};
