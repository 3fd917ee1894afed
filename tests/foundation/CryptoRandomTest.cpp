/*
 * Checks the random-value helpers from two sides: the form of the text they write and the absence
 * of repeats. Buffers are prefilled with 'Z', which is neither a lower-case hexadecimal digit nor
 * a terminator, so a write beyond the expected end shows up. Repeats are found by collecting
 * values in a set and comparing its size with the number of calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>

#include "foundation/KRandom.h"

namespace {

bool IsLowerHex(const char* text) {
    for (const char* p = text; *p; ++p)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
    return true;
}

// The length is the count capped at 64 and then rounded down to an even number: 7 gives 6 and 65
// gives 64. Negative counts give an empty string.
TEST(GetRandomHexString, LengthFollowsCountCutAndHalved) {
    const struct {
        int count;
        size_t written;
    } cases[] = {{0, 0}, {1, 0}, {2, 2}, {7, 6}, {16, 16}, {32, 32}, {63, 62}, {64, 64}, {65, 64}, {100, 64}, {-3, 0}};
    for (const auto& c : cases) {
        char buffer[128];
        memset(buffer, 'Z', sizeof buffer);
        GetRandomHexString(buffer, c.count);
        EXPECT_EQ(strlen(buffer), c.written) << c.count;
        EXPECT_TRUE(IsLowerHex(buffer)) << buffer;
        // Nothing past the terminator is touched.
        EXPECT_EQ(buffer[c.written + 1], 'Z') << c.count;
    }
}

TEST(GetRandomHexString, ValuesDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        char buffer[33];
        GetRandomHexString(buffer, 32);
        seen.insert(buffer);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(GetRandomInt, ValuesDiffer) {
    std::set<int> seen;
    for (int i = 0; i < 50; ++i) seen.insert(GetRandomInt());
    // Up to four repeats among the 50 values are tolerated, since an int can repeat by chance.
    EXPECT_GT(seen.size(), 45u);
}

TEST(GetV4UUIDString, VersionAndVariantInEveryValue) {
    const std::regex pattern("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        char buffer[40];
        memset(buffer, 'Z', sizeof buffer);
        ASSERT_EQ(GetV4UUIDString(buffer), 1);
        EXPECT_TRUE(std::regex_match(buffer, pattern)) << buffer;
        // The text takes 36 characters and its terminator sits at index 36, so index 37 must stay
        // untouched.
        EXPECT_EQ(buffer[37], 'Z');
        seen.insert(buffer);
    }
    EXPECT_EQ(seen.size(), 200u);
}

}  // namespace

TEST(GetRandomBytes, FillsTheBufferAndValuesDiffer) {
    unsigned char a[32] = {};
    unsigned char b[32] = {};
    GetRandomBytes(a, sizeof a);
    GetRandomBytes(b, sizeof b);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    GetRandomBytes(nullptr, 0);  // nothing asked, nothing written
}
