#pragma once
// ResumeFileInfo: the state of one resumed upload. The request body is the
// leading block (prefix) followed by the file from the resume offset on;
// the file is read from its first byte, so the part the server already
// holds is read and hashed (to compare with the server's hash) but not sent.
//
// Ownership: made on the stack of one ResumeUpload; the read callback's
// context is the caller's. Thread safety: one thread.
// Failures: exceptions of the caller's read callback pass through with this
// place added; allocation failures of the digest throw 1 "xFailed".

#include <cstdint>

#include "foundation/CStr.h"
#include "foundation/KOpenSSLHandles.h"
#include "network/HTTPCallbacks.h"

class ResumeFileInfo {
public:
    ResumeFileInfo(HTTPReadCallback readCallback, void* readContext, int64_t resumeOffset, const CStr& expectedHash,
                   const CStr& prefix);
    ResumeFileInfo(const ResumeFileInfo&) = delete;
    ResumeFileInfo& operator=(const ResumeFileInfo&) = delete;

    void UpdateFileHash(const char* data, int length);
    // Ends the digest and writes its 16 bytes.
    void FinalizeFileHash(unsigned char* md5);
    // The digest of what was hashed so far; the digest itself runs on.
    void FinalizeHashCopy(unsigned char* md5);

    // The upload body's read callback: the prefix first, then the caller's
    // reader (each byte read is hashed). False when the reader has no more.
    bool ReadBody(char* buffer, int* got, int max);
    static bool ReadBodyCallback(char* buffer, int* got, int max, void* info);

    // The caller's reader, for the skip phase.
    bool ReadFile(char* buffer, int* got, int max);

    const CStr& GetPrefix() const { return prefix; }
    int64_t GetBytesToSkip() const { return bytesToSkip; }
    void Skipped(int64_t bytes) { bytesToSkip -= bytes; }
    const CStr& GetExpectedHash() const { return expectedHash; }

private:
    int64_t bytesToSkip;            // file bytes still to be read and hashed without being sent
    CStr expectedHash;              // the server's MD5 of what it holds (may be empty)
    CStr prefix;                    // leading block, sent before any file data
    HTTPReadCallback readCallback;  // the caller's file reader
    void* readContext;              // its context
    kd_ossl::MdCtx fileHash;        // MD5 of every file byte read, skipped ones included
};
