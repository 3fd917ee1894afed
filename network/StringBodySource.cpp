/*
 * Hands out a request body piece by piece, from memory or a FILE*, with false marking the end.
 */
#include "network/StringBodySource.h"

#include <algorithm>
#include <cstring>

bool ReadStringBody(char* buffer, int* got, int max, void* p) {
    auto* source = static_cast<StringBodySource*>(p);
    *got = 0;
    if (source->remaining <= 0) return false;
    const int64_t n = std::min<int64_t>(max, source->remaining);
    std::memcpy(buffer, source->data, size_t(n));
    source->data += n;
    source->remaining -= n;
    *got = int(n);
    return true;
}

bool RewindStringBody(void* p) {
    auto* source = static_cast<StringBodySource*>(p);
    // With total 10 and remaining 4, 6 bytes have been handed out, so data steps back by 6.
    source->data -= source->total - source->remaining;
    source->remaining = source->total;
    return true;
}

bool ReadFileBody(char* buffer, int* got, int max, void* file) {
    // A negative max would turn into a huge size_t, so it is raised to 0.
    const size_t n = std::fread(buffer, 1, size_t(std::max(max, 0)), static_cast<FILE*>(file));
    *got = int(n);
    return n > 0;
}
