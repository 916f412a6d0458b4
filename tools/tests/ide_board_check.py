#!/usr/bin/env python3
"""Runs one IDE board test (dev/ata/tests/ide_board_test.cpp) over a fresh
disk image and then checks the console and the image from the host.

The image (--image, --sectors 512-byte sectors) is made zero-filled, or by
tools/mkdiskimage.py with the --mkimage arguments; the emulator runs the
test kernel with it as the first ATA drive (--disk-opts are added to its
--disk argument) and --stats; every --more-disk-opts adds a further drive,
a zeroed image of the same size beside the first (IMAGE.1, IMAGE.2, ...).
Then:
  - the KTAP plan must have run with no failure;
  - every --expect line (exact) and --expect-re pattern must be on the
    console, every --absent line must not;
  - every --called FUNC (profiled by the emulator) must have run;
  - --pulse58-us N: the emulator's log of the PCI-ISA function's byte 0x58
    must show the channel 0 bit (0x04) falling and rising again at least
    N microseconds later;
  - every --written LBA:COUNT region holds the board test's pattern of
    --seed, every --zero region is still zero, and no sector outside the
    --written, --zero and --may-write regions differs from the image made
    (a transfer that went to the wrong address or ran long shows there);
    with --each-disk the same holds for every further drive k, whose
    pattern is that of --seed + k;
  - --dump START:SIZE: the swap partition there holds a dump whose header
    starts 04 8f 8f ca at the block the kernel printed, and the test's
    marked page further on.
Prints "ide-board-check: N passed, N failed"; exits 1 on any failure.
"""
import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "ktest"))
import strict_caches  # noqa: E402
from check_verdict import Checks  # noqa: E402

SECTOR = 512
DUMP_MAGIC = bytes([0x04, 0x8F, 0x8F, 0xCA])
MARKER = b"ide-board dump marker page\n"


def pattern(seed: int, lba: int) -> bytes:
    # byte i of sector s: (seed * 31 + s * 131 + i * 7 + (i >> 8)) mod 256
    return bytes((seed * 31 + lba * 131 + i * 7 + (i >> 8)) & 0xFF for i in range(SECTOR))


def marker_page() -> bytes:
    page = bytearray((i * 13 + 5) & 0xFF for i in range(4096))
    page[: len(MARKER)] = MARKER
    return bytes(page)


def region(text: str):
    lba, _, count = text.partition(":")
    return int(lba, 0), int(count, 0)


def pulse_lengths(log: str):
    """Microseconds each fall of bit 0x04 of byte 0x58 stayed low."""
    writes = [(int(v, 16), float(t)) for v, t in re.findall(r"PCI-ISA byte 0x58 = (0x[0-9a-f]+) at ([0-9.]+) us", log)]
    out, fell = [], None
    prev = None
    for v, t in writes:
        high = (v & 0x04) != 0
        if prev is not None and prev and not high:
            fell = t
        if fell is not None and high:
            out.append(t - fell)
            fell = None
        prev = high
    return out


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--sectors", type=int, default=8192)
    ap.add_argument("--mkimage", default=None, help="arguments of tools/mkdiskimage.py (one string)")
    ap.add_argument("--disk-opts", default="")
    ap.add_argument("--more-disk-opts", "--second-disk-opts", dest="more_disks", action="append", default=[],
                    help="a further drive (a zeroed image beside the first, same size) with these options")
    ap.add_argument("--each-disk", action="store_true", help="check the regions on every drive")
    ap.add_argument("--emu-option", action="append", default=[])
    ap.add_argument("--budget", default="4G")
    ap.add_argument("--timeout", type=float, default=250)
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--expect-re", action="append", default=[])
    ap.add_argument("--absent", action="append", default=[])
    ap.add_argument("--called", action="append", default=[])
    ap.add_argument("--pulse58-us", type=float, default=None)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--written", type=region, action="append", default=[])
    ap.add_argument("--zero", type=region, action="append", default=[])
    ap.add_argument("--may-write", type=region, action="append", default=[])
    ap.add_argument("--dump", type=region, default=None)
    ap.add_argument("boot_args", nargs="*")
    args = ap.parse_args()

    if os.path.exists(args.image):
        os.unlink(args.image)
    if args.mkimage:
        tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mkdiskimage.py")
        subprocess.run([sys.executable, tool, args.image, "--sectors", str(args.sectors)] + args.mkimage.split(),
                       check=True)
    else:
        with open(args.image, "wb") as f:
            f.truncate(args.sectors * SECTOR)
    with open(args.image, "rb") as f:
        before = f.read()

    disk = args.image + ("," + args.disk_opts if args.disk_opts else "")
    disks = ["--disk", disk]
    more = [f"{args.image}.{k}" for k in range(1, len(args.more_disks) + 1)]
    for path, opts in zip(more, args.more_disks):
        with open(path, "wb") as f:
            f.truncate(args.sectors * SECTOR)
        disks += ["--disk", path + "," + opts]
    cmd = [args.emu, "--budget", args.budget, "--rtc-time", "1700000000", "--timeout", str(int(args.timeout)),
           "--stats"] + disks + args.emu_option
    profile = args.image + ".profile"
    if args.called:
        for fn in args.called:
            cmd += ["--profile", fn]
        cmd += ["--profile-file", profile]
    cmd += [args.kernel] + args.boot_args
    try:
        run = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=args.timeout + 30)
    except subprocess.TimeoutExpired:
        print("ide-board-check: the emulator did not stop")
        print("ide-board-check: 0 passed, 1 failed")
        return 1
    log = run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace")
    lines = [l.rstrip("\r") for l in log.splitlines()]
    c = Checks("ide-board-check")

    plan = re.search(r"^# (\d+) passed, (\d+) failed", log, re.M)
    c.check(plan is not None and int(plan.group(1)) >= 1 and int(plan.group(2)) == 0 and "\nnot ok" not in log,
            "the board test passed")
    for p in strict_caches.problems(args.emu_option, run.stderr.decode(errors="replace")):
        c.check(False, p)
    for e in args.expect:
        c.check(e in lines, f"console line {e!r}")
    for e in args.expect_re:
        c.check(any(re.search(e, l) for l in lines), f"console line matching {e!r}")
    for e in args.absent:
        c.check(e not in lines, f"no console line {e!r}")
    if args.called:
        text = open(profile).read() if os.path.exists(profile) else ""
        for fn in args.called:
            m = re.search(r"^profile " + re.escape(fn) + r": calls=(\d+)", text, re.M)
            c.check(m is not None and int(m.group(1)) > 0, f"{fn} ran")
    if args.pulse58_us is not None:
        pulses = pulse_lengths(log)
        c.check(any(p >= args.pulse58_us for p in pulses),
                f"byte 0x58 bit 0x04 low for at least {args.pulse58_us} us (pulses: {pulses})")

    def sector(img: bytes, lba: int) -> bytes:
        return img[lba * SECTOR:(lba + 1) * SECTOR]

    def check_image(path: str, before: bytes, seed: int, dump, name: str):
        with open(path, "rb") as f:
            after = f.read()
        c.check(len(after) == len(before), f"{name}: the image kept its size")
        allowed = set()
        for lba, n in args.written:
            bad = [s for s in range(lba, lba + n) if sector(after, s) != pattern(seed, s)]
            c.check(not bad, f"{name}: region {lba}:{n} holds the pattern (not: {bad[:8]})")
            allowed.update(range(lba, lba + n))
        for lba, n in args.zero:
            bad = [s for s in range(lba, lba + n) if sector(after, s) != bytes(SECTOR)]
            c.check(not bad, f"{name}: region {lba}:{n} is zero (not: {bad[:8]})")
            allowed.update(range(lba, lba + n))
        for lba, n in args.may_write:
            allowed.update(range(lba, lba + n))
        if dump:
            start, size = dump
            allowed.update(range(start, start + size))
            m = re.search(r"ide-board: dump at block (\d+) of wd0b", log)
            c.check(m is not None, "the kernel printed where the dump went")
            if m:
                lo = start + int(m.group(1))
                c.check(sector(after, lo)[:4] == DUMP_MAGIC, f"the dump header at block {lo} starts 04 8f 8f ca")
                body = after[(lo + 1) * SECTOR:(start + size) * SECTOR]
                # The page's first 256 bytes: within one physical page wherever
                # the allocator put it.
                c.check(body.find(marker_page()[:256]) >= 0, "the marked page is in the dump")
        stray = [s for s in range(len(before) // SECTOR) if s not in allowed and sector(after, s) != sector(before, s)]
        c.check(not stray, f"{name}: no stray sector written (written: {stray[:8]})")

    check_image(args.image, before, args.seed, args.dump, "disk 0")
    if args.each_disk:
        for k, path in enumerate(more, 1):
            check_image(path, bytes(args.sectors * SECTOR), args.seed + k, None, f"disk {k}")

    if c.failed:
        sys.stdout.write(log[-6000:])
    print(f"ide-board-check: {c.passed} passed, {c.failed} failed")
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
