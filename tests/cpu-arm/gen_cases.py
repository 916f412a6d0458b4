#!/usr/bin/env python3
"""Emits the instruction cases of one test group as an assembly file.

Each case is a snippet of ARMv4 user-mode code, the registers it takes
from value tables and the flag inputs; driver.c runs every combination and
prints the results.  Only architecturally defined behaviour is generated:
no UNPREDICTABLE encodings (PC or SP operands where they are not allowed,
base writeback onto a loaded register, MUL with Rd == Rm, empty or user-bank
register lists, unaligned halfword accesses, ...).

Usage: gen_cases.py GROUP OUTPUT.S
"""
import sys

NZCV, NZV, NZ = 0xF0000000, 0xD0000000, 0xC0000000

FLAGS = {
    "f1": [0x00000000],
    "c1": [0x20000000],
    "f2": [0x00000000, 0xF0000000],
    "f4": [0x00000000, 0x20000000, 0x90000000, 0xF0000000],
    "f16": [i << 28 for i in range(16)],
}

BASE = "g_buf+0x100"  # the middle of the 512-byte buffer the driver refills

VALUES = {
    # Operand edge cases for additions, subtractions, overflow and shifts.
    "v": [0x00000000, 0x00000001, 0x00000002, 0x7FFFFFFF, 0x80000000, 0x80000001,
          0xFFFFFFFE, 0xFFFFFFFF, 0x12345678, 0xEDCBA987],
    "v5": [0x00000000, 0x00000001, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF],
    "b5": [0x00000001, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x12345678],
    "rn2": [0x00000000, 0xFFFFFFFF],
    # Shift amounts in Rs: only the bottom byte counts.
    "sh": [0, 1, 4, 31, 32, 33, 255, 256, 0x101, 0xFFFFFF1F],
    "acc": [0x00000000, 0xFFFFFFFF, 0x80000000],
    "lo": [0x00000000, 0xFFFFFFFF, 0x00000001],
    "hi": [0x00000000, 0xFFFFFFFF, 0x7FFFFFFF],
    "psrv": [0x00000000, 0xF0000000, 0x50000000, 0xA0000000, 0x30000000],
    "ctl": [0x00000013, 0x000000D3, 0x0000001F, 0x00000010, 0x00000030],
    "base": [BASE],
    "baseu": [BASE, BASE + "+1", BASE + "+2", BASE + "+3"],
    # RRX with C set adds bit 31 to the offset; the base wraps it back.
    "basew": [BASE + "-0x80000000"],
    "sv": [0xA1B2C3D4],
    "sv2": [0xA1B2C3D4, 0x0000007F],
    "jt": [0, 1, 2],
}


class Case:
    def __init__(self, text, ins=(), flags="f4", mask=NZCV, buf=False):
        self.text, self.ins, self.flags, self.mask, self.buf = text, list(ins), flags, mask, buf
        assert len(self.ins) <= 4


def reg(n, vs):
    return (n, vs)


# ---------------------------------------------------------------- groups

ALU3 = ["and", "eor", "sub", "rsb", "add", "adc", "sbc", "rsc", "orr", "bic"]
CMPS = ["tst", "teq", "cmp", "cmn"]
MOVS = ["mov", "mvn"]
# (imm8, rotation): rotation 0 keeps C for logical ops, any other rotation
# makes C bit 31 of the immediate (including #0 rotated, which clears it).
IMMS = [(0, 0), (1, 0), (0xFF, 0), (1, 2), (0, 2), (2, 2), (0xFF, 8), (0xFF, 30),
        (0xFF, 4), (0x80, 24)]


def group_dp_alu():
    cs = []
    for op in ALU3:
        for s in ("", "s"):
            cs.append(Case(f"{op}{s} r0, r1, r2", [reg(1, "v"), reg(2, "v")]))
    for op in CMPS:
        cs.append(Case(f"{op} r1, r2", [reg(1, "v"), reg(2, "v")]))
    for op in MOVS:
        for s in ("", "s"):
            cs.append(Case(f"{op}{s} r0, r2", [reg(2, "v")]))
    for imm, rot in IMMS:
        for op in ALU3:
            for s in ("", "s"):
                cs.append(Case(f"{op}{s} r0, r1, #{imm:#x}, {rot}", [reg(1, "v")]))
        for op in CMPS:
            cs.append(Case(f"{op} r1, #{imm:#x}, {rot}", [reg(1, "v")]))
        for op in MOVS:
            for s in ("", "s"):
                cs.append(Case(f"{op}{s} r0, #{imm:#x}, {rot}"))
    # Destination aliasing a source.
    cs.append(Case("adds r1, r1, r1", [reg(1, "v")]))
    cs.append(Case("rsbs r2, r2, #0", [reg(2, "v")]))
    cs.append(Case("sbcs r2, r1, r2", [reg(1, "v5"), reg(2, "v5")]))
    return cs


SHIFT_IMM = ["lsl #1", "lsl #31", "lsr #1", "lsr #31", "lsr #32", "asr #1", "asr #31",
             "asr #32", "ror #1", "ror #31", "rrx"]
SHIFT_REG = ["lsl r3", "lsr r3", "asr r3", "ror r3"]


def group_dp_shift():
    cs = []
    for sh in SHIFT_IMM:
        for t in ("movs r0, r2, {}", "mov r0, r2, {}", "mvns r0, r2, {}"):
            cs.append(Case(t.format(sh), [reg(2, "v")]))
        for t in ("ands r0, r1, r2, {}", "tst r1, r2, {}", "adds r0, r1, r2, {}",
                  "adcs r0, r1, r2, {}", "sbcs r0, r1, r2, {}", "rsbs r0, r1, r2, {}",
                  "cmp r1, r2, {}"):
            cs.append(Case(t.format(sh), [reg(1, "v5"), reg(2, "v")]))
    for sh in SHIFT_REG:
        for t in ("movs r0, r2, {}", "mov r0, r2, {}", "mvns r0, r2, {}"):
            cs.append(Case(t.format(sh), [reg(2, "v"), reg(3, "sh")]))
        for t in ("ands r0, r1, r2, {}", "adcs r0, r1, r2, {}"):
            cs.append(Case(t.format(sh), [reg(1, "rn2"), reg(2, "b5"), reg(3, "sh")]))
    # Rd, Rm and Rs overlapping: every operand is read before the write.
    cs.append(Case("movs r3, r2, lsl r3", [reg(2, "b5"), reg(3, "sh")]))
    cs.append(Case("adds r2, r2, r2, ror r2", [reg(2, "v")]))
    return cs


def group_mul():
    cs = []
    # MULS/MLAS: C is UNPREDICTABLE on ARMv4, V is kept.
    cs.append(Case("mul r0, r1, r2", [reg(1, "v"), reg(2, "v")]))
    cs.append(Case("muls r0, r1, r2", [reg(1, "v"), reg(2, "v")], mask=NZV))
    cs.append(Case("muls r0, r1, r0", [reg(1, "v"), reg(0, "v")], mask=NZV))
    cs.append(Case("mla r0, r1, r2, r3", [reg(1, "v"), reg(2, "v"), reg(3, "acc")], "f2"))
    cs.append(Case("mlas r0, r1, r2, r3", [reg(1, "v"), reg(2, "v"), reg(3, "acc")], "f2",
                   mask=NZV))
    cs.append(Case("mla r0, r1, r2, r0", [reg(1, "v5"), reg(2, "v"), reg(0, "acc")], "f1"))
    # Long multiplies: C and V are UNPREDICTABLE with S on ARMv4.
    for op in ("umull", "smull"):
        cs.append(Case(f"{op} r0, r1, r2, r3", [reg(2, "v"), reg(3, "v")]))
        cs.append(Case(f"{op}s r0, r1, r2, r3", [reg(2, "v"), reg(3, "v")], mask=NZ))
        cs.append(Case(f"{op} r1, r0, r2, r3", [reg(2, "v5"), reg(3, "v")], "f1"))
    for op in ("umlal", "smlal"):
        ins = [reg(0, "lo"), reg(1, "hi"), reg(2, "v"), reg(3, "v")]
        cs.append(Case(f"{op} r0, r1, r2, r3", ins, "f1"))
        cs.append(Case(f"{op}s r0, r1, r2, r3", ins, "f2", mask=NZ))
    cs.append(Case("smull r0, r1, r2, r1", [reg(2, "v"), reg(1, "v")], "f1"))
    cs.append(Case("umlal r0, r1, r2, r0", [reg(0, "lo"), reg(1, "hi"), reg(2, "v")], "f1"))
    return cs


# Word accesses stay aligned: an unaligned LDR rotates the aligned word on
# ARMv4, which not every reference implementation models.
WORD_OFFS = [0, 4, -4, 0xFC, -0x100, 0x80]
BYTE_OFFS = WORD_OFFS + [0xFF, 1, 2, 3, -1, -2, -3]
# (addressing, byte values, word values): every effective address stays
# inside g_buf.
REG_MODES = [
    ("[r1, r2]", "ro", "roa"), ("[r1, -r2]", "rneg", "rneg"), ("[r1, r2, lsl #2]", "rl2", "rl2"),
    ("[r1, -r2, lsl #3]", "rl3", "rl3"), ("[r1, r2, lsr #1]", "rr1", "rr1a"),
    ("[r1, r2, lsr #32]", "v5", "v5"), ("[r1, r2, asr #2]", "ra2", "ra2"),
    ("[r1, r2, asr #32]", "ra32", "ra32a"), ("[r1, r2, ror #28]", "rro", "rroa"),
]
VALUES.update({
    "ro": [0, 4, 1, 3, 0xFFFFFFFC, 0xFFFFFF00],
    "roa": [0, 4, 0xFFFFFFFC, 0xFFFFFF00],
    "rneg": [0, 4, 0x100, 0xFFFFFFFC],
    "rl2": [0, 1, 0x3F, 0xFFFFFFC0, 0x40000001],
    "rl3": [1, 0x20, 0xE0000001],
    "rr1": [8, 0x1FE, 1],
    "rr1a": [8, 0x1F8, 1],
    "ra2": [0xFFFFFC00, 0x10, 0x3],
    "ra32": [0x80000000, 0x7FFFFFFF],
    "ra32a": [0x7FFFFFFF, 0x12345678],
    "rro": [4, 0xFFFFFFF0],
    "rroa": [4, 0xCFFFFFFF],
    "rb": [0, 1, 2, 3, 0xFFFFFFFF],
    "rh": [0, 2, 0xFFFFFFFE],
    "rhn": [2, 0x100],
    "rrx": [8],
})


def group_mem():
    cs = []
    b = reg(1, "base")
    for op in ("ldr", "ldrb"):
        word = op == "ldr"
        for off in WORD_OFFS if word else BYTE_OFFS:
            cs.append(Case(f"{op} r0, [r1, #{off}]", [b], "f1", buf=True))
        for off in (4, -4) if word else (4, -4, 1, -3):
            cs.append(Case(f"{op} r0, [r1, #{off}]!", [b], "f1", buf=True))
        bu = b if word else reg(1, "baseu")
        for off in (4, -4, 0x10):
            cs.append(Case(f"{op} r0, [r1], #{off}", [bu], "f1", buf=True))
        for mode, bvs, wvs in REG_MODES:
            cs.append(Case(f"{op} r0, {mode}", [b, reg(2, wvs if word else bvs)], "f1",
                           buf=True))
        cs.append(Case(f"{op} r0, [r1, r2, lsl #2]!", [b, reg(2, "rl2")], "f1", buf=True))
        cs.append(Case(f"{op} r0, [r1, -r2]!", [b, reg(2, "rneg")], "f1", buf=True))
        cs.append(Case(f"{op} r0, [r1], r2, asr #2", [b, reg(2, "ra2")], "f1", buf=True))
        cs.append(Case(f"{op} r0, [r1], -r2", [bu, reg(2, "rneg")], "f1", buf=True))
        cs.append(Case(f"{op} r0, [r1, r2, rrx]", [b, reg(2, "rrx")], "f1", buf=True))
        cs.append(Case(f"{op} r0, [r1, r2, rrx]", [reg(1, "basew"), reg(2, "rrx")], "c1",
                       buf=True))
    for op in ("str", "strb"):
        word = op == "str"
        v = reg(0, "sv")
        for off in WORD_OFFS if word else BYTE_OFFS:
            cs.append(Case(f"{op} r0, [r1, #{off}]", [v, b], "f1", buf=True))
        for off in (4, -8):
            cs.append(Case(f"{op} r0, [r1, #{off}]!", [v, b], "f1", buf=True))
            cs.append(Case(f"{op} r0, [r1], #{off}", [v, b], "f1", buf=True))
        for mode, bvs, wvs in REG_MODES:
            cs.append(Case(f"{op} r0, {mode}", [v, b, reg(2, wvs if word else bvs)], "f1",
                           buf=True))
        cs.append(Case(f"{op} r0, [r1, r2, lsl #2]!", [v, b, reg(2, "rl2")], "f1",
                       buf=True))
        cs.append(Case(f"{op} r0, [r1], -r2", [v, b, reg(2, "rneg")], "f1", buf=True))
        # The value stored is the base register itself.
        cs.append(Case(f"{op} r1, [r1, #8]", [b], "f1", buf=True))
    cs.append(Case("strb r0, [r1, r2]", [reg(0, "sv"), b, reg(2, "rb")], "f1", buf=True))

    for op, offs in (("ldrh", (0, 2, -2, 0xFE, -0xFE)), ("ldrsh", (0, 2, -2, 0xFE, -0xFE)),
                     ("ldrsb", (0, 1, -1, 0xFF, -0xFF, 3))):
        for off in offs:
            cs.append(Case(f"{op} r0, [r1, #{off}]", [b], "f1", buf=True))
        step = 1 if op == "ldrsb" else 2
        for off in (step, -step):
            cs.append(Case(f"{op} r0, [r1, #{off}]!", [b], "f1", buf=True))
            cs.append(Case(f"{op} r0, [r1], #{off}", [b], "f1", buf=True))
        vs = "rb" if op == "ldrsb" else "rh"
        cs.append(Case(f"{op} r0, [r1, r2]", [b, reg(2, vs)], "f1", buf=True))
        cs.append(Case(f"{op} r0, [r1, -r2]", [b, reg(2, "rhn")], "f1", buf=True))
        cs.append(Case(f"{op} r0, [r1, r2]!", [b, reg(2, vs)], "f1", buf=True))
        cs.append(Case(f"{op} r0, [r1], -r2", [b, reg(2, "rhn")], "f1", buf=True))
    v = reg(0, "sv")
    for off in (0, 2, -2, 0xFE, -0xFE):
        cs.append(Case(f"strh r0, [r1, #{off}]", [v, b], "f1", buf=True))
    cs.append(Case("strh r0, [r1, #2]!", [v, b], "f1", buf=True))
    cs.append(Case("strh r0, [r1], #-2", [v, b], "f1", buf=True))
    cs.append(Case("strh r0, [r1, r2]", [v, b, reg(2, "rh")], "f1", buf=True))
    cs.append(Case("strh r0, [r1, -r2]!", [v, b, reg(2, "rhn")], "f1", buf=True))
    cs.append(Case("strh r0, [r1], r2", [v, b, reg(2, "rh")], "f1", buf=True))

    # User-mode translation forms behave as the plain ones here.
    cs.append(Case("ldrt r0, [r1], #4", [b], "f1", buf=True))
    cs.append(Case("ldrbt r0, [r1], #-1", [reg(1, "baseu")], "f1", buf=True))
    cs.append(Case("ldrt r0, [r1], -r2, lsl #2", [b, reg(2, "rl2")], "f1", buf=True))
    cs.append(Case("strt r0, [r1], #-4", [v, b], "f1", buf=True))
    cs.append(Case("strbt r0, [r1], r2", [v, b, reg(2, "rb")], "f1", buf=True))
    # Loading the base without writeback.
    for t in ("ldr r1, [r1, #4]", "ldrb r1, [r1, #-1]", "ldrh r1, [r1, #2]",
              "ldrsb r1, [r1, #-3]", "ldr r1, [r1, r2, lsl #2]"):
        cs.append(Case(t, [b] + ([reg(2, "rl2")] if "r2" in t else []), "f1", buf=True))
    # Loads into the PC branch.
    cs.append(Case("adr r2, 1f; str r2, [r1]; ldr pc, [r1]; mov r0, #1; 1: mov r2, #0", [b],
                   "f1", buf=True))
    cs.append(Case("adr r2, 1f; str r2, [r1, #-4]; ldr pc, [r1, #-4]!; mov r0, #1; "
                   "1: mov r2, #0", [b], "f1", buf=True))
    return cs


LISTS = ["{r2}", "{r2-r5}", "{r0, r3, r7, r12}", "{r0, r2-r12}"]


def group_block():
    cs = []
    b = reg(1, "base")
    for op in ("ldm", "stm"):
        for mode in ("ia", "ib", "da", "db"):
            for wb in ("", "!"):
                for lst in LISTS:
                    cs.append(Case(f"{op}{mode} r1{wb}, {lst}", [b], "f1", buf=True))
    # The base in the list: stored as it was when it is the lowest register or
    # without writeback; loaded when there is no writeback.
    cs.append(Case("stmia r1!, {r1, r2, r3}", [b], "f1", buf=True))
    cs.append(Case("stmdb r1!, {r1, r5}", [b], "f1", buf=True))
    cs.append(Case("stmia r2, {r1, r2, r3}", [reg(2, "base")], "f1", buf=True))
    cs.append(Case("ldmia r1, {r0, r1, r2}", [b], "f1", buf=True))
    cs.append(Case("ldmdb r1, {r1, r5}", [b], "f1", buf=True))
    # Loading the PC branches.
    cs.append(Case("adr r4, 1f; str r4, [r1, #-4]; ldmdb r1, {r2, r3, pc}; mov r0, #1; "
                   "1: mov r4, #0", [b], "f1", buf=True))
    cs.append(Case("adr r4, 1f; str r4, [r1, #8]; ldmia r1!, {r2, r3, pc}; mov r0, #1; "
                   "1: mov r4, #0", [b], "f1", buf=True))
    # The stack, full descending.
    cs.append(Case("stmfd sp!, {r2, r4, r6}; ldmfd sp!, {r7, r8, r9}", [], "f1"))
    cs.append(Case("stmfd sp!, {r0-r3}; ldmfd sp, {r4-r7}", [], "f1"))
    cs.append(Case("stmfd sp!, {r0-r12}; mov r0, #0; mov r12, #0; ldmfd sp!, {r1-r12, lr}; "
                   "mov lr, #0", [], "f1"))
    # Swaps; SWPB zero-extends and any byte address is fine.
    cs.append(Case("swp r0, r2, [r1]", [b, reg(2, "sv2")], "f1", buf=True))
    cs.append(Case("swp r2, r2, [r1]", [b, reg(2, "sv2")], "f1", buf=True))
    cs.append(Case("swpb r0, r2, [r1]", [reg(1, "baseu"), reg(2, "sv2")], "f1", buf=True))
    cs.append(Case("swpb r2, r2, [r1]", [reg(1, "baseu"), reg(2, "sv2")], "f1", buf=True))
    cs.append(Case("swp r0, r2, [r1]; swp r3, r0, [r1]", [b, reg(2, "sv2")], "f1", buf=True))
    return cs


CONDS = ["eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le",
         "al"]


def group_psr():
    cs = []
    for c in CONDS:
        cs.append(Case(f"mov r0, #0; mov{c} r0, #1", [], "f16"))
        cs.append(Case(f"mov r0, #0; b{c} 1f; mov r0, #1; 1:", [], "f16"))
        cs.append(Case(f"mov r0, #0; bl{c} 1f; mov r0, #1; 1: mov r2, #0", [], "f16"))
        cs.append(Case(f"ldr{c} r0, [r1]", [reg(1, "base")], "f16", buf=True))
        cs.append(Case(f"str{c}b r1, [r1]", [reg(1, "base")], "f16", buf=True))
        cs.append(Case(f"add{c}s r0, r1, r2", [reg(1, "v5"), reg(2, "v5")], "f16"))
    # Flags in user mode: the control field cannot be written.
    cs.append(Case("mrs r0, cpsr", [], "f16"))
    cs.append(Case("msr cpsr_f, r2; mrs r0, cpsr", [reg(2, "psrv")]))
    cs.append(Case("msr cpsr_f, #0x60000000; mrs r0, cpsr", []))
    cs.append(Case("msr cpsr_f, #0x90000000", []))
    cs.append(Case("msr cpsr_c, r2; mrs r0, cpsr", [reg(2, "ctl")]))
    cs.append(Case("msr cpsr_fc, r2; mrs r0, cpsr", [reg(2, "psrv")]))
    cs.append(Case("orr r2, r2, #0xd3; msr cpsr_fsxc, r2; mrs r0, cpsr", [reg(2, "psrv")]))
    cs.append(Case("mrs r0, cpsr; msr cpsr_f, r2; mrs r3, cpsr; msr cpsr_f, r0",
                   [reg(2, "psrv")]))
    # Branches and the PC as an operand (it reads 8 ahead).
    cs.append(Case("mov r0, #5; mov r2, #0; 1: add r2, r2, r0; subs r0, r0, #1; bne 1b", []))
    cs.append(Case("1: mov r0, pc; adr r2, 1b; sub r0, r0, r2; mov r2, #0", [], "f1"))
    cs.append(Case("1: add r0, pc, #4; adr r2, 1b; sub r0, r0, r2; mov r2, #0", [], "f1"))
    cs.append(Case("1: ldr r0, [pc, #-8]", [], "f1"))
    cs.append(Case("1: sub r0, pc, #8; ldr r0, [r0]", [], "f1"))
    cs.append(Case("bl 1f; 2: b 3f; 1: mov r0, lr; adr r2, 2b; sub r0, r0, r2; mov pc, lr; "
                   "3: mov r2, #0", [], "f1"))
    cs.append(Case("add pc, pc, r2, lsl #2; mov r0, #99; b 1f; b 2f; b 3f; 1: mov r3, #1; "
                   "b 4f; 2: mov r3, #2; b 4f; 3: mov r3, #3; 4:", [reg(2, "jt")], "f1"))
    cs.append(Case("adr r2, 1f; mov pc, r2; mov r0, #1; 1: mov r2, #0", [], "f1"))
    cs.append(Case("b 2f; 1: mov r0, #1; b 3f; 2: b 1b; mov r0, #2; 3:", [], "f1"))
    cs.append(Case("mov r0, #3; 1: subs r0, r0, #1; bgt 1b; bl 2f; 2: mov r2, #0", []))
    return cs


GROUPS = {
    "dp-alu": group_dp_alu, "dp-shift": group_dp_shift, "mul": group_mul, "mem": group_mem,
    "block": group_block, "psr": group_psr,
}

GLUE = """\
@ Generated by gen_cases.py: do not edit.
\t.syntax divided
\t.arm
@ Enter a snippet with r0-r12 and NZCV from g_in; lr is free for it.
\t.macro case_begin
\tstmdb\tsp!, {r4-r12, lr}
\tldr\tr0, =g_sp
\tstr\tsp, [r0]
\tldr\tlr, =g_in
\tldr\tr0, [lr, #52]
\tmsr\tcpsr_f, r0
\tldmia\tlr, {r0-r12}
\t.endm
@ Store r0-r12, the CPSR and sp in g_out, then return on the saved stack.
\t.macro case_end
\tldr\tlr, =g_out
\tstmia\tlr, {r0-r12}
\tmrs\tr0, cpsr
\tstr\tr0, [lr, #52]
\tstr\tsp, [lr, #56]
\tldr\tr0, =g_sp
\tldr\tsp, [r0]
\tldmia\tsp!, {r4-r12, pc}
\t.ltorg
\t.endm
"""


def word(v):
    return f"0x{v:08x}" if isinstance(v, int) else v


def emit(cases, out):
    w = out.write
    w(GLUE)
    w("\t.text\n")
    for i, c in enumerate(cases):
        w(f"\t.align 2\ncase_{i}:\n\tcase_begin\n")
        for stmt in c.text.split(";"):
            w(f"\t{stmt.strip()}\n")
        w("\tcase_end\n")
    w("\t.section .rodata\n\t.align 2\n")
    used = sorted({vs for c in cases for _, vs in c.ins})
    for name in used:
        vals = VALUES[name]
        w(f"vs_{name}:\n\t.word {len(vals)}, {', '.join(word(v) for v in vals)}\n")
    for name in sorted({c.flags for c in cases}):
        vals = FLAGS[name]
        w(f"fl_{name}:\n\t.word {len(vals)}, {', '.join(word(v) for v in vals)}\n")
    for i, c in enumerate(cases):
        w(f"text_{i}:\n\t.asciz \"{c.text}\"\n")
    w("\t.align 2\n\t.global cases\ncases:\n")
    for i, c in enumerate(cases):
        regs = [r for r, _ in c.ins] + [0] * (4 - len(c.ins))
        sets = [f"vs_{vs}" for _, vs in c.ins] + ["0"] * (4 - len(c.ins))
        w(f"\t.word case_{i}, text_{i}, {word(c.mask)}, fl_{c.flags}, {len(c.ins)}, "
          f"{', '.join(map(str, regs))}, {', '.join(sets)}, {1 if c.buf else 0}\n")
    w(f"\t.global ncases\nncases:\n\t.word {len(cases)}\n")
    w("\t.section .note.GNU-stack, \"\", %progbits\n")


def main(argv):
    if len(argv) != 2 or argv[0] not in GROUPS:
        sys.stderr.write(f"usage: gen_cases.py {{{','.join(GROUPS)}}} OUTPUT.S\n")
        return 2
    cases = GROUPS[argv[0]]()
    with open(argv[1], "w") as out:
        emit(cases, out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
