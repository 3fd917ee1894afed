#pragma once
// Milliseconds of the monotonic clock, cut to 32 bits: it wraps after about
// 49.7 days, so callers compare two readings by unsigned 32-bit difference.

#include <cstdint>

uint32_t GetTickCount();
