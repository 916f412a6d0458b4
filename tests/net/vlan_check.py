#!/usr/bin/env python3
"""VLAN interfaces on the board against Linux, whose kernel here has no
802.1Q: the board's card on the emulator's socket: backend,
tests/net/l2relay.py switching its tagged frames to one Linux tap per
identifier in a network namespace of its own (tests/net/netns_peer.py):
VID 5 to a tap holding 192.0.2.1/24, VID 4095 to one holding
198.51.100.1/24.  The board (tests/user/vlan_fixture.c, boot option
"vlcmd" of tests/net/link_board_test.cpp) checks the requests' refusals,
then makes vlan0 (tag 5, 192.0.2.2) and vlan1 (tag 4095, 198.51.100.2) on
its card and joins 239.1.2.5 on vlan0; Linux sends to that group on VID 5
(it reaches the board only through the card's filter, so the join must
have gone on to the parent) and pings both VLANs.  Boots, one per kind of parent:

  tulip    a Tulip: tags inserted in software, short frames padded
  dp83820  a DP83820 (the test image's gsip): tags inserted and removed by
           the chip from its descriptors' extended status

Judged: Linux's pings answered; tshark's reading of the relay's capture of
the board's wire: vlan.id 5 and 4095 carry ARP and ICMP both ways, the
board tags with no other identifier, and the board's short tagged frames
(ARP) are padded: to 64 bytes on the Tulip (60 and the tag, no check
sequence), to 60 by the DP83820, which inserts the tag before padding;
the board's lines and its test verdict.

Any missing tool, namespace, tap or line is a failure, never a skip.
"""
import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ktest"))
import l2relay  # noqa: E402
import link_check  # noqa: E402
import netns_peer  # noqa: E402
from link_check import CheckError  # noqa: E402

NETS = {5: ("192.0.2.1", "192.0.2.2"), 4095: ("198.51.100.1", "198.51.100.2")}
PREFIX = 24
END_PORT = 4998
GROUP, GROUP_PORT = "239.1.2.5", 4997
PINGS = 3
# name: (--nic, interface, shortest tagged frame of the board's).  Software
# tags pad to 64 bytes, so that a switch taking the tag off still has a
# whole frame; the chip pads what it tags to the 60 of any frame.
BOOTS = {
    "tulip": ("tulip,chip=21143,phy=ukphy", None, 64),
    "dp83820": ("dp83820,phy=dp83861", "sip0", 60),
}


def run(argv, timeout=60):
    argv = [netns_peer.tool(argv[0])] + argv[1:]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=netns_peer.peer_timeout(argv, timeout))
    return r.returncode, r.stdout + r.stderr


def pings(results):
    """Linux's part once the board's VLANs are up: pings to each, then the
    datagram that lets the board finish."""
    def handler(board):
        for vid, (_, addr) in sorted(NETS.items()):
            rc, out = run(["ping", "-c", str(PINGS), "-i", "0.5", "-W", "10", addr], timeout=120)
            results[vid] = (rc, out)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(b"END", (NETS[5][1], END_PORT))
    return handler


def group_datagrams(board):
    """Linux's datagrams to the group the board joined on vlan0, from
    Linux's address on VID 5's tap, until the board has read one."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(NETS[5][0]))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        for _ in range(20):
            s.sendto(b"vlan-group", (GROUP, GROUP_PORT))
            if board.user_lines("vlrecv", "grp"):
                return
            time.sleep(0.5)


def wire(pcap, board_mac):
    """(vid, frame length, from the board, protocols) of each frame of the
    capture, as tshark reads it; untagged frames have vid None."""
    rc, out = run(["tshark", "-r", pcap, "-T", "fields", "-E", "separator=|", "-e", "vlan.id", "-e", "frame.len",
                   "-e", "eth.src", "-e", "frame.protocols"], timeout=120)
    if rc != 0:
        raise CheckError("tshark: %s" % out.strip()[-500:])
    rows = []
    for line in out.splitlines():
        f = line.split("|")
        if len(f) < 4:
            continue
        vid = int(f[0].split(",")[0]) if f[0] else None
        rows.append((vid, int(f[1]), f[2] == board_mac, f[3]))
    return rows


def judge_wire(rows, shortest):
    problems = []
    if not rows:
        return ["the relay's capture is empty"]
    for vid in NETS:
        for proto in ("arp", "icmp"):
            for mine in (True, False):
                if not any(r[0] == vid and r[2] == mine and (":%s" % proto) in r[3] for r in rows):
                    problems.append("no %s frame %s the board on vlan.id %d" % (
                        proto.upper(), "from" if mine else "to", vid))
    short = sorted({r[1] for r in rows if r[2] and r[0] is not None and r[1] < shortest})
    if short:
        problems.append("tagged frames of the board's shorter than %d bytes: %s" % (shortest, short))
    if not any(r[2] and r[0] is not None and r[1] == shortest for r in rows):
        problems.append("no tagged frame of the board's is %d bytes: short frames were not padded to it" % shortest)
    others = sorted({r[0] for r in rows if r[2] and r[0] is not None and r[0] not in NETS})
    if others:
        problems.append("the board tagged frames with %s" % others)
    return problems


def run_boot(args, name, outdir):
    nic, ifname, shortest = BOOTS[name]
    nic = args.nic or nic
    ifname = args.ifname or ifname
    wire_pcap = os.path.join(outdir, name + ".wire.pcap")
    path = os.path.join(outdir, name + ".sock")
    tag = os.getpid() % 100000
    taps = {5: "vf%d" % tag, 4095: "vg%d" % tag}
    results = {}
    # The Peer's tap is VID 5's, with tcpdump on it; VID 4095's tap is the
    # relay's own, made by opening it.
    with netns_peer.Peer(tap=taps[5], pcap=os.path.join(outdir, name + ".vid5.pcap"),
                         addr="%s/%d" % (NETS[5][0], PREFIX)) as peer:
        ends = {5: l2relay.TapEnd.open(taps[5]), 4095: l2relay.TapEnd.open(taps[4095])}
        ip = netns_peer.tool("ip")
        subprocess.run([ip, "addr", "add", "%s/%d" % (NETS[4095][0], PREFIX), "dev", taps[4095]], check=True)
        subprocess.run([ip, "link", "set", "dev", taps[4095], "up"], check=True)
        relay = l2relay.L2Relay([l2relay.SocketEnd.listen(path)], ends, capture=wire_pcap).start()
        try:
            vlcmd = "edge,v,vlan0,5,%s/%d,v,vlan1,4095,%s/%d,r,grp,%s,%s,%d,w,pings,%d" % (
                NETS[5][1], PREFIX, NETS[4095][1], PREFIX, GROUP, NETS[5][1], GROUP_PORT, END_PORT)
            argv = [args.emu, "--budget", args.budget, "--timeout", str(args.timeout), "--cache", "strict",
                    "--stats", "--nic", nic + ",net=socket:" + path, args.kernel, "ktest=link_board.*",
                    "link_board", "vlcmd=" + vlcmd] + (["lfif=" + ifname] if ifname else [])
            print("$ " + " ".join(argv))
            board = link_check.Board(peer, argv, os.path.join(outdir, name + ".console"), args.timeout + 30)
            problems = board.pump({"pings": pings(results), "grp": group_datagrams})
        finally:
            relay.stop()
        peer.stop_capture()
    if relay.error:
        problems.append("the relay: %s" % relay.error)
    print("relay: %r" % relay.counts)
    problems += link_check.judge_boot(board)
    for vid in NETS:
        rc, out = results.get(vid, (None, "not run"))
        if rc != 0 or " 0% packet loss" not in out:
            problems.append("Linux's ping of %s on VID %d: %s" % (NETS[vid][1], vid, out.strip()[-300:]))
    for vlan, vid in (("vlan0", 5), ("vlan1", 4095)):
        if not board.user_lines("vlconf", vlan):
            problems.append("no vlconf line for %s" % vlan)
    if not any(w[2:] == ["10", "vlan-group"] for w in board.user_lines("vlrecv", "grp")):
        problems.append("the group's datagram did not reach vlan0: %r" % board.user_lines("vlrecv"))
    edges = {w[1]: w[2] for w in board.user_lines("vledge")}
    want = {"tag4096": "22", "noparent": "2", "tag4095": "0", "again": "16", "fullname": "2"}
    if edges != want:
        problems.append("the board's refusals %r, want %r" % (edges, want))
    if not any(w[:2] == ["lfdone", "0"] for w in board.user_lines("lfdone")):
        problems.append("the board program did not end with lfdone 0")
    try:
        problems += judge_wire(wire(wire_pcap, ":".join("%02x" % b for b in netns_peer.BOARD_MAC)), shortest)
    except CheckError as e:
        problems.append(str(e))
    link_check.show_tail(board, problems)
    return problems


def main():
    return link_check.boots_main(__doc__, link_check.named_boots(list(BOOTS), run_boot), timeout=300)


if __name__ == "__main__":
    sys.exit(main())
