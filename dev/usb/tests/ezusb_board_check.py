#!/usr/bin/env python3
"""Boots the kernel with the emulator's EZ-USB part (0x1527:0x0200, no
program) on root port 1 of an OHCI controller, under strict caches, and
checks that the YAP handset's driver loads its program and the part comes
back as the loaded product:

- the console has uyap0's attach lines, its detach when the part leaves
  the bus, and the part's return on the same port;
- the bus capture (pcap=), decoded by tshark, has the part's device
  descriptor first with product 0x0200, then with 0x0201;
- the part's memory as the emulator dumped it when its CPU started holds
  the kernel's image at every address the image names: the records are
  read out of the kernel's ELF file (the symbol uyap_firmwares, a list of
  record lists, each record length, address and data pointer) with
  pyelftools, apart from how the kernel builds them; the CPU control byte
  is 0 (running) and every address the image leaves alone is 0.

With --refuse-reset the part stalls writes to its CPU control byte and
the driver reports "download ezdata error: STALLED".  A missing tshark or
pyelftools fails the check."""

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "ktest"))
import strict_caches  # noqa: E402

CPUCS = 0x7F92


def image_from_elf(path):
    """[(address, bytes)] of every record of every list in uyap_firmwares."""
    from elftools.elf.elffile import ELFFile
    with open(path, "rb") as f:
        elf = ELFFile(f)
        symtab = elf.get_section_by_name(".symtab")
        if symtab is None:
            raise RuntimeError("no symbol table")
        syms = symtab.get_symbol_by_name("uyap_firmwares")
        if not syms:
            raise RuntimeError("no symbol uyap_firmwares")
        sections = [s for s in elf.iter_sections() if s["sh_addr"] != 0 and s["sh_type"] == "SHT_PROGBITS"]
        little = elf.little_endian

        def read(addr, n):
            for s in sections:
                if s["sh_addr"] <= addr and addr + n <= s["sh_addr"] + s["sh_size"]:
                    data = s.data()
                    off = addr - s["sh_addr"]
                    return data[off:off + n]
            raise RuntimeError("address 0x%08x (%d bytes) is in no loaded section" % (addr, n))

        e = "<" if little else ">"
        records = []
        lst = syms[0]["st_value"]
        for i in range(64):
            (recs,) = struct.unpack(e + "I", read(lst + 4 * i, 4))
            if recs == 0:
                break
            for j in range(1 << 16):
                # length (1 byte, then padding), address (2 bytes), data pointer
                length, address, data = struct.unpack(e + "BxHI", read(recs + 8 * j, 8))
                if length == 0:
                    break
                records.append((address, read(data, length)))
        return records


def boot(emu, kernel, usb, device, pad=60000):
    """The console, and what the run's cache figures show is wrong."""
    keys = "\x08" * pad + "halt\\r" + "x" * 300
    cmd = [emu, "--budget", "2G", "--timeout", "200", "--rtc-time", "1700000000", "--cache", "strict", "--stats",
           "--usb", usb, "--usb-device", device, "--console-input=" + keys, kernel]
    run = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace",
                         timeout=280)
    return run.stdout, strict_caches.problems(cmd, run.stderr)


def in_order(console, wants):
    """The lines of wants missing from console, in order."""
    lines = console.splitlines()
    at, missing = 0, []
    for w in wants:
        for k in range(at, len(lines)):
            if lines[k] == w:
                at = k + 1
                break
        else:
            missing.append(w)
    return missing


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--refuse-reset", action="store_true")
    args = ap.parse_args()
    failures = []
    if args.refuse_reset:
        console, faults = boot(args.emu, args.kernel, "ohci", "ezusb,at=1,refuse-reset")
        failures += faults
        for m in in_order(console, ["uyap0 at uhub0 port 1",
                                    "uyap0: Silicon Portals YAP Phone (no firmware), rev 1.10/0.01, addr 2",
                                    "uyap0: download ezdata error: STALLED",
                                    "The operating system has halted."]):
            failures.append("console: missing %r" % m)
        if "disconnected" in console:
            failures.append("console: the part left the bus though its CPU stayed held")
    else:
        tshark = shutil.which("tshark")
        if tshark is None:
            print("FAIL: tshark is not installed")
            print("0 passed, 1 failed")
            return 1
        try:
            records = image_from_elf(args.kernel)
        except ImportError:
            print("FAIL: pyelftools is not installed")
            print("0 passed, 1 failed")
            return 1
        with tempfile.TemporaryDirectory() as d:
            pcap, dump = os.path.join(d, "usb.pcap"), os.path.join(d, "ez.bin")
            console, faults = boot(args.emu, args.kernel, "ohci,pcap=" + pcap, "ezusb,at=1,dump=" + dump)
            failures += faults
            for m in in_order(console, ["uyap0 at uhub0 port 1",
                                        "uyap0: Silicon Portals YAP Phone (no firmware), rev 1.10/0.01, addr 2",
                                        "uyap0: detached",
                                        "uyap0: at uhub0 port 1 (addr 2) disconnected",
                                        "The operating system has halted."]):
                failures.append("console: missing %r" % m)
            # No driver knows the loaded product: the generic one takes it.
            lines = console.splitlines()
            back = [l for i, l in enumerate(lines)
                    if re.match(r"ugen\d+: .*, addr 2$", l) and i > 0 and re.match(r"ugen\d+ at uhub0 port 1$", lines[i - 1])]
            if len(back) != 1:
                failures.append("console: the loaded part's line on port 1: %r" % back)
            out = subprocess.run([tshark, "-r", pcap, "-Y", "usb.bDescriptorType == 1 && usb.idVendor", "-T",
                                  "fields", "-e", "usb.idVendor", "-e", "usb.idProduct"],
                                 capture_output=True, text=True).stdout
            ids = []
            for line in out.splitlines():
                v, _, p = line.partition("\t")
                pair = (int(v, 0), int(p, 0))
                if not ids or ids[-1] != pair:
                    ids.append(pair)
            if ids != [(0x1527, 0x0200), (0x1527, 0x0201)]:
                failures.append("capture: device descriptors %s, want 1527:0200 then 1527:0201" %
                                ["%04x:%04x" % i for i in ids])
            if not os.path.exists(dump):
                failures.append("no dump: the part's CPU never started")
            else:
                mem = open(dump, "rb").read()
                if len(mem) != 65536:
                    failures.append("dump is %d bytes, not 65536" % len(mem))
                want = bytearray(65536)
                named = bytearray(65536)
                for address, data in records:
                    for i, b in enumerate(data):
                        want[address + i] = b
                        named[address + i] = 1
                if not named[CPUCS]:
                    failures.append("image: no record writes the CPU control byte")
                want[CPUCS] = 0  # the loader's last write lets the CPU run
                total = sum(len(data) for _, data in records)
                bad = [a for a in range(min(len(mem), 65536)) if mem[a] != want[a]]
                print("# image: %d records, %d bytes; %d of 65536 addresses differ" % (len(records), total,
                                                                                         len(bad)))
                for a in bad[:8]:
                    failures.append("dump 0x%04x = 0x%02x, %s 0x%02x" % (a, mem[a], "image" if named[a] else
                                                                        "untouched", want[a]))
                if len(records) == 0:
                    failures.append("image: no records")
    for f in failures:
        print("FAIL: " + f)
    print("%d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
