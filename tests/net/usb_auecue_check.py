#!/usr/bin/env python3
"""The ADMtek (aue) and CATC (cue) USB Ethernet adapters against Linux on a
tap, with tests/net/link_check.py's cases: the adapter on the board's OHCI
under strict caches, seeded frames both ways through /dev/bpf compared with
tcpdump's capture, a ping of 192.0.2.1 and a TCP echo, groups against the
chip's hash (zlib's CRC), frames held until the link comes up (aue), and
the emulator's faults: a stalled bulk-in endpoint gives one message, a
transmission that never ends an output error from the watchdog, and the
frames queued behind it go out once its time-out ends it.
"""
import argparse
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ktest"))

import link_check as lc  # noqa: E402
import netns_peer  # noqa: E402

# cue's 512-bit image; broadcast has a bit of its own there.
lc.HASHES.setdefault("cue512", (lambda a: lc.ether_crc32_le(a) & 511, 512))


class HeldUntilLink(lc.Case):
    """The cable is out when the interface comes up (link=down, in again
    at link-toggle): frames written meanwhile wait in the send queue and go
    out, all of them in order, once the link tick sees the link."""

    def __init__(self, tag, n=16):
        self.tag, self.n = tag, n
        self.tx_frames = [lc.padded(f) for f in lc.seeded_frames(43, n, lc.PEER_MAC, lc.BOARD_MAC)]

    def commands(self):
        # The link tick runs once a second: the held frames go at the next.
        return ["ms", self.tag + "d", "0", "tx", "43", str(self.n), "ms", self.tag + "u", "20", "sleep", "3000"]

    def check(self, board, captured, suite):
        bad = []
        for t, active in ((self.tag + "d", False), (self.tag + "u", True)):
            got = board.user_lines("lfmedia", t)
            if len(got) != 1:
                bad.append("%s: no media line" % t)
            elif bool(int(got[0][4], 16) & lc.IFM_ACTIVE) != active:
                bad.append("%s: link %s when the frames were %s" % (
                    t, "up" if not active else "down", "written" if not active else "to go out"))
        return bad


class OneLine(lc.ConsoleLines):
    """A fault's console line exactly once, then frames both ways."""

    def __init__(self, tag, line, **kw):
        super().__init__(tag, [line], **kw)
        self.line = line

    def check(self, board, captured, suite):
        bad = super().check(board, captured, suite)
        n = len(re.findall(self.line, board.console()))
        if n != 1:
            bad.append("%s: %d console lines matching %r, not one" % (self.tag, n, self.line))
        return bad


# aue's reset writes (register, value) by row: the ADM8515 (second
# generation) and the D-Link 0x2001/0x4001 (alt-GPIO).
RESET_WRITES = {0x8515: [(0x7E, 0x06), (0x7E, 0x26), (0x1D, 0x00), (0x7B, 0x02), (0x81, 0x02)],
                0x4001: [(0x7E, 0x24), (0x7E, 0x26)]}


def reset_writes(args, outdir):
    """Both rows attach on one bus; tshark reads the register writes
    (request 0xF1) to the GPIO and second-generation registers from the
    bus capture: each reset is its row's sequence."""
    pcap = os.path.join(outdir, "reset.pcap")
    # The production image, beside the test image: attach, then its wait
    # for a root device ends the run at the budget.
    kernel = os.path.join(os.path.dirname(args.kernel), "sorvik")
    argv = [args.emu, "--budget", "3G", "--timeout", str(args.timeout), "--cache", "strict",
            "--usb", "ohci,pcap=" + pcap, "--usb-device", "aue,at=1",
            "--usb-device", "aue,at=2,vid=0x2001,pid=0x4001", kernel]
    print("$ " + " ".join(argv))
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=args.timeout + 60)
    with open(os.path.join(outdir, "reset.console"), "w") as f:
        f.write(r.stdout)
    bad = ["no attach line %r" % l for l in ("aue0: Ethernet address", "aue1: Ethernet address") if l not in r.stdout]

    def fields(flt, *names):
        out = subprocess.run(["tshark", "-r", pcap, "-Y", flt, "-T", "fields"] + [a for n in names for a in ("-e", n)],
                             capture_output=True, text=True, check=True).stdout
        return [line.split("\t") for line in out.splitlines() if line]

    products = {int(a): int(p, 16) for a, p in fields("usb.idProduct", "usb.device_address", "usb.idProduct")}
    writes = {}
    for a, i, v in fields("usb.setup.bRequest == 0xf1", "usb.device_address", "usb.setup.wIndex", "usb.setup.wValue"):
        if int(i) in (0x7E, 0x1D, 0x7B, 0x81):
            writes.setdefault(int(a), []).append((int(i), int(v, 16)))
    for pid, want in RESET_WRITES.items():
        addrs = [a for a, p in products.items() if p == pid and a != 0]
        got = writes.get(addrs[0], []) if addrs else []
        n = len(got) // len(want)
        if not addrs or n == 0 or got != want * n:
            bad.append("reset of %04x: writes %s, want repeats of %s" % (pid, got, want))
    return bad


def suite(kind):
    ifn = kind + "0"
    filt = {"aue": "admtek", "cue": "cue512"}[kind]
    frames = [lc.Exchange("x", 1, 64, 2, 64), lc.Multicast("m", filt, 16)]
    if kind == "aue":
        frames.insert(0, lc.LinkUp("up"))
    boots = [
        {"name": "frames", "cases": frames},
        {"name": "inet", "addr": "%s/24" % lc.InetEcho.LINUX, "cases": [lc.InetEcho("ip", seed=8515)]},
        # The receive error: one message (rate-limited), the halt cleared,
        # no frame lost.
        {"name": "rx-stall", "nic": ["rx-stall@5"], "cases": [
            OneLine("rs", r"%s: 1 usb errors on rx: STALLED" % ifn)]},
        # A transfer the device never takes: the watchdog counts it after
        # 5 s and the queue moves on.
        {"name": "tx-hang", "nic": ["tx-hang@8"], "cases": [
            OneLine("th", r"%s: watchdog timeout" % ifn, into_fault=16, lost_ok=16, settle=20000)]},
    ]
    if kind == "aue":
        # The same hang with frames queued behind it and nothing written
        # afterwards: the transfer's own time-out (10 s) ends it, and then
        # all that waited goes out, only the hung frame lost.
        boots.append({"name": "tx-hang-queued", "nic": ["tx-hang@8"], "cases": [
            lc.ConsoleLines("tq", [r"%s: watchdog timeout" % ifn, r"%s: usb error on tx: TIMEOUT" % ifn],
                            into_fault=16, lost_ok=1, settle=13000, exchange=False)]})
        boots.append({"name": "link-down", "nic": ["link=down", "link-toggle=20000"], "cases": [HeldUntilLink("h")]})
    return {"nic": "usb:" + kind, "emu": [], "boot": ["lfif=" + ifn], "boots": boots}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--kind", required=True, choices=["aue", "cue"])
    ap.add_argument("--dir", required=True)
    ap.add_argument("--budget", default="40G")
    ap.add_argument("--timeout", type=int, default=240)
    ap.add_argument("--only", help="only the boot of this name")
    args = ap.parse_args()
    for t in ("tcpdump", "ip", "tshark"):
        netns_peer.tool(t)
    s = suite(args.kind)
    os.makedirs(args.dir, exist_ok=True)
    passed = failed = 0
    if args.kind == "aue" and args.only in (None, "reset"):
        problems = reset_writes(args, args.dir)
        print("%s aue/reset" % ("FAIL" if problems else "ok"))
        for p in problems:
            print("  " + p)
        failed += bool(problems)
        passed += not problems
    for boot in s["boots"]:
        if args.only and boot["name"] != args.only:
            continue
        t0 = time.monotonic()
        try:
            problems = lc.run_boot(args, s, boot, args.dir)
        except (lc.CheckError, netns_peer.PeerError, OSError, subprocess.CalledProcessError) as e:
            problems = [str(e)]
        verdict = "FAIL" if problems else "ok"
        print("%s %s/%s (%.0f s)" % (verdict, args.kind, boot["name"], time.monotonic() - t0))
        for p in problems:
            print("  " + p)
        failed += bool(problems)
        passed += not problems
    print("%d passed, %d failed" % (passed, failed))
    sys.exit(1 if failed or not passed else 0)


if __name__ == "__main__":
    main()
