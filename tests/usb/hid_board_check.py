#!/usr/bin/env python3
"""Boots the kernel under strict caches with an OHCI controller and a HID
function (--usb-device hid) whose descriptor has report identifiers 1 and
2, its root the raw HID program as init (tests/user/uhid_reports.c), and
judges the run:

- the multiplexer's and the two raw devices' attach lines, with the
  report sizes the descriptor gives;
- each raw device read exactly its own reports, without the identifier
  byte, in order;
- a set-report and immediate mode refused (EPERM) on a read-only
  descriptor and taken on a read-write one, as root and as uid 1000;
- "uhid: passed".

  hid_board_check.py --emu EMU --kernel KERNEL --image IMG --desc-tool TOOL
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ffsboot"))
import boot_console  # noqa: E402

# Report 1: two 8-bit inputs, one 8-bit output, one 16-bit feature;
# report 2: three 8-bit inputs.  tools/usb-desc.py (written from HID 1.11,
# apart from the kernel) encodes them.
ITEMS = [
    ["Usage Page", 1], ["Usage", 0], ["Collection", "Application"],
    ["Report ID", 1], ["Usage", "0x30"], ["Usage", "0x31"], ["Report Size", 8], ["Report Count", 2],
    ["Input", ["Variable"]],
    ["Usage", "0x40"], ["Report Count", 1], ["Output", ["Variable"]],
    ["Usage", "0x41"], ["Report Size", 16], ["Feature", ["Variable"]],
    ["Report ID", 2], ["Usage", "0x32"], ["Report Size", 8], ["Report Count", 3], ["Input", ["Variable"]],
    ["End Collection"],
]
# Late enough that init has both devices open: a report for an
# identifier whose device is closed is dropped.
REPORTS = "40000 01 aa bb\n40100 02 11 22 33\n40200 01 cc dd\n"

EXPECT = [
    "uhidev0: 2 report ids",
    "uhid0 at uhidev0 reportid 1: input=2, output=1, feature=2",
    "uhid1 at uhidev0 reportid 2: input=3, output=0, feature=0",
    "uhid: started",
]
SETS = [
    "uhid: root read-only set-report -1 immediate -1",
    "uhid: root read-write set-report 0 immediate 0",
    "uhid: uid1000 read-only set-report -1 immediate -1",
    "uhid: uid1000 read-write set-report 0 immediate 0",
]


def reads(lines, unit):
    out = []
    for l in lines:
        if l.startswith("uhid: %d read" % unit):
            out += l.split()[3:]
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for n in ("--emu", "--kernel", "--image", "--desc-tool"):
        ap.add_argument(n, required=True)
    ap.add_argument("--budget", default="20G")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        work = os.path.join(d, "hid.img")
        shutil.copyfile(args.image, work)
        items = os.path.join(d, "items.json")
        with open(items, "w") as f:
            json.dump(ITEMS, f)
        desc = os.path.join(d, "desc.bin")
        subprocess.run([sys.executable, args.desc_tool, "hid-write", items, desc], check=True)
        reports = os.path.join(d, "reports")
        with open(reports, "w") as f:
            f.write(REPORTS)
        emu = ["--cache", "strict", "--usb", "ohci", "--usb-device",
               "hid,at=1,out-ep,desc=%s,reports=%s" % (desc, reports)]
        cmd = boot_console.command(args.emu, args.kernel, f"{work},channel=0,drive=0", args.budget, 280,
                                   emu_options=emu, boot_args=["-v"])
        print("$ " + " ".join(cmd))
        rc, lines = boot_console.run(cmd)
        bad = boot_console.ended_badly(rc, lines)
        bad += boot_console.missing_in_order(lines, EXPECT + SETS + ["uhid: passed"])
        if reads(lines, 0) != ["aa", "bb", "cc", "dd"]:
            bad.append("uhid0 read %s, not aa bb cc dd" % reads(lines, 0))
        if reads(lines, 1) != ["11", "22", "33"]:
            bad.append("uhid1 read %s, not 11 22 33" % reads(lines, 1))
        if any("bad repid" in l for l in lines):
            bad.append("a report was dispatched with a bad identifier")
    return boot_console.verdict(bad, "usbhid uhid_multi_report")


if __name__ == "__main__":
    sys.exit(main())
