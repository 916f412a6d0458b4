#!/usr/bin/env python3
"""Seeds for the SLIP fuzzer: a flags byte (1 compression, 2 automatic
compression, 4 no ICMP, 8 debug, 0x80 stalled line), an MTU byte (MTU 3 +
8n), then records: 0x00 line bytes (0x40: one with a framing error, 0x20:
repeated), 0x01 a packet to send (0x40: not IPv4), 0x02 the soft interrupt
(0x42: and the line drained), 0x03 the clock moving on by the length.
A length above 255 sets 0x80 in the operation and keeps the rest."""
import os
import struct
import sys


def ip(proto, payload, tos=0, ident=1):
    hdr = struct.pack(">BBHHHBBH4s4s", 0x45, tos, 20 + len(payload), ident, 0, 64, proto, 0,
                      bytes([203, 0, 113, 1]), bytes([203, 0, 113, 2]))
    return hdr + payload


def tcp(seq, ack, data, ident):
    th = struct.pack(">HHIIBBHHH", 1234, 80, seq, ack, 0x50, 0x18, 8192, 0, 0)
    return ip(6, th + data, ident=ident)


def slip(p):
    return b"\xc0" + p.replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc") + b"\xc0"


def rec(op, body):
    n = len(body)
    if n >= 256:
        op, n = op | 0x80, n - 256
    return bytes([op, n]) + body


def main(out):
    os.makedirs(out, exist_ok=True)
    stream = [tcp(1 + 50 * i, 9, bytes([0xc0, 0xdb]) * 25, i + 1) for i in range(5)]
    seeds = {
        "frames": bytes([0x02, 36]) + b"".join(rec(0, slip(ip(17, b"\xc0\xdb" * i))) for i in range(6)) + rec(2, b""),
        "send": bytes([0x01, 36]) + b"".join(rec(1, p) for p in stream) + rec(0x42, b""),
        "uncompressed": bytes([0x02, 36]) + rec(0, slip(b"\x75" + stream[0][1:])) + rec(2, b""),
        "long": bytes([0x00, 0xff]) + rec(0x20, b"\x45" * 250) + rec(0, b"\xc0") + rec(2, b""),
        "abort": bytes([0x08, 36]) + rec(3, b"\0") + rec(0, b"\x1b") + rec(3, b"\0\0") + rec(0, b"\x1b") +
                 rec(3, b"\0\0") + rec(0, b"\x1b") + rec(3, b""),
        "stalled": bytes([0x81, 0]) + b"".join(rec(1, p) for p in stream) + rec(2, b""),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "slip"))
