#!/usr/bin/env python3
"""Whiteouts and opaque directories in builder images, as the checker and
sleuthkit see them.

  whiteout_test.py --builder MKFFSIMAGE [unittest args]

The builder's "whiteout" entries and flags=0x8 (UF_OPAQUE) directories
must reach the disk so that ffscheck.py --tree lists each whiteout as
"PATH w 0 -" and each opaque directory with "opaque", fls -r -p lists
each whiteout as "w/-" with inode 1, and readers_check.py agrees.
"""

import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import ffscheck  # noqa: E402

ARGS = None

MANIFEST = """\
dir /upper mode=0755 flags=0x8
file /upper/kept data="kept\\n"
whiteout /upper/gone
whiteout /gone-at-root
dir /plain/deeper
whiteout /plain/deeper/x
whiteout "/plain/a name with blanks"
"""

# (path, type, hash column) for every non-file path of MANIFEST.
EXPECT = [
    ("/", "d", "-"),
    ("/gone-at-root", "w", "-"),
    ("/plain", "d", "-"),
    ("/plain/a name with blanks", "w", "-"),
    ("/plain/deeper", "d", "-"),
    ("/plain/deeper/x", "w", "-"),
    ("/upper", "d", "opaque"),
    ("/upper/gone", "w", "-"),
]
WHITEOUTS = sorted(p for p, t, _ in EXPECT if t == "w")


class Whiteouts(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="ffs-wh-")
        self.manifest = os.path.join(self.tmp.name, "wh.manifest")
        with open(self.manifest, "w") as f:
            f.write(MANIFEST)

    def tearDown(self):
        self.tmp.cleanup()

    def build(self, fmt, manifest=None):
        out = os.path.join(self.tmp.name, fmt + ".img")
        p = subprocess.run([ARGS.builder, "-o", out, "--format", fmt, "--ncg", "2", manifest or self.manifest],
                           capture_output=True)
        return out, p

    def test_checker_and_sleuthkit_list_them(self):
        for fmt, kind in (("ufs2", "ufs2"), ("ufs1", "ufs1")):
            with self.subTest(fmt=fmt):
                img, p = self.build(fmt)
                self.assertEqual(p.returncode, 0, p.stderr)
                c = ffscheck.check_image(img)
                self.assertEqual(c.f.items, [])
                tree = [(pa, t, h) for pa, t, z, h in c.tree if t != "f"]
                self.assertEqual(tree, EXPECT)
                self.assertTrue(all(z == 0 for _, t, z, _ in c.tree if t == "w"))
                fls = subprocess.run(["fls", "-r", "-p", "-f", kind, img], capture_output=True, text=True)
                self.assertEqual(fls.returncode, 0, fls.stderr)
                wh = sorted("/" + m.group(2) for m in re.finditer(r"^w/- (\* )?1:\t(.*)$", fls.stdout, re.M))
                self.assertEqual(wh, WHITEOUTS, fls.stdout)
                rc = subprocess.run([sys.executable, os.path.join(os.path.dirname(HERE), "readers_check.py"), img,
                                     "--require", "fls"], capture_output=True, text=True)
                self.assertEqual(rc.returncode, 0, rc.stdout)
                self.assertIn("%d of them whiteouts" % len(WHITEOUTS), rc.stdout)

    def test_a_whiteout_that_is_not_one_is_a_fault(self):
        # The entry keeps inode 1 but loses its type: no longer a whiteout,
        # an entry naming a reserved inode.
        img, p = self.build("ufs2")
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(img, "r+b") as f:
            data = bytearray(f.read())
            name = b"gone-at-root"
            at = data.find(struct.pack("<IHBB", 1, (len(name) + 4 & ~3) + 8, 14, len(name)) + name)
            self.assertGreater(at, 0)
            data[at + 6] = 8
            f.seek(0)
            f.write(data)
        names = sorted({n for n, _ in ffscheck.check_image(img).f.items})
        self.assertEqual(names, ["BAD_INO"])

    def test_refused_where_the_layout_cannot_hold_them(self):
        img, p = self.build("ufs1-old")
        self.assertNotEqual(p.returncode, 0)
        self.assertIn(b"hold no whiteouts", p.stderr)
        bad = os.path.join(self.tmp.name, "twice.manifest")
        with open(bad, "w") as f:
            f.write("file /a data=x\nwhiteout /a\n")
        img, p = self.build("ufs2", bad)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn(b"exists", p.stderr)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--builder", required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
