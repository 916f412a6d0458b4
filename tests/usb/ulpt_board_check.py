#!/usr/bin/env python3
"""Boots the kernel under strict caches with an OHCI controller, two
printers, a scanner and a Rio player (--usb-device printer, scanner,
rio), its root the program tests/user/ulpt_board.c as init, and judges the
run:

- the attach lines: both printers bidirectional, the scanner and the Rio;
- 1 MiB through /dev/ulpt0 equals the printer's file= (cmp against the
  pattern written here); paper running out twice (paperout@) logged
  twice, once each time;
- the printer that is never selected refuses the open with EBUSY after
  16 virtual seconds; the no-reset minor sends no soft reset;
- 3000 bytes from the scanner, read as 1024 + 1024 + 952-byte transfers;
- the Rio refuses read-only and write-only opens (EACCES), as root and
  as uid 1000, and its vendor commands go both ways;
- "ulpt: passed";
- the bus capture (pcap=) as tshark reads it: the printer class requests
  decoded by its usbprinter dissector, none malformed, the soft resets
  and the scanner's transfer sizes as above.

  ulpt_board_check.py --emu EMU --kernel KERNEL --image IMG
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ffsboot"))
import boot_console  # noqa: E402

PRINT_BYTES = 1024 * 1024
PAPER_OUT = (262144, 786432)

EXPECT = [
    "ulpt0 at uhub0 port 1 configuration 1 interface 0",
    "ulpt0: using bi-directional mode",
    "ulpt1: using bi-directional mode",
    "uscanner0 at uhub0 port 3",
    "urio0 at uhub0 port 4",
    "ulpt: started",
    "ulpt: printed 1048576",
    "ulpt: no-reset minor wrote 100",
    "ulpt: scanner read 3000 sum %08x",
    "ulpt: root rio read-only open refused 13",
    "ulpt: root rio commands ok",
    "ulpt: uid1000 rio read-only open refused 13",
    "ulpt: uid1000 rio commands ok",
    "ulpt: passed",
]


def pattern(n):
    """The program's pattern: byte i is (i * 7 + i // 251) & 0xff."""
    return bytes(((i * 7 + i // 251) & 0xff) for i in range(n))


def scan_sum(data):
    """The program's sum of what the scanner sent."""
    s = 0
    for b in data:
        s = (s * 31 + b) & 0xffffffff
    return s


def tshark_rows(pcap, filt, *fields):
    cmd = ["tshark", "-r", pcap, "-Y", filt, "-T", "fields"]
    for f in fields:
        cmd += ["-e", f]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    return [l.split("\t") for l in out.splitlines() if l.strip()]


def check_pcap(pcap):
    """The capture as tshark reads it."""
    if not shutil.which("tshark"):
        return ["no tshark to read the bus capture"]
    bad = []
    status = tshark_rows(pcap, "usbprinter.bRequest == 1", "usb.device_address")
    by_addr = {}
    for (a,) in status:
        by_addr[a] = by_addr.get(a, 0) + 1
    # One status read before each 4096-byte piece of the 1 MiB and of the
    # 100 bytes, and the select waits.
    if not by_addr or max(by_addr.values()) < PRINT_BYTES // 4096 + 1:
        bad.append("tshark's usbprinter GET_PORT_STATUS counts %s, want one address with >= %d"
                   % (by_addr, PRINT_BYTES // 4096 + 1))
    if tshark_rows(pcap, "usbprinter && _ws.malformed", "frame.number"):
        bad.append("tshark finds a malformed printer class request")
    # The class form is the usbprinter dissector's; the "other" one it leaves to the USB layer.
    resets = tshark_rows(pcap, "(usbprinter.bRequest == 2 || usb.setup.bRequest == 2) && "
                         "(usb.bmRequestType == 0x21 || usb.bmRequestType == 0x23)",
                         "usb.device_address", "usb.bmRequestType")
    got = {}
    for a, t in resets:
        got.setdefault(a, []).append(int(t, 16))
    busy = max(by_addr, key=by_addr.get) if by_addr else None
    if busy is None or got.get(busy) != [0x23]:
        bad.append("the written printer's soft resets %s, want one (0x23): the no-reset minor sent none" % got)
    others = [v for a, v in got.items() if a != busy]
    if others != [[0x23, 0x21]]:
        bad.append("the never-selected printer's soft resets %s, want 0x23 then 0x21" % others)
    sizes = [int(r[0]) for r in tshark_rows(
        pcap, "usb.urb_type == 'S' && usb.transfer_type == 0x03 && usb.endpoint_address == 0x81", "usb.urb_len")]
    if sizes != [1024, 1024, 952]:
        bad.append("the scanner's bulk IN transfers %s, not 1024, 1024, 952" % sizes)
    return bad


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for n in ("--emu", "--kernel", "--image"):
        ap.add_argument(n, required=True)
    ap.add_argument("--budget", default="40G")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        work = os.path.join(d, "ulpt.img")
        shutil.copyfile(args.image, work)
        printed = os.path.join(d, "printed")
        reply = os.path.join(d, "reply")
        with open(reply, "wb") as f:
            f.write(pattern(3000))
        pcap = os.path.join(d, "usb.pcap")
        paper = ",".join("paperout@%d" % b for b in PAPER_OUT)
        emu = ["--cache", "strict", "--usb", "ohci,ports=4,pcap=" + pcap,
               "--usb-device", "printer,at=1,busy-us=20,%s,file=%s" % (paper, printed),
               "--usb-device", "printer,at=2,never-select,reset=21",
               "--usb-device", "scanner,at=3,reply=" + reply,
               "--usb-device", "rio,at=4"]
        cmd = boot_console.command(args.emu, args.kernel, f"{work},channel=0,drive=0", args.budget, 280,
                                   emu_options=emu, boot_args=["-v"])
        print("$ " + " ".join(cmd))
        rc, lines = boot_console.run(cmd)
        bad = boot_console.ended_badly(rc, lines)
        bad += boot_console.missing_in_order(lines, [l.replace("%08x", "%08x" % scan_sum(pattern(3000)))
                                                     for l in EXPECT])
        paper_lines = [l for l in lines if "ulpt0: out of paper" in l]
        if len(paper_lines) != len(PAPER_OUT):
            bad.append("%d out-of-paper lines, want %d (once each time)" % (len(paper_lines), len(PAPER_OUT)))
        waited = [l for l in lines if l.startswith("ulpt: never selected: open -1 errno 16 after ")]
        if not waited:
            bad.append("the never-selected printer's open did not fail with EBUSY")
        else:
            ms = int(waited[0].split("after ")[1].split()[0])
            if not 16000 <= ms < 18000:
                bad.append("the never-selected open waited %d ms, not 16-18 s" % ms)
        ref = os.path.join(d, "reference")
        with open(ref, "wb") as f:
            f.write(pattern(PRINT_BYTES + 100))
        c = subprocess.run(["cmp", ref, printed], capture_output=True, text=True)
        if c.returncode != 0:
            bad.append("the printer's file differs from what was written: " + (c.stdout + c.stderr).strip())
        bad += check_pcap(pcap)
    return boot_console.verdict(bad, "usbprinter printer_scanner_rio")


if __name__ == "__main__":
    sys.exit(main())
