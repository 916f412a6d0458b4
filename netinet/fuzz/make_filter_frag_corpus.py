#!/usr/bin/python3
"""Writes the seed corpus of the fragment-cache fuzzer
(netinet/fuzz/filter_frag_fuzz.cpp): the two tuneable bytes, then steps of
eight bytes (kind, identification, offset and more-fragments, length,
caches and flags, options, NAT session).

    make_filter_frag_corpus.py DIR
"""
import os
import sys

V4, V6, TICK, ITER, NATITER, LOCK = 0, 3, 4, 5, 6, 7
FILTER, NAT, IPID, STRICT = 1, 2, 4, 8


def frag(kind, ident, off, units, caches=FILTER, mf=True, odd=False, proto=0, src2=False, opt=0, session=0):
    off_hi = (off >> 8) & 0x1f | (0x80 if mf else 0)
    flags = caches | (proto << 4) | (0x40 if src2 else 0)
    return bytes([kind | (0x80 if odd else 0), ident, off_hi, off & 0xff, units, flags, opt, session])


def tick(n):
    return bytes([TICK, n, 0, 0, 0, 0, 0, 0])


def step(kind):
    return bytes([kind, 0, 0, 0, 0, 0, 0, 0])


def datagram(kind, ident, pieces, caches=FILTER, order=None, **kw):
    """Fragments of `pieces` 8-byte units each, the last without more-fragments."""
    out, off = [], 0
    for i, units in enumerate(pieces):
        out.append(frag(kind, ident, off, units, caches, mf=i + 1 < len(pieces), **kw))
        off += units
    if order is not None:
        out = [out[i] for i in order]
    return b"".join(out)


CASES = {
    "in_order": bytes([0, 15]) + datagram(V4, 1, [20, 20, 5]),
    "reversed": bytes([0, 15]) + datagram(V4, 2, [20, 20, 5], order=[2, 1, 0]) + datagram(V4, 2, [20, 20, 5]),
    "overlap": bytes([0, 15]) + frag(V4, 3, 0, 20) + frag(V4, 3, 10, 20) + frag(V4, 3, 19, 1) + frag(V4, 3, 20, 4, mf=False),
    "repeated_first": bytes([0, 15]) + frag(V4, 4, 0, 10) + frag(V4, 4, 0, 10) + frag(V4, 4, 10, 3, mf=False),
    "tiny": bytes([0, 15]) + frag(V4, 5, 0, 0, odd=True) + frag(V4, 5, 0, 1, proto=1) + frag(V4, 5, 1, 0, odd=True, mf=False),
    "strict": bytes([0, 15]) + datagram(V4, 6, [4, 4, 4], caches=FILTER | STRICT, order=[0, 2, 1]) + frag(V4, 6, 8, 4, FILTER | STRICT),
    "ipv6": bytes([0, 15]) + datagram(V6, 7, [20, 20, 2]) + datagram(V6, 1, [20, 3], order=[1, 0]),
    "nat_ipid": bytes([0, 15]) + datagram(V4, 1, [10, 10, 1], caches=NAT | IPID, session=1) + datagram(V4, 2, [10, 1], caches=NAT | IPID | FILTER, session=1),
    "full_and_expiry": bytes([3, 4]) + b"".join(frag(V4, i, 0, 2, FILTER | NAT | IPID, session=i) for i in range(6)) + tick(3) + tick(3) + b"".join(frag(V4, i, 2, 2, FILTER | NAT | IPID) for i in range(6)),
    "iterate_through_expiry": bytes([0, 2]) + datagram(V4, 1, [2, 2], caches=FILTER | NAT) + datagram(V4, 2, [2, 2], caches=FILTER | NAT) + step(ITER) + step(NATITER) + tick(7) + step(ITER) + step(NATITER) + step(ITER) + step(ITER),
    "locked": bytes([0, 15]) + frag(V4, 1, 0, 4) + step(LOCK) + frag(V4, 1, 4, 4) + tick(7) + tick(7) + tick(7) + step(LOCK) + frag(V4, 1, 4, 4) + tick(7),
    "options_and_sources": bytes([0, 15]) + frag(V4, 1, 0, 4, opt=1) + frag(V4, 1, 4, 4) + frag(V4, 1, 4, 4, opt=1) + frag(V4, 1, 0, 4, src2=True) + frag(V4, 1, 4, 4, src2=True, mf=False),
}


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, data in CASES.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
