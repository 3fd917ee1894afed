/*
 * Checks password-based text protection against fixed vectors, by round trips and with damaged
 * input. The protected form is Base64 over a salt text of 8 characters, a 32-digit hexadecimal
 * check and the encrypted bytes, so 40 bytes come before the payload. EncryptString takes an
 * optional salt: the vectors fix it to get repeatable output, while the other round trips let the
 * function choose one. DecryptString reports failure by its result and must then leave the output
 * string as it was. The settings hooks at the end are tested as plain pass-through functions.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/CStr.h"
#include "foundation/KProtectedString.h"
#include "foundation/KSettingsProtection.h"
#include "tests/support/shared/CaughtException.h"

namespace {

const char* const kKey = "0123456789abcdef0123456789abcdef";

// Made with the openssl command line: Base64 of salt text, MD5(salt text +
// key) in hexadecimal, and "openssl enc -rc4 -provider legacy -provider
// default -nosalt -K <MD5(key)>" of the plain text.
const struct {
    const char* plain;
    const char* key;
    // Fixing the salt makes the whole output predictable. The values include both ends of the
    // 32-bit range, 0 and 0xffffffff.
    uint32_t salt;
    const char* protectedText;
} kVectors[] = {
    {"Kelvor secret value", "0123456789abcdef0123456789abcdef", 0x1a2b3c4d,
     "MWEyYjNjNGRhMThiNjc2ODllMDc1YTA1NzQ3MjBiY2QxZDMzMmZjNe1i91Tb2yqrOirVMTwQjXDfd4M="},
    {"password with \xc3\xbcmlaut", "", 0,
     "MDAwMDAwMDBkZDRiMjFlOWVmNzFlMTI5MTE4M2E0NmI5MTNhZTZmMhUNoAjD9nNALehme9HlROF2+32CYg=="},
    {"x", "user-password", 0xffffffff, "ZmZaSkBfMnI4WaMhMCKhYNKiGJt9PECqNVVxMvN8GHJqGMF3DjLtH4V="},
};

TEST(EncryptString, FixedSaltMatchesIndependentTool) {
    for (const auto& v : kVectors) {
        EXPECT_STREQ(EncryptString(v.plain, v.key, v.salt), v.protectedText) << v.plain;
        // Decrypting the stored text instead of the fresh result keeps this check independent of
        // EncryptString.
        CStr out;
        ASSERT_TRUE(DecryptString(v.protectedText, v.key, out)) << v.plain;
        EXPECT_STREQ(out, v.plain);
    }
}

TEST(EncryptString, FreshSaltEachTimeAndBothDecrypt) {
    const CStr first = EncryptString("secret", kKey);
    const CStr second = EncryptString("secret", kKey);
    // The same text and key must give different results, because the salt changes both the check
    // and the key stream.
    EXPECT_NE(first, second);
    for (const CStr& text : {first, second}) {
        CStr out;
        ASSERT_TRUE(DecryptString(text, kKey, out));
        EXPECT_STREQ(out, "secret");
    }
}

TEST(EncryptString, RoundTripsOfVariousLengths) {
    // 39, 40 and 41 straddle the 40-byte length of salt and check, where a mix-up of header and
    // payload sizes would show.
    for (size_t n : {1u, 2u, 39u, 40u, 41u, 1000u, 100000u}) {
        std::string plain(n, '\0');
        // The characters run from code 33 to 122, so no zero byte cuts the text short when it is
        // passed as a C string.
        for (size_t i = 0; i < n; ++i) plain[i] = static_cast<char>('!' + i % 90);
        const CStr text = EncryptString(plain.c_str(), kKey);
        CStr out;
        ASSERT_TRUE(DecryptString(text, kKey, out)) << n;
        EXPECT_EQ(std::string(out.GetString(), out.GetLength()), plain);
    }
}

TEST(EncryptString, NullOrEmptyPlainGivesEmptyText) {
    EXPECT_TRUE(EncryptString(nullptr, kKey).IsEmpty());
    EXPECT_TRUE(EncryptString("", kKey).IsEmpty());
}

TEST(DecryptString, WrongKeyFailsAndLeavesOutput) {
    const CStr text = EncryptString("secret", kKey);
    // A preset value makes any write to the output on the failure path visible.
    CStr out("unchanged");
    EXPECT_FALSE(DecryptString(text, "another key", out));
    EXPECT_FALSE(DecryptString(text, nullptr, out));
    EXPECT_STREQ(out, "unchanged");
}

TEST(DecryptString, EmptyProtectedTextIsEmptyValue) {
    // The cast gives both list elements the same type. Without it the loop could not deduce one
    // from nullptr and a literal.
    for (const char* empty : {static_cast<const char*>(nullptr), ""}) {
        CStr out("old");
        EXPECT_TRUE(DecryptString(empty, kKey, out));
        EXPECT_TRUE(out.IsEmpty());
    }
}

TEST(DecryptString, HeaderOnlyWithRightCheckIsEmptyText) {
    // Salt "00000000" and its check under the empty key, nothing after: 40 bytes.
    const std::string header = "MDAwMDAwMDBkZDRiMjFlOWVmNzFlMTI5MTE4M2E0NmI5MTNhZTZmMg==";
    CStr out("old");
    ASSERT_TRUE(DecryptString(header.c_str(), "", out));
    EXPECT_TRUE(out.IsEmpty());
}

TEST(DecryptString, BadInputIsFalseNeverACrash) {
    const CStr valid = EncryptString("secret", kKey);
    // 40 Base64 characters carry only 30 bytes, 10 fewer than salt and check need.
    const std::string truncated = std::string(valid.GetString()).substr(0, 40);
    const char* const cases[] = {
        "garbage",
        "Zm9v",  // valid Base64, 3 bytes
        "not base64 at all!!!",
        "====",
        "\xff\xfe\xfd\xfc",
        truncated.c_str(),  // shorter than salt and check
        "MDAwMDAwMDA=",     // salt only
    };
    for (const char* text : cases) {
        CStr out("unchanged");
        EXPECT_FALSE(DecryptString(text, kKey, out)) << text;
        EXPECT_STREQ(out, "unchanged");
    }
}

TEST(DecryptString, TamperedCheckIsFalse) {
    std::string text = EncryptString("secret", kKey).GetString();
    // Base64 character 12 holds the top bits of byte 9 (12 / 4 * 3), which lies behind the 8 salt
    // bytes and so inside the check. Choosing between A and B guarantees that the character really
    // changes.
    text[12] = text[12] == 'A' ? 'B' : 'A';
    CStr out;
    EXPECT_FALSE(DecryptString(text.c_str(), kKey, out));
}

TEST(EncryptString, NullKeyIsAnError) {
    // A null key raises an assertion error here, whereas an empty key is valid and has its own
    // vector above.
    const auto e = ThrownBy([] { EncryptString("secret", nullptr, 1); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e.code, xAssertFailed);
}

TEST(SettingsProtection, HooksReturnTheTextUnchanged) {
    EXPECT_STREQ(EncryptSettingsData("password", "value", AllowUserInteraction), "value");
    EXPECT_STREQ(DecryptSettingsData("password", "value"), "value");
    EXPECT_TRUE(DecryptSettingsData("password", nullptr).IsEmpty());
}

}  // namespace
