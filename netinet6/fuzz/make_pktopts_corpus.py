#!/usr/bin/python3
"""Writes the seed corpus of the IPv6 packet options fuzzer
(corpus/pktopts/): a set-up byte (protocol, credentials, split buffer), the
length of a sticky control buffer, that buffer, then the packet's control
buffer.  Messages: packet info, hop limits, next hops, option headers,
routing headers good and bad, traffic classes, the minimum-MTU policy,
don't-fragment, and malformed lengths.  Run from anywhere; rewrites the
files."""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "pktopts")
UDP, TCP, ICMP6, RAW = 0, 1, 2, 3
ROOT, SPLIT = 4, 8


def cmsg(typ, data, level=41, length=None):
    n = 16 + len(data) if length is None else length
    b = struct.pack("<IiiI", n, level, typ, 0) + data
    return b + bytes((-len(b)) % 8)


def i32(v):
    return struct.pack("<i", v)


def addr(*groups):
    return struct.pack(">8H", *(list(groups) + [0] * (8 - len(groups))))


def pktinfo(a, index):
    return a + struct.pack("<I", index)


def sin6(a, family=24, length=28):
    return struct.pack("<BBHI", length, family, 0, 0) + a + struct.pack("<I", 0)


def rthdr(lenbyte, typ, segleft, size):
    b = bytearray(size)
    for i, v in enumerate((0, lenbyte, typ, segleft)):
        if i < size:
            b[i] = v
    return bytes(b)


def hdr(lenbyte, size=None):
    size = (lenbyte + 1) * 8 if size is None else size
    b = bytearray(size)
    if size > 1:
        b[1] = lenbyte
    return bytes(b)


def seed(setup, sticky, packet):
    return bytes([setup, len(sticky)]) + sticky + packet


DB8 = addr(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1)
SEEDS = {
    "empty": seed(UDP, b"", b""),
    "pktinfo": seed(UDP, b"", cmsg(46, pktinfo(DB8, 2))),
    "pktinfo_missing_if": seed(UDP, b"", cmsg(46, pktinfo(DB8, 3))),
    "pktinfo_zero_over_sticky": seed(UDP, cmsg(46, pktinfo(DB8, 2)), cmsg(46, pktinfo(bytes(16), 0))),
    "pktinfo_tcp_sticky": seed(TCP, cmsg(46, pktinfo(DB8, 0)), cmsg(61, i32(3))),
    "hoplimits": seed(UDP, b"", cmsg(47, i32(-1)) + cmsg(20, i32(255)) + cmsg(47, i32(256))),
    "nexthop_root": seed(ROOT, b"", cmsg(48, sin6(DB8))),
    "nexthop_user": seed(UDP, b"", cmsg(48, sin6(DB8))),
    "nexthop_bad_family": seed(ROOT, b"", cmsg(48, sin6(DB8, family=2))),
    "nexthop_short": seed(ROOT, b"", cmsg(48, sin6(DB8)[:12])),
    "hbh_dest_root": seed(ROOT, cmsg(49, hdr(1)), cmsg(50, hdr(0)) + cmsg(35, hdr(2)) + cmsg(23, hdr(0))),
    "hbh_bad_length": seed(ROOT, b"", cmsg(49, hdr(1, 8))),
    "rthdr_two": seed(UDP, b"", cmsg(51, rthdr(4, 0, 2, 40))),
    "rthdr_seg1": seed(UDP, b"", cmsg(51, rthdr(4, 0, 1, 40))),
    "rthdr_odd": seed(UDP, b"", cmsg(24, rthdr(3, 0, 1, 32))),
    "rthdr_then_dest": seed(ROOT, cmsg(51, rthdr(2, 0, 1, 24)), cmsg(23, hdr(0)) + cmsg(51, b"")),
    "tclass_minmtu": seed(UDP, cmsg(42, i32(1)), cmsg(61, i32(5)) + cmsg(58, b"\x07") + cmsg(42, i32(2))),
    "dontfrag_tcp": seed(TCP, b"", cmsg(62, i32(1)) + cmsg(63, i32(1))),
    "other_level": seed(RAW, b"", cmsg(1, i32(1), level=0xffff) + cmsg(47, i32(3))),
    "length_zero": seed(UDP, b"", cmsg(47, i32(3), length=0)),
    "length_beyond": seed(UDP, b"", cmsg(47, i32(3), length=4000)),
    "length_short": seed(UDP, b"", cmsg(47, i32(3), length=8)),
    "stub": seed(UDP, b"", cmsg(47, i32(3)) + bytes(8)),
    "split": seed(UDP | SPLIT, b"", cmsg(47, i32(3)) + cmsg(61, i32(1))),
    "icmp6_many": seed(ICMP6 | ROOT, cmsg(47, i32(1)),
                       b"".join(cmsg(t, i32(v)) for t, v in ((47, 1), (61, 2), (42, 0), (62, 1), (63, -1)))),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name in os.listdir(OUT):
        os.remove(os.path.join(OUT, name))
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
