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
- "uhid: passed";
- the report descriptor on the bus capture (pcap=) as tshark's usbhid
  dissector reads it: the items written, no HID frame malformed.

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


def short_items(data):
    """(type, tag) of each short item of a report descriptor (HID 1.11 6.2.2.2)."""
    out, p = [], 0
    while p < len(data):
        out.append(((data[p] >> 2) & 3, data[p] >> 4))
        p += 1 + (0, 1, 2, 4)[data[p] & 3]
    return out


def check_pcap(pcap, desc):
    """The report descriptor as tshark's usbhid dissector reads it from the
    bus capture: the items written, and no HID frame malformed."""
    bad = []
    tshark = shutil.which("tshark")
    if not tshark:
        return ["no tshark to read the bus capture"]
    run = lambda *a: subprocess.run([tshark, "-r", pcap, *a], capture_output=True, text=True, check=True).stdout
    rows = run("-Y", "usbhid.item.bTag", "-T", "fields", "-e", "usbhid.item.bType", "-e", "usbhid.item.bTag",
               "-E", "occurrence=a").split("\n")
    rows = [r for r in rows if r.strip()]
    want = short_items(desc)
    if not rows:
        bad.append("tshark found no HID report descriptor in the capture")
    for r in rows:
        types, tags = r.split("\t")
        got = [(int(a, 0), int(b, 0)) for a, b in zip(types.split(","), tags.split(","))]
        if got != want:
            bad.append("tshark's items %s, not the descriptor's %s" % (got, want))
    if run("-Y", "usbhid && _ws.malformed").strip():
        bad.append("tshark finds a malformed HID frame")
    return bad


def reads(lines, unit):
    out = []
    for l in lines:
        if l.startswith("uhid: %d read" % unit):
            out += l.split()[3:]
    return out


def hid_args(doc):
    """The arguments of a HID boot check: --emu, --kernel, --image, --desc-tool, --budget."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    for n in ("--emu", "--kernel", "--image", "--desc-tool"):
        ap.add_argument(n, required=True)
    ap.add_argument("--budget", default="20G")
    return ap.parse_args()


def write_desc(tool, items, d, name):
    """A report descriptor file in D encoding ITEMS (tools/usb-desc.py)."""
    path = os.path.join(d, name + ".json")
    with open(path, "w") as f:
        json.dump(items, f)
    desc = os.path.join(d, name + ".bin")
    subprocess.run([sys.executable, tool, "hid-write", path, desc], check=True)
    return desc


def hid_boot(args, work, emu):
    """Boots a copy WORK of the image with the emulator's options EMU and
    the kernel verbose; answers (exit status, console lines)."""
    shutil.copyfile(args.image, work)
    cmd = boot_console.command(args.emu, args.kernel, f"{work},channel=0,drive=0", args.budget, 280,
                               emu_options=emu, boot_args=["-v"])
    print("$ " + " ".join(cmd))
    return boot_console.run(cmd)


def main():
    args = hid_args(__doc__)
    with tempfile.TemporaryDirectory() as d:
        desc = write_desc(args.desc_tool, ITEMS, d, "desc")
        reports = os.path.join(d, "reports")
        with open(reports, "w") as f:
            f.write(REPORTS)
        pcap = os.path.join(d, "usb.pcap")
        emu = ["--cache", "strict", "--usb", "ohci,pcap=" + pcap, "--usb-device",
               "hid,at=1,out-ep,desc=%s,reports=%s" % (desc, reports)]
        rc, lines = hid_boot(args, os.path.join(d, "hid.img"), emu)
        bad = boot_console.ended_badly(rc, lines)
        bad += boot_console.missing_in_order(lines, EXPECT + SETS + ["uhid: passed"])
        if reads(lines, 0) != ["aa", "bb", "cc", "dd"]:
            bad.append("uhid0 read %s, not aa bb cc dd" % reads(lines, 0))
        if reads(lines, 1) != ["11", "22", "33"]:
            bad.append("uhid1 read %s, not 11 22 33" % reads(lines, 1))
        with open(desc, "rb") as f:
            bad += check_pcap(pcap, f.read())
        if any("bad repid" in l for l in lines):
            bad.append("a report was dispatched with a bad identifier")
    return boot_console.verdict(bad, "usbhid uhid_multi_report")


if __name__ == "__main__":
    sys.exit(main())
