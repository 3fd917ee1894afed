"""Server TLS contexts from the test CA folder made by tests/env/make-test-ca.sh."""

import os
import ssl

# Certificate kinds the folder holds: the good one and the negative cases.
CERT_KINDS = ("server", "expired", "wronghost", "unknown")


def server_context(ca_dir, kind="server"):
    """A server-side context presenting the certificate `kind` from ca_dir."""
    if kind not in CERT_KINDS:
        raise ValueError("unknown certificate kind %r (one of %s)" % (kind, ", ".join(CERT_KINDS)))
    cert = os.path.join(ca_dir, kind + ".pem")
    key = os.path.join(ca_dir, kind + ".key")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    # Only HTTP/1.1 is spoken; a client offering h2 falls back to it.
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx
