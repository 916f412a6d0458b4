#!/usr/bin/env python3
"""BSD-Compress (RFC 1977) written from the RFC alone, as the peer that the
kernel's compressor and decompressor are checked against.

Reads a trace on standard input, one record a line:
  run BITS                       a fresh compressor and decompressor pair
  pkt PROTO HEXDATA MAXOLEN OLEN HEXOUT|-
                                 the kernel compressed a packet of protocol
                                 PROTO (data HEXDATA, limit MAXOLEN) and
                                 returned OLEN with the packet HEXOUT (or none)
It compresses each packet itself, compares length and bytes, and decodes its
own output (or feeds the packet in uncompressed) to check the round trip.
Prints "ok N" and exits 0, or names the first difference and exits 1.
"""
import sys

CLEAR = 256
CHECK_GAP = 10000
RATIO_MAX = 0x7fffff


class Dictionary:
    """The shared LZW state of one end; both ends run the same rules."""

    def __init__(self, bits):
        self.maxmaxcode = (1 << bits) - 1
        self.seq = 0
        self.clear()

    def clear(self):
        self.codes = {}  # (prefix, byte) -> code
        self.strings = {c: bytes([c]) for c in range(256)}
        self.max_ent = 256
        self.n_bits = 9
        self.ratio = 0
        self.in_count = 0
        self.bytes_out = 0
        self.checkpoint = CHECK_GAP

    def check(self):
        """True when the dictionary was cleared because the ratio fell."""
        if self.in_count < self.checkpoint:
            return False
        if self.in_count >= RATIO_MAX or self.bytes_out >= RATIO_MAX:
            self.in_count -= self.in_count // 4
            self.bytes_out -= self.bytes_out // 4
        self.checkpoint = self.in_count + CHECK_GAP
        if self.max_ent >= self.maxmaxcode:
            r = (self.in_count << 8) & 0xffffffff
            if self.bytes_out:
                r //= self.bytes_out
            if r < self.ratio or r < 256:
                self.clear()
                return True
            self.ratio = r
        return False

    def grow(self):
        if self.max_ent >= (1 << self.n_bits) - 1 and self.max_ent < self.maxmaxcode:
            self.n_bits += 1

    def learn(self, prefix, byte):
        if self.max_ent < self.maxmaxcode:
            if self.max_ent >= (1 << self.n_bits) - 1:
                self.n_bits += 1
            self.max_ent += 1
            self.codes[(prefix, byte)] = self.max_ent
            self.strings[self.max_ent] = self.strings[prefix] + bytes([byte])

    def encode(self, msg):
        """The (code, width) list of msg (protocol byte first), and the
        byte count the codes fill."""
        out = []
        ent = msg[0]
        for c in msg[1:]:
            code = self.codes.get((ent, c))
            if code is not None and code <= self.max_ent:
                ent = code
                continue
            out.append((ent, self.n_bits))
            self.learn(ent, c)
            ent = c
        out.append((ent, self.n_bits))
        nbits = sum(w for _, w in out)
        return out, (nbits + 7) // 8


def pack(codes):
    acc = 0
    n = 0
    for code, width in codes:
        acc = (acc << width) | code
        n += width
    pad = (-n) % 8
    acc = (acc << pad) | ((1 << pad) - 1)
    return acc.to_bytes((n + pad) // 8, "big")


def compress(d, proto, data, maxolen):
    """(olen, packet or None) as RFC 1977 puts it on the wire."""
    if not 0x21 <= proto <= 0xf9:
        return len(data) + 4, None
    maxolen = min(maxolen, len(data) + 4)
    seq = d.seq
    d.seq = (d.seq + 1) & 0xffff
    msg = bytes([proto]) + data
    codes, nbytes = d.encode(msg)
    d.bytes_out += nbytes
    d.in_count += len(msg)
    width = d.n_bits
    if d.check():
        codes.append((CLEAR, width))
    d.grow()
    body = pack(codes)
    olen = len(body) + 6
    if olen > maxolen:
        return olen, None
    return olen, bytes([0xff, 0x03, 0x00, 0xfd, seq >> 8, seq & 0xff]) + body


def incomp(d, proto, data):
    if not 0x21 <= proto <= 0xf9:
        return
    d.seq = (d.seq + 1) & 0xffff
    msg = bytes([proto]) + data
    _, nbytes = d.encode(msg)
    d.bytes_out += nbytes
    d.in_count += len(msg)
    d.check()
    d.grow()


def decompress(d, pkt):
    """The protocol byte and data, decoded by the receiver's rules."""
    seq = pkt[4] << 8 | pkt[5]
    if seq != d.seq:
        raise ValueError("sequence %d, expected %d" % (seq, d.seq))
    d.seq = (seq + 1) & 0xffff
    bits = int.from_bytes(pkt[6:], "big")
    nbits = 8 * (len(pkt) - 6)
    pos = 0
    out = b""
    old = None
    while nbits - pos >= d.n_bits:
        code = (bits >> (nbits - pos - d.n_bits)) & ((1 << d.n_bits) - 1)
        pos += d.n_bits
        if code == CLEAR:
            if nbits - pos >= 8:
                raise ValueError("CLEAR before the end")
            d.clear()
            return out
        if code <= d.max_ent:
            s = d.strings[code]
        elif old is not None and code == d.max_ent + 1:
            s = d.strings[old] + d.strings[old][:1]
        else:
            raise ValueError("bad code %#x" % code)
        if old is not None and d.max_ent < d.maxmaxcode:
            d.max_ent += 1
            d.strings[d.max_ent] = d.strings[old] + s[:1]
            d.codes[(old, s[0])] = d.max_ent
            d.grow()
        out += s
        old = code
    d.bytes_out += len(pkt) - 6
    d.in_count += len(out)
    d.check()
    return out


def main():
    n = 0
    tx = rx = None
    for lineno, line in enumerate(sys.stdin, 1):
        f = line.split()
        if not f:
            continue
        if f[0] == "run":
            tx = Dictionary(int(f[1]))
            rx = Dictionary(int(f[1]))
            continue
        proto = int(f[1], 16)
        data = bytes.fromhex(f[2]) if f[2] != "-" else b""
        maxolen, kolen = int(f[3]), int(f[4])
        kout = bytes.fromhex(f[5]) if f[5] != "-" else None
        olen, out = compress(tx, proto, data, maxolen)
        if olen != kolen or out != kout:
            print("line %d: kernel gave %d %s, the peer %d %s" %
                  (lineno, kolen, f[5], olen, out.hex() if out else "-"))
            return 1
        if out is not None:
            got = decompress(rx, out)
            if got != bytes([proto]) + data:
                print("line %d: the peer's own round trip differs" % lineno)
                return 1
        else:
            incomp(rx, proto, data)
        n += 1
    print("ok %d" % n)
    return 0


if __name__ == "__main__":
    sys.exit(main())
