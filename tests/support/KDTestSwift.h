#pragma once
// The local object store of the tests: one Swift all-in-one on 127.0.0.1
// with TLS from the test CA, serving the S3 API (signature version 2 and 4,
// path style on "localhost:PORT", host style on "BUCKET.s3.localhost:PORT")
// and the Swift API (tempauth).
//
// Get() runs tests/env/swift.sh start once per process: it starts the store
// or joins the one already running for this environment folder, and holds
// a lease on it for this process. The store stops by itself about a minute
// after the last lease holder ended, or with `swift.sh stop`.
// Get() throws std::runtime_error when the store cannot be started; the
// object is immutable afterwards and may be used from any thread.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/KDTestHttpClient.h"

class KDTestSwift {
public:
    static const KDTestSwift& Get();

    uint16_t Port() const { return port_; }
    const std::string& CaFile() const { return Value("KD_TEST_CA_FILE"); }
    std::string S3Host() const { return "localhost:" + std::to_string(port_); }  // path-style base host
    std::string S3VirtualHostDomain() const { return "s3.localhost:" + std::to_string(port_); }
    const std::string& S3AccessKey() const { return Value("KD_TEST_S3_ACCESS_KEY"); }  // "test:tester"
    const std::string& S3SecretKey() const { return Value("KD_TEST_S3_SECRET_KEY"); }  // "testing"
    const std::string& AuthUrl() const { return Value("KD_TEST_SWIFT_AUTH_URL"); }     // tempauth v1.0
    const std::string& StorageUrl() const { return Value("KD_TEST_SWIFT_STORAGE_URL"); }
    const std::string& SwiftUser() const { return Value("KD_TEST_SWIFT_USER"); }
    const std::string& SwiftKey() const { return Value("KD_TEST_SWIFT_KEY"); }
    const std::string& S3cmdConfig() const { return Value("KD_TEST_S3CMD_CONFIG"); }
    const std::string& LogDir() const { return Value("KD_TEST_SWIFT_LOG_DIR"); }

    // Any value of the env file (KD_TEST_*); throws std::runtime_error when absent.
    const std::string& Value(const std::string& key) const;

    // A TLS client for the store ("localhost", or e.g. "b.s3.localhost").
    KDTestHttpClient Client(const std::string& host = "localhost") const;
    // An S3 request signed with signature version 2 by this helper (not by
    // the service's code), for setting up and checking buckets. resource is
    // the signed resource ("/bucket/key", "/bucket?location"); target is what
    // is sent when it differs (host style: host "b.s3.localhost", target "/key").
    // A body is sent as application/octet-stream.
    KDTestHttpResponse S3(const std::string& method, const std::string& resource, const std::string& body = {},
                          const std::string& host = "localhost", const std::string& target = {}) const;
    // A fresh tempauth token (X-Auth-Token) for the Swift API.
    std::string AuthToken() const;
    // Runs s3cmd with the store's configuration (signature v2, test CA).
    int S3cmd(const std::vector<std::string>& args, std::string* output = nullptr) const;

private:
    KDTestSwift() = default;

    std::map<std::string, std::string> values_;  // the env file written by swift.sh
    uint16_t port_ = 0;                          // the proxy's TLS port
};
