#!/usr/bin/env python3
"""The power-cut verdict of log-structured images (lfs_verdict.py) on an
image the builder makes, with the consoles a run and a verify boot would
print: the verdict passes the image as built with its own tree, and catches
a verify listing that differs from the checkpoint's tree, a mark the
checkpoint does not hold, and the spoiled summary of the harness's twin.

  lfs_verdict_test.py --builder tools/lfs/mklfsimage --devsw kern/subr_devsw.cpp
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import lfs_verdict  # noqa: E402

ARGS = None


class Verdict(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lfs-verdict-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.img = os.path.join(self.dir, "scratch.img")
        r = subprocess.run([sys.executable, ARGS.builder, "-o", self.img, "--devsw", ARGS.devsw, "--segsize", "128K",
                            "--segments", "64", os.path.join(HERE, "scratch.manifest")],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.rows, faults = lfs_verdict.tree(self.img)
        self.assertEqual(faults, [])
        self.assertEqual(self.rows["/old/keep"][:2], ("f", 9000))

    def listing(self, rows):
        return ["tree: %s %s %s %s" % (p, t, z, h) for p, (t, z, h) in sorted(rows.items())]

    def test_the_image_as_built_passes_with_its_own_tree(self):
        keep = self.rows["/old/keep"]
        run = ["crash: mounted lfs for run", "mark /old/keep %d %s" % (keep[1], keep[2])]
        for cut in (False, True):
            self.assertEqual(lfs_verdict.check_image(self.img, run, self.listing(self.rows), "t", self.dir, cut), [])

    def test_faults_are_caught(self):
        keep = self.rows["/old/keep"]
        other = dict(self.rows)
        other["/old/keep"] = ("f", 9000, "0" * 64)
        cases = [
            ("a verify listing that is not the checkpoint's tree", [], self.listing(other)),
            ("a mark the checkpoint does not hold", ["mark /old/keep %d %s" % (keep[1], "1" * 64)],
             self.listing(self.rows)),
            ("a mark of a file that is not there", ["mark /old/gone 5 %s" % ("2" * 64)], self.listing(self.rows)),
            ("no listing from the verify boot", [], []),
        ]
        for what, run, verify in cases:
            with self.subTest(what):
                self.assertNotEqual(lfs_verdict.check_image(self.img, run, verify, "t", self.dir), [])

    def test_a_spoiled_summary_is_caught(self):
        lfs_verdict.spoil_summaries(self.img)
        self.assertNotEqual(lfs_verdict.tree(self.img)[1], [])
        self.assertNotEqual(lfs_verdict.check_image(self.img, [], self.listing(self.rows), "t", self.dir), [])


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--builder", required=True)
    ap.add_argument("--devsw", required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
