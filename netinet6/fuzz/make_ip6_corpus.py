#!/usr/bin/env python3
"""Writes the seed corpora of the IPv6 fuzzers (corpus/ip6_input and
corpus/frag6) in the input formats their targets describe."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(sys.argv[0]))
ZERO = bytes(16)  # the targets write the addresses


def ip6(nxt, body, plen=None):
    plen = len(body) if plen is None else plen
    return struct.pack("!IHBB", 0x60000000, plen, nxt, 64) + ZERO + ZERO + body


def opts(nxt, o):
    assert (len(o) + 2) % 8 == 0
    return bytes([nxt, (len(o) + 2) // 8 - 1]) + o


def udp(n):
    return struct.pack("!HHHH", 0x1234, 53, n, 0) + bytes(range(n - 8))


def frag(nxt, off, more, ident):
    return struct.pack("!BBHI", nxt, 0, (off & 0xfff8) | more, ident)


def rth(nxt, segleft):
    return bytes([nxt, 2, 0, segleft]) + bytes(20)


# selector: bits 3-5 the source, 0-2 the destination (0 2001:db8::1,
# 3 fe80::1, 4 ::1, 5 a remote address, 6 the joined group, 7 the peer),
# bit 6 lo0, bit 7 two buffers.
PEER_TO_LOCAL = 7 << 3
packets = {
    "udp": (0, PEER_TO_LOCAL, ip6(17, udp(16))),
    "loopback": (0, 0x40 | 4 << 3 | 4, ip6(17, udp(16))),
    "split": (0, 0x80 | PEER_TO_LOCAL, ip6(17, udp(40))),
    "jumbo": (0, PEER_TO_LOCAL, ip6(0, opts(17, b"\xc2\x04\x00\x01\x11\x70") + udp(16), 0)),
    "rtalert": (1, 7 << 3 | 5, ip6(0, opts(17, b"\x05\x02\x00\x00\x01\x00") + udp(16))),
    "dstopts": (0, PEER_TO_LOCAL | 6, ip6(60, opts(17, b"\x01\x00\xfe\x02\x00\x00") + udp(16))),
    "padn": (0, PEER_TO_LOCAL, ip6(60, opts(17, b"\x01\x09\x00\x00\x00\x00") + udp(16))),
    "rthdr": (0, PEER_TO_LOCAL, ip6(43, rth(60, 0) + opts(17, bytes(6)) + udp(16))),
    "rthdr-left": (0, PEER_TO_LOCAL, ip6(43, rth(17, 1) + udp(16))),
    "frag": (0, PEER_TO_LOCAL, ip6(44, frag(17, 0, 0, 7) + udp(16))),
    "raw": (2, PEER_TO_LOCAL, ip6(60, opts(60, bytes(6)) + opts(60, bytes(6)) + opts(60, bytes(6)) +
                                  opts(59, bytes(6)))),
}


def write(dirname, name, data):
    d = os.path.join(HERE, "corpus", dirname)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


for name, (flags, sel, pkt) in packets.items():
    write("ip6_input", name, bytes([flags, sel]) + pkt)
run = b""
for name in ("frag", "udp", "rthdr"):
    _, sel, pkt = packets[name]
    run += struct.pack("!H", len(pkt) + 1) + bytes([sel]) + pkt
write("ip6_input", "run", bytes([4]) + run)
# Fragmented at 8-byte units: a two-fragment datagram in and out of order.
first = udp(32)[:16]
second = udp(32)[16:]


def fragment(ident, off8, data, more, dstopts=False, split=False):
    op = 0 | (4 if more else 0) | (8 if dstopts else 0) | (16 if split else 0)
    return bytes([op, ident]) + struct.pack("!H", off8) + bytes([len(data)]) + data


write("frag6", "inorder", fragment(1, 0, first, True) + fragment(1, 2, second, False))
write("frag6", "reversed", fragment(2, 2, second, False) + fragment(2, 0, first, True, True))
write("frag6", "overlap", fragment(3, 0, first, True) + fragment(3, 1, first, True) + fragment(3, 2, second, False))
write("frag6", "timeout", fragment(0, 0, first, True) + b"\x05\x05")
write("frag6", "limits", b"\x02\x11" + fragment(1, 0, first, True) + fragment(2, 0, first, True) + b"\x03")
write("frag6", "split", fragment(1, 0, first, True, True, True) + fragment(1, 2, second, False, True))
