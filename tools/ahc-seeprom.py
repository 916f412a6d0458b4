#!/usr/bin/env python3
"""Serial EEPROM images for aic7xxx boards (--scsi ahc,seeprom=FILE).

  ahc-seeprom.py [--part 93c46|93c56|93c66] [--block SPEC ...] -o FILE
  ahc-seeprom.py --bios-copy [--block SPEC] -o FILE
  ahc-seeprom.py dump FILE

An image holds one 32-word settings block per channel: channel A at word
0, channel B (the second function of a dual board) at word 32.  Words are
little-endian; the rest of the part reads 0xffff, as an erased part does.
The part gives the size: a 93C46 is 64 words (128 bytes), a 93C56 128
words (256 bytes, addressed with 8 bits of which the top one is not
decoded), a 93C66 256 words (512 bytes).

A block SPEC is a comma list of KEY=VALUE or flags:
  at=WORD        where the block starts (0; 32 for channel B)
  id=N           our SCSI ID (word 18, default 7)
  targets=N      number of targets (word 19, default 16)
  flags=HEX      flags of every target (default 0x18: synchronous, disconnect,
                 rate index 0); tN=HEX sets target N alone
  ultra          adapter Ultra enable (word 17 bit 0x02)
  format=old|new new: targets that run Ultra carry their own bit 0x40
                 (give it in flags/tN); old: the adapter bit alone (default)
  adapter=HEX    word 17 outright (default 0x01|0x10|0x40: automatic
                 termination, parity, bus reset at start; plus ultra)
  bios=HEX       word 16 (default 0x04: BIOS enabled)
  signature=HEX  word 30 (default 0)
  sum=good|bad|zero
                 bad: word 31 one off the sum; zero: every word of the block
                 0, so the sum is 0 and must be refused (default good)

Target flag bits: 0-2 rate index, 0x08 synchronous, 0x10 disconnection,
0x20 wide, 0x40 Ultra (new format).  Word 16: 0x04 BIOS enabled, 0x10
termination power level, 0x80 extended translation.  Word 17: 0x01
automatic termination, 0x02 Ultra, 0x04/0x08 primary low/high
termination, 0x10 parity, 0x40 reset at start, bits 8-9 primary channel,
0x400 automatic SE termination, 0x800/0x1000 SE low/high termination.
Word 31: the 16-bit sum of words 0-30.

--bios-copy writes the 64 bytes a BIOS leaves in SCB slot 2
(--scsi ahc,bios-copy=FILE): one block whose first four bytes are "ADPT",
so words 0 and 1 (targets 0 and 1) are the signature, and the sum covers it.
"""

import argparse
import struct
import sys

PARTS = {"93c46": 64, "93c56": 128, "93c66": 256}
BLOCK_WORDS = 32
DEFAULT_TARGET = 0x18
DEFAULT_ADAPTER = 0x01 | 0x10 | 0x40
DEFAULT_BIOS = 0x04


def num(text):
    return int(text, 0)


def block_sum(words):
    return sum(words[:31]) & 0xFFFF


BIOS_SIGNATURE = (0x4441, 0x5450)  # "ADPT", little-endian


def parse_block(spec, head=()):
    opts = {}
    for item in filter(None, spec.split(",")):
        key, eq, value = item.partition("=")
        opts[key] = value if eq else True
    words = [0] * BLOCK_WORDS
    flags = num(opts.pop("flags", str(DEFAULT_TARGET)))
    for t in range(16):
        words[t] = flags
    for t in range(16):
        if f"t{t}" in opts:
            words[t] = num(opts.pop(f"t{t}"))
    ultra = bool(opts.pop("ultra", False))
    fmt = opts.pop("format", "old")
    if fmt not in ("old", "new"):
        raise SystemExit(f"format must be old or new, not {fmt!r}")
    if fmt == "old":
        for t in range(16):
            words[t] &= ~0x40
    words[16] = num(opts.pop("bios", str(DEFAULT_BIOS)))
    words[17] = num(opts.pop("adapter", str(DEFAULT_ADAPTER))) | (0x02 if ultra else 0)
    words[18] = num(opts.pop("id", "7")) & 0x0F
    words[19] = num(opts.pop("targets", "16")) & 0xFF
    words[30] = num(opts.pop("signature", "0"))
    words[: len(head)] = head
    at = num(opts.pop("at", "0"))
    how = opts.pop("sum", "good")
    if opts:
        raise SystemExit(f"unknown block keys: {', '.join(sorted(opts))}")
    if how == "zero":
        words = [0] * BLOCK_WORDS
    elif how in ("good", "bad"):
        words[31] = (block_sum(words) + (1 if how == "bad" else 0)) & 0xFFFF
    else:
        raise SystemExit(f"sum must be good, bad or zero, not {how!r}")
    return at, [w & 0xFFFF for w in words]


def build(part, blocks):
    size = PARTS[part]
    image = [0xFFFF] * size
    for at, words in blocks:
        if at < 0 or at + BLOCK_WORDS > size:
            raise SystemExit(f"a block at word {at} does not fit a {part} ({size} words)")
        image[at:at + BLOCK_WORDS] = words
    return image


def pack(words):
    return struct.pack(f"<{len(words)}H", *words)


def dump(path):
    data = open(path, "rb").read()
    words = struct.unpack(f"<{len(data) // 2}H", data[: len(data) // 2 * 2])
    for at in range(0, len(words) - BLOCK_WORDS + 1, BLOCK_WORDS):
        blk = words[at:at + BLOCK_WORDS]
        ok = block_sum(blk) == blk[31] and block_sum(blk) != 0
        print(f"block at {at}: id {blk[18] & 15} targets {blk[19] & 255} bios {blk[16]:#06x} "
              f"adapter {blk[17]:#06x} signature {blk[30]:#06x} sum {blk[31]:#06x} "
              f"({'valid' if ok else 'invalid'})")
        print("  targets: " + " ".join(f"{w:02x}" for w in blk[:16]))


def main(argv):
    if len(argv) == 2 and argv[0] == "dump":
        dump(argv[1])
        return 0
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--part", choices=sorted(PARTS), default="93c46")
    ap.add_argument("--block", action="append", default=[], metavar="SPEC")
    ap.add_argument("--bios-copy", action="store_true", help="the 64-byte copy a BIOS leaves in SCB slot 2")
    ap.add_argument("-o", "--output", required=True)
    args = ap.parse_args(argv)
    if args.bios_copy:
        if len(args.block) > 1:
            raise SystemExit("--bios-copy takes at most one block")
        _, words = parse_block(args.block[0] if args.block else "", BIOS_SIGNATURE)
        with open(args.output, "wb") as f:
            f.write(pack(words))
        return 0
    blocks = [parse_block(spec) for spec in (args.block or [""])]
    with open(args.output, "wb") as f:
        f.write(pack(build(args.part, blocks)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
