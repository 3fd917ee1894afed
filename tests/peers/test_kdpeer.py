"""Checks of the stand-in framework: scripts, transfer faults, recording and
the control API, against a stand-in served in this process."""

import hashlib
import http.client
import json
import os
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import zlib

from kdpeer.body import pattern_bytes
from kdpeer.server import ControlServer, PeerServer
from kdpeer.tls import server_context
from scripted import Scripted

HERE = os.path.dirname(os.path.abspath(__file__))


def _ca_dir():
    base = os.environ.get("KD_TEST_ENV_DIR") or tempfile.mkdtemp(prefix="kdpeer-test-")
    ca = os.path.join(base, "ca")
    subprocess.run([os.path.join(HERE, "..", "env", "make-test-ca.sh"), ca], check=True)
    return ca


class StandInCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ca = _ca_dir()
        cls.peer = Scripted()
        cls.server = PeerServer(cls.peer, 0, server_context(cls.ca))
        cls.peer.port = cls.server.server_address[1]
        cls.control = ControlServer(cls.peer, 0, lambda: None)
        for s in (cls.server, cls.control):
            threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
        cls.tls = ssl.create_default_context(cafile=os.path.join(cls.ca, "ca.pem"))

    @classmethod
    def tearDownClass(cls):
        for s in (cls.server, cls.control):
            s.shutdown()
            s.server_close()

    def setUp(self):
        self.peer.reset()

    # helpers
    def conn(self, timeout=10):
        return http.client.HTTPSConnection("localhost", self.peer.port, context=self.tls, timeout=timeout)

    def get(self, path, method="GET", body=None, headers=None):
        c = self.conn()
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r, r.read()
        finally:
            c.close()

    def script(self, rules, expect=200):
        c = http.client.HTTPConnection("127.0.0.1", self.control.server_address[1], timeout=10)
        c.request("PUT", "/__control/script", body=json.dumps(rules))
        r = c.getresponse()
        text = r.read()
        c.close()
        self.assertEqual(r.status, expect, text)
        return json.loads(text)

    def recorded(self):
        return self.peer.recorder.entries(0, settle=3)["requests"]

    # scripts
    def test_sequence_with_counts_then_falls_through_to_the_route(self):
        self.script([{"path": "/bytes/3", "responses": [{"status": 503, "times": 2}, {"status": 201}]}])
        statuses = [self.get("/bytes/3")[0].status for _ in range(4)]
        self.assertEqual(statuses, [503, 503, 201, 200])
        self.assertEqual([e["rule"] for e in self.recorded()], [0, 0, 0, None])

    def test_repeat_starts_the_sequence_over(self):
        self.script([{"path": "/x", "repeat": True, "responses": [{"status": 500}, {"status": 200}]}])
        self.assertEqual([self.get("/x")[0].status for _ in range(4)], [500, 200, 500, 200])

    def test_matching_on_method_prefix_query_and_header(self):
        self.script([
            {"method": "PUT", "path_prefix": "/a/", "responses": [{"status": 401, "times": -1}]},
            {"query": {"v": "2"}, "responses": [{"status": 402, "times": -1}]},
            {"headers": {"X-Kind": "^spe"}, "responses": [{"status": 403, "times": -1}]},
        ])
        cases = [("PUT", "/a/b", {}, 401), ("GET", "/a/b", {}, 404), ("GET", "/q?v=2", {}, 402),
                 ("GET", "/q?v=3", {}, 404), ("GET", "/h", {"X-Kind": "special"}, 403)]
        for method, path, headers, status in cases:
            with self.subTest(method=method, path=path):
                self.assertEqual(self.get(path, method, b"" if method == "PUT" else None, headers)[0].status, status)

    def test_bad_scripts_are_refused(self):
        self.script([{"responses": [{"stauts": 200}]}], expect=400)
        self.script([{"path": "/x", "responses": []}], expect=400)
        self.script([{"responses": [{"times": 0}]}], expect=400)

    # transfers
    def test_generated_chunked_and_close_delimited_bodies(self):
        self.script([
            {"path": "/c", "responses": [{"body_size": 70000, "chunked": True, "chunk_size": 999}]},
            {"path": "/e", "responses": [{"body": "until close", "content_length": None}]},
        ])
        r, data = self.get("/c")
        self.assertEqual(r.getheader("Transfer-Encoding"), "chunked")
        self.assertEqual(data, pattern_bytes(0, 70000))
        r, data = self.get("/e")
        self.assertIsNone(r.getheader("Content-Length"))
        self.assertEqual(data, b"until close")
        self.assertEqual(self.recorded()[0]["response_md5"], hashlib.md5(pattern_bytes(0, 70000)).hexdigest())

    def test_slow_body_takes_its_time(self):
        self.script([{"path": "/s", "responses": [{"body_size": 5000, "chunk_size": 1000, "chunk_delay": 0.1}]}])
        t0 = time.monotonic()
        self.assertEqual(len(self.get("/s")[1]), 5000)
        self.assertGreaterEqual(time.monotonic() - t0, 0.4)

    def test_cuts_and_corruption(self):
        self.script([
            {"path": "/reset", "responses": [{"body_size": 50000, "reset_after": 1000}]},
            {"path": "/close", "responses": [{"body_size": 50000, "close_after": 1000}]},
            {"path": "/flip", "responses": [{"body_size": 3000, "flip_byte": 2000}]},
            {"path": "/raw", "responses": [{"raw": "not http\r\n\r\n"}]},
            {"path": "/drop", "responses": [{"action": "reset"}]},
        ])
        for path, error in (("/reset", (ConnectionError, http.client.IncompleteRead, ssl.SSLError)),
                            ("/close", (http.client.IncompleteRead,)),
                            ("/raw", (http.client.BadStatusLine,)),
                            ("/drop", (ConnectionError, http.client.RemoteDisconnected, ssl.SSLError))):
            with self.subTest(path=path), self.assertRaises(error):
                self.get(path)
        data = self.get("/flip")[1]
        diff = [i for i in range(3000) if data[i] != pattern_bytes(0, 3000)[i]]
        self.assertEqual(diff, [2000])
        outcomes = {e["path"]: (e["outcome"], e["response_bytes"]) for e in self.recorded()}
        self.assertEqual(outcomes["/reset"], ("reset", 1000))
        self.assertEqual(outcomes["/close"], ("closed", 1000))
        self.assertEqual(outcomes["/drop"][0], "reset")

    def test_stall_holds_the_body(self):
        self.script([{"path": "/st", "responses": [{"body_size": 100, "stall_after": 10, "stall": 5}]}])
        c = self.conn(timeout=0.5)
        c.request("GET", "/st")
        r = c.getresponse()
        try:
            with self.assertRaises(socket.timeout):
                r.read()
        finally:
            c.close()

    def test_redirect_expands_the_base_url(self):
        self.script([{"path": "/r", "responses": [{"redirect": "{base}/echo"}]}])
        r, _ = self.get("/r")
        self.assertEqual(r.status, 302)
        self.assertEqual(r.getheader("Location"), "https://localhost:%d/echo" % self.peer.port)

    def test_pass_keeps_the_route_answer_and_adds_headers(self):
        self.script([{"path": "/bytes/5", "responses": [{"pass": True, "headers": {"ETag": "\"x\""}}]}])
        r, data = self.get("/bytes/5")
        self.assertEqual((r.status, data, r.getheader("ETag")), (200, pattern_bytes(0, 5), '"x"'))

    # recording
    def test_uploads_plain_chunked_and_deflated_are_recorded(self):
        payload = os.urandom(200000)
        packed = zlib.compress(payload)
        self.get("/echo", "PUT", payload)
        c = self.conn()
        c.request("PUT", "/echo", body=iter([payload[:1000], payload[1000:]]), encode_chunked=True)
        self.assertEqual(c.getresponse().read(), payload)
        c.close()
        self.get("/echo", "POST", packed, {"Content-Encoding": "deflate"})
        plain, chunked, deflated = self.recorded()
        md5 = hashlib.md5(payload).hexdigest()
        self.assertEqual((plain["body_size"], plain["body_md5"]), (200000, md5))
        self.assertEqual((chunked["body_size"], chunked["body_md5"]), (200000, md5))
        self.assertEqual(deflated["body_size"], len(packed))
        self.assertEqual((deflated["decoded_body_size"], deflated["decoded_body_md5"]), (200000, md5))

    def test_upload_cut_by_the_stand_in_is_recorded_incomplete(self):
        self.script([{"path": "/up", "responses": [{"reset_after_request_bytes": 1000}]}])
        with self.assertRaises((ConnectionError, ssl.SSLError, http.client.HTTPException)):
            self.get("/up", "PUT", b"x" * 5_000_000)
        entry = self.recorded()[0]
        self.assertEqual((entry["outcome"], entry["body_complete"], entry["body_size"]), ("reset", False, 1000))

    def test_slow_receiver_holds_the_upload_back(self):
        self.script([{"path": "/echo", "responses": [
            {"pass": True, "read_chunk_size": 20000, "read_chunk_delay": 0.1}]}])
        t0 = time.monotonic()
        r, data = self.get("/echo", "PUT", b"u" * 100000)
        self.assertEqual((r.status, len(data)), (200, 100000))
        self.assertGreaterEqual(time.monotonic() - t0, 0.5)

    def test_keep_alive_requests_share_a_connection(self):
        c = self.conn()
        for _ in range(3):
            c.request("GET", "/bytes/10")
            c.getresponse().read()
        c.close()
        self.assertEqual(len({e["connection"] for e in self.recorded()}), 1)

    def test_failed_handshake_is_counted(self):
        bad = ssl.create_default_context()  # the system store does not hold the test CA
        c = http.client.HTTPSConnection("localhost", self.peer.port, context=bad, timeout=5)
        try:
            with self.assertRaises(ssl.SSLError):
                c.request("GET", "/")
        finally:
            c.close()
        self.assertEqual(self.peer.recorder.stats_json(settle=5)["tls_failures"], 1)
        self.assertEqual(self.recorded(), [])


if __name__ == "__main__":
    unittest.main()
