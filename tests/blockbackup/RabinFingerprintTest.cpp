// The fingerprint's arithmetic, tables and sliding window against known answers.
#include <gtest/gtest.h>

#include <cstdint>

#include "blockbackup/GF2Polynomial.h"
#include "blockbackup/RabinFingerprint.h"
#include "blockbackup/RemainderTest.h"
#include "tests/blockbackup/BlockBackupTestSupport.h"
#include "tests/support/shared/CaughtException.h"

namespace {

// The tests below expect its highest set bit at one-based position 64, so its degree is 63 and a
// reduced fingerprint fits in 63 bits.
constexpr uint64_t P = RabinFingerprint::BackupPolynomial;

// Counting from one gives zero an answer of its own, 0, apart from the value 1, which gives 1. The
// degree of a non-zero polynomial is the result minus one.
TEST(GF2PolynomialTest, HighestSetBitIsOneBased) {
    const struct {
        uint64_t value;
        int bit;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {0xffffffffULL, 32}, {0x100000000ULL, 33}, {P, 64}, {~0ULL, 64}};
    for (const auto& c : cases) EXPECT_EQ(HighestSetBit64(c.value), c.bit) << std::hex << c.value;
}

// Partial products are joined by XOR, so no carry moves between bits: 3 times 3 is 3 ^ 6 = 5,
// where ordinary multiplication gives 9. Two 64-bit factors can need up to 127 bits, hence the
// high and low words.
TEST(GF2PolynomialTest, MultiplyIsCarryLess) {
    // (x + 1)(x + 1) = x^2 + 1 over GF(2).
    EXPECT_EQ(PolyMultiply(3, 3).low, 5u);
    EXPECT_EQ(PolyMultiply(3, 3).high, 0u);
    // x^63 * x^63 = x^126: bit 62 of the high word.
    const PolyProduct top = PolyMultiply(1ULL << 63, 1ULL << 63);
    EXPECT_EQ(top.high, 1ULL << 62);
    EXPECT_EQ(top.low, 0u);
    // Multiplication commutes and distributes over XOR.
    SeededRandom random(7);
    for (int i = 0; i < 200; ++i) {
        const uint64_t a = random.Next(), b = random.Next(), c = random.Next();
        const PolyProduct ab = PolyMultiply(a, b), ba = PolyMultiply(b, a);
        EXPECT_EQ(ab.high, ba.high);
        EXPECT_EQ(ab.low, ba.low);
        const PolyProduct sum = PolyMultiply(a, b ^ c), ac = PolyMultiply(a, c);
        EXPECT_EQ(sum.high, ab.high ^ ac.high);
        EXPECT_EQ(sum.low, ab.low ^ ac.low);
    }
}

TEST(GF2PolynomialTest, ModuloLeavesARemainderBelowTheDivisor) {
    SeededRandom random(11);
    for (int i = 0; i < 200; ++i) {
        const uint64_t high = random.Next(), low = random.Next();
        // The dividend is the 128-bit value high:low. Its remainder must have a lower degree than
        // P, which the next check reads off the highest set bits.
        const uint64_t r = polymod(high, low, P);
        EXPECT_LT(HighestSetBit64(r), HighestSetBit64(P));
        // (a * b) mod P computed two ways.
        const uint64_t a = random.Next() >> 2, b = random.Next() >> 2;
        EXPECT_EQ(PolyMultiplyMod(a, b, P), PolyMultiplyMod(polymod(0, a, P), polymod(0, b, P), P));
    }
    EXPECT_EQ(polymod(0, P, P), 0u);
    EXPECT_EQ(polymod(0, 0x1234, P), 0x1234u);  // already below the divisor
}

// The refusal is an exception whose message is the text of the failed condition, "d". The
// constructor refuses zero as well, and 0x1b, whose degree of 4 is less than the eight bits of one
// appended byte.
TEST(GF2PolynomialTest, ZeroDivisorIsRefusedNotACrash) {
    auto e = CaughtException([] { polymod(1, 2, 0); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, xAssertFailed);
    EXPECT_STREQ(e->message.GetString(), "d");
    EXPECT_TRUE(CaughtException([] { RabinFingerprint zero(0); }));
    EXPECT_TRUE(CaughtException([] { RabinFingerprint tooSmall(0x1b); }));
}

// The answers can be checked against each other. T[1] is T1 with bit 63 set (0x3fe6... becomes
// 0xbfe6...), T[2] is T1 shifted left by one, and U[1] equals the size shift. Entry 0 of both
// tables is 0, so a zero index changes nothing in an XOR.
TEST(RabinFingerprintTest, TablesGiveTheKnownAnswers) {
    const RabinFingerprint f(P);
    EXPECT_EQ(f.GetShift(), 55);
    EXPECT_EQ(f.GetPolynomial(), P);
    const struct {
        const char* name;
        uint64_t actual;
        uint64_t expected;
    } answers[] = {
        {"T1", f.GetT1(), 0x3fe6b8a5bf378d83ULL},
        {"T[1]", f.GetT(1), 0xbfe6b8a5bf378d83ULL},
        {"T[2]", f.GetT(2), 0x7fcd714b7e6f1b06ULL},
        {"T[255]", f.GetT(255), 0xcb87fd289db983edULL},
        {"sizeshift", f.GetSizeShift(), 0x0d99f3c0610e00daULL},
        {"U[1]", f.GetU(1), 0x0d99f3c0610e00daULL},
        {"U[255]", f.GetU(255), 0x0cdea5065d293ea8ULL},
        {"T[0]", f.GetT(0), 0},
        {"U[0]", f.GetU(0), 0},
    };
    for (const auto& a : answers) EXPECT_EQ(a.actual, a.expected) << a.name;
}

TEST(RabinFingerprintTest, SlidingGivesTheKnownAnswers) {
    RabinFingerprint f(P);
    // Three bytes make only 24 bits, far below the degree of P, so nothing is reduced and the
    // bytes simply line up: 0x61, 0x6162, 0x616263.
    for (char c : std::string("abc")) f.UpdateFingerprint(static_cast<uint8_t>(c));
    EXPECT_EQ(f.GetFingerprint(), 0x616263u);

    f.Clear();
    for (int b = 0; b < 200; ++b) f.UpdateFingerprint(static_cast<uint8_t>(b));
    EXPECT_EQ(f.GetFingerprint(), 0x0f8177e89572e010ULL);

    // Only the last 128 bytes count: the same value from 72..199 alone.
    f.Clear();
    uint64_t last = 0;
    // UpdateFingerprint returns the fingerprint that includes the byte just given, so the last
    // return value can stand in for GetFingerprint. These 128 bytes fill the window exactly once.
    for (int b = 72; b < 200; ++b) last = f.UpdateFingerprint(static_cast<uint8_t>(b));
    EXPECT_EQ(last, 0x0f8177e89572e010ULL);
}

TEST(RabinFingerprintTest, WindowForgetsEverythingOlderThan128Bytes) {
    RabinFingerprint a(P), b(P);
    SeededRandom random(3);
    // After 1000 bytes this window has wrapped seven times and stands 104 bytes into the next
    // round, while the other has taken only 37. The common tail must therefore give equal
    // fingerprints from different window positions.
    for (int i = 0; i < 1000; ++i) a.UpdateFingerprint(random.Byte());
    for (int i = 0; i < 37; ++i) b.UpdateFingerprint(random.Byte());  // a different history
    std::string tail(128, '\0');
    for (char& c : tail) c = static_cast<char>(random.Byte());
    for (char c : tail) {
        a.UpdateFingerprint(static_cast<uint8_t>(c));
        b.UpdateFingerprint(static_cast<uint8_t>(c));
    }
    EXPECT_EQ(a.GetFingerprint(), b.GetFingerprint());
}

TEST(RabinFingerprintTest, SlideUntilMatchesOneByteAtATime) {
    RabinFingerprint bulk(P), single(P);
    const std::string data = MixedStream(5, 5000);
    int64_t stopAt = -1;
    const int64_t taken =
        bulk.SlideUntil(reinterpret_cast<const uint8_t*>(data.data()), 5000, [&](uint64_t fingerprint, int64_t i) {
            // The callback gets the fingerprint after byte i, and true stops the slide. Waiting
            // for index 3000 lets the window wrap 23 times first; about one fingerprint in eight
            // then meets the condition.
            if (i >= 3000 && (fingerprint & 7) == 3) {
                stopAt = i;
                return true;
            }
            return false;
        });
    // Without a match stopAt stays -1, and the comparisons below would say nothing about stopping
    // early.
    ASSERT_GE(stopAt, 3000);
    // The stopping byte is already part of the fingerprint, so the count taken is its index plus
    // one.
    EXPECT_EQ(taken, stopAt + 1);
    for (int64_t i = 0; i < taken; ++i) single.UpdateFingerprint(static_cast<uint8_t>(data[i]));
    EXPECT_EQ(bulk.GetFingerprint(), single.GetFingerprint());
    // The next byte pushes out the oldest one. Windows standing at different positions would drop
    // different bytes, and the results would part here even though the fingerprints were equal
    // before.
    EXPECT_EQ(bulk.UpdateFingerprint(9), single.UpdateFingerprint(9));  // same window position too
}

TEST(RabinFingerprintTest, AddByteTakesAnyValueSafely) {
    const RabinFingerprint f(P);
    // A reduced value appends as in the sliding step; an unreduced one stays inside the table.
    EXPECT_EQ(f.AddByte(0, 'a'), 0x61u);
    // With the shift of 55, ~0 >> 55 is 0x1ff, more than a byte can index. The expected value uses
    // entry 0xff, the low eight bits of that.
    EXPECT_EQ(f.AddByte(~0ULL, 0), 0xffffffffffffff00ULL ^ f.GetT(0xff));
}

TEST(RemainderTestTest, AgreesWithTheRemainderOperator) {
    SeededRandom random(17);
    const uint64_t divisors[] = {1, 2, 3, 4, 5, 7, 8, 512, 1024, 17432, 272384, 65537, 0x7fffffff, 1ULL << 31};
    for (uint64_t d : divisors) {
        // The wanted remainder is 4, so divisors 1 to 4 can never match and the larger ones can.
        const RemainderTest test(d, 4);
        for (int i = 0; i < 20000; ++i) {
            uint64_t x = random.Next();
            // Random values seldom hit a large divisor, so every fourth x is moved to four above a
            // multiple of d. The other cases take small values and values just below 2^64, where a
            // multiplication could overflow.
            if (i % 4 == 1) x = (x / d) * d + 4;  // hits, near and far
            if (i % 4 == 2) x = random.Below(64);
            if (i % 4 == 3) x = ~0ULL - random.Below(64);
            ASSERT_EQ(test.Matches(x), x % d == 4) << "x=" << x << " d=" << d;
        }
    }
    // No remainder exists for divisor 0, so the answer must be false, without a division being
    // tried.
    EXPECT_FALSE(RemainderTest(0, 4).Matches(4));
}

}  // namespace
