#!/usr/bin/env python3
"""Checks an old a.out core file of this machine, written for the test
program tests/user32/core32.c (a ZMAGIC image that fills a pattern, loads
known values into r4-r10 and stores to address 0x10).

With --run-ktest (and --emu, --kernel, --pattern) it boots the test kernel
and takes the core --name from the console (hex lines between
"aoutcore-begin NAME SIZE" and "aoutcore-end NAME"); with --file it reads
one from disk.  The file must be:
  header, 56 bytes: magic word 00 8f 01 47 (flags 0, machine 143, 0x147,
    big-endian), header size 56, segment header size 16, the number of
    memory segments, the command name (17 bytes, NUL-filled, --comm), three
    zero bytes, the killing signal (--signal), its code, processor segment
    size 352, text/data/stack sizes in bytes (whole pages);
  the processor segment: a 16-byte header (top six bits 1, machine 143,
    magic 0x148, address 0, size 352) and 352 bytes whose first 68 are the
    registers r0-r12, sp, lr, pc, cpsr (--reg rN=VALUE);
  then exactly the counted memory segments, each a header (flag 2 data or
    4 stack, machine 143, magic 0x148, its address and size, four zero
    bytes) and its bytes, nothing left over; an empty region has size 0;
  --word ADDR=VALUE: the little-endian word at that user address, in
    whichever segment holds it.
Prints "aoutcore-check: N passed, N failed"; exits 1 on any failure.
"""
import argparse
import re
import struct
import subprocess
import sys

BEGIN = re.compile(r"^(?:#\s*)?aoutcore-begin (\S+) (\d+)\s*$")
HEX = re.compile(r"^(?:#\s*)?aoutcore ([0-9a-f]+)\s*$")
END = re.compile(r"^(?:#\s*)?aoutcore-end (\S+)\s*$")
MID = 143
CORE_MAGIC, SEG_MAGIC = 0x147, 0x148
CPU, DATA, STACK = 1, 2, 4
PAGE = 4096


class Checks:
    def __init__(self):
        self.passed = self.failed = 0

    def expect(self, ok, what):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print(f"aoutcore-check: FAILED: {what}")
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


def midmag(word_bytes):
    w, = struct.unpack(">I", word_bytes)
    return w >> 26, (w >> 16) & 0x3FF, w & 0xFFFF


def check(data, a, c):
    if not c.expect(len(data) >= 56, f"file of {len(data)} bytes holds no header"):
        return
    c.expect(data[:4] == b"\x00\x8f\x01\x47", f"header magic {data[:4].hex()}, want 008f0147")
    hdrsize, seghdrsize, nseg = struct.unpack_from("<HHI", data, 4)
    c.expect(hdrsize == 56, f"header size {hdrsize}")
    c.expect(seghdrsize == 16, f"segment header size {seghdrsize}")
    name = data[12:29]
    c.expect(name == a.comm.encode()[:16].ljust(17, b"\0"), f"command name {name!r}")
    c.expect(data[29:32] == b"\0\0\0", "padding after the name not zero")
    signo, code, cpusize, tsize, dsize, ssize = struct.unpack_from("<6I", data, 32)
    c.expect(signo == a.signal, f"signal {signo}, want {a.signal}")
    c.expect(cpusize == 352, f"processor segment size {cpusize}")
    for what, v in (("text", tsize), ("data", dsize), ("stack", ssize)):
        c.expect(v % PAGE == 0, f"{what} size {v:#x} not whole pages")
    c.expect(tsize >= a.min_text, f"text size {tsize:#x} below {a.min_text:#x}")
    at = hdrsize
    # The processor segment.
    if not c.expect(len(data) >= at + 16 + 352, "no processor segment"):
        return
    flags, mid, magic = midmag(data[at:at + 4])
    addr, size, pad = struct.unpack_from("<III", data, at + 4)
    c.expect((flags, mid, magic) == (CPU, MID, SEG_MAGIC), f"processor segment magic {flags}/{mid}/{magic:#x}")
    c.expect(addr == 0 and size == 352 and pad == 0, f"processor segment {addr:#x}/{size}/{pad}")
    regs = struct.unpack_from("<17I", data, at + 16)
    for spec in a.reg:
        r, v = spec.split("=")
        i = int(r[1:])
        c.expect(regs[i] == int(v, 0), f"{r} is {regs[i]:#x}, want {v}")
    at += 16 + 352
    # The memory segments: exactly the counted ones.
    segs = []
    while at < len(data):
        if not c.expect(at + 16 <= len(data), f"segment header cut at {at}"):
            return
        flags, mid, magic = midmag(data[at:at + 4])
        addr, size, pad = struct.unpack_from("<III", data, at + 4)
        c.expect(flags in (DATA, STACK) and mid == MID and magic == SEG_MAGIC,
                 f"segment {len(segs)} magic {flags}/{mid}/{magic:#x}")
        c.expect(pad == 0, f"segment {len(segs)} padding {pad:#x}")
        body = data[at + 16:at + 16 + size]
        c.expect(len(body) == size, f"segment {len(segs)} at {addr:#x}: {len(body)} of {size} bytes")
        segs.append((flags, addr, size, body))
        at += 16 + size
    c.expect(len(segs) == nseg, f"{len(segs)} memory segments follow, the header counts {nseg}")
    c.expect(any(f == STACK for f, _, _, _ in segs), "no stack segment")
    stack_bytes = sum(s for f, _, s, _ in segs if f == STACK)
    c.expect(stack_bytes <= ssize or ssize == 0, f"stack segments {stack_bytes:#x} past the stack size {ssize:#x}")
    for spec in a.word:
        addr_s, v = spec.split("=")
        addr = int(addr_s, 0)
        hit = [b for _, s_addr, s_size, b in segs if s_addr <= addr and addr + 4 <= s_addr + s_size]
        if c.expect(hit, f"no segment holds {addr:#x}"):
            s_addr = next(s for _, s, z, _ in segs if s <= addr and addr + 4 <= s + z)
            got, = struct.unpack_from("<I", hit[0], addr - s_addr)
            c.expect(got == int(v, 0), f"word at {addr:#x} is {got:#x}, want {v}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--file")
    ap.add_argument("--run-ktest")
    ap.add_argument("--emu")
    ap.add_argument("--kernel")
    ap.add_argument("--pattern", default="sorvik32_exec.aout_core")
    ap.add_argument("--emu-option", action="append", default=[])
    ap.add_argument("--name", default="core32.core")
    ap.add_argument("--comm", default="core32")
    ap.add_argument("--signal", type=int, default=11)
    ap.add_argument("--min-text", type=lambda v: int(v, 0), default=PAGE)
    ap.add_argument("--reg", action="append", default=[])
    ap.add_argument("--word", action="append", default=[])
    ap.add_argument("--symbols", help="the image's link: --word for its data pattern from nm")
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    a = ap.parse_args()
    if a.symbols:
        out = subprocess.run([a.nm, a.symbols], capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[2] == "core32_data":
                base = int(parts[0], 16)
                for i in (0, 1, 511, 1023):
                    a.word.append(f"{base + 4 * i:#x}={((i * 0x01010101) ^ 0xa5a5a5a5) & 0xffffffff:#x}")
    if a.file:
        data = open(a.file, "rb").read()
    else:
        cmd = [sys.executable, a.run_ktest, "--emu", a.emu, "--kernel", a.kernel, "--verbose", "--pattern", a.pattern]
        cmd += [f"--emu-option={o}" for o in a.emu_option]
        run = subprocess.run(cmd, capture_output=True, text=True)
        print("\n".join(l for l in run.stdout.splitlines() if not HEX.match(l.rstrip("\r")))[-2000:])
        cores = cores_from_console(run.stdout)
        if a.name not in cores:
            print(f"aoutcore-check: FAILED: no core {a.name} on the console (run status {run.returncode})")
            print("aoutcore-check: 0 passed, 1 failed")
            return 1
        data = cores[a.name]
    c = Checks()
    check(data, a, c)
    print(f"aoutcore-check: {c.passed} passed, {c.failed} failed")
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
