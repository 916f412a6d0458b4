#!/usr/bin/env python3
"""Boots the kernel on a root image whose init is the random-call stress
program (tests/user/sysfuzz.c) and judges the console.

  sysfuzz_check.py --emu EMU --kernel KERNEL --image IMG
                   [--expect LINE]... [--emu-option OPT]...

The image is used copy-on-write, so it stays as built.  The run passes when
the emulator ends with the reset that follows the halt, the program's last
word is "sysfuzz: passed", every --expect line is there in that order, and
nothing on the console shows a kernel fault: no panic, no lock error, no
thread that left inside a file-system transaction, no fatal abort.  A
--cache strict run must also have had its caches and write buffer on (the
emulator's --stats figures say so)."""
import argparse
import os
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ktest"))
import strict_caches  # noqa: E402

FAULT_TEXTS = ["panic", "lock error", "locking against myself", "exits inside a transaction", "Fatal",
               "stopped in", "uvm_fault("]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--emu-option", action="append", default=[])
    ap.add_argument("--budget", default="40G")
    ap.add_argument("--timeout", type=float, default=280)
    args = ap.parse_args()

    cmd = [args.emu, "--budget", args.budget, "--timeout", str(args.timeout), "--rtc-time", "1700000000",
           "--ide", "m5229", "--disk", f"{args.image},channel=0,drive=0,cow", "--console", "stdio", "--stats",
           *args.emu_option, args.kernel, "root=wd0a"]
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    halted = threading.Event()

    def keys():
        # The halt waits for a key; the console drops what comes earlier.
        halted.wait()
        while p.poll() is None:
            try:
                p.stdin.write(b"x")
                p.stdin.flush()
            except (BrokenPipeError, OSError):
                return
            threading.Event().wait(0.2)

    threading.Thread(target=keys, daemon=True).start()
    lines = []
    for raw in p.stdout:
        line = raw.decode("latin-1").rstrip("\r\n")
        lines.append(line)
        print(line)
        if line.startswith("Please press any key"):
            halted.set()
    halted.set()
    rc = p.wait()

    bad = []
    if rc != 0:
        bad.append(f"the emulator ended with status {rc}")
    for text in FAULT_TEXTS:
        hits = [l for l in lines if text in l]
        if hits:
            bad.append(f"the console shows a kernel fault: {hits[0]!r}")
    bad += strict_caches.problems(args.emu_option, "\n".join(lines))
    verdicts = [l for l in lines if l.startswith("sysfuzz: passed") or l.startswith("sysfuzz: failed")]
    if not verdicts or not verdicts[-1].startswith("sysfuzz: passed"):
        bad.append("the program did not say it passed")
    at = 0
    for want in args.expect:
        try:
            at = lines.index(want, at) + 1
        except ValueError:
            bad.append(f"missing console line {want!r} (in this order)")
    for b in bad:
        print("FAIL: " + b)
    print("sysfuzz run: %s" % ("passed" if not bad else "failed"))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
