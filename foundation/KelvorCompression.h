#pragma once
// Whole-string compression in the zlib format (two-byte header, deflate data,
// Adler-32 check), as the gateway connection sends its messages.
//
// Thread safety: stateless, any thread.
// Failures: DeflateCStr throws xAssertFailed on a stream error. InflateCStr
// throws xDeflateError (80) for input that is not a complete zlib stream
// (wrong header, corrupt data, a stream cut short, a preset dictionary) and
// for output that would exceed the caller's limit.

#include <cstdint>

#include "foundation/CStr.h"

// Default ceiling of InflateCStr: a message never legitimately inflates beyond it.
constexpr uint64_t DefaultInflateLimit = 256ull * 1024 * 1024;

// The zlib stream of all bytes of text (inner NULs included), default level.
CStr DeflateCStr(const CStr& text);

// The bytes of the zlib stream in text, at most maxSize of them. Raw deflate
// and gzip data are refused. Bytes after the end of the stream are ignored.
// expectedSize (0: unknown) is the inflated size when the sender told it; the
// result is then made in one piece (a wrong figure costs time, not results).
CStr InflateCStr(const CStr& text, uint64_t maxSize = DefaultInflateLimit, uint64_t expectedSize = 0);
