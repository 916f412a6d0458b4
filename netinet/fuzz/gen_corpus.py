#!/usr/bin/python3
"""Writes the seed corpus of the reassembly fuzzer (corpus/reass/): IPv4
fragments built by scapy, in records of a 2-byte big-endian length and the
datagram, a length of 0 standing for a slow-timer tick and 0xffff for a
drain.  Run from anywhere; rewrites the files."""

import os
import random
import struct

from scapy.all import IP, UDP, ICMP, Raw, fragment, raw

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "reass")
TICK = b"\x00\x00"
DRAIN = b"\xff\xff"


def rec(pkt):
    b = raw(pkt) if not isinstance(pkt, bytes) else pkt
    return struct.pack(">H", len(b)) + b


def frags(size, fragsize, ident, opts=None, proto=UDP):
    payload = Raw(bytes((i * 7 + 1) & 0xFF for i in range(size)))
    kw = {"src": "192.0.2.1", "dst": "198.51.100.2", "id": ident}
    if opts is not None:
        kw["options"] = opts
    return fragment(IP(**kw) / proto() / payload, fragsize=fragsize)


def overlap(ident):
    """Hand-made fragments of one datagram that overlap each other."""
    data = bytes(range(256)) * 2
    out = []
    for off, length, mf in ((64, 64, 1), (48, 32, 1), (0, 56, 1), (56, 80, 1), (128, 40, 0), (96, 8, 1)):
        p = IP(src="192.0.2.1", dst="198.51.100.2", id=ident, proto=17, flags=mf, frag=off // 8)
        out.append(p / Raw(data[off:off + length]))
    return out


def main():
    os.makedirs(OUT, exist_ok=True)
    rnd = random.Random(1)
    seeds = {}
    f = frags(1500, 576, 1)
    seeds["in_order"] = b"".join(rec(p) for p in f)
    seeds["reversed"] = b"".join(rec(p) for p in reversed(f))
    g = frags(3000, 400, 2, opts=[])
    rnd.shuffle(g)
    seeds["shuffled"] = b"".join(rec(p) for p in g)
    seeds["duplicates"] = b"".join(rec(p) for p in f[:2] + f[:2] + f[2:])
    seeds["overlaps"] = b"".join(rec(p) for p in overlap(3))
    seeds["expiry"] = rec(f[0]) + TICK * 61 + rec(f[1]) + rec(f[2])
    seeds["drain"] = rec(f[0]) + TICK * 5 + b"".join(rec(p) for p in frags(800, 200, 4)[:2]) + DRAIN + rec(f[1])
    many = b""
    for ident in range(100, 140):
        many += rec(frags(200, 96, ident)[0])
    seeds["many_queues"] = many + TICK
    # A 65535-byte datagram and one that would be longer.
    big = frags(65507, 1480, 5)
    seeds["largest"] = b"".join(rec(p) for p in big)
    last = big[-1]
    longer = IP(src=last.src, dst=last.dst, id=last.id, proto=last.proto, frag=last.frag) / Raw(
        raw(last.payload) + bytes(8))
    seeds["too_long"] = b"".join(rec(p) for p in big[:-1]) + rec(longer)
    other_tos = f[1].copy()
    other_tos.tos = 0x10
    del other_tos.chksum
    seeds["tos_mismatch"] = rec(f[0]) + rec(other_tos) + rec(f[1]) + rec(f[2])
    small = frags(100, 16, 6, proto=ICMP)  # boundaries inside the first 68 bytes
    seeds["small_fragments"] = b"".join(rec(p) for p in small)
    for name, blob in seeds.items():
        with open(os.path.join(OUT, name), "wb") as fh:
            fh.write(blob)


if __name__ == "__main__":
    main()
