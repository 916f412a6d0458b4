#!/usr/bin/env python3
"""The power-cut verdict of ext2 images (ext2_verdict.py) on images made on
the host: a small volume spoiled with debugfs in ways a cut may and may not
leave, and cuts made by hand: a file written by debugfs, of whose changed
blocks only some reach the image."""
import itertools
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ext2_verdict as ev  # noqa: E402
from ext2_scratch import MKE2FS  # noqa: E402


def sh(*args):
    args = [shutil.which(args[0], path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin") or args[0]] + list(args[1:])
    p = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if p.returncode != 0:
        raise AssertionError(f"{args[0]} ended with status {p.returncode}: {p.stdout[-400:]}")
    return p.stdout


def spoil(img, *cmds):
    for c in cmds:
        out = sh("debugfs", "-w", "-R", c, img)
        if re.search(r"^\S+: .*(not found|Invalid|error|Usage)", out, re.M | re.I):
            raise AssertionError(f"debugfs {c!r}: {out}")


class Fixture:
    """A 3 MiB volume: /a with files f1, f2 (9000 bytes each, f2 reaching the
    indirect block), f3 (3000) and a directory e holding z, and /c empty."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="ext2-table-")
        src = os.path.join(self.dir, "src")
        os.makedirs(os.path.join(src, "a", "e"))
        os.makedirs(os.path.join(src, "c"))
        for name, n in (("a/f1", 9000), ("a/f2", 14000), ("a/f3", 3000), ("a/e/z", 500)):
            with open(os.path.join(src, name), "wb") as fh:
                fh.write(bytes((i * 7 + n) & 0xFF for i in range(n)))
        self.img = os.path.join(self.dir, "base.img")
        sh(*MKE2FS, "-d", src, self.img, "3M")
        self.payload = os.path.join(src, "a", "f1")

    def copy(self, name):
        out = os.path.join(self.dir, name)
        shutil.copyfile(self.img, out)
        return out

    def ino(self, path):
        return int(re.search(r"Inode: (\d+)", sh("debugfs", "-R", f"stat {path}", self.img)).group(1))

    def first_block(self, path):
        return int(re.search(r"\d+", sh("debugfs", "-R", f"blocks {path}", self.img).splitlines()[-1]).group())


FIX = None


def setUpModule():
    global FIX
    FIX = Fixture()


def tearDownModule():
    shutil.rmtree(FIX.dir)


class Ext2CutTable(unittest.TestCase):
    def verdict(self, *cmds):
        img = FIX.copy("case.img")
        spoil(img, *cmds)
        return img, ev.check(img)

    def test_built_image_is_clean(self):
        v = ev.check(FIX.img)
        self.assertEqual((v.status, v.findings, v.faults), (0, [], []))
        self.assertEqual(ev.state(FIX.img), "clean")
        img, _ = self.verdict("ssv state 3")
        self.assertEqual(ev.state(img), "clean with errors")

    def test_states_a_cut_may_leave(self):
        f1 = FIX.first_block("/a/f1")
        cases = [
            ("a file's block free in the bitmap", [f"freeb {f1}"], {"bitmap", "count"}),
            ("a free block marked in use", ["setb 900"], {"bitmap", "count"}),
            ("a file's inode free in the bitmap", ["freei /a/f1"], {"bitmap", "count"}),
            ("a free inode marked in use", ["seti <150>"], {"bitmap", "count"}),
            ("a link count above the entries", ["sif /a/f1 links_count 3"], {"links"}),
            ("an inode no entry names", ["unlink /a/f3"], {"unattached"}),
            ("an unnamed inode whose count reached 0", ["unlink /a/f3", f"sif <{FIX.ino('/a/f3')}> links_count 0"],
             {"unattached", "bitmap"}),
            ("a moved directory's '..'", ["link /a/e /c/e", "unlink /a/e"], {"moved"}),
            ("a moved directory in both parents", ["link /a/e /c/e", "sif /a/e links_count 3"], {"moved"}),
            ("a group's directory count", ["set_bg 0 used_dirs_count 9"], {"count"}),
            ("a block count above the blocks held", ["sif /a/f1 blocks 40"], {"blocks"}),
            ("a new directory not yet entered", ["mkdir /c/n", "unlink /c/n"], {"unattached", "links"}),
            ("... with the template's size", ["mkdir /c/n", "sif /c/n size 24", "unlink /c/n"],
             {"unattached", "links", "size"}),
        ]
        for name, cmds, want in cases:
            with self.subTest(name):
                _, v = self.verdict(*cmds)
                self.assertEqual(v.faults, [])
                self.assertEqual(set(v.classes()), want)
                self.assertEqual(v.status, 4)

    def test_states_a_cut_must_not_leave(self):
        f1 = FIX.first_block("/a/f1")
        cases = [
            ("a block claimed by two files", [f"sif /a/f2 block[0] {f1}"], "shared blocks"),
            ("a block pointer past the volume", ["sif /a/f2 block[1] 99999"], "out-of-range blocks"),
            ("an indirect pointer past the volume", ["sif /a/f2 block[IND] 5000"], "out-of-range blocks"),
            ("an entry naming a free inode", ["clri /a/f3"], "bad entry"),
            ("a record length past its block", ["zap_block -f /a -o 4 -l 2 -p 0x05 0"], "bad entry"),
            ("a link count below the entries", ["link /a/f1 /c/f1"], "link count below"),
            ("a block count below the blocks held", ["sif /a/f1 blocks 2"], "block count below"),
            ("a size below the blocks", ["sif /a/f1 size 100"], "size of a named inode"),
            ("a named directory's size", ["sif /a/e size 24"], "size of a named inode"),
        ]
        for name, cmds, want in cases:
            with self.subTest(name):
                _, v = self.verdict(*cmds)
                self.assertTrue(any(f.startswith(want) for f in v.faults), (want, v.faults))

    def test_unknown_message_fails(self):
        v = ev.Verdict(4, ev.classify("Pass 1: Checking inodes, blocks, and sizes\nSomething new.  Fix? no\n"))
        self.assertEqual([f for f in v.faults if f.startswith("unknown")], ["unknown: Something new.  Fix? no"])
        self.assertEqual(ev.Verdict(8, []).faults, ["e2fsck -fn ended with status 8"])
        self.assertTrue(ev.Verdict(4, []).faults)

    def test_a_synced_files_block_free_on_disk_is_named(self):
        f2 = FIX.first_block("/a/f2")
        img, v = self.verdict(f"freeb {f2}", "freei /a/f3", "setb 901")
        self.assertEqual(ev.free_on_disk(img, v), {"/a/f2": f"block {f2}", "/a/f3": "inode"})
        self.assertEqual(ev.names(img, [FIX.ino("/a"), FIX.ino("/a/f3")]),
                         {FIX.ino("/a"): ["/a"], FIX.ino("/a/f3"): ["/a/f3"]})

    def test_repair_and_dump(self):
        img, v = self.verdict("unlink /a/f3", "sif /a/f1 links_count 2", "freeb 40")
        fixed = os.path.join(FIX.dir, "fixed.img")
        self.assertEqual(ev.repair(img, fixed), [])
        have = ev.tree(fixed, FIX.dir)
        self.assertEqual(have["/a/f1"][:2], ("f", 9000))
        lost = [p for p in have if p.startswith("/lost+found/#")]
        self.assertEqual([have[p][:2] for p in lost], [("f", 3000)])
        listed = [f"{p} {t} {z if z is not None else 1024} {h or '-'}" for p, (t, z, h) in have.items()]
        self.assertEqual(ev.listing_faults(listed, have), [])
        wrong = [l.replace(have["/a/f1"][2], "0" * 64) for l in listed if not l.startswith("/a/f2 ")]
        self.assertEqual(ev.listing_faults(wrong, have),
                         [f"/a/f1: the kernel lists f 9000 {'0' * 16}, the image holds f 9000 {have['/a/f1'][2][:16]}",
                          "/a/f2 is in the image but not in the kernel's listing"])


def block_roles(img):
    """{block: role} of the volume's metadata: summary, bitmap, inodes."""
    text = sh("dumpe2fs", img)
    roles = {}
    for lo, hi in re.findall(r"(?:superblock|Group descriptors) at (\d+)(?:-(\d+))?", text):
        roles.update({b: "summary" for b in range(int(lo), int(hi or lo) + 1)})
    for lo in re.findall(r"(?:Block|Inode) bitmap at (\d+)", text):
        roles[int(lo)] = "bitmap"
    for lo, hi in re.findall(r"Inode table at (\d+)-(\d+)", text):
        roles.update({b: "inodes" for b in range(int(lo), int(hi) + 1)})
    return roles


class Ext2HandCut(unittest.TestCase):
    """debugfs writes a new file into /a; every subset of the changed blocks'
    roles (summary, bitmaps, inode table, the directory block, the data)
    reaches the pre-image.  The table must hold exactly when the entry does
    not reach the image before its inode."""

    def test_every_subset_of_a_files_writes(self):
        post = FIX.copy("post.img")
        spoil(post, f"write {FIX.payload} /a/new")
        roles = block_roles(FIX.img)
        dirblocks = {int(b) for b in re.findall(r"\d+", sh("debugfs", "-R", "blocks /a", post))}
        with open(FIX.img, "rb") as fh:
            pre_bytes = fh.read()
        with open(post, "rb") as fh:
            post_bytes = fh.read()
        changed = {}
        for b in range(len(pre_bytes) // 1024):
            if pre_bytes[b * 1024:(b + 1) * 1024] != post_bytes[b * 1024:(b + 1) * 1024]:
                role = roles.get(b) or ("directory" if b in dirblocks else "data")
                changed.setdefault(role, []).append(b)
        self.assertEqual(set(changed), {"summary", "bitmap", "inodes", "directory", "data"})
        seen_free = False
        for n in range(len(changed) + 1):
            for subset in itertools.combinations(sorted(changed), n):
                with self.subTest(subset=subset):
                    img = os.path.join(FIX.dir, "cut.img")
                    data = bytearray(pre_bytes)
                    for role in subset:
                        for b in changed[role]:
                            data[b * 1024:(b + 1) * 1024] = post_bytes[b * 1024:(b + 1) * 1024]
                    with open(img, "wb") as fh:
                        fh.write(data)
                    v = ev.check(img)
                    entry_first = "directory" in subset and "inodes" not in subset
                    self.assertEqual(bool(v.faults), entry_first, v.faults)
                    if "inodes" in subset and "directory" in subset and "bitmap" not in subset:
                        self.assertIn("/a/new", ev.free_on_disk(img, v))
                        seen_free = True
                    if not v.faults:
                        self.assertEqual(ev.repair(img, img + ".fixed"), [])
        self.assertTrue(seen_free)


if __name__ == "__main__":
    unittest.main()
