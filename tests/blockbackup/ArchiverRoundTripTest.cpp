// The three archivers write multi-part archives that they, and the system's
// own tools, read back as one stream.
#include <gtest/gtest.h>

#include "tests/blockbackup/ArchiverTestSupport.h"
#include "tests/blockbackup/BlockBackupTestSupport.h"
#include "tests/support/KDTestEnv.h"

namespace {

// Kind supplies the archiver class and the suffix; the suffix matters because the tools that read
// these files back go by it in places.
template <class Kind>
class ArchiverRoundTripTest : public ::testing::Test {
protected:
    using Archiver = typename Kind::Archiver;
    std::string PathOf(const std::string& name) const { return dir_.File(name + Kind::Suffix); }
    TempDir dir_;
};

using Kinds = ::testing::Types<GzKind, ZipKind, Bz2Kind>;
TYPED_TEST_SUITE(ArchiverRoundTripTest, Kinds);

TYPED_TEST(ArchiverRoundTripTest, PartsOfEverySizeReadBackAsOneStream) {
    // Empty parts, a part of one byte, a part of 5 MiB, mixed content.
    const std::vector<size_t> parts = {0, 1, 4096, 0, 5 << 20, 12345, 0, 70000, 0};
    size_t total = 0;
    for (size_t p : parts) total += p;
    std::string data = DatabaseLikeData(1, total);
    SeededRandom random(2);
    // The parts before the 5 MiB one add up to 0 + 1 + 4096 + 0 = 4097 bytes, so the random
    // stretch is the first 300000 bytes of that part.
    for (size_t i = 4097; i < 4097 + 300000; ++i) data[i] = static_cast<char>(random.Byte());  // incompressible
    const std::string path = this->PathOf("db");
    typename TestFixture::Archiver archiver;
    WriteArchive(archiver, path, data, parts);
    // 4093 does not divide 4096, so reads keep crossing part borders at shifting places, while 1
    // MiB takes in several small parts at once.
    for (size_t buffer : {size_t{1} << 20, size_t{4093}, size_t{1}}) {
        if (buffer == 1) {  // one byte at a time over the first parts only: slow otherwise
            archiver.OpenArchive(path.c_str(), ArchiveMode::Read);
            char byte = 0;
            // 5000 single bytes cross the borders at 1 and 4097, including the empty parts next to
            // them. Read must skip an empty part and not return 0 there, because 0 means the end
            // of the archive.
            for (size_t i = 0; i < 5000; ++i) {
                ASSERT_EQ(archiver.Read(&byte, 1), 1) << i;
                ASSERT_EQ(byte, data[i]) << i;
            }
            // The archive is only partly read at this point, and closing it early must still leave
            // the archiver ready for the next open.
            archiver.CloseArchive();
            continue;
        }
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing more than 5 MB of data.
        EXPECT_TRUE(ReadArchive(archiver, path, buffer) == data) << "buffer " << buffer;
    }
}

TYPED_TEST(ArchiverRoundTripTest, OneArchiverServesArchiveAfterArchive) {
    typename TestFixture::Archiver archiver;
    const std::string a = DatabaseLikeData(3, 100000), b = DatabaseLikeData(4, 30000);
    WriteArchive(archiver, this->PathOf("a"), a, EvenParts(a.size(), 4096));
    WriteArchive(archiver, this->PathOf("b"), b, {b.size()});
    // The total counts bytes passed in before compression, for the latest archive only: 30000, not
    // 130000.
    EXPECT_EQ(archiver.GetTotalBytesWritten(), 30000);  // counters restart
    // Reading the first archive after the second was written shows that nothing of the second is
    // left in the archiver.
    EXPECT_TRUE(ReadArchive(archiver, this->PathOf("a"), 65536) == a);
    EXPECT_TRUE(ReadArchive(archiver, this->PathOf("b"), 65536) == b);
    EXPECT_EQ(archiver.GetMode(), ArchiveMode::Closed);
    archiver.CloseArchive();  // closing a closed archiver does nothing
}

TYPED_TEST(ArchiverRoundTripTest, ManySmallPartsAtTheOptimalSize) {
    typename TestFixture::Archiver archiver;
    const std::string data = DatabaseLikeData(5, 3 << 20);
    // The part size is the archiver's own choice. At 4096 bytes, 3 MiB become 768 parts; at 32768
    // they become 96.
    const int part = archiver.GetOptimalPartSize(static_cast<int64_t>(data.size()));
    WriteArchive(archiver, this->PathOf("db"), data, EvenParts(data.size(), static_cast<size_t>(part)));
    EXPECT_TRUE(ReadArchive(archiver, this->PathOf("db"), 1 << 16) == data);
}

TEST(ArchiverPeerTest, SystemToolsTestAndReadMultiPartArchives) {
    TempDir dir;
    KGzArchiver gz;
    KBz2Archiver bz2;
    // At the listed part sizes, 2 MiB make 512 gzip parts and 1 MiB makes 32 bzip2 parts, so the
    // tools have many joins to get across.
    const struct {
        KArchiverBase* archiver;
        std::string path;
        int optimalPart;
        std::string check, cat;
        size_t size;
    } cases[] = {
        {&gz, dir.File("db.gz"), 4096, "gzip", "zcat", 2 << 20},
        {&bz2, dir.File("db.bz2"), 32768, "bzip2", "bzcat", 1 << 20},
    };
    for (const auto& c : cases) {
        const std::string data = DatabaseLikeData(c.size, c.size);
        EXPECT_EQ(c.archiver->GetOptimalPartSize(1 << 30), c.optimalPart);
        WriteArchive(*c.archiver, c.path, data, EvenParts(data.size(), static_cast<size_t>(c.optimalPart)));
        // The -t option unpacks and verifies checksums without writing output; the cat tool then
        // shows that the parts join up to the same bytes.
        const ToolResult test = RunTool({c.check, "-t", c.path});
        EXPECT_EQ(test.exitCode, 0) << c.check << ": " << test.output;
        const ToolResult cat = RunTool({c.cat, c.path});
        EXPECT_EQ(cat.exitCode, 0);
        EXPECT_TRUE(cat.output == data) << c.cat << " gives other bytes";
    }
}

TEST(ArchiverPeerTest, OneBzip2PartIsWhatBzip2MinusOneWrites) {
    TempDir dir;
    const std::string data = DatabaseLikeData(14, 500000);
    WriteFile(dir.File("db"), data);
    KBz2Archiver archiver;
    // All the data goes into one part, which makes one bzip2 stream. The block size is stored in
    // the stream header, so the bytes can match only if the archiver compresses at level 1 as
    // well.
    WriteArchive(archiver, dir.File("db.bz2"), data, {data.size()});
    const ToolResult tool = RunTool({"bzip2", "-1", "-c", dir.File("db")});
    ASSERT_EQ(tool.exitCode, 0);
    EXPECT_TRUE(tool.output == ReadFile(dir.File("db.bz2"))) << "other bytes than bzip2 -1";
}

TEST(ArchiverPeerTest, ZipEntriesAreNamedByOffsetAndTheCommentIsDB) {
    TempDir dir;
    const std::string data = DatabaseLikeData(8, 10000);
    const std::string path = dir.File("db.zip");
    KZipArchiver archiver;
    // 10000 bytes give parts of 4096, 4096 and 1808 at offsets 0, 4096 and 8192. The names are
    // those offsets padded to ten digits, and there must be no fourth entry at 12288.
    WriteArchive(archiver, path, data, EvenParts(data.size(), 4096));

    const ToolResult list = RunTool({"unzip", "-l", path});
    EXPECT_EQ(list.exitCode, 0) << list.output;
    for (const char* name : {"0000000000", "0000004096", "0000008192"})
        EXPECT_NE(list.output.find(name), std::string::npos) << name << " missing:\n" << list.output;
    EXPECT_EQ(list.output.find("0000012288"), std::string::npos);
    const ToolResult comment = RunTool({"zipinfo", "-z", path});
    // The line breaks on both sides make sure that DB is the whole comment and not part of a
    // longer one.
    EXPECT_NE(comment.output.find("\nDB\n"), std::string::npos) << comment.output;
    // With -p unzip writes the contents one after another without names, so the output should be
    // the plain data.
    const ToolResult content = RunTool({"unzip", "-p", path});
    EXPECT_TRUE(content.output == data) << "unzip -p gives other bytes";

    // Python's zipfile: names, comment, method and CRCs.
    const ToolResult python = RunTool({KDTestEnv::Python(), "-c",
                                       "import sys, zipfile\n"
                                       "z = zipfile.ZipFile(sys.argv[1])\n"
                                       "print(z.comment.decode(), z.testzip(), "
                                       "[(i.filename, i.compress_type, i.file_size) for i in z.infolist()])\n",
                                       path});
    // None from testzip means that no entry failed its CRC, and 8 is the deflate method.
    EXPECT_EQ(python.output, "DB None [('0000000000', 8, 4096), ('0000004096', 8, 4096), ('0000008192', 8, 1808)]\n")
        << python.output;
}

TEST(ArchiverPeerTest, ZipOptimalPartSizeKeepsTheEntryCountWithin65535) {
    KZipArchiver archiver;
    // The part doubles once the total reaches 65535 times its size: 4096 * 65535 = 268431360
    // already gives 8192, one byte less still gives 4096. At 2^50 the part is still 262144, so the
    // doubling has stopped and the entry limit holds only for smaller totals.
    const struct {
        int64_t total;
        int part;
    } cases[] = {{0, 4096},          {268431359, 4096},    {268431360, 8192},    {536862719, 8192},
                 {536862720, 16384}, {8589803519, 131072}, {8589803520, 262144}, {int64_t{1} << 50, 262144}};
    for (const auto& c : cases) EXPECT_EQ(archiver.GetOptimalPartSize(c.total), c.part) << c.total;
}

TEST(ArchiverPeerTest, ArchiversReadWhatTheToolsWrite) {
    TempDir dir;
    const std::string a = DatabaseLikeData(9, 300000), b = DatabaseLikeData(10, 5000);
    WriteFile(dir.File("a"), a);
    WriteFile(dir.File("b"), b);

    // gzip: one member without flushes.
    ASSERT_EQ(RunTool({"gzip", "-k", "-6", dir.File("a")}).exitCode, 0);
    KGzArchiver gz;
    EXPECT_TRUE(ReadArchive(gz, dir.File("a.gz"), 4096) == a);

    // bzip2: two tool-made files one after the other are two streams.
    ASSERT_EQ(RunTool({"bzip2", "-k", "-9", dir.File("a")}).exitCode, 0);
    ASSERT_EQ(RunTool({"bzip2", "-k", "-1", dir.File("b")}).exitCode, 0);
    // The two streams were made at levels 9 and 1, so the reader has to take the block size anew
    // from each header.
    WriteFile(dir.File("ab.bz2"), ReadFile(dir.File("a.bz2")) + ReadFile(dir.File("b.bz2")));
    KBz2Archiver bz2;
    // The buffer is larger than the 305000 bytes of both files, so a single Read may have to go on
    // from one stream into the next.
    EXPECT_TRUE(ReadArchive(bz2, dir.File("ab.bz2"), 1 << 20) == a + b);

    // zip from Python: stored and deflated entries with names that say nothing
    // about order, one a path that leaves the folder; read in directory order, never extracted.
    const ToolResult made = RunTool({KDTestEnv::Python(), "-c",
                                     "import sys, zipfile\n"
                                     "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
                                     "z.writestr('zz', open(sys.argv[2], 'rb').read(), zipfile.ZIP_DEFLATED)\n"
                                     "z.writestr('../../escape', b'', zipfile.ZIP_STORED)\n"
                                     "z.writestr('/abs/aa', open(sys.argv[3], 'rb').read(), zipfile.ZIP_STORED)\n"
                                     "z.close()\n",
                                     dir.File("py.zip"), dir.File("a"), dir.File("b")});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    KZipArchiver zip;
    // The empty entry in the middle must not end the reading, and sorting by name would put the
    // second file first.
    EXPECT_TRUE(ReadArchive(zip, dir.File("py.zip"), 3000) == a + b);
}

}  // namespace
