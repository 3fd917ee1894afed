// The chunk manager over the advanced disk on the in-memory store, with a real
// vault database: block records, chunk closing, the upload pool and reading
// blocks back from the local chunk cache.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "blockbackup/BackupDB.h"
#include "blockbackup/ChunkManager.h"
#include "diskcore/KeyFileManager.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KHashUtil.h"
#include "foundation/MD5Helper.h"
#include "tests/blockbackup/BackupDBTestSupport.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/KDTestProcess.h"
#include "tests/support/formats/AdvDiskFixture.h"
#include "tests/support/shared/FaultInjectingFileSystem.h"

namespace {

// Goes into the manager through SetBackupGUID and into the expected object names through
// ObjectName, so both sides must use this one value or the lookups in the store would miss.
constexpr const char* kGuid = "0f3c5a1e2d4b6a8c9e7f1a3b5c7d9e0f";

// Repeats one line and cuts the result to exactly size bytes. The repetition lets deflate shrink
// it well, and another seed changes the text and with it the hash.
std::string TextBlock(size_t size, int seed) {
    std::string out;
    while (out.size() < size) out += "line " + std::to_string(seed) + " of a text-like block, repeated words words\n";
    out.resize(size);
    return out;
}

// Takes the low byte of each engine draw, so a seed gives the same bytes on each run. Deflate
// gains nothing on such data, which makes record lengths predictable: without a key, size plus one
// head byte.
std::string RandomBlock(size_t size, unsigned seed) {
    std::mt19937 engine(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(engine());
    return out;
}

// Wraps the digest in a struct because a bare array cannot be returned by value.
struct Md5 {
    unsigned char bytes[16];
};

Md5 Md5Of(const std::string& data) {
    Md5 out{};
    MD5Helper helper;
    helper.UpdateHash(data.data(), static_cast<int64_t>(data.size()));
    helper.FinalizeHash(out.bytes);
    return out;
}

// Writes the high half of each byte first, in lower case: 0xA0 becomes "a0". The case matters in
// the openssl test, where this text is itself hashed and used as part of a password.
std::string HexOf(const unsigned char* data, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string Deflated(const std::string& data) {
    // compressBound gives the worst-case length to allocate. compress2 then overwrites size with
    // the length really written, and the string is cut to that.
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(),
              Z_DEFAULT_COMPRESSION);
    out.resize(size);
    return out;
}

// Builds the manager on first use, so a test can still change the settings in its body. Blocks go
// in through Add, uploads land in the in-memory store, and the tests check the store, the database
// rows and the blocks read back.
class ChunkManagerTest : public AdvDiskFixture {
protected:
    ChunkManagerTest() {
        service.cacheDirectory.Set((dir.Path() + "/cache/").c_str());
        // mkdir makes one level at a time, so the parent has to come before the bucket's
        // directory.
        mkdir((dir.Path() + "/cache").c_str(), 0700);
        mkdir((dir.Path() + "/cache/adv-bucket").c_str(), 0700);
        db.Open((dir.Path() + "/vault-backup.db").c_str());
    }
    ~ChunkManagerTest() override {
        // The manager was given a reference to db, so it has to go before the database is closed.
        manager.reset();
        db.Close();
    }

    // The manager over the disk; the key must be set before the first call.
    ChunkManager& Manager() {
        // A test that resets manager gets a new one from the next call. A test that puts its own
        // manager in place gets that one back, and the fixture's disk stays out of it.
        if (!manager) {
            manager = std::make_unique<ChunkManager>(db, clock, &onlineCheck);
            manager->SetKelvorDisk(&Disk());
            manager->SetBackupGUID(kGuid);
        }
        return *manager;
    }

    std::string ObjectName(int64_t chunkID) {
        // The id is padded with zeros to ten digits, so chunk 1 ends in CHUNKS/0000000001.
        return CStr::FormatStatic("BACKUPS/%s/CHUNKS/%010ld", kGuid, chunkID).GetString();
    }

    // Adds a block under the next block id; returns the record length.
    int Add(std::string data) {
        const Md5 md5 = Md5Of(data);
        return Manager().AddBlock(db.GetNextBlockID(), data.data(), static_cast<int>(data.size()), md5.bytes);
    }

    // The record bytes of the only block of chunk 1 after upload.
    std::string SingleRecord(const std::string& data) {
        // With a single block in a fresh database the whole body of chunk 1 is that block's
        // record, so the object can be returned as it is. Call it once, before any other Add.
        Add(data);
        Manager().WaitForUploadCompletion();
        return store.GetObject(ObjectName(1)).data;
    }

    std::string Query(const std::string& sql) { return DatabaseRows(db, sql); }

    // Offset and record length of every block of chunk 1, in body order.
    struct BlockRow {
        int64_t offset;
        int length;
    };
    std::vector<BlockRow> BlockRows() {
        std::vector<BlockRow> out;
        // Each row comes as text such as "0|3001", which is split at the bar into offset 0 and
        // length 3001. The query does not filter by chunk, so callers must have all their blocks
        // in chunk 1.
        std::istringstream rows(Query("SELECT chunkoffset, size FROM blocks ORDER BY chunkoffset;"));
        for (std::string row; std::getline(rows, row);)
            out.push_back({std::stoll(row.substr(0, row.find('|'))), std::stoi(row.substr(row.find('|') + 1))});
        return out;
    }

    BackupDB db;
    // Held by pointer so that a test can drop the manager and build another over a different disk,
    // key or clock while db stays open.
    std::unique_ptr<ChunkManager> manager;
};

// --- records ---------------------------------------------------------------

struct RecordCase {
    const char* name;
    bool keyed;
    bool compressible;
    // Bytes before the payload: the flag byte alone, or with a key the flag byte and a 16-byte
    // seed, 17 in all.
    int headLength;
    // Bit 1 stands for deflated and bit 2 for encrypted, so a text block under a key has 1 + 2 =
    // 3.
    int flag;
};

class ChunkManagerRecordTest : public ChunkManagerTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(ChunkManagerRecordTest, HeadAndFlagFollowKeyAndCompression) {
    const RecordCase& c = GetParam();
    // Must come before SingleRecord, whose first Manager() call sets up the disk and the manager.
    if (c.keyed) settings.encryptionKey.Set("vault key text");
    const std::string data = c.compressible ? TextBlock(32768, 1) : RandomBlock(32768, 7);
    const std::string record = SingleRecord(data);
    ASSERT_GT(record.size(), 0u);
    EXPECT_EQ(record[0], static_cast<char>(c.flag));
    // For the keyed random block the record has 32785 bytes; less the head of 17 that leaves
    // 32768, the block's own size, as encryption adds no padding.
    const size_t payload = record.size() - static_cast<size_t>(c.headLength);
    if (c.compressible) {
        EXPECT_LT(payload, data.size());
    } else {
        EXPECT_EQ(payload, data.size());
    }
    if (!c.keyed) {
        // Without a key the payload can be predicted byte for byte. The encrypted payload is
        // compared in the openssl test, where the seed is set by hand.
        EXPECT_EQ(record.substr(1), c.compressible ? Deflated(data) : data);
    }
    // The row holds the length of the record, not of the block: the plain random case gives
    // "1|32769|1|0".
    EXPECT_EQ(Query("SELECT blockid, size, chunkid, chunkoffset FROM blocks;"),
              "1|" + std::to_string(record.size()) + "|1|0\n");
    // And back through the local cache.
    Manager().EnsureDownloadedChunk(1);
    // The length passed in is that of the stored record; what comes back is the decoded block.
    const CStr back = Manager().ReadBlockData(1, 0, static_cast<int>(record.size()));
    EXPECT_EQ(std::string(back.GetString(), back.GetLength()), data);
}

// The four cases cover each pairing of key and compressibility, and with them the flag values 0 to
// 3.
INSTANTIATE_TEST_SUITE_P(Cases, ChunkManagerRecordTest,
                         ::testing::Values(RecordCase{"PlainText", false, true, 1, 1},
                                           RecordCase{"PlainRandom", false, false, 1, 0},
                                           RecordCase{"KeyedText", true, true, 17, 3},
                                           RecordCase{"KeyedRandom", true, false, 17, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// The payload matches the openssl tool's AES-256-CTR of the deflated block
// under the key it derives from the key text and the IV text.
TEST_F(ChunkManagerTest, EncryptedPayloadMatchesOpensslTool) {
    const std::string keyText = "vault key text";
    settings.encryptionKey.Set(keyText.c_str());
    unsigned char seed[16];
    for (int i = 0; i < 16; ++i) seed[i] = static_cast<unsigned char>(0xA0 + i);
    // Replaces the random seed with known bytes before the block is added; otherwise the expected
    // ciphertext could not be computed. The copy reads n bytes from a 16-byte array, so n must not
    // exceed 16.
    Manager().Codec().SetSeedSource([&](unsigned char* out, size_t n) { std::memcpy(out, seed, n); });
    const std::string data = TextBlock(20000, 3);
    const std::string record = SingleRecord(data);
    ASSERT_EQ(record.substr(1, 16), std::string(reinterpret_cast<char*>(seed), 16));

    // The seed is not used as the counter directly. Its MD5 is written as 32 hex digits, and the
    // MD5 of that text, not of the raw digest, gives the starting counter.
    const std::string ivText = HexOf(Md5Of(std::string(reinterpret_cast<char*>(seed), 16)).bytes, 16);
    const std::string counter = HexOf(Md5Of(ivText).bytes, 16);
    // With -P the tool prints the derived key and stops without encrypting. The password is the
    // key text followed directly by the IV text, and -nosalt keeps the result the same on each
    // run.
    const auto derived = KDTestProcess::Run(
        {"openssl", "enc", "-aes-256-ctr", "-md", "md5", "-nosalt", "-P", "-pass", "pass:" + keyText + ivText});
    ASSERT_EQ(derived.exitCode, 0) << derived.output;
    const size_t at = derived.output.find("key=");
    ASSERT_NE(at, std::string::npos);
    // The 64 hex digits after "key=" are the 32 bytes of a 256-bit key.
    const std::string key = derived.output.substr(at + 4, 64);
    const std::string in = dir.Path() + "/deflated", out = dir.Path() + "/encrypted";
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before openssl reads it.
    std::ofstream(in, std::ios::binary) << Deflated(data);
    const auto encrypted =
        KDTestProcess::Run({"openssl", "enc", "-aes-256-ctr", "-K", key, "-iv", counter, "-in", in, "-out", out});
    ASSERT_EQ(encrypted.exitCode, 0) << encrypted.output;
    std::ifstream file(out, std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Skips the flag byte and the 16 seed bytes and compares the rest.
    EXPECT_EQ(record.substr(17), expected);

    // Another key text never gives the block back.
    Manager().EnsureDownloadedChunk(1);
    // The manager holds the disk's address, so it goes first. The next Manager() call then works
    // with a disk set up under the new key.
    manager.reset();
    settings.encryptionKey.Set("another key");
    disk.reset();
    // Both outcomes count. Counter mode has no check of its own, so a wrong key yields noise,
    // which either fails to inflate with xInvalidBlockData or comes out as other bytes.
    try {
        const CStr back = Manager().ReadBlockData(1, 0, static_cast<int>(record.size()));
        EXPECT_NE(std::string(back.GetString(), back.GetLength()), data);
    } catch (const KDException& e) {
        EXPECT_EQ(e.code, xInvalidBlockData);
    }
}

// --- closing chunks --------------------------------------------------------

struct FullCase {
    const char* name;
    int64_t size;       // body bytes before the check
    int64_t remaining;  // bytes still to come of the file
    bool closes;
};

class ChunkManagerFullTest : public ChunkManagerTest, public ::testing::WithParamInterface<FullCase> {};

TEST_P(ChunkManagerFullTest, ClosesByTheFiveRules) {
    const FullCase& c = GetParam();
    // Random blocks are stored as they are plus one head byte.
    int64_t left = c.size;
    unsigned seed = 1;
    while (left > 0) {
        // Keeps one byte back for the record's head so that the body ends on the exact size. For
        // 768001 the blocks are 300000, 300000 and 167998 bytes: 300001 + 300001 + 167999 =
        // 768001.
        const int64_t n = std::min<int64_t>(left - 1, 300000);
        Add(RandomBlock(static_cast<size_t>(n), seed++));
        left -= n + 1;
    }
    ASSERT_EQ(left, 0);
    store.SetHook([](const MemoryStorageRequest::Call&) {});
    // Read before the check, because closing the chunk sets the current id to -1 and the object
    // name below still needs the old one.
    const int64_t id = Manager().CurrentChunkID();
    Manager().CheckChunkFull(c.remaining);
    EXPECT_EQ(Manager().CurrentChunkID() == -1, c.closes) << c.name;
    // A chunk the check left open is uploaded here as well, so the object must exist in both
    // outcomes.
    Manager().WaitForUploadCompletion();
    EXPECT_TRUE(store.HasObject(ObjectName(id)));
}

// The limits are tried on both sides. 1048576 + 524288 is exactly 1572864 and the chunk stays
// open; one byte more in the body makes 1572865 and it closes. With 1000 bytes to come the same
// body stays open, as the rest still fits.
INSTANTIATE_TEST_SUITE_P(Cases, ChunkManagerFullTest,
                         ::testing::Values(FullCase{"AtMinimumEndOfFile", 768000, 0, false},
                                           FullCase{"PastMinimumEndOfFile", 768001, 0, true},
                                           FullCase{"TargetWithRoom", 1048576, 1572864 - 1048576, false},
                                           FullCase{"TargetEndOfFile", 1048576, 0, true},
                                           FullCase{"PastTargetRestTooLong", 1048577, 1572864 - 1048576, true},
                                           FullCase{"PastTargetRestFits", 1048577, 1000, false},
                                           FullCase{"NegativeCountsAsMaximum", 1048577, -1, true},
                                           FullCase{"BelowMinimumNegative", 700000, -1, false},
                                           FullCase{"AtMaximum", 1572864, 5, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChunkManagerTest, LargeBlockClosesTheChunkFirst) {
    Add(RandomBlock(999999, 1));  // 1000000 bytes in the body
    const int64_t first = Manager().CurrentChunkID();
    // The text deflates to a small part of its size, so its record would fit in the first chunk.
    // The raw sizes, 1000000 + 600000, would pass 1572864, and the chunk is expected to close
    // before the block goes in.
    Add(TextBlock(600000, 2));
    EXPECT_NE(Manager().CurrentChunkID(), first);
    Manager().WaitForUploadCompletion();
    EXPECT_EQ(store.GetObject(ObjectName(first)).data.size(), 1000000u);
    // The second size is taken from the stored object, since the deflated length depends on zlib.
    EXPECT_EQ(Query("SELECT chunkid, totalsize FROM chunks ORDER BY chunkid;"),
              "1|1000000\n2|" + std::to_string(store.GetObject(ObjectName(2)).data.size()) + "\n");
}

TEST_F(ChunkManagerTest, BlocksOfActiveChunksAreFoundByHash) {
    const std::string a = TextBlock(1000, 1), b = TextBlock(1000, 2);
    Add(a);
    EXPECT_EQ(Manager().FindBlockByHash(Md5Of(a).bytes), 1);
    // Block b was never added, so its hash must miss while a's chunk is still active.
    EXPECT_EQ(Manager().FindBlockByHash(Md5Of(b).bytes), -1);
    Manager().WaitForUploadCompletion();
    EXPECT_EQ(Manager().FindBlockByHash(Md5Of(a).bytes), -1);  // now the database's
    EXPECT_EQ(Manager().ActiveChunkCount(), 0);
}

// --- the upload pool -------------------------------------------------------

TEST_F(ChunkManagerTest, FiveFailedAttemptsThenSuccessCommit) {
    Add(TextBlock(5000, 1));
    Disk();
    std::atomic<int> puts{0};
    store.SetHook([&](const MemoryStorageRequest::Call& call) {
        // fetch_add returns the count before the call, so the values 0 to 4 throw and the sixth
        // PUT, which sees 5, goes through.
        if (call.verb == "PUT" && puts.fetch_add(1) < 5) KD_THROW_MSG(xHTTPBadResult, "503 Service Unavailable");
    });
    Manager().WaitForUploadCompletion();
    EXPECT_TRUE(store.HasObject(ObjectName(1)));
    EXPECT_EQ(Query("SELECT chunkid FROM chunks;"), "1\n");
    EXPECT_EQ(puts.load(), 6);
    // Pauses of 1 to 5 s between the attempts.
    EXPECT_EQ(Manager().GetUploadCounter(), store.GetObject(ObjectName(1)).data.size());
}

TEST_F(ChunkManagerTest, SixFailedAttemptsFailWithoutASeventh) {
    Add(TextBlock(5000, 1));
    Disk();
    store.FailRequest(1, true, 503);
    EXPECT_THROW(Manager().WaitForUploadCompletion(), KDException);
    int puts = 0;
    for (const auto& call : store.Log())
        if (call.verb == "PUT") ++puts;
    // The first attempt and five repeats. One failure fewer, as in the test before, still ends in
    // a commit.
    EXPECT_EQ(puts, 6);
    // The row is written when an upload has succeeded, so a chunk that never got there leaves
    // nothing in the database.
    EXPECT_EQ(Query("SELECT count(*) FROM chunks;"), "0\n");
    // Giving up on a chunk also raises the abort flag, which stops the rest of the backup.
    EXPECT_TRUE(Manager().AbortRequested());
}

TEST_F(ChunkManagerTest, OfflineDuringAnUploadWaitsAndThenCompletes) {
    Add(TextBlock(5000, 1));
    Disk();
    for (int i = 0; i < 3; ++i) script->Queue(HostReply::Fail(xConnectFailed));
    std::atomic<int> puts{0};
    store.SetHook([&](const MemoryStorageRequest::Call& call) {
        // Only the first PUT fails, and with a connection error instead of a bad reply. The count
        // of 2 below shows that waiting to be online again costs no further PUTs.
        if (call.verb == "PUT" && puts.fetch_add(1) == 0) KD_THROW_MSG(xConnectFailed, "network gone");
    });
    Manager().WaitForUploadCompletion();
    EXPECT_EQ(puts.load(), 2);
    EXPECT_EQ(Query("SELECT chunkid FROM chunks;"), "1\n");
    EXPECT_GE(script->CallCount(), 2u);
}

TEST_F(ChunkManagerTest, OnlyTheFirstFailureReachesTheCaller) {
    Disk();
    std::atomic<int> seen{0};
    store.SetHook([&](const MemoryStorageRequest::Call& call) {
        if (call.verb != "PUT") return;
        // The first PUT to arrive gets one error code and later ones another, so the code that
        // reaches the caller tells which failure was kept.
        if (seen.fetch_add(1) == 0) KD_THROW_MSG(xFileTooLarge, "first");
        KD_THROW_MSG(xUnknownEncryptionKey, "second");
    });
    // A single thread uploads the chunks one after the other, so two PUTs cannot fail at the same
    // moment.
    Manager().StartUploadThreads(1);
    Add(RandomBlock(1000000, 1));
    // Two bodies of 1000001 bytes do not fit in one chunk, so this block closes the first and
    // opens a second.
    Add(RandomBlock(1000000, 2));
    try {
        Manager().WaitForUploadCompletion();
        ADD_FAILURE() << "no failure";
    } catch (const KDException& e) {
        EXPECT_EQ(e.code, xFileTooLarge);
    }
    EXPECT_EQ(Manager().ActiveChunkCount(), 0);
}

TEST_F(ChunkManagerTest, SixthQueuedChunkBlocksTheProducerUntilAbort) {
    Disk();
    std::mutex gate;
    // The test's thread holds the gate from the start, so an upload that reaches the hook stays
    // there until the unlock below.
    std::unique_lock<std::mutex> held(gate);
    store.SetHook([&](const MemoryStorageRequest::Call& call) {
        // The guard lives for this one statement: the upload waits for the gate and lets go at
        // once, so it does not hold up the next.
        if (call.verb == "PUT") std::lock_guard<std::mutex> pass(gate);
    });
    Manager().StartUploadThreads(1);
    std::atomic<bool> producerDone{false};
    std::thread producer([&] {
        // Each block fills a chunk of its own, and adding the next one closes it. Chunk 1 is
        // uploading, chunks 2 to 6 fill the queue, and the eighth block has to queue chunk 7,
        // where the producer blocks.
        for (unsigned i = 0; i < 8; ++i) Add(RandomBlock(1000000, i));
        producerDone = true;
    });
    // One chunk uploading, five waiting, the producer holding the seventh.
    EXPECT_TRUE(Eventually([&] { return Manager().QueuedChunkCount() == 5; }));
    EXPECT_EQ(Manager().InProgressChunkCount(), 1);
    EXPECT_FALSE(producerDone.load());
    // The abort must come before the gate opens. The other way round the held PUT could finish and
    // commit its chunk, and the count of 0 below would fail. It also frees the producer from its
    // wait, without which the join would hang.
    Manager().StartAbortUploads();
    held.unlock();
    producer.join();
    // Called after the join, when no other thread can add blocks any more.
    Manager().AbortUploads();
    EXPECT_EQ(Manager().QueuedChunkCount(), 0);
    EXPECT_EQ(Manager().InProgressChunkCount(), 0);
    EXPECT_EQ(Manager().ActiveChunkCount(), 0);
    EXPECT_EQ(Query("SELECT count(*) FROM chunks;"), "0\n");
    Manager().ResetState();
}

TEST_F(ChunkManagerTest, ResetStateWithAnActiveChunkFails) {
    Add(TextBlock(100, 1));
    try {
        Manager().ResetState();
        ADD_FAILURE() << "no failure";
    } catch (const KDException& e) {
        EXPECT_EQ(e.code, xAssertFailed);
        EXPECT_NE(std::string(e.message.GetString()).find("activeChunks.Count() == 0"), std::string::npos);
    }
    // Dropping the active chunk is what allows the second ResetState to pass.
    Manager().AbortUploads();
    Manager().ResetState();
}

// --- reading back ----------------------------------------------------------

TEST_F(ChunkManagerTest, ShortEncryptedRecordFailsItsAssertion) {
    settings.encryptionKey.Set("vault key text");
    Add(TextBlock(5000, 1));
    Manager().WaitForUploadCompletion();
    Manager().EnsureDownloadedChunk(1);
    try {
        // 17 bytes are the flag and the seed with no payload behind them; an encrypted record must
        // be longer than that.
        Manager().ReadBlockData(1, 0, 17);
        ADD_FAILURE() << "no failure";
    } catch (const KDException& e) {
        EXPECT_EQ(e.code, xAssertFailed);
        EXPECT_NE(std::string(e.message.GetString()).find("rOneBlock.Len() > AES_BLOCK_SIZE+1"), std::string::npos);
    }
}

TEST_F(ChunkManagerTest, CorruptPayloadFailsWithItsFirstBytes) {
    Disk();
    // Flag 1 says deflated and not encrypted, and the six bytes after it are no zlib stream. The
    // length is given because of the zero byte inside. The message quotes the first four payload
    // bytes and the length without the flag, 7 - 1 = 6.
    store.PutObject(ObjectName(9), std::string("\x01\xDE\xAD\xBE\xEF\x00\x11", 7));
    Manager().EnsureDownloadedChunk(9);
    try {
        Manager().ReadBlockData(9, 0, 7);
        ADD_FAILURE() << "no failure";
    } catch (const KDException& e) {
        EXPECT_EQ(e.code, xInvalidBlockData);
        EXPECT_NE(std::string(e.message.GetString()).find("0xDEADBEEF and length 6"), std::string::npos)
            << e.message.GetString();
    }
}

TEST_F(ChunkManagerTest, BadRecordsAreRefused) {
    Disk();
    // Flag 4 lies outside the two known bits, 1 and 2. The body has six bytes, so a read of 6 from
    // offset 2 would end at 8.
    store.PutObject(ObjectName(4), std::string("\x04plain", 6));
    Manager().EnsureDownloadedChunk(4);
    EXPECT_THROW(Manager().ReadBlockData(4, 0, 6), KDException);  // unknown flag bit
    EXPECT_THROW(Manager().ReadBlockData(4, 2, 6), KDException);  // past the body
}

TEST_F(ChunkManagerTest, ShortLocalChunkFileFailsWith77) {
    Add(TextBlock(5000, 1));
    Manager().WaitForUploadCompletion();
    Manager().EnsureDownloadedChunk(1);
    // Set up after the chunk is in the cache, so the failing read is the one made by ReadBlockData
    // and not one from the download.
    FaultInjectingFileSystem faults(dir.Path() + "/cache");
    ScopedFileSystemCalls scope(faults);
    faults.FailNth(FileCall::kRead, 1, EIO);
    try {
        Manager().ReadBlockData(1, 0, 10);
        ADD_FAILURE() << "no failure";
    } catch (const KDException& e) {
        EXPECT_EQ(e.code, xFileReadFailed);
    }
}

TEST_F(ChunkManagerTest, DiskFullWhileSavingAChunkLeavesNoFile) {
    Add(TextBlock(5000, 1));
    Manager().WaitForUploadCompletion();
    FaultInjectingFileSystem faults(dir.Path() + "/cache");
    ScopedFileSystemCalls scope(faults);
    // The write stops after ten bytes, so a partial file exists at that point and has to be
    // removed again.
    faults.DiskFullAfter(10);
    try {
        Manager().EnsureDownloadedChunk(1);
        ADD_FAILURE() << "no failure";
    } catch (const KDException& e) {
        EXPECT_EQ(e.code, xFileWriteFailed);
    }
    struct stat info {};
    // A result other than 0 from stat means the path is not there. A half-written file left under
    // this name could later be taken for the whole chunk.
    EXPECT_NE(stat(Manager().GetLocalChunkPath(1).GetString(), &info), 0);
    EXPECT_TRUE(Manager().DownloadedChunks().empty());
}

TEST_F(ChunkManagerTest, CacheKeepsFiftyAndNeverOneUsedSinceTheLastTrim) {
    Disk();
    // The smallest useful record: flag 0, neither deflated nor encrypted, and the payload "x". The
    // length is needed because the string starts with a zero byte.
    for (int64_t id = 1; id <= 65; ++id) store.PutObject(ObjectName(id), std::string("\0x", 2));
    for (int64_t id = 1; id <= 40; ++id) Manager().EnsureDownloadedChunk(id);
    Manager().CleanOldestChunks();  // 40: nothing to trim
    EXPECT_EQ(Manager().DownloadedChunks().size(), 40u);
    for (int64_t id = 41; id <= 60; ++id) Manager().EnsureDownloadedChunk(id);
    Manager().CleanOldestChunks();  // all 60 used since the last trim
    EXPECT_EQ(Manager().DownloadedChunks().size(), 60u);
    EXPECT_STREQ(Manager().ReadBlockData(3, 0, 2).GetString(), "x");  // reading does not make a chunk recent
    for (int64_t id = 61; id <= 65; ++id) Manager().EnsureDownloadedChunk(id);
    // Chunks 61 to 65 are new since the last trim and stay; 1 to 60 may go, oldest first. 65 - 50
    // = 15 are removed, which leaves 16 to 65. Chunk 3 goes too, although it was just read.
    Manager().CleanOldestChunks();
    const auto& kept = Manager().DownloadedChunks();
    ASSERT_EQ(kept.size(), 50u);
    EXPECT_EQ(kept.front(), 16);
    EXPECT_EQ(kept.back(), 65);
    struct stat info {};
    EXPECT_NE(stat(Manager().GetLocalChunkPath(15).GetString(), &info), 0);
    EXPECT_EQ(stat(Manager().GetLocalChunkPath(16).GetString(), &info), 0);
    EXPECT_THROW(Manager().ReadBlockData(3, 0, 2), KDException);  // its file is gone
    Manager().CleanAllDownloadedChunks();
    EXPECT_TRUE(Manager().DownloadedChunks().empty());
    EXPECT_NE(stat(Manager().GetLocalChunkPath(60).GetString(), &info), 0);
}

TEST_F(ChunkManagerTest, DownloadRetriesAndCorrectsTheCounter) {
    Add(RandomBlock(5000, 1));
    Manager().WaitForUploadCompletion();
    // Set after the upload is done, so the cut hits the download: its first attempt breaks off
    // after 100 bytes.
    store.CutBodyShort(1, 100);
    Manager().EnsureDownloadedChunk(1);
    // 5000 random bytes and the flag make 5001. The 100 bytes of the broken attempt are taken off
    // again, otherwise this would be 5101.
    EXPECT_EQ(Manager().GetDownloadCounter(), 5001u);
    EXPECT_EQ(Manager().GetUploadCounter(), 5001u);
    EXPECT_EQ(Manager().GetNewDataCounter(), 5001u);
}

TEST_F(ChunkManagerTest, UploadThreadsAndVaultThreadTogether) {
    Manager().StartUploadThreads(4);
    std::vector<std::string> blocks;
    for (unsigned i = 0; i < 40; ++i) blocks.push_back(RandomBlock(200000, i));
    for (const std::string& block : blocks) {
        const Md5 md5 = Md5Of(block);
        // The seeds differ, so no block is found and all 40 are added. The lookup is there to read
        // the active chunks while the upload threads work on them.
        if (Manager().FindBlockByHash(md5.bytes) == -1) Add(block);
        Manager().CheckChunkFull(-1);
    }
    // Waits for the last chunks first; the threads that upload them are shut down after that.
    Manager().WaitForUploadCompletion();
    Manager().ShutdownUploadThreads();
    EXPECT_EQ(Query("SELECT count(*) FROM blocks;"), "40\n");
    EXPECT_EQ(Manager().ActiveChunkCount(), 0);
}

// --- bad input -------------------------------------------------------------

struct ObjectSizeCase {
    const char* name;
    int change;          // bytes cut from (negative) or added to the stored object
    bool lastReadsBack;  // whether the last block still reads back
};

class ChunkManagerObjectSizeTest : public ChunkManagerTest, public ::testing::WithParamInterface<ObjectSizeCase> {};

// Records are found by their rows only: a body longer than its row leaves
// every block readable, a shorter one fails the block that runs past it.
TEST_P(ChunkManagerObjectSizeTest, ObjectOfAnotherSizeThanItsRow) {
    const ObjectSizeCase& c = GetParam();
    const std::vector<std::string> blocks = {TextBlock(4000, 1), RandomBlock(3000, 2), TextBlock(5000, 3)};
    // The blocks go into one chunk in this order, so ordering the rows by offset lines them up
    // with the list again.
    for (const std::string& block : blocks) Add(block);
    Manager().WaitForUploadCompletion();
    std::string body = store.GetObject(ObjectName(1)).data;
    ASSERT_EQ(Query("SELECT totalsize FROM chunks;"), std::to_string(body.size()) + "\n");
    if (c.change < 0)
        body.resize(body.size() - static_cast<size_t>(-c.change));
    else
        body += RandomBlock(static_cast<size_t>(c.change), 9);
    // Replaces the object after the commit, so the rows still describe the old body. The cut of 10
    // bytes reaches into the last record alone.
    store.PutObject(ObjectName(1), body);
    Manager().EnsureDownloadedChunk(1);
    const std::vector<BlockRow> rows = BlockRows();
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto [offset, length] = rows[i];
        if (i + 1 < blocks.size() || c.lastReadsBack) {
            const CStr back = Manager().ReadBlockData(1, offset, length);
            EXPECT_EQ(std::string(back.GetString(), back.GetLength()), blocks[i]) << i;
            continue;
        }
        try {
            Manager().ReadBlockData(1, offset, length);
            ADD_FAILURE() << "no failure";
        } catch (const KDException& e) {
            EXPECT_EQ(e.code, xAssertFailed);
            EXPECT_NE(std::string(e.message.GetString()).find("data_for_file.Len() == totalBlockLength"),
                      std::string::npos);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChunkManagerObjectSizeTest,
                         ::testing::Values(ObjectSizeCase{"Shorter", -10, false}, ObjectSizeCase{"Longer", 100, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The disk's keys from the key file "0.key" on the store, as a real disk
// reads them, rather than from the settings.
using KeyFileAdvDisk = MemoryFormatDisk<KelvorDiskAdv>;

TEST_F(ChunkManagerTest, KeyFileChangedBetweenBackupAndRestoreNeverGivesTheBlocksBack) {
    settings.encryptionKey.Set("disk password");
    const std::vector<std::string> blocks = {TextBlock(6000, 1), RandomBlock(6000, 2)};
    // Each disk gets a local directory of its own, so the second one cannot pick up a key the
    // first one left there.
    auto before = std::make_unique<KeyFileAdvDisk>(store, dir.Path() + "/keys1/", clock, &onlineCheck);
    before->SetInitialConfiguration(&settings, nullptr, nullptr);
    before->SetBucketPassword("", "disk password", false, nullptr);
    const CStr oldKey = before->GetEncryptionKey();
    ASSERT_FALSE(oldKey.IsEmpty());
    // Built by hand over the test's own disk. Manager() returns it as it is from here on, so Add
    // and the waits use this disk too.
    manager = std::make_unique<ChunkManager>(db, clock, &onlineCheck);
    manager->SetKelvorDisk(before.get());
    manager->SetBackupGUID(kGuid);
    for (const std::string& block : blocks) Add(block);
    Manager().WaitForUploadCompletion();
    manager.reset();

    // Another key file under the same password.
    store.DeleteFile(KeyFileManager::KeyFileName);
    auto after = std::make_unique<KeyFileAdvDisk>(store, dir.Path() + "/keys2/", clock, &onlineCheck);
    after->SetInitialConfiguration(&settings, nullptr, nullptr);
    after->SetBucketPassword("", "disk password", false, nullptr);
    ASSERT_FALSE(after->GetEncryptionKey().IsEmpty());
    // Makes sure the keys really differ; with equal keys the rest of the test would say nothing
    // about a changed key file.
    ASSERT_NE(std::string(after->GetEncryptionKey().GetString()), oldKey.GetString());
    manager = std::make_unique<ChunkManager>(db, clock, &onlineCheck);
    manager->SetKelvorDisk(after.get());
    manager->SetBackupGUID(kGuid);
    Manager().EnsureDownloadedChunk(1);
    const std::vector<BlockRow> rows = BlockRows();
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto [offset, length] = rows[i];
        // The text block was deflated, so noise from the wrong key normally fails to inflate. The
        // random block was stored as it is, so it decrypts to other bytes with nothing to report
        // an error.
        try {
            const CStr back = Manager().ReadBlockData(1, offset, length);
            EXPECT_NE(std::string(back.GetString(), back.GetLength()), blocks[i]) << i;
        } catch (const KDException& e) {
            EXPECT_EQ(e.code, xInvalidBlockData) << i;
        }
    }
    // The manager points to a disk local to this test, which is gone before the fixture's
    // destructor runs, so it cannot be left for that.
    manager.reset();
}

TEST_F(ChunkManagerTest, ConnectionResetMidBodyIsRetriedAndCountedOnce) {
    Add(RandomBlock(200000, 1));
    Disk();
    store.CutBodyShort(1, 70000);  // the first PUT: the connection drops after 70000 bytes
    Manager().WaitForUploadCompletion();
    int puts = 0;
    for (const auto& call : store.Log())
        if (call.verb == "PUT" && call.name == ObjectName(1)) ++puts;
    EXPECT_EQ(puts, 2);
    const std::string stored = store.GetObject(ObjectName(1)).data;
    EXPECT_EQ(stored.size(), 200001u);
    EXPECT_EQ(Query("SELECT chunkid, totalsize FROM chunks;"), "1|200001\n");
    EXPECT_EQ(Query("SELECT count(*) FROM blocks;"), "1\n");
    // The record's 200000 + 1 bytes and not 270001: the 70000 sent before the connection dropped
    // are taken off.
    EXPECT_EQ(Manager().GetUploadCounter(), 200001u);
}

// Every request takes 60 s of the clock: the uploads wait them out, with no
// retry and no time limit of their own; an abort during one ends it.
TEST_F(ChunkManagerTest, StoreTakingSixtySecondsPerRequest) {
    Disk();
    std::atomic<int> puts{0};
    store.SetHook([&](const MemoryStorageRequest::Call& call) {
        if (call.verb != "PUT") return;
        puts.fetch_add(1);
        // Moves the test's clock forward instead of waiting, so the three requests cost no real
        // time.
        clock->AdvanceMs(60000);
    });
    const int64_t start = clock->MonotonicMs();
    // No two of these blocks fit in one chunk, so there are three chunks and three PUTs.
    for (unsigned i = 0; i < 3; ++i) Add(RandomBlock(1000000, i));
    Manager().WaitForUploadCompletion();
    EXPECT_EQ(puts.load(), 3);
    // 3 x 60000 ms. More is allowed, as other steps may move the clock as well.
    EXPECT_GE(clock->MonotonicMs() - start, 180000);
    EXPECT_EQ(Query("SELECT chunkid FROM chunks ORDER BY chunkid;"), "1\n2\n3\n");
}

TEST_F(ChunkManagerTest, AbortDuringASixtySecondRequestEndsTheUpload) {
    Disk();
    std::atomic<int> puts{0};
    store.SetHook([&](const MemoryStorageRequest::Call& call) {
        if (call.verb != "PUT") return;
        puts.fetch_add(1);
        clock->AdvanceMs(60000);
        // Called from inside the PUT. The hook then returns normally, so it is the raised flag,
        // not an error from the store, that ends the upload.
        manager->StartAbortUploads();  // the user cancels while the request is under way
    });
    Add(RandomBlock(5000, 1));
    try {
        Manager().WaitForUploadCompletion();
        ADD_FAILURE() << "no failure";
    } catch (const KDException& e) {
        EXPECT_EQ(e.code, xOperationAborted);
    }
    EXPECT_EQ(puts.load(), 1);
    EXPECT_EQ(Query("SELECT count(*) FROM chunks;"), "0\n");
    EXPECT_FALSE(store.HasObject(ObjectName(1)));
    EXPECT_EQ(Manager().GetUploadCounter(), 0u);
}

// The retry pause runs out, then the user cancels before the next attempt.
class CancelAfterPause : public KDFakeClock {
public:
    CancelAfterPause() : KDFakeClock(SleepMode::Advance) {}
    // Empty until a test sets it, so earlier pauses pass unchanged.
    std::function<void()> afterSleep;

protected:
    bool Sleep(int64_t ms, const std::function<bool()>& stopRequested) override {
        // The result is taken before the callback runs. The caller is told how the pause itself
        // ended, although the abort has been raised in the meantime.
        const bool slept = KDFakeClock::Sleep(ms, stopRequested);
        if (afterSleep) afterSleep();
        return slept;
    }
};

TEST_F(ChunkManagerTest, CancelJustAfterARetryPauseTakesTheFailedAttemptsBytesOffOnce) {
    for (const bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        Disk();
        auto pausing = std::make_shared<CancelAfterPause>();
        // Replaces the fixture's clock with the pausing one. A new manager for each round also
        // starts its counters and abort flags afresh.
        manager = std::make_unique<ChunkManager>(db, pausing, &onlineCheck);
        manager->SetKelvorDisk(&Disk());
        manager->SetBackupGUID(kGuid);
        if (upload) {
            pausing->afterSleep = [this] { manager->StartAbortUploads(); };
            store.CutBodyShort(1, 70000);  // the first PUT drops after 70000 bytes
            Add(RandomBlock(200000, 1));
            EXPECT_THROW(Manager().WaitForUploadCompletion(), KDException);
            // 70000 bytes were counted and 70000 taken off. If both the retry and the cancel took
            // them off, the counter would not end at 0.
            EXPECT_EQ(Manager().GetUploadCounter(), 0u);
            EXPECT_EQ(Query("SELECT count(*) FROM chunks;"), "0\n");
        } else {
            Add(RandomBlock(200000, 1));
            Manager().WaitForUploadCompletion();
            // Set after the upload has finished, so the cancel comes in the pause between two
            // download attempts.
            pausing->afterSleep = [this] { manager->StartAbortDownloads(); };
            store.CutBodyShort(1, 70000);  // the first GET drops after 70000 bytes
            EXPECT_THROW(Manager().EnsureDownloadedChunk(1), KDException);
            EXPECT_EQ(Manager().GetDownloadCounter(), 0u);
        }
        manager.reset();
    }
}

}  // namespace
