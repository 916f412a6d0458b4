#!/usr/bin/env python3
"""The rows comparison's judgement of a boot that ran several builds of one
rows program (the older convention's ELF and a.out images): each build's
rows are taken from its own part of the console, and a build that differs,
lacks a row or misses a deliberate difference's expectation is named."""
import importlib.util
import os
import unittest

_spec = importlib.util.spec_from_file_location(
    "rows_compare", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "rows-compare.py"))
rc = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(rc)

# The native board run's rows: 0 portable, 1 board-only, 2 a deliberate difference.
BOARD = """# user: row 0 cmp -1 EINVAL ok lseek to a negative offset
# user: row 1 board 255 0 ok pathconf of the name length
# user: row 2 abi 152 0 ok the stat record is 152 bytes
"""


def program(name, rows):
    return f"rows32: program {name}\n" + "".join(f"# user: exec32: | row {r}\n" for r in rows)


GOOD = ["0 cmp -1 EINVAL ok lseek to a negative offset", "1 board 255 0 ok pathconf of the name length",
        "2 abi 124 0 ok the stat record is 152 bytes"]


class Judge(unittest.TestCase):
    def judge(self, text):
        board = rc.rows_of(BOARD)
        parts = rc.split_programs(text)
        return {name: rc.compare_abi(board, rc.rows_of(part), name) for name, part in parts.items()}

    def test_each_build_is_judged_on_its_own_rows(self):
        cases = [
            # (what the a.out build printed, its first problem or None, how many)
            (GOOD, None, 0),
            (["0 cmp 0 0 FAIL lseek to a negative offset"] + GOOD[1:], "row 0", 1),
            (GOOD[:1] + GOOD[2:], "row 1 (pathconf of the name length): no outcome", 1),
            (GOOD[:2] + ["2 abi 152 0 FAIL the stat record is 152 bytes"], "deliberate difference not met", 1),
            (GOOD + ["3 cmp 0 0 ok a row of its own"], "row 3 (a row of its own): only in", 1),
            ([], "no rows from", 4),
        ]
        for aout, problem, count in cases:
            with self.subTest(aout=aout):
                # The ELF build is right each time: only the a.out build is blamed.
                got = self.judge("kernel line\n" + program("fs1", GOOD) + program("fs1.nmagic", aout) +
                                 "ok 1 user_rows32.run\n")
                self.assertEqual(got["fs1"], [])
                if problem is None:
                    self.assertEqual(got["fs1.nmagic"], [])
                else:
                    self.assertEqual(len(got["fs1.nmagic"]), count, got["fs1.nmagic"])
                    self.assertIn(problem, got["fs1.nmagic"][0])
                    self.assertTrue(all("fs1.nmagic" in p for p in got["fs1.nmagic"]))

    def test_rows_before_the_first_program_belong_to_none(self):
        parts = rc.split_programs(BOARD + program("basic", GOOD[:1]))
        self.assertEqual(list(parts), ["basic"])
        self.assertEqual(sorted(rc.rows_of(parts["basic"])), [0])

    def test_a_later_run_of_the_same_rows_counts(self):
        # The privileged launch prints again after the user launch.
        parts = rc.split_programs(program("old13", ["5 board -1 EINVAL FAIL x", "5 board -1 ESTALE ok x"]))
        self.assertEqual(rc.rows_of(parts["old13"])[5][1:3], (-1, "ESTALE"))


if __name__ == "__main__":
    unittest.main()
