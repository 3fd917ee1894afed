"""The base of every stand-in: routes, state, script and recording.

A stand-in subclasses Peer, sets `name` and `defaults` (its scriptable
contents, changed by tests through the control API) and marks handlers:

    class Example(Peer):
        name = "example"
        defaults = {"greeting": "hello"}

        @route("GET", "/hello")
        def hello(self, req):
            return Response(200, self.state_get("greeting"))

A path given as "^..." is a regular expression whose named groups are
passed to the handler as keyword arguments; "*" as method or path matches
anything. Handlers run on the connection's thread and may run concurrently.
A stand-in with `stream_body = True` gets the requests it answers itself
before their bodies are read, and reads them with req.stream_body(write)
(a forwarder, say); what it leaves unread is read after it answered.
Extra control endpoints (plain HTTP on the control port) are marked with
@control_route the same way, for example to read what a stand-in gathered.
"""

import copy
import json
import re
import threading

from .recorder import Recorder
from .script import Script


class Request:
    """What a handler sees of a request. `body` holds at most the peer's
    body limit; `body_size`/`body_md5` always cover the whole body."""

    def __init__(self, method, target, path, query, headers, sink, connection, peer, body_reader=None):
        self.method = method
        self.target = target
        self.path = path
        self.query = query            # {name: [values]}
        self.headers = headers        # http.client.HTTPMessage (case-insensitive)
        self.connection = connection  # connection number on this stand-in
        self.peer = peer
        self._sink = sink
        self._body_reader = body_reader  # reads the body with a write callback (stream_body)

    def header(self, name, default=None):
        return self.headers.get(name, default)

    def arg(self, name, default=None):
        values = self.query.get(name)
        return values[0] if values else default

    @property
    def body(self):
        return bytes(self._sink.kept) if self._sink else b""

    @property
    def decoded_body(self):
        if self._sink and self._sink.decoded:
            return bytes(self._sink.decoded_kept)
        return self.body

    @property
    def body_size(self):
        return self._sink.size if self._sink else 0

    @property
    def body_md5(self):
        return self._sink.md5 if self._sink else None

    def json(self):
        return json.loads(self.body.decode("utf-8")) if self.body else None

    def stream_body(self, write):
        """Reads the body, calling write(bytes) with each piece as it
        arrives; False when it ended early. Only on a stand-in with
        stream_body set; `body` and the recording hold its head afterwards."""
        if self._body_reader is None:
            raise RuntimeError("the body was read already")
        reader, self._body_reader = self._body_reader, None
        complete, self._sink = reader(write)
        return complete


class Response:
    """An answer. body is bytes, text (sent as UTF-8), or an iterable of
    bytes with `length` given (None: chunked or closed-delimited)."""

    def __init__(self, status=200, body=b"", headers=None, content_type=None, reason=None, length=-1):
        self.status = int(status)
        self.reason = reason
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.body = body
        if isinstance(body, (bytes, bytearray)):
            self.length = len(body)
        else:
            self.length = None if length == -1 else length
        self.headers = []
        if isinstance(headers, dict):
            headers = list(headers.items())
        for k, v in headers or []:
            self.headers.append((str(k), str(v)))
        if content_type and not self.header("Content-Type"):
            self.headers.append(("Content-Type", content_type))

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def set_header(self, name, value):
        self.headers = [(k, v) for k, v in self.headers if k.lower() != name.lower()]
        if value is not None:
            self.headers.append((name, str(value)))

    def chunks(self):
        if isinstance(self.body, (bytes, bytearray)):
            if self.body:
                yield bytes(self.body)
        else:
            yield from self.body


def json_response(obj, status=200):
    return Response(status, json.dumps(obj), content_type="application/json")


class Tunnel:
    """Answer of a CONNECT handler: open a tunnel to 127.0.0.1:port."""

    def __init__(self, port, headers=None):
        self.port = int(port)
        self.headers = list((headers or {}).items()) if isinstance(headers, dict) else list(headers or [])


def route(method, path):
    def mark(fn):
        fn._kdpeer_route = (method.upper(), path)
        return fn
    return mark


def control_route(method, path):
    def mark(fn):
        fn._kdpeer_control = (method.upper(), path)
        return fn
    return mark


class _Route:
    def __init__(self, method, path, fn):
        self.method = method
        self.fn = fn
        self.exact = None
        self.regex = None
        if path == "*":
            self.regex = re.compile("")
        elif path.startswith("^"):
            self.regex = re.compile(path)
        else:
            self.exact = path

    def match(self, method, path):
        if self.method not in ("*", method):
            return None
        if self.exact is not None:
            return {} if path == self.exact else None
        m = self.regex.search(path)
        return m.groupdict() if m else None


class Peer:
    name = "peer"
    defaults = {}
    # Bytes of each request body kept for handlers and the recording.
    body_limit = 64 * 1024 * 1024
    record_limit = 1024 * 1024
    # Routes read request bodies themselves (Request.stream_body).
    stream_body = False

    def __init__(self, state=None):
        self.script = Script()
        self.recorder = Recorder(self.record_limit)
        self._state_lock = threading.Lock()
        self._state = copy.deepcopy(self.defaults)
        if state:
            self._state.update(state)
        self._initial_state = copy.deepcopy(self._state)
        self.port = 0
        self.scheme = "https"
        self.routes = self._collect("_kdpeer_route")
        self.control_routes = self._collect("_kdpeer_control")

    def _collect(self, attr):
        found = []
        for klass in type(self).__mro__:
            for key, fn in vars(klass).items():
                spec = getattr(fn, attr, None)
                if spec and key not in [r.fn.__name__ for r in found]:
                    found.append(_Route(spec[0], spec[1], getattr(self, key)))
        return found

    # State: the stand-in's scriptable contents.
    def state_get(self, key, default=None):
        with self._state_lock:
            return copy.deepcopy(self._state.get(key, default))

    def state_set(self, key, value):
        with self._state_lock:
            self._state[key] = value

    def state_update(self, values):
        with self._state_lock:
            self._state.update(values)

    def state_json(self):
        with self._state_lock:
            return copy.deepcopy(self._state)

    def reset(self):
        """Back to the start: no script, no recording, initial state."""
        self.script.clear()
        self.recorder.reset()
        with self._state_lock:
            self._state = copy.deepcopy(self._initial_state)
        self.on_reset()

    def on_reset(self):
        """Hook for stand-ins that keep more than `state`."""

    @property
    def base_url(self):
        return "%s://localhost:%d" % (self.scheme, self.port)

    def expand(self, text):
        return (text.replace("{base}", self.base_url)
                .replace("{host}", "localhost:%d" % self.port)
                .replace("{port}", str(self.port)))

    def find(self, routes, method, path):
        for r in routes:
            args = r.match(method, path)
            if args is not None:
                return r.fn, args
        return None, None

    def handle(self, req):
        """The stand-in's own answer: its route, else 404."""
        fn, args = self.find(self.routes, req.method, req.path)
        if fn is None:
            return Response(404, "no such path on %s: %s %s\n" % (self.name, req.method, req.path),
                            content_type="text/plain")
        return fn(req, **args)
