#pragma once
// GarbageCollectionHelper: the client-side collector of a backup vault's
// chunks, which the advanced disk uses when the plus server cannot collect.
// The block backup engine brings the real collector; until then this stand-in
// refuses every step with 115 "xNotImplemented", and tests put their own
// subclass in through KelvorDiskAdv::SetGarbageCollector.
//
// The disk keeps the session: the collector counts as active from a
// successful GCStart until GCComplete ends it (EndSession), whatever
// GCComplete answers.
//
// Thread safety: one garbage collection runs at a time; the session text is
// guarded so the disk's other threads may ask IsActive at any time.

#include <cstdint>
#include <mutex>

#include "foundation/CStr.h"

class KelvorDiskAdv;

class GarbageCollectionHelper {
public:
    GarbageCollectionHelper() = default;
    virtual ~GarbageCollectionHelper() = default;
    GarbageCollectionHelper(const GarbageCollectionHelper&) = delete;
    GarbageCollectionHelper& operator=(const GarbageCollectionHelper&) = delete;

    // The vault the next session collects and the disk that holds it (not owned).
    void SetVault(const char* vault, KelvorDiskAdv* disk);
    // Holds a session id.
    bool IsActive() const;
    void BeginSession(const CStr& session);
    void EndSession();

    // The steps of one collection; the stand-in answers 115 for each.
    virtual CStr GCStart(int logId);
    virtual void GCCreateChunk(int64_t chunkId, int logId);
    virtual bool GCDownloadAndRepackChunk(const char* session, int64_t chunkId, CStr& instructions, int logId);
    virtual void GCUploadChunk(const char* session, int64_t chunkId, int logId);
    virtual void GCComplete(const char* session, int logId);

protected:
    mutable std::mutex lock_;        // guards the fields below
    CStr vault_;                     // the vault being collected
    KelvorDiskAdv* disk_ = nullptr;  // the disk holding it; not owned
    CStr session_;                   // empty: no session
};
