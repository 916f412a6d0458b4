#!/usr/bin/env python3
"""Runs the USB transfer board suite through run_ktest.py and also fails
the run on any console line matching an --absent-re pattern, such as the
controller driver's warnings about its done queue (a descriptor the
controller wrote back after the driver had freed it), and when no line
matches a --present-re pattern (the hub's message for a device pulled out
under its driver).

  usb_xfer_check.py [--absent-re REGEX] [--present-re REGEX] ... -- RUN_KTEST_ARGS...
"""
import os
import re
import subprocess
import sys


def main():
    argv = sys.argv[1:]
    if "--" not in argv:
        print("usb_xfer_check: want --absent-re/--present-re REGEX ... -- RUN_KTEST_ARGS", file=sys.stderr)
        return 2
    cut = argv.index("--")
    ours, rest = argv[:cut], argv[cut + 1:]
    unwanted, wanted = [], []
    while ours:
        if ours[0] not in ("--absent-re", "--present-re") or len(ours) < 2:
            print(f"usb_xfer_check: unknown argument {ours[0]}", file=sys.stderr)
            return 2
        (unwanted if ours[0] == "--absent-re" else wanted).append(re.compile(ours[1]))
        ours = ours[2:]
    runner = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "ktest",
                          "run_ktest.py")
    run = subprocess.run([sys.executable, runner, "--verbose", *rest], capture_output=True, text=True,
                         errors="replace")
    out = run.stdout
    lines = out.splitlines()
    found = [line for line in lines if any(u.search(line) for u in unwanted)]
    missing = [w.pattern for w in wanted if not any(w.search(line) for line in lines)]
    body, _, last = out.rstrip("\n").rpartition("\n")
    sys.stdout.write(body + "\n")
    sys.stderr.write(run.stderr)
    for line in found:
        print(f"FAIL: unwanted console line {line!r}")
    for pattern in missing:
        print(f"FAIL: no console line matches {pattern!r}")
    if found or missing:
        print("0 passed, 1 failed" if run.returncode == 0 else last)
        return 1
    print(last)
    return run.returncode


if __name__ == "__main__":
    sys.exit(main())
