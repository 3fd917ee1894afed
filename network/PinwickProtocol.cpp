/*
 * Builds what the client sends, namely paths, signed headers and the event XML, and turns a poll's
 * answer into PinwickEvent values. Posting and polling share the channel path and the headers; a
 * poll adds the last known sequence number and runs the answer through ParsePinwickEvents. No
 * state is kept between calls.
 */
#include "network/PinwickProtocol.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/KDException.h"
#include "foundation/KEncoding.h"
#include "foundation/KHashUtil.h"
#include "foundation/KTimeText.h"
#include "foundation/KXMLDoc.h"

namespace {

constexpr const char* kMalformed = "Received an incorrectly-formatted event.";

// A decimal int64 with an optional sign and surrounding blanks, nothing else.
bool ParseSequence(const char* text, int64_t& value) {
    while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n') ++text;
    if (*text == '\0') return false;
    // strtoll reports overflow only through errno and never clears it, so an old ERANGE would
    // refuse a good number. 9223372036854775808, one above the maximum, is refused here.
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(text, &end, 10);
    if (end == text || errno == ERANGE) return false;
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
    if (*end != '\0') return false;
    value = n;
    return true;
}

PinwickEvent ReadEvent(const KXMLElement* element) {
    PinwickEvent event;
    // Both children are optional; the flags tell a missing one from an empty text or the number 0.
    if (const KXMLElement* sequence = element->GetChildByName("SequenceNumber")) {
        if (!ParseSequence(sequence->GetData(), event.sequence)) KD_THROW_MSG(xXMLParseFailed, kMalformed);
        event.hasSequence = true;
    }
    if (const KXMLElement* message = element->GetChildByName("Message")) {
        event.message = message->GetData();
        event.hasMessage = true;
    }
    return event;
}

}  // namespace

CStr PinwickEventBody(const char* message) {
    CStr body("<Event><Message><![CDATA[");
    CStr text(message);
    // A "]]>" in the message would end the CDATA section early, so it is split over two: "a]]>b"
    // is sent as the sections "a]]" and ">b", which read back as the original.
    text.Replace("]]>", "]]]]><![CDATA[>");
    body += text;
    body += "]]></Message></Event>";
    return body;
}

CStr PinwickChannelPath(const CStr& channel) {
    return CStr("/") + URLEncode(channel, false, false, kURLSafeGeneral, kURLHexUpper);
}

CStr PinwickPollPath(const CStr& channel, int64_t lastSequence) {
    CStr path = PinwickChannelPath(channel);
    path.AppendFormat("?lastKnownSequenceNumber=%lld", static_cast<long long>(lastSequence));
    return path;
}

CStr PinwickUserAgent(const char* machineKey) {
    return CStr::FormatStatic("Native Desktop/%s (%s)", kPinwickClientVersion, machineKey);
}

CStr PinwickSignature(const char* channel, const char* date, const char* userAgent, const char* clientKey) {
    // The channel is signed as given, not in the URL-encoded form the path uses.
    CStr text(channel);
    text += '\n';
    text += date;
    text += '\n';
    text += userAgent;
    unsigned char digest[20];
    hmac_sha1(text, clientKey, digest);
    // The 20 bytes of a SHA-1 digest become 28 Base64 characters.
    return Base64EncodeStr(digest, sizeof(digest));
}

CStr GetPinwickHeaders(const CStr& channel, time_t now, const char* machineKey, const char* clientKey) {
    // Date and agent are made once and used for both signature and header lines, since the two
    // must agree to the byte.
    const CStr date = TimeToHTTPTimeStr(now);
    const CStr agent = PinwickUserAgent(machineKey);
    const CStr signature = PinwickSignature(channel, date, agent, clientKey);
    return CStr::FormatStatic(
        "Date: %s\r\nUser-Agent: %s\r\nAuthorization: HMAC-SHA1 %s\r\nX-API-Version: %s\r\nContent-Type: text/xml\r\n",
        date.GetString(), agent.GetString(), signature.GetString(), kPinwickApiVersion);
}

bool ParsePinwickEvents(const char* body, size_t length, std::vector<PinwickEvent>& events) {
    events.clear();
    KXMLDoc document;
    if (document.ParseDocument(body, length, false) != 1 || document.GetRootElement() == nullptr)
        KD_THROW_MSG(xXMLParseFailed, kMalformed);
    const KXMLElement* root = document.GetRootElement();
    // Another root element is not an error: the caller gets false and an empty list.
    if (strcasecmp(root->name.GetString(), "Events") != 0) return false;
    // Collected apart, so that a bad sequence number in a later event leaves events empty, not
    // half filled.
    std::vector<PinwickEvent> read;
    for (const KXMLElement* child = root->GetFirstChild(); child != nullptr; child = child->GetNextSibling())
        read.push_back(ReadEvent(child));
    events.swap(read);
    return true;
}
