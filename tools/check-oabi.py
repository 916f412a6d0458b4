#!/usr/bin/env python3
"""Fails unless an ARM ELF image is one of the old calling convention: flags
word 0x600 (no embedded-ABI version in the top byte; soft float and the
old-convention bits), read from the header itself.

usage: check-oabi.py IMAGE..."""
import struct
import sys


def main():
    bad = 0
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            h = f.read(52)
        if len(h) < 52 or h[:4] != b"\x7fELF" or h[4] != 1 or h[5] != 1:
            print(f"{path}: not a 32-bit little-endian ELF image", file=sys.stderr)
            bad = 1
            continue
        machine, = struct.unpack_from("<H", h, 18)
        flags, = struct.unpack_from("<I", h, 36)
        if machine != 40 or flags != 0x600:
            print(f"{path}: machine {machine} flags {flags:#x}, want 40 and 0x600", file=sys.stderr)
            bad = 1
    return bad


if __name__ == "__main__":
    sys.exit(main())
