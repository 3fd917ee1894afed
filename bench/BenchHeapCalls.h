#pragma once
// Counts every malloc, calloc and realloc of the process, so a benchmark can
// report heap calls per item. Include in exactly one file of a benchmark.
#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

inline std::atomic<int64_t> heapCalls{0};

extern "C" void* malloc(size_t n) {
    heapCalls.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
    heapCalls.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, size_t n) {
    heapCalls.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
