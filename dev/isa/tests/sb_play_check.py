#!/usr/bin/env python3
"""Runs the board test sb_play.* with a SoundBlaster card of --model whose
out= file is in a fresh directory, then holds the file to sox: its rate,
channels, width and encoding are the ones played, and its samples are the
ring's blocks in the order the DSP played them (block 0, block 1, block 0
as rewritten after the first interrupt).  Fails when sox is missing."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

BLOCK = 4096


def pattern(b, i):
    return (i * 5 + b * 83 + (i >> 8)) & 0xFF


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--model", default="16")
    ap.add_argument("--record", action="store_true", help="record from a sox-made in= file instead")
    args = ap.parse_args()
    for tool in ("sox", "soxi"):
        if shutil.which(tool) is None:
            print(f"{tool} (Debian sox) is needed")
            return 1
    here = os.path.dirname(os.path.abspath(__file__))
    runner = os.path.join(here, "..", "..", "..", "tests", "ktest", "run_ktest.py")
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "play.wav")
        if args.record:
            return record(args, runner, d)
        r = subprocess.run([sys.executable, runner, "--emu", args.emu, "--kernel", args.kernel,
                            "--pattern", "sb_play.*", "--budget", "4G", "--timeout", "240",
                            "--emu-option=--device", f"--emu-option=sb,model={args.model},out={out}",
                            "--emu-option=--cache", "--emu-option=strict", "sb_play"])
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

        sb16 = args.model == "16"
        # Older models run at 1000000 / (256 - time constant): 11111 for 11025.
        check("rate", soxi("-r"), "22050" if sb16 else "11111")
        check("channels", soxi("-c"), "2" if sb16 else "1")
        check("bits", soxi("-b"), "16" if sb16 else "8")
        check("encoding", soxi("-e"), "Signed Integer PCM" if sb16 else "Unsigned Integer PCM")
        raw = subprocess.run(["sox", out, "-t", "raw", "-"], capture_output=True).stdout
        check("at least three blocks", len(raw) >= 3 * BLOCK, True)
        for n, b in enumerate((0, 1, 2)):
            want = bytes(pattern(b, i) for i in range(BLOCK))
            check(f"block {n}", raw[n * BLOCK:(n + 1) * BLOCK] == want, True)
        print(f"{total - failed} passed, {failed} failed")
        return 1 if failed else 0


def record(args, runner, d):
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
    r = subprocess.run([sys.executable, runner, "--emu", args.emu, "--kernel", args.kernel,
                        "--pattern", "sb_play.*", "--budget", "4G", "--timeout", "240",
                        "--emu-option=--device", f"--emu-option=sb,model=16,in={wav}",
                        "--emu-option=--cache", "--emu-option=strict", "sb_rec"])
    print("1 passed, 0 failed" if r.returncode == 0 else "0 passed, 1 failed")
    return r.returncode


if __name__ == "__main__":
    sys.exit(main())
