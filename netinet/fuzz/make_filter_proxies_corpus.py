#!/usr/bin/env python3
"""Writes the seed corpus of the filter_proxies fuzzer: FTP control
conversations (login, PORT, EPRT, PASV/227, EPSV/229, lines split across
segments, junk) and a TFTP request, in the fuzzer's input form: byte 0 the
kind, then records of (direction bits, length, payload)."""
import os
import sys

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "filter_proxies")
os.makedirs(out, exist_ok=True)

C, S = 1, 0  # client to server, server to client


def rec(d, text):
    b = text if isinstance(text, bytes) else text.encode()
    chunks = [b[i:i + 255] for i in range(0, len(b), 255)] or [b""]
    return b"".join(bytes([d, len(c)]) + c for c in chunks)


LOGIN = [(S, "220 ready\r\n"), (C, "USER anonymous\r\n"), (S, "331 pass\r\n"), (C, "PASS a@b\r\n"),
         (S, "230 in\r\n")]
seeds = {
    "ftp_port": LOGIN + [(C, "PORT 198,51,100,10,4,1\r\n"), (S, "200 ok\r\n"), (C, "NOOP\r\n")],
    "ftp_pasv": LOGIN + [(C, "PASV\r\n"), (S, "227 Entering Passive Mode (192,0,2,20,20,1)\r\n")],
    "ftp_epsv": LOGIN + [(C, "EPSV\r\n"), (S, "229 Entering Extended Passive Mode (|||5121|)\r\n")],
    "ftp_eprt": LOGIN + [(C, "EPRT |1|198.51.100.10|6001|\r\n")],
    "ftp_split": LOGIN + [(C, "PO"), (C, "RT 198,51,100,10,4,1\r\n"), (S, "230-a\r\n b\r\n230 c\r\n")],
    "ftp_junk": [(S, "220 x\r\n"), (C, "\x01\x02\x03\r\n")],
    "ftp_long": LOGIN + [(C, "NOOP " + "z" * 300), (C, "\r\nPORT 198,51,100,10,4,1\r\n")],
}
for name, steps in seeds.items():
    data = bytes([0]) + b"".join(rec(d, t) for d, t in steps)
    open(os.path.join(out, name), "wb").write(data)
tftp = b"\x00\x01" + b"n" * 100 + b"\x00octet\x00"
open(os.path.join(out, "tftp_rrq"), "wb").write(bytes([1]) + rec(C, tftp))

# -- the other proxies' exchanges, written from their protocols' documents
# (kinds 2-9 of the fuzzer's table).
import struct  # noqa: E402


def xdr_str(s):
    b = s.encode()
    return struct.pack(">I", len(b)) + b + bytes(-len(b) % 4)


def dns_query(qid, name):
    q = struct.pack(">HHHHHH", qid, 0x100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\x00\x00\x01\x00\x01"


def pptp(ctype, length, call=0, peer=0):
    return struct.pack(">HHIHHHH", length, 1, 0x1A2B3C4D, ctype, 0, call, peer) + bytes(length - 16)


getport = struct.pack(">IIIIII", 7, 0, 2, 100000, 2, 3) + bytes(16) + struct.pack(">IIII", 100003, 3, 17, 0)
port_reply = struct.pack(">III", 7, 1, 0) + bytes(8) + struct.pack(">II", 0, 2049)
getaddr = (struct.pack(">IIIIII", 8, 0, 2, 100000, 3, 3) + bytes(16) + struct.pack(">II", 100003, 3)
           + xdr_str("udp") + xdr_str("192.0.2.20.0.111") + bytes(4))
addr_reply = struct.pack(">III", 8, 1, 0) + bytes(8) + struct.pack(">I", 0) + xdr_str("192.0.2.20.8.1")
pna = b"PNA\x00\x0a" + struct.pack(">HHHHHHH", 1, 2, 6970, 7, 2, 6971, 0)
pna_reply = b"PNA" + bytes(8) + struct.pack(">HH", 7, 7000) + bytes(4)
ike = bytes(range(1, 9)) + bytes(8) + bytes([1, 0x10, 2, 0]) + bytes(4) + struct.pack(">I", 28)
ike_resp = bytes(range(1, 9)) + bytes(range(0x40, 0x48)) + bytes([1, 0x10, 2, 0]) + bytes(4) + struct.pack(">I", 28)
more = {
    "dns_query": (2, [(C, dns_query(0x4242, "www.example.com")), (S, dns_query(0x4242, "www.example.com"))]),
    "dns_pointer": (2, [(C, struct.pack(">HHHHHH", 1, 0x100, 1, 0, 0, 0) + b"\x03www\xc0\x0c\x00\x01\x00\x01")]),
    "rpcb_getport": (3, [(C, getport), (S, port_reply)]),
    "rpcb_getaddr": (3, [(C, getaddr), (S, addr_reply)]),
    "pptp_call": (4, [(C, pptp(7, 168, 0x5678)), (S, pptp(8, 32, 0x1234, 0x5678))]),
    "pptp_long": (4, [(C, pptp(5, 600)[:255]), (C, pptp(5, 600)[255:510]), (C, pptp(5, 600)[510:] + pptp(7, 168))]),
    "irc_dcc": (5, [(C, ":a PRIVMSG b :\x01DCC SEND f 3325256714 5000\x01\r\n")]),
    "rcmd_port": (6, [(C, b"1023\x00"), (C, b"1023\x00")]),
    "raudio_start": (7, [(C, pna), (S, pna_reply[:10]), (S, pna_reply[10:])]),
    "netbios_dgm": (8, [(C, bytes([0x11, 2, 0x12, 0x34, 198, 51, 100, 10, 0, 138, 0, 0, 0, 0]))]),
    "ipsec_ike": (9, [(C, ike), (S, ike_resp)]),
}
for name, (kind, steps) in more.items():
    data = bytes([kind]) + b"".join(rec(d, t) for d, t in steps)
    open(os.path.join(out, name), "wb").write(data)
