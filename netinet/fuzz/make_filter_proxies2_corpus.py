#!/usr/bin/env python3
"""Seeds for the proxies fuzzer (filter_proxies2_fuzz.cpp): per proxy a
well-formed exchange written from its protocol's document, as byte 0 (proxy
and direction), three segment lengths, the direction bits and the payload."""
import os
import struct
import sys


def seed(kind, inbound, cuts, back, payload):
    return bytes([kind | (8 if inbound else 0)] + list(cuts) + [back]) + payload


def xdr_str(s):
    b = s.encode()
    return struct.pack(">I", len(b)) + b + bytes(-len(b) % 4)


def main(out):
    os.makedirs(out, exist_ok=True)
    dcc = b":alice PRIVMSG bob :\x01DCC SEND f 167772161 5000\x01\r\n"
    pna = b"PNA\x00\x0a" + struct.pack(">HHH", 1, 2, 6970) + struct.pack(">HHH", 7, 2, 6971) + b"\x00\x00"
    reply = bytearray(b"PNA" + bytes(16))
    reply[11:15] = struct.pack(">HH", 7, 7000)
    pptp_req = struct.pack(">HHIHH", 168, 1, 0x1A2B3C4D, 7, 0) + bytes(156)
    pptp_rep = struct.pack(">HHIHHHH", 32, 1, 0x1A2B3C4D, 8, 0, 0x1234, 0x5678) + bytes(16)
    ike = bytes(range(1, 9)) + bytes(8) + bytes([1, 0x10, 2, 0]) + bytes(4) + struct.pack(">I", 28)
    dns = struct.pack(">HHHHHH", 0x4242, 0x100, 1, 0, 0, 0) + b"\x03www\x07example\x03com\x00\x00\x01\x00\x01"
    call = struct.pack(">IIIIII", 7, 0, 2, 100000, 2, 3) + bytes(16) + struct.pack(">IIII", 100003, 3, 17, 0)
    rep = struct.pack(">III", 7, 1, 0) + bytes(8) + struct.pack(">II", 0, 2049)
    getaddr = (struct.pack(">IIIIII", 8, 0, 2, 100000, 3, 3) + bytes(16) + struct.pack(">II", 100003, 3)
               + xdr_str("udp") + xdr_str("10.1.1.5.0.111") + bytes(4))
    seeds = {
        "rcmd": seed(0, False, (5, 0, 0), 0, b"1023\x00"),
        "netbios": seed(1, False, (14, 0, 0), 0, bytes([0x11, 2, 0x12, 0x34, 10, 1, 1, 1, 0, 138, 0, 0, 0, 0])),
        "irc": seed(2, False, (len(dcc), 0, 0), 0, dcc),
        "irc_split": seed(2, False, (20, len(dcc) - 20, 0), 0, dcc),
        "raudio": seed(3, False, (len(pna), 10, 9), 6, pna + bytes(reply)),
        "pptp": seed(4, False, (len(pptp_req), len(pptp_rep), 0), 2, pptp_req + pptp_rep),
        "pptp_split": seed(4, False, (5, len(pptp_req) - 5, len(pptp_rep)), 4, pptp_req + pptp_rep),
        "ipsec": seed(5, False, (len(ike), len(ike), 0), 2, ike + ike),
        "dns": seed(6, False, (len(dns), len(dns), 0), 2, dns + dns),
        "rpcb": seed(7, True, (len(call), len(rep), 0), 2, call + rep),
        "rpcb_getaddr": seed(7, True, (len(getaddr), 0, 0), 0, getaddr),
    }
    for name, b in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(b)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
