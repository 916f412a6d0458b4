#!/usr/bin/env python3
"""Self-test of tools/check-armv4.py: assembles instructions the SA-110 has
and instructions it lacks, checks the verdicts and the report lines (address,
encoding, symbol), on objects and on a linked image.

Usage: check_armv4_test.py --checker tools/check-armv4.py
                           [--as arm-none-eabi-as] [--ld arm-none-eabi-ld]
                           [--objdump arm-none-eabi-objdump]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

# Everything here is ARMv4 ARM state, including encodings that share bit
# patterns with later instructions (halfword stores in the miscellaneous
# space, MSR, literal data that looks like BX) and the permanently undefined
# trap.
GOOD = """
f:
\tmov r0, r0
\tadds r1, r2, r3, lsl r4
\tteq r1, r2, rrx
\tmovs pc, lr
\tmov pc, lr
\tstrh r0, [r1, -r2]!
\tstrh r0, [r1, #-4]
\tldrh r0, [r1], #2
\tldrsb r0, [r1, -r2]
\tldrsh r0, [r1], -r2
\tswp r0, r1, [r2]
\tswpb r0, r1, [r2]
\tmrs r0, cpsr
\tmrs r0, spsr
\tmsr cpsr_fc, r0
\tmsr spsr_f, #0xf0000000
\tmul r0, r1, r2
\tmlas r0, r1, r2, r3
\tumull r0, r1, r2, r3
\tsmlal r0, r1, r2, r3
\tldr r0, [r1, r2, lsl #2]!
\tstrbt r0, [r1], #1
\tldmia r0, {r1, r2}^
\tstmdb sp!, {r0-r12, lr}
\tmcr p15, 0, r0, c1, c0, 0
\tmrc p15, 0, r0, c0, c0, 0
\tldc p14, c1, [r0, #4]!
\tcdp p14, 1, c1, c2, c3, 4
\tsvc 0x123456
\tb f
\tblne f
\t.inst 0xe7f000f0
\tldr r0, =0xe12fff1e
\t.ltorg
\t.data
\t.word 0xe12fff1e
"""

# (name, -march/-mfpu options, instruction, words of the reason)
BAD = [
    ("bx", "armv4t", "bx lr", "BX"),
    ("blx-reg", "armv5t", "blx r3", "BLX"),
    ("blx-imm", "armv5t", "blx f", "cond=1111"),
    ("clz", "armv5t", "clz r0, r1", "CLZ"),
    ("bkpt", "armv5t", "bkpt #1", "BKPT"),
    ("ldrd", "armv5te", "ldrd r0, r1, [r2]", "LDRD"),
    ("strd", "armv5te", "strd r0, r1, [r2, #8]", "LDRD/STRD"),
    ("pld", "armv5te", "pld [r0]", "cond=1111"),
    ("smulbb", "armv5te", "smulbb r0, r1, r2", "halfword multiply"),
    ("smlawb", "armv5te", "smlawb r0, r1, r2, r3", "halfword multiply"),
    ("qadd", "armv5te", "qadd r0, r1, r2", "saturating"),
    ("mcrr", "armv5te", "mcrr p15, 0, r0, r1, c2", "MCRR"),
    ("mrrc", "armv5te", "mrrc p15, 0, r0, r1, c2", "MCRR"),
    ("cdp2", "armv5t", "cdp2 p1, 0, c0, c1, c2, 0", "cond=1111"),
    ("ldc2", "armv5t", "ldc2 p1, c0, [r0]", "cond=1111"),
    ("mcr2", "armv5t", "mcr2 p1, 0, r0, c1, c2, 0", "cond=1111"),
    ("bxj", "armv5tej", "bxj r0", "BXJ"),
    ("ldrex", "armv6", "ldrex r0, [r1]", "LDREX"),
    ("strex", "armv6", "strex r0, r1, [r2]", "LDREX"),
    ("umaal", "armv6", "umaal r0, r1, r2, r3", "UMAAL"),
    ("uadd8", "armv6", "uadd8 r0, r1, r2", "media"),
    ("rev", "armv6", "rev r0, r1", "media"),
    ("sxth", "armv6", "sxth r0, r1", "media"),
    ("setend", "armv6", "setend be", "cond=1111"),
    ("cps", "armv6", "cpsid i", "cond=1111"),
    ("nop-hint", "armv6k", "nop", "hint"),
    ("wfi", "armv6k", "wfi", "hint"),
    ("smc", "armv6kz", ".arch_extension sec\n\tsmc #0", "SMC"),
    ("movw", "armv6t2", "movw r0, #0x1234", "MOVW"),
    ("ldrht", "armv6t2", "ldrht r0, [r1], #2", "P=0, W=1"),
    ("mls", "armv6t2", "mls r0, r1, r2, r3", "UMAAL/MLS"),
    ("vfp", "armv5te -mfpu=vfpv2", "vadd.f32 s0, s1, s2", "VFP"),
    ("vfp-load", "armv5te -mfpu=vfpv2", "vldr d0, [r0]", "VFP"),
    ("vfp-move", "armv5te -mfpu=vfpv2", "vmrs r0, fpscr", "VFP"),
    ("neon", "armv7-a -mfpu=neon", "vadd.i32 q0, q1, q2", "cond=1111"),
    ("thumb", "armv4t", ".thumb\n\tmovs r0, #1\n\tmovs r0, #2\n\t.arm", "Thumb"),
]

LINE_RE = re.compile(r": 0x([0-9a-f]{8}) ([0-9a-f ]+) <(\S+)>: .*: (.*)$")


class Checks:
    def __init__(self):
        self.passed = self.failed = 0

    def expect(self, cond, what):
        if cond:
            self.passed += 1
        else:
            self.failed += 1
            print(f"FAIL: {what}")


def run(cmd):
    return subprocess.run(cmd, capture_output=True, text=True)


def assemble(args, tmp, name, march, body):
    src = os.path.join(tmp, name + ".S")
    obj = os.path.join(tmp, name + ".o")
    with open(src, "w") as f:
        f.write("\t.syntax unified\n\t.arm\n\t.text\n" + body + "\n")
    r = run([args.as_] + [f"-march={march.split()[0]}"] + march.split()[1:] + [src, "-o", obj])
    if r.returncode != 0:
        sys.exit(f"check_armv4_test: cannot assemble {name}: {r.stderr.strip()}")
    return obj


def check(args, path):
    r = run([sys.executable, args.checker, "--objdump", args.objdump, path])
    return r.returncode, r.stderr.splitlines()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--checker", required=True)
    ap.add_argument("--as", dest="as_", default="arm-none-eabi-as")
    ap.add_argument("--ld", default="arm-none-eabi-ld")
    ap.add_argument("--objdump", default="arm-none-eabi-objdump")
    args = ap.parse_args()
    t = Checks()

    with tempfile.TemporaryDirectory() as tmp:
        good = assemble(args, tmp, "good", "armv4", GOOD)
        rc, out = check(args, good)
        t.expect(rc == 0 and not out, f"ARMv4 code rejected: {out}")

        for name, march, insn, reason in BAD:
            # The offender sits between good instructions, at offset 8 of g.
            body = f"g:\n\tmov r0, r1\n\tmov r0, r1\n\t{insn}\n\tmov r0, r1\n"
            obj = assemble(args, tmp, name, march, body)
            rc, out = check(args, obj)
            t.expect(rc == 1, f"{name}: exit status {rc}, want 1")
            hits = [m for m in map(LINE_RE.search, out) if m]
            # One line per offending instruction (the Thumb case has two).
            t.expect(len(hits) == (2 if name == "thumb" else 1) and hits[0].group(1) == "00000008"
                     and hits[0].group(3) == "g+0x8" and reason in hits[0].group(4),
                     f"{name}: report {out}")

        # A linked image: --fix-v4bx turns "bx rN" into "mov pc, rN", so the
        # image is clean; a CLZ is reported at its final address.
        lib = assemble(args, tmp, "v4t", "armv4t", "h:\n\tmov r0, r1\n\tbx lr\n")
        clean = os.path.join(tmp, "clean.elf")
        r = run([args.ld, "--fix-v4bx", "-Ttext=0x10000", "-e", "f", good, lib, "-o", clean])
        t.expect(r.returncode == 0, f"link: {r.stderr.strip()}")
        rc, out = check(args, clean)
        t.expect(rc == 0 and not out, f"linked ARMv4 image rejected: {out}")

        clz = assemble(args, tmp, "clz-img", "armv5t", "c:\n\tmov r0, r1\n\tclz r0, r1\n")
        dirty = os.path.join(tmp, "dirty.elf")
        r = run([args.ld, "--fix-v4bx", "-Ttext=0x20000", "-e", "c", clz, "-o", dirty])
        t.expect(r.returncode == 0, f"link: {r.stderr.strip()}")
        rc, out = check(args, dirty)
        hits = [m for m in map(LINE_RE.search, out) if m]
        t.expect(rc == 1 and len(hits) == 1 and hits[0].group(1) == "00020004"
                 and hits[0].group(2).strip() == "e16f0f11" and hits[0].group(3) == "c+0x4",
                 f"linked CLZ: {out}")

        # A file objdump cannot read is an error of its own, not a verdict.
        junk = os.path.join(tmp, "junk.o")
        with open(junk, "w") as f:
            f.write("not an object\n")
        rc, out = check(args, junk)
        t.expect(rc == 2, f"unreadable file: exit status {rc}, want 2")

    print(f"{t.passed} passed, {t.failed} failed")
    return 1 if t.failed else 0


if __name__ == "__main__":
    sys.exit(main())
