#!/usr/bin/env python3
"""Boots the kernel under strict caches with an OHCI controller and HID
functions (--usb-device hid) at the ids and interface classes for which
the report multiplexer substitutes a descriptor or sends a fix-up, its
root the program that opens each raw HID device (tests/user/uhid_open.c),
and holds the bus capture (pcap=) to tshark:

- Wacom Graphire (0x056a:0x0010): SET_REPORT(feature, id 2) 02 02 02, and
  the children are the built-in descriptor's (a mouse on report 1, the
  pen on report 2, report 3's feature), not the device's own mouse;
- Hosiden (0x0507:0x0011): SET_REPORT(feature, id 0) 01;
- PLAYSTATION 3 (0x054c:0x0268): GET_REPORT(feature 0xf2) of 17 bytes;
- Xbox One (class 0xff/0x47/0xd0): the built-in descriptor's report 0x20
  and, once opened, 05 20 on the interrupt OUT endpoint;
- Xbox 360 (class 0xff/0x5d/0x01): the built-in descriptor's reports;
- the devices' own descriptors are read only where no built-in one
  replaces them; no HID frame malformed.

  uhidev_fixups_check.py --emu EMU --kernel KERNEL --image IMG --desc-tool TOOL
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ffsboot"))
import boot_console  # noqa: E402
import hid_board_check  # noqa: E402

# A three-button mouse without report identifiers: each device's own.
MOUSE = [
    ["Usage Page", 1], ["Usage", 2], ["Collection", "Application"],
    ["Usage Page", 9], ["Usage Minimum", 1], ["Usage Maximum", 3], ["Logical Minimum", 0],
    ["Logical Maximum", 1], ["Report Size", 1], ["Report Count", 3], ["Input", ["Variable"]],
    ["Report Count", 5], ["Input", ["Constant"]],
    ["Usage Page", 1], ["Usage", "0x30"], ["Usage", "0x31"], ["Logical Minimum", -127], ["Logical Maximum", 127],
    ["Report Size", 8], ["Report Count", 2], ["Input", ["Variable", "Relative"]],
    ["End Collection"],
]
# port: (model keys, name)
DEVICES = {
    1: ("vid=0x056a,pid=0x0010", "wacom"),
    2: ("vid=0x0507,pid=0x0011", "hosiden"),
    3: ("vid=0x054c,pid=0x0268", "ps3"),
    4: ("vid=0x045e,pid=0x02d1,iclass=0xff,isubclass=0x47,iprotocol=0xd0,out-ep", "xbox-one"),
    5: ("vid=0x045e,pid=0x028e,iclass=0xff,isubclass=0x5d,iprotocol=0x01,out-ep", "xbox-360"),
}


def tshark_fields(tshark, pcap, filt, fields):
    cmd = [tshark, "-r", pcap, "-Y", filt, "-T", "fields", "-E", "separator=\t", "-E", "occurrence=f"]
    for f in fields:
        cmd += ["-e", f]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    return [dict(zip(fields, l.split("\t"))) for l in out.splitlines()]


# The attach lines: the Graphire's children are its built-in descriptor's
# (the device's own mouse has no wheel and no report ids); the game pads'
# report sizes are the built-in ones'.
EXPECT = [
    "uhidev0: 3 report ids",
    "ums0 at uhidev0 reportid 1: 3 buttons and Z dir",
    "uhid0 at uhidev0 reportid 2: input=7, output=0, feature=2",
    "uhid1 at uhidev0 reportid 3: input=0, output=0, feature=2",
    "ums1 at uhidev1: 3 buttons",
    "ums2 at uhidev2: 3 buttons",
    "uhid2 at uhidev3 reportid 32: input=17, output=0, feature=0",
    "uhid3 at uhidev4: input=20, output=6, feature=0",
    "uhidopen: 2 ok",
    "uhidopen: 3 ok",
    "uhidopen: done",
]
# (address, bmRequestType, bRequest, wValue, wLength, data) of the requests
# each device must see: the device at root port N has address N + 1.
REQUESTS = [
    (2, "0x21", "0x09", "0x0302", "3", "020202"),  # Graphire: its full protocol
    (3, "0x21", "0x09", "0x0300", "1", "01"),  # Hosiden
    (4, "0xa1", "0x01", "0x03f2", "17", ""),  # PLAYSTATION 3: starts its reports
]
OWN = {3, 4}  # the addresses whose own report descriptor is read: no built-in one replaces it


def judge_capture(tshark, pcap):
    bad = []
    got = set()
    for r in tshark_fields(tshark, pcap, "usbhid.setup.bRequest && usb.urb_type == 'S'",
                           ["usb.device_address", "usb.bmRequestType", "usbhid.setup.bRequest",
                            "usbhid.setup.wValue", "usbhid.setup.wLength", "usb.data_fragment"]):
        got.add(tuple([int(r["usb.device_address"])] + [r[k] for k in list(r)[1:]]))
    for want in REQUESTS:
        if want not in got:
            bad.append("no request %s on the capture (the HID requests: %s)" % (want, sorted(got)))
    # The Xbox One's start message, once its raw device is open.
    out = [r["usb.capdata"] for r in tshark_fields(
        tshark, pcap, "usb.device_address == 5 && usb.endpoint_address == 0x02 && usb.urb_type == 'S'",
        ["usb.capdata"])]
    if out[:1] != ["0520"]:
        bad.append("the Xbox One's interrupt OUT endpoint took %s, not 05 20 first" % out)
    # A standard request to an interface for data: the report descriptor
    # read (the HID class descriptor, which tshark leaves undecoded).
    read = {int(r["usb.device_address"]) for r in tshark_fields(
        tshark, pcap, "usb.urb_type == 'S' && usb.bmRequestType == 0x81", ["usb.device_address"])}
    if read != OWN:
        bad.append("the report descriptors of devices %s were read, not of %s" % (sorted(read), sorted(OWN)))
    if subprocess.run([tshark, "-r", pcap, "-Y", "usbhid && _ws.malformed"], capture_output=True, text=True,
                      check=True).stdout.strip():
        bad.append("tshark finds a malformed HID frame")
    return bad


def main():
    args = hid_board_check.hid_args(__doc__)
    tshark = shutil.which("tshark")
    with tempfile.TemporaryDirectory() as d:
        desc = hid_board_check.write_desc(args.desc_tool, MOUSE, d, "mouse")
        pcap = os.path.join(d, "usb.pcap")
        emu = ["--cache", "strict", "--usb", "ohci,ports=%d,pcap=%s" % (len(DEVICES), pcap)]
        for port, (keys, _) in DEVICES.items():
            emu += ["--usb-device", "hid,at=%d,%s,desc=%s" % (port, keys, desc)]
        rc, lines = hid_board_check.hid_boot(args, os.path.join(d, "fixups.img"), emu)
        bad = boot_console.ended_badly(rc, lines)
        bad += boot_console.missing_in_order(lines, EXPECT)
        bad += judge_capture(tshark, pcap) if tshark else ["no tshark to read the bus capture"]
    return boot_console.verdict(bad, "usbhid uhidev_fixups")


if __name__ == "__main__":
    sys.exit(main())
