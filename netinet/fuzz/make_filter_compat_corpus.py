#!/usr/bin/env python3
"""Seeds of the filter_compat fuzzer: for each converted type, each version
range's first version, both directions, a record of the old size (input)
or the current size (output) with a few fields set; an old type-1 rule
whose match record follows it.  Layout of an input: type, control byte
(bit 0 output, bits 1-7 a version index of the fuzzer's table), 16-bit
record size, record."""
import os
import struct
import sys

VERSIONS = [0, 4010000, 4010099, 4010100, 4010299, 4010300, 4011099, 4011100, 4011399, 4011400, 4011599,
            4011600, 4012099, 4012100, 4012299, 4012300, 4012399, 4012400, 4012499, 4012500, 4012699, 4012700,
            4012899, 4012900, 4013199, 4013200, 4013299, 4013300, 4013399, 4013400, 4999999, 5000000, 5010000]
# type: (old sizes by first version, current size)
TYPES = {0: ([(4010000, 400), (4011600, 400), (4013400, 408)], 408),
         1: ([(4010000, 440), (4013300, 444)], 820),
         5: ([(4010000, 300), (4011400, 320)], 496),
         6: ([(4010000, 108), (4011600, 112), (4012700, 116), (4013200, 132)], 1836),
         7: ([(4010000, 928), (4011600, 928)], 1040),
         8: ([(4010300, 1056), (4011400, 1256), (4011600, 1256)], 1360),
         10: ([(4010000, 520), (4011600, 512)], 624),
         11: ([(4010000, 92), (4012100, 96)], 2348),
         12: ([(4011100, 172), (4012300, 176), (4012400, 180), (4012900, 184), (4013200, 180)], 228),
         14: ([(4010300, 336), (4011400, 344), (4012500, 352)], 440),
         22: ([(4010100, 152)], 176)}


def seed(t, out, rev, size, rec):
    return bytes([t, (VERSIONS.index(rev) << 1) | out]) + struct.pack("<H", size) + rec


def main(outdir):
    os.makedirs(outdir, exist_ok=True)
    seeds = []
    for t, (rows, cur) in TYPES.items():
        for rev, old in rows:
            rec = bytearray(old)
            struct.pack_into("<I", rec, 0, 0x01020304)
            seeds.append(seed(t, 0, rev, 0, bytes(rec)))
            seeds.append(seed(t, 0, rev, cur + 64, bytes(rec)))
            seeds.append(seed(t, 1, rev, 0, bytes(cur)))
    # A 4.1.0 rule of type 1 with an interface name.
    r = bytearray(400)
    struct.pack_into("<I", r, 116, 1)
    r[204:207] = b"le0"
    seeds.append(seed(0, 0, 4010000, 800, bytes(r)))
    for i, s in enumerate(seeds):
        with open(os.path.join(outdir, "seed%03d" % i), "wb") as f:
            f.write(s)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                           "corpus", "filter_compat"))
