#!/usr/bin/env python3
"""IPv6 addresses on the emulator's Tulip as its cable is pulled and put back.

Boots the test image with one Tulip whose sent frames go to a capture and
whose cable the emulator pulls at --pull and puts back at --back (virtual
milliseconds since power-on), runs the suite in6link_board
(netinet6/tests/in6link_board_test.cpp), which judges the addresses' flags
from inside, and then judges the wire from the capture, decoded by tshark:

- before the pull, exactly one duplicate-address probe for each of the
  link-local address (modified EUI-64 of the card's address) and
  2001:db8::2: a neighbour solicitation from ::, hop limit 255, to the
  target's solicited-node group and its 33:33 address, no options;
- nothing on the wire while the cable is out, and the emulator dropped for
  want of a link exactly the frames the suite says the kernel sent while
  it knew the cable was out (the membership report of an address added
  then; none from the card's other addresses, no probe);
- after the return, exactly one such probe for each again and for
  2001:db8::8000:0:0:3, added while the cable was out (none before), within
  the driver's tick and the detection delay of the return;
- no frame from either address sooner than a second (the retransmit
  timer) after its probe of the same period, and after the return frames
  from both (the suite sends to a neighbour from each);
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


def judge_wire(fs, pull: float, back: float, ours, late):
    problems = []
    for f in fs:
        if f["_ws.malformed"]:
            problems.append("malformed frame at %.6f" % f["t"])
        if f["icmpv6.type"] and f["icmpv6.checksum.status"] != "1":
            problems.append("bad ICMPv6 checksum at %.6f" % f["t"])
    periods = {"before the pull": [f for f in fs if f["t"] < pull],
               "after the return": [f for f in fs if f["t"] > back]}
    out = [f for f in fs if pull <= f["t"] <= back]
    if out:
        problems.append("%d frames while the cable was out, the first at %.6f" % (len(out), out[0]["t"]))
    early = [f for f in periods["before the pull"] if f["ipv6.src"] == late or
             f["icmpv6.nd.ns.target_address"] == late]
    if early:
        problems.append("%s is on the wire at %.6f, before it was added" % (late, early[0]["t"]))
    for name, period in periods.items():
        for addr in ours + ([late] if name == "after the return" else []):
            probes = [f for f in period if is_probe(f) and f["icmpv6.nd.ns.target_address"] == addr]
            if len(probes) != 1:
                problems.append("%s: %d probes for %s, not 1" % (name, len(probes), addr))
                continue
            p = probes[0]
            group, mac = solicited(addr)
            if (p["ipv6.dst"], p["eth.dst"], p["ipv6.hlim"], p["icmpv6.opt.type"]) != (group, mac, "255", ""):
                problems.append("%s: the probe for %s at %.6f goes to %s (%s) with hop limit %s and options [%s]"
                                % (name, addr, p["t"], p["ipv6.dst"], p["eth.dst"], p["ipv6.hlim"],
                                   p["icmpv6.opt.type"]))
            if name == "after the return" and not back < p["t"] <= back + REATTACH:
                problems.append("the probe for %s at %.6f is not within %.1f s of the return at %.3f"
                                % (addr, p["t"], REATTACH, back))
            used = [f for f in period if f["ipv6.src"] == addr]
            early = [f for f in used if f["t"] < p["t"] + RETRANS]
            if early:
                problems.append("%s: %s is a source at %.6f, before its detection ended (probe at %.6f)"
                                % (name, addr, early[0]["t"], p["t"]))
            if name == "after the return" and not used and addr in ours:
                problems.append("after the return nothing is sent from %s" % addr)
    return problems


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--pull", type=int, default=30000, help="virtual ms at which the cable is pulled")
    ap.add_argument("--back", type=int, default=36000, help="virtual ms at which it is put back")
    ap.add_argument("--cache", default="coherent", choices=["coherent", "strict"])
    ap.add_argument("--timeout", type=float, default=100)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="in6link.") as tmp:
        pcap = os.path.join(tmp, "wire.pcap")
        nic = "tulip,chip=21143,phy=ukphy,mac=%s,net=pcap:%s,link-toggle=%d:%d" % (MAC, pcap, args.pull, args.back)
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
            d = DOWN_SENT.search(console.replace("\r", ""))
            if d is None:
                problems.append("the suite did not say what the kernel sent while the cable was out")
            elif int(m.group(2)) != int(d.group(1)):
                problems.append("the card had no link for %s frames; the kernel sent %s while the cable was out"
                                % (m.group(2), d.group(1)))
        if os.path.exists(pcap):
            problems += judge_wire(frames(pcap), args.pull / 1000.0, args.back / 1000.0,
                                   [eui64_link_local(MAC), GLOBAL], LATE)
        else:
            problems.append("no capture written")
        run_ktest.report(cmd, console, diagnostics, problems, False)
        if problems and os.path.exists(pcap):
            subprocess.run(["tshark", "-r", pcap], check=False)
    print("%d passed, %d failed" % (passed, failed + (1 if problems and failed == 0 else 0)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
