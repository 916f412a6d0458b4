#!/usr/bin/env python3
"""Debugs a guest with gdb-multiarch through sorvik-emu's remote stub: stop
at initarm, read registers, step, read memory, then continue or kill.
Prints "N passed, N failed"; exits 77 (skipped) when the image or the
debugger is missing."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

SKIP = 77


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--elf", required=True)
    ap.add_argument("--to-exit", action="store_true",
                    help="continue after the checks and expect the guest to reset")
    a = ap.parse_args()
    gdb = shutil.which("gdb-multiarch")
    if not gdb or not os.path.exists(a.elf):
        print(f"skipped: {'no gdb-multiarch' if not gdb else 'no ' + a.elf}")
        return SKIP

    emu = subprocess.Popen([a.emu, "--gdb", "tcp:0", "--gdb-wait", "--timeout", "60", a.elf],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    port = None
    line = emu.stderr.readline().decode()
    m = re.search(r"debugger stub on 127\.0\.0\.1:(\d+)", line)
    if m:
        port = m.group(1)
    results = []
    if not port:
        emu.kill()
        print(f"FAIL no stub address in {line!r}")
        print("0 passed, 1 failed")
        return 1

    cmds = ["set architecture armv4", "set pagination off", f"target remote 127.0.0.1:{port}",
            "info registers pc", "break initarm", "continue", "info registers", "stepi",
            "info registers pc", "stepi", "info registers pc", "x/1xw 0xf0000000", "p $r12 = 0x1234",
            "p/x $r12",
            "delete"]
    cmds += ["continue"] if a.to_exit else ["kill"]
    args = [gdb, "-batch", "-nx"]
    for c in cmds:
        args += ["-ex", c]
    args.append(a.elf)
    g = subprocess.run(args, capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
    out = g.stdout.decode(errors="replace")
    try:
        emu_out, emu_err = emu.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        emu.kill()
        emu_out, emu_err = emu.communicate()
    emu_out = emu_out.decode(errors="replace")

    def expect(name, cond, detail=""):
        results.append((name, None if cond else detail))

    entry = subprocess.run(["arm-none-eabi-readelf", "-h", a.elf], capture_output=True).stdout.decode()
    m = re.search(r"Entry point address:\s+0x([0-9a-f]+)", entry)
    entry_pc = int(m.group(1), 16) if m else None
    pcs = [int(x, 16) for x in re.findall(r"^pc\s+0x([0-9a-f]+)", out, re.M)]
    expect("held-at-entry", entry_pc is not None and pcs[:1] == [entry_pc], f"pcs {pcs}, entry {entry_pc}")
    expect("breakpoint-hit", re.search(r"^Breakpoint 1, (0x[0-9a-f]+ in )?initarm", out, re.M) is not None, out)
    expect("svc-mode", re.search(r"^cpsr\s+0x[0-9a-f]*d3\b", out, re.M) is not None, out)
    expect("stepped", len(pcs) >= 4 and pcs[2] != pcs[1] and pcs[3] != pcs[2], f"pcs {pcs}")
    expect("memory-read", re.search(r"^0xf0000000[^:]*:\s+0x[0-9a-f]{8}$", out, re.M) is not None, out)
    expect("register-write", re.search(r"^\$2 = 0x1234$", out, re.M) is not None, out)
    if a.to_exit:
        expect("exited", "exited normally" in out, out)
        expect("emulator-status", emu.returncode == 0, f"status {emu.returncode}")
        expect("guest-output", "bye" in emu_out, emu_out)
    else:
        expect("emulator-status", emu.returncode == 1, f"status {emu.returncode}")

    failed = 0
    for name, why in results:
        print(f"{'ok' if why is None else 'FAIL'} {name}" + ("" if why is None else f": {why}"))
        failed += why is not None
    if failed:
        print("--- gdb output ---\n" + out + g.stderr.decode(errors="replace"))
    print(f"{len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
