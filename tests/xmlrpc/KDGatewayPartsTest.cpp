// Gateway messages: building, cutting into parts, reading the stream back,
// packet numbering, reassembly and inflating.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/KelvorCompression.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/DebugLogFixture.h"
#include "xmlrpc/KDGatewayParts.h"

namespace {

// A copy of what the tests compare; the message itself goes back to the receiver before the
// callback ends.
struct Seen {
    uint32_t id;
    uint8_t protocol;
    uint16_t type;
    std::string contents;
    KDGatewayAddress address;
};

// All bytes alike, so a single number tells two senders apart.
KDGatewayAddress Address(uint8_t fill) {
    KDGatewayAddress a;
    for (auto& b : a.bytes) b = fill;
    return a;
}

// The wire form of one part: header fields as given, then the contents.
std::string Part(uint8_t packet, uint32_t id, const std::string& contents, uint32_t total = UINT32_MAX,
                 uint8_t protocol = kgpXmlRpc, KDGatewayAddress address = Address(7)) {
    KDGatewayMessage m;
    m.header.magic = GatewayMagic;
    m.header.headerLength = GatewayHeaderLength;
    // The field has 16 bits, so contents must stay within 65535 bytes; longer messages are fed as
    // several parts.
    m.header.partLength = static_cast<uint16_t>(contents.size());
    // UINT32_MAX stands for "this part is the whole message". Part(0, 9, "AB", 4) instead
    // announces 4 bytes and brings 2, which leaves the message open until another part with the
    // same id and sender arrives.
    m.header.composedLength = total == UINT32_MAX ? static_cast<uint32_t>(contents.size()) : total;
    m.header.address = address;
    m.header.packetNumber = packet;
    m.header.protocol = protocol;
    m.header.type = kgmResponse;
    m.header.messageId = id;
    // The swap must follow the last header assignment, because the bytes are copied out as they
    // lie in memory. m.contents stays empty; the contents are appended by hand.
    SwapGatewayHeaderByteOrder(m);
    return std::string(reinterpret_cast<const char*>(&m.header), GatewayHeaderLength) + contents;
}

// Takes the length from Len(), so null bytes inside the contents survive.
std::string Text(const CStr& s) { return std::string(s.GetString(), s.Len()); }

// Feeds raw bytes to a receiver and keeps each finished message in seen, in order of completion.
// Whatever the receiver reports goes to the hooks of the base fixture, where Logged looks for it.
// Tests that start packet numbers over within one test must call Restart and clear seen
// themselves.
class GatewayStream : public DebugLogTest {
protected:
    void SetUp() override {
        DebugLogTest::SetUp();
        // Set after the base's own set-up, so that this level is the one in force during the test.
        kelvorDebugLevel = 3;
    }
    void Feed(const std::string& bytes) { receiver.Feed(bytes.data(), bytes.size()); }
    std::vector<uint32_t> Ids() const {
        std::vector<uint32_t> ids;
        for (const auto& s : seen) ids.push_back(s.id);
        return ids;
    }
    // A debug line or exception report holding text.
    bool Logged(const std::string& text) {
        // Held over both searches, since the hooks may be called from another thread while the
        // lists are read.
        std::lock_guard<std::mutex> guard(hooks->mutex);
        for (const auto& line : hooks->lines)
            if (line.find(text) != std::string::npos) return true;
        for (const auto& event : hooks->events)
            if (event.text.find(text) != std::string::npos) return true;
        return false;
    }

    // Declared before receiver, so it is ready before the callback can run and is destroyed after
    // it.
    std::vector<Seen> seen;
    // The callback owns the message. It copies the fields first, because Recycle takes the pointer
    // away, and it calls back into the receiver while Feed is still running.
    KDGatewayReceiver receiver{[this](std::unique_ptr<KDGatewayMessage> m) {
        seen.push_back({m->header.messageId, m->header.protocol, m->header.type, Text(m->contents), m->header.address});
        receiver.Recycle(std::move(m));
    }};
};

// Pins the 36-byte header byte by byte: the 16 address bytes start at offset 12, then come the
// packet number at 28, protocol at 29, type at 30 and message id at 32. The id 0x01020304 has four
// different bytes, so a wrong byte order cannot pass unnoticed.
TEST(GatewayMessage, HeaderIsBigEndianWithFieldsInPlace) {
    auto m = KDGatewayMessage::CreateMessage(Address(9), kgpVerification, kgmSignRequest, "abc");
    m->header.messageId = 0x01020304;
    m->header.packetNumber = 0x55;
    SwapGatewayHeaderByteOrder(*m);
    ASSERT_TRUE(m->networkOrder);
    const auto* b = reinterpret_cast<const uint8_t*>(&m->header);
    const std::vector<uint8_t> start(b, b + 12);
    // The length of "abc", 3, fills the last four bytes. The two before them are the part length,
    // still 0 because the message has not been cut into parts.
    EXPECT_EQ(start, (std::vector<uint8_t>{0xBE, 0xEF, 0, 0, 0, 36, 0, 0, 0, 0, 0, 3}));
    EXPECT_EQ(b[12], 9);
    EXPECT_EQ(b[28], 0x55);
    EXPECT_EQ(b[29], 3);
    EXPECT_EQ(b[30], 0);
    EXPECT_EQ(b[31], 8);
    EXPECT_EQ((std::vector<uint8_t>(b + 32, b + 36)), (std::vector<uint8_t>{1, 2, 3, 4}));
    // A second swap brings the header back to host order; networkOrder tells which of the two
    // states it is in.
    SwapGatewayHeaderByteOrder(*m);
    EXPECT_FALSE(m->networkOrder);
    EXPECT_EQ(m->header.messageId, 0x01020304u);
}

TEST(GatewayMessage, DocumentsFrom513BytesTravelCompressed) {
    const std::string small(512, 'x'), large(513, 'x');
    auto a = KDGatewayMessage::CreateMessage(Address(1), kgpXmlRpc, kgmRequest, CStr(small.c_str()));
    EXPECT_EQ(a->header.protocol, kgpXmlRpc);
    EXPECT_EQ(Text(a->contents), small);
    EXPECT_EQ(a->header.composedLength, 512u);
    auto b = KDGatewayMessage::CreateMessage(Address(1), kgpXmlRpc, kgmRequest, CStr(large.c_str()));
    EXPECT_EQ(b->header.protocol, kgpXmlRpcCompressed);
    // The composed length counts the compressed bytes that travel, not the 513 of the document.
    EXPECT_EQ(b->header.composedLength, b->contents.Len());
    EXPECT_EQ(Text(InflateCStr(b->contents)), large);
    // Only XML-RPC documents are compressed.
    auto c = KDGatewayMessage::CreateMessage(Address(1), kgpChannelControl, kgmRequest, CStr(large.c_str()));
    EXPECT_EQ(c->header.protocol, kgpChannelControl);
}

TEST(GatewayMessage, AddressHexRoundTripAndPostmaster) {
    KDGatewayAddress a;
    EXPECT_TRUE(KDGatewayAddressOfPostmaster().IsZero());
    // Upper-case digits are accepted, but ToHex writes lower case, so the round trip keeps the
    // value and not the spelling.
    ASSERT_TRUE(a.FromHex("00112233445566778899AABBCCDDEEFF"));
    EXPECT_EQ(std::string(a.ToHex().GetString()), "00112233445566778899aabbccddeeff");
    // In turn: empty, too short, 32 characters with a "g" among them, and two digits too many.
    for (const char* bad : {"", "0011", "00112233445566778899aabbccddeefg", "00112233445566778899aabbccddeeff00"})
        EXPECT_FALSE(a.FromHex(bad)) << bad;
}

TEST(GatewayParts, LargeContentsAreCutInto65535ByteParts) {
    std::string contents(150000, 0);
    // 65535 leaves 15 when divided by 26, so the three parts begin with "a", "p" and "e", and
    // swapped parts would show in the joined text. There are no null bytes, since CStr is built
    // from c_str() below.
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>('a' + i % 26);
    // The verification protocol keeps the contents uncompressed, so the part lengths can be
    // foretold.
    auto m = KDGatewayMessage::CreateMessage(Address(3), kgpVerification, kgmSignature, CStr(contents.c_str()));
    m->header.messageId = 77;
    // The counter is raised before each part: 254 gives 255, then wraps to 0 and 1, and the last
    // number used remains in it.
    uint8_t counter = 254;
    std::vector<std::string> bodies;
    SendGatewayParts(*m, counter, [&](const CStr& body) { bodies.push_back(Text(body)); });
    ASSERT_EQ(bodies.size(), 3u);
    std::string joined;
    // 2 * 65535 + 18930 = 150000.
    const unsigned lengths[] = {65535, 65535, 18930};
    const uint8_t packets[] = {255, 0, 1};
    for (size_t i = 0; i < 3; ++i) {
        KDGatewayMessage part;
        std::memcpy(&part.header, bodies[i].data(), GatewayHeaderLength);
        // The copied bytes carry no order flag, so it is set by hand to make the swap go back to
        // host order.
        part.networkOrder = true;
        SwapGatewayHeaderByteOrder(part);
        EXPECT_EQ(bodies[i].size(), GatewayHeaderLength + lengths[i]);
        EXPECT_EQ(part.header.partLength, lengths[i]);
        EXPECT_EQ(part.header.composedLength, 150000u);
        EXPECT_EQ(part.header.packetNumber, packets[i]);
        EXPECT_EQ(part.header.messageId, 77u);
        joined += bodies[i].substr(GatewayHeaderLength);
    }
    EXPECT_EQ(joined, contents);
    EXPECT_EQ(counter, 1);
    // The message itself is left in host order.
    EXPECT_FALSE(m->networkOrder);
}

TEST(GatewayParts, EmptyContentsSendNothingAndMismatchedLengthFails) {
    auto m = KDGatewayMessage::CreateMessage(Address(3), kgpXmlRpc, kgmRequest, "");
    uint8_t counter = 0;
    int sent = 0;
    // With nothing to send, no packet number is used up either, so the receiver sees no gap.
    SendGatewayParts(*m, counter, [&](const CStr&) { ++sent; });
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(counter, 0);
    // A total of 5 over empty contents breaks the sender's precondition, which is reported as an
    // exception.
    m->header.composedLength = 5;
    auto e = CaughtException([&] { SendGatewayParts(*m, counter, [&](const CStr&) { ++sent; }); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, xAssertFailed);
    EXPECT_STREQ(e->message, "msg->composedLength == msg->contents.Len()");
}

TEST_F(GatewayStream, EverySplitAndRandomPiecesGiveTheSameParts) {
    // Covers blanks before and between parts, a part without contents, one longer than its header,
    // and contents starting with a null byte. The stream has 456 bytes.
    const std::string stream = std::string(3, ' ') + Part(0, 1, "first") + "  " + Part(1, 2, "") +
                               Part(2, 3, std::string(300, 'q')) + Part(3, 4, std::string(1, '\0') + "z");
    const std::vector<uint32_t> want{1, 2, 3, 4};
    // Both ends are included, so an empty first or second piece is tried as well; that makes 457
    // cuts.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        seen.clear();
        // Each round starts again at packet 0. Without a restart the receiver would still expect 4
        // and refuse these parts as old.
        receiver.Restart();
        Feed(stream.substr(0, cut));
        Feed(stream.substr(cut));
        ASSERT_EQ(Ids(), want) << "cut at " << cut;
        EXPECT_EQ(seen[0].contents, "first");
        EXPECT_EQ(seen[2].contents, std::string(300, 'q'));
        EXPECT_EQ(seen[3].contents, std::string(1, '\0') + "z");
    }
    // The fixed seed makes a failing round repeatable.
    std::mt19937 random(18);
    for (int round = 0; round < 200; ++round) {
        seen.clear();
        receiver.Restart();
        for (size_t at = 0; at < stream.size();) {
            const size_t n = std::uniform_int_distribution<size_t>(1, 40)(random);
            Feed(stream.substr(at, n));
            // n may reach past the end: substr then gives what is left and the loop stops.
            at += n;
        }
        ASSERT_EQ(Ids(), want) << "round " << round;
    }
    // Blanks between parts are padding, not damage, so they must not set off a resync.
    EXPECT_FALSE(Logged("corruption"));
}

TEST_F(GatewayStream, LeadingBlanksAndTwoPartsInOnePiece) {
    // The run of blanks is far longer than a header, so skipping it cannot depend on finding a
    // part within the first 36 bytes.
    Feed(std::string(200, ' ') + Part(0, 10, "a") + Part(1, 11, "b"));
    EXPECT_EQ(Ids(), (std::vector<uint32_t>{10, 11}));
    EXPECT_EQ(seen[0].address, Address(7));
    EXPECT_EQ(seen[1].contents, "b");
}

TEST_F(GatewayStream, BadMagicResyncsAtTheNextPart) {
    // Bad bytes stand both at the start and between two parts. Each time the receiver looks for
    // the next magic within the same piece, so both parts arrive and nothing is reported as
    // dropped.
    Feed("garbage!" + Part(0, 1, "kept") + "xy" + Part(1, 2, "also kept"));
    EXPECT_EQ(Ids(), (std::vector<uint32_t>{1, 2}));
    EXPECT_TRUE(Logged("Gateway corruption detected, stream resync successful"));
    EXPECT_FALSE(Logged("data dropped"));
}

TEST_F(GatewayStream, BadMagicWithoutAnotherPartDropsThePiece) {
    // Sixty wrong bytes are more than one header, and the start of a magic behind them is not
    // enough to resync on, so no part comes out.
    Feed(std::string(60, 'g') + "\xBE\xEF\x00");
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(Logged("Gateway corruption detected, data dropped"));
    // The next piece starts afresh.
    Feed(Part(0, 5, "after"));
    EXPECT_EQ(Ids(), std::vector<uint32_t>{5});
}

TEST_F(GatewayStream, PacketNumbersAreSerialNumbers) {
    // The jump from 1 to 5 is accepted as a gap and moves the expected number to 6. 3 then lies
    // behind it (3 - 6 is 253 modulo 256, that is -3) and is refused.
    for (uint8_t n : {0, 1, 5, 3}) Feed(Part(n, n, "p"));
    EXPECT_EQ(Ids(), (std::vector<uint32_t>{0, 1, 5}));
    EXPECT_TRUE(Logged("Rejected gateway message: packetNumber=3 != expected=6"));
    seen.clear();
    receiver.Restart();
    // A forward gap across the wrap is still forward.
    for (uint8_t n : {250, 2, 3}) Feed(Part(n, n, "p"));
    // After 250 the receiver expects 251, and 2 - 251 is 7 modulo 256: a step forward.
    EXPECT_EQ(Ids(), (std::vector<uint32_t>{250, 2, 3}));
}

TEST_F(GatewayStream, PartsJoinByIdAndSender) {
    // Two messages with one id from two senders interleave without mixing.
    Feed(Part(0, 9, "AB", 4, kgpXmlRpc, Address(1)));
    Feed(Part(1, 9, "ab", 4, kgpXmlRpc, Address(2)));
    Feed(Part(2, 9, "cd", 4, kgpXmlRpc, Address(2)));
    Feed(Part(3, 9, "CD", 4, kgpXmlRpc, Address(1)));
    // The second sender's message is complete first, so it is delivered first, although the other
    // one was begun earlier.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].contents, "abcd");
    EXPECT_EQ(seen[0].address, Address(2));
    EXPECT_EQ(seen[1].contents, "ABCD");
    EXPECT_EQ(receiver.PartialCount(), 0u);
}

TEST_F(GatewayStream, A34thPartialDropsTheOldest) {
    uint8_t packet = 0;
    // Each part brings 1 byte of 2, so all 33 messages stay open.
    for (uint32_t id = 1; id <= 33; ++id) Feed(Part(packet++, id, "x", 2));
    EXPECT_EQ(receiver.PartialCount(), 33u);
    Feed(Part(packet++, 34, "x", 2));
    EXPECT_EQ(receiver.PartialCount(), 33u);
    // Message 2 is still held; message 1 is gone, so its second part starts a new partial.
    Feed(Part(packet++, 2, "y", 2));
    Feed(Part(packet++, 1, "y", 2));
    Feed(Part(packet++, 34, "y", 2));
    // Completing message 2 left 32 partials, so the new one for message 1 fits without pushing out
    // another, and message 34 can still be finished.
    EXPECT_EQ(Ids(), (std::vector<uint32_t>{2, 34}));
}

TEST_F(GatewayStream, BadLengthsAndDuplicateIdsAreDroppedQuietly) {
    Feed(Part(0, 1, "toolong", 3));                     // part above its total
    // 3 + 3 bytes exceed the announced 4. The partial already held is thrown away too, which is
    // why the count below is 0.
    Feed(Part(1, 2, "abc", 4) + Part(2, 2, "def", 4));  // more than the total under one id
    Feed(Part(3, 3, "x", GatewayMaxMessageLength + 1));
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(receiver.PartialCount(), 0u);
    // The refused parts still had packet numbers in order, so the stream goes on with 4.
    Feed(Part(4, 4, "fine"));
    EXPECT_EQ(Ids(), std::vector<uint32_t>{4});
}

TEST_F(GatewayStream, CompressedMessagesAreInflatedOrDropped) {
    const std::string document(5000, 'd');
    const std::string packed = Text(DeflateCStr(CStr(document.c_str())));
    // Cut in two parts, as a sender would for a larger document.
    const size_t half = packed.size() / 2;
    // Both parts announce the compressed size as their total. Inflating has to wait until the
    // halves are joined, as neither is a full zlib stream.
    Feed(Part(0, 1, packed.substr(0, half), packed.size(), kgpXmlRpcCompressed) +
         Part(1, 1, packed.substr(half), packed.size(), kgpXmlRpcCompressed));
    ASSERT_EQ(seen.size(), 1u);
    // The message is handed on as plain XML-RPC, so its consumer need not know that it travelled
    // compressed.
    EXPECT_EQ(seen[0].protocol, kgpXmlRpc);
    EXPECT_EQ(seen[0].contents, document);

    // The lengths are in order, so this message passes reassembly and fails at inflating.
    Feed(Part(2, 2, "not zlib at all", UINT32_MAX, kgpXmlRpcCompressed));
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_TRUE(Logged("Error decompressing gateway message."));
}

// A zlib stream of count zero bytes, made without holding them all.
std::string DeflatedZeros(size_t count) {
    // The zeroed struct leaves the allocator fields null, which makes zlib use its default ones.
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, Z_DEFAULT_COMPRESSION), Z_OK);
    std::vector<unsigned char> zeros(1 << 20, 0), out(1 << 16);
    std::string packed;
    // Each turn feeds up to one MiB from the same buffer, and the last one asks zlib to finish:
    // 2.5 MiB takes three turns. A count of 0 finishes in the first turn with no input.
    for (size_t left = count;;) {
        const size_t n = std::min(left, zeros.size());
        z.next_in = zeros.data();
        z.avail_in = static_cast<uInt>(n);
        left -= n;
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int ret;
        // A full output buffer means that zlib may hold more, so deflate is called again until it
        // leaves room.
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            ret = deflate(&z, flush);
            packed.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
        } while (z.avail_out == 0);
        if (ret == Z_STREAM_END) break;
    }
    deflateEnd(&z);
    return packed;
}

TEST_F(GatewayStream, ADeflateBombIsDropped) {
    // Inflates one MiB past the cap from about 65 KiB: one message in two parts.
    const std::string bomb = DeflatedZeros(GatewayMaxMessageLength + (1 << 20));
    // The test feeds at most two parts, so a larger stream would never be complete and the message
    // would be missing for the wrong reason.
    ASSERT_LT(bomb.size(), 2u * GatewayMaxPartLength);
    const size_t first = std::min<size_t>(bomb.size(), GatewayMaxPartLength);
    // The announced total is the small compressed size, so the length check lets it through and
    // the limit has to take effect while inflating.
    Feed(Part(0, 1, bomb.substr(0, first), bomb.size(), kgpXmlRpcCompressed));
    if (first < bomb.size()) Feed(Part(1, 1, bomb.substr(first), bomb.size(), kgpXmlRpcCompressed));
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(Logged("Error decompressing gateway message."));
}

TEST_F(GatewayStream, SentPartsReadBackAsTheMessage) {
    std::string contents(150000, 0);
    std::mt19937 random(3);
    // Random letters need about 4.7 bits each, so 150000 of them stay above 88000 bytes when
    // compressed and still take more than one part. A repeating pattern would shrink into one.
    for (auto& c : contents) c = static_cast<char>('A' + random() % 26);
    auto m = KDGatewayMessage::CreateMessage(Address(4), kgpXmlRpc, kgmResponse, CStr(contents.c_str()));
    m->header.messageId = 42;
    // The first part gets number 0 by wrapping round.
    uint8_t counter = 255;
    SendGatewayParts(*m, counter, [&](const CStr& body) { receiver.Feed(body.GetString(), body.Len()); });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, 42u);
    // Sent compressed because of its size, yet read back under the protocol it was created with.
    EXPECT_EQ(seen[0].protocol, kgpXmlRpc);
    EXPECT_EQ(seen[0].contents, contents);
}

}  // namespace
