#!/usr/bin/env python3
"""Writes a linked kernel image's own symbol table into the image.

The loader hands the kernel no symbols, so the linker reserves the section
.kernel_symtab (arch/arm/kernel.ld) and this step fills it, in place, with
a small ELF image of the file's symbols: the ELF header, the file's section
headers (so each symbol keeps its section, and the binutils name it as in
the file) with no contents but the symbol and string tables, the section
names, the symbols (sorted as the kernel keeps them) and their names.  Only the section's bytes change, so
no address moves.  When every symbol is one the kernel keeps, the last 32
bytes of the section hold a summary (struct ksyms_prepared, sys/ksyms.h:
the counts, the longest name and the address range) so that the boot
takes the table as it lies instead of walking every name.  Kept are the symbols `nm` lists: defined, named, not
file or section symbols, not the ARM mapping symbols ($a, $d, $t).

    kernel-symtab.py [--size-variable NAME] IMAGE     write the table
    kernel-symtab.py --extract OUT IMAGE              copy the section's
                                                      image out
Fails (status 1, one line) when the image has no such section or the
table does not fit in it.
"""
import argparse
import struct
import sys

SECTION = ".kernel_symtab"
EHDR = struct.Struct("<16sHHIIIIIHHHHHH")
SHDR = struct.Struct("<IIIIIIIIII")
SYM = struct.Struct("<IIIBBH")
SHT_PROGBITS, SHT_SYMTAB, SHT_STRTAB, SHT_NOBITS = 1, 2, 3, 8
STT_SECTION, STT_FILE = 3, 4
STT_NOTYPE = 0
STB_GLOBAL = 1
SHN_UNDEF = 0
PREPARED = struct.Struct("<8sIIIIII")
PREPARED_MAGIC = b"KSYMPRE1"
KSYMS_MAX_ID = 65536


class Elf:
    def __init__(self, data):
        if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
            raise ValueError("not a 32-bit little-endian ELF file")
        self.data = data
        self.ehdr = list(EHDR.unpack_from(data, 0))
        shoff, shentsize, shnum, shstrndx = self.ehdr[6], self.ehdr[11], self.ehdr[12], self.ehdr[13]
        if shentsize != SHDR.size or shnum == 0:
            raise ValueError("no section headers")
        self.shdrs = [list(SHDR.unpack_from(data, shoff + i * SHDR.size)) for i in range(shnum)]
        sh = self.shdrs[shstrndx]
        self.shstrtab = data[sh[4]:sh[4] + sh[5]]

    def name(self, i):
        off = self.shdrs[i][0]
        return self.shstrtab[off:self.shstrtab.index(b"\0", off)].decode()

    def section(self, name):
        for i in range(len(self.shdrs)):
            if self.name(i) == name:
                return i
        return None


def mapping_symbol(name):
    return len(name) >= 2 and name[0:1] == b"$" and name[1:2] in b"adt" and (len(name) == 2 or name[2:3] == b".")


def kept_symbols(elf):
    """(name, value, size, info, other, shndx) of the symbols to carry."""
    symtab = next((i for i, sh in enumerate(elf.shdrs) if sh[1] == SHT_SYMTAB), None)
    if symtab is None:
        raise ValueError("no symbol table")
    sh = elf.shdrs[symtab]
    strs_sh = elf.shdrs[sh[6]]
    strs = elf.data[strs_sh[4]:strs_sh[4] + strs_sh[5]]
    out = []
    for k in range(1, sh[5] // SYM.size):
        st_name, value, size, info, other, shndx = SYM.unpack_from(elf.data, sh[4] + k * SYM.size)
        name = strs[st_name:strs.index(b"\0", st_name)]
        if not name or shndx == SHN_UNDEF or (info & 0xF) in (STT_SECTION, STT_FILE) or mapping_symbol(name):
            continue
        out.append((name, value, size, info, other, shndx))
    return symtab, sh[6], out


def build_image(elf):
    symtab, strtab, syms = kept_symbols(elf)
    # In the kernel symbol service's own order (STB_GLOBAL first, then by
    # name, byte by byte), so that the boot need not sort the table.
    syms.sort(key=lambda s: (s[3] >> 4 != STB_GLOBAL, s[0]))
    strs = bytearray(b"\0")
    offsets = {}
    for s in syms:
        if s[0] not in offsets:
            offsets[s[0]] = len(strs)
            strs += s[0] + b"\0"
    nsec = len(elf.shdrs)
    shoff = EHDR.size
    shstroff = shoff + nsec * SHDR.size
    symoff = (shstroff + len(elf.shstrtab) + 3) & ~3
    symsize = (len(syms) + 1) * SYM.size
    stroff = symoff + symsize
    total = stroff + len(strs)

    # EHDR fields: ident, type, machine, version, entry, phoff, shoff, flags,
    # ehsize, phentsize, phnum, shentsize, shnum, shstrndx.
    ehdr = [elf.ehdr[0], elf.ehdr[1], elf.ehdr[2], elf.ehdr[3], elf.ehdr[4], 0, shoff, elf.ehdr[7],
            EHDR.size, 0, 0, SHDR.size, nsec, elf.ehdr[13]]
    out = bytearray(EHDR.pack(*ehdr))
    for i, sh in enumerate(elf.shdrs):
        sh = list(sh)
        if i == symtab:
            # Globals come first here, so no index splits locals from
            # globals: every symbol is below sh_info.
            sh[4], sh[5], sh[6], sh[7] = symoff, symsize, strtab, len(syms) + 1
        elif i == strtab:
            sh[4], sh[5] = stroff, len(strs)
        elif i == elf.ehdr[13]:
            sh[4] = shstroff
        else:
            # Address, type and flags stay (they give a symbol its kind);
            # the contents do not come along.
            sh[4] = 0
            if sh[1] != SHT_NOBITS:
                sh[5] = 0
        out += SHDR.pack(*sh)
    out += elf.shstrtab
    out += b"\0" * (symoff - len(out))
    out += SYM.pack(0, 0, 0, 0, 0, 0)
    for name, value, size, info, other, shndx in syms:
        out += SYM.pack(offsets[name], value, size, info, other, shndx)
    out += strs
    assert len(out) == total
    return bytes(out), len(syms), prepared(syms, len(strs))


def prepared(syms, strsize):
    """The summary of the kernel's pass over the names (kern_ksyms.cpp's
    kept rules, longest name, globals, typed range), or None when the
    kernel would drop a symbol or order the names otherwise (a byte
    above 0x7f)."""
    if not syms or len(syms) > KSYMS_MAX_ID - 1:
        return None
    lo, hi, maxlen, nglob = 0xFFFFFFFF, 0, 0, 0
    for name, value, _size, info, _other, _shndx in syms:
        if any(b > 0x7F for b in name):
            return None
        if (info & 0xF) == STT_NOTYPE and ((value == 0 and name == b"*ABS*") or name == b"gcc2_compiled."):
            return None
        maxlen = max(maxlen, len(name) + 1)
        nglob += (info >> 4) == STB_GLOBAL
        if (info & 0xF) != STT_NOTYPE and name != b"*ABS*":
            lo, hi = min(lo, value), max(hi, value)
    return PREPARED.pack(PREPARED_MAGIC, len(syms), strsize, nglob, maxlen, lo, hi)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size-variable", default="the section's size",
                    help="what to raise when the table does not fit (named in the error)")
    ap.add_argument("--extract", metavar="OUT", help="copy the section's image to OUT instead")
    ap.add_argument("image")
    args = ap.parse_args()
    with open(args.image, "rb") as f:
        data = bytearray(f.read())
    try:
        elf = Elf(bytes(data))
    except ValueError as e:
        sys.exit(f"kernel-symtab: {args.image}: {e}")
    idx = elf.section(SECTION)
    if idx is None:
        sys.exit(f"kernel-symtab: {args.image} has no {SECTION} section (arch/arm/kernel.ld reserves it)")
    sh = elf.shdrs[idx]
    if sh[1] != SHT_PROGBITS:
        sys.exit(f"kernel-symtab: {args.image}: {SECTION} holds no file contents")
    if args.extract:
        with open(args.extract, "wb") as f:
            f.write(data[sh[4]:sh[4] + sh[5]])
        return
    try:
        image, count, summary = build_image(elf)
    except ValueError as e:
        sys.exit(f"kernel-symtab: {args.image}: {e}")
    if summary is not None:
        if len(image) + len(summary) > sh[5]:
            summary = None  # the table alone still fits: the boot walks it
    if len(image) > sh[5]:
        sys.exit(f"kernel-symtab: {args.image}: the symbol table needs {len(image)} bytes ({count} symbols), "
                 f"{SECTION} has {sh[5]}: raise {args.size_variable} in cmake/kernel.cmake")
    data[sh[4]:sh[4] + sh[5]] = image + b"\0" * (sh[5] - len(image))
    if summary is not None:
        data[sh[4] + sh[5] - len(summary):sh[4] + sh[5]] = summary
    with open(args.image, "r+b") as f:
        f.seek(sh[4])
        f.write(data[sh[4]:sh[4] + sh[5]])


if __name__ == "__main__":
    main()
