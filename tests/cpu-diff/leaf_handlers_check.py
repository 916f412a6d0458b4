#!/usr/bin/env python3
"""Checks that the hottest instruction handlers of an optimised build are
leaves: no frame (push, a stack adjustment) and no call on their fast path,
which ends by jumping on to the next op.  A slow path belongs in a separate
(cold) function that the handler jumps to.  The handlers are those the
profiles of the user harness and of a board boot put on top.

Usage: leaf_handlers_check.py --objdump OBJDUMP BINARY
"""
import argparse
import re
import subprocess
import sys

NS = "emu::cpu_detail::"
ANON = NS + "(anonymous namespace)::"
OP = "emu::cpu_detail::Op const* "
ARGS = "(emu::Cpu::Impl&, emu::cpu_detail::Op const*, long)"
HOT = [
    NS + "op_branch" + ARGS,
    NS + "op_branch_link" + ARGS,
    OP + NS + "cond<&" + NS + "op_branch>" + ARGS,
    # CMP register and immediate, with the fused conditional branch.
    OP + ANON + "dp<10u, true, 2u, false, true>" + ARGS,
    OP + ANON + "dp<10u, true, 0u, false, true>" + ARGS,
    OP + ANON + "dp<13u, false, 2u, false, false>" + ARGS,
    # LDR [rn, #imm], LDR [pc, #imm], LDRB [rn], #imm, STR [rn, rm, lsl #n], LDR [rn, #-imm].
    ANON + "Ldst<true, false, true, true, false, 0u, false>::run" + ARGS,
    ANON + "Ldst<true, false, true, true, false, 0u, true>::run" + ARGS,
    ANON + "Ldst<true, true, false, true, false, 0u, false>::run" + ARGS,
    ANON + "Ldst<false, false, true, true, false, 2u, false>::run" + ARGS,
    ANON + "Ldst<true, false, true, false, false, 0u, false>::run" + ARGS,
]
FRAME = re.compile(r"\s(push|call|enter)\w*\s|\ssub\s+\$0x[0-9a-f]+,%rsp")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--objdump", default="objdump")
    ap.add_argument("binary")
    args = ap.parse_args()
    try:
        dis = subprocess.run([args.objdump, "-d", "-C", "--no-show-raw-insn", args.binary],
                             capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"leaf_handlers_check: cannot disassemble {args.binary}: {e}")
        return 1
    bodies, name = {}, None
    for line in dis.splitlines():
        m = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if m:
            name = m.group(1)
            bodies[name] = []
        elif name is not None and line.strip():
            bodies[name].append(line)
    bad = 0
    for h in HOT:
        if h not in bodies:
            print(f"leaf_handlers_check: no handler {h}")
            bad += 1
            continue
        frame = [l.strip() for l in bodies[h] if FRAME.search(" " + l.split(":", 1)[-1] + " ")]
        if frame:
            print(f"leaf_handlers_check: {h} is not a leaf: {frame[0]}")
            bad += 1
    print(f"leaf_handlers_check: {len(HOT) - bad} of {len(HOT)} hot handlers are leaves")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
