#!/usr/bin/env python3
"""Patched program images for the ELF loader's tests.

Every fixture is one good runtime image (a tests/user program) with one
thing changed, so a test that refuses it shows the loader noticed that one
thing.  Each fixture is then read back with arm-none-eabi-readelf and must
show the change (and the good image must pass eu-elflint), so that a
patching mistake cannot pass for a loader fault.

usage: elf_fixtures.py --image GOOD --out DIR [--readelf R] [--elflint L] [--no-check]
"""
import argparse
import os
import struct
import subprocess
import sys

EH = struct.Struct("<16sHHIIIIIHHHHHH")
PH = struct.Struct("<IIIIIIII")
SH = struct.Struct("<IIIIIIIIII")
PT_NULL, PT_LOAD, PT_INTERP, PT_NOTE = 0, 1, 3, 4
SHT_NOTE = 7
PF_X = 1


class Image:
    def __init__(self, data):
        self.data = bytearray(data)
        f = EH.unpack_from(self.data, 0)
        (self.ident, self.type, self.machine, self.version, self.entry, self.phoff, self.shoff,
         self.flags, self.ehsize, self.phentsize, self.phnum, self.shentsize, self.shnum,
         self.shstrndx) = f
        self.ph = [list(PH.unpack_from(self.data, self.phoff + i * 32)) for i in range(self.phnum)]
        self.sh = [list(SH.unpack_from(self.data, self.shoff + i * 40)) for i in range(self.shnum)]
        self.table_at = self.phoff

    def loads(self):
        return [p for p in self.ph if p[0] == PT_LOAD]

    def text(self):
        return next(p for p in self.ph if p[0] == PT_LOAD and p[6] & PF_X)

    def data_seg(self):
        return next(p for p in self.ph if p[0] == PT_LOAD and not p[6] & PF_X)

    def append(self, blob):
        while len(self.data) % 8:
            self.data.append(0)
        off = len(self.data)
        self.data += blob
        return off

    def note_offset(self):
        return next(s[4] for s in self.sh if s[1] == SHT_NOTE)

    def add_note_section(self, note):
        off = self.append(note)
        self.sh.append([0, SHT_NOTE, 2, 0, off, len(note), 0, 0, 4, 0])
        # The table moves to the end with its new entry.
        self.shoff = None

    def bytes(self):
        out = self.data
        if self.shoff is None:
            blob = b"".join(SH.pack(*s) for s in self.sh)
            out = bytearray(out)
            while len(out) % 8:
                out.append(0)
            self.shoff = len(out)
            out += blob
            self.shnum = len(self.sh)
        if getattr(self, "ph_moved", False):
            out = bytearray(out)
            while len(out) % 8:
                out.append(0)
            self.phoff = len(out)
            out += b"".join(PH.pack(*p) for p in self.ph)
            self.phnum = len(self.ph)
        else:
            for i, p in enumerate(self.ph):
                PH.pack_into(out, self.table_at + i * 32, *p)
        EH.pack_into(out, 0, self.ident, self.type, self.machine, self.version, self.entry, self.phoff,
                     self.shoff, self.flags, self.ehsize, self.phentsize, self.phnum, self.shentsize,
                     self.shnum, self.shstrndx)
        return bytes(out)


def note(name, ntype, desc, descsz=None):
    n = name.encode() + b"\0"
    d = bytes(desc)
    pad = lambda b: b + b"\0" * (-len(b) % 4)
    return struct.pack("<III", len(n), len(d) if descsz is None else descsz, ntype) + pad(n) + pad(d)


def with_phnum(img, n):
    img.ph = img.ph + [[PT_NULL] + [0] * 7] * (n - len(img.ph))
    img.ph_moved = True


def disable_os_note(img):
    # Type 2 under the same name: a note the loader does not look at.
    struct.pack_into("<I", img.data, img.note_offset() + 8, 2)


def set_interp(img, blob):
    off = img.append(blob)
    p = next(p for p in img.ph if p[0] == PT_NOTE)
    p[:] = [PT_INTERP, off, 0, 0, len(blob), len(blob), 4, 1]


def rebase_dyn(img, data_gap=0):
    img.type = 3
    base = img.text()[2]
    for p in img.ph:
        if p[0] == PT_LOAD:
            p[2] -= base
            p[3] -= base
    img.data_seg()[2] += data_gap
    img.data_seg()[3] += data_gap
    img.entry -= base


def fixtures():
    """name -> (patch, what readelf must show)"""
    def f(**k):
        return k
    t = {}
    t["good"] = (lambda i: None, ["Type:                              EXEC", "Sorvik"])
    t["phnum0"] = (lambda i: setattr(i, "phnum", 0), ["Number of program headers:         0"])
    t["phnum128"] = (lambda i: with_phnum(i, 128), ["Number of program headers:         128"])
    t["phnum129"] = (lambda i: with_phnum(i, 129), ["Number of program headers:         129"])
    t["no_os_note"] = (disable_os_note, ["Sorvik               0x00000004\tNT_ARCH"])

    def desc5(i):
        disable_os_note(i)
        i.add_note_section(note("Sorvik", 1, b"\1\0\0\0\0"))
    t["os_note_desc5"] = (desc5, ["Sorvik               0x00000005"])

    def appended(i):
        disable_os_note(i)
        i.add_note_section(note("Sorvik", 1, b"\7\0\0\0"))
    t["os_note_appended"] = (appended, ["Sorvik               0x00000004\tNT_VERSION"])

    def march(desc, descsz=None):
        def p(i):
            i.add_note_section(note("Sorvik", 5, desc, descsz))
        return p
    t["march"] = (march(b"armv4\0"), ["Sorvik               0x00000006"])
    t["march_unterminated"] = (march(b"armv4x"), ["Sorvik               0x00000006"])
    t["march_long"] = (march(b"armv4-strong\0"), ["Sorvik               0x0000000d"])

    def pax(i):
        i.add_note_section(note("PaX", 3, b"\x05\0\0\0"))
    t["pax"] = (pax, ["PaX <+mprotect+guard>"])

    def oversized(i):
        # A note whose name claims more than its section holds.
        disable_os_note(i)
        i.add_note_section(struct.pack("<III", 700, 4, 1) + b"Sorvik\0\0" + b"\0" * 4)
    t["note_oversized"] = (oversized, ["Section Headers:"])

    def interp(blob):
        return lambda i: set_interp(i, blob)
    t["interp_ok"] = (interp(b"/libexec/ld.elf_so\0"), ["[Requesting program interpreter: /libexec/ld.elf_so]"])
    t["interp_nonul"] = (interp(b"/libexec/ld.elf_so"), ["INTERP"])
    t["interp_early_nul"] = (interp(b"/lib\0exec/ld.elf_so\0"), ["[Requesting program interpreter: /lib]"])
    t["interp_1"] = (interp(b"\0"), ["INTERP"])
    t["interp_1025"] = (interp(b"/" * 1024 + b"\0"), ["INTERP"])
    t["machine41"] = (lambda i: setattr(i, "machine", 41), ["Machine:                           Digital Alpha"])
    t["eabi3"] = (lambda i: setattr(i, "flags", 0x03000200), ["Flags:                             0x3000200"])
    t["class64"] = (lambda i: setattr(i, "ident", i.ident[:4] + b"\2" + i.ident[5:]), ["Class:                             ELF64"])
    t["bad_magic"] = (lambda i: setattr(i, "ident", b"\x7fELG" + i.ident[4:]), [])
    t["type_rel"] = (lambda i: setattr(i, "type", 1), ["REL (Relocatable file)"])
    t["entry_low"] = (lambda i: setattr(i, "entry", 0x800), ["Entry point address:               0x800"])

    def text_big(i):
        i.text()[5] = 0x4000000 + 0x1000
    t["text_big"] = (text_big, ["0x4001000 R E"])

    def data_bss(i):
        i.data_seg()[5] = 0x2100
    t["data_bss"] = (data_bss, ["0x02100 RW"])

    def dyn64k(i):
        rebase_dyn(i)
        for p in i.loads():
            p[7] = 0x10000
    t["dyn64k"] = (dyn64k, ["DYN (", "0x10000"])
    t["interp_hole"] = (lambda i: rebase_dyn(i, 0x10000), ["DYN (", "0x00013000"])

    def descending(i):
        # The second PT_LOAD below the first.
        rebase_dyn(i)
        i.text()[2] = i.text()[3] = 0x10000
    t["interp_descending"] = (descending, ["DYN (", "0x00010000"])

    def dyn_wraps(i):
        # In range as linked; past the top once moved.
        rebase_dyn(i)
        i.data_seg()[2] = i.data_seg()[3] = 0xffffd000
    t["dyn_segment_wraps"] = (dyn_wraps, ["DYN (", "0xffffd000"])

    def dyn_entry_wraps(i):
        rebase_dyn(i)
        i.entry = 0xffffff00
    t["dyn_entry_wraps"] = (dyn_entry_wraps, ["Entry point address:               0xffffff00"])

    def wrap(i):
        i.data_seg()[2] = 0xfffff000
        i.data_seg()[3] = 0xfffff000
    t["segment_wraps"] = (wrap, ["0xfffff000"])

    def file_over_mem(i):
        i.data_seg()[5] = 0
    t["filesz_over_memsz"] = (file_over_mem, ["0x00004 0x00000 RW"])
    t["phoff_past_end"] = (lambda i: setattr(i, "phoff", 0x7ffffff0), [])
    t["shoff_past_end"] = (lambda i: setattr(i, "shoff", 0x7ffffff0), [])
    t["shnum0"] = (lambda i: setattr(i, "shnum", 0), ["Number of section headers:         0"])
    return t


def run(cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--readelf", default="arm-none-eabi-readelf")
    ap.add_argument("--elflint", default="eu-elflint")
    ap.add_argument("--no-check", action="store_true", help="write the fixtures only")
    a = ap.parse_args()
    good = open(a.image, "rb").read()
    os.makedirs(a.out, exist_ok=True)
    failed = 0
    for name, (patch, shows) in fixtures().items():
        img = Image(good)
        patch(img)
        path = os.path.join(a.out, name)
        tmp = path + ".tmp"
        with open(tmp, "wb") as fh:
            fh.write(img.bytes())
        os.replace(tmp, path)
        if a.no_check:
            continue
        out = run([a.readelf, "-W", "-h", "-l", "-S", "-n", path]).stdout
        for s in shows:
            if s not in out:
                print(f"{name}: readelf does not show {s!r}")
                failed += 1
    if a.no_check:
        return 0
    # eu-elflint does not know this system's note types; anything else it
    # says about the good image is a fault of the image.
    lint = run([a.elflint, "--gnu-ld", os.path.join(a.out, "good")]).stdout.splitlines()
    others = [ln for ln in lint if "unknown object file note type 1 with owner name 'Sorvik'" not in ln]
    if others:
        print("eu-elflint on the good image:\n" + "\n".join(others))
        failed += 1
    print(f"{len(fixtures())} fixtures, {failed} failed checks")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
