/*
 * Builds gateway messages and converts their headers and addresses. CreateMessage yields a
 * host-order record whose lengths describe the contents as stored, and SwapGatewayHeaderByteOrder
 * turns a header around just before it is sent or just after it has been read.
 */
#include "xmlrpc/KDGatewayMessage.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "foundation/KEncoding.h"
#include "foundation/KelvorCompression.h"

bool KDGatewayAddress::operator==(const KDGatewayAddress& other) const {
    return std::memcmp(bytes, other.bytes, sizeof bytes) == 0;
}

bool KDGatewayAddress::IsZero() const { return *this == KDGatewayAddress{}; }

CStr KDGatewayAddress::ToHex() const { return GetHexString(bytes, sizeof bytes); }

bool KDGatewayAddress::FromHex(const char* text) {
    // Exactly 32 characters must be present before decoding, because the decoder writes straight
    // into the 16-byte array. The digit check below also comes first, so rejected text leaves the
    // address as it was.
    if (text == nullptr || std::strlen(text) != 2 * sizeof bytes) return false;
    for (const char* c = text; *c; ++c)
        if (!std::isxdigit(static_cast<unsigned char>(*c))) return false;
    return Base16Decode(text, bytes) == static_cast<int>(sizeof bytes);
}

KDGatewayAddress KDGatewayAddressOfPostmaster() { return KDGatewayAddress{}; }

std::unique_ptr<KDGatewayMessage> KDGatewayMessage::CreateMessage(const KDGatewayAddress& address,
                                                                  KDGatewayProtocol protocol, KDGatewayMessageType type,
                                                                  const CStr& contents) {
    auto message = std::make_unique<KDGatewayMessage>();
    KDGatewayHeader& h = message->header;
    h.magic = GatewayMagic;
    h.headerLength = GatewayHeaderLength;
    h.address = address;
    h.protocol = protocol;
    h.type = type;
    // The length is measured before deflating: 512 bytes travel as they are, 513 are deflated.
    if (protocol == kgpXmlRpc && contents.Len() >= GatewayCompressFrom) {
        message->contents = DeflateCStr(contents);
        h.protocol = kgpXmlRpcCompressed;
    } else {
        message->contents = contents;
    }
    // Taken after any deflating, since SendGatewayParts throws when this differs from the stored
    // length.
    h.composedLength = message->contents.Len();
    return message;
}

void KDGatewayMessage::ResetForReading() {
    contents.Empty();
    header = KDGatewayHeader{};
    // The receiver copies raw wire bytes into the header, so the flag must say big-endian until
    // the swap.
    networkOrder = true;
}

void SwapGatewayHeaderByteOrder(KDGatewayMessage& message) {
    // The same swap both ways: htonl and ntohl are one operation.
    KDGatewayHeader& h = message.header;
    h.magic = htonl(h.magic);
    h.headerLength = htons(h.headerLength);
    h.partLength = htons(h.partLength);
    h.composedLength = htonl(h.composedLength);
    h.type = htons(h.type);
    h.messageId = htonl(h.messageId);
    message.networkOrder = !message.networkOrder;
}
