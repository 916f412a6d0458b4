#!/usr/bin/env python3
"""Boots the in-kernel test image in the emulator and judges its KTAP output.

The run fails on: no "KTAP version 1" header, no plan, an empty plan (unless
--allow-empty), results that do not number 1..N exactly once each in order,
fewer or more results than planned, any "not ok", any panic text, an
instruction budget or timeout exit, or any other non-zero exit, and a
--cache strict run whose caches were off (strict_caches.py).  Ends with
the line "N passed, N failed" (planned tests that never reported count as
failed).

With warm reboots (--emu-option --reboots=N) only the last boot is judged:
the console from the last "Sorvik/cats booting" line on.  Panic text in an
earlier boot still fails the run.

With --irq-each SYMBOL:SOURCE the image is booted once per instruction word
of the function SYMBOL (address and size from the kernel's ELF symbol
table), each boot with the emulator's --irq-at at that word; every boot is
judged and the counts are summed.  This is how a window that must not be
interrupted is shown to hold at each of its instructions.
"""
import argparse
import re
import struct
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import strict_caches  # noqa: E402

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


def function_words(elf_path: str, name: str):
    """The addresses of the instruction words of function `name` in a
    32-bit little-endian ELF file: a C function by its name, a C++ one by
    its plain (unqualified) name as well.  Raises ValueError when there is
    no such function."""
    with open(elf_path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
        raise ValueError(f"{elf_path}: not a 32-bit little-endian ELF file")
    shoff, = struct.unpack_from("<I", data, 32)
    shentsize, shnum = struct.unpack_from("<HH", data, 46)
    sections = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    mangled = f"_Z{len(name)}{name}"
    for sh in sections:
        if sh[1] != 2:  # SHT_SYMTAB
            continue
        strtab = sections[sh[6]]
        for off in range(sh[4], sh[4] + sh[5], 16):
            st_name, value, size, info = struct.unpack_from("<IIIB", data, off)
            if info & 0xF != 2 or size == 0:  # STT_FUNC
                continue
            start = strtab[4] + st_name
            sym = data[start:data.index(b"\0", start)].decode()
            if sym == name or sym.startswith(mangled):
                return list(range(value & ~3, value + size, 4))
    raise ValueError(f"{elf_path}: no function {name}")


def symbol_address(elf_path: str, name: str) -> int:
    """The value of symbol `name` (a function, object or plain label) in a
    32-bit little-endian ELF file.  Raises ValueError when there is none."""
    with open(elf_path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
        raise ValueError(f"{elf_path}: not a 32-bit little-endian ELF file")
    shoff, = struct.unpack_from("<I", data, 32)
    shentsize, shnum = struct.unpack_from("<HH", data, 46)
    sections = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    for sh in sections:
        if sh[1] != 2:  # SHT_SYMTAB
            continue
        strtab = sections[sh[6]]
        for off in range(sh[4], sh[4] + sh[5], 16):
            st_name, value = struct.unpack_from("<II", data, off)
            start = strtab[4] + st_name
            if data[start:data.index(b"\0", start)].decode() == name:
                return value
    raise ValueError(f"{elf_path}: no symbol {name}")


def run_once(cmd, timeout):
    """Runs one boot: (console, diagnostics, exit status)."""
    try:
        run = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             errors="replace", timeout=timeout + 30)
        return run.stdout, run.stderr, run.returncode
    except subprocess.TimeoutExpired as e:
        console = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        return console, "runner: the emulator did not stop by itself and was killed", 125


def report(cmd, console, diagnostics, problems, verbose):
    print("$ " + " ".join(cmd))
    if problems or verbose:
        sys.stdout.write(console.replace("\r\n", "\n"))
        if not console.endswith("\n"):
            print()
        if diagnostics:
            sys.stdout.write("--- emulator messages ---\n" + diagnostics)
            if not diagnostics.endswith("\n"):
                print()
    for p in problems:
        print(f"FAIL: {p}")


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
    ap.add_argument("--irq-each", action="append", default=[], metavar="SYMBOL:SOURCE",
                    help="boot once per instruction word of function SYMBOL with --irq-at there (repeatable)")
    ap.add_argument("--irq-at-symbol", action="append", default=[], metavar="ELF:SYMBOL:SOURCE",
                    help="--irq-at the address of SYMBOL in another image, such as a user program (repeatable)")
    ap.add_argument("--console-file", help="also judge this file, written during the run (the console on a "
                    "serial port's out= file); it is removed first")
    ap.add_argument("boot_args", nargs="*", help="further boot arguments")
    args = ap.parse_args()

    base = [args.emu, "--budget", str(args.budget), "--rtc-time", str(args.rtc_time),
            "--timeout", str(args.timeout), *args.emu_option, *strict_caches.stats_option(args.emu_option)]
    if args.console_input is not None:
        base.append(f"--console-input={args.console_input}")
    for spec in args.irq_at_symbol:
        elf, symbol, source = spec.rsplit(":", 2)
        try:
            base.append(f"--irq-at=0x{symbol_address(elf, symbol):08x}:{source}")
        except (OSError, ValueError) as e:
            print(f"run_ktest: --irq-at-symbol {spec}: {e}", file=sys.stderr)
            print("0 passed, 1 failed")
            return 1
    tail = [args.kernel]
    if args.pattern is not None:
        tail.append(f"ktest={args.pattern}")
    tail += args.boot_args

    # One boot, or one per injection point.
    points = [[]]
    if args.irq_each:
        points = []
        for spec in args.irq_each:
            symbol, _, source = spec.rpartition(":")
            try:
                words = function_words(args.kernel, symbol)
            except (OSError, ValueError) as e:
                print(f"run_ktest: --irq-each {spec}: {e}", file=sys.stderr)
                print("0 passed, 1 failed")
                return 1
            points += [[f"--irq-at=0x{va:08x}:{source}"] for va in words]

    passed = failed = 0
    broken = False
    for extra in points:
        cmd = base + extra + tail
        if args.console_file and os.path.exists(args.console_file):
            os.remove(args.console_file)
        try:
            console, diagnostics, status = run_once(cmd, args.timeout)
            if args.console_file:
                with open(args.console_file, encoding="latin-1") as f:
                    console += "\n" + f.read()
        except OSError as e:
            print(f"run_ktest: cannot run {args.emu} or read its console: {e}", file=sys.stderr)
            print("0 passed, 1 failed")
            return 1
        problems, p, f, _ = judge(console, diagnostics, status, args.allow_empty)
        problems += strict_caches.problems(args.emu_option, diagnostics)
        report(cmd, console, diagnostics, problems, args.verbose)
        if problems and f == 0:
            f = 1  # a broken run is a failure even with every reported test passing
        passed += p
        failed += f
        broken = broken or bool(problems)
    print(f"{passed} passed, {failed} failed")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
