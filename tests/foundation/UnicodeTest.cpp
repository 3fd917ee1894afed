/*
 * Checks KelvorUnicode's conversion, normalisation and comparison functions against literal byte
 * strings. Accented text appears in a composed and a decomposed spelling, built from the constants
 * at the top and lengthened by Repeat, and the same pair serves normalising, comparing and
 * sorting. Null arguments are passed through ThrownBy, which hands back the code and message to
 * compare. The tests share constants and helpers but no changing state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "foundation/KelvorUnicode.h"
#include "tests/support/shared/CaughtException.h"

namespace {

// Two spellings of one letter: 2 bytes and 1 UTF-16 unit composed, 3 bytes and 2 units decomposed.
// They are canonically equal yet differ byte for byte, which the tests below depend on.
const char* const kComposedE = "\xc3\xa9";     // U+00E9
const char* const kDecomposedE = "e\xcc\x81";  // e + U+0301
const char* const kHebrew = "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d";
const char* const kArabic = "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7";

// Gives an empty string when times is zero or less.
std::string Repeat(const std::string& chunk, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += chunk;
    return s;
}

TEST(NormalizePath, Forms) {
    // Text already in the requested form, ASCII and the empty string come back unchanged. One
    // ill-formed byte keeps the whole string as it was: e + U+0301 + 0xFF stays decomposed even
    // under form 0, which would otherwise compose it.
    const struct {
        std::string path;
        int form;
        std::string expected;
    } cases[] = {
        {kDecomposedE, NormalFormComposed, kComposedE},
        {kComposedE, NormalFormDecomposed, kDecomposedE},
        {std::string("/docs/caf") + kDecomposedE + ".txt", 0, std::string("/docs/caf") + kComposedE + ".txt"},
        {std::string("/docs/caf") + kComposedE + ".txt", 1, std::string("/docs/caf") + kDecomposedE + ".txt"},
        {std::string("/docs/caf") + kComposedE + ".txt", 0, std::string("/docs/caf") + kComposedE + ".txt"},
        {std::string("/docs/caf") + kDecomposedE, 7, std::string("/docs/caf") + kDecomposedE},  // other forms: NFD
        {"\xea\xb0\x80", 1, "\xe1\x84\x80\xe1\x85\xa1"},                                        // Hangul syllable
        {"\xe1\x84\x80\xe1\x85\xa1", 0, "\xea\xb0\x80"},
        {"\xf0\x9f\x98\x80 smile", 1, "\xf0\x9f\x98\x80 smile"},  // outside the BMP
        {"plain/ascii path.txt", 0, "plain/ascii path.txt"},
        {"plain/ascii path.txt", 1, "plain/ascii path.txt"},
        {"", 0, ""},
        // Ill-formed UTF-8 comes back byte for byte, whatever the form.
        {"caf\xe9", 1, "caf\xe9"},
        {"\xc3(", 0, "\xc3("},
        {std::string("e\xcc\x81\xff"), 0, std::string("e\xcc\x81\xff")},
        {"\xed\xa0\x80", 0, "\xed\xa0\x80"},  // an encoded surrogate
    };
    for (const auto& c : cases) {
        // Building the string from pointer and length makes a wrong stored length fail too, not
        // just wrong bytes.
        const CStr result = KelvorUnicode::NormalizePath(c.path.c_str(), c.form);
        EXPECT_EQ(std::string(result.GetString(), result.GetLength()), c.expected) << c.path << " form " << c.form;
    }
}

TEST(NormalizePath, LongPathsNormalise) {
    // 2000 UTF-16 units decomposed, and exactly 1024 (which a fixed buffer with
    // its terminator cannot hold): both reach the composed form.
    for (int pairs : {1000, 512, 5000}) {
        // With 5000 pairs the decomposed text has 15000 bytes and the composed one 10000, so the
        // second call below must produce more than it was given.
        const std::string decomposed = Repeat(kDecomposedE, pairs);
        const std::string composed = Repeat(kComposedE, pairs);
        EXPECT_STREQ(KelvorUnicode::NormalizePath(decomposed.c_str(), 0), composed.c_str()) << pairs;
        EXPECT_STREQ(KelvorUnicode::NormalizePath(composed.c_str(), 1), decomposed.c_str()) << pairs;
    }
}

TEST(NormalizePath, NullIsAnAssertion) {
    const auto e = ThrownBy([] { KelvorUnicode::NormalizePath(nullptr, 0); });
    // Stops here if nothing was thrown, as there would be no code or message to compare.
    ASSERT_TRUE(e);
    EXPECT_EQ(e.code, xAssertFailed);
    EXPECT_STREQ(e.message.c_str(), "0 != path");
}

// ASCII is normal in both forms, having nothing to compose or decompose. The rows of 3000 letters
// must give the same answers as the single letter.
TEST(IsNormal, QuickCheck) {
    const struct {
        std::string text;
        int form;
        bool normal;
    } cases[] = {
        {kDecomposedE, 0, false},
        {kDecomposedE, 1, true},
        {kComposedE, 0, true},
        {kComposedE, 1, false},
        {"ascii", 0, true},
        {"ascii", 1, true},
        {"", 0, true},
        {Repeat(kComposedE, 3000), 0, true},
        {Repeat(kComposedE, 3000), 1, false},
    };
    for (const auto& c : cases) EXPECT_EQ(KelvorUnicode::IsNormal(c.text.c_str(), c.form), c.normal) << c.text;
}

// Reduces a result to -1, 0 or 1, so the table fixes the order but not the magnitude: 7 gives 1 -
// 0 = 1 and -3 gives 0 - 1 = -1.
int Sign(int v) { return (v > 0) - (v < 0); }

TEST(CanonicalCompare, Results) {
    // Plain byte order would put U+00E9 after "f", as 0xC3 exceeds 0x66. Decomposed, it starts
    // with e (0x65) and so sorts before "f" but after a bare "e". Folding turns U+00DF into ss, so
    // strings of different lengths can be equal. That literal is split because the hex escape
    // would otherwise take the following e as another digit.
    const struct {
        std::string a;
        std::string b;
        bool caseSensitive;
        int sign;
    } cases[] = {
        {kComposedE, kDecomposedE, true, 0},
        {kDecomposedE, kComposedE, false, 0},
        {"ABC", "abc", false, 0},
        {"ABC", "abc", true, -1},
        {"\xc3\x89", kComposedE, false, 0},  // U+00C9 and U+00E9
        {"\xc3\x89", kComposedE, true, -1},
        {"Stra\xc3\x9f"
         "e",
         "STRASSE", false, 0},  // full case folding
        {"abc", "abd", true, -1},
        {"b", "a", true, 1},
        // The order is that of the decomposed forms: U+00E9 sorts as e + U+0301.
        {kComposedE, "f", true, -1},
        {"f", kComposedE, true, 1},
        {kComposedE, "e", true, 1},
        {std::string("x") + kComposedE, std::string("x") + kComposedE + "y", true, -1},
        {"", kComposedE, true, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Sign(KelvorUnicode::CanonicalCompare(c.a.c_str(), c.b.c_str(), c.caseSensitive)), c.sign)
            << c.a << " vs " << c.b << (c.caseSensitive ? " S" : " I");
}

TEST(CanonicalCompare, ShortFormsMatchTheFlag) {
    EXPECT_LT(KelvorUnicode::CanonicalCompareS("ABC", "abc"), 0);
    EXPECT_EQ(KelvorUnicode::CanonicalCompareI("ABC", "abc"), 0);
    EXPECT_EQ(KelvorUnicode::CanonicalCompareS(kComposedE, kDecomposedE), 0);
}

TEST(CanonicalCompare, LongNonAsciiPathsCompareEqualToThemselves) {
    // 600 components make 3601 bytes composed and 4201 decomposed, so the equality below cannot
    // rest on equal bytes or lengths.
    const std::string composed = "/" + Repeat(std::string("dir") + kComposedE + "/", 600);
    const std::string decomposed = "/" + Repeat(std::string("dir") + kDecomposedE + "/", 600);
    EXPECT_EQ(KelvorUnicode::CanonicalCompareS(composed.c_str(), composed.c_str()), 0);
    EXPECT_EQ(KelvorUnicode::CanonicalCompareS(composed.c_str(), decomposed.c_str()), 0);
    EXPECT_EQ(KelvorUnicode::CanonicalCompareI(decomposed.c_str(), composed.c_str()), 0);
    const std::string longer = composed + "x";
    EXPECT_LT(KelvorUnicode::CanonicalCompareS(composed.c_str(), longer.c_str()), 0);
    // The greater string is the shorter one in bytes, 3602 against 4201: once both are decomposed,
    // the final x is the sole difference.
    EXPECT_GT(KelvorUnicode::CanonicalCompareS(longer.c_str(), decomposed.c_str()), 0);
}

TEST(CanonicalCompare, SortsMixedFormsConsistently) {
    std::vector<std::string> names = {std::string("caf") + kDecomposedE,
                                      "cafe",
                                      "Cafe",
                                      std::string("caf") + kComposedE,
                                      "cafd",
                                      "caff",
                                      "\xc3\x89t\xc3\xa9",
                                      std::string("E\xcc\x81t") + kComposedE};
    // std::sort needs a strict weak order. Two spellings of one name compare as 0, so "< 0" is
    // false both ways round, where "<= 0" would break the sort's precondition.
    std::sort(names.begin(), names.end(), [](const std::string& x, const std::string& y) {
        return KelvorUnicode::CanonicalCompareS(x.c_str(), y.c_str()) < 0;
    });
    // Canonically equal names may land in either order, since std::sort is not stable, so
    // neighbours are compared instead of a fixed list.
    for (size_t i = 1; i < names.size(); ++i)
        EXPECT_LE(KelvorUnicode::CanonicalCompareS(names[i - 1].c_str(), names[i].c_str()), 0) << i;
}

TEST(ContainsRtl, Directions) {
    // One right-to-left run is enough, even between Latin letters, while a letter outside ASCII is
    // not enough by itself.
    const struct {
        std::string text;
        bool rtl;
    } cases[] = {
        {kHebrew, true},
        {kArabic, true},
        {std::string("report ") + kHebrew + ".txt", true},
        {std::string("caf") + kComposedE, false},
        {"plain.txt", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(KelvorUnicode::ContainsRtl(c.text.c_str()), c.rtl) << c.text;
}

TEST(UTF8ToUTF16, IntoCallersBuffer) {
    char16_t buffer[8];
    // Starts at -1 so that a length of 0 shows the call wrote it.
    int length = -1;
    // Capacity counts UTF-16 units including the terminator, so "abc" needs 4. A true result at
    // capacity 1 does not mean that the text fitted, whereas capacity 3 is reported as a failure.
    EXPECT_TRUE(KelvorUnicode::UTF8ToUTF16("abc", buffer, 1, &length));  // capacity 1: empty
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(length, 0);
    EXPECT_FALSE(KelvorUnicode::UTF8ToUTF16("abc", buffer, 3, &length));  // no room for the terminator
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(length, 0);
    EXPECT_TRUE(KelvorUnicode::UTF8ToUTF16("abc", buffer, 4, &length));
    EXPECT_EQ(std::u16string(buffer), u"abc");
    EXPECT_EQ(length, 3);
    // The byte 0xFF becomes U+FFFD and the call still succeeds. The literals are split so that the
    // hex escapes do not swallow the b.
    EXPECT_TRUE(
        KelvorUnicode::UTF8ToUTF16("a\xff"
                                   "b",
                                   buffer, 8, &length));  // lenient
    EXPECT_EQ(std::u16string(buffer),
              u"a\xfffd"
              "b");
    EXPECT_TRUE(KelvorUnicode::UTF8ToUTF16("", buffer, 8, nullptr));
    EXPECT_EQ(buffer[0], 0);
}

TEST(UTF8ToUTF16, AllocatedArray) {
    int length = -1;
    // The character outside the BMP takes a surrogate pair, so the length is 2 + 1 = 3 units,
    // without the terminator.
    auto wide = KelvorUnicode::UTF8ToUTF16("\xf0\x9f\x98\x80x", &length);
    ASSERT_TRUE(wide);
    EXPECT_EQ(length, 3);
    EXPECT_EQ(std::u16string(wide.get()), u"\U0001F600x");
    // Empty input yields an array holding just the terminator, not a null one.
    auto empty = KelvorUnicode::UTF8ToUTF16("", &length);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty[0], 0);
    EXPECT_EQ(length, 0);
}

TEST(UTF16ToUTF8, Conversions) {
    EXPECT_STREQ(KelvorUnicode::UTF16ToUTF8(u"caf\u00e9 \U0001F600"), "caf\xc3\xa9 \xf0\x9f\x98\x80");
    // A surrogate without its partner is refused in this direction, while ill-formed UTF-8 is
    // replaced in the other. The returning form shows the failure as an empty string, the form
    // with an output argument as false.
    const char16_t lone[] = {u'a', 0xD800, 0};
    EXPECT_TRUE(KelvorUnicode::UTF16ToUTF8(lone).IsEmpty());
    CStr out("old");
    EXPECT_FALSE(KelvorUnicode::UTF16ToUTF8(lone, out));
    EXPECT_TRUE(KelvorUnicode::UTF16ToUTF8(u"", out));
    EXPECT_TRUE(out.IsEmpty());
    // Capacity counts bytes here, so 5 fails below although the text itself has 5 bytes.
    char buffer[6];
    EXPECT_TRUE(KelvorUnicode::UTF16ToUTF8(u"caf\u00e9", buffer, 6));  // 5 bytes and the terminator
    EXPECT_STREQ(buffer, "caf\xc3\xa9");
    EXPECT_FALSE(KelvorUnicode::UTF16ToUTF8(u"caf\u00e9", buffer, 5));
}

TEST(KelvorUnicode, NullArgumentsAreAssertions) {
    char16_t buffer[4];
    char bytes[4];
    const struct {
        const char* message;
        // std::function lets lambdas of different types share one table. They hold the two buffers
        // by reference, and both outlive the loop.
        std::function<void()> call;
    } cases[] = {
        {"0 != str", [&] { KelvorUnicode::UTF8ToUTF16(nullptr, buffer, 4, nullptr); }},
        {"0 != result", [&] { KelvorUnicode::UTF8ToUTF16("a", nullptr, 4, nullptr); }},
        {"0 != str", [&] { KelvorUnicode::UTF8ToUTF16(nullptr, nullptr); }},
        {"0 != wstr", [&] { KelvorUnicode::UTF16ToUTF8(nullptr, bytes, 4); }},
        {"0 != result", [&] { KelvorUnicode::UTF16ToUTF8(u"a", nullptr, 4); }},
        {"0 != wstr", [&] { KelvorUnicode::UTF16ToUTF8(static_cast<const char16_t*>(nullptr)); }},
    };
    for (const auto& c : cases) {
        const auto e = ThrownBy(c.call);
        ASSERT_TRUE(e) << c.message;
        EXPECT_EQ(e.code, xAssertFailed);
        EXPECT_STREQ(e.message.c_str(), c.message);
    }
}

// Null counts as ASCII here instead of raising an assertion. 0x7F is the last ASCII byte and 0x80
// the first beyond it.
TEST(KelvorUnicode, IsAscii) {
    EXPECT_TRUE(KelvorUnicode::IsAscii(nullptr));
    EXPECT_TRUE(KelvorUnicode::IsAscii(""));
    EXPECT_TRUE(KelvorUnicode::IsAscii("plain\x7f"));
    EXPECT_FALSE(KelvorUnicode::IsAscii("caf\xc3\xa9"));
    EXPECT_FALSE(KelvorUnicode::IsAscii("\x80"));
}

}  // namespace
