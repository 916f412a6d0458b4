#!/usr/bin/env python3
"""Edits an ISO 9660 image made by xorriso or genisoimage into records no
peer makes.

  isofix.py IMG [--block-size 512|1024] [--joliet-level 1|2|3]
                [--record PATH:FIELD=VALUE ...] [--ce-self PATH]
                [--sp-skip N]

  --block-size N    the primary volume's logical block size N (the data
                    stays where it is: every extent address, the path
                    tables' and the volume's size are given in N-byte
                    blocks, and the descriptors keep their 2048-byte
                    sectors);
  --joliet-level L  the Joliet descriptor's escape: %/@, %/C or %/E;
  --record P:F=V    field F of the primary tree's record of path P ("/"
                    the root's "." record): len (the record's length
                    byte), ea (the extended attribute length), flags
                    (bit 2 an associated file, bit 1 a directory), or
                    name_len;
  --ce-self P       the record of P's Rock Ridge continuation entry (CE)
                    pointing at its own area, a loop;
  --sp-skip N       the root "." record's SP entry's skip count N.
Paths are the ISO names as recorded ("/DIR/FILE.TXT;1"), compared without
case.  Prints nothing; exit status 0, or 1 with a message.
"""

import argparse
import struct
import sys

SECTOR = 2048
PVD = 16 * SECTOR


def u32(b, off):
    return struct.unpack_from("<I", b, off)[0]


def put733(b, off, v):
    struct.pack_into("<I", b, off, v)
    struct.pack_into(">I", b, off + 4, v)


def put723(b, off, v):
    struct.pack_into("<H", b, off, v)
    struct.pack_into(">H", b, off + 2, v)


def descriptors(img):
    at = PVD
    while at + SECTOR <= len(img) and img[at + 1:at + 6] == b"CD001":
        yield at
        if img[at] == 255:
            return
        at += SECTOR


def dir_records(img, extent, size, bs):
    """(offset, record) of a directory's records (extent in bs blocks)."""
    start = extent * bs
    at = start
    while at < start + size:
        ln = img[at]
        if ln == 0:
            at = start + ((at - start) // SECTOR + 1) * SECTOR
            continue
        yield at, img[at:at + ln]
        at += ln


def walk(img, bs):
    """ISO path (upper case) -> offset of its record in the primary tree;
    "/" is the root's "." record."""
    root = PVD + 156
    out = {"/": None}
    todo = [("", u32(img, root + 2), u32(img, root + 10))]
    seen = set()
    while todo:
        top, ext, size = todo.pop()
        if ext in seen:
            continue
        seen.add(ext)
        for off, rec in dir_records(img, ext, size, bs):
            n = rec[32]
            name = rec[33:33 + n]
            if n == 1 and name in (b"\0", b"\1"):
                if name == b"\0" and top == "":
                    out["/"] = off
                continue
            path = top + "/" + name.decode("latin-1").upper()
            out[path] = off
            if rec[25] & 2:
                todo.append((path, u32(rec, 2), u32(rec, 10)))
    return out


def rescale(img, bs):
    """Gives the primary volume's addresses in bs-byte blocks."""
    k = SECTOR // bs
    old = walk(img, SECTOR)
    offs = sorted(set(o for o in old.values() if o is not None))
    offs += [PVD + 156]
    # Every directory's "." and ".." records point at directories too.
    for path, off in list(old.items()):
        if off is not None and img[off + 25] & 2:
            ext, size = u32(img, off + 2), u32(img, off + 10)
            offs += [o for o, r in dir_records(img, ext, size, SECTOR) if r[32] == 1 and r[33] in (0, 1)]
    for off in set(offs):
        put733(img, off + 2, u32(img, off + 2) * k)
    put733(img, PVD + 80, u32(img, PVD + 80) * k)  # volume space size
    put723(img, PVD + 128, bs)
    for t in (140, 144):  # type L path tables (and their optional copies)
        struct.pack_into("<I", img, PVD + t, struct.unpack_from("<I", img, PVD + t)[0] * k)
    for t in (148, 152):
        struct.pack_into(">I", img, PVD + t, struct.unpack_from(">I", img, PVD + t)[0] * k)
    rescale_path_tables(img, k)


def rescale_path_tables(img, k):
    size = u32(img, PVD + 132)
    for t, fmt in ((140, "<I"), (144, "<I"), (148, ">I"), (152, ">I")):
        start = struct.unpack_from(fmt, img, PVD + t)[0]
        if start == 0:
            continue
        at = start * (SECTOR // k)
        end = at + size
        while at < end:
            n = img[at]
            if n == 0:
                break
            struct.pack_into(fmt, img, at + 2, struct.unpack_from(fmt, img, at + 2)[0] * k)
            at += 8 + n + (n & 1)


def su_area(img, off):
    ln, n = img[off], img[off + 32]
    start = off + 33 + n + (1 - n % 2)
    return start, off + ln


def find_entry(img, off, sig):
    at, end = su_area(img, off)
    while at + 4 <= end:
        if img[at:at + 2] == sig:
            return at
        if img[at + 2] < 4:
            break
        at += img[at + 2]
    return None


FIELDS = {"len": (0, 1), "ea": (1, 1), "flags": (25, 1), "name_len": (32, 1)}


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("image")
    ap.add_argument("--block-size", type=int, choices=(512, 1024))
    ap.add_argument("--joliet-level", type=int, choices=(1, 2, 3))
    ap.add_argument("--record", action="append", default=[])
    ap.add_argument("--ce-self")
    ap.add_argument("--sp-skip", type=int)
    a = ap.parse_args(argv)
    with open(a.image, "rb") as fh:
        img = bytearray(fh.read())
    if img[PVD + 1:PVD + 6] != b"CD001" or img[PVD] != 1:
        raise SystemExit("isofix: %s: no primary volume descriptor at sector 16" % a.image)
    records = walk(img, SECTOR)

    def record(path):
        off = records.get(path.upper() if path != "/" else "/")
        if off is None:
            raise SystemExit("isofix: no record %s" % path)
        return off

    for r in a.record:
        where, value = r.split("=", 1)
        path, field = where.rsplit(":", 1)
        if field not in FIELDS:
            raise SystemExit("isofix: no field %s" % field)
        img[record(path) + FIELDS[field][0]] = int(value, 0) & 0xFF
    if a.ce_self:
        off = record(a.ce_self)
        ce = find_entry(img, off, b"CE")
        if ce is None:
            raise SystemExit("isofix: %s has no CE entry" % a.ce_self)
        block, offset = u32(img, ce + 4), u32(img, ce + 12)
        # The continuation area's own CE (or the record's when it has none)
        # sent back to the area itself.
        area = block * SECTOR + offset
        at = area
        while at + 4 <= len(img) and img[at:at + 2] != b"CE" and img[at + 2] >= 4 and img[at:at + 2] != b"ST":
            at += img[at + 2]
        target = at if img[at:at + 2] == b"CE" else ce
        put733(img, target + 4, block)
        put733(img, target + 12, offset)
    if a.sp_skip is not None:
        sp = find_entry(img, record("/"), b"SP")
        if sp is None:
            raise SystemExit("isofix: the root has no SP entry")
        img[sp + 6] = a.sp_skip
    if a.joliet_level:
        esc = {1: b"%/@", 2: b"%/C", 3: b"%/E"}[a.joliet_level]
        for at in descriptors(img):
            if img[at] == 2 and img[at + 88:at + 90] == b"%/":
                img[at + 88:at + 91] = esc
    if a.block_size:
        rescale(img, a.block_size)
    with open(a.image, "wb") as fh:
        fh.write(img)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
