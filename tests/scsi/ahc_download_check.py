#!/usr/bin/env python3
"""The sequencer download each aic7xxx chip class receives, checked apart.

  ahc_download_check.py --emu EMU --kernel KERNEL --checker ahc-seq-check.py
                        --image aic7xxx_seq.cpp --work DIR

Boots the kernel verbosely once per chip row with the model's
prog-dump=FILE, takes the features, bugs and flags the driver printed after
its download, and has tools/ahc-seq-check.py recompute that class's
download from the committed image and compare it word for word with what
the chip's program RAM received.  The board's firmware leaves 32-byte
cache lines.
"""

import argparse
import os
import re
import subprocess
import sys

ROWS = [
    ("aic7850", "product=0x5078"),
    ("aic7860", "product=0x6178"),
    ("aic7870", "product=0x7078"),
    ("aic7870_ext", "product=0x7078,ext-scbs=255"),
    ("aic7880", "product=0x8178,wide=on"),
    ("aic7895", "product=0x7895,rev=4"),
    ("aic7890", "product=0x0010"),
    ("aic7892", "product=0x0080"),
    ("aic7896", "product=0x0050"),
    ("aic7899", "product=0x00c0"),
]
CACHE_LINE = 32


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for opt in ("--emu", "--kernel", "--checker", "--image", "--work"):
        ap.add_argument(opt, required=True)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    failed = []
    for name, keys in ROWS:
        dump = os.path.join(a.work, name + ".bin")
        if os.path.exists(dump):
            os.remove(dump)
        run = subprocess.run([a.emu, "--budget", "60M", "--rtc-time", "0", "--scsi", f"ahc,{keys},prog-dump={dump}",
                              a.kernel, "-v"], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        m = re.search(r"ahc0: Features (0x[0-9a-f]+), Bugs (0x[0-9a-f]+), Flags (0x[0-9a-f]+)", run.stdout)
        if not m or not os.path.exists(dump):
            print(f"FAIL {name}: no download seen (Features line {'found' if m else 'missing'}, "
                  f"dump {'written' if os.path.exists(dump) else 'missing'})")
            print(run.stdout[-2000:] + run.stderr[-1000:])
            failed.append(name)
            continue
        features, bugs, flags = m.groups()
        check = subprocess.run([sys.executable, a.checker, "--image", a.image, "--features", features, "--flags", flags,
                                "--bugs", bugs, "--cacheline", str(CACHE_LINE), "--dump", dump],
                               capture_output=True, text=True)
        out = (check.stdout + check.stderr).strip()
        print(("ok" if check.returncode == 0 else "FAIL") + f" {name} (features {features}, bugs {bugs}, "
              f"flags {flags}): {out}")
        if check.returncode != 0:
            failed.append(name)
    if failed:
        print("FAIL:", ", ".join(failed))
        return 1
    print(f"all {len(ROWS)} chip rows downloaded as the image says")
    return 0


if __name__ == "__main__":
    sys.exit(main())
