#!/usr/bin/env python3
"""Checks the compiled spin-mutex exits of a kernel image.

  check-spin-exit.py --objdump OBJDUMP --assym ASSYM_H KERNEL...

A spin exit must read the saved level (ci_mtx_oldspl) before its store of
the nesting count: once the count reads 0, an interrupt's outermost spin
enter overwrites the saved level with the interrupt's own, and an exit
that reads it afterwards restores that level and leaves the CPU there.
The compiler may move a plain load below a plain store, so this looks at
the instructions: an increment of the count loaded from the CPU record,
stored back, and the saved level loaded only after the store, is a
fault.  Prints each such place and exits 1; 0 when there is none."""
import argparse
import re
import subprocess
import sys

INSN = re.compile(r"^\s*([0-9a-f]+):\s+(\w+)\s+(.*)$")
FUNC = re.compile(r"^[0-9a-f]+ <(.+)>:$")


def offsets(assym):
    vals = {}
    for line in open(assym):
        m = re.match(r"#define (CI_MTX_COUNT|CI_MTX_OLDSPL) (0x[0-9a-f]+|\d+)", line)
        if m:
            vals[m.group(1)] = int(m.group(2), 0)
    return vals["CI_MTX_COUNT"], vals["CI_MTX_OLDSPL"]


def mem(operands, base_off):
    """(register, base, offset) of a '[rB, #off]' load or store, else None."""
    m = re.match(r"(\w+), \[(\w+), #(\d+)\]", operands)
    if not m or int(m.group(3)) != base_off:
        return None
    return m.group(1), m.group(2)


def faults(lines, count_off, oldspl_off):
    found = []
    func = "?"
    insns = []
    for line in lines:
        f = FUNC.match(line)
        if f:
            func = f.group(1)
            continue
        m = INSN.match(line)
        if m:
            insns.append((func, m.group(1), m.group(2), m.group(3)))
    for i, (fn, addr, op, args) in enumerate(insns):
        st = mem(args, count_off) if op.startswith("str") else None
        if st is None:
            continue
        reg, base = st
        # The count's load and its increment just before.
        window = insns[max(0, i - 6):i]
        loads = [k for k, w in enumerate(window) if w[2].startswith("ldr") and mem(w[3], count_off) == (reg, base)]
        if not loads:
            continue
        between = window[loads[-1] + 1:]
        if not any(w[2] == "add" and w[3].startswith(f"{reg}, {reg},") for w in between):
            continue  # an enter (decrement) or something else
        if any(w[2].startswith("ldr") and mem(w[3], oldspl_off) and mem(w[3], oldspl_off)[1] == base
               for w in window):
            continue
        after = insns[i + 1:i + 7]
        late = [w for w in after if w[0] == fn and w[2].startswith("ldr") and mem(w[3], oldspl_off)
                and mem(w[3], oldspl_off)[1] == base]
        if late:
            found.append(f"{fn}: the count is stored at {addr} before the saved level is read at {late[0][1]}")
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--objdump", required=True)
    ap.add_argument("--assym", required=True)
    ap.add_argument("kernel", nargs="+")
    args = ap.parse_args()
    count_off, oldspl_off = offsets(args.assym)
    failed = False
    for kernel in args.kernel:
        out = subprocess.run([args.objdump, "-d", "--no-show-raw-insn", kernel], check=True, capture_output=True,
                             text=True).stdout
        bad = faults(out.splitlines(), count_off, oldspl_off)
        for b in bad:
            print(f"{kernel}: {b}")
        print(f"{kernel}: {len(bad)} spin exits reading the saved level after the count's store")
        failed = failed or bool(bad)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
