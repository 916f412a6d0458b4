#!/usr/bin/env python3
"""Checks the interrupt level at which start-up attaches the network.

The level is the kernel's own word (ci_cpl), which no console line shows:
this boots the shipped `sorvik` under gdb-multiarch, stops at the entry of
each routine of the interface and domain step and of the step after it,
and reads the boot CPU's level there.  The interfaces' interrupts must not
see a half-attached domain, so the step runs at SPL_VM (5), and the next
step runs at the level of before.  Prints "N passed, N failed"."""
import argparse
import re
import shutil
import subprocess
import sys
import tempfile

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
        print("FAIL: no gdb-multiarch (tools/setup.sh installs it)")
        return 1

    emu = subprocess.Popen([a.emu, "--gdb", "tcp:0", "--gdb-wait", "--timeout", "120", a.kernel],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = emu.stderr.readline().decode()
    m = re.search(r"debugger stub on 127\.0\.0\.1:(\d+)", line)
    if not m:
        emu.kill()
        print(f"FAIL: no stub address in {line!r}\n0 passed, 1 failed")
        return 1
    script = ["set architecture armv4", "set pagination off", "set confirm off",
              f"target remote 127.0.0.1:{m.group(1)}"]
    for fn in IN_STEP:
        script += [f"break {fn}", "commands", "silent",
                   f'printf "LEVEL {fn} %d\\n", cpu_info_store.ci_cpl', "continue", "end"]
    # The step after ends the run.
    script += [f"break {AFTER}", "continue", f'printf "LEVEL {AFTER} %d\\n", cpu_info_store.ci_cpl', "kill"]
    with tempfile.NamedTemporaryFile("w", suffix=".gdb") as f:
        f.write("\n".join(script) + "\n")
        f.flush()
        try:
            g = subprocess.run([gdb, "-batch", "-nx", "-x", f.name, a.kernel], capture_output=True,
                               timeout=240, stdin=subprocess.DEVNULL)
        finally:
            emu.kill()
            emu.communicate()
    out = g.stdout.decode(errors="replace")
    seen = {fn: int(v) for fn, v in re.findall(r"^LEVEL (\S+) (-?\d+)$", out, re.M)}
    results = [(fn, seen.get(fn) == SPL_VM, f"level {seen.get(fn)}, want {SPL_VM}") for fn in IN_STEP]
    results.append((AFTER, AFTER in seen and seen[AFTER] < SPL_VM, f"level {seen.get(AFTER)}, want below {SPL_VM}"))
    failed = 0
    for name, ok, why in results:
        print(f"{'ok' if ok else 'FAIL'} {name}" + ("" if ok else f": {why}"))
        failed += not ok
    if failed:
        print("--- gdb output ---\n" + out + g.stderr.decode(errors="replace"))
    print(f"{len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
