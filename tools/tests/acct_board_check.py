#!/usr/bin/env python3
"""Checks the accounting records the board wrote for tests/user/acct_child.c.

Boots the test kernel on acct.records_of_exiting_programs (--run-ktest,
--emu, --kernel) or reads a saved console (--console), takes the file off
it (hex between "acct-begin records SIZE" and "acct-end records") and
decodes it with the trace decoder, through its command line as well as
its module: two records, the charged child's first (comm acct_child, the
user's ids, no terminal, 200 s of user and 1 s of system time, 12 block
operations, memory use 12, flags 0x11), then its parent's (flags 0x01,
little time, no I/O, alive at least as long); the host's comp_t encoder
agrees with the kernel's on the times.
Prints "acct-board-check: N passed, N failed"; exits 1 on any failure.
"""
import argparse
import os
import subprocess
import sys
import tempfile

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, TOOLS)
import ktrace_decode as kd  # noqa: E402

USER = 1000
NOTTY = 0xFFFFFFFFFFFFFFFF
AFORK = 0x1


class Checks:
    def __init__(self):
        self.passed = self.failed = 0

    def expect(self, ok, what):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print(f"acct-board-check: FAILED: {what}")
        return ok


def check(c, recs):
    if not c.expect(len(recs) == 2, f"two records, not {len(recs)}"):
        return
    child, parent = recs
    for name, r in (("child", child), ("parent", parent)):
        c.expect(r["comm"] == "acct_child", f"{name}: comm {r['comm']!r}")
        c.expect(r["uid"] == USER and r["gid"] == USER, f"{name}: ids {r['uid']}/{r['gid']}")
        c.expect(r["tty"] == NOTTY, f"{name}: no terminal, tty {r['tty']:#x}")
    c.expect(child["utime"] == kd.encode_comp_t(200, 0) == 0x2640, f"child: utime {child['utime']:#x}")
    c.expect(kd.comp_t_units(child["utime"]) == 200 * 64, "child: 200 s of user time")
    c.expect(child["stime"] == kd.encode_comp_t(1, 0) == 64, f"child: stime {child['stime']:#x}")
    c.expect(child["io"] == kd.encode_comp_t(12, 0), f"child: io {child['io']:#x}")
    c.expect(child["mem"] == 12, f"child: mem {child['mem']}")
    c.expect(child["flag"] == 0x10 | AFORK, f"child: flag {child['flag']:#x}")
    c.expect(parent["flag"] == AFORK, f"parent: flag {parent['flag']:#x}")
    c.expect(parent["io"] == 0, f"parent: io {parent['io']:#x}")
    c.expect(kd.comp_t_units(parent["utime"]) + kd.comp_t_units(parent["stime"]) < 64,
             "parent: under a second of run time")
    c.expect(kd.comp_t_units(parent["etime"]) >= kd.comp_t_units(child["etime"]),
             "parent: alive at least as long as its child")
    c.expect(parent["btime"] <= child["btime"], "parent: started no later than its child")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--run-ktest", help="tests/ktest/run_ktest.py, to boot the test kernel")
    ap.add_argument("--emu")
    ap.add_argument("--kernel")
    ap.add_argument("--console", help="a saved console log instead of a run")
    a = ap.parse_args()
    if a.console:
        with open(a.console, encoding="utf-8", errors="replace") as f:
            text = f.read()
    else:
        run = subprocess.run([sys.executable, a.run_ktest, "--emu", a.emu, "--kernel", a.kernel, "--verbose",
                              "--pattern", "acct.records_of_exiting_programs"],
                             capture_output=True, text=True, errors="replace")
        text = run.stdout
        if run.returncode != 0:
            print(run.stdout + run.stderr)
            print("acct-board-check: the board run failed")
            return 1

    c = Checks()
    try:
        data = kd.from_console(text, "acct", "records")
    except ValueError as e:
        print(f"acct-board-check: {e}")
        return 1
    c.expect(len(data) == 128, f"128 bytes, not {len(data)}")
    recs = kd.decode_acct(data)
    check(c, recs)

    # The command line reads the same console: one line per record.
    with tempfile.NamedTemporaryFile("w", suffix=".log", delete=False) as f:
        f.write(text)
        log = f.name
    try:
        cli = subprocess.run([sys.executable, os.path.join(TOOLS, "ktrace-decode.py"), "--acct", "--console", log,
                              "--tag", "acct", "--name", "records"], capture_output=True, text=True)
    finally:
        os.unlink(log)
    lines = [ln for ln in cli.stdout.splitlines() if ln.strip()]
    c.expect(cli.returncode == 0 and len(lines) == 2, f"the decoder's command line: {cli.returncode}, {lines}")
    c.expect(all("acct_child" in ln for ln in lines), "the command line names both records acct_child")

    print(f"acct-board-check: {c.passed} passed, {c.failed} failed")
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
