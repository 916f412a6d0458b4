#!/usr/bin/env python3
"""Seeds for the bridge fuzzer (net/fuzz/bridge_fuzz.cpp): records of an
operation byte, a length byte and bytes."""
import os
import struct
import sys


def rec(op, body=b""):
    n = len(body)
    if n >= 256:
        op, n = op | 0x80, n - 256
    return bytes([op, n]) + body


def rx(member, dest, src=0, payload=b"\x45" + bytes(45), defer=False):
    return rec(0 | member << 3 | (0x20 if defer else 0), bytes([dest, src]) + payload)


def tx(member, dest):
    return rec(1 | member << 3, bytes([dest, 0]) + bytes(46))


def cmd(number, arg=b"", length=None, get=False, name=True):
    flags = (0x80 | length) if length is not None else 0
    return rec(2 | (8 if name else 0), bytes([number, 0, flags | (1 if get else 0)]) + arg)


UP = rec(4 | 8)
DOWN = rec(4)

# A BPDU from a better root, as a Configuration BPDU's bytes after the header.
BPDU = bytes([0x42, 0x42, 0x03, 0, 0, 0, 0, 0]) + struct.pack(">HQIQHHHHH", 0x1000, 0x0200000000aa, 4,
                                                            0x0200000000aa, 0x8001, 0, 20 * 256, 2 * 256,
                                                            15 * 256)[2:]

SEEDS = {
    "flood": UP + rx(0, 2) + rx(1, 3) + rx(2, 5, 7) + tx(1, 2) + tx(0, 5),
    "learn": UP + rx(0, 2, 1) + rx(1, 5, 2) + rx(2, 0) + rx(1, 1, 0x81) + rec(3 | 15 << 3, b"\xff"),
    "commands": cmd(9, struct.pack("<I", 0)) + cmd(4, struct.pack("<I", 2)) + UP + rx(0, 2, 1) + rx(1, 2, 2)
    + rx(2, 2, 3) + cmd(6, struct.pack("<I", 100), get=True) + cmd(7, struct.pack("<I", 100), get=True)
    + cmd(16, b"\x00") + cmd(18, b"\x04") + cmd(23, b"", 4) + cmd(5, b"", 8, get=True) + cmd(12, bytes(24), name=False),
    "stp": cmd(3, bytes(16) + struct.pack("<I", 7)) + UP + rx(0, 4, 9, BPDU) + rec(3 | 15 << 3) + rx(1, 2)
    + rec(3 | 15 << 3) + rx(0, 5) + DOWN + UP,
    "raw": UP + rec(0, b"\xff" + bytes(13)) + rec(0, b"\xff" + bytes(5)) + rec(0x40, b"\xff" + bytes(60)),
    "queue": UP + b"".join(rx(0, 2, 1, defer=True) for _ in range(40)) + rec(6) + rec(5 | 1 << 3) + rx(0, 2),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "bridge")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
