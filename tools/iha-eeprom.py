#!/usr/bin/env python3
"""Initio INIC-940/950 serial EEPROM images (a 93C46's 64 words,
little-endian; the adapter reads words 0-31) for --scsi iha,eeprom=FILE.

Word 0 is the signature 0xC925, word 6 the adapter's settings (bits 0-3 its
SCSI ID, 0x200 configuration-1 default 0xE3, 0x400 and 0x800 DMA
configuration bits, 0x1000 the option bit), word 7's high byte the number of
targets, words 8-15 one configuration byte per target (low byte the even
target: bits 0-2 the rate index, 0x10 no synchronous, 0x20 no wide), word 31
the 16-bit sum of words 0-30.

  iha-eeprom.py write FILE [--id N] [--targets N] [--flags 0xNNN]
                [--target T=BYTE ...] [--bad-signature] [--bad-sum]
  iha-eeprom.py words FILE      prints words 0-31, one a line, in hex
"""
import argparse
import struct
import sys

SIGNATURE = 0xC925


def image(adapter_id=7, targets=16, flags=0, target_cfg=None, bad_signature=False, bad_sum=False):
    w = [0] * 32 + [0xFFFF] * 32
    w[0] = 0x1234 if bad_signature else SIGNATURE
    w[6] = (flags & ~0xF) | (adapter_id & 0xF)
    w[7] = (targets & 0xFF) << 8
    for t, b in (target_cfg or {}).items():
        w[8 + t // 2] |= (b & 0xFF) << (8 * (t & 1))
    s = sum(w[:31]) & 0xFFFF
    w[31] = (s + 1) & 0xFFFF if bad_sum else s
    return w


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    wr = sub.add_parser("write")
    wr.add_argument("file")
    wr.add_argument("--id", type=int, default=7)
    wr.add_argument("--targets", type=int, default=16)
    wr.add_argument("--flags", type=lambda s: int(s, 0), default=0)
    wr.add_argument("--target", action="append", default=[], help="T=BYTE")
    wr.add_argument("--bad-signature", action="store_true")
    wr.add_argument("--bad-sum", action="store_true")
    rd = sub.add_parser("words")
    rd.add_argument("file")
    a = ap.parse_args(argv)
    if a.cmd == "write":
        cfg = {}
        for t in a.target:
            k, _, v = t.partition("=")
            if not v or not 0 <= int(k, 0) <= 15:
                ap.error("--target wants T=BYTE with T 0-15")
            cfg[int(k, 0)] = int(v, 0)
        if not 0 <= a.id <= 15:
            ap.error("--id is 0-15")
        w = image(a.id, a.targets, a.flags, cfg, a.bad_signature, a.bad_sum)
        with open(a.file, "wb") as f:
            f.write(struct.pack("<64H", *w))
        return 0
    data = open(a.file, "rb").read()
    if len(data) not in (64, 128):
        print("%s: %d bytes, not a 93C46 image" % (a.file, len(data)), file=sys.stderr)
        return 1
    for v in struct.unpack("<%dH" % (len(data) // 2), data)[:32]:
        print("0x%04x" % v)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
