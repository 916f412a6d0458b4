#!/usr/bin/env python3
"""Checks that every pseudo-device of the board's configuration that a
kernel image defines is reached from its pdevinit table.

The generated table refers to the attach functions weakly, so one whose
linkage differs from the table's declaration links as a null slot and is
silently never run at start-up.  For each image: each `pseudo FUNCTION`
of the configuration that the image defines (under either linkage) must
have its address in the table, and a function the image lacks must have
a null slot.

Exits 1 with one line per fault; prints "pdevinit: IMAGE N attached, M not built".
"""
import argparse
import re
import struct
import subprocess
import sys


def sections(data):
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
        raise SystemExit("check-pdevinit: not a little-endian 32-bit ELF image")
    shoff, = struct.unpack_from("<I", data, 32)
    shentsize, shnum = struct.unpack_from("<HH", data, 46)
    out = []
    for i in range(shnum):
        _, typ, _, addr, off, size = struct.unpack_from("<IIIIII", data, shoff + i * shentsize)
        if typ == 1 and addr != 0:  # PROGBITS, allocated
            out.append((addr, off, size))
    return out


def read_words(data, secs, addr, count):
    for saddr, off, size in secs:
        if saddr <= addr and addr + 4 * count <= saddr + size:
            return struct.unpack_from(f"<{count}I", data, off + addr - saddr)
    raise SystemExit(f"check-pdevinit: no section holds 0x{addr:x}")


def check(image, nm, pseudo):
    syms = subprocess.run([nm, "-C", image], check=True, capture_output=True, text=True).stdout
    defined = {}
    table = None
    for line in syms.splitlines():
        m = re.match(r"([0-9a-f]+) ([A-Za-z]) (\S+?)(\(int\))?$", line)
        if not m:
            continue
        addr, kind, name = int(m.group(1), 16), m.group(2), m.group(3)
        if name == "pdevinit" and kind in "RrDd":
            table = addr
        elif kind in "Tt":
            defined[name] = addr
    if table is None:
        return [f"{image}: no pdevinit table"]
    data = open(image, "rb").read()
    slots = read_words(data, sections(data), table, 2 * (len(pseudo) + 1))
    fns = slots[0::2]
    faults = []
    if fns[len(pseudo)] != 0 or slots[2 * len(pseudo) + 1] != 0:
        faults.append(f"{image}: the table does not end after {len(pseudo)} rows")
    built = 0
    for i, name in enumerate(pseudo):
        want = defined.get(name, 0)
        if fns[i] != want:
            what = "never runs (a null slot)" if fns[i] == 0 else f"slot 0x{fns[i]:x}, function 0x{want:x}"
            faults.append(f"{image}: {name} is defined but {what}" if want else f"{image}: {name} not defined, slot 0x{fns[i]:x}")
        built += want != 0
    print(f"pdevinit: {image} {built} attached, {len(pseudo) - built} not built")
    return faults


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--nm", required=True)
    ap.add_argument("--conf", required=True)
    ap.add_argument("images", nargs="+")
    a = ap.parse_args()
    pseudo = [l.split()[1] for l in open(a.conf) if re.match(r"pseudo\s+\S+\s+\d+", l)]
    if not pseudo:
        raise SystemExit("check-pdevinit: the configuration names no pseudo-devices")
    faults = [f for img in a.images for f in check(img, a.nm, pseudo)]
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
