"""Scripted answers.

A script is a list of rules, tried in order for every request. A rule
matches on any of "method", "path" (exact), "path_prefix", "path_regex",
"query" ({name: value} all present) and "headers" ({name: regex} all
matching), and holds a sequence of "responses". Each response is used
"times" times (default 1, -1 for ever); a rule whose sequence is used up is
spent (or starts over with "repeat": true) and later requests fall through
to the next rule, finally to the stand-in's own routes.

A response is a JSON object (every key optional):
  status, reason            status line (default 200)
  headers                   {name: value} or [[name, value], ...]
  body | body_base64        the body (text is sent as UTF-8)
  body_size                 a generated body of that many bytes (0..255 repeated)
  redirect                  Location value; status defaults to 302
  pass                      answer from the stand-in's own route, with this
                            response's headers and transfer options applied
  content_length            declared length (int), or null to send none and
                            end the body by closing the connection
  chunked                   Transfer-Encoding: chunked
  delay                     seconds to wait before answering
  chunk_size, chunk_delay   send the body in pieces with a pause between them
  stall_after, stall        after that many body bytes pause `stall` seconds
  reset_after               after that many body bytes reset the connection
  close_after               after that many body bytes close the connection
  flip_byte                 offset of one body byte to invert
  raw | raw_base64          bytes sent as the whole answer, then close
  action                    "reset" or "close": no answer at all
  read_body                 false: do not read the request body first;
                            "after": answer first, then read the body
  read_delay                seconds to wait before reading the request body
  read_chunk_size, read_chunk_delay
                            read the request body in pieces with a pause
                            before each (a slow receiver)
  reset_after_request_bytes read that many request body bytes, then reset
  close                     close the connection after this answer
In text values "{port}", "{host}" and "{base}" are replaced with the
stand-in's port, "localhost:PORT" and its base URL.
"""

import base64
import re
import threading

_RESPONSE_KEYS = {
    "status", "reason", "headers", "body", "body_base64", "body_size", "redirect", "pass",
    "content_length", "chunked", "delay", "chunk_size", "chunk_delay", "stall_after", "stall",
    "reset_after", "close_after", "flip_byte", "raw", "raw_base64", "action", "read_body",
    "reset_after_request_bytes", "close", "times", "read_delay", "read_chunk_size", "read_chunk_delay",
}
_MATCH_KEYS = {"method", "path", "path_prefix", "path_regex", "query", "headers"}
_RULE_KEYS = _MATCH_KEYS | {"responses", "repeat", "name"}


class ScriptError(ValueError):
    pass


def _check_keys(obj, allowed, what):
    if not isinstance(obj, dict):
        raise ScriptError("%s must be an object" % what)
    unknown = set(obj) - allowed
    if unknown:
        raise ScriptError("%s has unknown keys: %s" % (what, ", ".join(sorted(unknown))))


class ResponseSpec:
    """One scripted answer, validated; `opts` keeps the raw JSON keys."""

    def __init__(self, obj):
        _check_keys(obj, _RESPONSE_KEYS, "response")
        self.opts = dict(obj)
        self.times = int(obj.get("times", 1))
        if self.times == 0 or self.times < -1:
            raise ScriptError("times must be positive or -1")
        action = obj.get("action")
        if action not in (None, "reset", "close"):
            raise ScriptError("action must be reset or close")
        if "body_base64" in obj:
            base64.b64decode(obj["body_base64"], validate=True)
        if "raw_base64" in obj:
            base64.b64decode(obj["raw_base64"], validate=True)

    def get(self, key, default=None):
        return self.opts.get(key, default)

    def to_json(self):
        return dict(self.opts)


class Rule:
    def __init__(self, obj, index):
        _check_keys(obj, _RULE_KEYS, "rule")
        self.index = index
        self.name = obj.get("name")
        self.method = obj.get("method")
        self.path = obj.get("path")
        self.path_prefix = obj.get("path_prefix")
        self.path_regex = re.compile(obj["path_regex"]) if "path_regex" in obj else None
        self.query = obj.get("query") or {}
        self.headers = {k.lower(): re.compile(v) for k, v in (obj.get("headers") or {}).items()}
        responses = obj.get("responses")
        if not isinstance(responses, list) or not responses:
            raise ScriptError("rule needs a non-empty list of responses")
        self.responses = [ResponseSpec(r) for r in responses]
        self.repeat = bool(obj.get("repeat", False))
        self.position = 0  # index of the response in use
        self.used = 0      # answers given from that response
        self.hits = 0      # requests this rule answered

    def matches(self, method, path, query, headers):
        if self.spent():
            return False
        if self.method and self.method.upper() != method.upper():
            return False
        if self.path is not None and self.path != path:
            return False
        if self.path_prefix is not None and not path.startswith(self.path_prefix):
            return False
        if self.path_regex is not None and not self.path_regex.search(path):
            return False
        for k, v in self.query.items():
            if v not in query.get(k, []):
                return False
        for k, rx in self.headers.items():
            value = headers.get(k)
            if value is None or not rx.search(value):
                return False
        return True

    def spent(self):
        return self.position >= len(self.responses)

    def take(self):
        """The next response of the sequence; advances it."""
        spec = self.responses[self.position]
        self.used += 1
        self.hits += 1
        if spec.times != -1 and self.used >= spec.times:
            self.position += 1
            self.used = 0
            if self.repeat and self.spent():
                self.position = 0
        return spec

    def to_json(self):
        return {
            "index": self.index, "name": self.name, "hits": self.hits,
            "spent": self.spent(), "position": self.position,
            "responses": [r.to_json() for r in self.responses],
        }


class Script:
    """Thread-safe list of rules."""

    def __init__(self):
        self._lock = threading.Lock()
        self._rules = []

    @staticmethod
    def parse(doc):
        if isinstance(doc, dict) and "rules" in doc:
            doc = doc["rules"]
        if isinstance(doc, dict):
            doc = [doc]
        if not isinstance(doc, list):
            raise ScriptError("a script is a list of rules or {\"rules\": [...]}")
        return doc

    def replace(self, doc):
        rules = [Rule(r, i) for i, r in enumerate(self.parse(doc))]
        with self._lock:
            self._rules = rules

    def append(self, doc):
        items = self.parse(doc)
        with self._lock:
            start = len(self._rules)
            self._rules.extend(Rule(r, start + i) for i, r in enumerate(items))

    def clear(self):
        with self._lock:
            self._rules = []

    def pick(self, method, path, query, headers):
        """(rule index, ResponseSpec) of the first matching rule, or None."""
        with self._lock:
            for rule in self._rules:
                if rule.matches(method, path, query, headers):
                    return rule.index, rule.take()
        return None

    def to_json(self):
        with self._lock:
            return [r.to_json() for r in self._rules]
