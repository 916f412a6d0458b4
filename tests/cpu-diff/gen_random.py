#!/usr/bin/env python3
"""Emits a random ARMv4 user-mode instruction sequence as an assembly file.

The sequence is a function, rand_body, called by random_main.c.  It starts
from random register values and flags, runs COUNT random instructions and
every few of them dumps r0-r12, lr, the flags and a checksum of its private
buffer through rand_dump.  Same seed, same program.

Only architecturally defined behaviour is generated, so that two correct
implementations must agree:
  - r11 holds the buffer base and is never written; sp and pc are never
    operands; every memory address is inside the buffer, word accesses are
    word aligned and halfword accesses halfword aligned;
  - no writeback onto a transferred register, no base in a writeback
    register list, no empty list, SWP with a base distinct from both data
    registers, MUL/long multiplies with the operand registers distinct where
    ARMv4 requires it, and no flag-setting multiplies (their C and V are
    UNPREDICTABLE on ARMv4);
  - MSR writes only NZCV.
An index register is masked right before the access that uses it, and such
pairs are never split by a branch or made conditional as a whole.

Usage: gen_random.py --seed S [--count N] OUTPUT.S
"""
import argparse
import random

GENERAL = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12]  # r11 is the buffer base
BUF_BYTES = 1024        # rand_buf in random_main.c; r11 = rand_buf + BUF_BYTES / 2
HALF = BUF_BYTES // 2
CONDS = ["eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le"]
DP_OPS = ["and", "eor", "sub", "rsb", "add", "adc", "sbc", "rsc", "tst", "teq", "cmp", "cmn",
          "orr", "mov", "bic", "mvn"]
EDGES = [0, 1, 2, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF, 31, 32, 33, 255,
         256]


class Gen:
    def __init__(self, seed):
        self.r = random.Random(seed)
        self.label = 0

    def reg(self, exclude=()):
        return self.r.choice([x for x in GENERAL if x not in exclude])

    def cond(self, p=0.3):
        return self.r.choice(CONDS) if self.r.random() < p else ""

    def value(self):
        if self.r.random() < 0.4:
            return self.r.choice(EDGES)
        return self.r.getrandbits(32)

    def operand2(self):
        k = self.r.random()
        if k < 0.3:
            return f"#{self.r.randrange(256):#x}, {2 * self.r.randrange(16)}"
        m = f"r{self.reg()}"
        if k < 0.45:
            return m
        if k < 0.8:
            sh = self.r.choice(["lsl", "lsr", "asr", "ror", "rrx"])
            if sh == "rrx":
                return f"{m}, rrx"
            lo = 0 if sh == "lsl" else 1
            hi = 31 if sh in ("lsl", "ror") else 32
            return f"{m}, {sh} #{self.r.randint(lo, hi)}"
        sh = self.r.choice(["lsl", "lsr", "asr", "ror"])
        return f"{m}, {sh} r{self.reg()}"

    # Each unit is a list of statements that must run together.
    def dp(self):
        op = self.r.choice(DP_OPS)
        c = self.cond()
        op2 = self.operand2()
        if op in ("tst", "teq", "cmp", "cmn"):
            return [f"{op}{c} r{self.reg()}, {op2}"]
        s = "s" if self.r.random() < 0.5 else ""
        if op in ("mov", "mvn"):
            return [f"{op}{s}{c} r{self.reg()}, {op2}"]
        return [f"{op}{s}{c} r{self.reg()}, r{self.reg()}, {op2}"]

    def mul(self):
        c = self.cond()
        k = self.r.random()
        if k < 0.4:
            m = self.reg()
            d = self.reg((m,))
            if self.r.random() < 0.5:
                return [f"mul{c} r{d}, r{m}, r{self.reg()}"]
            return [f"mla{c} r{d}, r{m}, r{self.reg()}, r{self.reg()}"]
        op = self.r.choice(["umull", "umlal", "smull", "smlal"])
        lo = self.reg()
        hi = self.reg((lo,))
        m = self.reg((lo, hi))
        return [f"{op}{c} r{lo}, r{hi}, r{m}, r{self.reg()}"]

    def mem(self):
        kind = self.r.choice(["ldr", "str", "ldrb", "strb", "ldrh", "strh", "ldrsb", "ldrsh"])
        load = kind.startswith("ldr")
        size = 4 if kind in ("ldr", "str") else 1 if kind in ("ldrb", "strb", "ldrsb") else 2
        half = size == 2 or kind == "ldrsb"  # the halfword/signed encodings: imm8, no shifts
        c = self.cond(0.2)
        d = self.reg()
        form = self.r.random()
        if form < 0.4:
            lim = 255 if half else HALF - 4
            off = self.r.randint(-(lim // size), lim // size) * size
            return [f"{kind}{c} r{d}, [r11, #{off}]"]
        if form < 0.7:
            # Index masked to a multiple of the size below 0x200, then added or
            # subtracted, shifted for words.
            i = self.reg((d,) if not load else ())
            src = self.reg()
            if half:
                mask = {1: 0xFF, 2: 0xFE}[size]
                sign = self.r.choice(["", "-"])
                return [f"and r{i}, r{src}, #{mask:#x}", f"{kind}{c} r{d}, [r11, {sign}r{i}]"]
            if size == 4:
                sign = self.r.choice(["", "-"])
                if self.r.random() < 0.5:
                    return [f"and r{i}, r{src}, #0x7f", f"{kind}{c} r{d}, [r11, {sign}r{i}, lsl #2]"]
                return [f"and r{i}, r{src}, #0x1fc", f"{kind}{c} r{d}, [r11, {sign}r{i}]"]
            sign = self.r.choice(["", "-"])
            return [f"and r{i}, r{src}, #0xff", f"{kind}{c} r{d}, [r11, {sign}r{i}]"]
        # Writeback through a scratch base that is not the transferred register.
        b = self.reg((d,))
        start = self.r.randint(-128, 128) // 4 * 4
        step = self.r.choice([1, 2, 3, 4, 8]) * size
        step = -step if self.r.random() < 0.5 else step
        if half and abs(step) > 255:
            step = size
        pre = self.r.random() < 0.5
        addr = f"[r{b}, #{step}]!" if pre else f"[r{b}], #{step}"
        return [f"add r{b}, r11, #{start}" if start >= 0 else f"sub r{b}, r11, #{-start}",
                f"{kind}{c} r{d}, {addr}"]

    def block(self):
        b = self.reg()
        n = self.r.randint(1, 6)
        lst = sorted(self.r.sample([x for x in GENERAL if x != b], n))
        mode = self.r.choice(["ia", "ib", "da", "db"])
        op = self.r.choice(["ldm", "stm"])
        wb = "!" if self.r.random() < 0.5 else ""
        start = self.r.randint(-64, 64) * 4
        c = self.cond(0.2)
        regs = ", ".join(f"r{x}" for x in lst)
        return [f"add r{b}, r11, #{start}" if start >= 0 else f"sub r{b}, r11, #{-start}",
                f"{op}{mode}{c} r{b}{wb}, {{{regs}}}"]

    def swp(self):
        b = self.reg()
        d = self.reg((b,))
        m = self.reg((b,))
        byte = self.r.random() < 0.4
        start = self.r.randint(-60, 60) * 4 + (self.r.randrange(4) if byte else 0)
        return [f"add r{b}, r11, #{start}" if start >= 0 else f"sub r{b}, r11, #{-start}",
                f"swp{'b' if byte else ''}{self.cond(0.2)} r{d}, r{m}, [r{b}]"]

    def psr(self):
        if self.r.random() < 0.4:
            return [f"mrs{self.cond(0.2)} r{self.reg()}, cpsr"]
        if self.r.random() < 0.5:
            return [f"msr{self.cond(0.2)} cpsr_f, #{self.r.randrange(16) << 28:#x}"]
        t = self.reg()
        return [f"and r{t}, r{self.reg()}, #0xf0000000", f"msr{self.cond(0.2)} cpsr_f, r{t}"]

    def unit(self):
        k = self.r.random()
        if k < 0.45:
            return self.dp()
        if k < 0.55:
            return self.mul()
        if k < 0.75:
            return self.mem()
        if k < 0.82:
            return self.block()
        if k < 0.85:
            return self.swp()
        return self.psr()

    def program(self, count, dump_every):
        out, n, since_dump, dumps = [], 0, 0, 0
        pending = []  # (label, units left before it is placed)
        while n < count:
            if self.r.random() < 0.06:
                lab = f".Lf{self.label}"
                self.label += 1
                op = "bl" if self.r.random() < 0.2 else "b"
                out.append(f"{op}{self.cond(0.6)} {lab}")
                pending.append([lab, self.r.randint(0, 3)])
                n += 1
            else:
                u = self.unit()
                out.extend(u)
                n += len(u)
                since_dump += len(u)
            for p in pending:
                p[1] -= 1
            for p in [p for p in pending if p[1] < 0]:
                out.append(f"{p[0]}:")
                pending.remove(p)
            if since_dump >= dump_every and not pending:  # never skipped by a branch
                out.append(f"dump {dumps}")
                dumps += 1
                since_dump = 0
        for p in pending:
            out.append(f"{p[0]}:")
        out.append(f"dump {dumps}")
        return out


PROLOGUE = """\
@ Generated by gen_random.py --seed {seed} --count {count}: do not edit.
\t.syntax unified
\t.arm
@ Hands {{cpsr, pad, r0-r12, lr}} to rand_dump and restores everything.
\t.macro dump id
\tstmdb\tsp!, {{r0-r12, lr}}
\tmrs\tr0, cpsr
\tstmdb\tsp!, {{r0, r1}}
\tmov\tr0, sp
\tmov\tr1, #(\\id & 0xff)
\torr\tr1, r1, #(\\id & 0xff00)
\tbl\trand_dump
\tldmia\tsp!, {{r0, r1}}
\tmsr\tcpsr_f, r0
\tldmia\tsp!, {{r0-r12, lr}}
\t.endm

\t.section .rodata
\t.global\trand_seed_text
rand_seed_text:
\t.asciz\t"seed {seed}, {count} instructions"

\t.text
\t.global\trand_body
\t.type\trand_body, %function
rand_body:
\tstmdb\tsp!, {{r3-r11, lr}}
\tldr\tr11, =rand_buf+{half}
"""

EPILOGUE = """\
\tldmia\tsp!, {r3-r11, pc}
\t.size\trand_body, . - rand_body
\t.section .note.GNU-stack, "", %progbits
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, required=True)
    ap.add_argument("--count", type=int, default=3000)
    ap.add_argument("--dump-every", type=int, default=8)
    ap.add_argument("output")
    args = ap.parse_args()

    g = Gen(args.seed)
    lines = [PROLOGUE.format(seed=args.seed, count=args.count, half=HALF)]
    for r in GENERAL + [14]:
        lines.append(f"\tldr\tr{r}, =0x{g.value():08x}\n")
    lines.append(f"\tmsr\tcpsr_f, #{g.r.randrange(16) << 28:#x}\n")
    lines.append("\tb\t.Lbody\n\t.ltorg\n.Lbody:\n")
    for stmt in g.program(args.count, args.dump_every):
        lines.append(stmt + "\n" if stmt.endswith(":") else f"\t{stmt}\n")
    lines.append(EPILOGUE)
    with open(args.output, "w") as f:
        f.writelines(lines)


if __name__ == "__main__":
    main()
