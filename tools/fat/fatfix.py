#!/usr/bin/env python3
"""Edits the boot sector of a FAT image made by mkfs.fat.

  fatfix.py IMG [--fsinfo-trail] [--extflags N] [--totsec32]
                [--set NAME=VALUE ...] [--raw OFFSET:WIDTH=VALUE ...]
                [--fat-entry COPY:CLUSTER=VALUE ...] [--copy-fat SRC:DST]
                [--no-backup]

mkfs.fat leaves out what some test volumes need and makes no faulty
ones; this puts in:
  --fsinfo-trail   the trail signature 0xAA550000 at offset 1020 of the
                   two-sector FSInfo area (FAT32), so FSInfo is used;
  --extflags N     BPB_ExtFlags (FAT32): 0x81 is "copy 1 active, no
                   mirroring" (the active copy is then made a copy of
                   copy 0, so the volume reads the same);
  --totsec32       BPB_TotSec16 moved into BPB_TotSec32;
  --set NAME=V     a named field (BytsPerSec, SecPerClus, RsvdSecCnt,
                   NumFATs, RootEntCnt, TotSec16, Media, FATSz16, TotSec32,
                   FATSz32, ExtFlags, RootClus, FSInfo, BkBootSec,
                   Signature: the 0x55AA word at 510);
  --raw O:W=V      W bytes (1, 2 or 4) little-endian at byte O of the image;
  --fat-entry C:N=V  entry N of FAT copy C set to V (12, 16 or 32 bits
                   as the volume's cluster count gives);
  --copy-fat S:D   FAT copy S written over copy D (a checker that reads
                   copy 0 alone then sees an unmirrored volume's active
                   copy).
FAT32 edits go to the backup boot sector (BPB_BkBootSec) too, unless
--no-backup.  Prints nothing; exit status 0, or 1 with a message.
"""

import argparse
import struct
import sys

FIELDS = {  # name: (offset, width)
    "BytsPerSec": (11, 2), "SecPerClus": (13, 1), "RsvdSecCnt": (14, 2), "NumFATs": (16, 1),
    "RootEntCnt": (17, 2), "TotSec16": (19, 2), "Media": (21, 1), "FATSz16": (22, 2),
    "TotSec32": (32, 4), "FATSz32": (36, 4), "ExtFlags": (40, 2), "RootClus": (44, 4),
    "FSInfo": (48, 2), "BkBootSec": (50, 2), "Signature": (510, 2),
}
FMT = {1: "<B", 2: "<H", 4: "<I"}


def get(img, off, width):
    return struct.unpack_from(FMT[width], img, off)[0]


def put(img, off, width, value):
    struct.pack_into(FMT[width], img, off, value & ((1 << (8 * width)) - 1))


class Volume:
    def __init__(self, img):
        self.img = img
        self.bps = get(img, 11, 2)
        self.fat32 = get(img, 22, 2) == 0
        self.rsvd = get(img, 14, 2)
        self.nfats = get(img, 16, 1)
        self.fatsz = get(img, 36, 4) if self.fat32 else get(img, 22, 2)
        tot = get(img, 19, 2) or get(img, 32, 4)
        root = (get(img, 17, 2) * 32 + self.bps - 1) // self.bps
        data = tot - self.rsvd - self.nfats * self.fatsz - root
        self.clusters = data // max(1, get(img, 13, 1))
        self.bits = 32 if self.fat32 else 12 if self.clusters < 4085 else 16

    def boots(self, backup):
        """Byte offsets of the boot sectors an edit goes to."""
        out = [0]
        bk = get(self.img, 50, 2) if self.fat32 else 0
        if backup and self.fat32 and bk not in (0, 0xFFFF):
            out.append(bk * self.bps)
        return out

    def fat_entry(self, copy, n, value):
        base = (self.rsvd + copy * self.fatsz) * self.bps
        if self.bits == 32:
            old = get(self.img, base + 4 * n, 4)
            put(self.img, base + 4 * n, 4, (old & 0xF0000000) | (value & 0x0FFFFFFF))
        elif self.bits == 16:
            put(self.img, base + 2 * n, 2, value)
        else:
            off = base + n * 3 // 2
            word = get(self.img, off, 2)
            word = (word & 0x000F) | ((value & 0xFFF) << 4) if n & 1 else (word & 0xF000) | (value & 0xFFF)
            put(self.img, off, 2, word)

    def copy_fat(self, src, dst):
        size = self.fatsz * self.bps
        a = (self.rsvd + src * self.fatsz) * self.bps
        b = (self.rsvd + dst * self.fatsz) * self.bps
        self.img[b:b + size] = self.img[a:a + size]


def number(text):
    return int(text, 0)


def apply(vol, a):
    img = vol.img
    boots = vol.boots(not a.no_backup)
    for b in boots:
        if a.fsinfo_trail:
            if not vol.fat32:
                raise SystemExit("fatfix: --fsinfo-trail: not a FAT32 volume")
            put(img, b + get(img, 48, 2) * vol.bps + 1020, 4, 0xAA550000)
        if a.extflags is not None:
            put(img, b + 40, 2, a.extflags)
        if a.totsec32:
            put(img, b + 32, 4, get(img, b + 19, 2))
            put(img, b + 19, 2, 0)
        for s in a.set:
            name, value = s.split("=", 1)
            if name not in FIELDS:
                raise SystemExit("fatfix: no field %s" % name)
            off, width = FIELDS[name]
            put(img, b + off, width, number(value))
    if a.extflags is not None and (a.extflags & 0x80) and (a.extflags & 0x0F) < vol.nfats:
        vol.copy_fat(0, a.extflags & 0x0F)
    for r in a.raw:
        where, value = r.split("=", 1)
        off, width = where.split(":")
        put(img, number(off), int(width), number(value))
    if a.copy_fat:
        src, dst = (int(x) for x in a.copy_fat.split(":"))
        vol.copy_fat(src, dst)
    for f in a.fat_entry:
        where, value = f.split("=", 1)
        copy, n = where.split(":")
        vol.fat_entry(int(copy), number(n), number(value))


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("image")
    ap.add_argument("--fsinfo-trail", action="store_true")
    ap.add_argument("--extflags", type=number)
    ap.add_argument("--totsec32", action="store_true")
    ap.add_argument("--set", action="append", default=[])
    ap.add_argument("--raw", action="append", default=[])
    ap.add_argument("--fat-entry", action="append", default=[])
    ap.add_argument("--copy-fat")
    ap.add_argument("--no-backup", action="store_true")
    a = ap.parse_args(argv)
    with open(a.image, "rb") as fh:
        before = fh.read()
    if len(before) < 512:
        raise SystemExit("fatfix: %s: no boot sector" % a.image)
    vol = Volume(bytearray(before))
    apply(vol, a)
    # Only what changed is written, so a sparse image stays sparse.
    with open(a.image, "r+b") as fh:
        step = 4096
        for off in range(0, len(before), step):
            if vol.img[off:off + step] != before[off:off + step]:
                fh.seek(off)
                fh.write(vol.img[off:off + step])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
