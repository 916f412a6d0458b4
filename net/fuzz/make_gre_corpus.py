#!/usr/bin/env python3
"""Seeds for the GRE fuzzer: records of an operation byte and a length
byte, then the bytes: 0x00 a datagram for the tunnel socket (0x10: with a
control message), 0x01 a packet for the output hook (first byte: family 0
IPv4, 1 IPv6, 2 AppleTalk, 3 none; bit 2 no room in front), 0x02 the soft
interrupts, 0x03 a command (first byte: its index) on a request record
made of the rest."""
import os
import struct
import sys


def ip_udp(src, dst, payload):
    udp = struct.pack(">HHHH", 1234, 7777, 8 + len(payload), 0) + payload
    hdr = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0, bytes(src), bytes(dst))
    s = sum(struct.unpack(">10H", hdr))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return hdr[:10] + struct.pack(">H", ~s & 0xFFFF) + hdr[12:] + udp


def rec(op, body):
    return bytes([op, len(body)]) + body


def sin(a, port=0):
    return struct.pack(">BBH4s8x", 16, 2, port, bytes(a))


INNER = ip_udp([10, 1, 0, 2], [10, 1, 0, 1], b"seed")
OUT = ip_udp([10, 1, 0, 1], [10, 1, 0, 2], b"out")

SEEDS = {
    "base": rec(0, b"\x00\x00\x08\x00" + INNER) + rec(2, b""),
    "key_seq": rec(0, b"\x30\x00\x08\x00" + b"\x01\x02\x03\x04\x05\x06\x07\x08" + INNER) + rec(2, b""),
    "routing": rec(0, b"\x40\x00\x08\x00\x00\x00\x00\x00" + INNER),
    "short": rec(0, b"\x30\x00\x08\x00\x01") + rec(0x10, b"\x00\x00\x86\xdd"),
    "atalk": rec(0, b"\x00\x00\x80\x9b" + b"\x00" * 20) + rec(2, b""),
    "output": rec(1, b"\x00" + OUT) + rec(1, b"\x05" + OUT) + rec(1, b"\x02abc") + rec(1, b"\x03x") + rec(2, b""),
    "overflow": b"".join(rec(1, b"\x00" + OUT) for _ in range(19)) + rec(2, b""),
    "commands": rec(3, b"\x06" + struct.pack("<H", 17)) + rec(3, b"\x0a" + struct.pack("<h", 0x5001))
    + rec(3, b"\x00" + sin([127, 0, 0, 1])) + rec(3, b"\x0b" + struct.pack("<i", 575))
    + rec(3, b"\x02" + b"\x00" * 8 + sin([127, 0, 0, 1], 4754) + b"\x00" * 112 + sin([127, 0, 0, 2], 4755))
    + rec(1, b"\x00" + OUT) + rec(2, b""),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "gre")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
