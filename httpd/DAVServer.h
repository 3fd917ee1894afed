#pragma once
// DAVServer: a small HTTP/1.1 server engine. It listens on up to five TCP
// sockets (each plain or TLS), accepts connections on one thread ("DAVServer")
// and serves each on a pool of workers ("DAVServerWorker"), where a DAVClient
// reads and answers its requests until the connection ends. Applications derive
// from it and return their own DAVClient subclass from CreateClient.
//
// Lifecycle: Listen (any time, also while accepting) -> RunAcceptLoop ->
// Shutdown. Shutdown stops accepting, shuts down the sockets of connections still
// being served (their reads end at once), gives the workers 30 s, closes the
// listening sockets and deletes connections still queued. The server object
// outlives every connection: the destructor stops what still runs and waits for
// the last worker to leave. A subclass whose connections use its own state calls
// Shutdown in its destructor.
//
// Thread safety: Listen, RunAcceptLoop and Shutdown belong to the owner (one
// thread); counters, IsLoggingEnabled, IsStopping and the client lists may be
// used from any thread. Listening and accepted sockets are close-on-exec.
// Failures: Listen throws KDException (3, 45, 46); nothing else throws.

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/KDClock.h"
#include "foundation/KFastMutex.h"
#include "foundation/KThread.h"
#include "foundation/KThreadPool.h"
#include "foundation/KelvorList.h"
#include "foundation/UniqueFd.h"

class DAVClient;

// The byte counters of IncrementByteCounter; other values are ignored.
enum ByteCounterType : int {
    bctReceived = 0,      // bytes read from clients
    bctSent = 1,          // bytes written to clients
    bctDecompressed = 2,  // bytes gained by inflating request bodies
};

class DAVServer {
public:
    static constexpr int MaxListeners = 5;
    static constexpr int ListenBacklog = 500;
    static constexpr unsigned ShutdownWaitMs = 30000;

    using ClientList = KelvorList<DAVClient, KFastMutex>;

    // Makes SIGURG interrupt system calls and keeps SIGPIPE from ending the process.
    // clock measures every time-out of the engine and its connections.
    explicit DAVServer(std::shared_ptr<KDClock> clock = KDClock::System());
    virtual ~DAVServer();
    DAVServer(const DAVServer&) = delete;
    DAVServer& operator=(const DAVServer&) = delete;

    // Opens one listening socket on the IPv4 address (dotted text) and port (0:
    // any free port, see BoundPort). tls: the context of the connections
    // accepted there (not owned, must outlive the server), or null for plain
    // HTTP. Throws 3 "xCreateSocketFailed" (five already open, or no socket), 45
    // "xBindSocketFailed" (bad address, port in use), 46 "xListenSocketFailed".
    void Listen(const char* address, uint16_t port, SSL_CTX* tls);
    // Starts the worker pool (1 to maxWorkers) and the accept thread.
    void RunAcceptLoop(uint16_t maxWorkers);
    // Ends accepting and joins the accept thread.
    virtual void ShutdownAcceptLoop();
    // Everything described above; returns at once when nothing ran.
    virtual void Shutdown();
    // One new connection object; the engine owns and deletes it.
    virtual DAVClient* CreateClient();

    // True when a listening socket on that port is open.
    bool IsBound(uint16_t port) const;
    // The port of listener slot i (the real one after Listen with port 0), or 0.
    uint16_t BoundPort(int slot) const;

    void IncrementByteCounter(ByteCounterType type, int64_t bytes);
    int64_t GetByteCounter(ByteCounterType type) const;
    int64_t IncrementRequestCount() { return ++requestCount_; }
    int64_t GetRequestCount() const { return requestCount_.load(); }
    int64_t IncrementActiveClients() { return ++activeClientCount_; }
    int64_t DecrementActiveClients() { return --activeClientCount_; }
    int64_t GetActiveClients() const { return activeClientCount_.load(); }

    bool IsLoggingEnabled() const { return loggingEnabled_.load(); }
    void SetLoggingEnabled(bool enabled) { loggingEnabled_ = enabled; }
    // Set while accepting is being ended; connections close at their next read.
    bool IsStopping() const { return stopping_.load(); }

    // Milliseconds per second of every time-out of the engine and its
    // connections (1000; tests shorten the waits with smaller values).
    void SetTimeScale(int msPerSecond) { msPerSecond_ = msPerSecond > 0 ? msPerSecond : 1; }
    int ScaledMs(int64_t ms) const { return static_cast<int>(ms * msPerSecond_.load() / 1000); }
    // The clock of those time-outs.
    KDClock& Clock() const { return *clock_; }

    // Connections waiting for a worker and connections being served. A walk
    // holds the list's lock, so no connection on it is deleted meanwhile.
    ClientList& PendingClients() { return pendingClients_; }
    ClientList& ServedClients() { return servedClients_; }
    // Worker threads alive (monitoring and tests).
    int64_t WorkerCount() const { return workerPool_.WorkerCount(); }

private:
    struct Listener {
        UniqueFd socket;         // the listening socket, invalid when the slot is free
        SSL_CTX* tls = nullptr;  // context of its connections, or null
        uint16_t port = 0;       // its port
    };

    static void* ServerThread(void* self);
    void AcceptLoop();
    void AcceptOne(const Listener& listener);
    void ServeOne(DAVClient* client);
    // Waits until the wake-up descriptor fires or ms pass.
    void PauseMs(int ms);
    void StopEverything();

    const std::shared_ptr<KDClock> clock_;       // measures the time-outs
    std::atomic<bool> stopping_{false};          // ends the accept loop; connections close
    KThread acceptThread_;                       // the accept loop, until joined
    mutable std::mutex listenersLock_;           // guards listeners_ and listenerCount_
    Listener listeners_[MaxListeners];           // slots 0 .. listenerCount_-1 in use
    int listenerCount_ = 0;                      // slots in use
    UniqueFd wakeFd_;                            // eventfd that wakes the accept loop at shutdown
    std::atomic<int64_t> activeClientCount_{0};  // connections inside a handler
    ClientList pendingClients_;                  // accepted, waiting for a worker
    ClientList servedClients_;                   // being served on a worker
    KThreadPool workerPool_{"DAVServerWorker"};  // the workers
    std::atomic<int64_t> byteCounters_[3] = {};  // by ByteCounterType
    std::atomic<int64_t> requestCount_{0};       // requests handled
    std::atomic<bool> loggingEnabled_{true};     // connections write their debug lines
    std::atomic<int> msPerSecond_{1000};         // time scale of every time-out
    std::mutex workersLock_;                     // guards runningWorkers_
    std::condition_variable workersGone_;        // signalled when runningWorkers_ drops
    int runningWorkers_ = 0;                     // worker functions still running on this server
};
