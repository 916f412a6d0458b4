#!/usr/bin/env python3
"""Runs a board test of the WSS card whose out= file is in a fresh
directory, then holds the file to sox.  wss_play.* (the default) plays a
ring through the card's audio entries: 22050 Hz 16-bit stereo, and the
samples are the ring's blocks in the order the codec played them (block 0,
block 1, block 0 as rewritten after the first interrupt).  With --user,
wss_user.* runs tests/user/wss_play.c, which writes 6000 bytes to the audio
device in its defaults: 8000 Hz mu-law mono, the program's bytes in order
somewhere in the file.  Fails when sox is missing."""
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
    ap.add_argument("--codec", default="cs4231a")
    ap.add_argument("--user", action="store_true")
    args = ap.parse_args()
    if not have_sox():
        return 1
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "play.wav")
        if not run_board(args, "wss_user.*" if args.user else "wss_play.*", f"wss,codec={args.codec},out={out}",
                         "wss_user" if args.user else "wss_play"):
            print("the board test failed")
            return 1
        c = Checks()
        if args.user:
            c.check("rate", soxi(out, "-r"), "8000")
            c.check("channels", soxi(out, "-c"), "1")
            c.check("encoding", soxi(out, "-e"), "u-law")
            # sox's own u-law bytes, not decoded.
            raw = raw_samples(out, "ul")
            want = bytes(0x10 + (i * 13 + (i >> 7)) % 0x60 for i in range(6000))
            c.check("the program's bytes in order", raw.find(want) >= 0, True)
        else:
            c.check("rate", soxi(out, "-r"), "22050")
            c.check("channels", soxi(out, "-c"), "2")
            c.check("bits", soxi(out, "-b"), "16")
            c.check("encoding", soxi(out, "-e"), "Signed Integer PCM")
            c.blocks(raw_samples(out), pattern)
        return c.result()


if __name__ == "__main__":
    sys.exit(main())
