#!/usr/bin/python3
"""Stand-in in front of the local object store (tests/env/swift.sh): every
request goes on to the store's TLS port on 127.0.0.1 as it came (method,
target, headers, body, streamed both ways) and the store's answer comes
back, so a script can make the store refuse some requests while the rest
still works, for example every upload:

  [{"method": "PUT", "responses": [{"status": 503, "times": -1}]}]

The Host header goes on unchanged: the client signs for the host it talks
to (this stand-in's "localhost:PORT"), and the store checks the signature
against the Host it is sent. Hop-by-hop headers stay on each side.

State:
  store_port   the store's port (default: KD_TEST_SWIFT_PORT of swift.env)
A store that cannot be reached gets 502.
"""

import http.client
import ssl

from kdpeer import Peer, Response, route, run
from kdpeer.testenv import swift_env

# Headers of one connection only (RFC 9110 7.6.1), never passed on; an
# Expect: 100-continue is answered here, before the body is read.
HOP_BY_HOP = {"connection", "keep-alive", "proxy-connection", "proxy-authenticate", "proxy-authorization",
              "te", "trailer", "upgrade", "expect"}
PIECE = 64 * 1024


def _chunk(data):
    return b"%x\r\n%s\r\n" % (len(data), data)


class StoreRelay(Peer):
    name = "store_relay"
    defaults = {"store_port": None}
    # Bodies are passed on, not kept: the recording holds their heads only.
    body_limit = 0
    stream_body = True

    def __init__(self, state=None):
        super().__init__(state)
        self._context = None

    def _store(self):
        env = swift_env()
        if self._context is None:
            self._context = ssl.create_default_context(cafile=env["KD_TEST_CA_FILE"])
        port = int(self.state_get("store_port") or env["KD_TEST_SWIFT_PORT"])
        return http.client.HTTPSConnection("localhost", port, context=self._context, timeout=120)

    @route("*", "*")
    def forward(self, req):
        try:
            upstream = self._store()
            upstream.connect()
        except OSError as e:
            return Response(502, "cannot reach the store: %s\n" % e, content_type="text/plain")
        chunked = "chunked" in (req.header("Transfer-Encoding") or "").lower()
        upstream.putrequest(req.method, req.target, skip_host=True, skip_accept_encoding=True)
        for name, value in req.headers.items():
            if name.lower() not in HOP_BY_HOP:
                upstream.putheader(name, value)
        upstream.endheaders()
        if chunked:
            req.stream_body(lambda data: upstream.send(_chunk(data)) if data else None)
            upstream.send(b"0\r\n\r\n")
        else:
            req.stream_body(upstream.send)
        answer = upstream.getresponse()
        headers = [(k, v) for k, v in answer.getheaders()
                   if k.lower() not in HOP_BY_HOP and k.lower() != "transfer-encoding"]
        if req.method == "HEAD" or answer.status in (204, 304) or answer.status < 200:
            # No body follows, whatever Content-Length says.
            upstream.close()
            return Response(answer.status, headers=headers, reason=answer.reason)
        length = answer.getheader("Content-Length")
        return Response(answer.status, self._pieces(upstream, answer), headers=headers, reason=answer.reason,
                        length=int(length) if length is not None else None)

    @staticmethod
    def _pieces(upstream, answer):
        try:
            while True:
                data = answer.read(PIECE)
                if not data:
                    break
                yield data
        finally:
            upstream.close()


if __name__ == "__main__":
    run(StoreRelay)
