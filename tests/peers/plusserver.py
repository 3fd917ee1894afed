#!/usr/bin/python3
"""Stand-in of a plus server: it performs what it is asked against the local
object store by replaying the storage requests it is handed (the object
addresses and the signed or token headers in the request bodies), so a delta
update, a resumed upload, a copy or a chunk repack really changes what the
store holds. The server never sees storage credentials.

  POST /kelvortools/startupdate        body "URL\\r\\nheaders": GET the object,
                                       answer its block table
  PUT  /kelvortools/updatefile         records (headers, literals, block runs):
                                       rebuild the object and PUT it; 304 when
                                       it already holds that content
  POST /kelvortools/startresume        body "key\\nsize": what is held of it
  PUT  /kelvortools/resumeupload2      prefix block + the rest of the file
  POST /kelvortools/clearresumeupload  body "key": drop what is held
  POST /kelvortools/copy               "src\\r\\nhdrs\\r\\ndst\\r\\nhdrs\\r\\n":
                                       GET + PUT, answering progress characters
                                       ("." per step, "X" when it failed)
  GET  /kelvortools/gcstart            &backupguid=: a session id
  POST /kelvortools/gcdownload         <download>: GET the chunk and follow its
                                       sort map ("offset\tlength\tnewchunk\n"
                                       lines): each run to the end of the
                                       named new chunk (400 for a bad line or a
                                       run past the chunk's end)
  POST /kelvortools/gcupload           <upload>: PUT the new chunk <chunkid>
                                       (409 when no run went into it)
  GET  /kelvortools/gccomplete         end the session
Every request needs the query values loginticket, bucketid and machinekey
(403 without a ticket).

Storage addresses: a path ("/bucket/key") goes to `storage_host`; a URL
names its host ("http://b.s3.localhost:P/key", "https://localhost:P/v1/...").
Whatever the host, the connection goes to 127.0.0.1 at its port, over TLS
checked against `ca_file` and the host name.

State (POST /__control/state):
  storage_host  host:port of the object store's S3 API (path style)
  ca_file       CA file of the object store's certificate
  block_size, hash_size, hash_seed   the block table's parameters
  crypttype, cryptsalt               reported in the answers
Control endpoints of its own:
  POST /__control/resume   {"bucketid", "key", "size", "data_base64",
                            "crypttype"?, "cryptsalt"?}: a partial upload held
  GET  /__control/resume   the partial uploads held (key, size, offset)
  GET  /__control/log      what the server did, one entry per operation
"""

import base64
import hashlib
import http.client
import socket
import ssl
import struct
import threading
import urllib.parse
import uuid
import xml.etree.ElementTree as ET

from kdpeer import Peer, Response, control_route, json_response, route, run

HOLD_LIMIT = 64 * 1024 * 1024


class _LoopbackHTTPS(http.client.HTTPSConnection):
    """Connects to 127.0.0.1 whatever the host name, and checks the
    certificate against that name."""

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), self.timeout)
        self.sock = self._context.wrap_socket(sock, server_hostname=self.host)


class StorageError(Exception):
    def __init__(self, status, text):
        super().__init__(text)
        self.status = status


def header_lines(text):
    """(name, value) of each "Name: value" line (CR LF or LF ends a line)."""
    out = []
    for line in text.replace("\r\n", "\n").split("\n"):
        if not line:
            continue
        name, sep, value = line.partition(":")
        if not sep:
            raise StorageError(400, "bad header line %r" % line)
        out.append((name.strip(), value.strip()))
    return out


def weak_checksum(block):
    """The delta update's weak checksum: signed bytes, 32-bit sums."""
    s1 = 0
    s2 = 0
    for b in block:
        s1 = (s1 + (b - 256 if b >= 128 else b)) & 0xFFFFFFFF
        s2 = (s2 + s1) & 0xFFFFFFFF
    return ((s2 << 16) + (s1 & 0xFFFF)) & 0xFFFFFFFF


class PlusServer(Peer):
    name = "plusserver"
    defaults = {"storage_host": "", "ca_file": "", "block_size": 65536, "hash_size": 16,
                "hash_seed": 305419896, "crypttype": "", "cryptsalt": ""}

    def __init__(self, state=None):
        super().__init__(state)
        self._lock = threading.Lock()
        self._updates = {}   # updatekey -> (url, stored bytes, block size)
        self._resumes = {}   # (bucketid, key) -> {"size", "data", "crypttype", "cryptsalt"}
        self._sessions = {}  # session id -> {"guid", "chunk"}
        self._log = []

    def on_reset(self):
        with self._lock:
            self._updates.clear()
            self._resumes.clear()
            self._sessions.clear()
            self._log.clear()

    def _note(self, **entry):
        with self._lock:
            self._log.append(entry)

    # -- the object store ------------------------------------------------

    def _connection(self, url):
        if url.startswith("/"):
            host = self.state_get("storage_host")
            target = url
        else:
            split = urllib.parse.urlsplit(url)
            if split.scheme not in ("http", "https") or not split.netloc:
                raise StorageError(400, "bad storage URL %r" % url)
            host = split.netloc
            target = split.path + ("?" + split.query if split.query else "")
        name, _, port = host.rpartition(":")
        if not name or not port.isdigit():
            raise StorageError(400, "storage host without port: %r" % host)
        ctx = ssl.create_default_context(cafile=self.state_get("ca_file") or None)
        return _LoopbackHTTPS(name, int(port), context=ctx, timeout=60), host, target

    def storage(self, method, url, headers_text, body=None):
        """One storage request exactly as prepared by the client: returns
        (status, headers as a list, body)."""
        conn, host, target = self._connection(url)
        try:
            conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
            conn.putheader("Host", host)
            for name, value in header_lines(headers_text):
                conn.putheader(name, value)
            if body is not None or method in ("PUT", "POST"):
                conn.putheader("Content-Length", str(len(body or b"")))
            conn.endheaders(body or None)
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, resp.getheaders(), data
        except (OSError, http.client.HTTPException) as e:
            raise StorageError(502, "storage request failed: %s" % e)
        finally:
            conn.close()

    @staticmethod
    def _etag(headers):
        for k, v in headers:
            if k.lower() == "etag":
                return v
        return None

    def _store(self, url, headers_text, data):
        """PUT data; the answer passes the store's status and ETag on."""
        status, headers, body = self.storage("PUT", url, headers_text, data)
        etag = self._etag(headers)
        return Response(status, b"" if 200 <= status < 300 else body,
                        headers=[("ETag", etag)] if etag else None)

    # -- common checks -----------------------------------------------------

    @staticmethod
    def _identity(req):
        if not req.arg("loginticket"):
            return Response(403, "no login ticket\n", content_type="text/plain")
        if req.arg("bucketid") is None or req.arg("machinekey") is None:
            return Response(400, "bucketid and machinekey are needed\n", content_type="text/plain")
        return None

    def _guarded(self, req, work):
        refused = self._identity(req)
        if refused:
            return refused
        try:
            return work()
        except StorageError as e:
            return Response(e.status, str(e) + "\n", content_type="text/plain")
        except (ValueError, IndexError, UnicodeDecodeError, ET.ParseError, struct.error) as e:
            return Response(400, "bad request: %s\n" % e, content_type="text/plain")

    # -- delta update ------------------------------------------------------

    @route("POST", "/kelvortools/startupdate")
    def start_update(self, req):
        return self._guarded(req, lambda: self._start_update(req))

    def _start_update(self, req):
        url, _, headers = req.body.decode("utf-8").partition("\r\n")
        status, _, data = self.storage("GET", url, headers)
        if status in (403, 404):
            self._note(op="startupdate", url=url, refused=status)
            return Response(403, "object not available\n", content_type="text/plain")
        if status != 200:
            raise StorageError(502, "storage answered %d" % status)
        bs = int(self.state_get("block_size"))
        hs = int(self.state_get("hash_size"))
        seed = int(self.state_get("hash_seed"))
        key = uuid.uuid4().hex
        with self._lock:
            self._updates[key] = (url, data, bs)
        records = bytearray()
        seed_bytes = struct.pack(">I", seed)
        blocks = (len(data) + bs - 1) // bs
        for i in range(blocks):
            block = data[i * bs:(i + 1) * bs]
            records += struct.pack(">I", weak_checksum(block))
            records += hashlib.md5(seed_bytes + block).digest()[:hs]
        xml = ("<updateinfo><crypttype>%s</crypttype><cryptsalt>%s</cryptsalt><filesize>%d</filesize>"
               "<blocksize>%d</blocksize><numblocks>%d</numblocks><hashsize>%d</hashsize>"
               "<hashseed>%d</hashseed><updatekey>%s</updatekey></updateinfo>"
               % (self.state_get("crypttype"), self.state_get("cryptsalt"), len(data), bs, blocks, hs,
                  seed, key)).encode("utf-8")
        self._note(op="startupdate", url=url, size=len(data), blocks=blocks)
        return Response(200, struct.pack(">I", 4 + len(xml)) + xml + bytes(records),
                        content_type="application/octet-stream")

    @route("PUT", "/kelvortools/updatefile")
    def update_file(self, req):
        return self._guarded(req, lambda: self._update_file(req))

    def _update_file(self, req):
        stream = req.decoded_body
        if not stream or stream[0] != 2:
            raise ValueError("the headers record must come first")
        pos = 0
        text = None
        out = bytearray()
        literal = 0
        matched = 0
        old = None
        while pos < len(stream):
            kind = stream[pos]
            if kind == 1:
                first, last = struct.unpack_from(">II", stream, pos + 1)
                pos += 9
                if old is None:
                    raise ValueError("block reference before the headers")
                _, data, bs = old
                if first > last or last * bs >= len(data):
                    raise ValueError("blocks %d-%d are not in the stored object" % (first, last))
                out += data[first * bs:(last + 1) * bs]
                matched += last - first + 1
                continue
            if kind not in (0, 2):
                raise ValueError("unknown record type %d" % kind)
            (n,) = struct.unpack_from(">I", stream, pos + 1)
            payload = stream[pos + 5:pos + 5 + n]
            if len(payload) != n:
                raise ValueError("record runs past the body")
            pos += 5 + n
            if kind == 0:
                out += payload
                literal += n
            elif text is not None:
                raise ValueError("a second headers record")
            else:
                text = payload.decode("utf-8")
                key, size, rest = text.split("\n", 2)
                url, _, headers = rest.partition("\n")
                with self._lock:
                    old = self._updates.get(key)
                if old is None:
                    return Response(400, "unknown update key\n", content_type="text/plain")
        size = int(size)
        if len(out) != size:
            raise ValueError("rebuilt %d bytes, announced %d" % (len(out), size))
        self._note(op="updatefile", url=url, size=size, literal=literal, matched_blocks=matched,
                   body_bytes=len(stream))
        # Unchanged content is never stored, whatever object it was meant for:
        # the client keeps pointing at the old one.
        if bytes(out) == old[1]:
            return Response(304)
        with self._lock:
            self._updates.pop(key, None)
        return self._store(url, headers, bytes(out))

    # -- resumed uploads ---------------------------------------------------

    @route("POST", "/kelvortools/startresume")
    def start_resume(self, req):
        return self._guarded(req, lambda: self._start_resume(req))

    def _start_resume(self, req):
        key, _, size = req.body.decode("utf-8").partition("\n")
        with self._lock:
            held = self._resumes.get((req.arg("bucketid"), key))
        if held is None or held["size"] != int(size):
            self._note(op="startresume", key=key, offset=0)
            return Response(200, "<resumeinfo><resumeoffset>0</resumeoffset></resumeinfo>",
                            content_type="text/xml")
        data = held["data"]
        self._note(op="startresume", key=key, offset=len(data))
        return Response(200, "<resumeinfo><crypttype>%s</crypttype><cryptsalt>%s</cryptsalt>"
                        "<resumeoffset>%d</resumeoffset><currenthash>%s</currenthash></resumeinfo>"
                        % (held["crypttype"], held["cryptsalt"], len(data), hashlib.md5(data).hexdigest()),
                        content_type="text/xml")

    @route("PUT", "/kelvortools/resumeupload2")
    def resume_upload(self, req):
        return self._guarded(req, lambda: self._resume_upload(req))

    def _resume_upload(self, req):
        body = req.decoded_body
        (length,) = struct.unpack_from(">I", body, 0)
        if length < 4 or length > len(body):
            raise ValueError("bad prefix length %d" % length)
        offset, size, key, url, headers = body[4:length].decode("utf-8").split("\n", 4)
        offset, size = int(offset), int(size)
        with self._lock:
            held = self._resumes.get((req.arg("bucketid"), key))
        # Offset 0 is a whole upload through the resume route: nothing was
        # held, or the client could not reuse it (its key no longer matches).
        start = held["data"] if held is not None and offset > 0 else b""
        if len(start) != offset:
            return Response(409, "no partial upload at offset %d\n" % offset, content_type="text/plain")
        data = start + body[length:]
        self._note(op="resumeupload", key=key, url=url, offset=offset, sent=len(body) - length)
        if len(data) != size:
            raise ValueError("joined %d bytes, announced %d" % (len(data), size))
        resp = self._store(url, headers, data)
        if 200 <= resp.status < 300:
            with self._lock:
                self._resumes.pop((req.arg("bucketid"), key), None)
        return resp

    @route("POST", "/kelvortools/clearresumeupload")
    def clear_resume(self, req):
        def work():
            key = req.body.decode("utf-8")
            with self._lock:
                self._resumes.pop((req.arg("bucketid"), key), None)
            self._note(op="clearresume", key=key)
            return Response(200)
        return self._guarded(req, work)

    @control_route("POST", "/resume")
    def hold_resume(self, req):
        spec = req.json()
        data = base64.b64decode(spec["data_base64"])
        if len(data) > HOLD_LIMIT:
            raise ValueError("too much to hold")
        with self._lock:
            self._resumes[(str(spec["bucketid"]), spec["key"])] = {
                "size": int(spec["size"]), "data": data, "crypttype": spec.get("crypttype", ""),
                "cryptsalt": spec.get("cryptsalt", "")}
        return json_response({"ok": True})

    @control_route("GET", "/resume")
    def list_resumes(self, req):
        with self._lock:
            held = [{"bucketid": b, "key": k, "size": v["size"], "offset": len(v["data"])}
                    for (b, k), v in self._resumes.items()]
        return json_response({"resumes": held})

    @control_route("GET", "/log")
    def log(self, req):
        with self._lock:
            return json_response({"log": list(self._log)})

    # -- server-side copy ----------------------------------------------------

    @route("POST", "/kelvortools/copy")
    def copy(self, req):
        refused = self._identity(req)
        if refused:
            return refused
        parts = req.body.decode("utf-8").split("\r\n\r\n")
        if len(parts) != 3 or parts[2]:
            return Response(400, "bad copy request\n", content_type="text/plain")
        src_url, _, src_headers = parts[0].partition("\r\n")
        dst_url, _, dst_headers = parts[1].partition("\r\n")

        def progress():
            try:
                status, _, data = self.storage("GET", src_url, src_headers)
                yield b"."
                if status != 200:
                    raise StorageError(status, "source answered %d" % status)
                status, _, _ = self.storage("PUT", dst_url, dst_headers, data)
                if not 200 <= status < 300:
                    raise StorageError(status, "destination answered %d" % status)
                self._note(op="copy", source=src_url, destination=dst_url, size=len(data))
                yield b"."
            except StorageError as e:
                self._note(op="copy", source=src_url, destination=dst_url, failed=str(e))
                yield b"X"

        return Response(200, progress(), content_type="text/plain", length=None)

    # -- backup-vault garbage collection -----------------------------------

    def _session(self, req):
        with self._lock:
            session = self._sessions.get(req.arg("sessionid"))
        if session is None:
            raise StorageError(404, "no such session")
        return session

    @staticmethod
    def _xml_request(req, root):
        doc = ET.fromstring(req.body.decode("utf-8"))
        if doc.tag != root:
            raise ValueError("root %s expected" % root)
        return doc

    @route("GET", "/kelvortools/gcstart")
    def gc_start(self, req):
        def work():
            guid = req.arg("backupguid")
            if not guid:
                raise ValueError("no backupguid")
            session = uuid.uuid4().hex
            with self._lock:
                self._sessions[session] = {"guid": guid, "chunks": {}}
            self._note(op="gcstart", guid=guid, session=session)
            return Response(200, "<gcstart><sessionid>%s</sessionid></gcstart>" % session,
                            content_type="text/xml")
        return self._guarded(req, work)

    @staticmethod
    def _sort_map(text, size):
        """The runs of a sort map as (offset, length, new chunk id)."""
        runs = []
        for line in (text or "").split("\n"):
            if not line:
                continue
            fields = line.split("\t")
            if len(fields) != 3 or not all(f.isdigit() for f in fields):
                raise ValueError("bad sort map line %r" % line)
            offset, length, chunk = (int(f) for f in fields)
            if length == 0 or offset + length > size:
                raise ValueError("run %d+%d past the chunk's %d bytes" % (offset, length, size))
            runs.append((offset, length, chunk))
        return runs

    @route("POST", "/kelvortools/gcdownload")
    def gc_download(self, req):
        def work():
            session = self._session(req)
            doc = self._xml_request(req, "download")
            url = doc.findtext("path") or ""
            status, _, data = self.storage("GET", url, doc.findtext("headers") or "")
            if status != 200:
                raise StorageError(status if status >= 400 else 502, "chunk download answered %d" % status)
            instructions = doc.findtext("instructions")
            runs = self._sort_map(instructions, len(data))
            with self._lock:
                for offset, length, chunk in runs:
                    session["chunks"].setdefault(chunk, bytearray()).extend(data[offset:offset + length])
            self._note(op="gcdownload", url=url, size=len(data), instructions=instructions)
            return Response(200)
        return self._guarded(req, work)

    @route("POST", "/kelvortools/gcupload")
    def gc_upload(self, req):
        def work():
            session = self._session(req)
            doc = self._xml_request(req, "upload")
            chunk = int(doc.findtext("chunkid") or "-1")
            with self._lock:
                body = session["chunks"].pop(chunk, None)
            if body is None:
                return Response(409, "no chunk %d filled\n" % chunk, content_type="text/plain")
            url = doc.findtext("path") or ""
            resp = self._store(url, doc.findtext("headers") or "", bytes(body))
            self._note(op="gcupload", url=url, chunkid=str(chunk), size=len(body), status=resp.status)
            return resp
        return self._guarded(req, work)

    @route("GET", "/kelvortools/gccomplete")
    def gc_complete(self, req):
        def work():
            with self._lock:
                self._sessions.pop(req.arg("sessionid"), None)
            self._note(op="gccomplete", session=req.arg("sessionid"))
            return Response(200)
        return self._guarded(req, work)


if __name__ == "__main__":
    run(PlusServer)
