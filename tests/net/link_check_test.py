#!/usr/bin/env python3
"""The board console reader of link_check.py: user lines whose mark a
kernel message cut in two are mended, other lines are left alone."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import link_check  # noqa: E402


def read(text):
    with tempfile.TemporaryDirectory() as d:
        board = link_check.Board(None, ["printf", "%s", text], os.path.join(d, "console"), 30)
        problems = board.pump({})
    board._err.join(5)
    board.proc.stdout.close()
    board.proc.stderr.close()
    return board, problems


class ConsoleLines(unittest.TestCase):
    def test_a_cut_mark_is_mended(self):
        board, problems = read("sip0: discarding oversize frame (len=9000)\n"
                               "# ussip0: discarding oversize frame (len=9014)\n"
                               "er: lfrx j 9000 6df85db9\n"
                               "# user: lfrx j 9014 7551d39e\n")
        self.assertEqual(problems, [])
        self.assertEqual([w[2:4] for w in board.user_lines("lfrx", "j")],
                         [["9000", "6df85db9"], ["9014", "7551d39e"]])
        self.assertEqual(board.rx_counts, {"j": 2})
        self.assertIn("sip0: discarding oversize frame (len=9014)", board.lines)

    def test_other_lines_stay_as_they_came(self):
        lines = ["# 6 passed, 0 failed", "ok 1 x", "# us", "# user: lfend j 8", "# note at the end"]
        board, _ = read("\n".join(lines) + "\n")
        self.assertEqual(board.lines, lines)

    def test_mend_needs_the_rest_of_the_mark(self):
        self.assertEqual(link_check.mend_user_mark("# user", "x"), None)
        self.assertEqual(link_check.mend_user_mark("# use0: up", "r: lfready j"), ("0: up", "# user: lfready j"))


if __name__ == "__main__":
    unittest.main()
