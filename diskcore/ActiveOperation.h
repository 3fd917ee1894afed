#pragma once
// ActiveOperation: one running piece of storage work (kind, path, progress,
// start time, cancel flag, running MD5 of uploaded bytes). Built on the stack
// of the operation's function; when given a list it sits on it for its whole
// life so reports see it and CancelActiveOperation(id) can reach it.
//
// Ownership: never owns `path` (the caller's text must outlive the
// operation) nor `list`; the list never deletes it.
// Thread safety: the owning thread changes type, progress and the MD5; other
// threads read progress and set `cancelled` without a lock (both atomic, so a
// reader sees a value that may be a moment old but never a torn one). List
// insertion and removal take the list's recursive lock.
// Failures: OnActiveOperationIdle throws code 37 "xOperationAborted".

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <thread>

#include "diskcore/CryptType.h"
#include "diskcore/OperationType.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorList.h"
#include "foundation/KelvorListLinks.h"
#include "network/StreamMD5.h"

class KDClock;
class OperationCipher;
class ActiveOperation;

using ActiveOperationList = KelvorList<ActiveOperation, KFastMutex, 0>;

class ActiveOperation : public KelvorListLinks<ActiveOperation> {
public:
    // Appends itself to `list` when given. `clock` (not owned; null for the
    // system clock) gives the start time.
    ActiveOperation(ActiveOperationList* list, OperationType type, const char* path, KDClock* clock = nullptr);
    ~ActiveOperation();
    ActiveOperation(const ActiveOperation&) = delete;
    ActiveOperation& operator=(const ActiveOperation&) = delete;

    // Next process-wide id: 2 for the first call, one more per call.
    static uint32_t AllocateOperationID();

    // New kind, new id and start time, a fresh MD5; progress stays.
    void ChangeOpType(OperationType newType);
    // max -1 leaves maxProgress as it is.
    void SetProgress(int64_t newProgress, int64_t max);
    void ReportProgress(int64_t delta, int64_t max);
    // Seconds since the start (0 when the clock went back).
    uint32_t ElapsedTime() const;

    // The transfer's cipher. InitCrypt does nothing with a null key or type 0;
    // a null salt is the operation's path. The key material is the key (at
    // most 1023 bytes) and the lower-cased salt, at most 1024 bytes in all;
    // the AES counter starts at MD5 of the salt as given. Encrypt and Decrypt
    // transform in place, carrying the key-stream position; without a cipher
    // they change nothing. Owning thread only.
    void InitCrypt(const char* key, const char* salt, CryptType cipherType);
    void Encrypt(char* buffer, int length);
    void Decrypt(char* buffer, int length);
    // Decrypt from in to out; without a cipher a plain copy.
    void DecryptTo(const char* in, char* out, int length);
    bool HasCipher() const { return cipher_ != nullptr; }
    // True on the thread that built the operation (the one doing its work).
    bool OwnedByCallingThread() const { return owner_ == std::this_thread::get_id(); }

    // Running MD5 of the bytes handed to storage; a large upload is hashed
    // beside the transfer instead of in the transfer thread's way.
    StreamMD5 md5;
    OperationType type;                   // kind of work
    const char* path;                     // caller's text, not copied
    int64_t startTime = 0;                // seconds since 1970
    std::atomic<int64_t> progress{0};     // bytes (or caller's units) done
    std::atomic<int64_t> maxProgress{0};  // bytes expected
    std::atomic<bool> cancelled{false};   // set from outside to stop transfers
    uint32_t id = 0;                      // operation id
    ActiveOperationList* list = nullptr;  // owning list, or null (not reported)
    int32_t cryptType = 0;                // 0 no cipher until the cipher is set up

    static std::atomic<uint32_t> operationIDIndex;  // last id handed out; 1 at start

private:
    const std::thread::id owner_ = std::this_thread::get_id();  // the owning thread
    KDClock* clock_;                                            // start-time source, not owned
    std::unique_ptr<OperationCipher> cipher_;                   // set by InitCrypt, or null
};

// Idle callback of storage transfers (context: the ActiveOperation): throws
// xOperationAborted once the operation is cancelled, else answers 0.
int OnActiveOperationIdle(void* operation);
