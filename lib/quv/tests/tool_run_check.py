#!/usr/bin/env python3
"""Runs a tool and checks its exit status, its standard error (exactly;
"\\n" in the expected text is a newline) and that it wrote nothing on
standard output."""
import argparse
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--status", type=int, required=True)
    ap.add_argument("--stderr", required=True)
    ap.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    cmd = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not cmd:
        sys.exit("no command")
    want = args.stderr.replace("\\n", "\n")
    p = subprocess.run(cmd, capture_output=True, timeout=60)
    faults = []
    if p.returncode != args.status:
        faults.append("status %d, expected %d" % (p.returncode, args.status))
    got = p.stderr.decode(errors="replace")
    if got != want:
        faults.append("standard error %r, expected %r" % (got, want))
    if p.stdout:
        faults.append("standard output not empty: %r" % p.stdout[:200])
    for f in faults:
        print("FAIL %s: %s" % (" ".join(cmd), f))
    if not faults:
        print("ok %s" % " ".join(cmd))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
