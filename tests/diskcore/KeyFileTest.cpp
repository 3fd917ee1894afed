// The key file "0.key": its document, and how it is read, written and loaded
// over an in-memory object store.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "diskcore/AdvKeyFile.h"
#include "diskcore/CryptTransfer.h"
#include "diskcore/KeyFileManager.h"
#include "diskcore/KeyManager.h"
#include "foundation/KDException.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/MemoryStorageRequest.h"

namespace {

// Each test starts with an empty store and no keys. What one manager call leaves for the next is
// held in keys_ and store_.
class KeyFile : public ::testing::Test {
protected:
    // Builds a new manager for each call, as separate sessions would, so nothing can pass between
    // calls inside the manager itself. "storage-secret" is the key that a new key file lists first
    // among its decryption keys.
    KeyFileManager Manager() { return KeyFileManager(&keys_, "storage-secret", &operations_, &store_, "x-amz-meta-"); }
    // Takes ownership of the raw pointer. The result is null when the store has no key file, while
    // a wrong password throws.
    std::unique_ptr<AdvKeyFile> Read(const char* password) {
        return std::unique_ptr<AdvKeyFile>(Manager().ReadKeyFile(password));
    }
    MemoryStorageRequest::Object Stored() { return store_.GetObject("0.key"); }

    KeyManager keys_;
    ActiveOperationList operations_;
    MemoryStorageRequest store_;
};

// The exact text matters because key files already stored must stay readable. Three keys go in and
// two come out: the empty one gets no value element, and the binary one is written in Base64
// behind a prefix, the bytes FF 00 01 becoming "/wAB".
TEST(AdvKeyFileDocument, SerialisesExactly) {
    AdvKeyFile file;
    file.encryptionKey = "k<&>";
    file.encryptNewFiles = false;
    file.encryptFileNames = true;
    file.decryptionKeys.Append("one");
    file.decryptionKeys.Append("");
    CStr binary;
    // The length is given because the key contains a zero byte, which would end an ordinary C
    // string after one character.
    binary.CoreAddChars("\xff\x00\x01", 3);
    file.decryptionKeys.Append(binary);
    EXPECT_STREQ(file.GetXMLFile(),
                 "<keyfile><encryptnewfiles>0</encryptnewfiles><encryptfilenames>1</encryptfilenames>"
                 "<encryptionkey>k&lt;&amp;&gt;</encryptionkey><decryptionkeys><value>one</value>"
                 "<value>BASE64:/wAB</value></decryptionkeys></keyfile>");

    AdvKeyFile back;
    back.ParseFromXML(file.GetXMLFile());
    EXPECT_EQ(std::string(back.encryptionKey), "k<&>");
    EXPECT_FALSE(back.encryptNewFiles);
    EXPECT_TRUE(back.encryptFileNames);
    ASSERT_EQ(back.decryptionKeys.Count(), 2);
    EXPECT_TRUE(back.HasDecryptionKey("one"));
    EXPECT_TRUE(back.HasDecryptionKey(binary));
}

// Parsing adds to the object instead of resetting it. The key "kept" stays at index 0, followed by
// "x", "yy" decoded from "eXk=", and "z"; the empty element is skipped, which makes four.
TEST(AdvKeyFileDocument, ReadsChildrenOfAnyNameAndLeavesMissingFields) {
    AdvKeyFile file;
    file.decryptionKeys.Append("kept");
    file.ParseFromXML(
        "<keyfile><encryptfilenames>2</encryptfilenames><decryptionkeys><a>x</a><b></b>"
        "<value>BASE64:eXk=</value><c>z</c></decryptionkeys></keyfile>");
    EXPECT_TRUE(file.encryptNewFiles);    // missing: as it was
    EXPECT_FALSE(file.encryptFileNames);  // only 1 is true
    ASSERT_EQ(file.decryptionKeys.Count(), 4);
    EXPECT_EQ(std::string(*file.decryptionKeys.GetAt(1)), "x");
    EXPECT_EQ(std::string(*file.decryptionKeys.GetAt(2)), "yy");
    EXPECT_EQ(std::string(*file.decryptionKeys.GetAt(3)), "z");
}

// The parser's own errors all reach the caller as one code, with a fixed prefix that tells the
// user which file is at fault.
TEST(AdvKeyFileDocument, BadDocumentsFailWithCode10) {
    for (const char* text : {"", "<keyfile>", "not xml", "<keyfile><a></b></keyfile>"}) {
        AdvKeyFile file;
        auto e = CaughtException([&] { file.ParseFromXML(text); });
        ASSERT_TRUE(e) << text;
        EXPECT_EQ(e->code, xXMLParseFailed);
        EXPECT_EQ(e->message.Find("Invalid key file: "), 0);
    }
}

// Covers many small keys and a single one of 10485760 characters, so neither the number nor the
// length of keys may hit a fixed limit.
TEST(AdvKeyFileDocument, LargeInputsAreDefined) {
    std::string many = "<keyfile><decryptionkeys>";
    for (int i = 0; i < 100000; ++i) many += "<v>k" + std::to_string(i) + "</v>";
    many += "</decryptionkeys></keyfile>";
    AdvKeyFile file;
    file.ParseFromXML(many.c_str());
    EXPECT_EQ(file.decryptionKeys.Count(), 100000);

    const std::string big = "<keyfile><encryptionkey>" + std::string(10 << 20, 'k') + "</encryptionkey></keyfile>";
    AdvKeyFile large;
    large.ParseFromXML(CStr(big.c_str()));
    EXPECT_EQ(large.encryptionKey.Len(), 10u << 20);
}

// The caller's secret comes first in the decryption keys, then the older ones.
TEST(AdvKeyFileDocument, NewKeysAndRegeneration) {
    const CStr key = AdvKeyFile::GenerateEncryptionKey();
    EXPECT_EQ(key.Len(), 44u);
    EXPECT_NE(key, AdvKeyFile::GenerateEncryptionKey());

    KelvorStringArray older;
    older.Append("o1");
    std::unique_ptr<AdvKeyFile> file(AdvKeyFile::CreateNewKeyFile("secret", &older, true));
    EXPECT_EQ(file->encryptionKey.Len(), 44u);
    EXPECT_TRUE(file->encryptNewFiles);
    EXPECT_TRUE(file->encryptFileNames);
    ASSERT_EQ(file->decryptionKeys.Count(), 2);
    EXPECT_EQ(std::string(*file->decryptionKeys.GetAt(0)), "secret");

    const CStr before = file->encryptionKey;
    // Regenerating moves the replaced key to the decryption keys, since files written under it
    // still need it. Starting from two keys, two regenerations give four.
    file->RegenerateEncryptionKey();
    EXPECT_NE(file->encryptionKey, before);
    EXPECT_TRUE(file->HasDecryptionKey(before));
    file->RegenerateEncryptionKey();
    EXPECT_EQ(file->decryptionKeys.Count(), 4);
}

// Without a key file, setup is not an error and must leave keys that were set by other means as
// they are.
TEST_F(KeyFile, NoKeyFileChangesNothing) {
    keys_.SetKeys("storage-secret", "untouched", nullptr, false, nullptr);
    Manager().SetupKeyManager("pw");
    EXPECT_EQ(std::string(keys_.GetEncryptionKey()), "untouched");
    EXPECT_EQ(Read("pw"), nullptr);
}

// The arguments are the old password, the new one, whether to encrypt file names, and extra
// decryption keys. An empty old password stands for a disk that had none.
TEST_F(KeyFile, FirstPasswordCreatesAnEncryptedKeyFile) {
    Manager().SetBucketPassword("", "pw", true, nullptr);
    const auto stored = Stored();
    EXPECT_EQ(stored.headers.find("x-amz-meta-crypt: aes_salted_"), 0u);
    EXPECT_NE(stored.headers.find("x-amz-meta-crypt-salt: "), std::string::npos);
    // The stored body must show neither the document's tags nor the storage secret, and the
    // headers must not carry the password.
    EXPECT_EQ(stored.data.find("keyfile"), std::string::npos);
    EXPECT_EQ(stored.data.find("storage-secret"), std::string::npos);
    EXPECT_EQ(stored.headers.find("pw"), std::string::npos);

    auto file = Read("pw");
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->encryptFileNames);
    EXPECT_TRUE(file->encryptNewFiles);
    EXPECT_EQ(file->encryptionKey.Len(), 44u);
    ASSERT_EQ(file->decryptionKeys.Count(), 1);
    EXPECT_EQ(std::string(*file->decryptionKeys.GetAt(0)), "storage-secret");

    // Setting the password also loads the new keys into the key manager, with no separate
    // SetupKeyManager call.
    EXPECT_EQ(keys_.GetEncryptionKey(), file->encryptionKey);
    EXPECT_TRUE(keys_.GetEncryptFileNames());

    auto e = CaughtException([&] { Read("wrong"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, xIncorrectBucketPassword);
    EXPECT_STREQ(e->message.GetString(), "The online disk password is incorrect");
}

// An existing "0.dir" means the disk already holds plain names, so the request to encrypt names is
// overruled for it.
TEST_F(KeyFile, ExistingRootPointerKeepsNamesPlain) {
    store_.PutObject("0.dir", "ROOT");
    Manager().SetBucketPassword("", "pw", true, nullptr);
    auto file = Read("pw");
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->encryptFileNames);
}

// Removing the password stops encryption of new files but must not lose the old keys: the data key
// and the extra key both have to stay available by hash.
TEST_F(KeyFile, EmptyNewPasswordStoresInTheClearAndOldFilesStayReadable) {
    KelvorStringArray extra;
    extra.Append("extra-key");
    Manager().SetBucketPassword("", "pw", false, &extra);
    // Taken as a copy now, because removing the password leaves the key manager without a current
    // encryption key.
    const CStr dataKey = keys_.GetEncryptionKey();

    // A file written under the data key before the password is removed.
    ActiveOperation writer(nullptr, Write, "/f");
    bool allowUpdate = false;
    CStr headers;
    WriteSetupEncryption(true, allowUpdate, headers, &writer, nullptr, nullptr, &keys_, "x-amz-meta-");
    std::string body = "content";
    writer.Encrypt(body.data(), static_cast<int>(body.size()));

    Manager().SetBucketPassword("pw", "", false, nullptr);
    EXPECT_TRUE(Stored().headers.empty());
    EXPECT_NE(Stored().data.find("<encryptnewfiles>0</encryptnewfiles>"), std::string::npos);
    EXPECT_FALSE(keys_.HasEncryptionKey());
    CStr hash;
    // The header begins with "x-amz-meta-crypt: aes_salted_", which is 11 + 7 + 11 = 29
    // characters, so the hash starts at offset 29 and is 40 characters long.
    headers.GetMiddle(29, 40, hash);
    EXPECT_EQ(keys_.GetKeyFromKeyHash(hash), dataKey);
    EXPECT_EQ(std::string(keys_.GetKeyFromKeyHash(keys_.CreateSaltedKeyHash(2, "extra-key", false))), "extra-key");

    // A clear key file reads under any password.
    auto file = Read("anything");
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->encryptNewFiles);

    // With no current key, a new write gets no encryption headers at all.
    ActiveOperation plain(nullptr, Write, "/g");
    CStr none;
    WriteSetupEncryption(keys_.HasEncryptionKey(), allowUpdate, none, &plain, nullptr, nullptr, &keys_, "x-amz-meta-");
    EXPECT_TRUE(none.IsEmpty());
}

TEST_F(KeyFile, WrongOldPasswordFailsAndStoreErrorsPassThrough) {
    Manager().SetBucketPassword("", "pw", false, nullptr);
    auto e = CaughtException([&] { Manager().SetBucketPassword("bad", "new", false, nullptr); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, xIncorrectBucketPassword);
    // The failed change must leave the stored key file as it was, still readable with the old
    // password.
    EXPECT_TRUE(Read("pw"));

    // Stored without encryption headers, so the text is parsed as it stands. The parse error must
    // come through as itself and not be reported as a wrong password.
    store_.PutObject("0.key", "<keyfile><broken></keyfile>");
    e = CaughtException([&] { Manager().SetupKeyManager("pw"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, xXMLParseFailed);
}

TEST_F(KeyFile, LongPasswordsAreDefined) {
    const std::string longPassword(2000, 'p');
    Manager().SetBucketPassword("", longPassword.c_str(), false, nullptr);
    EXPECT_TRUE(Read(longPassword.c_str()));
}

}  // namespace
