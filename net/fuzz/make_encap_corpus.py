#!/usr/bin/env python3
"""Seeds for the encapsulation fuzzer: a flags byte (bits 0-2 gif's link0-2,
4-6 stf's), then records (operation, length, bytes): 0x00 an IPv4 packet
into the table from tst0, 0x01 an inner packet for gif0's output (0x11:
IPv6), 0x02 an IPv6 packet for stf0's output followed by its 16-byte next
hop, 0x03 gif0's far end from four bytes (0x13: the tunnel deleted), 0x04
the soft interrupts.  Lengths above 255 set 0x80 and the 256s in bits 5-6."""
import os
import socket
import struct
import sys


def ip4(src, dst, proto, payload, tos=0):
    return struct.pack(">BBHHHBBH4s4s", 0x45, tos, 20 + len(payload), 1, 0, 64, proto, 0,
                       socket.inet_aton(src), socket.inet_aton(dst)) + payload


def ip6(src, dst, nxt, payload, tc=0):
    return struct.pack(">IHBB16s16s", 6 << 28 | tc << 20, len(payload), nxt, 64,
                       socket.inet_pton(socket.AF_INET6, src), socket.inet_pton(socket.AF_INET6, dst)) + payload


def rec(op, body):
    n = len(body)
    if n >= 256:
        op |= 0x80 | (n // 256) << 5
    return bytes([op, n & 0xFF]) + body


UDP = b"\x13\x88\x13\x88\x00\x0c\x00\x00data"
IN4 = ip4("198.51.100.7", "198.51.100.8", 17, UDP)
IN6 = ip6("2002:c000:0201::1", "2002:c000:0202::1", 17, UDP)

SEEDS = {
    "gif_in4": b"\x00" + rec(0, ip4("192.0.2.1", "192.0.2.2", 4, IN4)),
    "gif_in6_ecn": b"\x02" + rec(0, ip4("192.0.2.1", "192.0.2.2", 41, IN6, tos=3)),
    "gif_out": b"\x00" + rec(1, IN4) + rec(0x11, IN6) + rec(4, b""),
    "gif_loopback_src": b"\x04" + rec(3, bytes([127, 0, 0, 1])) + rec(0, ip4("127.0.0.1", "192.0.2.2", 4, IN4)),
    "gif_deleted": b"\x00" + rec(0x13, b"") + rec(1, IN4) + rec(0, ip4("192.0.2.1", "192.0.2.2", 4, IN4)),
    "stf_in": b"\x00" + rec(0, ip4("192.0.2.1", "192.0.2.2", 41, IN6)),
    "stf_in_link0": b"\x10" + rec(0, ip4("192.0.2.1", "192.0.2.2", 41, IN6)),
    "stf_out": b"\x20" + rec(2, ip6("2002:c000:0202::1", "2001:db8::1", 59, b"x" * 8)
                             + socket.inet_pton(socket.AF_INET6, "2002:c000:0201::5")),
    "long": b"\x00" + rec(0, ip4("192.0.2.1", "192.0.2.2", 4, ip4("198.51.100.7", "198.51.100.8", 17, b"z" * 600))),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "encap")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
