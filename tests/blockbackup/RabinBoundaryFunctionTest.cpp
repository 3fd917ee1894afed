// The cut rules of the content-defined blocking, on streams built so that
// each rule shows on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>

#include "blockbackup/BlockBackupConstants.h"
#include "blockbackup/RabinBoundaryFunction.h"
#include "tests/blockbackup/BlockBackupTestSupport.h"
#include "tests/support/shared/CaughtException.h"

namespace {

constexpr int Min = BlockBackupConstantsV1::SmallMinimum;
constexpr int Div = BlockBackupConstantsV1::SmallDivisor;
constexpr int Max = BlockBackupConstantsV1::SmallMaximum;
constexpr int Window = RabinFingerprint::WindowSize;

bool Boundary(uint64_t fingerprint, int divisor) { return fingerprint % static_cast<uint64_t>(divisor) == 4; }
bool Break(uint64_t fingerprint) { return fingerprint % 512 == 4; }

// Builds a stream byte by byte while knowing, for every k from 1 to 128, the
// fingerprint the blocking would see with only the last k bytes in its window
// (a window that started from zeros k bytes ago). Since a block's window may
// start anywhere, controlling all of them controls every cut.
class ConstrainedStream {
public:
    // partial[k]: fingerprint of the last k bytes from a cleared window (k = 1..128).
    using Partials = std::array<uint64_t, Window + 1>;
    // Accepts or refuses the fingerprints a candidate byte would give.
    using Rule = std::function<bool(const Partials&)>;

    explicit ConstrainedStream(uint64_t seed) : random_(seed), fingerprint_(RabinFingerprint::BackupPolynomial) {
        partials_.fill(0);
    }

    // Appends one random byte the rule accepts (zero first when preferZero);
    // false when none of 256 does.
    bool Append(const Rule& rule, bool preferZero = false) {
        if (preferZero && allZero_) {
            // Zeros after a zero window keep every fingerprint 0, which is neither
            // a boundary nor a break: nothing to compute or check.
            bytes_.push_back('\0');
            fullBreak_.push_back(false);
            return true;
        }
        const uint8_t start = preferZero ? 0 : random_.Byte();
        for (int i = 0; i < 256; ++i) {
            const uint8_t b = static_cast<uint8_t>(start + i);
            Partials next;
            next[0] = 0;
            for (int k = 1; k <= Window; ++k) next[k] = fingerprint_.AddByte(partials_[k - 1], b);
            if (rule(next)) {
                partials_ = next;
                allZero_ = std::all_of(next.begin(), next.end(), [](uint64_t f) { return f == 0; });
                bytes_.push_back(static_cast<char>(b));
                fullBreak_.push_back(Break(next[Window]));
                return true;
            }
        }
        return false;
    }

    const std::string& Bytes() const { return bytes_; }
    // The full 128-byte window at position p is a backup break.
    bool FullWindowBreak(size_t p) const { return fullBreak_[p]; }

private:
    SeededRandom random_;
    RabinFingerprint fingerprint_;  // for its tables only
    Partials partials_;             // of the bytes so far
    bool allZero_ = true;           // every partial fingerprint is 0
    std::string bytes_;
    std::vector<bool> fullBreak_;
};

// Never a content boundary in any window; no break from a partial window; a
// full window may break only when breaks are allowed.
ConstrainedStream::Rule NoBoundaryRule(bool breaksAllowed) {
    return [breaksAllowed](const ConstrainedStream::Partials& p) {
        for (int k = 1; k <= Window; ++k) {
            if (Boundary(p[k], Div)) return false;
            if (Break(p[k]) && (k < Window || !breaksAllowed)) return false;
        }
        return true;
    };
}

// The expected blocks of a stream without content boundaries: each block runs
// to the maximum and is cut back to its last break at or after the minimum;
// a break counts only once the block has fingerprinted a full window, which
// starts at minimum - 128 or after a carried remainder, whichever is later.
std::vector<int> ExpectedWithoutBoundaries(const ConstrainedStream& stream, int minimum, int maximum) {
    std::vector<int> blocks;
    const size_t n = stream.Bytes().size();
    size_t start = 0;
    int carried = 0;
    while (start < n) {
        const int limit = static_cast<int>(std::min<size_t>(maximum, n - start));
        const int fingerprintFrom = std::max(carried, minimum - Window);
        int lastBreak = 0;
        for (int length = std::max(minimum, 1); length <= limit; ++length) {
            if (length - fingerprintFrom >= Window && stream.FullWindowBreak(start + length - 1)) lastBreak = length;
        }
        const int cut = (limit == maximum && lastBreak != 0) ? lastBreak : limit;
        carried = limit - cut;
        blocks.push_back(cut);
        start += static_cast<size_t>(cut);
    }
    return blocks;
}

class RabinBoundaryFunctionTest : public ::testing::Test {
protected:
    RabinBoundaryFunctionTest() { Use(Min, Div, Max); }
    void Use(int minimum, int divisor, int maximum) {
        boundary_.SetBlockSizes(minimum, divisor, maximum);
        boundary_.Reset();
    }
    RabinBoundaryFunction boundary_;
};

TEST_F(RabinBoundaryFunctionTest, WithoutContentBoundariesBlocksRunToTheMaximumOrTheirLastBreak) {
    // Stretches with breaks and stretches without, so blocks end at a break, at
    // the maximum, and start with carried remainders short and long.
    ConstrainedStream stream(101);
    SeededRandom layout(102);
    bool breaks = true;
    while (stream.Bytes().size() < 500000) {
        const size_t stretch = breaks ? 20000 + layout.Below(60000) : 100000 + layout.Below(150000);
        for (size_t i = 0; i < stretch; ++i) ASSERT_TRUE(stream.Append(NoBoundaryRule(breaks)));
        breaks = !breaks;
    }
    const std::vector<int> expected = ExpectedWithoutBoundaries(stream, Min, Max);
    EXPECT_EQ(CutLengths(boundary_, stream.Bytes()), expected);

    // The stream shows every case.
    int atMaximum = 0, atBreak = 0, longCarry = 0;
    for (size_t i = 0; i + 1 < expected.size(); ++i) {
        if (expected[i] == Max) ++atMaximum;
        if (expected[i] < Max) ++atBreak;
        if (expected[i] < Max && Max - expected[i] > Min - Window) ++longCarry;
    }
    EXPECT_GT(atMaximum, 0);
    EXPECT_GT(atBreak, 0);
    EXPECT_GT(longCarry, 0);
}

TEST_F(RabinBoundaryFunctionTest, StreamEndingWithAFullBufferAndABreakGivesTwoBlocks) {
    ConstrainedStream stream(7);
    for (int i = 0; i < Max; ++i) ASSERT_TRUE(stream.Append(NoBoundaryRule(true)));
    const std::vector<int> blocks = CutLengths(boundary_, stream.Bytes());
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_GE(blocks[0], Min);
    EXPECT_EQ(blocks[0] + blocks[1], Max);
    EXPECT_EQ(blocks, ExpectedWithoutBoundaries(stream, Min, Max));
}

// Builds count bytes of quiet stream (no boundary, no break in any window).
bool AppendQuiet(ConstrainedStream& stream, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (!stream.Append(NoBoundaryRule(false), true)) return false;
    }
    return true;
}

// A quiet stream with one planted byte whose window of k bytes hits (a content
// boundary, or a backup break that is not one) at the given block length;
// the seed is searched so that such a byte exists.
ConstrainedStream PlantedStream(int length, int k, bool boundary, size_t total, uint64_t firstSeed = 1) {
    for (uint64_t seed = firstSeed; seed < firstSeed + 2000; ++seed) {
        ConstrainedStream stream(seed);
        // Zeros up to where the block starts fingerprinting, then random quiet bytes.
        const int zeros = std::min(length - 1, Min - Window - 8);
        if (!AppendQuiet(stream, static_cast<size_t>(zeros))) continue;
        bool quiet = true;
        for (int i = zeros; i < length - 1 && quiet; ++i) quiet = stream.Append(NoBoundaryRule(false));
        if (!quiet) continue;
        const bool planted = stream.Append([&](const ConstrainedStream::Partials& p) {
            return boundary ? Boundary(p[k], Div) : Break(p[k]) && !Boundary(p[k], Div);
        });
        if (planted && AppendQuiet(stream, total - static_cast<size_t>(length))) return stream;
    }
    ADD_FAILURE() << "no seed plants a hit at length " << length;
    return ConstrainedStream(0);
}

TEST_F(RabinBoundaryFunctionTest, HitsCountOnlyAtOrAfterTheMinimum) {
    // Below the minimum the window is partial: k bytes since minimum - 128.
    const struct {
        int length;
        bool boundary;
        int firstBlock;
    } cases[] = {
        {Min - 1, true, Max},   // a content boundary below the minimum does not cut ...
        {Min - 1, false, Max},  // ... and a break there is not recorded
        {Min - 60, true, Max}, {Min - 120, false, Max}, {Min, true, Min},  // at the minimum both count
        {Min, false, Min},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.boundary ? "boundary" : "break") + " at length " + std::to_string(c.length));
        const int k = c.length - (Min - Window);
        const ConstrainedStream stream = PlantedStream(c.length, k, c.boundary, Max + 5000);
        boundary_.Reset();
        const std::vector<int> blocks = CutLengths(boundary_, stream.Bytes());
        ASSERT_FALSE(blocks.empty());
        EXPECT_EQ(blocks[0], c.firstBlock);
    }
}

TEST_F(RabinBoundaryFunctionTest, CarriedRemainderStartsWithACleanWindow) {
    // Block 1 is cut back to a break at the minimum, so 75563 bytes are carried.
    // The first new bytes of block 2 hold a boundary of the full stream window,
    // which block 2 must not see: its window starts empty after the remainder.
    for (uint64_t seed = 1; seed < 500; ++seed) {
        ConstrainedStream stream = PlantedStream(Min, Window, false, Max, seed * 1000);
        bool planted = false;
        for (int j = 1; j < Window && !planted; ++j) {
            planted = stream.Append([&](const ConstrainedStream::Partials& p) {
                if (!Boundary(p[Window], Div)) return false;
                for (int k = 1; k < Window; ++k) {
                    if (Boundary(p[k], Div) || Break(p[k])) return false;
                }
                return true;
            });
            if (!planted) {
                ASSERT_TRUE(stream.Append(NoBoundaryRule(false)));
            }
        }
        if (!planted) continue;
        ASSERT_TRUE(AppendQuiet(stream, Max));
        boundary_.Reset();
        const std::vector<int> blocks = CutLengths(boundary_, stream.Bytes());
        ASSERT_GE(blocks.size(), 2u);
        EXPECT_EQ(blocks[0], Min);
        EXPECT_EQ(blocks[1], Max);
        return;
    }
    FAIL() << "no stream with a boundary right after the remainder";
}

TEST_F(RabinBoundaryFunctionTest, ContentBoundaryEndsTheBlockAtTheFirstHitAtOrAfterTheMinimum) {
    const std::string data = MixedStream(31, 2 << 20);
    RabinFingerprint f(RabinFingerprint::BackupPolynomial);
    // The first block, found by hand: fingerprint from minimum - 128, cut at the first hit.
    size_t expected = Max;
    for (size_t i = Min - Window; i < static_cast<size_t>(Max); ++i) {
        const uint64_t fp = f.UpdateFingerprint(static_cast<uint8_t>(data[i]));
        if (i + 1 >= static_cast<size_t>(Min) && Boundary(fp, Div)) {
            expected = i + 1;
            break;
        }
    }
    const std::vector<int> blocks = CutLengths(boundary_, data);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks[0], static_cast<int>(expected));
    for (int length : blocks) EXPECT_LE(length, Max);
}

TEST_F(RabinBoundaryFunctionTest, PiecesOfAnySizeGiveTheSameCuts) {
    const std::string data = MixedStream(77, 16 << 20);
    for (int large : {0, 1}) {
        if (large) {
            Use(BlockBackupConstantsV1::LargeMinimum, BlockBackupConstantsV1::LargeDivisor,
                BlockBackupConstantsV1::LargeMaximum);
        } else {
            Use(Min, Div, Max);
        }
        const std::vector<int> whole = CutLengths(boundary_, data);
        SeededRandom random(78 + large);
        std::vector<size_t> pieces;
        for (size_t sum = 0; sum < data.size();) {
            // Mostly large pieces, some tiny ones; 1 byte to 3 MiB.
            const size_t piece = random.Below(4) == 0 ? 1 + random.Below(300) : 1 + random.Below(3 << 20);
            pieces.push_back(piece);
            sum += piece;
        }
        boundary_.Reset();
        EXPECT_EQ(CutLengths(boundary_, data, pieces), whole) << (large ? "large blocks" : "small blocks");
    }
}

TEST_F(RabinBoundaryFunctionTest, ResetForgetsAPartialBlock) {
    const std::string data = MixedStream(5, 1 << 20);
    const std::vector<int> clean = CutLengths(boundary_, data);
    boundary_.Reset();
    const char* bytes = data.data() + 12345;
    int64_t left = 70000;
    boundary_.AddData(bytes, left);  // a partial block, perhaps a pending remainder
    boundary_.Reset();
    EXPECT_EQ(CutLengths(boundary_, data), clean);
}

TEST_F(RabinBoundaryFunctionTest, MaximumIsClampedToTheBuffer) {
    Use(14843, 17432, 2000000);
    EXPECT_EQ(boundary_.GetMaximumBlockSize(), RabinBoundaryFunction::BufferSize);
    EXPECT_EQ(boundary_.GetBackupBreakModulus(), 512);  // never half of the divisor set later
    const std::string zeros(3200000, '\0');
    EXPECT_EQ(CutLengths(boundary_, zeros), (std::vector<int>{1500000, 1500000, 200000}));
}

TEST_F(RabinBoundaryFunctionTest, NonsenseSizesAreRefusedOrHarmless) {
    EXPECT_TRUE(CaughtException([&] { boundary_.SetBlockSizes(10, 0, 100); }));
    EXPECT_TRUE(CaughtException([&] { boundary_.SetBlockSizes(10, 100, 0); }));
    EXPECT_TRUE(CaughtException([&] { boundary_.SetBlockSizes(-1, 100, 100); }));
    // A minimum beyond the buffer cannot overrun it: blocks stop at the maximum.
    Use(3000000, 17432, 2000000);
    const std::string data = MixedStream(9, 3100000);
    EXPECT_EQ(CutLengths(boundary_, data), (std::vector<int>{1500000, 1500000, 100000}));
}

TEST_F(RabinBoundaryFunctionTest, EmptyStreamGivesNoBlock) {
    EXPECT_TRUE(CutLengths(boundary_, std::string()).empty());
    EXPECT_EQ(CutLengths(boundary_, std::string(5, 'x')), std::vector<int>{5});
}

TEST(BlockBackupConstantsTest, BlockSizesFollowTheExtension) {
    const BlockBackupConstantsV1 v1;
    const BlockBackupConstantsV2 v2;
    const BlockBackupConstantsV3 v3;
    const struct {
        const char* fileName;
        bool large;
    } cases[] = {
        {"photo.JPG", true},
        {"photo.jpg", true},
        {"archive.tar.gz", true},
        {"song.Mp3", true},
        {"x.7z", true},
        {"disk.DMG", true},
        {"Makefile", false},
        {"notes.txt", false},
        {"trailing.", false},
        {".jpg", true},
        {"jpg", false},
        {"photo.jpg.txt", false},
        {"a.JPEG", true},
        {"dir.jpg/Makefile", false},
        {"", false},
        {"x.tiff", true},
        {"x.tif", true},
        {"x.mp", false},
        {"x.jpgx", false},
        {"x.rar", true},
    };
    for (const BlockBackupConstants* constants :
         {static_cast<const BlockBackupConstants*>(&v1), static_cast<const BlockBackupConstants*>(&v2),
          static_cast<const BlockBackupConstants*>(&v3)}) {
        for (const auto& c : cases) {
            int minimum = 0, divisor = 0, maximum = 0;
            constants->GetBlockSizesForFileType(BlockBackupConstants::ExtensionOfFileName(c.fileName), minimum, divisor,
                                                maximum);
            const std::array<int, 3> got{minimum, divisor, maximum};
            const std::array<int, 3> want =
                c.large ? std::array<int, 3>{231936, 272384, 1412608} : std::array<int, 3>{14843, 17432, 90406};
            EXPECT_EQ(got, want) << c.fileName;
        }
    }
    // Odd extensions: long, null, upper case.
    int minimum = 0, divisor = 0, maximum = 0;
    const std::string longName = "file." + std::string(300, 'J');
    v1.GetBlockSizesForFileType(BlockBackupConstants::ExtensionOfFileName(longName.c_str()), minimum, divisor, maximum);
    EXPECT_EQ(maximum, 90406);
    v1.GetBlockSizesForFileType(nullptr, minimum, divisor, maximum);
    EXPECT_EQ(maximum, 90406);
    for (const char* extension : {"JPG", "jpg", "Jpg", "BZ2", "Wav", "m4V"})
        EXPECT_TRUE(v1.IsLargeBlockExtension(extension)) << extension;
}

TEST(BlockBackupConstantsTest, EveryListedExtensionIsFound) {
    const BlockBackupConstantsV1 v1;
    const char* const listed[] = {"jpg", "jpeg", "gif", "png", "dng", "crw",  "cr2", "tif", "tiff", "mos",  "raf",
                                  "k25", "kdc",  "dcr", "pxn", "mef", "mrw",  "nef", "orf", "raw",  "pef",  "srf",
                                  "sr2", "arw",  "mp3", "m4a", "wma", "flac", "ogg", "wav", "mpg",  "mpeg", "mp4",
                                  "m4v", "wmv",  "avi", "mov", "zip", "7z",   "gz",  "bz2", "dmg",  "rar"};
    static_assert(sizeof(listed) / sizeof(listed[0]) == 43);
    for (const char* extension : listed) {
        EXPECT_TRUE(v1.IsLargeBlockExtension(extension)) << extension;
        std::string upper(extension);
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_TRUE(v1.IsLargeBlockExtension(upper.c_str())) << upper;
    }
}

TEST(BlockBackupConstantsTest, VersionsDifferInArchiverAndDatabaseLimit) {
    const BlockBackupConstantsV1 v1;
    const BlockBackupConstantsV2 v2;
    const BlockBackupConstantsV3 v3;
    EXPECT_EQ(v1.GetDbCompressionMethod(), 0);
    EXPECT_EQ(v2.GetDbCompressionMethod(), 1);
    EXPECT_EQ(v3.GetDbCompressionMethod(), 2);
    EXPECT_EQ(v1.GetMaxDbSizeSupported(), 2147483648LL);
    EXPECT_EQ(v2.GetMaxDbSizeSupported(), 2199023255552LL);
    EXPECT_EQ(v3.GetMaxDbSizeSupported(), 2199023255552LL);
}

}  // namespace
