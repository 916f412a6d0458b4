#!/usr/bin/env python3
"""Boots the kernel on the audio play root (init: tests/user/
sb_audio_play.c, which writes 64 KiB of 22050 Hz 16-bit stereo to
/dev/audio and drains) with an ESS card (--card: the emulator's option
string) writing its playback to a WAV file, under strict caches, then holds
the file to sox: the rate the chip's time constant gives for 22050 (--rate),
two channels, 16-bit signed, and the pattern init wrote, whole and in
order, somewhere in it.  Fails when sox is missing.

  ess_audio_check.py --emu EMU --kernel KERNEL --image IMG --work OUT --card OPTS --rate N --chip NAME
"""

import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "ffsboot"))
import boot_console  # noqa: E402

TOTAL = 64 * 1024


def pattern():
    return bytes((i * 3 + i // 509) & 0xFF for i in range(TOTAL))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("--emu", "--kernel", "--image", "--work", "--card", "--rate", "--chip"):
        ap.add_argument(name, required=True)
    ap.add_argument("--budget", default="8G")
    ap.add_argument("--timeout", type=int, default=240)
    args = ap.parse_args()
    for tool in ("sox", "soxi"):
        if shutil.which(tool) is None:
            print(f"{tool} (Debian sox) is needed")
            return 1
    out = args.work + ".wav"
    shutil.copyfile(args.image, args.work)
    if os.path.exists(out):
        os.unlink(out)
    rc, lines = boot_console.boot(args.emu, args.kernel, args.work, args.budget, args.timeout,
                                  ["--cache", "strict", "--stats", "--device", f"ess,{args.card},out={out}"])
    bad = boot_console.ended_badly(rc, lines)
    bad += boot_console.missing_in_order(lines, [f"ess0: ESS Technology ES{args.chip} [version 0x6889]",
                                                 "sb-audio: wrote 65536 bytes", "sb-audio: done"])
    if not os.path.exists(out):
        bad.append("the card's file is missing")
    else:
        def soxi(flag):
            return subprocess.run(["soxi", flag, out], capture_output=True, text=True).stdout.strip()

        for flag, want in (("-r", args.rate), ("-c", "2"), ("-b", "16"), ("-e", "Signed Integer PCM")):
            if soxi(flag) != want:
                bad.append(f"soxi {flag}: {soxi(flag)!r}, want {want!r}")
        raw = subprocess.run(["sox", out, "-t", "raw", "-"], capture_output=True).stdout
        if pattern() not in raw:
            bad.append(f"the pattern is not in what the card played ({len(raw)} bytes)")
    return boot_console.verdict(bad, "ess-audio")


if __name__ == "__main__":
    sys.exit(main())
