#!/usr/bin/env python3
"""Seed inputs of the synchronisation-write fuzzer (filter_sync_fuzz.cpp):
a control byte, then records as a peer's daemon writes them (24-byte
header in network order, then the body)."""
import os
import struct
import sys

MAGIC = 0x0FF51DE5


def header(v, p, cmd, table, num, rev, length, magic=MAGIC):
    return struct.pack(">IBBBBI", magic, v, p, cmd, table, num) + struct.pack("<I", rev) + struct.pack(">II", length, 0)


def nat_body(direction=1, age=1234):
    b = bytearray(440)
    struct.pack_into(">I", b, 100, age)
    struct.pack_into(">I", b, 128, 0x1)
    struct.pack_into(">I", b, 372, direction)
    b[388:391] = b"ne0"
    return bytes(b)


def state_body(fill=0xFF):
    b = bytearray([fill]) * 624
    struct.pack_into(">I", b, 268, 0x102)
    b[512:515] = b"grp"
    return bytes(b)


def update(num, table, p=6):
    return header(4, p, 1, table, num, 0, 60) + bytes(60)


SEEDS = {
    "nat_new_then_update": b"\x00" + header(4, 6, 0, 0, 7, 1, 440) + nat_body() + update(7, 0),
    "state_new_then_update": b"\x00" + header(4, 6, 0, 1, 9, 0, 624) + state_body() + update(9, 1),
    "both_refused": b"\x03" + header(6, 17, 0, 0, 1, 0, 440) + nat_body(0) + header(6, 17, 0, 1, 2, 0, 624) + state_body(0),
    "no_memory_at_second": b"\x0c" + header(4, 6, 0, 1, 9, 0, 624) + state_body() + header(4, 6, 0, 0, 7, 1, 440) + nat_body(),
    "unknown_numbers": b"\x00" + update(99, 0) + update(98, 1),
    "bad_direction": b"\x00" + header(4, 6, 0, 0, 3, 0, 440) + nat_body(77),
    "wrong_length": b"\x00" + header(4, 6, 0, 0, 3, 0, 624) + state_body(),
    "short_body": b"\x00" + header(4, 6, 0, 1, 3, 0, 624) + state_body()[:100],
    "bad_magic": b"\x00" + header(4, 6, 0, 0, 3, 0, 440, magic=0x0FF51DE4) + nat_body(),
}


def main(out):
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "filter_sync"))
