"""Control API of a stand-in, plain HTTP on its own loopback port, so that
scripted TLS failures, resets and stalls never get in the tests' way.

  GET    /__control/health            {"ok": true, "name", "port", "scheme"}
  PUT    /__control/script            replace the script (see script.py)
  POST   /__control/script            the same
  POST   /__control/script/append     add rules after the present ones
  DELETE /__control/script            drop every rule
  GET    /__control/script            the rules with their use counts
  GET    /__control/requests          {"requests": [...], "next": N}
         ?since=N   only entries from sequence number N on
         ?settle=S  wait up to S seconds (default 2) for requests in progress
  DELETE /__control/requests          forget the recording
  GET    /__control/state             the stand-in's scriptable contents
  POST   /__control/state             merge a JSON object into them
  GET    /__control/stats             connection counts, TLS failures
         ?settle=S  wait up to S seconds (default 2) for handshakes in progress
  POST   /__control/reset             no script, no recording, first state
  POST   /__control/shutdown          end the stand-in
A stand-in may add endpoints of its own under /__control/ (control_route).
Errors answer 400 with {"error": text}.
"""

import hashlib
import http.server
import json
import urllib.parse

from .peer import Request, json_response
from .script import ScriptError

PREFIX = "/__control"


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "kdpeer-control"
    sys_version = ""
    timeout = 120

    def log_message(self, fmt, *args):
        if self.server.verbose:
            super().log_message(fmt, *args)

    def do_GET(self):
        self._dispatch()

    do_POST = do_PUT = do_DELETE = do_GET

    def _dispatch(self):
        peer = self.server.peer
        split = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(split.query, keep_blank_values=True)
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length > 0 else b""
        path = split.path
        try:
            if not path.startswith(PREFIX + "/"):
                raise LookupError(path)
            resp = self._builtin(peer, self.command, path[len(PREFIX):], query, raw)
            if resp is None:
                fn, args = peer.find(peer.control_routes, self.command, path[len(PREFIX):])
                if fn is None:
                    raise LookupError(path)
                sink = _Raw(raw)
                resp = fn(Request(self.command, self.path, path, query, self.headers, sink, 0, peer), **args)
        except LookupError:
            resp = json_response({"error": "no control endpoint %s %s" % (self.command, path)}, 404)
        except (ValueError, ScriptError, KeyError, TypeError) as e:
            resp = json_response({"error": str(e)}, 400)
        self._write(resp)
        if getattr(self, "_shutdown_after", False):
            self.server.on_shutdown()

    def _builtin(self, peer, method, path, query, raw):
        def body():
            return json.loads(raw.decode("utf-8")) if raw else None

        if (method, path) == ("GET", "/health"):
            return json_response({"ok": True, "name": peer.name, "port": peer.port, "scheme": peer.scheme})
        if method in ("PUT", "POST") and path == "/script":
            peer.script.replace(body() or [])
            return json_response({"ok": True})
        if (method, path) == ("POST", "/script/append"):
            peer.script.append(body() or [])
            return json_response({"ok": True})
        if (method, path) == ("DELETE", "/script"):
            peer.script.clear()
            return json_response({"ok": True})
        if (method, path) == ("GET", "/script"):
            return json_response({"rules": peer.script.to_json()})
        if (method, path) == ("GET", "/requests"):
            since = int(query.get("since", ["0"])[0])
            settle = float(query.get("settle", ["2"])[0])
            return json_response(peer.recorder.entries(since, settle))
        if (method, path) == ("DELETE", "/requests"):
            peer.recorder.clear()
            return json_response({"ok": True})
        if (method, path) == ("GET", "/state"):
            return json_response(peer.state_json())
        if (method, path) == ("POST", "/state"):
            values = body()
            if not isinstance(values, dict):
                raise ValueError("state must be a JSON object")
            peer.state_update(values)
            return json_response({"ok": True})
        if (method, path) == ("GET", "/stats"):
            return json_response(peer.recorder.stats_json(float(query.get("settle", ["2"])[0])))
        if (method, path) == ("POST", "/reset"):
            peer.reset()
            return json_response({"ok": True})
        if (method, path) == ("POST", "/shutdown"):
            self._shutdown_after = True
            return json_response({"ok": True})
        return None

    def _write(self, resp):
        data = b"".join(resp.chunks())
        self.send_response(resp.status)
        for k, v in resp.headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class _Raw:
    """A body already read, in the form Request expects."""

    def __init__(self, data):
        self.kept = bytearray(data)
        self.size = len(data)
        self.decoded = False
        self.decoded_kept = self.kept

    @property
    def md5(self):
        return hashlib.md5(bytes(self.kept)).hexdigest()
