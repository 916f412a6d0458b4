#!/usr/bin/env python3
"""Boots the kernel on a root image whose init is the random-call stress
program (tests/user/sysfuzz.c) and judges the console.

  sysfuzz_check.py --emu EMU --kernel KERNEL --image IMG
                   [--expect LINE]... [--emu-option OPT]...
                   [--rotate N --manifest MANIFEST --mkfs ARG...]

The image is used copy-on-write, so it stays as built.  The run passes when
the emulator ends with the reset that follows the halt, the program's last
word is "sysfuzz: passed", every --expect line is there in that order, and
nothing on the console shows a kernel fault: no panic, no lock error, no
thread that left inside a file-system transaction, no fatal abort.  A
--cache strict run must also have had its caches and write buffer on (the
emulator's --stats figures say so).

With --rotate the image is made here (mkffsimage with the --mkfs
arguments, to IMG) from MANIFEST, its configuration's seeds followed by N
more that change from run to run: SYSFUZZ_SEEDS="S..." names them (the
replay of a logged run), else they come from SORVIK_CI_RUN, else they are
drawn afresh for each run.  The seeds and how to replay them are printed
first; a seed that finds a fault is added to the run's fixed seeds."""
import argparse
import hashlib
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ktest"))
sys.path.insert(0, os.path.join(HERE, "..", "ffsboot"))
import boot_console  # noqa: E402
import strict_caches  # noqa: E402

FAULT_TEXTS = ["panic", "lock error", "locking against myself", "exits inside a transaction", "Fatal",
               "stopped in", "uvm_fault("]


def rotation_key():
    """What this run's rotating seeds come from, as printed."""
    if os.environ.get("SORVIK_CI_RUN"):
        return "CI run " + os.environ["SORVIK_CI_RUN"]
    # A key of the commit or the day would give every run of a tree, or of
    # a day, the same seeds; the log line makes a fresh one replayable.
    return "run " + os.urandom(8).hex()


def rotating_seeds(key, n, fixed):
    """N seeds from KEY alone, none of them in FIXED; each fits the stress program's 32-bit seed."""
    seeds, i = [], 0
    while len(seeds) < n:
        word = int.from_bytes(hashlib.sha256(f"{key}/{i}".encode()).digest()[:4], "little")
        i += 1
        if word not in fixed and word not in seeds:
            seeds.append(word)
    return seeds


def make_rotated_image(args):
    """Writes --image from --manifest with the rotating seeds added; answers the problems."""
    with open(args.manifest) as f:
        text = f.read()
    m = re.search(r"seeds((?: \d+)*)\\n", text)
    if m is None:
        return ["the manifest's configuration names no seeds"]
    fixed = [int(x) for x in m.group(1).split()]
    if os.environ.get("SYSFUZZ_SEEDS"):
        key = "SYSFUZZ_SEEDS"
        extra = [int(x, 0) for x in os.environ["SYSFUZZ_SEEDS"].split()]
    else:
        key = rotation_key()
        extra = rotating_seeds(key, args.rotate, set(fixed))
    seeds = fixed + [x for x in extra if x not in fixed]
    args.rotating = [x for x in extra if x not in fixed]
    print("sysfuzz seeds: %s (fixed %s; rotating from %s); replay: SYSFUZZ_SEEDS=\"%s\"" %
          (" ".join(map(str, seeds)), " ".join(map(str, fixed)), key, " ".join(map(str, extra))))
    manifest = args.image + ".manifest"
    with open(manifest, "w") as f:
        f.write(text[:m.start()] + "seeds " + " ".join(map(str, seeds)) + "\\n" + text[m.end():])
    made = subprocess.run([*args.mkfs, "-o", args.image, manifest], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    if made.returncode != 0:
        return ["mkffsimage failed: " + made.stdout.strip()[-300:]]
    return []


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--emu-option", action="append", default=[])
    ap.add_argument("--budget", default="40G")
    ap.add_argument("--timeout", type=float, default=280)
    ap.add_argument("--rotate", type=int, default=0)
    ap.add_argument("--manifest")
    ap.add_argument("--mkfs", nargs=argparse.REMAINDER, default=[])
    args = ap.parse_args()
    if args.rotate:
        if not args.manifest or not args.mkfs:
            return boot_console.verdict(["--rotate needs --manifest and --mkfs"], "sysfuzz run")
        made = make_rotated_image(args)
        if made:
            return boot_console.verdict(made, "sysfuzz run")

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
    if bad and getattr(args, "rotating", None):
        # Found once, a fault is replayed on every run from then on.
        bad.append("keep the rotating seeds %s as fixed ones (tests/sysfuzz/sysfuzz.cmake); SYSFUZZ_SEEDS=\"%s\" "
                   "replays this run" % (" ".join(map(str, args.rotating)), " ".join(map(str, args.rotating))))
    return boot_console.verdict(bad, "sysfuzz run")


if __name__ == "__main__":
    sys.exit(main())
