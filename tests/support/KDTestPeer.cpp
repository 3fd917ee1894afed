#include "tests/support/KDTestPeer.h"

#include <stdexcept>

#include "tests/support/KDTestEnv.h"
#include "tests/support/KDTestProcess.h"

namespace {
const std::string kControl = "/__control";
}

KDTestPeer::KDTestPeer(const std::string& name, const KDTestPeerOptions& options) : name_(name), plain_(options.plain) {
    std::vector<std::string> argv = {KDTestEnv::Python(), KDTestEnv::SourceDir() + "/tests/peers/" + name + ".py",
                                     "--exit-on-stdin-eof"};
    if (options.plain) {
        argv.push_back("--plain");
    } else {
        argv.insert(argv.end(), {"--ca-dir", KDTestEnv::TestCA().dir, "--cert", options.cert});
    }
    if (!options.stateJson.empty()) argv.insert(argv.end(), {"--state", options.stateJson});
    if (options.verbose) argv.push_back("--verbose");
    argv.insert(argv.end(), options.extraArgs.begin(), options.extraArgs.end());

    std::map<std::string, std::string> env = {{"PYTHONDONTWRITEBYTECODE", "1"},
                                              {"KD_TEST_ENV_DIR", KDTestEnv::EnvDir()}};
    process_ = std::make_unique<KDTestProcess>(argv, env);
    // "KDPEER {json}" once both ports listen.
    std::string line;
    // Skips other output that comes before the announcement. The 30 seconds are given afresh to
    // each ReadLine call, so they do not bound the whole wait.
    do {
        line = process_->ReadLine(std::chrono::seconds(30));
    } while (line.rfind("KDPEER ", 0) != 0);
    // Seven is the length of "KDPEER " with its space, which leaves just the JSON.
    KDTestJson info = KDTestJson::Parse(line.substr(7));
    port_ = static_cast<uint16_t>(info["port"].AsInt());
    controlPort_ = static_cast<uint16_t>(info["control_port"].AsInt());
    // A missing or non-numeric entry reads as 0, so this test catches absent ports as well.
    if (!port_ || !controlPort_) throw std::runtime_error("stand-in " + name + " gave no ports: " + line);
}

// Destroying process_ needs the complete KDTestProcess type, which is included here.
KDTestPeer::~KDTestPeer() = default;

std::string KDTestPeer::Host() const { return "localhost:" + std::to_string(port_); }

std::string KDTestPeer::BaseUrl() const { return (plain_ ? "http://" : "https://") + Host(); }

const std::string& KDTestPeer::CaFile() const { return KDTestEnv::TestCA().caFile; }

KDTestJson KDTestPeer::Control(const std::string& method, const std::string& path, const std::string& body) {
    KDTestHttpRequest req{method, kControl + path, {}, body};
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    // The control port speaks plain HTTP even when the ordinary port uses TLS.
    auto r = KDTestHttpClient::Plain(controlPort_).Send(req);
    if (r.status < 200 || r.status > 299)
        throw std::runtime_error("stand-in " + name_ + ": " + method + " " + path + " gave " +
                                 std::to_string(r.status) + ": " + r.body);
    return KDTestJson::Parse(r.body);
}

void KDTestPeer::Script(const std::string& json) { Control("PUT", "/script", json); }
void KDTestPeer::AppendScript(const std::string& json) { Control("POST", "/script/append", json); }
void KDTestPeer::ClearScript() { Control("DELETE", "/script"); }
void KDTestPeer::SetState(const std::string& jsonObject) { Control("POST", "/state", jsonObject); }
KDTestJson KDTestPeer::State() { return Control("GET", "/state"); }
void KDTestPeer::ClearRequests() { Control("DELETE", "/requests"); }
KDTestJson KDTestPeer::Stats() { return Control("GET", "/stats"); }
void KDTestPeer::Reset() { Control("POST", "/reset"); }

std::vector<KDTestRecordedRequest> KDTestPeer::Requests(int64_t since, double settleSeconds) {
    KDTestJson doc =
        Control("GET", "/requests?since=" + std::to_string(since) + "&settle=" + std::to_string(settleSeconds));
    std::vector<KDTestRecordedRequest> out;
    // An answer without "requests" reads as null with no items and gives an empty list.
    for (const auto& e : doc["requests"].Items()) out.push_back(KDTestRecordedRequest::FromJson(e));
    return out;
}

// Only "next" is used from the answer; if it is missing, the result is 0.
int64_t KDTestPeer::NextSeq() { return Control("GET", "/requests?since=999999999999&settle=0")["next"].AsInt(); }

KDTestHttpClient KDTestPeer::Client() const {
    // A new client each time, so a test can add a proxy or timeout without affecting others. Under
    // TLS the certificate must be valid for "localhost".
    return plain_ ? KDTestHttpClient::Plain(port_) : KDTestHttpClient::Tls("localhost", port_, CaFile());
}
