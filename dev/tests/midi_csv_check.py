#!/usr/bin/env python3
"""Running status through the MIDI parser, against midicsv: random channel
and exclusive events go through csvmidi into a Standard MIDI File (which it
writes with running status); the track's events, their delta times and
meta events left out, are the byte stream fed to the parser as received
bytes; midicsv's own reading of the file is what the parser must find
(a note-on of velocity 0 read as a note-off of velocity 64).  The seed is
printed."""

import argparse
import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from midi_dump import mismatches, run_dump  # noqa: E402


def events(rng, n):
    rows = []
    for _ in range(n):
        ch = rng.randrange(16) if rng.random() < 0.3 else 0  # mostly one channel: running status
        k = rng.choice(["on", "on", "on0", "off", "ctl", "prog", "chpress", "kpress", "bend", "sysex"])
        if k == "on":
            rows.append(f"Note_on_c, {ch}, {rng.randrange(128)}, {rng.randrange(1, 128)}")
        elif k == "on0":
            rows.append(f"Note_on_c, {ch}, {rng.randrange(128)}, 0")
        elif k == "off":
            rows.append(f"Note_off_c, {ch}, {rng.randrange(128)}, {rng.randrange(128)}")
        elif k == "ctl":
            rows.append(f"Control_c, {ch}, {rng.randrange(120)}, {rng.randrange(128)}")
        elif k == "prog":
            rows.append(f"Program_c, {ch}, {rng.randrange(128)}")
        elif k == "chpress":
            rows.append(f"Channel_aftertouch_c, {ch}, {rng.randrange(128)}")
        elif k == "kpress":
            rows.append(f"Poly_aftertouch_c, {ch}, {rng.randrange(128)}, {rng.randrange(128)}")
        elif k == "bend":
            rows.append(f"Pitch_bend_c, {ch}, {rng.randrange(16384)}")
        else:
            data = [rng.randrange(128) for _ in range(rng.randrange(0, 10))] + [0xF7]
            rows.append(f"System_exclusive, {len(data)}, " + ", ".join(str(b) for b in data))
    return rows


def csv_text(rows):
    out = ["0, 0, Header, 0, 1, 96", "1, 0, Start_track"]
    out += [f"1, {i}, {r}" for i, r in enumerate(rows)]
    out += [f"1, {len(rows)}, End_track", "0, 0, End_of_file"]
    return "\n".join(out) + "\n"


def vlq(data, i):
    v = 0
    while True:
        b = data[i]
        i += 1
        v = (v << 7) | (b & 0x7F)
        if b < 0x80:
            return v, i


def track_stream(smf):
    """The track's events as they would go down a MIDI cable."""
    i = smf.index(b"MTrk")
    length = int.from_bytes(smf[i + 4:i + 8], "big")
    data, i, out, running = smf[i + 8:i + 8 + length], 0, [], None
    while i < len(data):
        _, i = vlq(data, i)
        b = data[i]
        if b == 0xFF:
            n, j = vlq(data, i + 2)
            i = j + n
            continue
        if b in (0xF0, 0xF7):
            n, j = vlq(data, i + 1)
            out += ([0xF0] if b == 0xF0 else []) + list(data[j:j + n])
            i = j + n
            running = None
            continue
        if b >= 0x80:
            running = b
            out.append(b)
            i += 1
        need = 1 if running >> 4 in (0xC, 0xD) else 2
        out += list(data[i:i + need])
        i += need
    return out


def read_back(csv):
    """midicsv's reading, as the messages the parser returns."""
    msgs = []
    for line in csv.splitlines():
        f = [x.strip() for x in line.split(",")]
        if len(f) < 3:
            continue
        kind, a = f[2], [int(x) for x in f[3:]] if f[2] != "System_exclusive" else None
        if kind == "Note_on_c":
            msgs.append([0x90 | a[0], a[1], a[2]] if a[2] else [0x80 | a[0], a[1], 0x40])
        elif kind == "Note_off_c":
            msgs.append([0x80 | a[0], a[1], a[2]])
        elif kind == "Control_c":
            msgs.append([0xB0 | a[0], a[1], a[2]])
        elif kind == "Program_c":
            msgs.append([0xC0 | a[0], a[1]])
        elif kind == "Channel_aftertouch_c":
            msgs.append([0xD0 | a[0], a[1]])
        elif kind == "Poly_aftertouch_c":
            msgs.append([0xA0 | a[0], a[1], a[2]])
        elif kind == "Pitch_bend_c":
            msgs.append([0xE0 | a[0], a[1] & 0x7F, a[1] >> 7])
        elif kind == "System_exclusive":
            msgs.append([0xF0] + [int(x) for x in f[4:]])
    return msgs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dump", required=True)
    ap.add_argument("--seed", type=int, default=5219)
    ap.add_argument("--files", type=int, default=40)
    args = ap.parse_args()
    print(f"seed {args.seed}, {args.files} files")
    rng = random.Random(args.seed)
    compressed = 0
    with tempfile.TemporaryDirectory() as d:
        streams, wants = [], []
        for k in range(args.files):
            csv_in, mid = os.path.join(d, f"{k}.csv"), os.path.join(d, f"{k}.mid")
            with open(csv_in, "w") as f:
                f.write(csv_text(events(rng, rng.randrange(5, 120))))
            subprocess.run(["csvmidi", "-z", csv_in, mid], check=True)
            with open(mid, "rb") as f:
                smf = f.read()
            s = track_stream(smf)
            wants.append(read_back(subprocess.run(["midicsv", mid], capture_output=True, text=True, check=True).stdout))
            compressed += sum(len(m) for m in wants[-1]) - len(s)
            streams.append(s)
        lines = run_dump(args.dump, streams)
        bad = mismatches(streams, wants, lines, "midicsv", 3)
    print(f"{args.files - bad} of {args.files} files agree; {compressed} status bytes left out by running status")
    if compressed == 0:
        print("no running status in the files: the check shows nothing")
        return 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
