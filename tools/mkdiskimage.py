#!/usr/bin/env python3
"""Makes small disk images for tests of the disk stack.

An image is SECTORS zeroed 512-byte sectors with, on request, a PC master
boot record, a native disk label and a RISC OS filecore boot block:

  mkdiskimage.py OUT --sectors 8192 \\
      --mbr 0x0c:63:2000 --mbr 0xa9:2063:6000 \\
      --label --part a:2063:4000:ffs --part b:6063:2000:swap

A partition may carry the file-system fields of its entry too,
LETTER:START:SIZE:FSTYPE:FSIZE:FRAG:CPG (p_frag_size, p_frags_per_block,
p_cyls_per_group: an Amiga partition's block size and reserved blocks,
a CD partition's session start in FSIZE).  --dtype N sets the label's
drive type (10: a floppy).  --data SECTOR:FILE copies FILE into the image
at that sector (a file system into its partition).

--label puts the native label in the sector after the start of the
system's region: the first 0xA9 MBR entry's start, the filecore region's
start, or 0 (so sector 1).  Partition 'c' covers the whole disk unless
given.  --badsect adds a bad-sector table on the last track.  Bytes
3072..3583 (the filecore boot block's place) stay zero unless --filecore
asks for a boot block there, so a disk stays readable as an MBR disk.

Usable as a module: build_image(...) returns the bytes.
"""

import argparse
import struct
import sys

SECTOR = 512
DISKMAGIC = 0x82564557
MAXPARTITIONS = 16
LABEL_SIZE = 408
FILECORE_OFFSET = 3072
FILECORE_END = FILECORE_OFFSET + 512

FSTYPES = [
    "unused", "swap", "v6", "v7", "sysv", "v71k", "v8", "ffs", "msdos", "lfs",
    "other", "hpfs", "cd9660", "boot", "ados", "hfs", "filecore", "ext2fs", "ntfs",
    "raidframe", "ccd", "jfs2", "appleufs", "vinum", "udf", "sysvbfs", "efs", "nilfs",
    "cgd", "minixfs3",
]


def fstype_number(text):
    if text in FSTYPES:
        return FSTYPES.index(text)
    return int(text, 0)


def checksum16(data):
    s = 0
    for (w,) in struct.iter_unpack("<H", data):
        s ^= w
    return s


def disklabel(sectors, parts, spt=63, heads=16, pack=b"", typename=b"image", flags=0,
              count=None, corrupt=False, dtype=0):
    """The 408-byte label: parts maps an index to (offset, size, fstype)
    or (offset, size, fstype, fsize, frag, cpg)."""
    parts = dict(parts)
    if 2 not in parts:
        parts[2] = (0, sectors, 0)
    n = count if count is not None else max(3, max(parts) + 1)
    head = struct.pack(
        "<IHH16s16sIIIIIIHHIHHHHIII20s20sIHHII",
        DISKMAGIC, dtype, 0, typename, pack, SECTOR, spt, heads, sectors // (spt * heads),
        spt * heads, sectors, 0, 0, 0, 3600, 1, 0, 0, 0, 0, flags, b"", b"",
        DISKMAGIC, 0, n, 8192, 0)
    assert len(head) == 148
    body = b""
    for i in range(MAXPARTITIONS):
        entry = tuple(parts.get(i, (0, 0, 0))) + (0, 0, 0)
        off, size, fstype, fsize, frag, cpg = entry[:6]
        body += struct.pack("<IIIBBH", size, off, fsize, fstype, frag, cpg)
    label = bytearray(head + body + b"\0" * 4)
    assert len(label) == LABEL_SIZE
    significant = 148 + 16 * min(n, MAXPARTITIONS)
    struct.pack_into("<H", label, 136, checksum16(bytes(label[:significant])))
    if corrupt:
        label[140] ^= 0x01  # one bit of a checksummed field
    return bytes(label)


def mbr(entries, spt=63, heads=16):
    """Sector 0 with up to four (type, start, size) entries and the signature."""
    s = bytearray(SECTOR)
    for i, (ptype, start, size) in enumerate(entries):
        cyl = min(start // (spt * heads), 1023)
        head = (start // spt) % heads
        sect = start % spt + 1
        e = struct.pack("<BBBBBBBBII", 0, head, sect | ((cyl >> 2) & 0xC0), cyl & 0xFF, ptype,
                        0xFE, 0xFF, 0xFF, start, size)
        s[446 + 16 * i:446 + 16 * (i + 1)] = e
    s[510:512] = b"\x55\xaa"
    return bytes(s)


def bad_sector_table(entries):
    """The 512-byte bad-sector table: (cylinder, track, sector) entries."""
    t = bytearray(b"\xff" * 512)
    struct.pack_into("<IHH", t, 0, 0, 0, 0x4321)
    for i, (cyl, trk, sec) in enumerate(entries):
        struct.pack_into("<HH", t, 8 + 4 * i, cyl, (trk << 8) | sec)
    return bytes(t)


def filecore_checksum(block):
    total = sum(block[:511])
    return ((total - 1) % 255) + 1


def filecore_bootblock(fmt, cyl, spt=63, heads=16):
    b = bytearray(512)
    b[0x1C1] = spt
    b[0x1C2] = heads
    b[0x1FC] = fmt
    b[0x1FD] = cyl & 0xFF
    b[0x1FE] = cyl >> 8
    b[0x1FF] = filecore_checksum(b)
    return bytes(b)


def named_table(entries):
    """The filecore region's first sector: (name, start, length) entries."""
    s = bytearray(SECTOR)
    for i, (name, start, length) in enumerate(entries):
        struct.pack_into("<III16s", s, 8 + 28 * i, start, length, 0, name.encode())
    return bytes(s)


def build_image(sectors, mbr_entries=(), label_parts=None, label_sector=None, label_offset=0,
                filecore=None, named=(), spt=63, heads=16, corrupt=False, badsect=None, dtype=0, data=()):
    img = bytearray(sectors * SECTOR)
    for start, blob in data:
        if start * SECTOR + len(blob) > len(img):
            raise ValueError("data at sector %d runs past the end of the image" % start)
        img[start * SECTOR:start * SECTOR + len(blob)] = blob

    def put(offset, data):
        if offset < FILECORE_END and offset + len(data) > FILECORE_OFFSET and filecore is None:
            raise ValueError("bytes 3072..3583 are kept zero")
        if offset + len(data) > len(img):
            raise ValueError("past the end of the image")
        img[offset:offset + len(data)] = data

    region = 0
    if mbr_entries:
        put(0, mbr(mbr_entries, spt, heads))
        own = [start for (t, start, _) in mbr_entries if t == 0xA9]
        if own:
            region = own[0]
    if filecore is not None:
        fmt, cyl = filecore
        img[FILECORE_OFFSET:FILECORE_END] = filecore_bootblock(fmt, cyl, spt, heads)
        region = cyl * heads * spt
        if named:
            put(region * SECTOR, named_table(named))
            own = [start for (name, start, _) in named if name in ("RiscQel", "Sorvik", "Empty:")]
            region = own[0] if own else region
    if label_parts is not None:
        sector = label_sector if label_sector is not None else region + 1
        put(sector * SECTOR + label_offset,
            disklabel(sectors, label_parts, spt, heads, corrupt=corrupt, flags=4 if badsect is not None else 0,
                      dtype=dtype))
    if badsect is not None:
        # Five copies in the even sectors of the last track.
        for i in range(0, min(10, spt), 2):
            put((sectors - spt + i) * SECTOR, bad_sector_table(badsect))
    return bytes(img)


def number(text):
    return int(text, 0)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("--sectors", type=number, required=True)
    ap.add_argument("--mbr", action="append", default=[], metavar="TYPE:START:SIZE")
    ap.add_argument("--label", action="store_true", help="write a native label")
    ap.add_argument("--label-sector", type=number, help="sector of the label (default: region start + 1)")
    ap.add_argument("--label-offset", type=number, default=0, help="byte offset inside that sector")
    ap.add_argument("--part", action="append", default=[], metavar="LETTER:START:SIZE:FSTYPE[:FSIZE:FRAG:CPG]")
    ap.add_argument("--dtype", type=number, default=0, help="the label's drive type (10: floppy)")
    ap.add_argument("--data", action="append", default=[], metavar="SECTOR:FILE")
    ap.add_argument("--corrupt-label", action="store_true", help="spoil the label's checksum")
    ap.add_argument("--filecore", metavar="FORMAT:CYL", help="FORMAT B (the system's) or named (0x02)")
    ap.add_argument("--named", action="append", default=[], metavar="NAME:START:LENGTH")
    ap.add_argument("--geometry", default="63:16", metavar="SPT:HEADS")
    ap.add_argument("--badsect", action="append", metavar="CYL:TRACK:SECTOR",
                    help="a bad-sector table on the last track (the label says so)")
    a = ap.parse_args(argv)

    spt, heads = (number(x) for x in a.geometry.split(":"))
    entries = []
    for m in a.mbr:
        t, start, size = (number(x) for x in m.split(":"))
        entries.append((t, start, size))
    if len(entries) > 4:
        ap.error("at most four MBR entries")
    parts = {}
    for p in a.part:
        f = p.split(":")
        if len(f) not in (4, 7):
            ap.error("--part %s: LETTER:START:SIZE:FSTYPE[:FSIZE:FRAG:CPG]" % p)
        parts[ord(f[0]) - ord("a")] = (number(f[1]), number(f[2]), fstype_number(f[3])) + tuple(number(x) for x in f[4:])
    data = []
    for d in a.data:
        start, path = d.split(":", 1)
        with open(path, "rb") as fh:
            data.append((number(start), fh.read()))
    filecore = None
    if a.filecore:
        fmt, cyl = a.filecore.split(":")
        filecore = ({"B": 0x42, "named": 0x02}.get(fmt) or number(fmt), number(cyl))
    named = []
    for n in a.named:
        name, start, length = n.split(":")
        named.append((name, number(start), number(length)))
    try:
        img = build_image(a.sectors, entries, parts if (a.label or parts) else None, a.label_sector,
                          a.label_offset, filecore, named, spt, heads, a.corrupt_label,
                          [tuple(number(x) for x in b.split(":")) for b in a.badsect] if a.badsect else None,
                          a.dtype, data)
    except ValueError as e:
        ap.error(str(e))
    with open(a.out, "wb") as f:
        f.write(img)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
