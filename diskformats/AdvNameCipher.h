#pragma once
// AdvNameCipher: encryption of the name field of pointer objects, for disks
// whose key set says that file names are encrypted.
//
// A name is filled up with zero bytes to a whole number of 16-byte blocks
// (the empty name stays empty), encrypted with AES-256-CBC under the disk's
// file-name key and an initialisation vector made from the entry's own marker
// (MarkerToInitVector), and written in Base64 with '[' for 62, ']' for 63 and
// '_' as pad, so the field never holds '/'. A 16-byte name becomes 24
// characters ending in "__", a 17-byte name 44 ending in '_'. There is no
// authentication: the stored form of other clients fixes that. The name is
// bound to its marker only through the vector; a reader that decrypts with
// the wrong marker or key gets garbage, not a failure.
//
// Ownership: holds a copy of the 32-byte key, wiped on destruction. Not copyable.
// Thread safety: immutable after construction; every call may come from any
// thread at once (each call has its own OpenSSL context).
// Failures: 13 xInvalidFilename "Invalid encrypted name: %s" for a name that
// is not Base64 of whole blocks; xFailed when OpenSSL fails.

#include <cstddef>
#include <memory>

#include "foundation/CStr.h"

class KeyManager;

// The 16-byte vector of a marker: byte i is the hex pair at 2i, 2i+1 of the
// marker's first 32 characters (a character that is no hex digit counts as
// 0); bytes a shorter marker does not reach stay 0. A null marker gives zeros.
void MarkerToInitVector(unsigned char (&iv)[16], const char* marker);

class AdvNameCipher {
public:
    static constexpr size_t KeyLength = 32;

    explicit AdvNameCipher(const unsigned char (&key)[KeyLength]);
    ~AdvNameCipher();
    AdvNameCipher(const AdvNameCipher&) = delete;
    AdvNameCipher& operator=(const AdvNameCipher&) = delete;

    // The cipher of a key set that encrypts file names; null when it does not.
    static std::unique_ptr<AdvNameCipher> FromKeyManager(const KeyManager& keys);

    // The stored form of name (length bytes) for the entry with marker.
    CStr EncryptFilename(const char* name, size_t length, const char* marker) const;
    // Decrypts a stored name in place: buffer then holds the plain name and a
    // NUL (the zero bytes of the fill end it). Empty stays empty. The buffer
    // is left as it was when the name is refused.
    void DecryptFilename(char* buffer, const char* marker) const;

private:
    unsigned char key_[KeyLength];  // AES-256 file-name key
};
