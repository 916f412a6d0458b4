#!/usr/bin/env python3
"""Message boundaries of the MIDI parser against mido over random byte
streams: channel, common and real-time messages, exclusive messages,
messages cut short by the next status, undefined and stray bytes.  The
parser's exclusive chunks are joined; an exclusive message cut short and a
note-on of velocity 0 are normalised as mido has them (it drops the one and
keeps the other as a note-on).  Streams avoid running status, and
real-time and undefined bytes inside messages, which mido's parser treats
otherwise (it has no running status, drops a message a real-time byte
interrupts and passes over an undefined one).  The seed is
printed; any mismatch prints the stream and both readings."""

import argparse
import os
import random
import sys

import mido

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from midi_dump import mismatches, run_dump  # noqa: E402

CHANNEL_LEN = {0x8: 3, 0x9: 3, 0xA: 3, 0xB: 3, 0xC: 2, 0xD: 2, 0xE: 3}
COMMON = {0xF1: 2, 0xF2: 3, 0xF3: 2, 0xF6: 1}
REALTIME = [0xF8, 0xFA, 0xFB, 0xFC, 0xFE, 0xFF]


def data(rng, n):
    return [rng.randrange(0x80) for _ in range(n)]


def stream(rng):
    out = []
    at_rest = True  # no running status: a stray data byte is dropped by both
    for _ in range(rng.randrange(1, 40)):
        kind = rng.choice(["chn", "chn", "chn", "com", "syx", "cut", "rt", "undef", "stray", "syxcut", "eox"])
        if kind == "chn":
            st = (rng.choice(list(CHANNEL_LEN)) << 4) | rng.randrange(16)
            msg = [st] + data(rng, CHANNEL_LEN[st >> 4] - 1)
            if st >> 4 == 0x9 and rng.random() < 0.3:
                msg[2] = 0
            out += msg
            at_rest = False
        elif kind == "com":
            st = rng.choice(list(COMMON))
            out += [st] + data(rng, COMMON[st] - 1)
            at_rest = True
        elif kind == "syx":
            out += [0xF0] + data(rng, rng.randrange(0, 12)) + [0xF7]
            at_rest = True
        elif kind == "cut":
            st = rng.choice([(rng.choice(list(CHANNEL_LEN)) << 4) | rng.randrange(16), 0xF2, 0xF1])
            full = CHANNEL_LEN[st >> 4] if st < 0xF0 else COMMON[st]
            out += [st] + data(rng, rng.randrange(0, full - 1))
            # The next item must start with a status byte.
            out.append(rng.choice([0x90, 0xB3, 0xC1, 0xF6, 0xF7]))
            if out[-1] == 0x90 or out[-1] == 0xB3:
                out += data(rng, 2)
                at_rest = False
            elif out[-1] == 0xC1:
                out += data(rng, 1)
                at_rest = False
            else:
                at_rest = True
        elif kind == "rt":
            out.append(rng.choice(REALTIME))
        elif kind == "undef":
            out.append(rng.choice([0xF4, 0xF5, 0xF9, 0xFD]))
            if out[-1] in (0xF4, 0xF5):
                at_rest = True
        elif kind == "stray":
            if at_rest:
                out += data(rng, rng.randrange(1, 4))
        elif kind == "syxcut":
            out += [0xF0] + data(rng, rng.randrange(0, 8))
            st = (rng.choice(list(CHANNEL_LEN)) << 4) | rng.randrange(16)
            out += [st] + data(rng, CHANNEL_LEN[st >> 4] - 1)
            at_rest = False
        elif kind == "eox":
            out.append(0xF7)
            at_rest = True
    return out


def by_mido(b):
    p = mido.Parser()
    p.feed(bytes(b))
    msgs = []
    for m in p:
        raw = m.bytes()
        if raw[0] >> 4 == 0x9 and raw[2] == 0:
            raw = [0x80 | (raw[0] & 0xF), raw[1], 0x40]
        msgs.append(raw)
    return msgs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dump", required=True)
    ap.add_argument("--seed", type=int, default=7031)
    ap.add_argument("--streams", type=int, default=2000)
    args = ap.parse_args()
    print(f"seed {args.seed}, {args.streams} streams")
    rng = random.Random(args.seed)
    streams = [stream(rng) for _ in range(args.streams)]
    lines = run_dump(args.dump, streams)
    wants = [by_mido(s) for s in streams]
    bad = mismatches(streams, wants, lines, "mido", 5, cut_short=True)
    nmsgs = sum(len(w) for w in wants)
    print(f"{len(streams) - bad} of {len(streams)} streams agree ({nmsgs} messages)")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
