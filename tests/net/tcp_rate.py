#!/usr/bin/env python3
"""The cost of TCP receive on the board, Linux's TCP sending over the tap.

Two boots of the test image (as tests/net/tcp_check.py boots it: --cache
strict, a Tulip on a tap of a namespace of its own, Linux at 192.0.2.1/24,
the board at 192.0.2.2/24, tests/user/tcp_peer.c's "sink"): Linux sends
1 MiB in one and 9 MiB in the other; the board reads all of it.  The
difference of the emulator's --stats instruction counts over the 8 MiB
between the runs, per payload byte, must be at most 8.5 (8 before the
kernel kept frame pointers for the debugger's stack walk); the rate in
virtual time (8 MiB over the difference of the virtual times) is printed.
Any missing tool, namespace, tap or line is a failure, never a skip.
"""
import argparse
import os
import re
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ktest"))
import netns_peer  # noqa: E402
import link_check  # noqa: E402
from link_check import CheckError  # noqa: E402
from tcp_check import BOARD, CMD_PORT, LINUX, NIC, PREFIX, RTC_TIME, send_commands  # noqa: E402

PORT = 5004
MIB = 1024 * 1024
LIMIT = 8.5  # instructions per payload byte
STATS = re.compile(r"sorvik-emu: (\d+) instructions, ([0-9.]+) s virtual time")
# The test image's free check (sorvik-test only; the kernel as shipped
# leaves it out): its instructions are counted apart and taken off.
CHECK_FN = "_Z20pool_cache_check_putP10pool_cachePKvPKc"
PROFILE = re.compile(r"profile (\S+): calls=\d+ instructions=(\d+)")


def run_boot(args, nbytes, outdir):
    """One boot receiving nbytes: (instructions, those of the free check,
    virtual seconds)."""
    name = "rate%d" % (nbytes // MIB)
    pcap = os.path.join(outdir, name + ".pcap")
    prof = os.path.join(outdir, name + ".profile")
    tap = "tr%d" % (os.getpid() % 100000)
    errors = []
    data = os.urandom(nbytes)

    def cmds(board):
        send_commands(["sink", "sink", str(PORT)])

    def sink(board):
        try:
            with socket.create_connection((BOARD, PORT), timeout=120) as s:
                s.sendall(data)
        except OSError as e:
            errors.append("sending %d bytes: %s" % (nbytes, e))

    with netns_peer.Peer(tap=tap, pcap=pcap, addr="%s/%d" % (LINUX, PREFIX)) as peer:
        argv = [args.emu, "--budget", args.budget, "--rtc-time", str(RTC_TIME), "--timeout", str(args.timeout),
                "--cache", "strict", "--stats", "--nic", NIC + ",net=tap:" + tap,
                "--profile", CHECK_FN, "--profile-file", prof] + args.emu_arg + [
                args.kernel, "ktest=link_board.*", "link_board", "tpcmd=a,%s/%d,n,%d" % (BOARD, PREFIX, CMD_PORT)]
        print("$ " + " ".join(argv))
        board = link_check.Board(peer, argv, os.path.join(outdir, name + ".console"), args.timeout + 30)
        problems = board.pump({"cmds": cmds, "sink": sink})
        peer.stop_capture()
    problems += errors + link_check.judge_boot(board)
    got = board.user_lines("tcprecv", "sink")
    if [w[2:] for w in got] != [[str(nbytes), "0"]]:
        problems.append("the board's sink lines: %s" % got)
    m = None
    for line in board.stderr:
        m = STATS.search(line) or m
    if m is None:
        problems.append("no --stats line from the emulator")
    checked = None
    if os.path.exists(prof):
        with open(prof) as f:
            for line in f:
                p = PROFILE.search(line)
                if p and p.group(1) == CHECK_FN:
                    checked = int(p.group(2))
    if checked is None:
        problems.append("no profile of the free check in %s" % prof)
    if problems:
        sys.stdout.write("\n".join(board.lines[-40:]) + "\n" + "".join(board.stderr[-10:]))
        raise CheckError("%s: %s" % (name, "; ".join(problems)))
    return int(m.group(1)), checked, float(m.group(2))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--budget", default="80G")
    ap.add_argument("--timeout", type=int, default=900)
    ap.add_argument("--emu-arg", action="append", default=[], help="an emulator option for both boots (--profile ...)")
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    t0 = time.monotonic()
    try:
        i1, c1, v1 = run_boot(args, 1 * MIB, args.dir)
        i9, c9, v9 = run_boot(args, 9 * MIB, args.dir)
    except (netns_peer.PeerError, CheckError, OSError) as e:
        print("FAIL rate: %s" % e)
        return 1
    raw = (i9 - i1) / (8 * MIB)
    per_byte = ((i9 - c9) - (i1 - c1)) / (8 * MIB)
    seconds = v9 - v1
    rate = 8 * MIB / seconds / 1e6 if seconds > 0 else float("inf")
    print("receive, Linux to the board: %d - %d instructions over 8 MiB: %.2f per payload byte, %.2f without the "
          "test image's free check (limit %.1f); %.3f s virtual time: %.2f MB/s" %
          (i9, i1, raw, per_byte, LIMIT, seconds, rate))
    ok = per_byte <= LIMIT and seconds > 0
    print("%s rate (%.0f s)" % ("ok" if ok else "FAIL", time.monotonic() - t0))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
