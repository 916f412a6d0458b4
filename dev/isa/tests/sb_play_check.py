#!/usr/bin/env python3
"""Runs the board test sb_play.* with a SoundBlaster card of --model whose
out= file is in a fresh directory, then holds the file to sox: its rate,
channels, width and encoding are the ones played, and its samples are the
ring's blocks in the order the DSP played them (block 0, block 1, block 0
as rewritten after the first interrupt).  Fails when sox is missing."""
import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from play_check import BLOCK, Checks, have_sox, raw_samples, run_board, soxi  # noqa: E402


def pattern(b, i):
    return (i * 5 + b * 83 + (i >> 8)) & 0xFF


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--model", default="16")
    ap.add_argument("--record", action="store_true", help="record from a sox-made in= file instead")
    args = ap.parse_args()
    if not have_sox():
        return 1
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "play.wav")
        if args.record:
            return record(args, d)
        if not run_board(args, "sb_play.*", f"sb,model={args.model},out={out}", "sb_play"):
            print("the board test failed")
            return 1
        c = Checks()
        sb16 = args.model == "16"
        # Older models run at 1000000 / (256 - time constant): 11111 for 11025.
        c.check("rate", soxi(out, "-r"), "22050" if sb16 else "11111")
        c.check("channels", soxi(out, "-c"), "2" if sb16 else "1")
        c.check("bits", soxi(out, "-b"), "16" if sb16 else "8")
        c.check("encoding", soxi(out, "-e"), "Signed Integer PCM" if sb16 else "Unsigned Integer PCM")
        c.blocks(raw_samples(out), pattern)
        return c.result()


def record(args, d):
    """The pattern's two blocks, twice (the engine runs on while the test
    halts it), as 22050 Hz 16-bit stereo made by sox from the raw bytes;
    the board test compares its ring with the pattern."""
    raw = os.path.join(d, "in.raw")
    wav = os.path.join(d, "in.wav")
    with open(raw, "wb") as f:
        f.write(bytes(pattern(b, i) for b in (0, 1, 0, 1) for i in range(BLOCK)))
    r = subprocess.run(["sox", "-t", "raw", "-r", "22050", "-e", "signed", "-b", "16", "-c", "2", raw, wav])
    if r.returncode != 0:
        print("sox could not make the input file")
        return 1
    ok = run_board(args, "sb_play.*", f"sb,model=16,in={wav}", "sb_rec")
    print("1 passed, 0 failed" if ok else "0 passed, 1 failed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
