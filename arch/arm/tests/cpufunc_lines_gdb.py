#!/usr/bin/env python3
"""Checks which D-cache lines the SA-110 range operations touch.

The emulator's caches are coherent, so a line operation leaves no trace the
kernel could see.  This boots sorvik-test with the one in-kernel case
cpufunc.range_ops_line_walk under gdb-multiarch, stops at the line
instruction of each range operation while r0 lies in cpufunc_lines_buf,
and compares the line addresses with the ones the case's ranges must
cover (partial first and last lines included, each line once).
Prints "N passed, N failed"; exits 77 (skipped) without the debugger or
the image."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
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
        print(f"skipped: {'no gdb-multiarch' if not gdb else 'no ' + a.kernel}")
        return SKIP

    results = []

    def expect(name, cond, detail=""):
        results.append((name, None if cond else detail))

    offsets = {fn: line_insn_offset(a.kernel, fn) for fn in OPS}
    expect("line-instructions-found", all(o is not None for o in offsets.values()), str(offsets))
    if any(o is None for o in offsets.values()):
        return report(results, "")

    emu = subprocess.Popen([a.emu, "--gdb", "tcp:0", "--gdb-wait", "--timeout", "120", a.kernel,
                            "ktest=cpufunc.range_ops_line_walk"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = emu.stderr.readline().decode()
    m = re.search(r"debugger stub on 127\.0\.0\.1:(\d+)", line)
    if not m:
        emu.kill()
        expect("stub", False, f"no stub address in {line!r}")
        return report(results, "")
    port = m.group(1)

    script = ["set architecture armv4", "set pagination off", "set confirm off",
              f"target remote 127.0.0.1:{port}"]
    for fn in OPS:
        script += [
            f"break *({fn} + {offsets[fn]}) if (unsigned)$r0 - (unsigned)&cpufunc_lines_buf < {BUF_SIZE}",
            "commands", "silent",
            f'printf "LINE {fn} %u\\n", (unsigned)$r0 - (unsigned)&cpufunc_lines_buf',
            "continue", "end"]
    script += ["continue"]
    with tempfile.NamedTemporaryFile("w", suffix=".gdb", delete=False) as f:
        f.write("\n".join(script) + "\n")
        path = f.name
    try:
        g = subprocess.run([gdb, "-batch", "-nx", "-x", path, a.kernel], capture_output=True,
                           timeout=240, stdin=subprocess.DEVNULL)
    finally:
        os.unlink(path)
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


def report(results, log):
    failed = 0
    for name, why in results:
        print(f"{'ok' if why is None else 'FAIL'} {name}" + ("" if why is None else f": {why}"))
        failed += why is not None
    if failed and log:
        print("--- gdb output ---\n" + log)
    print(f"{len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
