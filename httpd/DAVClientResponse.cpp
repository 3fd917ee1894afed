// DAVClient: the response writer, request dispatch and the default handlers.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "foundation/KDException.h"
#include "foundation/KDExceptionText.h"
#include "foundation/KDebugLog.h"
#include "foundation/KTimeText.h"
#include "foundation/KXMLDoc.h"
#include "foundation/KXMLEscape.h"
#include "httpd/DAVClient.h"
#include "httpd/DAVServer.h"

namespace {

struct ReasonPhrase {
    int code;
    const char* phrase;
};

// Searched from top to bottom by HttpReasonPhrase; a code that is not listed gets "_" as its
// phrase.
constexpr ReasonPhrase kReasonPhrases[] = {
    {100, "Continue"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Time-out"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Large"},
    {415, "Unsupported Media Type"},
    {416, "Requested range not satisfiable"},
    {417, "Expectation Failed"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Time-out"},
    {505, "HTTP Version not supported"},
};

// Lock tokens: a fixed UUID whose last group ends in the lock counter.
constexpr char kLockTokenPrefix[] = "opaquelocktoken:6f1d2a4c-93b7-4e0a-8c55-7d2e";
// Reported as the lock owner when the request names none.
constexpr char kPlaceholderOwner[] = "http://localhost/kelvordisk/lockowner";
// Shared by the connections; the atomic increment gives two LOCK requests at the same time
// different tokens.
std::atomic<int> lockCounter{0};

// Turns "DAV:exclusive" into "exclusive"; a name without a colon is returned whole. The result
// points into the element's own name.
const char* ElementNameAfterColon(const KXMLElement* element) {
    const char* name = element->name;
    const char* colon = strchr(name, ':');
    return colon ? colon + 1 : name;
}

}  // namespace

const char* HttpReasonPhrase(int code) {
    for (const ReasonPhrase& r : kReasonPhrases)
        if (r.code == code) return r.phrase;
    return "_";
}

// If the send throws, neither counter changes.
void DAVClient::DoSend(const char* data, int length, int timeoutSeconds) {
    sendwithtimeoutms(&socketInfo_, data, length, server_->ScaledMs(timeoutSeconds * 1000LL), server_->Clock());
    bytesSent_ += length;
    server_->IncrementByteCounter(bctSent, length);
}

// While buffering_ is set, text is collected. The first call after that appends its text and sends
// everything at once, which keeps the order; later calls send directly. A negative length means a
// NUL-terminated text.
void DAVClient::SendString(const char* text, int length) {
    if (!text) return;
    if (length < 0) length = static_cast<int>(strlen(text));
    if (buffering_ || !sendBuffer_.IsEmpty()) {
        sendBuffer_.CoreAddChars(text, static_cast<unsigned>(length));
        if (buffering_) return;
    }
    if (sendFailed_) {
        // The connection is broken: the rest of the response is dropped.
        sendBuffer_.Empty();
        return;
    }
    try {
        if (!sendBuffer_.IsEmpty()) {
            DoSend(sendBuffer_.GetString(), static_cast<int>(sendBuffer_.GetLength()), IoTimeoutSeconds);
            sendBuffer_.Empty();
        } else {
            DoSend(text, length, IoTimeoutSeconds);
        }
    } catch (KDException& e) {
        // The error stops here, so handlers run on without noticing it. sendFailed_ drops later
        // output and makes RecvIncomingRequest end the connection.
        sendBuffer_.Empty();
        sendFailed_ = true;
        if (LogAbove(3)) {
            ExternDebugPrintException(etInformational, e, "DAVClient: Send string failed");
        }
    }
}

void DAVClient::SendResponseCode(int code) {
    if (LogAbove(4)) {
        ExternDebugPrint("Sending response code: %d", code);
    }
    char line[128];
    const int n = snprintf(line, sizeof line, "HTTP/1.1 %d %s\r\n", code, HttpReasonPhrase(code));
    SendString(line, n);
}

// Name and value are written as given, so neither may contain a line end.
void DAVClient::SendHeader(const char* name, const char* value) {
    CStr line;
    line.Format("%s: %s\r\n", name, value);
    SendString(line.GetString(), static_cast<int>(line.GetLength()));
}

void DAVClient::SendContentLength(int64_t length) {
    char line[64];
    const int n = snprintf(line, sizeof line, "Content-Length: %lld\r\n", static_cast<long long>(length));
    SendString(line, n);
}

void DAVClient::SendLastModified(time_t time) {
    char date[kTimeTextSize];
    SendHeader("Last-Modified", TimeToHTTPTime(time, date));
}

// Content-Length is written even when it is 0, because a client on a kept connection needs it to
// find the end of the response. A lastModified of 0 means there is no date to send.
void DAVClient::SendStandardHeaders(const char* contentType, int64_t length, time_t lastModified) {
    // 25 counts the 23 visible characters plus CR LF and has to change with the text.
    SendString("Server: Kelvor Disk DAV\r\n", 25);
    char date[kTimeTextSize];
    SendHeader("Date", TimeToHTTPTime(Now(), date));
    if (contentType) SendHeader("Content-Type", contentType);
    SendContentLength(length);
    if (lastModified != 0) SendLastModified(lastModified);
}

// Collects status line and headers and sends them in one go, then the body. With bodyLength -1 the
// length is taken from the text. A null body with a given length announces that length but sends
// no bytes.
void DAVClient::SendResponse(int code, const char* contentType, const char* body, int64_t bodyLength,
                             const char* extraHeaders, int extraHeadersLength, time_t lastModified) {
    responseStarted_ = true;
    buffering_ = true;
    sendBuffer_.GrowTo(400);
    SendResponseCode(code);
    if (bodyLength == -1) bodyLength = body ? static_cast<int64_t>(strlen(body)) : 0;
    SendStandardHeaders(contentType, bodyLength, lastModified);
    // The caller's headers must each end in CR LF, since nothing is added between them and the
    // closing empty line.
    if (extraHeaders) SendString(extraHeaders, extraHeadersLength);
    // Switched off before the empty line, so that this last piece flushes the collected headers.
    buffering_ = false;
    SendString("\r\n", 2);
    // Bodies beyond what one int counts go out in pieces.
    for (int64_t sent = 0; body && sent < bodyLength;) {
        // 2684354560 bytes go out as two pieces of 1073741824 and one of 536870912.
        const int64_t piece = bodyLength - sent < (1 << 30) ? bodyLength - sent : (1 << 30);
        SendString(body + sent, static_cast<int>(piece));
        sent += piece;
    }
}

// A null message gives an empty body with length 0.
void DAVClient::SendError(int code, const char* message) {
    SendResponse(code, "text/plain", message, -1, nullptr, -1, 0);
}

// Runs the handler for method_ and returns whether the connection can take another request, which
// depends on the body having been read to its end.
bool DAVClient::ProcessRequest() {
    try {
        switch (method_) {
            case mtHead:
                OnHead();
                break;
            case mtGet:
                OnGet();
                break;
            case mtPropFind:
                OnPropFind();
                break;
            case mtPropPatch:
                OnPropPatch();
                break;
            case mtMkCol:
                OnMkCol();
                break;
            case mtDelete:
                OnDelete();
                break;
            case mtPut:
                OnPut();
                break;
            case mtCopy:
                OnCopy();
                break;
            case mtMove:
                OnMove();
                break;
            case mtLock:
                OnLock();
                break;
            case mtUnlock:
                OnUnlock();
                break;
            case mtOptions:
                OnOptions();
                break;
            case mtPost:
                OnPost();
                break;
            default:
                SendError(405, "Unknown request method");
                break;
        }
    } catch (KDException& e) {
        // Just xNotConfigured is dealt with here, by logging it and going on to the cleanup. Other
        // codes pass up through RecvIncomingRequest, where the guard still lowers the active
        // count.
        if (e.code != xNotConfigured) KD_RETHROW(e);
        if (LogAbove(2)) {
            ExternDebugPrint("Not configured in web client: %s",
                             FormatExceptionDetailed(etWarning, &e, "").GetString());
        }
    }
    return ProcessRequestCleanup();
}

bool DAVClient::ProcessRequestCleanup() {
    // On a kept connection the rest of a chunked body is read, so that the next request's start is
    // known. An unread plain body is left alone; the result is then false and the connection
    // closes.
    if (keepAlive_ && chunked_ && bodyRead_ < contentLength_) {
        try {
            ReadRemainingIncomingData();
        } catch (KDException& e) {
            KD_RETHROW(e);
        }
    }
    return bodyRead_ >= contentLength_;
}

// The default handlers refuse with 405 and an empty body.
void DAVClient::OnGet() { SendError(405, nullptr); }
void DAVClient::OnHead() { SendError(405, nullptr); }
void DAVClient::OnPropFind() { SendError(405, nullptr); }
void DAVClient::OnMkCol() { SendError(405, nullptr); }
void DAVClient::OnDelete() { SendError(405, nullptr); }
void DAVClient::OnPut() { SendError(405, nullptr); }
void DAVClient::OnCopy() { SendError(405, nullptr); }
void DAVClient::OnMove() { SendError(405, nullptr); }
void DAVClient::OnPost() { SendError(405, nullptr); }
// Answers success without looking at the properties sent.
void DAVClient::OnPropPatch() { SendResponse(200); }
void DAVClient::OnUnlock() { SendResponse(204); }
// Accepts every upload announced with Expect; returning false would end the connection before the
// 100 is sent.
bool DAVClient::Check100Continue() { return true; }

// Writes its headers one by one instead of using SendResponse, so it sets responseStarted_ itself.
// Length 0 lets the empty line end the response.
void DAVClient::OnOptions() {
    responseStarted_ = true;
    SendResponseCode(200);
    SendStandardHeaders("text/html", 0, 0);
    // Microsoft clients read this header to choose WebDAV as the protocol for editing.
    SendHeader("MS-Author-Via", "DAV");
    SendHeader("DASL", "<DAV:sql>");
    // Class 2 announces locking, which clients look for before they send LOCK.
    SendHeader("DAV", "1, 2");
    SendHeader("Public",
               "OPTIONS, TRACE, GET, HEAD, DELETE, PUT, POST, COPY, MOVE, MKCOL, PROPFIND, PROPPATCH, LOCK, UNLOCK, "
               "SEARCH");
    SendHeader("Allow",
               "OPTIONS, TRACE, GET, HEAD, DELETE, COPY, MOVE, PROPFIND, PROPPATCH, SEARCH, MKCOL, LOCK, UNLOCK");
    SendString("\r\n", 2);
}

// Answers with a new token and echoes the request's details, but records no lock, so OnUnlock has
// nothing to look up. The values set first stay in place when the body is missing or cannot be
// parsed.
void DAVClient::OnLock() {
    CStr lockType = "write";
    CStr lockScope = "exclusive";
    CStr owner = kPlaceholderOwner;
    // Decides whether the owner is written inside an href element or as plain text.
    bool ownerIsReference = true;
    char token[96];
    snprintf(token, sizeof token, "%s%08d", kLockTokenPrefix, ++lockCounter);

    // The body can be parsed from the buffer just when it is plain and complete.
    if (contentLength_ > 0 && readState_ == 2 && !chunked_) {
        KXMLDoc doc;
        if (doc.ParseDocument(GetBufferedBody(), static_cast<size_t>(contentLength_), true)) {
            // The first child's name is the value: a lockscope holding DAV:shared gives "shared".
            if (const KXMLElement* scope = doc.GetElementByPath("DAV:lockinfo\\DAV:lockscope"))
                if (const KXMLElement* first = scope->GetFirstChild()) lockScope = ElementNameAfterColon(first);
            if (const KXMLElement* type = doc.GetElementByPath("DAV:lockinfo\\DAV:locktype"))
                if (const KXMLElement* first = type->GetFirstChild()) lockType = ElementNameAfterColon(first);
            const KXMLElement* href = doc.GetElementByPath("DAV:lockinfo\\DAV:owner\\DAV:href");
            const KXMLElement* ownerElement = doc.GetElementByPath("DAV:lockinfo\\DAV:owner");
            // A non-empty href wins over plain text in the owner element; if both are empty, the
            // placeholder stays.
            if (href && *href->GetData()) {
                owner = href->GetData();
            } else if (ownerElement && *ownerElement->GetData()) {
                owner = ownerElement->GetData();
                ownerIsReference = false;
            }
        }
    }
    // Values from the request are escaped, so they cannot add elements to the answer.
    CStr body(1024);
    body += "<?xml version=\"1.0\" encoding=\"utf-8\" ?><a:prop xmlns:a=\"DAV:\">";
    body += "<a:lockdiscovery><a:activelock><a:locktype><a:";
    body += XMLEncode(lockType);
    body += "/></a:locktype><a:lockscope><a:";
    body += XMLEncode(lockScope);
    body += "/></a:lockscope><a:depth>";
    body += XMLEncode(GetHeader("Depth", "Infinity"));
    body += "</a:depth><a:owner>";
    if (ownerIsReference) body += "<a:href>";
    body += XMLEncode(owner);
    if (ownerIsReference) body += "</a:href>";
    body += "</a:owner>";
    // A Timeout is reported when the client asked for one, with its own text.
    if (const char* timeout = GetHeader("Timeout", nullptr)) {
        body += "<a:timeout>";
        body += XMLEncode(timeout);
        body += "</a:timeout>";
    }
    body += "<a:locktoken><a:href>";
    body += token;
    body += "</a:href></a:locktoken></a:activelock></a:lockdiscovery></a:prop>";
    CStr header;
    // The header carries the same token as the body, in angle brackets as WebDAV writes it.
    header.Format("Lock-Token: <%s>\r\n", token);
    SendResponse(200, "text/xml; charset=\"utf-8\"", body.GetString(), body.GetLength(), header.GetString(),
                 static_cast<int>(header.GetLength()), 0);
}
