#!/usr/bin/env python3
"""Boots the kernel with the display as the console and the emulator's
keyboard and mouse driven by an input script, on a root whose init is
tests/user/input_board.c, and judges the run.

  input_board_check.py --emu EMU --kernel KERNEL --image IMG --work OUT
                       --program INIT-ELF --nm NM --script SCRIPT [--case board|noack]

The init reports on the serial port and counts its own checks ("kb: N checks, 0
failed" must be there, and every step it announced); the screen snapshot
taken after the typed session must show the line typed at the keyboard and
the init's echo of it; the keyboard attached as the console keyboard; the
emulator's controller line (--stats) must show the LEDs off again and the
five-button mouse's identifier after the driver's reset.

usb: no PC keyboard; a USB keyboard (the console keyboard) takes the
first steps (the session, caps lock with the USB keyboard's LED report,
raw mode) with the same expectations, and the PS/2 mouse and a USB mouse
report the same motion (tests/user/usb_input_board.c), an Apple ISO
keyboard gives its Fn and swapped keys and a pen its absolute position and
switches (the init holds the events to its lists); the bus capture
holds to tshark (tests/input/usb_capture.py, the kernel parser's fields
printed by --hid-items, the host test program).

noack: a keyboard that ignores the LED command; caps lock makes the port
layer time the command out and reset the keyboard ("pckbport: command
timeout" on the screen), and the session's line typed afterwards still
arrives, in capitals.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "ffsboot"))
import boot_console  # noqa: E402
import usb_capture  # noqa: E402

STEPS = ["session", "caps", "caps-off", "repeat", "raw", "translated", "layout-de", "layout-cz", "switch", "switch-process", "switch-back",
         "mux1", "mux0", "mouse", "gap", "kbd", "rejoined"]
USB_STEPS = ["session", "caps", "caps-off", "raw", "translated", "mouse", "mouse", "apple", "pen", "done"]


def screen_rows(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    if "rows" not in lines or "attributes" not in lines:
        return []
    return [r[1:-1].rstrip() for r in lines[lines.index("rows") + 1:lines.index("attributes")]]


def judge_noack(lines, snapfile):
    bad = boot_console.missing_in_order(lines, ["kb: step session", "kb: line HELLO SORVIK"])
    rows = screen_rows(snapfile + ".1") if os.path.exists(snapfile + ".1") else []
    print("--- screen after the session ---\n" + "\n".join(rows))
    # The message follows the prompt on its row.
    if not any(r.endswith("pckbport: command timeout") for r in rows):
        bad.append('the screen has no row "pckbport: command timeout"')
    if "echo: HELLO SORVIK" not in rows:
        bad.append('the screen has no row "echo: HELLO SORVIK"')
    return bad


def usb_mouse_events(lines):
    """The events the guest read from the USB mouse: its second mouse step's."""
    steps = [i for i, l in enumerate(lines) if l == "kb: step mouse"]
    if len(steps) < 2:
        return []
    out = []
    for l in lines[steps[1] + 1:]:
        m = re.match(r"kb: event (\d+) (-?\d+)$", l)
        if not m:
            break
        out.append((int(m.group(1)), int(m.group(2))))
    return out


def judge_capture(lines, pcap, printer):
    tshark = shutil.which("tshark")
    if tshark is None:
        return ["no tshark to read the bus capture"]
    if not printer:
        return ["no --hid-items program to print the parser's fields"]
    return usb_capture.check(tshark, pcap, printer, usb_mouse_events(lines))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("--emu", "--kernel", "--image", "--work", "--program", "--nm", "--script"):
        ap.add_argument(name, required=True)
    ap.add_argument("--case", default="board", choices=("board", "noack", "usb"))
    ap.add_argument("--hid-items", help="the host test program that prints the HID parser's fields (usb)")
    ap.add_argument("--budget", default="20G")
    ap.add_argument("--timeout", type=float, default=280)
    args = ap.parse_args()

    nm = subprocess.run([args.nm, args.program], stdout=subprocess.PIPE, text=True, check=True).stdout
    at = [l.split()[0] for l in nm.splitlines() if l.endswith(" input_snap") and l.split()[1] in "Tt"]
    if len(at) != 1:
        print("FAIL: input_snap is not in the program")
        return 1
    snapfile = args.work + ".vga"
    for old in [snapfile] + [f"{snapfile}.{i}" for i in range(1, 10)]:
        if os.path.exists(old):
            os.remove(old)
    i8042 = {"board": "mouse=wheel5,mouse-gap@15", "noack": "kbd-noack=0xED", "usb": "kbd=none,mouse=wheel5"}[args.case]
    pcap = args.work + ".pcap"
    usb = ["--usb", "ohci,ports=4,pcap=" + pcap, "--usb-device", "kbd,at=1", "--usb-device",
           "mouse,at=2,buttons=5,wheel", "--usb-device", "kbd,at=3,apple,pid=0x0215", "--usb-device",
           "mouse,at=4,absolute=640x480,pen"]
    emu_options = ["--cache", "strict", "--device", "vga", "--i8042", i8042, *(usb if args.case == "usb" else []),
                   "--input", "file:" + args.script, "--stats", "--vga-snapshot", snapfile,
                   "--vga-snapshot-at", "0x" + at[0]]
    shutil.copyfile(args.image, args.work)
    rc, lines = boot_console.run(boot_console.command(args.emu, args.kernel, f"{args.work},channel=0,drive=0",
                                                      args.budget, args.timeout, emu_options=emu_options,
                                                      boot_args=["console=vga"]))
    bad = boot_console.ended_badly(rc, lines)
    if args.case == "noack":
        return boot_console.verdict(bad + judge_noack(lines, snapfile), "input noack")
    bad += boot_console.missing_in_order(lines, [f"kb: step {s}" for s in (USB_STEPS if args.case == "usb" else STEPS)])
    if not any(re.match(r"kb: \d+ checks, 0 failed$", l) for l in lines):
        bad.append('missing console line "kb: N checks, 0 failed"')

    rows = screen_rows(snapfile + ".1") if os.path.exists(snapfile + ".1") else []
    if not rows:
        bad.append("no snapshot of the typed session")
    else:
        print("--- screen after the session ---\n" + "\n".join(rows))
        console = "ukbd0" if args.case == "usb" else "pckbd0"
        for want in (f"wskbd0 at {console}: console keyboard, using wsdisplay0", "login: hello sorvik",
                     "echo: hello sorvik"):
            if want not in rows:
                bad.append(f"the screen has no row {want!r}")
    if os.path.exists(snapfile + ".2"):
        bad.append("more than one snapshot point reached")

    stats = next((l for l in lines if l.startswith("sorvik-emu: i8042:")), None)
    if args.case == "usb":
        bad += judge_capture(lines, pcap, args.hid_items)
        return boot_console.verdict(bad, "input usb")
    if stats is None:
        bad.append("no controller line in the emulator's statistics")
    else:
        for want in ("LEDs 0x0", "mouse id 4", "0 keyboard overruns"):
            if want not in stats:
                bad.append(f"the controller line lacks {want!r}: {stats}")
    return boot_console.verdict(bad, "input board")


if __name__ == "__main__":
    sys.exit(main())
