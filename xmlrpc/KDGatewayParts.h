#pragma once
// Gateway parts: cutting a message into parts for sending, and reading the
// receive stream back into whole messages.
//
// Sending: each part is one request body of 36 + part length bytes (at most
// 65535 content bytes), numbered by the connection's packet counter.
//
// Receiving (KDGatewayReceiver): the long poll's body arrives in pieces of any
// size with parts back to back. Blanks before a part are skipped; a header
// without the magic is dropped and the stream searched for the next magic.
// Packet numbers compare as serial numbers (a part is accepted when
// (n - expected) mod 256 < 128), so only parts going backwards are refused;
// the first part after Restart is always accepted.
// Parts of one message are joined by id and sender address; at most 33
// unfinished messages are held, the oldest dropped first. Protocol 5 is
// inflated (at most GatewayMaxMessageLength bytes) and handed on as
// protocol 2. Corrupt data, rejected parts and undecompressible messages are
// dropped with a debug line and never end the stream.
//
// Thread safety: Feed, Restart and the delivery callback run on one thread
// (the receiving thread); Recycle and BuildingLength may be called from any
// thread. Failures:
// Feed throws only what the delivery callback throws.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "xmlrpc/KDGatewayMessage.h"

// Largest message contents accepted, also after inflating.
constexpr uint32_t GatewayMaxMessageLength = 64u * 1024 * 1024;
// Unfinished multi-part messages kept before a new one drops the oldest.
constexpr size_t GatewayMaxPartials = 32;

// Sends message (host order) part by part: for each part increments
// packetCounter (wrapping), builds the body and calls sendPart(body), which
// throws when the part was not delivered. Empty contents send nothing.
// Fails with 90 "xAssertFailed" when the total length differs from the
// contents length.
void SendGatewayParts(const KDGatewayMessage& message, uint8_t& packetCounter,
                      const std::function<void(const CStr& body)>& sendPart);

class KDGatewayReceiver {
public:
    using Delivery = std::function<void(std::unique_ptr<KDGatewayMessage> message)>;

    // deliver receives every whole message (host order, protocol 5 already
    // inflated); it may hand the record back through Recycle.
    explicit KDGatewayReceiver(Delivery deliver);
    KDGatewayReceiver(const KDGatewayReceiver&) = delete;
    KDGatewayReceiver& operator=(const KDGatewayReceiver&) = delete;

    // A new connection: the next part is accepted whatever its number; the
    // part being read and all unfinished messages are dropped.
    void Restart();

    // One piece of the receive stream.
    void Feed(const char* data, size_t length);

    // Hands a record back to the pool of records for reading.
    void Recycle(std::unique_ptr<KDGatewayMessage> message);

    // Contents bytes gathered so far of an unfinished message with this id
    // and type (any sender), or 0. May be called from any thread.
    size_t BuildingLength(uint32_t messageId, uint16_t type) const;

    size_t PartialCount() const {
        std::lock_guard<std::mutex> guard(partialsLock_);
        return partials_.size();
    }

private:
    std::unique_ptr<KDGatewayMessage> Take();
    // Searches data[from, length) for the magic; the position or length.
    static size_t FindMagic(const char* data, size_t from, size_t length);
    void HandlePart(std::unique_ptr<KDGatewayMessage> part);
    void HandleWhole(std::unique_ptr<KDGatewayMessage> message);

    Delivery deliver_;                                        // receives whole messages
    std::unique_ptr<KDGatewayMessage> current_;               // part being read, or null
    unsigned headerHeld_ = 0;                                 // header bytes of current_ read so far
    uint8_t lastAccepted_ = 255;                              // packet number last accepted
    bool acceptedSinceRestart_ = false;                       // else the next part is accepted whatever its number
    mutable std::mutex partialsLock_;                         // guards partials_ (read by waiting senders)
    std::deque<std::unique_ptr<KDGatewayMessage>> partials_;  // unfinished messages, oldest first
    std::mutex poolLock_;                                     // guards pool_
    std::vector<std::unique_ptr<KDGatewayMessage>> pool_;     // records ready for reading
};
