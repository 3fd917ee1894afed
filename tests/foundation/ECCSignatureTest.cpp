#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/CStr.h"
#include "foundation/ECCSignature.h"
#include "foundation/KEncoding.h"

namespace {

// Private keys of value 1 and 2 written to the full width of their curve, so
// their public points are the generator G and 2G.
const std::string kOneP256 = std::string(63, '0') + "1";
const std::string kOneP192 = std::string(47, '0') + "1";
const std::string kTwoP256 = std::string(63, '0') + "2";

const char* const kGeneratorP256 = "036B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296";
const char* const kGeneratorP192 = "03188DA80EB03090F67CBF20EB43A18800F4FF0AFD82FF1012";
const char* const kGeneratorP256Uncompressed =
    "046B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
    "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5";

// A digest-sized message: the bytes are signed as they are.
const unsigned char kDigest[32] = {0x9f, 0x86, 0xd0, 0x81, 0x88, 0x4c, 0x7d, 0x65, 0x9a, 0x2f, 0xea,
                                   0xa0, 0xc5, 0x5a, 0xd0, 0x15, 0xa3, 0xbf, 0x4f, 0x1b, 0x2b, 0x0b,
                                   0x82, 0x2c, 0xd1, 0x5d, 0x6c, 0x15, 0xb0, 0xf0, 0x0a, 0x08};

TEST(ECCPrivateToPublic, GeneratorPointsInCompressedUpperCase) {
    EXPECT_STREQ(ECCPrivateToPublic(kOneP256.c_str()), kGeneratorP256);
    EXPECT_STREQ(ECCPrivateToPublic(kOneP192.c_str()), kGeneratorP192);
    // 2G on P-256 (its y is odd), as the openssl command line writes it.
    EXPECT_STREQ(ECCPrivateToPublic(kTwoP256.c_str()),
                 "037CF27B188D034F7E8A52380304B51AC3C08969E277F21B35A60B48FC47669978");
}

TEST(ECCPrivateToPublic, CurveFollowsKeyLength) {
    const struct {
        std::string key;
        size_t publicDigits;  // 0: no usable key
    } cases[] = {
        {kOneP256, 66},                    // 256 bits: prime256v1
        {kOneP192, 50},                    // 192 bits: prime192v1
        {std::string(31, '0') + "1", 34},  // 128 bits: secp128r1
        {"1", 34},                         // any other length: secp128r1
        {"1" + std::string(62, '0'), 0},   // 63 digits: secp128r1, and the value does not fit it
        {"1" + std::string(63, '0'), 66},
    };
    for (const auto& c : cases) EXPECT_EQ(ECCPrivateToPublic(c.key.c_str()).GetLength(), c.publicDigits) << c.key;
}

TEST(ECCPrivateToPublic, UnusableKeyTextsGiveEmpty) {
    const char* const cases[] = {
        nullptr,
        "",
        "xyz",
        "12g4",  // a hexadecimal prefix is not enough
        "-1",
        "0x01",
        "00000000000000000000000000000000",  // zero is no key
        " 1",
        // The order of P-256 itself is out of range.
        "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551",
    };
    for (const char* key : cases) EXPECT_TRUE(ECCPrivateToPublic(key).IsEmpty()) << (key ? key : "(null)");
}

TEST(ECCSign, SignsAndVerifiesOnBothCurves) {
    const char* const keys[] = {"C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721",
                                "6FAB034934E4C0FC9AE67F5B5659A9D7D1FEFD187EE09FD4"};
    for (const char* key : keys) {
        const CStr pub = ECCPrivateToPublic(key);
        ASSERT_FALSE(pub.IsEmpty());
        const CStr sig = ECCSign(kDigest, sizeof kDigest, key);
        ASSERT_FALSE(sig.IsEmpty());
        EXPECT_TRUE(ECCVerify(kDigest, sizeof kDigest, sig, pub)) << key;
        // The same key in lower case and the uncompressed form of the point verify too.
        CStr lower(pub);
        lower.MakeLower();
        EXPECT_TRUE(ECCVerify(kDigest, sizeof kDigest, sig, lower));
        // Any change of the message fails.
        unsigned char other[sizeof kDigest];
        memcpy(other, kDigest, sizeof other);
        other[5] ^= 1;
        EXPECT_FALSE(ECCVerify(other, sizeof other, sig, pub));
    }
}

TEST(ECCVerify, UncompressedPublicKey) {
    const CStr sig = ECCSign(kDigest, sizeof kDigest, kOneP256.c_str());
    EXPECT_TRUE(ECCVerify(kDigest, sizeof kDigest, sig, kGeneratorP256Uncompressed));
    EXPECT_FALSE(ECCVerify(kDigest, sizeof kDigest, sig, kGeneratorP192));
}

TEST(ECCSign, SignatureIsBase64Der) {
    const CStr sig = ECCSign(kDigest, sizeof kDigest, kOneP256.c_str());
    const CStr der = Base64DecodeStr(sig);
    ASSERT_GE(der.GetLength(), 8u);
    EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30);  // SEQUENCE
    EXPECT_EQ(static_cast<unsigned char>(der[1]) + 2u, der.GetLength());
    EXPECT_EQ(der.GetLength() % 3 == 0 ? 0u : 1u, sig.EndsWith('=') ? 1u : 0u);
}

TEST(ECCSign, UnusableKeyGivesEmpty) {
    for (const char* key : {"", "zz", "1" /* secp128r1 accepts 1 */}) {
        const CStr sig = ECCSign(kDigest, sizeof kDigest, key);
        EXPECT_EQ(sig.IsEmpty(), strcmp(key, "1") != 0) << key;
    }
    EXPECT_TRUE(ECCSign(kDigest, sizeof kDigest, nullptr).IsEmpty());
}

TEST(ECCVerify, MalformedInputIsFalse) {
    const CStr sig = ECCSign(kDigest, sizeof kDigest, kOneP256.c_str());
    const std::string cut = std::string(sig.GetString()).substr(0, sig.GetLength() - 8);
    const struct {
        const char* signature;
        const char* publicKey;
    } cases[] = {
        {"", kGeneratorP256},
        {nullptr, kGeneratorP256},
        {"MEUCIQ==", kGeneratorP256},  // DER cut short
        {"not a signature at all", kGeneratorP256},
        {cut.c_str(), kGeneratorP256},
        {sig, nullptr},
        {sig, ""},
        {sig, "36B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"},   // odd length
        {sig, "03XYZ7D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"},  // not hexadecimal
        {sig,
         "05"
         "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"},         // no point form
        {sig, "026B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C297"},  // x not on the curve
    };
    for (const auto& c : cases)
        EXPECT_FALSE(ECCVerify(kDigest, sizeof kDigest, c.signature, c.publicKey))
            << (c.signature ? c.signature : "(null)") << " / " << (c.publicKey ? c.publicKey : "(null)");
}

}  // namespace
