#!/usr/bin/env python3
"""Fails when an ARM object or image holds code the SA-110 cannot execute.

The SA-110 implements ARMv4 in ARM state only: no Thumb, no BX/BLX, none of
the v5TE/v6/v7 additions, no VFP or NEON.  Such an instruction would take
the undefined-instruction trap (or worse, be UNPREDICTABLE) on the real
processor, so every linked image is scanned after the link.

The verdict is taken on the 32-bit encodings, not on mnemonics: each word
that objdump shows as an ARM instruction (its mapping symbols keep literal
pools and data out) is classified against the ARMv4 encoding space.
Intentional traps use the permanently undefined encoding (udf).

Usage: check-armv4.py [--objdump PROG] FILE...
Exit status: 0 clean, 1 offending instructions found (one line each), 2 the
file could not be examined.
"""
import argparse
import re
import subprocess
import sys

# Coprocessors 10 and 11 are the VFP/NEON register files.
VFP_COPROCS = (10, 11)


def bits(w, hi, lo):
    return (w >> lo) & ((1 << (hi - lo + 1)) - 1)


def classify(w):
    """Returns None for an ARMv4 ARM-state instruction, else a reason."""
    cond = bits(w, 31, 28)
    if cond == 0xF:
        return "cond=1111 space, e.g. BLX, PLD, CPS, SETEND, CDP2/LDC2/MCR2, NEON"
    op = bits(w, 27, 25)
    b4 = bits(w, 4, 4)
    b7 = bits(w, 7, 7)

    if op == 0b000:
        if b7 and b4:
            return classify_mul_extra(w)
        if bits(w, 24, 23) == 0b10 and bits(w, 20, 20) == 0:
            # Miscellaneous space: only MRS and MSR (register) exist in v4.
            if (w & 0x0FBF0FFF) == 0x010F0000:
                return None
            if (w & 0x0FB0FFF0) == 0x0120F000 and bits(w, 19, 16) != 0:
                return None
            return misc_name(w)
        return None  # data processing, immediate or register shift

    if op == 0b001:
        if bits(w, 24, 23) == 0b10 and bits(w, 20, 20) == 0:
            if bits(w, 21, 21) == 0:
                return "MOVW/MOVT (v6T2)"
            if bits(w, 19, 16) == 0:
                return "hint (NOP/YIELD/WFE/WFI/SEV, v6K)"
            if bits(w, 15, 12) != 0xF:
                return "MSR with non-SBO bits"
            return None  # MSR immediate
        return None  # data processing immediate

    if op == 0b010:
        return None  # LDR/STR(B)(T) immediate

    if op == 0b011:
        if b4 == 0:
            return None  # LDR/STR(B)(T) register
        if (w & 0xFFF000F0) == 0xE7F000F0:
            return None  # permanently undefined: an intentional trap
        return "media instruction (v6) or undefined"

    if op == 0b100:
        if bits(w, 15, 0) == 0:
            return "LDM/STM with an empty register list"
        return None

    if op == 0b101:
        return None  # B/BL

    cp = bits(w, 11, 8)
    if op == 0b110:
        if bits(w, 24, 20) in (0b00100, 0b00101):
            return "MCRR/MRRC (v5TE)"
        if cp in VFP_COPROCS:
            return "VFP/NEON load/store"
        if bits(w, 24, 24) == 0 and bits(w, 21, 21) == 0:
            return "LDC/STC unindexed form (v5)"
        return None

    # op == 0b111
    if bits(w, 24, 24):
        return None  # SWI
    if cp in VFP_COPROCS:
        return "VFP/NEON data processing or transfer"
    return None  # CDP, MCR, MRC


def classify_mul_extra(w):
    sh = bits(w, 6, 5)
    if sh == 0b00:
        if bits(w, 27, 24) == 0b0000:
            sub = bits(w, 23, 21)
            if sub in (0b000, 0b001, 0b100, 0b101, 0b110, 0b111):
                return None  # MUL, MLA, UMULL, UMLAL, SMULL, SMLAL
            return "UMAAL/MLS (v6)"
        if (w & 0x0FB00FF0) == 0x01000090:
            return None  # SWP, SWPB
        if bits(w, 27, 23) == 0b00011:
            return "LDREX/STREX (v6)"
        return "undefined multiply/swap encoding"
    load = bits(w, 20, 20)
    if not load and sh in (0b10, 0b11):
        return "LDRD/STRD (v5TE)"
    if bits(w, 24, 24) == 0 and bits(w, 21, 21) == 1:
        return "halfword load/store with P=0, W=1 (LDRHT etc., v6T2)"
    if bits(w, 22, 22) == 0 and bits(w, 11, 8) != 0:
        return "halfword load/store register form with non-zero SBZ bits"
    return None  # LDRH, STRH, LDRSB, LDRSH


def misc_name(w):
    op2 = bits(w, 7, 4)
    opc = bits(w, 22, 21)
    if op2 == 0b0001:
        return "BX (v4T)" if opc == 0b01 else "CLZ (v5)" if opc == 0b11 else "undefined"
    if op2 == 0b0010:
        return "BXJ (v5TEJ)"
    if op2 == 0b0011:
        return "BLX register (v5)"
    if op2 == 0b0101:
        return "saturating add/subtract (v5TE)"
    if op2 == 0b0111:
        return "BKPT (v5)" if opc == 0b01 else "SMC (v6K)" if opc == 0b11 else "undefined"
    if op2 & 0b1001 == 0b1000:
        return "halfword multiply (v5TE)"
    return "undefined miscellaneous encoding"


def run(cmd):
    try:
        r = subprocess.run(cmd, capture_output=True, text=True)
    except OSError as e:
        raise RuntimeError(f"cannot run {cmd[0]}: {e}")
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed: {r.stderr.strip()}")
    return r.stdout


FUNC_RE = re.compile(r"^([0-9a-f]+) <(.+)>:$")
INSN_RE = re.compile(r"^\s*([0-9a-f]+):\s+([0-9a-f]{4}(?: [0-9a-f]{4})?|[0-9a-f]{8})\s+(.*)$")
SECTION_RE = re.compile(r"^Disassembly of section (\S+):$")


def code_sections(objdump, path):
    out = run([objdump, "-h", path])
    names, lines = [], out.splitlines()
    for i, line in enumerate(lines):
        m = re.match(r"^\s*\d+\s+(\S+)\s+[0-9a-f]+\s+[0-9a-f]+", line)
        if m and i + 1 < len(lines) and "CODE" in lines[i + 1]:
            names.append(m.group(1))
    return names


def check_file(objdump, path):
    """Returns the list of offence lines for one file."""
    offences = []
    sections = set(code_sections(objdump, path))
    for line in run([objdump, "-t", "--special-syms", path]).splitlines():
        # "ADDR FLAGS SECTION<tab>SIZE NAME"
        left, tab, right = line.partition("\t")
        head, tail = left.split(), right.split()
        if not tab or len(head) < 2 or len(tail) != 2:
            continue
        if head[-1] in sections and re.fullmatch(r"\$t(\..*)?", tail[1]):
            offences.append(f"{path}: 0x{int(head[0], 16):08x} Thumb code "
                            f"(mapping symbol {tail[1]} in {head[-1]})")

    sym, sym_base, section = "?", 0, "?"
    for line in run([objdump, "-d", path]).splitlines():
        m = SECTION_RE.match(line)
        if m:
            section = m.group(1)
            continue
        m = FUNC_RE.match(line)
        if m:
            sym_base, sym = int(m.group(1), 16), m.group(2)
            continue
        m = INSN_RE.match(line)
        if not m:
            continue
        addr, raw = int(m.group(1), 16), m.group(2)
        text = " ".join(m.group(3).split())
        if text.startswith("."):
            continue  # data (.word/.short/.byte) in a $d region
        where = f"<{sym}+0x{addr - sym_base:x}>" if sym != "?" else f"<{section}>"
        if len(raw) != 8:
            offences.append(f"{path}: 0x{addr:08x} {raw} {where}: {text}: Thumb code")
            continue
        reason = classify(int(raw, 16))
        if reason:
            offences.append(f"{path}: 0x{addr:08x} {raw} {where}: {text}: "
                            f"not ARMv4 ({reason})")
    return offences


def main(argv):
    ap = argparse.ArgumentParser(description="Reject code the SA-110 (ARMv4) cannot run.")
    ap.add_argument("--objdump", default="arm-none-eabi-objdump")
    ap.add_argument("files", nargs="+")
    args = ap.parse_args(argv)
    bad = 0
    for path in args.files:
        try:
            offences = check_file(args.objdump, path)
        except RuntimeError as e:
            print(f"check-armv4: {e}", file=sys.stderr)
            return 2
        for o in offences:
            print(o, file=sys.stderr)
        bad += len(offences)
    if bad:
        print(f"check-armv4: {bad} instruction(s) the SA-110 cannot execute", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
