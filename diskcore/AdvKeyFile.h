#pragma once
// AdvKeyFile: the key file "0.key" of an advanced online disk in memory: the
// key new files are encrypted with, the older keys still needed to read
// stored files, and two switches. Stored as one line of UTF-8 XML:
//   <keyfile><encryptnewfiles>1</encryptnewfiles><encryptfilenames>0</encryptfilenames>
//   <encryptionkey>...</encryptionkey><decryptionkeys><value>...</value>...</decryptionkeys></keyfile>
// (without the line breaks); a key that is not valid UTF-8 is written as
// "BASE64:" and its Base64.
//
// The document holds every data key (and, as written by this system, the
// storage secret key) in the clear; only the object's own encryption under
// the disk password protects it.
//
// Ownership: owns its key texts. Thread safety: one thread at a time.
// Failures: 89 xRandomKeyGenerationFailed, 10 xXMLParseFailed "Invalid key
// file: %s". Keys never appear in a message.

#include "foundation/CStr.h"
#include "foundation/KelvorStringArray.h"

class AdvKeyFile {
public:
    static constexpr int KeyGenerationAttempts = 100;

    AdvKeyFile();
    virtual ~AdvKeyFile();
    AdvKeyFile(const AdvKeyFile&) = delete;
    AdvKeyFile& operator=(const AdvKeyFile&) = delete;

    // 32 random bytes as standard Base64 (44 characters).
    static CStr GenerateEncryptionKey();
    // A new key unlike the current and every listed key; the current key (when
    // not empty) joins the decryption keys unless already there.
    void RegenerateEncryptionKey();
    // A document with a generated key, the default key and then the older
    // keys (may be null) as decryption keys.
    static AdvKeyFile* CreateNewKeyFile(const CStr& defaultKey, const KelvorArray<CStr, KNullMutex>* olderKeys,
                                        bool encryptFileNames);

    bool HasDecryptionKey(const CStr& key) const;
    CStr GetXMLFile() const;
    // Fills the fields from the text; keys are appended to the list.
    void ParseFromXML(const CStr& text);

    CStr encryptionKey;                // key of new files
    bool encryptNewFiles = true;       // false: new files are stored as is
    bool encryptFileNames = false;     // names are encrypted
    KelvorStringArray decryptionKeys;  // raw key bytes, any bytes once decoded
};
