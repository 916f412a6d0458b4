#!/usr/bin/env python3
"""Seeds for the VLAN fuzzer (net/fuzz/vlan_fuzz.cpp): records of an
operation byte, a length byte and bytes."""
import os
import struct
import sys

SECOND = 0x08  # the second parent and VLAN


def rec(op, body=b""):
    n = len(body)
    if n >= 256:
        op, n = op | 0x80, n - 256
    return bytes([op, n]) + body


def config(parent, tag, second=False):
    return rec(2 | (SECOND if second else 0), parent.ljust(16, b"\0") + struct.pack("<H", tag))


def tagged(tag, inner=0x0800, payload=b"\x45" + bytes(45)):
    return struct.pack(">HHH", 0x8100, tag, inner) + payload


def up(second=False):
    return rec(5 | (SECOND if second else 0), struct.pack(">H", 0x8803))


def main(out):
    os.makedirs(out, exist_ok=True)
    seeds = {
        "traffic": config(b"etest0", 5) + config(b"etest1", 4095, True) + up() + up(True) +
        rec(0, tagged(5)) + rec(0x48, tagged(4095)) + rec(0x58, b"\x0f\xff\x08\x00" + bytes(50)) +
        rec(1, bytes(6)) + rec(0x11, bytes(100)) + rec(0x09, bytes(6)),
        "groups": config(b"etest0", 7) + rec(3, b"\x01\x00\x5e\x00\x00\x01") +
        rec(3, b"\x01\x00\x5e\x00\x00\x01") + rec(0x23, b"\xe0\x00\x00\x01") +
        rec(0x13, b"\x01\x00\x5e\x00\x00\x01") + rec(0x14) + rec(5, b"\x01\x00") + rec(4),
        "limits": config(b"etest0", 4096) + config(b"nosuch", 1) + config(b"vlan1", 1) +
        config(b"etest0", 0) + config(b"etest0", 1) + rec(6, struct.pack(">H", 45)) +
        rec(6, struct.pack(">H", 1500)) + rec(0x17, struct.pack("<Q", 0x300)) + config(b"", 0),
        "departure": config(b"etest1", 9, True) + rec(0x1c) + rec(0x3b, b"\x01\x00\x5e\x01\x02\x03") +
        rec(0x0f) + config(b"etest1", 9, True) + rec(0x48, tagged(9, 0x0806, b"\x00\x01")),
        "short": config(b"etest0", 5) + up() + rec(0, b"\x81\x00\x00") + rec(0x40, b"\x01" + tagged(5)[:5]) +
        rec(0, tagged(0)) + config(b"etest0", 0, True) + up(True) + rec(0, tagged(0)),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "vlan"))
