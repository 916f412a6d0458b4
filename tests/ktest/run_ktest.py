#!/usr/bin/env python3
"""Boots the in-kernel test image in the emulator and judges its KTAP output.

The run fails on: no "KTAP version 1" header, no plan, an empty plan (unless
--allow-empty), results that do not number 1..N exactly once each in order,
fewer or more results than planned, any "not ok", any panic text, an
instruction budget or timeout exit, or any other non-zero exit.  Ends with
the line "N passed, N failed" (planned tests that never reported count as
failed).

With warm reboots (--emu-option --reboots=N) only the last boot is judged:
the console from the last "Sorvik/cats booting" line on.  Panic text in an
earlier boot still fails the run.
"""
import argparse
import re
import subprocess
import sys

RESULT = re.compile(r"^(not ok|ok) (\d+) (\S+)(?: # (.*))?$")
PLAN = re.compile(r"^1\.\.(\d+)$")
PANIC = re.compile(r"(^|[^\w])panic\b", re.IGNORECASE)
BANNER = "Sorvik/cats booting"

EXIT_MEANING = {
    1: "stopped by the user",
    3: "emulator internal error",
    4: "the guest wedged",
    124: "instruction budget exhausted",
    125: "wall-clock timeout",
}


def last_boot(lines):
    """The lines of the last boot: from the last banner line on (all of
    them when there is no banner)."""
    starts = [i for i, l in enumerate(lines) if l.startswith(BANNER)]
    return lines[starts[-1]:] if starts else lines


def judge(console: str, diagnostics: str, status: int, allow_empty: bool):
    """Returns (problems, passed, failed, results) for one run's output."""
    problems = []
    every = [l.rstrip("\r") for l in console.splitlines()]
    lines = last_boot(every)

    if status != 0:
        what = EXIT_MEANING.get(status, "non-zero exit")
        problems.append(f"emulator exited with status {status} ({what})")
    # Result lines are left out: a test may be named after panics.
    for l in [l for l in every if not RESULT.match(l)] + diagnostics.splitlines():
        if PANIC.search(l):
            problems.append(f"panic text: {l.strip()}")
            break

    try:
        start = lines.index("KTAP version 1")
    except ValueError:
        problems.append('no "KTAP version 1" header')
        return problems, 0, 0, []

    planned = None
    results = []
    for l in lines[start + 1:]:
        m = PLAN.match(l)
        if m and planned is None and not results:
            planned = int(m.group(1))
            continue
        m = RESULT.match(l)
        if m:
            results.append((m.group(1) == "ok", int(m.group(2)), m.group(3), m.group(4) or ""))

    if planned is None:
        problems.append("no test plan (1..N)")
    elif planned == 0 and not allow_empty:
        problems.append("the plan is empty: no test matched the selection")

    for i, (_, number, name, _) in enumerate(results):
        if number != i + 1:
            problems.append(f"result {i + 1} is numbered {number} ({name})")
            break
    if planned is not None and len(results) != planned:
        problems.append(f"{planned} tests planned, {len(results)} reported")

    passed = sum(1 for ok, *_ in results if ok)
    failed = len(results) - passed
    for ok, number, name, reason in results:
        if not ok:
            problems.append(f"not ok {number} {name}" + (f" # {reason}" if reason else ""))
    missing = max(0, (planned or 0) - len(results))
    return problems, passed, failed + missing, results


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--emu", required=True, help="path of sorvik-emu")
    ap.add_argument("--kernel", required=True, help="the test image (sorvik-test)")
    ap.add_argument("--pattern", help='test selection, passed as "ktest=PATTERN" (default: all)')
    ap.add_argument("--budget", default="2G", help="instruction budget (default 2G)")
    ap.add_argument("--timeout", type=float, default=60, help="wall-clock seconds (default 60)")
    ap.add_argument("--rtc-time", default="1700000000", help="fixed RTC start, Unix seconds")
    ap.add_argument("--allow-empty", action="store_true", help="an empty plan is not an error")
    ap.add_argument("--verbose", action="store_true", help="print the console output even on success")
    ap.add_argument("--emu-option", action="append", default=[],
                    help="option passed to the emulator (repeatable), e.g. --emu-option=--reboots=1")
    ap.add_argument("--console-input", help="bytes typed at boot (the emulator's escapes: \\n \\r \\xNN)")
    ap.add_argument("boot_args", nargs="*", help="further boot arguments")
    args = ap.parse_args()

    cmd = [args.emu, "--budget", str(args.budget), "--rtc-time", str(args.rtc_time),
           "--timeout", str(args.timeout), *args.emu_option]
    if args.console_input is not None:
        cmd.append(f"--console-input={args.console_input}")
    cmd.append(args.kernel)
    if args.pattern is not None:
        cmd.append(f"ktest={args.pattern}")
    cmd += args.boot_args

    try:
        run = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             errors="replace", timeout=args.timeout + 30)
        console, diagnostics, status = run.stdout, run.stderr, run.returncode
    except subprocess.TimeoutExpired as e:
        console = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        diagnostics = "runner: the emulator did not stop by itself and was killed"
        status = 125
    except OSError as e:
        print(f"run_ktest: cannot run {args.emu}: {e}", file=sys.stderr)
        print("0 passed, 1 failed")
        return 1

    problems, passed, failed, _ = judge(console, diagnostics, status, args.allow_empty)

    print("$ " + " ".join(cmd))
    if problems or args.verbose:
        sys.stdout.write(console.replace("\r\n", "\n"))
        if not console.endswith("\n"):
            print()
        if diagnostics:
            sys.stdout.write("--- emulator messages ---\n" + diagnostics)
            if not diagnostics.endswith("\n"):
                print()
    for p in problems:
        print(f"FAIL: {p}")
    if problems and failed == 0:
        failed = 1  # a broken run is a failure even with every reported test passing
    print(f"{passed} passed, {failed} failed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
