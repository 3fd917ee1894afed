// Downloads of the bulk disk: whole objects, resumed after broken connections
// from the last byte received.
#include "configuration/BucketConfig.h"
#include "diskcore/KelvorDiskBulk.h"
#include "foundation/KDException.h"
#include "network/BaseStorageRequest.h"
#include "network/HTTPCallbacks.h"
#include "network/KelvorHTTP.h"

namespace {
constexpr int64_t kResumePauseMs = 3000;
}  // namespace

// Passes the block on with the caller's own user pointer in place of the record. received grows
// only after the consumer returned, because it is also the offset at which the next attempt
// starts: after 5000 delivered bytes the download resumes at 5000.
void OnNetworkReadObjectData(const char* data, int length, const HTTPDataReceivedContext& context) {
    auto* record = static_cast<NetworkReadFileUserData*>(context.userData);
    HTTPDataReceivedContext forward;
    forward.contentLength = context.contentLength;
    forward.totalLength = context.totalLength;
    forward.userData = record->user;
    record->onData(data, length, forward);
    record->received += length;
}

void OnNetworkReadObjectHeader(int status, int64_t totalLength, CStr headers, void* context) {
    auto* record = static_cast<NetworkReadFileUserData*>(context);
    CStr etag;
    KelvorHTTP::ExtractEtagHeader(headers, etag);
    // Decided by bytes and not by calls: if a connection breaks after the headers but before any
    // data, the next answer counts as the first again, replaces the ETag and reaches onHeader.
    if (record->received == 0) {
        // Only the first answer reaches the caller, so a decryption set up
        // there runs on across resumptions.
        record->etag = etag;
        if (record->onHeader != nullptr) record->onHeader(status, totalLength, headers, record->user);
    } else if (etag.Compare(record->etag) != 0) {
        // Rewritten in place since the first bytes came: never join two versions.
        KD_THROW(xContentVerificationFailed, "Object changed while its download resumed (ETag %s, first %s)",
                 etag.GetString(), record->etag.GetString());
    }
    // Marks where this answer began; the retry loop compares it with received to see whether bytes
    // arrived since.
    record->receivedAtHeader = record->received;
}

void KelvorDiskBulk::NetworkReadFile(const char* path, OnFileDataFunc onData, OnFileHeaderFunc onHeader, void* user,
                                     CStr& etag) {
    try {
        // Looked up once, outside the retry loop, so a resumed download asks for the same object
        // name.
        const CStr object = GetObjectNameForReadFile(path, etag);
        NetworkReadObject(object, onData, onHeader, user);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

int64_t KelvorDiskBulk::NetworkReadObject(const char* objectName, OnFileDataFunc onData, OnFileHeaderFunc onHeader,
                                          void* user) {
    NetworkReadFileUserData record;
    record.onData = onData;
    record.onHeader = onHeader;
    record.user = user;
    // The count limits repeats, not calls: with 2 and no data arriving, the third failure is
    // passed on. With 0 the first one is.
    const int retryCount = runningConfiguration_ ? runningConfiguration_->retryCount.value : 6;
    int tries = 0;
    for (;;) {
        try {
            storageRequest_->ReadFile(objectName, OnNetworkReadObjectData, OnNetworkReadObjectHeader, &record,
                                      record.received);
            return record.received;
        } catch (KDException& e) {
            if (tries >= retryCount) KD_RETHROW(e);
            ++tries;
            // Only a dropped connection or a timeout is resumed; other errors, a changed ETag
            // among them, go straight to the caller.
            if (e.code != xRecvDisconnected && e.code != xSocketTimeout) KD_RETHROW(e);
            // Takes back the one step just counted and does not reset to zero, so earlier
            // fruitless attempts still count.
            if (record.receivedAtHeader < record.received) --tries;  // it made progress
        }
        clock_->SleepMs(kResumePauseMs);
    }
}
