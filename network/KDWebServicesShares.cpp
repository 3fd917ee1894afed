// File shares: publishing a file as download links, the signed share
// headers, and the look-up of a share.
#include <ctime>

#include "configuration/ConfigProxyServer.h"
#include "foundation/KDClock.h"
#include "foundation/KDebugLog.h"
#include "foundation/KEncoding.h"
#include "foundation/KHashUtil.h"
#include "foundation/KTimeText.h"
#include "foundation/KXMLDoc.h"
#include "network/FileShareClientKey.h"
#include "network/HTTPFailure.h"
#include "network/KDWebServiceCall.h"
#include "network/KDWebServices.h"

namespace {

// The length in bytes of a SHA-1 digest.
constexpr size_t kSha1Length = 20;

// A header value on one line: CR and LF would start header lines of their own.
CStr OneLine(const char* text) {
    CStr value(text ? text : "");
    value.Replace('\r', ' ');
    value.Replace('\n', ' ');
    return value;
}

// Names the failure as missing share data; only the element's presence is tested, not its text.
const KXMLElement* RequiredShareChild(const KXMLElement* parent, const char* name) {
    const KXMLElement* child = parent->GetChildByName(name);
    if (child == nullptr) KD_THROW_MSG(xXMLParseFailed, "Missing Required Share Data");
    return child;
}

// Reads one links element into one link. All four children have to be there, though any of them
// may be empty.
std::unique_ptr<PublishedFileLinkInfo> LinkFromXML(const KXMLElement* links) {
    auto link = std::make_unique<PublishedFileLinkInfo>();
    link->link = RequiredShareChild(links, "link")->GetData();
    link->expirationDate = RequiredShareChild(links, "expirationdate")->GetData();
    link->memo = RequiredShareChild(links, "memo")->GetData();
    link->status = RequiredShareChild(links, "status")->GetData();
    return link;
}

}  // namespace

// Builds the header block for PublishFile. The signature covers the ticket, the network path and
// the date; the display name and local path are sent unsigned.
CStr KDWebServices::GetPublishFileHeaders(const char* loginTicket, const char* networkPath, const char* localPath,
                                          const char* displayName) {
    // Taken once and used for both the signature and the Date header. Reading the clock twice
    // could give two different seconds, and the signature would no longer match.
    const CStr date = TimeToHTTPTimeStr(KDClock::System()->WallTime());
    // Cleaned before signing, because the signature has to be made over exactly the text that the
    // headers carry.
    const CStr ticket = OneLine(loginTicket);
    const CStr network = OneLine(networkPath);
    CStr stringToSign;
    // The signed text is the three values in this fixed order, joined by single line feeds and
    // with none at the end.
    stringToSign.AppendFormat("%s\n%s\n%s", ticket, network, date);
    unsigned char digest[kSha1Length];
    hmac_sha1(stringToSign.GetString(), FileShareClientKey().GetString(), digest);
    // The digest is raw binary, so it is encoded to fit a header: 20 bytes become 28 characters,
    // the last one being "=".
    const CStr authorization = Base64EncodeStr(digest, sizeof(digest));
    return CStr::FormatStatic(
        "Date: %s\r\nX-File-Display-Name: %s\r\nX-Local-File-Path: %s\r\nX-Network-File-Path: %s\r\n"
        "X-Login-Ticket: %s\r\nAuthorization: %s\r\nContent-Type: text/xml\r\n",
        date, OneLine(displayName), OneLine(localPath), network, ticket, authorization);
}

// Turns the answer to PublishFile into the file's record and its links. Any missing required
// element throws, so a returned record is complete.
std::unique_ptr<PublishedFileInfo> KDWebServices::CreatePublishedInfoFromXML(KXMLDoc& doc) {
    const KXMLElement* shares = doc.GetElementByPath("shares");
    if (shares == nullptr) KD_THROW_MSG(xXMLParseFailed, "");
    const KXMLElement* fileName = RequiredShareChild(shares, "filename");
    const KXMLElement* fullPath = RequiredShareChild(shares, "fullpath");
    // These two calls check presence alone and drop the result. The count is not compared with the
    // number of links, and the links themselves are collected in the loop below.
    RequiredShareChild(shares, "linksCount");
    RequiredShareChild(shares, "links");
    auto info = std::make_unique<PublishedFileInfo>(fullPath->GetData());
    info->fileName = fileName->GetData();
    for (const KXMLElement* child = shares->GetFirstChild(); child; child = child->GetNextSibling()) {
        // Each links element describes a single link, so two of them as siblings give two entries,
        // in document order. The name is compared without regard to case.
        if (CStr(child->name.GetString()).CompareNoCase("links") == 0) info->links.push_back(LinkFromXML(child));
    }
    return info;
}

// The request is a GET without a body: the expiry date travels in the query, and the paths,
// display name and ticket travel in the signed headers.
std::unique_ptr<PublishedFileInfo> KDWebServices::PublishFile(const char* loginTicket, const char* expirationDate,
                                                              const char* networkPath, const char* localPath,
                                                              const char* displayName, const ConfigProxyServer* proxy) {
    try {
        const CStr path = CStr::FormatStatic("/backend/Shares.ashx?action=createfileshare&expirationdate=%s",
                                             WebQueryValue(expirationDate));
        ExternDebugPrint("[KDWebServices::PublishFile] requestURL: '%s'", path);
        KDWebServiceCall call(ProxySettingOf(proxy));
        call.Get(path, GetPublishFileHeaders(loginTicket, networkPath, localPath, displayName).GetString());
        call.RequireSuccess();
        ExternDebugPrint("[KDWebServers::PublishFile] %s", call.Result().body);
        KXMLDoc document;
        call.ParseAnswer(document, "Failed to parse FileSharing response");
        return CreatePublishedInfoFromXML(document);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

// Resolves a share's key, file name and digest to the path and login ticket needed to stream it.
// The caller's extra headers are passed on unchanged.
ShareStreamDetails KDWebServices::GetShareStreamDetails(const char* key, const char* fileName, const char* digest,
                                                        const char* extraHeaders, const ConfigProxyServer* proxy) {
    try {
        KDWebServiceCall call(ProxySettingOf(proxy));
        call.Get(CStr::FormatStatic("/backend/Shares.ashx?action=getsharedetails&key=%s&filename=%s&digest=%s",
                                    WebQueryValue(key), WebQueryValue(fileName), WebQueryValue(digest)),
                 extraHeaders);
        call.RequireSuccess();
        KXMLDoc document;
        call.ParseAnswer(document, "Failed to parse share detail XML");
        const KXMLElement* path = document.GetElementByPath("shareinfo\\path");
        const KXMLElement* ticket = document.GetElementByPath("shareinfo\\loginticket");
        // Both elements are needed, so half an answer throws instead of returning details with one
        // field blank.
        if (path == nullptr || ticket == nullptr) KD_THROW_MSG(xXMLParseFailed, "");
        ShareStreamDetails details;
        details.path = path->GetData();
        details.loginTicket = ticket->GetData();
        return details;
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}
