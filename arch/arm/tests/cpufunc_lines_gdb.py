#!/usr/bin/env python3
"""Checks which D-cache lines the SA-110 range operations touch.

The emulator's caches are coherent, so a line operation leaves no trace the
kernel could see.  This boots sorvik-test with the one in-kernel case
cpufunc.range_ops_line_walk under gdb-multiarch, stops at the line
instruction of each range operation while r0 lies in cpufunc_lines_buf,
and compares the line addresses with the ones the case's ranges must
cover (partial first and last lines included, each line once).
Prints "N passed, N failed"; without the debugger or the image it fails."""
import argparse
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "ktest"))
import gdb_stub  # noqa: E402

OPS = ["sa1_cache_cleanD_rng", "sa1_cache_purgeD_rng", "sa1_cache_syncI_rng",
       "sa1_cache_purgeID_rng"]
# Per operation, the cases of the in-kernel test in order: (5, 60), (32, 32),
# (31, 2), (127, 2).
LINES = [0, 32, 64, 32, 0, 32, 96, 128]
BUF_SIZE = 256


def line_insn_offset(elf, fn):
    """Offset of the first clean-entry MCR (c7, c10, 1) in fn."""
    dis = subprocess.run(["arm-none-eabi-objdump", "-d", f"--disassemble={fn}", elf],
                         capture_output=True, text=True).stdout
    start = None
    for line in dis.splitlines():
        m = re.match(r"\s*([0-9a-f]+):\s+([0-9a-f]{8})\s", line)
        if not m:
            continue
        addr = int(m.group(1), 16)
        if start is None:
            start = addr
        if m.group(2) == "ee070f3a":  # mcr p15, 0, r0, c7, c10, 1
            return addr - start
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    a = ap.parse_args()
    gdb = shutil.which("gdb-multiarch")
    if not gdb or not os.path.exists(a.kernel):
        return report([("setup", "no gdb-multiarch (tools/setup.sh installs it)" if not gdb else "no " + a.kernel)], "")

    results = []

    def expect(name, cond, detail=""):
        results.append((name, None if cond else detail))

    offsets = {fn: line_insn_offset(a.kernel, fn) for fn in OPS}
    expect("line-instructions-found", all(o is not None for o in offsets.values()), str(offsets))
    if any(o is None for o in offsets.values()):
        return report(results, "")

    emu, port, line = gdb_stub.start(a.emu, ["--timeout", "120", a.kernel, "ktest=cpufunc.range_ops_line_walk"])
    if port is None:
        expect("stub", False, f"no stub address in {line!r}")
        return report(results, "")

    script = []
    for fn in OPS:
        script += [
            f"break *({fn} + {offsets[fn]}) if (unsigned)$r0 - (unsigned)&cpufunc_lines_buf < {BUF_SIZE}",
            "commands", "silent",
            f'printf "LINE {fn} %u\\n", (unsigned)$r0 - (unsigned)&cpufunc_lines_buf',
            "continue", "end"]
    script += ["continue"]
    g = gdb_stub.run_script(gdb, a.kernel, port, script)
    out = g.stdout.decode(errors="replace")
    try:
        emu_out, _ = emu.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        emu.kill()
        emu_out, _ = emu.communicate()
    emu_out = emu_out.decode(errors="replace")

    seen = {fn: [] for fn in OPS}
    for fn, off in re.findall(r"^LINE (\S+) (\d+)$", out, re.M):
        seen[fn].append(int(off))
    for fn in OPS:
        expect(f"{fn}-lines", seen[fn] == LINES, f"got {seen[fn]}, want {LINES}")
    expect("case-ran", re.search(r"^ok \d+ cpufunc\.range_ops_line_walk", emu_out, re.M) is not None,
           emu_out)
    return report(results, out + g.stderr.decode(errors="replace"))


report = gdb_stub.report


if __name__ == "__main__":
    sys.exit(main())
