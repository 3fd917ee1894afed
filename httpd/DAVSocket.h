#pragma once
// The socket primitives of the HTTP server engine: one connected socket, plain
// or TLS, written and read with time-outs.
//
// Every wait uses poll, so descriptors of any number work. Time-outs are given
// in milliseconds here; the engine turns its seconds into milliseconds through
// its time scale (DAVServer::SetTimeScale), which is how tests shorten them.
// The time spent is read from `clock` (the engine's); each poll waits at most
// what that clock says is left, so a clock that stands still keeps polling.
//
// Thread safety: one thread per socket at a time. Failures throw KDException
// (codes below); nothing here raises SIGPIPE.

#include <openssl/ssl.h>

#include <cstdint>

#include "foundation/KDClock.h"

// One connected socket and its TLS state (null for plain sockets). Not owned:
// the connection that holds it closes both.
struct _SocketInformation {
    int s = -1;          // the socket
    SSL* ssl = nullptr;  // TLS state, or null
};

// Writes all `length` bytes. After a would-block (EAGAIN, TLS want-write) it
// waits for the socket to become writable, after a TLS want-read for it to
// become readable, each wait at most timeoutMs. Throws code 56 "xSocketTimeout"
// when a wait runs out, code 6 "xSendDisconnected" when the peer is gone or the
// write fails otherwise.
void sendwithtimeoutms(_SocketInformation* si, const char* data, int length, int timeoutMs,
                       KDClock& clock = *KDClock::System());

// Reads at most maxLength bytes. The time-out covers the whole call. Returns the
// count, 0 when the peer closed the connection, -1 on time-out when
// throwOnTimeout is false; throws code 56 "xSocketTimeout" on time-out when it is
// true, code 43 "xRecvDisconnected" when the read fails.
int recvwithtimeoutms(_SocketInformation* si, char* buffer, int maxLength, int timeoutMs, bool throwOnTimeout,
                      KDClock& clock = *KDClock::System());

// Waits until the socket is readable (wantWrite false) or writable (true), at
// most timeoutMs of clock (polling again after signals, and after a poll that
// ran out before the clock did). True when ready (or in error, which the next
// read or write reports), false on time-out.
bool WaitForSocket(int s, bool wantWrite, int timeoutMs, KDClock& clock = *KDClock::System());

// The same with the time-out in seconds.
void sendwithtimeout(_SocketInformation* si, const char* data, int length, int timeoutSeconds);
int recvwithtimeout(_SocketInformation* si, char* buffer, int maxLength, int timeoutSeconds, bool throwOnTimeout);
