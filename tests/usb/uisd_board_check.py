#!/usr/bin/python3
"""Boots the USB-to-IDE adapter and the SCSI-over-USB scanner under strict
caches and checks the adapter's disk and commands through uk0's
pass-through.

The emulator carries --usb-device isd-ata over a disk image and
--usb-device usscanner over an unknown-type unit (--disk ...,type=unknown)
with status@cmdN=2 planted on one command.  The image's init
(tests/user/uisd_board.c) writes a seeded pattern through /dev/rwd1c and
reads it back, then sends INQUIRY, a READ(6) the unit refuses, and TEST
UNIT READY 40 times through uk0.  Checks: the adapter's disk attaches as
wd1 below umass0 and the pattern read back equals the one written, and
the disk image holds it (compared by hash with the pattern made here);
the scanner, its bus and uk0 at target 1 attach; INQUIRY moves 36 bytes
of the unit's identity;
the refused command's sense, decoded by sg_decode_sense, is an unknown
operation code; exactly one TEST UNIT READY comes back sensed (the status
byte alone made the adapter fetch the sense), the others succeed; the run's
caches were on.  A check that cannot run (no sg_decode_sense) fails.

  uisd_board_check.py --emu EMU --kernel KERNEL --image IMG --work DIR
"""
import argparse
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ktest"))
import strict_caches  # noqa: E402

FORCED = 30  # the command number whose status byte the scanner replaces
ISD_OFFSET, ISD_BYTES, ISD_SEED = 64 * 1024, 192 * 1024, 0x5EED1234
ISD_DISK_BYTES = 4 * 1024 * 1024


def pattern():
    """The init's pattern: xorshift32 words, little-endian."""
    x, out = ISD_SEED, bytearray()
    for _ in range(ISD_BYTES // 4):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out += x.to_bytes(4, "little")
    return bytes(out)


def main():
    ap = argparse.ArgumentParser()
    for n in ("--emu", "--kernel", "--image", "--work"):
        ap.add_argument(n, required=True)
    ap.add_argument("--timeout", type=float, default=240)
    a = ap.parse_args()
    fails = []
    decoder = shutil.which("sg_decode_sense")
    if decoder is None:
        print("uisd-board-check: FAIL: sg_decode_sense (sg3-utils) is not installed")
        return 1
    os.makedirs(a.work, exist_ok=True)
    root = os.path.join(a.work, "root.img")
    unit = os.path.join(a.work, "unit.img")
    isd = os.path.join(a.work, "isd.img")
    shutil.copyfile(a.image, root)
    open(unit, "wb").close()
    with open(isd, "wb") as f:
        f.truncate(ISD_DISK_BYTES)
    cmd = [a.emu, "--stats", "--cache", "strict", "--timeout", str(a.timeout), "--rtc-time", "1700000000",
           "--ide", "m5229", "--disk", root + ",channel=0,drive=0", "--disk", unit + ",type=unknown",
           "--disk", isd + ",type=disk", "--usb", "ohci", "--usb-device", f"usscanner,at=1,disk=1,status@cmd{FORCED}=2",
           "--usb-device", "isd-ata,at=2,disk=2", a.kernel, "root=wd0a"]
    # The halted system waits for a key: the run ends with an interrupt
    # once the console says so.
    emu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           errors="replace")
    lines = []
    for line in emu.stdout:
        lines.append(line)
        if "The operating system has halted." in line:
            emu.send_signal(signal.SIGINT)
    try:
        err = emu.communicate(timeout=60)[1]
    except subprocess.TimeoutExpired:
        emu.kill()
        err = emu.communicate()[1]
    out = "".join(lines)

    def check(ok, what):
        if not ok:
            fails.append(what)

    for want in ("umass0 at uhub", "wd1 at umass0",
                 "usscanner0 at uhub", "scsibus0 at usscanner0", "uk0 at scsibus0 target 1 lun 0",
                 "The operating system has halted."):
        check(want in out, f"console line {want!r}")
    check(f"uisd-board: wd1 wrote {ISD_BYTES} read {ISD_BYTES} equal 1" in out,
          "the pattern written through rwd1c reads back equal")
    with open(isd, "rb") as f:
        f.seek(ISD_OFFSET)
        held = f.read(ISD_BYTES)
    want_hash = hashlib.sha256(pattern()).hexdigest()
    check(hashlib.sha256(held).hexdigest() == want_hash, "the adapter's disk image holds the pattern (sha256)")
    m = re.search(r"uisd-board: inquiry retsts (\d+) used (\d+) type (0x[0-9a-f]+) <(.*)>", out)
    check(m is not None and m.group(1) == "0" and m.group(2) == "36" and m.group(4).startswith("SORVIK"),
          "INQUIRY through the pass-through answers 36 bytes of the unit's identity")
    senses = {mm.group(1): mm.group(3).split()
              for mm in re.finditer(r"uisd-board: sense (\w+): status (0x[0-9a-f]+):((?: [0-9a-f]{2})+)", out)}
    check("read" in senses, "the refused READ(6) came back with its sense")
    if "read" in senses:
        d = subprocess.run([decoder, *senses["read"]], capture_output=True, text=True)
        text = (d.stdout + d.stderr).lower()
        check(d.returncode == 0 and "illegal request" in text and "invalid command operation code" in text,
              f"sg_decode_sense gives the READ(6) sense as an unknown operation code (said {text.strip()!r})")
    check(f"uisd-board: tur ok 39 sensed 1 of 40" in out,
          "one TEST UNIT READY with a non-zero status byte came back sensed, the others succeeded")
    check("panic" not in out, "no panic")
    fails.extend(strict_caches.problems(cmd, err))
    if fails:
        sys.stdout.write("--- console ---\n" + out[-6000:] + "--- emulator ---\n" + err[-3000:])
        for f in fails:
            print("uisd-board-check: FAIL: " + f)
        return 1
    sys.stdout.write("".join(l for l in lines if l.startswith(("usscanner", "uisd", "umass", "wd1"))))
    print("uisd-board-check: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
