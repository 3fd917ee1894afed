"""Request bodies (read with digests, limits and content decoding) and
generated response bodies."""

import hashlib
import time
import zlib

CHUNK = 64 * 1024

# One period of the generated body: bytes 0..255 repeated. Easy to
# recompute on the client side for digests.
_PATTERN = bytes(range(256)) * (CHUNK // 256)


def pattern_bytes(offset, length):
    """Bytes [offset, offset+length) of the generated body."""
    out = bytearray()
    while length > 0:
        start = offset % len(_PATTERN)
        piece = _PATTERN[start:start + length]
        out += piece
        offset += len(piece)
        length -= len(piece)
    return bytes(out)


def pattern_chunks(size):
    """The generated body of `size` bytes, in CHUNK pieces."""
    sent = 0
    while sent < size:
        n = min(CHUNK, size - sent)
        yield pattern_bytes(sent, n)
        sent += n


class BodyTooLong(Exception):
    pass


class _Decoder:
    """Incremental content decoding of deflate and gzip. "deflate" is meant
    to be zlib-wrapped, but some senders send a raw stream: the first two
    bytes tell which."""

    def __init__(self, encoding):
        self.encoding = encoding
        self._obj = None
        self._head = b""
        self.failed = False

    def feed(self, data):
        if self.failed or not data:
            return b""
        if self._obj is None:
            self._head += data
            if len(self._head) < 2:
                return b""
            data, self._head = self._head, b""
            self._obj = zlib.decompressobj(self._wbits(data))
        try:
            return self._obj.decompress(data)
        except zlib.error:
            self.failed = True
            return b""

    def _wbits(self, head):
        if self.encoding != "deflate":
            return 31
        zlib_header = (head[0] & 0x0F) == 8 and ((head[0] << 8) | head[1]) % 31 == 0
        return 15 if zlib_header else -15

    def flush(self):
        if self.failed:
            return b""
        if self._obj is None:
            self.failed = bool(self._head)
            return b""
        try:
            out = self._obj.flush()
        except zlib.error:
            self.failed = True
            return b""
        if not self._obj.eof:
            self.failed = True
        return out


class BodySink:
    """Collects a request body: size and MD5 of everything, the first
    `keep` bytes, and the same for the decoded form when the body carries a
    Content-Encoding of deflate or gzip."""

    def __init__(self, keep, encoding=None):
        self.keep = keep
        self.size = 0
        self._md5 = hashlib.md5()
        self.kept = bytearray()
        enc = (encoding or "").strip().lower()
        self._decoder = _Decoder(enc) if enc in ("deflate", "gzip", "x-gzip") else None
        self.decoded_size = 0
        self._decoded_md5 = hashlib.md5()
        self.decoded_kept = bytearray()

    def add(self, data):
        self.size += len(data)
        self._md5.update(data)
        if len(self.kept) < self.keep:
            self.kept += data[:self.keep - len(self.kept)]
        if self._decoder:
            self._add_decoded(self._decoder.feed(data))

    def finish(self):
        if self._decoder:
            self._add_decoded(self._decoder.flush())

    def _add_decoded(self, data):
        self.decoded_size += len(data)
        self._decoded_md5.update(data)
        if len(self.decoded_kept) < self.keep:
            self.decoded_kept += data[:self.keep - len(self.decoded_kept)]

    @property
    def md5(self):
        return self._md5.hexdigest()

    @property
    def decoded(self):
        return self._decoder is not None

    @property
    def decode_failed(self):
        return self._decoder is not None and self._decoder.failed

    @property
    def decoded_md5(self):
        return self._decoded_md5.hexdigest()


class ForwardingSink:
    """A BodySink that also hands every piece on as it arrives."""

    def __init__(self, sink, forward):
        self._sink = sink
        self._forward = forward

    def add(self, data):
        self._sink.add(data)
        self._forward(data)

    def finish(self):
        self._sink.finish()


class ThrottledReader:
    """Reads at most `chunk` bytes per call and pauses `delay` seconds before
    each, so a client's upload meets a slow receiver."""

    def __init__(self, rfile, chunk, delay):
        self._rfile = rfile
        self._chunk = max(1, chunk)
        self._delay = delay

    def read(self, n):
        time.sleep(self._delay)
        return self._rfile.read(min(n, self._chunk))

    def readline(self, limit):
        return self._rfile.readline(limit)


def read_fixed(rfile, length, sink, limit=None):
    """Reads exactly `length` bytes into sink (stopping early at `limit`
    bytes when given). Returns the number read; short on EOF."""
    want = length if limit is None else min(length, limit)
    got = 0
    while got < want:
        data = rfile.read(min(CHUNK, want - got))
        if not data:
            break
        sink.add(data)
        got += len(data)
    return got


def read_chunked(rfile, sink, limit=None):
    """Reads a chunked body into sink, trailers included. Returns False when
    the stream ended early or `limit` body bytes were reached first."""
    total = 0
    while True:
        line = rfile.readline(1024)
        if not line.endswith(b"\n"):
            return False
        try:
            n = int(line.split(b";", 1)[0].strip(), 16)
        except ValueError:
            return False
        if n == 0:
            while True:
                trailer = rfile.readline(8192)
                if trailer in (b"\r\n", b"\n", b""):
                    return trailer != b""
        if limit is not None and total + n > limit:
            read_fixed(rfile, limit - total, sink)
            return False
        if read_fixed(rfile, n, sink) < n:
            return False
        total += n
        if rfile.readline(16) not in (b"\r\n", b"\n"):
            return False
