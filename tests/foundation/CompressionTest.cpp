/*
 * Checks that packing and unpacking a CStr with zlib restores each byte, that bad input ends in
 * xDeflateError and that output stops at a limit. Test data is held in std::string because it may
 * contain NULs, and two small helpers convert to and from CStr by length. Streams come from
 * DeflateCStr, from zlib itself or from hand-written bytes. They are unpacked by InflateCStr or,
 * to prove the format is the common one, by zlib's uncompress.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "foundation/KelvorCompression.h"
#include "tests/support/shared/CaughtException.h"

namespace {

CStr Bytes(const std::string& s) {
    CStr out;
    out.CoreAddChars(s.data(), static_cast<unsigned>(s.size()));
    return out;
}

std::string Std(const CStr& s) { return std::string(s.GetString(), s.GetLength()); }

// Produces repetitive text with changing numbers, so it packs well without being constant. The
// final resize cuts through a record to give exactly the requested size.
std::string XmlText(size_t size) {
    std::string s;
    for (int i = 0; s.size() < size; ++i)
        s += "<member><name>file" + std::to_string(i) + "</name><value><i8>" + std::to_string(i * 7919) +
             "</i8></value></member>\n";
    s.resize(size);
    return s;
}

void ExpectDeflateError(const CStr& input, uint64_t limit = DefaultInflateLimit) {
    const auto e = ThrownBy([&] { InflateCStr(input, limit); });
    ASSERT_TRUE(e) << "no error for " << input.GetLength() << " bytes";
    EXPECT_EQ(e.code, xDeflateError);
    EXPECT_FALSE(e.message.empty());
}

TEST(DeflateCStr, RoundTrips) {
    const std::string cases[] = {
        "",
        std::string("a\0b\0\0c", 6),
        "x",
        XmlText(3 * 1024 * 1024 + 17),  // several output windows
        std::string(1000000, '\0'),
    };
    for (const auto& text : cases) {
        const CStr packed = DeflateCStr(Bytes(text));
        EXPECT_EQ(Std(InflateCStr(packed)), text) << text.size();
    }
}

TEST(DeflateCStr, ZlibStreamWithDefaultHeader) {
    const CStr empty = DeflateCStr(CStr());
    // The zlib stream of no data at the default level.
    EXPECT_EQ(Std(empty), std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
    const CStr packed = DeflateCStr(CStr("hello hello hello"));
    ASSERT_GE(packed.GetLength(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x78);
    EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x9c);
    // Any zlib decoder reads it.
    char out[64];
    // Goes in as the capacity of out and comes back as the number of bytes written.
    uLongf outLength = sizeof out;
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(out), &outLength, reinterpret_cast<const Bytef*>(packed.GetString()),
                         packed.GetLength()),
              Z_OK);
    EXPECT_EQ(std::string(out, outLength), "hello hello hello");
}

TEST(InflateCStr, ReadsOtherEncodersStreams) {
    const std::string text = XmlText(200000);
    // compressBound gives the worst-case size, so compress2 cannot run out of room; the resize
    // below drops the unused tail.
    std::string packed(compressBound(text.size()), '\0');
    uLongf packedLength = packed.size();
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packedLength,
                        reinterpret_cast<const Bytef*>(text.data()), text.size(), 9),
              Z_OK);
    packed.resize(packedLength);
    EXPECT_EQ(Std(InflateCStr(Bytes(packed))), text);
}

TEST(InflateCStr, NotAZlibStream) {
    // The fixed seed makes the noise the same on each run.
    std::mt19937 random(7);
    std::string noise(4096, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    const std::string gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);
    const std::string rawDeflate("\x03\x00", 2);
    // Gzip and raw deflate use the same compression but lack the zlib wrapper, so both must be
    // refused. Zero bytes are no stream either, even though packing an empty string is valid.
    for (const auto& input : {std::string("plain text, not compressed"), noise, gzip, rawDeflate, std::string()})
        ExpectDeflateError(Bytes(input));
}

TEST(InflateCStr, StreamCutShortIsAnError) {
    const CStr packed = DeflateCStr(Bytes(XmlText(500000)));
    // Cutting the last four bytes removes only the checksum: the data is all there, yet the stream
    // must still count as incomplete.
    for (unsigned keep : {2u, 10u, packed.GetLength() / 2, packed.GetLength() - 4, packed.GetLength() - 1}) {
        CStr cut;
        cut.CoreAddChars(packed.GetString(), keep);
        ExpectDeflateError(cut);
    }
}

TEST(InflateCStr, CorruptCheckIsAnError) {
    std::string packed = Std(DeflateCStr(Bytes(XmlText(10000))));
    // XOR with a non-zero value is sure to change the byte. The packed data stays intact, so only
    // the checksum comparison can notice.
    packed.back() ^= 0x55;  // Adler-32
    ExpectDeflateError(Bytes(packed));
}

TEST(InflateCStr, OutputLimit) {
    // 64 MiB of zeros deflate to about 64 KiB: a bomb for a small limit.
    const CStr bomb = DeflateCStr(Bytes(std::string(64 * 1024 * 1024, '\0')));
    EXPECT_LT(bomb.GetLength(), 100000u);
    ExpectDeflateError(bomb, 1024 * 1024);
    const auto e = ThrownBy([&] { InflateCStr(bomb, 1000); });
    ASSERT_TRUE(e);
    EXPECT_STREQ(e.message.c_str(), "Inflated data exceeds the limit of 1000 bytes");
    // Exactly at the limit is fine.
    const CStr small = DeflateCStr(Bytes(std::string(5000, 'a')));
    EXPECT_EQ(InflateCStr(small, 5000).GetLength(), 5000u);
    // The limit is inclusive: 5000 bytes pass a limit of 5000 and fail one of 4999.
    ExpectDeflateError(small, 4999);
}

// The sender's size is only a hint: right, too small, too large or beyond the
// limit, the result and the limit are those of the plain call.
TEST(InflateCStr, SizeHintChangesNothingButTime) {
    const std::string text = XmlText(700000);
    const CStr packed = DeflateCStr(Bytes(text));
    // The hints are the exact size, a tiny one, one byte off on either side and one far too large.
    for (uint64_t hint : {uint64_t(700000), uint64_t(1), uint64_t(699999), uint64_t(700001), uint64_t(50000000)}) {
        EXPECT_EQ(Std(InflateCStr(packed, DefaultInflateLimit, hint)), text) << hint;
        // The text is one byte longer than this limit, so a hint of 700000 or more must not raise
        // what is allowed.
        const auto e = CaughtException([&] { InflateCStr(packed, 699999, hint); });
        ASSERT_TRUE(e) << hint;
        EXPECT_STREQ(e->message, "Inflated data exceeds the limit of 699999 bytes");
        EXPECT_EQ(InflateCStr(packed, 700000, hint).GetLength(), 700000u) << hint;
    }
    // Text that packs far better than the first guess still comes back whole.
    const std::string zeros(40 * 1024 * 1024, '\0');
    EXPECT_EQ(InflateCStr(DeflateCStr(Bytes(zeros))).GetLength(), zeros.size());
}

}  // namespace
