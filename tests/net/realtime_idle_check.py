#!/usr/bin/env python3
"""An idle board held to real time (--realtime) sleeps between its own
timer events and the host's input instead of looking at the host every
millisecond: the test image waits for commands on a tap of a namespace
with Linux silent on the other side, and the emulator's host calls (by
strace attached for the wait) per second stay within a bound a
once-a-millisecond look exceeds several times over.  Then Linux pings the
board: a wake on the tap still reaches the guest, which answers every
echo, and the board ends its commands and resets.

Any missing tool, namespace or line is a failure, never a skip.
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ktest"))
import netns_peer  # noqa: E402
import link_check  # noqa: E402
from inet_check import BOARD, LINUX, CMD_PORT, NIC, RTC_TIME, end_wait, run, send_commands  # noqa: E402

# The guest's clock interrupts come a hundred or so times a second; a look
# at the host every millisecond is a thousand, each a tap ioctl and a read
# and most a sleep of its own.
MAX_CALLS_PER_S = 500   # poll, ioctl, read and sleeps together
LOOKS = ("poll", "ppoll", "ioctl", "read", "clock_nanosleep", "nanosleep")
PINGS = 5
PORT = 7


def host_calls(summary):
    """Calls of the looking and sleeping kinds in an strace -c summary."""
    n = 0
    for line in summary.splitlines():
        w = line.split()
        if len(w) >= 5 and w[-1] in LOOKS and w[3].isdigit():
            n += int(w[3])
    return n


class Idle:
    def __init__(self, seconds):
        self.seconds = seconds
        self.calls = None
        self.ping = None

    def part(self, board):
        try:
            tracer = subprocess.Popen([netns_peer.tool("strace"), "-f", "-c", "-p", str(board.proc.pid)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            t0 = time.monotonic()
            time.sleep(self.seconds)
            tracer.send_signal(signal.SIGINT)
            summary = tracer.communicate(timeout=30)[1]
            self.calls = (host_calls(summary), time.monotonic() - t0, summary)
            self.ping = run(["ping", "-n", "-c", str(PINGS), "-i", "0.2", "-W", "2", BOARD])
        finally:
            end_wait(PORT)

    def problems(self):
        if self.calls is None:
            return ["the idle wait was not measured"]
        n, secs, summary = self.calls
        out = []
        print("realtime_idle: %d host calls in %.1f s of idle wait (%.0f/s)" % (n, secs, n / secs))
        if n / secs > MAX_CALLS_PER_S:
            out.append("%.0f host calls a second while idle (at most %d):\n%s" % (n / secs, MAX_CALLS_PER_S, summary))
        got = re.search(r"(\d+) received", self.ping[1]) if self.ping else None
        if not got or int(got.group(1)) != PINGS:
            out.append("the board answered %s of %d pings: %s" % (got.group(1) if got else "none", PINGS,
                                                                 self.ping[1].strip() if self.ping else ""))
        return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True, help="the test image (sorvik-test)")
    ap.add_argument("--dir", required=True)
    ap.add_argument("--seconds", type=float, default=5.0, help="seconds of idle wait measured")
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    tap = "ri%d" % (os.getpid() % 100000)
    idle = Idle(a.seconds)
    with netns_peer.Peer(tap=tap, addr="%s/24" % LINUX) as peer:
        argv = [a.emu, "--realtime", "--stats", "--timeout", "90", "--rtc-time", str(RTC_TIME),
                "--cache", "strict", "--nic", NIC + ",net=tap:" + tap, a.kernel, "ktest=link_board.*",
                "link_board", "incmd=a,%s/24,n,%d" % (BOARD, CMD_PORT)]
        board = link_check.Board(peer, argv, os.path.join(a.dir, "idle.console"), 120)
        problems = board.pump({"cmds": lambda b: send_commands(["w", "idle", str(PORT)]), "idle": idle.part})
    problems += idle.problems() + link_check.judge_boot(board)
    for f in problems:
        print("FAIL: " + f)
    if problems:
        link_check.show_tail(board, problems)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
