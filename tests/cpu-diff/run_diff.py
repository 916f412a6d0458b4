#!/usr/bin/env python3
"""Runs an ARM test program under the reference user-mode emulator and under
sorvik-emu-user, and fails unless both print the same bytes on stdout and
end the same way (the same exit status, or death by the same signal).
sorvik-emu-user runs on its default dispatch path and then on every path
(--dispatch fast, plain, jit, and jit translating every run at its first
entry), and every run must agree with the first on its output, its end and
its instruction count.

Usage: run_diff.py --emu SORVIK_EMU_USER [--ref qemu-arm] [--cpu sa1110]
                   [--timeout SECONDS] [--budget N] PROGRAM
"""
import argparse
import difflib
import re
import resource
import signal
import subprocess
import sys

# The harness reports the faults that kill a Linux process as 128 + signal.
SIGNALS = {signal.SIGILL: "SIGILL", signal.SIGSEGV: "SIGSEGV", signal.SIGBUS: "SIGBUS",
           signal.SIGTRAP: "SIGTRAP", signal.SIGABRT: "SIGABRT"}
BUDGET_STATUS = 124
# The dispatch paths every run must agree on.
PATHS = [("fast", ["--dispatch", "fast"]), ("plain", ["--dispatch", "plain"]), ("jit", ["--dispatch", "jit"]),
         ("jit at first entry", ["--dispatch", "jit", "--jit-hot", "1"])]


def no_core_dumps():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def category(status):
    """Exit category: 'exit N' or 'killed by SIGxxx'."""
    if status < 0 and -status in SIGNALS:
        return f"killed by {SIGNALS[-status]}"
    if status > 128 and status - 128 in SIGNALS:
        return f"killed by {SIGNALS[status - 128]}"
    if status < 0:
        return f"killed by signal {-status}"
    return f"exit {status}"


def run(cmd, timeout):
    try:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL, timeout=timeout, preexec_fn=no_core_dumps)
    except subprocess.TimeoutExpired:
        return None, b"", b"timed out"
    except OSError as e:
        sys.exit(f"run_diff: cannot run {cmd[0]}: {e}")
    return p.returncode, p.stdout, p.stderr


def instruction_count(err):
    """The count --stats prints, or None."""
    m = re.search(rb"sorvik-emu-user: (\d+) instructions", err)
    return int(m.group(1)) if m else None


def show_diff(ref_out, emu_out, limit=60):
    a = ref_out.decode("latin-1").splitlines(keepends=True)
    b = emu_out.decode("latin-1").splitlines(keepends=True)
    lines = list(difflib.unified_diff(a, b, "reference", "sorvik-emu-user", n=2))
    for line in lines[:limit]:
        sys.stdout.write(line if line.endswith("\n") else line + "\n")
    if len(lines) > limit:
        print(f"... {len(lines) - limit} more diff lines")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True, help="the sorvik-emu-user binary")
    ap.add_argument("--ref", default="qemu-arm", help="the reference user-mode emulator")
    ap.add_argument("--cpu", default="sa1110")
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("--budget", type=int, default=0, help="instruction budget for the harness")
    ap.add_argument("program")
    args = ap.parse_args()

    ref_status, ref_out, ref_err = run([args.ref, "-cpu", args.cpu, args.program], args.timeout)
    emu_cmd = [args.emu, "--stats"] + (["--budget", str(args.budget)] if args.budget else [])
    emu_status, emu_out, emu_err = run(emu_cmd + [args.program], args.timeout)
    fast_count = instruction_count(emu_err)

    ok = fast_count is not None
    for path, opts in PATHS:
        status, out, err = run(emu_cmd + opts + [args.program], args.timeout)
        count = instruction_count(err)
        if (status, out) != (emu_status, emu_out) or count != fast_count:
            print(f"run_diff: the default path ({category(emu_status) if emu_status is not None else 'timed out'}, "
                  f"{fast_count} instructions, {len(emu_out)} bytes out) and the {path} path "
                  f"({category(status) if status is not None else 'timed out'}, {count} instructions, "
                  f"{len(out)} bytes out) differ")
            if out != emu_out:
                show_diff(out, emu_out)
            ok = False
    if ref_status is None or emu_status is None:
        print(f"run_diff: timed out after {args.timeout}s "
              f"({'reference' if ref_status is None else 'sorvik-emu-user'})")
        ok = False
    elif emu_status == BUDGET_STATUS and args.budget:
        print(f"run_diff: sorvik-emu-user used up its budget of {args.budget} instructions")
        ok = False
    elif category(ref_status) != category(emu_status):
        print(f"run_diff: reference {category(ref_status)}, "
              f"sorvik-emu-user {category(emu_status)}")
        ok = False
    if ref_out != emu_out:
        print(f"run_diff: stdout differs ({len(ref_out)} bytes from the reference, "
              f"{len(emu_out)} from sorvik-emu-user)")
        show_diff(ref_out, emu_out)
        ok = False
    if not ok:
        for name, err in (("reference", ref_err), ("sorvik-emu-user", emu_err)):
            if err.strip():
                print(f"{name} stderr: {err.decode('latin-1').strip()[:2000]}")
        return 1
    lines = ref_out.count(b"\n")
    print(f"run_diff: {args.program}: {category(emu_status)}, {lines} identical output lines, "
          f"{fast_count} instructions on every dispatch path")
    return 0


if __name__ == "__main__":
    sys.exit(main())
