#!/usr/bin/env python3
"""Checks an Amiga DOS volume image and lists its tree.

  adfcheck.py [--tree FILE] [--expect-tree TREE] [--bsize 512]
              [--reserved 2] [--blocks N] [--root B] IMG

Reads the volume on its own, from the format: the boot block's DOS type,
the root block (at (blocks - 1 + reserved) / 2 unless --root), every
header reachable from it through the hash tables and hash chains, file
headers with their extension blocks and (old variant) data blocks, hard
and soft links, the bitmap blocks and bitmap extension blocks.  Checked:
every block's checksum and primary and secondary types, every block
number inside the volume, every name hashed to the slot it hangs from,
every parent pointer, chains without loops, each file's block count
against its size and (old variant) the data blocks' owner, sequence
numbers, sizes and links, and the bitmap against the blocks reachable
(used where reachable, free where not).  Each fault is a line on
standard output; exit status 0 when there are none, 1 otherwise, 2 when
the image cannot be read at all.

--tree writes the listing "PATH TYPE SIZE SHA256" (as tools/ffs/tests/
manifest_tree.py prints it: "*" as a directory's size, a soft link's
target hashed, a hard link listed as what it names); --expect-tree holds
it against TREE ("*" matches any field), each difference a fault.

IMG may be a disk with a native label in sector 1: a floppy-typed one
(drive type 10) is a volume from sector 0 with the floppy geometry; else
partition a is the volume, its block size the entry's frag size times
frags a block, its reserved blocks the cylinders a group.
"""

import argparse
import hashlib
import struct
import sys

T_HEADER, T_DATA, T_LIST = 2, 8, 16
ST_ROOT, ST_USERDIR, ST_SOFTLINK, ST_LINKDIR = 1, 2, 3, 4
ST_FILE, ST_LINKFILE = -3, -4
MAX_NAME = 30


class Volume:
    def __init__(self, img, bsize, reserved, blocks, root):
        self.img, self.bsize, self.reserved = img, bsize, reserved
        self.W = bsize // 4
        self.blocks = blocks or len(img) // bsize
        self.root = root if root is not None else (self.blocks - 1 + reserved) // 2
        self.faults = []
        self.used = set(range(reserved))
        self.dostype = self.word(0, 0) if len(img) >= 4 else 0
        self.ffs = (self.dostype & 1) == 1
        self.intl = (self.dostype & 0xFF) in (2, 3, 4, 5)
        self.ht_size = self.W - 56

    def fault(self, text):
        self.faults.append(text)

    def inside(self, b):
        return self.reserved <= b < self.blocks

    def word(self, b, i):
        return struct.unpack_from(">I", self.img, b * self.bsize + i * 4)[0]

    def sword(self, b, i):
        return struct.unpack_from(">i", self.img, b * self.bsize + i * 4)[0]

    def block(self, b):
        return self.img[b * self.bsize:(b + 1) * self.bsize]

    def sum_ok(self, b):
        return sum(struct.unpack(">%dI" % self.W, self.block(b))) & 0xFFFFFFFF == 0

    def name(self, b):
        off = b * self.bsize + (self.W - 20) * 4
        n = self.img[off]
        return self.img[off + 1:off + 1 + n], n

    def hash(self, name):
        h = len(name)
        for c in name:
            h = (h * 13 + self.upper(c)) & 0x7FF
        return h % self.ht_size

    def upper(self, c):
        if 0x61 <= c <= 0x7A or (self.intl and 0xE0 <= c <= 0xFE and c != 0xF7):
            return c - 0x20
        return c


def check_header(v, b, where, parent):
    """Checks a header block's frame; its secondary type, or None."""
    if not v.inside(b):
        v.fault("%s: block %d outside the volume" % (where, b))
        return None
    if b in v.used:
        v.fault("%s: block %d reached twice" % (where, b))
        return None
    v.used.add(b)
    if not v.sum_ok(b):
        v.fault("%s: block %d: bad checksum" % (where, b))
    if v.word(b, 0) != T_HEADER:
        v.fault("%s: block %d: primary type %d" % (where, b, v.word(b, 0)))
        return None
    st = v.sword(b, v.W - 1)
    if st != ST_ROOT:
        if v.word(b, 1) != b:
            v.fault("%s: block %d: own key %d" % (where, b, v.word(b, 1)))
        if v.word(b, v.W - 3) != parent:
            v.fault("%s: block %d: parent %d, not %d" % (where, b, v.word(b, v.W - 3), parent))
    return st


def data_blocks(v, b, where):
    """The file's data block numbers in order, through its extension blocks."""
    out, hdr, seen = [], b, set()
    while True:
        count = v.word(hdr, 2)
        if count > v.ht_size:
            v.fault("%s: block %d: %d block pointers" % (where, hdr, count))
            count = v.ht_size
        out += [v.word(hdr, v.W - 51 - i) for i in range(count)]
        nxt = v.word(hdr, v.W - 2)
        if nxt == 0:
            return out
        if not v.inside(nxt) or nxt in seen or nxt in v.used:
            v.fault("%s: extension block %d outside, looped or shared" % (where, nxt))
            return out
        seen.add(nxt)
        v.used.add(nxt)
        if not v.sum_ok(nxt) or v.word(nxt, 0) != T_LIST or v.sword(nxt, v.W - 1) != ST_FILE:
            v.fault("%s: extension block %d: bad checksum or type" % (where, nxt))
        if v.word(nxt, v.W - 3) != b:
            v.fault("%s: extension block %d: parent %d" % (where, nxt, v.word(nxt, v.W - 3)))
        hdr = nxt


def file_bytes(v, b, where):
    size = v.word(b, v.W - 47)
    dbsize = v.bsize if v.ffs else v.bsize - 24
    blocks = data_blocks(v, b, where)
    want = (size + dbsize - 1) // dbsize
    if len(blocks) != want:
        v.fault("%s: %d data blocks for %d bytes" % (where, len(blocks), size))
    data = bytearray()
    for i, d in enumerate(blocks):
        if not v.inside(d) or d in v.used:
            v.fault("%s: data block %d outside or shared" % (where, d))
            data += bytes(dbsize)
            continue
        v.used.add(d)
        if v.ffs:
            data += v.block(d)
            continue
        data += ofs_block(v, b, d, i, blocks, where)
    if not v.ffs and blocks and v.word(b, 4) != blocks[0]:
        v.fault("%s: first data %d, not %d" % (where, v.word(b, 4), blocks[0]))
    return bytes(data[:size]), size


def ofs_block(v, hdr, d, i, blocks, where):
    if not v.sum_ok(d) or v.word(d, 0) != T_DATA:
        v.fault("%s: data block %d: bad checksum or type" % (where, d))
    if v.word(d, 1) != hdr or v.word(d, 2) != i + 1:
        v.fault("%s: data block %d: owner %d sequence %d" % (where, d, v.word(d, 1), v.word(d, 2)))
    n = v.word(d, 3)
    nxt = blocks[i + 1] if i + 1 < len(blocks) else 0
    if v.word(d, 4) != nxt:
        v.fault("%s: data block %d: next %d, not %d" % (where, d, v.word(d, 4), nxt))
    if n > v.bsize - 24:
        v.fault("%s: data block %d: %d bytes" % (where, d, n))
        n = v.bsize - 24
    return v.block(d)[24:24 + n] + bytes(v.bsize - 24 - n)


def soft_target(v, b):
    raw = v.block(b)[24:24 + v.bsize - 224]
    return raw.split(b"\0", 1)[0]


def walk_dir(v, b, path, rows, links):
    for slot in range(v.ht_size):
        e, chain = v.word(b, 6 + slot), set()
        while e != 0:
            if e in chain:
                v.fault("%s: hash chain of slot %d loops" % (path or "/", slot))
                break
            chain.add(e)
            nxt = entry(v, e, b, slot, path, rows, links)
            e = nxt


def entry(v, e, dirb, slot, path, rows, links):
    where = "%s/@%d" % (path, e)
    st = check_header(v, e, where, dirb)
    if st is None:
        return 0
    raw, n = v.name(e)
    if n == 0 or n > MAX_NAME or b":" in raw or b"/" in raw:
        v.fault("%s: bad name %r" % (where, raw))
    elif v.hash(raw) != slot:
        v.fault("%s: %r hangs from slot %d, hashes to %d" % (where, raw, slot, v.hash(raw)))
    p = path + "/" + raw.decode("latin-1")
    if st == ST_USERDIR:
        rows[p] = ("d", "*", "-")
        walk_dir(v, e, p, rows, links)
    elif st == ST_FILE:
        data, size = file_bytes(v, e, p)
        rows[p] = ("f", str(size), hashlib.sha256(data).hexdigest())
    elif st == ST_SOFTLINK:
        t = soft_target(v, e)
        rows[p] = ("l", str(len(t)), hashlib.sha256(t).hexdigest())
    elif st in (ST_LINKFILE, ST_LINKDIR):
        links.append((p, v.word(e, v.W - 11), st))
    else:
        v.fault("%s: secondary type %d" % (where, st))
    return v.word(e, v.W - 4)


def bitmap_blocks(v):
    out = [v.word(v.root, v.W - 49 + i) for i in range(25)]
    ext, seen = v.word(v.root, v.W - 24), set()
    while ext != 0:
        if not v.inside(ext) or ext in seen:
            v.fault("bitmap extension block %d outside or looped" % ext)
            break
        seen.add(ext)
        v.used.add(ext)
        out += [v.word(ext, i) for i in range(v.W - 1)]
        ext = v.word(ext, v.W - 1)
    return [b for b in out if b != 0]


def check_bitmap(v):
    if v.sword(v.root, v.W - 50) != -1:
        v.fault("root: bitmap not marked valid")
    pages = bitmap_blocks(v)
    for b in pages:
        if not v.inside(b):
            v.fault("bitmap block %d outside the volume" % b)
            return
        if not v.sum_ok(b):
            v.fault("bitmap block %d: bad checksum" % b)
        v.used.add(b)
    bits = (v.W - 1) * 32
    for blk in range(v.reserved, v.blocks):
        i = blk - v.reserved
        if i // bits >= len(pages):
            v.fault("block %d: no bitmap block covers it" % blk)
            return
        word = v.word(pages[i // bits], 1 + (i % bits) // 32)
        free = (word >> (i % 32)) & 1 == 1
        if free == (blk in v.used):
            v.fault("block %d: %s but marked %s" % (blk, "in use" if blk in v.used else "free",
                                                    "free" if free else "in use"))


def resolve_links(v, rows, links, heads):
    for p, target, st in links:
        t = heads.get(target)
        if t is None or t not in rows:
            v.fault("%s: hard link to block %d names nothing" % (p, target))
            continue
        rows[p] = rows[t]


def check(v):
    if v.dostype >> 8 != 0x444F53 or v.dostype & 0xFF > 7:
        v.fault("boot block: DOS type %08x" % v.dostype)
        return {}
    if not v.inside(v.root) or check_header(v, v.root, "root", 0) != ST_ROOT:
        v.fault("root block %d: not a root" % v.root)
        return {}
    if v.word(v.root, 3) != v.ht_size:
        v.fault("root: hash table size %d, not %d" % (v.word(v.root, 3), v.ht_size))
    rows, links = {"/": ("d", "*", "-")}, []
    walk_dir(v, v.root, "", rows, links)
    heads = header_paths(v, rows)
    resolve_links(v, rows, links, heads)
    check_bitmap(v)
    return rows


def header_paths(v, rows):
    """Block number -> path of every header listed (hard links' targets)."""
    out = {}

    def visit(b, path):
        for slot in range(v.ht_size):
            e, seen = v.word(b, 6 + slot), set()
            while e != 0 and v.inside(e) and e not in seen:
                seen.add(e)
                raw, n = v.name(e)
                p = path + "/" + raw.decode("latin-1")
                out[e] = p
                if v.sword(e, v.W - 1) == ST_USERDIR and p in rows:
                    visit(e, p)
                e = v.word(e, v.W - 4)
    visit(v.root, "")
    return out


DISKMAGIC = 0x82564557


def labelled(img, a):
    """The volume bytes and geometry a disk's native label gives, or None."""
    if len(img) < 1024 or struct.unpack_from("<I", img, 512)[0] != DISKMAGIC:
        return None
    dtype = struct.unpack_from("<H", img, 516)[0]
    size, offset, fsize, _, frag, cpg = struct.unpack_from("<IIIBBH", img, 512 + 148)
    if dtype == 10:
        return img[:size * 512], 512, 2
    bsize = fsize * frag
    return img[offset * 512:(offset + size) * 512], bsize, cpg


def compare_tree(rows, path):
    want = {}
    with open(path, "rb") as fh:
        for line in fh.read().decode("latin-1").splitlines():
            f = line.rsplit(" ", 3)
            if len(f) == 4:
                want[f[0]] = tuple(f[1:])
    bad = []
    for p in sorted(set(want) | set(rows)):
        if p not in rows:
            bad.append("%s: in the tree, not on the volume" % p)
        elif p not in want:
            bad.append("%s: on the volume, not in the tree" % p)
        elif any(x != "*" and y != "*" and x != y for x, y in zip(want[p], rows[p])):
            bad.append("%s: %s on the volume, %s in the tree" % (p, " ".join(rows[p]), " ".join(want[p])))
    return bad


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("image")
    ap.add_argument("--tree")
    ap.add_argument("--expect-tree")
    ap.add_argument("--bsize", type=int, default=512)
    ap.add_argument("--reserved", type=int, default=2)
    ap.add_argument("--blocks", type=int)
    ap.add_argument("--root", type=int)
    a = ap.parse_args(argv)
    try:
        with open(a.image, "rb") as fh:
            img = fh.read()
    except OSError as e:
        print("adfcheck: %s" % e)
        return 2
    disk = labelled(img, a)
    if disk is not None:
        img, a.bsize, a.reserved = disk
    if len(img) < a.bsize * (a.reserved + 1):
        print("adfcheck: %s: too short for a volume" % a.image)
        return 2
    v = Volume(img, a.bsize, a.reserved, a.blocks, a.root)
    rows = check(v)
    if a.expect_tree:
        v.faults += compare_tree(rows, a.expect_tree)
    for f in v.faults:
        print(f)
    if a.tree:
        with open(a.tree, "wb") as fh:
            for p in sorted(rows, key=lambda x: x.encode("latin-1")):
                t, z, h = rows[p]
                fh.write(("%s %s %s %s\n" % (p, t, z, h)).encode("latin-1"))
    return 1 if v.faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
