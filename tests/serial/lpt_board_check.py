#!/usr/bin/env python3
"""Boots the kernel on the printer runs' root (init: tests/user/lpt_print.c)
with the emulator's printer on lpt0 writing to a file, then compares the
file with the pattern init printed (cmp) and judges the console.

  lpt_board_check.py --emu EMU --kernel KERNEL --image IMG --work OUT
                     --case normal|offline|never-ready|no-ack

normal: 16 bytes, then 100 KiB interrupt-driven and 100 KiB polled, all in
the file.  offline: the same with the printer off line for 3 s after 50000
bytes, "lpt0: offline" logged exactly once.  never-ready: the open fails
with EBUSY after 16 (virtual) seconds, nothing printed.  no-ack: no
interrupt ever arrives; the wake-ups alone carry the 16 bytes.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ffsboot"))
import boot_console  # noqa: E402

BIG = 100 * 1024


def pattern(n):
    return bytes((i * 7 + i // 251) & 0xFF for i in range(n))


CASES = {
    # lpt0 options, the bytes the file must hold, console lines in order.
    "normal": ("", pattern(16) + pattern(BIG) * 2,
               ["lpt-print: interrupt-driven 102400 bytes in", "lpt-print: polled 102400 bytes in"]),
    "offline": (",offline=50000:3000", pattern(16) + pattern(BIG) * 2,
                ["lpt0: offline", "lpt-print: interrupt-driven 102400 bytes in",
                 "lpt-print: polled 102400 bytes in"]),
    "never-ready": (",never-ready", b"", ["lpt-print: open /dev/lpt0: error 16 after"]),
    "no-ack": (",no-ack", pattern(16), ["lpt-print: 16 bytes in"]),
}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("--emu", "--kernel", "--image", "--work"):
        ap.add_argument(name, required=True)
    ap.add_argument("--case", required=True, choices=sorted(CASES))
    ap.add_argument("--budget", default="8G")
    ap.add_argument("--timeout", type=int, default=240)
    args = ap.parse_args()
    opts, want, expect = CASES[args.case]
    printed = args.work + ".printed"
    expected = args.work + ".expected"
    shutil.copyfile(args.image, args.work)
    for p in (printed, expected):
        if os.path.exists(p):
            os.unlink(p)
    rc, lines = boot_console.boot(args.emu, args.kernel, args.work, args.budget, args.timeout,
                                  ["--cache", "strict", "--stats", "--lpt", "0,file=" + printed + opts])
    bad = boot_console.ended_badly(rc, lines)
    at = 0
    for e in expect + ["lpt-print: done"]:
        hit = next((i for i in range(at, len(lines)) if lines[i].startswith(e)), None)
        if hit is None:
            bad.append(f"missing console line starting {e!r} (in this order)")
        else:
            at = hit + 1
    if not any(l.startswith("lpt0 at isa0 port 0x378-0x37b irq 7") for l in lines):
        bad.append("no attach line for lpt0")
    offline = sum(1 for l in lines if l.endswith("lpt0: offline"))
    if offline != (1 if args.case == "offline" else 0):
        bad.append(f'"lpt0: offline" logged {offline} times')
    if args.case == "never-ready":
        m = next((re.search(r"error 16 after (\d+) ms", l) for l in lines if "error 16 after" in l), None)
        # Sixty-four quarter-second sleeps; a tick sleep may end up to a
        # tick early.
        if m is None or not 16000 - 64 * 10 <= int(m.group(1)) <= 16000 + 500:
            bad.append("the open did not give up after 16 seconds")
    if args.case == "no-ack":
        m = next((re.search(r"16 bytes in (\d+) ms", l) for l in lines if "16 bytes in" in l), None)
        # One byte at once, then one per quarter-second wake-up.
        if m is None or not 15 * 250 - 300 <= int(m.group(1)) <= 16 * 250 + 300:
            bad.append("the wake-ups did not carry the bytes at four a second")
    with open(expected, "wb") as f:
        f.write(want)
    if not os.path.exists(printed):
        bad.append("the printer's file is missing")
    else:
        c = subprocess.run(["cmp", expected, printed], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if c.returncode != 0:
            bad.append(f"the printed file differs from the pattern ({os.path.getsize(printed)} bytes, "
                       f"{len(want)} expected): {c.stdout.strip()}")
    return boot_console.verdict(bad, "lpt-" + args.case)


if __name__ == "__main__":
    sys.exit(main())
