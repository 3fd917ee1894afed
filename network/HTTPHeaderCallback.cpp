// The header side of a transfer: collecting the final answer's header block,
// reading its status and lengths, and dropping interim blocks (1xx, proxy
// answers, redirects the client follows itself).
#include <cctype>
#include <string_view>

#include "network/HTTPOptions.h"

namespace {

// Other 3xx codes, 304 among them, count as final answers and reach the caller.
bool IsRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The value of the header line that starts with name (case-insensitive), or
// an empty view; lines are searched at their start only.
std::string_view HeaderValue(std::string_view block, std::string_view name, bool& found) {
    // The name must be given in lower case, since only the line's side is folded. The first
    // matching line wins.
    found = false;
    size_t pos = 0;
    while (pos < block.size()) {
        const size_t end = block.find('\n', pos);
        std::string_view line = block.substr(pos, end == block.npos ? block.npos : end - pos);
        pos = end == block.npos ? block.size() : end + 1;
        // The length test comes first because it keeps the index of the colon inside the line. A
        // line that is just the name without a colon is skipped.
        if (line.size() <= name.size() || line[name.size()] != ':') continue;
        bool same = true;
        for (size_t i = 0; i < name.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(line[i])) == name[i];
        if (!same) continue;
        // Trimming also drops the CR left before the line feed; with it ParseLength would refuse
        // every number.
        line.remove_prefix(name.size() + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
        found = true;
        return line;
    }
    return {};
}

// A decimal number of at most 18 digits, else -1.
int64_t ParseLength(std::string_view digits) {
    // 18 digits always fit an int64_t, so the loop needs no overflow test.
    if (digits.empty() || digits.size() > 18) return -1;
    int64_t n = 0;
    for (char c : digits) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

bool IsInterim(const HTTPOptions& o, int status, std::string_view block) {
    // Status 407 is dropped whether or not viaProxy is set.
    if (status < 200 || status == 407) return true;
    if (o.viaProxy) {
        // The proxy's answer to CONNECT can carry status 200, so only its reason phrase tells it
        // from the server's own. Searching the status line alone keeps a header with the same
        // words from matching.
        const std::string_view statusLine = block.substr(0, block.find('\n'));
        if (CStr(std::string(statusLine).c_str()).ContainsNoCase("connection established")) return true;
    }
    return false;
}

void OnHeaderBlockEnd(HTTPOptions& o) {
    KelvorHTTPResult& r = o.result;
    int status = 0;
    int64_t contentLength = -1, totalLength = -1;
    ParseStatusLine(r.headers, status, contentLength, totalLength);
    const std::string_view block(r.headers.GetString(), r.headers.GetLength());
    bool hasLocation = false;
    HeaderValue(block, "location", hasLocation);
    // Without a Location there is nothing to follow, so such a redirect is treated as the final
    // answer.
    const bool redirect = IsRedirectStatus(status) && hasLocation;
    if (redirect || IsInterim(o, status, block)) {
        o.redirectStatus = redirect ? status : o.redirectStatus;
        // The next block must start at offset 0, where ParseStatusLine expects "HTTP/". Status 0
        // also tells CheckEarlyAnswer that no final answer has come yet.
        r.headers.Empty();
        r.status = 0;
        o.context.contentLength = 0;
        o.context.totalLength = 0;
        return;
    }
    r.status = status;
    o.context.contentLength = contentLength;
    o.context.totalLength = totalLength;
    // From here on OnCurlHeader ignores further lines, so the headers callback runs once per
    // transfer.
    o.headersDone = true;
    if (o.spec.headersCallback) o.spec.headersCallback(status, totalLength, r.headers, o.spec.dataUserData);
}

}  // namespace

void ParseStatusLine(const CStr& headers, int& status, int64_t& contentLength, int64_t& totalLength) {
    const std::string_view block(headers.GetString(), headers.GetLength());
    const size_t blank = block.find(' ');
    const size_t lineEnd = block.find('\n');
    // In "HTTP/1.1 200 OK" the blank is at 8 and the digits at 9 to 11; the size test makes sure
    // that all three are there.
    if (block.substr(0, 5) != "HTTP/" || blank == block.npos || blank > lineEnd || blank + 4 > block.size() ||
        ParseLength(block.substr(blank + 1, 3)) < 0)
        KD_THROW_MSG(xParseHeaderFailed, "Failed to find result string");
    status = int(ParseLength(block.substr(blank + 1, 3)));
    bool found = false;
    contentLength = ParseLength(HeaderValue(block, "content-length", found));
    // A 204 answer has no body, so a missing length means 0 and not unknown.
    if (!found && status == 204) contentLength = 0;
    totalLength = contentLength;
    const std::string_view range = HeaderValue(block, "content-range", found);
    const size_t slash = range.find('/');
    if (found && slash != range.npos) {
        // "bytes 0-99/1234" gives 1234. An unknown total, written "*", parses as -1 and leaves the
        // content length in place.
        const int64_t total = ParseLength(range.substr(slash + 1));
        if (total >= 0) totalLength = total;
    }
}

size_t OnCurlHeader(char* line, size_t size, size_t count, void* p) {
    HTTPOptions& o = *static_cast<HTTPOptions*>(p);
    const size_t n = size * count;
    try {
        if (o.headersDone) return n;  // trailers of a chunked body
        const std::string_view text(line, n);
        if (text != "\r\n" && text != "\n") {
            o.result.headers.CoreAddChars(line, unsigned(n));
            return n;
        }
        OnHeaderBlockEnd(o);
        return n;
    }
    // Returning 0 for a non-empty line makes libcurl abort the transfer.
    KD_CALLBACK_CATCH(o.guard, 0)
}
