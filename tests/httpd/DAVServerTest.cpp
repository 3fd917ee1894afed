// Listeners, shutdown and the socket primitives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "foundation/KDException.h"
#include "foundation/UniqueFd.h"
#include "tests/httpd/DAVTestSupport.h"
#include "tests/support/shared/KDFakeClock.h"

namespace {

// Runs the callable and returns a copy of the KDException it throws. When nothing is thrown, a
// non-fatal failure is recorded and a default exception comes back, so the caller's own checks
// still run. Other exception types pass through to the test framework.
template <class F>
KDException CaughtKD(F&& f) {
    try {
        f();
    } catch (const KDException& e) {
        return e;
    }
    ADD_FAILURE() << "no KDException";
    return KDException();
}

// A connected pair of non-blocking stream sockets.
struct SocketPair {
    SocketPair() {
        int fds[2];
        // Non-blocking ends matter: a full send buffer makes send() return -1 instead of hanging,
        // and StalledSendWaitsForWritableNotReadable relies on that to end its fill loop.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
            a.Reset(fds[0]);
            b.Reset(fds[1]);
        }
    }
    UniqueFd a, b;  // the two ends
};

TEST(DAVServerTest, SixthListenFailsWithSocketLimit) {
    TestServer server;
    // Port 0 lets the kernel pick a free port on each pass, so the five listeners cannot collide
    // and only the count decides what the next call does.
    for (int i = 0; i < 5; ++i) server.Listen("127.0.0.1", 0, nullptr);
    const KDException e = CaughtKD([&] { server.Listen("127.0.0.1", 0, nullptr); });
    EXPECT_EQ(e.code, xCreateSocketFailed);
    EXPECT_STREQ(e.message.GetString(), "Socket limit reached (5)");
}

TEST(DAVServerTest, PortInUseFailsAndLeavesTheSlotFree) {
    TestServer first;
    first.Listen("127.0.0.1", 0, nullptr);
    // The port chosen by the kernel stays occupied while `first` lives, which is until the end of
    // the test, so the bind of `second` must fail.
    const uint16_t taken = first.BoundPort(0);
    TestServer second;
    const KDException e = CaughtKD([&] { second.Listen("127.0.0.1", taken, nullptr); });
    EXPECT_EQ(e.code, xBindSocketFailed);
    EXPECT_EQ(second.BoundPort(0), 0);
    EXPECT_FALSE(second.IsBound(taken));
    // Had the failed call used up a slot, the fifth pass would be the sixth slot taken and would
    // throw the socket-limit exception.
    for (int i = 0; i < 5; ++i) second.Listen("127.0.0.1", 0, nullptr);  // all five slots still usable
    EXPECT_NE(second.BoundPort(4), 0);
}

TEST(DAVServerTest, BadAddressFailsToBind) {
    TestServer server;
    // Text that is no address is reported with the same code as a port in use, and slot 0 stays at
    // port 0.
    EXPECT_EQ(CaughtKD([&] { server.Listen("no address", 0, nullptr); }).code, xBindSocketFailed);
    EXPECT_EQ(server.BoundPort(0), 0);
}

TEST(DAVServerTest, IsBoundUntilShutdown) {
    TestServer server;
    const uint16_t port = server.Start();
    EXPECT_TRUE(server.IsBound(port));
    server.Shutdown();
    EXPECT_FALSE(server.IsBound(port));
}

TEST(DAVServerTest, ShutdownWithoutAcceptLoopReturnsAtOnce) {
    TestServer server;
    server.Listen("127.0.0.1", 0, nullptr);
    const auto start = std::chrono::steady_clock::now();
    server.Shutdown();
    // No accept loop was started here, so Shutdown must not wait for one to finish. The five
    // seconds leave room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(server.BoundPort(0), 0);
}

TEST(DAVServerTest, ListenSocketsAreCloseOnExec) {
    TestServer server;
    const uint16_t port = server.Start();
    RawPeer peer(port);
    ASSERT_TRUE(peer.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
    // The marker is the tail of the echo body when neither X-A nor X-B was sent. Waiting for it
    // proves that the server has accepted the connection, so its descriptor exists before the scan
    // below.
    ASSERT_FALSE(peer.ReadUntil("x=-|y=-").empty());
    // Every socket of this process is close-on-exec: the test's own and the server's.
    int sockets = 0;
    // Starts after the three standard streams. Numbers that are not open fail F_GETFD and are
    // skipped, as are descriptors that are not sockets.
    for (int fd = 3; fd < 1024; ++fd) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags < 0) continue;
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        ++sockets;
        EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd;
    }
    EXPECT_GE(sockets, 3);  // listener, accepted connection, our peer
    // Ended while our peer is still open, so the server closes its descriptors
    // only after this thread has looked at them.
    server.Shutdown();
}

TEST(DAVServerTest, ShutdownEndsConnectionsBeingServed) {
    // Held by pointer so that the test can destroy the server at a chosen moment, after the peer
    // has been checked.
    auto server = std::make_unique<TestServer>();
    const uint16_t port = server->Start();
    RawPeer idle(port);
    ASSERT_TRUE(idle.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_FALSE(idle.ReadUntil("x=-|y=-").empty());  // a worker now waits for its next request
    const auto start = std::chrono::steady_clock::now();
    server->Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    // ReadUntil above consumed the answer to its last byte, so an empty string here means the
    // server sent nothing more while ending the connection.
    EXPECT_EQ(idle.ReadAll(std::chrono::seconds(20)), "");
    server.reset();  // waits for the last worker
}

TEST(DAVSocketTest, ReceiveTimesOutAsAsked) {
    SocketPair pair;
    _SocketInformation si{pair.a.Get(), nullptr};
    char buffer[16];
    // The last argument picks how a time-out is reported: false returns -1, true throws
    // xSocketTimeout.
    EXPECT_EQ(recvwithtimeoutms(&si, buffer, sizeof buffer, 30, false), -1);
    const KDException e = CaughtKD([&] { recvwithtimeoutms(&si, buffer, sizeof buffer, 30, true); });
    EXPECT_EQ(e.code, xSocketTimeout);
    ASSERT_EQ(write(pair.b.Get(), "abc", 3), 3);
    // Three waiting bytes are enough for the call to return 3; it does not wait to fill the
    // 16-byte buffer.
    EXPECT_EQ(recvwithtimeoutms(&si, buffer, sizeof buffer, 1000, true), 3);
}

// The time-out is measured on the clock handed in: while it stands still the
// read keeps waiting through many real time-outs; once it has moved past the
// time-out the read ends at its next look.
TEST(DAVSocketTest, ReceiveTimeOutFollowsTheClock) {
    SocketPair pair;
    _SocketInformation si{pair.a.Get(), nullptr};
    KDFakeClock clock;
    char buffer[16];
    // Declared last, so it is destroyed first: the future of std::async waits for its thread,
    // which therefore ends before the clock, buffer and sockets it refers to are gone.
    auto read =
        std::async(std::launch::async, [&] { return recvwithtimeoutms(&si, buffer, sizeof buffer, 30, false, clock); });
    // Half a second of real time is more than sixteen times the 30 ms asked for, yet the read must
    // still be waiting because the fake clock has not moved.
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    // Moves exactly to the limit, so an elapsed time equal to the time-out already counts as timed
    // out.
    clock.AdvanceMs(30);
    const bool ended = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Without this a read that never times out would block get() below, and the test would hang
    // instead of failing.
    if (!ended) pair.b.Reset();  // the peer gone ends the read
    EXPECT_TRUE(ended);
    EXPECT_EQ(read.get(), -1);
}

TEST(DAVSocketTest, PeerCloseGivesZeroAndSendFailure) {
    SocketPair pair;
    _SocketInformation si{pair.a.Get(), nullptr};
    // With the peer closed, a read sees the end of the stream and gives 0, while a write has
    // nobody to receive it and must surface as xSendDisconnected.
    pair.b.Reset();
    char buffer[16];
    EXPECT_EQ(recvwithtimeoutms(&si, buffer, sizeof buffer, 1000, true), 0);
    const KDException e = CaughtKD([&] { sendwithtimeoutms(&si, "data", 4, 1000); });
    EXPECT_EQ(e.code, xSendDisconnected);
}

TEST(DAVSocketTest, StalledSendWaitsForWritableNotReadable) {
    SocketPair pair;
    _SocketInformation si{pair.a.Get(), nullptr};
    ASSERT_EQ(write(pair.b.Get(), "x", 1), 1);  // our end stays readable throughout
    std::string block(1 << 16, 'f');
    // Fills the send buffer until the non-blocking socket refuses more. Nobody reads the other
    // end, so it cannot become writable again. A send that waited for readability would be woken
    // at once by the pending byte instead of timing out after 50 ms.
    while (send(pair.a.Get(), block.data(), block.size(), MSG_NOSIGNAL) > 0) {
    }
    const KDException e = CaughtKD([&] { sendwithtimeoutms(&si, block.data(), static_cast<int>(block.size()), 50); });
    EXPECT_EQ(e.code, xSocketTimeout);
}

// Descriptor numbers from 1024 up do not fit the fixed-size set of select(), so this test pushes
// the server's sockets beyond that number and checks that requests are still answered.
TEST(DAVHighDescriptorTest, DescriptorsAbove1024AreServed) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 1300) GTEST_SKIP() << "descriptor limit too low";
    const rlimit saved = limit;
    // Only the soft limit is raised, and only as far as the hard limit checked above allows, which
    // needs no privilege.
    if (limit.rlim_cur < 1300) {
        limit.rlim_cur = 1300;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    {
        std::vector<UniqueFd> filler;
        // The kernel hands out the lowest free number, so 1100 open files occupy everything below
        // 1024. The limit of 1300 leaves about 200 numbers for the server and its peers.
        for (int i = 0; i < 1100; ++i) filler.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(filler.back().Valid());
        TestServer server;
        const uint16_t port = server.Start();
        for (int i = 0; i < 3; ++i) {
            RawPeer peer(port);
            ASSERT_GT(peer.Fd(), 1024);
            ASSERT_TRUE(peer.Send("GET /high HTTP/1.0\r\nHost: h\r\n\r\n"));
            peer.ShutdownWrite();
            // A 1.0 request is echoed as version=10 and keepalive=0, while the expected status
            // line still says HTTP/1.1.
            EXPECT_EQ(WithoutDate(peer.ReadAll()),
                      ExpectedResponse(200, "text/plain", "path=/high|query=(none)|version=10|keepalive=0|x=-|y=-"));
        }
    }
    // Runs after the block above has closed the server and the filler files, so the old limit is
    // restored with the high descriptors already released.
    setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
