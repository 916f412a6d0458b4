#!/usr/bin/env python3
"""Runs the board case iha_board.* (dev/pci/tests/iha_board_test.cpp) with
sd0 at target 2 of --scsi iha under strict caches, on an image whose every
sector starts with its own number (the case checks each one it reads).
--reset-at-ms N: another initiator resets the bus then (the
probe of the absent IDs, sd0's attach and the reads are under way around
11-15 s of virtual time)."""
import argparse
import os
import struct
import subprocess
import sys
import tempfile


def main():
    ap = argparse.ArgumentParser()
    for opt in ("--runner", "--emu", "--kernel"):
        ap.add_argument(opt, required=True)
    ap.add_argument("--reset-at-ms")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        img = os.path.join(d, "seq.img")
        with open(img, "wb") as f:
            f.write(b"".join(struct.pack("<I", s) + bytes(508) for s in range(8192)))
        spec = "iha" + (",reset-at-ms=" + a.reset_at_ms if a.reset_at_ms else "")
        opts = ["--cache", "strict", "--stats", "--scsi", spec, "--disk", img + ",scsi=0,target=2"]
        return subprocess.run([sys.executable, a.runner, "--emu", a.emu, "--kernel", a.kernel, "--pattern",
                               "iha_board.*", "--budget", "4G", "--timeout", "200",
                               *["--emu-option=" + o for o in opts], "iha_board"]).returncode


if __name__ == "__main__":
    sys.exit(main())
