#!/usr/bin/python3
"""Writes the seed corpus of the neighbour-discovery fuzzer
(netinet6/fuzz/nd6_fuzz.cpp): one file per case, a control byte (bits 0-1
source, 2-3 destination, 4 hop limit 254, 5 an unresolved entry holding a
packet, 6 a tentative address, 7 detection delayed) and then the ICMPv6
message, built with scapy.  The fuzzer's interface is 2001:db8::1 at
02:00:00:00:00:01; 2001:db8::99 is proxied.

    make_nd6_corpus.py DIR
"""
import logging
import os
import sys

logging.getLogger("scapy.runtime").setLevel(logging.ERROR)

from scapy.layers.inet6 import (ICMPv6ND_NA, ICMPv6ND_NS, ICMPv6ND_RA, ICMPv6ND_Redirect, ICMPv6ND_RS,
                                ICMPv6NDOptDstLLAddr, ICMPv6NDOptMTU, ICMPv6NDOptPrefixInfo,
                                ICMPv6NDOptRedirectedHdr, ICMPv6NDOptSrcLLAddr, IPv6)

ME, PEER, PROXIED = "2001:db8::1", "2001:db8::2", "2001:db8::99"
PEERMAC = "02:00:00:00:00:22"
# control byte parts
SRC_PEER, SRC_LL, SRC_ANY, SRC_ME = 0, 1, 2, 3
DST_SOL, DST_ME, DST_ALL, DST_OTHER = 0, 4, 8, 12
HLIM254, HELD, TENTATIVE, DELAYED = 0x10, 0x20, 0x40, 0x80

SLL = ICMPv6NDOptSrcLLAddr(lladdr=PEERMAC)
TLL = ICMPv6NDOptDstLLAddr(lladdr=PEERMAC)
PI = ICMPv6NDOptPrefixInfo(prefix="2001:db8:1::", prefixlen=64)

CASES = {
    "ns_resolution": (SRC_PEER | DST_SOL, ICMPv6ND_NS(tgt=ME) / SLL),
    "ns_unicast": (SRC_PEER | DST_ME, ICMPv6ND_NS(tgt=ME)),
    "ns_dad_probe": (SRC_ANY | DST_SOL, ICMPv6ND_NS(tgt=ME)),
    "ns_dad_probe_tentative": (SRC_ANY | DST_SOL | TENTATIVE, ICMPv6ND_NS(tgt=ME)),
    "ns_dad_probe_before_ours": (SRC_ANY | DST_SOL | TENTATIVE | DELAYED, ICMPv6ND_NS(tgt=ME)),
    "ns_dad_with_option": (SRC_ANY | DST_SOL, ICMPv6ND_NS(tgt=ME) / SLL),
    "ns_proxy": (SRC_PEER | DST_SOL, ICMPv6ND_NS(tgt=PROXIED) / SLL),
    "ns_looped": (SRC_ME | DST_SOL, ICMPv6ND_NS(tgt=ME)),
    "ns_hlim": (SRC_PEER | DST_SOL | HLIM254, ICMPv6ND_NS(tgt=ME) / SLL),
    "ns_multicast_target": (SRC_PEER | DST_SOL, ICMPv6ND_NS(tgt="ff02::1")),
    "ns_len0_option": (SRC_PEER | DST_SOL, bytes(ICMPv6ND_NS(tgt=ME)) + bytes([1, 0, 0, 0, 0, 0, 0, 0])),
    "ns_mid_option": (SRC_PEER | DST_SOL, bytes(ICMPv6ND_NS(tgt=ME)) + bytes([1, 2, 0, 0, 0, 0, 0, 0])),
    "na_solicited": (SRC_PEER | DST_ME | HELD, ICMPv6ND_NA(tgt=PEER, R=0, S=1, O=1) / TLL),
    "na_unsolicited": (SRC_PEER | DST_ALL | HELD, ICMPv6ND_NA(tgt=PEER, R=1, S=0, O=0) / TLL),
    "na_no_option": (SRC_PEER | DST_ME | HELD, ICMPv6ND_NA(tgt=PEER, R=0, S=1, O=0)),
    "na_for_tentative": (SRC_PEER | DST_ALL | TENTATIVE, ICMPv6ND_NA(tgt=ME, R=0, S=0, O=1) / TLL),
    "na_solicited_multicast": (SRC_PEER | DST_ALL, ICMPv6ND_NA(tgt=PEER, S=1) / TLL),
    "na_ll_source": (SRC_LL | DST_ME | HELD, ICMPv6ND_NA(tgt=PEER, S=1, O=1) / TLL),
    "rs": (SRC_LL | DST_ALL, ICMPv6ND_RS() / SLL),
    "ra": (SRC_LL | DST_ALL, ICMPv6ND_RA(routerlifetime=1800) / SLL / ICMPv6NDOptMTU(mtu=1400) / PI),
    "ra_many_options": (SRC_LL | DST_ALL, bytes(ICMPv6ND_RA() / SLL) + bytes(PI) * 12),
    "redirect": (SRC_LL | DST_ME, ICMPv6ND_Redirect(tgt="fe80::2", dst="2001:db8:2::1") / TLL /
                 ICMPv6NDOptRedirectedHdr(pkt=bytes(IPv6(src=ME, dst="2001:db8:2::1")))),
}


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, (ctl, msg) in CASES.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([ctl]) + bytes(msg))


if __name__ == "__main__":
    main()
