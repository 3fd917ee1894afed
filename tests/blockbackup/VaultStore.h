#pragma once
// The store half of the vault invariant check: the length of every chunk
// object of a vault, as the online disk lists them.

#include <cstdint>
#include <map>

class KelvorDiskBase;

std::map<int64_t, int64_t> ChunkObjectLengths(KelvorDiskBase& disk, const char* vault);
