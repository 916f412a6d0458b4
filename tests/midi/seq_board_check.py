#!/usr/bin/env python3
"""Boots the kernel on the sequencer run's root (init: tests/user/seq_play.c)
with a SoundBlaster (--card: an SB16 with its OPL3 by default) whose FM
chip logs every register write, then holds the log to
the tune: the notes csvmidi and midicsv make of dev/tests/fixtures/
seq_tune.csv (dev/tests/seq_tune.py notes).

From the log, a key-on is a write to 0xB0-0xB8 of either bank with bit 5
set; its block is bits 2-4 and its F-number bits 0-1 with the last write to
0xA0 of the same channel.  A release is a write of the same value with
bit 5 clear to a voice that sounds.  The checks, from the chip's frequency
formula F = f x 2^(20 - block) / 49716 and the sequencer's timing:
  - one key-on per note-on, in order, each with the block the synthesizer
    chooses ((pitch - 0x4c000) / 0x30000) and an F-number within 1.5 of the
    formula's (truncation and the driver's 0.013 % constant);
  - each key-on at tick x microseconds-per-tick after the first, never
    early and at most 20 ms late (a clock tick of the board and one of the
    callout);
  - every note-off releases the voice that plays its note, as timely.

  seq_board_check.py --emu EMU --kernel KERNEL --image IMG --work OUT [--card KEYS]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ffsboot"))
import boot_console  # noqa: E402

TUNE = os.path.join(HERE, "..", "..", "dev", "tests", "seq_tune.py")
LATE_US = 20000  # a clock tick of the board and one of the callout
EARLY_US = 2000  # the first key-on's own lag behind the timer's start


def timely(got, want):
    return -EARLY_US <= got - want <= LATE_US


def tune():
    return json.loads(subprocess.run([sys.executable, TUNE, "notes"], check=True, capture_output=True,
                                     text=True).stdout)


def chip_events(log):
    """(time us, 'on'|'off', voice, block, fnum) in log order."""
    fnum_low = {}
    sounding = {}
    out = []
    for line in log.splitlines():
        t, bank, reg, val = line.split()
        t, bank, reg, val = int(t), int(bank), int(reg, 16), int(val, 16)
        if 0xa0 <= reg <= 0xa8:
            fnum_low[(bank, reg - 0xa0)] = val
        elif 0xb0 <= reg <= 0xb8:
            voice = (bank, reg - 0xb0)
            if val & 0x20:
                sounding[voice] = val
                out.append((t, "on", voice, (val >> 2) & 7, (val & 3) << 8 | fnum_low.get(voice, 0)))
            elif voice in sounding and val == sounding[voice] & ~0x20:
                del sounding[voice]
                out.append((t, "off", voice, (val >> 2) & 7, None))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("--emu", "--kernel", "--image", "--work"):
        ap.add_argument(name, required=True)
    ap.add_argument("--card", default="model=16,opl=opl3", help="the sb card's keys")
    ap.add_argument("--budget", default="8G")
    ap.add_argument("--timeout", type=int, default=240)
    args = ap.parse_args()
    for tool in ("csvmidi", "midicsv"):
        if shutil.which(tool) is None:
            print(f"{tool} (Debian midicsv) is needed")
            return 1
    t = tune()
    log = args.work + ".opl-log"
    shutil.copyfile(args.image, args.work)
    if os.path.exists(log):
        os.unlink(log)
    rc, lines = boot_console.boot(args.emu, args.kernel, args.work, args.budget, args.timeout,
                                  ["--cache", "strict", "--device", f"sb,{args.card},opl-log={log}"])
    bad = boot_console.ended_badly(rc, lines)
    bad += boot_console.missing_in_order(lines, ["seq-play: done"])
    if not any("records played on port" in l for l in lines):
        bad.append("the user program did not play the tune")
    if not os.path.exists(log):
        bad.append("the FM chip's log is missing")
        return boot_console.verdict(bad, "seq-play")
    with open(log) as f:
        events = chip_events(f.read())
    ons = [e for e in events if e[1] == "on"]
    notes_on = [n for n in t["notes"] if n["on"]]
    us_per_tick = 60000000 // (round(60000000 / t["tempo"]) * t["division"])
    if len(ons) != len(notes_on):
        bad.append(f"{len(ons)} key-ons for {len(notes_on)} notes")
    start = ons[0][0] if ons else 0
    voice_of = {}
    for n, e in zip(notes_on, ons):
        tm, _, voice, block, fnum = e
        pitch = n["note"] << 14
        want_block = (pitch - 0x4c000) // 0x30000
        if not 0 <= want_block < 8:
            want_block = 0
        hz = 440.0 * 2 ** ((n["note"] - 69) / 12)
        want_f = hz * 2 ** (20 - want_block) / 49716
        if block != want_block or abs(fnum - want_f) > 1.5:
            bad.append(f"note {n['note']}: block {block} F-number {fnum}, want block {want_block} F {want_f:.1f}")
        when = n["tick"] * us_per_tick
        if not timely(tm - start, when):
            bad.append(f"note {n['note']} keyed on at {tm - start} us, want {when} us")
        voice_of[(n["channel"], n["note"])] = (voice, n["tick"])
    offs = [e for e in events if e[1] == "off"]
    for n in (n for n in t["notes"] if not n["on"]):
        voice, _ = voice_of.get((n["channel"], n["note"]), (None, 0))
        when = n["tick"] * us_per_tick
        hit = next((e for e in offs if e[2] == voice and timely(e[0] - start, when)), None)
        if hit is None:
            bad.append(f"note {n['note']} not released at {when} us")
    print(f"{len(ons)} key-ons, {len(offs)} releases, {us_per_tick} us a tick")
    return boot_console.verdict(bad, "seq-play")


if __name__ == "__main__":
    sys.exit(main())
