#!/usr/bin/env python3
"""gif and stf between two boards: two emulators on one Unix socket
(net=socket:PATH), in virtual time with the caches modelled, each running
tests/user/inet_peer.c from its boot words (no Linux anywhere).  Board B
(192.0.2.1) waits for datagrams inside the tunnel; board A (192.0.2.2)
sends them, after its pings where the case has them.

  gif   gif0 from 192.0.2.2 to 192.0.2.1, 10.47.0.2 <-> 10.47.0.1 inside:
        A's three 1200-byte pings answered by B, and two datagrams that B
        reads from 10.47.0.2
  stf   stf0 on both, 2002:c000:202::1 (A) and 2002:c000:201::1 (B): two
        datagrams of the pattern over IPv6 in IPv4, read whole by B from
        A's 6to4 address (A waits after each: its first is held until B's
        link address is known, and the board resets when its commands end)

Both boards' tests must pass and strict caches stay on.
"""
import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ktest"))
import run_ktest  # noqa: E402
import strict_caches  # noqa: E402

NIC = "tulip,chip=21143,phy=ukphy"
A, B = "192.0.2.2", "192.0.2.1"

# Per case: (B's commands, A's commands, what B must print, what A must
# print).  Boot words hold at most 255 characters, so the lists are short.
CASES = {
    "gif": (
        ["a", B + "/24", "tif", "gif0", "tun", "gif0", B, A, "p2p", "gif0", "10.47.0.1", "10.47.0.2",
         "r", "gr", "5001", "2"],
        ["a", A + "/24", "tif", "gif0", "tun", "gif0", A, B, "p2p", "gif0", "10.47.0.2", "10.47.0.1",
         "sleep", "2000", "ping", "gp", "10.47.0.1", "1200", "3",
         "s", "10.47.0.1", "5001", "one", "s", "10.47.0.1", "5001", "two"],
        ["inrecv gr 3 10.47.0.2 ", "inrecv gr 3 10.47.0.2 "],
        ["intun gif0 0 0", "inp2p gif0 0 0", "inping gp 1 ", "inping gp 2 ", "inping gp 3 "]),
    "stf": (
        ["a", B + "/24", "tif", "stf0", "i", "stf0", "a6", "2002:c000:201::1/16", "r6", "sr", "5002", "2"],
        ["a", A + "/24", "tif", "stf0", "i", "stf0", "a6", "2002:c000:202::1/16", "sleep", "2000",
         "s6", "2002:c000:201::1", "5002", "#1000", "sleep", "500", "s6", "2002:c000:201::1", "5002", "#1200",
         "sleep", "500"],
        ["in6recv sr 1000 2002:c000:202::1 ", "in6recv sr 1200 2002:c000:202::1 "],
        ["in6addr 2002:c000:202::1/16 0 0", "in6send 2002:c000:201::1 5002 1000 0",
         "in6send 2002:c000:201::1 5002 1200 0"]),
}


def user_lines(text):
    mark = "# user: "
    return [line.split(mark, 1)[1].strip() for line in text.splitlines() if mark in line]


def expect(name, lines, wanted, problems):
    """Each wanted text starts one line of its own, in order."""
    at = 0
    for w in wanted:
        found = next((i for i in range(at, len(lines)) if (lines[i] + " ").startswith(w)), None)
        if found is None:
            problems.append("%s: no line %r after line %d of %s" % (name, w, at, lines))
            return
        at = found + 1


def run(args):
    b_words, a_words, b_wants, a_wants = CASES[args.case]
    outdir = args.dir
    os.makedirs(outdir, exist_ok=True)
    path = os.path.join(outdir, "wire.sock")
    for leftover in (path, path + ".lock"):
        if os.path.exists(leftover):
            os.unlink(leftover)
    boards, problems = [], []
    for name, mac, words in (("b", "00:00:5e:00:53:02", b_words), ("a", "00:00:5e:00:53:01", a_words)):
        emu_args = ["--budget", "40G", "--rtc-time", "1700000000", "--timeout", str(args.timeout), "--cache",
                    "strict", "--stats", "--nic", "%s,mac=%s,net=socket:%s" % (NIC, mac, path)]
        boot = ["ktest=link_board.*", "link_board", "incmd=" + ",".join(words)]
        if len(" ".join(boot)) > 255:
            raise SystemExit("board %s: boot words longer than the board takes" % name)
        argv = [args.emu] + emu_args + [args.kernel] + boot
        print("$ " + " ".join(argv))
        console = os.path.join(outdir, name + ".console")
        out = open(console, "w")
        boards.append((name, console, emu_args, subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT), out))
        # The first listens on the path; the second connects to it.
        end = time.time() + 30
        while not os.path.exists(path) and time.time() < end:
            time.sleep(0.1)
    for name, console, emu_args, p, out in boards:
        try:
            p.wait(timeout=args.timeout + 60)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            problems.append("board %s did not finish" % name)
        out.close()
    for name, console, emu_args, p, out in boards:
        text = open(console, errors="replace").read()
        found, _, _, _ = run_ktest.judge(text, text, p.returncode, False)
        problems += ["board %s: %s" % (name, x) for x in found]
        problems += ["board %s: %s" % (name, x) for x in strict_caches.problems(emu_args, text)]
        lines = user_lines(text)
        expect("board " + name, lines, b_wants if name == "b" else a_wants, problems)
        if name == "a" and args.case == "gif":
            bad = [l for l in lines if l.startswith("inping gp") and not l.endswith(" ok")]
            if bad:
                problems.append("board a: pings not answered through gif0: %s" % bad)
        if name == "b" and args.case == "stf":
            bad = [l for l in lines if l.startswith("in6recv sr") and not l.endswith(" pattern")]
            if bad:
                problems.append("board b: datagrams not the whole pattern: %s" % bad)
        print("\n".join("%s: %s" % (name, l) for l in lines))
        if problems:
            print("\n".join(text.splitlines()[-30:]))
    return problems


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--case", required=True, choices=sorted(CASES))
    p.add_argument("--emu", required=True)
    p.add_argument("--kernel", required=True)
    p.add_argument("--dir", required=True)
    p.add_argument("--timeout", type=int, default=300)
    args = p.parse_args()
    try:
        problems = run(args)
    except (OSError, subprocess.SubprocessError) as e:
        problems = [str(e)]
    for x in problems:
        print("FAIL: " + x)
    if not problems:
        print("tunnel_pair %s: passed" % args.case)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
