/*
 * Moves the key document between the storage object and the disk's key set. Reading and writing
 * each build a temporary KeyManager from the secret key and the password, so the key file is not
 * opened with the very keys it carries. ReadKeyFile collects the download into text and parses it,
 * and WriteKeyFile serialises the document and streams it out through a cursor. SetBucketPassword
 * chains read, write and load, and the load relies on the encryptNewFiles value that the write has
 * just set.
 */
#include "diskcore/KeyFileManager.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "diskcore/AdvKeyFile.h"
#include "diskcore/CryptTransfer.h"
#include "diskcore/KeyManager.h"
#include "foundation/KDException.h"
#include "network/BaseStorageRequest.h"

namespace {

// Appends each piece as it arrives, so a document delivered in several chunks ends up whole in the
// text that userData points to.
void OnKeyFileDataReceived(const char* data, int length, const HTTPDataReceivedContext& context) {
    static_cast<CStr*>(context.userData)->CoreAddChars(data, static_cast<unsigned>(length));
}

struct KeyFileSource {
    const CStr* text;    // the document
    unsigned taken = 0;  // bytes handed out so far
};

bool OnKeyFileGetData(char* buffer, int* length, int maximum, void* context) {
    auto* source = static_cast<KeyFileSource*>(context);
    const unsigned left = source->text->Len() - source->taken;
    // A 2500-byte document asked for with a maximum of 1000 goes out as 1000, 1000 and 500 bytes,
    // then as length 0. A negative maximum counts as 0 and so can't turn into a huge unsigned
    // size.
    const unsigned n = std::min(left, static_cast<unsigned>(std::max(maximum, 0)));
    memcpy(buffer, source->text->GetString() + source->taken, n);
    source->taken += n;
    *length = static_cast<int>(n);
    return true;
}

}  // namespace

// The prefix is kept as a pointer, not copied, so the caller's text must live as long as this
// object.
KeyFileManager::KeyFileManager(KeyManager* keys, const CStr& secretKey, ActiveOperationList* operations,
                               BaseStorageRequest* request, const char* metaPrefix)
    : secretKey_(secretKey),
      operations_(operations),
      request_(request),
      metaPrefix_(metaPrefix ? metaPrefix : ""),
      keys_(keys) {}

AdvKeyFile* KeyFileManager::ReadKeyFile(const CStr& password) {
    KeyManager candidates;
    // Both the secret key and the password become candidates, so a key file encrypted under either
    // one can be read.
    candidates.SetKeys(secretKey_, password, nullptr, false, nullptr);
    ActiveOperation op(operations_, Read, KeyFileName);
    CStr text;
    ReadFileUserData read;
    read.onData = &OnKeyFileDataReceived;
    read.userData = &text;
    read.operation = &op;
    read.keyManager = &candidates;
    read.metaPrefix = metaPrefix_;
    try {
        request_->ReadFile(KeyFileName, &OnNetworkReadData, &OnNetworkReadHeader, &read, 0);
    } catch (const KDException& e) {
        // A 404 means the disk has no key file, which is a normal answer and not an error.
        if (e.code == xHTTPBadResult && e.httpStatus == 404) return nullptr;
        // No candidate matched the object's key hash, so the password is reported as wrong.
        if (e.code == xUnknownEncryptionKey)
            KD_THROW_MSG(xIncorrectBucketPassword, "The online disk password is incorrect");
        KD_RETHROW(e);
    }
    auto file = std::make_unique<AdvKeyFile>();
    file->ParseFromXML(text);
    return file.release();
}

void KeyFileManager::WriteKeyFile(AdvKeyFile* file, const CStr& password) {
    ActiveOperation op(operations_, Write, KeyFileName);
    CStr headers;
    KeyManager passwordKeys;
    if (password.NotEmpty()) {
        passwordKeys.SetKeys(secretKey_, password, nullptr, false, nullptr);
        bool allowUpdate = false;
        // Fills headers with the encryption headers, which the upload below must send so that a
        // later read can find the key.
        WriteSetupEncryption(true, allowUpdate, headers, &op, nullptr, nullptr, &passwordKeys, metaPrefix_);
        file->encryptNewFiles = true;
    } else {
        file->encryptNewFiles = false;
    }
    // Must follow the branch above, so that the text is made from the document with its new
    // encryptNewFiles value. The text must also outlive the upload, because source only points to
    // it.
    const CStr text = file->GetXMLFile();
    KeyFileSource source{&text};
    NetworkWriteContext write;
    write.getData = &OnKeyFileGetData;
    write.userData = &source;
    write.operation = &op;
    try {
        request_->WriteFile(KeyFileName, text.Len(), &OnNetworkWriteFileGetData, &write, false, headers, nullptr);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void KeyFileManager::SetBucketPassword(const char* oldPassword, const char* newPassword, bool encryptFileNames,
                                       const KelvorArray<CStr, KNullMutex>* extraKeys) {
    // A wrong old password throws here, before anything is written or loaded.
    std::unique_ptr<AdvKeyFile> file(ReadKeyFile(CStr(oldPassword)));
    if (file) {
        if (extraKeys) {
            for (int i = 0; i < extraKeys->Count(); ++i) {
                const CStr* key = extraKeys->GetAt(i);
                if (key && !file->HasDecryptionKey(*key)) file->decryptionKeys.Append(*key);
            }
        }
    } else {
        // A disk that already has its root pointer gets a key file without name encryption. The
        // storage is only asked when name encryption was requested.
        if (encryptFileNames && request_->GetLastModifiedTime(RootPointerName, nullptr, nullptr) != -1)
            encryptFileNames = false;
        file.reset(AdvKeyFile::CreateNewKeyFile(secretKey_, extraKeys, encryptFileNames));
    }
    // The upload comes first, so when it fails the disk's key set stays as it was.
    WriteKeyFile(file.get(), CStr(newPassword));
    SetupKeyManagerFromKeyFile(file.get());
}

void KeyFileManager::SetupKeyManager(const CStr& password) {
    std::unique_ptr<AdvKeyFile> file(ReadKeyFile(password));
    if (file) SetupKeyManagerFromKeyFile(file.get());
}

void KeyFileManager::SetupKeyManagerFromKeyFile(AdvKeyFile* file) {
    CStr encryptionKey = file->encryptionKey;
    // Taken whether or not new files are encrypted, because encrypted names still need their key
    // after the password is removed.
    const CStr fileNameKey = file->encryptionKey;
    if (!file->encryptNewFiles) {
        // Keeps objects written under this key readable once new ones are stored as is. With older
        // key A and encryption key B, the candidates become the secret key, an empty key, A and B.
        // This changes the caller's document, so it is done after the document has been saved.
        file->decryptionKeys.Append(file->encryptionKey);
        encryptionKey = CStr();
    }
    keys_->SetKeys(secretKey_, encryptionKey, &file->decryptionKeys, file->encryptFileNames, fileNameKey);
}
