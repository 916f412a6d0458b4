#!/usr/bin/env python3
"""Boots a kernel with the emulator's VGA as the console and checks the
screen at the end of the run: each --expect-re pattern must match a whole
row of the snapshot, in order, and the kernel's messages must have left
the serial port once the display took the console over (no --serial-absent
line on it).  Ends with "N passed, N failed"."""
import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "ktest"))
import check_verdict  # noqa: E402
import strict_caches  # noqa: E402


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--emu-option", action="append", default=[])
    ap.add_argument("--expect-re", action="append", default=[], help="a screen row, in order")
    ap.add_argument("--serial-absent", action="append", default=[], help="a pattern no serial line matches")
    ap.add_argument("--budget", default="300M")
    ap.add_argument("--status", type=int, default=124)
    ap.add_argument("--snapshot-at", help="judge the screen as it is when the pc first reaches this symbol or "
                                         "address, not at the end of the run")
    ap.add_argument("boot_args", nargs="*")
    args = ap.parse_args()

    fd, snap = tempfile.mkstemp(prefix="vga_console_check.")
    os.close(fd)
    try:
        at = ["--vga-snapshot-at", args.snapshot_at] if args.snapshot_at else []
        cmd = [args.emu, "--budget", args.budget, "--rtc-time", "1700000000", "--device", "vga",
               "--vga-snapshot", snap, *at, *args.emu_option, *strict_caches.stats_option(args.emu_option), args.kernel,
               "console=vga", *args.boot_args]
        print("$ " + " ".join(cmd))
        run = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace",
                             timeout=120)
        judged = snap + ".1" if args.snapshot_at else snap
        snapshot = []
        if os.path.exists(judged):
            with open(judged, errors="replace") as f:
                snapshot = f.read().splitlines()
    finally:
        for p in [snap] + [f"{snap}.{i}" for i in range(1, 4)]:
            if os.path.exists(p):
                os.unlink(p)
    serial = run.stdout.splitlines()
    sys.stdout.write(run.stdout + "--- screen ---\n" + "\n".join(snapshot) + "\n")
    if run.stderr:
        sys.stdout.write("--- emulator messages ---\n" + run.stderr)

    rows = []
    if "rows" in snapshot and "attributes" in snapshot:
        rows = [r[1:-1].rstrip() for r in snapshot[snapshot.index("rows") + 1:snapshot.index("attributes")]]
    problems, passed, failed = [], 0, 0
    if not rows:
        problems.append("no screen rows in the snapshot")
    pos = 0
    for want in args.expect_re:
        found = next((i for i in range(pos, len(rows)) if re.fullmatch(want, rows[i])), None)
        if found is None:
            problems.append(f"missing on the screen (in this order): {want!r}")
            failed += 1
        else:
            pos = found + 1
            passed += 1
    for unwanted in args.serial_absent:
        hit = next((l for l in serial if re.search(unwanted, l)), None)
        if hit is not None:
            problems.append(f"on the serial port: {hit!r}")
            failed += 1
        else:
            passed += 1
    if run.returncode != args.status:
        problems.append(f"exit status {run.returncode}, expected {args.status}")
    problems += strict_caches.problems(args.emu_option, run.stderr)
    check_verdict.find_panic(problems, rows + serial)
    return check_verdict.finish(problems, passed, failed)


if __name__ == "__main__":
    sys.exit(main())
