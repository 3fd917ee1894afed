/*
 * Keeps a collection's vault, disk and session text under one mutex and refuses each collection
 * step by throwing. The session text alone decides whether the collector counts as active; the
 * steps here leave it alone, so the caller brackets a collection with BeginSession and EndSession.
 */
#include "diskformats/GarbageCollectionHelper.h"

#include "foundation/KDException.h"

namespace {
// Being noreturn lets the steps below that promise a value end without a return statement.
[[noreturn]] void Refuse() { KD_THROW_MSG(xNotImplemented, "Client-side backup cleanup is not available"); }
}  // namespace

void GarbageCollectionHelper::SetVault(const char* vault, KelvorDiskAdv* disk) {
    std::lock_guard<std::mutex> guard(lock_);
    vault_ = vault ? vault : "";
    disk_ = disk;
}

bool GarbageCollectionHelper::IsActive() const {
    std::lock_guard<std::mutex> guard(lock_);
    return session_.NotEmpty();
}

void GarbageCollectionHelper::BeginSession(const CStr& session) {
    std::lock_guard<std::mutex> guard(lock_);
    session_ = session;
}

void GarbageCollectionHelper::EndSession() {
    std::lock_guard<std::mutex> guard(lock_);
    session_.Empty();
}

CStr GarbageCollectionHelper::GCStart(int) { Refuse(); }
void GarbageCollectionHelper::GCCreateChunk(int64_t, int) { Refuse(); }
bool GarbageCollectionHelper::GCDownloadAndRepackChunk(const char*, int64_t, CStr&, int) { Refuse(); }
void GarbageCollectionHelper::GCUploadChunk(const char*, int64_t, int) { Refuse(); }
void GarbageCollectionHelper::GCComplete(const char*, int) { Refuse(); }
