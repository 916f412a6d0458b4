#!/usr/bin/env python3
"""Writes the seed corpus of the bsd_decomp fuzzer (input format in
bsd_decomp_fuzz.cpp), its compressed packets made by the independent peer
tests/net/ref/bsdcomp.py."""
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "net", "ref"))
import bsdcomp  # noqa: E402


def record(flags, body):
    n = len(body)
    hi, lo = divmod(n, 8)
    return bytes([(flags & 7) | (lo << 3), hi]) + body


def main():
    out = os.path.join(HERE, "corpus", "bsd_decomp")
    os.makedirs(out, exist_ok=True)
    rng = random.Random(1977)
    words = [b"the ", b"packet ", b"data ", b"GET / ", b"\r\n"]
    for bits in (9, 12, 15):
        d = bsdcomp.Dictionary(bits)
        seed = bytes([bits - 9, 187])  # MRU 1500
        for _ in range(12):
            data = b"".join(rng.choice(words) for _ in range(rng.randrange(1, 60)))
            olen, pkt = bsdcomp.compress(d, 0x21, data, 1504)
            if pkt is None:
                seed += record(1, bytes([0xff, 0x03, 0x00, 0x21]) + data)
            else:
                seed += record(0, pkt)
        seed += record(2, b"roundtrip roundtrip roundtrip")
        with open(os.path.join(out, "peer-%d" % bits), "wb") as f:
            f.write(seed)


if __name__ == "__main__":
    main()
