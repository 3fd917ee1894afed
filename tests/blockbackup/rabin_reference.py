#!/usr/bin/env python3
"""Independent model of the content-defined blocking, written from the rules
alone (no code shared with the C++ side): GF(2) tables, the sliding window and
the cut rules. Prints the length of every block of a file, one per line.

    rabin_reference.py MINIMUM DIVISOR MAXIMUM FILE
    rabin_reference.py --known-answers
"""
import sys

MASK = (1 << 64) - 1
POLY = 0xBFE6B8A5BF378D83
WINDOW = 128
BUFFER = 1500000
BREAK_MODULUS = 1024 // 2


def highest_set_bit(v):
    return v.bit_length()


def poly_multiply(x, y):
    high, low = 0, (y if x & 1 else 0)
    for i in range(1, 64):
        if x >> i & 1:
            high ^= y >> (64 - i)
            low ^= (y << i) & MASK
    return high, low


def poly_mod(high, low, d):
    assert d
    k = highest_set_bit(d) - 1
    d = (d << (63 - k)) & MASK
    if high:
        if high >> 63 & 1:
            high ^= d
        for i in range(62, -1, -1):
            if high >> i & 1:
                high ^= d >> (63 - i)
                low ^= (d << (i + 1)) & MASK
    for i in range(63, k - 1, -1):
        if low >> i & 1:
            low ^= d >> (63 - i)
    return low


def poly_multiply_mod(x, y, d):
    return poly_mod(*poly_multiply(x, y), d)


class Tables:
    def __init__(self, poly=POLY):
        xshift = highest_set_bit(poly) - 1
        self.shift = xshift - 8
        self.t1 = poly_mod(0, 1 << xshift, poly)
        self.T = [poly_multiply_mod(j, self.t1, poly) | ((j << xshift) & MASK) for j in range(256)]
        sizeshift = 1
        for _ in range(WINDOW - 1):
            sizeshift = self.append(sizeshift, 0)
        self.sizeshift = sizeshift
        self.U = [poly_multiply_mod(i, sizeshift, poly) for i in range(256)]

    def append(self, p, m):
        return (((p << 8) & MASK) | m) ^ self.T[p >> self.shift]


class Window:
    def __init__(self, tables):
        self.t = tables
        self.pos = -1
        self.clear()

    def clear(self):
        self.fp = 0
        self.buf = bytearray(WINDOW)

    def slide(self, m):
        self.pos += 1
        if self.pos == WINDOW:
            self.pos = 0
        out = self.buf[self.pos]
        self.buf[self.pos] = m
        self.fp = self.t.append(self.fp ^ self.t.U[out], m)
        return self.fp


def cut_lengths(data, minimum, divisor, maximum, tables):
    """Block lengths of one stream fed at once, then finalized until empty."""
    maximum = min(maximum, BUFFER)
    win = Window(tables)
    T, U, shift = tables.T, tables.U, tables.shift
    blocks = []
    buf = bytearray()  # bytes of the block being formed
    brk = 0            # backup-break position
    pending = False    # bytes after a backup-break cut wait at the end of the last block
    at, n = 0, len(data)

    def finalize():
        nonlocal buf, brk, pending
        if pending:
            buf = buf[brk:]
            brk = 0
            pending = False
        if len(buf) == maximum and brk:
            blocks.append(brk)
            pending = True
        else:
            blocks.append(len(buf))
            buf = bytearray()
            brk = 0
        win.clear()
        return blocks[-1]

    while True:
        # AddData over what is left of the stream
        if pending:
            buf = buf[brk:]
            brk = 0
            pending = False
        plain = minimum - WINDOW - len(buf)
        if plain > 0:
            take = min(plain, n - at)
            buf += data[at:at + take]
            at += take
        boundary = False
        fp, pos, wbuf = win.fp, win.pos, win.buf
        while at < n:
            if len(buf) == maximum:
                boundary = True
                break
            m = data[at]
            pos += 1
            if pos == WINDOW:
                pos = 0
            out = wbuf[pos]
            wbuf[pos] = m
            p = fp ^ U[out]
            fp = (((p << 8) & MASK) | m) ^ T[p >> shift]
            buf.append(m)
            at += 1
            if fp % divisor == 4 and len(buf) >= minimum:
                boundary = True
                break
            if fp % BREAK_MODULUS == 4 and len(buf) >= minimum:
                brk = len(buf)
        win.fp, win.pos = fp, pos
        if boundary:
            finalize()
            continue
        # end of the stream
        while finalize():
            pass
        blocks.pop()
        return blocks


def known_answers():
    t = Tables()
    w = Window(t)
    for ch in b"abc":
        w.slide(ch)
    abc = w.fp
    w.clear()
    for b in range(200):
        w.slide(b)
    all200 = w.fp
    w.clear()
    for b in range(72, 200):
        w.slide(b)
    tail = w.fp
    for name, value in (("T1", t.t1), ("T[1]", t.T[1]), ("T[2]", t.T[2]), ("T[255]", t.T[255]),
                        ("sizeshift", t.sizeshift), ("U[1]", t.U[1]), ("U[255]", t.U[255]),
                        ("abc", abc), ("0..199", all200), ("72..199", tail)):
        print("%s 0x%016x" % (name, value))


def main(argv):
    if argv[1:] == ["--known-answers"]:
        known_answers()
        return 0
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    minimum, divisor, maximum = (int(a) for a in argv[1:4])
    with open(argv[4], "rb") as f:
        data = f.read()
    for length in cut_lengths(data, minimum, divisor, maximum, Tables()):
        print(length)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
