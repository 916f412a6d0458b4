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
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ktest"))
sys.path.insert(0, os.path.join(HERE, "..", "ffsboot"))
import boot_console  # noqa: E402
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

    rc, lines = boot_console.run(boot_console.command(args.emu, args.kernel, f"{args.image},channel=0,drive=0,cow",
                                                      args.budget, args.timeout,
                                                      emu_options=["--stats", *args.emu_option]))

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
    bad += boot_console.missing_in_order(lines, args.expect)
    return boot_console.verdict(bad, "sysfuzz run")


if __name__ == "__main__":
    sys.exit(main())
