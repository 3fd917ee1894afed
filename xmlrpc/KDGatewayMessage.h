#pragma once
// Gateway messages: the 36-byte big-endian header every message carries on
// the wire, the message record and its construction.
//
// Wire header (multi-byte fields big-endian):
//   0 magic 0xBEEF0000 | 4 header length 36 | 6 part length | 8 total length
//   12 address (16)    | 28 packet number   | 29 protocol   | 30 type | 32 id
// In a message sent the address is the destination; in a message received it
// is the sender, to which replies go.
//
// Ownership: a message owns its contents. Thread safety: none; a message is
// used by one thread at a time. Failures: CreateMessage passes on the
// compressor's KDException.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/CStr.h"

// 16 opaque bytes naming an endpoint or a channel; compared bytewise.
struct KDGatewayAddress {
    uint8_t bytes[16] = {};

    bool operator==(const KDGatewayAddress& other) const;
    bool operator!=(const KDGatewayAddress& other) const { return !(*this == other); }
    bool IsZero() const;
    // 32 lower-case hex characters.
    CStr ToHex() const;
    // Reads 32 hex characters; false (address untouched) for anything else.
    bool FromHex(const char* text);
};

// The gateway's postmaster, destination of channel control messages: all zero.
KDGatewayAddress KDGatewayAddressOfPostmaster();

enum KDGatewayProtocol : uint8_t {
    kgpChannelControl = 1,   // join and leave requests to the postmaster
    kgpXmlRpc = 2,           // a call or response document
    kgpVerification = 3,     // caller identification and verification
    kgpXmlRpcCompressed = 5  // zlib-compressed document; only on the wire
};

enum KDGatewayMessageType : uint16_t {
    kgmRequest = 2,
    kgmResponse = 3,
    kgmSignRequest = 8,
    kgmSignRequestAnswer = 9,
    kgmSignature = 10,
    kgmSignatureAnswer = 11
};

constexpr uint32_t GatewayMagic = 0xBEEF0000u;
constexpr unsigned GatewayHeaderLength = 36;
constexpr unsigned GatewayMaxPartLength = 0xFFFF;
// A protocol-2 document of this many bytes or more travels compressed.
constexpr unsigned GatewayCompressFrom = 513;

// The header exactly as laid out on the wire; the byte order of the
// multi-byte fields is told by KDGatewayMessage::networkOrder.
struct KDGatewayHeader {
    uint32_t magic;
    uint16_t headerLength;
    uint16_t partLength;      // content bytes following this header
    uint32_t composedLength;  // length of the whole message contents
    KDGatewayAddress address;
    uint8_t packetNumber;
    uint8_t protocol;  // KDGatewayProtocol
    uint16_t type;     // KDGatewayMessageType
    uint32_t messageId;
};
static_assert(sizeof(KDGatewayHeader) == GatewayHeaderLength);
static_assert(offsetof(KDGatewayHeader, address) == 12 && offsetof(KDGatewayHeader, packetNumber) == 28 &&
              offsetof(KDGatewayHeader, type) == 30 && offsetof(KDGatewayHeader, messageId) == 32);

struct KDGatewayMessage {
    KDGatewayHeader header{};
    CStr contents;              // bytes, not necessarily text
    bool networkOrder = false;  // header fields currently big-endian

    // A new message in host order: the address, protocol, type and a copy of
    // the contents, part length, packet number and id 0. A protocol-2 document
    // of GatewayCompressFrom bytes or more is deflated and becomes protocol 5;
    // the total length is that of the contents as stored.
    static std::unique_ptr<KDGatewayMessage> CreateMessage(const KDGatewayAddress& address, KDGatewayProtocol protocol,
                                                           KDGatewayMessageType type, const CStr& contents);

    // Back to the state of a fresh record taken for reading: empty contents
    // (capacity kept), zero header, network order.
    void ResetForReading();
};

// Turns magic, lengths, type and id between host and network order and flips
// the flag; address, packet number and protocol bytes stay as they are.
void SwapGatewayHeaderByteOrder(KDGatewayMessage& message);
