#!/usr/bin/env python3
"""Writes the aic7xxx sequencer image dev/ic/aic7xxx_seq.{h,cpp}.

The image is a stand-in: it has the size, encoding and table shapes the
driver's download expects (889 stored instructions, 202 patch entries over
the 24 condition functions, seven critical sections at their fixed
addresses) but it is not a working sequencer program.  The emulator runs
the sequencer's contract in C++ and only keeps what was downloaded, so the
image's job is to exercise every rule of the download: each condition,
nested and same-start patches, download constants 0-6 in arithmetic and
jump instructions, jumps forward and backward over removed ranges, block
moves that older chips must turn into one-byte moves, and critical-section
boundaries that move (or sit on removed instructions) when code below them
is left out.

Patch entries are {condition, first instruction, instructions skipped
when false, table entries skipped then}.

Stored word: bits 0-7 immediate, 8-16 source, 17-25 destination (jumps:
17-26 address), 26 return, 27-30 opcode, 31 "immediate is a constant index".

With --check the two files are compared with what would be written and any
difference fails.
"""

import argparse
import random
import sys

OPS = {"or": 0, "and": 1, "xor": 2, "add": 3, "adc": 4, "rol": 5, "bmov": 6,
       "jmp": 8, "jc": 9, "jnc": 10, "call": 11, "jne": 12, "jnz": 13, "je": 14, "jz": 15}
NAMES = {v: k for k, v in OPS.items()}

NINSTR = 889
NPATCHES = 202
CRITICAL = [(11, 18), (21, 30), (721, 737), (867, 870), (874, 880), (882, 884), (884, 886)]

# Condition numbers (what the driver's ahc_patchN_func tests).
NEVER, ULTRA2, TWIN, QUEUE_REGS, PAGING, SEQ_DEBUG, NOT_DT, TARGET_ROLE, \
    INITIATOR_ROLE, CMD_CHAN, MULTI_TID, ULTRA, HS_MAILBOX, ADDR39, MWI_CACHE, \
    NOT_ULTRA2, AUTOFLUSH_BUG, PRIMARY_B, PCI21_RETRY, LUN_BUSY, WIDE, \
    NOT_QUEUE_REGS, NOT_CMD_CHAN, SCB_UPLOAD_BUG = range(24)

# Register and scratch addresses the stand-in moves between (all below
# 0x100 so the older chips' compressed format holds them).
REGS = [0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x0b, 0x0c, 0x1f, 0x3a, 0x3c, 0x39,
        0x40, 0x41, 0x42, 0x4c, 0x4d, 0x54, 0x57, 0x65, 0x90, 0x9b, 0xa0, 0xa4,
        0xb8, 0xb9, 0xba, 0xbb, 0xbd, 0xbe, 0xbf, 0xea, 0xeb, 0xef, 0xf4, 0xf6]
ALLONES = 0x6a   # the immediate-as-register source used by compares


class Prog:
    def __init__(self, seed):
        self.ins = []          # [opcode, imm, src, dst_or_addr, ret, const, label]
        self.labels = {}
        self.patches = []      # [cond, begin, skip_instr, skip_patch]
        self.rng = random.Random(seed)

    def here(self):
        return len(self.ins)

    def label(self, name):
        assert name not in self.labels, name
        self.labels[name] = self.here()

    def alu(self, op, dst, src, imm=0, ret=False, const=False):
        assert OPS[op] <= 6 and (not const or 0 <= imm <= 6)
        self.ins.append([OPS[op], imm, src, dst, ret, const, None])

    def jump(self, op, target, src=ALLONES, imm=0, const=False):
        assert OPS[op] >= 8
        self.ins.append([OPS[op], imm, src, None, False, const, target])

    def patch(self, cond):
        prog = self

        class Block:
            def __enter__(self):
                self.idx = len(prog.patches)
                self.start = prog.here()
                prog.patches.append([cond, self.start, 0, 0])

            def __exit__(self, *exc):
                entry = prog.patches[self.idx]
                entry[2] = prog.here() - self.start
                entry[3] = len(prog.patches) - self.idx
                assert entry[2] > 0
        return Block()

    def filler(self, n):
        for _ in range(n):
            op = self.rng.choice(["or", "and", "xor", "add", "adc", "rol"])
            self.alu(op, self.rng.choice(REGS), self.rng.choice(REGS),
                     self.rng.randrange(256), ret=self.rng.random() < 0.05)

    def org(self, addr):
        assert self.here() <= addr, (self.here(), addr)
        self.filler(addr - self.here())

    def resolve(self):
        words = []
        for n, (op, imm, src, dst, ret, const, target) in enumerate(self.ins):
            w = imm | src << 8 | op << 27 | (1 << 31 if const else 0)
            if op >= 8:
                addr = self.labels[target] if isinstance(target, str) else target
                assert 0 <= addr < NINSTR, (n, target)
                w |= addr << 17
            else:
                w |= dst << 17 | (1 << 26 if ret else 0)
            words.append(w)
        return words


def small_blocks(p, conds, jump_over=True):
    """One short patch per condition, each jumped over from just before it
    (so the jump's target moves when the block is left out)."""
    for i, cond in enumerate(conds):
        lbl = f"sb{p.here()}_{i}"
        if jump_over and i % 2 == 0:
            p.jump("jmp" if i % 4 == 0 else "jnz", lbl, src=0x57, imm=0x01)
        with p.patch(cond):
            p.filler(1 + i % 3)
        p.label(lbl)
        p.filler(1)


def build_all(p):
    # --- entry and critical sections 1 and 2 ---
    p.jump("jmp", "start")                       # 0
    p.label("poll")
    p.alu("or", 0x3a, ALLONES, 0x08)             # MSG_OUT = no operation
    p.alu("add", 0x65, 0x4c, 1, const=True)      # queue-in FIFO offset
    p.alu("add", 0x66, 0x4e, 0, const=True)      # queue-out FIFO offset
    with p.patch(QUEUE_REGS):
        p.jump("jne", "qin", src=0xf6, imm=0xf4)
    with p.patch(NOT_QUEUE_REGS):
        p.jump("jne", "qin", src=0x4d, imm=0x4c)
    p.filler(2)
    p.jump("jmp", "poll")
    p.org(11)
    p.label("qin")                               # section (11, 18)
    p.alu("or", 0x90, 0x39, 0)
    with p.patch(QUEUE_REGS):
        p.alu("add", 0xf6, ALLONES, 1)
        p.alu("or", 0x4d, 0xf6, 0)
    with p.patch(NOT_QUEUE_REGS):
        p.alu("add", 0x4d, ALLONES, 1)
    p.jump("jz", "poll", src=0x90, imm=0xff)
    p.org(18)
    p.alu("or", 0x39, 0xbf, 0)
    p.filler(2)
    p.alu("or", 0x57, ALLONES, 0x01)             # section (21, 30)
    with p.patch(PAGING):
        p.alu("or", 0x90, 0x42, 0)
        p.jump("je", "dma_done", src=0x42, imm=0xff)
        p.alu("or", 0x42, 0xbf, 0)
    p.label("dma_done")
    with p.patch(CMD_CHAN):
        p.alu("bmov", 0xa0, 0x44, 4)
    with p.patch(NOT_CMD_CHAN):
        p.alu("bmov", 0xa0, 0x44, 1)
        p.alu("bmov", 0xa1, 0x45, 1)
    p.org(30)
    p.alu("and", 0x57, ALLONES, 0xfe)

    # --- the download constants, block moves, nested patches ---
    p.label("start")
    p.alu("or", 0xea, ALLONES, 2, const=True)    # cache-line size - 1
    p.alu("and", 0xeb, 0x4c, 3, const=True)      # -cache-line size
    p.alu("add", 0x9b, ALLONES, 4, const=True)   # S/G prefetch count
    p.alu("adc", 0x9b, ALLONES, 5, const=True)   # -prefetch count
    p.alu("xor", 0x9b, 0x9b, 6, const=True)      # prefetch count - 1
    p.jump("jnc", "start", src=0x9b, imm=4, const=True)
    p.jump("jc", "start", src=0x9b, imm=6, const=True)
    p.jump("je", "start", src=0x65, imm=1, const=True)
    with p.patch(MWI_CACHE):
        p.alu("and", 0xea, 0xea, 3, const=True)
        p.alu("add", 0xea, 0xea, 2, const=True)
    p.alu("bmov", 0xa4, 0x40, 1)
    p.alu("bmov", 0xa5, 0x41, 1, ret=True)
    with p.patch(CMD_CHAN):
        p.alu("bmov", 0xa0, 0x44, 8)
        p.alu("bmov", 0xa8, 0x48, 4, const=True)
        with p.patch(ULTRA2):
            p.alu("bmov", 0xb8, 0x38, 3)
    p.alu("rol", 0x57, 0x57, 1)
    p.jump("call", "sub_a")
    with p.patch(TWIN):
        with p.patch(WIDE):
            p.alu("or", 0x1f, 0x1f, 0x08)
        with p.patch(PRIMARY_B):
            p.alu("xor", 0x1f, 0x1f, 0x08)
        p.filler(1)
    with p.patch(NEVER):
        p.filler(5)
    with p.patch(SEQ_DEBUG):
        p.filler(3)
    p.label("sub_a")
    p.alu("or", 0x00, 0x00, 0, ret=True)
    small_blocks(p, list(range(24)))
    small_blocks(p, [c for c in range(24) if c not in (ULTRA2, NOT_ULTRA2)][::-1])
    p.jump("jnz", "start", src=0x0b, imm=0x80)
    p.jump("call", "u2")                         # into the Ultra2 block's start

    # --- the Ultra2-only part, so the older chips' downloads fit 9 bits ---
    u2_start = p.here()
    with p.patch(ULTRA2):
        p.label("u2")
        p.jump("jz", "u2_end", src=0x0b, imm=0x08)
        inner = [NOT_DT, MULTI_TID, HS_MAILBOX, QUEUE_REGS, WIDE, LUN_BUSY, ADDR39,
                 SCB_UPLOAD_BUG, AUTOFLUSH_BUG, TARGET_ROLE, NOT_DT, INITIATOR_ROLE,
                 PCI21_RETRY, ULTRA, NOT_QUEUE_REGS, PAGING]
        k = 0
        while p.here() < 700:
            cond = inner[k % len(inner)]
            k += 1
            lbl = f"u2_{p.here()}"
            p.jump("jnz", lbl, src=0x57, imm=0x02)
            with p.patch(cond):
                p.filler(k % 3)
                p.jump("jmp", "u2")
            p.label(lbl)
            p.filler(p.rng.randrange(1, 5))
        p.org(712)
        p.alu("or", 0x00, 0x00, 0, ret=True)
    p.label("u2_end")
    assert p.here() - u2_start > 380

    # --- critical section 3 (721, 737) with patches inside ---
    p.org(721)
    p.alu("or", 0x57, ALLONES, 0x01)
    with p.patch(LUN_BUSY):
        p.alu("or", 0x90, 0x3e, 0)
        p.alu("or", 0xd0, ALLONES, 0xff)
    with p.patch(PAGING):
        p.jump("jmp", "cs3_end")
        p.filler(4)
    p.filler(3)
    p.label("cs3_end")
    p.org(737)
    p.alu("and", 0x57, ALLONES, 0xfe)

    # --- more patches up to the last sections ---
    fill_patches(p, 866, NPATCHES - 6 - len(p.patches))
    p.org(867)
    p.alu("or", 0x57, ALLONES, 0x01)             # section (867, 870)
    p.filler(2)
    p.alu("and", 0x57, ALLONES, 0xfe)            # 870
    p.filler(2)
    with p.patch(ULTRA2):                        # section (874, 880) starts removed
        p.filler(1)
        p.alu("or", 0x57, ALLONES, 0x01)         # 874
        p.filler(1)
    with p.patch(NOT_ULTRA2):
        p.filler(2)
    p.org(878)
    with p.patch(ADDR39):
        p.filler(1)
    p.filler(1)
    p.alu("and", 0x57, ALLONES, 0xfe)            # 880
    p.filler(1)
    p.alu("or", 0x57, ALLONES, 0x01)             # 882: section (882, 884)
    with p.patch(HS_MAILBOX):
        p.filler(1)
    p.alu("xor", 0x57, ALLONES, 0x03)            # 884: end of one, start of the next
    with p.patch(PCI21_RETRY):
        p.filler(1)
    p.alu("and", 0x57, ALLONES, 0xfe)            # 886
    p.jump("jmp", "poll")
    with p.patch(TARGET_ROLE):
        p.jump("jmp", 886)
    assert p.here() == NINSTR, p.here()


def fill_patches(p, end, n):
    """n one- to three-instruction patches spread over the room up to end,
    every other one jumped over, conditions in turn."""
    room = end - p.here()
    assert n > 0 and 2 * room >= 5 * n, (room, n)
    start = p.here()
    for i in range(n):
        goal = start + room * (i + 1) // n
        lbl = f"fp{p.here()}"
        if i % 2 == 0:
            p.jump("jne", lbl, src=0x3a, imm=0x08)
        with p.patch((7 * i + 3) % 24):
            p.filler(1 + i % 2)
        p.label(lbl)
        if i % 5 == 4:
            p.jump("jc", f"fp_back{i}", src=0x0b)  # forward, to just past here
        p.label(f"fp_back{i}") if i % 5 == 4 else None
        if p.here() < goal:
            p.org(goal)
    assert p.here() <= end


def self_check(p, words):
    assert len(words) == NINSTR and len(p.patches) == NPATCHES, (len(words), len(p.patches))
    for c in range(24):
        assert any(e[0] == c for e in p.patches), c
    consts = {w & 0xff for w in words if w >> 31 and ((w >> 27) & 15) <= 6}
    assert consts == set(range(7)), consts
    for e in p.patches:
        assert e[1] < 1024 and e[2] < 1024 and 1 <= e[3] < 4096
    for w in words:
        assert (w >> 27) & 15 != 7


def emit_header():
    return """// Generated by tools/ahc-seq.py; do not edit.
//
// The sequencer image the driver downloads: the stored program, its patch
// table and the critical sections (addresses in the stored program).  This
// image is a stand-in with the real image's shape: it exercises every rule
// of the download but does not run on a real chip.
#pragma once

#include <stdint.h>

#include "dev/ic/aic7xxxvar.h"

#define AHC_SEQ_INSTRUCTIONS %d
#define AHC_SEQ_PATCHES %d
#define AHC_SEQ_CRITICAL_SECTIONS %d

extern const uint8_t seqprog[AHC_SEQ_INSTRUCTIONS * 4];
extern const struct ahc_patch patches[AHC_SEQ_PATCHES];
extern const struct ahc_critical_section_range critical_sections[AHC_SEQ_CRITICAL_SECTIONS];

extern "C" {
%s
}
""" % (NINSTR, NPATCHES, len(CRITICAL),
       "\n".join(f"ahc_patch_func_t ahc_patch{n}_func;" for n in range(24)))


def disasm(w):
    op = (w >> 27) & 15
    s = f"{NAMES[op]} "
    if op >= 8:
        s += f"{(w >> 17) & 0x3ff}, src 0x{(w >> 8) & 0x1ff:02x}"
    else:
        s += f"0x{(w >> 17) & 0x1ff:02x}, 0x{(w >> 8) & 0x1ff:02x}"
        if w >> 26 & 1:
            s += " ret"
    s += f", {'const ' if w >> 31 else ''}{w & 0xff}"
    return s


def emit_source(p, words):
    out = ["// Generated by tools/ahc-seq.py; do not edit.",
           '#include "dev/ic/aic7xxx_seq.h"', "",
           "const uint8_t seqprog[AHC_SEQ_INSTRUCTIONS * 4] = {"]
    for n, w in enumerate(words):
        b = ", ".join(f"0x{(w >> s) & 0xff:02x}" for s in (0, 8, 16, 24))
        out.append(f"    {b},  // {n:3d}: {disasm(w)}")
    out.append("};")
    out.append("")
    out.append("const struct ahc_patch patches[AHC_SEQ_PATCHES] = {")
    for cond, begin, si, sp in p.patches:
        out.append(f"    {{ahc_patch{cond}_func, {begin}, {si}, {sp}}},")
    out.append("};")
    out.append("")
    out.append("const struct ahc_critical_section_range critical_sections[AHC_SEQ_CRITICAL_SECTIONS] = {")
    out.append("    " + ", ".join(f"{{{a}, {b}}}" for a, b in CRITICAL) + ",")
    out.append("};")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--header", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args()
    p = Prog(0x7870)
    build_all(p)
    words = p.resolve()
    self_check(p, words)
    files = {args.header: emit_header(), args.source: emit_source(p, words)}
    if args.check:
        bad = False
        for path, text in files.items():
            try:
                with open(path, encoding="ascii") as f:
                    have = f.read()
            except OSError as e:
                print(f"{path}: {e}", file=sys.stderr)
                bad = True
                continue
            if have != text:
                print(f"{path}: differs from what tools/ahc-seq.py writes", file=sys.stderr)
                bad = True
        return 1 if bad else 0
    for path, text in files.items():
        with open(path, "w", encoding="ascii") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
