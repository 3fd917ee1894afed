// The delta engine: which records a local file gives against a stored
// object's block table, and that a server rebuilds the local file from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/KDException.h"
#include "network/UpdateHashData.h"
#include "tests/support/shared/DeltaTestSupport.h"

namespace {

using namespace delta_test;

// These tests run the delta engine on made-up files and compare the records it emits with exact
// expected lists. A test describes a stored object, loads its block table into an UpdateHashData
// through a start-update answer, and then generates the body for a local file. The body is decoded
// into records: the headers first, then literals carrying bytes and matches naming an inclusive
// range of stored blocks. Where edits are random, the records are applied to the stored object and
// must give back the local file. Random content comes from fixed seeds, so a failure repeats.
const std::string kHeaders = "uk-42\n3\n/b/o\nDate: x\r\n";

// Returns void because a fatal gtest assertion leaves by a plain return. A failed parse therefore
// ends only this helper, and the calling test runs on with the table as it is.
void Load(UpdateHashData& table, const Stored& stored) {
    const std::string answer = Answer(stored);
    ASSERT_TRUE(table.FromStartUpdateAnswer(answer.data(), int64_t(answer.size())));
}

// Takes the whole path from block table to decoded records with a fresh table each time, so no
// hash count or match state carries over between calls. When afterFirstPass is given, it receives
// the undecoded body of the first pass, which the caller must decode itself.
std::vector<Record> Records(const Stored& stored, const std::string& local, int readMax = 65536,
                            std::string* afterFirstPass = nullptr) {
    UpdateHashData table;
    Load(table, stored);
    StringFile file{local};
    return Decode(GenerateBody(table, file, kHeaders, readMax, afterFirstPass));
}

TEST(DeltaEngineTest, IdenticalFileIsOneRunFoundInTheFirstPass) {
    Stored stored;
    stored.blockSize = 65536;
    // The size gives 40 whole blocks and a last one of 1000 bytes, numbers 0 to 40, so the single
    // run also covers the short block at the end.
    stored.content = RandomBytes(40 * 65536 + 1000, 21);
    std::string firstPass;
    const auto records = Records(stored, stored.content, 65536, &firstPass);
    const std::vector<Record> expected = {Headers(kHeaders), Match(0, 40)};
    EXPECT_EQ(records, expected);
    EXPECT_EQ(Decode(firstPass), expected) << "the first pass has no run limit and reads the whole file";
}

TEST(DeltaEngineTest, IdenticalFileCostsOneStrongHashPerBlock) {
    Stored stored;
    stored.blockSize = 4096;
    stored.content = RandomBytes(100 * 4096, 22);
    UpdateHashData table;
    Load(table, stored);
    StringFile file{stored.content};
    GenerateBody(table, file, kHeaders);
    // After a match the window moves on by a whole block, so 100 blocks need 100 strong hashes. A
    // higher count would mean that positions inside blocks were hashed too.
    EXPECT_EQ(table.GetStrongHashCount(), 100);
}

TEST(DeltaEngineTest, FirstByteChangedGivesOneBlockOfLiteralThenRunsOf18Blocks) {
    Stored stored;
    stored.blockSize = 65536;
    stored.content = RandomBytes(60 * 65536, 23);
    std::string local = stored.content;
    local[0] = char(local[0] ^ 0x5a);
    std::string firstPass;
    const auto records = Records(stored, local, 16384, &firstPass);
    // Block 0 no longer matches and travels as 65536 literal bytes. The 59 blocks left are cut
    // into runs of at most 18: 1 to 18, 19 to 36, 37 to 54, and the remaining five, 55 to 59.
    const std::vector<Record> expected = {
        Headers(kHeaders), Literal(local.substr(0, 65536)), Match(1, 18), Match(19, 36), Match(37, 54), Match(55, 59)};
    EXPECT_EQ(records, expected);
    // The first pass ends with the literal here; the matches after it appear only in the full
    // body.
    const std::vector<Record> first = {Headers(kHeaders), Literal(local.substr(0, 65536))};
    EXPECT_EQ(Decode(firstPass), first);
}

// An empty local file yields neither a literal nor a match, although the stored object has 500
// bytes. The headers record is still sent.
TEST(DeltaEngineTest, EmptyFileSendsTheHeadersAlone) {
    Stored stored;
    stored.content = RandomBytes(500, 24);
    const std::vector<Record> expected = {Headers(kHeaders)};
    EXPECT_EQ(Records(stored, ""), expected);
}

TEST(DeltaEngineTest, EqualWeakChecksumsTakeTheFirstConfirmedBlock) {
    // Three stored blocks claim the weak checksum of the local block; the
    // first claims a wrong strong hash, the second and third are right.
    Stored stored;
    stored.blockSize = 64;
    const std::string local = RandomBytes(64, 25);
    stored.content = RandomBytes(64, 26) + local + local;
    std::string records = stored.Records();
    // The records start with the weak checksum of block 0, four bytes in big-endian order. Only
    // these are overwritten, so block 0 keeps the strong hash of its own, different content and
    // must be rejected by it.
    records.replace(0, 4, BigEndian32(ReferenceWeak(local.data(), 64)));
    UpdateHashData table;
    const std::string answer = Answer(stored.Xml(), records);
    ASSERT_TRUE(table.FromStartUpdateAnswer(answer.data(), int64_t(answer.size())));
    StringFile file{local};
    // Blocks 1 and 2 both hold the local bytes, and the lower number wins.
    const std::vector<Record> expected = {Headers(kHeaders), Match(1, 1)};
    EXPECT_EQ(Decode(GenerateBody(table, file, kHeaders)), expected);
    EXPECT_EQ(table.GetStrongHashCount(), 1) << "one digest of the window serves every candidate";
}

TEST(DeltaEngineTest, HighBytesMatchOnlyWithSignedChecksums) {
    Stored stored;
    stored.blockSize = 128;
    // Every byte lies between 0x80 and 0xff, where signed and unsigned char give different values.
    // The pattern repeats after 128 bytes, so all four blocks are equal; the expected run 0 to 3
    // shows that a match goes on with the following block instead of returning to block 0.
    for (int i = 0; i < 4 * 128; ++i) stored.content += char(0x80 + (i * 7) % 128);
    const std::vector<Record> matched = {Headers(kHeaders), Match(0, 3)};
    EXPECT_EQ(Records(stored, stored.content), matched);

    stored.unsignedWeak = true;
    const auto records = Records(stored, stored.content);
    for (const Record& r : records) EXPECT_NE(r.type, 1) << "a table of unsigned checksums never matches";
    // Without any match the whole file goes out as literals, which costs bytes but still rebuilds
    // correctly.
    EXPECT_EQ(Rebuild(stored, records), stored.content);
}

TEST(DeltaEngineTest, TrailingPieceMatchesOnlyALastBlockOfTheSameLength) {
    // Three whole blocks and 10 bytes: the tail starts at offset 192 and is block 3.
    Stored stored;
    stored.blockSize = 64;
    stored.content = RandomBytes(64 * 3 + 10, 27);
    const std::string tail = stored.content.substr(192);
    // The same 10 bytes after other data, at the end of the file: the last block.
    const std::string local = RandomBytes(64, 28) + tail;
    const std::vector<Record> expected = {Headers(kHeaders), Literal(local.substr(0, 64)), Match(3, 3)};
    EXPECT_EQ(Records(stored, local), expected);

    // The stored object ends after a whole block: the piece matches nothing.
    Stored whole;
    whole.blockSize = 64;
    whole.content = stored.content.substr(0, 192);
    // These are the first 10 bytes of block 2, which is 64 bytes long. Equal leading bytes are not
    // enough, because a table entry covers its full block.
    const std::string shortTail = whole.content.substr(128, 10);
    const std::vector<Record> literal = {Headers(kHeaders), Literal(shortTail)};
    EXPECT_EQ(Records(whole, shortTail), literal);
}

TEST(DeltaEngineTest, ServerRebuildsTheLocalFileFromRandomEdits) {
    struct Case {
        int blockSize;
        size_t size;
        int edits;
        int readMax;
    };
    // The columns are block size, file size, number of edits and largest read. Reads both smaller
    // and larger than a block occur, and 3001 bytes in blocks of 7 leave a last block of 5.
    const Case cases[] = {{64, 10000, 5, 100},
                          {64, 10000, 60, 65536},
                          {1000, 200000, 10, 4096},
                          {4096, 1 << 20, 30, 16384},
                          {7, 3001, 40, 9}};
    uint32_t seed = 100;
    for (const Case& c : cases) {
        for (int round = 0; round < 4; ++round, ++seed) {
            Stored stored;
            stored.blockSize = c.blockSize;
            stored.content = RandomBytes(c.size, seed);
            std::string local = stored.content;
            std::mt19937 random(seed);
            for (int e = 0; e < c.edits; ++e) {
                // The position may equal the size, which std::string accepts: an insert then
                // appends and an erase removes nothing.
                const size_t at = random() % (local.size() + 1);
                // Edits run from one byte to two blocks, so they both shift data within a block
                // and wipe out whole blocks.
                const size_t n = 1 + random() % size_t(c.blockSize * 2);
                switch (random() % 3) {
                    case 0:
                        local.insert(at, RandomBytes(n, seed * 31 + uint32_t(e)));
                        break;
                    case 1:
                        local.erase(at, n);
                        break;
                    default:
                        local.replace(at, n, RandomBytes(n, seed * 37 + uint32_t(e)));
                        break;
                }
            }
            const auto records = Records(stored, local, c.readMax);
            ASSERT_FALSE(records.empty());
            EXPECT_EQ(records.front(), Headers(kHeaders));
            EXPECT_EQ(Rebuild(stored, records), local) << "block size " << c.blockSize << " seed " << seed;
            for (const Record& r : records) {
                if (r.type == 0) {
                    EXPECT_LE(r.bytes.size(), size_t(c.blockSize)) << "a literal holds at most one block";
                }
            }
        }
    }
}

// Blocks confirmed ahead on helper threads: the body, the file digest and
// the digests used are those of the engine working alone, whether the file
// matches block after block, has changed blocks, or has shifted data (the
// helpers' windows then miss). Files span several read chunks.
TEST(DeltaEngineTest, HelperThreadsChangeNothing) {
    struct Case {
        const char* what;
        int blockSize;
        size_t size;
        int edits;          // random inserts, erases and replacements
        int changedBlocks;  // one byte changed in every n-th block, 0: none
    };
    const Case cases[] = {
        {"no change", 4096, (5u << 20) + 100, 0, 0},
        {"one byte in 1% of the blocks", 4096, 5u << 20, 0, 100},
        {"shifted data", 1000, 5u << 20, 30, 0},
        {"large blocks, every third changed", 65536, (6u << 20) + 7, 0, 3},
    };
    uint32_t seed = 500;
    for (const Case& c : cases) {
        Stored stored;
        stored.blockSize = c.blockSize;
        stored.content = RandomBytes(c.size, ++seed);
        std::string local = stored.content;
        std::mt19937 random(seed);
        // A zero changedBlocks must stop the loop before it starts, since the step would be zero
        // as well. The min keeps the index inside a short last block: in the last case block 96
        // has only 7 bytes, while the random offset can reach 32767. Flipping a bit guarantees
        // that the byte really changes.
        for (size_t at = 0; c.changedBlocks && at < local.size(); at += size_t(c.blockSize) * size_t(c.changedBlocks))
            local[std::min(local.size() - 1, at + random() % size_t(c.blockSize / 2))] ^= 0x20;
        for (int e = 0; e < c.edits; ++e) {
            const size_t at = random() % local.size();
            const size_t n = 1 + random() % size_t(c.blockSize);
            if (e % 3 == 0)
                local.insert(at, RandomBytes(n, seed + uint32_t(e)));
            else if (e % 3 == 1)
                local.erase(at, n);
            else
                local.replace(at, n, RandomBytes(n, seed + uint32_t(e)));
        }
        std::string bodies[2], digests[2];
        int64_t hashes[2] = {0, 0};
        // The same input goes through once without helpers and once with three, each time with a
        // fresh table so that the hash counts can be compared.
        for (int helpers : {0, 1}) {
            UpdateHashData table;
            Load(table, stored);
            StringFile file{local};
            bodies[helpers] = GenerateBody(table, file, kHeaders, 16384, nullptr, helpers ? 3 : 0, &digests[helpers]);
            hashes[helpers] = table.GetStrongHashCount();
        }
        SCOPED_TRACE(c.what);
        // The comparison is wrapped in EXPECT_TRUE because EXPECT_EQ would print both bodies,
        // megabytes of binary data, on a mismatch.
        EXPECT_TRUE(bodies[0] == bodies[1]) << "the body differs with helpers";
        // The digest is checked against an MD5 computed separately over the local file, so two
        // runs that agree on a wrong value still fail.
        MD5Helper whole;
        whole.UpdateHash(local.data(), int64_t(local.size()));
        unsigned char md5[16];
        whole.FinalizeHash(md5);
        EXPECT_TRUE(digests[0] == std::string(reinterpret_cast<char*>(md5), 16));
        EXPECT_TRUE(digests[1] == digests[0]);
        EXPECT_EQ(hashes[1], hashes[0]);
        EXPECT_EQ(Rebuild(stored, Decode(bodies[1])), local);
    }
}

TEST(DeltaEngineTest, FileThatReadsShortAborts) {
    Stored stored;
    stored.blockSize = 64;
    stored.content = RandomBytes(64 * 50, 29);
    struct Case {
        const char* what;
        size_t endsAt;
        bool failAtEnd;
        int piece;
    };
    // The file claims 3200 bytes but ends after 100, 2560 or 3199. With failAtEnd false the reader
    // reports success without data, so the engine must notice the missing progress itself.
    const Case cases[] = {
        {"shrinks before the first pass ends", 100, true, 1 << 30},
        {"shrinks during the upload", 64 * 40, true, 1 << 30},
        {"reader delivers nothing but says true", 64 * 40, false, 1000},
        {"one byte short", 64 * 50 - 1, true, 333},
    };
    for (const Case& c : cases) {
        UpdateHashData table;
        Load(table, stored);
        StringFile file{stored.content};
        file.endsAt = c.endsAt;
        file.failAtEnd = c.failAtEnd;
        file.piece = c.piece;
        try {
            GenerateBody(table, file, kHeaders, 4096);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const KDException& e) {
            EXPECT_EQ(e.code, xInsufficientData) << c.what;
        }
        // The bound on calls catches an engine that keeps retrying a read that brings nothing yet
        // does finally throw.
        EXPECT_LT(file.calls, 10000) << c.what << ": the reader is not asked for ever";
    }
}

TEST(DeltaEngineTest, ReaderMayDeliverSmallPieces) {
    Stored stored;
    stored.blockSize = 256;
    stored.content = RandomBytes(256 * 20, 30);
    std::string local = stored.content;
    local[300] = char(local[300] + 1);
    UpdateHashData table;
    Load(table, stored);
    StringFile file{local};
    // Neither 7-byte pieces nor the read limit of 100 divide the 256-byte block, so windows must
    // be put together across reads.
    file.piece = 7;
    const auto records = Decode(GenerateBody(table, file, kHeaders, 100));
    // Byte 300 lies in block 1, which covers 256 to 511. That block alone becomes a literal and
    // splits the match into block 0 and blocks 2 to 19.
    const std::vector<Record> expected = {Headers(kHeaders), Match(0, 0), Literal(local.substr(256, 256)),
                                          Match(2, 19)};
    EXPECT_EQ(records, expected);
}

}  // namespace
