#!/usr/bin/env python3
"""The board's bridge between two Linux namespaces.

The test image boots in the emulator with three Tulips on taps of a
network namespace of its own (tests/net/netns_peer.py); the board bridges
tlp0, tlp1 and tlp2 without the spanning tree (net/tests/bridge_board_test.cpp,
tests/user/l2_fixture.c "wire").  The first tap holds 192.0.2.1/24, the
second is moved to a namespace of its own holding 192.0.2.2/24, the third
has no address and is only listened on.  Then:

  - 192.0.2.1 pings 192.0.2.2 across the board's bridge;
  - on the third tap tcpdump sees the ARP request (a broadcast, flooded)
    but none of the echo requests and replies: both hosts were learned
    from the ARP exchange, so the unicast frames go out of their own
    member only;
  - the board's address table, listed at the end, has the first tap's
    address behind tlp0 and the second's behind tlp1.

    bridge_check.py --emu EMU --kernel sorvik-test --dir DIR

Needs root (network namespaces), iproute2, ping, tcpdump and tshark; fails
when any is missing.
"""
import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ktest"))
import netns_peer  # noqa: E402
import link_check  # noqa: E402

TAPS = ("brck0", "brck1", "brck2")
TAP_MACS = ("00:00:5e:00:53:f1", "00:00:5e:00:53:f2", "00:00:5e:00:53:f3")
BOARD_MACS = ("00:00:5e:00:53:11", "00:00:5e:00:53:12", "00:00:5e:00:53:13")
NEAR, FAR = "192.0.2.1", "192.0.2.2"
SECS = 40


class CheckError(Exception):
    pass


def fail(msg):
    print("bridge_check: FAIL: " + msg)
    sys.exit(1)


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


def must(argv):
    r = run(argv)
    if r.returncode != 0:
        raise CheckError("%s: %s" % (" ".join(argv), (r.stderr or r.stdout).strip()))
    return r.stdout


def third_tap_counts(pcap):
    """ARP and ICMP (IPv4) frames tcpdump saw on the third tap; the board's
    own IPv6 multicasts are flooded there too and not counted."""
    out = subprocess.run(["tshark", "-r", pcap, "-T", "fields", "-e", "frame.protocols"], check=True,
                         capture_output=True, text=True).stdout
    arp = sum(1 for l in out.splitlines() if l.startswith("eth:ethertype:arp"))
    icmp = sum(1 for l in out.splitlines() if ":ip:icmp" in l)
    return arp, icmp


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--budget", default="400G")
    a = ap.parse_args()
    if os.geteuid() != 0:
        fail("needs root for network namespaces")
    try:
        ip = netns_peer.tool("ip")
        for t in ("tcpdump", "tshark", "ping"):
            netns_peer.tool(t)
    except netns_peer.PeerError as e:
        fail(str(e))
    os.makedirs(a.dir, exist_ok=True)
    third_pcap = os.path.join(a.dir, "third.pcap")
    argv = [a.emu, "--budget", a.budget, "--rtc-time", "1700000000", "--timeout", str(SECS + 120),
            "--realtime", "--cache", "strict", "--stats"]
    for tap, mac in zip(TAPS, BOARD_MACS):
        argv += ["--nic", "tulip,chip=21143,phy=ukphy,mac=%s,net=tap:%s" % (mac, tap)]
    argv += [a.kernel, "ktest=bridge_wire.*", "bridge_wire", "brsecs=%d" % SECS]
    far = None
    problems = []
    board = None
    counts = {}
    with netns_peer.Peer(tap=TAPS[0], mtu=1500) as peer:
        far = "sorvik-br-%d" % os.getpid()
        try:
            must([ip, "link", "set", "dev", TAPS[0], "address", TAP_MACS[0]])
            must([ip, "addr", "add", NEAR + "/24", "dev", TAPS[0]])
            for tap, mac in zip(TAPS[1:], TAP_MACS[1:]):
                must([ip, "tuntap", "add", "dev", tap, "mode", "tap"])
                must([ip, "link", "set", "dev", tap, "address", mac, "up"])
            must([ip, "netns", "add", far])
            print("$ " + " ".join(argv))
            board = link_check.Board(peer, argv, os.path.join(a.dir, "board.console"), SECS + 180)

            def case(b):
                # The taps are the emulator's now: the second moves to its
                # namespace with its address.
                must([ip, "link", "set", "dev", TAPS[1], "netns", far])
                must([ip, "netns", "exec", far, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"])
                must([ip, "netns", "exec", far, "ip", "link", "set", "lo", "up"])
                must([ip, "netns", "exec", far, "ip", "addr", "add", FAR + "/24", "dev", TAPS[1]])
                must([ip, "netns", "exec", far, "ip", "link", "set", TAPS[1], "up"])
                dump = subprocess.Popen(["tcpdump", "-i", TAPS[2], "-U", "-n", "-w", third_pcap],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    time.sleep(2)
                    r = run(["ping", "-c", "5", "-i", "0.5", "-W", "3", FAR])
                    if r.returncode != 0:
                        raise CheckError("the ping of %s across the board failed:\n%s" % (FAR, r.stdout + r.stderr))
                    print("ping: %s" % [l for l in r.stdout.splitlines() if "packets transmitted" in l][0])
                    time.sleep(1)
                finally:
                    dump.terminate()
                    dump.wait(10)
                counts["third"] = third_tap_counts(third_pcap)

            try:
                problems += board.pump({"bridge": case})
            except link_check.CheckError as e:
                problems.append(str(e))
        except CheckError as e:
            problems.append(str(e))
        finally:
            if far:
                run([ip, "netns", "del", far])
            for tap in TAPS[1:]:
                run([ip, "link", "del", "dev", tap])
    if board is None:
        fail("; ".join(problems) or "the board did not start")
    if not problems:
        problems += link_check.judge_boot(board)
        if "third" not in counts:
            problems.append("the case did not run")
        else:
            arp, icmp = counts["third"]
            print("third tap: %d ARP, %d ICMP frames" % (arp, icmp))
            if arp < 1:
                problems.append("the ARP broadcast was not flooded to the third member")
            if icmp != 0:
                problems.append("%d echo frames between learned hosts reached the third member" % icmp)
        text = [l[len(link_check.USER):] if l.startswith(link_check.USER) else l for l in board.lines]
        entries = {tuple(l.split()[2:4]) for l in text if l.startswith("l2_fixture: entry ")}
        for port, mac in (("tlp0", TAP_MACS[0]), ("tlp1", TAP_MACS[1])):
            if (port, mac) not in entries:
                problems.append("no address entry for %s behind %s (entries %s)" % (mac, port, sorted(entries)))
        if not any("l2_fixture: done" in l for l in text):
            problems.append("the board's bridge did not report to the end")
    if problems:
        sys.stdout.write("\n".join(board.lines[-40:]) + "\n" + "".join(board.stderr[-20:]))
        fail("; ".join(problems))
    print("bridge_check: ok")


if __name__ == "__main__":
    main()
