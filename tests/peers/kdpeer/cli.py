"""Command line of every stand-in:

  python3 tests/peers/NAME.py [--ca-dir DIR] [--cert KIND] [--plain]
                              [--port N] [--control-port N] [--port-file F]
                              [--state JSON] [--exit-on-stdin-eof] [--verbose]

Once both ports listen it prints one line to stdout,
  KDPEER {"name": ..., "port": P, "control_port": C, "scheme": ..., "pid": ...}
(and writes the same JSON to --port-file), then runs until SIGTERM/SIGINT,
POST /__control/shutdown, or, with --exit-on-stdin-eof, the end of its
standard input (so it never outlives a test process that died).
"""

import argparse
import json
import os
import signal
import sys
import threading

from .server import ControlServer, PeerServer
from .tls import CERT_KINDS, server_context


def _parse(argv, peer_class):
    p = argparse.ArgumentParser(prog=peer_class.name, description=(peer_class.__doc__ or "").strip())
    p.add_argument("--ca-dir", help="folder made by tests/env/make-test-ca.sh")
    p.add_argument("--cert", default="server", choices=CERT_KINDS, help="certificate to present")
    p.add_argument("--plain", action="store_true", help="plain HTTP instead of TLS")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--control-port", type=int, default=0)
    p.add_argument("--port-file")
    p.add_argument("--state", help="JSON object merged into the initial state")
    p.add_argument("--exit-on-stdin-eof", action="store_true")
    p.add_argument("--verbose", action="store_true")
    args = p.parse_args(argv)
    if not args.plain and not args.ca_dir:
        p.error("--ca-dir is needed unless --plain")
    return args


def _write_port_file(path, info):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(info, f)
        f.write("\n")
    os.replace(tmp, path)


def run(peer_class, argv=None):
    args = _parse(sys.argv[1:] if argv is None else argv, peer_class)
    peer_class_default_scheme = "http" if args.plain else "https"
    peer = peer_class(state=json.loads(args.state) if args.state else None)
    peer.scheme = peer_class_default_scheme
    stop = threading.Event()

    ctx = None if args.plain else server_context(args.ca_dir, args.cert)
    server = PeerServer(peer, args.port, ctx, args.verbose)
    peer.port = server.server_address[1]
    control = ControlServer(peer, args.control_port, stop.set, args.verbose)

    for s in (server, control):
        threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()

    info = {"name": peer.name, "port": peer.port, "control_port": control.server_address[1],
            "scheme": peer.scheme, "pid": os.getpid()}
    if args.port_file:
        _write_port_file(args.port_file, info)
    sys.stdout.write("KDPEER " + json.dumps(info) + "\n")
    sys.stdout.flush()

    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    if args.exit_on_stdin_eof:
        def watch():
            while sys.stdin.buffer.read(4096):
                pass
            stop.set()
        threading.Thread(target=watch, daemon=True).start()

    while not stop.wait(0.5):
        pass
    server.socket.close()
    control.socket.close()
    sys.stdout.flush()
    sys.stderr.flush()
    # Connection threads may sit in sleeps or blocking reads: leave at once.
    os._exit(0)
