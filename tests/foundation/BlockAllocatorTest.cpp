/*
 * Pins down the block arithmetic of an arena allocator: which block serves a request, how
 * addresses are aligned, and what a rewind keeps. Most tests compare BytesLeft and returned
 * addresses with exact figures, so a change to block sizes or padding shows up here. Others cover
 * impossible sizes, string copies, growing the last allocation in place, and blocks passed from
 * one arena to the next.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/BlockAllocator.h"
#include "foundation/CStr.h"

namespace {

bool Aligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % BlockAllocator::Alignment == 0; }

TEST(BlockAllocator, BlockChoiceFollowsRequestSize) {
    BlockAllocator arena(4000);
    // Constructing an arena takes no block; the first Alloc does.
    EXPECT_EQ(arena.BytesLeft(), 0u);
    void* first = arena.Alloc(10);
    ASSERT_NE(first, nullptr);
    // Only the 10 requested bytes are deducted. The padding to the next aligned address is charged
    // to the following allocation.
    EXPECT_EQ(arena.BytesLeft(), 3990u);
    void* big = arena.Alloc(5000);
    ASSERT_NE(big, nullptr);
    // A request above the block size gets a block of three times its own size: 3 * 5000 = 15000,
    // less the 5000 handed out.
    EXPECT_EQ(arena.BytesLeft(), 10000u);  // a 15000-byte block
    void* small = arena.Alloc(100);        // served after the big one, not from the first block
    // 5000 is not a multiple of 16; the next one is 5008, so 8 bytes are skipped.
    EXPECT_EQ(static_cast<char*>(small), static_cast<char*>(big) + 5008);
}

TEST(BlockAllocator, AllocationsAreAligned) {
    BlockAllocator arena(4000);
    for (size_t n : {1, 3, 7, 8, 13, 16, 17, 100, 5000}) {
        void* p = arena.Alloc(n);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(Aligned(p)) << n;
        std::memset(p, 0xAB, n);
    }
}

TEST(BlockAllocator, RewindReusesBlocksFromTheFirstAddress) {
    BlockAllocator arena(4000);
    void* first = arena.Alloc(10);
    void* second = arena.Alloc(3000);
    // The first two allocations end at 16 + 3000 = 3016, which leaves 984 bytes of the 4000, too
    // few for this one.
    void* third = arena.Alloc(3000);  // second block
    ASSERT_TRUE(first && second && third);
    arena.Reset(false);
    EXPECT_EQ(arena.BytesLeft(), 4000u);
    EXPECT_EQ(arena.Alloc(10), first);
    arena.Alloc(3000);
    EXPECT_EQ(arena.Alloc(3000), third);     // the kept second block, same size
    EXPECT_NE(arena.Alloc(20000), nullptr);  // no successor now: a new 60000-byte block
    arena.Reset(false);
    arena.Alloc(3990);
    void* grown = arena.Alloc(9000);  // kept 4000-byte block enlarged to 27000
    ASSERT_NE(grown, nullptr);
    std::memset(grown, 1, 9000);
    // The block was enlarged to 3 * 9000 = 27000 bytes, of which 9000 are in use.
    EXPECT_EQ(arena.BytesLeft(), 18000u);
    // True gives the blocks up instead of rewinding them, so nothing is left until the next Alloc.
    arena.Reset(true);
    EXPECT_EQ(arena.BytesLeft(), 0u);
    EXPECT_NE(arena.Alloc(1), nullptr);
}

TEST(BlockAllocator, ImpossibleRequestsAnswerNull) {
    BlockAllocator arena(4000);
    EXPECT_EQ(arena.Alloc(SIZE_MAX / 2), nullptr);
    EXPECT_EQ(arena.Alloc(SIZE_MAX), nullptr);
    // One more than a third of SIZE_MAX would overflow when tripled for the block size, so it must
    // be refused before the multiplication can wrap to a small number.
    EXPECT_EQ(arena.Alloc(SIZE_MAX / 3 + 1), nullptr);
    void* p = arena.Alloc(10);  // still usable
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(arena.BytesLeft(), 3990u);
    EXPECT_FALSE(arena.AllocNewBlock(SIZE_MAX - 8));
    // The failed requests moved nothing: the 10 bytes at p are padded to 16 and the next
    // allocation follows directly.
    EXPECT_EQ(arena.Alloc(16), static_cast<char*>(p) + 16);
}

TEST(BlockAllocator, StringCopies) {
    BlockAllocator arena(64);
    char* copy = arena.StrDup("hello");
    EXPECT_STREQ(copy, "hello");
    EXPECT_STREQ(arena.StrDupN("abcdef", 3), "abc");
    EXPECT_STREQ(arena.StrDupN("ab", 10), "ab");

    char* nullCopy = arena.StrDup(static_cast<const char*>(nullptr));
    EXPECT_STREQ(nullCopy, "");
    EXPECT_STREQ(arena.StrDupN(nullptr, 4), "");
    char* next = static_cast<char*>(arena.Alloc(1));
    // The copy of a null string occupies a byte of its own in the arena, so its terminator cannot
    // be overwritten by the next allocation.
    EXPECT_NE(nullCopy + 0, next);

    CStr withNul;
    withNul.CoreAddChars("a\0b", 3);
    char* binary = arena.StrDup(withNul);
    // The copy goes by the string's length and not by its first NUL; the fourth byte compared is
    // the terminator added after it.
    EXPECT_EQ(std::memcmp(binary, "a\0b\0", 4), 0);

    std::string longText(100, 'x');
    EXPECT_STREQ(arena.StrDup(longText.c_str()), longText.c_str());  // beyond the block size
}

TEST(BlockAllocator, AttemptExpandOnlyGrowsTheLastAllocation) {
    BlockAllocator arena(100);
    char* a = static_cast<char*>(arena.Alloc(10));
    char* b = static_cast<char*>(arena.Alloc(10));
    size_t left = arena.BytesLeft();
    // Another allocation follows a, so growing it would run into b.
    EXPECT_FALSE(arena.AttemptExpand(a, 5));
    EXPECT_EQ(arena.BytesLeft(), left);
    EXPECT_FALSE(arena.AttemptExpand(b, -1));
    EXPECT_FALSE(arena.AttemptExpand(b, static_cast<int>(left) + 1));
    EXPECT_FALSE(arena.AttemptExpand(nullptr, 1));
    EXPECT_TRUE(arena.AttemptExpand(b, 20));
    EXPECT_EQ(arena.BytesLeft(), left - 20);
    char* c = static_cast<char*>(arena.Alloc(1));
    // b now holds 10 + 20 = 30 bytes, and the next allocation must start behind all of them.
    EXPECT_GE(c, b + 30);
    EXPECT_FALSE(arena.AttemptExpand(b, 1));
}

// A recycling arena hands its blocks on to the next one (no fresh pages for a
// document made per call); a larger arena never gets a smaller block, and
// rewinding keeps working on recycled blocks.
TEST(BlockAllocator, RecyclingArenasShareSpareBlocks) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer builds free blocks so freed memory stays detectable";
#endif
    void* given = nullptr;
    {
        BlockAllocator arena(3000, true);
        // The inner scope ends this arena, which makes its block available to a later one.
        given = arena.Alloc(100);
        ASSERT_NE(given, nullptr);
    }
    BlockAllocator larger(6000, true);
    EXPECT_NE(larger.Alloc(100), given) << "a 3000-byte block cannot serve a 6000-byte arena";
    EXPECT_EQ(larger.BytesLeft(), 6000u - 100u);
    BlockAllocator next(3000, true);
    void* p = next.Alloc(100);
    // The larger arena had passed the spare block over, so it is still there for an arena of the
    // matching size.
    EXPECT_EQ(p, given);
    EXPECT_EQ(next.BytesLeft(), 3000u - 100u);
    std::memset(p, 0x5a, 100);
    next.Reset(false);
    EXPECT_EQ(next.Alloc(100), p);
}

}  // namespace
