#!/usr/bin/env python3
"""Runs the board test ess_play.* with an ESS card (--card: the emulator's
option string) whose out= file is in a fresh directory, then holds the file
to sox: the rate the chip's time constant gives, two channels of 16-bit
signed samples, and the ring's blocks in the order the chip played them
(block 0, block 1, block 0 as rewritten after the first completion).
Fails when sox is missing."""
import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from play_check import Checks, have_sox, raw_samples, run_board, soxi  # noqa: E402


def pattern(b, i):
    return (i * 7 + b * 61 + (i >> 8)) & 0xFF


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--card", required=True, help="e.g. chip=1869,id=ESS1869,irq=5,dma=1")
    ap.add_argument("--rate", required=True, help="the rate the chip runs 22050 at")
    args = ap.parse_args()
    if not have_sox():
        return 1
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "play.wav")
        if not run_board(args, "ess_play.*", f"ess,{args.card},out={out}", "ess_play"):
            print("the board test failed")
            return 1
        c = Checks()
        c.check("rate", soxi(out, "-r"), args.rate)
        c.check("channels", soxi(out, "-c"), "2")
        c.check("bits", soxi(out, "-b"), "16")
        c.check("encoding", soxi(out, "-e"), "Signed Integer PCM")
        c.blocks(raw_samples(out), pattern)
        return c.result()


if __name__ == "__main__":
    sys.exit(main())
