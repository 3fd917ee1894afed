// The start-update answer and the block table built from it.
#include <gtest/gtest.h>

#include <string>

#include "foundation/KXMLDoc.h"
#include "network/UpdateHashData.h"
#include "tests/support/shared/DeltaTestSupport.h"

namespace {

using namespace delta_test;

// Checks how a start-update answer becomes a table of block hashes that can be searched by weak
// checksum. The answer is a four-byte big-endian length, an XML part with the sizes, and one
// binary record per block; Stored makes such answers from known content and Parse hands them to
// the table. Good answers are checked by index, by following equal checksums and by verifying real
// bytes; damaged ones must be refused and leave no blocks.
bool Parse(UpdateHashData& table, const std::string& answer) {
    return table.FromStartUpdateAnswer(answer.data(), int64_t(answer.size()));
}

// Throws if the text to replace is absent, so a row that no longer fits the XML cannot pass
// unnoticed with an unchanged answer.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("no " + from);
    return text.replace(at, from.size(), to);
}

// 64 * 3 + 20 = 212 bytes make four blocks of at most 64, the last one 20 long. The damaged
// answers below search the XML for these numbers.
Stored ThreeAndAHalfBlocks() {
    Stored stored;
    stored.content = RandomBytes(64 * 3 + 20, 3);
    return stored;
}

TEST(UpdateHashDataTest, ReadsValuesAndBuildsTable) {
    const Stored stored = ThreeAndAHalfBlocks();
    UpdateHashData table;
    ASSERT_TRUE(Parse(table, Answer(stored)));
    EXPECT_EQ(table.GetFileSize(), int64_t(stored.content.size()));
    EXPECT_EQ(table.GetBlockSize(), 64);
    EXPECT_EQ(table.GetNumBlocks(), 4);
    EXPECT_EQ(table.GetHashSize(), 16);
    EXPECT_EQ(table.GetHashSeed(), stored.seed);
    EXPECT_STREQ(table.GetUpdateKey().GetString(), "uk-42");
    EXPECT_STREQ(table.GetCryptData().cryptType.GetString(), "aes");
    EXPECT_STREQ(table.GetCryptData().cryptSalt.GetString(), "c2FsdA==");

    for (int i = 0; i < 4; ++i) {
        _BlockHash* entry = table.GetBlockByIndex(i);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(table.GetBlockIndex(entry), i);
        const int length = i == 3 ? 20 : 64;
        EXPECT_EQ(table.GetBlockLength(entry), length);
        const char* block = stored.content.data() + i * 64;
        const uint32_t weak = ReferenceWeak(block, size_t(length));
        EXPECT_TRUE(table.CheckChecksumMatch(entry, weak));
        // Null asks for the first match. The entry is its own first match only while the four
        // blocks have different weak checksums.
        EXPECT_EQ(table.GetChecksumMatch(weak, nullptr), entry);
        EXPECT_TRUE(table.VerifyChecksumMatch(entry, block, length));
        // The bytes are right but one is left out, so the length has to count in the comparison.
        EXPECT_FALSE(table.VerifyChecksumMatch(entry, block, length - 1));
    }
    // Valid indexes run from 0 to 3; the neighbours on both sides give null.
    EXPECT_EQ(table.GetBlockByIndex(-1), nullptr);
    EXPECT_EQ(table.GetBlockByIndex(4), nullptr);
}

TEST(UpdateHashDataTest, ChainsHoldEqualChecksumsInBlockOrder) {
    // Blocks 0, 2 and 3 have the same content, so the same weak checksum.
    Stored stored;
    const std::string a = RandomBytes(64, 1);
    stored.content = a + RandomBytes(64, 2) + a + a;
    UpdateHashData table;
    ASSERT_TRUE(Parse(table, Answer(stored)));
    const uint32_t weak = ReferenceWeak(a.data(), a.size());
    // Null starts the search and a previous match continues it behind that entry, so the calls
    // give blocks 0, 2, 3 and then null. Block 1 has other content and is passed over.
    _BlockHash* first = table.GetChecksumMatch(weak, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(table.GetBlockIndex(first), 0);
    _BlockHash* second = table.GetChecksumMatch(weak, first);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(table.GetBlockIndex(second), 2);
    EXPECT_EQ(table.GetBlockIndex(table.GetChecksumMatch(weak, second)), 3);
    EXPECT_EQ(table.GetChecksumMatch(weak, table.GetBlockByIndex(3)), nullptr);
    EXPECT_EQ(table.GetChecksumMatch(weak + 1, nullptr), nullptr);
}

TEST(UpdateHashDataTest, ShortStrongHashAndSurplusBytes) {
    Stored stored = ThreeAndAHalfBlocks();
    // A record is the strong hash plus 4 bytes, 20 at hash size 16 and 10 here, so 9 surplus bytes
    // cannot make another one.
    stored.hashSize = 6;
    UpdateHashData table;
    ASSERT_TRUE(Parse(table, Answer(stored.Xml(), stored.Records() + std::string(9, 'x'))))
        << "surplus bytes shorter than one record are ignored";
    EXPECT_TRUE(table.VerifyChecksumMatch(table.GetBlockByIndex(1), stored.content.data() + 64, 64));
}

TEST(UpdateHashDataTest, EmptyObject) {
    Stored stored;
    UpdateHashData table;
    ASSERT_TRUE(Parse(table, Answer(stored)));
    EXPECT_EQ(table.GetNumBlocks(), 0);
    // 0 is also the weak checksum of no bytes at all, and the table without entries must still
    // answer null.
    EXPECT_EQ(table.GetChecksumMatch(0, nullptr), nullptr);
}

TEST(UpdateHashDataTest, MissingSeedStartsFromZero) {
    Stored stored = ThreeAndAHalfBlocks();
    stored.seed = 0;
    // The records are made with seed 0 and then the element is dropped, so the block verifies only
    // if a missing seed is taken as 0.
    const std::string xml = Replace(stored.Xml(), "<hashseed>0</hashseed>", "");
    UpdateHashData table;
    ASSERT_TRUE(Parse(table, Answer(xml, stored.Records())));
    EXPECT_TRUE(table.VerifyChecksumMatch(table.GetBlockByIndex(0), stored.content.data(), 64));
}

TEST(UpdateHashDataTest, UnusableAnswersGiveFalse) {
    const Stored stored = ThreeAndAHalfBlocks();
    const std::string xml = stored.Xml();
    const std::string records = stored.Records();
    const std::string good = Answer(stored);
    // Changes one piece of the XML and keeps the records, so that the two parts may contradict
    // each other.
    auto withXml = [&](const std::string& from, const std::string& to) {
        return Answer(Replace(xml, from, to), records);
    };
    struct Case {
        const char* what;
        std::string answer;
    };
    // The block count must equal the file size divided by the block size, rounded up: 300 bytes at
    // 64 need 5 blocks, not 4. 4294967360 is 2^32 + 64 and would look like a good 64 if cut to 32
    // bits. A block size of 1073741824 goes with a count of 1 and one record, so those numbers
    // agree and only the limit can refuse it. A file size of 2^63 - 1 leaves no room for adding to
    // it when rounding up.
    const Case cases[] = {
        {"shorter than the header", good.substr(0, 3)},
        {"length field 0", BigEndian32(0) + xml},
        {"length field 4: no XML", BigEndian32(4) + xml},
        {"length larger than the answer", BigEndian32(uint32_t(good.size() + 1)) + good.substr(4)},
        {"length far beyond the answer", BigEndian32(0xfffffff0u) + good.substr(4)},
        {"XML does not parse", Answer("<updateinfo><filesize>1</updateinfo>", records)},
        {"another root", withXml("updateinfo>", "resumeinfo>")},
        {"block count above the records", withXml("<numblocks>4<", "<numblocks>5<")},
        {"block count below the records",
         Answer(Replace(xml, "<numblocks>4<", "<numblocks>3<"), records.substr(0, 3 * 20))},
        {"records cut", Answer(xml, records.substr(0, records.size() - 1))},
        {"hash size 0", withXml("<hashsize>16<", "<hashsize>0<")},
        {"hash size 17", withXml("<hashsize>16<", "<hashsize>17<")},
        {"hash size -4", withXml("<hashsize>16<", "<hashsize>-4<")},
        {"block size 0", withXml("<blocksize>64<", "<blocksize>0<")},
        {"block size negative", withXml("<blocksize>64<", "<blocksize>-64<")},
        {"block size beyond int32", withXml("<blocksize>64<", "<blocksize>4294967360<")},
        {"block size above the limit",
         Answer(Replace(Replace(xml, "<blocksize>64<", "<blocksize>1073741824<"), "<numblocks>4<", "<numblocks>1<"),
                records.substr(0, 20))},
        {"block count negative", withXml("<numblocks>4<", "<numblocks>-1<")},
        {"block count not the file's", withXml("<filesize>212<", "<filesize>300<")},
        {"file size at the 64-bit limit", withXml("<filesize>212<", "<filesize>9223372036854775807<")},
        {"file size beyond 64 bits", withXml("<filesize>212<", "<filesize>9223372036854775808<")},
        {"file size missing", withXml("<filesize>212</filesize>", "")},
        {"block size missing", withXml("<blocksize>64</blocksize>", "<blocksize></blocksize>")},
        {"block count missing", withXml("<numblocks>4</numblocks>", "")},
        {"hash size missing", withXml("<hashsize>16</hashsize>", "")},
        {"size not a number", withXml("<filesize>212<", "<filesize>2x12<")},
        {"seed beyond 32 bits", withXml("<hashseed>", "<hashseed>1")},
    };
    for (const Case& c : cases) {
        UpdateHashData table;
        EXPECT_FALSE(Parse(table, c.answer)) << c.what;
        EXPECT_EQ(table.GetBlockByIndex(0), nullptr) << c.what;
    }
    // The answer the rows are derived from still passes, so they are not refused for a fault they
    // share.
    UpdateHashData table;
    EXPECT_TRUE(Parse(table, good));
}

TEST(UpdateHashDataTest, UpdateFromServerXMLWithoutDocument) {
    UpdateHashData table;
    CStr records;
    EXPECT_FALSE(table.UpdateFromServerXML(nullptr, records));
    KXMLDoc empty;
    EXPECT_FALSE(table.UpdateFromServerXML(&empty, records));
}

}  // namespace
