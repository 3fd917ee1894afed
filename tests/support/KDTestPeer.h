#pragma once
// A local stand-in of a remote service (tests/peers/<name>.py) run as a
// child process for the life of this object. It listens on 127.0.0.1 on
// a free port, presents a certificate of the test CA (or speaks plain HTTP),
// answers from a script the test sets, and records every request.
//
//   KDTestPeer peer("onlinecheck");
//   peer.Script(R"([{"path": "/check.txt", "responses": [{"status": 503, "times": 2}]}])");
//   ... point the code under test at peer.Host() with peer.CaFile() ...
//   auto seen = peer.Requests();
//
// The script format is described in tests/peers/kdpeer/script.py, the
// control API in tests/peers/kdpeer/control.py.
// Control calls go over a separate plain-HTTP port, so scripted TLS faults
// never disturb them. Calls may come from several threads. Failures of the
// stand-in or of a control call throw std::runtime_error. The stand-in also
// ends by itself when this process dies (its stdin closes).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/KDTestHttpClient.h"
#include "tests/support/KDTestJson.h"
#include "tests/support/KDTestRecordedRequest.h"

class KDTestProcess;

struct KDTestPeerOptions {
    std::string cert = "server";  // server, expired, wronghost or unknown
    bool plain = false;           // plain HTTP (a proxy, say) instead of TLS
    std::string stateJson;        // JSON object merged into the initial state
    std::vector<std::string> extraArgs;
    bool verbose = false;  // the stand-in logs every request to stderr
};

class KDTestPeer {
public:
    explicit KDTestPeer(const std::string& name, const KDTestPeerOptions& options = {});
    ~KDTestPeer();
    KDTestPeer(const KDTestPeer&) = delete;
    KDTestPeer& operator=(const KDTestPeer&) = delete;

    uint16_t Port() const { return port_; }
    uint16_t ControlPort() const { return controlPort_; }
    std::string Host() const;           // "localhost:PORT"
    std::string BaseUrl() const;        // "https://localhost:PORT" (http:// when plain)
    const std::string& CaFile() const;  // the test CA file

    // Replaces / extends / drops the script (JSON: a rule, a list of rules, or {"rules": [...]}).
    void Script(const std::string& json);
    void AppendScript(const std::string& json);
    void ClearScript();

    // The stand-in's scriptable contents.
    void SetState(const std::string& jsonObject);
    KDTestJson State();

    // Recorded requests with seq >= since, after waiting up to settleSeconds
    // for requests still in progress. NextSeq() marks "from now on".
    std::vector<KDTestRecordedRequest> Requests(int64_t since = 0, double settleSeconds = 2.0);
    int64_t NextSeq();
    void ClearRequests();

    // connections, open_connections, tls_failures, tls_errors, requests; read
    // once TLS handshakes in progress have ended (up to 2 s).
    KDTestJson Stats();
    void Reset();  // no script, no recording, initial state

    // Any control endpoint, stand-in specific ones included: method and path
    // below /__control (e.g. "GET", "/reports"). Throws unless 2xx.
    KDTestJson Control(const std::string& method, const std::string& path, const std::string& body = {});

    // A client for the stand-in itself (TLS with the test CA unless plain).
    KDTestHttpClient Client() const;

private:
    std::unique_ptr<KDTestProcess> process_;  // the running stand-in
    std::string name_;                        // tests/peers/<name_>.py
    bool plain_ = false;                      // plain HTTP instead of TLS
    uint16_t port_ = 0;                       // the service port
    uint16_t controlPort_ = 0;                // the control port
};
