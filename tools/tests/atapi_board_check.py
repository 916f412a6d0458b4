#!/usr/bin/env python3
"""Makes the CD image of the ATAPI board tests and runs one of them.

--make-iso OUT: writes a small tree (a 300000-byte file of a fixed
pseudo-random pattern and a text file) beside OUT and makes the ISO 9660
image OUT from it with xorriso, volume id SORVIKCD; fails without
xorriso, and so does every run that then has no image.

Otherwise runs the test kernel with the image as the emulated CD-ROM
(--disk ISO,type=cd[,--cd-opts]; every --more-disk adds a disk of its own
text) and the board test's words (dev/ata/tests/atapi_board_test.cpp):
atapi_board, the extent of /data.bin as xorriso reports it (atapi_lba,
atapi_bytes), the image's blocks (atapi_blocks) and the trailing boot
arguments.  Then:
  - the KTAP plan must have run with no failure;
  - with --hash, the SHA-256 the kernel printed for the file's sectors
    must be that of the file in the tree and of its extent in the image;
  - every --expect line (exact) and --expect-re pattern must be on the
    console (--expect-times N:PATTERN: at least N lines), every --absent-re
    pattern must not.
Prints "atapi-board-check: N passed, N failed"; exits 1 on any failure.
"""
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "ktest"))
import strict_caches  # noqa: E402
from check_verdict import Checks  # noqa: E402

BLOCK = 2048
FILE_SIZE = 300000


def pattern(n: int) -> bytes:
    out = bytearray()
    block = b"sorvik atapi board"
    while len(out) < n:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:n])


def make_iso(out: str) -> int:
    xorriso = shutil.which("xorriso")
    if xorriso is None:
        print("atapi-board-check: FAIL: xorriso is not installed, so no CD image can be made "
              "(tools/setup.sh installs it)", file=sys.stderr)
        return 1
    tree = out + ".d"
    os.makedirs(tree, exist_ok=True)
    with open(os.path.join(tree, "data.bin"), "wb") as f:
        f.write(pattern(FILE_SIZE))
    with open(os.path.join(tree, "readme.txt"), "w") as f:
        f.write("The emulated CD-ROM of the ATAPI board tests.\n")
    subprocess.run([xorriso, "-as", "mkisofs", "-quiet", "-V", "SORVIKCD", "-o", out, tree], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return 0


def extent(iso: str, path: str):
    out = subprocess.run(["xorriso", "-indev", iso, "-find", path, "-exec", "report_lba"], check=True,
                         capture_output=True, text=True)
    text = out.stdout + out.stderr
    m = re.search(r"File data lba:\s*\d+\s*,\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*,", text)
    if m is None:
        raise SystemExit(f"atapi-board-check: no extent for {path} in {text!r}")
    return int(m.group(1)), int(m.group(3))


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--make-iso")
    ap.add_argument("--emu")
    ap.add_argument("--kernel")
    ap.add_argument("--iso")
    ap.add_argument("--cd-opts", default="")
    ap.add_argument("--more-disk", action="append", default=[])
    ap.add_argument("--emu-option", action="append", default=[])
    ap.add_argument("--budget", default="4G")
    ap.add_argument("--timeout", type=float, default=200)
    ap.add_argument("--hash", action="store_true")
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--expect-re", action="append", default=[])
    ap.add_argument("--expect-times", action="append", default=[], help="N:PATTERN, at least N lines")
    ap.add_argument("--absent-re", action="append", default=[])
    ap.add_argument("boot_args", nargs="*")
    args = ap.parse_args()
    if args.make_iso:
        return make_iso(args.make_iso)
    if not os.path.exists(args.iso) or shutil.which("xorriso") is None:
        print("atapi-board-check: FAIL: the check cannot run: no CD image or no xorriso "
              "(tools/setup.sh installs xorriso)")
        return 1

    lba, size = extent(args.iso, "/data.bin")
    with open(args.iso, "rb") as f:
        image = f.read()
    blocks = len(image) // BLOCK
    disk = args.iso + ",type=cd" + ("," + args.cd_opts if args.cd_opts else "")
    cmd = [args.emu, "--budget", args.budget, "--rtc-time", "1700000000", "--timeout", str(int(args.timeout)),
           "--disk", disk]
    for d in args.more_disk:
        cmd += ["--disk", d.replace("@ISO@", args.iso)]
    cmd += args.emu_option + strict_caches.stats_option(args.emu_option)
    cmd += [args.kernel, "atapi_board", f"atapi_lba={lba}", f"atapi_bytes={size}",
            f"atapi_blocks={blocks}"] + args.boot_args
    try:
        run = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=args.timeout + 30)
    except subprocess.TimeoutExpired:
        print("atapi-board-check: the emulator did not stop")
        print("atapi-board-check: 0 passed, 1 failed")
        return 1
    log = run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace")
    lines = [l.rstrip("\r") for l in log.splitlines()]
    c = Checks("atapi-board-check")
    plan = re.search(r"^# (\d+) passed, (\d+) failed", log, re.M)
    c.check(plan is not None and int(plan.group(1)) >= 1 and int(plan.group(2)) == 0 and "\nnot ok" not in log,
            "the board test passed")
    for p in strict_caches.problems(args.emu_option, run.stderr.decode(errors="replace")):
        c.check(False, p)
    if args.hash:
        tree_file = os.path.join(args.iso + ".d", "data.bin")
        want = hashlib.sha256(pattern(FILE_SIZE)).hexdigest()
        c.check(size == FILE_SIZE and hashlib.sha256(image[lba * BLOCK:lba * BLOCK + size]).hexdigest() == want,
                "the image's extent holds the file")
        if os.path.exists(tree_file):
            c.check(hashlib.sha256(open(tree_file, "rb").read()).hexdigest() == want, "the tree holds the file")
        got = [m.group(1) for m in (re.fullmatch(r"atapi_board: file sha256 ([0-9a-f]{64})", l) for l in lines) if m]
        c.check(got == [want], f"the kernel read the file's sectors (printed {got}, want {want})")
    for e in args.expect:
        c.check(e in lines, f"console line {e!r}")
    for e in args.expect_re + args.expect_times:
        want_n, _, pat = e.partition(":") if e in args.expect_times else ("1", "", e)
        n = sum(1 for l in lines if re.search(pat, l))
        c.check(n >= int(want_n), f"{want_n} console lines matching {pat!r} (saw {n})")
    for e in args.absent_re:
        c.check(not any(re.search(e, l) for l in lines), f"no console line matching {e!r}")
    if c.failed:
        print("\n".join(lines[-80:]))
    print(f"atapi-board-check: {c.passed} passed, {c.failed} failed")
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
