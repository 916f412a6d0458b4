#!/usr/bin/env python3
"""Runs the USB transfer board suite through run_ktest.py and also fails
the run on any console line matching an --absent-re pattern, such as the
controller driver's warnings about its done queue (a descriptor the
controller wrote back after the driver had freed it).

  usb_xfer_check.py --absent-re REGEX ... -- RUN_KTEST_ARGS...
"""
import os
import re
import subprocess
import sys


def main():
    argv = sys.argv[1:]
    if "--" not in argv:
        print("usb_xfer_check: want --absent-re REGEX ... -- RUN_KTEST_ARGS", file=sys.stderr)
        return 2
    cut = argv.index("--")
    ours, rest = argv[:cut], argv[cut + 1:]
    unwanted = []
    while ours:
        if ours[0] != "--absent-re" or len(ours) < 2:
            print(f"usb_xfer_check: unknown argument {ours[0]}", file=sys.stderr)
            return 2
        unwanted.append(re.compile(ours[1]))
        ours = ours[2:]
    runner = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "ktest",
                          "run_ktest.py")
    run = subprocess.run([sys.executable, runner, "--verbose", *rest], capture_output=True, text=True,
                         errors="replace")
    out = run.stdout
    found = [line for line in out.splitlines() if any(u.search(line) for u in unwanted)]
    body, _, last = out.rstrip("\n").rpartition("\n")
    sys.stdout.write(body + "\n")
    sys.stderr.write(run.stderr)
    for line in found:
        print(f"FAIL: unwanted console line {line!r}")
    if found:
        print("0 passed, 1 failed" if run.returncode == 0 else last)
        return 1
    print(last)
    return run.returncode


if __name__ == "__main__":
    sys.exit(main())
