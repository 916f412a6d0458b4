#!/usr/bin/env python3
"""Boots the test kernel (its link_board case brings the interface up and
waits for a peer that never comes) with a udav adapter on root port 1 of an OHCI
controller, under strict caches, whose PHY stops answering at 15 s of
virtual time, and pulls the adapter out at 17 s, while the link tick's
PHY reads (one a second) go unanswered and a receive transfer is queued:
detach completes, and the PHY, the adapter and the device are gone from
the console in that order, with nothing after the disconnect from the
adapter and no panic."""

import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "ktest"))
import strict_caches  # noqa: E402

WANT = [r"^udav0 at uhub0 port 1$", r"^udav0: Ethernet address 00:00:5e:00:53:01$", r"^ukphy0 at udav0 phy 0: ",
        r"^ukphy0: detached$", r"^udav0: detached$", r"^udav0: at uhub0 port 1 \(addr 2\) disconnected$"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    args = ap.parse_args()
    cmd = [args.emu, "--budget", "1G", "--timeout", "120", "--rtc-time", "1700000000", "--cache", "strict",
           "--stats", "--usb", "ohci",
           "--usb-device", "udav,at=1,net=echo,mac=00:00:5e:00:53:01,mii-stuck=15000,unplug-ms=17000", args.kernel,
           "ktest=link_board.*", "link_board", "incmd=a,192.0.2.2/24,n,4999", "lfif=udav0"]
    print("$ " + " ".join(cmd))
    run = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace", timeout=300)
    lines = [l.rstrip("\r") for l in run.stdout.splitlines()]
    bad = strict_caches.problems(cmd, run.stderr)
    at = 0
    for i, line in enumerate(lines):
        if at < len(WANT) and re.search(WANT[at], line):
            at += 1
            if at == len(WANT):
                gone = i
    if at < len(WANT):
        bad.append("no console line matching %r (after the ones before it)" % WANT[at])
    else:
        bad += ["after the disconnect: " + l for l in lines[gone + 1:] if l.startswith("udav0")]
    bad += ["the kernel panicked: " + l for l in lines if "panic" in l]
    if "nic 16 (udav, echo)" not in run.stderr:
        bad.append("no --stats line for the adapter")
    print("\n".join(lines[-30:]))
    for b in bad:
        print("FAIL: " + b)
    print("ok uether_unplug" if not bad else "FAIL uether_unplug")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
