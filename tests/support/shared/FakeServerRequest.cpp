/*
 * Serves server-side copies from the in-memory store, with failures a test can arm. CopyFile logs
 * the request and settles under the lock whether it fails, then throws or copies with the lock
 * released. The post-data builders end in a helper that throws.
 */
#include "tests/support/shared/FakeServerRequest.h"

#include "foundation/KDException.h"

namespace {
// Being noreturn lets the CStr builders below end without a return value.
[[noreturn]] void NotHere() { KD_THROW_MSG(xNotSupported, "Not part of the fake plus server"); }
}  // namespace

FakeServerRequest::FakeServerRequest(MemoryStorageRequest& store) : store_(store) { SetStorageRequest(&store); }

// Replaces what was armed before; a count of 0 disarms it.
void FakeServerRequest::FailCopies(int count, KDExceptionCode code, int status) {
    std::lock_guard<std::mutex> guard(lock_);
    failuresLeft_ = count;
    failCode_ = code;
    failStatus_ = status;
}

std::vector<FakeServerRequest::Copy> FakeServerRequest::Copies() const {
    std::lock_guard<std::mutex> guard(lock_);
    return copies_;
}

void FakeServerRequest::CopyFile(const char* source, const char* destination, const char* extraHeaders,
                                 ProgressCallback progress, void* context, BaseStorageRequest* sourceRequest) {
    bool fail = false;
    KDExceptionCode code = xFailed;
    int status = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Logged before the failure check, so refused copies show up in Copies too.
        copies_.push_back({source, destination, extraHeaders ? extraHeaders : ""});
        if (failuresLeft_ != 0) {
            fail = true;
            code = failCode_;
            status = failStatus_;
            // A count of 2 fails two copies and stops at 0; -1 is never lowered, so it does not
            // run out.
            if (failuresLeft_ > 0) --failuresLeft_;
        }
    }
    // A positive status wins over the code.
    if (fail && status > 0)
        throw KDException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", "Injected copy refusal", status, "",
                          "");
    if (fail) throw KDException(code, __FILE__, __LINE__, "", "injected", nullptr, "Injected copy failure");
    if (progress != nullptr) progress(0, context);
    if (progress != nullptr) progress(50, context);
    // The store gets no callback, so the caller sees just 0, 50 and 100. A throw at 50 leaves the
    // store untouched; at 100 the copy is already made.
    store_.CopyFile(source, destination, extraHeaders, nullptr, nullptr, sourceRequest);
    if (progress != nullptr) progress(100, context);
}

CStr FakeServerRequest::GetStartUpdatePostData(const char*) { NotHere(); }
CStr FakeServerRequest::GetUpdateFilePostData(const char*, UpdateHashData*, int64_t, const char*) { NotHere(); }
CStr FakeServerRequest::GetClearResumePostData(const char*) { NotHere(); }
CStr FakeServerRequest::GetStartResumePostData(const char*, int64_t) { NotHere(); }
CStr FakeServerRequest::GetResumeUploadPostData(const char*, const char*, ServerResumeData*, int64_t, const char*) {
    NotHere();
}
CStr FakeServerRequest::GetUploadChunkPostData(int64_t, const char*) { NotHere(); }
CStr FakeServerRequest::GetDownloadChunkPostData(const char*, const CStr&) { NotHere(); }
