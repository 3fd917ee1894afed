#pragma once
// Small pieces shared by the formats' changing operations (the advanced
// format and the simple layouts). Not a public interface.

#include <cstdint>

#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/ActiveOperation.h"
#include "diskcore/DiskDataCallbacks.h"
#include "foundation/CStr.h"
#include "foundation/KDException.h"
#include "network/BaseStorageRequest.h"
#include "network/ServerResumeData.h"
#include "network/UpdateHashData.h"

class KelvorServerRequest;
class KeyManager;

// The largest object one PUT may make (5 GiB); both stores refuse more.
constexpr int64_t kMaxContentObjectSize = 5368709120LL;

// Deletes an object after a failure; the original failure is what the caller
// reports, and the consistency check finds what stays behind.
inline void DeleteQuietly(BaseStorageRequest* storage, const CStr& name) {
    try {
        storage->DeleteFile(name);
    } catch (KDException&) {
        // left for the consistency check
    }
}

// The idle callback of plus-server transfers (context: the ActiveOperation).
inline void IdleAbort(void* operation) { OnActiveOperationIdle(operation); }

// The plus server's machine key: the service configuration's id.
inline CStr PlusMachineKey(const BucketConfig* settings) {
    const GlobalConfig* service = settings ? settings->owner : nullptr;
    return service ? service->configGUID.Get() : CStr();
}

// A failed delta update or resume falls back to a plain upload.
inline bool PlusFallbackOn(const BucketConfig* settings) { return settings != nullptr && settings->plusFallback.Get(); }

// How an upload goes: a delta update of the stored object, a resumed upload,
// or (both false) a plain one.
struct ServerUploadPlan {
    bool update = false;                      // send only the changes against the stored object
    bool resume = false;                      // continue an interrupted upload
    bool encrypt = false;                     // the bytes go encrypted (and so uncompressed)
    CStr headers;                             // header lines of the new object
    CStr machineKey;                          // the plus server's key of this machine
    UpdateHashData updateData;                // the stored object's hashes (update)
    ServerResumeData resumeData;              // where the upload resumes (resume)
    const _ServerCryptData* reuse = nullptr;  // crypt data to keep, or null
};

// Asks the plus server for the update (of storedObject) or the resume (by
// path) that plan asks for; a failure falls back to a plain upload (warning)
// when the server does not offer it (88) or "plusFallback" is set, else it is
// passed on. An update found cancels the resume.
void NegotiateServerUpload(KelvorServerRequest& server, const BucketConfig* settings, const char* storedObject,
                           const char* path, int64_t size, ActiveOperation* operation, ServerUploadPlan& plan);

// NegotiateServerUpload, then the operation's progress and cipher and the
// crypt header lines in plan.headers (WriteSetupEncryption with keys and
// metaPrefix): stored crypt data the key does not match turns the update
// into a plain upload. plan.update, resume and encrypt come in set.
void PrepareServerUpload(KelvorServerRequest& server, const BucketConfig* settings, KeyManager& keys,
                         const char* metaPrefix, const char* storedObject, const char* path, int64_t size,
                         ActiveOperation* operation, ServerUploadPlan& plan);

// The name and content-type header lines of a file at path.
void AppendNameHeaders(CStr& headers, const char* path);

// Sends size bytes from getData to object as plan says: the changes against
// the stored object through the plus server (update), the rest of an
// interrupted upload (resume, keyed by path) or one PUT. etag receives the
// new object's ETag, sent the bytes sent. False when an update found nothing
// changed: the stored object stays as it was.
bool SendServerUpload(KelvorServerRequest& server, BaseStorageRequest& storage, ServerUploadPlan& plan,
                      const char* path, const char* object, int64_t size, GetFileDataFunc getData, void* user,
                      ActiveOperation* operation, CStr& etag, int64_t& sent);
