#!/usr/bin/env python3
"""The cleaner run's judge (lfs_clean_board_check.py) on consoles written
here: a run as it should go passes; a cleaning that changed a file, one
that regained no segment, a run of the cleaner missing and listings out of
order are each caught."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "ffsboot"))
import lfs_clean_board_check as judge  # noqa: E402

GOOD = [
    "lfsclean: 300 files, 75% used",
    "before: / d 512 -", "before: /fill/f0001 f 20000 aa", "before: /fill/f0003 f 13000 bb",
    "lfs_cleaner: done clean 3 -> 9 dirty 21 -> 15 moved 409600",
    "after: / d 512 -", "after: /fill/f0001 f 20000 aa", "after: /fill/f0003 f 13000 bb",
    "before: / d 512 -", "before: /fill/f0003 f 13000 bb",
    "lfs_cleaner: done clean 9 -> 11 dirty 15 -> 13 moved 102400",
    "tree: / d 512 -", "tree: /fill/f0003 f 13000 bb",
]


def faults(lines):
    return judge.cleaner_faults(lines) + judge.listing_faults(lines)


class Judge(unittest.TestCase):
    def test_a_good_run_passes(self):
        self.assertEqual(faults(GOOD), [])

    def test_faults_are_caught(self):
        cases = [
            ("a file changed by cleaning", [l.replace("after: /fill/f0001 f 20000 aa", "after: /fill/f0001 f 20000 cc")
                                            for l in GOOD]),
            ("a file lost by cleaning", [l for l in GOOD if l != "tree: /fill/f0003 f 13000 bb"]),
            ("no segment regained", [l.replace("clean 3 -> 9", "clean 3 -> 3") for l in GOOD]),
            ("the second run missing", [l for l in GOOD if "clean 9 -> 11" not in l]),
            ("no listing after the first run", [l for l in GOOD if not l.startswith("after: ")]),
        ]
        for what, lines in cases:
            with self.subTest(what):
                self.assertNotEqual(faults(lines), [])

    def test_the_checker_listing_holds_the_root_once(self):
        under_mount = ["/old d 512 -", "/old/keep f 9000 aa"]
        self.assertEqual(judge.checker_listing(under_mount), ["/ d * -"] + under_mount)
        with_root = ["/ d 512 -", "/old d 512 -"]
        self.assertEqual(judge.checker_listing(with_root), with_root)


if __name__ == "__main__":
    unittest.main()
