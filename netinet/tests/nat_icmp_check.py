#!/usr/bin/env python3
"""Recomputes, with scapy, every checksum of the ICMP errors in a file
(one packet a line, hex): the outer IP header, the ICMP message, and the
quoted IP header and quoted TCP/UDP/ICMP checksum as far as the quote
holds them.  Exit status 1 names each wrong one."""
import sys

from scapy.all import IP, IPerror, checksum


def check(pkt):
    bad = []
    ip = IP(pkt)
    hl = ip.ihl * 4
    if checksum(pkt[:hl]) != 0:
        bad.append("outer IP")
    icmp = pkt[hl:]
    if checksum(icmp) != 0:
        bad.append("ICMP")
    q = icmp[8:]
    qhl = (q[0] & 0xF) * 4
    if checksum(q[:qhl]) != 0:
        bad.append("quoted IP")
    qip = IPerror(q)
    l4 = q[qhl:]
    qlen = qip.len - qhl  # the transport length the quoted header states
    pseudo = bytes(q[12:20]) + bytes([0, qip.proto]) + qlen.to_bytes(2, "big")
    if qip.proto == 17 and len(l4) >= qlen and l4[6:8] != b"\0\0":
        if checksum(pseudo + bytes(l4[:qlen])) != 0:
            bad.append("quoted UDP")
    if qip.proto == 6 and len(l4) >= qlen:
        if checksum(pseudo + bytes(l4[:qlen])) != 0:
            bad.append("quoted TCP")
    if qip.proto == 1 and len(l4) >= qlen:
        if checksum(bytes(l4[:qlen])) != 0:
            bad.append("quoted ICMP")
    return bad


def main():
    failed = 0
    lines = [l.strip() for l in open(sys.argv[1]) if l.strip()]
    if not lines:
        print("nat_icmp_check: no packets", file=sys.stderr)
        return 1
    for n, line in enumerate(lines):
        bad = check(bytes.fromhex(line))
        if bad:
            failed += 1
            print("packet %d: wrong %s" % (n, ", ".join(bad)), file=sys.stderr)
    print("nat_icmp_check: %d packets, %d wrong" % (len(lines), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
