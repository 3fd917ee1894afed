// Archives that are cut short, spoiled or of another format: the read error of
// each archiver, never a crash or a hang, and the file left as it was.
#include <gtest/gtest.h>

#include "tests/blockbackup/ArchiverTestSupport.h"
#include "tests/blockbackup/BlockBackupTestSupport.h"

namespace {

// Selects the opening words that ExpectReadFailure looks for. The error code is the same in all
// four cases; only ZipFirstEntry has a different wording, for a zip that fails before any entry
// data is read.
enum class Expect { GzRead, ZipFirstEntry, ZipRead, Bz2Read };

struct BadInput {
    std::string what;
    std::string bytes;
    Expect expect;
};

// The constructor builds one valid archive per format from the same data, and each test cuts,
// flips or swaps those bytes and passes the result to ExpectReadFailure.
class ArchiverBadInputTest : public ::testing::Test {
protected:
    ArchiverBadInputTest() : data_(DatabaseLikeData(21, 200000)) {
        KGzArchiver gz;
        WriteArchive(gz, dir_.File("good.gz"), data_, EvenParts(data_.size(), 4096));
        KZipArchiver zip;
        WriteArchive(zip, dir_.File("good.zip"), data_, EvenParts(data_.size(), 4096));
        KBz2Archiver bz2;
        WriteArchive(bz2, dir_.File("good.bz2"), data_, EvenParts(data_.size(), 32768));
        gz_ = ReadFile(dir_.File("good.gz"));
        zip_ = ReadFile(dir_.File("good.zip"));
        bz2_ = ReadFile(dir_.File("good.bz2"));
    }

    // XOR with 0x55 changes every byte it touches, so the damage cannot happen to leave a byte as
    // it was. The range is clipped at the end: starting 8 bytes before the end flips 8 bytes, not
    // 16.
    static std::string Flipped(std::string bytes, size_t at) {
        for (size_t i = at; i < at + 16 && i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x55);
        return bytes;
    }

    // Reads the bytes as an archive and checks the error, the file and the close.
    template <class Archiver>
    void ExpectReadFailure(const BadInput& input) {
        SCOPED_TRACE(input.what);
        const std::string path = dir_.File("bad");
        WriteFile(path, input.bytes);
        Archiver archiver;
        std::string out;
        // Opening and reading share one lambda because the error may come from either call.
        const std::optional<KDException> e = Thrown([&] {
            archiver.OpenArchive(path.c_str(), ArchiveMode::Read);
            std::vector<char> buffer(4096);
            for (long got; (got = archiver.Read(buffer.data(), buffer.size())) > 0;) {
                out.append(buffer.data(), static_cast<size_t>(got));
                // Allows 200000 + 1048576 = 1248576 bytes before giving up on a reader that never
                // ends. ASSERT leaves only the lambda, so e is then empty and the next assertion
                // stops the helper too.
                ASSERT_LE(out.size(), data_.size() + (1 << 20)) << "reads on and on";
            }
        });
        ASSERT_TRUE(e) << "read " << out.size() << " bytes without an error";
        const std::string message = e->message.GetString();
        switch (input.expect) {
            case Expect::GzRead:
            case Expect::ZipRead:
            case Expect::Bz2Read:
                EXPECT_EQ(e->code, xFileDecompressFailed) << message;
                // rfind with position 0 can match only at the start, so this is a prefix test; the
                // reason after the path may vary.
                EXPECT_EQ(message.rfind("Failed to read archive \"" + path + "\"", 0), 0u) << message;
                break;
            case Expect::ZipFirstEntry:
                EXPECT_EQ(e->code, xFileDecompressFailed) << message;
                EXPECT_EQ(message.rfind("Failed to read compressed archive: " + path + " (", 0), 0u) << message;
                break;
        }
        // A failed read leaves the archiver open. Closing it must not throw a second error and
        // must bring the mode back to Closed.
        EXPECT_FALSE(Thrown([&] { archiver.CloseArchive(); })) << "closing after a read failure";
        EXPECT_EQ(archiver.GetMode(), ArchiveMode::Closed);
        EXPECT_TRUE(ReadFile(path) == input.bytes) << "the source file changed";
    }

    TempDir dir_;
    std::string data_;
    std::string gz_, zip_, bz2_;  // valid archives of data_
};

TEST_F(ArchiverBadInputTest, GzipArchiver) {
    // A gzip member ends in 8 bytes, the CRC and then the length. Cutting 4 bytes loses the length
    // alone, while flipping from 8 bytes before the end spoils both fields and leaves the
    // compressed data intact.
    const BadInput inputs[] = {
        {"zero bytes", "", Expect::GzRead},
        {"truncated", gz_.substr(0, gz_.size() / 2), Expect::GzRead},
        {"truncated in the trailer", gz_.substr(0, gz_.size() - 4), Expect::GzRead},
        {"zip magic", zip_, Expect::GzRead},
        {"bzip2 magic", bz2_, Expect::GzRead},
        {"plain text", data_, Expect::GzRead},
        {"spoiled data", Flipped(gz_, gz_.size() / 2), Expect::GzRead},
        {"spoiled checksum", Flipped(gz_, gz_.size() - 8), Expect::GzRead},
    };
    for (const BadInput& input : inputs) ExpectReadFailure<KGzArchiver>(input);
}

TEST_F(ArchiverBadInputTest, ZipArchiver) {
    const size_t centralDirectory = zip_.find("PK\x01\x02");
    // Without this check a failed search would make substr(0, npos) return the whole valid
    // archive, and the "no central directory" case would test nothing.
    ASSERT_NE(centralDirectory, std::string::npos);
    // The directory sits behind the entries, so the cut archives lose it and fail before the first
    // entry. Damage at a quarter of the file leaves the directory readable, and the error comes
    // only from the entry data.
    const BadInput inputs[] = {
        {"zero bytes", "", Expect::ZipFirstEntry},
        {"no central directory", zip_.substr(0, centralDirectory), Expect::ZipFirstEntry},
        {"truncated", zip_.substr(0, zip_.size() / 2), Expect::ZipFirstEntry},
        {"gzip magic", gz_, Expect::ZipFirstEntry},
        {"bzip2 magic", bz2_, Expect::ZipFirstEntry},
        {"spoiled entry data", Flipped(zip_, zip_.size() / 4), Expect::ZipRead},
    };
    for (const BadInput& input : inputs) ExpectReadFailure<KZipArchiver>(input);
}

TEST_F(ArchiverBadInputTest, Bzip2Archiver) {
    // Several streams in a row are a valid archive, so the reader has to look at what follows a
    // stream. Bytes there that do not begin another stream are an error, not an end, and that
    // includes plain zeros.
    const BadInput inputs[] = {
        {"zero bytes", "", Expect::Bz2Read},
        {"truncated", bz2_.substr(0, bz2_.size() / 2), Expect::Bz2Read},
        {"garbage after the last stream", bz2_ + "garbage after the end", Expect::Bz2Read},
        {"zeros after the last stream", bz2_ + std::string(10000, '\0'), Expect::Bz2Read},
        {"gzip magic", gz_, Expect::Bz2Read},
        {"zip magic", zip_, Expect::Bz2Read},
        {"spoiled data", Flipped(bz2_, bz2_.size() / 2), Expect::Bz2Read},
    };
    for (const BadInput& input : inputs) ExpectReadFailure<KBz2Archiver>(input);
}

TEST_F(ArchiverBadInputTest, ArchivesWithoutPartsRoundTripOnlyInGzip) {
    // gzip has a form for "nothing". An empty zip has its central directory at
    // offset 0, which minizip cannot open, and a bzip2 archive without a stream
    // is an empty file: their verification fails.
    KGzArchiver gz;
    WriteArchive(gz, dir_.File("empty.gz"), "", {});
    EXPECT_EQ(ReadArchive(gz, dir_.File("empty.gz"), 100), "");
    KZipArchiver zip;
    KBz2Archiver bz2;
    // The casts give both list elements one type, which the initializer list needs.
    for (KArchiverBase* archiver : {static_cast<KArchiverBase*>(&zip), static_cast<KArchiverBase*>(&bz2)}) {
        archiver->OpenArchive(dir_.File("empty").c_str(), ArchiveMode::Write);
        // Opening for writing succeeds; the error comes from the read-back that CloseArchive does,
        // hence a decompress code from an archiver in write mode.
        const std::optional<KDException> e = Thrown([&] { archiver->CloseArchive(); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code, xFileDecompressFailed) << e->message.GetString();
    }
}

}  // namespace
