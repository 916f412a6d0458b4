#!/usr/bin/env python3
"""Runs one rows program on the test kernel and natively, and compares them.

The board run is the in-kernel test user_rows.run with "rows=NAME" (judged
by run_ktest.py: every row as expected there).  The native program runs in
a scratch directory of its own, as an ordinary user (when started as root,
as the user "nobody").  Every row the board marks "cmp" must have the same
result and error name on both; the native run's own expectations are not
judged, only its agreement.  ENOTSUP and EOPNOTSUPP are one number natively,
so they count as one name.

With --abi the same rows also run on the board as a program of the older
ARM convention ("rows32=NAME", the case user_rows32.run through the
launcher, as the test user and the superuser): every row, board-only and
privileged ones too, must have the same result and error name in both
board runs; an "abi" row (ROW_ABI) differs on purpose, so it must only
have met its own expectation in each run.

With --aout KIND (zmagic, nmagic, omagic; repeatable) the same boot also
runs the older convention's program as an a.out image of each kind
("rows32=NAME,NAME.KIND,..."), and each image's rows are judged as the
ELF build's are.  The board opens each program's rows with the line
"rows32: program NAME".
"""
import argparse
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile

# On the board a program's console lines carry the ktest prefix "# NAME: ".
# The launcher of the older convention's programs adds "exec32: | ".
ROW = re.compile(r"^(?:# \S+: )?(?:exec32: \| )?row (\d+) (cmp|board|abi) (-?\d+) (\S+) (ok|FAIL) (.*)$")
SAME_NAME = {"ENOTSUP": "EOPNOTSUPP"}
PROGRAM = re.compile(r"rows32: program (\S+)\s*$")
AOUT_KINDS = ("zmagic", "nmagic", "omagic")


def rows_of(text):
    rows = {}
    for line in text.splitlines():
        m = ROW.match(line.rstrip("\r"))
        if m:
            rows[int(m.group(1))] = (m.group(2), int(m.group(3)), SAME_NAME.get(m.group(4), m.group(4)), m.group(6),
                                     m.group(5) == "ok")
    return rows


def split_programs(text):
    """The output of a run of several programs, by the line opening each."""
    parts, name, lines = {}, None, []
    for line in text.splitlines():
        m = PROGRAM.search(line.rstrip("\r"))
        if m:
            if name is not None:
                parts[name] = "\n".join(lines)
            name, lines = m.group(1), []
        elif name is not None:
            lines.append(line)
    if name is not None:
        parts[name] = "\n".join(lines)
    return parts


def compare_abi(board_rows, old_rows, what):
    """Problems of one older-convention program's rows against the native board run."""
    problems = []
    if not old_rows:
        problems.append(f"no rows from {what}")
    for i, (kind, result, err, name, ok) in sorted(board_rows.items()):
        if i not in old_rows:
            problems.append(f"row {i} ({name}): no outcome in {what}")
            continue
        okind, ores, oerr, _, ook = old_rows[i]
        if kind == "abi" or okind == "abi":
            if not (ok and ook):
                problems.append(f"row {i} ({name}): a deliberate difference not met: board {result} {err}, "
                                f"{what} {ores} {oerr}")
        elif (ores, oerr) != (result, err):
            problems.append(f"row {i} ({name}): board {result} {err}, {what} {ores} {oerr}")
    for i in sorted(set(old_rows) - set(board_rows)):
        problems.append(f"row {i} ({old_rows[i][3]}): only in {what}")
    return problems


def run_native(binary):
    with tempfile.TemporaryDirectory(prefix="rows-") as scratch, \
            tempfile.TemporaryDirectory(prefix="rows-bin-") as bindir:
        pre = None
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chown(scratch, nobody.pw_uid, nobody.pw_gid)
            # The build tree may sit where "nobody" cannot reach (a root
            # home directory): run a copy from a directory it can enter.
            os.chmod(bindir, 0o755)
            binary = shutil.copy(binary, bindir)
            os.chmod(binary, 0o755)

            def pre():
                os.setgroups([])
                os.setgid(nobody.pw_gid)
                os.setuid(nobody.pw_uid)
        p = subprocess.run([binary], cwd=scratch, preexec_fn=pre, capture_output=True, text=True, timeout=60)
        return p.stdout + p.stderr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--run-ktest", required=True, help="tests/ktest/run_ktest.py")
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--native", required=True, help="the program built for this host")
    ap.add_argument("--name", required=True)
    ap.add_argument("--emu-option", action="append", default=[], help="passed on to the emulator")
    ap.add_argument("--boot-arg", action="append", default=[], help="added to the board's boot arguments")
    ap.add_argument("--abi", action="store_true", help="also run the older convention's build (rows32=NAME)")
    ap.add_argument("--aout", action="append", default=[], choices=AOUT_KINDS,
                    help="with --abi: also the older convention's a.out image of this kind")
    a = ap.parse_args()
    if a.aout and not a.abi:
        ap.error("--aout needs --abi")

    board = subprocess.run([sys.executable, a.run_ktest, "--emu", a.emu, "--kernel", a.kernel, "--verbose",
                            *[f"--emu-option={o}" for o in a.emu_option],
                            "--pattern", "user_rows.run", f"rows={a.name}", *a.boot_arg],
                           capture_output=True, text=True)
    print(board.stdout, end="")
    problems = []
    if board.returncode != 0:
        problems.append("the board run failed")
    board_rows = rows_of(board.stdout)
    native_out = run_native(a.native)
    native_rows = rows_of(native_out)
    compared = 0
    for i, (kind, result, err, name, _) in sorted(board_rows.items()):
        if kind != "cmp":
            continue
        compared += 1
        if i not in native_rows:
            problems.append(f"row {i} ({name}): no native outcome")
            continue
        _, nres, nerr, _, _ = native_rows[i]
        if (nres, nerr) != (result, err):
            problems.append(f"row {i} ({name}): board {result} {err}, native {nres} {nerr}")
    if not board_rows:
        problems.append("no rows from the board")
    abi_compared = 0
    if a.abi:
        names = [a.name] + [f"{a.name}.{k}" for k in a.aout]
        old = subprocess.run([sys.executable, a.run_ktest, "--emu", a.emu, "--kernel", a.kernel, "--verbose",
                              *[f"--emu-option={o}" for o in a.emu_option],
                              "--pattern", "user_rows32.run", "rows32=" + ",".join(names), *a.boot_arg],
                             capture_output=True, text=True)
        print(old.stdout, end="")
        if old.returncode != 0:
            problems.append("the older convention's board run failed")
        parts = split_programs(old.stdout)
        for prog in names:
            what = "the older convention" if prog == a.name else f"the older convention's {prog}"
            if prog not in parts:
                problems.append(f"{what} did not run")
                continue
            problems += compare_abi(board_rows, rows_of(parts[prog]), what)
            abi_compared += len(board_rows)
    if compared == 0 and board_rows:
        print("note: no portable rows to compare")
    for p in problems:
        print("rows-compare:", p)
    if problems:
        print("native output:\n" + native_out)
        return 1
    print(f"rows-compare: {a.name}: {compared} rows agree"
          + (f"; {abi_compared} rows agree with the older convention" if a.abi else "")
          + (f" (ELF and a.out {', '.join(a.aout)})" if a.aout else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
