#!/usr/bin/python3
"""Sends a mebibyte through com0 at 115200 bit/s and checks it comes back.

Boots the kernel with com0's host end on a pseudo-terminal; the image's
init (tests/user/com_echo.c) opens the port raw with RTS/CTS flow
control and echoes.  The peer is python3-serial on the pty (after stty
raw -echo).  Passes when the SHA-256 of what came back equals that of
what was sent, the guest reports the full count and the emulator's
statistics show no receiver overrun on com0.
"""
import argparse
import re
import shutil

from pty_echo import EchoBoot

SIZE = 1024 * 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--chip", default="16550a")
    ap.add_argument("--timeout", type=float, default=240)
    a = ap.parse_args()
    shutil.copyfile(a.image, a.work)
    cmd = [a.emu, "--stats", "--timeout", str(a.timeout), "--rtc-time", "1700000000", "--ide", "m5229",
           "--disk", a.work + ",channel=0,drive=0", "--com", "0,host=pty,wait,chip=" + a.chip,
           a.kernel, "root=wd0a", "console=fcom"]
    boot = EchoBoot(cmd, r"console on (/dev/\S+)", "com-echo: ready")
    fail = boot.fail
    sent = boot.echo(SIZE, a.timeout)
    text, stats = boot.halt_and_stop()
    if "com-echo: echoed %d bytes" % SIZE not in text:
        fail("the guest's count")
    m = re.search(r"com0: \S+ at 115200 8N1, (\d+) bytes sent, (\d+) received, (\d+) overruns", stats)
    if not m:
        fail("no com0 statistics at 115200 8N1")
    if int(m.group(3)) != 0:
        fail("%s overruns under RTS/CTS" % m.group(3))
    print("com_echo: %d bytes each way, sha256 %s, no overrun" % (SIZE, sent[:16]))


if __name__ == "__main__":
    main()
