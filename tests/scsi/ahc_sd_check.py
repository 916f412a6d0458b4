#!/usr/bin/env python3
"""Runs one of sd0's image-judged board cases on a --scsi adapter and checks
the image from the host.

  ahc_sd_check.py --emu EMU --kernel sorvik-test --adapter MODEL[,KEY=...] --work DIR
                  --case tagged|dump [--disk-opts ,KEY=VALUE...] [--at-once WRITES,READS]
                  [--expect LINE]...

The disk sits at target 1 of the adapter's bus, the board runs under
strict caches (dev/scsipi/tests/sd_scsi_board_test.cpp holds the cases).

tagged: a zeroed 4 MiB image; the kernel writes sixteen regions, each under
its own seed, all handed to the adapter at once, and reads them back at
once.  Every region must hold its seed's pattern (computed here), and no
other sector may differ from zero.  --at-once: how many of the writes and
of the reads the adapter held together, as the kernel printed.

dump: a 32 MiB image with a native label (tools/mkdiskimage.py: a at 64,
b swap at 20000 for 40000 sectors) on a 16 MiB board; the kernel dumps to
sd0b.  The dump header (04 8f 8f ca) must be at the block the kernel
printed, the marked page further on, and nothing outside sd0b written.

Prints "ahc-sd-check: N passed, N failed"; exits 1 on any failure.
"""
import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ktest"))
import strict_caches  # noqa: E402
from check_verdict import Checks  # noqa: E402

SECTOR = 512
DUMP_MAGIC = bytes([0x04, 0x8F, 0x8F, 0xCA])
MARKER = b"sd-board dump marker page\n"
# (sector, count) of the sixteen tagged commands; command i's seed is 20 + i.
TAGGED = [(200, 1), (300, 2), (400, 3), (500, 8), (700, 16), (900, 5), (1000, 128), (1200, 7),
          (1300, 32), (1400, 64), (1500, 9), (1600, 24), (1700, 1), (1800, 100), (2000, 4), (2100, 48)]
TAGGED_SEED = 20
SWAP = (20000, 40000)


def pattern(sector, count, seed):
    # byte i of sector s: s*37 + i*7 + seed + (i >> 9), mod 256
    out = bytearray()
    for s in range(sector, sector + count):
        out += bytes(((s * 37 + i * 7 + seed + (i >> 9)) & 0xFF) for i in range(SECTOR))
    return bytes(out)


def marker_page():
    page = bytearray((i * 13 + 5) & 0xFF for i in range(4096))
    page[: len(MARKER)] = MARKER
    return bytes(page)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for opt in ("--emu", "--kernel", "--adapter", "--work"):
        ap.add_argument(opt, required=True)
    ap.add_argument("--case", required=True, choices=("tagged", "dump"))
    ap.add_argument("--disk-opts", default="")
    ap.add_argument("--at-once", default=None, help="WRITES,READS the adapter must have held together")
    ap.add_argument("--expect", action="append", default=[])
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    image = os.path.join(a.work, f"sd-{a.case}.img")
    if os.path.exists(image):
        os.unlink(image)
    if a.case == "dump":
        tool = os.path.join(HERE, "..", "..", "tools", "mkdiskimage.py")
        subprocess.run([sys.executable, tool, image, "--sectors", "65536", "--label", "--part", "a:64:16000:ffs",
                        "--part", f"b:{SWAP[0]}:{SWAP[1]}:swap"], check=True)
        words, ram = ["ktest=sd_board.dump_reaches_the_swap_partition", "sd_dump"], ["--ram", "16"]
    else:
        with open(image, "wb") as f:
            f.truncate(8192 * SECTOR)
        words, ram = ["ktest=sd_board.sixteen_tagged_commands_at_once", "sd_tagged"], []
    with open(image, "rb") as f:
        before = f.read()

    emu_args = ["--cache", "strict"]
    cmd = [a.emu, *emu_args, *ram, "--budget", "8G", "--rtc-time", "1700000000", "--timeout", "250", "--stats",
           "--scsi", a.adapter, "--disk", f"{image},scsi=0,target=1{a.disk_opts}", a.kernel, *words, "sd_board",
           "sd_scsi"]
    print("running:", " ".join(cmd))
    c = Checks("ahc-sd-check")
    try:
        run = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=280)
    except subprocess.TimeoutExpired:
        c.check(False, "the emulator did not stop")
        print(f"ahc-sd-check: {c.passed} passed, {c.failed} failed")
        return 1
    out, err = run.stdout.decode(errors="replace"), run.stderr.decode(errors="replace")
    log = out + err
    lines = [l.rstrip("\r") for l in out.splitlines()]
    plan = re.search(r"^# (\d+) passed, (\d+) failed", out, re.M)
    c.check(plan is not None and int(plan.group(1)) == 1 and int(plan.group(2)) == 0 and "\nnot ok" not in out,
            "the board case ran and passed")
    c.check("sd-board: done" in lines, "the board case reached its end")
    for p in strict_caches.problems(emu_args, err):
        c.check(False, p)
    for e in a.expect:
        c.check(e in lines, f"console line {e!r}")

    with open(image, "rb") as f:
        after = f.read()
    c.check(len(after) == len(before), "the image kept its size")
    allowed = set()
    if a.case == "tagged":
        if a.at_once:
            want_w, want_r = (int(x) for x in a.at_once.split(","))
            for what, want in (("writes", want_w), ("reads", want_r)):
                line = f"sd-board: {what}: {want} commands at the adapter at once"
                c.check(line in lines, f"console line {line!r}")
        for i, (sector, count) in enumerate(TAGGED):
            got = after[sector * SECTOR:(sector + count) * SECTOR]
            c.check(got == pattern(sector, count, TAGGED_SEED + i),
                    f"region {sector}+{count} holds seed {TAGGED_SEED + i}'s pattern")
            allowed.update(range(sector, sector + count))
    else:
        start, size = SWAP
        allowed.update(range(start, start + size))
        m = next((m for m in (re.fullmatch(r"sd-board: dump at block (\d+) of sd0b", l) for l in lines) if m), None)
        c.check(m is not None, "the kernel printed where the dump went")
        c.check(any(l.endswith("succeeded") for l in lines), "the dump reported success")
        if m:
            lo = start + int(m.group(1))
            c.check(after[lo * SECTOR:lo * SECTOR + 4] == DUMP_MAGIC, f"the dump header at block {lo} starts 04 8f 8f ca")
            body = after[(lo + 1) * SECTOR:(start + size) * SECTOR]
            # The page's first 256 bytes lie within one physical page
            # wherever the allocator put it.
            c.check(body.find(marker_page()[:256]) >= 0, "the marked page is in the dump")
            # The dump routine's one good block outside the dump proper.
            c.check(after[(lo - 1) * SECTOR:lo * SECTOR] == marker_page()[:SECTOR],
                    "the single block written before the dump holds the page's first sector")
    stray = [s for s in range(len(before) // SECTOR) if s not in allowed and
             after[s * SECTOR:(s + 1) * SECTOR] != before[s * SECTOR:(s + 1) * SECTOR]]
    c.check(not stray, f"no stray sector written (written: {stray[:8]})")
    if c.failed:
        sys.stdout.write(log[-8000:])
    print(f"ahc-sd-check: {c.passed} passed, {c.failed} failed")
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
