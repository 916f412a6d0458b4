#!/usr/bin/python3
"""Writes the seed corpus of the ARP fuzzer (netinet/fuzz/arp_fuzz.cpp):
one file per case, a control byte (bit 0 broadcast, bit 1 multicast, bit 2
reverse ARP) and then the packet after the Ethernet header, built with
scapy.  The fuzzer's interface is 192.0.2.1 at 02:00:00:00:00:01; a
published entry stands for 192.0.2.9.

    make_arp_corpus.py DIR
"""
import os
import sys

from scapy.layers.l2 import ARP

ME, MYMAC = "192.0.2.1", "02:00:00:00:00:01"
PEER, PEERMAC = "192.0.2.2", "02:00:00:00:00:22"
BCAST = "ff:ff:ff:ff:ff:ff"


def arp(**kw):
    return bytes(ARP(**kw))


CASES = {
    "request_for_us": (1, arp(op=1, hwsrc=PEERMAC, psrc=PEER, pdst=ME)),
    "reply_to_us": (0, arp(op=2, hwsrc=PEERMAC, psrc=PEER, hwdst=MYMAC, pdst=ME)),
    "probe": (1, arp(op=1, hwsrc=PEERMAC, psrc="0.0.0.0", pdst=ME)),
    "gratuitous": (1, arp(op=1, hwsrc=PEERMAC, psrc=PEER, pdst=PEER)),
    "duplicate_of_ours": (1, arp(op=1, hwsrc=PEERMAC, psrc=ME, pdst=ME)),
    "from_our_mac": (1, arp(op=1, hwsrc=MYMAC, psrc=PEER, pdst=ME)),
    "from_broadcast_mac": (1, arp(op=1, hwsrc=BCAST, psrc=PEER, pdst=ME)),
    "for_published": (1, arp(op=1, hwsrc=PEERMAC, psrc=PEER, pdst="192.0.2.9")),
    "for_someone_else": (1, arp(op=1, hwsrc=PEERMAC, psrc=PEER, pdst="192.0.2.3")),
    "target_zero": (1, arp(op=1, hwsrc=PEERMAC, psrc=PEER, pdst="0.0.0.0")),
    "truncated": (0, arp(op=2, hwsrc=PEERMAC, psrc=PEER, hwdst=MYMAC, pdst=ME)[:20]),
    "hwlen_8": (0, arp(op=1, hwlen=8, hwsrc=PEERMAC, psrc=PEER, pdst=ME) + bytes(4)),
    "plen_16": (0, arp(op=1, plen=16, hwsrc=PEERMAC, psrc=PEER, pdst=ME) + bytes(24)),
    "not_ipv4": (0, arp(op=1, ptype=0x86DD, hwsrc=PEERMAC, psrc=PEER, pdst=ME)),
    "ieee1394_type": (0, arp(op=1, hwtype=24, hwsrc=PEERMAC, psrc=PEER, pdst=ME)),
    "padded_request": (1, arp(op=1, hwsrc=PEERMAC, psrc=PEER, pdst=ME) + bytes(18)),
    "rarp_reply": (4, arp(op=4, hwsrc="02:00:00:00:00:99", psrc="192.0.2.100", hwdst=MYMAC, pdst=ME)),
    "rarp_request": (4, arp(op=3, hwsrc=PEERMAC, hwdst=PEERMAC, psrc="0.0.0.0", pdst="0.0.0.0")),
    "rarp_carrying_arp": (4, arp(op=1, hwsrc=PEERMAC, psrc=PEER, pdst=ME)),
}


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, (ctl, pkt) in CASES.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([ctl]) + pkt)


if __name__ == "__main__":
    main()
