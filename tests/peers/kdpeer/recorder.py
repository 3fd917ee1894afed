"""The recording of requests for the tests' assertions."""

import base64
import threading
import time


class Entry:
    """One request as the stand-in saw it. Filled in while it is handled;
    `done` once its answer went out (or the connection ended)."""

    def __init__(self, seq, connection, started):
        self.seq = seq
        self.connection = connection
        self.time = started
        self.method = ""
        self.target = ""
        self.path = ""
        self.query = {}
        self.version = ""
        self.headers = []
        self.body = None            # BodySink once the body was read
        self.body_complete = None   # False when the body ended early
        self.rule = None
        self.status = None
        self.response_bytes = 0
        self.response_md5 = None
        self.outcome = None
        self.tunnel = None          # {"up": n, "down": n} for CONNECT
        self.done = False

    def to_json(self, limit):
        out = {
            "seq": self.seq, "connection": self.connection, "time": round(self.time, 6),
            "method": self.method, "target": self.target, "path": self.path,
            "query": self.query, "version": self.version, "headers": self.headers,
            "rule": self.rule, "status": self.status, "response_bytes": self.response_bytes,
            "response_md5": self.response_md5, "outcome": self.outcome, "done": self.done,
            "body_size": 0, "body_md5": None, "body_base64": "", "body_truncated": False,
            "body_complete": self.body_complete,
        }
        b = self.body
        if b is not None:
            out.update(body_size=b.size, body_md5=b.md5,
                       body_base64=base64.b64encode(bytes(b.kept[:limit])).decode(),
                       body_truncated=b.size > min(limit, len(b.kept)))
            if b.decoded:
                out.update(decoded_body_size=b.decoded_size, decoded_body_md5=b.decoded_md5,
                           decoded_body_base64=base64.b64encode(bytes(b.decoded_kept[:limit])).decode(),
                           decode_failed=b.decode_failed)
        if self.tunnel is not None:
            out["tunnel"] = dict(self.tunnel)
        return out


class Recorder:
    """Thread-safe list of entries plus connection statistics."""

    def __init__(self, record_limit):
        self.record_limit = record_limit
        self._cond = threading.Condition()
        self._entries = []
        self._next_seq = 0
        self._t0 = time.monotonic()
        self.stats = {"connections": 0, "open_connections": 0, "tls_failures": 0, "tls_errors": []}
        self._handshaking = 0

    def begin(self, connection):
        with self._cond:
            e = Entry(self._next_seq, connection, time.monotonic() - self._t0)
            self._next_seq += 1
            self._entries.append(e)
            return e

    def finish(self, entry, outcome):
        with self._cond:
            if entry.outcome is None:
                entry.outcome = outcome
            entry.done = True
            self._cond.notify_all()

    def connection_opened(self):
        with self._cond:
            self.stats["connections"] += 1
            self.stats["open_connections"] += 1
            return self.stats["connections"]

    def connection_closed(self):
        with self._cond:
            self.stats["open_connections"] -= 1

    def handshake_started(self):
        with self._cond:
            self._handshaking += 1

    def handshake_ended(self, error=None):
        """error: the failure text, None when the handshake succeeded."""
        with self._cond:
            self._handshaking -= 1
            if error is not None:
                self.stats["tls_failures"] += 1
                errors = self.stats["tls_errors"]
                errors.append(error)
                del errors[:-20]
            self._cond.notify_all()

    def entries(self, since=0, settle=2.0):
        """Entries with seq >= since, after waiting up to `settle` seconds for
        those still being handled."""
        deadline = time.monotonic() + settle
        with self._cond:
            while True:
                pending = [e for e in self._entries if e.seq >= since and not e.done]
                left = deadline - time.monotonic()
                if not pending or left <= 0:
                    break
                self._cond.wait(left)
            chosen = [e.to_json(self.record_limit) for e in self._entries if e.seq >= since]
            return {"requests": chosen, "next": self._next_seq}

    def clear(self):
        with self._cond:
            self._entries = []

    def reset(self):
        with self._cond:
            self._entries = []
            self.stats.update(connections=0, tls_failures=0, tls_errors=[])

    def stats_json(self, settle=0.0):
        """The counters, after waiting up to `settle` seconds for TLS
        handshakes in progress (a client that gave up on one may be done
        before the stand-in has counted the failure)."""
        deadline = time.monotonic() + settle
        with self._cond:
            while self._handshaking and time.monotonic() < deadline:
                self._cond.wait(deadline - time.monotonic())
            out = dict(self.stats)
            out["tls_errors"] = list(self.stats["tls_errors"])
            out["requests"] = self._next_seq
            return out
