#!/usr/bin/env python3
"""Checks packets rewritten by the filter's application proxies, apart from
the kernel: every IPv4 header checksum and the IP and UDP lengths must agree
with the bytes.  One packet per line in hex; prints one complaint per bad
packet and nothing when all are right."""
import sys

from scapy.all import IP, UDP, raw  # noqa: E402  (fails the check without scapy)


def main(path):
    bad = []
    for n, line in enumerate(open(path).read().split()):
        b = bytes.fromhex(line)
        ip = IP(b)
        if ip.len != len(b):
            bad.append(f"packet {n}: IP length {ip.len} for {len(b)} bytes")
        want = IP(raw(ip))
        del want.chksum
        if IP(raw(want)).chksum != ip.chksum:
            bad.append(f"packet {n}: IP header checksum {ip.chksum:#06x}")
        if ip.proto == 17 and UDP in ip and ip[UDP].len != len(b) - ip.ihl * 4:
            bad.append(f"packet {n}: UDP length {ip[UDP].len}")
    print("\n".join(bad), end="")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
