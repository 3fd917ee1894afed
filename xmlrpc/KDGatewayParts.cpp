/*
 * Cuts outgoing messages into numbered parts and rebuilds incoming ones from a byte stream. Feed
 * gathers a header and its contents in current_, which survives between calls, so a part may be
 * split at any byte. A finished part passes to HandlePart, which checks its number and lengths and
 * joins it to its message; HandleWhole then inflates if needed and delivers. Records circulate
 * through a pool. Where both locks are held, partialsLock_ is taken before poolLock_, and that
 * order must stay.
 */
#include "xmlrpc/KDGatewayParts.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KelvorCompression.h"

namespace {
// Records kept for reuse; more are freed.
constexpr size_t PoolLimit = 64;
const uint8_t magicBytes[4] = {0xBE, 0xEF, 0x00, 0x00};
}  // namespace

// Contents of 70000 bytes become parts of 65535 and 4465 bytes; with the counter at 254 they are
// numbered 255 and 0. The counter advances before sendPart runs, so a part whose sending throws
// has still used its number, and the parts after it are not sent.
void SendGatewayParts(const KDGatewayMessage& message, uint8_t& packetCounter,
                      const std::function<void(const CStr& body)>& sendPart) {
    if (message.header.composedLength != message.contents.Len())
        KD_THROW_MSG(xAssertFailed, "msg->composedLength == msg->contents.Len()");
    KDGatewayMessage part;
    part.header = message.header;
    CStr body(GatewayHeaderLength + std::min<unsigned>(message.contents.Len(), GatewayMaxPartLength));
    for (uint32_t offset = 0; offset < message.header.composedLength;) {
        const uint32_t length = std::min<uint32_t>(message.header.composedLength - offset, GatewayMaxPartLength);
        // Copied afresh for each part, because the swap below left the previous copy in network
        // order.
        part.header = message.header;
        part.header.partLength = static_cast<uint16_t>(length);
        part.header.packetNumber = ++packetCounter;
        part.networkOrder = false;
        SwapGatewayHeaderByteOrder(part);
        body.Empty();
        body.CoreAddChars(reinterpret_cast<const char*>(&part.header), GatewayHeaderLength);
        body.CoreAddChars(message.contents.GetString() + offset, length);
        sendPart(body);
        offset += length;
    }
}

KDGatewayReceiver::KDGatewayReceiver(Delivery deliver) : deliver_(std::move(deliver)) {}

void KDGatewayReceiver::Restart() {
    if (current_) Recycle(std::move(current_));
    headerHeld_ = 0;
    lastAccepted_ = 255;
    acceptedSinceRestart_ = false;
    std::lock_guard<std::mutex> guard(partialsLock_);
    while (!partials_.empty()) {
        Recycle(std::move(partials_.front()));
        partials_.pop_front();
    }
}

std::unique_ptr<KDGatewayMessage> KDGatewayReceiver::Take() {
    std::unique_ptr<KDGatewayMessage> record;
    {
        std::lock_guard<std::mutex> lock(poolLock_);
        if (!pool_.empty()) {
            record = std::move(pool_.back());
            pool_.pop_back();
        }
    }
    if (!record) record = std::make_unique<KDGatewayMessage>();
    // Records enter the pool with their old header and contents, so they are cleaned here, on the
    // way out.
    record->ResetForReading();
    return record;
}

void KDGatewayReceiver::Recycle(std::unique_ptr<KDGatewayMessage> message) {
    if (!message) return;
    // A huge record would pin its memory in the pool.
    if (message->contents.GetAllocLength() > 4 * GatewayMaxPartLength) return;
    std::lock_guard<std::mutex> lock(poolLock_);
    if (pool_.size() < PoolLimit) pool_.push_back(std::move(message));
}

// Finds only a magic lying whole within data. When none is found the result is length, which the
// caller recognises because found + 4 then exceeds length.
size_t KDGatewayReceiver::FindMagic(const char* data, size_t from, size_t length) {
    for (size_t i = from; i + 4 <= length; ++i) {
        if (std::memcmp(data + i, magicBytes, 4) == 0) return i;
    }
    return length;
}

void KDGatewayReceiver::Feed(const char* data, size_t length) {
    size_t pos = 0;
    while (pos < length) {
        if (!current_) {
            current_ = Take();
            headerHeld_ = 0;
        }
        if (headerHeld_ < GatewayHeaderLength) {
            if (headerHeld_ == 0) {
                while (pos < length && data[pos] == ' ') ++pos;
                if (pos == length) return;
            }
            const size_t copyStart = pos;
            const size_t n = std::min<size_t>(GatewayHeaderLength - headerHeld_, length - pos);
            std::memcpy(reinterpret_cast<char*>(&current_->header) + headerHeld_, data + pos, n);
            const bool startedHere = headerHeld_ == 0;
            headerHeld_ += static_cast<unsigned>(n);
            pos += n;
            // Tested as soon as four bytes are held, without waiting for the whole header. The
            // fields are still big-endian here, hence ntohl.
            if (headerHeld_ >= 4 && ntohl(current_->header.magic) != GatewayMagic) {
                Recycle(std::move(current_));
                headerHeld_ = 0;
                // A part may begin inside the bytes just taken for a header.
                const size_t found = FindMagic(data, startedHere ? copyStart + 1 : pos, length);
                if (found + 4 <= length) {
                    if (kelvorDebugLevel.load() > 2)
                        ExternDebugPrint("Gateway corruption detected, stream resync successful");
                    pos = found;
                    continue;
                }
                if (kelvorDebugLevel.load() > 2) ExternDebugPrint("Gateway corruption detected, data dropped");
                return;
            }
            // The piece ended inside the header; current_ and headerHeld_ keep the progress for
            // the next Feed.
            if (headerHeld_ < GatewayHeaderLength) return;
            // Reached once per part, when the header is complete; the lengths below need host
            // order.
            SwapGatewayHeaderByteOrder(*current_);
        }
        const unsigned partLength = current_->header.partLength;
        // With a part length of 0 nothing is copied and the part is complete at once, even at the
        // end of the piece.
        const size_t n = std::min<size_t>(partLength - current_->contents.Len(), length - pos);
        if (n > 0) {
            if (data[pos] == 0) std::fputs("WARNING: Appending 0 byte to contents!\n", stderr);
            current_->contents.CoreAddChars(data + pos, static_cast<unsigned>(n));
            pos += n;
        }
        if (current_->contents.Len() == partLength) {
            // Reading state is cleared before the part is handed on, so if delivery throws, the
            // next Feed starts with a new header.
            headerHeld_ = 0;
            HandlePart(std::move(current_));
        }
    }
}

void KDGatewayReceiver::HandlePart(std::unique_ptr<KDGatewayMessage> part) {
    KDGatewayHeader& h = part->header;
    const uint8_t expected = static_cast<uint8_t>(lastAccepted_ + 1);
    // The subtraction wraps at 256. After number 10, 11 is expected: 14 gives 3 and is accepted
    // despite the gap, while a repeated 10 gives 255 and is refused. After 255, number 0 gives 0
    // and is accepted.
    if (acceptedSinceRestart_ && static_cast<uint8_t>(h.packetNumber - expected) >= 128) {
        if (kelvorDebugLevel.load() > 2)
            ExternDebugPrint("Rejected gateway message: packetNumber=%d != expected=%d", int{h.packetNumber},
                             int{expected});
        Recycle(std::move(part));
        return;
    }
    // Recorded before the lengths are checked, so a part rejected for its lengths still moves the
    // expected number on.
    lastAccepted_ = h.packetNumber;
    acceptedSinceRestart_ = true;
    if (h.partLength > h.composedLength || h.composedLength > GatewayMaxMessageLength) {
        if (kelvorDebugLevel.load() > 2)
            ExternDebugPrint("Rejected gateway message: partLength=%d totalLength=%u", int{h.partLength},
                             h.composedLength);
        Recycle(std::move(part));
        return;
    }
    // A message that fits in one part skips the list of unfinished ones; this includes an empty
    // one, where both lengths are 0.
    if (part->contents.Len() == h.composedLength) {
        HandleWhole(std::move(part));
        return;
    }
    std::unique_ptr<KDGatewayMessage> whole;
    {
        std::lock_guard<std::mutex> guard(partialsLock_);
        auto match = std::find_if(partials_.begin(), partials_.end(), [&](const auto& partial) {
            return partial->header.messageId == h.messageId && partial->header.address == h.address;
        });
        if (match == partials_.end()) {
            // Trims to 32 before the new message is added, so at most 33 are held.
            while (partials_.size() > GatewayMaxPartials) {
                Recycle(std::move(partials_.front()));
                partials_.pop_front();
            }
            partials_.push_back(std::move(part));
            return;
        }
        KDGatewayMessage& partial = **match;
        // The first part's header sets the total. With a total of 70000 and 65535 bytes held, a
        // part of 4465 completes the message, but one of 5000 would make 70535, and both the part
        // and the gathered message are dropped.
        if (partial.contents.Len() + part->contents.Len() > partial.header.composedLength) {
            // Parts of two messages under one id, or lengths that disagree.
            if (kelvorDebugLevel.load() > 2)
                ExternDebugPrint("Rejected gateway message: id=%u exceeds its total length", h.messageId);
            Recycle(std::move(part));
            Recycle(std::move(*match));
            partials_.erase(match);
            return;
        }
        partial.contents.CoreAddChars(part->contents.GetString(), part->contents.Len());
        Recycle(std::move(part));
        if (partial.contents.Len() < partial.header.composedLength) return;
        whole = std::move(*match);
        partials_.erase(match);
    }
    // Runs after partialsLock_ is released, so the delivery callback can call BuildingLength or
    // PartialCount without deadlock.
    HandleWhole(std::move(whole));
}

size_t KDGatewayReceiver::BuildingLength(uint32_t messageId, uint16_t type) const {
    std::lock_guard<std::mutex> guard(partialsLock_);
    for (const auto& partial : partials_)
        if (partial->header.messageId == messageId && partial->header.type == type) return partial->contents.Len();
    return 0;
}

void KDGatewayReceiver::HandleWhole(std::unique_ptr<KDGatewayMessage> message) {
    if (message->header.protocol == kgpXmlRpcCompressed) {
        // Only inflating is guarded; an exception from deliver_ below passes through to the caller
        // of Feed.
        try {
            CStr inflated = InflateCStr(message->contents, GatewayMaxMessageLength);
            message->contents = std::move(inflated);
        } catch (const KDException& e) {
            if (kelvorDebugLevel.load() > 2)
                ExternDebugPrintException(etError, e, "Error decompressing gateway message.");
            Recycle(std::move(message));
            return;
        }
        // The header is rewritten to match the inflated contents, so the receiver of the message
        // need not know it was compressed.
        message->header.composedLength = message->contents.Len();
        message->header.protocol = kgpXmlRpc;
    }
    deliver_(std::move(message));
}
