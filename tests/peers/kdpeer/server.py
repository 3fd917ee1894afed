"""Threaded servers on 127.0.0.1: the stand-in itself and its control port."""

import http.server
import socketserver
import sys

from .control import ControlHandler
from .handler import PeerHandler


class _LoopbackServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256

    tls = False

    def __init__(self, peer, port, handler, verbose):
        self.peer = peer
        self.verbose = verbose
        super().__init__(("127.0.0.1", port), handler)

    def server_bind(self):
        # No name look-up of the address (HTTPServer would ask for the FQDN).
        socketserver.TCPServer.server_bind(self)
        self.server_name = "localhost"
        self.server_port = self.server_address[1]

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)


class PeerServer(_LoopbackServer):
    """The stand-in, over TLS when ssl_context is given. The handshake runs on
    the connection's thread, so a bad client never blocks the others."""

    def __init__(self, peer, port, ssl_context=None, verbose=False):
        super().__init__(peer, port, PeerHandler, verbose)
        self.tls = ssl_context is not None
        if self.tls:
            self.socket = ssl_context.wrap_socket(self.socket, server_side=True,
                                                  do_handshake_on_connect=False)

    def process_request(self, request, client_address):
        # Counted from the accept on, so a look at the statistics never
        # misses a handshake that has not reached its thread yet.
        if self.tls:
            self.peer.recorder.handshake_started()
        super().process_request(request, client_address)


class ControlServer(_LoopbackServer):
    """Plain HTTP control API of a stand-in (see control.py)."""

    def __init__(self, peer, port, on_shutdown, verbose=False):
        self.on_shutdown = on_shutdown
        super().__init__(peer, port, ControlHandler, verbose)


def log(msg):
    sys.stderr.write(msg + "\n")
    sys.stderr.flush()
