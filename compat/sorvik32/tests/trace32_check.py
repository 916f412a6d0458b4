#!/usr/bin/env python3
"""Checks the trace file an old-convention program wrote of itself
(tests/user32/trace32.c, case sorvik32_trace.indirect_calls_traced_by_their_own_records).

Boots the test kernel (--run-ktest, --emu, --kernel, --emu-option) or reads
a saved console (--console), and has tools/ktrace-decode.py print the
trace "s32" off it.  Then, of the decoder's lines:
  the first record is the emulation record, named "sorvik32";
  the read(99, buf, 7) made through call 0 is one call record of code 3
  with its three arguments (buf as the program printed it), followed by
  its return with EBADF; the write(99, buf, 5) made through call 198
  likewise as code 4;
  no record names call 0 or 198 itself.
Prints "trace32-check: N passed, N failed"; exits 1 on any failure.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DECODER = os.path.join(HERE, "..", "..", "..", "tools", "ktrace-decode.py")
EBADF = 9
LINE = re.compile(r"^v\d+ (\d+)(?:/\d+)? '([^']*)' \S+ (\w+) len=(\d+) ?(.*)$")


def fields(rest):
    """code=3 argsize=12 args=[99, 1, 7] -> {"code": "3", ...}"""
    return dict(re.findall(r"(\w+)=(\[[^\]]*\]|'[^']*'|\S+)", rest))


def decode(console_text):
    with tempfile.NamedTemporaryFile("w", suffix=".log", delete=False) as f:
        f.write(console_text)
        path = f.name
    try:
        run = subprocess.run([sys.executable, DECODER, "--console", path, "--name", "s32"], capture_output=True,
                             text=True)
    finally:
        os.unlink(path)
    if run.returncode != 0:
        return None, run.stderr.strip()
    recs = []
    for line in run.stdout.splitlines():
        m = LINE.match(line)
        if not m:
            return None, f"a line the checker cannot read: {line!r}"
        recs.append({"pid": int(m.group(1)), "comm": m.group(2), "type": m.group(3), "len": int(m.group(4)),
                     **fields(m.group(5))})
    return recs, None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--run-ktest")
    ap.add_argument("--emu")
    ap.add_argument("--kernel")
    ap.add_argument("--emu-option", action="append", default=[])
    ap.add_argument("--console", help="a saved console instead of a boot")
    ap.add_argument("--pattern", default="sorvik32_trace.indirect_calls_traced_by_their_own_records")
    a = ap.parse_args()
    if a.console:
        with open(a.console, errors="replace") as fh:
            text = fh.read()
    else:
        cmd = [sys.executable, a.run_ktest, "--emu", a.emu, "--kernel", a.kernel, "--verbose", "--timeout", "150",
               "--pattern", a.pattern] + [f"--emu-option={o}" for o in a.emu_option]
        run = subprocess.run(cmd, capture_output=True, text=True)
        text = run.stdout
        print("\n".join(l for l in text.splitlines() if not l.lstrip("# ").startswith("trace "))[-3000:])
        if run.returncode != 0:
            print("trace32-check: the board run failed")
            return 1
    text = text.replace("\r", "")

    passed = failed = 0

    def expect(ok, what):
        nonlocal passed, failed
        if ok:
            passed += 1
        else:
            failed += 1
            print(f"trace32-check: FAILED: {what}")
        return ok

    m = re.search(r"trace32: buffer 0x([0-9a-f]+)", text)
    recs, why = decode(text)
    if expect(m is not None, "the program printed its buffer's address") and \
       expect(recs is not None, f"the decoder read the trace ({why})"):
        buf = int(m.group(1), 16)
        mine = [r for r in recs if r["comm"] == "trace32"]
        expect(bool(mine) and mine == recs, "every record is the program's")
        first = recs[0] if recs else {}
        expect(first.get("type") == "emul" and first.get("name") == "'sorvik32'",
               f"the first record is the emulation record of sorvik32 ({first})")
        for code, count, via in ((3, 7, 0), (4, 5, 198)):
            want = f"[99, {buf}, {count}]"
            at = [i for i, r in enumerate(recs) if r["type"] == "syscall" and r.get("code") == str(code)
                  and r.get("args") == want]
            if expect(len(at) == 1, f"one call record of code {code} with {want}, made through {via} ({len(at)})"):
                r = recs[at[0]]
                expect(r.get("argsize") == "12" and r["len"] == 20, f"code {code}: 3 arguments, 20 bytes ({r})")
                ret = recs[at[0] + 1] if at[0] + 1 < len(recs) else {}
                expect(ret.get("type") == "sysret" and ret.get("code") == str(code)
                       and ret.get("error") == str(EBADF), f"code {code}: its return next, EBADF ({ret})")
        direct = [r for r in recs if r["type"] in ("syscall", "sysret") and r.get("code") in ("0", "198")]
        expect(not direct, f"no record of the indirect entries themselves ({direct})")
    print(f"trace32-check: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
