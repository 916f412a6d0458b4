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
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from play_check import audio_root, have_sox  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("--emu", "--kernel", "--image", "--work", "--card", "--rate", "--chip"):
        ap.add_argument(name, required=True)
    ap.add_argument("--budget", default="8G")
    ap.add_argument("--timeout", type=int, default=240)
    args = ap.parse_args()
    if not have_sox():
        return 1
    return audio_root(args, f"ess,{args.card}", f"ess0: ESS Technology ES{args.chip} [version 0x6889]", args.rate,
                      "ess-audio")


if __name__ == "__main__":
    sys.exit(main())
