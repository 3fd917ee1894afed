#!/usr/bin/python3
"""Stand-in for the message gateway: framed binary messages posted part by
part and streamed back through one long poll per endpoint.

  GET  /gateway/receive?ticket=T&token=K   the endpoint of token K (made on
       first use, with its own 16-byte address) streams the parts queued for
       it, numbering packets per endpoint; a blank byte at once and every
       `blank_seconds`; the poll ends after `poll_seconds`. A ticket not in
       `tickets` gets 401, unless `any_ticket` is on (tickets issued by the
       web-services stand-in).
  POST /gateway/send?token=K               one part per body; whole messages
       go by destination: zero address to the postmaster ("join\\n<name>"
       answered with the channel's 32 hex characters, "leave\\n<name>"), a
       channel address to every member, an endpoint address to that endpoint
       with the sender's address written in. Unknown token: 404.

State: tickets, any_ticket, blank_seconds, poll_seconds, answer_leave (false:
leave requests get no answer). Faults on polls and sends come from the script.

Control (plain HTTP, control port):
  GET  /__control/endpoints   {"endpoints": [{"token", "ticket", "address"}]}
  POST /__control/inject      {"ticket", "raw_hex"}: raw bytes into that
       endpoint's stream as they are (garbage, bad magic, blanks; with
       "numbered": true one part whose packet number is filled in); or
       {"ticket", "from", "protocol", "type", "id", "contents"} a message,
       cut into parts and numbered like any other ("skip_packets": N leaves
       a gap of N numbers before it).
"""

import hashlib
import os
import struct
import threading
import time

from kdpeer import Peer, Response, control_route, json_response, route

MAGIC = 0xBEEF0000
HEADER = struct.Struct(">IHHI16sBBHI")
MAX_PART = 0xFFFF
ZERO = bytes(16)


class Endpoint:
    def __init__(self, token, ticket):
        self.token = token
        self.ticket = ticket
        self.address = os.urandom(16)
        self.queue = []          # (numbered, bytes): parts to stream
        self.packet = 255        # last packet number streamed
        self.partials = {}       # id -> [header fields, contents]
        self.cond = threading.Condition()
        self.poll = 0            # number of the newest poll; older ones stop reading

    def new_poll(self):
        with self.cond:
            self.poll += 1
            self.cond.notify_all()
            return self.poll

    def put(self, data, numbered=True, skip=0):
        with self.cond:
            if skip:
                self.packet = (self.packet + skip) & 0xFF
            self.queue.append((numbered, data))
            self.cond.notify_all()

    def take(self, wait, poll):
        """Queued parts for poll, b"" when none, None once a newer poll took over."""
        with self.cond:
            if not self.queue and self.poll == poll:
                self.cond.wait(wait)
            if self.poll != poll:
                return None
            out = []
            for numbered, data in self.queue:
                if numbered:
                    self.packet = (self.packet + 1) & 0xFF
                    data = data[:28] + bytes([self.packet]) + data[29:]
                out.append(data)
            self.queue = []
            return b"".join(out)


def parts_of(address, protocol, mtype, msg_id, contents):
    out = []
    for start in range(0, len(contents), MAX_PART):
        piece = contents[start:start + MAX_PART]
        out.append(HEADER.pack(MAGIC, 36, len(piece), len(contents), address, 0, protocol, mtype, msg_id) + piece)
    return out


class Gateway(Peer):
    name = "gateway"
    defaults = {"tickets": ["ticket-1", "ticket-2"], "any_ticket": False, "blank_seconds": 20, "poll_seconds": 60,
                "answer_leave": True}

    def __init__(self, state=None):
        super().__init__(state)
        self._lock = threading.Lock()
        self._endpoints = {}   # token -> Endpoint
        self._channels = {}    # address -> (name, set of tokens)

    def on_reset(self):
        with self._lock:
            self._endpoints = {}
            self._channels = {}

    def _deliver(self, endpoint, address, protocol, mtype, msg_id, contents):
        for part in parts_of(address, protocol, mtype, msg_id, contents):
            endpoint.put(part)

    @route("GET", "/gateway/receive")
    def receive(self, req):
        ticket, token = req.arg("ticket"), req.arg("token")
        known = ticket in self.state_get("tickets", []) or (ticket and self.state_get("any_ticket"))
        if not token or not known:
            return Response(401, "unknown ticket\n", content_type="text/plain")
        with self._lock:
            endpoint = self._endpoints.get(token)
            if endpoint is None:
                endpoint = self._endpoints[token] = Endpoint(token, ticket)
        blank = float(self.state_get("blank_seconds"))
        end = time.monotonic() + float(self.state_get("poll_seconds"))
        poll = endpoint.new_poll()

        def stream():
            yield b" "
            last = time.monotonic()
            while time.monotonic() < end:
                data = endpoint.take(min(0.2, blank), poll)
                if data is None:
                    return
                if data:
                    last = time.monotonic()
                    yield data
                elif time.monotonic() - last >= blank:
                    last = time.monotonic()
                    yield b" "

        return Response(200, stream(), content_type="application/octet-stream")

    @route("POST", "/gateway/send")
    def send(self, req):
        with self._lock:
            sender = self._endpoints.get(req.arg("token") or "")
        body = req.body or b""
        if sender is None:
            return Response(404, "unknown token\n", content_type="text/plain")
        if len(body) < 36:
            return Response(400, "short part\n", content_type="text/plain")
        magic, hlen, plen, total, dest, _, protocol, mtype, msg_id = HEADER.unpack(body[:36])
        if magic != MAGIC or hlen != 36 or len(body) != 36 + plen:
            return Response(400, "bad part\n", content_type="text/plain")
        with sender.cond:
            held = sender.partials.setdefault(msg_id, [dest, protocol, mtype, b""])
            held[3] += body[36:]
            if len(held[3]) < total:
                return Response(200, b"")
            del sender.partials[msg_id]
        contents = held[3][:total]
        if dest == ZERO:
            self._postmaster(sender, msg_id, contents)
            return Response(200, b"")
        with self._lock:
            if dest in self._channels:
                targets = [self._endpoints[t] for t in self._channels[dest][1] if t in self._endpoints]
            else:
                targets = [e for e in self._endpoints.values() if e.address == dest]
        for target in targets:
            self._deliver(target, sender.address, protocol, mtype, msg_id, contents)
        return Response(200, b"")

    def _postmaster(self, sender, msg_id, contents):
        verb, _, name = contents.decode("utf-8", "replace").partition("\n")
        address = hashlib.md5(name.encode("utf-8")).digest()
        with self._lock:
            channel = self._channels.setdefault(address, (name, set()))
            if verb == "join":
                channel[1].add(sender.token)
            elif verb == "leave":
                channel[1].discard(sender.token)
        if verb == "join":
            self._deliver(sender, ZERO, 1, 3, msg_id, address.hex().encode())
        elif verb == "leave" and self.state_get("answer_leave"):
            self._deliver(sender, ZERO, 1, 3, msg_id, b"ok")

    @control_route("GET", "/endpoints")
    def endpoints(self, req):
        with self._lock:
            return json_response({"endpoints": [
                {"token": e.token, "ticket": e.ticket, "address": e.address.hex()} for e in self._endpoints.values()]})

    @control_route("POST", "/inject")
    def inject(self, req):
        spec = req.json()
        with self._lock:
            found = [e for e in self._endpoints.values() if e.ticket == spec.get("ticket")]
        if not found:
            return json_response({"error": "no such endpoint"}, 404)
        endpoint = found[-1]
        if "raw_hex" in spec:
            endpoint.put(bytes.fromhex(spec["raw_hex"]), numbered=bool(spec.get("numbered", False)))
        else:
            parts = parts_of(bytes.fromhex(spec.get("from", "00" * 16)), int(spec["protocol"]), int(spec["type"]),
                             int(spec["id"]), spec["contents"].encode("utf-8"))
            for i, part in enumerate(parts):
                endpoint.put(part, skip=int(spec.get("skip_packets", 0)) if i == 0 else 0)
        return json_response({"ok": True})


if __name__ == "__main__":
    import kdpeer
    kdpeer.run(Gateway)
