// Archives whose parts expand a thousandfold read through a small buffer: the
// archivers hold nothing but their stream state. gzip goes to 4 GiB (past
// every 32-bit count); zip and bzip2 to 1 GiB to keep the suite quick.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>

#include "tests/blockbackup/ArchiverTestSupport.h"
#include "tests/blockbackup/BlockBackupTestSupport.h"

namespace {

constexpr uint64_t GiB = uint64_t{1} << 30;
constexpr size_t Chunk = 4 << 20;  // zeros per repeated piece

// Resident memory of the process now, in bytes.
int64_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// Raw deflate of Chunk zeros. With a full flush the bytes are complete blocks
// (none final) that may be repeated; with finish they are a whole stream.
std::string DeflateZeros(int flush) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    const std::string zeros(Chunk, '\0');
    std::string out(Chunk / 100, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, flush), flush == Z_FINISH ? Z_STREAM_END : Z_OK);
    EXPECT_EQ(z.avail_in, 0u);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

uLong Crc32OfZeros() {
    const std::string zeros(Chunk, '\0');
    return crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
}

void WriteLittleEndian32(std::ofstream& out, uint32_t v) {
    const char bytes[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 24)};
    out.write(bytes, 4);
}

// One gzip member of expanded zeros: header, the same flushed blocks over and
// over, a final empty block, CRC and length modulo 2^32.
void MakeGzipBomb(const std::string& path, uint64_t expanded) {
    const std::string piece = DeflateZeros(Z_FULL_FLUSH);
    std::ofstream out(path, std::ios::binary);
    out.write("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    uLong crc = crc32(0, nullptr, 0);
    const uLong pieceCrc = Crc32OfZeros();
    for (uint64_t i = 0; i < expanded / Chunk; ++i) {
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        crc = crc32_combine(crc, pieceCrc, static_cast<z_off_t>(Chunk));
    }
    out.write("\x03\x00", 2);
    WriteLittleEndian32(out, static_cast<uint32_t>(crc));
    WriteLittleEndian32(out, static_cast<uint32_t>(expanded));
}

// A zip of entries of 4 MiB zeros each, stored pre-compressed.
void MakeZipBomb(const std::string& path, uint64_t expanded) {
    const std::string piece = DeflateZeros(Z_FINISH);
    const uLong crc = Crc32OfZeros();
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    for (uint64_t i = 0; i < expanded / Chunk; ++i) {
        const std::string name = std::to_string(i * Chunk);
        zip_fileinfo info{};
        ASSERT_EQ(zipOpenNewFileInZip2(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                       Z_DEFAULT_COMPRESSION, 1),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zip, piece.data(), static_cast<unsigned>(piece.size())), ZIP_OK);
        ASSERT_EQ(zipCloseFileInZipRaw(zip, Chunk, crc), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zip, "DB"), ZIP_OK);
}

// The same bzip2 stream of 64 MiB zeros over and over.
void MakeBzip2Bomb(const std::string& path, uint64_t expanded) {
    const size_t streamZeros = size_t{64} << 20;
    std::string zeros(streamZeros, '\0');
    std::string stream(1 << 20, '\0');
    unsigned int length = static_cast<unsigned int>(stream.size());
    ASSERT_EQ(BZ2_bzBuffToBuffCompress(stream.data(), &length, zeros.data(), static_cast<unsigned int>(zeros.size()), 1,
                                       0, 30),
              BZ_OK);
    stream.resize(length);
    std::ofstream out(path, std::ios::binary);
    for (uint64_t i = 0; i < expanded / streamZeros; ++i)
        out.write(stream.data(), static_cast<std::streamsize>(length));
}

// Reads everything through a 64 KiB buffer, watching resident memory.
void ExpectFlatRead(KArchiverBase& archiver, const std::string& path, uint64_t expanded) {
    const int64_t before = ResidentBytes();
    int64_t peak = before;
    archiver.OpenArchive(path.c_str(), ArchiveMode::Read);
    std::vector<char> buffer(64 << 10);
    uint64_t total = 0;
    bool allZero = true;
    for (long got; (got = archiver.Read(buffer.data(), buffer.size())) > 0;) {
        total += static_cast<uint64_t>(got);
        if ((total & ((64 << 20) - 1)) < buffer.size()) {
            peak = std::max(peak, ResidentBytes());
            allZero = allZero && buffer[0] == 0 && buffer[static_cast<size_t>(got) - 1] == 0;
        }
    }
    archiver.CloseArchive();
    EXPECT_EQ(total, expanded);
    EXPECT_TRUE(allZero);
    EXPECT_LT(peak - before, int64_t{32} << 20) << "memory grew while reading";
}

TEST(ArchiverBombTest, GzipExpandingToFourGiBReadsInFlatMemory) {
    TempDir dir;
    MakeGzipBomb(dir.File("bomb.gz"), 4 * GiB);
    EXPECT_LT(ReadFile(dir.File("bomb.gz")).size(), size_t{5} << 20);
    KGzArchiver archiver;
    ExpectFlatRead(archiver, dir.File("bomb.gz"), 4 * GiB);
}

TEST(ArchiverBombTest, ZipExpandingToOneGiBReadsInFlatMemory) {
    TempDir dir;
    MakeZipBomb(dir.File("bomb.zip"), GiB);
    EXPECT_LT(ReadFile(dir.File("bomb.zip")).size(), size_t{2} << 20);
    KZipArchiver archiver;
    ExpectFlatRead(archiver, dir.File("bomb.zip"), GiB);
}

TEST(ArchiverBombTest, Bzip2ExpandingToOneGiBReadsInFlatMemory) {
    TempDir dir;
    MakeBzip2Bomb(dir.File("bomb.bz2"), GiB);
    KBz2Archiver archiver;
    ExpectFlatRead(archiver, dir.File("bomb.bz2"), GiB);
}

}  // namespace
