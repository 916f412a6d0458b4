#!/usr/bin/env python3
"""IPv6 addresses on the emulator's Tulip as its cable is pulled and put back.

Boots the test image with one Tulip whose sent frames go to a capture and
whose cable the emulator pulls and puts back three times (--toggles,
virtual milliseconds since power-on), runs the suite in6link_board
(netinet6/tests/in6link_board_test.cpp), which judges the addresses' flags
from inside, and then judges the wire from the capture, decoded by tshark.
The link-local address (modified EUI-64 of the card's address), 2001:db8::2
and 2001:db8::8000:0:0:3 (added while the cable is first out):

- each probe a neighbour solicitation from ::, hop limit 255, to the
  target's solicited-node group and its 33:33 address, no options; probes
  of one detection the retransmit time (1 s) apart;
- before the first pull exactly one probe for each of the first two and
  nothing about the third; after the first return exactly one for each,
  within the driver's tick and the detection delay of the return;
- during the short second return, when detection runs three probes long
  and the cable goes again, at most three each and nothing sent from any;
  after the last return exactly three each;
- no address a source sooner than the retransmit time after its last
  probe of the same stretch, and both of the first two sources after each
  full return (the suite sends to a neighbour from each);
- nothing on the wire while the cable is out, and the frames the card had
  no link for are those the suite counted while the kernel knew the cable
  was out (the membership report of the address added then), plus at
  most a probe per address between the pull during detection and the
  driver's noticing it;
- every ICMPv6 checksum good, nothing malformed.
"""
import argparse
import ipaddress
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "ktest"))
import run_ktest  # noqa: E402
import strict_caches  # noqa: E402

MAC = "00:00:5e:00:53:01"
GLOBAL = "2001:db8::2"
LATE = "2001:db8::8000:0:0:3"  # added while the cable is out
RETRANS = 1.0
# The driver polls its PHY once a second; detection waits under a second
# more before its probe.
REATTACH = 2.5
DOWN_SENT = re.compile(r"^in6link: (\d+) frames while the cable was out$", re.M)
# Frames the kernel may send between a pull and the driver's noticing it:
# only in the pull during detection, a probe for each address.
LOST_IN_FLIGHT = ["link-local", GLOBAL, LATE]
STATS = re.compile(r"^sorvik-emu: nic 0 \(tulip, [^)]*\): sent (\d+) frames .*dropped (\d+) sent", re.M)
FIELDS = ["frame.time_epoch", "eth.dst", "ipv6.src", "ipv6.dst", "ipv6.hlim", "icmpv6.type",
          "icmpv6.nd.ns.target_address", "icmpv6.checksum.status", "icmpv6.opt.type", "_ws.malformed"]


def eui64_link_local(mac: str) -> str:
    b = bytes(int(x, 16) for x in mac.split(":"))
    iid = bytes([b[0] ^ 0x02]) + b[1:3] + b"\xff\xfe" + b[3:6]
    return str(ipaddress.IPv6Address(b"\xfe\x80" + bytes(6) + iid))


def solicited(addr: str):
    """The solicited-node group of addr and its Ethernet address."""
    low = ipaddress.IPv6Address(addr).packed[13:]
    group = ipaddress.IPv6Address(bytes.fromhex("ff02" + "0000" * 4 + "0001ff") + low)
    return str(group), "33:33:ff:" + ":".join("%02x" % x for x in low)


def frames(pcap: str):
    r = subprocess.run(["tshark", "-r", pcap, "-T", "fields", "-E", "separator=|", "-E", "occurrence=a"]
                       + sum((["-e", f] for f in FIELDS), []), capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("tshark: " + r.stderr.strip())
    out = []
    for line in r.stdout.splitlines():
        v = dict(zip(FIELDS, line.split("|")))
        v["t"] = float(v["frame.time_epoch"])
        out.append(v)
    return out


def is_probe(f) -> bool:
    return f["icmpv6.type"] == "135" and f["ipv6.src"] == "::"


def periods(toggles, ll):
    """The stretches with the cable in: (name, start, end, probes expected
    per address (a range), addresses that must be sources, whether any may
    be), from the suite's timeline."""
    t = [x / 1000.0 for x in toggles]
    inf = float("inf")
    return [
        ("before the first pull", -inf, t[0], {ll: (1, 1), GLOBAL: (1, 1), LATE: (0, 0)}, [ll, GLOBAL], True),
        ("after the first return", t[1], t[2], {ll: (1, 1), GLOBAL: (1, 1), LATE: (1, 1)}, [ll, GLOBAL], True),
        # Pulled again while three-probe detection runs: none finishes.
        ("during the short return", t[3], t[4], {ll: (0, 3), GLOBAL: (0, 3), LATE: (0, 3)}, [], False),
        ("after the last return", t[5], inf, {ll: (3, 3), GLOBAL: (3, 3), LATE: (3, 3)}, [ll, GLOBAL], True),
    ]


def judge_wire(fs, toggles, ll):
    problems = []
    for f in fs:
        if f["_ws.malformed"]:
            problems.append("malformed frame at %.6f" % f["t"])
        if f["icmpv6.type"] and f["icmpv6.checksum.status"] != "1":
            problems.append("bad ICMPv6 checksum at %.6f" % f["t"])
    t = [x / 1000.0 for x in toggles]
    for pull, back in zip(t[0::2], t[1::2]):
        out = [f for f in fs if pull <= f["t"] <= back]
        if out:
            problems.append("%d frames while the cable was out (%.3f-%.3f), the first at %.6f"
                            % (len(out), pull, back, len(out) and out[0]["t"]))
    for name, start, end, expected, must_use, may_use in periods(toggles, ll):
        period = [f for f in fs if start < f["t"] < end]
        for addr, (low, high) in expected.items():
            probes = [f for f in period if is_probe(f) and f["icmpv6.nd.ns.target_address"] == addr]
            used = [f for f in period if f["ipv6.src"] == addr]
            if not low <= len(probes) <= high:
                problems.append("%s: %d probes for %s, not %s" % (name, len(probes), addr,
                                                                   low if low == high else "%d-%d" % (low, high)))
            group, mac = solicited(addr)
            for p in probes:
                if (p["ipv6.dst"], p["eth.dst"], p["ipv6.hlim"], p["icmpv6.opt.type"]) != (group, mac, "255", ""):
                    problems.append("%s: the probe for %s at %.6f goes to %s (%s) with hop limit %s and options [%s]"
                                    % (name, addr, p["t"], p["ipv6.dst"], p["eth.dst"], p["ipv6.hlim"],
                                       p["icmpv6.opt.type"]))
            for a, b in zip(probes, probes[1:]):
                if abs(b["t"] - a["t"] - RETRANS) > 0.02:
                    problems.append("%s: probes for %s at %.6f and %.6f, not the retransmit time apart"
                                    % (name, addr, a["t"], b["t"]))
            if probes and start > 0 and not probes[0]["t"] <= start + REATTACH:
                problems.append("%s: the first probe for %s at %.6f is not within %.1f s of the return at %.3f"
                                % (name, addr, probes[0]["t"], REATTACH, start))
            if used and not may_use:
                problems.append("%s: %s is a source at %.6f, though its detection never ended"
                                % (name, addr, used[0]["t"]))
            elif used and probes and used[0]["t"] < probes[-1]["t"] + RETRANS:
                problems.append("%s: %s is a source at %.6f, before its detection ended (last probe at %.6f)"
                                % (name, addr, used[0]["t"], probes[-1]["t"]))
            if addr in must_use and not used:
                problems.append("%s: nothing is sent from %s" % (name, addr))
    return problems


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--toggles", default="30000:36000:44000:47000:48500:55000",
                    help="virtual ms at which the cable is pulled, put back, pulled ... (six times, the suite's timeline)")
    ap.add_argument("--cache", default="coherent", choices=["coherent", "strict"])
    ap.add_argument("--timeout", type=float, default=100)
    args = ap.parse_args()
    toggles = [int(x) for x in args.toggles.split(":")]
    if len(toggles) != 6 or toggles != sorted(toggles):
        ap.error("--toggles needs six increasing times")

    with tempfile.TemporaryDirectory(prefix="in6link.") as tmp:
        pcap = os.path.join(tmp, "wire.pcap")
        nic = "tulip,chip=21143,phy=ukphy,mac=%s,net=pcap:%s,link-toggle=%s" % (MAC, pcap, args.toggles)
        emu_options = ["--cache", args.cache, "--nic", nic]
        cmd = [args.emu, "--budget", "6G", "--rtc-time", "1700000000", "--timeout", str(args.timeout), "--stats",
               *emu_options, args.kernel, "ktest=in6link_board.*"]
        console, diagnostics, status = run_ktest.run_once(cmd, args.timeout)
        problems, passed, failed, _ = run_ktest.judge(console, diagnostics, status, False)
        problems += strict_caches.problems(emu_options, diagnostics)
        m = STATS.search(diagnostics)
        if m is None:
            problems.append("no figures for the card in the emulator's --stats")
        else:
            counted = [int(x) for x in DOWN_SENT.findall(console.replace("\r", ""))]
            lost = int(m.group(2))
            if len(counted) != 2:
                problems.append("the suite did not say what the kernel sent while the cable was out")
            elif not sum(counted) <= lost <= sum(counted) + len(LOST_IN_FLIGHT):
                problems.append("the card had no link for %d frames; the kernel sent %d while it knew the cable "
                                "was out" % (lost, sum(counted)))
        if os.path.exists(pcap):
            problems += judge_wire(frames(pcap), toggles, eui64_link_local(MAC))
        else:
            problems.append("no capture written")
        run_ktest.report(cmd, console, diagnostics, problems, False)
        if problems and os.path.exists(pcap):
            subprocess.run(["tshark", "-r", pcap], check=False)
    print("%d passed, %d failed" % (passed, failed + (1 if problems and failed == 0 else 0)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
