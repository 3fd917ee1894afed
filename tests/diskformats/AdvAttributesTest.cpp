// The attribute field: the encoded form of each byte class, decoding of
// odd texts by the format's rules, and round trips of awkward values.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "diskformats/AdvAttributes.h"
#include "tests/support/shared/CaughtException.h"

namespace {

CStr Text(const std::string& bytes) { return CStr::Concat(bytes.data(), bytes.size(), "", 0); }
std::string Bytes(const CStr& text) { return std::string(text.GetString(), text.GetLength()); }
std::string Decode(const std::string& encoded) { return Bytes(DecodeAttributes(encoded)); }

// name NUL value NUL ...
std::string Pairs(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += item + '\0';
    return text;
}

TEST(EncodeAttributes, ModeAndUid) {
    EXPECT_EQ(Bytes(EncodeAttributes(Text(Pairs({"mode", "33188", "uid", "0"})))), "mode-33188-uid-0");
    EXPECT_EQ(Bytes(EncodeAttributes(CStr())), "");
}

TEST(EncodeAttributes, EachByteClass) {
    struct ByteCase {
        unsigned char byte;
        const char* encoded;
    } cases[] = {
        {'-', "_-"},   {'_', "__"},   {0x01, "_01"}, {0x1F, "_1f"}, {' ', " "},   {'9', "9"},    {':', "_3a"},
        {'@', "_40"},  {'A', "A"},    {'*', "_2a"},  {'"', "_22"},  {'/', "_2f"}, {'\\', "_5c"}, {'~', "~"},
        {0x7F, "_7f"}, {0x80, "_80"}, {0xFF, "_ff"}, {'+', "+"},    {'.', "."},   {'[', "["},    {'z', "z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.byte));
        const std::string value(1, static_cast<char>(c.byte));
        EXPECT_EQ(Bytes(EncodeAttributes(Text(Pairs({"k", value})))), std::string("k-") + c.encoded);
    }
}

TEST(DecodeAttributes, TableOfEncodedTexts) {
    struct DecodeCase {
        const char* encoded;
        std::string decoded;
    } cases[] = {
        {"mode-33188-uid-0", Pairs({"mode", "33188", "uid", "0"})},
        {"", ""},
        {"--", std::string(2, '\0')},
        {"a-_-_-", Pairs({"a", "--"})},
        {"a-__", Pairs({"a", "_"})},
        {"a-_3A_3a", Pairs({"a", "::"})},
        // A '_' at the end is dropped; before a single last character it gives that character.
        {"a-b_", Pairs({"a", "b"})},
        {"a-b_c", Pairs({"a", "bc"})},
        // A character that is no hex digit counts as 0.
        {"a-_4g", Pairs({"a", "@"})},
        {"a-_g1", Pairs({"a", "\x01"})},
        {"a-x_zz", Pairs({"a", "x"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(Decode(c.encoded), c.decoded);
    }
}

TEST(DecodeAttributes, OddNumberOfNulsIsRefused) {
    // mode-33188-uid gives three NULs, the last one appended.
    for (const char* encoded : {"mode-33188-uid", "-", "a-b-c", "a-b-_00"}) {
        SCOPED_TRACE(encoded);
        const auto thrown = ThrownBy([&] { DecodeAttributes(encoded); });
        EXPECT_EQ(thrown.code, xInvalidFilename);
        EXPECT_EQ(thrown.message, std::string("Invalid attribute string: ") + encoded);
    }
}

TEST(DecodeAttributes, BufferFormChecksItsCapacity) {
    char out[8];
    EXPECT_EQ(DecodeAttributes("a-b", out, sizeof out), 4u);
    EXPECT_EQ(std::string(out, 4), Pairs({"a", "b"}));
    const auto thrown = ThrownBy([&] { DecodeAttributes("abcdefgh", out, sizeof out); });
    EXPECT_EQ(thrown.code, xAssertFailed);
}

TEST(Attributes, AwkwardValuesRoundTrip) {
    std::string high;
    for (int b = 0x7F; b <= 0xFF; ++b) high += static_cast<char>(b);
    std::string low;
    for (int b = 1; b < 0x20; ++b) low += static_cast<char>(b);
    const std::vector<std::string> texts = {
        Pairs({"name", "a-b_c/d"}),
        Pairs({"md5", "--__//"}),
        Pairs({"wattr", high, "x", low}),
        Pairs({"mac", "\\\"*:;<=>?@"}),
        Pairs({"utf8", "gr\xc3\xbc\xc3\x9f"}),
        // Empty values, the last one too: its final NUL is kept in the encoding.
        Pairs({"a", "", "b", ""}),
        Pairs({"", ""}),
        Pairs({"a", ""}),
        Pairs({"a", "1"}),
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(Bytes(EncodeAttributes(Text(text))));
        const CStr encoded = EncodeAttributes(Text(text));
        EXPECT_EQ(strchr(encoded, '/'), nullptr);
        EXPECT_EQ(strlen(encoded), encoded.GetLength());
        EXPECT_EQ(Decode(Bytes(encoded)), text);
    }
    EXPECT_EQ(Bytes(EncodeAttributes(Text(Pairs({"a", ""})))), "a--");
}

// The decoding rules one byte at a time; nullopt for an odd number of NULs.
std::optional<std::string> ReferenceDecode(const std::string& in) {
    const auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return 0;
    };
    std::string out;
    for (size_t i = 0; i < in.size();) {
        if (in[i] == '-') {
            out += '\0';
            ++i;
        } else if (in[i] != '_') {
            out += in[i++];
        } else if (i + 1 == in.size()) {
            ++i;
        } else if (in[i + 1] == '-' || in[i + 1] == '_' || i + 2 == in.size()) {
            out += in[i + 1];
            i += 2;
        } else {
            out += static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2]));
            i += 3;
        }
    }
    if (!out.empty() && out.back() != '\0') out += '\0';
    if (std::count(out.begin(), out.end(), '\0') % 2 != 0) return std::nullopt;
    return out;
}

// Long runs without escapes are decoded many bytes at a time: escapes and
// separators at every offset of those blocks, against the rules above.
TEST(DecodeAttributes, MatchesTheRulesAtEveryOffset) {
    std::mt19937 random(1216);
    // Separators only, and with escapes, hex digits and bytes above 0x7E.
    const std::string plain = "abcdefgh0123456789-----";
    const std::string escaped = plain + "__zZ\x01\x7f\xff";
    for (int i = 0; i < 20000; ++i) {
        const std::string& alphabet = i % 4 == 0 ? plain : escaped;
        std::string encoded(std::uniform_int_distribution<size_t>(0, 80)(random), 'a');
        for (auto& c : encoded) c = alphabet[random() % alphabet.size()];
        SCOPED_TRACE(encoded);
        const auto expected = ReferenceDecode(encoded);
        std::string got;
        const auto thrown = ThrownBy([&] { got = Decode(encoded); });
        if (!expected) {
            EXPECT_EQ(thrown.code, xInvalidFilename);
        } else {
            ASSERT_FALSE(thrown) << thrown.message;
            EXPECT_EQ(got, *expected);
        }
    }
}

TEST(IsWellFormedAttributeText, EvenNulsOnceTheLastIsCounted) {
    EXPECT_TRUE(IsWellFormedAttributeText("", 0));
    EXPECT_TRUE(IsWellFormedAttributeText("a\0b\0", 4));
    EXPECT_TRUE(IsWellFormedAttributeText("a\0b", 3));
    EXPECT_FALSE(IsWellFormedAttributeText("a\0b\0c", 5));
    EXPECT_FALSE(IsWellFormedAttributeText("a\0", 2));
}

}  // namespace
