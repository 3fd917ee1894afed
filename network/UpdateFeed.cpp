/*
 * Builds the update request path and turns the feed's text into a checked UpdateFeedItem.
 * ParseUpdateFeed walks from document to item to enclosure, and the Require helpers turn the first
 * missing part into an exception with its own message. Presence is tested before values, so a feed
 * without an MD5 is reported as such even when its version is also malformed.
 */
#include "network/UpdateFeed.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "foundation/KDException.h"
#include "foundation/KXMLDoc.h"

namespace {

KXMLElement* RequireChild(const KXMLElement* parent, const char* name, const char* missing) {
    KXMLElement* child = parent->GetChildByName(name);
    if (child == nullptr) KD_THROW_MSG(xXMLParseFailed, missing);
    return child;
}

const char* RequireAttribute(const KXMLElement* element, const char* name, const char* missing) {
    // The null default tells a missing attribute from an empty one; an empty one passes here.
    const char* value = element->GetAttributeValue(name, nullptr);
    if (value == nullptr) KD_THROW_MSG(xXMLParseFailed, missing);
    return value;
}

// A decimal int32, blanks around it allowed; false for anything else.
bool ParseInt32(const char* text, int32_t& value) {
    // strtol reports overflow through errno and never clears it, so an old ERANGE would otherwise
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    // "abc" stops with end == text; "3000000000" fits a 64-bit long but exceeds INT32_MAX, hence
    // the range test.
    if (end == text || errno == ERANGE || n < INT32_MIN || n > INT32_MAX) return false;
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    // Text left after the blanks is refused: "110 " gives 110, "110a" gives false.
    if (*end != '\0') return false;
    value = static_cast<int32_t>(n);
    return true;
}

bool IsHexDigest(const char* text) {
    int count = 0;
    for (; text[count] != '\0'; ++count) {
        if (!std::isxdigit(static_cast<unsigned char>(text[count]))) return false;
    }
    // Both letter cases pass, and empty text fails with a count of 0.
    return count == 32;
}

}  // namespace

CStr UpdateCheckPath(const char* machineKey) {
    return CStr::FormatStatic(
        "/updatecheck.aspx?productid=%d&versionid=%d&platformid=%d&beta=%d&archid=%s&machineid=%s", kUpdateProductId,
        kUpdateThisVersion, kUpdatePlatformId, kUpdateBeta, kUpdateArchitecture, machineKey);
}

UpdateFeedItem ParseUpdateFeed(const char* body, size_t length) {
    KXMLDoc document;
    if (document.ParseDocument(body, length, false) != 1)
        KD_THROW(xXMLParseFailed, "Error parsing update feed: %s", document.GetErrorString().GetString());
    const KXMLElement* item = document.GetElementByPath("rss\\channel\\item");
    if (item == nullptr) KD_THROW_MSG(xXMLParseFailed, "Unable to locate item in update feed.");
    UpdateFeedItem result;
    result.title = RequireChild(item, "title", "Unable to locate item title.")->GetData();
    result.releaseNotesLink =
        RequireChild(item, "sparkle:releaseNotesLink", "Unable to locate release notes.")->GetData();
    const KXMLElement* enclosure = RequireChild(item, "enclosure", "Unable to locate enclosure.");
    result.url = RequireAttribute(enclosure, "url", "Unable to locate enclosure url.");
    const char* lengthText = RequireAttribute(enclosure, "length", "Unable to locate enclosure length.");
    const char* versionText = RequireAttribute(enclosure, "sparkle:version", "Unable to locate enclosure version.");
    result.shortVersion =
        RequireAttribute(enclosure, "sparkle:shortVersionString", "Unable to locate enclosure short version string.");
    result.expectedMD5 = RequireAttribute(enclosure, "md5", "Unable to locate enclosure MD5.");
    // A bad length is tolerated and becomes 0, while a bad version ends the parse.
    if (!ParseInt32(lengthText, result.length)) result.length = 0;  // not used further
    if (!ParseInt32(versionText, result.version)) KD_THROW_MSG(xXMLParseFailed, "Invalid enclosure version.");
    if (!IsHexDigest(result.expectedMD5)) KD_THROW_MSG(xXMLParseFailed, "Invalid enclosure MD5.");
    return result;
}
