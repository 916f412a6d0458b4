#!/usr/bin/env python3
"""Runs the tape driver's board case on a parallel SCSI bus and lists the
tape it wrote with tar.

  st_board_check.py --emu EMU --kernel KERNEL --adapter MODEL [--disk-opts=,KEY=VALUE...]
                    [--expect LINE ...] [--emu-option OPT ...]

Makes a blank tape image (tools/tape-image.py create), runs the test kernel
with it as a tape at target 4 of `--scsi MODEL`'s bus and the boot words
"ktest=scsi_periph_board.* st_board" (dev/scsipi/tests/
scsi_periph_board_test.cpp, which runs tests/user/st_tape_tar.c through
st0's no-rewind and rewind nodes), then:
  - the KTAP plan ran with no failure, st0 attached to the tape, and every
    --expect line is on the console;
  - the image holds two 10240-byte records, a file mark, one record and the
    two file marks the driver's close ends the data with (tools/tape-image.py
    list);
  - files 0 and 1 (tools/tape-image.py extract) are tar archives that tar -t
    lists as hello.txt and data.bin, and again.txt, with the program's bytes.
Prints "st-board-check: N passed, N failed"; exits 1 on any failure.  A
check that cannot run (no tar) fails.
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

TAPE_IMAGE = os.path.join(HERE, "..", "..", "..", "tools", "tape-image.py")
RECORD = 10240
TARGET = 4


def tar_member(tar, archive, name):
    return subprocess.run([tar, "-xOf", archive, name], capture_output=True).stdout


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    periph_board.add_arguments(ap, "tape")
    args = ap.parse_args()
    c = Checks("st-board-check")
    tar = shutil.which("tar")
    if tar is None:
        print("st-board-check: FAIL: tar is not installed: the archives cannot be listed")
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        image = os.path.join(tmp, "tape.img")
        subprocess.run([sys.executable, TAPE_IMAGE, "create", image], check=True)
        booted = periph_board.boot(c, args, f"{image},scsi=0,target={TARGET},type=tape{args.disk_opts}", ["st_board"])
        if booted is None:
            return 1
        log, lines = booted
        attach = f"st0 at scsibus0 target {TARGET} lun 0: <SORVIK, EMULATED TAPE, 1.0> tape removable"
        c.check(attach in lines, f"console line {attach!r}")
        for line in args.expect:
            c.check(line in lines, f"console line {line!r}")
        c.check("st_tape_tar: 3 records of 10240 bytes, 0 failures" in log, "the program wrote its three records")

        listing = subprocess.run([sys.executable, TAPE_IMAGE, "list", image], capture_output=True, text=True)
        objs = [" ".join(l.split()[1:]) for l in listing.stdout.splitlines() if re.match(r"^\d+ ", l)]
        want = [f"record {RECORD}"] * 2 + ["filemark", f"record {RECORD}", "filemark", "filemark"]
        c.check(listing.returncode == 0 and objs == want,
                f"the tape holds records of {RECORD} bytes in two files and two marks at the end (saw {objs})")

        want_files = {0: {"hello.txt": b"written to tape through st0\n",
                          "data.bin": bytes((i * 31 + 7) & 0xFF for i in range(12000))},
                      1: {"again.txt": b"the second file on the tape\n"}}
        for fileno, members in want_files.items():
            archive = os.path.join(tmp, f"file{fileno}.tar")
            ex = subprocess.run([sys.executable, TAPE_IMAGE, "extract", image, str(fileno), archive],
                                capture_output=True)
            c.check(ex.returncode == 0 and os.path.getsize(archive) % RECORD == 0, f"file {fileno} extracted whole")
            names = subprocess.run([tar, "-tf", archive], capture_output=True, text=True)
            c.check(names.returncode == 0 and names.stdout.split() == list(members),
                    f"tar -t lists file {fileno} as {list(members)} (saw {names.stdout.split()!r}, "
                    f"{names.stderr.strip()!r})")
            for name, data in members.items():
                c.check(tar_member(tar, archive, name) == data, f"{name} of file {fileno} as written")
        if c.failed:
            sys.stdout.write(log[-6000:])
    print(f"st-board-check: {c.passed} passed, {c.failed} failed")
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
