#!/usr/bin/env python3
"""Runs the unknown-device driver's and the bus control device's board case
on a parallel SCSI bus and decodes the sense the user program got with
sg_decode_sense.

  uk_board_check.py --emu EMU --kernel KERNEL --adapter MODEL [--disk-opts=,KEY=VALUE...]
                    [--reset] [--expect LINE ...] [--emu-option OPT ...]

The emulator carries a processor-type unit (type=unknown) at target 3 of
`--scsi MODEL`'s bus; the test kernel runs "ktest=scsi_periph_board.*
uk_board" (dev/scsipi/tests/scsi_periph_board_test.cpp, which runs
tests/user/uk_scsi_calls.c through uk0 and scsibus0).  With --reset the
adapter must reset its bus on request ("uk_reset"), otherwise refuse it.
Checks:
  - the KTAP plan ran with no failure, uk0 attached at target 3 (at boot
    and again after the program's detach and probe), every --expect line;
  - each sense the program printed, decoded by sg_decode_sense, says what
    that command's failure was: an unknown operation code, an unknown
    INQUIRY page (its field pointer at byte 2); no other sense is printed.
Prints "uk-board-check: N passed, N failed"; exits 1 on any failure.  A
check that cannot run (no sg_decode_sense) fails.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "ktest"))
import strict_caches  # noqa: E402

TARGET = 3
ATTACH = f"uk0 at scsibus0 target {TARGET} lun 0: <SORVIK, EMULATED DEVICE, 1.0> processor fixed"
# What sg_decode_sense must say of each printed sense: the key, texts the
# decoding holds (compared without case).
WANT = {
    "read": ("Illegal Request", ["invalid command operation code"]),
    "inquiry page": ("Illegal Request", ["invalid field in cdb", "byte 2"]),
}


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, ok: bool, what: str):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print(f"uk-board-check: FAIL: {what}")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--adapter", required=True, help="the --scsi model whose bus holds the unit")
    ap.add_argument("--disk-opts", default="", help="the unit's and target's keys (,KEY=VALUE...)")
    ap.add_argument("--reset", action="store_true", help="the adapter resets its bus on request")
    ap.add_argument("--expect", action="append", default=[], help="a line the boot must print (repeatable)")
    ap.add_argument("--emu-option", action="append", default=[])
    ap.add_argument("--timeout", type=float, default=250)
    args = ap.parse_args()
    c = Checks()
    decoder = shutil.which("sg_decode_sense")
    if decoder is None:
        print("uk-board-check: FAIL: sg_decode_sense (sg3-utils) is not installed: the sense cannot be decoded")
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        unit = os.path.join(tmp, "unit.img")
        open(unit, "wb").close()
        cmd = [args.emu, "--budget", "8G", "--rtc-time", "1700000000", "--timeout", str(int(args.timeout)),
               "--scsi", args.adapter, "--disk", f"{unit},scsi=0,target={TARGET},type=unknown{args.disk_opts}"]
        cmd += args.emu_option + strict_caches.stats_option(args.emu_option)
        cmd += [args.kernel, "ktest=scsi_periph_board.*", "uk_board"] + (["uk_reset"] if args.reset else [])
        try:
            run = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=args.timeout + 30)
        except subprocess.TimeoutExpired:
            print("uk-board-check: the emulator did not stop")
            print("uk-board-check: 0 passed, 1 failed")
            return 1
    log = run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace")
    lines = [l.rstrip("\r") for l in log.splitlines()]
    for p in strict_caches.problems(args.emu_option, run.stderr.decode(errors="replace")):
        c.check(False, p)
    plan = re.search(r"^# (\d+) passed, (\d+) failed", log, re.M)
    c.check(plan is not None and int(plan.group(1)) >= 1 and int(plan.group(2)) == 0 and "\nnot ok" not in log,
            "the board test ran and passed")
    c.check(lines.count(ATTACH) == 2, f"console line {ATTACH!r} at boot and after the probe")
    for line in args.expect:
        c.check(line in lines, f"console line {line!r}")
    c.check("uk_scsi_calls: 0 failures" in log, "the program saw no failure")

    senses = {m.group(1): m.group(2).split()
              for m in re.finditer(r"uk_scsi_calls: sense ([a-z ]+): ((?:[0-9a-f]{2} ?)+)$", "\n".join(lines), re.M)}
    c.check(sorted(senses) == sorted(WANT), f"the program printed the sense of {sorted(WANT)} (saw {sorted(senses)})")
    for what, (key, texts) in WANT.items():
        if what not in senses:
            continue
        d = subprocess.run([decoder, *senses[what]], capture_output=True, text=True)
        text = d.stdout + d.stderr
        km = re.search(r"Sense key:\s*(.+)", text)
        c.check(d.returncode == 0 and km is not None and km.group(1).strip() == key,
                f"sg_decode_sense gives the {what} sense key {key!r} (said {text.strip()!r})")
        for t in texts:
            c.check(t in text.lower(), f"sg_decode_sense gives the {what} sense as {t!r} (said {text.strip()!r})")
    if c.failed:
        sys.stdout.write(log[-6000:])
    print(f"uk-board-check: {c.passed} passed, {c.failed} failed")
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
