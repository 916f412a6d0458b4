#!/usr/bin/env python3
"""Seeds for the header compression fuzzer: TCP streams for the sender
(operation byte 0x00 or 0x10 with connection-number compression, then a
length byte; 0x80 adds 256 to the length) and raw receiver input
(operation 0x09/0x0d: uncompressed/compressed, 0x01: a lost-data mark)."""
import os
import struct
import sys


def tcp(sport, seq, ack, ident, data, flags=0x10, win=4096, urp=0, opts=b""):
    thl = 20 + len(opts)
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + thl + len(data), ident, 0, 64, 6, 0,
                     bytes([192, 0, 2, 1]), bytes([192, 0, 2, 2]))
    th = struct.pack(">HHIIBBHHH", sport, 23, seq, ack, (thl // 4) << 4, flags, win, 0x1234, urp)
    return ip + th + opts + data


def rec(op, body):
    n = len(body)
    if n >= 256:
        op, n = op | 0x80, n - 256
    return bytes([op, n]) + body


def main(out):
    os.makedirs(out, exist_ok=True)
    seeds = {}
    bulk = b"".join(rec(0x10, tcp(1000, 1 + 100 * i, 7, i, bytes(100))) for i in range(6))
    seeds["bulk"] = bulk
    seeds["echo"] = b"".join(rec(0x00, tcp(1001, 1 + 5 * i, 9 + 5 * i, i, b"hello"[:5])) for i in range(5))
    seeds["many"] = b"".join(rec(0x10, tcp(2000 + i % 18, i, 0, i, b"x")) for i in range(40))
    seeds["urgent"] = rec(0, tcp(5, 1, 1, 1, b"ab")) + rec(0, tcp(5, 3, 1, 2, b"ab", 0x30, urp=1)) + \
        rec(0, tcp(5, 5, 1, 3, b"ab", 0x10, urp=1)) + rec(0, tcp(5, 7, 1, 4, b"ab", 0x10, urp=1))
    seeds["big"] = rec(0, tcp(6, 1, 1, 1, bytes(400))) + rec(0, tcp(6, 401, 1, 2, bytes(400)))
    unc = bytearray(tcp(7, 1, 1, 1, b"zz"))
    unc[9] = 3
    seeds["receive"] = rec(0x09, bytes(unc)) + rec(0x0d, bytes([0x0f, 0x12, 0x34])) + rec(0x01, b"") + \
        rec(0x0d, bytes([0x08, 0x12, 0x34, 0, 1, 0])) + rec(0x0d, bytes([0x48, 3, 0x12, 0x34, 0x20, 0])) + \
        rec(0x0d, bytes([0x7f, 3, 0, 0, 0, 0]))
    for name, body in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(body)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "vj"))
