#!/usr/bin/env python3
"""Boots the kernel with the VGA display on a root whose init is
tests/user/display_board.c, snapshotting the adapter each time the program
reaches display_snap(), and judges the snapshots.

  display_board_check.py --emu EMU --kernel KERNEL --image IMG --work OUT
                         --program INIT-ELF --nm NM --font PSF
                         --case screens|mono|quirk|onefont|console

screens: screens 1-3 added through the control device; the first keeps
the firmware banner and its cursor; an inactive screen's output shows when
it is switched to; mapped mode drops output, text mode brings it back; root
maps the text memory (a cell written) and the I/O page (the cursor moved)
and writes configuration registers, an ordinary user does none of these,
nor does root at security level 1; scrolling moves the display start; a
font (--font: the raw glyphs) loaded through the font device and an
inverted part of it, each selected on a screen, are in their slots byte
for byte, the first comes back with its screen, and the control device's
load adds none.
mono: the same on a monochrome adapter.  quirk: the same on an adapter
whose identifier has no display-start scrolling (the start stays 0).
onefont: the same on an adapter of a vendor whose parts get one font
slot: each font takes slot 0 in turn.
console: console=vga, the kernel's messages on screen 0 in attribute
0x02, init's output in 0x07.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "ffsboot"))
sys.path.insert(0, here)
import boot_console  # noqa: E402
import display_font  # noqa: E402

BANNER = "CATS-BIOS-2.1"
QUIRK_ID = "vendor=0x126f,device=0x0712"  # no display-start scrolling
ONEFONT_ID = "vendor=0x1002,device=0x4754"  # one character-generator slot


class Snapshot:
    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.path = path
        self.start = None
        self.cursor = None
        self.fonts = None
        self.slots = {}
        self.rows = []
        self.attrs = []
        part = None
        for l in lines:
            if l in ("rows", "attributes", "font-b", "end"):
                part = l
                continue
            if part == "rows":
                self.rows.append(l[1:-1])
            elif part == "attributes":
                r, _, runs = l.partition(" ")
                row = [None] * 80
                for run in runs.split():
                    span, _, a = run.partition(":")
                    lo, _, hi = span.partition("-")
                    for c in range(int(lo), int(hi or lo) + 1):
                        row[c] = int(a, 16)
                while len(self.attrs) <= int(r):
                    self.attrs.append([None] * 80)
                self.attrs[int(r)] = row
            elif part is None:
                if l.startswith("start "):
                    self.start = int(l.split()[1])
                elif l.startswith("cursor "):
                    v = l.split()[1]
                    self.cursor = None if v == "off" else tuple(int(x) for x in v.split(","))
                elif l.startswith("fonts "):
                    m = re.match(r"fonts a=(\d+) b=(\d+)", l)
                    self.fonts = (int(m.group(1)), int(m.group(2)))
                elif l.startswith("slot "):
                    _, n, desc = l.split(" ", 2)
                    self.slots[int(n)] = desc

    def row(self, r):
        return self.rows[r].rstrip() if r < len(self.rows) else None

    def text(self):
        return "\n".join(self.rows)


def judge_screens(snaps, case, raw):
    bad = []

    def want(cond, what, s):
        if not cond:
            bad.append(f"{what} ({os.path.basename(s.path)}: rows {[s.row(r) for r in range(3)]}, "
                       f"cursor {s.cursor}, start {s.start}, fonts {s.fonts})")

    names = ["added", "inactive-output", "screen-2", "screen-1-again", "mapped", "text-mode",
             "scrolled", "font-device", "font-control", "font-back"]
    missing = [n for n in names if n not in snaps]
    if missing:
        return [f"no snapshot for {missing}"]
    b = len(BANNER)
    s = snaps["added"]
    want(s.row(0) == BANNER and s.cursor == (0, b), "the first screen lost the banner or its cursor", s)
    s = snaps["inactive-output"]
    want(s.row(0) == BANNER + "ONE", "screen 1's output does not follow the banner at the inherited cursor", s)
    want("TWO" not in s.text(), "an inactive screen's output shows", s)
    s = snaps["screen-2"]
    want(s.row(0) == "TWO" and BANNER not in s.text() and s.cursor == (0, 3),
         "screen 2 does not show its own output", s)
    s = snaps["screen-1-again"]
    want(s.row(0) == BANNER + "ONE" and s.cursor == (0, b + 3), "screen 1 is not restored on switching back", s)
    s = snaps["mapped"]
    want("LOST" not in s.text(), "mapped mode draws the emulation's output", s)
    want(s.rows[24][79] == "!" and s.attrs[24][79] == 0x4e, "the cell written through the mapping is not there", s)
    want(s.cursor == (12, 40), "the cursor set through the mapped I/O page is not there", s)
    s = snaps["text-mode"]
    want(s.row(0) == BANNER + "ONEBACK", "text mode does not draw, or mapped mode kept output", s)
    s = snaps["scrolled"]
    want(s.row(24) == "line 39" and s.row(23) == "line 38" and s.row(0) == "line 15" and s.cursor == (24, 7),
         "the scrolled screen's rows are wrong", s)
    if case == "quirk":
        want(s.start == 0, "the quirk's adapter scrolled by the display start", s)
    else:
        want(s.start is not None and s.start > 0, "scrolling did not move the display start", s)
    # With one slot each font takes slot 0 in turn, the part one over the
    # whole one's glyphs; otherwise each has a slot of its own and the
    # built-in font keeps slot 0.
    one = case == "onefont"
    full_bytes = display_font.slot(raw, 0, 256)
    full = display_font.fnv1a(full_bytes)
    part = display_font.fnv1a(display_font.slot(raw, 0x40, 0x40, base=full_bytes if one else None, invert=True))
    s = snaps["font-device"]
    slot = s.fonts[0] if s.fonts else None
    want(s.fonts is not None and s.fonts[0] == s.fonts[1] and (slot == 0) == one, "the loaded font is not selected",
         s)
    want(s.slots.get(slot) == full, f"slot {slot} holds {s.slots.get(slot)!r}, the loaded font is {full!r}", s)
    s = snaps["font-control"]
    pslot = s.fonts[0] if s.fonts else None
    want(s.row(0) == "THREE", "screen 3 does not show its output", s)
    want(s.fonts is not None and s.fonts[0] == s.fonts[1] and (pslot == 0 if one else pslot not in (0, slot)),
         "the second font is not selected in the slot it should have", s)
    want(s.slots.get(pslot) == part, f"slot {pslot} holds {s.slots.get(pslot)!r}, the part font is {part!r}", s)
    if not one:
        want(s.slots.get(slot) == full, "the first font's slot changed", s)
    loaded = sorted(n for n, d in s.slots.items() if d not in ("empty", "firmware"))
    want(loaded == sorted({slot, pslot}), f"slots {loaded} hold fonts, only {slot} and {pslot} were loaded", s)
    s = snaps["font-back"]
    want(s.fonts == (slot, slot) and s.slots.get(slot) == full and s.row(0) == "line 15",
         "screen 1 does not get its font back", s)
    return bad


def judge_console(snaps, lines):
    bad = []
    s = snaps.get("console")
    if s is None:
        return ["no snapshot for the console"]
    print(s.text())

    def attrs_of(text):
        for r, row in enumerate(s.rows):
            c = row.find(text)
            if c >= 0:
                return {s.attrs[r][i] for i in range(c, c + len(text))}
        return None

    init = attrs_of("disp: init on the display console")
    if init != {0x07}:
        bad.append(f"init's line is not on screen 0 in attribute 0x07 (attributes {init})")
    # The device lines near the top have scrolled away by init's time
    # (the display's own console line is ktest.vga_console's).
    for msg in ("boot device: wd0", "root on wd0a dumps on wd0b", "root file system type: ffs"):
        kernel = attrs_of(msg)
        if kernel != {0x02}:
            bad.append(f"the kernel's {msg!r} is not on screen 0 in attribute 0x02 (attributes {kernel})")
    # The serial port is not the console: the kernel's messages past the
    # console's choice are not there.
    if "root file system type: ffs" in lines:
        bad.append("the kernel's messages went to the serial port")
    return bad


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("--emu", "--kernel", "--image", "--work", "--program", "--nm", "--font"):
        ap.add_argument(name, required=True)
    ap.add_argument("--case", required=True, choices=("screens", "mono", "quirk", "onefont", "console"))
    ap.add_argument("--budget", default="20G")
    ap.add_argument("--timeout", type=float, default=280)
    args = ap.parse_args()

    nm = subprocess.run([args.nm, args.program], stdout=subprocess.PIPE, text=True, check=True).stdout
    at = [l.split()[0] for l in nm.splitlines() if l.endswith(" display_snap") and l.split()[1] in "Tt"]
    if len(at) != 1:
        print("FAIL: display_snap is not in the program")
        return 1
    device = "vga,banner=" + BANNER
    if args.case == "mono":
        device += ",mono"
    elif args.case == "quirk":
        device += "," + QUIRK_ID
    elif args.case == "onefont":
        device += "," + ONEFONT_ID
    snapfile = args.work + ".vga"
    for old in [snapfile] + [f"{snapfile}.{i}" for i in range(1, 40)]:
        if os.path.exists(old):
            os.remove(old)
    emu_options = ["--cache", "strict", "--device", device, "--vga-snapshot", snapfile,
                   "--vga-snapshot-at", "0x" + at[0]]
    boot_args = ["console=vga"] if args.case == "console" else []
    shutil.copyfile(args.image, args.work)
    rc, lines = boot_console.run(boot_console.command(args.emu, args.kernel, f"{args.work},channel=0,drive=0",
                                                      args.budget, args.timeout, emu_options=emu_options,
                                                      boot_args=boot_args))
    bad = boot_console.ended_badly(rc, lines)

    # Snapshot N is the program's Nth "disp: snap N NAME" (the console
    # says which); with the display as the console the serial port does
    # not show them, and the one snapshot is the console's.
    snaps = {}
    named = [re.match(r"disp: snap (\d+) (\S+)$", l) for l in lines]
    for m in filter(None, named):
        path = f"{snapfile}.{m.group(1)}"
        if os.path.exists(path):
            snaps[m.group(2)] = Snapshot(path)
    if args.case == "console":
        if os.path.exists(snapfile + ".1"):
            snaps["console"] = Snapshot(snapfile + ".1")
        if os.path.exists(snapfile + ".2"):
            bad.append("more than one snapshot point reached")
        bad += judge_console(snaps, lines)
    else:
        bad += boot_console.missing_in_order(lines, ["wsdisplay0 at vga0 kbdmux 1", "disp: colour adapter"
                                                     if args.case != "mono" else "disp: mono adapter",
                                                     "disp: ordinary user's mappings: status 0x0",
                                                     "disp: at security level 1 root maps nothing"])
        if not any(re.match(r"disp: \d+ checks, 0 failed$", l) for l in lines):
            bad.append('missing console line "disp: N checks, 0 failed"')
        with open(args.font, "rb") as f:
            raw = f.read()
        bad += judge_screens(snaps, args.case, raw)
    return boot_console.verdict(bad, f"display {args.case}")


if __name__ == "__main__":
    sys.exit(main())
