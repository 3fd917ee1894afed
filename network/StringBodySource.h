#pragma once
// StringBodySource: a request body read from memory the caller keeps alive
// for the request. ReadStringBody and RewindStringBody are its read and
// rewind callbacks (HTTPCallbacks.h); ReadFileBody reads a FILE*.

#include <cstdint>
#include <cstdio>

struct StringBodySource {
    const char* data = nullptr;  // next byte to send
    int64_t remaining = 0;       // bytes still to send
    int64_t total = 0;           // bytes of the whole body

    StringBodySource(const char* text, int64_t length) : data(text), remaining(length), total(length) {}
};

// Copies min(max, remaining) bytes and advances; false when nothing remains.
bool ReadStringBody(char* buffer, int* got, int max, void* source);
// Back to the first byte; always true.
bool RewindStringBody(void* source);
// fread of at most max bytes from the FILE* readData; a read of 0 bytes is a failure.
bool ReadFileBody(char* buffer, int* got, int max, void* file);
