// DAVClient: the connection's life, reading and parsing requests, headers and
// query values.
#include <openssl/err.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/KCharset.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KEncoding.h"
#include "httpd/DAVClient.h"
#include "httpd/DAVServer.h"

// Size limit in bytes of the one buffer that holds headers and a buffered body. GrowBuffer stops
// at it, and OnHeadersComplete answers 413 when both together would reach it.
std::atomic<int> DAVClient::MaxInputSize{1048576};
// When this is false, OnHeadersComplete answers 411 to a request with a Transfer-Encoding header.
std::atomic<bool> DAVClient::AllowedChunkedUploads{true};

namespace {

struct MethodName {
    const char* token;
    MethodType type;
};

// Tokens are compared exactly and with case, so "get" matches nothing, becomes mtUnknown and ends
// in the 405 of ProcessRequest.
constexpr MethodName kMethods[] = {
    {"HEAD", mtHead},   {"GET", mtGet},       {"PROPFIND", mtPropFind}, {"PROPPATCH", mtPropPatch},
    {"MKCOL", mtMkCol}, {"DELETE", mtDelete}, {"PUT", mtPut},           {"COPY", mtCopy},
    {"MOVE", mtMove},   {"LOCK", mtLock},     {"UNLOCK", mtUnlock},     {"OPTIONS", mtOptions},
    {"POST", mtPost},
};

// Counts the connection as inside a handler for the guard's lifetime.
class ActiveClientGuard {
public:
    // The destructor also runs when a handler throws, so the server's count cannot stay too high.
    // The server has to outlive the guard.
    explicit ActiveClientGuard(DAVServer* server) : server_(server) { server_->IncrementActiveClients(); }
    ~ActiveClientGuard() { server_->DecrementActiveClients(); }
    // A copy would lower the count a second time for one increment.
    ActiveClientGuard(const ActiveClientGuard&) = delete;
    ActiveClientGuard& operator=(const ActiveClientGuard&) = delete;

private:
    DAVServer* server_;  // the engine of the connection
};

}  // namespace

MethodType MethodTypeFromString(const char* token) {
    if (!token) return mtUnknown;
    for (const MethodName& m : kMethods)
        if (strcmp(m.token, token) == 0) return m.type;
    return mtUnknown;
}

DAVClient::DAVClient() = default;

// CloseConnection works on the open descriptor, so it has to come before close(). It does nothing
// when the connection was already closed, and what is left then is the inflate state and the
// descriptor.
DAVClient::~DAVClient() {
    CloseConnection();
    EndInflate();
    if (socketInfo_.s >= 0) close(socketInfo_.s);
}

bool DAVClient::LogAbove(int level) const { return kelvorDebugLevel > level && server_ && server_->IsLoggingEnabled(); }

// The descriptor is stored before anything can throw, so a failed TLS setup still leaves it, and a
// created SSL object, to the destructor.
void DAVClient::Init(DAVServer* server, _SocketInformation socket, const sockaddr_in& peer, SSL_CTX* tls) {
    server_ = server;
    socketInfo_ = socket;
    peerAddress_ = peer;
    buffer_ = nullptr;
    filled_ = capacity_ = 0;
    if (tls) {
        socketInfo_.ssl = SSL_new(tls);
        if (!socketInfo_.ssl || SSL_set_fd(socketInfo_.ssl, socketInfo_.s) != 1)
            KD_THROW_MSG(xCreateSocketFailed, "Could not create the TLS state of a connection");
    }
    // Non-blocking mode makes SSL_accept return with "want read" or "want write" instead of
    // hanging, so DoSSLAccept can keep its own time limit.
    int on = 1;
    ioctl(socketInfo_.s, FIONBIO, &on);
}

// Ends both directions but keeps the descriptor number in use, so it cannot be given to another
// socket while this object still refers to it.
void DAVClient::ShutdownSocket() {
    if (socketInfo_.s >= 0) shutdown(socketInfo_.s, SHUT_RDWR);
}

// Runs its steps once; closed_ turns later calls, such as the destructor's, into no-ops. The TLS
// session ends first because its closing message still needs a writable socket.
void DAVClient::CloseConnection() {
    if (closed_ || socketInfo_.s < 0) return;
    closed_ = true;
    if (LogAbove(3)) {
        ExternDebugPrint("RIR: Closing client connection");
    }
    if (socketInfo_.ssl) {
        ERR_clear_error();
        SSL_shutdown(socketInfo_.ssl);
        SSL_free(socketInfo_.ssl);
        socketInfo_.ssl = nullptr;
    }
    // Closing a TCP socket with unread input can reset the connection and cost the client the
    // response it has not read yet. A stopping server skips this wait.
    if (unreadBody_ && server_ && !server_->IsStopping()) DrainUnreadBody();
    shutdown(socketInfo_.s, SHUT_RDWR);
    // The descriptor itself is closed with the object, after the engine took it
    // off its list of served connections (its Shutdown may still reach it).
    heapBuffer_.reset();
    buffer_ = nullptr;
    capacity_ = filled_ = 0;
}

// Ends the sending side so the client sees the end of the response, then reads and discards input
// until the client closes, a read fails or the limit has passed.
void DAVClient::DrainUnreadBody() {
    shutdown(socketInfo_.s, SHUT_WR);
    const int limitMs = server_->ScaledMs(DrainLimitMs);
    const uint32_t start = server_->Clock().TickMs();
    char scratch[16384];
    for (;;) {
        // Unsigned subtraction stays right when the tick counter wraps: a start of 0xFFFFFFF0 and
        // a reading of 0x10 give 32 ms.
        const uint32_t elapsed = server_->Clock().TickMs() - start;
        if (elapsed >= static_cast<uint32_t>(limitMs)) return;
        try {
            // Raw bytes: a TLS session is already shut down.
            if (recvwithtimeoutms(&socketInfo_, scratch, sizeof scratch, limitMs - static_cast<int>(elapsed), false,
                                  server_->Clock()) <= 0)
                return;
        } catch (const KDException&) {
            return;  // the client is gone
        }
    }
}

// Drives the handshake in steps: SSL_accept says which direction it waits for, WaitForSocket waits
// for that, and the call is repeated. Returns false on refusal, error or timeout, and the caller
// then closes the connection.
bool DAVClient::DoSSLAccept() {
    const int timeoutMs = server_->ScaledMs(IoTimeoutSeconds * 1000LL);
    const uint32_t start = server_->Clock().TickMs();
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so an old entry left there would
        // make a plain "want read" look like a failure.
        ERR_clear_error();
        const int result = SSL_accept(socketInfo_.ssl);
        if (result == 1) return true;
        if (result == 0) return false;
        const int error = SSL_get_error(socketInfo_.ssl, result);
        if (error == SSL_ERROR_SYSCALL && errno == EINTR) continue;
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
        // One limit for the whole handshake, so a peer trickling bytes cannot hold it open.
        const uint32_t elapsed = server_->Clock().TickMs() - start;
        if (elapsed >= static_cast<uint32_t>(timeoutMs)) return false;
        if (!WaitForSocket(socketInfo_.s, error == SSL_ERROR_WANT_WRITE, timeoutMs - static_cast<int>(elapsed),
                           server_->Clock()))
            return false;
    }
}

// Adds to the connection's and the server's counters when bytes arrived; zero and negative results
// pass through unchanged for the caller to judge.
int DAVClient::DoRecv(char* buffer, int maxLength, int timeoutSeconds, bool throwOnTimeout) {
    const int count = recvwithtimeoutms(&socketInfo_, buffer, maxLength, server_->ScaledMs(timeoutSeconds * 1000LL),
                                        throwOnTimeout, server_->Clock());
    if (count > 0) {
        bytesReceived_ += count;
        server_->IncrementByteCounter(bctReceived, count);
    }
    return count;
}

// True means the whole body is collected in buffer_ before the handler runs. PUT and form uploads
// go to their handler at once, so their size is not bound by MaxInputSize.
bool DAVClient::ShouldWaitForBody() {
    if (method_ == mtPut) return false;
    if (method_ == mtPost) {
        const char* type = GetHeader("Content-Type", "");
        // Compares the 19 characters of the type itself, so a boundary parameter behind it does
        // not matter.
        return strncasecmp(type, "multipart/form-data", 19) != 0;
    }
    return true;
}

// Serves requests on one connection until one fails, the client or a handler's result ends it, or
// sending breaks. Each round resets the state, reads a request, settles keep-alive, runs the
// handler and notes where the next request starts.
void DAVClient::RecvIncomingRequest() {
    if (!buffer_) {
        buffer_ = inlineBuffer_;
        capacity_ = InlineBufferSize;
        filled_ = 0;
    }
    if (socketInfo_.ssl && !DoSSLAccept()) {
        if (LogAbove(3)) {
            ExternDebugPrint("RIR: TLS handshake failed");
        }
        CloseConnection();
        return;
    }
    pipelinedStart_ = -1;
    for (bool goOn = true; goOn;) {
        ResetRequest();
        unreadBody_ = false;
        if (!ReadRequest()) break;
        const char* connection = GetHeader("Connection", nullptr);
        // HTTP/1.0 closes unless the client asks for keep-alive; HTTP/1.1 stays open unless it
        // asks for close.
        if (protocolVersion_ == 10)
            keepAlive_ = connection && (strstr(connection, "keep-alive") || strstr(connection, "Keep-Alive"));
        else
            keepAlive_ = !(connection && strstr(connection, "close"));
        // A 100 answer sent while reading the request has set this flag, so it is cleared for the
        // handler's own response.
        responseStarted_ = false;
        server_->IncrementRequestCount();
        {
            ActiveClientGuard active(server_);
            goOn = ProcessRequest();
        }
        EndInflate();
        if (!keepAlive_ || sendFailed_) goOn = false;
        // What follows the request in the buffer starts the next one.
        if (goOn) pipelinedStart_ = chunked_ ? chunkPos_ : static_cast<int>(headerLength_ + bodyRead_);
        // Tells CloseConnection whether input has to be drained before the socket is shut down.
        unreadBody_ = bodyRead_ < contentLength_;
    }
    CloseConnection();
}

// Moves bytes already received for the next request to the front of the buffer and clears the
// per-request state. It must run before ReadRequest, which takes filled_ > 0 as data to parse. A
// start at or past filled_ keeps nothing.
void DAVClient::ResetRequest() {
    int keep = 0;
    if (pipelinedStart_ >= 0 && pipelinedStart_ < filled_) {
        keep = filled_ - pipelinedStart_;
        // Source and target can overlap, which memcpy does not allow.
        memmove(buffer_, buffer_ + pipelinedStart_, static_cast<size_t>(keep));
    }
    pipelinedStart_ = -1;
    filled_ = keep;
    buffer_[filled_] = 0;
    readState_ = 0;
    convertedPath_.Empty();
    path_ = query_ = methodToken_ = nullptr;
    headerRefs_.clear();
    headersParsed_ = false;
    headerLength_ = headerScan_ = headerEnd_ = 0;
    chunkRemaining_ = 0;
    chunkStarted_ = false;
    chunkPos_ = 0;
    contentLength_ = bodyRead_ = 0;
    chunked_ = deflate_ = false;
    method_ = mtUnknown;
    sendBuffer_.Empty();
    buffering_ = false;
    protocolVersion_ = 10;
    keepAlive_ = false;
    responseStarted_ = false;
}

// Adds 16384 bytes below 49152 and a third of the size from there on, cut to MaxInputSize: 49152
// becomes 65536, and 1000000 would become 1333333 but ends at 1048576. Returns false once the
// limit is reached.
bool DAVClient::GrowBuffer() {
    const int maxInput = MaxInputSize.load();
    if (capacity_ >= maxInput) return false;
    int grown = capacity_ < 49152 ? capacity_ + 16384 : capacity_ + capacity_ / 3;
    if (grown > maxInput) grown = maxInput;
    std::unique_ptr<char[]> bigger(new char[static_cast<size_t>(grown)]);
    // The extra byte copies the terminating NUL that string functions on the buffer rely on.
    memcpy(bigger.get(), buffer_, static_cast<size_t>(filled_) + 1);
    heapBuffer_ = std::move(bigger);
    buffer_ = heapBuffer_.get();
    capacity_ = grown;
    return true;
}

// Appends what one successful receive brings and terminates it with NUL. False means that no
// request can follow: buffer full, client gone, silence too long or server stopping.
bool DAVClient::ReadMore() {
    // One byte stays free for the terminator, so a buffer holding capacity_ - 1 bytes counts as
    // full.
    if (filled_ >= capacity_ - 1 && !GrowBuffer()) {
        if (LogAbove(2)) {
            const KDException e =
                CreateKDException(xInvalidHTTPRequest, "Request too long: %d > %d", "xInvalidHTTPRequest", __FILE__,
                                  __LINE__, "", filled_, MaxInputSize.load());
            ExternDebugPrintException(etWarning, e, "RIR: Request too long");
        }
        return false;
    }
    int count = -1;
    try {
        const uint32_t start = server_->Clock().TickMs();
        const uint32_t silenceMs = static_cast<uint32_t>(server_->ScaledMs(RequestSilenceMs));
        do {
            // Waits in slices of one second, so a stopping server is noticed soon while the client
            // may stay silent for up to RequestSilenceMs.
            count = DoRecv(buffer_ + filled_, capacity_ - filled_ - 1, 1, false);
        } while (count == -1 && !server_->IsStopping() && server_->Clock().TickMs() - start <= silenceMs);
    } catch (KDException& e) {
        if (LogAbove(3)) {
            ExternDebugPrintException(etInformational, e, "RIR: Client closed connection");
        }
        return false;
    }
    if (server_->IsStopping()) return false;
    if (count <= 0) {
        if (LogAbove(3)) {
            ExternDebugPrint("RIR: Client closed connection");
        }
        return false;
    }
    filled_ += count;
    buffer_[filled_] = 0;
    return true;
}

// Moves through readState_: 0 waits for the headers, 1 for the rest of the body, 2 is ready for
// the handler. Pipelined bytes are examined before the socket is read, since the client may send
// nothing more until it is answered.
bool DAVClient::ReadRequest() {
    for (bool haveData = filled_ > 0;; haveData = true) {
        if (haveData) {
            if (readState_ == 0 && HeadersComplete()) {
                if (!OnHeadersComplete()) return false;
            }
            if (readState_ == 2) return true;
            // More bytes than the body needs may be there; they belong to the next request and
            // stay in the buffer.
            if (readState_ == 1 && filled_ - headerLength_ >= contentLength_) {
                readState_ = 2;
                bodyRead_ = contentLength_;
                return true;
            }
        }
        if (!ReadMore()) return false;
    }
}

// After a rejected request it is unknown where the next one would begin, so the connection is not
// kept.
void DAVClient::RejectRequest(int code, const char* message) {
    SendError(code, message);
    keepAlive_ = false;
}

// Parses the headers, decides how the body is framed and sets the next readState_. On false the
// connection ends; the rejections have sent their answer by then.
bool DAVClient::OnHeadersComplete() {
    if (LogAbove(4)) {
        ExternDebugPrint("RIR: Got request: %s", buffer_);
    }
    try {
        ParseHeaders();
    } catch (KDException& e) {
        if (LogAbove(2)) {
            ExternDebugPrintException(etWarning, e, "RIR: Failed to parse headers");
        }
        RejectRequest(500, CStr::FormatStatic("%s: %s", "Invalid Request", e.message.GetString()));
        return false;
    }
    if (LogAbove(4)) {
        ExternDebugPrint("RIR: Valid request: %s %s", GetMethodToken(), GetCurrentPath());
    }
    // Has to follow ParseHeaders, because it looks at method_ and Content-Type.
    bool waitForBody = ShouldWaitForBody();
    const char* transfer = GetHeader("Transfer-Encoding", nullptr);
    if (transfer) {
        // Only chunked is understood; any other coding would leave the body's end unknown.
        if (strcasecmp(transfer, "chunked") != 0 || !AllowedChunkedUploads.load() || waitForBody) {
            RejectRequest(411, "Invalid transfer encoding");
            return false;
        }
        chunked_ = true;
        // The real length is unknown here. A value above bodyRead_ marks the body as unread, which
        // is what ProcessRequestCleanup tests.
        contentLength_ = 5;
        chunkRemaining_ = 0;
    } else {
        chunked_ = false;
        const char* length = GetHeader("Content-Length", nullptr);
        contentLength_ = 0;
        if (length) {
            char* end = nullptr;
            // strtoll sets errno on overflow but does not clear it on success, so an old value
            // would reject a good length.
            errno = 0;
            contentLength_ = strtoll(length, &end, 10);
            while (end && (*end == ' ' || *end == '\t')) ++end;
            // "42 " is accepted, while "12abc", "12, 12" and numbers beyond 64 bits become -1 and
            // are answered with 500. Repeated headers must match as text, so "12" and "012" are
            // refused too.
            if (errno != 0 || end == length || (end && *end)) contentLength_ = -1;
            // Two lengths that differ leave the body's end in doubt (a request smuggled behind it).
            for (const HeaderRef& header : headerRefs_)
                if (strcasecmp(buffer_ + header.name, "Content-Length") == 0 &&
                    strcmp(buffer_ + header.value, length) != 0)
                    contentLength_ = -1;
        }
        if (contentLength_ < 0 || contentLength_ > MaxContentLength) {
            RejectRequest(500, "Invalid content length");
            return false;
        }
        // Without a body the request is ready at once; this also covers a missing Content-Length.
        if (contentLength_ == 0) waitForBody = false;
        // Equality is refused because the terminator needs a byte: at a limit of 1048576, headers
        // and body may fill 1048575.
        if (waitForBody && headerLength_ + contentLength_ >= MaxInputSize.load()) {
            RejectRequest(413, "Request body too large");
            return false;
        }
    }
    const char* encoding = GetHeader("Content-Encoding", nullptr);
    deflate_ = encoding && strcasecmp(encoding, "deflate") == 0;
    // EndInflate follows after the handler, or in the destructor when the request fails before
    // that.
    if (deflate_) StartInflate();
    bodyRead_ = 0;
    const char* expect = GetHeader("Expect", nullptr);
    if (expect && strcasecmp(expect, "100-continue") == 0) {
        // Nothing is sent on a refusal here, so an answer to the client has to come from
        // Check100Continue itself.
        if (!Check100Continue()) return false;
        SendResponse(100);
    }
    readState_ = waitForBody ? 1 : 2;
    return true;
}

// Looks for an empty line, LF LF or LF CR LF, and sets headerEnd_ just behind it.
bool DAVClient::HeadersComplete() {
    if (filled_ <= 3) return false;
    const char* b = buffer_;
    for (int i = headerScan_; i + 1 < filled_; ++i) {
        if (b[i + 1] != '\n') continue;
        if (b[i] == '\n' || (b[i] == '\r' && i > 0 && b[i - 1] == '\n')) {
            headerEnd_ = i + 2;
            return true;
        }
    }
    // The last byte is looked at again next time. If 20 bytes end in CR LF CR, the scan resumes at
    // 19, finds the LF at 20 and sets headerEnd_ to 21.
    headerScan_ = filled_ - 1;
    return false;
}

// Decodes in place, which works because the result is not longer than the input: "a%20b" becomes
// "a b" and 3 is returned. The length is needed since "%00" puts a NUL inside the text.
int DAVClient::RemoveHex(char* text, bool plusToBlank) {
    char* read = text;
    char* write = text;
    while (*read) {
        if (*read == '%') {
            // A "%" with fewer than two characters behind it is copied as it stands, so "100%"
            // stays unchanged.
            if (!read[1] || !read[2]) {
                while (*read) *write++ = *read++;
                break;
            }
            *write++ = static_cast<char>(HexValue(read[1]) * 16 + HexValue(read[2]));
            read += 3;
        } else if (plusToBlank && *read == '+') {
            *write++ = ' ';
            ++read;
        } else {
            *write++ = *read++;
        }
    }
    *write = 0;
    return static_cast<int>(write - text);
}

// Cuts the buffer into C strings by writing NULs over separators, so it can run just once per
// request. headersParsed_ is set last, and until then GetHeader answers its defaults.
void DAVClient::ParseHeaders() {
    // Every byte up to the end of the headers must be text: NUL would cut names and paths short.
    if (memchr(buffer_, 0, static_cast<size_t>(headerEnd_ > 0 ? headerEnd_ : filled_)))
        KD_THROW_MSG(xInvalidHTTPRequest, "Invalid character in request");
    int lineEnd = 0;
    while (lineEnd < filled_ && buffer_[lineEnd] != '\r' && buffer_[lineEnd] != '\n') ++lineEnd;
    if (lineEnd >= filled_) KD_THROW_MSG(xInvalidHTTPRequest, "End of request not found");
    // Found before ParseRequestLine, which can overwrite the line end with a NUL when the line has
    // no version.
    int headerStart = lineEnd;
    while (headerStart < filled_ && (buffer_[headerStart] == '\r' || buffer_[headerStart] == '\n')) ++headerStart;
    ParseRequestLine(lineEnd);
    ParseHeaderLines(headerStart);
    method_ = MethodTypeFromString(methodToken_);
    headersParsed_ = true;
}

// Splits the line into method, target and version. In "GET /a HTTP/1.1" the target runs from 4 to
// 6 and the line ends at 15, which leaves 8 characters for the version. Another or missing version
// counts as 1.0.
void DAVClient::ParseRequestLine(int lineEnd) {
    char* b = buffer_;
    const char* blank = static_cast<const char*>(memchr(b, ' ', static_cast<size_t>(lineEnd)));
    if (!blank) KD_THROW_MSG(xInvalidHTTPRequest, "End of path not found");
    const int target = static_cast<int>(blank - b) + 1;
    int targetEnd = target;
    while (targetEnd < lineEnd && b[targetEnd] != ' ') ++targetEnd;
    // The target must be a path, so a full URL or "*" is refused.
    if (target >= lineEnd || b[target] != '/') {
        CStr shown;
        shown.CoreAddChars(b + target, static_cast<unsigned>(targetEnd - target));
        KD_THROW(xInvalidHTTPRequest, "Path does not start with / (%s)", shown.GetString());
    }
    protocolVersion_ = 10;
    if (targetEnd < lineEnd) {
        const int versionLength = lineEnd - targetEnd - 1;
        if (versionLength == 8 && strncasecmp(b + targetEnd + 1, "HTTP/1.1", 8) == 0) protocolVersion_ = 11;
    }
    if (targetEnd - target > MaxPathLength)
        KD_THROW(xInvalidHTTPRequest, "Path too long (%d) %d max path length", targetEnd - target, MaxPathLength);
    b[target - 1] = 0;
    methodToken_ = b;
    ParseTarget(target, targetEnd);
}

// Splits at "?" before decoding, so "%3F" stays part of the path. The query remains encoded until
// a value is fetched.
void DAVClient::ParseTarget(int target, int targetEnd) {
    char* b = buffer_;
    // Runs of "/" become one, in the path and the query alike.
    int out = target;
    for (int in = target; in < targetEnd; ++in) {
        // Skips a "/" when the last kept character is one: "/a//b///c" becomes "/a/b/c".
        if (b[in] == '/' && out > target && b[out - 1] == '/') continue;
        b[out++] = b[in];
    }
    b[out] = 0;
    char* pathText = b + target;
    query_ = nullptr;
    if (char* question = strchr(pathText, '?')) {
        *question = 0;
        query_ = question + 1;
    }
    // A "+" is an ordinary character in a path, so it is not turned into a blank.
    const int decoded = RemoveHex(pathText, false);
    // Control bytes ("%0D%0A", "%00") would reach response headers and names later.
    for (int i = 0; i < decoded; ++i)
        if (static_cast<unsigned char>(pathText[i]) < 0x20)
            KD_THROW_MSG(xInvalidHTTPRequest, "Invalid character in path");
    path_ = pathText;
    if (!IsValidUTF8(pathText)) {
        // Kept in a member because path_ points into it for as long as the request is handled.
        convertedPath_ = LocalToUTF8(pathText);
        if (LogAbove(2)) {
            ExternDebugPrint("ParseHeaders: Invalid UTF (converted): %s -> %s", pathText, convertedPath_.GetString());
        }
        path_ = convertedPath_.GetString();
    }
}

void DAVClient::ParseHeaderLines(int line) {
    headerRefs_.clear();
    for (;;) {
        bool blockEnd = false;
        const int next = ParseHeaderLine(line, blockEnd);
        if (blockEnd) {
            // This is the offset of the first body byte, from which ReadRequest counts the body.
            headerLength_ = next;
            return;
        }
        line = next;
    }
}

// Records one header and returns where the next line starts, or the body when blockEnd is set. For
// "Host: a" followed by CR LF CR LF, the colon is at 4, the value ends at 7 and the result is 11.
int DAVClient::ParseHeaderLine(int line, bool& blockEnd) {
    char* b = buffer_;
    int colon = line;
    while (colon < filled_ && b[colon] != ':' && b[colon] != '\r' && b[colon] != '\n') ++colon;
    if (colon >= filled_ || b[colon] != ':') {
        CStr shown;
        shown.CoreAddChars(b + line, static_cast<unsigned>(colon - line));
        KD_THROW(xInvalidHTTPRequest, "Invalid HTTP header: %s", shown.GetString());
    }
    int value = colon + 1;
    int end = value;
    while (end < filled_ && b[end] != '\r' && b[end] != '\n') ++end;
    if (end >= filled_) {
        CStr name, shown;
        name.CoreAddChars(b + line, static_cast<unsigned>(colon - line));
        shown.CoreAddChars(b + value, static_cast<unsigned>(end - value));
        KD_THROW(xInvalidHTTPRequest, "Invalid HTTP header value: %s: %s", name.GetString(), shown.GetString());
    }
    // A line ends with LF, CR LF or a lone CR; an empty line after it ends the block.
    int next = end + 1;
    blockEnd = false;
    if (b[end] == '\n') {
        if (next < filled_ && b[next] == '\n') {
            blockEnd = true;
            ++next;
        }
    } else if (next < filled_ && b[next] == '\n') {
        ++next;
        if (next + 1 < filled_ && b[next] == '\r' && b[next + 1] == '\n') {
            blockEnd = true;
            next += 2;
        }
    }
    // Empty values are left out, so GetHeader answers their default.
    if (end > value) {
        // Drops one blank after the colon, unless the value consists of just that blank.
        if (end - value > 1 && b[value] == ' ') ++value;
        // The NUL at the end replaces the CR or LF, so the line-end tests above have to come
        // first.
        b[colon] = 0;
        b[end] = 0;
        // Offsets stay right when GrowBuffer moves the text to a new block.
        headerRefs_.push_back(HeaderRef{line, value});
    }
    return next;
}

// Names match without case and the first of several equal headers wins. Once chunkStarted_ is set
// the default is returned, so a handler has to fetch its headers before that. The result points
// into buffer_.
const char* DAVClient::GetHeader(const char* name, const char* defaultValue) const {
    if (!headersParsed_ || chunkStarted_) return defaultValue;
    for (const HeaderRef& header : headerRefs_)
        if (strcasecmp(buffer_ + header.name, name) == 0) return buffer_ + header.value;
    return defaultValue;
}

namespace {

// The text after `key` in the query, where key starts the query or follows "&".
const char* FindQueryKey(const char* query, const char* key) {
    if (!query || !key || !*key) return nullptr;
    const size_t keyLength = strlen(key);
    for (const char* at = query; at; at = strchr(at, '&')) {
        // Steps past the "&", or the next search would find the same one again.
        if (*at == '&') ++at;
        if (strncmp(at, key, keyLength) == 0) return at + keyLength;
    }
    return nullptr;
}

}  // namespace

// Cuts at "&" before decoding, so "name=a%26b&x=1" yields "a&b". A missing key and an empty value
// both give an empty string.
CStr DAVClient::GetQueryStringValue(const char* key) const {
    const char* value = FindQueryKey(query_, key);
    if (!value) return CStr();
    const char* end = strchr(value, '&');
    CStr raw;
    raw.CoreAddChars(value, static_cast<unsigned>(end ? end - value : strlen(value)));
    return URLDecode(raw.GetString(), true);
}

// Parsing stops at the first character that is no digit, so "5&x=1" gives 5. The default stands
// for a missing key; a key without digits gives 0.
int DAVClient::GetQueryStringIntValue(const char* key, int defaultValue) const {
    const char* value = FindQueryKey(query_, key);
    return value ? static_cast<int>(strtol(value, nullptr, 10)) : defaultValue;
}

int64_t DAVClient::GetQueryStringInt64Value(const char* key, int64_t defaultValue) const {
    const char* value = FindQueryKey(query_, key);
    return value ? static_cast<int64_t>(strtoll(value, nullptr, 10)) : defaultValue;
}
