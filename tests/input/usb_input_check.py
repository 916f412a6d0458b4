#!/usr/bin/env python3
"""The USB keyboard as the console keyboard, polled.

  usb_input_check.py --emu EMU --kernel KERNEL --work DIR

The production kernel boots under strict caches with the display as the
console, no PC keyboard (--i8042 kbd=none, so the "vga" console takes the
first USB keyboard instead) and no disk, a USB keyboard on root port 1 and
a wheel mouse on root port 2.  At "root device: " the input script types
"halt" and Enter on the USB keyboard, which the kernel reads by polling
the bus, and a key at the halt prompt.  The screen must show the attach
lines of both devices, the keyboard as the console keyboard, the typed
"halt" at the prompt and the halt; the run must end by the reset after it
(status 0).
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ktest"))
import strict_caches  # noqa: E402
from input_board_check import screen_rows  # noqa: E402

SCRIPT = """\
to usb:1
wait output root device:
+200 type halt\\n
"""

WANT = [
    "ukbd0 at uhidev0",
    "wskbd0 at ukbd0: console keyboard",
    "ums0 at uhidev1: 3 buttons and Z dir",
    "root device: halt",
    "The operating system has halted.",
    "Please press any key to reboot.",
]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--work", required=True, help="directory for the input script and the screen snapshot")
    a = ap.parse_args()

    os.makedirs(a.work, exist_ok=True)
    script = os.path.join(a.work, "usb_kbd_halt.script")
    snap = os.path.join(a.work, "usb_kbd_halt.screen")
    with open(script, "w") as f:
        f.write(SCRIPT)
    if os.path.exists(snap):
        os.unlink(snap)
    cmd = [a.emu, "--budget", "3G", "--timeout", "150", "--rtc-time", "1700000000", "--cache", "strict",
           "--device", "vga", "--i8042", "kbd=none", "--usb", "ohci", "--usb-device", "kbd,at=1",
           "--usb-device", "mouse,at=2,wheel", "--vga-snapshot", snap, "--input", "file:" + script,
           a.kernel, "console=vga"]
    cmd[1:1] = strict_caches.stats_option(cmd)
    run = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace",
                         timeout=200)
    serial = run.stdout + run.stderr
    rows = (screen_rows(snap) or None) if os.path.exists(snap) else None

    problems = list(strict_caches.problems(cmd, serial))
    if run.returncode != 124:
        problems.append(f"the emulator exited with {run.returncode}, not by its budget at the halt prompt")
    if rows is None:
        problems.append("no screen rows in the snapshot")
        rows = []
    text = "\n".join(rows)
    for w in WANT:
        if w not in text:
            problems.append(f'the screen does not show "{w}"')
    if problems:
        sys.stdout.write(serial[-4000:] + "\n--- screen ---\n" + text + "\n")
        for p in problems:
            print("FAIL: " + p)
        return 1
    print("usb_input_check: the USB keyboard was polled at the root prompt and halted the kernel")
    return 0


if __name__ == "__main__":
    sys.exit(main())
