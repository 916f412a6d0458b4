#!/usr/bin/env python3
"""Checks the a.out images tools/mkaout.py made against their links: the
header (big-endian first word of machine 143 and the kind's magic, the
seven little-endian words), and each segment, found at the kind's file
offset, equal to the same addresses of `objcopy -O binary` of the link;
the faulty images differ from the good one only where they should.

usage: aout_check.py --dir AOUT_DIR --links LINK_DIR --objcopy OBJCOPY"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile

PAGE = 4096
KINDS = {"zmagic": 0x10B, "nmagic": 0x108, "omagic": 0x107}


def rup(v):
    return (v + PAGE - 1) & ~(PAGE - 1)


def binary(objcopy, elf):
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "bin")
        subprocess.run([objcopy, "-O", "binary", elf, out], check=True)
        with open(out, "rb") as f:
            data = f.read()
    # The lowest loaded address: where -O binary starts.
    eh = open(elf, "rb").read()
    phoff, = struct.unpack_from("<I", eh, 28)
    phentsize, phnum = struct.unpack_from("<HH", eh, 42)
    lows = []
    for i in range(phnum):
        typ, off, vaddr, paddr, filesz = struct.unpack_from("<IIIII", eh, phoff + i * phentsize)
        if typ == 1 and filesz:
            lows.append(paddr)
    return min(lows), data


def check(prog, kind, a):
    errors = []
    img = open(os.path.join(a.dir, f"{prog}.{kind}"), "rb").read()
    midmag, = struct.unpack_from(">I", img, 0)
    text, data, bss, syms, entry, trsize, drsize = struct.unpack_from("<7I", img, 4)
    if midmag != (143 << 16) | KINDS[kind]:
        errors.append(f"a_midmag {midmag:#x}")
    if syms or trsize or drsize:
        errors.append("symbols or relocations recorded")
    low, bin_ = binary(a.objcopy, os.path.join(a.links, f"{prog}-{kind}.elf"))

    def mem(addr, size):
        b = bin_[addr - low:addr - low + size]
        return b + bytes(size - len(b))

    if kind == "zmagic":
        if text % PAGE or data % PAGE:
            errors.append("paged sizes not whole pages")
        segs = [(0x1020, 32, text - 32), (0x1000 + text, text, data)]
    elif kind == "nmagic":
        segs = [(0x1000, 32, text), (rup(0x1000 + text), 32 + text, data)]
    else:
        segs = [(0x1000, 32, text + data)]
    for addr, off, size in segs:
        if img[off:off + size] != mem(addr, size):
            errors.append(f"segment at {addr:#x} (file {off:#x}, {size:#x} bytes) differs from the link")
    if len(img) != segs[-1][1] + segs[-1][2]:
        errors.append(f"file is {len(img)} bytes, segments end at {segs[-1][1] + segs[-1][2]}")
    if not (0x1000 <= entry < 0x1000 + text):
        errors.append(f"entry {entry:#x} outside the text")
    return errors


def check_faults(a):
    errors = []
    good = open(os.path.join(a.dir, "user32-hello.nmagic"), "rb").read()
    want = {
        "magic109": lambda g: struct.pack(">I", (143 << 16) | 0x109) + g[4:],
        "mid142": lambda g: struct.pack(">I", (142 << 16) | 0x108) + g[4:],
        "short31": lambda g: g[:31],
        "past": lambda g: g[:12] + struct.pack("<I", 0xeffff000) + g[16:],
    }
    for name, make in want.items():
        got = open(os.path.join(a.dir, f"user32-hello.{name}"), "rb").read()
        if got != make(good):
            errors.append(f"faulty image {name} is not the good one with its one change")
    return errors


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--links", required=True)
    ap.add_argument("--objcopy", default="arm-none-eabi-objcopy")
    a = ap.parse_args()
    bad = 0
    for prog in ("user32-hello", "user32-core"):
        for kind in KINDS:
            for e in check(prog, kind, a):
                print(f"{prog}.{kind}: {e}")
                bad = 1
    for e in check_faults(a):
        print(e)
        bad = 1
    if not bad:
        print("a.out images: headers and segments match their links")
    return bad


if __name__ == "__main__":
    sys.exit(main())
