#!/usr/bin/env python3
"""The ext2 image builder and the readers' check, on the built images.

  ext2_tools_test.py --images DIR [unittest options]

Each built image passes the check against its own listing; the check
fails on a shared block, on changed file bytes and when a tool is
missing; it finds the file system inside a labelled disk; the builder
makes the same bytes twice.
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))
import ext2_readers_check  # noqa: E402

IMAGES = None
SBIN = os.environ.get("PATH", "") + ":/sbin:/usr/sbin"


def check(img, tree=None, env=None):
    cmd = [sys.executable, os.path.join(os.path.dirname(HERE), "ext2_readers_check.py"), img]
    if tree:
        cmd += ["--expect-tree", tree]
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    return p.returncode, p.stdout.decode(errors="replace")


def debugfs(img, request, write=False):
    p = subprocess.run(["debugfs"] + (["-w"] if write else []) + ["-R", request, img], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, env=dict(os.environ, PATH=SBIN))
    return p.stdout.decode()


class Ext2Tools(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ext2-tools-")
        self.names = sorted(os.path.basename(p)[:-4] for p in glob.glob(os.path.join(IMAGES, "*.img")))
        self.assertIn("rev0-1k", self.names)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def copy(self, name):
        dst = tempfile.mktemp(prefix=name + "-", suffix=".img", dir=self.tmp)
        shutil.copyfile(os.path.join(IMAGES, name + ".img"), dst)
        return dst

    def test_built_images_pass_against_their_listing(self):
        for name in self.names:
            tree = os.path.join(IMAGES, name + ".tree")
            if not os.path.exists(tree):
                continue
            rc, out = check(os.path.join(IMAGES, name + ".img"), tree)
            self.assertEqual(rc, 0, "%s:\n%s" % (name, out))
            self.assertIn("OK fls", out)

    def test_faults_fail(self):
        tree = os.path.join(IMAGES, "rev1-2k.tree")
        shared = self.copy("rev1-2k")
        debugfs(shared, "sif /bin/big block[2] 1", write=True)
        changed = self.copy("rev1-2k")
        block = int(debugfs(changed, "bmap /etc/motd 0").split()[-1])
        with open(changed, "r+b") as fh:
            fh.seek(block * 2048)
            fh.write(b"w")
        cases = [(shared, None, "MISMATCH e2fsck"), (changed, tree, "MISMATCH tree: /etc/motd hash"),
                 (self.copy("rev1-2k"), None, "MISMATCH fls: not installed")]
        for img, expect, text in cases:
            env = dict(os.environ, PATH=self.tmp) if "installed" in text else None
            if env is not None:
                # Every tool but sleuthkit's on the path.
                for tool in ("e2fsck", "debugfs"):
                    os.symlink(shutil.which(tool, path=SBIN), os.path.join(self.tmp, tool))
            rc, out = check(img, expect, env)
            self.assertEqual(rc, 1, out)
            self.assertIn(text, out)

    def test_file_system_found_in_a_labelled_disk(self):
        fs = os.path.join(IMAGES, "tiny2.img")
        disk = os.path.join(self.tmp, "disk.img")
        sectors = os.path.getsize(fs) // 512
        subprocess.run([sys.executable, os.path.join(TOOLS, "mkdiskimage.py"), disk, "--sectors",
                        str(sectors + 100), "--mbr", "0xa9:63:%d" % (sectors + 37), "--label", "--part",
                        "a:63:%d:ext2fs" % sectors], check=True)
        with open(fs, "rb") as src, open(disk, "r+b") as dst:
            data = src.read()
            dst.seek(63 * 512 + 1024)
            dst.write(data[1024:])
        self.assertEqual(ext2_readers_check.find_fs(disk), 63 * 512)
        rc, out = check(disk, os.path.join(IMAGES, "tiny2.tree"))
        self.assertEqual(rc, 0, out)

    def test_builder_is_reproducible(self):
        manifest = os.path.join(TOOLS, "..", "fs", "ext2fs", "tests", "ext2_tree.manifest")
        devsw = os.path.join(TOOLS, "..", "kern", "subr_devsw.cpp")
        outs = []
        for i in range(2):
            out = os.path.join(self.tmp, "again%d.img" % i)
            subprocess.run([sys.executable, os.path.join(os.path.dirname(HERE), "mkext2image.py"), "-o", out,
                            "--size", "4M", "--devsw", devsw, manifest, "--", "-t", "ext2", "-b", "1024"],
                           check=True)
            with open(out, "rb") as fh:
                outs.append(fh.read())
        self.assertTrue(outs[0] == outs[1], "two builds differ")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--images", required=True)
    a, rest = ap.parse_known_args()
    IMAGES = a.images
    unittest.main(argv=[sys.argv[0]] + rest)
