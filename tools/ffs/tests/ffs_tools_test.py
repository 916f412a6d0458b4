#!/usr/bin/env python3
"""Builder images pass the checker, and the checker names each fault.

  ffs_tools_test.py --builder MKFFSIMAGE --devsw kern/subr_devsw.cpp [unittest args]

Layouts: every flavour and a spread of geometries is built from the
standard manifest; each image must check clean and hold exactly the tree
the manifest describes (worked out independently by manifest_tree.py).

Faults: one builder image is spoiled per fault class and the checker must
report exactly the named faults the damage implies.
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)
import ffscheck  # noqa: E402
import manifest_tree  # noqa: E402

MANIFEST = os.path.join(HERE, "standard.manifest")
ARGS = None

LAYOUTS = [
    # name, format, options
    ("ufs2_8k_clusters", "ufs2", ["--size", "4M", "--ncg", "3", "--clusters", "8"]),
    ("ufs2_4k_frag1", "ufs2", ["--size", "4M", "--bsize", "4096", "--fsize", "4096", "--ncg", "2"]),
    ("ufs2_16k_2k", "ufs2", ["--size", "8M", "--bsize", "16384", "--fsize", "2048", "--ncg", "2",
                             "--clusters", "4"]),
    ("ufs2_4k_2k", "ufs2", ["--size", "4M", "--bsize", "4096", "--fsize", "2048", "--ncg", "3", "--clusters", "2"]),
    ("ufs1_64k_frag1", "ufs1", ["--size", "16M", "--bsize", "65536", "--fsize", "65536", "--sblock", "65536",
                                "--ncg", "2"]),
    ("ufs2_64k_8k", "ufs2", ["--size", "16M", "--bsize", "65536", "--fsize", "8192", "--ncg", "2"]),
    ("ufs2_32k_space", "ufs2", ["--size", "8M", "--bsize", "32768", "--fsize", "4096", "--optim", "space",
                                "--minfree", "8", "--ipg", "512"]),
    ("ufs2_fixtures", "ufs2", ["--size", "4M", "--dirty", "--fs-flags", "0x2", "--snapinum", "5,6",
                               "--doquota2", "--journal-flag", "--fsmnt", "/mnt", "--volname", "v"]),
    ("ufs2_one_group", "ufs2", ["--size", "2M"]),
    ("ufs2_initediblk", "ufs2", ["--size", "4M", "--ncg", "3", "--initediblk", "0"]),
    ("ufs1_4k_512", "ufs1", ["--size", "4M", "--bsize", "4096", "--fsize", "512", "--ncg", "4"]),
    ("ufs1_8k_2k_clusters", "ufs1", ["--size", "4M", "--fsize", "2048", "--ncg", "3", "--clusters", "16"]),
    ("ufs1_at_64k", "ufs1", ["--size", "4M", "--sblock", "65536", "--ncg", "2"]),
    ("ufs1old_8k", "ufs1-old", ["--size", "4M", "--ncg", "3"]),
    ("ufs1old_oldcg", "ufs1-old", ["--size", "4M", "--ncg", "4", "--ipg", "256", "--old-cg"]),
    ("ufs1old_rotation", "ufs1-old", ["--size", "4M", "--ncg", "3", "--nrpos", "4", "--interleave", "2",
                                      "--trackskew", "3", "--cpg", "8"]),
    ("ufs1old_4k_clusters", "ufs1-old", ["--size", "4M", "--bsize", "4096", "--fsize", "1024", "--ncg", "5",
                                         "--clusters", "4", "--inodefmt", "2"]),
    ("ufs1_stagger", "ufs1", ["--size", "4M", "--ncg", "4", "--cgoffset", "16", "--cgmask", "0xfffffffc"]),
    ("ufs1old_oldcg_stagger", "ufs1-old", ["--size", "4M", "--ncg", "4", "--ipg", "256", "--old-cg",
                                           "--cgoffset", "8", "--cgmask", "0xfffffffe"]),
    ("ufs2_label", "ufs2", ["--size", "4M", "--ncg", "2", "--label", "--slack", "64K"]),
    ("ufs1old_label", "ufs1-old", ["--size", "4M", "--ncg", "2", "--label", "--part-start", "2048"]),
]


# Superblock fixtures that name what the image does not hold.
FIXTURE_FAULTS = {"ufs2_fixtures": ["JOURNAL_FIELD", "SNAP_FILE"]}


def build(path, fmt, opts, manifest=MANIFEST):
    subprocess.run([ARGS.builder, "-o", path, "--format", fmt, "--devsw", ARGS.devsw, *opts, manifest],
                   check=True)


def fault_names(path):
    c = ffscheck.check_image(path)
    return c, sorted(set(n for n, _ in c.f.items)), c.f.items


class Layouts(unittest.TestCase):
    def test_every_layout_checks_clean_and_holds_the_manifest(self):
        want = [l.rsplit(" ", 3) for l in manifest_tree.expected_tree(MANIFEST, ARGS.devsw)]
        with tempfile.TemporaryDirectory() as tmp:
            for name, fmt, opts in LAYOUTS:
                with self.subTest(layout=name):
                    img = os.path.join(tmp, name + ".img")
                    build(img, fmt, opts)
                    c, names, items = fault_names(img)
                    if name in FIXTURE_FAULTS:
                        self.assertEqual(names, FIXTURE_FAULTS[name], items)
                    else:
                        self.assertEqual(items, [])
                    have = [[p, t, "*" if t == "d" else str(z), h] for p, t, z, h in c.tree]
                    self.assertEqual(have, want)
                    self.assertEqual(c.s.ufs2, fmt == "ufs2")
                    self.assertEqual(c.s.old, fmt == "ufs1-old")
                    self.assertEqual(bool(c.fsoff), "--label" in opts)

    def test_triple_indirect_files(self):
        huge = os.path.join(HERE, "huge.manifest")
        want = [l.rsplit(" ", 3) for l in manifest_tree.expected_tree(huge)]
        with tempfile.TemporaryDirectory() as tmp:
            img = os.path.join(tmp, "t.img")
            build(img, "ufs2", ["--size", "2M", "--bsize", "4096", "--fsize", "512"], huge)
            c, names, items = fault_names(img)
            self.assertEqual(items, [])
            self.assertEqual([[p, t, "*" if t == "d" else str(z), h] for p, t, z, h in c.tree], want)
            tri2 = c.inodes[c.files["/tri2"]["ino"]]
            self.assertTrue(all(tri2["ib"]), tri2["ib"])

    def test_large_directories_and_long_names(self):
        # A directory past its direct blocks, names up to 255 bytes, and one
        # inode with thousands of names.
        lines = ["dir /d", "file /d/target data=\"x\""]
        lines += ["link /d/%s target=/d/target" % ("n%05d" % i) for i in range(7000)]
        lines += ["file /%s data=\"%d\"" % ((chr(97 + n % 26) * n), n) for n in (1, 2, 3, 4, 251, 252, 255)]
        lines += ['file "/with space" data="s"', 'file "/caf\\xe9" data="e"', 'symlink "/d/a link" target="../with space"']
        with tempfile.TemporaryDirectory() as tmp:
            man = os.path.join(tmp, "big.manifest")
            with open(man, "w") as fh:
                fh.write("\n".join(lines) + "\n")
            want = [l.rsplit(" ", 3) for l in manifest_tree.expected_tree(man)]
            for fmt, opts in (("ufs2", ["--bsize", "4096", "--fsize", "512"]), ("ufs1-old", ["--ncg", "2"])):
                with self.subTest(format=fmt):
                    img = os.path.join(tmp, "big.img")
                    build(img, fmt, ["--size", "4M"] + opts, man)
                    c, names, items = fault_names(img)
                    self.assertEqual(items, [])
                    self.assertEqual([[p, t, "*" if t == "d" else str(z), h] for p, t, z, h in c.tree], want)
                    d = c.inodes[c.files["/d"]["ino"]]
                    self.assertGreater(d["size"], 12 * c.s.bsize)
                    self.assertNotEqual(d["ib"][0], 0)
                    self.assertEqual(c.inodes[c.files["/d/target"]["ino"]]["nlink"], 7001)

    def test_layout_choices_reach_the_superblock(self):
        with tempfile.TemporaryDirectory() as tmp:
            img = os.path.join(tmp, "f.img")
            build(img, "ufs2", dict(LAYOUTS_BY_NAME)["ufs2_fixtures"])
            c = ffscheck.check_image(img)
            s = c.s
            self.assertEqual((s.clean, s.flags, s.snapinum[:3], s.fsmnt), (0, 0x302, [5, 6, 0], "/mnt"))
            self.assertEqual(struct.unpack_from("<I", s.raw, 904)[0], 0xB746915E)
            build(img, "ufs2", dict(LAYOUTS_BY_NAME)["ufs2_initediblk"])
            c = ffscheck.check_image(img)
            used = [max([i % c.s.ipg + 1 for i in c.inodes if i // c.s.ipg == g] + [0]) for g in range(c.s.ncg)]
            self.assertEqual([g["initediblk"] for g in c.groups],
                             [-(-u // c.s.inopb) * c.s.inopb for u in used])
            build(img, "ufs1-old", dict(LAYOUTS_BY_NAME)["ufs1old_oldcg"])
            c = ffscheck.check_image(img)
            self.assertEqual((c.s.loc, c.s.maxsymlinklen, c.s.postblformat), (8192, 0, -1))
            self.assertTrue(all(g["old"] for g in c.groups))
            build(img, "ufs1", dict(LAYOUTS_BY_NAME)["ufs1_at_64k"])
            c = ffscheck.check_image(img)
            self.assertEqual((c.s.loc, c.s.old_flags & 0x80), (65536, 0x80))

    def test_no_superblock_copy_where_the_superblock_is_searched(self):
        # Group 1's copy would lie at byte 262144: spoiling the primary of an
        # old superblock must leave no superblock to find.
        with tempfile.TemporaryDirectory() as tmp:
            img = os.path.join(tmp, "c.img")
            build(img, "ufs1-old", ["--size", "1M", "--fsize", "1024", "--fpg", "248", "--ipg", "64", "--cpg", "8"], os.devnull)
            with open(img, "r+b") as fh:
                fh.seek(8192 + 1372)
                fh.write(b"\0\0\0\0")
            c = ffscheck.check_image(img)
            self.assertEqual([n for n, _ in c.f.items], ["NO_SUPERBLOCK"])

    def test_bad_requests_are_refused(self):
        cases = [
            ("fragment larger than an eighth", "ufs2", ["--bsize", "8192", "--fsize", "512"]),
            ("block size not a power of two", "ufs2", ["--bsize", "12288"]),
            ("too small", "ufs2", ["--size", "64K"]),
            ("old headers with clusters", "ufs1-old", ["--old-cg", "--clusters", "4"]),
            ("old headers need the old layout", "ufs2", ["--old-cg"]),
            ("stagger in the 64-bit layout", "ufs2", ["--cgoffset", "8"]),
            ("stagger past the group", "ufs1", ["--ncg", "3", "--cgoffset", "4000", "--cgmask", "0xfffffffe"]),
            ("old headers with interleave", "ufs1-old", ["--old-cg", "--interleave", "2"]),
            ("full", "ufs2", ["--size", "1M", "--ncg", "1"]),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for name, fmt, opts in cases:
                with self.subTest(case=name):
                    p = subprocess.run([ARGS.builder, "-o", os.path.join(tmp, "x.img"), "--format", fmt,
                                        "--devsw", ARGS.devsw, *opts, MANIFEST],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    self.assertNotEqual(p.returncode, 0)
                    self.assertIn(b"mkffsimage:", p.stderr)


LAYOUTS_BY_NAME = [(n, o) for n, f, o in LAYOUTS]


class Readers(unittest.TestCase):
    """The independent readers agree with the checker on every layout."""

    def test_readers_agree_on_every_layout(self):
        import contextlib
        import io
        import readers_check
        with tempfile.TemporaryDirectory() as tmp:
            tree = os.path.join(tmp, "expect.tree")
            with open(tree, "w") as fh:
                fh.write("\n".join(manifest_tree.expected_tree(MANIFEST, ARGS.devsw)) + "\n")
            for name, fmt, opts in LAYOUTS:
                with self.subTest(layout=name):
                    img = os.path.join(tmp, name + ".img")
                    build(img, fmt, opts)
                    out = io.StringIO()
                    with contextlib.redirect_stdout(out):
                        rc = readers_check.main([img, "--expect-tree", tree])
                    if name in FIXTURE_FAULTS:
                        # Only the checker's own findings about the fixture differ.
                        bad = [l for l in out.getvalue().splitlines() if l.startswith("MISMATCH")]
                        self.assertEqual(sorted(set(l.split()[2] for l in bad)), FIXTURE_FAULTS[name], bad)
                        self.assertTrue(all(l.startswith("MISMATCH ffscheck: ") for l in bad), bad)
                    else:
                        self.assertEqual(rc, 0, out.getvalue())

    def test_a_wrong_tree_is_reported(self):
        import contextlib
        import io
        import readers_check
        lines = manifest_tree.expected_tree(MANIFEST, ARGS.devsw)
        cases = [
            ("hash", [l.replace(" f 33 ", " f 33 ").rsplit(" ", 1)[0] + " " + "0" * 64
                      if l.startswith("/etc/motd ") else l for l in lines]),
            ("missing path", [l for l in lines if not l.startswith("/var/fifo ")]),
            ("type", [l.replace("/dev/wd0a b", "/dev/wd0a c") for l in lines]),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            img = os.path.join(tmp, "r.img")
            build(img, "ufs2", ["--size", "4M"])
            for name, rows in cases:
                with self.subTest(case=name):
                    tree = os.path.join(tmp, "t.tree")
                    with open(tree, "w") as fh:
                        fh.write("\n".join(rows) + "\n")
                    out = io.StringIO()
                    with contextlib.redirect_stdout(out):
                        rc = readers_check.main([img, "--expect-tree", tree])
                    self.assertEqual(rc, 1)
                    self.assertIn("MISMATCH tree:", out.getvalue())


class Image:
    """A builder image with the checker's view of it, for spoiling."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as fh:
            self.data = bytearray(fh.read())
        self.c = ffscheck.check_image(path)
        self.s = self.c.s

    def save(self):
        with open(self.path, "wb") as fh:
            fh.write(self.data)

    def cg(self, c):
        return self.c.fsoff + (self.c.cgstart(c) + self.s.cblkno) * self.s.fsize

    def dinode(self, path):
        s = self.s
        ino = self.c.files[path]["ino"]
        g, i = divmod(ino, s.ipg)
        fsba = self.c.cgstart(g) + s.iblkno + (i // s.inopb) * s.frag
        return self.c.fsoff + fsba * s.fsize + (i % s.inopb) * s.dinsize, self.c.inodes[ino]

    def add(self, fmt, off, delta):
        v = struct.unpack_from(fmt, self.data, off)[0]
        struct.pack_into(fmt, self.data, off, v + delta)

    def bump(self, c, idx, delta):
        """Changes one csum counter of group c in the header, the summary area and the totals."""
        s = self.s
        self.add("<i", self.cg(c) + 24 + 4 * idx, delta)
        self.add("<i", self.c.fsoff + s.csaddr * s.fsize + 16 * c + 4 * idx, delta)
        sb = self.c.fsoff + s.loc
        if s.ufs1:
            self.add("<i", sb + 192 + 4 * idx, delta)
        if not s.old:
            self.add("<q", sb + 1008 + 8 * idx, delta)

    def free_block(self, c):
        """Group-relative fragment of a whole free block of group c."""
        s = self.s
        base = self.c.cgbase(c)
        for b in range(0, min(s.fpg, s.size - base), s.frag):
            if all(self.c.freemap[base + b + i] for i in range(s.frag)):
                return b
        raise AssertionError("no free block")

    def dirent(self, dirpath, name):
        """Byte offset of a named entry in a directory's first block."""
        s = self.s
        d = self.c.inodes[self.c.files[dirpath]["ino"]] if dirpath != "/" else self.c.inodes[2]
        a, n = d["lmap"][0]
        base = self.c.fsoff + a * s.fsize
        pos = 0
        while pos < 512:
            reclen = struct.unpack_from("<H", self.data, base + pos + 4)[0]
            nl = self.data[base + pos + 7] if s.maxsymlinklen else self.data[base + pos + 6]
            if bytes(self.data[base + pos + 8:base + pos + 8 + nl]) == name:
                return base + pos
            pos += reclen
        raise AssertionError("no entry %r" % name)


def spoil_frsum(im):
    im.add("<i", im.cg(0) + 52 + 4 * 1, 1)


def spoil_count(im):
    im.bump(1, 3, 1)  # nffree everywhere, the map unchanged


def spoil_dup(im):
    off, d = im.dinode("/etc/rc")
    _, motd = im.dinode("/etc/motd")
    ptr = "<Q" if im.s.ufs2 else "<I"
    struct.pack_into(ptr, im.data, off + (112 if im.s.ufs2 else 40), motd["db"][0])


def spoil_leak(im):
    s = im.s
    b = im.free_block(2)
    freeoff = 984 if im.c.groups[2]["old"] else struct.unpack_from("<I", im.data, im.cg(2) + 96)[0]
    for i in range(s.frag):
        f = b + i
        im.data[im.cg(2) + freeoff + f // 8] &= ~(1 << (f % 8)) & 0xFF
    im.bump(2, 1, -1)


def spoil_reclen(im):
    e = im.dirent("/etc", b"rc")
    im.add("<H", e + 4, 2)


def spoil_nlink(im):
    off, _ = im.dinode("/etc/motd")
    im.add("<h", off + 2, 1)


def spoil_cluster_sum(im):
    sumoff = struct.unpack_from("<I", im.data, im.cg(0) + 104)[0]
    im.add("<i", im.cg(0) + sumoff + 4 * 1, 1)


def spoil_cluster_map(im):
    b = im.free_block(1) // im.s.frag
    mapoff = struct.unpack_from("<I", im.data, im.cg(1) + 108)[0]
    im.data[im.cg(1) + mapoff + b // 8] &= ~(1 << (b % 8)) & 0xFF


def spoil_rotation(im):
    btot = struct.unpack_from("<I", im.data, im.cg(0) + 84)[0] if not im.c.groups[0]["old"] else 84
    im.add("<i", im.cg(0) + btot, 1)


def spoil_position(im):
    im.add("<h", im.cg(1) + 212 + 2 * 3, 1)  # old fixed place of the position counts


def spoil_blocks(im):
    off, _ = im.dinode("/bin/big")
    if im.s.ufs2:
        im.add("<Q", off + 24, 2)
    else:
        im.add("<I", off + 104, 2)


def spoil_type(im):
    e = im.dirent("/etc", b"motd")
    im.data[e + 6] = 4


def spoil_imap(im):
    s = im.s
    ino = im.c.files["/etc/motd"]["ino"]
    g, i = divmod(ino, s.ipg)
    iused = struct.unpack_from("<I", im.data, im.cg(g) + 92)[0]
    im.data[im.cg(g) + iused + i // 8] &= ~(1 << (i % 8)) & 0xFF
    im.bump(g, 2, 1)


def spoil_summary_area(im):
    s = im.s
    im.add("<i", im.c.fsoff + s.csaddr * s.fsize + 16 * 1 + 8, -1)


def spoil_initediblk(im):
    struct.pack_into("<i", im.data, im.cg(0) + 120, 0)


def spoil_pointer(im):
    off, _ = im.dinode("/bin/block")
    ptr = "<Q" if im.s.ufs2 else "<I"
    struct.pack_into(ptr, im.data, off + (112 if im.s.ufs2 else 40), im.s.size + im.s.frag)


def spoil_flags(im):
    im.add("<I", im.c.fsoff + im.s.loc + 1312, 0x4)


def spoil_filecore(im):
    im.data[3072 + 17] = 1


def spoil_dir_size(im):
    off, _ = im.dinode("/etc")
    struct.pack_into("<Q", im.data, off + (16 if im.s.ufs2 else 8), 1 << 40)


def spoil_rotor(im):
    struct.pack_into("<i", im.data, im.cg(1) + 44, im.s.fpg)


def stale_old_summary(im):
    im.add("<i", im.c.fsoff + im.s.loc + 192 + 4, 5)


def spoil_dotdot(im):
    e = im.dirent("/home/user", b"..")
    struct.pack_into("<I", im.data, e, 2)


FAULTS = [
    # name, layout, spoiler, expected fault names
    ("frsum off by one", "ufs2_8k_clusters", spoil_frsum, ["FRSUM_MISMATCH"]),
    ("count against map", "ufs1_4k_512", spoil_count, ["MAP_COUNT"]),
    ("count against map, staggered", "ufs1_stagger", spoil_count, ["MAP_COUNT"]),
    ("leaked block, staggered old headers", "ufs1old_oldcg_stagger", spoil_leak, ["LEAK", "ROTTAB"]),
    ("fragment owned twice", "ufs2_8k_clusters", spoil_dup, ["DUP_BLOCK", "LEAK"]),
    ("leaked block", "ufs1_4k_512", spoil_leak, ["LEAK"]),
    ("bad record length", "ufs2_8k_clusters", spoil_reclen, ["BAD_RECLEN", "UNREF"]),
    ("bad record length, old directories", "ufs1old_8k", spoil_reclen, ["BAD_RECLEN", "UNREF"]),
    ("wrong link count", "ufs1_4k_512", spoil_nlink, ["LINK_COUNT"]),
    ("cluster summary", "ufs2_8k_clusters", spoil_cluster_sum, ["CLUSTER_SUM"]),
    ("cluster map", "ufs2_8k_clusters", spoil_cluster_map, ["CLUSTER_MAP", "CLUSTER_SUM"]),
    ("cylinder total", "ufs1old_8k", spoil_rotation, ["ROTTAB"]),
    ("cylinder total, old header", "ufs1old_oldcg", spoil_rotation, ["ROTTAB"]),
    ("position count, old header", "ufs1old_oldcg", spoil_position, ["ROTTAB"]),
    ("block count", "ufs2_16k_2k", spoil_blocks, ["BLOCKS_COUNT"]),
    ("block count, 32-bit", "ufs1_8k_2k_clusters", spoil_blocks, ["BLOCKS_COUNT"]),
    ("entry type", "ufs2_8k_clusters", spoil_type, ["BAD_TYPE"]),
    ("inode map", "ufs2_8k_clusters", spoil_imap, ["DANGLING", "IMAP", "LEAK"]),
    ("summary area", "ufs2_8k_clusters", spoil_summary_area, ["CS_SUMMARY"]),
    ("initialised inodes", "ufs2_8k_clusters", spoil_initediblk, ["INITEDIBLK"]),
    ("pointer past the end", "ufs2_8k_clusters", spoil_pointer, ["BAD_BLOCK", "BLOCKS_COUNT", "LEAK"]),
    ("unknown flag", "ufs1_4k_512", spoil_flags, ["SB_FLAGS"]),
    ("filecore bytes", "ufs2_8k_clusters", spoil_filecore, ["FILECORE_BYTES"]),
    ("parent entry", "ufs2_8k_clusters", spoil_dotdot, ["DOT_ENTRIES", "LINK_COUNT"]),
    ("fragment rotor", "ufs1_stagger", spoil_rotor, ["CG_FIELD"]),
    ("stale 32-bit summary beside the 64-bit one", "ufs1_4k_512", stale_old_summary, []),
    ("32-bit summary of an old superblock", "ufs1old_8k", stale_old_summary, ["CSTOTAL"]),
    # A set: these faults among the others the damage brings.
    ("huge directory", "ufs2_8k_clusters", spoil_dir_size, {"DIR_SIZE", "UNREF"}),
    ("dup in a labelled disk", "ufs2_label", spoil_dup, ["DUP_BLOCK", "LEAK"]),
]


class Faults(unittest.TestCase):
    def test_each_spoiled_image_reports_its_faults(self):
        layouts = {n: (f, o) for n, f, o in LAYOUTS}
        with tempfile.TemporaryDirectory() as tmp:
            for name, layout, spoil, want in FAULTS:
                with self.subTest(case=name):
                    img = os.path.join(tmp, layout + ".img")
                    build(img, *layouts[layout])
                    im = Image(img)
                    self.assertEqual(im.c.f.items, [])
                    spoil(im)
                    im.save()
                    _, names, items = fault_names(img)
                    if isinstance(want, set):
                        self.assertLessEqual(want, set(names), items)
                    else:
                        self.assertEqual(names, sorted(want), items)

    def test_random_damage_is_reported_not_crashed_on(self):
        # Bytes of every kind of metadata overwritten at seeded places: the
        # checker reports faults and never fails itself.
        import random
        layouts = {n: (f, o) for n, f, o in LAYOUTS}
        rnd = random.Random(1954)
        with tempfile.TemporaryDirectory() as tmp:
            for layout in ("ufs2_8k_clusters", "ufs1_stagger", "ufs1old_oldcg"):
                img = os.path.join(tmp, layout + ".img")
                build(img, *layouts[layout])
                im = Image(img)
                s = im.s
                dirs = [im.c.inodes[i]["lmap"][0][0] * s.fsize for i in im.c.inodes if im.c.inodes[i]["type"] == "d"]
                regions = [(s.loc, s.sbsize), (im.cg(0), s.cgsize), (im.cg(s.ncg - 1), s.cgsize),
                           (im.c.fsoff + (s.iblkno) * s.fsize, 4 * s.dinsize)] + [(d, 512) for d in dirs[:3]]
                pristine = bytes(im.data)
                for trial in range(40):
                    with self.subTest(layout=layout, trial=trial):
                        data = bytearray(pristine)
                        base, length = rnd.choice(regions)
                        for _ in range(rnd.randint(1, 6)):
                            data[base + rnd.randrange(length)] = rnd.randrange(256)
                        with open(img, "wb") as fh:
                            fh.write(data)
                        c = ffscheck.check_image(img)
                        self.assertFalse(any(n == "UNREADABLE" for n, _ in c.f.items), c.f.items)

    def test_no_superblock(self):
        with tempfile.TemporaryDirectory() as tmp:
            img = os.path.join(tmp, "z.img")
            with open(img, "wb") as fh:
                fh.write(bytes(1 << 20))
            p = subprocess.run([sys.executable, os.path.join(os.path.dirname(HERE), "ffscheck.py"), img],
                               stdout=subprocess.PIPE)
            self.assertEqual(p.returncode, 2)
            self.assertTrue(p.stdout.startswith(b"NO_SUPERBLOCK"))

    def test_superblock_search_rules(self):
        # A UFS2 superblock must say where it lies; an old UFS1 one at
        # 65536 is passed over; sizes outside 1376..8192 are refused.
        cases = [
            ("ufs2 moved", "ufs2_8k_clusters", lambda b, s: struct.pack_into("<Q", b, s.loc + 1000, 8192), None),
            ("sbsize 1375", "ufs2_8k_clusters", lambda b, s: struct.pack_into("<i", b, s.loc + 104, 1375), None),
            ("sbsize 8193", "ufs1_4k_512", lambda b, s: struct.pack_into("<i", b, s.loc + 104, 8193), None),
            ("sbsize 1376", "ufs2_8k_clusters", lambda b, s: struct.pack_into("<i", b, s.loc + 104, 1376), 65536),
            ("old at 64k skipped", "ufs1old_8k", lambda b, s: b.__setitem__(slice(65536, 65536 + 8192),
                                                                             b[8192:16384]), 8192),
        ]
        layouts = {n: (f, o) for n, f, o in LAYOUTS}
        with tempfile.TemporaryDirectory() as tmp:
            for name, layout, edit, where in cases:
                with self.subTest(case=name):
                    img = os.path.join(tmp, "s.img")
                    build(img, *layouts[layout])
                    im = Image(img)
                    edit(im.data, im.s)
                    s = ffscheck.read_super(memoryview(bytes(im.data)), ffscheck.Faults())
                    self.assertEqual(None if s is None else s.loc, where)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--builder", required=True)
    ap.add_argument("--devsw", required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
