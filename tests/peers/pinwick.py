#!/usr/bin/python3
"""Stand-in of the notification service: named channels, each holding
numbered events.

  POST /CHANNEL               body <Event><Message>text</Message></Event>;
                              stores the message under the next number and
                              answers <Event><SequenceNumber>n</SequenceNumber></Event>
  GET  /CHANNEL?lastKnownSequenceNumber=N
                              <Events> with every event numbered above N
                              (<Event><SequenceNumber/><Message/></Event>)

Every request must be signed: "Authorization: HMAC-SHA1 <Base64>" over
channel "\\n" Date "\\n" User-Agent keyed with the client key, with
"X-API-Version: 2010-08-02" and a User-Agent "Native Desktop/3.32.0 (<key>)".
A request that is not answers 403. CHANNEL is percent-decoded.

State (set with POST /__control/state):
  key               the client key
  events            {channel: [{"seq": n, "message": text}, ...]}
  next_sequence     the number of the next posted event
Control: GET /__control/rejected lists refused requests with the reason.
"""

import base64
import hashlib
import hmac
import re
import threading
import urllib.parse
import xml.etree.ElementTree as ElementTree
from xml.sax.saxutils import escape

from kdpeer import Peer, Response, control_route, json_response, route, run

AGENT = re.compile(r"^Native Desktop/3\.32\.0 \([0-9a-f]{32}\)$")


class Pinwick(Peer):
    name = "pinwick"
    defaults = {
        "key": "5f0c2a9e-7d41-4b83-a6e2-1c9d3b7f8e40",
        "events": {},
        "next_sequence": 1,
    }

    def __init__(self, state=None):
        super().__init__(state)
        self._lock = threading.Lock()
        self._rejected = []

    def on_reset(self):
        with self._lock:
            self._rejected = []

    def _refusal(self, req, channel):
        """None when the request is signed as the service expects, else why not."""
        date = req.header("Date", "")
        agent = req.header("User-Agent", "")
        if req.header("X-API-Version") != "2010-08-02":
            return "api version"
        if not AGENT.match(agent):
            return "user agent"
        text = "%s\n%s\n%s" % (channel, date, agent)
        digest = hmac.new(self.state_get("key").encode(), text.encode("utf-8"), hashlib.sha1).digest()
        expected = "HMAC-SHA1 " + base64.b64encode(digest).decode()
        if not hmac.compare_digest(req.header("Authorization", ""), expected):
            return "signature"
        return None

    def _admit(self, req, raw):
        """The channel named by the path, and a 403 answer when the request
        is not signed as expected (else None)."""
        channel = urllib.parse.unquote(raw)
        reason = self._refusal(req, channel)
        if not reason:
            return channel, None
        with self._lock:
            self._rejected.append({"method": req.method, "channel": channel, "reason": reason})
        return channel, Response(403, "refused: %s\n" % reason, content_type="text/plain")

    @route("POST", r"^/(?P<raw>.+)$")
    def post(self, req, raw):
        channel, refused = self._admit(req, raw)
        if refused:
            return refused
        try:
            message = ElementTree.fromstring(req.body).findtext("Message") or ""
        except ElementTree.ParseError as e:
            return Response(400, "bad event: %s\n" % e, content_type="text/plain")
        with self._state_lock:
            seq = self._state["next_sequence"]
            self._state["next_sequence"] = seq + 1
            self._state["events"].setdefault(channel, []).append({"seq": seq, "message": message})
        return Response(200, "<Event><SequenceNumber>%d</SequenceNumber></Event>" % seq, content_type="text/xml")

    @route("GET", r"^/(?P<raw>.+)$")
    def poll(self, req, raw):
        channel, refused = self._admit(req, raw)
        if refused:
            return refused
        last = int(req.arg("lastKnownSequenceNumber", "0"))
        events = [e for e in self.state_get("events").get(channel, []) if e["seq"] > last]
        body = "".join("<Event><SequenceNumber>%d</SequenceNumber><Message>%s</Message></Event>" %
                       (e["seq"], escape(e["message"])) for e in events)
        return Response(200, "<Events>%s</Events>" % body, content_type="text/xml")

    @control_route("GET", "/rejected")
    def rejected(self, req):
        with self._lock:
            return json_response({"rejected": list(self._rejected)})


if __name__ == "__main__":
    run(Pinwick)
