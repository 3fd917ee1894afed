/*
 * Answers requests with a text rendering of what the engine parsed, and talks to the server
 * through a plain socket, so that tests can compare exact strings. The engine calls OnGet or OnPut
 * of an EchoClient on its worker threads; DoSend reports each size to the owning TestServer, whose
 * list is shared between threads and guarded by a mutex. A RawPeer drives the other side from the
 * test thread, with one read buffer carried over between calls. WithoutDate and ExpectedResponse
 * belong together: the first blanks the one header value that varies, the second builds the text
 * to compare with.
 */
#include "tests/httpd/DAVTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <stdexcept>

#include "foundation/KDException.h"
#include "tests/support/KDTestEnv.h"

namespace {

std::string First64(const std::string& s) { return s.substr(0, 64); }

}  // namespace

void EchoClient::OnGet() {
    // Copied into a std::string so that the comparisons below compare text and not pointers.
    const std::string path = GetCurrentPath();
    if (path == "/error404") return SendError(404, "x");
    if (path == "/code299") return SendResponse(299);
    if (path == "/query") {
        CStr body;
        // Names are passed with their trailing "=". The numeric look-ups use distinct defaults, -1
        // and -7, so a missing value can be told from a parsed one; "none=" is looked up both as a
        // number and as text.
        body.Format("dir=%s|n=%d|big=%ld|none=%d|empty=%s", GetQueryStringValue("dir=").GetString(),
                    GetQueryStringIntValue("n=", -1), static_cast<long>(GetQueryStringInt64Value("big=", -1)),
                    GetQueryStringIntValue("none=", -7), GetQueryStringValue("none=").GetString());
        return SendResponse(200, "text/plain", body.GetString(), -1);
    }

    if (path == "/big") {
        const std::string chunk(1 << 20, 'b');
        // Announces 64 MiB (67,108,864 bytes) without passing a body; the 64 chunks of 1 MiB below
        // must add up to exactly that length.
        SendResponse(200, "application/octet-stream", nullptr, 64LL << 20);
        for (int i = 0; i < 64; ++i) SendString(chunk.data(), static_cast<int>(chunk.size()));
        return;
    }
    const char* query = GetQueryString();
    CStr body;
    // A null query string means the request had none and is printed as "(none)"; an absent header
    // is printed as "-".
    body.Format("path=%s|query=%s|version=%d|keepalive=%d|x=%s|y=%s", GetCurrentPath(), query ? query : "(none)",
                GetProtocolVersion(), IsKeepAlive() ? 1 : 0, GetHeader("X-A", "-"), GetHeader("X-B", "-"));
    SendResponse(200, "text/plain", body.GetString(), -1);
}

void EchoClient::OnPut() {
    if (std::string(GetCurrentPath()) == "/full") {
        // One byte more than is read, and zeroed, so the three body bytes are always terminated
        // when sent as text.
        char three[4] = {};
        const bool got = GetSocketDataFullLength(three, 3);
        return SendResponse(200, "text/plain", got ? three : "short", -1);
    }
    const bool discard = std::string(GetCurrentPath()) == "/discard";
    std::string kept;
    int64_t total = 0;
    try {
        std::vector<char> piece(65536);
        int length = 0;
        // Each call stores the size of the piece in `length`; the loop ends when the call returns
        // false.
        while (GetSocketData(piece.data(), &length, static_cast<int>(piece.size()), IoTimeoutSeconds)) {
            total += length;
            // The size is tested before appending, so one piece may overshoot 4096: `kept` can
            // reach 4095 + 65536 bytes. That bounds memory for large bodies, while `total` still
            // counts every byte.
            if (!discard && kept.size() < 4096) kept.append(piece.data(), static_cast<size_t>(length));
        }
    } catch (KDException& e) {
        // A failed read becomes an answer, so a client can see which exception code the engine
        // raised.
        return SendError(400, CStr::FormatStatic("code=%d", static_cast<int>(e.code)));
    }
    CStr body;
    if (discard)
        body.Format("n=%ld", static_cast<long>(total));
    else
        body.Format("n=%ld|body=%s", static_cast<long>(total), First64(kept).c_str());
    SendResponse(200, "text/plain", body.GetString(), -1);
}

void EchoClient::DoSend(const char* data, int length, int timeoutSeconds) {
    // Recorded before the data is passed on, so a send that fails is listed too. The cast relies
    // on these connections being created by TestServer::CreateClient.
    static_cast<TestServer*>(GetServer())->RecordSend(length);
    DAVClient::DoSend(data, length, timeoutSeconds);
}

uint16_t TestServer::Start(SSL_CTX* tls, int workers) {
    Listen("127.0.0.1", 0, tls);
    RunAcceptLoop(static_cast<uint16_t>(workers));
    // Returns the port of slot 0, so this is meant for a server that has no listener yet.
    return BoundPort(0);
}

std::vector<int> TestServer::Sends() {
    // Hands out a copy made under the lock, because workers may still be appending.
    std::lock_guard<std::mutex> lock(sendsLock_);
    return sends_;
}

void TestServer::RecordSend(int length) {
    std::lock_guard<std::mutex> lock(sendsLock_);
    sends_.push_back(length);
}

RawPeer::RawPeer(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // The destructor does not run when a constructor throws, so the descriptor has to be
        // closed here.
        close(fd_);
        throw std::runtime_error("connect failed");
    }
}

RawPeer::~RawPeer() {
    if (fd_ >= 0) close(fd_);
}

bool RawPeer::Send(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        pollfd pfd{fd_, POLLOUT, 0};
        // The 20 seconds apply to each pass, not to the whole transfer. A short send only advances
        // `done`, and the next pass continues from there.
        if (poll(&pfd, 1, 20000) <= 0) return false;
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the test process.
        const ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void RawPeer::ShutdownWrite() { shutdown(fd_, SHUT_WR); }

// Starts with what an earlier call left in pending_, then alternates searching and receiving. With
// "abXYcd" received and marker "XY" it returns "abXY" and keeps "cd". On time-out, close or error
// it returns what has arrived, so a caller must check the text to know whether the marker came.
std::string RawPeer::ReadUntil(const std::string& marker, std::chrono::milliseconds limit) {
    std::string got;
    std::swap(got, pending_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (!marker.empty()) {
            // Searches the whole text each time, so a marker split over two receives is still
            // found.
            const size_t at = got.find(marker);
            if (at != std::string::npos) {
                // The tail must be saved before `got` is cut.
                pending_ = got.substr(at + marker.size());
                got.resize(at + marker.size());
                return got;
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return got;
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return got;
        char buffer[65536];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return got;
        got.append(buffer, static_cast<size_t>(n));
    }
}

// An empty marker turns the search off, so only the end of the stream, an error or the time limit
// ends the read.
std::string RawPeer::ReadAll(std::chrono::milliseconds limit) { return ReadUntil("", limit); }

void RawPeer::Reset() {
    // Lingering switched on with zero seconds makes close() drop unsent data and send a reset
    // instead of an orderly end.
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd_);
    // Keeps the destructor from closing the number again, which by then may belong to another
    // descriptor.
    fd_ = -1;
}

std::string RawExchange(uint16_t port, const std::string& request) {
    RawPeer peer(port);
    peer.Send(request);
    // Ending our side tells the server that no further request follows, so it need not keep the
    // connection open and ReadAll can end before its limit.
    peer.ShutdownWrite();
    return peer.ReadAll();
}

std::string WithoutDate(const std::string& response) {
    static const std::regex date("Date: [^\r]*\r\n");
    // Matches up to the carriage return, so only the value on that line is replaced and the
    // headers around it stay comparable.
    return std::regex_replace(response, date, "Date: X\r\n");
}

std::string ExpectedResponse(int code, const char* contentType, const std::string& body) {
    std::string out = "HTTP/1.1 " + std::to_string(code) + " " + HttpReasonPhrase(code) + "\r\n";
    out += "Server: Kelvor Disk DAV\r\nDate: X\r\n";
    if (contentType) out += std::string("Content-Type: ") + contentType + "\r\n";
    // The length is derived from `body`, so a 3-byte body gives "Content-Length: 3". Header order
    // is part of the comparison.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return out;
}

std::shared_ptr<SSL_CTX> MakeServerTlsContext() {
    const KDTestCA& ca = KDTestEnv::TestCA();
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    // The checks run left to right, so a null context is never used. On a throw the shared pointer
    // frees the context.
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), ca.CertFile("server").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), ca.KeyFile("server").c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("cannot load the test server certificate");
    return ctx;
}
