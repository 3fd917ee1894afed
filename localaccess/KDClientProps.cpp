// KDClient: PROPFIND and PROPPATCH answers.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/KelvorDiskAPI.h"
#include "foundation/KDebugLog.h"
#include "foundation/KMimeTypes.h"
#include "foundation/KTimeText.h"
#include "foundation/KXMLDoc.h"
#include "foundation/KXMLElement.h"
#include "foundation/KXMLEscape.h"
#include "localaccess/KDClient.h"

namespace {

// Binds the prefix "a" to the DAV: namespace. The fragments written below rely on it, so it cannot
// be renamed here alone.
constexpr char kMultistatusStart[] = "<?xml version=\"1.0\" encoding=\"utf-8\" ?><a:multistatus xmlns:a=\"DAV:\">";
constexpr char kMultistatusEnd[] = "</a:multistatus>";
constexpr char kXmlType[] = "text/xml; charset=\"utf-8\"";
// The parser's element names begin with the namespace, directly followed by the local name, so
// this prefix selects the Microsoft properties in OnPropPatch.
constexpr char kMsPrefix[] = "urn:schemas-microsoft-com:";

}  // namespace

void KDClient::OnPropFind() {
    KelvorDiskAPI* disk = RequireDisk();
    // A missing header counts as infinity and is refused like an explicit one, so a client has to
    // send a depth.
    const char* depth = GetHeader("Depth", "infinity");
    if (depth[0] == 'i' || depth[0] == 'I') KD_THROW_MSG(xInfinityDepthRequested, "Infinite depth is not supported");
    std::unique_ptr<DirectoryEntry> entry(disk->GetDirectoryEntry(path_.GetString()));
    if (!entry) return SendError(404, "Not Found");
    std::unique_ptr<DirectoryList> list;
    // Children are listed for depth 1 on a directory. Other depths, and files, get a list holding
    // just the entry itself.
    if (depth[0] == '1' && entry->isDirectory)
        list.reset(disk->GetDirectoryListing(path_.GetString(), nullptr));
    else
        list = std::make_unique<DirectoryList>();
    // The list takes over the entry, and the requested resource comes first in the answer, before
    // its children.
    list->PutFront(entry.release());
    SendPropFindResponse(list.get());
}

void KDClient::SendPropFindResponse(DirectoryList* list) {
    // The hrefs are absolute URLs built from this header, so no answer can be written without it.
    const char* host = GetHeader("Host", nullptr);
    if (!host) return SendError(400, "No Host header");
    CStr out(200u);
    out += kMultistatusStart;
    // Without a list the answer is still a 207, with a single 404 response for the requested path
    // inside.
    if (!list) {
        BuildResponseString(out, host, nullptr);
    } else {
        // An estimate to reserve space at once. Ten entries with a host of 15 characters and no
        // prefix give 200 + 10 * (650 + 15) = 6850.
        out.GrowTo(200 + static_cast<unsigned>(list->Count()) *
                             (650 + static_cast<unsigned>(strlen(host)) + skipPrefix_.GetLength()));
        for (DirectoryEntry* entry = list->GetFirst(); entry; entry = entry->next[0]) {
            if (DirectoryEntry::IsSpecialHiddenDir(entry->path ? entry->path : "")) continue;
            BuildResponseString(out, host, entry);
        }
    }
    out += kMultistatusEnd;
    SendResponse(207, kXmlType, out.GetString(), out.GetLength());
}

void KDClient::BuildResponseString(CStr& out, const char* host, const DirectoryEntry* entry) {
    out += "<a:response xmlns:Z=\"urn:schemas-microsoft-com:\"><a:href>http://";
    out += XMLEncode(host);
    // The prefix is a disk's display name: encoded like every path ("/" kept).
    if (prefixMatched_) out += URLEncodeWorkaround(skipPrefix_.GetString(), false, false);
    // Entry paths are relative to the disk and begin with "/"; the root's is empty. Without an
    // entry the href is built from the request path instead.
    const char* path = entry && entry->path ? entry->path : "";
    if (!entry) {
        out += URLEncodeWorkaround(path_.GetString(), false, false);
    } else if (*path) {
        // The leading slash is written by hand and the rest encoded from the second character on.
        // The root skips this and gets its "/" from the directory case below.
        out += "/";
        out += URLEncodeWorkaround(path + 1, false, false);
    }
    if (entry && entry->isDirectory) out += "/";
    out += "</a:href><a:propstat><a:status>";
    // Has to return here, as the properties below read from the entry.
    if (!entry) {
        out += "HTTP/1.1 404 Not Found</a:status></a:propstat></a:response>";
        return;
    }
    out += "HTTP/1.1 200 OK</a:status><a:prop><a:displayname>";
    const char* slash = strrchr(path, '/');
    out += XMLEncode(slash ? slash + 1 : path);
    out += "</a:displayname><a:creationdate>";
    // The creation time is taken from the "ctime" attribute, else from "mtime", else from the
    // entry's modification time. Uploads through OnPost store both attributes.
    int64_t created = entry->modifiedTime;
    if (const char* ctime = entry->GetAttribute("ctime"))
        created = static_cast<int32_t>(strtol(ctime, nullptr, 10));
    else if (const char* mtime = entry->GetAttribute("mtime"))
        created = static_cast<int32_t>(strtol(mtime, nullptr, 10));
    // One buffer serves both dates; the first is appended to the answer before the second
    // overwrites it.
    char date[kTimeTextSize];
    out += TimeToISOTime(static_cast<time_t>(created), date);
    out += "</a:creationdate>";
    // Left out when no bits are set. The value is written as eight hex digits, so 0x20 becomes
    // 00000020, and OnPropPatch reads it back in base 16.
    if (const unsigned bits = entry->GetWin32FileAttributes(0))
        out.AppendFormat("<Z:Win32FileAttributes>%08x</Z:Win32FileAttributes>", bits);
    if (!entry->isDirectory) {
        out += "<a:getcontenttype>";
        out += GetMimeTypeForFile(path);
        out += "</a:getcontenttype>";
    }
    out += "<a:getcontentlength>";
    if (entry->isDirectory)
        out += "0";
    else
        out.AppendFormat("%ld", entry->size);
    out += "</a:getcontentlength><a:getlastmodified>";
    // The same rule as ShownTime on the listing pages: a directory shows its own time, a file its
    // local modification time.
    const int64_t modified =
        entry->isDirectory ? entry->modifiedTime : entry->GetLocalModifiedTime(entry->modifiedTime);
    out += TimeToHTTPTime(static_cast<time_t>(modified), date);
    out += "</a:getlastmodified><a:resourcetype>";
    // This element is what tells a WebDAV client that the resource is a directory.
    if (entry->isDirectory) out += "<a:collection/>";
    out += "</a:resourcetype><a:iscollection>";
    out += entry->isDirectory ? "1" : "0";
    out += "</a:iscollection></a:prop></a:propstat></a:response>";
}

// Applies three Microsoft properties, two times and the attribute bits, and passes over others.
// The 207 answer has the same form whether or not something was stored.
void KDClient::OnPropPatch() {
    KelvorDiskAPI* disk = RequireDisk();
    const char* host = GetHeader("Host", nullptr);
    if (!host) return SendError(400, "No Host header");
    int64_t modified = 0, created = 0;
    bool haveBits = false;
    unsigned bits = 0;
    if (GetContentLength() > 0) {
        if (LogAbove(2)) ExternDebugPrint("PROPPATCH body: %s", GetBufferedBody());
        KXMLDoc doc;
        if (doc.ParseDocument(GetBufferedBody(), static_cast<size_t>(GetContentLength()), true)) {
            // Looks at properties to be set; a remove section is not read. If the body cannot be
            // parsed or has no such element, the values keep their zeros and the disk is not
            // touched.
            if (KXMLElement* prop = doc.GetElementByPath("DAV:propertyupdate\\DAV:set\\DAV:prop")) {
                for (KXMLElement* item = prop->GetFirstChild(); item; item = item->GetNextSibling()) {
                    const char* name = item->name;
                    if (strncmp(name, kMsPrefix, sizeof kMsPrefix - 1) != 0) continue;
                    name += sizeof kMsPrefix - 1;
                    if (strcmp(name, "Win32LastModifiedTime") == 0) {
                        modified = HTTPTimeToTime(item->GetData());
                    } else if (strcmp(name, "Win32CreationTime") == 0) {
                        created = HTTPTimeToTime(item->GetData());
                    } else if (strcmp(name, "Win32FileAttributes") == 0) {
                        bits = static_cast<unsigned>(strtoul(item->GetData(), nullptr, 16));
                        // Needed besides the value, because 0 is a valid request that clears the
                        // attributes. The two times need no flag, since 0 means not given.
                        haveBits = true;
                    }
                }
            }
        }
    }
    if (modified > 0 || created > 0 || haveBits) {
        try {
            std::unique_ptr<DirectoryEntry> entry(disk->GetDirectoryEntry(path_.GetString()));
            // Without an entry nothing is stored, and the request is still answered below.
            if (entry) {
                bool changed = false;
                // Stored values are compared first, so a client that repeats the same properties
                // causes no write.
                if (modified > 0 && entry->GetLocalModifiedTime(0) != modified) {
                    entry->SetLocalModifiedTime(modified);
                    changed = true;
                }
                if (created > 0 && entry->GetLocalCreateTime(0) != created) {
                    entry->SetLocalCreateTime(created);
                    changed = true;
                }
                if (haveBits && entry->GetWin32FileAttributes(0) != bits) {
                    entry->SetWin32FileAttributes(bits);
                    changed = true;
                }
                // The changes are collected and stored with one call, which receives the entry's
                // whole attribute text, so attributes not named in the request are kept.
                if (changed) disk->SetFileAttributes(path_.GetString(), entry->attributes, 0);
            }
        } catch (KDException& e) {
            // The exception ends here: a disk that cannot store attributes does not make the
            // request fail.
            if (LogAbove(3)) ExternDebugPrintException(etInformational, e, "PROPPATCH attributes not stored");
        }
    }
    CStr out(400u);
    out += kMultistatusStart;
    out += "<a:response><a:href>http://";
    out += XMLEncode(host);
    // Repeats the requested URL, including the prefix and the slash that routing removed, so the
    // client can match the answer to its request.
    if (prefixMatched_) out += URLEncodeWorkaround(skipPrefix_.GetString(), false, false);
    out += URLEncodeWorkaround(path_.GetString(), false, false);
    if (trailingSlashRemoved_) out += "/";
    out += "</a:href><a:propstat><a:status>HTTP/1.1 200 OK</a:status></a:propstat></a:response>";
    out += kMultistatusEnd;
    SendResponse(207, kXmlType, out.GetString(), out.GetLength());
}
