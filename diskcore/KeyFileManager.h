#pragma once
// KeyFileManager: reads and writes the key file "0.key" of an advanced online
// disk and loads its keys into the disk's KeyManager. With a disk password
// the object is AES-encrypted under the password (crypt headers with the
// password's key hash, a fresh salt per write); without one it is stored in
// the clear and is then readable under any password.
//
// Ownership: points at the disk's key set, operation list and storage
// request, which outlive it.
// Thread safety: runs on the thread of the disk's set-up or management
// call; the key set is replaced under its own lock.
// Failures: 92 xIncorrectBucketPassword "The online disk password is
// incorrect", 10 xXMLParseFailed, 89 xRandomKeyGenerationFailed; storage
// failures pass through. Passwords and keys never appear in a message.

#include "diskcore/ActiveOperation.h"
#include "foundation/CStr.h"
#include "foundation/KelvorStringArray.h"

class AdvKeyFile;
class BaseStorageRequest;
class KeyManager;

class KeyFileManager {
public:
    static constexpr const char* KeyFileName = "0.key";
    static constexpr const char* RootPointerName = "0.dir";

    KeyFileManager(KeyManager* keys, const CStr& secretKey, ActiveOperationList* operations,
                   BaseStorageRequest* request, const char* metaPrefix);

    // A new document (the caller deletes it), or null when the disk has none.
    AdvKeyFile* ReadKeyFile(const CStr& password);
    // Stores the document, encrypted when password is not empty; sets its
    // encryptNewFiles to whether it is.
    void WriteKeyFile(AdvKeyFile* file, const CStr& password);
    // Re-saves the key file under newPassword (creating it when missing) and
    // loads it. encryptFileNames counts only for a new file on a disk without
    // its root pointer.
    void SetBucketPassword(const char* oldPassword, const char* newPassword, bool encryptFileNames,
                           const KelvorArray<CStr, KNullMutex>* extraKeys);
    // Loads the key file's keys; nothing changes when there is none.
    void SetupKeyManager(const CStr& password);
    void SetupKeyManagerFromKeyFile(AdvKeyFile* file);

private:
    CStr secretKey_;                   // storage secret key: default key of every key set here
    ActiveOperationList* operations_;  // the disk's list; key-file transfers are reported
    BaseStorageRequest* request_;      // the disk's storage request
    const char* metaPrefix_;           // the disk's metadata header prefix
    KeyManager* keys_;                 // the disk's key set
};
