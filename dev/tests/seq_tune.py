#!/usr/bin/env python3
"""The sequencer board test's tune: a midicsv fixture made into a standard
MIDI file by csvmidi and read back by midicsv, so that the notes are what
those tools make of it.  `records OUT.h` writes the sequencer event records
the board test plays; `notes` prints the notes as JSON (tick, channel,
note, on) with the file's division and tempo, for the checker."""
import json
import os
import subprocess
import sys
import tempfile


def events(csv_path):
    with tempfile.TemporaryDirectory() as d:
        mid = os.path.join(d, "tune.mid")
        subprocess.run(["csvmidi", csv_path, mid], check=True)
        text = subprocess.run(["midicsv", mid], check=True, capture_output=True, text=True).stdout
    division, tempo, notes, programs = 96, 500000, [], []
    for line in text.splitlines():
        f = [x.strip() for x in line.split(",")]
        if len(f) < 3:
            continue
        kind = f[2]
        if kind == "Header":
            division = int(f[5])
        elif kind == "Tempo":
            tempo = int(f[3])
        elif kind == "Program_c":
            programs.append((int(f[1]), int(f[3]), int(f[4])))
        elif kind in ("Note_on_c", "Note_off_c"):
            vel = int(f[5])
            notes.append({"tick": int(f[1]), "channel": int(f[3]), "note": int(f[4]), "velocity": vel,
                          "on": kind == "Note_on_c" and vel > 0})
    return division, tempo, notes, programs


def le32(v):
    return [v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, (v >> 24) & 0xff]


def records(csv_path):
    division, tempo, notes, programs = events(csv_path)
    bpm = round(60000000 / tempo)
    out = [[0x81, 4, 0, 0] + le32(0), [0x81, 6, 0, 0] + le32(bpm)]
    for tick, ch, prog in programs:
        out.append([0x92, 0, 0xc0, ch, prog, 0, 0, 0])
    last = 0
    for n in notes:
        if n["tick"] != last:
            out.append([0x81, 2, 0, 0] + le32(n["tick"]))
            last = n["tick"]
        out.append([0x93, 0, 0x90 if n["velocity"] > 0 and n["on"] else 0x80, n["channel"], n["note"],
                    n["velocity"], 0, 0])
    return division, out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    csv_path = os.path.join(here, "fixtures", "seq_tune.csv")
    if sys.argv[1] in ("records", "check"):
        division, recs = records(csv_path)
        text = ("// Made by dev/tests/seq_tune.py from dev/tests/fixtures/seq_tune.csv: the\n"
                "// sequencer board run's tune as event records (port byte 0).\n"
                f"#define SEQ_TUNE_TIMEBASE {division}\n"
                "static const unsigned char seq_tune_records[][8] = {\n"
                + "".join("    {" + ", ".join(f"0x{b:02x}" for b in r) + "},\n" for r in recs) + "};\n")
        if sys.argv[1] == "records":
            with open(sys.argv[2], "w") as f:
                f.write(text)
        else:
            with open(sys.argv[2]) as f:
                if f.read() != text:
                    print(f"{sys.argv[2]} is not what the fixture makes; run seq_tune.py records")
                    return 1
            print("the records are the fixture's")
        return 0
    else:
        division, tempo, notes, programs = events(csv_path)
        print(json.dumps({"division": division, "tempo": tempo, "notes": notes}))


if __name__ == "__main__":
    sys.exit(main())
