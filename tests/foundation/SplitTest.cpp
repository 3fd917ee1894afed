// Splitting at separators, and quoting for SQL literals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/CStr.h"

namespace {

// The text is a std::string so that a case can contain a zero byte.
struct SplitCase {
    std::string text;
    const char* separators;
    int max;
    bool keepEmpty;
    std::vector<std::string> parts;
};

// The last permitted part takes the rest unsplit: "a,b,c" with a maximum of 2 gives "a" and "b,c".
// When empty parts are dropped they do not use up the maximum, so ",,a,b" still gives "a" and "b".
// A zero byte separates like a listed separator, and a maximum of 0 yields nothing.
TEST(Split, Parts) {
    const std::vector<SplitCase> cases = {
        {"a,,b", ",", 10, false, {"a", "b"}},
        {"a,,b", ",", 10, true, {"a", "", "b"}},
        {"a,", ",", 10, false, {"a"}},
        {"a,", ",", 10, true, {"a", ""}},
        {",a", ",", 10, true, {"", "a"}},
        {"a,b,c", ",", 2, false, {"a", "b,c"}},
        {"a,b,c", ",", 1, false, {"a,b,c"}},
        {",,a,b", ",", 2, false, {"a", "b"}},
        {"a b;c", " ;", 10, false, {"a", "b", "c"}},
        {"", ",", 10, false, {}},
        {"", ",", 10, true, {""}},
        {std::string("a\0b", 3), ",", 10, false, {"a", "b"}},
        {"abc", ",", 0, false, {}},
    };
    for (const SplitCase& c : cases) {
        CStr text;
        // Adding by length keeps the zero byte in the text; a C string would end there.
        text.CoreAddChars(c.text.data(), static_cast<unsigned>(c.text.size()));
        // No case yields more than three parts, so out[n] below stays inside the ten slots.
        std::vector<CStr> out(10);
        const int n = text.Split(c.separators, out.data(), c.max, c.keepEmpty);
        ASSERT_EQ(n, static_cast<int>(c.parts.size())) << c.text;
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(std::string(out[i].GetString(), out[i].GetLength()), c.parts[i]) << c.text;
        }
        // The slot after the last part must not have been written.
        EXPECT_TRUE(out[n].IsEmpty()) << c.text;
    }
}

TEST(Split, AppendsToWhatTheOutputHolds) {
    CStr out[2] = {CStr("x"), CStr("y")};
    EXPECT_EQ(CStr("1,2").Split(",", out, 2, false), 2);
    EXPECT_STREQ(out[0].GetString(), "x1");
    EXPECT_STREQ(out[1].GetString(), "y2");
}

// The source is also the first output. Parts are appended, so out[0] ends as "left,right" plus
// "left", and the second part must still come from the text as it was before that append.
TEST(Split, OutputMayBeTheSplitString) {
    CStr out[2] = {CStr("left,right"), CStr()};
    EXPECT_EQ(out[0].Split(",", out, 2, false), 2);
    EXPECT_STREQ(out[0].GetString(), "left,rightleft");
    EXPECT_STREQ(out[1].GetString(), "right");
}

// A zero byte does not end the quoting: the 5-byte case has a quote on each side of one and grows
// to 7 bytes.
TEST(BreakoutForSQL, DoublesSingleQuotes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"it's", "it''s"}, {"plain", "plain"},  {"", ""},
        {"'", "''"},       {"''x'", "''''x''"}, {std::string("a'\0'b", 5), std::string("a''\0''b", 7)},
    };
    for (const auto& [in, expected] : cases) {
        CStr text;
        text.CoreAddChars(in.data(), static_cast<unsigned>(in.size()));
        const CStr quoted = text.BreakoutForSQL();
        EXPECT_EQ(std::string(quoted.GetString(), quoted.GetLength()), expected);
    }
}

}  // namespace
