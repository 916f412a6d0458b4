#!/usr/bin/env python3
"""The interface requests of earlier releases on the board's Tulip against
Linux in a namespace on its tap: the board sets its address and mask with
the old 32-byte requests in the 4.3 form, Linux pings that address, and the
board reads its old interface data and then its current data.  The two
agree on every counter and on the last change (microseconds from
nanoseconds), and the packet counts are what Linux's `ip -s link` counted
on its side of the wire (its transmissions are the board's receptions).

Any missing tool, namespace or line is a failure, never a skip.
"""
import argparse
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
NET = os.path.join(HERE, "..", "..", "tests", "net")
sys.path.insert(0, NET)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "ktest"))
import netns_peer  # noqa: E402
import link_check  # noqa: E402
from inet_check import BOARD, LINUX, CMD_PORT, NIC, RTC_TIME, end_wait, run, send_commands  # noqa: E402

PINGS = 5
PORT = 7
COUNTERS = ["ipackets", "ierrors", "opackets", "oerrors", "collisions", "ibytes", "obytes", "imcasts", "omcasts",
            "iqdrops", "noproto"]


class Case:
    def __init__(self, tap):
        self.tap = tap
        self.ping = None
        self.link = None

    def cmds(self, board):
        self.ping = run(["ping", "-n", "-c", str(PINGS), "-i", "0.2", "-W", "2", BOARD])
        send_commands(["ostat", "after", "w", "end", str(PORT)])

    def end(self, board):
        # Read while the board waits: nothing crosses the wire until END.
        try:
            self.link = run(["ip", "-s", "-j", "link", "show", self.tap])
        finally:
            end_wait(PORT)

    def problems(self, board):
        out = []
        text = [ln[len(link_check.USER):] if ln.startswith(link_check.USER) else ln for ln in board.lines]
        if not any(t.startswith("inoaddr %s/24 ok" % BOARD) for t in text):
            out.append("the old requests did not set %s/24" % BOARD)
        got = None
        if self.ping is not None:
            import re
            m = re.search(r"(\d+) received", self.ping[1])
            got = int(m.group(1)) if m else None
        if got != PINGS:
            out.append("the address set by the old request answered %s of %d pings: %s"
                       % (got, PINGS, self.ping[1].strip() if self.ping else "no ping"))
        stat = [t.split() for t in text if t.startswith("inostat after ")]
        if len(stat) != 1 or len(stat[0]) != 3 + 13 + 1 + 13:
            return out + ["no single inostat line of 26 values: %s" % stat]
        w = stat[0]
        old = [int(v) for v in w[3:16]]
        cur = [int(v) for v in w[17:30]]
        print("compat_if: old %s" % dict(zip(COUNTERS + ["sec", "usec"], old)))
        if old != cur:
            out.append("old data %s differs from the current data %s" % (old, cur))
        if self.link is None or self.link[0] != 0:
            return out + ["ip -s link failed: %s" % (self.link[1] if self.link else "not run")]
        try:
            stats = json.loads(self.link[1])[0]["stats64"]
        except (ValueError, KeyError, IndexError) as e:
            return out + ["ip -s -j link: %s in %r" % (e, self.link[1][:200])]
        linux_tx, linux_rx = stats["tx"]["packets"], stats["rx"]["packets"]
        print("compat_if: Linux tx %d rx %d packets, tx %d rx %d bytes"
              % (linux_tx, linux_rx, stats["tx"]["bytes"], stats["rx"]["bytes"]))
        if old[0] != linux_tx:
            out.append("the board received %d packets, Linux sent %d" % (old[0], linux_tx))
        if old[2] != linux_rx:
            out.append("the board sent %d packets, Linux received %d" % (old[2], linux_rx))
        if old[0] < PINGS + 1 or old[2] < PINGS:
            out.append("too few packets counted for %d pings: %s" % (PINGS, old))
        return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True, help="the test image (sorvik-test)")
    ap.add_argument("--dir", required=True)
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    tap = "ci%d" % (os.getpid() % 100000)
    case = Case(tap)
    with netns_peer.Peer(tap=tap, addr="%s/24" % LINUX) as peer:
        argv = [a.emu, "--stats", "--timeout", "90", "--rtc-time", str(RTC_TIME), "--cache", "strict",
                "--nic", NIC + ",net=tap:" + tap, a.kernel, "ktest=link_board.*", "link_board",
                "incmd=oa,%s/24,n,%d" % (BOARD, CMD_PORT)]
        board = link_check.Board(peer, argv, os.path.join(a.dir, "compat_if.console"), 120)
        problems = board.pump({"cmds": case.cmds, "end": case.end})
    problems += case.problems(board) + link_check.judge_boot(board)
    for f in problems:
        print("FAIL: " + f)
    if problems:
        link_check.show_tail(board, problems)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
