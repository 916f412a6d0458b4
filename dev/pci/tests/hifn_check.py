#!/usr/bin/env python3
"""Runs the Hifn board suite through run_ktest.py and also judges the
emulator's own figures for the chip (printed with --stats, which strict
runs get): each --emu-expect-re must match a whole line of the run's
output, such as the model's count of writes that broke the no-burst rule.

  hifn_check.py --emu-expect-re REGEX ... -- RUN_KTEST_ARGS...
"""
import os
import re
import subprocess
import sys


def main():
    argv = sys.argv[1:]
    if "--" not in argv:
        print("hifn_check: want --emu-expect-re REGEX ... -- RUN_KTEST_ARGS", file=sys.stderr)
        return 2
    cut = argv.index("--")
    ours, rest = argv[:cut], argv[cut + 1:]
    wants = []
    while ours:
        if ours[0] != "--emu-expect-re" or len(ours) < 2:
            print(f"hifn_check: unknown argument {ours[0]}", file=sys.stderr)
            return 2
        wants.append(re.compile(ours[1]))
        ours = ours[2:]
    runner = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "ktest",
                          "run_ktest.py")
    run = subprocess.run([sys.executable, runner, "--verbose", *rest], capture_output=True, text=True,
                         errors="replace")
    out = run.stdout
    lines = out.splitlines()
    missing = [w.pattern for w in wants if not any(w.fullmatch(line) for line in lines)]
    # The runner's own summary stays the last line; ours goes before it.
    body, _, last = out.rstrip("\n").rpartition("\n")
    sys.stdout.write(body + "\n")
    sys.stderr.write(run.stderr)
    for m in missing:
        print(f"FAIL: no line of the run matches {m!r}")
    if missing and run.returncode == 0:
        print("0 passed, 1 failed")
        return 1
    print(last)
    return run.returncode


if __name__ == "__main__":
    sys.exit(main())
