"""A small framework for local HTTPS stand-ins of remote services.

Every stand-in listens on 127.0.0.1 only (free ports by default), presents
a certificate of the test CA (or speaks plain HTTP with --plain), records
every request, answers from a script the test sets through the control API
or else from its own routes. See peer.py for writing a stand-in,
script.py for scripted answers, control.py for the control API and cli.py
for the command line.
"""

from .cli import run
from .peer import Peer, Request, Response, Tunnel, control_route, json_response, route

__all__ = ["Peer", "Request", "Response", "Tunnel", "control_route", "json_response", "route", "run"]
