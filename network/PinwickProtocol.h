#pragma once
// The wire form of the notification service: the body of a posted event, the
// poll path, the signed request headers and the reading of a poll answer.
// Free functions without shared state; any thread.

#include <cstdint>
#include <ctime>
#include <vector>

#include "foundation/CStr.h"

constexpr const char* kPinwickApiVersion = "2010-08-02";
constexpr const char* kPinwickClientVersion = "3.32.0";

// "<Event><Message><![CDATA[" message "]]></Message></Event>". A "]]>" inside
// the message closes the section after "]]" and opens a new one before ">", so
// any text comes back unchanged from an XML reader.
CStr PinwickEventBody(const char* message);

// "/" + channel, with bytes outside the unreserved set (and '/') written as
// %XX so a name can never add a query or fragment to the request.
CStr PinwickChannelPath(const CStr& channel);
// PinwickChannelPath + "?lastKnownSequenceNumber=" + the number.
CStr PinwickPollPath(const CStr& channel, int64_t lastSequence);

// "Native Desktop/3.32.0 (<machine key>)".
CStr PinwickUserAgent(const char* machineKey);
// Standard Base64 (with padding) of HMAC-SHA1 over
// channel "\n" date "\n" userAgent, keyed with the client key.
CStr PinwickSignature(const char* channel, const char* date, const char* userAgent, const char* clientKey);
// The request headers, each line ended by CR LF: Date (RFC 1123 of now),
// User-Agent, Authorization "HMAC-SHA1 <signature>", X-API-Version and
// Content-Type text/xml.
CStr GetPinwickHeaders(const CStr& channel, time_t now, const char* machineKey, const char* clientKey);

// One event of a poll answer; a part the answer left out is marked absent.
struct PinwickEvent {
    bool hasSequence = false;
    int64_t sequence = 0;  // "SequenceNumber"
    bool hasMessage = false;
    CStr message;  // text of "Message"
};

// Reads a poll answer. An answer whose root is not "Events" holds no events
// (false, events empty). Throws code 10 "xXMLParseFailed" "Received an
// incorrectly-formatted event." for text that is not well-formed XML, has no
// root, or numbers an event with anything but a decimal 64-bit integer; then
// nothing of the answer is used.
bool ParsePinwickEvents(const char* body, size_t length, std::vector<PinwickEvent>& events);
