/*
 * Sends and receives on a plain or TLS socket through one pattern: try the call, classify its
 * failure, then retry, wait or throw. The two Classify functions reduce OpenSSL and errno results
 * to a WaitKind, so both loops treat either kind of socket alike, and WaitForSocket does the
 * waiting against the given clock. Sending allows the full time-out for each wait, while receiving
 * subtracts what the call has already used.
 */
#include "httpd/DAVSocket.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"

namespace {

// A step slower than its time-out plus a second is worth a debug line.
void ReportSlowStep(KDClock& clock, uint32_t started, int timeoutMs, const char* where, const char* what) {
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 gives
    // 32 ms.
    const uint32_t elapsed = clock.TickMs() - started;
    if (elapsed <= static_cast<uint32_t>(timeoutMs) + 1000u || kelvorDebugLevel <= 2) return;
    ExternDebugPrint("TC Fail: %s (%d) - %s", where, static_cast<int>(elapsed), what);
}

// What a failed TLS or plain call asks for: 0 give up, 1 retry at once, 2 wait
// readable, 3 wait writable.
enum WaitKind { kFail = 0, kRetry = 1, kWaitRead = 2, kWaitWrite = 3 };

WaitKind ClassifyTls(SSL* ssl, int result, int savedErrno) {
    // OpenSSL names the direction to wait for itself, and it can be opposite to the call: a read
    // may need the socket writable. A retry happens only for EINTR; protocol errors and a TLS
    // close both end up as kFail.
    switch (SSL_get_error(ssl, result)) {
        case SSL_ERROR_WANT_READ:
            return kWaitRead;
        case SSL_ERROR_WANT_WRITE:
            return kWaitWrite;
        case SSL_ERROR_SYSCALL:
            return savedErrno == EINTR ? kRetry : kFail;
        default:
            return kFail;
    }
}

// EAGAIN does not say which direction is blocked, so the caller has to tell whether it was
// writing.
WaitKind ClassifyPlain(int savedErrno, bool writing) {
    if (savedErrno == EINTR) return kRetry;
    if (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK) return writing ? kWaitWrite : kWaitRead;
    return kFail;
}

}  // namespace

bool WaitForSocket(int s, bool wantWrite, int timeoutMs, KDClock& clock) {
    const uint32_t start = clock.TickMs();
    for (;;) {
        const uint32_t elapsed = clock.TickMs() - start;
        // With 3000 ms allowed and 1200 gone, 1800 are left; past the limit it is 0, which still
        // polls once, so a socket that is ready by then counts as ready.
        const int left = elapsed >= static_cast<uint32_t>(timeoutMs) ? 0 : timeoutMs - static_cast<int>(elapsed);
        pollfd pfd{s, static_cast<short>(wantWrite ? POLLOUT : POLLIN), 0};
        const int ready = poll(&pfd, 1, left);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return true;  // the next call reports the socket's state
        // Timed out or interrupted: over only once the clock says so.
        if (left == 0) return false;
    }
}

void sendwithtimeoutms(_SocketInformation* si, const char* data, int length, int timeoutMs, KDClock& clock) {
    while (length > 0) {
        int written;
        WaitKind kind = kFail;
        if (si->ssl) {
            // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier
            // operation would make this call look failed.
            ERR_clear_error();
            // After a wait the loop calls again with data and length unchanged, as OpenSSL by
            // default requires when a write is repeated.
            written = SSL_write(si->ssl, data, length);
            if (written <= 0) kind = ClassifyTls(si->ssl, written, errno);
        } else {
            written = static_cast<int>(send(si->s, data, static_cast<size_t>(length), MSG_NOSIGNAL));
            if (written < 0) kind = ClassifyPlain(errno, true);
        }
        if (written > 0) {
            data += written;
            length -= written;
            continue;
        }
        const int savedErrno = errno;
        if (kind == kRetry) continue;
        if (kind == kFail) KD_THROW(xSendDisconnected, "Disconnected while sending (%d)", savedErrno);
        if (!WaitForSocket(si->s, kind == kWaitWrite, timeoutMs, clock))
            KD_THROW_MSG(xSocketTimeout, "Connection timeout while sending data");
    }
}

int recvwithtimeoutms(_SocketInformation* si, char* buffer, int maxLength, int timeoutMs, bool throwOnTimeout,
                      KDClock& clock) {
    const uint32_t start = clock.TickMs();
    for (;;) {
        const uint32_t readStart = clock.TickMs();
        int got;
        WaitKind kind = kFail;
        if (si->ssl) {
            ERR_clear_error();
            got = SSL_read(si->ssl, buffer, maxLength);
            if (got < 0) kind = ClassifyTls(si->ssl, got, errno);
            ReportSlowStep(clock, readStart, timeoutMs, "recvwithtimeout (ssl)",
                           "ret = SSL_read(si->ssl, buffer, maxlen);");
        } else {
            got = static_cast<int>(recv(si->s, buffer, static_cast<size_t>(maxLength), 0));
            if (got < 0) kind = ClassifyPlain(errno, false);
            ReportSlowStep(clock, readStart, timeoutMs, "recvwithtimeout (nonssl)",
                           "ret = recv(si->s, buffer, maxlen, 0);");
        }
        // Zero is not classified: for both kinds of socket it goes to the caller as the end of the
        // connection.
        if (got >= 0) return got;
        const int savedErrno = errno;
        if (kind == kRetry) continue;
        if (kind == kFail) KD_THROW(xRecvDisconnected, "Disconnected while waiting for data (%d)", savedErrno);
        const uint32_t elapsed = clock.TickMs() - start;
        // A readable TLS socket may hold only part of a record, so several waits can be needed.
        // Each gets the remainder: with 5000 ms allowed and 2000 used, the next lasts at most
        // 3000.
        if (elapsed < static_cast<uint32_t>(timeoutMs)) {
            const uint32_t waitStart = clock.TickMs();
            const int left = timeoutMs - static_cast<int>(elapsed);
            const bool ready = WaitForSocket(si->s, kind == kWaitWrite, left, clock);
            ReportSlowStep(clock, waitStart, left, "recvwithtimeout (poll)", "ret = poll(&pfd, 1, timeoutMs);");
            if (ready) continue;
        }
        if (!throwOnTimeout) return -1;
        KD_THROW(xSocketTimeout, "Connection timeout while waiting for data (%d)", timeoutMs / 1000);
    }
}

void sendwithtimeout(_SocketInformation* si, const char* data, int length, int timeoutSeconds) {
    // Uses the system clock by default and no time scale. The product must fit an int, so at most
    // 2147483 seconds can be given.
    sendwithtimeoutms(si, data, length, timeoutSeconds * 1000);
}

int recvwithtimeout(_SocketInformation* si, char* buffer, int maxLength, int timeoutSeconds, bool throwOnTimeout) {
    return recvwithtimeoutms(si, buffer, maxLength, timeoutSeconds * 1000, throwOnTimeout);
}
