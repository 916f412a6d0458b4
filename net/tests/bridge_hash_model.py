#!/usr/bin/env python3
"""Bucket of each Ethernet address in the bridge's address table, written
from the published 96-bit mix of Jenkins's 1996 hash: key, then addresses
as 12 hex digits; one bucket per line."""
import sys

M = 0xFFFFFFFF


def mix(a, b, c):
    a = (a - b - c) & M; a ^= c >> 13
    b = (b - c - a) & M; b ^= (a << 8) & M
    c = (c - a - b) & M; c ^= b >> 13
    a = (a - b - c) & M; a ^= c >> 12
    b = (b - c - a) & M; b ^= (a << 16) & M
    c = (c - a - b) & M; c ^= b >> 5
    a = (a - b - c) & M; a ^= c >> 3
    b = (b - c - a) & M; b ^= (a << 10) & M
    c = (c - a - b) & M; c ^= b >> 15
    return c


def bucket(key, addr):
    a = b = 0x9E3779B9
    b = (b + (addr[5] << 8) + addr[4]) & M
    a = (a + (addr[3] << 24) + (addr[2] << 16) + (addr[1] << 8) + addr[0]) & M
    return mix(a, b, key) & 1023


def main():
    key = int(sys.argv[1], 0)
    for h in sys.argv[2:]:
        print(bucket(key, bytes.fromhex(h)))


if __name__ == "__main__":
    main()
