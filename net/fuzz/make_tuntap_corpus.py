#!/usr/bin/env python3
"""Seeds for the tun and tap fuzzer: a flags byte (tun's header mode 0 bare,
1 family, 2 address; 4 the tap opened too), then records: 0 a write to tun,
1 output into tun (bits 3-4 of the operation: IPv4, IPv6, unspecified,
AppleTalk), 2 a read of tun of the record's length, 3 a frame written to the
tap, 4 a read of the tap, 5 a tun request (index, value), 6 a frame queued
on the tap, 7 an MTU request (two bytes).  0x80 in the operation multiplies
the length by 64."""
import os
import struct
import sys


def ip(payload, proto=17):
    return struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 1, 0, 64, proto, 0,
                       bytes([192, 0, 2, 1]), bytes([192, 0, 2, 2])) + payload


def ip6(payload):
    return struct.pack(">IHBB16s16s", 0x60000000, len(payload), 17, 64, b"\x20\x01" + b"\0" * 13 + b"\1",
                       b"\x20\x01" + b"\0" * 13 + b"\2") + payload


def rec(op, body):
    return bytes([op, len(body)]) + body


def main(out):
    os.makedirs(out, exist_ok=True)
    frame = b"\x02\0\0\0\0\2" + b"\x02\0\0\0\0\1" + b"\x88\xb5" + b"\x5a" * 46
    seeds = {
        "bare": bytes([0]) + rec(0, ip(b"x" * 20)) + rec(1, ip(b"y" * 30)) + rec(2, b"\0" * 64) + rec(2, b"\0" * 8),
        "family": bytes([1]) + rec(0, b"\0\0\0\x18" + ip6(b"z" * 8)) + rec(1 | 8, ip6(b"w" * 8)) +
                  rec(2, b"\0" * 200),
        "address": bytes([2]) + rec(0, bytes([28, 24]) + b"\0" * 26 + ip6(b"q" * 4)) + rec(1, ip(b"")) +
                   rec(2, b"\0" * 100),
        "tap": bytes([4]) + rec(3, frame) + rec(6, frame) + rec(4, b"\0" * 20) + rec(4, b"\0" * 100),
        "requests": bytes([5]) + rec(5, b"\x00\x01") + rec(5, b"\x02\x10") + rec(7, b"\x02\x40") +
                    rec(1 | 0x18, ip(b"a")) + rec(0x80 | 0, b"\x45" * 32) + rec(6, frame),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "tuntap"))
