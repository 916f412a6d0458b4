#!/usr/bin/env python3
"""Runs the board test ess_play.* with an ESS card (--card: the emulator's
option string) whose out= file is in a fresh directory, then holds the file
to sox: the rate the chip's time constant gives, two channels of 16-bit
signed samples, and the ring's blocks in the order the chip played them
(block 0, block 1, block 0 as rewritten after the first completion).
Fails when sox is missing."""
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
    ap.add_argument("--card", required=True, help="e.g. chip=1869,id=ESS1869,irq=5,dma=1")
    ap.add_argument("--rate", required=True, help="the rate the chip runs 22050 at")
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
                            "--pattern", "ess_play.*", "--budget", "4G", "--timeout", "240",
                            "--emu-option=--device", f"--emu-option=ess,{args.card},out={out}",
                            "--emu-option=--cache", "--emu-option=strict", "ess_play"])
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

        check("rate", soxi("-r"), args.rate)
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
