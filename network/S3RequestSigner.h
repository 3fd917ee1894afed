#pragma once
// S3RequestSigner: computes the signatures of S3 and Google Storage
// requests. The storage request signs itself with the account's own secret
// key; accounts without one get the signing server's signer instead.
//
// Thread safety: implementations are called from every request thread at once.
// Failures: an implementation may throw KDException (the signing server's
// refusal among them); the exception reaches the request's retry wrapper.

#include <cstddef>
#include <cstdint>

class S3RequestSigner {
public:
    static constexpr size_t SignatureSize = 64;    // version 2: the signature buffer
    static constexpr size_t ScopeSize = 128;       // version 4: the credential scope buffer
    static constexpr size_t SignatureV4Size = 65;  // version 4: 64 hex digits and NUL

    virtual ~S3RequestSigner() = default;

    // Version 2: fills signature (SignatureSize bytes) with the signature of
    // stringToSign. extra is the signer's own context (an object listing's
    // request path for the signing server), or null.
    virtual void SignRequest(int bucketId, const char* stringToSign, const char* extra, char* signature) = 0;

    // Version 4: fills scope (ScopeSize bytes) and signature (SignatureV4Size
    // bytes). canonicalHeaders are joined with newline(); time is seconds
    // since 1970 with the clock correction applied.
    virtual void SignRequestV4(int bucketId, const char* verb, const char* path, const char* query, const char* region,
                               const char* canonicalHeaders, const char* signedHeaders, int64_t time, const char* extra,
                               char* scope, char* signature) = 0;

    // What a caller puts after each canonical header of a version-4 signature.
    virtual const char* newline() { return "\n"; }
};
