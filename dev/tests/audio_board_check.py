#!/usr/bin/env python3
"""Runs the audio device's board suite (ktest "audio.*") above the
emulator's USB audio function on root port 1 with strict caches, and checks
the device's attach line: the unit on uaudio0 naming the driver's
properties (full duplex and independent; neither capability bit, so both).

  audio_board_check.py --runner RUN_KTEST --emu EMU --kernel SORVIK_TEST
"""
import argparse
import subprocess
import sys

ATTACH = "audio0 at uaudio0: full duplex, playback, capture, independent"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runner", required=True)
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    args = ap.parse_args()
    cmd = [sys.executable, args.runner, "--verbose", "--emu", args.emu, "--kernel", args.kernel,
           "--pattern", "audio.*", "--budget", "4G", "--timeout", "240"]
    cmd += ["--emu-option=" + o for o in ["--usb", "ohci", "--usb-device", "audio,at=1", "--cache", "strict"]]
    cmd += ["audio"]
    run = subprocess.run(cmd, capture_output=True, text=True, errors="replace")
    sys.stdout.write(run.stdout)
    sys.stderr.write(run.stderr)
    failures = []
    if run.returncode != 0:
        failures.append("the board suite failed")
    if not any(line.strip() == ATTACH for line in run.stdout.splitlines()):
        failures.append("no console line %r" % ATTACH)
    for f in failures:
        print("FAIL: " + f)
    print("0 passed, 1 failed" if failures else "1 passed, 0 failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
