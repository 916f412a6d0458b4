#!/usr/bin/python3
"""Checks an ELF core file the board wrote for the test program
tests/user/core_dump.c.

With --run-ktest (and --emu, --kernel) it boots the test kernel on
--pattern (core.user_program_cores_and_refusals) and takes the core --name
(elf.core) from the console
(hex lines between "core-begin NAME SIZE" and "core-end NAME"); with --file
it reads one from disk.  Then:
  - arm-none-eabi-readelf -h -l -n and eu-readelf -n must see a core file
    for ARM with the EABI 5 flags and the notes with their sizes;
  - with pyelftools: ET_CORE, EM_ARM, the flags (--flags, 0x05000000); the notes in order
    ("Sorvik-CORE" type 1 of 160 bytes, then for each LWP "Sorvik-CORE@<lid>"
    types 33 and 37 of 68 and 280 bytes, as many LWPs as the process note
    counts); every PT_LOAD's data ends in a non-zero word (the zero tail is
    trimmed); the program's pattern area is a PT_LOAD of 16384 bytes in
    memory whose 4196 file bytes are the pattern, and its all-zero area one
    of 8192 bytes with none in the file.
Prints "core-check: N passed, N failed"; exits 1 on any failure.
Run with /usr/bin/python3, which the distribution's pyelftools serves.
"""
import argparse
import re
import struct
import subprocess
import sys
import tempfile

from elftools.elf.elffile import ELFFile

BEGIN = re.compile(r"^(?:#\s*)?core-begin (\S+) (\d+)\s*$")
HEX = re.compile(r"^(?:#\s*)?core ([0-9a-f]+)\s*$")
END = re.compile(r"^(?:#\s*)?core-end (\S+)\s*$")

AREA, AREA_BYTES, PATTERN_BYTES = 0x30000000, 16384, 4196
ZEROS, ZERO_BYTES = 0x30100000, 8192


def pattern(i):
    return i % 251 + 1 if i < PATTERN_BYTES else 0


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def expect(self, ok, what):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print(f"core-check: FAILED: {what}")
        return ok


def cores_from_console(text):
    cores, name, size, chunks = {}, None, 0, []
    for line in text.splitlines():
        line = line.rstrip("\r")
        if m := BEGIN.match(line):
            name, size, chunks = m.group(1), int(m.group(2)), []
        elif name is not None and (m := HEX.match(line)):
            chunks.append(bytes.fromhex(m.group(1)))
        elif name is not None and (m := END.match(line)):
            data = b"".join(chunks)
            if len(data) == size:
                cores[name] = data
            name = None
    return cores


def notes_of(data, off, size):
    """(name, type, descriptor) of each note in data[off:off + size]."""
    out, at, end = [], off, off + size
    while at + 12 <= end:
        namesz, descsz, ntype = struct.unpack_from("<III", data, at)
        name = data[at + 12:at + 12 + namesz].rstrip(b"\0").decode(errors="replace")
        desc_at = at + 12 + ((namesz + 3) & ~3)
        out.append((name, ntype, data[desc_at:desc_at + descsz]))
        at = desc_at + ((descsz + 3) & ~3)
    return out, at == end


def check_tools(path, c, flags):
    r = subprocess.run(["arm-none-eabi-readelf", "-h", "-l", "-n", path], capture_output=True, text=True)
    out = r.stdout
    c.expect(r.returncode == 0, f"arm-none-eabi-readelf exits 0 ({r.stderr.strip()})")
    c.expect(re.search(r"Type:\s+CORE \(Core file\)", out) is not None, "readelf: Type CORE")
    c.expect(re.search(r"Machine:\s+ARM", out) is not None, "readelf: Machine ARM")
    want = r"Flags:\s+0x5000000, Version5 EABI" if flags == 0x05000000 else rf"Flags:\s+{flags:#x}\b"
    c.expect(re.search(want, out) is not None, f"readelf: flags {flags:#x}")
    c.expect(re.search(r"\bNOTE\b", out) is not None, "readelf: a NOTE program header")
    notes = re.findall(r"^\s+(Sorvik-CORE\S*)\s+0x([0-9a-f]+)", out, re.M)
    c.expect(len(notes) >= 3 and notes[0] == ("Sorvik-CORE", "000000a0"),
             f"readelf: the process note first, 160 bytes ({notes[:3]})")
    c.expect(all(int(s, 16) in (68, 280) for n, s in notes[1:]) and len(notes) % 2 == 1,
             "readelf: the LWP notes of 68 and 280 bytes")
    r = subprocess.run(["eu-readelf", "-n", path], capture_output=True, text=True)
    c.expect(r.returncode == 0, f"eu-readelf -n exits 0 ({r.stderr.strip()})")
    eu = re.findall(r"^\s+(Sorvik-CORE\S*)\s+(\d+)\s", r.stdout, re.M)
    c.expect([int(s) for _, s in eu[:3]] == [160, 68, 280], f"eu-readelf: note sizes 160, 68, 280 ({eu[:3]})")
    c.expect([n for n, _ in eu] == [n for n, _ in notes], "eu-readelf and readelf see the same notes")


def check_pyelftools(path, c, flags):
    with open(path, "rb") as f:
        raw = f.read()
        f.seek(0)
        elf = ELFFile(f)
        h = elf.header
        c.expect(h["e_type"] == "ET_CORE", f"e_type ET_CORE ({h['e_type']})")
        c.expect(h["e_machine"] == "EM_ARM", f"e_machine EM_ARM ({h['e_machine']})")
        c.expect(h["e_flags"] == flags, f"e_flags {flags:#x} ({h['e_flags']:#x})")
        segs = list(elf.iter_segments())
        c.expect(len(segs) >= 3 and segs[-1]["p_type"] == "PT_NOTE", "the last program header is PT_NOTE")
        note = segs[-1]
        notes, whole = notes_of(raw, note["p_offset"], note["p_filesz"])
        c.expect(whole, "the notes fill their segment exactly")
        c.expect(len(notes) >= 3 and notes[0][:2] == ("Sorvik-CORE", 1) and len(notes[0][2]) == 160,
                 "first note: Sorvik-CORE, type 1, 160 bytes")
        nlwps = struct.unpack_from("<I", notes[0][2], 120)[0] if notes and len(notes[0][2]) == 160 else 0
        c.expect(len(notes) == 1 + 2 * nlwps, f"two notes for each of the {nlwps} LWP(s)")
        for i in range(1, len(notes), 2):
            regs, fp = notes[i], notes[i + 1] if i + 1 < len(notes) else ("", 0, b"")
            ok = re.fullmatch(r"Sorvik-CORE@\d+", regs[0]) is not None and regs[0] == fp[0]
            c.expect(ok and (regs[1], len(regs[2]), fp[1], len(fp[2])) == (33, 68, 37, 280),
                     f"LWP notes {regs[0]}: types 33/37, 68/280 bytes")
            c.expect(fp[2] == bytes(280), f"{fp[0]}: the floating-point record is all zero")
        loads = [s for s in segs if s["p_type"] == "PT_LOAD"]
        at = note["p_offset"] + note["p_filesz"]
        for s in loads:
            c.expect(s["p_offset"] == at, f"PT_LOAD {s['p_vaddr']:#x}: contents follow in order")
            at += s["p_filesz"]
            data = s.data()
            c.expect(len(data) == s["p_filesz"], f"PT_LOAD {s['p_vaddr']:#x}: all its bytes are in the file")
            if s["p_filesz"]:
                c.expect(data[-4:] != bytes(4), f"PT_LOAD {s['p_vaddr']:#x}: no trailing zero word")
            c.expect(s["p_align"] == 4096 and s["p_memsz"] >= s["p_filesz"],
                     f"PT_LOAD {s['p_vaddr']:#x}: aligned 4096, memory size covers the file's")
        c.expect(at == len(raw), "the file ends with the last region's contents")
        area = [s for s in loads if s["p_vaddr"] == AREA]
        c.expect(len(area) == 1, "one PT_LOAD for the pattern area")
        if area:
            s = area[0]
            c.expect((s["p_memsz"], s["p_filesz"]) == (AREA_BYTES, PATTERN_BYTES),
                     f"pattern area: 16384 in memory, 4196 in the file ({s['p_memsz']}, {s['p_filesz']})")
            c.expect(s.data() == bytes(pattern(i) for i in range(PATTERN_BYTES)), "pattern area: the pattern")
            c.expect(s["p_flags"] == 6, f"pattern area: flags R|W ({s['p_flags']})")
        zeros = [s for s in loads if s["p_vaddr"] == ZEROS]
        c.expect(len(zeros) == 1 and (zeros[0]["p_memsz"], zeros[0]["p_filesz"]) == (ZERO_BYTES, 0),
                 "zero area: 8192 in memory, nothing in the file")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--run-ktest")
    ap.add_argument("--emu")
    ap.add_argument("--kernel")
    ap.add_argument("--file")
    ap.add_argument("--pattern", default="core.user_program_cores_and_refusals", help="the board tests to run")
    ap.add_argument("--name", default="elf.core", help="the core to take off the console")
    ap.add_argument("--flags", type=lambda v: int(v, 0), default=0x05000000, help="the ELF flags expected")
    a = ap.parse_args()
    if a.file:
        with open(a.file, "rb") as f:
            data = f.read()
    else:
        run = subprocess.run([sys.executable, a.run_ktest, "--emu", a.emu, "--kernel", a.kernel, "--verbose",
                              "--pattern", a.pattern], capture_output=True, text=True)
        print("\n".join(l for l in run.stdout.splitlines() if not HEX.match(l.rstrip("\r")))[-3000:])
        if run.returncode != 0:
            print("core-check: the board run failed")
            return 1
        data = cores_from_console(run.stdout).get(a.name)
        if data is None:
            print(f"core-check: no complete {a.name} on the console")
            return 1
    c = Checks()
    with tempfile.NamedTemporaryFile(suffix=".core") as t:
        t.write(data)
        t.flush()
        check_tools(t.name, c, a.flags)
        check_pyelftools(t.name, c, a.flags)
    print(f"core-check: {c.passed} passed, {c.failed} failed")
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
