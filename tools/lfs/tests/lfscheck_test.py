#!/usr/bin/env python3
"""Checker tests over a small image built here from the format, in
version 2 and version 1.

The image: 1 KiB fragments, 4 KiB blocks, 64 KiB segments, six segments
from byte 8192 (after the label pad); superblock areas there and at byte
200 KiB.  Two partial segments in segment 0 hold a root directory, two
files and the ifile (see Image).
"""

import hashlib
import io
import os
import struct
import subprocess
import sys
import unittest
from contextlib import redirect_stdout

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import lfscheck  # noqa: E402

FRAG, BLOCK, SEGF, NSEG = 1024, 4096, 64, 6
FSIZE = 8 + NSEG * SEGF
IDENT = 0x5EED
SEG0, ALT = 8, 200   # version-2 addresses the spoiling rows name
# "big": one block at 12 + 1024 + 1, second under the first lower block
# of the double indirect; the lower block is numbered -(12 + 1024), the
# double indirect itself -(12 + 1024 + 1).
BIGLBN = 12 + 1024 + 1
BIG_LBNS = [BIGLBN, -(BIGLBN - 1), -BIGLBN]


NEW_BYTES = bytes(range(100, 200))


def ck(b, start=0):
    acc = start
    for i in range(0, len(b) & ~1, 2):
        acc ^= b[i] | b[i + 1] << 8
    return acc


def dinode(mode, nlink, ino, size, db, frags, gen=1):
    b = bytearray(128)
    struct.pack_into("<HhIQ", b, 0, mode, nlink, ino, size)
    struct.pack_into("<12i", b, 40, *(db + [0] * (12 - len(db))))
    struct.pack_into("<Ii", b, 104, frags, gen)
    return b


def direntry(ino, etype, name, reclen):
    e = bytearray(reclen)
    struct.pack_into("<IHBB", e, 0, ino, reclen, etype, len(name))
    e[8:8 + len(name)] = name
    return e


class Layout:
    """Where the fixture's blocks lie, in the version's address units:
    version 2 counts 1 KiB fragments, version 1 512-byte sectors (with a
    512-byte summary and an inode block of a whole block)."""

    def __init__(self, version):
        u = 1 if version == 2 else 2
        self.u, self.shift = u, 10 if version == 2 else 9
        self.sum = 1                       # one fragment, or one sector
        self.ib = 1 if version == 2 else 8
        self.seg0, self.alt = 8 * u, 200 * u
        self.p1 = self.seg0 + 8 * u        # past the superblock area
        self.root = self.p1 + self.sum
        self.d0 = self.root + u
        self.d1 = self.d0 + 4 * u
        self.big = [self.d1 + u, self.d1 + 5 * u, self.d1 + 9 * u]
        self.p2 = self.big[2] + 4 * u
        self.ifile = [self.p2 + self.sum + 4 * u * k for k in range(3)]
        self.inodes = self.ifile[2] + 4 * u
        self.end = self.inodes + self.ib   # log_offset
        self.tdata = self.end + self.sum
        self.tinodes = self.tdata + 4 * u


class Image:
    """The fixture's model; spoilings change it before it is laid out, so
    every checksum still agrees with the lie.  The two partial segments:
    the first holds the root directory, "hello" (5000 bytes) and the sparse
    file "big", the second the ifile and the inode block of inodes 1-4; an
    optional third past the checkpoint rewrites "hello"."""

    def __init__(self, version=2):
        self.v = version
        L = self.at = Layout(version)
        meta = 3 if version == 2 else 4   # v1: the summaries cost none
        rest = (L.seg0 + SEGF * L.u - L.end) // L.u
        self.sb = dict(serial=2, tstamp=1000, clean_segs=5,
                       log_offset=L.end, last_pseg=L.p2,
                       free_frags=NSEG * SEGF - 30 - meta,
                       avail_frags=312 + rest, dirty_meta=meta,
                       file_count=4, summary_size=FRAG, sb0=L.seg0,
                       cur_seg=L.seg0, next_seg=L.seg0 + SEGF * L.u,
                       sb1=L.alt, sb2=0, spb=BLOCK // (24 if version == 2 else 16))
        self.alt = {}
        self.free = list(range(5, BLOCK // (20 if version == 2 else 12)))
        self.usage = {0: [31232, 2, 1, 0x07], 3: [0, 0, 0, 0x14]}
        self.clean = [5, 1, self.sb["free_frags"], self.sb["avail_frags"], 5,
                      self.free[-1], 0]
        self.imap = {i: (1, L.inodes, 0) for i in (1, 2, 3, 4)}
        self.hello = dict(nlink=1, size=5000, db=[L.d0, L.d1], frags=5,
                          lbns=[0, 1], gen=1)
        self.root = [(2, 4, b"."), (2, 4, b".."), (3, 8, b"hello"),
                     (4, 8, b"big")]
        self.serials = [1, 2]
        self.fver = {}     # finfo version per inode, when not 1
        self.v1_time = {}  # version 1: write time per serial, when not IDENT
        self.ninos = 4     # inodes the second summary counts
        self.root_size = 512
        self.tail = None   # (serial, flags[, alone]) of one past the end
        self.alone = []    # (address, serial): summaries alone elsewhere

    def superblock(self, over):
        v, L = dict(self.sb, **over), self.at
        b = bytearray(512)
        fields = [(0, "I", 0x070162), (4, "I", self.v), (8, "I", FSIZE),
                  (16, "I", NSEG * SEGF),
                  (20, "I", BLOCK), (24, "I", FRAG), (28, "I", 4),
                  (36, "i", v["free_frags"]),
                  (40, "I", v["file_count"]), (44, "i", v["avail_frags"]),
                  (52, "i", L.inodes), (60, "i", L.seg0),
                  (64, "i", v["next_seg"]),
                  (68, "i", v["cur_seg"]), (72, "i", v["log_offset"]),
                  (76, "i", v["last_pseg"]), (88, "Q", 1 << 40),
                  (96, "I", SEGF),
                  (100, "I", 8 if self.v == 2 else BLOCK // 128),
                  (104, "I", BLOCK // (20 if self.v == 2 else 12)),
                  (108, "I", v["spb"]),
                  (112, "I", BLOCK // 4), (116, "I", NSEG), (124, "I", 1),
                  (128, "I", 1), (140, "I", 12), (144, "I", 10),
                  (148, "I", 2), (152, "Q", BLOCK - 1), (160, "Q", FRAG - 1),
                  (184, "i", 60), (188, "i", v["sb0"]), (192, "i", v["sb1"]),
                  (196, "i", v["sb2"]),
                  (228, "I", v["clean_segs"]), (324, "i", v["dirty_meta"]),
                  (328, "I", 2)]
        if self.v == 2:
            fields += [(12, "I", SEGF * FRAG), (32, "I", 5),
                       (332, "I", v["summary_size"]),
                       (336, "Q", v["serial"]), (344, "I", FRAG),
                       (348, "i", L.seg0), (352, "Q", v["tstamp"]),
                       (368, "I", IDENT)]
        else:
            fields += [(12, "I", SEGF * FRAG // BLOCK), (32, "I", self.free[0]),
                       (80, "I", v["tstamp"]), (176, "I", 3)]
        for off, code, val in fields:
            struct.pack_into("<" + code, b, off, val)
        struct.pack_into("<I", b, 508, ck(b[:508]))
        return b

    def ifile(self):
        b = bytearray(3 * BLOCK)
        usz, esz = (24, 20) if self.v == 2 else (16, 12)
        struct.pack_into("<IIiiIII", b, 0, *self.clean)
        for s in range(NSEG):
            live, nsum, nib, flags = self.usage.get(s, [0, 0, 0, 0x10])
            struct.pack_into("<IIHHI", b, BLOCK + usz * s, live, 0, nsum, nib,
                             flags)
        nxt = {a: c for a, c in zip(self.free, self.free[1:] + [0])}
        for ino in range(BLOCK // esz):
            ent = self.imap.get(ino, (1 if ino else 0, 0, nxt.get(ino, 0)))
            struct.pack_into("<IiI", b, 2 * BLOCK + esz * ino, *ent)
        return b

    def root_block(self, entries=None):
        entries = entries or self.root
        b = bytearray()
        for k, (ino, t, name) in enumerate(entries):
            last = k == len(entries) - 1
            b += direntry(ino, t, name, 512 - len(b) if last else 12
                          + (len(name) & ~3))
        return b + bytes(FRAG - len(b))

    def inode_block(self, hello):
        L = self.at
        b = bytearray(L.ib << L.shift)
        b[0:128] = dinode(0o100600, 1, 1, 3 * BLOCK, L.ifile, 12)
        b[128:256] = dinode(0o40755, 2, 2, self.root_size, [L.root], 1)
        b[256:384] = dinode(0o100644, hello["nlink"], 3, hello["size"],
                            hello["db"], hello["frags"], hello["gen"])
        big = dinode(0o100644, 1, 4, BIGLBN * BLOCK + 1, [], 12)
        struct.pack_into("<i", big, 92, L.big[2])
        b[384:512] = big
        return b

    def summary(self, serial, files, iblocks, ninos, blocks, flags=0):
        size = FRAG if self.v == 2 else 512
        s = bytearray(size)
        struct.pack_into("<IiIHHH", s, 8, 0x061561, self.at.seg0 + SEGF
                         * self.at.u, self.v1_time.get(serial, IDENT)
                         if self.v == 1 else IDENT, len(files), ninos, flags)
        off = 48
        if self.v == 2:
            struct.pack_into("<Q", s, 32, serial)
        else:
            off = 28
        for ino, lbns, last in files:
            struct.pack_into("<IIII%di" % len(lbns), s, off, len(lbns),
                             self.fver.get(ino, 1), ino, last, *lbns)
            off += 16 + 4 * len(lbns)
        for k, a in enumerate(iblocks):
            struct.pack_into("<i", s, size - 4 - 4 * k, a)
        acc = 0
        for blk in blocks:
            for o in range(0, len(blk), BLOCK):
                acc = ck(blk[o:o + 4], acc)
        struct.pack_into("<I", s, 4, acc)
        struct.pack_into("<I", s, 0, ck(s[4:]))
        return s

    def build(self):
        img = bytearray(FSIZE * FRAG)
        L = self.at

        def put(addr, b):
            img[addr << L.shift: (addr << L.shift) + len(b)] = b
        put(L.seg0, self.superblock({}))
        put(L.alt, self.superblock(self.alt))
        h = self.hello
        root = self.root_block()
        data = bytes(range(256)) * 20
        d0, d1 = data[:BLOCK], data[BLOCK:5000] + bytes(FRAG - 904)
        big = self.big()
        put(L.p1, self.summary(self.serials[0], [(2, [0], FRAG),
                                                 (3, h["lbns"], FRAG),
                                                 (4, BIG_LBNS, BLOCK)],
                               [], 0, [root, d0, d1] + big))
        put(L.root, root)
        put(L.d0, d0)
        put(L.d1, d1)
        for addr, blk in zip(L.big, big):
            put(addr, blk)
        ifile, ib = self.ifile(), self.inode_block(h)
        blocks = [ifile[i * BLOCK:(i + 1) * BLOCK] for i in range(3)]
        put(L.p2, self.summary(self.serials[1], [(1, [0, 1, 2], BLOCK)],
                               [L.inodes], self.ninos, blocks + [ib]))
        for addr, blk in zip(L.ifile, blocks):
            put(addr, blk)
        put(L.inodes, ib)
        if self.tail:
            self.add_tail(put, data)
        for addr, serial in self.alone:
            put(addr, self.summary(serial, [], [], 0, [], 0x1))
        return bytes(img)

    def big(self):
        """A sparse file whose one block sits behind the double indirect:
        the data block, the lower indirect block, the top."""
        data = bytes([0xA5]) * BLOCK
        lower, top = bytearray(BLOCK), bytearray(BLOCK)
        struct.pack_into("<i", lower, 4, self.at.big[0])
        struct.pack_into("<i", top, 0, self.at.big[1])
        return [data, bytes(lower), bytes(top)]

    def add_dirop_tail(self, put, serial, flags):
        """"hello" removed and "new" made in inode 5, which was freed once
        since the checkpoint's map was written (generation 2)."""
        L = self.at
        root_at, new_at = L.end + L.sum, L.end + L.sum + L.u
        ib_at = new_at + L.u
        root = self.root_block([(2, 4, b"."), (2, 4, b".."), (4, 8, b"big"),
                                (5, 8, b"new")])
        new = NEW_BYTES + bytes(FRAG - 100)
        ib = bytearray(L.ib << L.shift)
        ib[0:128] = dinode(0o40755, 2, 2, 512, [root_at], 1)
        ib[128:256] = dinode(0o100644, 0, 3, 5000, [L.d0, L.d1], 5)
        ib[256:384] = dinode(0o100644, 1, 5, 100, [new_at], 1, gen=2)
        self.fver[5] = 2
        put(L.end, self.summary(serial, [(2, [0], FRAG), (5, [0], FRAG)],
                                [ib_at], 3, [root, new, ib], flags))
        put(root_at, root)
        put(new_at, new)
        put(ib_at, ib)

    def add_tail(self, put, data):
        """"hello" cut to one new block, its inode in a new block."""
        L = self.at
        serial, flags = self.tail[:2]
        if self.tail[2:] == ("dirop",):
            self.add_dirop_tail(put, serial, flags)
            return
        if len(self.tail) > 2:   # a summary alone
            put(L.end, self.summary(serial, [], [], 0, [], flags))
            return
        newblk = bytes(reversed(data[:BLOCK]))
        ib = self.inode_block(dict(self.hello, size=BLOCK, db=[L.tdata],
                                   frags=4))
        ib[0:256] = ib[384:512] = bytes(256)
        put(L.end, self.summary(serial, [(3, [0], BLOCK)], [L.tinodes], 1,
                                [newblk, ib], flags))
        put(L.tdata, newblk)
        put(L.tinodes, ib)


def run(img, *opts):
    path = "/tmp/lfscheck_test_%d.img" % os.getpid()
    with open(path, "wb") as fh:
        fh.write(img)
    out = io.StringIO()
    with redirect_stdout(out):
        rc = lfscheck.main([path, "--tree", "--quiet"] + list(opts))
    os.unlink(path)
    return rc, out.getvalue()


def write_tmp(text):
    path = "/tmp/lfscheck_test_%d.txt" % os.getpid()
    with open(path, "w") as fh:
        fh.write(text)
    return path


def names(text):
    return {line.split()[0] for line in text.splitlines()
            if line.split() and line.split()[0].isupper()}


class Clean(unittest.TestCase):
    def test_fixture_is_clean_and_its_tree_printed(self):
        trees = []
        for version in (2, 1):
            with self.subTest(version=version):
                rc, out = run(Image(version).build())
                self.assertEqual(rc, 0, out)
                lines = out.splitlines()
                self.assertEqual([ln.split()[:3] for ln in lines],
                                 [["/", "d", "512"],
                                  ["/big", "f", str(BIGLBN * BLOCK + 1)],
                                  ["/hello", "f", "5000"]])
                trees.append(lines)
        self.assertEqual(trees[0], trees[1])
        # Contents from the fixture's bytes: the hole before big's block
        # reads as zeros.
        hello = (bytes(range(256)) * 20)[:5000]
        big = bytes(BIGLBN * BLOCK) + b"\xa5"
        self.assertEqual(trees[0][1:], [
            "/big f %d %s" % (len(big), hashlib.sha256(big).hexdigest()),
            "/hello f 5000 %s" % hashlib.sha256(hello).hexdigest()])

    def test_behind_a_boot_record(self):
        fs = Image().build()
        mbr = bytearray(64 * 512)
        mbr[446 + 16 + 4] = 0xA9    # the second entry
        struct.pack_into("<II", mbr, 446 + 16 + 8, 64, len(fs) // 512)
        mbr[510:512] = b"\x55\xaa"
        rc, out = run(bytes(mbr) + fs + bytes(4096))
        self.assertEqual((rc, out), run(fs))

    def test_a_partial_segment_taken_back_at_the_unlock(self):
        im = Image()
        im.sb["last_pseg"] = im.at.end
        rc, out = run(im.build())
        self.assertEqual(rc, 0, out)

    def test_an_orphan_may_be_unnamed(self):
        # Removed while open: link count 0, marked on its map entry.
        for orphan, fault in [(True, None), (False, "LINK_COUNT")]:
            with self.subTest(orphan=orphan):
                im = Image()
                im.root.remove((3, 8, b"hello"))
                im.hello["nlink"] = 0
                if orphan:
                    im.imap[3] = (1, im.at.inodes, 0xFFFFFFFF)
                rc, out = run(im.build())
                self.assertEqual(rc, 1 if fault else 0, out)
                self.assertEqual(names(out) - {"/"}, {fault} - {None}, out)

    def test_a_segment_reused_since_the_checkpoint(self):
        # Segment 4 dirty with nothing live and one summary, now holding a
        # summary written after the checkpoint: fine; with live bytes the
        # checkpoint's blocks there would be lost.
        for live, fault in [(0, None), (128, "SEG_SUMMARIES")]:
            with self.subTest(live=live):
                im = Image()
                im.usage[4] = [live, 1, 0, 0x02 | (0 if live else 0x10)]
                im.alone = [(SEG0 + 4 * SEGF, 7)]
                im.sb.update(clean_segs=4, dirty_meta=4,
                             free_frags=im.sb["free_frags"] - 1,
                             avail_frags=im.sb["avail_frags"] - SEGF)
                im.clean[:4] = [4, 2, im.sb["free_frags"], im.sb["avail_frags"]]
                rc, out = run(im.build())
                self.assertEqual(fault in names(out), bool(fault), out)
                if not fault:
                    self.assertEqual(rc, 0, out)

    def test_figures_of_an_image_cut_in_use(self):
        # Cut while in use, space already charged to blocks not yet in the
        # log lowers the free figures; a figure above the log's still lies.
        rows = [
            # free_frags, avail_frags, cleaner bfree, faults named with --cut
            (340, 330, 340, set()),
            (352, 335, 351, {"FREE_FRAGS"}),
            (351, 336, 351, {"AVAIL_FRAGS"}),
            (340, 335, 352, {"CLEANER_INFO"}),
        ]
        for free, avail, bfree, want in rows:
            with self.subTest(free=free, avail=avail, bfree=bfree):
                im = Image()
                im.sb.update(free_frags=free, avail_frags=avail)
                im.clean[2:4] = [bfree, min(avail, 335)]
                rc, out = run(im.build(), "--cut")
                self.assertEqual(names(out) - {"/"}, want, out)
                rc, out = run(im.build())
                if (free, avail, bfree) != (351, 335, 351):
                    self.assertNotEqual(rc, 0, out)

    def test_the_map_names_the_newest_copy(self):
        # The rewrite of "hello" inside the checkpoint: the map must follow
        # it to the third partial segment's inode block.
        for where, fault in [("tinodes", None), ("inodes", "IMAP_STALE")]:
            with self.subTest(where):
                im = Image()
                L = im.at
                im.tail = (3, 0)
                im.usage[0] = [30208, 3, 2, 0x07]
                im.sb.update(serial=3, log_offset=L.tinodes + L.ib,
                             last_pseg=L.end, dirty_meta=5, free_frags=350,
                             avail_frags=329)
                im.clean[2:4] = [350, 329]
                im.imap[3] = (1, getattr(L, where), 0)
                rc, out = run(im.build())
                if fault is None:
                    self.assertEqual(rc, 0, out)
                    self.assertIn("/hello f 4096 ", out)
                else:
                    self.assertIn(fault, names(out), out)

    def test_first_partial_segment_placement(self):
        # Segment 0 inside the label pad rises to the 8192 mark first and
        # only then skips its superblock area.
        rows = [
            # version, seg0_addr, segment, usage flags, first summary
            (2, 2, 0, 0, 8), (2, 2, 0, lfscheck.SEG_SUPER, 16),
            (2, 8, 0, lfscheck.SEG_SUPER, 16), (2, 2, 1, 0, 66),
            (2, 2, 1, lfscheck.SEG_SUPER, 74),
            (1, 16, 0, lfscheck.SEG_SUPER, 32), (1, 16, 1, 0, 144),
        ]
        for version, seg0, n, flags, want in rows:
            with self.subTest(version=version, seg0=seg0, n=n, flags=flags):
                im = Image(version)
                sup = lfscheck.Super(bytes(im.superblock({})), "primary")
                sup.seg0_addr = seg0
                fs = lfscheck.Fs(b"", sup, lfscheck.Faults())
                self.assertEqual(fs.first_pseg(n, flags), want)

    def test_checksum_rule(self):
        self.assertEqual(lfscheck.cksum(bytes([0x34, 0x12])), 0x1234)
        self.assertEqual(lfscheck.cksum(bytes([0x34, 0x12, 0x99])), 0x1234)
        self.assertEqual(lfscheck.cksum(b"", 7), 7)

    def test_the_older_copy_is_the_one_checked(self):
        # An alternate from before the second partial segment: the usage
        # table it would read no longer matches its log.
        for serial, taken in [(1, True), (2, False), (3, False)]:
            with self.subTest(serial=serial):
                im = Image()
                im.alt = dict(serial=serial, log_offset=35, last_pseg=16)
                rc, out = run(im.build())
                self.assertEqual(rc, 1 if taken else 0, out)
                self.assertEqual("SEG_SUMMARIES" in names(out), taken, out)


def spoil_model(**kw):
    def f(im):
        for path, val in kw.items():
            obj, key = path.split("__")
            target = getattr(im, obj)
            target[int(key) if key.isdigit() else key] = val
    return f


MODEL_SPOILINGS = [
    # (what, change to the model, a fault it must be named by)
    ("usage live bytes", lambda im: im.usage[0].__setitem__(0, 18815),
     "SEG_LIVE"),
    ("usage summary count", lambda im: im.usage[0].__setitem__(1, 3),
     "SEG_SUMMARIES"),
    ("cleaner clean count", lambda im: im.clean.__setitem__(0, 4),
     "CLEANER_INFO"),
    ("superblock clean count", spoil_model(sb__clean_segs=4), "CLEAN_SEGS"),
    ("free list loops", lambda im: im.imap.__setitem__(7, (1, 0, 5)),
     "FREE_LIST"),
    ("free inode off the list", lambda im: im.free.remove(9), "FREE_LOST"),
    ("free list out of order",
     lambda im: im.free.__setitem__(slice(1, 3), [7, 6]), "FREE_ORDER"),
    ("free tail", lambda im: im.clean.__setitem__(5, 202), "FREE_TAIL"),
    ("map entry at a summary",
     lambda im: im.imap.__setitem__(3, (1, 16, 0)), "IMAP_ADDR"),
    ("two files share a block", spoil_model(hello__db=[18, 17]), "BLOCK_DUP"),
    ("finfo names another block", spoil_model(hello__lbns=[0, 2]),
     "FINFO_MISMATCH"),
    ("finfo data blocks out of order", spoil_model(hello__lbns=[1, 0]),
     "FINFO_ORDER"),
    ("unwritten pointer on disk", spoil_model(hello__db=[18, -2], hello__frags=4),
     "UNWRITTEN_PTR"),
    ("fragment count", spoil_model(hello__frags=6), "INODE_FRAGS"),
    ("link count", spoil_model(hello__nlink=2), "LINK_COUNT"),
    ("entry names a free inode",
     lambda im: im.root.append((7, 8, b"ghost")), "DIR_FREE_INODE"),
    ("entry type", lambda im: im.root.__setitem__(2, (3, 4, b"hello")),
     "DIR_TYPE"),
    ("serials skip", lambda im: im.serials.__setitem__(1, 3), "LOG_OFFSET"),
    ("superblock serial", spoil_model(sb__serial=5), "SERIAL"),
    ("last partial segment", spoil_model(sb__last_pseg=16), "LAST_PSEG"),
    ("file count", spoil_model(sb__file_count=2), "FILE_COUNT"),
    ("generation apart from the map", spoil_model(hello__gen=2), "INODE_GEN"),
    ("finfo version apart from the map",
     lambda im: im.fver.__setitem__(3, 2), "FINFO_MISMATCH"),
    ("ifile finfo version", lambda im: im.fver.__setitem__(1, 0),
     "FINFO_MISMATCH"),
    ("metadata count", spoil_model(sb__dirty_meta=4), "DIRTY_META"),
    ("summary's inode count", lambda im: setattr(im, "ninos", 5),
     "PSEG_INODES"),
    ("directory size", lambda im: setattr(im, "root_size", 600), "DIR_SIZE"),
    ("next segment is the current one", spoil_model(sb__next_seg=SEG0),
     "NEXT_SEG"),
    ("summaries name another next segment",
     spoil_model(sb__next_seg=SEG0 + 2 * SEGF), "NEXT_SEG"),
    ("next segment is dirty", spoil_model(sb__next_seg=SEG0 + 2 * SEGF,
                                          usage__2=[0, 0, 0, 0x12]),
     "NEXT_SEG"),
    ("current segment mid-segment", spoil_model(sb__cur_seg=SEG0 + 8),
     "CUR_SEG"),
    ("log offset past the current segment",
     spoil_model(sb__cur_seg=SEG0 + SEGF, sb__next_seg=SEG0 + 2 * SEGF),
     "LOG_OFFSET"),
    ("area's segment without the flag", spoil_model(usage__3=[0, 0, 0, 0x10]),
     "SB_ADDRS"),
    ("flag without an area", spoil_model(usage__4=[0, 0, 0, 0x14]),
     "SB_ADDRS"),
    ("area inside its segment", spoil_model(sb__sb2=SEG0 + 4 * SEGF + 8,
                                            usage__4=[0, 0, 0, 0x14]),
     "SB_ADDRS"),
    ("free fragments", spoil_model(sb__free_frags=350), "FREE_FRAGS"),
    ("available fragments", spoil_model(sb__avail_frags=336), "AVAIL_FRAGS"),
    ("alternate's geometry", lambda im: im.alt.__setitem__("summary_size", 20),
     "SB_FIELD"),
    ("primaries naming each other",
     lambda im: (im.sb.__setitem__("sb0", ALT),
                 im.alt.__setitem__("sb0", SEG0)), "SB_LOOP"),
]


def flip(addr, off, unit=FRAG):
    def f(img):
        b = bytearray(img)
        b[addr * unit + off] ^= 0x40
        return bytes(b)
    return f


RAW_SPOILINGS = [
    ("primary checksum", flip(SEG0, 120), "SB_CKSUM"),
    ("superblock area not zero", flip(SEG0, 4000), "SB_AREA"),
    ("summary checksum", flip(35, 500), "LOG_OFFSET"),
    ("data checksum", flip(18, 2), "LOG_OFFSET"),
    ("summary magic", flip(16, 8), "SEG_SUMMARIES"),
]


class Spoiled(unittest.TestCase):
    def test_model_spoilings_are_named(self):
        for what, change, fault in MODEL_SPOILINGS:
            with self.subTest(what):
                im = Image()
                change(im)
                rc, out = run(im.build())
                self.assertNotEqual(rc, 0, out)
                self.assertIn(fault, names(out), out)

    def test_raw_spoilings_are_named(self):
        for what, change, fault in RAW_SPOILINGS:
            with self.subTest(what):
                rc, out = run(change(Image().build()))
                self.assertNotEqual(rc, 0, out)
                self.assertIn(fault, names(out), out)

    def test_a_spoiled_alternate_stops_the_check_only_when_older(self):
        for serial, rc in [(1, 2), (2, 1)]:
            with self.subTest(serial=serial):
                im = Image()
                im.alt = dict(serial=serial, summary_size=20)
                got, out = run(im.build())
                self.assertEqual(got, rc, out)
                self.assertIn("SB_FIELD", names(out))

    def test_refused_superblocks_stop_the_check(self):
        for what, over in [("version 3", {4: 3}), ("block size 511",
                                                   {20: 511}),
                           ("inode format 1", {360: 1})]:
            with self.subTest(what):
                b = bytearray(Image().build())
                for off, val in over.items():
                    struct.pack_into("<I", b, SEG0 * FRAG + off, val)
                rc, out = run(bytes(b))
                self.assertEqual(rc, 2, out)
                self.assertIn("SB_FIELD", names(out))


def sha(b):
    return hashlib.sha256(b).hexdigest()


HELLO = sha((bytes(range(256)) * 20)[:5000])
ROLLED = sha(bytes(reversed((bytes(range(256)) * 20)[:BLOCK])))


class Listings(unittest.TestCase):
    def test_expected_listing(self):
        big = "/big f %d *" % (BIGLBN * BLOCK + 1)
        rows = [
            # listing, faults named (none: the tree is the listing)
            (["/ d * -", big, "/hello f 5000 " + HELLO], set()),
            (["/ d * -", big, "/hello f 5000 " + "0" * 64], {"TREE_DIFF"}),
            (["/ d * -", big, "/hello f 5000 *", "/gone f 0 *"],
             {"TREE_MISSING"}),
            (["/ d * -", "/hello f * *"], {"TREE_EXTRA"}),
            (["/ f * -", big, "/hello f * *"], {"TREE_DIFF"}),
        ]
        for listing, want in rows:
            with self.subTest(listing=listing):
                rc, out = run(Image().build(), "--expect",
                              write_tmp("\n".join(listing) + "\n"))
                self.assertEqual(names(out), want, out)
                self.assertEqual(rc, 1 if want else 0, out)

    def test_names_with_spaces(self):
        im = Image()
        im.root[2] = (3, 8, b"he llo")
        listing = "/ d * -\n/big f * *\n/he llo f 5000 %s\n" % HELLO
        console = "mark /mnt/he llo 5000 %s\nmark /mnt/big 1 %s\nop /mnt/big\n" % (
            HELLO, HELLO)
        rc, out = run(im.build(), "--expect-tree", write_tmp(listing))
        self.assertEqual(rc, 0, out)
        rc, out = run(im.build(), "--prefix", "/mnt", "--marks",
                      write_tmp(console))
        self.assertEqual(rc, 0, out)
        rc, out = run(im.build(), "--marks", write_tmp("mark /he llo 1 0\n"))
        self.assertIn("MARK_LOST /he llo marked 1", out)

    def test_fsync_marks(self):
        # The tail past the checkpoint rewrites /hello: the tree the mount
        # takes holds the old contents, the rolled tree the new.
        lost = {"MARK_LOST"}
        rows = [
            # console, faults named without and with --roll-forward
            (["mark /mnt/hello 5000 " + HELLO], set(), lost),
            (["mark /mnt/hello 4096 " + ROLLED], lost, lost),
            (["mark /mnt/hello 4096 " + ROLLED, "op /mnt/hello"], set(),
             set()),
            (["op /mnt/hello", "mark /mnt/hello 5000 " + HELLO], set(), lost),
            (["mark /mnt/gone 1 " + HELLO], lost, lost),
        ]
        im = Image()
        im.tail = (3, 0)
        for console, *wants in rows:
            for opts, want in zip(([], ["--roll-forward"]), wants):
                with self.subTest(console=console, opts=opts):
                    rc, out = run(im.build(), "--prefix", "/mnt", "--marks",
                                  write_tmp("\n".join(console) + "\n"),
                                  *opts)
                    self.assertEqual(names(out) - {"ROLL_FORWARD"}, want, out)
                    self.assertEqual(rc, 1 if want else 0, out)


class RolledDirectoryOperation(unittest.TestCase):
    def test_a_removal_and_a_creation_past_the_checkpoint(self):
        for version in (2, 1):
            with self.subTest(version=version):
                im = Image(version)
                im.tail = (3 if version == 2 else IDENT, 0x1, "dirop")
                rc, out = run(im.build())
                self.assertEqual(rc, 0, out)
                self.assertIn("/hello f 5000 ", out)
                rc, out = run(im.build(), "--roll-forward")
                self.assertEqual(rc, 0, out)
                self.assertIn(" 1 partial segments taken", out)
                self.assertEqual(out.splitlines()[1:], [
                    "/ d 512 -", "/big f %d %s" % (BIGLBN * BLOCK + 1, sha(
                        bytes(BIGLBN * BLOCK) + b"\xa5")),
                    "/new f 100 %s" % sha(NEW_BYTES)])


class VersionOne(unittest.TestCase):
    def test_spoilings_are_named(self):
        L = Layout(1)
        rows = [
            # what, change to the model, a fault it must be named by
            ("pointers in fragments, not sectors",
             spoil_model(hello__db=[L.d0 // 2, L.d1 // 2]), "FINFO_MISMATCH"),
            ("usage records not a power of two per block",
             spoil_model(sb__spb=255), "SB_FIELD"),
            ("older alternate by time stamp",
             lambda im: im.alt.update(tstamp=999, log_offset=L.p2,
                                      last_pseg=L.p1), "SEG_SUMMARIES"),
            ("free fragments", spoil_model(sb__free_frags=349), "FREE_FRAGS"),
            ("a partial segment older than the one before",
             lambda im: im.v1_time.update({2: IDENT - 1}), "LOG_OFFSET"),
        ]
        for what, change, fault in rows:
            with self.subTest(what):
                im = Image(1)
                change(im)
                rc, out = run(im.build())
                self.assertNotEqual(rc, 0, out)
                self.assertIn(fault, names(out), out)

    def test_a_shift_past_the_word_is_refused(self):
        b = bytearray(Image(1).build())
        struct.pack_into("<I", b, 8192 + 176, 5000)
        rc, out = run(bytes(b))
        self.assertEqual(rc, 2, out)
        self.assertIn("SB_FIELD primary v1_addr_shift 5000", out)

    def test_a_stack_ordered_free_list_and_a_newer_alternate_are_sound(self):
        im = Image(1)
        im.free.reverse()
        im.sb["tstamp"] = 990   # the primary is the older copy
        im.clean[5] = im.free[-1]
        rc, out = run(im.build())
        self.assertEqual(rc, 0, out)

    def test_roll_forward_takes_the_tail(self):
        im = Image(1)
        im.tail = (0, 0)
        rc, out = run(im.build(), "--roll-forward")
        self.assertEqual(rc, 0, out)
        self.assertIn(" 1 partial segments taken", out)
        self.assertIn("/hello f 4096 ", out)
        rc, out = run(flip(im.at.tdata, 3, 512)(im.build()), "--roll-forward")
        self.assertIn(" 0 partial segments taken", out)
        self.assertIn("data checksum", out)
        # Version 1 has no serial: a summary written before the checkpoint
        # is a leftover, not the log's continuation.
        im.sb["tstamp"] = IDENT + 1
        rc, out = run(im.build(), "--roll-forward")
        self.assertIn(" 0 partial segments taken", out)
        self.assertIn("written at %d, before %d" % (IDENT, IDENT + 1), out)


class Garbled(unittest.TestCase):
    def test_fields_that_point_outside_are_named_not_crashed_on(self):
        rows = [
            # what, fragment, offset, new bytes, fault named
            ("ifile with holes", 48, 8, struct.pack("<Q", 12 * BLOCK),
             "IFILE_HOLE"),
            ("ifile size past its blocks", 48, 8, struct.pack("<Q", 20 * BLOCK),
             "IFILE_SIZE"),
            ("ifile size past the disk", 48, 8, struct.pack("<Q", 1 << 62),
             "IFILE_SIZE"),
            ("file size past the largest", 48, 256 + 8,
             struct.pack("<Q", 1 << 62), "FILE_SIZE"),
            ("directory size past the disk", 48, 128 + 8,
             struct.pack("<Q", 1 << 61), "FILE_SIZE"),
            ("directory record length 0", 17, 4, struct.pack("<H", 0),
             "DIR_ENTRY"),
            ("record length past the block", 17, 16, struct.pack("<H", 1000),
             "DIR_ENTRY"),
        ]
        for what, addr, off, new, fault in rows:
            with self.subTest(what):
                img = bytearray(Image().build())
                img[addr * FRAG + off: addr * FRAG + off + len(new)] = new
                rc, out = run(bytes(img), "--roll-forward")
                self.assertEqual(rc, 1, out)
                self.assertIn(fault, names(out), out)


class RollForward(unittest.TestCase):
    def test_walk_past_the_checkpoint(self):
        cases = [
            # tail (serial, flags), raw spoiling, partial segments taken,
            # the stop reason, size of /hello in the rolled tree
            ((3, 0), None, 1, "magic", 4096),
            ((4, 0), None, 0, "serial 4 after 2", 5000),
            ((3, 0x3), None, 0, "magic", 5000),
            ((3, 0x1), None, 1, "magic", 4096),
            ((3, 0), flip(49, 700), 0, "summary checksum", 5000),
            ((3, 0), flip(50, 1), 0, "data checksum", 5000),
            ((3, 0x1, "alone"), None, 1, "magic", 5000),
            ((3, 0x3, "alone"), None, 0, "empty partial segment", 5000),
            ((3, 0, "alone"), None, 0, "empty partial segment", 5000),
        ]
        for tail, raw, ntaken, why, size in cases:
            with self.subTest(tail=tail, raw=bool(raw)):
                im = Image()
                im.tail = tail
                img = im.build()
                if raw:
                    img = raw(img)
                self.assertEqual(run(img)[0], 0, run(img)[1])
                rc, out = run(img, "--roll-forward")
                line = [ln for ln in out.splitlines()
                        if ln.startswith("ROLL_FORWARD")][0]
                self.assertIn(" %d partial segments taken" % ntaken, line)
                self.assertIn(why, line)
                self.assertIn("/hello f %d " % size, out)


# The images and their listings: the build-time ones (--images DIR) and the
# ones the kernel wrote in the host rig (--written DIR, made by running
# --rig PROGRAM's written-files cases first).  By default the tree's own
# build directory; absent images fail the tests.
BUILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                     "..", "build")
DIRS = {"images": os.path.join(BUILD, "lfs-images"),
        "written": os.path.join(BUILD, "lfs-written"), "rig": None}


class ImageChecks:
    """Every image of a directory: clean with its listing's tree, a twin
    with a spoiled summary caught, a rewrite past its checkpoint rolled
    forward and refused once spoiled."""
    where = None

    def images(self):
        d = DIRS[self.where]
        if not os.path.isdir(d):
            self.fail("no image directory %s (--%s DIR)" % (d, self.where))
        imgs = sorted(n for n in os.listdir(d) if n.endswith(".img"))
        if not imgs:
            self.fail("no images in %s" % d)
        return [os.path.join(d, n) for n in imgs]

    def test_images_are_clean_and_hold_their_trees(self):
        for img in self.images():
            with self.subTest(os.path.basename(img)):
                out = io.StringIO()
                with redirect_stdout(out):
                    rc = lfscheck.main([img, "--quiet", "--roll-forward",
                                        "--expect", img[:-4] + ".tree"])
                self.assertEqual(rc, 0, out.getvalue()[:3000])
                self.assertIn("ROLL_FORWARD 0 partial segments taken",
                              out.getvalue())

    def test_twins_with_a_spoiled_summary_are_caught(self):
        for img in self.images():
            with open(img, "rb") as fh:
                raw = fh.read()
            f = lfscheck.Faults()
            s = lfscheck.find_supers(raw, f)[2]
            fs = lfscheck.Fs(raw, s, f)
            fs.check()
            self.assertTrue(fs.psegs, img)
            for which in sorted({0, len(fs.psegs) // 2, len(fs.psegs) - 1}):
                with self.subTest(os.path.basename(img), pseg=which):
                    b = bytearray(raw)
                    b[(fs.psegs[which].addr << fs.ush) + 24] ^= 0x80
                    rc, out = run(bytes(b))
                    self.assertEqual(rc, 1, out[:3000])
                    self.assertTrue(names(out) & {"LOG_OFFSET",
                                                  "SEG_SUMMARIES"}, out[:3000])

    def test_a_rewrite_past_the_checkpoint(self):
        rewritten = 0
        for img in self.images():
            with open(img, "rb") as fh:
                raw = fh.read()
            f = lfscheck.Faults()
            fs = lfscheck.Fs(raw, lfscheck.find_supers(raw, f)[2], f)
            tree = fs.check()
            byino = dict(fs.live_inodes())
            files = [(p, d) for p, d in tree if d.mode & 0o170000 == 0o100000
                     and d.size >= fs.s.block_size and d.db[0] > 0]
            # An image of an empty tree (the bench's) has nothing to rewrite.
            if not files:
                continue
            rewritten += 1
            path, d = files[0]
            ino = [i for i, x in byino.items() if x.addr == d.addr
                   and x.db == d.db][0]
            twin, new = append_rewrite(raw, fs, d, ino)
            with self.subTest(os.path.basename(img)):
                self.assertIsNotNone(twin, "no room past the checkpoint")
                want = hashlib.sha256(new + fs.file_data(d, path)
                                      [fs.s.block_size:]).hexdigest()
                rc, out = run(twin)
                self.assertEqual(rc, 0, out[:3000])
                rc, out = run(twin, "--roll-forward")
                self.assertEqual(rc, 0, out[:3000])
                self.assertIn(" 1 partial segments taken", out)
                self.assertIn("%s f %d %s" % (path, d.size, want), out)
                spoiled = bytearray(twin)
                spoiled[(fs.s.log_offset << fs.ush) + 60] ^= 1
                rc, out = run(bytes(spoiled), "--roll-forward")
                self.assertIn(" 0 partial segments taken", out)
                self.assertIn("summary checksum", out)
        self.assertGreater(rewritten, 0, "no image holds a file of a block")


def append_rewrite(raw, fs, d, ino):
    """raw with one partial segment past the checkpoint that gives the
    file's block 0 new bytes and its inode a new copy, as a writer would
    after the last checkpoint; None when the current segment lacks room."""
    s, u = fs.s, fs.units
    pos = s.log_offset
    data_at = pos + u(s.summary_size)
    ib_at = data_at + u(s.block_size)
    if ib_at + u(s.inode_block_size) > s.cur_seg + s.seg_len():
        return None, None
    old = fs.read(d.db[0], s.block_size)
    new = bytes(reversed(old))
    dino = bytearray(fs.read(d.addr, s.inode_block_size))
    slot = [k for k in range(s.inodes_per_block - 1, -1, -1)
            if struct.unpack_from("<I", dino, k * 128 + 4)[0] == ino][0]
    ib = bytearray(s.inode_block_size)
    ib[0:128] = dino[slot * 128:(slot + 1) * 128]
    struct.pack_into("<i", ib, 40, data_at)
    summ = bytearray(s.summary_size)
    if s.version == 2:
        struct.pack_into("<IiIHHHHIQQ", summ, 8, 0x061561, s.next_seg,
                         s.ident, 1, 1, 0, 0, 0, s.serial + 1, 1)
    else:   # the time field orders the log instead of a serial
        struct.pack_into("<IiIHHH", summ, 8, 0x061561, s.next_seg,
                         s.tstamp + 1, 1, 1, 0)
    struct.pack_into("<IIIIi", summ, 48 if s.version == 2 else 28, 1, d.gen,
                     ino, s.block_size, 0)
    struct.pack_into("<i", summ, s.summary_size - 4, ib_at)
    acc = ck(new[:4])
    for o in range(0, len(ib), s.block_size):
        acc = ck(ib[o:o + 4], acc)
    struct.pack_into("<I", summ, 4, acc)
    struct.pack_into("<I", summ, 0, ck(summ[4:]))
    b = bytearray(raw)
    for addr, blk in [(pos, summ), (data_at, new), (ib_at, ib)]:
        b[addr << fs.ush:(addr << fs.ush) + len(blk)] = blk
    return bytes(b), new


class BuiltImages(ImageChecks, unittest.TestCase):
    where = "images"


class KernelWritten(ImageChecks, unittest.TestCase):
    where = "written"

    @classmethod
    def setUpClass(cls):
        cls.rig_failed = None
        if DIRS["rig"]:
            r = subprocess.run([DIRS["rig"], "--gtest_filter=*WrittenFiles*"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True, timeout=900)
            if r.returncode:
                cls.rig_failed = r.stdout[-3000:]

    def images(self):
        if self.rig_failed:
            self.fail("the rig's written-files cases failed:\n" + self.rig_failed)
        return ImageChecks.images(self)


if __name__ == "__main__":
    for name in DIRS:
        if "--" + name in sys.argv:
            k = sys.argv.index("--" + name)
            DIRS[name] = sys.argv[k + 1]
            del sys.argv[k:k + 2]
    unittest.main()
