#!/usr/bin/env python3
"""Command-line behaviour of sorvik-emu-user: usage errors and unloadable
files give one line on stderr and status 2; the budget and --stats work.

Usage: emu_user_cli_test.py --emu SORVIK_EMU_USER --arm-dir DIR
"""
import argparse
import os
import subprocess
import sys
import tempfile


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--arm-dir", required=True, help="where the ARM test programs are")
    args = ap.parse_args()
    sysprog = os.path.join(args.arm_dir, "cpu-sys")
    loop = os.path.join(args.arm_dir, "cpu-bench")

    with tempfile.TemporaryDirectory() as tmp:
        text = os.path.join(tmp, "text")
        with open(text, "w") as f:
            f.write("#!/bin/sh\necho hi\n")
        empty = os.path.join(tmp, "empty")
        open(empty, "w").close()

        # (arguments, status, text expected on stderr, text expected on stdout)
        cases = [
            ([], 2, "no program", ""),
            (["--bogus", sysprog], 2, "unknown option --bogus", ""),
            (["--budget"], 2, "--budget", ""),
            (["--budget", "0", sysprog], 2, "--budget", ""),
            (["--budget=12x", sysprog], 2, "--budget", ""),
            (["--budget", "99999999999999999999999", sysprog], 2, "--budget", ""),
            ([sysprog, sysprog], 2, "only one program", ""),
            ([os.path.join(tmp, "missing")], 2, "No such file", ""),
            ([tmp], 2, "is a directory", ""),
            ([empty], 2, "not an ELF file", ""),
            ([text], 2, "not an ELF file", ""),
            ([sys.executable], 2, "not a 32-bit ELF file", ""),
            (["--budget", "100000", loop], 124, "budget of 100000", ""),
            (["--stats", sysprog], 3, "instructions in", "syscall 9999 = -38"),
            (["--budget=100000000", sysprog], 3, "", "write(1000) = -9"),
            (["--help"], 0, "", "usage: sorvik-emu-user"),
        ]
        passed = failed = 0
        for argv, status, err_text, out_text in cases:
            p = subprocess.run([args.emu] + argv, capture_output=True, text=True,
                               stdin=subprocess.DEVNULL, timeout=60)
            problems = []
            if p.returncode != status:
                problems.append(f"status {p.returncode}, want {status}")
            if err_text not in p.stderr:
                problems.append(f"stderr lacks {err_text!r}")
            if out_text not in p.stdout:
                problems.append(f"stdout lacks {out_text!r}")
            if status == 2 and p.stderr.count("\n") != 1:
                problems.append("error is not exactly one line")
            if problems:
                failed += 1
                print(f"FAIL {argv}: {'; '.join(problems)}\n  stderr: {p.stderr.strip()}")
            else:
                passed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
