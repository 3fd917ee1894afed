/*
 * Runs a KDServer on a loopback port for the lifetime of the harness and exchanges raw bytes with
 * it over plain sockets. Both constructors register their disks before the shared start routine
 * listens, records the port and starts the accept loop. Each raw exchange opens its own connection
 * to that port and collects whatever arrives until the peer closes, an error occurs or a wait runs
 * out.
 */
#include "tests/localaccess/WebDavHarness.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

WebDavHarness::WebDavHarness(const std::vector<std::string>& prefixes, int workers)
    : server_(std::make_unique<KDServer>(100)),
      onlineFlag_(std::make_shared<std::atomic<bool>>(true)),
      online_(*onlineFlag_) {
    for (const std::string& prefix : prefixes) {
        disks_.push_back(std::make_unique<MemoryDisk>());
        // The server gets a raw pointer; it stays valid when the vector grows because each disk
        // has its own allocation.
        server_->AddKelvorDisk(disks_.back().get(), prefix.c_str(), false);
    }
    Start(workers);
}

WebDavHarness::WebDavHarness(KelvorDiskAPI& disk, const std::string& prefix, int workers)
    : server_(std::make_unique<KDServer>(100)),
      onlineFlag_(std::make_shared<std::atomic<bool>>(true)),
      online_(*onlineFlag_) {
    server_->AddKelvorDisk(&disk, prefix.c_str(), false);
    Start(workers);
}

void WebDavHarness::Start(int workers) {
    // The check captures its own shared reference, so the flag lives as long as the callback does.
    std::shared_ptr<std::atomic<bool>> flag = onlineFlag_;
    server_->SetOnlineCheck([flag] { return flag->load(); });
    // Port 0 lets the system pick a free port, so the real number can be asked for only after this
    // call.
    server_->Listen("127.0.0.1", 0, nullptr);
    port_ = server_->BoundPort(0);
    server_->RunAcceptLoop(static_cast<uint16_t>(workers));
}

WebDavHarness::~WebDavHarness() {
    server_->Shutdown();
    // Destroyed here, while the disks still exist: members go in reverse order of declaration,
    // which would free disks_ before server_.
    server_.reset();
}

namespace {

int Connect(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        throw std::runtime_error("connect");
    }
    return fd;
}

void SendAll(int fd, const std::string& data) {
    for (size_t sent = 0; sent < data.size();) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the server into an error instead of a SIGPIPE that would end the test program.
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
}

}  // namespace

std::string WebDavHarness::RawAbandon(const std::string& request, size_t bytes) const {
    const int fd = Connect(port_);
    SendAll(fd, request);
    std::string answer;
    char buffer[4096];
    while (answer.size() < bytes) {
        pollfd p{fd, POLLIN, 0};
        // The 30 seconds apply to each wait, not to the whole answer; on a timeout the caller gets
        // what has arrived so far.
        if (poll(&p, 1, 30000) <= 0) break;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    // Lingering with a zero timeout makes close reset the connection instead of ending it in the
    // normal way.
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
    return answer;
}

std::string WebDavHarness::Raw(const std::string& request) const {
    const int fd = Connect(port_);
    SendAll(fd, request);
    // Closes only the sending half: the server sees the end of the request while the answer can
    // still be read.
    shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) break;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return answer;
}

int RawStatus(const std::string& response) {
    // The prefix takes nine characters and the code three, so anything shorter than 12 yields 0,
    // including an empty answer.
    if (response.compare(0, 9, "HTTP/1.1 ") != 0 || response.size() < 12) return 0;
    return std::stoi(response.substr(9, 3));
}

std::string RawBody(const std::string& response) {
    const size_t blank = response.find("\r\n\r\n");
    // The bytes are returned as received, so a chunked body keeps its chunk framing.
    return blank == std::string::npos ? std::string() : response.substr(blank + 4);
}
