#!/usr/bin/python3
"""Writes the seed corpus of the TCP options fuzzer (corpus/tcp_options/):
a set-up byte and the first unacknowledged sequence number, then records
of flags, ACK advance (16-byte units), send position, option count and the
option list: timestamps, SACK blocks around the acknowledgement (in order,
out of order, splitting, covering, beyond what was sent), SYN options and
malformed lengths.  Run from anywhere; rewrites the files."""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "tcp_options")
ACK, SYN = 0x10, 0x02


def head(setup, una):
    return bytes([setup]) + struct.pack(">I", una)


def rec(flags, advance, pos, opts):
    return bytes([flags]) + struct.pack(">H", advance) + bytes([pos, len(opts)]) + bytes(opts)


def sack(una, *blocks):
    b = bytes([1, 1, 5, 2 + 8 * len(blocks)])
    for l, r in blocks:
        b += struct.pack(">II", (una + l) & 0xFFFFFFFF, (una + r) & 0xFFFFFFFF)
    return b


def ts(val, ecr):
    return bytes([1, 1, 8, 10]) + struct.pack(">II", val, ecr)


SEEDS = {}
for una in (1000, 0xFFFFF000):
    tag = "%08x" % una
    SEEDS["first_block_" + tag] = head(1, una) + rec(ACK, 0, 0, sack(una, (500, 1000)))
    SEEDS["grow_split_" + tag] = head(1, una) + b"".join([
        rec(ACK, 0, 10, sack(una, (1000, 2000))),
        rec(ACK, 0, 20, sack(una, (2500, 3000))),
        rec(ACK, 0, 30, sack(una, (600, 700))),
        rec(ACK, 40, 40, sack(una, (500, 1000), (3500, 4000))),
    ])
    SEEDS["ts_and_sack_" + tag] = head(1, una) + rec(ACK, 0, 5, ts(7, 9) + sack(una, (3000, 4000), (1000, 2000), (5000, 6000)))
    SEEDS["four_blocks_" + tag] = head(1, una) + rec(
        ACK, 1, 99, sack(una, (7000, 8000), (1000, 2000), (5000, 6000), (3000, 4000))[2:])
    SEEDS["limit_" + tag] = head(5, una) + b"".join(
        rec(ACK, 0, k, sack(una, (1000 * k + 500, 1000 * k + 600))) for k in range(1, 8))
SEEDS["syn_options"] = head(3, 1) + rec(SYN, 0, 0, [2, 4, 5, 0xb4, 1, 3, 3, 15, 4, 2, 1, 1] + list(ts(1, 0)))
SEEDS["bad_lengths"] = head(1, 1) + rec(ACK, 0, 0, [5, 11] + [0] * 9) + rec(ACK, 0, 0, [5, 1, 0, 0]) + rec(
    ACK, 0, 0, [19, 18] + [0] * 16 + [5, 10, 0, 0, 4, 0, 0, 0, 8, 0])
SEEDS["beyond_sent"] = head(1, 1) + rec(ACK, 0, 0, sack(1, (100, 0x100001), (200, 300)))

os.makedirs(OUT, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
