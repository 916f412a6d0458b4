#!/usr/bin/env python3
"""Boots the kernel under strict caches with an OHCI controller, the
emulator's test device on root port 1 and a keyboard on port 2, the boot
argument ugen_override=1 giving both to the generic driver, its root the
generic device program as init (tests/user/ugen_calls.c), and judges the
run:

- ugen0 and ugen1 attach, and no keyboard driver takes the keyboard;
- every group of the program's checks passed (control requests, bulk
  plain, read-ahead and write-behind, interrupt reads, isochronous IN
  with a slow reader, time-out, stall, the configuration rules, poll and
  kqueue, the keyboard's interface, the write rule as root and uid 1000,
  the device pulling its own cable under a blocked reader: EIO, no panic);
- on the bus capture (pcap=) as tshark reads it: the vendor requests the
  program asked for, with their lengths, no refused SET_CONFIGURATION
  (value 2) on the wire, and no malformed frame of the test device.

  ugen_board_check.py --emu EMU --kernel KERNEL --image IMG
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ffsboot"))
import boot_console  # noqa: E402

EXPECT = [
    "ugen0 at uhub0 port 1",
    "ugen1 at uhub0 port 2",
    "ugen: started",
    "ugen: control ok",
    "ugen: bulk plain ok",
    "ugen: bulk read-ahead ok",
    "ugen: bulk write-behind ok",
    "ugen: interrupt ok",
    "ugen: timeout and stall ok",
    "ugen: isochronous ok",
    "ugen: keyboard ok",
    "ugen: root read-only request -1/1 set-config -1/1",
    "ugen: root read-write request 4/0 set-config 0/0",
    "ugen: uid1000 read-only request -1/1 set-config -1/1",
    "ugen: uid1000 read-write request 4/0 set-config 0/0",
    "ugen0: at uhub0 port 1 (addr 2) disconnected",
    "ugen: unplug ok",
    "ugen: passed",
]

# (bmRequestType, bRequest, wLength) of the requests the program sent
# through the control node, each seen on the wire.
ASKED = [(0xC0, 0x04, 100), (0x40, 0x05, 8), (0xC0, 0x06, 8), (0xC0, 0x04, 4)]


def check_pcap(pcap):
    bad = []
    tshark = shutil.which("tshark")
    if not tshark:
        return ["no tshark to read the bus capture"]
    run = lambda *a: subprocess.run([tshark, "-r", pcap, *a], capture_output=True, text=True, check=True).stdout
    rows = run("-Y", "usb.setup.bRequest", "-T", "fields", "-e", "usb.bmRequestType", "-e", "usb.setup.bRequest",
               "-e", "usb.setup.wLength").split("\n")
    seen = set()
    for r in rows:
        f = r.split("\t")
        if len(f) == 3 and f[0]:
            seen.add(tuple(int(x, 0) for x in f))
    if run("-Y", "usb.bmRequestType == 0x00 && usb.setup.bRequest == 9 && usb.bConfigurationValue == 2").strip():
        bad.append("a refused SET_CONFIGURATION 2 reached the device")
    for want in ASKED:
        if want not in seen:
            bad.append("tshark finds no request %s in the capture" % (want,))
    # The test device's frames (address 2), but for the 2-byte probes of
    # string descriptors (their length byte only) the core's string reads
    # make, which tshark takes for cut descriptors.
    malformed = run("-Y", "usb.device_address == 2 && _ws.malformed && !(usb.urb_len == 2)").strip()
    if malformed:
        bad.append("tshark finds malformed frames:\n" + "\n".join(malformed.splitlines()[:10]))
    return bad


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for n in ("--emu", "--kernel", "--image"):
        ap.add_argument(n, required=True)
    ap.add_argument("--budget", default="20G")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        work = os.path.join(d, "ugen.img")
        shutil.copyfile(args.image, work)
        pcap = os.path.join(d, "usb.pcap")
        emu = ["--cache", "strict", "--usb", "ohci,pcap=" + pcap, "--usb-device", "test,at=1",
               "--usb-device", "kbd,at=2"]
        cmd = boot_console.command(args.emu, args.kernel, f"{work},channel=0,drive=0", args.budget, 280,
                                   emu_options=emu, boot_args=["ugen_override=1"])
        print("$ " + " ".join(cmd))
        rc, lines = boot_console.run(cmd)
        bad = boot_console.ended_badly(rc, lines)
        bad += boot_console.missing_in_order(lines, EXPECT)
        for l in lines:
            if l.startswith("ukbd") or l.startswith("uhidev"):
                bad.append("the keyboard went to another driver: %r" % l)
            if l.startswith("ugen: check failed"):
                bad.append(l)
        bad += check_pcap(pcap)
    return boot_console.verdict(bad, "usbgen ugen_test_device")


if __name__ == "__main__":
    sys.exit(main())
