/*
 * Each accepted connection becomes a DAVClient that passes from the accept thread to a worker. The
 * accept loop polls the listening sockets together with an eventfd, AcceptOne wraps a new socket
 * and queues it on pendingClients_, and a signalled worker takes it off, lists it in
 * servedClients_ while it is served, and deletes it. Stopping relies on stopping_ being set before
 * the eventfd is written and before servedClients_ is walked. The accept thread must be joined
 * before the listener slots are cleared, because the loop keeps pointers into them.
 */
#include "httpd/DAVServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "httpd/DAVClient.h"

namespace {

// Both signals only interrupt what they hit: SIGURG (out-of-band data) ends a
// blocking call, a broken pipe shows as the failing write's error instead.
void IgnoreUrgentSignalDav(int) {}
void IgnorePipeSignalDav(int) {}

// Signal dispositions belong to the whole process, so one installation serves every server object.
// Real handlers are used instead of SIG_IGN because an ignored signal would not interrupt a
// blocking call.
void InstallSignalHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: interrupted calls return EINTR
        action.sa_handler = IgnoreUrgentSignalDav;
        sigaction(SIGURG, &action, nullptr);
        action.sa_handler = IgnorePipeSignalDav;
        sigaction(SIGPIPE, &action, nullptr);
    });
}

// Prints only when the debug level is strictly greater than the first argument: passing 2 means
// output from level 3 on.
void DebugLine(int above, const char* text) {
    if (kelvorDebugLevel <= above) return;
    ExternDebugPrint("%s", text);
}

}  // namespace

// The eventfd is non-blocking so that the draining loop in RunAcceptLoop ends once the counter is
// empty instead of hanging there.
DAVServer::DAVServer(std::shared_ptr<KDClock> clock)
    : clock_(std::move(clock)), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    InstallSignalHandlers();
}

DAVServer::~DAVServer() {
    StopEverything();
    // A worker counts in the pool from its creation and in runningWorkers_ until
    // its last touch of this object, so both at 0 means none will touch it again.
    std::unique_lock<std::mutex> lock(workersLock_);
    // The wait is cut into 10 ms steps because workersGone_ is signalled for runningWorkers_ only;
    // a change of the pool's own count has to be noticed by looking again.
    while (runningWorkers_ > 0 || workerPool_.WorkerCount() > 0)
        workersGone_.wait_for(lock, std::chrono::milliseconds(10));
}

void DAVServer::Listen(const char* address, uint16_t port, SSL_CTX* tls) {
    std::lock_guard<std::mutex> lock(listenersLock_);
    if (listenerCount_ >= MaxListeners) KD_THROW(xCreateSocketFailed, "Socket limit reached (%d)", listenerCount_);
    // Non-blocking, because a connection reported by poll can vanish before accept4 is called, and
    // a blocking accept would then hold up the loop and its shutdown.
    UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) KD_THROW(xCreateSocketFailed, "Create socket for listen failed: %d", errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // inet_pton returns 0 for malformed text without setting errno, so EINVAL is reported
    // explicitly.
    if (!address || inet_pton(AF_INET, address, &addr.sin_addr) != 1)
        KD_THROW(xBindSocketFailed, "Bind failed on %s:%d: %d", address ? address : "", static_cast<int>(port), EINVAL);
    const int on = 1;
    setsockopt(s.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(s.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        KD_THROW(xBindSocketFailed, "Bind failed on %s:%d: %d", address, static_cast<int>(port), errno);
    if (listen(s.Get(), ListenBacklog) != 0) KD_THROW(xListenSocketFailed, "Listen failed: %d", errno);
    socklen_t length = sizeof addr;
    // With port 0 the kernel picks the port, so the real one is read back for IsBound and
    // BoundPort. The slot is filled only after every step that can throw, so a failed Listen
    // leaves the table as it was and UniqueFd closes the socket.
    if (getsockname(s.Get(), reinterpret_cast<sockaddr*>(&addr), &length) == 0) port = ntohs(addr.sin_port);
    Listener& slot = listeners_[listenerCount_];
    slot.socket = std::move(s);
    slot.tls = tls;
    slot.port = port;
    ++listenerCount_;
    if (kelvorDebugLevel > 3) {
        ExternDebugPrint("Server running on %s:%d (%s)", address, static_cast<int>(port),
                         tls ? "secure" : "non-secure");
    }
}

bool DAVServer::IsBound(uint16_t port) const {
    std::lock_guard<std::mutex> lock(listenersLock_);
    for (int i = 0; i < listenerCount_; ++i)
        if (listeners_[i].port == port) return true;
    return false;
}

uint16_t DAVServer::BoundPort(int slot) const {
    std::lock_guard<std::mutex> lock(listenersLock_);
    return slot >= 0 && slot < listenerCount_ ? listeners_[slot].port : 0;
}

void DAVServer::RunAcceptLoop(uint16_t maxWorkers) {
    // A second call while the accept thread is not yet joined changes nothing, not even the worker
    // limit.
    if (acceptThread_.Joinable()) return;
    stopping_ = false;
    uint64_t drain;
    // An earlier shutdown may have left a count in the eventfd. Unread, it would make every poll
    // of the new loop return at once and turn the loop into a busy spin.
    while (read(wakeFd_.Get(), &drain, sizeof drain) > 0) {
    }
    workerPool_.Init(1, maxWorkers > 0 ? maxWorkers : 1, ServerThread, this);
    try {
        acceptThread_ = KThread("DAVServer", [this] { AcceptLoop(); });
    } catch (const KDException&) {
        // No accept thread: nothing is served, as before a start.
    }
}

void DAVServer::ShutdownAcceptLoop() {
    // The flag is set before the wake-up, so the loop finds it already true when its poll returns.
    stopping_ = true;
    const uint64_t one = 1;
    if (write(wakeFd_.Get(), &one, sizeof one) < 0) {
        // The loop still sees stopping_ within its one-second tick.
    }
    acceptThread_.Join();
}

void DAVServer::Shutdown() { StopEverything(); }

void DAVServer::StopEverything() {
    // Joining the accept thread first guarantees that no further client is queued while the lists
    // below are worked through.
    ShutdownAcceptLoop();
    // Reads of connections still being served end at once; a worker that
    // takes a connection after this sees stopping_ and closes it unserved.
    for (DAVClient* client : servedClients_.Walk()) client->ShutdownSocket();
    workerPool_.Shutdown(ShutdownWaitMs);
    while (DAVClient* client = pendingClients_.RemoveFirst()) delete client;
    std::lock_guard<std::mutex> lock(listenersLock_);
    for (int i = 0; i < listenerCount_; ++i) {
        listeners_[i].socket.Reset();
        listeners_[i].tls = nullptr;
        listeners_[i].port = 0;
    }
    listenerCount_ = 0;
}

DAVClient* DAVServer::CreateClient() { return new DAVClient(); }

void DAVServer::IncrementByteCounter(ByteCounterType type, int64_t bytes) {
    // The enum can carry any int value, so the range check is what keeps the array index within 0
    // to 2.
    if (type >= bctReceived && type <= bctDecompressed) byteCounters_[type].fetch_add(bytes);
}

int64_t DAVServer::GetByteCounter(ByteCounterType type) const {
    return type >= bctReceived && type <= bctDecompressed ? byteCounters_[type].load() : 0;
}

// The eventfd is polled but not read, so the wake-up stays pending for the accept loop's own poll,
// and later pauses return at once too.
void DAVServer::PauseMs(int ms) {
    pollfd wake{wakeFd_.Get(), POLLIN, 0};
    poll(&wake, 1, ms);
}

void DAVServer::AcceptLoop() {
    while (!stopping_) {
        pollfd fds[MaxListeners + 1];
        Listener* slots[MaxListeners];
        int count = 0;
        {
            // The table is copied afresh each round, so a socket added by Listen is noticed within
            // the one-second tick, or 100 ms when there was none. The lock is released before poll
            // so that Listen need not wait for it.
            std::lock_guard<std::mutex> lock(listenersLock_);
            for (int i = 0; i < listenerCount_; ++i) {
                fds[count] = pollfd{listeners_[i].socket.Get(), POLLIN, 0};
                slots[count++] = &listeners_[i];
            }
        }
        if (count == 0) {
            PauseMs(100);
            continue;
        }
        fds[count] = pollfd{wakeFd_.Get(), POLLIN, 0};
        const int ready = poll(fds, static_cast<nfds_t>(count + 1), 1000);
        if (stopping_) break;
        if (ready <= 0) continue;
        for (int i = 0; i < count && !stopping_; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            std::lock_guard<std::mutex> lock(listenersLock_);
            // Listen only adds slots; Shutdown, which frees them, runs after this loop ends.
            AcceptOne(*slots[i]);
        }
    }
}

void DAVServer::AcceptOne(const Listener& listener) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // On Linux the accepted socket does not inherit the listener's non-blocking mode; it starts
    // out blocking.
    const int s = accept4(listener.socket.Get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (s < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) return;
        if (kelvorDebugLevel > 2) {
            ExternDebugPrint("RAL: Accept failed (%d)", error);
        }
        // With an error such as running out of descriptors the connection stays in the backlog and
        // poll reports it again immediately; the pause keeps the loop from spinning.
        PauseMs(500);
        return;
    }
    if (kelvorDebugLevel > 3) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        ExternDebugPrint("RAL: Client connected: %s:%d", text, static_cast<int>(ntohs(peer.sin_port)));
    }
    // Responses go out as header and body writes: without this the second small
    // write of every keep-alive answer waits for the peer's delayed ACK.
    const int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    DAVClient* client = nullptr;
    try {
        client = CreateClient();
        client->Init(this, _SocketInformation{s, nullptr}, peer, listener.tls);
    } catch (...) {
        // Until CreateClient has returned, the descriptor belongs to this method and is closed
        // here. Once a client exists, the socket is left to it.
        if (client)
            delete client;
        else
            close(s);
        DebugLine(2, "RAL: Could not set up a client connection");
        return;
    }
    // The client is queued before the signal, since a worker woken first could find the list empty
    // and go back to waiting.
    pendingClients_.PutRear(client);
    workerPool_.WorkerSignal();
}

void* DAVServer::ServerThread(void* self) {
    auto* server = static_cast<DAVServer*>(self);
    {
        std::lock_guard<std::mutex> lock(server->workersLock_);
        ++server->runningWorkers_;
    }
    while (KThreadPool::WorkerWait()) {
        DAVClient* client = server->pendingClients_.RemoveFirst();
        if (client) server->ServeOne(client);
    }
    // The server may be destroyed once this count reaches 0: touch nothing after.
    std::lock_guard<std::mutex> lock(server->workersLock_);
    --server->runningWorkers_;
    // Notifying under the lock keeps the destructor from seeing the 0 and destroying the condition
    // variable while notify_all is still running.
    server->workersGone_.notify_all();
    return nullptr;
}

void DAVServer::ServeOne(DAVClient* client) {
    // Listing the client before testing stopping_ closes a gap: StopEverything sets the flag and
    // then walks the list, so either the walk finds this client or the test below sees the flag.
    // In the reverse order a connection could miss both.
    servedClients_.PutRear(client);
    if (!stopping_) {
        try {
            client->RecvIncomingRequest();
        } catch (KDException& e) {
            e.AddStackTrace(__FILE__, __LINE__, "");
            if (kelvorDebugLevel > 1) {
                ExternDebugPrintException(etError, e, "Error");
            }
        } catch (...) {
            DebugLine(1, "Error: unexpected failure while serving a connection");
        }
    }
    // Removal comes before deletion, so a walk that calls ShutdownSocket cannot meet a deleted
    // client.
    servedClients_.Remove(client);
    delete client;
}
