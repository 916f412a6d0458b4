#!/usr/bin/env python3
"""Writes the sequencer fuzzer's seed corpus: a few streams in its step
language (see sequencer_fuzz.cpp) built from plain event records."""
import os
import struct
import sys

def rec(*b):
    return bytes(b) + bytes(8 - len(b))

def timer(sub, param):
    return bytes([0x81, sub, 0, 0]) + struct.pack("<I", param)

def write(*records):
    data = b"".join(records)
    return bytes([0, len(data)]) + data

seeds = {
    "notes": write(rec(0x93, 0, 0x90, 0, 60, 100), timer(1, 5), rec(0x93, 0, 0x80, 0, 60, 64)) + b"\x02\x06",
    "controls": write(rec(0x92, 0, 0xb0, 1, 7, 0, 100, 0), rec(0x92, 1, 0xe0, 2, 0, 0, 0, 0x20),
                      rec(0x92, 0, 0xc0, 3, 5)),
    "sysex": bytes([0, 16]) + bytes([0xfd, 5, 0, 0, 6, 0, 0, 0, 0xf0, 1, 2, 3, 4, 0xf7]) + b"\x00\x00",
    "timers": write(timer(6, 500), timer(8, 7), timer(3, 0), timer(5, 0), timer(2, 30)) + b"\x02\x20\x04\x40",
    "input": bytes([3, 0, 6, 0x90, 60, 100, 0x3c, 0, 0xf8, 4, 64]),
    "requests": bytes([1, 6]) + struct.pack("<q", -8) + bytes([1, 10]) + struct.pack("<q", 0)
                + bytes([1, 8]) + rec(0x93, 0, 0x90, 0, 61, 1) + bytes([1, 2]) + struct.pack("<q", 1),
}

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "sequencer")
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
