#!/usr/bin/env python3
"""Runs a board test of the ATA disk driver over a fresh disk image and then
checks the image from the host.

The image (--image, --sectors 512-byte sectors) is made zero-filled, the
command after "--" is run (a boot_check.py run of the wd board suite that
writes seeded patterns through the driver) and must succeed; then every
region the board wrote (--region LBA:COUNT, repeatable) must hold the
pattern of --seed, and the sectors right before and after each region must
still be zero (a transfer that went to the wrong address or ran long shows
there).  The pattern is the board test's (dev/ata/tests/wd_board_test.cpp):
byte i of sector s is (seed * 31 + s * 131 + i * 7 + (i >> 8)) mod 256.
Prints "wd-image-check: N passed, N failed"; exits 1 on any failure.
"""
import argparse
import os
import subprocess
import sys

SECTOR = 512


def pattern(seed: int, lba: int) -> bytes:
    return bytes((seed * 31 + lba * 131 + i * 7 + (i >> 8)) & 0xFF for i in range(SECTOR))


def region(text: str):
    lba, _, count = text.partition(":")
    return int(lba, 0), int(count, 0)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--image", required=True)
    ap.add_argument("--sectors", type=int, required=True)
    ap.add_argument("--seed", type=int, required=True)
    ap.add_argument("--region", type=region, action="append", default=[])
    ap.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    cmd = args.command[1:] if args.command[:1] == ["--"] else args.command

    os.makedirs(os.path.dirname(os.path.abspath(args.image)), exist_ok=True)
    with open(args.image, "wb") as f:
        f.truncate(args.sectors * SECTOR)

    passed = failed = 0

    def expect(ok: bool, what: str):
        nonlocal passed, failed
        if ok:
            passed += 1
        else:
            failed += 1
            print(f"wd-image-check: FAILED: {what}")

    if cmd:
        rc = subprocess.call(cmd)
        expect(rc == 0, f"board run exited {rc}")

    written = set()
    for lba, count in args.region:
        written.update(range(lba, lba + count))
    with open(args.image, "rb") as f:
        data = f.read()
    expect(len(data) == args.sectors * SECTOR, f"image size {len(data)}")
    for lba, count in args.region:
        bad = [s for s in range(lba, lba + count) if data[s * SECTOR:(s + 1) * SECTOR] != pattern(args.seed, s)]
        expect(not bad, f"region {lba}:{count}: sectors {bad[:8]} do not hold the pattern")
        for s in (lba - 1, lba + count):
            if 0 <= s < args.sectors and s not in written:
                expect(data[s * SECTOR:(s + 1) * SECTOR] == bytes(SECTOR), f"sector {s} next to {lba}:{count} is not zero")

    print(f"wd-image-check: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
