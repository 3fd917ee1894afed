#pragma once
// A minimal blocking HTTP/1.1 client for the tests themselves: talking to
// the stand-ins' control ports, checking what the local object store holds,
// and telling good TLS set-ups from bad ones. It is independent of the
// service's own HTTP client on purpose.
//
// Every request opens one connection to 127.0.0.1 (never anywhere else),
// optionally through a CONNECT proxy on 127.0.0.1, sends "Connection:
// close" and reads the answer (Content-Length, chunked, or until close).
// TLS verifies the peer against the given CA file only (never the system
// store or environment variables) and checks the host name or IP address.
// A client object is immutable after set-up; Send may run on many threads.
// Failures (connect, TLS, malformed answer, time-out) throw
// std::runtime_error with a description. Writing to a closed peer never
// raises SIGPIPE (it is ignored process-wide once a client is made).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using KDTestHeaders = std::vector<std::pair<std::string, std::string>>;

struct KDTestHttpRequest {
    std::string method = "GET";
    std::string target = "/";  // path and query, sent as given
    KDTestHeaders headers;     // Host, Content-Length and Connection are added
    std::string body;
};

struct KDTestHttpResponse {
    int status = 0;
    std::string reason;
    KDTestHeaders headers;  // in the order received
    std::string body;

    // First header of that name (case-insensitive), or "".
    std::string Header(std::string_view name) const;
};

class KDTestHttpClient {
public:
    // Plain HTTP to 127.0.0.1:port.
    static KDTestHttpClient Plain(uint16_t port);
    // HTTPS to 127.0.0.1:port; the certificate must be issued by caFile for
    // `host` ("localhost", "b.s3.localhost", "127.0.0.1", ...).
    static KDTestHttpClient Tls(std::string host, uint16_t port, std::string caFile);

    // Reach the server through the CONNECT proxy at 127.0.0.1:proxyPort.
    KDTestHttpClient& ViaProxy(uint16_t proxyPort, std::string proxyAuthorization = {});
    KDTestHttpClient& WithTimeout(std::chrono::milliseconds timeout);

    KDTestHttpResponse Send(const KDTestHttpRequest& request) const;
    KDTestHttpResponse Get(const std::string& target, const KDTestHeaders& headers = {}) const;
    KDTestHttpResponse Put(const std::string& target, const std::string& body, const KDTestHeaders& headers = {}) const;
    KDTestHttpResponse Post(const std::string& target, const std::string& body,
                            const KDTestHeaders& headers = {}) const;
    KDTestHttpResponse Delete(const std::string& target, const KDTestHeaders& headers = {}) const;

    // "host:port" as sent in the Host header.
    std::string HostHeader() const;

private:
    KDTestHttpClient() = default;

    std::string host_ = "127.0.0.1";  // name for Host, SNI and verification
    uint16_t port_ = 0;               // server port on 127.0.0.1
    bool tls_ = false;
    std::string caFile_;                        // trust anchors when tls_
    uint16_t proxyPort_ = 0;                    // CONNECT proxy, 0 for none
    std::string proxyAuthorization_;            // Proxy-Authorization value, or empty
    std::chrono::milliseconds timeout_{30000};  // per send/receive
};
