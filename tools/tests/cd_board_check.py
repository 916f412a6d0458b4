#!/usr/bin/env python3
"""Runs the CD-ROM driver's board suite on a two-session ISO 9660 image.

Makes a tree of files of 1 byte to 3 MiB, writes it with xorriso as the
first session of an image in a work directory, appends a second session
with another file, and takes from the host's own tools what the kernel
must find: the second session's start (xorriso -toc), the volume size
(isoinfo -d, genisoimage; the image is cut to it) and the files' extents
(xorriso's report_lba, which must hold the files' bytes).  Then runs the
test kernel with the image as the emulated CD-ROM on the second IDE
channel (--disk ISO,type=cd,channel=1,sessions=START,audio-tracks=1[,
--cd-opts]) and the suite's words (dev/scsipi/tests/cd_board_test.cpp):
cd_board, cd_blocks (the volume size), cd_capacity (with the audio track),
cd_msaddr.  Checks:
  - the attach line of cd0 and a KTAP plan with no failure;
  - the SHA-256 of the data blocks the kernel printed for the raw and the
    block switch are the image's;
  - capacity and label as READ CAPACITY must give them, the multisession
    address as xorriso reports the session;
  - the reads used DMA, or with --pio none did (the IDE channel's count);
  - no strict-cache problem (with --emu-option=--cache --emu-option=strict).
With --adapter MODEL the image is instead a CD-ROM at target 2 of the
first bus of `--scsi MODEL` (with --disk-opts' keys), cd0 attaches behind
scsibus0 and the same reads go through that adapter.
Fails when xorriso or isoinfo is missing: the check cannot run without them.
Prints "cd-board-check: N passed, N failed"; exits 1 on any failure.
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

BLOCK = 2048
AUDIO_BLOCKS = 4500  # one emulated audio track
SIZES = [1, 2047, 2048, 2049, 65536, 70000, 3 * 1024 * 1024]
ATTACH = "cd0 at atapibus0 drive 0: <SORVIK EMULATED CD-ROM, EMUCD0000001, 1.0> cdrom removable"
SCSI_TARGET = 2
SCSI_ATTACH = f"cd0 at scsibus0 target {SCSI_TARGET} lun 0: <SORVIK, EMULATED CD-ROM, 1.0> cdrom removable"


def content(n: int, salt: int) -> bytes:
    out = bytearray()
    block = b"sorvik cd board %d" % salt
    while len(out) < n:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:n])


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, ok: bool, what: str):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print(f"cd-board-check: FAIL: {what}")


def run(cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout + ""


def make_image(work: str):
    """The image, the second session's start, the volume size and {path: (lba, bytes)}."""
    shutil.rmtree(work, ignore_errors=True)
    t1, t2 = os.path.join(work, "s1"), os.path.join(work, "s2")
    os.makedirs(t1)
    os.makedirs(t2)
    files = {}
    for i, n in enumerate(SIZES):
        files[f"/f{i}.bin"] = content(n, i)
        with open(os.path.join(t1, f"f{i}.bin"), "wb") as f:
            f.write(files[f"/f{i}.bin"])
    files["/s2/second.bin"] = content(100000, 99)
    with open(os.path.join(t2, "second.bin"), "wb") as f:
        f.write(files["/s2/second.bin"])
    iso = os.path.join(work, "cd.iso")
    subprocess.run(["xorriso", "-dev", iso, "-volid", "SORVIKCD", "-map", t1, "/", "-commit"], check=True,
                   capture_output=True)
    subprocess.run(["xorriso", "-dev", iso, "-map", t2, "/s2", "-commit"], check=True, capture_output=True)
    toc = subprocess.run(["xorriso", "-indev", iso, "-toc"], check=True, capture_output=True, text=True)
    sessions = [int(m.group(1)) for m in re.finditer(r"^ISO session\s*:\s*\d+\s*,\s*(\d+)\s*,", toc.stdout + toc.stderr,
                                                     re.M)]
    info = subprocess.run(["isoinfo", "-d", "-i", iso], check=True, capture_output=True, text=True).stdout
    m = re.search(r"^Volume size is:\s*(\d+)", info, re.M)
    volume = int(m.group(1)) if m else -1
    # Whatever lies past the volume (padding) is not read back.
    if volume > 0:
        os.truncate(iso, volume * BLOCK)
    extents = {}
    for path in files:
        out = subprocess.run(["xorriso", "-indev", iso, "-find", path, "-exec", "report_lba"], check=True,
                             capture_output=True, text=True)
        lm = re.search(r"File data lba:\s*\d+\s*,\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)", out.stdout + out.stderr)
        if lm:
            extents[path] = (int(lm.group(1)), int(lm.group(3)))
    return iso, sessions, volume, files, extents


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--cd-opts", default="")
    ap.add_argument("--emu-option", action="append", default=[])
    ap.add_argument("--pio", action="store_true", help="the drive runs no DMA mode: no transfer may use DMA")
    ap.add_argument("--adapter", default="ide", help="ide (the packet drive) or a --scsi model")
    ap.add_argument("--disk-opts", default="", help="the unit's and target's keys on a --scsi bus (,KEY=VALUE...)")
    ap.add_argument("--budget", default="8G")
    ap.add_argument("--timeout", type=float, default=250)
    ap.add_argument("boot_args", nargs="*")
    args = ap.parse_args()
    missing = [t for t in ("xorriso", "isoinfo") if shutil.which(t) is None]
    if missing:
        print(f"cd-board-check: FAIL: the check cannot run without {', '.join(missing)} (tools/setup.sh installs "
              "xorriso and genisoimage)")
        return 1

    c = Checks()
    iso, sessions, volume, files, extents = make_image(args.work)
    with open(iso, "rb") as f:
        image = f.read()
    c.check(len(sessions) == 2, f"xorriso reports two sessions ({sessions})")
    c.check(volume > 0 and len(image) == volume * BLOCK, f"isoinfo's volume size {volume} is the image's")
    for path, data in files.items():
        lba, size = extents.get(path, (-1, -1))
        c.check(size == len(data) and image[lba * BLOCK:lba * BLOCK + size] == data,
                f"the image's extent of {path} holds the file")
    if c.failed:
        print(f"cd-board-check: {c.passed} passed, {c.failed} failed")
        return 1
    msaddr = sessions[-1]
    capacity = volume + AUDIO_BLOCKS
    scsi = args.adapter != "ide"
    where = f"scsi=0,target={SCSI_TARGET}" if scsi else "channel=1"
    disk = f"{iso},type=cd,{where},sessions={msaddr},audio-tracks=1" + ("," + args.cd_opts if args.cd_opts else "")
    disk += args.disk_opts if scsi else ""
    cmd = [args.emu, "--budget", args.budget, "--rtc-time", "1700000000", "--timeout", str(int(args.timeout))]
    cmd += (["--scsi", args.adapter] if scsi else []) + ["--disk", disk] + args.emu_option + strict_caches.stats_option(args.emu_option)
    cmd += [args.kernel, "cd_board", f"cd_blocks={volume}", f"cd_capacity={capacity}", f"cd_msaddr={msaddr}",
            "ktest=cd_board.*"] + args.boot_args
    try:
        r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=args.timeout + 30)
    except subprocess.TimeoutExpired:
        print("cd-board-check: the emulator did not stop")
        print(f"cd-board-check: {c.passed} passed, {c.failed + 1} failed")
        return 1
    log = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
    lines = [l.rstrip("\r") for l in log.splitlines()]
    attach = SCSI_ATTACH if scsi else ATTACH
    c.check(attach in lines, f"console line {attach!r}")
    plan = re.search(r"^# (\d+) passed, (\d+) failed", log, re.M)
    c.check(plan is not None and int(plan.group(1)) >= 4 and int(plan.group(2)) == 0 and "\nnot ok" not in log,
            "the board suite passed")
    for p in strict_caches.problems(args.emu_option, r.stderr.decode(errors="replace")):
        c.check(False, p)
    want = hashlib.sha256(image[:volume * BLOCK]).hexdigest()
    for what in ("raw", "block"):
        got = [m.group(1) for m in (re.fullmatch(rf"cd_board: {what} sha256 ([0-9a-f]{{64}})", l) for l in lines) if m]
        c.check(got == [want], f"the kernel read the medium through the {what} switch (printed {got}, want {want})")
    c.check(f"cd_board: capacity {capacity} label {capacity}" in lines,
            f"READ CAPACITY and the label give {capacity} blocks (volume {volume} and one audio track)")
    dma = [int(m.group(1)) for m in (re.fullmatch(r"cd_board: dma transfers (\d+)", l) for l in lines) if m]
    if args.pio:
        c.check(dma == [0], f"every transfer by PIO (DMA set-ups {dma})")
    elif not scsi:  # the count is the IDE channel's
        c.check(len(dma) == 1 and dma[0] > 0, f"the transfers by DMA (DMA set-ups {dma})")
    c.check(f"cd_board: msaddr {msaddr}" in lines, f"the multisession address is {msaddr}")
    c.check("cd_board: tracks 1-3" in lines, "the TOC holds the two sessions' tracks and the audio track")
    if c.failed:
        print("\n".join(lines[-80:]))
    print(f"cd-board-check: {c.passed} passed, {c.failed} failed")
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
