#!/usr/bin/env python3
"""The ELF images of the two conventions as arm-none-eabi-readelf -h sees
them: the old-convention programs (tests/user32) carry flags 0x600 and no
embedded-ABI version, the native ones version 5 (0x5000200).

usage: flags_check.py --readelf READELF --old IMAGE... --native IMAGE..."""
import argparse
import re
import subprocess
import sys


def flags(readelf, path):
    out = subprocess.run([readelf, "-h", path], capture_output=True, text=True, check=True).stdout
    m = re.search(r"^\s*Flags:\s+(0x[0-9a-f]+)(.*)$", out, re.M)
    return (int(m.group(1), 16), m.group(2)) if m else (None, "")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--readelf", default="arm-none-eabi-readelf")
    ap.add_argument("--old", nargs="+", default=[])
    ap.add_argument("--native", nargs="+", default=[])
    a = ap.parse_args()
    bad = 0
    for path in a.old:
        v, text = flags(a.readelf, path)
        if v != 0x600 or "Version5" in text:
            print(f"{path}: flags {v} {text.strip()}, want 0x600 without an EABI version")
            bad = 1
    for path in a.native:
        v, text = flags(a.readelf, path)
        if v is None or v >> 24 != 5:
            print(f"{path}: flags {v} {text.strip()}, want EABI version 5")
            bad = 1
    if not bad:
        print(f"flags: {len(a.old)} old-convention and {len(a.native)} native images as expected")
    return bad


if __name__ == "__main__":
    sys.exit(main())
