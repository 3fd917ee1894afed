// The HTTP server engine on loopback: keep-alive GETs under wrk against nginx
// serving the same 100-byte file, a 1 GiB streamed PUT against a plain TCP
// read loop (with the growth of the resident set), a 256 MiB deflate body
// against zlib in memory, and what 60 slow clients do to 50 workers.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/UniqueFd.h"
#include "httpd/DAVClient.h"
#include "httpd/DAVServer.h"
#include "tests/support/KDTestProcess.h"

namespace {

// Measures an HTTP server over loopback inside the benchmark's own process and, except for the
// slow clients, sets the result beside a reference run on the same machine. The server's client
// class answers GET with a fixed body and PUT with the count of bytes it read, and the PUT
// benchmarks look for that count in the answer to prove the body arrived whole. Each benchmark
// supplies its own time; the figures to read are the counters. Sockets, servers and child
// processes are released by scope, so the blocks also decide what runs at the same time.
constexpr int64_t kPutBytes = 1ll << 30;
constexpr int64_t kDeflateBytes = 256ll << 20;
constexpr int kPiece = 65536;

const std::string kHundredBytes(100, 'k');

// GET answers 100 bytes; PUT reads and drops the body.
class BenchClient : public DAVClient {
public:
    void OnGet() override { SendResponse(200, "text/plain", kHundredBytes.data(), 100); }
    void OnPut() override {
        // One buffer is overwritten by each piece, so its size does not grow with the body; the
        // resident-set figure of the PUT benchmark depends on this.
        std::vector<char> piece(kPiece);
        int length = 0;
        int64_t total = 0;
        while (GetSocketData(piece.data(), &length, kPiece, IoTimeoutSeconds)) total += length;
        char body[32];
        snprintf(body, sizeof body, "%lld", static_cast<long long>(total));
        SendResponse(200, "text/plain", body, -1);
    }
};

class BenchServer : public DAVServer {
public:
    // Shutdown has to run here, while the object is still a BenchServer: once the base destructor
    // starts, a virtual CreateClient no longer reaches this class.
    ~BenchServer() override { Shutdown(); }
    DAVClient* CreateClient() override { return new BenchClient(); }
    uint16_t Start(int workers) {
        Listen("127.0.0.1", 0, nullptr);
        RunAcceptLoop(static_cast<uint16_t>(workers));
        return BoundPort(0);
    }
};

UniqueFd Connect(uint16_t port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect hands back an empty descriptor, which LocalNginx uses to tell whether the
    // port answers yet.
    if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.Reset();
    return fd;
}

bool SendAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return; without it SIGPIPE would by default end the process.
        const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

std::string ReadToClose(int fd) {
    std::string out;
    char buffer[4096];
    pollfd pfd{fd, POLLIN, 0};
    // The 60 s limit is for each wait, not the whole answer. The loop ends when the peer closes,
    // so a request has to ask for Connection: close, or the wait may run out its minute first.
    while (poll(&pfd, 1, 60000) > 0) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

// Returns the peak resident set, not the present one: VmHWM is the high-water mark. For "VmHWM:
// 20480 kB" the six characters of the label are skipped and atoll stops at the unit, giving 20480;
// 0 means the line was not found.
int64_t RssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
    return 0;
}

// Writing 5 sets the high-water mark back to the present size. The temporary stream is flushed and
// closed at the end of the statement, so the next RssKiB already sees it.
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// CPU seconds of the whole process (all threads, user and system).
double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Requests per second that wrk reports, or 0.
double RunWrk(uint16_t port, int connections) {
    const int threads = connections < 4 ? connections : 4;
    const KDTestProcess::Result r =
        KDTestProcess::Run({"wrk", "-t" + std::to_string(threads), "-c" + std::to_string(connections), "-d3s",
                            "http://127.0.0.1:" + std::to_string(port) + "/hundred.txt"},
                           {}, std::chrono::seconds(60));
    std::smatch m;
    static const std::regex rps("Requests/sec:\\s+([0-9.]+)");
    return std::regex_search(r.output, m, rps) ? std::stod(m[1]) : 0.0;
}

uint16_t FreePort() {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &length);
    return ntohs(addr.sin_port);
}

// nginx with its own configuration in a temporary folder, serving one 100-byte file.
class LocalNginx {
public:
    LocalNginx() {
        char pattern[] = "/tmp/kd-nginx-XXXXXX";
        dir_ = mkdtemp(pattern);
        std::ofstream(dir_ + "/hundred.txt") << kHundredBytes;
        port_ = FreePort();
        std::ofstream conf(dir_ + "/nginx.conf");
        // "daemon off" keeps the master as the direct child, so that Stop reaches it. The temp
        // paths all point into the folder because the built-in ones may not be writable or
        // present.
        conf << "worker_processes 4;\ndaemon off;\npid " << dir_ << "/nginx.pid;\nerror_log " << dir_
             << "/error.log;\nevents { worker_connections 1024; }\nhttp {\n access_log off;\n client_body_temp_path "
             << dir_ << "/body;\n proxy_temp_path " << dir_ << "/proxy;\n fastcgi_temp_path " << dir_
             << "/fcgi;\n uwsgi_temp_path " << dir_ << "/uwsgi;\n scgi_temp_path " << dir_
             << "/scgi;\n server {\n  listen 127.0.0.1:" << port_ << ";\n  root " << dir_
             << ";\n  location / { }\n }\n}\n";
        // Closed by hand: the stream would otherwise stay open to the end of the constructor, and
        // nginx could read a configuration still partly in the buffer.
        conf.close();
        process_ = std::make_unique<KDTestProcess>(
            std::vector<std::string>{"/usr/sbin/nginx", "-p", dir_, "-c", dir_ + "/nginx.conf"});
        for (int i = 0; i < 200; ++i) {
            if (Connect(port_).Valid()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ~LocalNginx() {
        // Stopped first, since a running nginx still has its logs and pid file in the folder being
        // removed.
        process_->Stop();
        KDTestProcess::Run({"rm", "-rf", dir_});
    }
    uint16_t Port() const { return port_; }

private:
    std::string dir_;                         // configuration, file, logs
    uint16_t port_ = 0;                       // where it listens
    std::unique_ptr<KDTestProcess> process_;  // the nginx master
};

void BM_KeepAliveGetsAgainstNginx(benchmark::State& state) {
    const int connections = static_cast<int>(state.range(0));
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        {
            // The inner block destroys the server before nginx starts, so the two never compete
            // for the processor.
            BenchServer server;
            server.SetLoggingEnabled(false);
            ours = RunWrk(server.Start(50), connections);
        }
        LocalNginx nginx;
        theirs = RunWrk(nginx.Port(), connections);
        state.SetIterationTime(6.0);
    }
    state.counters["engine_rps"] = ours;
    state.counters["nginx_rps"] = theirs;
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_KeepAliveGetsAgainstNginx)->Arg(8)->Arg(50)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Seconds to push `bytes` through a connection: the PUT request to the engine,
// or the raw bytes to a plain reader.
double PushBytes(uint16_t port, const std::string& head, int64_t bytes, std::string* answer) {
    UniqueFd fd = Connect(port);
    const std::vector<char> block(1 << 18, 'p');
    const auto start = std::chrono::steady_clock::now();
    SendAll(fd.Get(), head.data(), head.size());
    for (int64_t left = bytes; left > 0;) {
        const size_t n = static_cast<size_t>(left < static_cast<int64_t>(block.size()) ? left : block.size());
        if (!SendAll(fd.Get(), block.data(), n)) break;
        left -= static_cast<int64_t>(n);
    }
    // Ends the sending side only. The plain reader sees end of data, leaves and closes, which in
    // turn ends ReadToClose; without this both would wait for each other until the poll limit.
    shutdown(fd.Get(), SHUT_WR);
    *answer = ReadToClose(fd.Get());
    return SecondsSince(start);
}

double PlainTcpSeconds(int64_t bytes) {
    UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener.Get(), 1);
    socklen_t length = sizeof addr;
    getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&addr), &length);
    std::thread reader([&] {
        UniqueFd c(accept(listener.Get(), nullptr, nullptr));
        std::vector<char> piece(kPiece);
        while (recv(c.Get(), piece.data(), piece.size(), 0) > 0) {
        }
    });
    std::string unused;
    const double seconds = PushBytes(ntohs(addr.sin_port), "", bytes, &unused);
    // The thread uses the listener by reference, so it has to finish before this function's locals
    // go.
    reader.join();
    return seconds;
}

void BM_StreamedPut1GiB(benchmark::State& state) {
    double engine = 0, plain = 0;
    int64_t growthKiB = 0;
    for (auto _ : state) {
        plain = PlainTcpSeconds(kPutBytes);
        BenchServer server;
        const uint16_t port = server.Start(4);
        // Reset after the server is up, so its start-up memory is not counted as growth. The
        // sender lives in the same process, so its own block can be part of the figure.
        ResetPeakRss();
        const int64_t before = RssKiB();
        std::string answer;
        engine = PushBytes(port,
                           "PUT /discard HTTP/1.1\r\nHost: b\r\nContent-Length: " + std::to_string(kPutBytes) +
                               "\r\nConnection: close\r\n\r\n",
                           kPutBytes, &answer);
        growthKiB = RssKiB() - before;
        if (answer.find(std::to_string(kPutBytes)) == std::string::npos) state.SkipWithError("PUT not read whole");
        state.SetIterationTime(engine);
    }
    state.SetBytesProcessed(kPutBytes);
    state.counters["engine_MiBps"] = kPutBytes / engine / 1048576.0;
    state.counters["plain_tcp_MiBps"] = kPutBytes / plain / 1048576.0;
    // Seconds of plain over seconds of engine, which equals engine throughput over plain: 2 s
    // against 4 s gives 0.5.
    state.counters["ratio"] = plain / engine;
    state.counters["rss_growth_MiB"] = static_cast<double>(growthKiB) / 1024.0;
}
BENCHMARK(BM_StreamedPut1GiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

std::string CompressibleData(int64_t bytes) {
    std::string data;
    data.reserve(static_cast<size_t>(bytes));
    uint32_t seed = 12345;
    while (static_cast<int64_t>(data.size()) < bytes) {
        seed = seed * 1103515245u + 12345u;
        data += "record " + std::to_string(seed % 100000) + " of the benchmark body, mostly repeated text\n";
    }
    // The last record can run over; cutting it makes the length exact, as the check on the
    // inflated count needs.
    data.resize(static_cast<size_t>(bytes));
    return data;
}

std::string DeflateAll(const std::string& data) {
    // compressBound gives the worst-case size; compress2 then stores the real size in the same
    // variable, and the string is cut to it. Level 1 favours speed.
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(), 1);
    out.resize(size);
    return out;
}

double InflateInMemorySeconds(const std::string& encoded) {
    std::vector<char> out(kPiece);
    z_stream z{};
    inflateInit(&z);
    const auto start = std::chrono::steady_clock::now();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(encoded.data()));
    z.avail_in = static_cast<uInt>(encoded.size());
    int rc = Z_OK;
    // The same 64 KiB are overwritten on each pass, so 256 MiB take some 4096 passes. inflate
    // returns Z_OK while there is more to do and Z_STREAM_END at the end, which stops the loop.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = kPiece;
        rc = inflate(&z, Z_NO_FLUSH);
    }
    const double seconds = SecondsSince(start);
    inflateEnd(&z);
    return seconds;
}

void BM_Deflate256MiB(benchmark::State& state) {
    const std::string encoded = DeflateAll(CompressibleData(kDeflateBytes));
    double engine = 0, memory = 0, engineCpu = 0, memoryCpu = 0;
    for (auto _ : state) {
        const double cpu0 = ProcessCpuSeconds();
        memory = InflateInMemorySeconds(encoded);
        memoryCpu = ProcessCpuSeconds() - cpu0;
        BenchServer server;
        const uint16_t port = server.Start(4);
        UniqueFd fd = Connect(port);
        const std::string head = "PUT /deflate HTTP/1.1\r\nHost: b\r\nContent-Encoding: deflate\r\nContent-Length: " +
                                 std::to_string(encoded.size()) + "\r\nConnection: close\r\n\r\n";
        const double cpu1 = ProcessCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        SendAll(fd.Get(), head.data(), head.size());
        SendAll(fd.Get(), encoded.data(), encoded.size());
        const std::string answer = ReadToClose(fd.Get());
        engine = SecondsSince(start);
        engineCpu = ProcessCpuSeconds() - cpu1;  // sender, loopback and worker together
        if (answer.find(std::to_string(kDeflateBytes)) == std::string::npos) state.SkipWithError("body not inflated");
        state.SetIterationTime(engine);
    }
    state.SetBytesProcessed(kDeflateBytes);
    state.counters["engine_s"] = engine;
    state.counters["zlib_memory_s"] = memory;
    // Engine seconds over zlib seconds, so larger is slower, the reverse of the ratio in the GET
    // and streamed PUT benchmarks.
    state.counters["ratio"] = engine / memory;
    state.counters["engine_cpu_s"] = engineCpu;
    state.counters["zlib_memory_cpu_s"] = memoryCpu;
    state.counters["compressed_MiB"] = static_cast<double>(encoded.size()) / 1048576.0;
}
BENCHMARK(BM_Deflate256MiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// 60 clients that send one byte every 15 s (time scaled by 1/50: every 0.3 s,
// 20 s of silence become 0.4 s) against 50 workers; meanwhile a well-behaved
// client asks once. Recorded: workers in use, connections left waiting, and
// whether and how fast the well-behaved request is answered.
void BM_SlowClients(benchmark::State& state) {
    double answeredAfter = -1;
    int64_t workers = 0, pending = 0, served = 0;
    for (auto _ : state) {
        BenchServer server;
        server.SetLoggingEnabled(false);
        server.SetTimeScale(20);
        const uint16_t port = server.Start(50);
        std::vector<UniqueFd> slow;
        for (int i = 0; i < 60; ++i) slow.push_back(Connect(port));
        std::atomic<bool> stop{false};
        std::thread trickle([&] {
            // No blank line ends the headers, so the request is never complete. Its 29 bytes at
            // 0.3 s each last about 8.7 s, longer than the roughly 5.5 s at most that the
            // measurement takes.
            const char* request = "GET /slow HTTP/1.1\r\nHost: s\r\n";
            for (size_t at = 0; !stop && request[at]; ++at) {
                for (UniqueFd& fd : slow) SendAll(fd.Get(), request + at, 1);
                // The 300 ms pause is cut into 10 ms naps so that stop is noticed quickly. It
                // stays under the scaled 400 ms silence limit.
                for (int i = 0; i < 30 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        workers = server.WorkerCount();
        pending = server.PendingClients().Count();
        served = server.ServedClients().Count();
        UniqueFd good = Connect(port);
        const auto start = std::chrono::steady_clock::now();
        const std::string ask = "GET /good HTTP/1.0\r\nHost: g\r\n\r\n";
        SendAll(good.Get(), ask.data(), ask.size());
        pollfd pfd{good.Get(), POLLIN, 0};
        if (poll(&pfd, 1, 5000) > 0) answeredAfter = SecondsSince(start);
        // Stop and join come before the block ends: the thread uses slow and stop by reference,
        // and destroying a thread that is still joinable would end the program.
        stop = true;
        trickle.join();
        state.SetIterationTime(1.0);
    }
    state.counters["workers"] = static_cast<double>(workers);
    state.counters["served"] = static_cast<double>(served);
    state.counters["pending"] = static_cast<double>(pending);
    state.counters["good_answer_s"] = answeredAfter;  // -1: not answered within 5 s
}
BENCHMARK(BM_SlowClients)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
