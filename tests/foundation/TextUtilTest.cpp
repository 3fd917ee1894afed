/*
 * Checks small text helpers for number and size formatting, in-place trimming and lowercasing,
 * tokenizing and backward search. Most tests are tables of input and expected text. The helpers
 * that work in place get a fresh writable copy for each case, because they may change the buffer
 * and the tokens point into it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/KTextUtil.h"

namespace {

// Groups after the first keep their leading zeros, so 1001 gives 1,001. A negative value gives
// empty text.
TEST(Commatize, Groups) {
    struct Case {
        int64_t value;
        const char* text;
    } cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {1001, "1,001"},
        {1234567, "1,234,567"},
        {100000, "100,000"},
        {-1, ""},
        {9223372036854775807LL, "9,223,372,036,854,775,807"},
    };
    for (const auto& c : cases) EXPECT_STREQ(Commatize(c.value), c.text) << c.value;
}

// A unit starts one byte above its power of 1024: 1024 stays in bytes and 1025 becomes 1 KB. KB
// and MB drop the remainder (2047 / 1024 gives 1), while GB and TB show two decimals, so
// 1610612736 / 1073741824 gives 1.50.
TEST(FormatFileSize, Thresholds) {
    struct Case {
        int64_t size;
        bool emptyForZero;
        const char* text;
    } cases[] = {
        {0, true, ""},
        {0, false, "0 bytes"},
        {-5, true, "-5 bytes"},
        {1024, false, "1024 bytes"},  // 2^10 itself stays in bytes
        {1025, false, "1 KB"},
        {2047, false, "1 KB"},        // remainder dropped
        {1048576, false, "1024 KB"},  // 2^20
        {1048577, false, "1 MB"},
        {1073741824, false, "1024 MB"},  // 2^30
        {1073741825, false, "1.00 GB"},
        {1610612736, false, "1.50 GB"},
        {1099511627776, false, "1024.00 GB"},  // 2^40
        {1099511627777, false, "1.00 TB"},
        {5497558138880, false, "5.00 TB"},
    };
    for (const auto& c : cases) EXPECT_STREQ(FormatFileSize(c.size, c.emptyForZero), c.text) << c.size;
}

TEST(Trim, CutsBlanksAndControlBytesAtBothEnds) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  a b \t\r\n", "a b"}, {"\x01x\x7f", "x"}, {"   ", ""}, {"", ""}, {"abc", "abc"},
    };
    for (const auto& c : cases) {
        std::string buffer = c.in;
        EXPECT_STREQ(trim(buffer.data()), c.out) << c.in;
    }
}

TEST(Lowercase, ASCIIOnly) {
    // The last two bytes are a UTF-8 capital letter, which must pass through unchanged.
    std::string s = "AbC-\xc3\x89";
    lowercase(s.data());
    EXPECT_EQ(s, "abc-\xc3\x89");
}

// An empty field ends the scan: "a,,b" yields only "a", where the standard strtok would skip the
// gap and also return "b".
TEST(MyStrtok, StopsAtEmptyField) {
    struct Case {
        const char* text;
        std::vector<std::string> tokens;
    } cases[] = {
        {"a,,b", {"a"}}, {"a,b,c", {"a", "b", "c"}}, {",a", {}}, {"", {}}, {"abc", {"abc"}}, {"a,b,", {"a", "b"}},
    };
    for (const auto& c : cases) {
        std::string buffer = c.text;
        std::vector<std::string> got;
        char* state = nullptr;
        // Only the first call passes the buffer. Later calls pass null and continue from state.
        for (char* t = mystrtok(buffer.data(), ',', &state); t; t = mystrtok(nullptr, ',', &state)) got.push_back(t);
        EXPECT_EQ(got, c.tokens) << c.text;
    }
}

// The search includes both the start position and the first character, so 'a' is found at s
// itself.
TEST(StrPrevChar, ScansBackToBegin) {
    const char* s = "a/b/c";
    EXPECT_EQ(strprevchar(s, s + 4, '/'), s + 3);
    EXPECT_EQ(strprevchar(s, s + 3, '/'), s + 3);  // at the position itself
    EXPECT_EQ(strprevchar(s, s + 2, '/'), s + 1);
    EXPECT_EQ(strprevchar(s, s + 4, 'a'), s);
    EXPECT_EQ(strprevchar(s, s + 4, 'x'), nullptr);
    // The range is the single character 'b'. The slash just before it must not be read.
    EXPECT_EQ(strprevchar(s + 2, s + 2, '/'), nullptr);
}

}  // namespace
