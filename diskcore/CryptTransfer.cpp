/*
 * Encrypts uploads and decrypts downloads block by block while they stream, with the cipher held
 * in the shared ActiveOperation. For an upload, WriteSetupEncryption has to run before the first
 * block is pulled through OnNetworkWriteFileGetData. For a download, OnNetworkReadHeader picks key
 * and cipher from the response headers, and OnNetworkReadData relies on that choice for each
 * block. Consumers, sources and cache files see plain bytes only; the cipher is applied between
 * them and the network. Cancelling is noticed in the callbacks, which end the transfer by
 * throwing.
 */
#include "diskcore/CryptTransfer.h"

#include <cerrno>
#include <cstring>

#include "diskcore/ActiveOperation.h"
#include "diskcore/KeyManager.h"
#include "foundation/FileReadWrite.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KEncoding.h"
#include "foundation/KRandom.h"
#include "foundation/MD5Helper.h"
#include "network/KelvorHTTP.h"
#include "network/ServerCryptData.h"
#include "network/ServerResumeData.h"

namespace {

constexpr const char* AesPrefix = "aes_salted_";
constexpr const char* Rc4Prefix = "rc4_salted_";
// Length of both salted prefixes, so one cut position serves AES and RC4 values alike.
constexpr unsigned CryptPrefixLength = 11;

// Writes until done or a failure; the count written.
size_t WriteCount(int fd, const char* data, size_t size) {
    // The result of WriteAll is not used; callers detect a failure by comparing this count with
    // the size they asked for.
    size_t written = 0;
    WriteAll(fd, data, size, &written);
    return written;
}

// True when the stored values fit the current key and may be reused.
bool StoredValuesFit(bool encrypt, const _ServerCryptData& existing, KeyManager* keys) {
    // An empty cryptType means stored plain, so plain content fits only a plain upload and
    // encrypted content only an encrypted one.
    if (encrypt != existing.cryptType.NotEmpty()) return false;
    if (!encrypt) return true;
    // New uploads are written with AES only, so RC4 values are never carried on.
    if (!existing.cryptType.StartsWith(AesPrefix)) return false;
    CStr hash;
    existing.cryptType.GetMiddle(CryptPrefixLength, KeyManager::KeyHashLength, hash);
    try {
        // The hash may belong to another key that is still known; the lookup then succeeds but the
        // comparison fails, and the upload gets fresh values.
        return keys->GetKeyFromKeyHash(hash) == keys->GetEncryptionKey();
    } catch (const KDException&) {
        // An unknown key only rules out reuse here, whereas in a download the same lookup ends the
        // transfer.
        return false;
    }
}

}  // namespace

void WriteSetupEncryption(bool encrypt, bool& allowUpdate, CStr& headers, ActiveOperation* operation,
                          const _ServerCryptData* existing, ServerResumeData* resume, KeyManager* keys,
                          const char* metaPrefix) {
    if (metaPrefix == nullptr) metaPrefix = "";
    if (existing) {
        if (StoredValuesFit(encrypt, *existing, keys)) {
            if (encrypt) {
                // The stored values are repeated unchanged, because content kept from the earlier
                // upload can be read only with the salt it was written with.
                headers =
                    CStr::FormatStatic("%scrypt: %s\r\n%scrypt-salt: %s\r\n", metaPrefix,
                                       existing->cryptType.GetString(), metaPrefix, existing->cryptSalt.GetString());
                operation->InitCrypt(keys->GetEncryptionKey(), existing->cryptSalt, ctAES256);
            }
        } else {
            if (kelvorDebugLevel.load() > 3) ExternDebugPrint("Disabling update/resume due to encryption mismatch");
            if (allowUpdate)
                allowUpdate = false;
            else if (resume && resume->resumeOffset > 0) {
                // The held bytes are dropped: so is their hash, or the
                // restart would be checked against them and fail.
                resume->resumeOffset = 0;
                resume->currentHash.Empty();
            }
        }
    }
    // Filled headers mean that the stored values were taken over and the cipher is already set. A
    // plain upload leaves with empty headers and no cipher.
    if (!headers.IsEmpty() || !encrypt) return;

    unsigned char saltBytes[4];
    GetRandomBytes(saltBytes, sizeof saltBytes);
    // The first byte becomes the highest, whatever the byte order of the machine: bytes 1, 2, 3, 4
    // give 0x01020304.
    const uint32_t hashSalt = (uint32_t{saltBytes[0]} << 24) | (uint32_t{saltBytes[1]} << 16) |
                              (uint32_t{saltBytes[2]} << 8) | uint32_t{saltBytes[3]};
    unsigned char randomSalt[16];
    GetRandomBytes(randomSalt, sizeof randomSalt);
    // Hashing turns the 16 random bytes into 32 hex digits, text that fits into a header line.
    MD5Helper md5;
    md5.UpdateHash(randomSalt, sizeof randomSalt);
    const CStr cryptSalt = md5.FinalizeHashHex();

    const CStr key = keys->GetEncryptionKey();
    headers = CStr::FormatStatic("%scrypt: %s%s\r\n%scrypt-salt: %s\r\n", metaPrefix, AesPrefix,
                                 KeyManager::KeyHash(hashSalt, key, strlen(key), false).GetString(), metaPrefix,
                                 cryptSalt.GetString());
    // The cipher must get the very key and salt the headers describe, or the object could not be
    // decrypted later.
    operation->InitCrypt(key, cryptSalt, ctAES256);
}

void OnNetworkReadHeader(int, int64_t length, CStr headers, void* context) {
    auto* read = static_cast<ReadFileUserData*>(context);
    if (read->operation->cancelled.load(std::memory_order_relaxed)) KD_THROW_MSG(xOperationAborted, "");
    read->totalSize = length;
    KelvorHTTP::ExtractEtagHeader(headers, read->etag);

    const char* prefix = read->metaPrefix ? read->metaPrefix : "";
    CStr crypt;
    // With the prefix "x-amz-meta-" this looks for "x-amz-meta-crypt: ". Without that header no
    // cipher is set, and the data callback passes the bytes on as stored.
    if (!KelvorHTTP::ExtractHeader(CStr::FormatStatic("%scrypt: ", prefix), headers, crypt)) return;
    CStr saltHeader;
    CStr salt;
    if (KelvorHTTP::ExtractHeader(CStr::FormatStatic("%scrypt-salt: ", prefix), headers, saltHeader))
        salt = URLDecode(saltHeader, false);
    // A missing salt header and an empty one are treated alike: InitCrypt gets null.
    const char* saltOrNone = salt.IsEmpty() ? nullptr : salt.GetString();

    ActiveOperation* op = read->operation;
    // This value carries no key hash, so it takes the default key instead of a lookup.
    if (crypt == "rc4_awskey") {
        op->InitCrypt(read->keyManager->GetDefaultKey(), saltOrNone, ctRC4);
    } else if (crypt.StartsWith(Rc4Prefix) || crypt.StartsWith(AesPrefix)) {
        CStr hash;
        // Everything after the 11 characters of the prefix is the hash.
        crypt.GetMiddle(CryptPrefixLength, crypt.Len() - CryptPrefixLength, hash);
        const CStr key = read->keyManager->GetKeyFromKeyHash(hash);
        op->InitCrypt(key, saltOrNone, crypt.StartsWith(AesPrefix) ? ctAES256 : ctRC4);
    }
}

void OnNetworkReadData(const char* data, int length, const HTTPDataReceivedContext& context) {
    auto* read = static_cast<ReadFileUserData*>(context.userData);
    ActiveOperation* op = read->operation;
    const char* plain = data;
    if (op->HasCipher() && length > 0) {
        // The buffer only grows: blocks of 100, 50 and 200 bytes leave it at 100, 100 and 200.
        // Decryption needs it because the received block is const.
        if (read->plain.size() < static_cast<size_t>(length)) read->plain.resize(static_cast<size_t>(length));
        op->DecryptTo(data, read->plain.data(), length);
        plain = read->plain.data();
    }
    if (op->cancelled.load(std::memory_order_relaxed)) KD_THROW_MSG(xOperationAborted, "");

    HTTPDataReceivedContext forward;
    forward.contentLength = context.contentLength;
    forward.totalLength = context.totalLength;
    // The consumer gets its own user data here, not the ReadFileUserData this callback was given.
    forward.userData = read->userData;
    if (read->onData) {
        try {
            read->onData(plain, length, forward);
        } catch (const KDException& e) {
            KD_RETHROW(e);
        }
    }
    // Counted after the consumer returned, so a block it rejects by throwing is not included.
    read->received += length;
    read->totalSize = context.totalLength;
    op->ReportProgress(length, context.totalLength);

    if (read->cacheFile >= 0 && length > 0 &&
        WriteCount(read->cacheFile, plain, static_cast<size_t>(length)) != static_cast<size_t>(length)) {
        // Saved at once, since later calls may change errno.
        const int error = errno;
        KD_THROW(xFileWriteFailed, "Failed to write to cache file (%d): %s", error, strerror(error));
    }
}

bool OnNetworkWriteFileGetData(char* buffer, int* length, int maximum, void* context) {
    auto* write = static_cast<NetworkWriteContext*>(context);
    ActiveOperation* op = write->operation;
    if (op->cancelled.load(std::memory_order_relaxed)) KD_THROW_MSG(xOperationAborted, "");

    bool more = false;
    try {
        more = write->getData(buffer, length, maximum, write->userData);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
    // At the end of the source nothing is cached, hashed or counted, whatever the buffer holds.
    if (!more) return false;
    const int got = *length;
    if (write->cacheFile >= 0 && got > 0) {
        const size_t written = WriteCount(write->cacheFile, buffer, static_cast<size_t>(got));
        if (written != static_cast<size_t>(got)) {
            const int error = errno;
            KD_THROW(xFileWriteFailed, "Failed to write to cache file (%d, %d, %d, %d)", got, static_cast<int>(written),
                     maximum, error);
        }
    }
    if (got > 0) {
        // The MD5 covers the plain bytes. Hashing and the cache write above must stay before
        // Encrypt, which overwrites the buffer in place.
        op->md5.Update(buffer, size_t(got));
        op->ReportProgress(got, -1);
        op->Encrypt(buffer, got);
        write->sent += got;
    }
    return true;
}
