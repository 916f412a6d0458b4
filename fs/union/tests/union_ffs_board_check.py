#!/usr/bin/env python3
"""Runs a board test command and checks that a disk image it was given
read-only is byte for byte what it was: its SHA-256 before and after.

usage: union_ffs_board_check.py --image IMG -- COMMAND ...
Exits with the command's status, or 1 when the image changed or cannot be
read (a check that cannot run fails).
"""
import argparse
import hashlib
import subprocess
import sys


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        print("union_ffs_board_check: no command", file=sys.stderr)
        return 1
    before = digest(args.image)
    rc = subprocess.call(command)
    after = digest(args.image)
    print(f"lower image sha256 before {before}")
    print(f"lower image sha256 after  {after}")
    if before != after:
        print("union_ffs_board_check: the read-only lower image changed", file=sys.stderr)
        return 1
    return rc


if __name__ == "__main__":
    sys.exit(main())
