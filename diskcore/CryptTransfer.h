#pragma once
// The crypt headers of uploads and the three transfer callbacks that apply
// an operation's cipher: the response-header and data callbacks of downloads
// and the data-source callback of uploads.
//
// Stored headers, after the disk's metadata prefix ("x-amz-meta-" or
// "X-Object-Meta-"): "crypt: aes_salted_<key hash>" and "crypt-salt: <32 hex>".
// Read back: "aes_salted_" (AES), "rc4_salted_" (RC4), "rc4_awskey" (RC4 with
// the storage secret key and the path as salt); any other value is delivered
// as stored. An update that reuses stored values reuses key and counter.
//
// Ownership: the records point at the caller's objects and own nothing;
// they live on the transfer's stack.
// Thread safety: the callbacks run on the transfer's thread.
// Failures (KDException, ending the transfer): 37 xOperationAborted, 16
// xFileWriteFailed, 38 and 39 from the key lookup (before any byte reaches
// the data callback), and what the caller's callbacks throw.

#include <cstdint>
#include <vector>

#include "foundation/CStr.h"
#include "network/HTTPCallbacks.h"

class ActiveOperation;
class KeyManager;
class ServerResumeData;
struct _ServerCryptData;

// The user data of a download's two callbacks.
struct ReadFileUserData {
    HTTPDataCallback onData = nullptr;     // caller's consumer of the plain bytes
    void* userData = nullptr;              // handed to onData in its context
    int cacheFile = -1;                    // descriptor that also gets the plain bytes, or -1
    ActiveOperation* operation = nullptr;  // the download (cipher, cancel flag, progress)
    KeyManager* keyManager = nullptr;      // keys chosen by the stored key hash
    int64_t totalSize = 0;                 // object size as the transfer announced it
    int64_t received = 0;                  // bytes delivered so far
    CStr etag;                             // ETag of the response
    const char* metaPrefix = "";           // prefix of the crypt headers
    std::vector<char> plain;               // decryption buffer, reused per block
};

// The user data of an upload's data source.
struct NetworkWriteContext {
    HTTPReadCallback getData = nullptr;    // caller's source of plain bytes
    void* userData = nullptr;              // handed to getData
    int cacheFile = -1;                    // descriptor that also gets the plain bytes, or -1
    ActiveOperation* operation = nullptr;  // the upload (cipher, MD5, cancel flag, progress)
    int64_t sent = 0;                      // bytes handed to storage so far
};

// Decides the crypt headers of an upload and sets up the operation's cipher.
// existing (may be null): the stored object's crypt value and salt for an
// update or resume; they are reused when they match the current key, else
// allowUpdate is cleared (or the resume offset and hash reset) and the upload gets
// fresh headers. headers comes in empty.
void WriteSetupEncryption(bool encrypt, bool& allowUpdate, CStr& headers, ActiveOperation* operation,
                          const _ServerCryptData* existing, ServerResumeData* resume, KeyManager* keys,
                          const char* metaPrefix);

void OnNetworkReadHeader(int status, int64_t length, CStr headers, void* context);
void OnNetworkReadData(const char* data, int length, const HTTPDataReceivedContext& context);
bool OnNetworkWriteFileGetData(char* buffer, int* length, int maximum, void* context);
