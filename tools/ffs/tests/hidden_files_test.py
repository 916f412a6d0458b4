#!/usr/bin/env python3
"""Journals, quota files, attribute backing files and snapshots in builder
images, and the checker's faults for each.

  hidden_files_test.py --builder MKFFSIMAGE [unittest args]

Expected values are worked out here from the format (sizes in sectors,
offsets of entries, superblock words), not taken from the checker.
"""

import argparse
import hashlib
import os
import struct
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fixtures  # noqa: E402
from fixtures import build, check, file_pos, flags_pos  # noqa: E402
import ffscheck  # noqa: E402
import manifest_tree  # noqa: E402
import quota_decode  # noqa: E402
import extattr_decode  # noqa: E402

NONE = (1 << 64) - 1
MIB = 1 << 20


def sb_journal(c):
    b = c.s.raw
    return b[864], b[865], struct.unpack_from("<I", b, 868)[0], list(struct.unpack_from("<4Q", b, 872))


def names(c):
    return sorted(set(n for n, _ in c.f.items))


class Journal(unittest.TestCase):
    def test_superblock_words_for_each_journal_option(self):
        # (name, format, options, version, location, flags, words or None)
        cases = [
            ("room only", "ufs2", ["--room", "1M"], 0, 0, 0, [0, 0, 0, 0]),
            ("request", "ufs2", ["--journal-request", "2M"], 0, 2, 1, [0, 2 * MIB, 0, 0]),
            ("removal", "ufs1", ["--journal-remove"], 0, 0, 2, [0, 0, 0, 0]),
            ("end of partition", "ufs2", ["--room", "1M", "--journal-end", "1M"], 1, 1, 0, "end"),
            ("in the file system", "ufs2", ["--ncg", "3", "--journal-file", "1M"], 1, 2, 0, "file"),
            ("in the file system, 32-bit", "ufs1", ["--ncg", "3", "--journal-file", "1M", "--journal-remove"],
             1, 2, 2, "file"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for name, fmt, opts, ver, loc, fl, words in cases:
                with self.subTest(case=name):
                    img = build(tmp, "j", fmt, ["--size", "4M"] + opts)
                    c = check(img)
                    self.assertEqual(c.f.items, [])
                    s = c.s
                    fsbytes = s.size * s.fsize
                    room = MIB if "--room" in opts else 0
                    self.assertEqual(os.path.getsize(img), fsbytes + room)
                    if words == "end":
                        words = [fsbytes // 512, MIB // 512, 512, 0]
                    elif words == "file":
                        ino = sb_journal(c)[3][3]
                        j = c.inodes[ino]
                        words = [j["db"][0] * s.fsize // 512, MIB // 512, 512, ino]
                        self.assertNotIn(ino, [f["ino"] for f in c.files.values()])
                    self.assertEqual(sb_journal(c), (ver, loc, fl, words))
                    tree = [[p, t, "*" if t == "d" else str(z), h] for p, t, z, h in c.tree]
                    self.assertEqual(tree, [["/", "d", "*", "-"], ["/etc", "d", "*", "-"],
                                            ["/etc/motd", "f", "3", hashlib.sha256(b"hi\n").hexdigest()]])

    def test_journal_file_is_one_run_after_its_indirect_blocks(self):
        # 4096-byte blocks of 64-bit pointers: 512 per indirect block, so
        # 3 MiB (768 blocks) needs the double indirect block and one child.
        with tempfile.TemporaryDirectory() as tmp:
            for fmt, opts, nind in (("ufs2", ["--size", "16M", "--bsize", "4096", "--fsize", "1024", "--ncg", "1",
                                              "--journal-file", "3M"], 3),
                                    ("ufs2", ["--size", "8M", "--ncg", "3", "--journal-file", "1M"], 1)):
                with self.subTest(opts=opts):
                    img = build(tmp, "j", fmt, opts)
                    c = check(img)
                    self.assertEqual(c.f.items, [])
                    s = c.s
                    ino = sb_journal(c)[3][3]
                    j = c.inodes[ino]
                    nblk = int(opts[opts.index("--journal-file") + 1][:-1]) * MIB // s.bsize
                    self.assertEqual((j["mode"], j["flags"], j["nlink"], j["size"]),
                                     (0x8000, 0x400000, 1, nblk * s.bsize))
                    first = j["db"][0]
                    self.assertEqual(j["runs"], [[first, nblk * s.frag]])
                    self.assertEqual(sorted(j["indirs"]), [first - (nind - i) * s.frag for i in range(nind)])
                    self.assertEqual(j["blocks"], (nblk + nind) * s.bsize // 512)
                    # Searched from the middle group.
                    self.assertEqual(first // s.fpg, s.ncg // 2)

    def test_bad_journal_requests_are_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            for opts in (["--journal-end", "1M"], ["--room", "512K", "--journal-end", "1M"],
                         ["--journal-file", "1000"], ["--journal-file", "1M", "--journal-end", "1M", "--room", "1M"],
                         ["--format", "ufs1-old", "--journal-request", "1M"], ["--journal-file", "64M"]):
                with self.subTest(opts=opts):
                    with self.assertRaises(Exception):
                        build(tmp, "bad", "ufs2", ["--size", "4M"] + opts)

    def test_room_in_a_labelled_disk(self):
        with tempfile.TemporaryDirectory() as tmp:
            img = build(tmp, "l", "ufs2", ["--size", "4M", "--label", "--room", "1M", "--journal-end", "1M"])
            c = check(img)
            self.assertEqual(c.f.items, [])
            self.assertEqual(len(c.fs), c.s.size * c.s.fsize + MIB)


class Quota(unittest.TestCase):
    def quota_files(self, c):
        b = c.s.raw
        return [struct.unpack_from("<Q", b, 912 + 8 * t)[0] for t in (0, 1)]

    def decode(self, c, ino):
        return quota_decode.decode_v2(c.content(c.inodes[ino]), c.s.bsize)

    def test_usage_limits_and_layout_of_both_files(self):
        with tempfile.TemporaryDirectory() as tmp:
            img = build(tmp, "q", "ufs2", ["--size", "4M", "--quota2", "both"], fixtures.QUOTA_MANIFEST)
            c = check(img)
            self.assertEqual(c.f.items, [])
            b = c.s.raw
            self.assertEqual(struct.unpack_from("<I", b, 1312)[0] & 0x200, 0x200)
            self.assertEqual((struct.unpack_from("<I", b, 904)[0], b[908]), (0xB746915E, 3))
            uq, gq = (self.decode(c, i) for i in self.quota_files(c))
            self.assertEqual((uq["type"], uq["hash_shift"], uq["hash_size"]), (0, 6, 64))
            self.assertEqual(gq["type"], 1)
            # Sectors: directories of 1 KiB fragments 2 each; 30000 bytes in
            # 8 KiB blocks: 3 blocks + 6 fragments = 60; "x" one fragment = 2.
            usage = {k: (v["blocks"]["usage"], v["files"]["usage"]) for k, v in uq["ids"].items()}
            self.assertEqual(usage, {"0": (4, 2), "1000": (62, 2), "1001": (2, 1), "4242": (0, 0)})
            gusage = {k: (v["blocks"]["usage"], v["files"]["usage"]) for k, v in gq["ids"].items()}
            self.assertEqual(gusage, {"0": (4, 2), "100": (64, 3)})
            u = uq["ids"]["1000"]
            self.assertEqual((u["blocks"]["hard"], u["blocks"]["soft"], u["blocks"]["expire"]),
                             (200, 50, 1700000000 + 604800))
            self.assertEqual((u["files"]["hard"], u["files"]["soft"], u["files"]["expire"]), (10, NONE, 0))
            self.assertEqual(uq["ids"]["4242"]["files"]["soft"], 3)
            self.assertEqual(uq["defaults"]["blocks"], {"hard": NONE, "soft": NONE, "usage": 0, "expire": 0,
                                                        "grace": 604800})
            self.assertEqual(gq["defaults"]["blocks"]["grace"], 3600)
            self.assertEqual(gq["ids"]["100"]["blocks"]["grace"], 3600)
            self.assertEqual(gq["ids"]["100"]["files"]["grace"], 604800)
            # Block 0's entries were pushed in order, so the first one taken
            # (id 0's) is the last entry of the block.
            first = 112 + 8 * 64
            self.assertEqual(uq["ids"]["0"]["offset"], first + 96 * ((8192 - first) // 96 - 1))
            self.assertEqual(uq["free_entries"], (8192 - first) // 96 - 4)
            # The quota files have no names and are not in the tree.
            self.assertEqual(sorted(p for p, _, _, _ in c.tree),
                             ["/", "/home", "/home/a", "/home/a/f", "/home/b"])

    def test_version_1_files_hold_the_same_usage(self):
        man = fixtures.QUOTA_MANIFEST + "quota1 /quota.user type=user\nquota1 /quota.group type=group\n"
        with tempfile.TemporaryDirectory() as tmp:
            img = build(tmp, "q1", "ufs1", ["--size", "4M"], man)
            c = check(img)
            self.assertEqual(c.f.items, [])
            want = [l.rsplit(" ", 3)[0] for l in manifest_tree.expected_tree(os.path.join(tmp, "q1.manifest"))]
            self.assertEqual([p for p, _, _, _ in c.tree], want)
            u = c.content(c.inodes[c.files["/quota.user"]["ino"]])
            self.assertEqual(len(u), 32 * 4243)
            self.assertEqual(struct.unpack_from("<8I", u, 32 * 1000),
                             (201, 51, 62, 11, 0, 2, 1700000000 + 604800, 0))
            q = quota_decode.decode_v1(u)
            self.assertEqual({k: (v["blocks"]["usage"], v["files"]["usage"]) for k, v in q["ids"].items()},
                             {"0": (4, 2), "1000": (62, 2), "1001": (2, 1), "4242": (0, 0)})
            self.assertEqual(q["ids"]["4242"]["files"]["soft"], 3)
            g = c.content(c.inodes[c.files["/quota.group"]["ino"]])
            self.assertEqual(struct.unpack_from("<8I", g, 0), (0, 0, 4, 0, 0, 2, 3600, 0))
            self.assertEqual(struct.unpack_from("<8I", g, 32 * 100), (0, 0, 64, 0, 0, 3, 0, 0))

    def test_file_grows_by_a_block_when_block_0_is_full(self):
        lines = "".join("quota user id=%d fhard=5\n" % (10 + i) for i in range(90))
        with tempfile.TemporaryDirectory() as tmp:
            img = build(tmp, "q", "ufs2", ["--size", "4M", "--quota2", "user", "--quota2-hash-shift", "0"],
                        "dir /etc\n" + lines)
            c = check(img)
            self.assertEqual(c.f.items, [])
            ino = self.quota_files(c)[0]
            self.assertEqual(c.inodes[ino]["size"], 2 * 8192)
            q = self.decode(c, ino)
            self.assertEqual(q["chain_lengths"], [91])
            self.assertEqual(q["free_entries"], (8192 - 120) // 96 + 8192 // 96 - 91)

    def test_journal_blocks_are_charged_but_not_its_inode(self):
        with tempfile.TemporaryDirectory() as tmp:
            img = build(tmp, "qj", "ufs2", ["--size", "4M", "--quota2", "user", "--journal-file", "1M"],
                        fixtures.QUOTA_MANIFEST)
            c = check(img)
            self.assertEqual(c.f.items, [])
            q = self.decode(c, self.quota_files(c)[0])
            # 128 data blocks and one indirect block of 16 sectors each.
            self.assertEqual((q["ids"]["0"]["blocks"]["usage"], q["ids"]["0"]["files"]["usage"]),
                             (4 + 129 * 16, 2))


class Attributes(unittest.TestCase):
    def test_backing_files_hold_header_and_values(self):
        with tempfile.TemporaryDirectory() as tmp:
            img = build(tmp, "a", "ufs1", ["--size", "4M"], fixtures.ATTR_MANIFEST)
            c = check(img)
            self.assertEqual(c.f.items, [])
            want = [l.rsplit(" ", 3)[0] for l in manifest_tree.expected_tree(os.path.join(tmp, "a.manifest"))]
            self.assertEqual([p for p, _, _, _ in c.tree], want)
            self.assertIn("/.attribute/user/color", want)
            color = c.inodes[c.files["/.attribute/user/color"]["ino"]]
            self.assertEqual(color["mode"], 0x8000 | 0o600)
            got = extattr_decode.decode(c.content(color))
            f = c.inodes[c.files["/home/a/f"]["ino"]]
            self.assertEqual((got["magic"], got["version"], got["slot_size"]), (0x00B5D5EC, 3, 64))
            self.assertEqual(got["inodes"], {str(f["ino"]): {"flags": 1, "length": 4, "generation": f["gen"] & 0xFFFFFFFF,
                                                             "value": b"blue".hex()}})
            self.assertEqual(color["size"], 12 + (f["ino"] + 1) * (12 + 64))
            acl = extattr_decode.decode(c.content(c.inodes[c.files["/.attribute/system/acl"]["ino"]]))
            self.assertEqual(acl["slot_size"], 1024)
            self.assertEqual(acl["inodes"], {"2": {"flags": 1, "length": 2, "generation": 7, "value": "00ff"}})

    def test_an_empty_backing_file_is_its_header(self):
        with tempfile.TemporaryDirectory() as tmp:
            img = build(tmp, "a", "ufs1", ["--size", "4M"], "attribute user.empty slot=16\n")
            c = check(img)
            d = c.inodes[c.files["/.attribute/user/empty"]["ino"]]
            self.assertEqual(c.content(d), struct.pack("<III", 0x00B5D5EC, 3, 16))

    def test_unwritten_slots_stay_holes(self):
        # A value for a high inode number only: the blocks between the
        # header and its slot hold nothing and take no space.
        lines = "".join("file /f%d data=x\n" % i for i in range(300))
        with tempfile.TemporaryDirectory() as tmp:
            img = build(tmp, "a", "ufs1", ["--size", "8M"],
                        lines + "attribute user.big slot=1024\nattrval /f299 attr=user.big data=v\n")
            c = check(img)
            self.assertEqual(c.f.items, [])
            d = c.inodes[c.files["/.attribute/user/big"]["ino"]]
            held = sorted(d["lmap"])
            self.assertEqual(held, [0, (d["size"] - 1) // c.s.bsize])

    def test_bad_attribute_entries_are_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            for text in ("attribute color\n", "attribute other.color\n",
                         "attribute user.c slot=8\nfile /f\nattrval /f attr=user.c data=123456789\n",
                         "file /f\nattrval /f attr=user.none data=x\n",
                         "attribute user.c\nattribute user.c\n",
                         "attribute user.c\nattrval /.attribute/user/c attr=user.c data=x\n"):
                with self.subTest(text=text):
                    with self.assertRaises(Exception):
                        build(tmp, "bad", "ufs1", ["--size", "4M"], text)


class Readers(unittest.TestCase):
    def test_independent_readers_agree_with_hidden_files_present(self):
        import contextlib
        import io
        import readers_check
        with tempfile.TemporaryDirectory() as tmp:
            for fmt in ("ufs1", "ufs2"):
                with self.subTest(fmt=fmt):
                    img = build(tmp, "r", fmt, ["--size", "8M", "--journal-file", "1M", "--quota2", "both"],
                                fixtures.QUOTA_MANIFEST + fixtures.ATTR_MANIFEST.replace("file /home/a/f uid=1000 "
                                                                                         "pattern=3000\n", ""))
                    out = io.StringIO()
                    with contextlib.redirect_stdout(out):
                        rc = readers_check.main([img])
                    self.assertEqual(rc, 0, out.getvalue())


# -- faults: (name, image kind, spoiler, expected fault names or a subset)
def journal_ino(c):
    return sb_journal(c)[3][3]


def set_word(fmt, pos_fn):
    def spoil(data, c, info):
        pos, value = pos_fn(data, c, info)
        struct.pack_into(fmt, data, pos, value)
    return spoil


def sb(c, off):
    return c.fsoff + c.s.loc + off


def quota_entry(c, uid):
    ino = struct.unpack_from("<Q", c.s.raw, 912)[0]
    q = quota_decode.decode_v2(c.content(c.inodes[ino]), c.s.bsize)
    return ino, q["ids"][str(uid)]["offset"]


def spoil_swap_journal_blocks(data, c, info):
    j = c.inodes[journal_ino(c)]
    ind = c.fsoff + j["ib"][0] * c.s.fsize
    a, b = struct.unpack_from("<QQ", data, ind)
    struct.pack_into("<QQ", data, ind, b, a)


def spoil_quota_loop(data, c, info):
    ino, e = quota_entry(c, 1000)
    struct.pack_into("<Q", data, file_pos(c, ino, e + 80), e)


def spoil_quota_uid(data, c, info):
    ino, e = quota_entry(c, 1001)
    struct.pack_into("<I", data, file_pos(c, ino, e + 88), 1002)


def spoil_quota_usage(data, c, info):
    ino, e = quota_entry(c, 1000)
    pos = file_pos(c, ino, e + 16)
    struct.pack_into("<Q", data, pos, struct.unpack_from("<Q", data, pos)[0] + 1)


def quota_file_word(off, value):
    def spoil(data, c, info):
        ino = struct.unpack_from("<Q", c.s.raw, 912)[0]
        struct.pack_into("<Q" if off else "<I", data, file_pos(c, ino, off), value)
    return spoil


def snap_list_word(i, value):
    def spoil(data, c, info):
        struct.pack_into("<q", data, file_pos(c, info["ino"], info["list_at"] + 8 * i), value)
    return spoil


def spoil_snap_indirect_marker(data, c, info):
    struct.pack_into("<Q", data, fixtures.dinode_pos(c, info["ino"]) + 208, 1)


def spoil_stray_flag(data, c, info):
    pos = flags_pos(c, c.files["/etc/motd"]["ino"])
    struct.pack_into("<I", data, pos, 0x400000)


IMAGES = {
    "journal_file": ("ufs2", ["--size", "4M", "--journal-file", "1M"], None),
    "journal_end": ("ufs2", ["--size", "4M", "--room", "1M", "--journal-end", "1M"], None),
    "journal_request": ("ufs2", ["--size", "4M", "--journal-request", "1M"], None),
    "quota": ("ufs2", ["--size", "4M", "--quota2", "user"], fixtures.QUOTA_MANIFEST),
}

FAULTS = [
    ("journal flag cleared", "journal_file",
     set_word("<I", lambda d, c, i: (flags_pos(c, journal_ino(c)), 0)), ["JOURNAL_FILE"]),
    ("journal blocks out of order", "journal_file", spoil_swap_journal_blocks, ["JOURNAL_FILE"]),
    ("journal start moved", "journal_file",
     set_word("<Q", lambda d, c, i: (sb(c, 872), sb_journal(c)[3][0] + 16)), ["JOURNAL_PLACE"]),
    ("journal inode not in use", "journal_file",
     set_word("<Q", lambda d, c, i: (sb(c, 896), 1000)), ["JOURNAL_FILE", "JOURNAL_STRAY", "UNREF"]),
    ("journal past the partition", "journal_end",
     set_word("<Q", lambda d, c, i: (sb(c, 880), sb_journal(c)[3][1] + 1)), ["JOURNAL_PLACE"]),
    ("journal inside the file system", "journal_end",
     set_word("<Q", lambda d, c, i: (sb(c, 872), sb_journal(c)[3][0] - 1)), ["JOURNAL_PLACE"]),
    ("journal location unknown", "journal_end",
     set_word("<B", lambda d, c, i: (sb(c, 865), 3)), ["JOURNAL_FIELD"]),
    ("request without a size", "journal_request",
     set_word("<Q", lambda d, c, i: (sb(c, 880), 0)), ["JOURNAL_FIELD"]),
    ("unknown journal flag", "journal_request",
     set_word("<I", lambda d, c, i: (sb(c, 868), 5)), ["JOURNAL_FIELD"]),
    ("journal flag on a named file", "journal_request", spoil_stray_flag, ["JOURNAL_STRAY"]),
    ("quota usage off by one", "quota", spoil_quota_usage, ["QUOTA_USAGE"]),
    ("quota chain loop", "quota", spoil_quota_loop, ["QUOTA_LIST"]),
    ("quota id on the wrong chain", "quota", spoil_quota_uid, ["QUOTA_LIST", "QUOTA_USAGE"]),
    ("quota free list cut", "quota", quota_file_word(104, 0), ["QUOTA_LIST"]),
    ("quota chain to a bad offset", "quota", quota_file_word(112 + 8 * (1000 & 63), 100), ["QUOTA_LIST",
                                                                                             "QUOTA_USAGE"]),
    ("quota header magic", "quota", quota_file_word(0, 0x12345678), ["QUOTA_HEADER"]),
    ("quota superblock magic", "quota",
     set_word("<I", lambda d, c, i: (sb(c, 904), 0)), ["QUOTA_FIELD", "UNREF"]),
    ("quota file not named", "quota",
     set_word("<Q", lambda d, c, i: (sb(c, 912), 0)), ["QUOTA_FILE", "UNREF"]),
    ("snapshot not listed", "snapshot",
     set_word("<I", lambda d, c, i: (sb(c, 1116), 0)), ["SNAP_UNLISTED"]),
    ("snapshot listed twice", "snapshot",
     set_word("<I", lambda d, c, i: (sb(c, 1120), i["ino"])), ["SB_SNAPINUM"]),
    ("snapshot block list empty", "snapshot", snap_list_word(0, 0), ["SNAP_LIST"]),
    ("snapshot block list names a hole", "snapshot", snap_list_word(1, 3), ["SNAP_LIST"]),
    ("snapshot block list too long", "snapshot", snap_list_word(0, 1 << 40), ["SNAP_LIST"]),
    ("marker as an indirect block", "snapshot", spoil_snap_indirect_marker, {"SNAP_MARKER"}),
]


class Faults(unittest.TestCase):
    def test_each_spoiled_image_reports_its_faults(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name, kind, spoil, want in FAULTS:
                with self.subTest(case=name):
                    if kind == "snapshot":
                        img, info = fixtures.snapshot_image(tmp)
                    else:
                        fmt, opts, man = IMAGES[kind]
                        img = build(tmp, kind, fmt, opts, *([man] if man else []))
                        info = None
                    c = check(img)
                    self.assertEqual(c.f.items, [])
                    with open(img, "rb") as fh:
                        data = bytearray(fh.read())
                    spoil(data, c, info)
                    with open(img, "wb") as fh:
                        fh.write(data)
                    got = check(img)
                    if isinstance(want, set):
                        self.assertLessEqual(want, set(names(got)), got.f.items)
                    else:
                        self.assertEqual(names(got), sorted(want), got.f.items)

    def test_snapshot_fixture_checks_clean_with_its_markers(self):
        with tempfile.TemporaryDirectory() as tmp:
            img, info = fixtures.snapshot_image(tmp)
            c = check(img)
            self.assertEqual(c.f.items, [])
            d = c.inodes[info["ino"]]
            self.assertEqual(d["markers"], info["markers"])
            # The snapshot's own blocks count as allocated: its copy and the
            # block-list block with their indirect block.
            self.assertEqual(d["blocks"], 3 * c.s.bsize // 512)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--builder", required=True)
    args, rest = ap.parse_known_args()
    fixtures.BUILDER = args.builder
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
