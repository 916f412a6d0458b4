#!/usr/bin/env python3
"""Runs the board test of an ATAPI tape written through uk0 and lists what
it wrote with tar.

Makes a blank tape image (tools/tape-image.py create), runs the test kernel
with it as an ATAPI tape (--disk IMAGE,type=tape) and the boot words
"ktest=uk_tape.* uk_tape" (dev/scsipi/tests/uk_tape_board_test.cpp, which
runs tests/user/uk_tape_tar.c), then:
  - the KTAP plan must have run with no failure and uk0 must have attached
    to the tape;
  - the image must hold records of 10240 bytes, then two file marks
    (tools/tape-image.py list);
  - file 0 of the tape (tools/tape-image.py extract) must be a tar archive
    that tar -t lists as hello.txt and data.bin, and whose data.bin is the
    program's pattern.
Prints "uk-tape-board-check: N passed, N failed"; exits 1 on any failure.
A check that cannot run (no tar) fails.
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
from check_verdict import Checks  # noqa: E402

TAPE_IMAGE = os.path.join(HERE, "..", "..", "..", "tools", "tape-image.py")
RECORD = 10240
DATA_LEN = 12000


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--emu-option", action="append", default=[])
    ap.add_argument("--timeout", type=float, default=200)
    args = ap.parse_args()
    c = Checks("uk-tape-board-check")
    tar = shutil.which("tar")
    if tar is None:
        print("uk-tape-board-check: FAIL: tar is not installed: the archive cannot be listed")
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        image = os.path.join(tmp, "tape.img")
        subprocess.run([sys.executable, TAPE_IMAGE, "create", image], check=True)
        cmd = [args.emu, "--budget", "4G", "--rtc-time", "1700000000", "--timeout", str(int(args.timeout)),
               "--disk", image + ",type=tape"] + args.emu_option + strict_caches.stats_option(args.emu_option) + [args.kernel, "ktest=uk_tape.*", "uk_tape"]
        try:
            run = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=args.timeout + 30)
        except subprocess.TimeoutExpired:
            print("uk-tape-board-check: the emulator did not stop")
            print("uk-tape-board-check: 0 passed, 1 failed")
            return 1
        log = run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace")
        for p in strict_caches.problems(args.emu_option, run.stderr.decode(errors="replace")):
            c.check(False, p)
        plan = re.search(r"^# (\d+) passed, (\d+) failed", log, re.M)
        c.check(plan is not None and int(plan.group(1)) >= 1 and int(plan.group(2)) == 0 and "\nnot ok" not in log,
                "the board test ran and passed")
        c.check(re.search(r"^uk0 at atapibus0 drive 0: <SORVIK EMULATED TAPE, [^>]*> tape removable\r?$", log, re.M)
                is not None, "uk0 attached to the tape")
        c.check("uk_tape_tar: 2 records of 10240 bytes, 0 failures" in log, "the program wrote its two records")

        listing = subprocess.run([sys.executable, TAPE_IMAGE, "list", image], capture_output=True, text=True)
        objs = [l.split()[1:] for l in listing.stdout.splitlines() if re.match(r"^\d+ ", l)]
        c.check(listing.returncode == 0 and objs == [["record", str(RECORD)]] * 2 + [["filemark"]] * 2,
                f"the tape holds two {RECORD}-byte records and two file marks (saw {objs})")

        archive = os.path.join(tmp, "file0.tar")
        ex = subprocess.run([sys.executable, TAPE_IMAGE, "extract", image, "0", archive], capture_output=True)
        c.check(ex.returncode == 0 and os.path.getsize(archive) == 2 * RECORD, "file 0 extracted whole")
        names = subprocess.run([tar, "-tf", archive], capture_output=True, text=True)
        c.check(names.returncode == 0 and names.stdout.split() == ["hello.txt", "data.bin"],
                f"tar -t lists hello.txt and data.bin (saw {names.stdout.split()!r}, {names.stderr.strip()!r})")
        data = subprocess.run([tar, "-xOf", archive, "data.bin"], capture_output=True)
        want = bytes((i * 31 + 7) & 0xFF for i in range(DATA_LEN))
        c.check(data.returncode == 0 and data.stdout == want, "data.bin is the program's pattern")
        hello = subprocess.run([tar, "-xOf", archive, "hello.txt"], capture_output=True)
        c.check(hello.stdout == b"written to tape through uk0\n", "hello.txt as written")
        if c.failed:
            sys.stdout.write(log[-4000:])
    print(f"uk-tape-board-check: {c.passed} passed, {c.failed} failed")
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
