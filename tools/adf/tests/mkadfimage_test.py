#!/usr/bin/env python3
"""mkadfimage.py's images as unadf reads them: every variant's tree and
file contents, a file long enough for two extension blocks, the floppy
geometry (root 880) and a volume whose bitmap needs extension blocks.
unadf missing is a failure, never a skip."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILDER = os.path.join(HERE, "..", "mkadfimage.py")
sys.path.insert(0, os.path.join(HERE, "..", "..", "ffs", "tests"))
import manifest_tree as mt  # noqa: E402

MANIFEST = """\
dir c
dir c/dir
dir s
file s/startup-sequence data="echo hi\\n"
file big pattern=80000 pseed=3
file small data=hello mode=0600 uid=5 gid=7
file empty
link hl target=big
symlink sl target="Work:c/dir"
"""
FILES = {"s/startup-sequence": b"echo hi\n", "big": mt.pattern_words(3, 0, 10000)[:80000],
         "small": b"hello", "empty": b""}
DIRS = ["c", "c/dir", "s"]


def word(img, bsize, block, w):
    with open(img, "rb") as fh:
        fh.seek(block * bsize + 4 * w)
        return int.from_bytes(fh.read(4), "big")


class Images(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("unadf") is None:
            raise RuntimeError("unadf is not installed")
        cls.tmp = tempfile.mkdtemp(prefix="adf-")
        cls.manifest = os.path.join(cls.tmp, "tree.manifest")
        with open(cls.manifest, "w") as fh:
            fh.write(MANIFEST)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def build(self, name, *opts):
        img = os.path.join(self.tmp, name)
        subprocess.run([sys.executable, BUILDER, "-o", img, *opts, self.manifest], check=True)
        return img

    def extract(self, img):
        out = img + ".d"
        os.makedirs(out)
        subprocess.run(["unadf", img, "-d", out], check=True, capture_output=True)
        return out

    def test_every_variant_reads_back(self):
        for opts, label in (((), "OFS"), (("--ffs",), "FFS"), (("--intl",), "OFS INTL"),
                            (("--ffs", "--intl"), "FFS INTL")):
            with self.subTest(label=label):
                img = self.build("v%d.adf" % len(label) + label.replace(" ", ""), *opts)
                listing = subprocess.run(["unadf", "-l", "-r", img], check=True, capture_output=True,
                                         text=True).stdout
                self.assertIn(" %s ." % label, listing)
                out = self.extract(img)
                for d in DIRS:
                    self.assertTrue(os.path.isdir(os.path.join(out, d)), d)
                for path, data in FILES.items():
                    with open(os.path.join(out, path), "rb") as fh:
                        self.assertEqual(fh.read(), data, path)

    def test_floppy_geometry_and_extension_blocks(self):
        img = self.build("floppy.adf")
        self.assertEqual(os.path.getsize(img), 1760 * 512)
        self.assertEqual(word(img, 512, 0, 0), 0x444F5300)
        self.assertEqual(word(img, 512, 880, 127), 1)  # the root's secondary type
        # 80000 bytes in 488-byte blocks: 164 data blocks, the header's 72 and two extensions.
        slot = None
        for w in range(6, 6 + 72):
            b = word(img, 512, 880, w)
            while b:
                name_len = word(img, 512, b, 128 - 20) >> 24
                if name_len == 3 and word(img, 512, b, 127) == 0xFFFFFFFD and word(img, 512, b, 128 - 47) == 80000:
                    slot = b
                b = word(img, 512, b, 128 - 4)
        self.assertIsNotNone(slot)
        ext1 = word(img, 512, slot, 126)
        ext2 = word(img, 512, ext1, 126)
        self.assertEqual((word(img, 512, slot, 2), word(img, 512, ext1, 2), word(img, 512, ext2, 2)), (72, 72, 20))
        self.assertEqual(word(img, 512, ext2, 126), 0)

    def test_bitmap_extension_blocks(self):
        # 25 bitmap blocks cover 25 * 127 * 32 = 101600 blocks; more need an extension.
        img = self.build("large.hdf", "--blocks", "120000", "--ffs")
        root = (120000 - 1 + 2) // 2
        self.assertNotEqual(word(img, 512, root, 128 - 24), 0)
        listing = subprocess.run(["unadf", "-l", "-r", img], check=True, capture_output=True, text=True).stdout
        # Bitmap blocks unadf could not reach would count their 18400 blocks as used.
        filled = float(re.search(r"Filled at ([0-9.]+)%", listing).group(1))
        self.assertLess(filled, 1.0)
        out = self.extract(img)
        with open(os.path.join(out, "big"), "rb") as fh:
            self.assertEqual(fh.read(), FILES["big"])


if __name__ == "__main__":
    unittest.main()
