#!/usr/bin/env python3
"""Makes an Amiga DOS image from a manifest.

  mkadfimage.py -o IMG [--blocks N] [--bsize B] [--reserved R]
                [--ffs] [--intl] [--dostype 0xNNNNNNNN] MANIFEST

The manifest is the one of tools/ffs/mkffsimage.cpp: dir, file (data=,
pattern=/pseed=, src=, size=), link (target=, a hard link), symlink
(target= kept as written, so "Work:c/dir" and ":c/dir" both stay Amiga
paths); mode=, uid=, gid= as there, and prot=N to store a raw protection
word instead of the one worked out from mode=.  Device nodes and fifos
have no Amiga form and are refused.

The default is an 880 KB floppy: 1760 blocks of 512 bytes, 2 reserved, the
root at (blocks - 1 + reserved) / 2.  Without --ffs the data blocks carry
the old 24-byte header; --intl selects the international name rules.
Files need extension blocks past W - 56 data blocks and the bitmap needs
extension blocks past 25 bitmap blocks.  Unused blocks are left as holes,
so large images cost little disk.  Every date is EPOCH.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ffs", "tests"))
import manifest_tree as mt  # noqa: E402

EPOCH = 1798761600  # 2027-01-01 00:00:00 UTC
AMIGA_EPOCH = 252460800  # 1978-01-01
T_SHORT, T_DATA, T_LIST = 2, 8, 16
ST_ROOT, ST_DIR, ST_SLINK, ST_LDIR, ST_FILE, ST_LFILE = 1, 2, 3, 4, -3, -4
MAXNAME = 30


def fold(c, intl):
    if 0x61 <= c <= 0x7A or (intl and 0xE0 <= c <= 0xFE and c != 0xF7):
        return c - 32
    return c


def name_hash(name, size, intl):
    h = len(name)
    for c in name:
        h = (h * 13 + fold(c, intl)) & 0x7FF
    return h % size


def amiga_prot(mode):
    """Owner bits are set to forbid, group and other bits set to grant."""
    p = 0
    for bit, m in ((3, 0o400), (2, 0o200), (1, 0o100)):
        if not mode & m:
            p |= 1 << bit
    if not mode & 0o200:
        p |= 1  # no write, no delete
    for shift, base in ((8, 0o010), (12, 0o001)):
        for k, m in ((3, base * 4), (2, base * 2), (1, base)):
            if mode & m:
                p |= 1 << (shift + k)
    return p


class Block:
    def __init__(self, words):
        self.w = [0] * words

    def set_end(self, k, v):
        self.w[len(self.w) - k] = v & 0xFFFFFFFF

    def get_end(self, k):
        return self.w[len(self.w) - k]

    def set_name(self, name):
        raw = bytes([len(name)]) + name
        raw += b"\0" * (4 * 8 - len(raw))
        base = len(self.w) - 20
        for i in range(8):
            self.w[base + i] = int.from_bytes(raw[4 * i:4 * i + 4], "big")

    def set_bytes(self, at, data):
        raw = bytearray(b"".join(x.to_bytes(4, "big") for x in self.w))
        raw[at:at + len(data)] = data
        self.w = [int.from_bytes(raw[i:i + 4], "big") for i in range(0, len(raw), 4)]

    def checksum(self, word):
        self.w[word] = 0
        self.w[word] = (-sum(self.w)) & 0xFFFFFFFF

    def pack(self):
        return b"".join((x & 0xFFFFFFFF).to_bytes(4, "big") for x in self.w)


class Volume:
    def __init__(self, blocks, bsize, reserved, dostype):
        self.n, self.bsize, self.reserved, self.dostype = blocks, bsize, reserved, dostype
        self.W = bsize // 4
        self.ht = self.W - 56
        self.intl = (dostype & 0xFF) > 1
        self.ffs = dostype & 1
        self.root = (blocks - 1 + reserved) // 2
        self.used = set(range(reserved)) | {self.root}
        self.next_free = self.root + 1
        self.out = {}  # block number -> Block
        self.days = (EPOCH - AMIGA_EPOCH) // 86400
        self.mins = (EPOCH - AMIGA_EPOCH) % 86400 // 60
        self.ticks = (EPOCH - AMIGA_EPOCH) % 60 * 50
        self.headers = {}  # path -> (block, Block)

    def alloc(self):
        for _ in range(self.n):
            b = self.next_free
            self.next_free = b + 1 if b + 1 < self.n else self.reserved
            if b not in self.used:
                self.used.add(b)
                return b
        raise SystemExit("mkadfimage: the image is full")

    def date(self, blk, k):
        blk.set_end(k, self.days)
        blk.set_end(k - 1, self.mins)
        blk.set_end(k - 2, self.ticks)

    def header(self, own, sectype, name, parent):
        h = Block(self.W)
        h.w[0] = T_SHORT
        h.w[1] = own
        h.set_end(1, sectype)
        h.set_end(3, parent)
        h.set_name(name)
        self.date(h, 23)
        return h

    def set_owner(self, h, kv, default_mode):
        if "prot" in kv:
            h.set_end(48, mt.number(kv["prot"].decode()))
        else:
            h.set_end(48, amiga_prot(int(kv["mode"].decode(), 8) if "mode" in kv else default_mode))
        uid = mt.number(kv.get("uid", b"0").decode())
        gid = mt.number(kv.get("gid", b"0").decode())
        h.set_end(49, (uid & 0xFFFF) << 16 | (gid & 0xFFFF))

    def enter(self, parent_path, name, own, h):
        """Links h into its parent's hash chain, kept in block order."""
        pblock, ph = self.headers[parent_path]
        slot = 6 + name_hash(name, self.ht, self.intl)
        if ph.w[slot] == 0 or ph.w[slot] > own:
            h.set_end(4, ph.w[slot])
            ph.w[slot] = own
            return
        prev = self.by_block[ph.w[slot]]
        while prev.get_end(4) and prev.get_end(4) < own:
            prev = self.by_block[prev.get_end(4)]
        h.set_end(4, prev.get_end(4))
        prev.set_end(4, own)

    def add_header(self, path, h, own):
        self.out[own] = h
        self.by_block[own] = h
        self.headers[path] = (own, h)

    def file_data(self, own, h, data):
        per = self.bsize if self.ffs else self.bsize - 24
        chunks = [data[i:i + per] for i in range(0, len(data), per)]
        blocks = [self.alloc() for _ in chunks]
        for seq, (b, chunk) in enumerate(zip(blocks, chunks)):
            d = Block(self.W)
            if self.ffs:
                d.set_bytes(0, chunk)
            else:
                d.w[0:5] = [T_DATA, own, seq + 1, len(chunk), blocks[seq + 1] if seq + 1 < len(blocks) else 0]
                d.set_bytes(24, chunk)
                d.checksum(5)
            self.out[b] = d
        h.set_end(47, len(data))
        if blocks:
            h.w[4] = blocks[0]
        table = h
        while True:
            part, blocks = blocks[:self.ht], blocks[self.ht:]
            table.w[2] = len(part)
            for i, b in enumerate(part):
                table.set_end(51 + i, b)
            if not blocks:
                break
            ext = Block(self.W)
            e = self.alloc()
            ext.w[0], ext.w[1] = T_LIST, e
            ext.set_end(3, own)
            ext.set_end(1, ST_FILE)
            table.set_end(2, e)
            self.out[e] = ext
            self.extensions.append(ext)
            table = ext

    def bitmap(self):
        per = (self.W - 1) * 32
        count = self.n - self.reserved
        nbm = (count + per - 1) // per
        bms = [self.alloc() for _ in range(nbm)]
        rest = bms[25:]
        exts = []
        while rest:
            e = self.alloc()
            exts.append((e, rest[:self.W - 1]))
            rest = rest[self.W - 1:]
        for i, b in enumerate(bms):
            blk = Block(self.W)
            for j in range(per):
                blkno = self.reserved + i * per + j
                if blkno < self.n and blkno not in self.used:
                    blk.w[1 + j // 32] |= 1 << (j % 32)
            blk.checksum(0)
            self.out[b] = blk
        rh = self.headers["/"][1]
        rh.set_end(50, 0xFFFFFFFF)  # the bitmap is valid
        for i, b in enumerate(bms[:25]):
            rh.set_end(49 - i, b)
        for k, (e, list_) in enumerate(exts):
            blk = Block(self.W)
            for i, b in enumerate(list_):
                blk.w[i] = b
            blk.set_end(1, exts[k + 1][0] if k + 1 < len(exts) else 0)
            self.out[e] = blk
        if exts:
            rh.set_end(24, exts[0][0])


def amiga_name(path):
    name = os.path.basename(path).encode("latin-1")
    if not name or len(name) > MAXNAME or b":" in name:
        raise SystemExit("mkadfimage: %s: not an Amiga name (1-30 bytes, no ':')" % path)
    return name


def build(vol, manifest, label):
    vol.by_block, vol.extensions, links = {}, [], []
    root = vol.header(vol.root, ST_ROOT, label, 0)
    root.w[3] = vol.ht
    vol.date(root, 10)
    vol.date(root, 7)
    vol.add_header("/", root, vol.root)
    for kind, path, kv in mt.entries(manifest):
        if kind in ("bdev", "cdev", "fifo"):
            raise SystemExit("mkadfimage: %s: kind %s has no Amiga form" % (path, kind))
        parent = os.path.dirname(path)
        if parent not in vol.headers:
            raise SystemExit("mkadfimage: %s: parent not made yet" % path)
        name, own = amiga_name(path), vol.alloc()
        pblock = vol.headers[parent][0]
        if kind == "dir":
            h = vol.header(own, ST_DIR, name, pblock)
            vol.set_owner(h, kv, 0o755)
        elif kind == "file":
            h = vol.header(own, ST_FILE, name, pblock)
            vol.set_owner(h, kv, 0o644)
            vol.file_data(own, h, file_bytes(kv, manifest))
        elif kind == "symlink":
            h = vol.header(own, ST_SLINK, name, pblock)
            vol.set_owner(h, kv, 0o777)
            target = kv["target"]
            if len(target) + 1 > 4 * vol.ht:
                raise SystemExit("mkadfimage: %s: soft-link target too long" % path)
            h.set_bytes(24, target + b"\0")
        elif kind == "link":
            tpath = "/" + kv["target"].decode("latin-1").strip("/")
            tblock, th = vol.headers[tpath]
            sectype = ST_LDIR if th.get_end(1) in (ST_DIR, ST_LDIR) else ST_LFILE
            h = vol.header(own, sectype, name, pblock)
            h.set_end(11, tblock)
            links.append((th, h, own))
        else:
            raise SystemExit("mkadfimage: %s: unknown kind %s" % (path, kind))
        vol.enter(parent, name, own, h)
        vol.add_header(path, h, own)
    for th, h, own in links:
        # The target heads the chain of its links; the newest link goes first.
        h.set_end(10, th.get_end(10))
        th.set_end(10, own)
    vol.bitmap()


def file_bytes(kv, manifest):
    data = mt.file_bytes(kv, manifest)
    if "size" in kv:
        size = mt.number(kv["size"].decode())
        data = data[:size] + b"\0" * max(0, size - len(data))
    return data


def boot_block(vol):
    raw = bytearray(2 * vol.bsize if vol.reserved >= 2 else vol.bsize)
    raw[0:4] = vol.dostype.to_bytes(4, "big")
    raw[8:12] = vol.root.to_bytes(4, "big")
    total = 0
    for i in range(0, 1024, 4):
        total += int.from_bytes(raw[i:i + 4], "big")
        if total > 0xFFFFFFFF:
            total = (total + 1) & 0xFFFFFFFF
    raw[4:8] = (~total & 0xFFFFFFFF).to_bytes(4, "big")
    return bytes(raw)


def write(vol, path):
    for h in list(vol.by_block.values()) + vol.extensions:
        h.checksum(5)
    tmp = path + ".tmp"
    with open(tmp, "wb") as fh:
        fh.write(boot_block(vol))
        for b in sorted(vol.out):
            fh.seek(b * vol.bsize)
            fh.write(vol.out[b].pack())
        fh.truncate(vol.n * vol.bsize)
    os.replace(tmp, path)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("-o", dest="out", required=True)
    ap.add_argument("--blocks", type=int, default=1760)
    ap.add_argument("--bsize", type=int, default=512)
    ap.add_argument("--reserved", type=int, default=2)
    ap.add_argument("--ffs", action="store_true")
    ap.add_argument("--intl", action="store_true")
    ap.add_argument("--dostype", type=lambda s: int(s, 0))
    ap.add_argument("--volume", default="Work")
    ap.add_argument("manifest")
    a = ap.parse_args(argv)
    if a.bsize % 512 or a.bsize < 512:
        raise SystemExit("mkadfimage: the block size is a multiple of 512")
    dostype = a.dostype if a.dostype is not None else 0x444F5300 | (2 if a.intl else 0) | (1 if a.ffs else 0)
    vol = Volume(a.blocks, a.bsize, a.reserved, dostype)
    build(vol, a.manifest, a.volume.encode("latin-1"))
    write(vol, a.out)


if __name__ == "__main__":
    main(sys.argv[1:])
