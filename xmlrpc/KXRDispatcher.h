#pragma once
// KXRDispatcher: turns one request document into one response document, routed
// to the default callable given by the caller or, when the call carries an int
// "objectHandle", to the callable registered under that handle.
//
// Handles: the low byte is the slot (0 to 254), the rest the registration time
// shifted left by 8 in 32-bit arithmetic, so a stale handle from an earlier
// registration of the slot is refused (111 "xBadObjectHandle"). A handle whose
// low byte is 0xFF never names a callable. When all 255 slots are in use a new
// registration reuses the least recently registered or looked-up slot that is
// not pinned; a callable the dispatcher owns (Owned: made by a ".Create"
// method) that loses its slot that way is deleted once the current response is
// complete, a callable owned elsewhere just leaves the registry.
//
// Ownership: owned registrations and pendingDeletions are deleted by the
// dispatcher (at the latest in its destructor); everything else belongs to
// the caller. Thread safety: every member may be called from any thread. The
// registry lock guards the slots (also in GetCallableByHandle); HandleRequest
// runs one request at a time (the request lock), so a ".Delete" of one request
// cannot free a callable another is calling. Lock order: request lock, then
// registry lock, then pendingDeletions' lock. Callables may register and
// unregister from inside HandleMethodCall (the locks are recursive).
// Failures (KDException): 10 "xXMLParseFailed" for text that does not parse,
// is larger than the size limit, or lacks "methodCall", "methodName" or
// "params"; 111 when the target does not exist; whatever the target throws.
// Nothing is caught: the caller turns a failure into a fault.

#include <cstdint>
#include <ctime>
#include <memory>

#include "foundation/CStr.h"
#include "foundation/KDClock.h"
#include "foundation/KFastMutex.h"
#include "foundation/KXMLDoc.h"
#include "foundation/KelvorArray.h"
#include "xmlrpc/KXRCallable.h"

class KXRMethodCall;
class KXRMethodResponse;

// Fills buffer with at most maxLength bytes, sets *length; false when nothing more comes.
using KXRReadCallback = bool (*)(char* buffer, int* length, int maxLength, void* context);

class KXRDispatcher {
public:
    static constexpr int SlotCount = 255;
    static constexpr int ReadBufferSize = 4096;  // one piece of an incremental read, with its terminator
    // Registration flags.
    static constexpr unsigned Pinned = 1;  // never reused when the slots run out
    static constexpr unsigned Owned = 2;   // the dispatcher deletes it when it loses its slot

    explicit KXRDispatcher(std::shared_ptr<KDClock> clock = KDClock::System());
    virtual ~KXRDispatcher();
    KXRDispatcher(const KXRDispatcher&) = delete;
    KXRDispatcher& operator=(const KXRDispatcher&) = delete;

    virtual CStr HandleRequest(KXRCallable* defaultCallable, KXRReadCallback read, void* context);
    virtual CStr HandleRequest(KXRCallable* defaultCallable, const char* text);
    virtual CStr HandleRequest(KXRCallable* defaultCallable, KXRMethodCall* call);

    // Requests larger than this fail with 10 (default KXMLDoc::DefaultMaxInputSize).
    void SetMaxRequestSize(uint64_t bytes) { maxRequestSize_ = bytes; }
    uint64_t GetMaxRequestSize() const { return maxRequestSize_; }

    // The new handle, or -1 for a null callable. Throws 1 "xFailed" when every
    // slot is pinned.
    int RegisterCallable(KXRCallable* callable, unsigned flags = 0);
    int RegisterCallableAtPosition(KXRCallable* callable, int slot, unsigned flags = 0);
    // Null for a low byte of 0xFF, an unknown or stale handle; marks the slot used.
    KXRCallable* GetCallableByHandle(int handle);
    void UnregisterCallable(KXRCallable* callable, bool deleteIt);
    void UnregisterCallable(int handle, bool deleteIt);

    static void LogMethodCall(const KXRMethodCall* call);
    static void LogMethodResponse(const KXRMethodResponse* response);

    // Callables to delete once the current response is complete (not owned by
    // the array; the dispatcher deletes them, each once).
    KelvorArray<KXRCallable, KFastMutex> pendingDeletions{false, 50, 25};

private:
    struct Slot {
        KXRCallable* callable = nullptr;  // null: free
        int32_t handle = 0;               // slot + (time << 8), wrapping
        time_t lastUse = 0;               // registration or last look-up
        unsigned flags = 0;               // Pinned, Owned
        int32_t previousHandle = 0;       // the handle it had before it was last freed
    };

    // Requires registryLock_. Empties the slot, remembering its handle.
    static void FreeSlotLocked(Slot& slot);

    // Requires registryLock_. Frees the slot; an owned callable goes to pendingDeletions.
    void EvictSlotLocked(Slot& slot);
    void DeletePending();
    std::unique_ptr<KXRMethodCall> NewCall() const;

    std::shared_ptr<KDClock> clock_;                          // wall time of handles and last use
    KFastMutex requestLock_;                                  // one request at a time
    KFastMutex registryLock_;                                 // guards slots_
    Slot slots_[SlotCount];                                   // the registry
    uint64_t maxRequestSize_ = KXMLDoc::DefaultMaxInputSize;  // request size limit
};
