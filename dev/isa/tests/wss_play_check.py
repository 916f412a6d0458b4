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
import shutil
import subprocess
import sys
import tempfile

BLOCK = 4096


def pattern(b, i):
    return (i * 7 + b * 61 + (i >> 8)) & 0xFF


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--codec", default="cs4231a")
    ap.add_argument("--user", action="store_true")
    args = ap.parse_args()
    for tool in ("sox", "soxi"):
        if shutil.which(tool) is None:
            print(f"{tool} (Debian sox) is needed")
            return 1
    here = os.path.dirname(os.path.abspath(__file__))
    runner = os.path.join(here, "..", "..", "..", "tests", "ktest", "run_ktest.py")
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "play.wav")
        r = subprocess.run([sys.executable, runner, "--emu", args.emu, "--kernel", args.kernel,
                            "--pattern", "wss_user.*" if args.user else "wss_play.*", "--budget", "4G", "--timeout", "240",
                            "--emu-option=--device", f"--emu-option=wss,codec={args.codec},out={out}",
                            "--emu-option=--cache", "--emu-option=strict",
                            "wss_user" if args.user else "wss_play"])
        if r.returncode != 0:
            print("the board test failed")
            return 1
        failed = 0
        total = 0

        def check(what, got, want):
            nonlocal failed, total
            ok = got == want
            total += 1
            failed += not ok
            print(f"{'ok' if ok else 'FAIL'}: {what}: {got!r}" + ("" if ok else f" (want {want!r})"))

        def soxi(flag):
            return subprocess.run(["soxi", flag, out], capture_output=True, text=True).stdout.strip()

        if args.user:
            check("rate", soxi("-r"), "8000")
            check("channels", soxi("-c"), "1")
            check("encoding", soxi("-e"), "u-law")
            # sox's own u-law bytes, not decoded.
            raw = subprocess.run(["sox", out, "-t", "ul", "-"], capture_output=True).stdout
            want = bytes(0x10 + (i * 13 + (i >> 7)) % 0x60 for i in range(6000))
            check("the program's bytes in order", raw.find(want) >= 0, True)
        else:
            check("rate", soxi("-r"), "22050")
            check("channels", soxi("-c"), "2")
            check("bits", soxi("-b"), "16")
            check("encoding", soxi("-e"), "Signed Integer PCM")
            raw = subprocess.run(["sox", out, "-t", "raw", "-"], capture_output=True).stdout
            check("at least three blocks", len(raw) >= 3 * BLOCK, True)
            for n, b in enumerate((0, 1, 2)):
                want = bytes(pattern(b, i) for i in range(BLOCK))
                check(f"block {n}", raw[n * BLOCK:(n + 1) * BLOCK] == want, True)
        print(f"{total - failed} passed, {failed} failed")
        return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
