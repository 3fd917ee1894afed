/*
 * Pins the hex, Base64 and URL codecs with tables of literal inputs and outputs, then with round
 * trips that feed each encoder's result to its decoder. Decoded data may hold NUL bytes, so it is
 * compared by length through one small helper, while encoded text is compared as C strings. Where
 * a caller's buffer is filled, the tests also check the returned count or end pointer and that
 * bytes beyond the stated capacity keep their values. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/KEncoding.h"

namespace {

// Takes the length from the string instead of searching for a terminator, so "a%00b" decoded to
// three bytes compares as three. EXPECT_STREQ would stop at the NUL and accept anything after it.
std::string Bytes(const CStr& s) { return std::string(s.GetString(), s.GetLength()); }

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
    const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_STREQ(GetHexString(bytes, 4), "000fa5ff");
    EXPECT_STREQ(Base16Encode(bytes, 4), "000fa5ff");
    EXPECT_STREQ(Base16Encode(bytes, 0), "");

    unsigned char out[4] = {};
    EXPECT_EQ(Base16Decode("000FA5fF", out), 4);
    EXPECT_EQ(0, memcmp(out, bytes, 4));
}

TEST(Hex, DecodeEdgeCases) {
    struct Case {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"", ""},
        {"4", ""},                        // a lone last character is not decoded
        {"41424", std::string("AB")},     // odd length: remainder dropped
        {"zz41", std::string("\0A", 2)},  // non-digits count as 0
        {"4G", std::string("\x40", 1)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Bytes(Base16DecodeStr(c.text)), c.bytes) << c.text;
        // Eight bytes exceed every result in the table, so the count is never the -1 of a full
        // buffer. A lone "4" must give 0, not an error.
        unsigned char out[8];
        EXPECT_EQ(Base16Decode(c.text, out, sizeof out), static_cast<int>(c.bytes.size())) << c.text;
    }
}

TEST(Hex, DecodeNeverWritesPastTheBuffer) {
    // The third byte lies outside the capacity of 2 passed below and acts as a guard. The first
    // byte staying 1 shows that input which does not fit is refused before anything is written,
    // not cut to size.
    unsigned char out[3] = {1, 2, 3};
    EXPECT_EQ(Base16Decode("00112233", out, 2), -1);  // 4 bytes into 2
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[2], 3);
    EXPECT_EQ(Base16Decode("0011", out, 2), 2);
    EXPECT_EQ(out[2], 3);
}

TEST(Base64, EncodesBothAlphabets) {
    struct Case {
        std::string in;
        const char* standard;
        const char* nameSafe;
    } cases[] = {
        {"", "", ""},
        {"a", "YQ==", "YQ__"},
        {"ab", "YWI=", "YWI_"},
        {"abc", "YWJj", "YWJj"},
        {"abcd", "YWJjZA==", "YWJjZA__"},
        {std::string("\xfb\xff\xbf", 3), "+/+/", "[][]"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(Base64EncodeStr(c.in.data(), c.in.size()), c.standard) << c.in;
        // Only the pad and the characters for values 62 and 63 change. Bytes fb ff bf split into
        // the six-bit values 62, 63, 62, 63, hence "+/+/" in one alphabet and "[][]" in the other.
        EXPECT_STREQ(Base64EncodeStr(c.in.data(), c.in.size(), kBase64NamePad, kBase64NameChar62, kBase64NameChar63),
                     c.nameSafe)
            << c.in;
    }
}

TEST(Base64, EncodeIntoBufferChecksCapacity) {
    char out[9];
    char* end = Base64Encode("abcd", 4, out, sizeof out);  // needs 8 + 1
    ASSERT_NE(end, nullptr);
    EXPECT_STREQ(out, "YWJjZA==");
    // The returned pointer is the position of the terminator, so end - out is the text length, 8.
    EXPECT_EQ(end, out + 8);
    // Capacity 8 holds the characters but not the terminator. The call fails and leaves an empty
    // string, so the earlier result in the buffer cannot be mistaken for a new one.
    EXPECT_EQ(Base64Encode("abcd", 4, out, 8), nullptr);
    EXPECT_STREQ(out, "");
}

TEST(Base64, LenientDecoder) {
    // For "YW\nJj" the first group is Y, W, line break, J with values 24, 22, 0, 9. Those 24 bits
    // are the bytes 61 60 09, and the leftover "j" is ignored.
    struct Case {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"YWJj", "abc"},
        {"YWI=", "ab"},
        {"YWI_", "ab"},  // name-safe pad
        {"YQ==", "a"},
        {"YQ__", "a"},
        {"+/+/", "\xfb\xff\xbf"},
        {"[][]", "\xfb\xff\xbf"},  // both alphabets at once
        {"+]+/", "\xfb\xff\xbf"},
        {"YWJ", ""},  // shorter than 4
        {"", ""},
        {"YWJjZ", "abc"},  // characters after the last group are ignored
        {"YWJjZA", "abc"},
        // A line break is not skipped: it decodes as value 0 and shifts the rest.
        {"YW\nJj", std::string("a`\x09", 3)},
        {"YW Jj", std::string("a`\x09", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Bytes(Base64DecodeStr(c.text)), c.bytes) << c.text;
        unsigned char out[16];
        int n = Base64Decode(c.text, out, sizeof out);
        ASSERT_EQ(n, static_cast<int>(c.bytes.size())) << c.text;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.bytes) << c.text;
    }
}

TEST(Base64, DecodeNeverWritesPastTheBuffer) {
    unsigned char out[4] = {9, 9, 9, 9};
    EXPECT_EQ(Base64Decode("YWJjZGVm", out, 4), -1);  // 6 bytes into 4
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(Base64Decode("YWJj", out, 3), 3);
    EXPECT_EQ(out[3], 9);
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // Since 7 leaves remainder 1 when divided by 3, successive lengths pass through all padding
    // cases: 0 needs none, 7 needs two pads, 14 needs one.
    for (size_t n = 0; n <= all.size(); n += 7) {
        std::string in = all.substr(0, n);
        EXPECT_EQ(Bytes(Base64DecodeStr(Base64EncodeStr(in.data(), n))), in);
        EXPECT_EQ(Bytes(Base64DecodeStr(Base64EncodeStr(in.data(), n, '_', '[', ']'))), in);
    }
}

TEST(URL, EncodeParameterSets) {
    struct Case {
        const char* text;
        bool spaceAsPlus, encodeSlash;
        const char* safe;
        const char* hex;
        const char* expected;
    } cases[] = {
        {"a b/c", true, true, kURLSafeGeneral, kURLHexLower, "a+b%2fc"},
        {"a b/c", true, false, kURLSafeGeneral, kURLHexLower, "a+b/c"},
        {"a b/c", false, true, kURLSafeGeneral, kURLHexLower, "a%20b%2fc"},
        {"a+b", true, true, kURLSafeGeneral, kURLHexLower, "a%2bb"},  // "+" always encoded
        {"a+b", false, false, kURLSafeStorage, kURLHexUpper, "a%2Bb"},
        {"dir/my file.txt", false, false, kURLSafeStorage, kURLHexUpper, "dir/my%20file.txt"},
        {"it's (x)*!~", true, true, kURLSafeGeneral, kURLHexLower, "it's+(x)*!~"},
        {"it's (x)*!~", true, true, kURLSafeStorage, kURLHexUpper, "it%27s+%28x%29%2A%21~"},
        {"\xc3\xa9", false, false, kURLSafeStorage, kURLHexUpper, "%C3%A9"},
        {"", true, true, kURLSafeGeneral, kURLHexLower, ""},
        {nullptr, true, true, kURLSafeGeneral, kURLHexLower, ""},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(URLEncode(c.text, c.spaceAsPlus, c.encodeSlash, c.safe, c.hex), c.expected)
            << (c.text ? c.text : "(null)");
    }
}

TEST(URL, Decode) {
    struct Case {
        const char* text;
        bool plusAsSpace;
        std::string expected;
    } cases[] = {
        {"%41%42", true, "AB"},
        {"%4a", true, "J"},
        {"%4A", true, "J"},
        {"%4", true, ""},  // "%" second-to-last ends decoding
        {"a%4", true, "a"},
        {"a%", true, "a"},
        {"a+b", true, "a b"},
        {"a+b", false, "a+b"},
        {"%zz", true, std::string("\0", 1)},  // non-digits count as 0
        {"a%00b", true, std::string("a\0b", 3)},
        {"%2F%2f", false, "//"},
    };
    for (const auto& c : cases) EXPECT_EQ(Bytes(URLDecode(c.text, c.plusAsSpace)), c.expected) << c.text;
}

TEST(URL, DecodedNulIsVisibleToCallers) {
    // A caller that needs a NUL-free text (a path) detects an embedded NUL by
    // comparing the text length with the string length.
    CStr decoded = URLDecode("dir%00/../etc", false);
    // "dir" gives 3 bytes, "%00" one and "/../etc" seven, so the length is 11 while strlen stops
    // at 3.
    EXPECT_EQ(decoded.GetLength(), 11u);
    EXPECT_NE(strlen(decoded), decoded.GetLength());
}

TEST(URL, RoundTripsEveryByte) {
    std::string all;
    // Starts at 1 because the encoder takes a C string and would stop at a zero byte.
    for (int i = 1; i < 256; ++i) all += static_cast<char>(i);
    for (bool plus : {false, true}) {
        CStr enc = URLEncode(all.c_str(), plus, true, kURLSafeGeneral, kURLHexLower);
        // Both directions need the same plus setting: a space written as "+" comes back as a space
        // only when the decoder is told to read it so.
        EXPECT_EQ(Bytes(URLDecode(enc, plus)), all);
    }
}

}  // namespace
