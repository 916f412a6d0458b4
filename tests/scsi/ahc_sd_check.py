#!/usr/bin/env python3
"""Runs one of sd0's image-judged board cases on a --scsi adapter and checks
the image from the host.

  ahc_sd_check.py --emu EMU --kernel sorvik-test --adapter MODEL[,KEY=...]... [--bus N] --work DIR
                  --case tagged|dump [--disk-opts ,KEY=VALUE...] [--at-once WRITES,READS]
                  [--expect LINE]...

The disk sits at target 1 of the adapter's bus (of bus --bus on a board
of several), the board runs under
strict caches (dev/scsipi/tests/sd_scsi_board_test.cpp holds the cases).

tagged: a zeroed image of --blocks blocks of --blocksize bytes (8192 of
512 by default; sparse, and past 2^32 blocks the regions sit in the last
8192 512-byte units, so that the first 8192 staying zero shows no address
was cut to 32 bits); the kernel writes sixteen regions, each under
its own seed, all handed to the adapter at once, and reads them back at
once (on larger blocks each region starts that many times as far and
rounds up to whole blocks, at most 64 KiB).  Every region must hold its seed's pattern (computed here), and no
other sector may differ from zero.  --at-once: how many of the writes and
of the reads the adapter held together, as the kernel printed.

dump: a 32 MiB image with a native label (tools/mkdiskimage.py: a at 64,
b swap at 8192 for 57344 sectors) on a 24 MiB board; the kernel dumps to
sd0b.  The board leaves the test image room for two adapters' control
blocks, and the partition room for the whole of its memory.  The dump header (04 8f 8f ca) must be at the block the kernel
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
SWAP = (8192, 57344)


def scaled(sector, count, scale):
    # On a disk of larger blocks: as the kernel places the region.
    return sector * scale, min(128, -(-count // scale) * scale)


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
    for opt in ("--emu", "--kernel", "--work"):
        ap.add_argument(opt, required=True)
    ap.add_argument("--adapter", action="append", required=True, help="a --scsi model (repeatable: boards of two)")
    ap.add_argument("--bus", type=int, default=0, help="the --scsi bus the disk is on")
    ap.add_argument("--case", required=True, choices=("tagged", "dump"))
    ap.add_argument("--disk-opts", default="")
    ap.add_argument("--at-once", default=None, help="WRITES,READS the adapter must have held together")
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--blocksize", type=int, default=512, help="the disk's block size (tagged)")
    ap.add_argument("--blocks", type=int, default=8192, help="the disk's block count (tagged; a sparse image)")
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    image = os.path.join(a.work, f"sd-{a.case}.img")
    if os.path.exists(image):
        os.unlink(image)
    if a.case == "dump":
        tool = os.path.join(HERE, "..", "..", "tools", "mkdiskimage.py")
        subprocess.run([sys.executable, tool, image, "--sectors", "65536", "--label", "--part", "a:64:8000:ffs",
                        "--part", f"b:{SWAP[0]}:{SWAP[1]}:swap"], check=True)
        words, ram = ["ktest=sd_board.dump_reaches_the_swap_partition", "sd_dump"], ["--ram", "24"]
    else:
        with open(image, "wb") as f:
            f.truncate(a.blocks * a.blocksize)
        words, ram = ["ktest=sd_board.sixteen_tagged_commands_at_once", "sd_tagged"], []
    units = os.path.getsize(image) // SECTOR
    # Past 2^32 blocks the kernel's regions sit in the last 8192 units;
    # only the first 8192 and those are compared (the image is sparse).
    base = units - 8192 if a.case == "tagged" and units > 1 << 32 else 0
    windows = [(0, units)] if base == 0 else [(0, 8192), (base, 8192)]

    def read_units(start, n):
        with open(image, "rb") as f:
            f.seek(start * SECTOR)
            return f.read(n * SECTOR)

    before = {w: read_units(*w) for w in windows}

    emu_args = ["--cache", "strict"]
    disk = f"{image},scsi={a.bus},target=1" + (f",blocksize={a.blocksize}" if a.blocksize != 512 else "") + a.disk_opts
    cmd = [a.emu, *emu_args, *ram, "--budget", "8G", "--rtc-time", "1700000000", "--timeout", "250", "--stats",
           *[x for ad in a.adapter for x in ("--scsi", ad)], "--disk", disk, a.kernel, *words, "sd_board",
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

    c.check(os.path.getsize(image) // SECTOR == units, "the image kept its size")
    after = read_units(0, units) if base == 0 else b""
    allowed = set()
    if a.case == "tagged":
        if a.at_once:
            want_w, want_r = (int(x) for x in a.at_once.split(","))
            for what, want in (("writes", want_w), ("reads", want_r)):
                line = f"sd-board: {what}: {want} commands at the adapter at once"
                c.check(line in lines, f"console line {line!r}")
        for line in (f"sd-board: {a.blocksize}-byte blocks", f"sd-board: regions from unit {base}"):
            c.check(line in lines, f"console line {line!r}")
        for i, region in enumerate(TAGGED):
            sector, count = scaled(*region, a.blocksize // SECTOR)
            sector += base
            got = read_units(sector, count)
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
    stray = []
    for (start, n), was in before.items():
        now = read_units(start, n)
        stray += [start + s for s in range(n) if start + s not in allowed and
                  now[s * SECTOR:(s + 1) * SECTOR] != was[s * SECTOR:(s + 1) * SECTOR]]
    c.check(not stray, f"no stray sector written (written: {stray[:8]})")
    if c.failed:
        sys.stdout.write(log[-8000:])
    print(f"ahc-sd-check: {c.passed} passed, {c.failed} failed")
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
