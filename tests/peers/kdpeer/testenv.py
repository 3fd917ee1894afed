"""What stand-ins may need of the rest of the local test environment, for
example a real tempauth token of the local object store."""

import http.client
import os
import ssl


def env_dir():
    """The environment folder (the test helpers always pass KD_TEST_ENV_DIR)."""
    return os.environ.get("KD_TEST_ENV_DIR") or os.path.join(
        os.environ.get("TMPDIR", "/tmp"), "kd-test-env-%d" % os.getuid())


def swift_env():
    """The KEY=VALUE pairs of swift.env; OSError when the store never ran."""
    values = {}
    with open(os.path.join(env_dir(), "swift.env")) as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep and not key.startswith("#"):
                values[key] = value
    return values


def swift_auth(user=None, key=None):
    """(storage URL, token) from the store's tempauth, over TLS with the test
    CA, straight to 127.0.0.1 (no proxy from the environment)."""
    env = swift_env()
    ctx = ssl.create_default_context(cafile=env["KD_TEST_CA_FILE"])
    conn = http.client.HTTPSConnection("localhost", int(env["KD_TEST_SWIFT_PORT"]), context=ctx, timeout=30)
    try:
        conn.request("GET", "/auth/v1.0", headers={
            "X-Auth-User": user or env["KD_TEST_SWIFT_USER"],
            "X-Auth-Key": key or env["KD_TEST_SWIFT_KEY"],
        })
        r = conn.getresponse()
        r.read()
        if r.status != 200:
            raise RuntimeError("tempauth login failed with %d" % r.status)
        return r.getheader("X-Storage-Url"), r.getheader("X-Auth-Token")
    finally:
        conn.close()
