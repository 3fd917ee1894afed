#pragma once
// MD5Helper: incremental MD5 of content (uploads, downloads, cached files).
//
// Ownership: owns its digest context. Not copyable.
// Thread safety: one thread at a time.
// Failures: UpdateHashFromFile answers false when the file cannot be opened or
// read; a negative length, or a null pointer with a non-zero length, throws
// xAssertFailed.
// The byte total survives FinalizeHash and is cleared only by Reset.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/CStr.h"

struct evp_md_ctx_st;

class MD5Helper {
public:
    static constexpr size_t DigestLength = 16;
    static constexpr size_t FileReadSize = 65536;

    MD5Helper();
    ~MD5Helper();
    MD5Helper(const MD5Helper&) = delete;
    MD5Helper& operator=(const MD5Helper&) = delete;

    // Drops a digest in progress; total back to 0.
    void Reset();
    // Starts a digest when none is active, hashes the bytes, adds them to the total.
    void UpdateHash(const void* data, int64_t length);
    // Feeds the whole file in reads of FileReadSize bytes.
    bool UpdateHashFromFile(const char* path);
    // Writes the 16-byte digest (when digest is not null) and ends the digest;
    // with nothing hashed since the last end, the digest of empty input.
    void FinalizeHash(unsigned char* digest);
    // FinalizeHash as 32 lower-case hexadecimal characters.
    CStr FinalizeHashHex();

    int64_t GetTotal() const { return m_total; }
    bool IsActive() const { return m_active; }

private:
    struct CtxFree {
        void operator()(evp_md_ctx_st* ctx) const;
    };

    std::unique_ptr<evp_md_ctx_st, CtxFree> m_ctx;  // allocated once, reused by every digest
    bool m_active = false;                          // a digest is in progress
    int64_t m_total = 0;                            // bytes hashed since construction or Reset
};
