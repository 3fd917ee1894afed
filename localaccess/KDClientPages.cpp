// KDClient: the "Web Access" pages, their GET actions and the upload form.
#include <strings.h>

#include <cstring>
#include <memory>
#include <string>

#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/KelvorDiskAPI.h"
#include "foundation/KEncoding.h"
#include "foundation/KTimeText.h"
#include "foundation/KXMLEscape.h"
#include "localaccess/HTMLTemplateHelper.h"
#include "localaccess/KDClient.h"
#include "localaccess/KDNames.h"
#include "localaccess/KDServer.h"
#include "localaccess/KDWebAccessPage.h"

namespace {

// The character set of property hrefs without the apostrophe: links also sit
// inside a quoted script argument.
constexpr char kLinkSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz-_.!~*()";
// Rejected with 412 in OnWebCreateDirectory. Both slashes are in the set so that a new name stays
// a single path component.
constexpr char kBadDirectoryCharacters[] = "/\\:?*\"<>";
// Tested before each read of the part headers. A head of 4095 bytes still passes and may grow by
// one piece of 1024, so it can reach 5119 bytes.
constexpr int kPartHeaderLimit = 4096;

// The result points into entry->path, or at a literal when the path is null, so it must not be
// used after the entry is gone. A path without "/" is returned whole.
const char* FileName(const DirectoryEntry* entry) {
    const char* path = entry->path ? entry->path : "";
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// BuildResponseString makes the same choice for getlastmodified, so pages and PROPFIND agree on a
// file's time. Change both together.
time_t ShownTime(const DirectoryEntry* entry) {
    return static_cast<time_t>(entry->isDirectory ? entry->modifiedTime
                                                  : entry->GetLocalModifiedTime(entry->modifiedTime));
}

// Directories sort before files. Within each group the full paths are compared byte by byte, so
// "B" comes before "a". A null path counts as empty.
int CompareDirectoryEntriesForPage(DirectoryEntry* a, DirectoryEntry* b) {
    if (a->isDirectory != b->isDirectory) return a->isDirectory ? -1 : 1;
    return strcmp(a->path ? a->path : "", b->path ? b->path : "");
}

// The body of an upload: the file's bytes exactly up to the closing delimiter,
// which must start right at the declared end. A delimiter met earlier, a body
// ending early or a malformed closing delimiter make the upload fail instead
// of storing a file of the wrong size.
struct MultipartSource {
    DAVClient* client = nullptr;
    std::string leftover;   // file bytes read together with the part headers
    int64_t remaining = 0;  // file bytes still to hand out
    std::string delimiter;  // CR LF "--" boundary
    std::string carry;      // last bytes handed out, to find a delimiter split between reads
    bool malformed = false;

    // Sets the flag before throwing: OnPost uses it to tell a bad body, answered with 400, from an
    // exception of the disk, which it passes on.
    [[noreturn]] void Fail(const char* why) {
        malformed = true;
        KD_THROW_MSG(xInvalidHTTPRequest, why);
    }

    // Data callback for WriteFile. It hands out the bytes left over from reading the part headers
    // first, then reads the socket. False with a length of 0 means that the declared size has been
    // delivered.
    static bool Read(char* buffer, int* length, int maximum, void* user) {
        auto* self = static_cast<MultipartSource*>(user);
        *length = 0;
        if (self->remaining <= 0) return false;
        // Limited to the remaining file bytes, so the closing delimiter stays in leftover or on
        // the socket for CheckClosingDelimiter.
        const int want = static_cast<int>(self->remaining < maximum ? self->remaining : maximum);
        int got = 0;
        if (!self->leftover.empty()) {
            got = static_cast<int>(self->leftover.size() < static_cast<size_t>(want) ? self->leftover.size() : want);
            memcpy(buffer, self->leftover.data(), static_cast<size_t>(got));
            self->leftover.erase(0, static_cast<size_t>(got));
        } else if (!self->client->GetSocketData(buffer, &got, want, DAVClient::IoTimeoutSeconds) || got <= 0) {
            self->Fail("Upload body ended before its declared size");
        }
        // Searches the previous tail together with the new bytes, because a delimiter may be split
        // between two reads.
        std::string window = self->carry;
        window.append(buffer, static_cast<size_t>(got));
        if (window.find(self->delimiter) != std::string::npos) self->Fail("Upload body holds more than one part");
        // One byte less than the delimiter is enough, since a complete one would have been found
        // above. With a delimiter of 10 bytes the last 9 are carried over.
        const size_t keep = self->delimiter.size() - 1;
        self->carry = window.size() > keep ? window.substr(window.size() - keep) : window;
        self->remaining -= got;
        // Checked before the last piece is handed over: if the delimiter is wrong, the exception
        // leaves through WriteFile and the disk does not receive the complete size.
        if (self->remaining == 0) self->CheckClosingDelimiter();
        *length = got;
        return true;
    }

    // Runs once the file bytes are used up, so leftover can now hold just the start of the closing
    // delimiter, or all of it for a small upload.
    void CheckClosingDelimiter() {
        // For the boundary "abc" this is CR LF, "--abc--", CR LF: 11 bytes, the boundary's length
        // plus the 8 that OnPost subtracts.
        const std::string expected = delimiter + "--\r\n";
        std::string tail = leftover;
        leftover.clear();
        char piece[256];
        while (tail.size() < expected.size()) {
            int got = 0;
            // Asks for the missing bytes and no more, so the read does not go past the end of the
            // delimiter.
            const int want = static_cast<int>(expected.size() - tail.size());
            if (!client->GetSocketData(piece, &got, want < 256 ? want : 256, DAVClient::IoTimeoutSeconds) || got <= 0)
                Fail("Upload body ended inside its closing delimiter");
            tail.append(piece, static_cast<size_t>(got));
        }
        // An exact comparison: further bytes already in leftover, such as a second part, fail here
        // too.
        if (tail != expected) Fail("Upload body does not end with its closing delimiter");
    }
};

// The boundary parameter of a multipart content type; quotes removed.
std::string BoundaryOf(const char* contentType) {
    const char* at = strcasestr(contentType, "boundary=");
    if (!at) return {};
    at += 9;
    if (*at == '"') {
        const char* end = strchr(at + 1, '"');
        // An unclosed quote gives an empty boundary, which OnPost answers with 400 just like an
        // empty value.
        return end ? std::string(at + 1, end) : std::string();
    }
    size_t length = strcspn(at, "; \t");
    return std::string(at, length);
}

}  // namespace

void KDClient::OnGetDirectoryListing() {
    KelvorDiskAPI* disk = RequireDisk();
    bool found = false;
    // The flag tells a missing directory from an empty one, which is a valid listing without rows.
    std::unique_ptr<DirectoryList> list(disk->GetDirectoryListing(path_.GetString(), &found));
    if (!found) return SendError(404, "Directory does not exist");
    if (GetQueryStringValue("format=") == "xml") {
        const CStr xml = BuildXMLGetDirectoryResponseString(*list);
        return SendResponse(200, "application/xml", xml.GetString(), xml.GetLength());
    }
    const CStr page = BuildGetDirectoryResponseString(*list);
    SendResponse(200, "text/html; charset=utf-8", page.GetString(), page.GetLength());
}

CStr KDClient::BuildXMLGetDirectoryResponseString(DirectoryList& list) {
    // A starting size estimated from the number of entries, not a limit on the output.
    CStr out(static_cast<unsigned>(list.Count()) * 600 + 100);
    out += "<?xml version=\"1.0\" encoding=\"utf-8\" ?>";
    out += "<directory>";
    char date[kTimeTextSize];
    for (DirectoryEntry* entry = list.GetFirst(); entry; entry = entry->next[0]) {
        out.AppendFormat("<directoryentry isdir=\"%d\" size=\"%ld\" mtime=\"%s\">", entry->isDirectory ? 1 : 0,
                         entry->size, TimeToHTTPTime(ShownTime(entry), date));
        // The name is escaped for XML but not percent-encoded, unlike the links of the HTML page.
        // A directory is marked by its trailing "/" as well as by isdir.
        out += XMLEncode(FileName(entry));
        if (entry->isDirectory) out += "/";
        out += "</directoryentry>";
    }
    out += "</directory>";
    return out;
}

CStr KDClient::BuildGetDirectoryResponseString(DirectoryList& list) {
    // Sorted before the loop below, which writes the rows in list order.
    list.SmallSort(CompareDirectoryEntriesForPage);
    CStr out(static_cast<unsigned>(list.Count()) * 600 + 4096);
    HTMLTemplateHelper helper(out);
    helper.StartTemplate(kWebAccessPage, kWebAccessListingStart, kWebAccessListingEnd);
    char date[kTimeTextSize];
    CStr variables;
    for (DirectoryEntry* entry = list.GetFirst(); entry; entry = entry->next[0]) {
        if (DirectoryEntry::IsSpecialHiddenDir(entry->path ? entry->path : "")) continue;
        const char* name = FileName(entry);
        // Encoded twice, in this order: first for the URL, where an apostrophe becomes %27, then
        // for HTML when it is stored as a variable. The "/" of a directory is added in between so
        // that it is not escaped.
        CStr link = URLEncode(name, false, true, kLinkSafe, kURLHexLower);
        if (entry->isDirectory) link += "/";
        variables.Empty();
        variables.SetKV("link", XMLEncode(link).GetString());
        variables.SetKV("name", XMLEncode(name).GetString());
        // The temporary CStr lives until the end of the full expression, so its text is still
        // valid while SetKV runs.
        variables.SetKV("size", entry->isDirectory ? "" : CStr::FormatStatic("%ld", entry->size).GetString());
        variables.SetKV("mtime", TimeToHTTPTime(ShownTime(entry), date));
        helper.IterateTemplate(variables);
    }
    helper.FinishTemplate();
    // These page-wide placeholders must lie outside the repeated section, because IterateTemplate
    // turns variables it does not know into nothing. They are replaced once the page is complete.
    // disk_ is set here, as OnGetDirectoryListing has passed RequireDisk.
    out.Replace("%%%uploadvisible%%%", disk_->QuickAccessCheck(daWrite) ? "visible" : "hidden");
    out.Replace("%%%product%%%", webAccessProductName);
    out.Replace("%%%rv%%%", Server()->RequestToken().GetString());
    return out;
}

// Returns true or throws, which is why the callers ignore the result. It has to run before
// anything on the disk is changed.
bool KDClient::CheckRequestToken() {
    if (GetQueryStringValue("rv=") == Server()->RequestToken()) return true;
    KD_THROW_MSG(xInvalidWebRequest, "Possible CSRF request");
}

// Takes an unencoded path. The encoding keeps "/" but escapes blanks and line breaks, so the value
// stays within one header line. An empty path becomes "/", the root.
void KDClient::SendRedirect(const CStr& location) {
    CStr encoded = URLEncodeWorkaround(location.GetString(), false, false);
    if (encoded.IsEmpty()) encoded = "/";
    const CStr header = CStr::FormatStatic("Location: %s\r\n", encoded.GetString());
    SendResponse(302, nullptr, nullptr, 0, header.GetString(), static_cast<int>(header.GetLength()));
}

// Rebuilds the requested URL from the parts that routing took off: prefix "/Disk", path "/a" and a
// removed slash give "/Disk/a/". The browser then loads the listing with a GET, so reloading it
// does not repeat the action.
void KDClient::RedirectToCurrent() {
    CStr location = prefixMatched_ ? skipPrefix_ : CStr();
    location += path_;
    if (trailingSlashRemoved_) location += "/";
    SendRedirect(location);
}

void KDClient::OnWebDelete() {
    KelvorDiskAPI* disk = RequireDisk();
    CheckRequestToken();
    // The path has lost its trailing "/", so the root of the disk arrives here as an empty text.
    if (path_.IsEmpty()) return SendError(403, "The root directory cannot be deleted");
    if (HasRefusedComponent(path_.GetString())) return SendError(400, "Invalid path");
    disk->Delete(path_.GetString(), 0, nullptr);
    CStr location = prefixMatched_ ? skipPrefix_ : CStr();
    const int slash = path_.ReverseFind('/');
    // Redirects to the parent, as the deleted entry has no page any more. For "/a/b.txt" the last
    // slash is at 2 and "/a/" results; for "/b.txt" it is at 0 and just "/" is added.
    if (slash > 0) location.CoreAddChars(path_.GetString(), static_cast<unsigned>(slash));
    location += "/";
    SendRedirect(location);
}

void KDClient::OnWebCreateDirectory() {
    KelvorDiskAPI* disk = RequireDisk();
    CheckRequestToken();
    const CStr name = GetQueryStringValue("dir=");
    if (!name.IsEmpty() && strpbrk(name.GetString(), kBadDirectoryCharacters))
        return SendError(412, "Invalid directory name");
    // The lengths differ when the decoded name contains a NUL. The C string functions would stop
    // there and check or create a shorter name than the one sent.
    if (strlen(name.GetString()) != name.GetLength() || IsRefusedName(name.GetString()))
        return SendError(400, "Invalid directory name");
    // At the root path_ is empty, so the name "new" gives "/new".
    disk->CreateDirectory(CStr::FormatStatic("%s/%s", path_.GetString(), name.GetString()).GetString(), 0);
    RedirectToCurrent();
}

void KDClient::OnPost() {
    KelvorDiskAPI* disk = RequireDisk();
    CheckRequestToken();
    const char* type = GetHeader("Content-Type", "");
    // Uploads are accepted on a directory URL, recognised by the trailing slash that routing
    // removed, since the file name is appended to path_.
    if (strncasecmp(type, "multipart/form-data", 19) != 0 || !trailingSlashRemoved_ || !strcasestr(type, "boundary="))
        return SendError(405, "Method Not Allowed");
    const std::string boundary = BoundaryOf(type);
    if (boundary.empty()) return SendError(400, "Empty multipart boundary");
    // The part's headers: read until their blank line.
    std::string head;
    size_t blank = std::string::npos;
    char piece[1024];
    // A read may run past the blank line, so head can already hold file bytes, or the whole body
    // of a small upload.
    while ((blank = head.find("\r\n\r\n")) == std::string::npos) {
        if (head.size() >= kPartHeaderLimit) return SendError(400, "Multipart headers too long");
        int got = 0;
        if (!GetSocketData(piece, &got, sizeof piece, IoTimeoutSeconds) || got <= 0)
            return SendError(400, "Multipart body ended early");
        head.append(piece, static_cast<size_t>(got));
    }
    // The compared length is the boundary plus 4: "--" before it and CR LF after it. Text before
    // the first boundary is refused as well.
    if (head.compare(0, boundary.size() + 4, "--" + boundary + "\r\n") != 0)
        return SendError(400, "Multipart body does not start with its boundary");
    const std::string headers = head.substr(0, blank);
    // Searches the headers alone, so the same text inside the file's data cannot be taken for the
    // name.
    const size_t key = headers.find("filename=\"");
    if (key == std::string::npos) return SendError(405, "No file name");
    const size_t nameStart = key + 10;
    const size_t nameEnd = headers.find('"', nameStart);
    if (nameEnd == std::string::npos) return SendError(400, "Unterminated file name");
    std::string name = headers.substr(nameStart, nameEnd - nameStart);
    // Some browsers send a full local path: "C:\dir\a.txt" becomes "a.txt".
    if (const size_t cut = name.find_last_of("\\/"); cut != std::string::npos) name.erase(0, cut + 1);
    if (name.empty()) return SendError(400, "No file provided");
    if (IsRefusedName(name.c_str())) return SendError(400, "Invalid file name");

    MultipartSource source;
    source.client = this;
    source.leftover = head.substr(blank + 4);
    source.delimiter = "\r\n--" + boundary;
    // Derives the file size from Content-Length by removing the part headers and the closing
    // delimiter. With a length of 1000, blank at 100 and a boundary of 3 bytes, 1000 - 104 - 3 - 8
    // leaves 885. This holds for a single part; MultipartSource fails the upload when the body is
    // laid out differently.
    source.remaining = GetContentLength() - static_cast<int64_t>(blank + 4) - static_cast<int64_t>(boundary.size()) - 8;
    if (source.remaining < 0) return SendError(400, "Multipart body shorter than its parts");
    const CStr destination = CStr::FormatStatic("%s/%s", path_.GetString(), name.c_str());
    CStr attributes;
    const int64_t now = Now();
    attributes.SetInt64KV("ctime", now);
    attributes.SetInt64KV("mtime", now);
    try {
        // For an empty file Read returns before reaching its own check, so the delimiter is
        // verified here, before the disk creates anything.
        if (source.remaining == 0) source.CheckClosingDelimiter();
        disk->WriteFile(destination.GetString(), source.remaining, MultipartSource::Read, &source, false, false,
                        &attributes, nullptr, nullptr, 0, nullptr);
    } catch (KDException&) {
        if (!source.malformed) throw;
        return SendError(400, "Malformed multipart body");
    }
    // Takes the rest of the request off the connection before the answer is sent.
    ReadRemainingIncomingData();
    RedirectToCurrent();
}
