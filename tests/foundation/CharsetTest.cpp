#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "foundation/KCharset.h"

namespace {

TEST(IsValidUTF8, AcceptsAndRejects) {
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii text that is longer than eight bytes", true},
        {"\xc2\x80", true},
        {"\xdf\xbf", true},
        {"\xe0\xa0\x80", true},
        {"\xed\x9f\xbf", true},      // U+D7FF
        {"\xef\xbf\xbd", true},      // U+FFFD
        {"\xf0\x9f\x98\x80", true},  // U+1F600
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
        {"abcdefgh\xc3\xa9xyz", true},
        {"\xed\xa0\x80", false},  // surrogate
        {"\xc0\x80", false},      // overlong
        {"\xc1\xbf", false},
        {"\xe0\x9f\xbf", false},      // overlong 3-byte
        {"\xef\xbf\xbe", false},      // U+FFFE
        {"\xef\xbf\xbf", false},      // U+FFFF
        {"\xf0\x8f\xbf\xbf", false},  // overlong 4-byte
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xff", false},
        {"\x80", false},     // continuation in lead position
        {"abc\xc3", false},  // cut short
        {"\xe2\x82", false},
        {"\xf0\x9f\x98", false},
        {"\xc3\x28", false},             // bad continuation
        {"abcdefghijklmno\xbf", false},  // after an ASCII run of eight
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsValidUTF8(c.bytes.c_str()), c.valid) << testing::PrintToString(c.bytes);
        EXPECT_EQ(IsValidUTF8(c.bytes.data(), c.bytes.size()), c.valid);
    }
    EXPECT_TRUE(IsValidUTF8(nullptr));
}

TEST(ReplaceInvalidUTF8, EachByteBeginningNoValidSequenceBecomesU_FFFD) {
    const std::string r = "\xef\xbf\xbd";
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        {"a\xff.b", "a" + r + ".b"},
        {"\xe2\x82", r + r},          // cut short: both bytes
        {"\xc3\x28", r + "("},        // bad continuation keeps the next character
        {"\xed\xa0\x80", r + r + r},  // surrogate
        {"\xef\xbf\xbe!", r + r + r + "!"},
    };
    for (const auto& c : cases) {
        const CStr out = ReplaceInvalidUTF8(c.in.c_str());
        EXPECT_EQ(std::string(out.GetString()), c.out) << testing::PrintToString(c.in);
        EXPECT_TRUE(IsValidUTF8(out.GetString()));
    }
    EXPECT_STREQ(ReplaceInvalidUTF8(nullptr).GetString(), "");
}

TEST(HasUnicodeChars, HighBytes) {
    EXPECT_FALSE(HasUnicodeChars(nullptr));
    EXPECT_FALSE(HasUnicodeChars("abc"));
    EXPECT_TRUE(HasUnicodeChars("ab\xc3\xa9"));
    EXPECT_TRUE(HasUnicodeChars("\x80"));
}

// The process runs in the default "C" locale.
TEST(LocalToUTF8, KeepsUndecodableBytesAsLatin1) {
    ASSERT_STREQ(setlocale(LC_CTYPE, nullptr), "C");
    struct Case {
        const char* local;
        const char* utf8;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xe9.txt", "caf\xc3\xa9.txt"},  // nothing dropped after the 0xE9
        {"\xff\x80", "\xc3\xbf\xc2\x80"},
        {"", ""},
    };
    for (const auto& c : cases) {
        CStr utf8 = LocalToUTF8(c.local);
        EXPECT_STREQ(utf8, c.utf8);
        EXPECT_TRUE(IsValidUTF8(utf8));
        EXPECT_STREQ(UTF8ToLocal(utf8), c.local);  // and back
    }
    EXPECT_STREQ(LocalToUTF8(nullptr), "");
    // Two names that differ only in a high byte stay different.
    EXPECT_STRNE(LocalToUTF8("a\xe9"), LocalToUTF8("a\xe8"));
}

TEST(UTF8ToLocal, FallbacksInTheDefaultLocale) {
    struct Case {
        const char* utf8;
        std::string local;
    } cases[] = {
        {"abc", "abc"},
        {"\xe2\x82\xac", "?"},      // U+20AC has no form in "C"
        {"\xf0\x9f\x98\x80", "?"},  // above U+FFFF
        {"a\x80z", "a"},            // continuation in lead position ends it
        {"a\xf8z", "a"},
        {"a\xe2\x82", "a"},     // cut short
        {"x\xc0\x80y", "x?y"},  // an overlong NUL never cuts the text
    };
    for (const auto& c : cases) {
        CStr local = UTF8ToLocal(c.utf8);
        EXPECT_EQ(std::string(local.GetString(), local.GetLength()), c.local) << c.utf8;
    }
    EXPECT_STREQ(UTF8ToLocal(nullptr), "");
}

}  // namespace
