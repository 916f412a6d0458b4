#!/usr/bin/env python3
"""Reads a serial-line capture in the record format that the emulator's
`--com UNIT,record=FILE` writes: a type byte per record; 1 (bytes the board
sent) and 2 (bytes it received): a 16-bit big-endian length, then the
bytes; 6: one byte, tenths of a second passed; 7: four big-endian bytes,
the seconds at the start.  Other types are an error, and so is a record
cut short.

As a module: `read(data)` gives (tenths since the start, "sent" or
"received", bytes) for each data record, `streams(data)` each direction's
bytes joined, `frames(stream, flag)` the frames between flag bytes (0x7e
for PPP's HDLC framing, 0xc0 for SLIP), and `slip_unescape(frame)` a SLIP
frame's bytes.  As a command: prints each record, or with --frames FLAG
each non-empty frame of both directions in hex.
"""
import argparse
import sys

SENT, RECEIVED, TIME_STEP, START_TIME = 1, 2, 6, 7
NAMES = {SENT: "sent", RECEIVED: "received"}


class RecordError(ValueError):
    pass


def read(data, with_start=False):
    """The data records as (tenths, direction, bytes); with_start also
    returns the start time (seconds, None without a start record)."""
    out, at, tenths, start = [], 0, 0, None
    while at < len(data):
        kind = data[at]
        at += 1
        if kind in NAMES:
            if at + 2 > len(data):
                raise RecordError(f"offset {at - 1}: a record's length cut short")
            n = data[at] << 8 | data[at + 1]
            at += 2
            if at + n > len(data):
                raise RecordError(f"offset {at - 3}: {n} bytes announced, {len(data) - at} there")
            out.append((tenths, NAMES[kind], bytes(data[at:at + n])))
            at += n
        elif kind == TIME_STEP:
            if at + 1 > len(data):
                raise RecordError(f"offset {at - 1}: a time step cut short")
            tenths += data[at]
            at += 1
        elif kind == START_TIME:
            if at + 4 > len(data):
                raise RecordError(f"offset {at - 1}: the start time cut short")
            start = int.from_bytes(data[at:at + 4], "big")
            at += 4
        else:
            raise RecordError(f"offset {at - 1}: unknown record type {kind}")
    return (out, start) if with_start else out


def streams(data):
    """Each direction's bytes, in order: {"sent": b"...", "received": b"..."}."""
    s = {"sent": bytearray(), "received": bytearray()}
    for _, direction, b in read(data):
        s[direction] += b
    return {k: bytes(v) for k, v in s.items()}


def frames(stream, flag):
    """The non-empty runs between flag bytes; a run not yet closed by a flag
    at the end is left out."""
    parts = bytes(stream).split(bytes([flag]))
    return [p for p in parts[:-1] if p]


def slip_unescape(frame):
    """RFC 1055: 0xdb 0xdc is 0xc0, 0xdb 0xdd is 0xdb; an escape before
    any other byte stands for that byte."""
    out, esc = bytearray(), False
    for c in frame:
        if esc:
            out.append({0xdc: 0xc0, 0xdd: 0xdb}.get(c, c))
            esc = False
        elif c == 0xdb:
            esc = True
        else:
            out.append(c)
    return bytes(out)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("file")
    ap.add_argument("--frames", type=lambda v: int(v, 0), metavar="FLAG",
                    help="print the frames between FLAG bytes (0x7e PPP, 0xc0 SLIP)")
    a = ap.parse_args(argv)
    with open(a.file, "rb") as f:
        data = f.read()
    try:
        records, start = read(data, with_start=True)
    except RecordError as e:
        print(f"ppp_record: {a.file}: {e}", file=sys.stderr)
        return 1
    if a.frames is None:
        print(f"start {start}")
        for tenths, direction, b in records:
            print(f"{tenths / 10:.1f} {direction} {len(b)} {b.hex()}")
    else:
        for direction, s in streams(data).items():
            for fr in frames(s, a.frames):
                print(f"{direction} {fr.hex()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
