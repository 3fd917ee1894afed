/*
 * Encrypts a name into Base64 text and turns such text back into the name. Both directions derive
 * the vector from the marker and pass whole blocks through one shared cipher routine with padding
 * switched off, so encryption has to fill up the last block itself. Stored text is checked for
 * form before it is decoded, and the caller's buffer is overwritten only once decryption has
 * succeeded.
 */
#include "diskformats/AdvNameCipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "diskcore/KeyManager.h"
#include "foundation/KDException.h"
#include "foundation/KEncoding.h"
#include "foundation/KOpenSSLHandles.h"

namespace {

constexpr size_t kBlock = 16;
// Longest stored name a pointer object name can hold.
constexpr size_t kMaxStoredName = 1023;

// Accepts two spellings of the digits 62 and 63, the name form and the plain form.
bool IsNameBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == kBase64NameChar62 ||
           c == kBase64NameChar63 || c == kBase64Char62 || c == kBase64Char63;
}
bool IsPad(char c) { return c == kBase64NamePad || c == kBase64Pad; }

// Whole groups of four, pad characters only in the last two places and only
// at the end, no other characters: the decoder would take anything.
bool IsStrictBase64(const char* text, size_t length) {
    if (length == 0 || length % 4 != 0) return false;
    // At most two characters are taken as pads; a third is then met by the loop below and refused.
    size_t pads = 0;
    while (pads < 2 && IsPad(text[length - 1 - pads])) ++pads;
    for (size_t i = 0; i < length - pads; ++i)
        if (!IsNameBase64Char(text[i])) return false;
    return true;
}

[[noreturn]] void ThrowRefused(const char* buffer) { KD_THROW(xInvalidFilename, "Invalid encrypted name: %s", buffer); }

// One AES-256-CBC pass without padding over whole blocks; out may equal in.
void RunCipher(bool encrypt, const unsigned char* key, const unsigned char* iv, const unsigned char* in,
               unsigned char* out, size_t length) {
    kd_ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    int final = 0;
    const bool ok = ctx && EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                    EVP_CipherUpdate(ctx.get(), out, &written, in, static_cast<int>(length)) == 1 &&
                    EVP_CipherFinal_ex(ctx.get(), out + written, &final) == 1 &&
                    static_cast<size_t>(written + final) == length;
    if (!ok) KD_THROW_MSG(xFailed, "Name encryption failed");
}

}  // namespace

void MarkerToInitVector(unsigned char (&iv)[16], const char* marker) {
    memset(iv, 0, sizeof iv);
    if (marker == nullptr) return;
    // Testing both characters of a pair before use stops at the marker's NUL: "1a2" sets byte 0 to
    // 0x1a and leaves the rest 0.
    for (size_t i = 0; i < sizeof iv && marker[2 * i] != 0 && marker[2 * i + 1] != 0; ++i)
        iv[i] = static_cast<unsigned char>((HexValue(marker[2 * i]) << 4) | HexValue(marker[2 * i + 1]));
}

AdvNameCipher::AdvNameCipher(const unsigned char (&key)[KeyLength]) { memcpy(key_, key, sizeof key_); }

AdvNameCipher::~AdvNameCipher() { OPENSSL_cleanse(key_, sizeof key_); }

std::unique_ptr<AdvNameCipher> AdvNameCipher::FromKeyManager(const KeyManager& keys) {
    unsigned char key[KeyLength];
    if (!keys.GetFileNameKey(key)) return nullptr;
    auto cipher = std::make_unique<AdvNameCipher>(key);
    // The cipher holds its own copy by now; the one on the stack is wiped so that the key does not
    // linger there.
    OPENSSL_cleanse(key, sizeof key);
    return cipher;
}

CStr AdvNameCipher::EncryptFilename(const char* name, size_t length, const char* marker) const {
    if (length == 0) return CStr();
    if (length > kMaxStoredName) KD_THROW(xInvalidFilename, "Object name too long: %s", name);
    const size_t padded = (length + kBlock - 1) / kBlock * kBlock;
    // The zeros set here are the fill. The longest name, 1023 bytes, is padded to 1024, which
    // still fits.
    unsigned char block[kMaxStoredName + kBlock] = {};
    memcpy(block, name, length);
    unsigned char iv[16];
    MarkerToInitVector(iv, marker);
    RunCipher(true, key_, iv, block, block, padded);
    return Base64EncodeStr(block, padded, kBase64NamePad, kBase64NameChar62, kBase64NameChar63);
}

void AdvNameCipher::DecryptFilename(char* buffer, const char* marker) const {
    const size_t length = strlen(buffer);
    if (length == 0) return;
    if (length > kMaxStoredName || !IsStrictBase64(buffer, length)) ThrowRefused(buffer);
    unsigned char decoded[kMaxStoredName];
    const int count = Base64Decode(buffer, decoded);
    if (count <= 0 || count % kBlock != 0) ThrowRefused(buffer);
    unsigned char iv[16];
    MarkerToInitVector(iv, marker);
    RunCipher(false, key_, iv, decoded, decoded, static_cast<size_t>(count));
    // Base64 text is longer than the bytes it holds, so the name and its NUL fit: 24 characters
    // give 16 bytes.
    memcpy(buffer, decoded, static_cast<size_t>(count));
    buffer[count] = 0;
}
