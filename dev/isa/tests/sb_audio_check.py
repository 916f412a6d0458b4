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
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from play_check import audio_root, have_sox  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("--emu", "--kernel", "--image", "--work"):
        ap.add_argument(name, required=True)
    ap.add_argument("--budget", default="8G")
    ap.add_argument("--timeout", type=int, default=240)
    args = ap.parse_args()
    if not have_sox():
        return 1
    return audio_root(args, "sb,model=16,id=CTL0031,irq=5,dma=1,dma16=5,opl=opl3",
                      "sb0: Creative SB PnP Audio: dsp v4.05", "22050", "sb-audio")


if __name__ == "__main__":
    sys.exit(main())
