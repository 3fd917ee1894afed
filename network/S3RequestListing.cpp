// The paged object listing and the lists built on it.
#include <cstdlib>
#include <cstring>

#include "foundation/KDException.h"
#include "foundation/KEncoding.h"
#include "foundation/KTimeText.h"
#include "foundation/KXMLDoc.h"
#include "network/S3Request.h"
#include "network/StorageFailure.h"

namespace {

// A listing parameter: blanks as "+", "/" and every other byte escaped.
CStr EncodeParameter(const char* text) { return URLEncode(text, true, true, kURLSafeStorage, kURLHexUpper); }

// Gives null both for a missing child and for one whose GetData() is null, so ListPage can test a
// single pointer per field.
const char* ChildText(KXMLDoc& document, KXMLElement* parent, const CStr& name) {
    KXMLElement* child = document.GetElementByPath(parent, name.GetString());
    return child != nullptr ? child->GetData() : nullptr;
}

// Serves GetSubBuckets as its listing callback, so list must point to a KFoundFileList. Plain
// objects are passed over, and the constant true keeps the listing running to its last page.
bool AddFoundSubBucket(FoundObjectType type, const char* name, int64_t size, int64_t time, const char*, void* list) {
    if (type != fotCommonPrefix) return true;
    auto* found = new KFoundFile(name, false, size, time);
    // Common prefixes end in the delimiter, so "photos/" is cut in place to "photos". The length
    // test keeps an empty name from being indexed before its first character.
    const size_t length = std::strlen(found->fileName);
    if (length > 0 && found->fileName[length - 1] == '/') found->fileName[length - 1] = 0;
    static_cast<KFoundFileList*>(list)->PutRear(found);
    return true;
}

}  // namespace

// Fetches and delivers one page, and returns whether the server says more follow. The reference
// parameters carry state from page to page: the marker to continue after, entries delivered, bytes
// received and the callback's wish to stop.
bool S3Request::ListPage(const char* prefix, ObjectListCallback callback, void* userData, CStr& runningMarker,
                         const char* delimiter, int& count, int64_t& total, bool& stopped) {
    const CStr path = pathStyle ? CStr("/") + bucketName : CStr("/");
    CStr query;
    // Parameters are appended in alphabetical order (delimiter, marker, prefix) because version 4
    // signs this same text, and its canonical query must be sorted by name.
    if (delimiter != nullptr) {
        query += "delimiter=";
        query += EncodeParameter(delimiter);
        query += "&";
    }
    if (runningMarker.NotEmpty()) {
        query += "marker=";
        query += EncodeParameter(runningMarker);
        query += "&";
    }
    query += "prefix=";
    // The two parts are escaped separately but form one value: keyPrefix "u1/" with prefix "a b"
    // gives "u1%2Fa+b".
    query += EncodeParameter(keyPrefix);
    query += EncodeParameter(prefix);
    const CStr requestPath = path + "?" + query;
    // Version 2 signs a listing without these parameters, so the query is handed to the signing
    // only under version 4.
    const char* signedQuery = _sign_format() == 1 ? query.GetString() : nullptr;

    KelvorHTTPResult result;
    DoRequestWithRetry(
        [&] {
            // Built inside the retried call, so each attempt carries a current date and a matching
            // signature.
            const CStr headers = GetHeaders(host.GetString(), "GET", path.GetString(), signedQuery, pathStyle, nullptr,
                                            requestPath.GetString());
            http.Get(result, true, host.GetString(), requestPath.GetString(), headers.GetString(), ListTimeout);
        },
        result, MaxRetries);
    if (!result.IsSuccess()) KD_THROW_BAD_RESULT("Object listing failed", result);
    total += result.body.GetLength();

    // XML parsing turns a bare carriage return into a line feed. Written as a character reference
    // it survives, and a key containing one keeps its exact name.
    CStr body = result.body;
    body.Replace("\r", "&#x0d;");
    KXMLDoc document;
    if (!document.ParseDocument(body.GetString(), body.GetLength(), true))
        KD_THROW(xXMLParseFailed, "XML Parse Error: %s", document.GetErrorString());
    KXMLElement* truncatedElement = document.GetElementByPath(AWSElemPath("ListBucketResult", "IsTruncated"));
    // Without an IsTruncated element the page counts as the last one.
    const char* truncatedText = truncatedElement != nullptr ? truncatedElement->GetData() : "";
    const bool truncated = truncatedText[0] == 'T' || truncatedText[0] == 't';
    KXMLElement* listing = document.GetElementByPath(AWSElemPath("ListBucketResult"));
    if (listing == nullptr) KD_THROW_MSG(xBadXML, "No ListBucketResult in the listing answer");

    const CStr contentsName = AWSElemPath("Contents");
    const CStr prefixesName = AWSElemPath("CommonPrefixes");
    const CStr keyName = AWSElemPath("Key"), modifiedName = AWSElemPath("LastModified");
    const CStr sizeName = AWSElemPath("Size"), etagName = AWSElemPath("ETag"), prefixName = AWSElemPath("Prefix");
    // Kept to compare after the loop, where an unchanged marker on a truncated page means that no
    // progress was made.
    const CStr markerBefore = runningMarker;
    const unsigned cut = keyPrefix.GetLength();
    for (KXMLElement* child = listing->GetFirstChild(); child != nullptr && !stopped; child = child->GetNextSibling()) {
        const char* childName = child->name.GetString();
        if (contentsName.CompareNoCase(childName) == 0) {
            const char* key = ChildText(document, child, keyName);
            const char* modified = ChildText(document, child, modifiedName);
            const char* size = ChildText(document, child, sizeName);
            const char* etagText = ChildText(document, child, etagName);
            if (!key || !modified || !size || !etagText) continue;
            CStr etag = etagText;
            // 34 characters are 32 hex digits within quotes, and the quotes are dropped. Tags of
            // other lengths are passed on as received.
            if (etag.GetLength() == 34) etag.GetMiddle(1, 32, etag);
            // Moved before the prefix test, so that a page holding only foreign keys still
            // advances the listing.
            runningMarker = key;
            // Keys outside the prefix cannot be named relative to it.
            if (std::strncmp(key, keyPrefix.GetString(), cut) != 0) continue;
            ++count;
            // The callback sees names relative to keyPrefix: with "u1/" (cut is 3), "u1/a.txt"
            // arrives as "a.txt".
            stopped = !callback(fotObject, key + cut, std::strtoll(size, nullptr, 10), ISOTimeToTime(modified),
                                etag.GetString(), userData);
        } else if (prefixesName.CompareNoCase(childName) == 0) {
            const char* commonPrefix = ChildText(document, child, prefixName);
            if (!commonPrefix) continue;
            runningMarker = commonPrefix;
            if (std::strncmp(commonPrefix, keyPrefix.GetString(), cut) != 0) continue;
            ++count;
            // A common prefix has no size, date or tag of its own, so zero, the current time and
            // an empty string stand in.
            stopped = !callback(fotCommonPrefix, commonPrefix + cut, 0, CurrentTime(), "", userData);
        }
    }
    // A truncated page that names nothing to continue after would be asked
    // for again and again.
    if (truncated && !stopped && runningMarker.Compare(markerBefore.GetString()) == 0)
        KD_THROW_MSG(xBadXML, "Truncated listing without a key to continue after");
    return truncated;
}

// The limit is tested only between pages: with maxCount 10, a first page of 50 entries is still
// delivered whole unless the callback stops it. Zero means no limit. On an exception the caller's
// marker stays unchanged and no bandwidth is reported.
void S3Request::GetObjectListCB(const char* prefix, ObjectListCallback callback, void* userData, CStr* marker,
                                int maxCount, const char* delimiter) {
    CStr runningMarker = marker != nullptr ? *marker : CStr();
    int count = 0;
    int64_t total = 0;
    bool stopped = false;
    bool truncated = false;
    try {
        do {
            truncated = ListPage(prefix != nullptr ? prefix : "", callback, userData, runningMarker, delimiter, count,
                                 total, stopped);
        } while (truncated && !stopped && (maxCount == 0 || count < maxCount));
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
    ReportBandwidth(bwRead, total);
    // An empty marker tells the caller that the last page fetched was not truncated; otherwise it
    // can be passed back in to continue.
    if (marker != nullptr) *marker = truncated ? runningMarker : CStr();
}

KFoundFileListPtr S3Request::GetObjectList(const char* prefix, CStr* marker, int maxCount, const char* delimiter) {
    KFoundFileListPtr list(new KFoundFileList);
    GetObjectListCB(prefix, AddFoundObject, list.get(), marker, maxCount, delimiter);
    return list;
}

KFoundFileListPtr S3Request::GetSubBuckets() {
    KFoundFileListPtr list(new KFoundFileList);
    // The "/" delimiter makes the server fold all keys below a first-level folder into one common
    // prefix, so their objects are not listed one by one.
    GetObjectListCB("", AddFoundSubBucket, list.get(), nullptr, 0, "/");
    return list;
}
