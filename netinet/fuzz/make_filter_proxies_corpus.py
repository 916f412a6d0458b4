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
