#!/usr/bin/python3
"""Stand-in of an HTTP proxy (run it with --plain): answers CONNECT by
tunnelling to 127.0.0.1 and never anywhere else. The recording shows each
CONNECT line (method CONNECT, target "host:port", headers such as
Proxy-Authorization) and the bytes tunnelled each way.

State:
  require_auth   "user:password": answer 407 unless Proxy-Authorization
                 carries these Basic credentials (default: no check)
  extra_headers  {name: value} added to the "200 Connection established"
Only the targets localhost, *.localhost and 127.0.0.1 are tunnelled (always
to 127.0.0.1); any other target gets 403. Requests other than CONNECT get
405. Scripted answers apply as on every stand-in (for example a 407 or a
reset for the first CONNECT); a scripted CONNECT answer with "pass": true
and "reset_after" or "close_after" tunnels as usual but cuts the tunnel after
that many bytes towards the client (a download broken mid-body).
"""

import base64

from kdpeer import Peer, Response, Tunnel, route, run

LOOPBACK_NAMES = ("localhost", "127.0.0.1")


def _split_target(target):
    host, sep, port = target.rpartition(":")
    if not sep or not port.isdigit() or not 0 < int(port) < 65536:
        return None, None
    return host.strip("[]").lower(), int(port)


class ConnectProxy(Peer):
    name = "connect_proxy"
    defaults = {"require_auth": None, "extra_headers": {}}

    @route("CONNECT", "*")
    def connect(self, req):
        need = self.state_get("require_auth")
        if need:
            expected = "Basic " + base64.b64encode(need.encode("utf-8")).decode()
            if req.header("Proxy-Authorization") != expected:
                return Response(407, "proxy authentication required\n",
                                headers=[("Proxy-Authenticate", 'Basic realm="kdpeer"')])
        host, port = _split_target(req.target)
        if host is None:
            return Response(400, "bad CONNECT target\n")
        if host not in LOOPBACK_NAMES and not host.endswith(".localhost"):
            return Response(403, "tunnels go to 127.0.0.1 only\n")
        return Tunnel(port, self.state_get("extra_headers") or {})

    @route("*", "*")
    def other(self, req):
        return Response(405, "only CONNECT is served\n", headers=[("Allow", "CONNECT")])


if __name__ == "__main__":
    run(ConnectProxy)
