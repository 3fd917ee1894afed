// Object encryption: key hashes, the per-operation cipher, upload headers and
// the transfer callbacks, pinned by answers other clients produce.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "diskcore/ActiveOperation.h"
#include "diskcore/CryptTransfer.h"
#include "diskcore/KeyManager.h"
#include "diskcore/OperationCipher.h"
#include "foundation/FileReadWrite.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KEncoding.h"
#include "foundation/KelvorStringArray.h"
#include "foundation/MD5Helper.h"
#include "network/ServerCryptData.h"
#include "network/ServerResumeData.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/disk/DiskTestData.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/FaultInjectingFileSystem.h"

namespace {

const char* const Fox = "The quick brown fox jumps over the lazy dog";

// Base16Encode gives lower-case digits, so the expected strings in these tests are written in
// lower case too.
std::string Hex(const void* data, size_t length) { return Base16Encode(data, length).GetString(); }
std::string Hex(const std::string& s) { return Hex(s.data(), s.size()); }

// Two digits make one byte, so the result has half the length of the text. An odd last digit would
// have no byte to go to.
std::string Unhex(const char* hex) {
    std::string out(strlen(hex) / 2, '\0');
    Base16Decode(hex, reinterpret_cast<unsigned char*>(out.data()), out.size());
    return out;
}

// Returns the 16 raw digest bytes rather than text, because the tests hand them on as the 128-bit
// starting counter of an AES-CTR stream. Md5Hex is the form for comparing digests.
std::string Md5(const std::string& text) {
    MD5Helper md5;
    md5.UpdateHash(text.data(), static_cast<int64_t>(text.size()));
    unsigned char digest[16];
    md5.FinalizeHash(digest);
    return std::string(reinterpret_cast<char*>(digest), 16);
}
std::string Md5Hex(const std::string& text) { return Hex(Md5(text)); }

std::string ReadAllText(const std::string& path) {
    CStr text;
    bool openFailed = false;
    // The marker text keeps a file that can't be read from passing for an empty one when the
    // result is compared.
    if (!ReadWholeFile(path.c_str(), text, openFailed)) return "<unreadable>";
    return std::string(text.GetString(), text.Len());
}

// The AES-CTR stream of key and counter over text.
std::string Expected(const unsigned char key[32], const std::string& counter, std::string text) {
    // Builds the cipher straight from key and counter, bypassing InitCrypt. Tests compare it with
    // an ActiveOperation to prove which key and counter InitCrypt derived. The text is taken by
    // value because Transform works in place.
    OperationCipher cipher(ctAES256, key, reinterpret_cast<const unsigned char*>(counter.data()));
    cipher.Transform(text.data(), text.size());
    return text;
}

// Encryption key "cur", one older key "old".
void SetCurrentAndOld(KeyManager& keys, const char* defaultKey) {
    KelvorStringArray older;
    older.Append("old");
    keys.SetKeys(defaultKey, "cur", &older, false, nullptr);
}

// Encrypts one text in several calls on the same operation. Each entry of pieces is one call and
// the rest goes in a last one: for the 43 bytes of Fox, {1, 15, 16} gives calls of 1, 15, 16 and
// 11 bytes. The pieces must not add up to more than the text, since the unsigned subtraction would
// wrap. The operation keeps its place in the stream, so a second Transform on it continues instead
// of starting over.
std::string Transform(ActiveOperation& op, std::string text, std::vector<size_t> pieces = {}) {
    size_t at = 0;
    for (size_t piece : pieces) {
        op.Encrypt(text.data() + at, static_cast<int>(piece));
        at += piece;
    }
    op.Encrypt(text.data() + at, static_cast<int>(text.size() - at));
    return text;
}

TEST(KeyHash, KnownAnswersInBothByteOrders) {
    struct Row {
        uint32_t salt;
        const char* key;
        bool littleEndian;
        const char* hash;
    };
    // A hash is 40 digits: 8 for the salt and 32 for the digest. The salt prints the same in both
    // byte orders, as 00000001 or deadbeef, and only the digest part changes. A reader therefore
    // can't tell the order from the text.
    const Row rows[] = {
        {1, "secret", false, "006cbe25ce7a2e100fa2b2f6b67e31165e157da9"},
        {1, "secret", true, "006e9188d83136cf3078272bbb2d5263cd9c2023"},
        {0xdeadbeef, "k", false, "deadbeef3276911a744992a567a78422a44b21c1"},
        {0xdeadbeef, "k", true, "deadbeef132eb3f35bb788e0ff2cbfdb63545a92"},
    };
    KeyManager keys;
    for (const Row& row : rows)
        EXPECT_EQ(std::string(keys.CreateSaltedKeyHash(row.salt, row.key, row.littleEndian)), row.hash) << row.key;
}

TEST(KeyHash, NullKeyMeansTheEncryptionKeyAndLongKeysAreCut) {
    KeyManager keys;
    keys.SetKeys("default", "secret", nullptr, false, nullptr);
    // With a null key the result equals the first row of the table above, which was made with
    // "secret". The encryption key is the fallback here, not the default key.
    EXPECT_EQ(std::string(keys.CreateSaltedKeyHash(1, nullptr, false)), "006cbe25ce7a2e100fa2b2f6b67e31165e157da9");
    const std::string longKey(2000, 'k');
    EXPECT_EQ(keys.CreateSaltedKeyHash(7, longKey.c_str(), false),
              keys.CreateSaltedKeyHash(7, longKey.substr(0, KeyManager::MaxHashedKey).c_str(), false));
    // Keys of 1030 and 2000 characters must still hash differently, so the cut has to lie above
    // 1030. This limit is separate from the one on key material in InitCrypt, which stops at 1024
    // bytes.
    EXPECT_NE(keys.CreateSaltedKeyHash(7, longKey.substr(0, 1030).c_str(), false),
              keys.CreateSaltedKeyHash(7, longKey.c_str(), false));
}

class KeyLookup : public ::testing::Test {
protected:
    // Gives every test in the group four candidate keys: the default key, the encryption key and
    // two older ones. Tests that need another set call SetKeys again, which replaces this one.
    void SetUp() override {
        older_.Append("old-one");
        older_.Append("old-two");
        keys_.SetKeys("default", "current", &older_, false, nullptr);
    }
    KelvorStringArray older_;
    KeyManager keys_;
};

TEST_F(KeyLookup, FindsEveryCandidateInEitherByteOrder) {
    for (const char* key : {"default", "current", "old-one", "old-two"}) {
        for (const bool littleEndian : {false, true}) {
            // The salt 0x01020304 reads differently when its bytes are swapped, so the two orders
            // give different hashes. The look-up gets only the hash and has to try both orders for
            // each key.
            const CStr hash = keys_.CreateSaltedKeyHash(0x01020304, key, littleEndian);
            EXPECT_EQ(std::string(keys_.GetKeyFromKeyHash(hash)), key);
        }
    }
}

TEST_F(KeyLookup, WrongLengthAndUnknownKeyFail) {
    const CStr good = keys_.CreateSaltedKeyHash(5, "current", false);
    CStr short39;
    // A valid hash has 40 characters, so 39 and 41 are the nearest wrong lengths on either side.
    // Both must be reported as a bad header, not as an unknown key.
    good.GetLeft(39, short39);
    auto e = CaughtException([&] { keys_.GetKeyFromKeyHash(short39); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, xInvalidEncryptionHeader);
    // The digit is added to a temporary copy, so that good still has its 40 characters for the
    // upper-case check below.
    e = CaughtException([&] { keys_.GetKeyFromKeyHash(CStr(good) += "0"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, xInvalidEncryptionHeader);

    // This hash is well formed but made from a key outside the set, which must give a different
    // error code from a malformed one.
    e = CaughtException([&] { keys_.GetKeyFromKeyHash(keys_.CreateSaltedKeyHash(5, "unknown", false)); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, xUnknownEncryptionKey);
    EXPECT_STREQ(e->message.GetString(), "The decryption key required for this file was not found");
    // The message may reach a user or a log, so it must not contain the text of a configured key.
    EXPECT_EQ(e->message.Find("current"), -1);

    // The comparison is exact: an upper-case hash is not the same hash.
    CStr upper = good;
    upper.MakeUpper();
    EXPECT_TRUE(CaughtException([&] { keys_.GetKeyFromKeyHash(upper); }));
}

TEST_F(KeyLookup, SetKeysReplacesTheCandidates) {
    const CStr hash = keys_.CreateSaltedKeyHash(9, "old-one", false);
    // A null list drops the older keys and an empty string means that no encryption key is set.
    // The hash of "old-one", which the previous set could resolve, now has no match.
    keys_.SetKeys("default", "", nullptr, false, nullptr);
    EXPECT_TRUE(CaughtException([&] { keys_.GetKeyFromKeyHash(hash); }));
    EXPECT_FALSE(keys_.HasEncryptionKey());
}

TEST_F(KeyLookup, LookupsSeeTheOldOrTheNewSetWhileItIsReplaced) {
    const CStr hash = keys_.CreateSaltedKeyHash(11, "old-one", false);
    std::atomic<bool> stop{false};
    // The writer switches between a set that holds "old-one" and a set that doesn't, and also
    // turns file name encryption on and off. It must be joined before the test ends, because it
    // uses local variables and fixture members by reference.
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) {
            keys_.SetKeys("default", i % 2 ? "current" : "other", &older_, false, nullptr);
            keys_.SetKeys("default", "x", nullptr, true, "name-key");
        }
        stop = true;
    });
    int found = 0;
    int missing = 0;
    // At least one look-up even when a busy machine lets the writer finish first.
    do {
        try {
            EXPECT_EQ(std::string(keys_.GetKeyFromKeyHash(hash)), "old-one");
            ++found;
        } catch (const KDException& e) {
            // Not finding the key is a correct answer while the set without older keys is in
            // place. A different key or a different error code would mean that the look-up saw a
            // half-replaced set.
            EXPECT_EQ(e.code, xUnknownEncryptionKey);
            ++missing;
        }
        unsigned char key[32];
        // The result is ignored because both answers are valid at this moment. The call is here to
        // read the name key while the writer replaces it.
        keys_.GetFileNameKey(key);
    } while (!stop);
    writer.join();
    // Timing decides how the look-ups split between found and missing, so only their sum can be
    // checked.
    EXPECT_GT(found + missing, 0);
}

TEST(FileNameKey, DerivedFromTheKeyTextAndRequiredWhenNamesAreEncrypted) {
    KeyManager keys;
    keys.SetKeys("d", "e", nullptr, true, "FileNameKeyText");
    unsigned char key[32];
    ASSERT_TRUE(keys.GetFileNameKey(key));
    EXPECT_EQ(Hex(key, 32), "0abac8c9664d7d44eb1f8af17f0fc0725ecbd657ad4f2fd9c360179eaa0e122a");
    // Null and empty text are both refused while the fourth argument asks for encrypted names.
    // With that flag off, as in the last call of this test, null is accepted and GetFileNameKey
    // reports false.
    for (const char* missing : {static_cast<const char*>(nullptr), ""}) {
        auto e = CaughtException([&] { keys.SetKeys("d", "e", nullptr, true, missing); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code, xAssertFailed);
    }
    keys.SetKeys("d", "e", nullptr, false, nullptr);
    EXPECT_FALSE(keys.GetFileNameKey(key));
}

TEST(Cipher, AesKnownAnswerInOneCallOrInPieces) {
    unsigned char key[32];
    // The key material is the password followed by the salt in lower case. InitCrypt below gets
    // the salt in mixed case and must arrive at the same key.
    const std::string material = "password0123456789abcdef0123456789abcdef";
    DeriveKey32(material.data(), material.size(), key);
    EXPECT_EQ(Hex(key, 32), "b86fafb43db02a56d3c02c3bda178c065278a53fbeb2f65d07e6a03368a1fb8d");

    const char* expected = "b66824d0dc4cfda78ea09d549f6756c41a77efbc258e1154301f547c5190ad9f107df09a93de3cd2909871";
    // The pieces end inside and on the edges of the 16-byte AES blocks. {5} stops in the middle of
    // a block, while {1, 15, 16} first completes one block and then takes a whole one. The output
    // must not depend on where the calls are split.
    for (const std::vector<size_t>& pieces : {std::vector<size_t>{}, {5}, {1, 15, 16}}) {
        ActiveOperation op(nullptr, Write, "/x");
        op.InitCrypt("password", "0123456789ABCDEF0123456789abcdef", ctAES256);
        EXPECT_EQ(op.cryptType, ctAES256);
        EXPECT_EQ(Hex(Transform(op, Fox, pieces)), expected);
    }
    ActiveOperation reader(nullptr, Read, "/x");
    reader.InitCrypt("password", "0123456789ABCDEF0123456789abcdef", ctAES256);
    std::string cipher = Unhex(expected);
    reader.Decrypt(cipher.data(), static_cast<int>(cipher.size()));
    EXPECT_EQ(cipher, Fox);
}

TEST(Cipher, CounterCarriesAcrossTheWhole128Bits) {
    const std::string key = Unhex("b86fafb43db02a56d3c02c3bda178c065278a53fbeb2f65d07e6a03368a1fb8d");
    // The lower 64 bits are all ones, so the step to the second block must carry into the upper
    // half: 0000000000000000ffffffffffffffff becomes 00000000000000010000000000000000. A 64-bit
    // counter would wrap to zero and give a different second block.
    const std::string counter = Unhex("0000000000000000ffffffffffffffff");
    OperationCipher cipher(ctAES256, reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(counter.data()));
    // Encrypting zeros leaves the bare key stream, and 48 bytes cover three blocks: the one before
    // the carry and two after it.
    std::string zeros(48, '\0');
    cipher.Transform(zeros.data(), zeros.size());
    EXPECT_EQ(Hex(zeros),
              "cea9a5b45b27a837830bd7c9517572803361f477d41ea53e60e7064f92497ccba77f3e075db3751016d1af79a4cf75f9");
}

TEST(Cipher, UpperCaseSaltGivesTheSameKeyButAnotherCounter) {
    unsigned char key[32];
    // The 7 bytes are the key "k" and the lower-case salt "abcdef". Both spellings share this key,
    // but the counter is the MD5 of the salt as it was given, so the two outputs differ.
    DeriveKey32("kabcdef", 7, key);
    for (const char* salt : {"ABCDEF", "abcdef"}) {
        ActiveOperation op(nullptr, Write, "/x");
        op.InitCrypt("k", salt, ctAES256);
        EXPECT_EQ(Transform(op, Fox), Expected(key, Md5(salt), Fox)) << salt;
    }
    EXPECT_NE(Expected(key, Md5("ABCDEF"), Fox), Expected(key, Md5("abcdef"), Fox));
}

TEST(Cipher, EmptySaltAndNoCipher) {
    unsigned char key[32];
    // An empty salt adds nothing to the key material, so only the 8 bytes of "password" are used.
    // The counter is still defined, as the MD5 of the empty text.
    DeriveKey32("password", 8, key);
    EXPECT_EQ(Hex(key, 32), "5f4dcc3b5aa765d61d8327deb882cf992b95990a9151374abd8ff8c5a7a0fe08");
    EXPECT_EQ(Hex(Md5("")), "d41d8cd98f00b204e9800998ecf8427e");
    ActiveOperation op(nullptr, Write, "/x");
    op.InitCrypt("password", "", ctAES256);
    EXPECT_EQ(Transform(op, Fox), Expected(key, Md5(""), Fox));

    ActiveOperation none(nullptr, Write, "/x");
    // Neither a null key nor ctNone sets up a cipher, so Encrypt has to leave the bytes as they
    // are.
    none.InitCrypt(nullptr, "s", ctAES256);
    none.InitCrypt("k", "s", ctNone);
    EXPECT_EQ(none.cryptType, ctNone);
    EXPECT_EQ(Transform(none, Fox), Fox);
}

TEST(Cipher, OversizedKeysAndSaltsAreCutNotOverrun) {
    const std::string big(2000, 'K');
    for (const std::string& salt : {std::string(), std::string("a"), std::string(2000, 'S')}) {
        ActiveOperation op(nullptr, Write, "/x");
        op.InitCrypt(big.c_str(), salt.c_str(), ctAES256);
        // Key and salt share 1024 bytes, of which the key may take 1023. With the 2000-byte key
        // one byte is left for the salt: an empty salt gives 1023 bytes of material, "a" gives
        // 1024, and 2000 times "S" adds a single "s".
        std::string material = big.substr(0, 1023);
        std::string lowered = salt;
        for (char& c : lowered) c = static_cast<char>(tolower(c));
        material += lowered.substr(0, 1024 - material.size());
        unsigned char key[32];
        DeriveKey32(material.data(), material.size(), key);
        // The cut applies to the key material only. The counter is the MD5 of the whole salt in
        // its original case, even when that is 2000 bytes long.
        EXPECT_EQ(Transform(op, Fox), Expected(key, Md5(salt), Fox)) << salt.size();
    }
}

// A download driven through the two callbacks as a storage request would.
class Download {
public:
    // The callback data points at op and delivered inside this same object, so a Download has to
    // stay where it was built and must not be copied. The KeyManager is only referenced and has to
    // outlive it.
    Download(KeyManager& keys, const char* path, const char* prefix = "x-amz-meta-") : op(nullptr, Read, path) {
        data.onData = [](const char* d, int n, const HTTPDataReceivedContext& c) {
            // Here userData is the delivered string set below. The context that Run passes to
            // OnNetworkReadData carries the ReadFileUserData instead, so the two pointers must not
            // be mixed up.
            static_cast<std::string*>(c.userData)->append(d, static_cast<size_t>(n));
        };
        data.userData = &delivered;
        data.operation = &op;
        data.keyManager = &keys;
        data.metaPrefix = prefix;
    }
    // Header callback, then the body in pieces of `piece` bytes.
    void Run(const std::string& headers, const std::string& body, size_t piece = 7) {
        // The headers decide whether and how the body is decrypted, so they have to come before
        // the first byte. If this call throws, no body is fed at all.
        OnNetworkReadHeader(200, static_cast<int64_t>(body.size()), CStr(headers.c_str()), &data);
        HTTPDataReceivedContext context;
        context.contentLength = context.totalLength = static_cast<int64_t>(body.size());
        context.userData = &data;
        // The last piece may be shorter: 43 bytes in pieces of 7 are six full calls and one of a
        // single byte. An empty body makes no data call.
        for (size_t at = 0; at < body.size(); at += piece) {
            const size_t n = std::min(piece, body.size() - at);
            OnNetworkReadData(body.data() + at, static_cast<int>(n), context);
        }
    }
    ActiveOperation op;
    ReadFileUserData data;
    std::string delivered;
};

TEST(DownloadCallbacks, Rc4AwsKeyUsesThePathAsSalt) {
    unsigned char key[16];
    // The material is "awskey" and the path in lower case, 6 + 11 = 17 bytes. There is no salt
    // header in this download, so the path takes the place of the salt.
    DeriveKey16("awskey/docs/a.txt", 17, key);
    EXPECT_EQ(Hex(key, 16), "c489e2692e5a61c5da213f6a3a060baf");
    KeyManager keys;
    keys.SetKeys("awskey", "", nullptr, false, nullptr);
    Download d(keys, "/Docs/A.txt");
    // The header name is spelled in another case than the prefix and must still match. The quotes
    // around the ETag are expected to be gone from the stored value.
    d.Run("HTTP/1.1 200 OK\r\nETag: \"0123456789abcdef0123456789abcdef\"\r\nX-Amz-Meta-Crypt: rc4_awskey\r\n\r\n",
          Unhex("f48e3401600af8c3badfcc6d2290fc2dcc130516f645674adfff32f89fc2911061d709b8189dfc0e0aac27"));
    EXPECT_EQ(d.delivered, Fox);
    EXPECT_EQ(std::string(d.data.etag), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(d.data.received, 43);
    EXPECT_EQ(d.op.progress.load(), 43);
}

TEST(DownloadCallbacks, EmptySaltHeaderCountsAsNone) {
    KeyManager keys;
    keys.SetKeys("default", "password", nullptr, false, nullptr);
    const CStr hash = keys.CreateSaltedKeyHash(3, "password", false);
    ActiveOperation writer(nullptr, Write, "/f");
    // The writer uses the path as salt. The download only decrypts correctly if a salt header
    // without a value falls back to the path too, instead of being taken as an empty salt.
    writer.InitCrypt("password", "/f", ctAES256);
    Download d(keys, "/f");
    d.Run(std::string("x-amz-meta-crypt: aes_salted_") + hash.GetString() + "\r\nx-amz-meta-crypt-salt: \r\n",
          Transform(writer, Fox));
    EXPECT_EQ(d.delivered, Fox);
}

TEST(DownloadCallbacks, HashFormsAndFailuresBeforeAnyByte) {
    KeyManager keys;
    SetCurrentAndOld(keys, "default");
    struct Row {
        std::string crypt;
        KDExceptionCode failure;  // xSuccess-like 0: none
    };
    // Made with an older key and in little-endian order, so a row that succeeds has passed both
    // the search through the older keys and the second byte order.
    const std::string oldLE(keys.CreateSaltedKeyHash(77, "old", true).GetString());
    const std::string unknown(keys.CreateSaltedKeyHash(77, "nobody", false).GetString());
    const Row rows[] = {
        {"aes_salted_" + oldLE, KDExceptionCode(0)},
        {"rc4_salted_" + oldLE, KDExceptionCode(0)},
        {"aes_salted_" + oldLE.substr(0, 39), xInvalidEncryptionHeader},
        {"aes_salted_" + unknown, xUnknownEncryptionKey},
    };
    for (const Row& row : rows) {
        ActiveOperation writer(nullptr, Write, "/f");
        // The first letter of the row picks the cipher for the stored bytes, AES for "aes_" and
        // RC4 for "rc4_". The rows that fail do so before these bytes matter.
        writer.InitCrypt("old", "abc", row.crypt[0] == 'a' ? ctAES256 : ctRC4);
        Download d(keys, "/f", "X-Object-Meta-");
        auto e = CaughtException([&] {
            // The salt is percent-encoded in the header: %61 is "a", so the reader has to decode
            // "%61bc" to the "abc" the writer used.
            d.Run("x-object-meta-crypt: " + row.crypt + "\r\nx-object-meta-crypt-salt: %61bc\r\n",
                  Transform(writer, Fox));
        });
        if (row.failure == 0) {
            EXPECT_FALSE(e) << row.crypt;
            EXPECT_EQ(d.delivered, Fox) << row.crypt;
        } else {
            ASSERT_TRUE(e) << row.crypt;
            EXPECT_EQ(e->code, row.failure);
            // The key is resolved in the header callback, so a bad hash stops the download before
            // wrong bytes can reach the receiver.
            EXPECT_TRUE(d.delivered.empty());
        }
    }
}

TEST(DownloadCallbacks, PlainAndUnknownValuesAreDeliveredAsStored) {
    KeyManager keys;
    keys.SetKeys("default", "cur", nullptr, false, nullptr);
    // Three ways to count as plain: no crypt header, a cipher name that isn't known, and a crypt
    // header under a prefix other than the configured one.
    for (const char* headers :
         {"Content-Length: 43\r\n", "x-amz-meta-crypt: blowfish\r\n", "x-amz-meta-crypt: rc4_awskey\r\n"}) {
        Download d(keys, "/f", "x-amz-meta-");
        // The last row uses another prefix, so its header is not ours.
        d.data.metaPrefix = strstr(headers, "rc4") ? "X-Object-Meta-" : "x-amz-meta-";
        d.Run(headers, Fox);
        EXPECT_EQ(d.delivered, Fox) << headers;
    }
}

TEST(DownloadCallbacks, BadSaltTextIsDefined) {
    KeyManager keys;
    keys.SetKeys("awskey", "", nullptr, false, nullptr);
    Download d(keys, "/f");
    EXPECT_FALSE(
        CaughtException([&] { d.Run("x-amz-meta-crypt: rc4_awskey\r\nx-amz-meta-crypt-salt: %zz\r\n", Fox); }));
    // The malformed escape must neither throw nor lose data. The body is plain text run through a
    // decryption, so only its length can be checked, not its content.
    EXPECT_EQ(d.delivered.size(), 43u);
}

TEST(TransferCallbacks, CancelledOperationGives37Everywhere) {
    KeyManager keys;
    Download d(keys, "/f");
    d.op.cancelled = true;
    // With an empty body Run makes only the header call, so the exception must come from there.
    // The data callback is then called directly, because Run would not get that far.
    auto e = CaughtException([&] { d.Run("", ""); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, xOperationAborted);
    HTTPDataReceivedContext context;
    context.userData = &d.data;
    e = CaughtException([&] { OnNetworkReadData("abc", 3, context); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, xOperationAborted);
    EXPECT_TRUE(d.delivered.empty());

    ActiveOperation op(nullptr, Write, "/f");
    op.cancelled = true;
    NetworkWriteContext write;
    write.operation = &op;
    // Cancelling has to be noticed before the source is asked for data, so any call of this
    // function fails the test.
    write.getData = [](char*, int*, int, void*) -> bool {
        ADD_FAILURE() << "source read after cancel";
        return false;
    };
    char buffer[8];
    int got = 0;
    e = CaughtException([&] { OnNetworkWriteFileGetData(buffer, &got, 8, &write); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, xOperationAborted);
}

// Runs an upload body through the source callback; the bytes storage sees.
std::string Upload(NetworkWriteContext& write, int piece = 10) {
    std::string sent;
    std::vector<char> buffer(static_cast<size_t>(piece));
    int got = 0;
    // The callback fills at most piece bytes and sets got. Its false result ends the upload, and
    // whatever got holds after that call is not added.
    while (OnNetworkWriteFileGetData(buffer.data(), &got, piece, &write))
        sent.append(buffer.data(), static_cast<size_t>(got));
    return sent;
}

TEST(UploadAndDownload, FreshHeadersRoundTripWithCacheCopies) {
    KDTestTempDir dir;
    KeyManager keys;
    keys.SetKeys("secret", "current", nullptr, false, nullptr);
    ActiveOperation op(nullptr, Write, "/f");
    bool allowUpdate = false;
    CStr headers;
    // The two null arguments mean that no stored values and no resume state exist, so a new salt
    // is made. The call fills the header text and also sets up the cipher in op, so both belong
    // together.
    WriteSetupEncryption(true, allowUpdate, headers, &op, nullptr, nullptr, &keys, "x-amz-meta-");
    const std::string h(headers.GetString());
    ASSERT_EQ(h.rfind("x-amz-meta-crypt: aes_salted_", 0), 0u) << h;
    const size_t saltAt = h.find("\r\nx-amz-meta-crypt-salt: ");
    // The first header is 29 characters of name and cipher tag and 40 of key hash, so the second
    // starts at 69. With its 25 characters of line break and name, 32 of salt and the closing line
    // break the total is 128.
    ASSERT_EQ(saltAt, 29u + 40u);
    EXPECT_EQ(h.size(), saltAt + 25 + 32 + 2);
    EXPECT_EQ(h.find("current"), std::string::npos);

    StringSource source{std::string(Fox) + Fox};
    const int upCache = open(dir.File("up").c_str(), O_WRONLY | O_CREAT, 0600);
    NetworkWriteContext write;
    write.getData = &StringSource::Get;
    write.userData = &source;
    write.cacheFile = upCache;
    write.operation = &op;
    const std::string stored = Upload(write);
    close(upCache);
    EXPECT_EQ(write.sent, 86);
    EXPECT_NE(stored, source.data);
    // The digest and both cache files hold the plain bytes, while storage gets only the encrypted
    // ones. The upload therefore has to hash and cache each block before encrypting it in place.
    EXPECT_EQ(std::string(op.md5.FinalizeHex()), std::string(Md5Hex(source.data)));

    const int downCache = open(dir.File("down").c_str(), O_WRONLY | O_CREAT, 0600);
    Download d(keys, "/f");
    d.data.cacheFile = downCache;
    // The upload used pieces of 10 bytes and the download uses 5, which shows that the two sides
    // need not split the stream alike.
    d.Run(h, stored, 5);
    close(downCache);
    EXPECT_EQ(d.delivered, source.data);
    EXPECT_EQ(ReadAllText(dir.File("up")), source.data);
    EXPECT_EQ(ReadAllText(dir.File("down")), source.data);
}

// Keys with "current" for encryption, and fresh AES upload headers for op.
CStr FreshAesHeaders(KeyManager& keys, ActiveOperation& op) {
    // The salt is new on each call, so these headers decrypt only what this same op encrypts.
    keys.SetKeys("secret", "current", nullptr, false, nullptr);
    bool allowUpdate = false;
    CStr headers;
    WriteSetupEncryption(true, allowUpdate, headers, &op, nullptr, nullptr, &keys, "x-amz-meta-");
    return headers;
}

// Past the inline limit the digest is taken beside the transfer: it must still
// be of the plain bytes, though each block is encrypted in place at once.
TEST(UploadAndDownload, LargeEncryptedUploadDigestsThePlainBytes) {
    KeyManager keys;
    ActiveOperation op(nullptr, Write, "/f");
    const CStr headers = FreshAesHeaders(keys, op);
    StringSource source;
    source.data.resize(3 * StreamMD5::InlineLimit + 12345);
    // The product alone repeats every 256 bytes. Adding i >> 11 changes the pattern every 2048
    // bytes, so that blocks hashed in the wrong order or twice would show in the digest.
    for (size_t i = 0; i < source.data.size(); ++i) source.data[i] = static_cast<char>(i * 31 + (i >> 11));
    NetworkWriteContext write;
    write.getData = &StringSource::Get;
    write.userData = &source;
    write.operation = &op;
    // Pieces of 65543 bytes are not a multiple of 16, so each call after the first starts at a
    // different place inside a cipher block.
    const std::string stored = Upload(write, 65536 + 7);
    ASSERT_EQ(stored.size(), source.data.size());
    EXPECT_NE(stored.substr(0, 4096), source.data.substr(0, 4096));
    EXPECT_EQ(op.md5.Fed(), static_cast<int64_t>(source.data.size()));
    EXPECT_EQ(std::string(op.md5.FinalizeHex()), Md5Hex(source.data));

    Download d(keys, "/f");
    d.Run(std::string(headers.GetString()), stored, 1 << 20);
    // A plain boolean check keeps a failure from printing both large strings.
    EXPECT_TRUE(d.delivered == source.data);
}

TEST(UploadHeaders, EmptyEncryptionKeyWritesPlainButOldObjectsStillRead) {
    KeyManager keys;
    keys.SetKeys("secret", "before", nullptr, false, nullptr);
    ActiveOperation writer(nullptr, Write, "/f");
    bool allowUpdate = false;
    CStr headers;
    WriteSetupEncryption(true, allowUpdate, headers, &writer, nullptr, nullptr, &keys, "x-amz-meta-");
    std::string stored = Transform(writer, Fox);

    KelvorStringArray older;
    older.Append("before");
    // The former encryption key moves to the older list and the new one is empty. HasEncryptionKey
    // is then false, so new uploads get no headers and no cipher, while the hash in the old
    // headers still leads to "before".
    keys.SetKeys("secret", "", &older, false, nullptr);
    ActiveOperation plain(nullptr, Write, "/g");
    CStr none;
    WriteSetupEncryption(keys.HasEncryptionKey(), allowUpdate, none, &plain, nullptr, nullptr, &keys, "x-amz-meta-");
    EXPECT_TRUE(none.IsEmpty());
    EXPECT_EQ(Transform(plain, Fox), Fox);

    Download d(keys, "/f");
    d.Run(headers.GetString(), stored);
    EXPECT_EQ(d.delivered, Fox);
}

TEST(UploadHeaders, StoredValuesAreReusedOnlyForTheCurrentKey) {
    KeyManager keys;
    SetCurrentAndOld(keys, "secret");
    const std::string salt = "00112233445566778899aabbccddeeff";
    struct Row {
        const char* name;
        std::string value;
        bool encrypt;
        bool reused;
    };
    // Stored values can be kept only if they already describe what would be written now: AES under
    // the current encryption key, or plain when plain is wanted. The older key is known and
    // readable, but still not reused for new data.
    const Row rows[] = {
        {"current key", "aes_salted_" + std::string(keys.CreateSaltedKeyHash(4, "cur", false)), true, true},
        {"older key", "aes_salted_" + std::string(keys.CreateSaltedKeyHash(4, "old", false)), true, false},
        {"rc4", "rc4_salted_" + std::string(keys.CreateSaltedKeyHash(4, "cur", false)), true, false},
        {"unknown key", "aes_salted_" + std::string(keys.CreateSaltedKeyHash(4, "zzz", false)), true, false},
        {"stored plain", "", true, false},
        {"now plain", "aes_salted_" + std::string(keys.CreateSaltedKeyHash(4, "cur", false)), false, false},
        {"both plain", "", false, true},
    };
    for (const Row& row : rows) {
        for (const bool update : {true, false}) {
            // The salt is filled in for the plain rows as well, so it is the empty crypt value
            // that marks an object as stored plain.
            _ServerCryptData existing{CStr(row.value.c_str()), CStr(salt.c_str())};
            ServerResumeData resume;
            resume.resumeOffset = 5000;
            resume.currentHash = "0123456789abcdef0123456789abcdef";
            bool allowUpdate = update;
            CStr headers;
            ActiveOperation op(nullptr, Write, "/f");
            WriteSetupEncryption(row.encrypt, allowUpdate, headers, &op, &existing, &resume, &keys, "p-");
            if (row.reused) {
                EXPECT_EQ(allowUpdate, update) << row.name;
                EXPECT_EQ(resume.resumeOffset, 5000) << row.name;
            } else {
                // The flag goes in as the caller's wish and comes out as the decision. When the
                // values can't be reused, a wanted update is turned off and the offset stays at
                // 5000. Without that wish the upload would have resumed, so the offset drops to 0
                // instead.
                EXPECT_FALSE(allowUpdate) << row.name;
                EXPECT_EQ(resume.resumeOffset, update ? 5000 : 0) << row.name;
                // A restart from 0 checks no held bytes against the local file.
                EXPECT_EQ(resume.currentHash.IsEmpty(), !update) << row.name;
            }
            if (row.reused && row.encrypt) {
                EXPECT_EQ(std::string(headers), "p-crypt: " + row.value + "\r\np-crypt-salt: " + salt + "\r\n");
                ActiveOperation same(nullptr, Write, "/f");
                same.InitCrypt("cur", salt.c_str(), ctAES256);
                // Matching headers are not enough: the operation itself must be set up with the
                // stored salt, or the new bytes would not fit the headers.
                EXPECT_EQ(Transform(op, Fox), Transform(same, Fox));
            } else if (row.encrypt) {
                EXPECT_NE(std::string(headers).find("p-crypt: aes_salted_"), std::string::npos) << row.name;
                // A changed key or cipher must come with a new salt, so the old one may not appear
                // in the headers.
                EXPECT_EQ(std::string(headers).find(salt), std::string::npos) << row.name;
            } else {
                EXPECT_TRUE(headers.IsEmpty()) << row.name;
            }
        }
    }
}

TEST(CacheCopies, ShortWriteGives16) {
    KDTestTempDir dir;
    FaultInjectingFileSystem faults(dir.Path());
    faults.DiskFullAfter(20);
    // Installed before the file is opened, so that the descriptor and the writes to it go through
    // the faulty file system. faults is declared first and so outlives the installation.
    ScopedFileSystemCalls install(faults);
    const int fd = FileSystemCalls::Current().Open(dir.File("c").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);

    KeyManager keys;
    Download d(keys, "/f");
    d.data.cacheFile = fd;
    // All 43 bytes arrive in one piece while the disk takes only 20, so the cache write can't
    // complete and must be reported as a failure.
    auto e = CaughtException([&] { d.Run("", Fox, 43); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, xFileWriteFailed);
    EXPECT_EQ(e->message.Find("Failed to write to cache file ("), 0);

    ActiveOperation op(nullptr, Write, "/f");
    StringSource source{Fox};
    NetworkWriteContext write;
    write.getData = &StringSource::Get;
    write.userData = &source;
    // The upload reuses the descriptor of the disk that is already full, so its first cache write
    // fails in the same way.
    write.cacheFile = fd;
    write.operation = &op;
    e = CaughtException([&] { Upload(write, 43); });
    // Closed before the assertion, which would leave the test early on failure.
    FileSystemCalls::Current().Close(fd);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, xFileWriteFailed);
}

}  // namespace
