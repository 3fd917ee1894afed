#!/usr/bin/python3
"""Stand-in of the maker's signing server: signs S3 requests for accounts
whose secret key only the service holds, reloads an account's bucket list
and gathers bandwidth reports.

  POST /kelvortools/signserver?loginticket=T&bucketid=N
       body: the extra text, one line feed, the string to sign; answers the
       signature version 2 (Base64 of HMAC-SHA1 under "secret")
  POST /v2/signv4?loginticket=T&bucketid=N
       JSON body (method, uri, query, region, headers, signed_headers, time,
       full_path); answers the scope and the signature version 4 on two lines
  GET  /kelvortools/reloadbuckets?loginticket=T
  POST /kelvortools/bwreport2?loginticket=T   body: "id,kind,bytes|..."

A ticket is accepted when "tickets" is empty or lists it; otherwise 403.

State (POST /__control/state):
  secret             the S3 secret key (default "testing", the local store's)
  tickets            accepted tickets (empty: any non-empty ticket)
  signature_suffix   text appended to every signature answer (e.g. "\\n")
Read back: GET /__control/signed (what was signed), GET /__control/reports
(bandwidth report bodies), GET /__control/reloads (reload count).
Slow or failing answers come from the script (e.g. {"pass": true, "delay": 5}).
"""

import base64
import datetime
import hashlib
import hmac
import json
import threading
from xml.sax.saxutils import escape

from kdpeer import Peer, Response, control_route, json_response, route, run


def error_answer(status, code, message):
    body = "<Error><Code>%s</Code><Message>%s</Message></Error>" % (escape(code), escape(message))
    return Response(status, body, content_type="text/xml")


def sign_v4(secret, verb, uri, query, region, headers, signed_headers, seconds):
    when = datetime.datetime.fromtimestamp(int(seconds), datetime.timezone.utc)
    date8, amz_date = when.strftime("%Y%m%d"), when.strftime("%Y%m%dT%H%M%SZ")
    scope = "%s/%s/s3/aws4_request" % (date8, region)
    canonical = "\n".join([verb, uri, query, headers, signed_headers, "UNSIGNED-PAYLOAD"])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key = ("AWS4" + secret).encode()
    for part in (date8, region, "s3", "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    return scope, hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()


class Signer(Peer):
    name = "signer"
    defaults = {"secret": "testing", "tickets": [], "signature_suffix": ""}

    def __init__(self, state=None):
        super().__init__(state)
        self._lock = threading.Lock()
        self._signed, self._reports, self._reloads = [], [], 0

    def on_reset(self):
        with self._lock:
            self._signed, self._reports, self._reloads = [], [], 0

    @control_route("GET", "/signed")
    def signed(self, req):
        with self._lock:
            return json_response({"signed": list(self._signed)})

    @control_route("GET", "/reports")
    def reports(self, req):
        with self._lock:
            return json_response({"reports": list(self._reports)})

    @control_route("GET", "/reloads")
    def reloads(self, req):
        with self._lock:
            return json_response({"reloads": self._reloads})

    def _refused(self, req):
        ticket = req.arg("loginticket", "")
        tickets = self.state_get("tickets")
        if not ticket or (tickets and ticket not in tickets):
            return error_answer(403, "InvalidTicket", "The login ticket is not valid.")
        return None

    @route("POST", "/kelvortools/signserver")
    def sign(self, req):
        refused = self._refused(req)
        if refused:
            return refused
        extra, _, string_to_sign = req.body.decode("utf-8").partition("\n")
        digest = hmac.new(self.state_get("secret").encode(), string_to_sign.encode(), hashlib.sha1).digest()
        with self._lock:
            self._signed.append({"version": 2, "bucketid": req.arg("bucketid"), "extra": extra,
                                 "string_to_sign": string_to_sign})
        signature = base64.b64encode(digest).decode() + self.state_get("signature_suffix")
        return Response(200, signature, content_type="text/plain")

    @route("POST", "/v2/signv4")
    def sign_v4(self, req):
        refused = self._refused(req)
        if refused:
            return refused
        try:
            doc = json.loads(req.body.decode("utf-8"))
        except ValueError as e:
            return error_answer(400, "BadJson", str(e))
        scope, signature = sign_v4(self.state_get("secret"), doc["method"], doc["uri"], doc["query"],
                                   doc["region"], doc["headers"], doc["signed_headers"], doc["time"])
        with self._lock:
            self._signed.append({"version": 4, "bucketid": req.arg("bucketid"), "request": doc,
                                 "content_type": req.header("Content-Type", "")})
        return Response(200, "%s\n%s%s" % (scope, signature, self.state_get("signature_suffix")),
                        content_type="text/plain")

    @route("GET", "/kelvortools/reloadbuckets")
    def reload(self, req):
        refused = self._refused(req)
        if refused:
            return refused
        with self._lock:
            self._reloads += 1
        return Response(200, "OK", content_type="text/plain")

    @route("POST", "/kelvortools/bwreport2")
    def bandwidth(self, req):
        refused = self._refused(req)
        if refused:
            return refused
        with self._lock:
            self._reports.append(req.body.decode("utf-8"))
        return Response(200, "OK", content_type="text/plain")


if __name__ == "__main__":
    run(Signer)
