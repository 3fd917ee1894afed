/*
 * Brings up the local object store once per process and sends requests to it. Get runs the start
 * script and loads the env file into values_, from which the port, keys and CA file are taken.
 * Client makes the TLS client that S3 and AuthToken send through, while S3cmd runs the external
 * tool with its own configuration file.
 */
#include "tests/support/KDTestSwift.h"

#include <time.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>

#include "tests/support/KDTestCrypto.h"
#include "tests/support/KDTestEnv.h"
#include "tests/support/KDTestProcess.h"

const KDTestSwift& KDTestSwift::Get() {
    static std::once_flag once;
    static KDTestSwift swift;
    // Threads that call Get meanwhile wait here until the start has ended. If the lambda throws,
    // the flag stays unset and the next call runs the script again.
    std::call_once(once, [] {
        auto r = KDTestProcess::Run(
            {KDTestEnv::SourceDir() + "/tests/env/swift.sh", "start", "--lease", std::to_string(getpid())},
            KDTestEnv::ScriptEnvironment(), std::chrono::minutes(5));
        if (r.exitCode != 0) throw std::runtime_error("tests/env/swift.sh start failed:\n" + r.output);
        // Filled as a local and moved into place last, so a missing key or an unreadable port
        // number leaves the shared object untouched.
        KDTestSwift made;
        made.values_ = KDTestEnv::ReadEnvFile(KDTestEnv::EnvDir() + "/swift.env");
        made.port_ = static_cast<uint16_t>(std::stoi(made.Value("KD_TEST_SWIFT_PORT")));
        swift = std::move(made);
    });
    if (swift.port_ == 0) throw std::runtime_error("the local object store failed to start earlier");
    return swift;
}

const std::string& KDTestSwift::Value(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) throw std::runtime_error("swift.env has no " + key);
    return it->second;
}

KDTestHttpClient KDTestSwift::Client(const std::string& host) const {
    return KDTestHttpClient::Tls(host, port_, CaFile());
}

namespace {

std::string HttpDate() {
    char buf[64];
    time_t now = time(nullptr);
    tm gmt{};
    gmtime_r(&now, &gmt);
    // The zone is written as fixed text, which is right because gmtime_r has already converted the
    // time to UTC.
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
    return buf;
}

}  // namespace

KDTestHttpResponse KDTestSwift::S3(const std::string& method, const std::string& resource, const std::string& body,
                                   const std::string& host, const std::string& target) const {
    std::string date = HttpDate();
    std::string contentType = body.empty() ? "" : "application/octet-stream";
    // The empty second line is the place of Content-MD5, which is not sent. A GET of /b/k without
    // a body signs "GET\n\n\nDATE\n/b/k". Date and type must equal the headers sent, or the
    // signature does not match.
    std::string toSign = method + "\n\n" + contentType + "\n" + date + "\n" + resource;
    std::string signature = KDTestCrypto::Base64(KDTestCrypto::HmacSha1(S3SecretKey(), toSign));
    KDTestHeaders headers = {{"Date", date}, {"Authorization", "AWS " + S3AccessKey() + ":" + signature}};
    if (!contentType.empty()) headers.emplace_back("Content-Type", contentType);
    // The signature covers resource even when a different target is sent, as host style needs.
    return Client(host).Send({method, target.empty() ? resource : target, headers, body});
}

std::string KDTestSwift::AuthToken() const {
    auto r = Client().Get("/auth/v1.0", {{"X-Auth-User", SwiftUser()}, {"X-Auth-Key", SwiftKey()}});
    std::string token = r.Header("X-Auth-Token");
    // A 200 without a token counts as a failed login too.
    if (r.status != 200 || token.empty())
        throw std::runtime_error("tempauth login failed with " + std::to_string(r.status) + ": " + r.body);
    return token;
}

int KDTestSwift::S3cmd(const std::vector<std::string>& args, std::string* output) const {
    std::vector<std::string> argv = {"s3cmd", "--config", S3cmdConfig(), "--no-progress"};
    argv.insert(argv.end(), args.begin(), args.end());
    // s3cmd must not pick up a proxy or CA bundle from the environment.
    auto r = KDTestProcess::Run(
        argv, {{"https_proxy", ""}, {"HTTPS_PROXY", ""}, {"http_proxy", ""}, {"HTTP_PROXY", ""}, {"no_proxy", "*"}},
        std::chrono::minutes(5));
    // Output is handed over whatever the exit code, so a caller can show why the command failed.
    if (output) *output = r.output;
    return r.exitCode;
}
