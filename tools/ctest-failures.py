#!/usr/bin/env python3
"""Print the end of each failed test's output from ctest's last log.

ctest prints a failed test's output where the test ended, among thousands
of lines; a CI record that keeps only the tail of the run would lose it.
Run after a failing ctest: tools/ctest-failures.py BUILD [LINES]."""
import os
import re
import sys


def failed_outputs(log):
    """(name, verdict, output lines) of each test the log records as not
    passed; the verdict carries the test's time, so that an output cut
    short by a time-out reads as one."""
    name, out, inside, took = None, [], False, "?"
    for line in log.splitlines():
        m = re.match(r"\d+/\d+ Test: (.+)$", line)
        if m:
            name, out, inside, took = m.group(1), [], False, "?"
        elif line == "Output:":
            inside = True
        elif line == "<end of output>":
            inside = False
        elif inside:
            out.append(line)
        elif re.match(r"Test time = ", line):
            took = line.split("=", 1)[1].strip()
        elif name and re.match(r"Test (Failed|Timeout|Not Run|Exception)|.*\*\*\*", line):
            verdict = "%s after %s" % (line.strip().rstrip("."), took)
            yield name, verdict, [l for l in out if not re.fullmatch(r"-{10,}", l)]
            name = None


def verdict_lines(out):
    """The lines that say what failed (a FAIL or "not ok" line and the
    indented lines under it), which a long console tail pushes out of a
    CI record that keeps only its last lines."""
    keep, under = [], False
    for line in out:
        if re.match(r"(FAIL|not ok)\b", line):
            keep.append(line)
            under = True
        elif under and line.startswith(" "):
            keep.append(line)
        else:
            under = False
    return keep


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    keep = int(sys.argv[2]) if len(sys.argv) > 2 else 80
    path = os.path.join(build, "Testing", "Temporary", "LastTest.log")
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            log = f.read()
    except OSError as e:
        print("ctest-failures: %s" % e)
        return 1
    for name, verdict, out in failed_outputs(log):
        print("=== %s (%s): the last %d of %d lines ===" % (name, verdict, min(keep, len(out)), len(out)))
        print("\n".join(out[-keep:]))
        print("=== end of %s; what failed: ===" % name)
        print("\n".join(verdict_lines(out)[-20:]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
