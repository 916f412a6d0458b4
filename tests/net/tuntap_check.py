#!/usr/bin/env python3
"""Linux's ping answered through the board's tun and tap devices.

The test image boots in the emulator with the caches modelled (--cache
strict) and a Tulip on a tap of a network namespace of its own
(tests/net/netns_peer.py), where Linux holds 192.0.2.1/24.  The board gives
tlp0 192.0.2.2/24 and forwards (net/tests/tun_tap_board_test.cpp):

  tun  tun0 points at 198.51.100.2; tests/user/tun_echo.c reads each packet
       routed into tun0 from the device and writes the echo reply back
  tap  a tap cloned from the cloning node gets 203.0.113.1/24;
       tests/user/tap_host.c is 203.0.113.2 on its cable, answering the
       board's ARP requests and the echoes
  tapbridge  no routing: bridge0 joins tlp0 and a cloned tap, and tap_host
       is 192.0.2.2 on Linux's own network, answering Linux's arping and
       ping

Linux routes the far network through the board (tun, tap) and pings the
far address: five replies; on the wire five replies from it with the TTL 64
less the board's hops, and no bad IP or ICMP checksum or malformed frame.
Bridged, arping first gets three replies from tap_host's link address.

Any missing tool, namespace, tap or line is a failure, never a skip.
"""
import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ktest"))
import netns_peer  # noqa: E402
import link_check  # noqa: E402

LINUX = "192.0.2.1"
BOARD = "192.0.2.2"
MODES = {
    "tun": {"far": "198.51.100.2", "net": "198.51.100.0/24", "word": "tun_peer", "ready": "tun", "end": "tunecho"},
    "tap": {"far": "203.0.113.2", "net": "203.0.113.0/24", "word": "tap_peer", "ready": "tap", "end": "taphost"},
    "tapbridge": {"far": BOARD, "net": None, "word": "tapbr_peer", "ready": "tap", "end": "taphost", "ttl": "64"},
}
TAP_HOST_MAC = "02:00:00:00:97:02"
ARPINGS = 3
COUNT = 5
NIC = "tulip,chip=21143,phy=ukphy"


def run(argv, timeout=60):
    argv = [netns_peer.tool(argv[0])] + argv[1:]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=netns_peer.peer_timeout(argv, timeout))
    return r.returncode, r.stdout + r.stderr


def tshark_problems(pcap, far, ttl):
    """tshark's verdict on the capture: no bad checksum or malformed frame,
    and the replies on the wire from the far address, forwarded once."""
    if not os.path.exists(pcap):
        return ["no capture %s" % pcap]
    tshark = [netns_peer.tool("tshark"), "-n", "-r", pcap] + netns_peer.TSHARK_EPHEMERAL_DATA
    timeout = netns_peer.DECODER_TIMEOUT
    r = subprocess.run(tshark + ["-o", "ip.check_checksum:TRUE", "-Y",
                                 '(ip.checksum.status == "Bad" || icmp.checksum.status == "Bad" || _ws.malformed || '
                                 '_ws.expert.severity == error)'], capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0:
        return ["tshark failed (%d): %s" % (r.returncode, r.stdout + r.stderr)]
    problems = ["tshark flags:\n" + r.stdout] if r.stdout.strip() else []
    r = subprocess.run(tshark + ["-Y", "icmp.type == 0 && ip.src == %s && ip.dst == %s" % (far, LINUX), "-T", "fields",
                                 "-e", "ip.ttl"], capture_output=True, text=True, timeout=timeout)
    ttls = r.stdout.split()
    if r.returncode != 0 or ttls != [ttl] * COUNT:
        problems.append("echo replies from %s on the tap with TTLs %s, wanted %d of %s" % (far, ttls, COUNT, ttl))
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--timeout", type=int, default=240)
    ap.add_argument("--mode", choices=sorted(MODES), required=True)
    args = ap.parse_args()
    mode = MODES[args.mode]
    far = mode["far"]
    os.makedirs(args.dir, exist_ok=True)
    pcap = os.path.join(args.dir, args.mode + ".pcap")
    tap = "tt%s%d" % (args.mode[1], os.getpid() % 100000)
    results = {}

    def peer_part(board):
        if mode["net"]:
            results["route"] = run(["ip", "route", "add", mode["net"], "via", BOARD, "dev", tap])
        else:
            results["arping"] = run(["arping", "-c", str(ARPINGS), "-w", "20", "-I", tap, far])
        results["ping"] = run(["ping", "-n", "-c", str(COUNT), "-i", "0.5", "-W", "5", far])

    problems = []
    with netns_peer.Peer(tap=tap, pcap=pcap, addr="%s/24" % LINUX) as peer:
        argv = [args.emu, "--budget", "40G", "--rtc-time", "1700000000", "--timeout", str(args.timeout),
                "--cache", "strict", "--stats", "--nic", NIC + ",net=tap:" + tap, args.kernel,
                "ktest=tuntap_peer.*", mode["word"]]
        print("$ " + " ".join(argv))
        board = link_check.Board(peer, argv, os.path.join(args.dir, args.mode + ".console"), args.timeout + 30)
        problems += board.pump({mode["ready"]: peer_part})
        peer.stop_capture()
    problems += link_check.judge_boot(board)
    if mode["net"]:
        rc, out = results.get("route", (None, "did not run"))
        if rc != 0:
            problems.append("ip route: status %s:\n%s" % (rc, out))
    else:
        rc, out = results.get("arping", (None, "did not run"))
        m = re.search(r"Received (\d+) response", out)
        macs = set(re.findall(r"\[([0-9a-fA-F:]{17})\]", out))
        if rc != 0 or not m or int(m.group(1)) != ARPINGS or macs != {TAP_HOST_MAC}:
            problems.append("arping %s: status %s, wanted %d replies from %s:\n%s" % (far, rc, ARPINGS, TAP_HOST_MAC,
                                                                                         out))
    rc, out = results.get("ping", (None, "did not run"))
    m = re.search(r"(\d+) received", out)
    if rc != 0 or not m or int(m.group(1)) != COUNT:
        problems.append("ping %s: status %s, wanted %d replies:\n%s" % (far, rc, COUNT, out))
    ends = board.user_lines(mode["end"])
    if not ends or ends[-1][1] != str(COUNT):
        problems.append("the board's program answered %s, wanted %d" % (ends[-1][1:] if ends else "nothing", COUNT))
    problems += tshark_problems(pcap, far, mode.get("ttl", "63"))
    link_check.show_tail(board, problems)
    for p in problems:
        print("FAIL: " + p)
    print("%d passed, %d failed" % (0 if problems else 1, 1 if problems else 0))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
