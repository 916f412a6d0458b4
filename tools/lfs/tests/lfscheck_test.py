#!/usr/bin/env python3
"""Checker tests over a small version-2 image built here from the format.

The image: 1 KiB fragments, 4 KiB blocks, 64 KiB segments, six segments
from address 8 (after the label pad); superblock areas at 8 and 200.  Two
partial segments in segment 0: the first holds the root directory, the
file "hello" (5000 bytes) and the sparse file "big", the second the ifile
and the inode block of inodes 1-4.  An optional third partial segment past
the checkpoint rewrites "hello" for the roll-forward walk.
"""

import io
import os
import struct
import sys
import unittest
from contextlib import redirect_stdout

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import lfscheck  # noqa: E402

FRAG, BLOCK, SEGF, NSEG, SEG0, ALT = 1024, 4096, 64, 6, 8, 200
FSIZE = SEG0 + NSEG * SEGF
IDENT = 0x5EED
# "big": one block at 12 + 1024 + 1, second under the first lower block
# of the double indirect; the lower block is numbered -(12 + 1024), the
# double indirect itself -(12 + 1024 + 1).
BIGLBN = 12 + 1024 + 1
BIG_LBNS = [BIGLBN, -(BIGLBN - 1), -BIGLBN]


def ck(b, start=0):
    acc = start
    for i in range(0, len(b) & ~1, 2):
        acc ^= b[i] | b[i + 1] << 8
    return acc


def dinode(mode, nlink, ino, size, db, frags):
    b = bytearray(128)
    struct.pack_into("<HhIQ", b, 0, mode, nlink, ino, size)
    struct.pack_into("<12i", b, 40, *(db + [0] * (12 - len(db))))
    struct.pack_into("<I", b, 104, frags)
    return b


def direntry(ino, etype, name, reclen):
    e = bytearray(reclen)
    struct.pack_into("<IHBB", e, 0, ino, reclen, etype, len(name))
    e[8:8 + len(name)] = name
    return e


class Image:
    """The fixture's model; spoilings change it before it is laid out, so
    every checksum still agrees with the lie."""

    def __init__(self):
        self.sb = dict(serial=2, clean_segs=5, log_offset=49, last_pseg=35,
                       free_frags=300, avail_frags=280, file_count=4,
                       summary_size=FRAG, sb0=SEG0, sb1=ALT)
        self.alt = {}
        self.usage = {0: [31232, 2, 1, 0x07], 3: [0, 0, 0, 0x14]}
        self.clean = [5, 1, 300, 280, 5, 203, 0]
        self.imap = {1: (1, 48, 0), 2: (1, 48, 0), 3: (1, 48, 0),
                     4: (1, 48, 0)}
        self.free = list(range(5, 204))
        self.hello = dict(nlink=1, size=5000, db=[18, 22], frags=5,
                          lbns=[0, 1])
        self.root = [(2, 4, b"."), (2, 4, b".."), (3, 8, b"hello"),
                     (4, 8, b"big")]
        self.serials = [1, 2]
        self.tail = None   # (serial, flags[, alone]) of one past the end

    def superblock(self, over):
        v = dict(self.sb, **over)
        b = bytearray(512)
        fields = [(0, "I", 0x070162), (4, "I", 2), (8, "I", FSIZE),
                  (12, "I", SEGF * FRAG), (16, "I", NSEG * SEGF),
                  (20, "I", BLOCK), (24, "I", FRAG), (28, "I", 4),
                  (32, "I", 5), (36, "i", v["free_frags"]),
                  (40, "I", v["file_count"]), (44, "i", v["avail_frags"]),
                  (52, "i", 48), (60, "i", SEG0), (64, "i", SEG0 + SEGF),
                  (68, "i", SEG0), (72, "i", v["log_offset"]),
                  (76, "i", v["last_pseg"]), (96, "I", SEGF), (100, "I", 8),
                  (104, "I", BLOCK // 20), (108, "I", BLOCK // 24),
                  (112, "I", BLOCK // 4), (116, "I", NSEG), (124, "I", 1),
                  (128, "I", 1), (140, "I", 12), (144, "I", 10),
                  (148, "I", 2), (152, "Q", BLOCK - 1), (160, "Q", FRAG - 1),
                  (184, "i", 60), (188, "i", v["sb0"]), (192, "i", v["sb1"]),
                  (228, "I", v["clean_segs"]), (328, "I", 2),
                  (332, "I", v["summary_size"]), (336, "Q", v["serial"]),
                  (344, "I", FRAG), (348, "i", SEG0), (368, "I", IDENT)]
        for off, code, val in fields:
            struct.pack_into("<" + code, b, off, val)
        struct.pack_into("<I", b, 508, ck(b[:508]))
        return b

    def ifile(self):
        b = bytearray(3 * BLOCK)
        struct.pack_into("<IIiiIII", b, 0, *self.clean)
        for s in range(NSEG):
            live, nsum, nib, flags = self.usage.get(s, [0, 0, 0, 0x10])
            struct.pack_into("<IIHHI", b, BLOCK + 24 * s, live, 0, nsum, nib,
                             flags)
        nxt = {a: c for a, c in zip(self.free, self.free[1:] + [0])}
        for ino in range(204):
            ent = self.imap.get(ino, (1 if ino else 0, 0, nxt.get(ino, 0)))
            struct.pack_into("<IiI", b, 2 * BLOCK + 20 * ino, *ent)
        return b

    def root_block(self):
        b = bytearray()
        for k, (ino, t, name) in enumerate(self.root):
            last = k == len(self.root) - 1
            b += direntry(ino, t, name, 512 - len(b) if last else 12
                          + (len(name) & ~3))
        return b + bytes(FRAG - len(b))

    def inode_block(self, hello):
        b = bytearray(FRAG)
        b[0:128] = dinode(0o100600, 1, 1, 3 * BLOCK, [36, 40, 44], 12)
        b[128:256] = dinode(0o40755, 2, 2, 512, [17], 1)
        b[256:384] = dinode(0o100644, hello["nlink"], 3, hello["size"],
                            hello["db"], hello["frags"])
        big = dinode(0o100644, 1, 4, BIGLBN * BLOCK + 1, [], 12)
        struct.pack_into("<i", big, 92, 31)
        b[384:512] = big
        return b

    def summary(self, serial, files, iblocks, ninos, blocks, flags=0):
        s = bytearray(FRAG)
        struct.pack_into("<IiIHHH", s, 8, 0x061561, SEG0 + SEGF, IDENT, len(files),
                         ninos, flags)
        struct.pack_into("<Q", s, 32, serial)
        off = 48
        for ino, lbns, last in files:
            struct.pack_into("<IIII%di" % len(lbns), s, off, len(lbns), 1,
                             ino, last, *lbns)
            off += 16 + 4 * len(lbns)
        for k, a in enumerate(iblocks):
            struct.pack_into("<i", s, FRAG - 4 - 4 * k, a)
        acc = 0
        for blk in blocks:
            for o in range(0, len(blk), BLOCK):
                acc = ck(blk[o:o + 4], acc)
        struct.pack_into("<I", s, 4, acc)
        struct.pack_into("<I", s, 0, ck(s[4:]))
        return s

    def build(self):
        img = bytearray(FSIZE * FRAG)

        def put(addr, b):
            img[addr * FRAG: addr * FRAG + len(b)] = b
        put(SEG0, self.superblock({}))
        put(ALT, self.superblock(self.alt))
        h = self.hello
        root = self.root_block()
        data = bytes(range(256)) * 20
        d0, d1 = data[:BLOCK], data[BLOCK:5000] + bytes(FRAG - 904)
        big = self.big()
        put(16, self.summary(self.serials[0], [(2, [0], FRAG),
                                               (3, h["lbns"], FRAG),
                                               (4, BIG_LBNS, BLOCK)],
                             [], 0, [root, d0, d1] + big))
        put(17, root)
        put(18, d0)
        put(22, d1)
        for i, blk in enumerate(big):
            put(23 + 4 * i, blk)
        ifile, ib = self.ifile(), self.inode_block(h)
        blocks = [ifile[i * BLOCK:(i + 1) * BLOCK] for i in range(3)]
        put(35, self.summary(self.serials[1], [(1, [0, 1, 2], BLOCK)], [48],
                             4, blocks + [ib]))
        for i, blk in enumerate(blocks):
            put(36 + 4 * i, blk)
        put(48, ib)
        if self.tail:
            self.add_tail(put, data)
        return bytes(img)

    def big(self):
        """A sparse file whose one block sits behind the double indirect:
        data at 23, the lower indirect block at 27, the top at 31."""
        data = bytes([0xA5]) * BLOCK
        lower, top = bytearray(BLOCK), bytearray(BLOCK)
        struct.pack_into("<i", lower, 4, 23)
        struct.pack_into("<i", top, 0, 27)
        return [data, bytes(lower), bytes(top)]

    def add_tail(self, put, data):
        """"hello" cut to one new block at 50, its inode in a block at 54."""
        serial, flags = self.tail[:2]
        if len(self.tail) > 2:   # a summary alone
            put(49, self.summary(serial, [], [], 0, [], flags))
            return
        newblk = bytes(reversed(data[:BLOCK]))
        ib = self.inode_block(dict(self.hello, size=BLOCK, db=[50], frags=4))
        ib[0:256] = ib[384:512] = bytes(256)
        put(49, self.summary(serial, [(3, [0], BLOCK)], [54], 1,
                             [newblk, ib], flags))
        put(50, newblk)
        put(54, ib)


def run(img, *opts):
    path = "/tmp/lfscheck_test_%d.img" % os.getpid()
    with open(path, "wb") as fh:
        fh.write(img)
    out = io.StringIO()
    with redirect_stdout(out):
        rc = lfscheck.main([path, "--tree", "--quiet"] + list(opts))
    os.unlink(path)
    return rc, out.getvalue()


def names(text):
    return {line.split()[0] for line in text.splitlines()
            if line.split() and line.split()[0].isupper()}


class Clean(unittest.TestCase):
    def test_fixture_is_clean_and_its_tree_printed(self):
        rc, out = run(Image().build())
        self.assertEqual(rc, 0, out)
        lines = out.splitlines()
        self.assertEqual([ln.split()[:3] for ln in lines],
                         [["/", "d", "512"], ["/big", "f", str(BIGLBN * BLOCK + 1)],
                          ["/hello", "f", "5000"]])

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
            target[int(key) if isinstance(target, list) else key] = val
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
    ("alternate's geometry", lambda im: im.alt.__setitem__("summary_size", 20),
     "SB_FIELD"),
    ("primaries naming each other",
     lambda im: (im.sb.__setitem__("sb0", ALT),
                 im.alt.__setitem__("sb0", SEG0)), "SB_LOOP"),
]


def flip(addr, off):
    def f(img):
        b = bytearray(img)
        b[addr * FRAG + off] ^= 0x40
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


if __name__ == "__main__":
    unittest.main()
