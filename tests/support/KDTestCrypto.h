#pragma once
// Digests and encodings the tests need to check what peers received and to
// sign requests to the local object store by hand. OpenSSL underneath.
// Stateless; safe from any thread.

#include <string>
#include <string_view>

class KDTestCrypto {
public:
    static std::string Md5Hex(std::string_view data);
    static std::string Base64(std::string_view data);
    // Throws std::runtime_error on text that is not base64.
    static std::string Base64Decode(std::string_view text);
    static std::string HmacSha1(std::string_view key, std::string_view data);  // raw digest
    // The generated body of the stand-ins: bytes 0..255 repeated, from `offset`.
    static std::string PatternBytes(size_t offset, size_t length);
};
