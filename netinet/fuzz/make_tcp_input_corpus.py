#!/usr/bin/env python3
"""Writes the seed corpus of the tcp_input fuzzer (corpus/tcp_input).

Input layout (netinet/fuzz/tcp_input_fuzz.cpp): byte 0 chooses the
connection's state and switches; then segments, each after a 2-byte length
and a control byte (bits 0-1 port: 0 listener, 1 connection, 2 vestige).
The TCP bytes carry placeholder ports (the target writes them) and a zero
checksum (the target computes it unless told not to).
"""
import os
import struct
import sys

IRS, ISS = 5000, 1000
FIN, SYN, RST, PSH, ACK, URG = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20


def tcp(seq, ack, flags, win=16384, urp=0, opts=b"", data=b""):
    while len(opts) % 4:
        opts += b"\0"
    off = (20 + len(opts)) // 4
    return struct.pack("!HHIIBBHHH", 0, 0, seq, ack, off << 4, flags, win, 0, urp) + opts + data


def ts(val, ecr, nops=2):
    return b"\x01" * nops + struct.pack("!BBII", 8, 10, val, ecr)


def sack(*blocks):
    return b"\x01\x01" + struct.pack("!BB", 5, 2 + 8 * len(blocks)) + b"".join(
        struct.pack("!II", a, b) for a, b in blocks)


def seg(ctl, body):
    return struct.pack("!HB", len(body), ctl) + body


STATE = {"syn_sent": 0, "syn_received": 1, "established": 2, "close_wait": 3, "fin_wait_1": 4,
         "closing": 5, "last_ack": 6, "fin_wait_2": 7, "time_wait": 8}
SACK_ON, TS_ON, SYNGET, AUTOSIZE = 0x10, 0x20, 0x40, 0x80

seeds = {
    "listener_syn": bytes([STATE["established"]]) + seg(0, tcp(7000, 0, SYN, opts=b"\x02\x04\x05\xb4")),
    "listener_ack_completes": bytes([STATE["syn_received"] | SYNGET]) + seg(0, tcp(IRS + 1, ISS + 1, ACK, data=b"hi")),
    "listener_rst": bytes([STATE["established"]]) + seg(0, tcp(7000, 0, RST)),
    "established_data_ts": bytes([STATE["established"] | TS_ON | AUTOSIZE]) +
        seg(1, tcp(IRS + 1, ISS + 1, ACK | PSH, opts=ts(0x10001, 5), data=b"x" * 100)) +
        seg(1, tcp(IRS + 101, ISS + 101, ACK, opts=ts(0x10002, 6), data=b"y" * 100)),
    "established_dupacks_sack": bytes([STATE["established"] | SACK_ON]) +
        b"".join(seg(1, tcp(IRS + 1, ISS + 1, ACK, opts=sack((ISS + 101, ISS + 201)))) for _ in range(4)),
    "established_urgent": bytes([STATE["established"]]) +
        seg(1, tcp(IRS + 1, ISS + 1, ACK | URG, urp=3, data=b"abcdef")) +
        seg(1, tcp(IRS + 7, ISS + 1, ACK | URG, urp=60, data=b"ghij")),
    "established_rst_challenge": bytes([STATE["established"]]) +
        seg(1, tcp(IRS + 50, 0, RST)) + seg(1, tcp(IRS + 1, ISS + 1, SYN | ACK)) + seg(1, tcp(IRS + 1, 0, RST)),
    "established_trims": bytes([STATE["established"]]) +
        seg(1, tcp(IRS - 9, ISS + 1, ACK, data=b"o" * 10 + b"n" * 10)) +
        seg(1, tcp(IRS + 11 + 16000, ISS + 1, ACK, data=b"e" * 1000)),
    "syn_sent_synack": bytes([STATE["syn_sent"]]) + seg(1, tcp(IRS, ISS + 1, SYN | ACK, opts=b"\x02\x04\x05\xb4\x01\x03\x03\x02")),
    "fin_wait_1_fin": bytes([STATE["fin_wait_1"]]) + seg(1, tcp(IRS + 1, ISS + 1 + 200, ACK | FIN)),
    "time_wait_new_syn": bytes([STATE["time_wait"]]) + seg(1, tcp(IRS + 100000, 0, SYN)),
    "last_ack_ack": bytes([STATE["last_ack"]]) + seg(1, tcp(IRS + 2, ISS + 1 + 201, ACK)),
    "vestige": bytes([STATE["established"]]) + seg(2, tcp(IRS, ISS + 1, ACK, data=b"o")) +
        seg(2, tcp(IRS + 1, 0, RST)) + seg(2, tcp(IRS + 1, ISS + 1, ACK, data=b"new")),
    "bad_offset": bytes([STATE["established"]]) + seg(1, tcp(IRS + 1, ISS + 1, ACK)[:12] + b"\xf0" + tcp(0, 0, 0)[13:]),
}

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "tcp_input")
if len(sys.argv) > 1:
    out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
