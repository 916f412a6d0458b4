#!/usr/bin/env python3
"""Boots the kernel with an OHCI controller, a 4-port hub on root port 1
and the test device on the hub's port 2, the bus captured (pcap=) under
strict caches, and holds the capture to an independent decoder (tshark):

- every record decodes; the only malformed ones allowed are descriptor
  reads the kernel itself cut short (the answer is exactly the wLength
  its SETUP asked for, the 2-byte header read before the whole);
- the device descriptors the devices sent carry the ids, release and
  class the kernel's attach lines name;
- the hub's port requests name exactly its 4 ports.

A missing tshark fails the check."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "ktest"))
import strict_caches  # noqa: E402

FIELDS = ["frame.number", "usb.urb_id", "usb.urb_type", "usb.device_address", "usb.endpoint_address",
          "usb.bmRequestType", "usb.setup.bRequest", "usb.setup.wIndex", "usb.setup.wLength", "usb.data_len",
          "usb.bDescriptorType", "usb.idVendor", "usb.idProduct", "usb.bcdUSB", "usb.bcdDevice",
          "usb.bDeviceClass", "usbhub.setup.Port"]


def tshark_rows(tshark, pcap, extra=()):
    cmd = [tshark, "-r", pcap, *extra, "-T", "fields", "-E", "separator=\t", "-E", "occurrence=f"]
    for f in FIELDS:
        cmd += ["-e", f]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    rows = []
    for line in out.splitlines():
        vals = line.split("\t")
        vals += [""] * (len(FIELDS) - len(vals))
        rows.append(dict(zip(FIELDS, vals)))
    return rows


def num(s):
    return int(s, 0) if s else None


def malformed_failures(tshark, pcap, rows, first_packet=0):
    """The malformed records other than descriptor reads the kernel itself
    cut short (the answer exactly the wLength its SETUP asked for) and,
    with `first_packet`, the first read at address 0 that a device with that
    default-pipe packet size answers with one packet."""
    failures = []
    malformed = {r["frame.number"] for r in tshark_rows(tshark, pcap, ["-Y", "_ws.malformed"])}
    submissions = {r["usb.urb_id"]: r for r in rows if r["usb.urb_type"] == "'S'"}
    if not submissions:
        failures.append("no submissions decoded")
    for r in rows:
        if r["frame.number"] not in malformed:
            continue
        s = submissions.get(r["usb.urb_id"])
        asked = num(s["usb.setup.wLength"]) if s else None
        got = num(r["usb.data_len"])
        first = (first_packet and s and got == first_packet and s["usb.setup.bRequest"] == "6"
                 and num(s["usb.device_address"]) == 0)
        if first:
            continue
        if r["usb.urb_type"] != "'C'" or asked is None or got != asked or s["usb.bmRequestType"] != "0x80":
            failures.append("frame %s malformed (not a descriptor read cut to its wLength)" % r["frame.number"])
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    args = ap.parse_args()
    tshark = shutil.which("tshark")
    if tshark is None:
        print("FAIL: tshark is not installed")
        return 1
    failures = []
    with tempfile.TemporaryDirectory() as d:
        pcap = os.path.join(d, "usb.pcap")
        # Backspaces cover the boot up to the root question (raw bytes: the
        # escaped form would not fit in one argument), then "halt".
        keys = "\x08" * 30000 + "halt\\r" + "x" * 300
        cmd = [args.emu, "--budget", "400M", "--timeout", "120", "--rtc-time", "1700000000", "--cache", "strict",
               "--stats", "--usb", "ohci,pcap=" + pcap, "--usb-device", "hub,at=1,ports=4",
               "--usb-device", "test,at=1.2",
               "--console-input=" + keys, args.kernel]
        run = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
        console = run.stdout
        failures += strict_caches.problems(cmd, run.stderr)
        for want in ["uhub1 at uhub0 port 1: Sorvik Emulated USB hub, class 9/0, rev 1.10/1.00, addr 2",
                     "ugen0 at uhub1 port 2",
                     "ugen0: Sorvik USB test device, class 0/0, rev 1.10/1.00, addr 3",
                     "The operating system has halted."]:
            if want not in console:
                failures.append("console: missing '%s'" % want)
        if not os.path.exists(pcap) or os.path.getsize(pcap) <= 24:
            print("FAIL: no capture records")
            return 1

        rows = tshark_rows(tshark, pcap)
        failures += malformed_failures(tshark, pcap, rows)
        submissions = {r["usb.urb_id"]: r for r in rows if r["usb.urb_type"] == "'S'"}

        # The device descriptors as the devices sent them (whole, 18 bytes).
        ddesc = {}
        for r in rows:
            if r["usb.urb_type"] == "'C'" and r["usb.bDescriptorType"] == "0x01" and num(r["usb.data_len"]) == 18:
                ddesc[num(r["usb.device_address"])] = r
        wants = {2: (0x1209, None, 0x0110, 0x0100, 9), 3: (0x1209, 0x0001, 0x0110, 0x0100, 0)}
        for addr, (vid, pid, usbrev, rel, cls) in wants.items():
            r = ddesc.get(addr)
            if r is None:
                failures.append("no device descriptor from address %d" % addr)
                continue
            got = (num(r["usb.idVendor"]), num(r["usb.idProduct"]), num(r["usb.bcdUSB"]), num(r["usb.bcdDevice"]),
                   num(r["usb.bDeviceClass"]))
            want = (vid, got[1] if pid is None else pid, usbrev, rel, cls)
            if got != want:
                failures.append("address %d: descriptor %s, the kernel's line says %s" % (addr, got, want))

        # The hub's port requests (class, other recipient) name ports 1-4.
        ports = {num(r["usbhub.setup.Port"]) for r in submissions.values()
                 if num(r["usb.device_address"]) == 2 and r["usb.bmRequestType"] in ("0x23", "0xa3")}
        if ports != {1, 2, 3, 4}:
            failures.append("hub port requests name ports %s, not 1-4" % sorted(p for p in ports if p is not None))

    for f in failures:
        print("FAIL: " + f)
    print("%d records, %d submissions; %s" % (len(rows), len(submissions), "ok" if not failures else "failed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
