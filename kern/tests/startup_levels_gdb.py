#!/usr/bin/env python3
"""Checks the interrupt level at which start-up attaches the network.

The level is the kernel's own word (ci_cpl), which no console line shows:
this boots the shipped `sorvik` under gdb-multiarch, stops at the entry of
each routine of the interface and domain step and of the step after it,
and reads the boot CPU's level there.  The interfaces' interrupts must not
see a half-attached domain, so the step runs at SPL_VM (5), and the next
step runs at the level of before.  Prints "N passed, N failed"."""
import argparse
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "ktest"))
import gdb_stub  # noqa: E402

SPL_VM = 5
IN_STEP = ["ifinit", "domaininit", "if_attachdomain"]
AFTER = "acct_init"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    a = ap.parse_args()
    gdb = shutil.which("gdb-multiarch")
    if not gdb:
        return gdb_stub.report([("debugger", "no gdb-multiarch (tools/setup.sh installs it)")], "")
    emu, port, line = gdb_stub.start(a.emu, ["--timeout", "120", a.kernel])
    if port is None:
        return gdb_stub.report([("stub", f"no stub address in {line!r}")], "")
    lines = []
    for fn in IN_STEP:
        lines += [f"break {fn}", "commands", "silent",
                  f'printf "LEVEL {fn} %d\\n", cpu_info_store.ci_cpl', "continue", "end"]
    # The step after ends the run.
    lines += [f"break {AFTER}", "continue", f'printf "LEVEL {AFTER} %d\\n", cpu_info_store.ci_cpl', "kill"]
    try:
        g = gdb_stub.run_script(gdb, a.kernel, port, lines)
    finally:
        emu.kill()
        emu.communicate()
    out = g.stdout.decode(errors="replace")
    seen = {fn: int(v) for fn, v in re.findall(r"^LEVEL (\S+) (-?\d+)$", out, re.M)}
    results = [(fn, None if seen.get(fn) == SPL_VM else f"level {seen.get(fn)}, want {SPL_VM}") for fn in IN_STEP]
    results.append((AFTER, None if AFTER in seen and seen[AFTER] < SPL_VM else
                    f"level {seen.get(AFTER)}, want below {SPL_VM}"))
    return gdb_stub.report(results, out + g.stderr.decode(errors="replace"))


if __name__ == "__main__":
    sys.exit(main())
