#!/usr/bin/env python3
"""Seeds of the filter_state fuzzer: 12-byte steps (see filter_state_fuzz.cpp)."""
import os
import sys

ADD, CHECK, EXPIRE, FLUSH, RESIZE, ADDWILD = 0, 2, 4, 5, 6, 7


def step(op, proto=0, addrs=0, sport=0, dport=0, flags=0, s5=0, s6=0, s7=0, s8=0, s9=0, s10=0, dirn=0):
    # shaping bytes 1-10, byte 11: direction, broadcast, rule choice
    return bytes([op, proto, addrs, sport, dport, flags, s5, s6, s7, s8, s9, s10 | 0, ][:11] + [dirn])


def main(out):
    os.makedirs(out, exist_ok=True)
    seeds = {
        # a TCP handshake out and its replies, then expiry and a flush
        "tcp": step(ADD, 0, 0x8, 1, 1, 0x02, 1, 0, 0, 0, 0x10, 0, 1)
        + step(CHECK, 0, 0x2, 1, 1, 0x12, 2, 0, 1, 0, 0x10, 0, 0)
        + step(CHECK, 0, 0x8, 1, 1, 0x10, 1, 1, 2, 1, 0x10, 0, 1)
        + step(EXPIRE, 30) + step(FLUSH, 1),
        # UDP to the broadcast address and the answer, a resize between
        "udp": step(ADD, 1, 0xc, 2, 1, 0, 0, 0, 0, 0, 4, 0, 6)
        + step(RESIZE, 7) + step(CHECK, 1, 0x3, 1, 2, 0, 0, 0, 0, 0, 4, 0, 1),
        # an echo and its reply, IPv6 echo, a clone template
        "icmp": step(ADD, 2, 0x8, 0, 0, 8, 0, 1, 5, 0, 0, 0, 1)
        + step(CHECK, 2, 0x2, 0, 0, 0, 0, 1, 5, 0, 0, 0, 0)
        + step(ADD, 0x82, 0x2, 0, 0, 128, 0, 2, 6, 0, 0, 0, 1)
        + step(ADDWILD, 1, 0x8, 1, 0, 0, 0, 0, 0, 0, 0, 0x12, 1)
        + step(CHECK, 1, 0x2, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "filter_state"))
