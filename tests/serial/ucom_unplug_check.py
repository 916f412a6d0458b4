#!/usr/bin/python3
"""A USB serial adapter pulled out while the guest is blocked reading it.

Boots under strict caches with an FTDI adapter on root port 1 of an OHCI
controller (its status packets keep the read pipe busy); the guest
(tests/user/ucom_unplug.c) opens its port, /dev/ttyU0, raw and reads with
no data coming, and the emulator pulls the adapter out at UNPLUG_MS of
virtual time.  Passes when the guest was reading before the port went,
the read returned (0 or an error), the port, the adapter and the device
left the console in that order, the close returned 0, a new open failed,
nothing panicked, and the guest halted.
"""
import argparse
import os
import re
import shutil
import sys

from pty_echo import EchoBoot

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ktest"))
import strict_caches  # noqa: E402

UNPLUG_MS = 20000  # the guest reads from about 12 s of virtual time
# In this order, each after the one before it.
WANT = [r"^ucom0 at uftdi0 portno 1$", r"^ucom-unplug: reading$",
        r"^ucom-unplug: read returned (0, errno 0|-1, errno \d+)$", r"^ucom0: detached$", r"^uftdi0: detached$",
        r"^uftdi0: at uhub0 port 1 \(addr 2\) disconnected$", r"^ucom-unplug: close returned 0$",
        r"^ucom-unplug: reopen returned -1, errno (6|5)$"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    shutil.copyfile(a.image, a.work)
    cmd = [a.emu, "--stats", "--cache", "strict", "--timeout", "120", "--rtc-time", "1700000000",
           "--ide", "m5229", "--disk", a.work + ",channel=0,drive=0", "--usb", "ohci",
           "--usb-device", "ftdi,at=1,host=none,unplug-ms=%d" % UNPLUG_MS, a.kernel, "root=wd0a", "console=fcom"]
    print("$ " + " ".join(cmd))
    boot = EchoBoot(cmd, r"^$", "ucom-unplug: reading")
    out, err = boot.halt_and_stop()
    lines = [l.rstrip("\r") for l in out.splitlines()]
    bad = strict_caches.problems(cmd, err)
    at = 0
    for line in lines:
        if at < len(WANT) and re.search(WANT[at], line):
            at += 1
    if at < len(WANT):
        bad.append("no console line matching %r (after the ones before it)" % WANT[at])
    bad += ["the kernel panicked: " + l for l in lines if "panic" in l]
    print("\n".join(lines[-25:]))
    for b in bad:
        print("FAIL: " + b)
    print("ok ucom_unplug" if not bad else "FAIL ucom_unplug")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
