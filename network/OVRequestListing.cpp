// Orvane listings and containers: the paged object listing, the container
// list, and container creation and deletion.
#include <cstdlib>
#include <cstring>

#include "foundation/KEncoding.h"
#include "foundation/KTimeText.h"
#include "foundation/KXMLDoc.h"
#include "network/HTTPFailure.h"
#include "network/OVFoundBucket.h"
#include "network/OVRequest.h"

namespace {

// A listing parameter: blanks as "+", "/" and every byte outside
// A-Z a-z 0-9 - _ . ! ~ * ' ( ) as "%" and lower-case hex.
CStr EncodeParameter(const char* text) { return URLEncode(text, true, true, kURLSafeGeneral, kURLHexLower); }

// Parses a listing body, with carriage returns and 0x05 bytes written as
// character references first (the parser would drop or refuse them).
void ParseListing(KXMLDoc& document, const CStr& body, const char* format) {
    CStr text(body);
    text.Replace("\r", "&#x0d;");
    text.Replace("\x05", "&#x05;");
    // format has to hold one "%s", which takes the parser's error text.
    if (!document.ParseDocument(text.GetString(), text.GetLength(), true))
        KD_THROW(xXMLParseFailed, format, document.GetErrorString());
    // Callers walk the root's children without a check of their own and rely on this one.
    if (document.GetRootElement() == nullptr) KD_THROW_MSG(xBadXML, "Listing without root element");
}

// Null for a missing child, which the listing loops use to pass over incomplete records.
const char* ChildData(const KXMLElement* parent, const char* name) {
    const KXMLElement* child = parent->GetChildByName(name);
    return child ? child->GetData() : nullptr;
}

CStr ContainerPath(const CStr& storagePath, const CStr& container) {
    return storagePath + "/" + URLEncode(container, false, true, kURLSafeGeneral, kURLHexLower);
}

}  // namespace

// Fetches one page and hands its objects to the callback. marker, handedOut and total belong to
// GetObjectListCB and carry the progress from page to page; marker holds the last name handed out.
bool OVRequest::ListPage(const Target& target, const char* prefix, int limit, ObjectListCallback callback,
                         void* userData, CStr& marker, int& handedOut, int maxCount, int64_t& total) {
    // Marker and prefix are encoded because a raw "&" would end the parameter: "a&b" is sent as
    // "a%26b".
    const CStr path =
        CStr::FormatStatic("%s?format=xml&limit=%d&marker=%s&prefix=%s", ContainerPath(target.path, target.container),
                           limit, EncodeParameter(marker), EncodeParameter(prefix));
    KelvorHTTPResult result;
    DoRequestWithRetry(
        [&] { http.Get(result, true, target.host, path, HeadersFor(target, nullptr, CorrectedNow()), ListTimeout); },
        result, MaxRetries);
    if (!result.IsSuccess()) KD_THROW_HTTP(xHTTPBadResult, "Object listing failed", result);
    // Added before parsing, so the bytes are still reported when the parser or the callback
    // throws.
    total += result.body.GetLength();
    KXMLDoc document;
    ParseListing(document, result.body, "XML Parse Error: %s");
    int onPage = 0;
    bool advanced = false;
    for (const KXMLElement* e = document.GetRootElement()->GetFirstChild(); e; e = e->GetNextSibling()) {
        if (e->name != "object") continue;
        // Counts incomplete and repeated records too, because the number is used below to tell
        // whether the server filled the page.
        ++onPage;
        const char* name = ChildData(e, "name");
        const char* modified = ChildData(e, "last_modified");
        const char* bytes = ChildData(e, "bytes");
        const char* hash = ChildData(e, "hash");
        if (!name || !modified || !bytes || !hash) continue;
        // Names come in ascending order; one not after the marker was handed out already.
        if (marker.NotEmpty() && std::strcmp(name, marker.GetString()) <= 0) continue;
        // Moved on before the callback runs; the next page starts after this name.
        marker = name;
        advanced = true;
        ++handedOut;
        // A callback that returns false ends the whole listing without an error.
        if (!callback(fotObject, name, std::strtoll(bytes, nullptr, 10), ISOTimeToTime(modified), hash, userData))
            return false;
    }
    // With a limit of 500, a page of 499 is the last one. Exactly 500 leads to another request,
    // and if that brings an empty page, the count of 0 ends the listing here.
    if (onPage != PageSize) return false;
    // A full page without a new name would leave the marker unchanged and repeat the same request
    // endlessly.
    if (!advanced) KD_THROW(xBadXML, "The object listing does not advance after %s", marker);
    // maxCount 0 means no limit. The count is checked only between pages, so a maxCount of 10 can
    // still hand out up to 500 objects.
    return maxCount == 0 || handedOut < maxCount;
}

void OVRequest::GetObjectListCB(const char* prefix, ObjectListCallback callback, void* userData, CStr*, int maxCount,
                                const char*) {
    // One copy serves all pages, so a SetBucket call during the listing cannot make later pages
    // come from another container.
    const Target target = CurrentTarget();
    // A maxCount of 100 asks for 500 objects per page, one of 800 for 800.
    const int limit = maxCount >= PageSize ? maxCount : PageSize;
    CStr marker;
    int handedOut = 0;
    int64_t total = 0;
    try {
        while (ListPage(target, prefix ? prefix : "", limit, callback, userData, marker, handedOut, maxCount, total)) {
        }
    } catch (KDException& e) {
        // Pages fetched before the failure used bandwidth as well, so they are reported before the
        // exception goes on.
        ReportBandwidth(bwRead, total);
        KD_RETHROW(e);
    }
    ReportBandwidth(bwRead, total);
}

KFoundFileListPtr OVRequest::GetObjectList(const char* prefix, CStr* marker, int maxCount, const char* delimiter) {
    KFoundFileListPtr list(new KFoundFileList);
    // The list travels as the callback's user data and is filled page by page; if a later page
    // throws, the caller gets no partial list.
    GetObjectListCB(prefix, AddFoundObject, list.get(), marker, maxCount, delimiter);
    return list;
}

KFoundFileListPtr OVRequest::GetBucketList() {
    const Target target = CurrentTarget();
    // A storage URL without a path still needs a request path, giving "/?format=xml"; otherwise it
    // is, for example, "/v1/acc?format=xml".
    const CStr path = (target.path.IsEmpty() ? CStr("/") : target.path) + "?format=xml";
    KelvorHTTPResult result;
    try {
        DoRequestWithRetry(
            [&] {
                http.Get(result, true, target.host, path, HeadersFor(target, nullptr, CorrectedNow()), ListTimeout);
            },
            result, MaxRetries);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
    if (!result.IsSuccess()) KD_THROW_HTTP(xHTTPBadResult, "Container listing failed", result);
    KXMLDoc document;
    ParseListing(document, result.body, "%s");
    KFoundFileListPtr list(new KFoundFileList);
    for (const KXMLElement* e = document.GetRootElement()->GetFirstChild(); e; e = e->GetNextSibling()) {
        if (e->name != "container") continue;
        const char* name = ChildData(e, "name");
        const char* bytes = ChildData(e, "bytes");
        const char* count = ChildData(e, "count");
        // A record lacking one of the three values is left out rather than listed with a made-up
        // size or count.
        if (name && bytes && count)
            list->PutRear(new OVFoundBucket(name, std::strtoll(bytes, nullptr, 10),
                                            static_cast<int32_t>(std::strtol(count, nullptr, 10))));
    }
    return list;
}

// Fetches the container list for the answer, so a failed listing throws instead of returning
// false. Names have to match exactly, including case, and null is compared as an empty name.
bool OVRequest::CheckBucketExists(const char* bucket) {
    KFoundFileListPtr list = GetBucketList();
    for (KFoundFile* f = list->GetFirst(); f; f = f->next[0]) {
        if (std::strcmp(f->fileName, bucket ? bucket : "") == 0) return true;
    }
    return false;
}

bool OVRequest::IsBucketUS(const char*) { return true; }

void OVRequest::CreateAndSetBucket(const char* bucket, const char*) {
    // Selected before the request, so the container stays selected even when its creation fails.
    SetBucket(bucket, true);
    const Target target = CurrentTarget();
    const CStr path = ContainerPath(target.path, target.container);
    KelvorHTTPResult result;
    try {
        DoRequestWithRetry(
            [&] {
                http.PutString(result, true, target.host, path, HeadersFor(target, nullptr, CorrectedNow()), CStr(),
                               CreateBucketTimeout);
            },
            result, MaxRetries);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
    if (!result.IsSuccess()) KD_THROW_HTTP(xHTTPBadResult, "Container creation failed", result);
}

void OVRequest::DeleteEmptyBucket() {
    const Target target = CurrentTarget();
    const CStr path = ContainerPath(target.path, target.container);
    KelvorHTTPResult result;
    try {
        DoRequestWithRetry(
            [&] { http.Delete(result, true, target.host, path, HeadersFor(target, nullptr, CorrectedNow())); }, result,
            MaxRetries);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
    // 404 means the container is already gone. A refusal, such as for a container that still holds
    // objects, throws.
    if (!result.IsSuccess() && result.status != 404) KD_THROW_HTTP(xHTTPBadResult, "Container delete failed", result);
}

void OVRequest::DeleteBucketContents() {
    // Deleting while listing works because paging goes by name and not by position: removed
    // objects do not shift the next page. The cast fixes the pointer type behind the void pointer,
    // which DeleteFoundObject has to cast back to.
    GetObjectListCB("", DeleteFoundObject, static_cast<BaseStorageRequest*>(this), nullptr, 0, nullptr);
}

void OVRequest::DeleteBucketAndContents(const char* bucket) {
    // An unknown container ends the call before SetBucket, so the current selection is kept.
    if (!CheckBucketExists(bucket)) return;
    // Both deletions below work on the selected container, so it is selected first. The contents
    // go before the container because the store refuses to delete one that is not empty.
    // Afterwards the deleted container is still the selected one.
    SetBucket(bucket, true);
    DeleteBucketContents();
    DeleteEmptyBucket();
}
