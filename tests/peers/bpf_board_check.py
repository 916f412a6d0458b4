#!/usr/bin/env python3
"""The capture device's records on the board, read back by tshark.

Boots the test image (run_ktest.py, with the caches modelled) for the test
that runs tests/user/bpf_capture.c on the test interface: a writer sends
every corpus frame with feedback, two readers capture the fed-back copies
through their programs and print their records.  Here:
  - every record has header length 22 (Ethernet's 14-byte link header) and
    starts at a 4-byte-aligned offset right after the previous one;
  - each reader has exactly the frames the kernel's filter built for the
    host (--driver) accepts for the printed program, each once, in order,
    with wire length the frame's length and captured length
    min(filter result, frame length), and bytes the frame's first bytes;
    the reader that does not see sent packets has them too (incoming);
  - the records, written as a pcap file, are read back by tshark -r and its
    frame.len, frame.cap_len and bytes agree with the same answers.
"""
import argparse
import json
import os
import shutil
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ETHER_HDRLEN = 22  # ((14 + 20 + 3) & ~3) - 14


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def read_pcap(path):
    with open(path, "rb") as f:
        data = f.read()
    if struct.unpack_from("<I", data, 0)[0] != 0xA1B2C3D4:
        fail("%s: not a little-endian pcap" % path)
    frames, off = [], 24
    while off < len(data):
        incl = struct.unpack_from("<I", data, off + 8)[0]
        frames.append(data[off + 16:off + 16 + incl])
        off += 16 + incl
    return frames


def parse(console):
    readers = {}
    for line in console.splitlines():
        line = line.strip()
        if line.startswith("# user: "):  # the test kernel's marking of user output
            line = line[len("# user: "):]
        w = line.split()
        if not w or not w[0].startswith("bpf") or len(w) < 2 or not w[1].isdigit():
            continue
        r = readers.setdefault(int(w[1]), {"prog": [], "recs": [], "read": None, "stats": None})
        if w[0] == "bpfins":
            r["prog"].append(tuple(int(x) for x in w[2:6]))
        elif w[0] == "bpfprog":
            r["count"] = int(w[2])
        elif w[0] == "bpfread":
            r["read"] = int(w[2])
        elif w[0] == "bpfrec":
            off, sec, usec, caplen, wirelen, hdrlen = (int(x) for x in w[2:8])
            r["recs"].append({"off": off, "sec": sec, "usec": usec, "caplen": caplen,
                              "wirelen": wirelen, "hdrlen": hdrlen, "data": ""})
        elif w[0] == "bpfdata":
            r["recs"][-1]["data"] += w[2] if len(w) > 2 else ""
        elif w[0] == "bpfstats":
            r["stats"] = tuple(int(x) for x in w[2:5])
    return readers


def host_answers(driver, prog, corpus_pcap, workdir):
    path = os.path.join(workdir, "prog.txt")
    with open(path, "w") as f:
        f.write("%d\n" % len(prog) + "".join("%d %d %d %d\n" % ins for ins in prog))
    r = subprocess.run([driver, path, corpus_pcap], capture_output=True, text=True)
    if r.returncode != 0:
        fail("driver: " + r.stderr.strip())
    lines = [l.split() for l in r.stdout.splitlines()]
    if lines[0] != ["valid", "1"]:
        fail("the kernel's validator refuses a reader's program")
    return {int(w[0]): int(w[1]) for w in lines[1:]}  # the flat buffer's answer


def write_pcap(path, recs):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for rec in recs:
            data = bytes.fromhex(rec["data"])
            f.write(struct.pack("<IIII", rec["sec"], rec["usec"], len(data), rec["wirelen"]))
            f.write(data)


def tshark_frames(tshark, path):
    r = subprocess.run([tshark, "-r", path, "-T", "json", "-x"], capture_output=True, text=True)
    if r.returncode != 0:
        fail("tshark -r %s: %s" % (path, r.stderr.strip()))
    out = []
    for pkt in json.loads(r.stdout or "[]"):
        layers = pkt["_source"]["layers"]
        frame = layers["frame"]
        out.append((int(frame["frame.len"]), int(frame["frame.cap_len"]), layers["frame_raw"][0]))
    return out


def check_reader(r, reader, frames, expected, bad):
    by_src = {raw[6:12]: n for n, raw in enumerate(frames, 1)}
    want = [n for n in sorted(expected) if expected[n]]
    got, next_off, end, last_ts = [], 0, 0, (0, 0)
    for rec in reader["recs"]:
        data = bytes.fromhex(rec["data"])
        where = "reader %d record at %d" % (r, rec["off"])
        if rec["hdrlen"] != ETHER_HDRLEN:
            bad.append("%s: header length %d" % (where, rec["hdrlen"]))
        if rec["off"] % 4 or rec["off"] != next_off:
            bad.append("%s: expected at offset %d" % (where, next_off))
        end = rec["off"] + rec["hdrlen"] + rec["caplen"]
        next_off = (end + 3) & ~3
        if len(data) != rec["caplen"]:
            bad.append("%s: %d bytes printed for captured length %d" % (where, len(data), rec["caplen"]))
        if not 0 <= rec["usec"] < 1000000 or (rec["sec"], rec["usec"]) < last_ts:
            bad.append("%s: time stamp %d.%06d" % (where, rec["sec"], rec["usec"]))
        last_ts = (rec["sec"], rec["usec"])
        n = by_src.get(data[6:12]) if len(data) >= 12 else None
        if n is None:
            bad.append("%s: bytes of no corpus frame" % where)
            continue
        raw = frames[n - 1]
        got.append(n)
        snap = min(expected.get(n, 0), len(raw))
        if rec["wirelen"] != len(raw) or rec["caplen"] != snap or data != raw[:snap]:
            bad.append("%s (frame %d): wire %d cap %d, host wants wire %d cap %d%s" % (
                where, n, rec["wirelen"], rec["caplen"], len(raw), snap,
                "" if data == raw[:len(data)] else ", bytes differ"))
    if got != want:
        bad.append("reader %d captured frames %s, the host's filter accepts %s" % (r, got, want))
    # The buffer ends with the last record's data, not at the next alignment.
    if reader["read"] != end:
        bad.append("reader %d: read returned %s bytes, the records end at %d" % (r, reader["read"], end))
    if reader["stats"] is None or reader["stats"][1:] != (0, len(want)):
        bad.append("reader %d: statistics %s, want 0 dropped and %d captured" % (r, reader["stats"], len(want)))
    return want


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--run-ktest", required=True)
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--corpus", required=True, help="the corpus pcap the user program was built from")
    ap.add_argument("--driver", required=True)
    ap.add_argument("--pattern", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--emu-option", action="append", default=[])
    args = ap.parse_args()

    tshark = shutil.which("tshark")
    if not tshark:
        fail("tshark is not installed (tools/setup.sh installs it)")
    os.makedirs(args.dir, exist_ok=True)
    frames = read_pcap(args.corpus)
    cmd = [sys.executable, args.run_ktest, "--emu", args.emu, "--kernel", args.kernel, "--pattern", args.pattern,
           "--verbose", "--timeout", "240", "--budget", "8G",
           "--emu-option=--cache", "--emu-option=strict"] + ["--emu-option=" + o for o in args.emu_option]
    run = subprocess.run(cmd, capture_output=True, text=True, errors="replace")
    if run.returncode != 0:
        print(run.stdout[-6000:])
        fail("the board run failed")
    readers = parse(run.stdout)
    if sorted(readers) != [1, 2]:
        print(run.stdout[-6000:])
        fail("the board printed readers %s, want 1 and 2" % sorted(readers))

    bad = []
    for r in (1, 2):
        reader = readers[r]
        if reader.get("count") != len(reader["prog"]) or not reader["prog"]:
            bad.append("reader %d: program printed incompletely" % r)
            continue
        expected = host_answers(args.driver, reader["prog"], args.corpus, args.dir)
        want = check_reader(r, reader, frames, expected, bad)
        pcap = os.path.join(args.dir, "reader%d.pcap" % r)
        write_pcap(pcap, reader["recs"])
        seen = tshark_frames(tshark, pcap)
        wanted = [(len(frames[n - 1]), min(expected[n], len(frames[n - 1])),
                   frames[n - 1][:min(expected[n], len(frames[n - 1]))].hex()) for n in want]
        if seen != wanted:
            bad.append("reader %d: tshark reads %s, the host wants %s" % (
                r, [(a, b) for a, b, _ in seen], [(a, b) for a, b, _ in wanted]))
        print("reader %d: %d records, frames %s" % (r, len(reader["recs"]), " ".join(map(str, want))))
    if bad:
        print("\n".join(bad))
        fail("%d disagreements" % len(bad))
    print("PASS: the board's records agree with the host's filter and tshark")


if __name__ == "__main__":
    main()
