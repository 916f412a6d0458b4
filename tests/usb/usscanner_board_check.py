#!/usr/bin/python3
"""Boots the SCSI-over-USB scanner under strict caches and checks commands
through uk0's pass-through.

The emulator carries --usb-device usscanner over an unknown-type unit
(--disk ...,type=unknown) with status@cmdN=2 planted on one command; the
image's init (tests/user/usscanner_uk.c) sends INQUIRY, a READ(6) the unit
refuses, and TEST UNIT READY 40 times.  Checks: the adapter, its bus and
uk0 at target 1 attach; INQUIRY moves 36 bytes of the unit's identity;
the refused command's sense, decoded by sg_decode_sense, is an unknown
operation code; exactly one TEST UNIT READY comes back sensed (the status
byte alone made the adapter fetch the sense), the others succeed; the run's
caches were on.  A check that cannot run (no sg_decode_sense) fails.

  usscanner_board_check.py --emu EMU --kernel KERNEL --image IMG --work DIR
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ktest"))
import strict_caches  # noqa: E402

FORCED = 30  # the command number whose status byte the scanner replaces


def main():
    ap = argparse.ArgumentParser()
    for n in ("--emu", "--kernel", "--image", "--work"):
        ap.add_argument(n, required=True)
    ap.add_argument("--timeout", type=float, default=240)
    a = ap.parse_args()
    fails = []
    decoder = shutil.which("sg_decode_sense")
    if decoder is None:
        print("usscanner-board-check: FAIL: sg_decode_sense (sg3-utils) is not installed")
        return 1
    os.makedirs(a.work, exist_ok=True)
    root = os.path.join(a.work, "root.img")
    unit = os.path.join(a.work, "unit.img")
    shutil.copyfile(a.image, root)
    open(unit, "wb").close()
    cmd = [a.emu, "--stats", "--cache", "strict", "--timeout", str(a.timeout), "--rtc-time", "1700000000",
           "--ide", "m5229", "--disk", root + ",channel=0,drive=0", "--disk", unit + ",type=unknown",
           "--usb", "ohci", "--usb-device", f"usscanner,at=1,disk=1,status@cmd{FORCED}=2", a.kernel, "root=wd0a"]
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

    for want in ("usscanner0 at uhub", "scsibus0 at usscanner0", "uk0 at scsibus0 target 1 lun 0",
                 "The operating system has halted."):
        check(want in out, f"console line {want!r}")
    m = re.search(r"usscanner-uk: inquiry retsts (\d+) used (\d+) type (0x[0-9a-f]+) <(.*)>", out)
    check(m is not None and m.group(1) == "0" and m.group(2) == "36" and m.group(4).startswith("SORVIK"),
          "INQUIRY through the pass-through answers 36 bytes of the unit's identity")
    senses = {mm.group(1): mm.group(3).split()
              for mm in re.finditer(r"usscanner-uk: sense (\w+): status (0x[0-9a-f]+):((?: [0-9a-f]{2})+)", out)}
    check("read" in senses, "the refused READ(6) came back with its sense")
    if "read" in senses:
        d = subprocess.run([decoder, *senses["read"]], capture_output=True, text=True)
        text = (d.stdout + d.stderr).lower()
        check(d.returncode == 0 and "illegal request" in text and "invalid command operation code" in text,
              f"sg_decode_sense gives the READ(6) sense as an unknown operation code (said {text.strip()!r})")
    check(f"usscanner-uk: tur ok 39 sensed 1 of 40" in out,
          "one TEST UNIT READY with a non-zero status byte came back sensed, the others succeeded")
    check("panic" not in out, "no panic")
    fails.extend(strict_caches.problems(cmd, err))
    if fails:
        sys.stdout.write("--- console ---\n" + out[-6000:] + "--- emulator ---\n" + err[-3000:])
        for f in fails:
            print("usscanner-board-check: FAIL: " + f)
        return 1
    sys.stdout.write("".join(l for l in lines if l.startswith("usscanner")))
    print("usscanner-board-check: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
