#!/usr/bin/env python3
"""Turns an ARM ELF link (made with tests/user32/aout-KIND.ld) into an old
a.out image of this machine, and writes the deliberately faulty ones.

Header (32 bytes): a_midmag big-endian (flags << 26 | 143 << 16 | magic),
then a_text, a_data, a_bss, a_syms, a_entry, a_trsize, a_drsize
little-endian.  Kinds:
  zmagic (0x10b) the header is the first 32 bytes of the text, which is
                 mapped at 4096 from file offset 0; text and data are whole
                 pages; data follows at 4096 + a_text from offset a_text
  nmagic (0x108) text at 4096 from offset 32; data at 4096 + a_text
                 rounded up to a page, from offset 32 + a_text
  omagic (0x107) text and data read in together at 4096 from offset 32

usage: mkaout.py --kind KIND ELF OUT [--magic M] [--mid N] [--truncate N]
                 [--bss N] [--data N] [--print]
--magic/--mid/--bss/--data put another value in the header; --truncate
cuts the file to N bytes; --print shows the header fields and segments as
offset/address/size lines."""
import argparse
import struct
import sys

PAGE = 4096
TEXT_ADDR = 0x1000
MID = 143
MAGIC = {"zmagic": 0x10B, "nmagic": 0x108, "omagic": 0x107}
SHF_WRITE, SHF_ALLOC, SHF_EXECINSTR = 1, 2, 4
SHT_NOBITS = 8


def rup(v, a=PAGE):
    return (v + a - 1) & ~(a - 1)


def sections(elf):
    if elf[:4] != b"\x7fELF" or elf[4] != 1 or elf[5] != 1:
        raise SystemExit("not a 32-bit little-endian ELF file")
    entry, = struct.unpack_from("<I", elf, 24)
    shoff, = struct.unpack_from("<I", elf, 32)
    shentsize, shnum = struct.unpack_from("<HH", elf, 46)
    out = []
    for i in range(shnum):
        name, typ, flags, addr, off, size = struct.unpack_from("<IIIIII", elf, shoff + i * shentsize)
        if flags & SHF_ALLOC and size:
            out.append((typ, flags, addr, off, size))
    return entry, out


def layout(kind, elf):
    """(text bytes, data bytes, a_bss, entry) as the kind lays them out."""
    entry, secs = sections(elf)
    # Code and read-only data are text (a link with -N marks code writable).
    text = [s for s in secs if s[1] & SHF_EXECINSTR or not s[1] & SHF_WRITE]
    data = [s for s in secs if s not in text and s[0] != SHT_NOBITS]
    bss = [s for s in secs if s[0] == SHT_NOBITS]
    start = TEXT_ADDR + (32 if kind == "zmagic" else 0)
    if text and min(s[2] for s in text) < start:
        raise SystemExit(f"text below {start:#x}: not linked with aout-{kind}.ld")
    text_end = max((s[2] + s[4] for s in text), default=start)
    data_start = min((s[2] for s in data + bss), default=rup(text_end))
    data_end = max((s[2] + s[4] for s in data), default=data_start)
    bss_end = max((s[2] + s[4] for s in bss), default=data_end)
    if kind == "omagic":
        text_len = data_start - TEXT_ADDR
    elif kind == "nmagic":
        text_len = text_end - TEXT_ADDR
        if data_start != rup(TEXT_ADDR + text_len):
            raise SystemExit("nmagic: data does not start on the page after the text")
    else:
        text_len = rup(text_end - TEXT_ADDR)
        if data_start != TEXT_ADDR + text_len:
            raise SystemExit("zmagic: data does not start on the page after the text")
    data_len = data_end - data_start
    if kind == "zmagic":
        data_len = rup(data_len)
    mem = bytearray(max(bss_end, data_start + data_len) - TEXT_ADDR)
    for typ, flags, addr, off, size in text + data:
        mem[addr - TEXT_ADDR:addr - TEXT_ADDR + size] = elf[off:off + size]
    t = bytes(mem[:text_len])
    d = bytes(mem[data_start - TEXT_ADDR:data_start - TEXT_ADDR + data_len])
    a_bss = max(0, bss_end - (data_start + data_len))
    return t, d, a_bss, entry


def header(flags, mid, magic, text, data, bss, entry):
    midmag = (flags << 26) | (mid << 16) | magic
    return struct.pack(">I", midmag) + struct.pack("<7I", text, data, bss, 0, entry, 0, 0)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kind", choices=sorted(MAGIC), required=True)
    ap.add_argument("elf")
    ap.add_argument("out")
    ap.add_argument("--magic", type=lambda v: int(v, 0))
    ap.add_argument("--mid", type=lambda v: int(v, 0), default=MID)
    ap.add_argument("--flags", type=lambda v: int(v, 0), default=0)
    ap.add_argument("--bss", type=lambda v: int(v, 0))
    ap.add_argument("--data", type=lambda v: int(v, 0))
    ap.add_argument("--truncate", type=int)
    ap.add_argument("--print", action="store_true")
    a = ap.parse_args()
    with open(a.elf, "rb") as f:
        elf = f.read()
    t, d, bss, entry = layout(a.kind, elf)
    magic = a.magic if a.magic is not None else MAGIC[a.kind]
    h = header(a.flags, a.mid, magic, len(t), a.data if a.data is not None else len(d),
               a.bss if a.bss is not None else bss, entry)
    if a.kind == "zmagic":
        img = h + t[32:] + d  # the header takes the text's first 32 bytes
    else:
        img = h + t + d
    if a.truncate is not None:
        img = img[:a.truncate]
    with open(a.out, "wb") as f:
        f.write(img)
    if a.print:
        text_off = 0 if a.kind == "zmagic" else 32
        data_addr = rup(TEXT_ADDR + len(t)) if a.kind == "nmagic" else TEXT_ADDR + len(t)
        print(f"midmag {struct.unpack('>I', h[:4])[0]:#010x} text {len(t):#x} data {len(d):#x} bss {bss:#x} "
              f"entry {entry:#x}")
        print(f"text offset {text_off:#x} address {TEXT_ADDR:#x} size {len(t):#x}")
        print(f"data offset {text_off + len(t):#x} address {data_addr:#x} size {len(d):#x}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
