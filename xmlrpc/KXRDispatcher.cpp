/*
 * Turns an XML call text into a response text by running a callable on it. Two forms of
 * HandleRequest build a KXRMethodCall, from pieces or from a whole text, and end in the third,
 * which finds the target, lets it fill the response and then deletes what was queued.
 * Registration, look-up and removal share slots_ under the registry lock. A callable evicted by
 * the dispatcher passes through pendingDeletions to DeletePending if it is owned. Methods ending
 * in Locked expect the registry lock to be held already.
 */
#include "xmlrpc/KXRDispatcher.h"

#include <algorithm>
#include <vector>

#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "xmlrpc/KXRMethodCall.h"
#include "xmlrpc/KXRMethodResponse.h"
#include "xmlrpc/KXRText.h"

KXRDispatcher::KXRDispatcher(std::shared_ptr<KDClock> clock) : clock_(std::move(clock)) {
    if (!clock_) KD_THROW_MSG(xAssertFailed, "NULL != clock");
}

KXRDispatcher::~KXRDispatcher() {
    {
        KAutoMutex guard(&registryLock_);
        // Slots are emptied before DeletePending runs, because it spares a callable that still
        // holds a slot.
        for (Slot& slot : slots_)
            if (slot.callable && (slot.flags & Owned)) EvictSlotLocked(slot);
    }
    DeletePending();
}

std::unique_ptr<KXRMethodCall> KXRDispatcher::NewCall() const {
    auto call = std::make_unique<KXRMethodCall>();
    call->Document().SetMaxInputSize(maxRequestSize_);
    return call;
}

CStr KXRDispatcher::HandleRequest(KXRCallable* defaultCallable, KXRReadCallback read, void* context) {
    if (!read) KD_THROW_MSG(xAssertFailed, "NULL != read");
    std::unique_ptr<KXRMethodCall> call = NewCall();
    KXMLDoc& document = call->Document();
    document.StartParse(true);
    char buffer[ReadBufferSize];
    int length = 0;
    while (read(buffer, &length, ReadBufferSize - 1, context)) {
        // At most 4095 bytes may arrive, which puts the terminator on the last index, 4095. The
        // check must precede the write to buffer[length]; the terminator serves the %s of the
        // parse error.
        if (length < 0 || length > ReadBufferSize - 1) KD_THROW(xAssertFailed, "read length %d out of range", length);
        buffer[length] = '\0';
        if (!document.ContinueParse(buffer, static_cast<size_t>(length)))
            KD_THROW(xXMLParseFailed, "Parse Error: %s (%s)", document.GetErrorString(), buffer);
        length = 0;
    }
    if (!document.EndParse()) KD_THROW(xXMLParseFailed, "Parse Error: %s (%s)", document.GetErrorString(), "");
    return HandleRequest(defaultCallable, call.get());
}

// A text that does not parse fails here: a partial tree must never run.
CStr KXRDispatcher::HandleRequest(KXRCallable* defaultCallable, const char* text) {
    std::unique_ptr<KXRMethodCall> call = NewCall();
    KXMLDoc& document = call->Document();
    if (!document.ParseDocument(text, text ? strlen(text) : 0, true))
        KD_THROW(xXMLParseFailed, "Parse Error: %s", document.GetErrorString());
    return HandleRequest(defaultCallable, call.get());
}

CStr KXRDispatcher::HandleRequest(KXRCallable* defaultCallable, KXRMethodCall* call) {
    if (!call) KD_THROW_MSG(xAssertFailed, "NULL != call");
    KAutoMutex request(&requestLock_);
    KXRMethodResponse response;
    response.StartParams();

    KXMLElement* root = call->Document().GetRootElement();
    if (!root || !kxr::NameIs(root, "methodCall")) KD_THROW_MSG(xXMLParseFailed, "");
    const KXMLElement* name = kxr::Child(root, "methodName");
    if (!name) KD_THROW_MSG(xXMLParseFailed, "");
    KXMLElement* params = kxr::Child(root, "params");
    if (!params) KD_THROW_MSG(xXMLParseFailed, "");
    call->SetMethodName(name->GetData());
    call->SetXmlParamSource(params);

    KXRCallable* target = defaultCallable;
    // A handle in the call replaces the default even when the look-up finds nothing, so a stale
    // handle ends in the exception below and not in the default callable.
    if (call->ContainsParam("objectHandle")) target = GetCallableByHandle(call->GetIntParam("objectHandle"));
    if (!target) KD_THROW(xBadObjectHandle, "Unable to find target object methodCall (%s)", call->GetMethodName());

    target->HandleMethodCall(this, call, &response);
    response.EndParams();
    CStr answer = response.GetText();
    // Runs after the target has returned, since the target may have queued itself. If the target
    // throws, this is skipped and the queue waits for the next completed request or the
    // destructor.
    DeletePending();
    return answer;
}

int KXRDispatcher::RegisterCallable(KXRCallable* callable, unsigned flags) {
    if (!callable) return -1;
    // RegisterCallableAtPosition takes the lock again; holding it across both keeps another thread
    // from claiming the chosen slot in between.
    KAutoMutex guard(&registryLock_);
    int chosen = -1;
    const uint32_t timeBits = static_cast<uint32_t>(clock_->WallTime()) << 8;
    for (int i = 0; i < SlotCount; ++i) {
        if (slots_[i].callable) continue;
        if (chosen < 0) chosen = i;
        // Prefers a free slot whose last handle differs from the one it would get now. If slot 3
        // is freed and filled again within the same second, both handles would be equal and the
        // old one would no longer be recognised as stale. The first free slot is the fallback.
        if (slots_[i].previousHandle != static_cast<int32_t>(static_cast<uint32_t>(i) + timeBits)) {
            chosen = i;
            break;
        }
    }
    if (chosen < 0) {
        for (int i = 0; i < SlotCount; ++i) {
            if (slots_[i].flags & Pinned) continue;
            if (chosen < 0 || slots_[i].lastUse < slots_[chosen].lastUse) chosen = i;
        }
        if (chosen < 0) KD_THROW_MSG(xFailed, "All callable slots are pinned");
        if (kelvorDebugLevel.load() > 2) {
            ExternDebugPrint("All callable slots in-use, reusing oldest");
        }
    }
    return RegisterCallableAtPosition(callable, chosen, flags);
}

int KXRDispatcher::RegisterCallableAtPosition(KXRCallable* callable, int slotNumber, unsigned flags) {
    if (slotNumber < 0 || slotNumber >= SlotCount) KD_THROW(xAssertFailed, "callable slot %d out of range", slotNumber);
    KAutoMutex guard(&registryLock_);
    Slot& slot = slots_[slotNumber];
    // Registering the same callable in its slot again renews handle, time and flags; it must not
    // be queued for deletion.
    if (slot.callable && slot.callable != callable) EvictSlotLocked(slot);
    const time_t now = clock_->WallTime();
    slot.callable = callable;
    // Slot 3 at time 1000 gives 3 + 256000 = 256003, and 256003 & 0xFF is 3 again. The arithmetic
    // is unsigned because a present-day time loses its upper bits in the shift.
    slot.handle = static_cast<int32_t>(static_cast<uint32_t>(slotNumber) + (static_cast<uint32_t>(now) << 8));
    slot.lastUse = now;
    slot.flags = callable ? flags : 0;
    return slot.handle;
}

void KXRDispatcher::EvictSlotLocked(Slot& slot) {
    // Queued and not deleted here, as the evicted callable may be the one whose HandleMethodCall
    // is running.
    if (slot.flags & Owned) pendingDeletions.Append(slot.callable);
    FreeSlotLocked(slot);
}

void KXRDispatcher::FreeSlotLocked(Slot& slot) {
    // A slot that is already free has handle 0 and keeps the handle it remembered.
    const int32_t handle = slot.handle ? slot.handle : slot.previousHandle;
    slot = Slot{};
    slot.previousHandle = handle;
}

KXRCallable* KXRDispatcher::GetCallableByHandle(int handle) {
    if ((handle & 0xFF) == 0xFF) return nullptr;
    KAutoMutex guard(&registryLock_);
    Slot& slot = slots_[handle & 0xFF];
    if (slot.handle != handle) return nullptr;
    slot.lastUse = clock_->WallTime();
    return slot.callable;
}

void KXRDispatcher::UnregisterCallable(KXRCallable* callable, bool deleteIt) {
    {
        KAutoMutex guard(&registryLock_);
        for (Slot& slot : slots_) {
            if (slot.callable == callable) {
                FreeSlotLocked(slot);
                break;
            }
        }
    }
    if (deleteIt) delete callable;
}

void KXRDispatcher::UnregisterCallable(int handle, bool deleteIt) {
    KXRCallable* callable = nullptr;
    {
        KAutoMutex guard(&registryLock_);
        for (Slot& slot : slots_) {
            // Free slots carry handle 0, so 0 may match only a slot in use; otherwise the search
            // would stop at the first empty one.
            if (slot.handle == handle && (slot.callable || handle != 0)) {
                callable = slot.callable;
                FreeSlotLocked(slot);
                break;
            }
        }
    }
    if (deleteIt) delete callable;
}

// Each callable once, also when it was appended twice (evicted, then deleted by
// its own ".Delete").
void KXRDispatcher::DeletePending() {
    std::vector<KXRCallable*> doomed;
    {
        KAutoMutex guard(&registryLock_);
        for (int i = 0; i < pendingDeletions.Count(); ++i) {
            KXRCallable* c = pendingDeletions.GetAt(i);
            if (c && std::find(doomed.begin(), doomed.end(), c) == doomed.end()) doomed.push_back(c);
        }
        pendingDeletions.Clear(false);
        // A callable registered again after it was queued stays alive.
        for (const Slot& slot : slots_) std::erase(doomed, slot.callable);
    }
    // The queue was emptied under the lock and the destructors run after its release, so a
    // callable that a destructor queues waits for the next pass.
    for (KXRCallable* c : doomed) delete c;
}

void KXRDispatcher::LogMethodCall(const KXRMethodCall* call) {
    if (!call || kelvorDebugLevel.load() < 5) return;
    ExternDebugPrint("MethodCall: %s", call->GetMethodName());
}

void KXRDispatcher::LogMethodResponse(const KXRMethodResponse* response) {
    if (!response || kelvorDebugLevel.load() < 5) return;
    if (response->IsFault())
        ExternDebugPrint("MethodResponse: faultCode=%d, faultString=%s", response->GetFaultCode(),
                         response->GetFaultString());
    else
        ExternDebugPrint("MethodResponse.");
}
