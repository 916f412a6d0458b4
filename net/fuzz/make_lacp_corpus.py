#!/usr/bin/env python3
"""Seeds for the aggregation fuzzer (net/fuzz/lacp_fuzz.cpp): records of an
operation byte, a length byte and bytes."""
import os
import struct
import sys


def rec(op, body=b""):
    n = len(body)
    if n >= 256:
        op, n = op | 0x80, n - 256
    return bytes([op, n]) + body


def info(mac_last, key, port, state):
    return struct.pack(">H6sHHHB3x", 0x8000, bytes([2, 0xee, 0, 0, 0, mac_last]), key, 0x8000, port, state)


def lacpdu(port, state, partner=b"\0" * 18):
    body = bytes([1, 1, 1, 20]) + info(1, 7, port, state) + bytes([2, 20]) + partner + bytes([3, 16]) + bytes(14)
    return body + bytes(2)


def marker():
    return bytes([2, 1, 1, 16]) + struct.pack(">H6sI2x", 5, bytes([2, 0xee, 0, 0, 0, 1]), 0xDEADBEEF) + bytes(2)


def ip_frame(dst_last):
    eh = bytes([2, 0xaa, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0x11, 8, 0])
    ip = bytes([0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, dst_last])
    return eh + ip


def second(n=1):
    return rec(2 | (n << 3), b"\0")


def main(out):
    os.makedirs(out, exist_ok=True)
    sync = 0x3D
    seeds = {
        "silent": second(4) + second(4) + rec(1, ip_frame(2)) + rec(1, ip_frame(3)),
        "partner": b"".join(rec(0x30, lacpdu(1, sync)) + rec(0x38, lacpdu(2, sync)) + second() for _ in range(6))
        + rec(1, ip_frame(4)) + rec(1, ip_frame(5)),
        "marker": rec(0x70, marker()) + rec(0x78, marker()),
        "media": second(4) + rec(3, bytes([3, 0])) + second(2) + rec(0x13, bytes([6, 1])) + second(2),
        "flags": second(8) + rec(0x0c) + rec(1, ip_frame(6)) + rec(1, ip_frame(7)) + rec(0x14) + second(4),
        "ports": second(8) + rec(0x1d) + rec(1, ip_frame(8)) + rec(0x0d) + second(8) + rec(0x15) + rec(0x1d),
        "short": rec(0x20, lacpdu(1, sync)[:100]) + rec(0x00, b"\x01") + rec(0x06, bytes(10)),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "lacp"))
