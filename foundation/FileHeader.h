#pragma once
// Reading the start of a file and the size of an open stream.
// Thread safety: no shared state.

#include <cstdint>
#include <cstdio>

// Zeroes size bytes of buffer, then reads up to size bytes from the start of
// the file; returns the number read, 0 when the file cannot be opened or is not
// a regular file (a FIFO never blocks it). A negative size, a null path or a
// null buffer raise xAssertFailed ("headerSize >= 0", "0 != filename",
// "0 != header").
int ReadHeader(const char* path, void* buffer, int size);
// The size of an open stream, found by seeking to its end; the stream is left at
// its start. A null stream raises xAssertFailed "0 != file"; a stream that cannot
// seek gives -1.
int64_t GetFileSizeFromHandle(FILE* file);
