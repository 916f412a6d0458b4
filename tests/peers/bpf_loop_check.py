#!/usr/bin/env python3
"""The capture device's records on lo0, read back by tshark.

Boots the test image (run_ktest.py, with the caches modelled) for the test
that hands an IPv4 and an IPv6 UDP datagram to lo0's output with a capture
descriptor bound to lo0 (net/tests/bpf_loop_board_test.cpp).  Here:
  - there are two records, 4-byte aligned, each with header length 20
    (the null link's 4-byte header);
  - each record's bytes are the address family (2, then 24) as a 32-bit
    little-endian word followed by the datagram as this script builds it
    (its own IPv4 header and UDP checksums), and wire and captured lengths
    are 4 + the datagram's length;
  - written as a LINKTYPE_NULL pcap file and read by tshark -r, family 2
    decodes as IPv4 and family 24 as IPv6 with their addresses, ports and
    good checksums, and frame.len/frame.cap_len are 4 + the datagram's
    length.
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys

NULL_HDRLEN = 20  # ((4 + 20 + 3) & ~3) - 4
LINE = re.compile(r"^(?:# \S+: )?lo0cap (\w+)(?: (.*))?$")


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def udp(src, dst, sport, dport, text):
    payload = text.encode()
    ulen = 8 + len(payload)
    pseudo = src + dst + struct.pack("!HH", 17, ulen) if len(src) == 16 else \
        src + dst + struct.pack("!BBH", 0, 17, ulen)
    ck = csum(pseudo + struct.pack("!HHHH", sport, dport, ulen, 0) + payload) or 0xFFFF
    return struct.pack("!HHHH", sport, dport, ulen, ck) + payload


def expected():
    s4, d4 = bytes([192, 0, 2, 1]), bytes([192, 0, 2, 2])
    u4 = udp(s4, d4, 40000, 7, "looped over lo0, family 2")
    h4 = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(u4), 0x1234, 0x4000, 64, 17, 0, s4, d4)
    h4 = h4[:10] + struct.pack("!H", csum(h4)) + h4[12:]
    s6 = bytes.fromhex("20010db8000000000000000000000001")
    d6 = bytes.fromhex("20010db8000000000000000000000002")
    u6 = udp(s6, d6, 40001, 9, "looped over lo0, family 24")
    h6 = struct.pack("!IHBB16s16s", 6 << 28, len(u6), 17, 64, s6, d6)
    return [
        {"family": 2, "packet": h4 + u4, "fields": ["192.0.2.1", "192.0.2.2", "", "", "7"], "proto": "null:ip:udp"},
        {"family": 24, "packet": h6 + u6, "fields": ["", "", "2001:db8::1", "2001:db8::2", "9"],
         "proto": "null:ipv6:udp"},
    ]


def parse(console):
    sends, reads, recs = [], [], []
    for line in console.splitlines():
        m = LINE.match(line.strip())
        if not m:
            continue
        kind, rest = m.group(1), (m.group(2) or "").split()
        if kind == "send":
            sends.append(tuple(int(x) for x in rest))
        elif kind == "read":
            reads.append(int(rest[0]))
        elif kind == "rec":
            off, sec, usec, caplen, wirelen, hdrlen = (int(x) for x in rest)
            recs.append({"off": off, "sec": sec, "usec": usec, "caplen": caplen, "wirelen": wirelen,
                         "hdrlen": hdrlen, "data": ""})
        elif kind == "data" and recs:
            recs[-1]["data"] += rest[0] if rest else ""
    return sends, reads, recs


def write_pcap(path, recs):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 0))  # LINKTYPE_NULL
        for rec in recs:
            data = bytes.fromhex(rec["data"])
            f.write(struct.pack("<IIII", rec["sec"], rec["usec"], len(data), rec["wirelen"]))
            f.write(data)


FIELDS = ["frame.len", "frame.cap_len", "frame.protocols", "null.family", "ip.src", "ip.dst", "ipv6.src",
          "ipv6.dst", "udp.dstport", "ip.checksum.status", "udp.checksum.status"]


def tshark_rows(tshark, path):
    cmd = [tshark, "-r", path, "-o", "ip.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE", "-T", "fields",
           "-E", "separator=/t", "-E", "occurrence=f"]
    for f in FIELDS:
        cmd += ["-e", f]
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        fail("tshark -r %s: %s" % (path, r.stderr.strip()))
    return [dict(zip(FIELDS, l.split("\t"))) for l in r.stdout.splitlines()]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--run-ktest", required=True)
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--pattern", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--emu-option", action="append", default=[])
    args = ap.parse_args()

    tshark = shutil.which("tshark")
    if not tshark:
        fail("tshark is not installed (tools/setup.sh installs it)")
    os.makedirs(args.dir, exist_ok=True)
    cmd = [sys.executable, args.run_ktest, "--emu", args.emu, "--kernel", args.kernel, "--pattern", args.pattern,
           "--verbose", "--timeout", "240", "--emu-option=--cache", "--emu-option=strict"] + \
        ["--emu-option=" + o for o in args.emu_option]
    run = subprocess.run(cmd, capture_output=True, text=True, errors="replace")
    if run.returncode != 0:
        print(run.stdout[-6000:])
        fail("the board run failed")
    sends, reads, recs = parse(run.stdout)
    want = expected()
    bad = []
    if [s[:2] for s in sends] != [(w["family"], len(w["packet"])) for w in want]:
        bad.append("the board sent %s" % sends)
    if len(recs) != len(want):
        print(run.stdout[-6000:])
        fail("%d records printed, want %d" % (len(recs), len(want)))
    next_off, end = 0, 0
    for n, (rec, w) in enumerate(zip(recs, want), 1):
        data = bytes.fromhex(rec["data"])
        frame = struct.pack("<I", w["family"]) + w["packet"]
        where = "record %d at %d" % (n, rec["off"])
        if rec["hdrlen"] != NULL_HDRLEN:
            bad.append("%s: header length %d, want %d" % (where, rec["hdrlen"], NULL_HDRLEN))
        if rec["off"] != next_off:
            bad.append("%s: expected at offset %d" % (where, next_off))
        end = rec["off"] + rec["hdrlen"] + rec["caplen"]
        next_off = (end + 3) & ~3
        if rec["caplen"] != len(frame) or rec["wirelen"] != len(frame) or len(data) != len(frame):
            bad.append("%s: cap %d wire %d printed %d, want %d" % (where, rec["caplen"], rec["wirelen"],
                                                                   len(data), len(frame)))
        if data != frame:
            bad.append("%s: bytes %s, want %s" % (where, data.hex(), frame.hex()))
    if reads != [end]:
        bad.append("the read returned %s bytes, the records end at %d" % (reads, end))

    pcap = os.path.join(args.dir, "lo0.pcap")
    write_pcap(pcap, recs)
    rows = tshark_rows(tshark, pcap)
    if len(rows) != len(want):
        bad.append("tshark reads %d frames, want %d" % (len(rows), len(want)))
    for n, (row, w) in enumerate(zip(rows, want), 1):
        length = str(4 + len(w["packet"]))
        got = [row.get(f, "") for f in ("ip.src", "ip.dst", "ipv6.src", "ipv6.dst", "udp.dstport")]
        print("frame %d: %s" % (n, " ".join(row.get(f, "") or "-" for f in FIELDS)))
        if row.get("frame.len") != length or row.get("frame.cap_len") != length:
            bad.append("frame %d: tshark's len %s cap_len %s, want %s" % (
                n, row.get("frame.len"), row.get("frame.cap_len"), length))
        if not row.get("frame.protocols", "").startswith(w["proto"]):
            bad.append("frame %d: protocols %s, want %s..." % (n, row.get("frame.protocols"), w["proto"]))
        if row.get("null.family") != str(w["family"]):
            bad.append("frame %d: family %s, want %d" % (n, row.get("null.family"), w["family"]))
        if got != w["fields"]:
            bad.append("frame %d: addresses and port %s, want %s" % (n, got, w["fields"]))
        # 1: the checksum verified good (IPv6 has no header checksum).
        if w["family"] == 2 and row.get("ip.checksum.status") != "1":
            bad.append("frame %d: IPv4 header checksum status %s" % (n, row.get("ip.checksum.status")))
        if row.get("udp.checksum.status") != "1":
            bad.append("frame %d: UDP checksum status %s" % (n, row.get("udp.checksum.status")))
    if bad:
        print("\n".join(bad))
        fail("%d disagreements" % len(bad))
    print("PASS: lo0's records carry their families and tshark decodes them as IPv4 and IPv6")


if __name__ == "__main__":
    main()
