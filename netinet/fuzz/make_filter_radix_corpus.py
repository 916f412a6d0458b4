#!/usr/bin/env python3
"""Seed programs for the radix tree fuzzer (filter_radix_fuzz.cpp)."""
import os
import random
import socket
import struct
import sys

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "filter_radix")
os.makedirs(out, exist_ok=True)


def add4(addr, bits):
    return bytes([0, bits]) + socket.inet_aton(addr)


def add6(addr, bits):
    return bytes([1, bits]) + socket.inet_pton(socket.AF_INET6, addr)


def match4(addr):
    return bytes([3, 0]) + socket.inet_aton(addr) + bytes(12)


def match6(addr):
    return bytes([3, 1]) + socket.inet_pton(socket.AF_INET6, addr)


seeds = {
    "nested": add4("198.51.100.0", 24) + add4("198.51.100.64", 26) + add4("10.0.0.0", 8) + add4("10.0.0.0", 16)
    + match4("198.51.100.70") + match4("10.0.3.4") + bytes([2, 1]) + match4("10.0.3.4"),
    "mixed": add6("2001:db8::", 32) + add4("32.1.13.0", 24) + add6("2001:db8:1::", 48) + add4("0.0.0.0", 0)
    + add6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128) + match6("2001:db8:1::5") + bytes([4, 0x55]),
    "failures": bytes([5]) + add4("203.0.113.0", 24) + add4("203.0.113.0", 24) + bytes([5]) + add6("::", 0)
    + match4("203.0.113.9"),
}
rng = random.Random(7)
prog = b""
for _ in range(60):
    if rng.random() < 0.5:
        prog += add4("10.%d.%d.0" % (rng.randrange(4), rng.randrange(4)), rng.choice([8, 16, 22, 24, 30, 32]))
    else:
        prog += add6("2001:db8:%x::" % rng.randrange(8), rng.choice([32, 48, 64, 127]))
    if rng.random() < 0.3:
        prog += bytes([2, rng.randrange(256)])
prog += bytes([4, 0xa5]) + match4("10.1.1.1")
seeds["random"] = prog
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
