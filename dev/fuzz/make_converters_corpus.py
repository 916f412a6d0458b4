#!/usr/bin/env python3
"""Writes the seed inputs of the converters fuzzer: a few selections over
plausible hardware tables and chains that reach every filter (the byte
layout is converters_fuzz.cpp's)."""
import os
import random
import sys

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "converters")
os.makedirs(out, exist_ok=True)
rng = random.Random(1)


def params(rate_idx, enc, prec_idx, ch):
    return bytes([rate_idx, enc, prec_idx, ch])


seeds = {}
# Selections: 16-bit stereo hardware at 44100/48000 asked for mu-law, s16be, 11025 mono.
for name, req in [("sel_mulaw", params(0, 1, 1, 1)), ("sel_s16be", params(3, 7, 0, 2)),
                  ("sel_11025", params(1, 6, 0, 1))]:
    row = bytes([3, 6, 0, 1, 2, 2]) + bytes([3, 4] + [0] * 14)
    seeds[name] = bytes([1, 1]) + row + req + bytes([1, 1])
# Chains: each filter once, with its natural parameters, then random pulls.
for f in range(15):
    body = bytes([0, 0]) + params(0, 6, 0, 1) + bytes([64, 3]) + bytes([f]) + params(4, 6, 0, 2) + bytes([97, 5])
    body += bytes(rng.randrange(256) for _ in range(120))
    seeds["chain_%02d" % f] = body
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as fh:
        fh.write(data)
