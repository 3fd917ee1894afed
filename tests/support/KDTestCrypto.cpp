/*
 * Thin wrappers over one-shot OpenSSL calls, plus a byte-pattern generator; raw results may hold
 * zero bytes, so callers must go by the string's size.
 */
#include "tests/support/KDTestCrypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

std::string KDTestCrypto::Md5Hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // High half first and two digits for every byte: 0x0a becomes "0a", so the text has 32
        // characters.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string KDTestCrypto::Base64(std::string_view data) {
    // Four characters for each started group of three bytes: 4 bytes give 8. EVP_EncodeBlock also
    // writes a closing NUL, which falls on the string's own terminator.
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string KDTestCrypto::Base64Decode(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() % 4 != 0) throw std::runtime_error("base64 text of bad length");
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) throw std::runtime_error("malformed base64 text");
    size_t len = static_cast<size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    if (text.back() == '=') --len;
    // A second padding character takes off another byte: "TQ==" decodes to 3 bytes, of which 1 is
    // kept.
    if (text.size() > 1 && text[text.size() - 2] == '=') --len;
    out.resize(len);
    return out;
}

std::string KDTestCrypto::HmacSha1(std::string_view key, std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), digest, &len);
    return std::string(reinterpret_cast<char*>(digest), len);
}

std::string KDTestCrypto::PatternBytes(size_t offset, size_t length) {
    std::string out(length, '\0');
    // A byte depends only on its absolute position, so separately made ranges join up: offset 254,
    // length 4 gives 254, 255, 0, 1.
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<char>((offset + i) & 0xFF);
    return out;
}
