"""The connection handler of a stand-in: reads each request, records it,
answers from the script or the stand-in's routes, and carries out the
transfer misbehaviours (slow bodies, stalls, resets, early closes)."""

import base64
import hashlib
import http.server
import socket
import ssl
import struct
import sys
import threading
import time
import traceback
import urllib.parse

from . import body as bodymod
from .peer import Request, Response, Tunnel

# Errors that mean the other side went away.
_GONE = (ConnectionError, ssl.SSLError, socket.timeout, OSError)


class _Done(Exception):
    """The connection was ended on purpose or by the client."""

    def __init__(self, outcome):
        super().__init__(outcome)
        self.outcome = outcome


class PeerHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "kdpeer"
    sys_version = ""
    # Idle and read time-out of a connection, seconds.
    timeout = 120
    # Head and body go out in separate writes: without this, Nagle's wait for
    # the client's delayed ACK adds 40 ms to every small answer.
    disable_nagle_algorithm = True

    # -- connection ------------------------------------------------------

    def setup(self):
        self.peer = self.server.peer
        self.conn_id = self.peer.recorder.connection_opened()
        self.handshake_failed = False
        error = None
        try:
            self.request.settimeout(self.timeout)
            if isinstance(self.request, ssl.SSLSocket):
                self.request.do_handshake()
        except _GONE as e:
            error = str(e) or type(e).__name__
            self.handshake_failed = True
        finally:
            if self.server.tls:
                self.peer.recorder.handshake_ended(error)
        super().setup()

    def handle(self):
        if self.handshake_failed:
            return
        super().handle()

    def finish(self):
        try:
            super().finish()
        except _GONE:
            pass
        finally:
            self.peer.recorder.connection_closed()

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("%s[%d]: %s\n" % (self.peer.name, self.conn_id, fmt % args))

    def handle_expect_100(self):
        # Sent when the body is actually read, so a script can refuse first.
        self.expect_continue = True
        return True

    def handle_one_request(self):
        self.expect_continue = False
        try:
            self.raw_requestline = self.rfile.readline(65537)
        except _GONE:
            self.close_connection = True
            return
        if not self.raw_requestline:
            self.close_connection = True
            return
        if len(self.raw_requestline) > 65536:
            self.requestline = ""
            self.request_version = ""
            self.command = ""
            self.send_error(414)
            return
        if not self.parse_request():
            return
        self._serve()

    # -- one request -----------------------------------------------------

    def _serve(self):
        rec = self.peer.recorder
        entry = rec.begin(self.conn_id)
        outcome = "answered"
        try:
            self._answer(entry)
        except _Done as d:
            self.close_connection = True
            outcome = d.outcome
        except _GONE:
            self.close_connection = True
            outcome = "client_gone"
        except Exception:  # a stand-in's fault: answer 500 and show it
            traceback.print_exc(file=sys.stderr)
            self.close_connection = True
            outcome = "error"
            if entry.status is None:
                try:
                    self._send(Response(500, "stand-in error\n"), {}, entry)
                except Exception:
                    pass
        finally:
            sink = entry.body
            if sink is not None:
                # The recording keeps only the head of each body.
                del sink.kept[self.peer.record_limit:]
                del sink.decoded_kept[self.peer.record_limit:]
            rec.finish(entry, outcome)

    def _answer(self, entry):
        method = self.command
        target = self.path
        if method == "CONNECT":
            path, query = target, {}
        else:
            split = urllib.parse.urlsplit(target)
            path = split.path
            query = urllib.parse.parse_qs(split.query, keep_blank_values=True)
        entry.method, entry.target, entry.path, entry.query = method, target, path, query
        entry.version = self.request_version
        entry.headers = [[k, v] for k, v in self.headers.items()]

        picked = self.peer.script.pick(method, path, query, self.headers)
        spec = picked[1] if picked else None
        entry.rule = picked[0] if picked else None
        opts = spec.opts if spec else {}

        if opts.get("read_delay"):
            time.sleep(float(opts["read_delay"]))
        if "reset_after_request_bytes" in opts:
            self._read_body(entry, opts, limit=int(opts["reset_after_request_bytes"]))
            self._reset()
        own_answer = spec is None or opts.get("pass")
        streamed = self.peer.stream_body and own_answer and method != "CONNECT"
        if opts.get("read_body", True) not in (False, "after") and not streamed:
            self._read_body(entry, opts)
        if opts.get("delay"):
            time.sleep(float(opts["delay"]))
        action = opts.get("action")
        if action == "reset":
            self._reset()
        if action == "close":
            self._close()
        if "raw" in opts or "raw_base64" in opts:
            raw = (base64.b64decode(opts["raw_base64"]) if "raw_base64" in opts
                   else self.peer.expand(opts["raw"]).encode("utf-8"))
            self.wfile.write(raw)
            entry.status = None
            entry.response_bytes = len(raw)
            self._close("raw")

        if own_answer:
            reader = None
            if streamed and entry.body is None:
                def reader(write):
                    self._read_body(entry, opts, forward=write)
                    return entry.body_complete, entry.body
            req = Request(method, target, path, query, self.headers, entry.body, self.conn_id, self.peer, reader)
            resp = self.peer.handle(req)
            if streamed and entry.body is None and not isinstance(resp, Tunnel):
                # Left unread by the route: read before answering, as without streaming.
                self._read_body(entry, opts)
            if isinstance(resp, Tunnel):
                self._tunnel(resp, entry, opts if spec is not None else {})
                return
            if spec is not None:
                self._apply_overrides(resp, opts)
        else:
            resp = self._scripted(opts)
        self._send(resp, opts, entry)
        if opts.get("read_body") == "after":
            self.expect_continue = False  # the answer is final: no 100 after it
            self._read_body(entry, opts)
        if opts.get("close"):
            self.close_connection = True

    # -- request body ----------------------------------------------------

    def _read_body(self, entry, opts, limit=None, forward=None):
        """Reads the request body (at most `limit` bytes) into entry.body,
        slowly when the script says so; forward(bytes) gets each piece too."""
        if entry.body is not None:
            return
        length = self.headers.get("Content-Length")
        chunked = "chunked" in self.headers.get("Transfer-Encoding", "").lower()
        keep = max(self.peer.body_limit, self.peer.record_limit)
        sink = bodymod.BodySink(keep, self.headers.get("Content-Encoding"))
        entry.body = sink
        if length is None and not chunked:
            entry.body_complete = True
            return
        if self.expect_continue:
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            self.expect_continue = False
        rfile = self.rfile
        if opts.get("read_chunk_delay"):
            rfile = bodymod.ThrottledReader(rfile, int(opts.get("read_chunk_size") or 4096),
                                            float(opts["read_chunk_delay"]))
        if forward is not None:
            sink = bodymod.ForwardingSink(sink, forward)
        if chunked:
            complete = bodymod.read_chunked(rfile, sink, limit)
        else:
            try:
                n = int(length)
            except ValueError:
                n = -1
            if n < 0:
                entry.body_complete = False
                self._send(Response(400, "bad Content-Length\n"), {"close": True}, entry)
                raise _Done("bad_request")
            complete = bodymod.read_fixed(rfile, n, sink, limit) == n
        sink.finish()
        entry.body_complete = complete
        if not complete and limit is None:
            raise _Done("client_gone")

    # -- answers ---------------------------------------------------------

    def _scripted(self, opts):
        status = int(opts.get("status", 302 if "redirect" in opts else 200))
        resp = Response(status, reason=opts.get("reason"))
        if "body_base64" in opts:
            resp = Response(status, base64.b64decode(opts["body_base64"]), reason=opts.get("reason"))
        elif "body" in opts:
            resp = Response(status, self.peer.expand(str(opts["body"])), reason=opts.get("reason"))
        elif "body_size" in opts:
            size = int(opts["body_size"])
            resp = Response(status, bodymod.pattern_chunks(size), reason=opts.get("reason"), length=size)
        self._apply_overrides(resp, opts, status_too=False)
        return resp

    def _apply_overrides(self, resp, opts, status_too=True):
        if status_too and "status" in opts:
            resp.status = int(opts["status"])
        if status_too and "reason" in opts:
            resp.reason = opts["reason"]
        headers = opts.get("headers") or {}
        if isinstance(headers, dict):
            headers = list(headers.items())
        for k, v in headers:
            resp.set_header(k, None if v is None else self.peer.expand(str(v)))
        if "redirect" in opts:
            resp.set_header("Location", self.peer.expand(opts["redirect"]))

    def _send(self, resp, opts, entry):
        status = resp.status
        reason = resp.reason if resp.reason is not None else self.responses.get(status, ("",))[0]
        no_body = self.command == "HEAD" or status in (204, 304) or 100 <= status < 200
        declared = opts["content_length"] if "content_length" in opts else resp.length
        chunked = bool(opts.get("chunked")) and not no_body
        explicit_length = resp.header("Content-Length") is not None
        if declared is None and not chunked and not no_body and not explicit_length:
            self.close_connection = True
        if opts.get("close"):
            self.close_connection = True

        head = ["%s %d %s" % (self.protocol_version, status, reason)]
        names = {k.lower() for k, _ in resp.headers}
        if "date" not in names:
            head.append("Date: %s" % self.date_time_string())
        if "server" not in names:
            head.append("Server: %s" % self.server_version)
        head.extend("%s: %s" % (k, v) for k, v in resp.headers)
        if chunked:
            head.append("Transfer-Encoding: chunked")
        elif declared is not None and not explicit_length and not (status in (204, 304) or status < 200):
            head.append("Content-Length: %d" % int(declared))
        if self.close_connection and "connection" not in names:
            head.append("Connection: close")
        self.wfile.write(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
        entry.status = status
        self.log_request(status)
        if no_body:
            return
        sent = self._send_body(resp, opts, entry, chunked)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
        if declared is not None and sent < int(declared):
            self.close_connection = True
        if self.close_connection:
            self._close("answered")

    def _send_body(self, resp, opts, entry, chunked):
        chunk_size = int(opts.get("chunk_size") or 0)
        chunk_delay = float(opts.get("chunk_delay") or 0)
        flip = opts.get("flip_byte")
        stall_at = opts.get("stall_after", 0 if "stall" in opts else None)
        cut_kind = "reset" if "reset_after" in opts else "close" if "close_after" in opts else None
        cut_at = opts.get("reset_after", opts.get("close_after"))
        md5 = hashlib.md5()
        sent = 0
        stalled = False

        def checkpoints():
            nonlocal stalled
            if stall_at is not None and not stalled and sent >= int(stall_at):
                stalled = True
                time.sleep(float(opts.get("stall", 0)))
            if cut_kind and sent >= int(cut_at):
                entry.response_bytes, entry.response_md5 = sent, md5.hexdigest()
                self._reset() if cut_kind == "reset" else self._close("closed")

        for piece in self._pieces(resp, chunk_size):
            if flip is not None and sent <= int(flip) < sent + len(piece):
                piece = bytearray(piece)
                piece[int(flip) - sent] ^= 0xFF
                piece = bytes(piece)
            while piece:
                checkpoints()
                room = len(piece)
                if cut_kind:
                    room = min(room, int(cut_at) - sent)
                if stall_at is not None and not stalled:
                    room = min(room, int(stall_at) - sent)
                part, piece = piece[:room], piece[room:]
                if chunked:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                else:
                    self.wfile.write(part)
                sent += len(part)
                md5.update(part)
                entry.response_bytes = sent
            if chunk_delay:
                time.sleep(chunk_delay)
        checkpoints()
        entry.response_bytes, entry.response_md5 = sent, md5.hexdigest()
        return sent

    @staticmethod
    def _pieces(resp, chunk_size):
        if not chunk_size:
            yield from resp.chunks()
            return
        buf = b""
        for data in resp.chunks():
            buf += data
            while len(buf) >= chunk_size:
                yield buf[:chunk_size]
                buf = buf[chunk_size:]
        if buf:
            yield buf

    # -- ending connections ----------------------------------------------

    def _release_files(self):
        for f in (self.wfile, self.rfile):
            try:
                f.close()
            except _GONE:
                pass

    def _reset(self):
        """Ends the connection with a TCP reset."""
        sock = self.connection
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self._release_files()
        try:
            sock.close()
        except _GONE:
            pass
        raise _Done("reset")

    def _close(self, outcome="closed"):
        """Ends the connection in order: TLS close_notify when TLS, then FIN."""
        sock = self.connection
        try:
            self.wfile.flush()
        except _GONE:
            pass
        if isinstance(sock, ssl.SSLSocket):
            try:
                sock.settimeout(1.0)
                sock = sock.unwrap()
            except _GONE:
                pass
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except _GONE:
            pass
        self._release_files()
        raise _Done(outcome)

    # -- CONNECT ---------------------------------------------------------

    def _tunnel(self, tunnel, entry, opts):
        """Tunnels to 127.0.0.1; a scripted "pass" answer with reset_after or
        close_after cuts the tunnel after that many bytes towards the client."""
        cut_kind = "reset" if "reset_after" in opts else "close" if "close_after" in opts else None
        cut_at = int(opts.get("reset_after", opts.get("close_after", 0)))
        try:
            upstream = socket.create_connection(("127.0.0.1", tunnel.port), timeout=10)
        except OSError as e:
            self._send(Response(502, "cannot reach 127.0.0.1:%d: %s\n" % (tunnel.port, e)), {"close": True}, entry)
            return
        head = ["HTTP/1.1 200 Connection established"]
        head.extend("%s: %s" % (k, v) for k, v in tunnel.headers)
        self.wfile.write(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
        entry.status = 200
        entry.tunnel = {"up": 0, "down": 0}
        upstream.settimeout(None)
        self.connection.settimeout(None)

        def up():
            try:
                while True:
                    data = self.rfile.read1(65536)
                    if not data:
                        break
                    upstream.sendall(data)
                    entry.tunnel["up"] += len(data)
            except _GONE:
                pass
            try:
                upstream.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        t = threading.Thread(target=up, daemon=True)
        t.start()
        try:
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                if cut_kind:
                    data = data[:max(0, cut_at - entry.tunnel["down"])]
                self.wfile.write(data)
                entry.tunnel["down"] += len(data)
                if cut_kind and entry.tunnel["down"] >= cut_at:
                    entry.response_bytes = entry.tunnel["down"]
                    upstream.close()
                    self._reset() if cut_kind == "reset" else self._close("closed")
        except _GONE:
            pass
        try:
            self.connection.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        t.join(timeout=self.timeout)
        upstream.close()
        raise _Done("tunnel")
