#!/usr/bin/env python3
"""Seeds for the PPPoE fuzzer (net/fuzz/pppoe_fuzz.cpp): records of an
operation byte, a length byte and bytes; discovery frames carry a
placeholder Host-Uniq the fuzzer replaces with the interface's token."""
import os
import struct
import sys

HU = b"\0\0\0\0"


def rec(op, body=b""):
    n = len(body)
    if n >= 256:
        op, n = op | 0x80, n - 256
    return bytes([op, n]) + body


def tag(t, v):
    return struct.pack(">HH", t, len(v)) + v


def pdu(code, session, payload):
    return struct.pack(">BBHH", 0x11, code, session, len(payload)) + payload


def start():
    # link start, then the tenth of a second to the first PADI
    return rec(3) + rec(2, bytes([10]))


def session():
    pado = pdu(0x07, 0, tag(0x0101, b"") + tag(0x0103, HU) + tag(0x0102, b"ac") +
               tag(0x0104, b"cookie") + tag(0x0110, b"rs"))
    pads = pdu(0x65, 0x1234, tag(0x0103, HU))
    return start() + rec(0x10, pado) + rec(0x10, pads)


def main(out):
    os.makedirs(out, exist_ok=True)
    seeds = {
        "session": session() + rec(0x21, pdu(0, 0, b"\xc0\x21\x09\x01\x00\x04")) +
        rec(5, b"\xc0\x21\x0a\x01\x00\x04") + rec(4) + rec(2, bytes([2])),
        # PADTs padded to the wire's 46 bytes: from a stranger, then the concentrator
        "padt": session() + rec(0x28, pdu(0xa7, 0, b"").ljust(46, b"\0")) +
        rec(0x20, pdu(0xa7, 0, tag(0x0203, b"bye")).ljust(46, b"\0")),
        "retries": start() + b"".join(rec(2 | (15 << 3)) for _ in range(12)),
        "padr_retries": start() + rec(0x10, pdu(0x07, 0, tag(0x0103, HU))) +
        b"".join(rec(2 | (5 << 3)) for _ in range(4)),
        "errors": start() + rec(0x10, pdu(0x07, 0, tag(0x0103, HU) + tag(0x0201, b"nope"))) +
        rec(0x10, pdu(0x07, 0, tag(0x0103, HU) + b"\x01\x04\x00\x09ab")) +
        rec(0x00, pdu(0x07, 0, b"")[:5]) + rec(0x50, bytes([3]) + pdu(0x07, 0, tag(0x0103, HU))),
        "down": start() + rec(6) + rec(2 | (60 << 3 & 0x78)) + rec(6 | 8) + start(),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "pppoe"))
