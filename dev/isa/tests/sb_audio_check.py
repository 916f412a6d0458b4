#!/usr/bin/env python3
"""Boots the kernel on the SoundBlaster play root (init: tests/user/
sb_audio_play.c) with an SB16 on the Plug-and-Play bus writing its
playback to a WAV file, under strict caches, then holds the file to sox:
22050 Hz, two channels, 16-bit signed, and the pattern init wrote, whole
and in order, somewhere in it (the audio device may play silence before
the first block and after the last).  Fails when sox is missing.

  sb_audio_check.py --emu EMU --kernel KERNEL --image IMG --work OUT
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
    for name in ("--emu", "--kernel", "--image", "--work"):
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
                                  ["--cache", "strict", "--stats", "--device",
                                   "sb,model=16,id=CTL0031,irq=5,dma=1,dma16=5,opl=opl3,out=" + out])
    bad = boot_console.ended_badly(rc, lines)
    bad += boot_console.missing_in_order(lines, ["sb0: Creative SB PnP Audio: dsp v4.05",
                                                 "sb-audio: wrote 65536 bytes", "sb-audio: done"])
    if not os.path.exists(out):
        bad.append("the card's file is missing")
    else:
        def soxi(flag):
            return subprocess.run(["soxi", flag, out], capture_output=True, text=True).stdout.strip()

        for flag, want in (("-r", "22050"), ("-c", "2"), ("-b", "16"), ("-e", "Signed Integer PCM")):
            if soxi(flag) != want:
                bad.append(f"soxi {flag}: {soxi(flag)!r}, want {want!r}")
        raw = subprocess.run(["sox", out, "-t", "raw", "-"], capture_output=True).stdout
        if pattern() not in raw:
            bad.append(f"the pattern is not in what the card played ({len(raw)} bytes)")
    return boot_console.verdict(bad, "sb-audio")


if __name__ == "__main__":
    sys.exit(main())
