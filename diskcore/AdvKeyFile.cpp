/*
 * Generates the keys of a key file and converts the file to and from XML. One key encrypts new
 * files, and replaced keys move to the decryption list so that files stored under them stay
 * readable. Writing and reading must agree on the form of each listed key: escaped text where
 * possible, otherwise a marker followed by Base64. Reading adds to the object's present state
 * instead of clearing it first.
 */
#include "diskcore/AdvKeyFile.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "foundation/KCharset.h"
#include "foundation/KDException.h"
#include "foundation/KEncoding.h"
#include "foundation/KRandom.h"
#include "foundation/KXMLDoc.h"
#include "foundation/KXMLEscape.h"

namespace {

constexpr const char* Base64Marker = "BASE64:";
// Must equal the length of the marker above, since ParseFromXML skips this many characters before
// decoding.
constexpr unsigned Base64MarkerLength = 7;

// A zero byte counts as valid UTF-8 but cannot stand in XML, so it is looked for separately.
bool IsPlainText(const CStr& key) {
    return memchr(key.GetString(), 0, key.Len()) == nullptr && IsValidUTF8(key.GetString(), key.Len());
}

// Escaped without any report, so a key never reaches the debug log.
void AppendEncodedKey(CStr& out, const CStr& key) {
    if (IsPlainText(key)) {
        AppendXMLEncoded(out, key.GetString(), key.Len());
    } else {
        const CStr converted = LocalToUTF8(key);
        AppendXMLEncoded(out, converted.GetString(), converted.Len());
    }
}

// A missing element keeps the current value. One that is present switches on only for the number
// 1, so "0", "2" and an empty element all mean off.
bool SwitchValue(KXMLDoc& doc, const char* path, bool current) {
    const KXMLElement* element = doc.GetElementByPath(path);
    return element ? atoi(element->GetData()) == 1 : current;
}

}  // namespace

AdvKeyFile::AdvKeyFile() : decryptionKeys(50, 25) {}

AdvKeyFile::~AdvKeyFile() = default;

CStr AdvKeyFile::GenerateEncryptionKey() {
    unsigned char bytes[32];
    for (int attempt = 0; attempt < KeyGenerationAttempts; ++attempt) {
        try {
            GetRandomBytes(bytes, sizeof bytes);
        } catch (const KDException&) {
            // A failed draw is tried again, up to KeyGenerationAttempts times, before the error
            // below is raised.
            continue;
        }
        // 32 bytes make 11 groups of three, the last one padded, and so 11 * 4 = 44 characters.
        CStr key = Base64EncodeStr(bytes, sizeof bytes);
        OPENSSL_cleanse(bytes, sizeof bytes);
        return key;
    }
    KD_THROW_MSG(xRandomKeyGenerationFailed, "");
}

void AdvKeyFile::RegenerateEncryptionKey() {
    CStr fresh;
    // Draws again in the unlikely case that the key is already in use, so a new key never matches
    // a listed one.
    do {
        fresh = GenerateEncryptionKey();
    } while (fresh == encryptionKey || HasDecryptionKey(fresh));
    // The current key has to be listed before it is overwritten, or files encrypted with it could
    // no longer be read.
    if (encryptionKey.NotEmpty() && !HasDecryptionKey(encryptionKey)) decryptionKeys.Append(encryptionKey);
    encryptionKey = fresh;
}

AdvKeyFile* AdvKeyFile::CreateNewKeyFile(const CStr& defaultKey, const KelvorArray<CStr, KNullMutex>* olderKeys,
                                         bool encryptFileNames) {
    // The caller owns the returned object; until then a failed key generation has to delete it
    // here.
    auto* file = new AdvKeyFile;
    try {
        file->encryptionKey = GenerateEncryptionKey();
    } catch (...) {
        delete file;
        throw;
    }
    file->encryptNewFiles = true;
    file->encryptFileNames = encryptFileNames;
    file->decryptionKeys.Append(defaultKey);
    if (olderKeys) file->decryptionKeys.CopyHelper(*olderKeys);
    return file;
}

bool AdvKeyFile::HasDecryptionKey(const CStr& key) const {
    for (int i = 0; i < decryptionKeys.Count(); ++i) {
        const CStr* listed = decryptionKeys.GetAt(i);
        // Compared by length and bytes because decoded keys may contain zero bytes, where a text
        // comparison could stop early.
        if (listed && listed->Len() == key.Len() && memcmp(listed->GetString(), key.GetString(), key.Len()) == 0)
            return true;
    }
    return false;
}

CStr AdvKeyFile::GetXMLFile() const {
    CStr out(512);
    out += "<keyfile><encryptnewfiles>";
    out.AddInt(encryptNewFiles ? 1 : 0);
    out += "</encryptnewfiles><encryptfilenames>";
    out.AddInt(encryptFileNames ? 1 : 0);
    out += "</encryptfilenames><encryptionkey>";
    AppendEncodedKey(out, encryptionKey);
    out += "</encryptionkey><decryptionkeys>";
    for (int i = 0; i < decryptionKeys.Count(); ++i) {
        const CStr* key = decryptionKeys.GetAt(i);
        // Empty entries are left out here and skipped again when read, so they do not survive a
        // round trip.
        if (key == nullptr || key->IsEmpty()) continue;
        out += "<value>";
        if (IsPlainText(*key)) {
            AppendXMLEncoded(out, key->GetString(), key->Len());
        } else {
            out += Base64Marker;
            out += Base64EncodeStr(key->GetString(), key->Len());
        }
        out += "</value>";
    }
    out += "</decryptionkeys></keyfile>";
    return out;
}

void AdvKeyFile::ParseFromXML(const CStr& text) {
    KXMLDoc doc;
    // Throws before any field is changed, so a text that does not parse leaves the object as it
    // was.
    if (doc.ParseDocument(text.GetString(), text.Len(), false) != 1)
        KD_THROW(xXMLParseFailed, "Invalid key file: %s", doc.GetErrorString().GetString());
    encryptFileNames = SwitchValue(doc, "keyfile\\encryptfilenames", encryptFileNames);
    encryptNewFiles = SwitchValue(doc, "keyfile\\encryptnewfiles", encryptNewFiles);
    if (const KXMLElement* key = doc.GetElementByPath("keyfile\\encryptionkey")) encryptionKey = key->GetData();
    const KXMLElement* keys = doc.GetElementByPath("keyfile\\decryptionkeys");
    if (keys == nullptr) return;
    for (const KXMLElement* child = keys->GetFirstChild(); child; child = child->GetNextSibling()) {
        const CStr value(child->GetData());
        if (value.IsEmpty()) continue;
        // For example, "BASE64:QUI=" is listed as the two bytes "AB", while a value without the
        // marker is listed as it stands.
        if (value.StartsWith(Base64Marker))
            decryptionKeys.Append(Base64DecodeStr(value.GetString() + Base64MarkerLength));
        else
            decryptionKeys.Append(value);
    }
}
