#!/usr/bin/env python3
"""The board console reader of link_check.py: user lines whose mark a
kernel message cut in two are mended, other lines are left alone, and a
frame's record that a message cut is read as the board wrote it or not at
all."""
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


class RxRecords(unittest.TestCase):
    def test_a_message_inside_a_record(self):
        # What follows "# user: " on the record's line and the lines after
        # it, and the record read (None: left out as torn).
        cases = [
            ("lfrx ov 1514 221edc47\n", (1514, 0x221EDC47)),
            # The message's first letter is a hex digit: it must not be
            # taken for the record's last.
            ("lfrx ov 1514 221edc4ex0: uplistptr was 0\n7\n", (1514, 0x221EDC47)),
            ("lfrx ov 1514 221edc47ex0: uplistptr was 0\n\n", (1514, 0x221EDC47)),
            ("lfrx ov 1514 2ex0: uplistptr was 0\n21edc47\n", (1514, 0x221EDC47)),
            ("lfrx ov ex0: uplistptr was 0\n1514 221edc47\n", (1514, 0x221EDC47)),
            ("lfrx ov 1514 221edc4fxp0: receiver overrun\n7\n", (1514, 0x221EDC47)),
            # Cut inside the length, two records fit: neither is trusted.
            ("lfrx ov 15ex0: uplistptr was 0\n14 221edc47\n", None),
            ("lfrx ov 1514 221edc4\n", None),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                board, problems = read(link_check.USER + text + link_check.USER + "lfend ov 1\n")
                self.assertEqual(problems, [])
                self.assertEqual(link_check.rx_hashes(board, "ov", torn_ok=True), [want] if want else [])
                if want is None:
                    with self.assertRaises(link_check.CheckError):
                        link_check.rx_hashes(board, "ov")


if __name__ == "__main__":
    unittest.main()
