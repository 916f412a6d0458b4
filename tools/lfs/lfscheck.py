#!/usr/bin/env python3
"""Checks a log-structured file-system image from its on-disk format alone.

  lfscheck.py IMG [--tree] [--roll-forward] [--quiet] [--expect LISTING]
              [--marks CONSOLE [--prefix MOUNT_POINT]] [--cut]

The image is a bare file system or a disk with a PC boot record whose
first 0xA9 partition holds it.

Every fault found is printed as one line starting with its name (for
instance "SEG_LIVE seg 3 usage 8192 live bytes, files hold 4096"); the exit
status is 1 when there is any fault, 2 when no usable superblock was found.

Both superblock copies are checked; the rest of the image is read through
the copy the mount takes (the one with the smaller serial, or time stamp
in version 1; the primary on a tie).

--roll-forward walks the log past the checkpoint while partial segments stay
valid (magic, both checksums, serials rising by one) and reports where and
why the walk stopped; the tree printed is then the one the walk holds.

--expect compares the tree with a listing of "PATH TYPE SIZE HASH" lines
(a field "*" matches anything).  --marks reads a workload's console: every
path whose last line there is "mark PATH SIZE SHA256" (printed once an
fsync returned) must hold those contents in the checkpoint's tree and in
any rolled tree; an "op PATH" line releases the path.

--cut judges an image cut while in use (a power cut): blocks allocated but
not yet in the log were already charged, so free_frags, avail_frags and the
cleaner's bfree may be below what the log gives; above it is still a fault.

This checker is written apart from the image builder and the kernel: it
decodes the format itself and trusts none of their choices.
"""

import argparse
import hashlib
import struct
import sys

SB_MAGIC = 0x070162
SUM_MAGIC = 0x061561
SB_AREA = 8192
DINODE = 128
SEG_ACTIVE, SEG_DIRTY, SEG_SUPER, SEG_EMPTY, SEG_INVAL = 1, 2, 4, 0x10, 0x20
SUM_DIROP, SUM_CONT = 0x1, 0x2
IFILE_INO, ROOT_INO = 1, 2
NDADDR, NIADDR = 12, 3
NEWER = "written after the checkpoint"
HASH_LIMIT = 8 << 30  # larger (sparse) files are listed without a digest

SB_FIELDS = [  # name, offset, struct code
    ("magic", 0, "I"), ("version", 4, "I"), ("fs_size", 8, "I"),
    ("seg_size", 12, "I"), ("disk_size", 16, "I"), ("block_size", 20, "I"),
    ("frag_size", 24, "I"), ("frags_per_block", 28, "I"),
    ("free_head", 32, "I"), ("free_frags", 36, "i"), ("file_count", 40, "I"),
    ("avail_frags", 44, "i"), ("ifile_addr", 52, "i"), ("last_seg", 60, "i"),
    ("next_seg", 64, "i"), ("cur_seg", 68, "i"), ("log_offset", 72, "i"),
    ("last_pseg", 76, "i"), ("v1_tstamp", 80, "I"), ("min_free_pct", 84, "I"),
    ("max_file_size", 88, "Q"),
    ("frags_per_seg", 96, "I"), ("inodes_per_block", 100, "I"),
    ("ifile_per_block", 104, "I"), ("segusage_per_block", 108, "I"),
    ("addrs_per_block", 112, "I"), ("seg_count", 116, "I"),
    ("cleaner_info_blocks", 124, "I"), ("seg_table_blocks", 128, "I"),
    ("block_shift", 140, "I"), ("frag_shift", 144, "I"),
    ("frags_per_block_shift", 148, "I"), ("block_mask", 152, "Q"),
    ("frag_mask", 160, "Q"), ("v1_addr_shift", 176, "I"),
    ("max_symlink_len", 184, "i"), ("clean_segs", 228, "I"),
    ("persistent_flags", 322, "H"), ("dirty_meta", 324, "i"),
    ("min_free_segs", 328, "I"), ("summary_size", 332, "I"),
    ("serial", 336, "Q"), ("inode_block_size", 344, "I"),
    ("seg0_addr", 348, "i"), ("tstamp", 352, "Q"), ("inode_format", 360, "I"),
    ("interleave", 364, "I"), ("ident", 368, "I"), ("reserved_segs", 376, "I"),
    ("checksum", 508, "I"),
]


def cksum(data, start=0):
    """XOR of the little-endian 16-bit words; an odd last byte is ignored."""
    n = len(data) & ~1
    acc = start
    for (w,) in struct.iter_unpack("<H", data[:n]):
        acc ^= w
    return acc


class Faults:
    def __init__(self):
        self.items = []

    def add(self, name, text):
        self.items.append((name, text))


class Super:
    def __init__(self, raw, where):
        self.raw = raw
        self.where = where
        for name, off, code in SB_FIELDS:
            setattr(self, name, struct.unpack_from("<" + code, raw, off)[0])
        self.sb_addrs = list(struct.unpack_from("<10i", raw, 188))
        if self.version == 1:
            self.summary_size = 512
            self.inode_block_size = self.block_size
            self.seg0_addr = self.sb_addrs[0]
            self.tstamp = self.v1_tstamp

    def order(self):
        return self.serial if self.version == 2 else self.tstamp

    def unit(self):
        return 512 if self.version == 1 else 1 << self.frag_shift

    def seg_len(self):
        if self.version == 1:
            return self.seg_size << self.v1_addr_shift
        return self.seg_size >> self.frag_shift


def pow2(v):
    return v > 0 and v & (v - 1) == 0


def check_super(s, f):
    """Names every field the mount would refuse or that misfits another."""
    def bad(field, text):
        f.add("SB_FIELD", "%s %s %s" % (s.where, field, text))
    if s.magic != SB_MAGIC:
        bad("magic", "0x%x" % s.magic)
        return False
    if s.version not in (1, 2):
        bad("version", s.version)
        return False
    if not (512 <= s.block_size <= 65536 and pow2(s.block_size)):
        bad("block_size", s.block_size)
        return False
    if s.inode_format != 0:
        bad("inode_format", s.inode_format)
        return False
    if cksum(s.raw[:508]) != s.checksum:
        f.add("SB_CKSUM", "%s stored 0x%x computed 0x%x"
              % (s.where, s.checksum, cksum(s.raw[:508])))
    return check_geometry(s, bad)


def check_geometry(s, bad):
    ok = True
    rules = [
        ("frag_size", pow2(s.frag_size) and s.frag_size <= s.block_size
         and s.frag_size >= 512),
        ("frag_shift", s.frag_shift < 32 and 1 << s.frag_shift == s.frag_size),
        ("block_shift", s.block_shift < 32
         and 1 << s.block_shift == s.block_size),
        ("frags_per_block", s.frag_size > 0
         and s.frags_per_block == s.block_size // max(s.frag_size, 1)),
        ("frags_per_block_shift", s.frags_per_block_shift < 32
         and 1 << s.frags_per_block_shift == s.frags_per_block),
        ("block_mask", s.block_mask == s.block_size - 1),
        ("frag_mask", s.frag_mask == s.frag_size - 1),
        ("addrs_per_block", s.addrs_per_block == s.block_size // 4),
        ("summary_size", s.summary_size >= (28 if s.version == 1 else 48)
         and (s.version == 1 or s.summary_size % max(s.frag_size, 1) == 0)
         and s.summary_size <= s.block_size),
        ("inode_block_size", s.inodes_per_block > 0
         and DINODE * s.inodes_per_block <= s.inode_block_size
         and s.inode_block_size % max(s.frag_size, 1) == 0),
        ("max_symlink_len", s.max_symlink_len <= 60),
        ("ifile_per_block", s.ifile_per_block > 0 and s.ifile_per_block
         * (12 if s.version == 1 else 20) <= s.block_size),
        ("segusage_per_block", s.segusage_per_block > 0
         and s.segusage_per_block * (16 if s.version == 1 else 24)
         <= s.block_size
         and (s.version == 2 or pow2(s.segusage_per_block))),
        ("seg_table_blocks", s.segusage_per_block > 0 and s.seg_table_blocks
         * s.segusage_per_block >= s.seg_count),
        ("cleaner_info_blocks", s.cleaner_info_blocks >= 1),
        ("v1_addr_shift", s.version == 2 or s.v1_addr_shift < 32),
    ]
    for field, good in rules:
        if not good:
            bad(field, getattr(s, field))
            ok = False
    if ok:
        ok = check_segments(s, bad)
    return ok


def check_segments(s, bad):
    L = s.seg_len()
    ok = True
    ush = 9 if s.version == 1 else s.frag_shift
    if L == 0 or L << ush != s.frags_per_seg << s.frag_shift:
        bad("frags_per_seg", "%d segment length %d" % (s.frags_per_seg, L))
        return False
    # fs_size counts the segments' fragments, not the pad before them.
    if s.seg_count == 0 or s.seg_count * L << ush > s.fs_size << s.frag_shift:
        bad("seg_count", "%d past fs_size %d" % (s.seg_count, s.fs_size))
        ok = False
    if s.block_size >> ush >= L:
        bad("frags_per_seg", "segment of %d no longer than a block" % L)
        ok = False
    return ok


def read_super_at(img, sector, where, f):
    """Returns (superblock or None, whether the mount would accept it)."""
    raw = img[sector * 512: sector * 512 + 512]
    if len(raw) < 512:
        f.add("SB_MISSING", "%s sector %d past the image" % (where, sector))
        return None, False
    s = Super(raw, where)
    ok = check_super(s, f)
    if any(img[sector * 512 + 512: sector * 512 + SB_AREA]):
        f.add("SB_AREA", "%s bytes 512-8191 not zero" % where)
    return s, ok


def find_primary(img, f):
    p, ok = read_super_at(img, 16, "primary", f)
    if not ok or p.version != 2:
        return p if ok else None
    sec = p.sb_addrs[0] << (p.frag_shift - 9)
    if sec == 16:
        return p
    f.add("SB_MOVED", "primary names sector %d" % sec)
    p, ok = read_super_at(img, sec, "primary", f)
    if ok and p.sb_addrs[0] << (p.frag_shift - 9) != sec:
        f.add("SB_LOOP", "moved primary names another sector")
        ok = False
    return p if ok else None


def find_supers(img, f):
    """Returns (primary, alternate, taken) as the mount would pick them:
    the alternate only when strictly older, and then it must be sound."""
    p = find_primary(img, f)
    if p is None:
        return None, None, None
    unit = p.unit()
    a1 = p.sb_addrs[1]
    if a1 == 0 or not a1 - SB_AREA // unit > SB_AREA // unit:
        f.add("SB_ALT_ADDR", "sb_addrs[1] %d" % a1)
        return p, None, None
    a, ok = read_super_at(img, a1 * (unit // 512), "alternate", f)
    if a is None:
        return p, None, None
    if ok:
        compare_supers(p, a, f)
    if a.order() >= p.order():
        return p, a, p
    return p, a, a if ok else None


def compare_supers(p, a, f):
    """Fields that no checkpoint changes must agree between the copies."""
    for name in ("version", "fs_size", "seg_size", "block_size", "frag_size",
                 "seg_count", "seg0_addr", "ident", "inodes_per_block",
                 "summary_size", "inode_block_size"):
        if getattr(p, name) != getattr(a, name):
            f.add("SB_DIFFER", "%s primary %s alternate %s"
                  % (name, getattr(p, name), getattr(a, name)))
    if p.sb_addrs[:2] != a.sb_addrs[:2]:
        f.add("SB_DIFFER", "sb_addrs %s / %s" % (p.sb_addrs[:2],
                                                 a.sb_addrs[:2]))


class Dinode:
    def __init__(self, b, addr):
        (self.mode, self.nlink, self.ino, self.size) = struct.unpack_from(
            "<HhIQ", b, 0)
        self.db = list(struct.unpack_from("<12i", b, 40))
        self.ib = list(struct.unpack_from("<3i", b, 88))
        (self.flags, self.frags, self.gen) = struct.unpack_from("<IIi", b, 100)
        self.addr = addr


class Pseg:
    """One partial segment as its summary describes it."""
    def __init__(self, addr, raw, s):
        (self.cksum, self.data_cksum, self.magic, self.next_seg, self.ident,
         self.nfinfo, self.ninos, self.flags) = struct.unpack_from(
            "<IIIiIHHH", raw, 0)
        self.serial = 0
        if s.version == 2:
            self.serial = struct.unpack_from("<Q", raw, 32)[0]
        self.addr = addr
        self.raw = raw
        self.blocks = []      # (addr, frags, ino, version, lbn) per file block
        self.iblocks = []     # inode-block addresses
        self.end = addr


class Fs:
    def __init__(self, img, s, f):
        self.img, self.s, self.f = img, s, f
        self.fsh = s.frag_shift
        # Version 1 addresses count 512-byte sectors, version 2 fragments.
        self.ush = 9 if s.version == 1 else s.frag_shift
        self.owner = {}
        self.psegs = []
        self.cut = False

    def read(self, addr, nbytes):
        off = addr << self.ush
        if addr <= 0 or off + nbytes > len(self.img):
            return None
        return self.img[off: off + nbytes]

    def frags(self, nbytes):
        return (nbytes + self.s.frag_size - 1) >> self.fsh

    def units(self, nbytes):
        """Address units nbytes take: block lengths are whole fragments
        already; a version-1 summary takes one sector."""
        return (nbytes + (1 << self.ush) - 1) >> self.ush

    def unit_frags(self, units):
        return (units << self.ush) >> self.fsh

    def seg_of(self, addr):
        return ((addr - self.s.seg0_addr) & 0xffffffff) // self.s.seg_len()

    def seg_start(self, n):
        return self.s.seg0_addr + n * self.s.seg_len()

    def first_pseg(self, n, usage_flags):
        """Past the label pad first (segment 0 in it), then past the
        superblock area, so that the area always lies at the 8192 mark."""
        a = self.seg_start(n)
        if self.s.version == 2 and n == 0 and a < SB_AREA >> self.ush:
            a = SB_AREA >> self.ush
        if usage_flags & SEG_SUPER:
            a += SB_AREA >> self.ush
        return a

    def find_dinode(self, addr, ino):
        """The loader's rule: the last slot with the wanted number wins."""
        blk = self.read(addr, self.s.inode_block_size)
        if blk is None:
            return None
        for k in range(self.s.inodes_per_block - 1, -1, -1):
            d = blk[k * DINODE:(k + 1) * DINODE]
            if struct.unpack_from("<I", d, 4)[0] == ino:
                return Dinode(d, addr)
        return None

    def blksize(self, d, lbn):
        bs = self.s.block_size
        if lbn >= NDADDR or (lbn + 1) * bs <= d.size:
            return bs
        return ((d.size - lbn * bs + self.s.frag_size - 1)
                & ~(self.s.frag_size - 1))

    def nblocks(self, d):
        return (d.size + self.s.block_size - 1) // self.s.block_size

    def file_blocks(self, d, who):
        """Yields (lbn, addr, bytes) for data blocks and (-meta, ...) for
        indirect blocks, as the inode layer numbers them."""
        out = []
        kind = d.mode & 0o170000
        if kind in (0o060000, 0o020000, 0o010000, 0o140000) or (
                kind == 0o120000 and d.size < self.s.max_symlink_len):
            # The pointer area holds a device number or a link's target.
            return out
        n = self.nblocks(d)
        for lbn in range(min(n, NDADDR)):
            out.append((lbn, d.db[lbn], self.blksize(d, lbn)))
        for lbn in range(n, NDADDR):
            if d.db[lbn] not in (0, -1):
                self.f.add("BLOCK_PAST_EOF", "%s lbn %d addr %d"
                           % (who, lbn, d.db[lbn]))
        apb = self.s.addrs_per_block
        base, span = NDADDR, apb
        for level in range(NIADDR):
            if d.ib[level] not in (0, -1):
                self.walk_indir(d.ib[level], level, base, n, out, who)
            base += span
            span *= apb
        return out

    def walk_indir(self, addr, level, base, n, out, who):
        """An indirect block is numbered minus the first data block under
        it, less one more per level above the single indirect."""
        bs = self.s.block_size
        out.append((-(base + level), addr, bs))
        blk = self.read(addr, bs) if addr > 0 else None
        if blk is None:
            if addr > 0:
                self.f.add("BAD_ADDR", "%s indirect %d" % (who, addr))
            return
        apb = self.s.addrs_per_block
        ptrs = struct.unpack("<%di" % apb, blk)
        step = apb ** level
        for i, p in enumerate(ptrs):
            lbn = base + i * step
            if p in (0, -1):
                continue
            if lbn >= n:
                self.f.add("BLOCK_PAST_EOF", "%s lbn %d addr %d" % (who, lbn, p))
            elif level == 0:
                out.append((lbn, p, bs))
            else:
                self.walk_indir(p, level - 1, lbn, n, out, who)

    def file_chunks(self, d, who):
        """Yields the file's bytes in order, holes as zeros, without
        holding a sparse file whole."""
        pos = 0
        for lbn, addr, nbytes in sorted(b for b in self.file_blocks(d, who)
                                        if b[0] >= 0 and b[1] > 0):
            b = self.read(addr, nbytes)
            if b is None:
                self.f.add("BAD_ADDR", "%s lbn %d addr %d" % (who, lbn, addr))
                continue
            off = lbn * self.s.block_size
            yield from zeros(off - pos)
            yield b[:max(0, d.size - off)]
            pos = off + len(b)
        yield from zeros(d.size - pos)

    def file_data(self, d, who):
        if d.size > self.s.fs_size << self.fsh:
            self.f.add("FILE_SIZE", "%s size %d past the file system"
                       % (who, d.size))
            return b""
        return b"".join(self.file_chunks(d, who))

    def file_digest(self, d, who):
        h = hashlib.sha256()
        for chunk in self.file_chunks(d, who):
            h.update(chunk)
        return h.hexdigest()

    # ---- ifile ----

    def load_ifile(self):
        s = self.s
        d = self.find_dinode(s.ifile_addr, IFILE_INO)
        if d is None:
            self.f.add("IFILE_INODE", "no inode 1 in the block at %d"
                       % s.ifile_addr)
            return False
        self.ifile_ino = d
        if d.size > self.s.fs_size << self.fsh:
            self.f.add("IFILE_SIZE", "size %d past the file system" % d.size)
            return False
        blocks = [(lbn, addr) for lbn, addr, _ in self.file_blocks(d, "ino 1")
                  if lbn >= 0]
        end = max([lbn + 1 for lbn, addr in blocks if addr > 0] or [0])
        holes = [lbn for lbn, addr in blocks if addr <= 0]
        if holes:
            self.f.add("IFILE_HOLE", "blocks %s unwritten" % holes[:8])
        if end * s.block_size < d.size:
            self.f.add("IFILE_SIZE", "size %d, blocks end at %d"
                       % (d.size, end * s.block_size))
        self.ifile = self.file_data(d, "ino 1")
        head = s.cleaner_info_blocks + s.seg_table_blocks
        if len(self.ifile) < (head + 1) * s.block_size:
            self.f.add("IFILE_SIZE", "%d bytes, fewer than %d blocks"
                       % (len(self.ifile), head + 1))
            return False
        if d.size % s.block_size:
            self.f.add("IFILE_SIZE", "%d not whole blocks" % d.size)
        self.nentries = (d.size // s.block_size - head) * s.ifile_per_block
        return True

    def cleaner_info(self):
        return struct.unpack_from("<IIiiIII", self.ifile, 0)

    def segusage(self, n):
        s = self.s
        rsz = 16 if s.version == 1 else 24
        blk = s.cleaner_info_blocks + n // s.segusage_per_block
        off = blk * s.block_size + (n % s.segusage_per_block) * rsz
        live, _, nsums, ninos, flags = struct.unpack_from(
            "<IIHHI", self.ifile, off)
        return live, nsums, ninos, flags

    def imap(self, ino):
        s = self.s
        esz = 12 if s.version == 1 else 20
        blk = s.cleaner_info_blocks + s.seg_table_blocks + ino // s.ifile_per_block
        off = blk * s.block_size + (ino % s.ifile_per_block) * esz
        return struct.unpack_from("<IiI", self.ifile, off)

    def check_cleaner_info(self):
        s, f = self.s, self.f
        clean, dirty, bfree, avail, head, tail, flags = self.cleaner_info()
        want = [("clean", clean, s.clean_segs),
                ("dirty", dirty, s.seg_count - s.clean_segs)]
        if not self.cut:
            want.append(("bfree", bfree, s.free_frags))
        if s.version == 2:
            want.append(("free_head", head, s.free_head))
        for name, got, exp in want:
            if got != exp:
                f.add("CLEANER_INFO", "%s %d, superblock gives %d"
                      % (name, got, exp))
        if avail > s.avail_frags:
            f.add("CLEANER_INFO", "avail %d above avail_frags %d"
                  % (avail, s.avail_frags))
        nclean = sum(1 for n in range(s.seg_count)
                     if not self.segusage(n)[3] & SEG_DIRTY)
        if nclean != s.clean_segs:
            f.add("CLEAN_SEGS", "superblock %d, usage table %d clean"
                  % (s.clean_segs, nclean))

    def check_usage_flags(self):
        s = self.s
        for n in range(s.seg_count):
            live, _, _, flags = self.segusage(n)
            if bool(flags & SEG_EMPTY) != (live == 0):
                self.f.add("SEG_EMPTY_FLAG", "seg %d live %d flags 0x%x"
                           % (n, live, flags))
            if flags & SEG_INVAL and live:
                self.f.add("SEG_INVAL_LIVE", "seg %d live %d" % (n, live))
            if live and not flags & SEG_DIRTY:
                self.f.add("SEG_CLEAN_LIVE", "seg %d live %d" % (n, live))
            if live > s.seg_len() << self.ush:
                self.f.add("SEG_LIVE_SIZE", "seg %d live %d" % (n, live))

    def check_log_pointers(self):
        """cur_seg and next_seg name segment starts; log_offset lies in the
        current segment; the next segment is still clean."""
        s, f = self.s, self.f
        L = s.seg_len()
        for name in ("cur_seg", "next_seg"):
            a = getattr(s, name)
            if (a - s.seg0_addr) % L or not 0 <= self.seg_of(a) < s.seg_count:
                f.add(name.upper(), "%d is no segment start" % a)
                return
        if not s.cur_seg <= s.log_offset <= s.cur_seg + L:
            f.add("LOG_OFFSET", "%d outside the current segment at %d"
                  % (s.log_offset, s.cur_seg))
        flags = self.segusage(self.seg_of(s.next_seg))[3]
        if s.next_seg == s.cur_seg or flags & SEG_DIRTY:
            f.add("NEXT_SEG", "segment at %d flags 0x%x, current %d"
                  % (s.next_seg, flags, s.cur_seg))

    def check_sb_areas(self):
        """Each superblock area lies just before its segment's first
        partial segment, in a segment carrying the superblock flag."""
        s, f = self.s, self.f
        named = set()
        for k, a in enumerate(s.sb_addrs):
            if a == 0 and k >= 2:
                continue
            n = self.seg_of(a)
            flags = self.segusage(n)[3] if n < s.seg_count else 0
            if n >= s.seg_count or not flags & SEG_SUPER or (
                    a != self.first_pseg(n, flags) - (SB_AREA >> self.ush)):
                f.add("SB_ADDRS", "sb_addrs[%d] %d: segment %d flags 0x%x"
                      % (k, a, n, flags))
            named.add(n)
        for n in range(s.seg_count):
            if self.segusage(n)[3] & SEG_SUPER and n not in named:
                f.add("SB_ADDRS", "segment %d has the superblock flag, no "
                      "area named there" % n)

    def check_freelist(self):
        s, f = self.s, self.f
        head = s.free_head if s.version == 1 else self.cleaner_info()[4]
        seen, ino, prev = set(), head, 0
        while ino:
            if ino >= self.nentries or ino in seen or ino <= ROOT_INO:
                f.add("FREE_LIST", "entry %d after %d (%s)" % (
                    ino, prev, "repeats" if ino in seen else "out of range"))
                return seen
            seen.add(ino)
            version, addr, nxt = self.imap(ino)
            if addr:
                f.add("FREE_IN_USE", "ino %d on the free list has address %d"
                      % (ino, addr))
            if s.version == 2 and prev and ino < prev:
                f.add("FREE_ORDER", "ino %d after %d" % (ino, prev))
            prev, ino = ino, nxt
        tail = self.cleaner_info()[5]
        if s.version == 2 and tail != prev:
            f.add("FREE_TAIL", "tail %d, list ends at %d" % (tail, prev))
        for i in range(ROOT_INO + 1, self.nentries):
            version, addr, nxt = self.imap(i)
            if addr == 0 and i not in seen:
                f.add("FREE_LOST", "ino %d free but not on the list" % i)
        return seen

    # ---- partial segments ----

    def parse_pseg(self, addr, seg_end):
        """Decodes the partial segment at addr, or returns (None, why)."""
        s = self.s
        raw = self.read(addr, s.summary_size)
        if raw is None:
            return None, "summary past the image"
        p = Pseg(addr, raw, s)
        if p.magic != SUM_MAGIC:
            return None, "magic 0x%x" % p.magic
        if cksum(raw[4:]) != p.cksum:
            return None, "summary checksum"
        if s.version == 2 and p.ident != s.ident:
            return None, "ident 0x%x" % p.ident
        why = self.lay_out(p, seg_end)
        if why:
            return None, why
        if self.data_cksum(p) != p.data_cksum:
            return None, "data checksum"
        return p, None

    def lay_out(self, p, seg_end):
        """Places the described blocks in disk order; inode blocks sit
        wherever their addresses in the summary's tail say."""
        s = self.s
        hdr = 28 if s.version == 1 else 48
        nib = (p.ninos + s.inodes_per_block - 1) // s.inodes_per_block
        words = s.summary_size // 4
        if nib > words:
            return "%d inode blocks" % nib
        p.iblocks = [struct.unpack_from("<i", p.raw, (words - 1 - k) * 4)[0]
                     for k in range(nib)]
        files, off = [], hdr
        for _ in range(p.nfinfo):
            if off + 16 > (words - nib) * 4:
                return "finfo records run into the inode-block list"
            nb, ver, ino, last = struct.unpack_from("<IIII", p.raw, off)
            if off + 16 + 4 * nb > (words - nib) * 4:
                return "finfo of ino %d runs into the inode-block list" % ino
            lbns = struct.unpack_from("<%di" % nb, p.raw, off + 16)
            files.append((ino, ver, last, lbns))
            off += 16 + 4 * nb
        if not p.nfinfo and not nib and p.flags & (SUM_DIROP | SUM_CONT) != SUM_DIROP:
            return "empty partial segment flags 0x%x" % p.flags
        p.files = files
        return self.place(p, files, seg_end)

    def place(self, p, files, seg_end):
        s = self.s
        pos = p.addr + self.units(s.summary_size)
        ibs = set(p.iblocks)
        ibf = self.units(s.inode_block_size)

        def skip_iblocks(pos):
            while pos in ibs:
                p.order.append((pos, ibf))
                ibs.discard(pos)
                pos += ibf
            return pos
        p.order = []
        for ino, ver, last, lbns in files:
            for k, lbn in enumerate(lbns):
                pos = skip_iblocks(pos)
                nbytes = last if k == len(lbns) - 1 else s.block_size
                if nbytes == 0 or nbytes > s.block_size or nbytes % s.frag_size:
                    return "ino %d lastlength %d" % (ino, last)
                n = self.units(nbytes)
                p.blocks.append((pos, n, ino, ver, lbn))
                p.order.append((pos, n))
                pos += n
        pos = skip_iblocks(pos)
        if ibs:
            return "inode blocks %s not next to the file blocks" % sorted(ibs)
        if pos > seg_end:
            return "runs %d fragments past its segment" % (pos - seg_end)
        p.end = pos
        return None

    def data_cksum(self, p):
        acc = 0
        bs = self.s.block_size
        for addr, n in p.order:
            b = self.read(addr, n << self.ush)
            if b is None:
                return None
            for o in range(0, len(b), bs):
                acc = cksum(b[o:o + 4], acc)
        return acc

    def walk_segment(self, n, stop=None):
        """Every valid partial segment of segment n from its start, in
        order; stops at `stop` (the checkpoint's log_offset) when given."""
        s = self.s
        flags = self.segusage(n)[3]
        pos = self.first_pseg(n, flags)
        end = self.seg_start(n) + s.seg_len()
        out, prev, why = [], None, None
        while (end - pos) & 0xffffffff > self.units(s.block_size) and pos < end:
            if stop is not None and pos >= stop:
                break
            p, why = self.parse_pseg(pos, end)
            if p is None:
                break
            if prev is not None and s.version == 2 and p.serial != prev.serial + 1:
                why = "serial %d after %d" % (p.serial, prev.serial)
                break
            if s.version == 2 and p.serial > s.serial:
                why = NEWER
                break
            if s.version == 1 and prev is not None and p.ident < prev.ident:
                why = "written at %d, before %d" % (p.ident, prev.ident)
                break
            out.append(p)
            prev, pos = p, p.end
        return out, pos, why

    def walk_log(self):
        """Walks every dirty segment; the current one up to log_offset."""
        s, f = self.s, self.f
        cur = self.seg_of(s.cur_seg)
        self.desc, self.iblocks = {}, set()
        for n in range(s.seg_count):
            live, nsums, ninos, flags = self.segusage(n)
            if not flags & SEG_DIRTY:
                continue
            psegs, pos, why = self.walk_segment(
                n, s.log_offset if n == cur else None)
            if n == cur:
                self.check_checkpoint_end(psegs, pos, why)
            found_ib = sum(len(p.iblocks) for p in psegs)
            # A segment this checkpoint holds nothing live in may have been
            # cleaned and written again since: its old summaries are gone.
            reused = why == NEWER and live == 0 and n != cur
            if (len(psegs) != nsums or found_ib != ninos) and not reused:
                f.add("SEG_SUMMARIES", "seg %d usage %d summaries %d inode"
                      " blocks, log holds %d and %d (walk stopped at %d: %s)"
                      % (n, nsums, ninos, len(psegs), found_ib, pos, why))
            for p in psegs:
                self.record(p)
                self.check_inode_slots(p)
                self.check_finfo_order(p)
        self.check_serials()

    def newest_copies(self):
        """Inode number -> inode block of its newest copy in the log the
        checkpoint holds (serial order; later slots win inside one)."""
        newest = {}
        for p in sorted(self.psegs, key=lambda p: p.serial):
            for addr in p.iblocks:
                blk = self.read(addr, self.s.inode_block_size) or b""
                for k in range(min(self.s.inodes_per_block, len(blk) // DINODE)):
                    ino = struct.unpack_from("<I", blk, k * DINODE + 4)[0]
                    if ino:
                        newest[ino] = addr
        return newest

    def check_newest(self, inodes):
        """The map names each inode's newest copy: an older one means a
        map update was lost."""
        if self.s.version != 2:
            return   # no serials to order the copies by
        newest = self.newest_copies()
        for ino, d in inodes:
            if newest.get(ino, d.addr) != d.addr:
                self.f.add("IMAP_STALE", "ino %d at %d, a newer copy at %d"
                           % (ino, d.addr, newest[ino]))

    def record(self, p):
        self.psegs.append(p)
        for addr, n, ino, ver, lbn in p.blocks:
            self.desc[addr] = (ino, ver, lbn, n)
        self.iblocks.update(p.iblocks)

    def check_checkpoint_end(self, psegs, pos, why):
        s, f = self.s, self.f
        if pos != s.log_offset:
            f.add("LOG_OFFSET", "walk of the current segment ends at %d, "
                  "log_offset %d (%s)" % (pos, s.log_offset, why))
        # next_seg changes only when the log enters a new segment, so every
        # summary of the current one names the superblock's.
        for p in psegs:
            if p.next_seg != s.next_seg:
                f.add("NEXT_SEG", "pseg %d names next segment %d, superblock"
                      " %d" % (p.addr, p.next_seg, s.next_seg))
                break
        # A partial segment is started at log_offset; one left empty at the
        # unlock is taken back, and last_pseg then names log_offset.
        if psegs and s.last_pseg not in (psegs[-1].addr, s.log_offset):
            f.add("LAST_PSEG", "last partial segment at %d, superblock %d"
                  % (psegs[-1].addr, s.last_pseg))
        if psegs and s.version == 2 and psegs[-1].serial != s.serial:
            f.add("SERIAL", "last partial segment serial %d, superblock %d"
                  % (psegs[-1].serial, s.serial))

    def check_inode_slots(self, p):
        """A new inode block starts with every slot's number 0, so the
        numbered slots are the inodes the summary counts."""
        n = 0
        for addr in p.iblocks:
            blk = self.read(addr, self.s.inode_block_size) or b""
            n += sum(1 for k in range(min(self.s.inodes_per_block,
                                          len(blk) // DINODE))
                     if struct.unpack_from("<I", blk, k * DINODE + 4)[0])
        if n != p.ninos:
            self.f.add("PSEG_INODES", "pseg %d counts %d inodes, its inode "
                       "blocks hold %d" % (p.addr, p.ninos, n))

    def check_finfo_order(self, p):
        """A record lists its data blocks ascending, then the indirect
        blocks of the later gathering passes."""
        for ino, ver, last, lbns in p.files:
            data = [x for x in lbns if x >= 0]
            if (list(lbns[:len(data)]) != data or
                    any(a >= b for a, b in zip(data, data[1:]))):
                self.f.add("FINFO_ORDER", "pseg %d ino %d lists %s"
                           % (p.addr, ino, list(lbns[:16])))

    def check_serials(self):
        if self.s.version != 2:
            return
        seen = {}
        for p in self.psegs:
            if p.serial in seen:
                self.f.add("SERIAL_DUP", "serial %d at %d and %d"
                           % (p.serial, seen[p.serial], p.addr))
            seen[p.serial] = p.addr
            if p.serial > self.s.serial:
                self.f.add("SERIAL_AHEAD", "pseg %d serial %d past %d"
                           % (p.addr, p.serial, self.s.serial))

    # ---- inodes and blocks ----

    def live_inodes(self):
        """(ino, dinode) of every inode the map names, the ifile first."""
        out = [(IFILE_INO, self.ifile_ino)]
        for ino in range(ROOT_INO, self.nentries):
            version, addr, nxt = self.imap(ino)
            if addr == 0:
                continue
            if addr not in self.iblocks:
                self.f.add("IMAP_ADDR", "ino %d at %d, not an inode block of"
                           " the log" % (ino, addr))
            d = self.find_dinode(addr, ino)
            if d is None:
                self.f.add("IMAP_INODE", "ino %d not in the block at %d"
                           % (ino, addr))
                continue
            # One generation number: the map entry's version, the dinode's
            # generation and the finfo versions of its blocks.
            if d.gen != version:
                self.f.add("INODE_GEN", "ino %d generation %d, map entry "
                           "version %d" % (ino, d.gen, version))
            d.version = version
            out.append((ino, d))
        v1, a1, _ = self.imap(IFILE_INO)
        self.ifile_ino.version = self.ifile_ino.gen
        if a1 and v1 != self.ifile_ino.gen:
            self.f.add("INODE_GEN", "ino 1 generation %d, map entry version "
                       "%d" % (self.ifile_ino.gen, v1))
        if a1 and a1 != self.s.ifile_addr:
            self.f.add("IMAP_ADDR", "ino 1 at %d, ifile_addr %d"
                       % (a1, self.s.ifile_addr))
        return out

    def claim_all(self, inodes):
        """Returns the fragments the files hold."""
        s = self.s
        live = [0] * s.seg_count
        held = 0
        for ino, d in inodes:
            seg = self.seg_of(d.addr)
            if seg < s.seg_count:
                live[seg] += DINODE
            held += self.claim_file(ino, d, live)
        for n in range(s.seg_count):
            if self.segusage(n)[0] != live[n]:
                self.f.add("SEG_LIVE", "seg %d usage %d live bytes, files "
                           "hold %d" % (n, self.segusage(n)[0], live[n]))
        return held

    def check_accounting(self, held):
        """The free-space figures a checkpoint holds, from what the log
        and the files take."""
        s, f = self.s, self.f
        meta = avail = 0
        for n in range(s.seg_count):
            _, nsums, ninos, flags = self.segusage(n)
            if flags & SEG_DIRTY:
                # As the writer charges them: a version-1 summary smaller
                # than a fragment costs none.
                meta += (nsums * (s.summary_size >> self.fsh)
                         + (ninos * s.inode_block_size >> self.fsh))
            else:
                end = self.seg_start(n) + s.seg_len()
                avail += self.unit_frags(end - self.first_pseg(n, flags))
        avail += self.unit_frags(s.cur_seg + s.seg_len() - s.log_offset)
        free = s.disk_size - held - meta
        for name, got, want in [("dirty_meta", s.dirty_meta, meta),
                                ("free_frags", s.free_frags, free),
                                ("avail_frags", s.avail_frags, avail)]:
            # Cut while in use, blocks allocated but not yet in the log
            # were already charged: only a figure above the log's lies.
            if got > want or (got < want and not (self.cut
                                                 and name != "dirty_meta")):
                f.add(name.upper(), "superblock %d, the log gives %d"
                      % (got, want))
        bfree = self.cleaner_info()[2]
        if self.cut and bfree > free:
            f.add("CLEANER_INFO", "bfree %d above the log's %d" % (bfree, free))

    def claim_file(self, ino, d, live):
        who = "ino %d" % ino
        if self.s.max_file_size and d.size > self.s.max_file_size:
            self.f.add("FILE_SIZE", "%s size %d past max_file_size %d"
                       % (who, d.size, self.s.max_file_size))
        frags = 0
        for lbn, addr, nbytes in self.file_blocks(d, who):
            if addr == -2:
                self.f.add("UNWRITTEN_PTR", "%s lbn %d" % (who, lbn))
                continue
            if addr <= 0:
                continue
            frags += self.frags(nbytes)
            n = self.units(nbytes)
            self.claim(addr, n, who, lbn)
            desc = self.desc.get(addr)
            if desc is None or desc[0] != ino or desc[2] != lbn:
                self.f.add("FINFO_MISMATCH", "%s lbn %d at %d, log says %s"
                           % (who, lbn, addr, desc and "ino %d lbn %d"
                              % (desc[0], desc[2])))
            elif desc[1] != d.version or desc[3] != n:
                self.f.add("FINFO_MISMATCH", "%s lbn %d version %d/%d "
                           "length %d/%d" % (who, lbn, desc[1], d.version,
                                                desc[3], n))
            seg = self.seg_of(addr)
            if seg < self.s.seg_count:
                live[seg] += nbytes
        if frags != d.frags:
            self.f.add("INODE_FRAGS", "%s holds %d fragments, inode says %d"
                       % (who, frags, d.frags))
        return frags

    def claim(self, addr, n, who, lbn):
        s = self.s
        if addr < s.seg0_addr or addr + n > s.seg0_addr + s.seg_count * s.seg_len():
            self.f.add("BAD_ADDR", "%s lbn %d at %d outside the segments"
                       % (who, lbn, addr))
            return
        for a in range(addr, addr + n):
            if a in self.owner:
                self.f.add("BLOCK_DUP", "fragment %d of %s lbn %d also %s"
                           % (a, who, lbn, self.owner[a]))
                return
            self.owner[a] = "%s lbn %d" % (who, lbn)

    # ---- directories ----

    def dir_entries(self, ino, d):
        data = self.file_data(d, "ino %d" % ino)
        if d.size % 512:
            self.f.add("DIR_SIZE", "dir ino %d size %d not whole directory "
                       "blocks" % (ino, d.size))
        newfmt = self.s.max_symlink_len > 0
        out = []
        for blk in range(0, len(data), 512):
            pos = blk
            while pos < min(blk + 512, len(data)):
                e_ino, reclen = struct.unpack_from("<IH", data, pos)
                namlen = data[pos + 7] if newfmt else data[pos + 6]
                etype = data[pos + 6] if newfmt else 0
                need = (namlen + 12) & ~3
                if reclen % 4 or reclen < need or pos + reclen > blk + 512:
                    self.f.add("DIR_ENTRY", "dir ino %d offset %d reclen %d "
                               "namlen %d" % (ino, pos, reclen, namlen))
                    break
                name = data[pos + 8: pos + 8 + namlen]
                if e_ino and (b"\0" in name or data[pos + 8 + namlen] != 0):
                    self.f.add("DIR_NAME", "dir ino %d offset %d" % (ino, pos))
                elif e_ino > 1 or (e_ino == 1 and etype != 14):
                    out.append((name.decode("latin-1"), e_ino, etype))
                pos += reclen
        return out

    def walk_tree(self, inodes):
        byino = dict(inodes)
        names = {i: 0 for i in byino}
        tree, seen = [], set()
        if ROOT_INO not in byino:
            self.f.add("NO_ROOT", "inode 2 not in use")
            return tree
        stack = [("/", ROOT_INO, ROOT_INO)]
        while stack:
            path, ino, parent = stack.pop()
            d = byino[ino]
            tree.append((path, d))
            if d.mode & 0o170000 != 0o040000 or ino in seen:
                continue
            seen.add(ino)
            self.walk_dir(path, ino, parent, d, byino, names, stack)
        for ino, d in byino.items():
            if ino == IFILE_INO:
                continue
            orphan = self.imap(ino)[2] == 0xFFFFFFFF
            if orphan and d.nlink == 0 and names[ino] == 0:
                continue   # removed while still open
            if names[ino] != d.nlink:
                self.f.add("LINK_COUNT", "ino %d link count %d, %d names"
                           % (ino, d.nlink, names[ino]))
            elif d.nlink == 0:
                self.f.add("LINK_COUNT", "ino %d in use with no link and no "
                           "orphan mark" % ino)
        return sorted(tree, key=lambda t: t[0])

    def walk_dir(self, path, ino, parent, d, byino, names, stack):
        ents = self.dir_entries(ino, d)
        got = {n: i for n, i, _ in ents}
        if got.get(".") != ino or got.get("..") != parent:
            self.f.add("DIR_DOTS", "%s: . %s .. %s" % (path, got.get("."),
                                                     got.get("..")))
        for name, e, etype in ents:
            if e not in byino:
                self.f.add("DIR_FREE_INODE", "%s/%s names free ino %d"
                           % (path.rstrip("/"), name, e))
                continue
            names[e] += 1
            if name in (".", ".."):
                continue
            if self.s.max_symlink_len > 0 and etype != byino[e].mode >> 12:
                self.f.add("DIR_TYPE", "%s/%s type %d mode 0%o" % (
                    path.rstrip("/"), name, etype, byino[e].mode))
            stack.append((path.rstrip("/") + "/" + name, e, ino))

    def tree_line(self, path, d):
        kind = {0o040000: "d", 0o100000: "f", 0o120000: "l", 0o060000: "b",
                0o020000: "c", 0o010000: "p", 0o140000: "s"}.get(
            d.mode & 0o170000, "?")
        digest = "-"
        if kind in "bc":
            dev = d.db[0] & 0xFFFFFFFF
            digest = "%d,%d" % ((dev >> 8) & 0xFFF,
                                (dev & 0xFF) | ((dev >> 12) & 0xFFF00))
        elif kind == "f" and d.size > HASH_LIMIT:
            digest = "unhashed"
        elif kind == "f":
            digest = self.file_digest(d, path)
        elif kind == "l":
            target = (struct.pack("<15i", *(d.db + d.ib))[:d.size]
                      if d.size < self.s.max_symlink_len
                      else self.file_data(d, path))
            digest = hashlib.sha256(target).hexdigest()
        return "%s %s %d %s" % (path, kind, d.size, digest)

    def lines(self, tree):
        return [self.tree_line(path, d) for path, d in tree]

    def check(self):
        if not self.load_ifile():
            return []
        self.check_cleaner_info()
        self.check_usage_flags()
        self.check_log_pointers()
        self.check_sb_areas()
        self.check_freelist()
        self.walk_log()
        inodes = self.live_inodes()
        if len(inodes) != self.s.file_count:
            self.f.add("FILE_COUNT", "superblock %d, map holds %d"
                       % (self.s.file_count, len(inodes)))
        self.check_accounting(self.claim_all(inodes))
        self.check_newest(inodes)
        return self.walk_tree(inodes)

    # ---- roll-forward ----

    def roll_forward(self):
        """Partial segments past the checkpoint that a roll-forward could
        take: each valid, serials rising by one, moving to the segment the
        summaries name; only up to the end of a whole directory operation."""
        s = self.s
        pos, seg, prev = s.log_offset, self.seg_of(s.log_offset), s.serial
        taken, pending, why = [], [], None
        next_seg, moves, when = s.next_seg, 0, s.tstamp
        while True:
            end = self.seg_start(seg) + s.seg_len()
            if (end - pos) & 0xffffffff <= self.units(s.block_size) or pos >= end:
                moves += 1
                if moves > s.seg_count:
                    # Version 1 has no serials to end a walk through old
                    # segments; a log longer than the disk is not one.
                    why = "walk wrapped through every segment"
                    break
                seg = self.seg_of(next_seg)
                if seg >= s.seg_count:
                    why = "next segment %d outside the file system" % next_seg
                    break
                pos = self.first_pseg(seg, self.segusage(seg)[3])
                continue
            p, why = self.parse_pseg(pos, end)
            if p is None:
                break
            if s.version == 2 and p.serial != prev + 1:
                why = "serial %d after %d" % (p.serial, prev)
                break
            if s.version == 1 and p.ident < when:
                # No serials: a summary older than the checkpoint or than
                # the one before it is left from an earlier pass.
                why = "written at %d, before %d" % (p.ident, when)
                break
            pending.append(p)
            if not p.flags & SUM_CONT:
                taken += pending
                pending = []
            prev, pos, next_seg = p.serial, p.end, p.next_seg
            when = p.ident
        return taken, pending, pos, why

    def apply(self, psegs):
        """Points the inode map at the newest inode copies in psegs."""
        newest = {}
        for p in psegs:
            self.record(p)
            for addr in p.iblocks:
                blk = self.read(addr, self.s.inode_block_size)
                if blk is None:
                    continue
                for k in range(self.s.inodes_per_block):
                    ino = struct.unpack_from("<I", blk, k * DINODE + 4)[0]
                    if ino:
                        newest[ino] = addr
        if IFILE_INO in newest:
            self.ifile_ino = self.find_dinode(newest[IFILE_INO], IFILE_INO)
            self.ifile = bytearray(self.file_data(self.ifile_ino, "ino 1"))
            self.nentries = (self.ifile_ino.size // self.s.block_size
                             - self.s.cleaner_info_blocks
                             - self.s.seg_table_blocks) * self.s.ifile_per_block
        self.ifile = bytearray(self.ifile)
        esz = 12 if self.s.version == 1 else 20
        for ino, addr in newest.items():
            if not IFILE_INO < ino < self.nentries:
                continue
            blk = (self.s.cleaner_info_blocks + self.s.seg_table_blocks
                   + ino // self.s.ifile_per_block)
            off = blk * self.s.block_size + (ino % self.s.ifile_per_block) * esz
            # The map is written only with a checkpoint: the log's newest
            # copy carries the generation, and a copy with no link left is
            # an inode the roll-forward frees.
            d = self.find_dinode(addr, ino)
            version = struct.unpack_from("<I", self.ifile, off)[0]
            if d.nlink == 0:
                addr = 0
            else:
                version = d.gen
            struct.pack_into("<Ii", self.ifile, off, version, addr)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("image")
    ap.add_argument("--tree", action="store_true")
    ap.add_argument("--roll-forward", action="store_true")
    ap.add_argument("--quiet", action="store_true")
    ap.add_argument("--cut", action="store_true",
                    help="the image was cut while in use: free and available"
                    " fragments may be below what the log gives")
    ap.add_argument("--expect", "--expect-tree", dest="expect",
                    metavar="LISTING",
                    help="the tree must be this listing (PATH TYPE SIZE HASH"
                    " lines; * matches any field)")
    ap.add_argument("--marks", metavar="CONSOLE",
                    help="every path whose last line here is \"mark PATH SIZE"
                    " SHA256\" must hold those contents (an \"op PATH\" line"
                    " releases it)")
    ap.add_argument("--prefix", default="",
                    help="mount point the --marks paths start with")
    a = ap.parse_args(argv)
    with open(a.image, "rb") as fh:
        img = partition(fh.read())
    f = Faults()
    p, alt, s = find_supers(img, f)
    if s is None:
        for name, text in f.items:
            print(name, text)
        print("NO_SUPERBLOCK no copy the mount would take")
        return 2
    fs = Fs(img, s, f)
    fs.cut = a.cut
    lines = trees = []
    try:
        trees = [fs.lines(fs.check())]
        if a.roll_forward:
            rolled = roll(fs)
            if rolled is not None:
                trees.append(fs.lines(rolled))
        lines = trees[-1]
    except (struct.error, IndexError, ValueError, MemoryError) as e:
        # Metadata that points outside what was read: named, never a pass.
        f.add("UNDECODABLE", "%s: %s" % (type(e).__name__, e))
    if a.expect:
        compare_tree(lines, read_lines(a.expect), f)
    if a.marks:
        # fsync returns once a checkpoint holds the data: the tree the
        # mount takes holds every mark, and so does any rolled tree.
        for t in trees:
            check_marks(t, read_lines(a.marks), a.prefix, f)
    for name, text in f.items:
        print(name, text)
    if a.tree:
        for line in lines:
            print(line)
    if not a.quiet:
        print("%s: %d faults, copy taken: %s %s %d" % (
            a.image, len(f.items), s.where,
            "serial" if s.version == 2 else "time", s.order()))
    return 1 if f.items else 0


def zeros(n, step=1 << 20):
    while n > 0:
        yield bytes(min(n, step))
        n -= step


def partition(disk):
    """The file system: the first 0xA9 partition of a disk with a PC boot
    record, else the whole image."""
    if len(disk) >= 512 and disk[510:512] == b"\x55\xaa":
        for i in range(4):
            e = disk[446 + 16 * i:462 + 16 * i]
            if e[4] == 0xA9:
                start, count = struct.unpack_from("<II", e, 8)
                return disk[start * 512:(start + count) * 512]
    return disk


def read_lines(path):
    with open(path, "rb") as fh:
        return [ln.rstrip(b"\r").decode("latin-1")
                for ln in fh.read().split(b"\n") if ln.strip()]


def row(line):
    """PATH and its fields; a name may hold spaces."""
    parts = line.rsplit(" ", 3)
    return parts[0], parts[1:]


def compare_tree(lines, want, f):
    have = dict(row(ln) for ln in lines)
    for w in want:
        path, fields = row(w)
        got = have.pop(path, None)
        if got is None:
            f.add("TREE_MISSING", path)
        elif len(got) != len(fields) or any(
                x != "*" and x != y for x, y in zip(fields, got)):
            f.add("TREE_DIFF", "%s is %s, expected %s"
                  % (path, " ".join(got), " ".join(fields)))
    for path in sorted(have):
        f.add("TREE_EXTRA", path)


def check_marks(lines, console, prefix, f):
    have = dict(row(ln) for ln in lines)
    state = {}
    for ln in console:
        if ln.startswith("mark ") and len(ln[5:].rsplit(" ", 2)) == 3:
            path, size, digest = ln[5:].rsplit(" ", 2)
            state[path] = [size, digest]
        elif ln.startswith("op "):
            state[ln[3:]] = None
    for path, want in sorted(state.items()):
        if want is None:
            continue
        rel = "/" + path[len(prefix):].strip("/") if path.startswith(prefix) else path
        got = have.get(rel)
        if got is None or got[0] != "f" or got[1:] != want:
            f.add("MARK_LOST", "%s marked %s bytes %s, holds %s"
                  % (path, want[0], want[1][:16], got and " ".join(got)))


def roll(fs):
    taken, pending, pos, why = fs.roll_forward()
    print("ROLL_FORWARD %d partial segments taken, %d of an unfinished "
          "directory operation left, walk stopped at %d: %s"
          % (len(taken), len(pending), pos, why))
    if not taken:
        return None
    fs.apply(taken)
    return fs.walk_tree(fs.live_inodes())


if __name__ == "__main__":
    sys.exit(main())
