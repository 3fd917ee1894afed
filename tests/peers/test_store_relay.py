"""Checks of store_relay.py in front of a scripted stand-in that plays the
store, both served in this process."""

import hashlib
import http.client
import os
import shutil
import socket
import ssl
import tempfile
import threading
import unittest
from unittest import mock

from kdpeer.body import pattern_bytes
from kdpeer.server import PeerServer
from kdpeer.tls import server_context
from scripted import Scripted
from store_relay import StoreRelay
from test_kdpeer import _ca_dir


def _serve(peer, ca):
    server = PeerServer(peer, 0, server_context(ca))
    peer.port = server.server_address[1]
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
    return server


class StoreRelayCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ca = _ca_dir()
        cls.store = Scripted()
        cls.servers = [_serve(cls.store, ca)]
        # The relay finds the store and its CA where the real one is described.
        cls.env_dir = tempfile.mkdtemp(prefix="kdpeer-relay-")
        with open(os.path.join(cls.env_dir, "swift.env"), "w") as f:
            f.write("KD_TEST_CA_FILE=%s\nKD_TEST_SWIFT_PORT=%d\n" % (os.path.join(ca, "ca.pem"), cls.store.port))
        cls.env = mock.patch.dict(os.environ, {"KD_TEST_ENV_DIR": cls.env_dir})
        cls.env.start()
        cls.relay = StoreRelay()
        cls.servers.append(_serve(cls.relay, ca))
        cls.tls = ssl.create_default_context(cafile=os.path.join(ca, "ca.pem"))

    @classmethod
    def tearDownClass(cls):
        for s in cls.servers:
            s.shutdown()
            s.server_close()
        cls.env.stop()
        shutil.rmtree(cls.env_dir, ignore_errors=True)

    def setUp(self):
        self.store.reset()
        self.relay.reset()

    def conn(self):
        return http.client.HTTPSConnection("localhost", self.relay.port, context=self.tls, timeout=10)

    def send(self, method, path, body=None, headers=None, **kwargs):
        c = self.conn()
        try:
            c.request(method, path, body=body, headers=headers or {}, **kwargs)
            r = c.getresponse()
            return r, r.read()
        finally:
            c.close()

    def seen_by_store(self):
        return self.store.recorder.entries(0, settle=3)["requests"]

    def test_uploads_reach_the_store_whole_with_the_host_they_were_signed_for(self):
        payload = os.urandom(300000)
        md5 = hashlib.md5(payload).hexdigest()
        r, data = self.send("PUT", "/echo?part=1", payload, {"Expect": "100-continue", "X-Amz-Date": "d"})
        self.assertEqual((r.status, data, r.getheader("X-Echo-Body-MD5")), (200, payload, md5))
        r, data = self.send("PUT", "/echo", iter([payload[:1000], payload[1000:]]), encode_chunked=True)
        self.assertEqual((r.status, data), (200, payload))
        fixed, chunked = self.seen_by_store()
        headers = {k.lower(): v for k, v in fixed["headers"]}
        self.assertEqual(fixed["target"], "/echo?part=1")
        self.assertEqual(headers["host"], "localhost:%d" % self.relay.port)
        self.assertEqual(headers["x-amz-date"], "d")
        self.assertNotIn("expect", headers)
        self.assertEqual((fixed["body_size"], fixed["body_md5"]), (300000, md5))
        self.assertEqual((chunked["body_size"], chunked["body_md5"]), (300000, md5))

    def test_a_script_refuses_uploads_while_the_rest_passes(self):
        self.relay.script.replace([{"method": "PUT", "responses": [{"status": 503, "times": -1}]}])
        r, _ = self.send("PUT", "/echo", b"refused")
        self.assertEqual(r.status, 503)
        c = self.conn()
        try:
            c.request("HEAD", "/echo")
            r = c.getresponse()
            r.read()
            self.assertEqual((r.status, r.getheader("X-Echo-Method")), (200, "HEAD"))
            c.request("GET", "/bytes/70000")
            r = c.getresponse()
            self.assertEqual((r.status, r.read()), (200, pattern_bytes(0, 70000)))
        finally:
            c.close()
        self.assertEqual([e["method"] for e in self.seen_by_store()], ["HEAD", "GET"])
        self.assertEqual(len({e["connection"] for e in self.relay.recorder.entries(0)["requests"]}), 2)

    def test_a_store_that_cannot_be_reached_gets_502(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            closed = s.getsockname()[1]
        self.relay.state_set("store_port", closed)
        # The upload the relay could not pass on is read all the same, so the
        # connection serves the next request.
        c = self.conn()
        try:
            for _ in range(2):
                c.request("PUT", "/echo", body=b"x" * 100000)
                r = c.getresponse()
                r.read()
                self.assertEqual(r.status, 502)
        finally:
            c.close()
        self.assertEqual(len({e["connection"] for e in self.relay.recorder.entries(0)["requests"]}), 1)


if __name__ == "__main__":
    unittest.main()
