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
  - run again as an ordinary user (uid 1000) through a read-only
    descriptor, no command wrote into a root-owned file mapped read-only;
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
from check_verdict import Checks  # noqa: E402

sys.path.insert(0, HERE)
import periph_board  # noqa: E402

TARGET = 3
ATTACH = f"uk0 at scsibus0 target {TARGET} lun 0: <SORVIK, EMULATED DEVICE, 1.0> processor fixed"
# What sg_decode_sense must say of each printed sense: the key, texts the
# decoding holds (compared without case).
WANT = {
    "read": ("Illegal Request", ["invalid command operation code"]),
    "inquiry page": ("Illegal Request", ["invalid field in cdb", "byte 2"]),
}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    periph_board.add_arguments(ap, "unit")
    ap.add_argument("--reset", action="store_true", help="the adapter resets its bus on request")
    args = ap.parse_args()
    c = Checks("uk-board-check")
    decoder = shutil.which("sg_decode_sense")
    if decoder is None:
        print("uk-board-check: FAIL: sg_decode_sense (sg3-utils) is not installed: the sense cannot be decoded")
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        unit = os.path.join(tmp, "unit.img")
        open(unit, "wb").close()
        booted = periph_board.boot(c, args, f"{unit},scsi=0,target={TARGET},type=unknown{args.disk_opts}",
                                   ["uk_board"] + (["uk_reset"] if args.reset else []))
    if booted is None:
        return 1
    log, lines = booted
    c.check(lines.count(ATTACH) == 2, f"console line {ATTACH!r} at boot and after the probe")
    for line in args.expect:
        c.check(line in lines, f"console line {line!r}")
    c.check("uk_scsi_calls: 0 failures" in log, "the program saw no failure")
    c.check("uk_scsi_calls readonly: 0 failures" in log,
            "as an ordinary user, no command wrote into a read-only mapping")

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
