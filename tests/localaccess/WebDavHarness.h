#pragma once
// The test harness of the WebDAV view: a KDServer on a free loopback port with
// MemoryDisks (or one disk of the caller's, such as the real stack) registered
// under prefixes and a switchable online state, plus a
// raw-socket exchange for requests the test client cannot write (chunked
// bodies, foreign Host headers, early disconnects).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "localaccess/KDServer.h"
#include "tests/support/KDTestHttpClient.h"
#include "tests/support/disk/MemoryDisk.h"

class WebDavHarness {
public:
    // Disks: one MemoryDisk per prefix, registered in the order given (flag false).
    explicit WebDavHarness(const std::vector<std::string>& prefixes = {"/Photos"}, int workers = 4);
    // One disk of the caller's under prefix; it must outlive the harness and
    // Disk() may not be called.
    WebDavHarness(KelvorDiskAPI& disk, const std::string& prefix, int workers = 4);
    ~WebDavHarness();

    KDServer& Server() { return *server_; }
    MemoryDisk& Disk(size_t index = 0) { return *disks_.at(index); }
    uint16_t Port() const { return port_; }
    KDTestHttpClient Client() const { return KDTestHttpClient::Plain(port_); }
    std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
    void SetOnline(bool online) { online_ = online; }

    // Sends the bytes on a fresh connection, shuts down our side and returns
    // everything the server answered until it closed.
    std::string Raw(const std::string& request) const;
    // Sends the request, reads at least `bytes` of the answer and resets the
    // connection; returns what was read.
    std::string RawAbandon(const std::string& request, size_t bytes) const;

private:
    void Start(int workers);

    std::unique_ptr<KDServer> server_;                // the view
    std::vector<std::unique_ptr<MemoryDisk>> disks_;  // one per prefix
    std::shared_ptr<std::atomic<bool>> onlineFlag_;   // read by the online seam
    std::atomic<bool>& online_;                       // *onlineFlag_
    uint16_t port_ = 0;                               // the listening port
};

// Status code of a raw answer ("HTTP/1.1 206 ..."), or 0.
int RawStatus(const std::string& response);
// The body of a raw answer (after the blank line).
std::string RawBody(const std::string& response);
