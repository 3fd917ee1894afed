// The weak checksum of the delta update: its definition with signed bytes,
// and the rolling forms against the full computation.
#include <gtest/gtest.h>

#include <string>

#include "network/WeakChecksum.h"
#include "tests/support/shared/DeltaTestSupport.h"

namespace {

using delta_test::RandomBytes;
using delta_test::ReferenceWeak;

// Fixes the weak checksum by hand-computed values and then holds every faster form against it. The
// low 16 bits carry s1, the sum of the signed bytes; the high 16 carry s2, in which the first of n
// bytes counts n times and the last once. RollWeakChecksum and ShrinkWeakChecksum work on a plain
// value, RollingWeakChecksum keeps its own and needs Start first; both must agree with
// ReferenceWeak after each step.
TEST(WeakChecksumTest, DefinitionWithSignedBytes) {
    struct Case {
        std::string bytes;
        uint32_t expected;
    };
    // Each half is kept modulo 65536: -128 is 0xff80 there, so the single byte 0x80 gives
    // 0xff80ff80.
    const Case cases[] = {
        {"", 0},
        {"\x01", (1u << 16) + 1},
        // 1 and -1: s1 = 0, s2 = 2*1 + 1*(-1) = 1
        {"\x01\xff", 1u << 16},
        // -128 alone: s1 = s2 = -128
        {"\x80", ((uint32_t(-128) << 16) + (uint32_t(-128) & 0xffff))},
        // 127, -128: s1 = -1, s2 = 2*127 - 128 = 126
        {"\x7f\x80", (126u << 16) + 0xffffu},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WeakChecksum(c.bytes.data(), int(c.bytes.size())), c.expected) << "length " << c.bytes.size();
        EXPECT_EQ(ReferenceWeak(c.bytes.data(), c.bytes.size()), c.expected);
    }
}

TEST(WeakChecksumTest, HighBytesCountNegative) {
    std::string high;
    // The counter is an int because a char could never exceed 0xff and end the loop.
    for (int b = 0x80; b <= 0xff; ++b) high += char(b);
    const uint32_t weak = WeakChecksum(high.data(), int(high.size()));
    EXPECT_EQ(weak, ReferenceWeak(high.data(), high.size(), true));
    EXPECT_NE(weak, ReferenceWeak(high.data(), high.size(), false)) << "unsigned bytes give another value";
}

TEST(WeakChecksumTest, FullComputationMatchesDefinitionOnRandomData) {
    const std::string data = RandomBytes(300000, 7);
    // From 65536 bytes on, the weights in s2 no longer fit 16 bits and have to wrap.
    for (int length : {1, 2, 3, 17, 255, 4096, 65536, 65537, 300000}) {
        EXPECT_EQ(WeakChecksum(data.data(), length), ReferenceWeak(data.data(), size_t(length))) << length;
    }
}

TEST(WeakChecksumTest, RollingEqualsFullComputation) {
    const std::string data = RandomBytes(20000, 11);
    for (int window : {1, 2, 16, 1000, 4096}) {
        uint32_t c = WeakChecksum(data.data(), window);
        RollingWeakChecksum rolling;
        rolling.Start(data.data(), window);
        // Before step i both forms describe the window at i - 1. Byte i - 1 leaves and byte i - 1
        // + window enters.
        for (size_t i = 1; i + size_t(window) <= data.size(); ++i) {
            c = RollWeakChecksum(c, window, data[i - 1], data[i - 1 + size_t(window)]);
            rolling.Roll(window, data[i - 1], data[i - 1 + size_t(window)]);
            const uint32_t expected = ReferenceWeak(data.data() + i, size_t(window));
            ASSERT_EQ(c, expected) << "window " << window << " at " << i;
            ASSERT_EQ(rolling.Value(), expected) << "window " << window << " at " << i;
        }
    }
}

TEST(WeakChecksumTest, ShrinkingAtTheEndEqualsFullComputation) {
    const std::string data = RandomBytes(3000, 13);
    const int window = 1024;
    size_t start = data.size() - size_t(window);
    uint32_t c = WeakChecksum(data.data() + start, window);
    RollingWeakChecksum rolling;
    rolling.Start(data.data() + start, window);
    // Shrink takes the length before the removal, so the last step goes from 2 bytes to 1.
    for (int length = window; length > 1; --length) {
        c = ShrinkWeakChecksum(c, length, data[start]);
        rolling.Shrink(length, data[start]);
        ++start;
        ASSERT_EQ(c, ReferenceWeak(data.data() + start, size_t(length - 1))) << "length " << length - 1;
        ASSERT_EQ(rolling.Value(), c) << "length " << length - 1;
    }
}

}  // namespace
