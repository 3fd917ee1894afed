/*
 * Runs one blocking HTTP exchange per call over a fresh loopback socket. The verb helpers build a
 * request for Send, which connects, tunnels through the proxy if one is set, starts TLS if asked,
 * writes head and body, then parses the answer. Connection hides whether bytes travel over TLS or
 * a bare socket: Fill appends what arrives to one buffer, and the line, fixed-length and to-end
 * readers take from its front. The order matters, because the CONNECT exchange must finish in
 * clear text before the handshake starts on the same socket.
 */
#include "tests/support/KDTestHttpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace {

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("test HTTP client: " + what); }

// Drains OpenSSL's per-thread error queue, oldest entry first. Emptying it matters because
// leftovers would show up in the message of a later failure.
std::string OpenSslErrors() {
    std::string out;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out;
}

// Tells address literals from names, which need different certificate checks. Brackets are not
// stripped, so "::1" counts as an address and "[::1]" does not.
bool IsIpAddress(const std::string& host) {
    in_addr a4;
    in6_addr a6;
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

// One connection: a socket to 127.0.0.1, optionally TLS, with a read buffer.
class Connection {
public:
    Connection(uint16_t port, std::chrono::milliseconds timeout) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) Fail(std::string("socket: ") + std::strerror(errno));
        timeval tv{};
        // Splits milliseconds into seconds and microseconds: 2500 ms gives tv_sec 2 and tv_usec
        // 500000. A timeout of zero makes the socket wait without limit.
        tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        int one = 1;
        // Head and body go out as separate writes; without this, Nagle's algorithm could hold back
        // the second until the first is acknowledged.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            Fail("connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
    }
    ~Connection() {
        // SSL_shutdown tries to send close_notify, so the socket must still be open. SSL_set_fd
        // does not hand over the descriptor, which is why it is closed here, last.
        if (ssl_) SSL_shutdown(ssl_.get());
        ssl_.reset();
        ctx_.reset();
        if (fd_ >= 0) close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Must run after any CONNECT exchange and before the first encrypted byte. Once ssl_ is set,
    // Write and Fill switch to TLS by themselves.
    void StartTls(const std::string& host, const std::string& caFile) {
        ctx_.reset(SSL_CTX_new(TLS_client_method()));
        if (!ctx_) Fail("SSL_CTX_new: " + OpenSslErrors());
        SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
        if (SSL_CTX_load_verify_locations(ctx_.get(), caFile.c_str(), nullptr) != 1)
            Fail("cannot load CA file " + caFile + ": " + OpenSslErrors());
        // Makes a bad certificate fail SSL_connect itself, so no request is sent to an unverified
        // peer.
        SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
        ssl_.reset(SSL_new(ctx_.get()));
        if (!ssl_) Fail("SSL_new: " + OpenSslErrors());
        // SNI carries DNS names only, so for an address no server name is sent and the
        // certificate's IP entries are matched instead.
        if (IsIpAddress(host)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
            SSL_set1_host(ssl_.get(), host.c_str());
        }
        SSL_set_fd(ssl_.get(), fd_);
        if (SSL_connect(ssl_.get()) != 1) {
            // A certificate problem has its own verify code, which gives the clearer message;
            // other failures are described from the error queue.
            long verify = SSL_get_verify_result(ssl_.get());
            std::string why = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : OpenSslErrors();
            Fail("TLS handshake with " + host + " failed: " + why);
        }
    }

    // Loops because one call may accept only part of the data. Empty data, such as the body of a
    // GET, writes nothing.
    void Write(std::string_view data) {
        while (!data.empty()) {
            ssize_t n;
            if (ssl_) {
                // SSL_write takes an int length, so one call is capped at 1 GiB to keep the cast
                // in range.
                n = SSL_write(ssl_.get(), data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
                if (n <= 0) Fail("TLS write failed: " + OpenSslErrors());
            } else {
                // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of raising SIGPIPE.
                // SSL_write has no such flag and relies on IgnoreSigpipe.
                n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) Fail(std::string("send: ") + std::strerror(errno));
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
    }

    // Fills the buffer; false at the end of the stream.
    bool Fill() {
        char buf[65536];
        for (;;) {
            ssize_t n;
            if (ssl_) {
                n = SSL_read(ssl_.get(), buf, sizeof buf);
                if (n <= 0) {
                    int err = SSL_get_error(ssl_.get(), static_cast<int>(n));
                    if (err == SSL_ERROR_ZERO_RETURN) return false;
                    if (err == SSL_ERROR_SYSCALL && errno == 0) return false;  // closed without close_notify
                    if (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) Fail("read timed out");
                    if (err == SSL_ERROR_SYSCALL) Fail(std::string("TLS read: ") + std::strerror(errno));
                    std::string why = OpenSslErrors();
                    // Newer OpenSSL releases report a missing close_notify as an error with this
                    // text, older ones as a syscall error with errno 0. Both count as the end of
                    // the stream; ReadExactly still notices a body cut short.
                    if (why.find("unexpected eof") != std::string::npos) return false;
                    Fail("TLS read failed: " + why);
                }
            } else {
                n = recv(fd_, buf, sizeof buf, 0);
                if (n < 0 && errno == EINTR) continue;
                // On this blocking socket EAGAIN means that SO_RCVTIMEO ran out, not that the call
                // should be repeated.
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) Fail("read timed out");
                if (n < 0) Fail(std::string("recv: ") + std::strerror(errno));
                if (n == 0) return false;
            }
            buffer_.append(buf, static_cast<size_t>(n));
            return true;
        }
    }

    // Returns one line without its LF or CRLF. Bytes after the newline stay buffered for the next
    // reader, so body bytes that arrive together with the header are not lost.
    std::string ReadLine() {
        for (;;) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            // Bounds memory when no newline ever comes: it gives up once more than 1 MiB is
            // waiting unterminated.
            if (buffer_.size() > 1 << 20) Fail("header line too long");
            if (!Fill()) Fail("connection closed in the middle of the header");
        }
    }

    // Keeps any surplus buffered for the next read. With n at 0 it returns an empty string without
    // touching the socket.
    std::string ReadExactly(size_t n) {
        while (buffer_.size() < n)
            if (!Fill())
                Fail("connection closed after " + std::to_string(buffer_.size()) + " of " + std::to_string(n) +
                     " body bytes");
        std::string out = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return out;
    }

    std::string ReadToEnd() {
        while (Fill()) {
        }
        // Includes bytes that were buffered before the call. The move leaves buffer_ in an
        // unspecified state, so this has to be the last read on a connection.
        return std::move(buffer_);
    }

private:
    int fd_ = -1;                               // the socket
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;  // TLS settings, when TLS
    std::unique_ptr<SSL, SslFree> ssl_;         // TLS session, when TLS
    std::string buffer_;                        // received, not yet consumed
};

// Collects lines up to the blank one that ends the block. Names keep their case, and repeated
// headers stay separate entries.
KDTestHeaders ReadHeaders(Connection& c) {
    KDTestHeaders out;
    for (;;) {
        std::string line = c.ReadLine();
        if (line.empty()) return out;
        auto colon = line.find(':');
        if (colon == std::string::npos) Fail("malformed header line: " + line);
        std::string value = line.substr(colon + 1);
        // Trims spaces and tabs at both ends, so " text/plain " becomes "text/plain". A value with
        // nothing but blanks has no first character to find and becomes "".
        size_t b = value.find_first_not_of(" \t");
        size_t e = value.find_last_not_of(" \t");
        out.emplace_back(line.substr(0, colon), b == std::string::npos ? "" : value.substr(b, e - b + 1));
    }
}

void ReadStatusLine(Connection& c, KDTestHttpResponse& r) {
    std::string line = c.ReadLine();
    // "HTTP/1.1 200 OK"
    if (line.compare(0, 5, "HTTP/") != 0 || line.size() < 12) Fail("malformed status line: " + line);
    // The offsets are fixed: the code starts at 9 and the reason at 13. The 12-byte minimum covers
    // the three digits, so "HTTP/1.1 204" is accepted with an empty reason.
    r.status = std::atoi(line.c_str() + 9);
    r.reason = line.size() > 13 ? line.substr(13) : "";
}

// A length field (decimal, or hexadecimal for chunk sizes).
size_t ParseLength(const std::string& text, int base) {
    // strtoull reports overflow through errno and leaves it alone on success, so an old value must
    // be cleared first.
    errno = 0;
    char* end = nullptr;
    unsigned long long n = std::strtoull(text.c_str(), &end, base);
    // Stopping at ';' lets chunk extensions through: "1a;x=y" in base 16 gives 26.
    if (text.empty() || errno != 0 || (*end != '\0' && *end != ';' && *end != ' ')) Fail("malformed length: " + text);
    return static_cast<size_t>(n);
}

// Joins the chunks until one of size zero: sizes 5 and 0 around "hello" give the body "hello".
std::string ReadChunked(Connection& c) {
    std::string body;
    for (;;) {
        size_t n = ParseLength(c.ReadLine(), 16);
        if (n == 0) break;
        body += c.ReadExactly(n);
        // The data of a chunk is followed by its own CRLF; left unread, it would be taken for an
        // empty size line.
        c.ReadLine();
    }
    // Skips trailer headers, if there are some, up to the closing blank line.
    while (!c.ReadLine().empty()) {
    }
    return body;
}

void IgnoreSigpipe() {
    static std::once_flag once;
    // The disposition belongs to the whole process; call_once sets it a single time even when
    // several threads make clients at once.
    std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

std::string KDTestHttpResponse::Header(std::string_view name) const {
    // Lengths are compared first because name is a view that need not end in a zero byte;
    // strncasecmp then stays inside it.
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && strncasecmp(k.c_str(), name.data(), name.size()) == 0) return v;
    return "";
}

KDTestHttpClient KDTestHttpClient::Plain(uint16_t port) {
    IgnoreSigpipe();
    KDTestHttpClient c;
    c.port_ = port;
    return c;
}

KDTestHttpClient KDTestHttpClient::Tls(std::string host, uint16_t port, std::string caFile) {
    IgnoreSigpipe();
    KDTestHttpClient c;
    c.host_ = std::move(host);
    c.port_ = port;
    c.tls_ = true;
    c.caFile_ = std::move(caFile);
    return c;
}

// Changes this client in place and returns it for chaining, so set-up must end before threads
// share it. A proxyPort of 0 turns the proxy off.
KDTestHttpClient& KDTestHttpClient::ViaProxy(uint16_t proxyPort, std::string proxyAuthorization) {
    proxyPort_ = proxyPort;
    proxyAuthorization_ = std::move(proxyAuthorization);
    return *this;
}

KDTestHttpClient& KDTestHttpClient::WithTimeout(std::chrono::milliseconds timeout) {
    timeout_ = timeout;
    return *this;
}

std::string KDTestHttpClient::HostHeader() const { return host_ + ":" + std::to_string(port_); }

KDTestHttpResponse KDTestHttpClient::Send(const KDTestHttpRequest& request) const {
    // With a proxy the socket goes to the proxy's port, and port_ travels only in the CONNECT and
    // Host text.
    Connection c(proxyPort_ ? proxyPort_ : port_, timeout_);
    if (proxyPort_) {
        std::string connect = "CONNECT " + HostHeader() + " HTTP/1.1\r\nHost: " + HostHeader() + "\r\n";
        if (!proxyAuthorization_.empty()) connect += "Proxy-Authorization: " + proxyAuthorization_ + "\r\n";
        c.Write(connect + "\r\n");
        KDTestHttpResponse answer;
        ReadStatusLine(c, answer);
        // The values are not needed, but the lines must be consumed or they would be taken for the
        // server's own answer.
        ReadHeaders(c);
        if (answer.status != 200) Fail("proxy refused CONNECT with " + std::to_string(answer.status));
    }
    if (tls_) c.StartTls(host_, caFile_);

    std::string head = request.method + " " + request.target + " HTTP/1.1\r\nHost: " + HostHeader() + "\r\n";
    bool hasLength = false;
    for (const auto& [k, v] : request.headers) {
        head += k + ": " + v + "\r\n";
        if (strcasecmp(k.c_str(), "Content-Length") == 0 || strcasecmp(k.c_str(), "Transfer-Encoding") == 0)
            hasLength = true;
    }
    // PUT and POST state a length even for an empty body ("Content-Length: 0"). If the caller gave
    // Content-Length or Transfer-Encoding, that stands and the body goes out exactly as supplied,
    // so it must already be framed to match.
    if (!hasLength && (!request.body.empty() || request.method == "PUT" || request.method == "POST"))
        head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    c.Write(head);
    c.Write(request.body);

    KDTestHttpResponse r;
    // Interim answers such as 100 Continue have headers but no body, so they are read and dropped
    // until the final status arrives.
    do {
        ReadStatusLine(c, r);
        r.headers = ReadHeaders(c);
    } while (r.status >= 100 && r.status < 200);

    // These answers have no body even when they state a length, as one to HEAD may; trying to read
    // it would wait for bytes that never come.
    bool noBody = request.method == "HEAD" || r.status == 204 || r.status == 304;
    std::string length = r.Header("Content-Length");
    // Chunked is tested before Content-Length because HTTP gives it precedence when both are
    // present. With neither, the body ends when the peer closes, as "Connection: close" asked it
    // to.
    if (noBody) {
    } else if (strcasestr(r.Header("Transfer-Encoding").c_str(), "chunked")) {
        r.body = ReadChunked(c);
    } else if (!length.empty()) {
        r.body = c.ReadExactly(ParseLength(length, 10));
    } else {
        r.body = c.ReadToEnd();
    }
    return r;
}

KDTestHttpResponse KDTestHttpClient::Get(const std::string& target, const KDTestHeaders& headers) const {
    return Send({"GET", target, headers, {}});
}

KDTestHttpResponse KDTestHttpClient::Put(const std::string& target, const std::string& body,
                                         const KDTestHeaders& headers) const {
    return Send({"PUT", target, headers, body});
}

KDTestHttpResponse KDTestHttpClient::Post(const std::string& target, const std::string& body,
                                          const KDTestHeaders& headers) const {
    return Send({"POST", target, headers, body});
}

KDTestHttpResponse KDTestHttpClient::Delete(const std::string& target, const KDTestHeaders& headers) const {
    // With an empty body and this method, Send adds no Content-Length.
    return Send({"DELETE", target, headers, {}});
}
