#!/usr/bin/env python3
"""Boots the kernel on the speaker runs' root (init: tests/user/spkr_play.c)
with the emulator logging the PC speaker, then judges the log, the WAV and
the console.

  speaker_board_check.py --emu EMU --kernel KERNEL --image IMG --work OUT
                         --case speaker|vga-bell

speaker: the serial console; the tones of the strings and requests in the
log with their lengths (a pitch past the table rests), the WAV's frequency
of the first two by sox, no bell tone, and a joystick reading within 20 us
of the game port's axes.  vga-bell: console=vga on the display, where the
BEL rings the keyboard's bell: 1500 Hz for 100 ms after the tones.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "ffsboot"))
import boot_console  # noqa: E402

X0, Y0 = 300, 700
CLOCK = 1193182


def timer_hz(pitch):
    """The frequency the timer makes for PITCH Hz (its divisor rounded)."""
    return CLOCK / ((pitch // 2 + CLOCK) // pitch)


# The tones in order: (Hz asked, ms sounding); the ms from the end of one
# to the start of the next, where it is known.
TONES = [(1047, 440), (440, 440), (880, 300), (2000, 250)]
# After the C: its 60 ms rest, the 500 ms rest of the missing pitch.
GAP_AFTER_FIRST = 560


def tones(log):
    """[(start us, end us, Hz)] of the log's sounding stretches."""
    out, cur = [], None
    for line in log.splitlines():
        us, hz, state = line.split()
        us, hz = int(us), float(hz)
        if cur is not None:
            out.append((cur[0], us, cur[1]))
            cur = None
        if state == "on":
            cur = (us, hz)
    if cur is not None:
        out.append((cur[0], None, cur[1]))
    return out


def sox_frequency(wav, start_us, length_us, below):
    """sox's rough frequency of a stretch of WAV, its square wave's
    harmonics cut off above BELOW Hz first (they would dominate the
    estimate)."""
    r = subprocess.run(["sox", wav, "-n", "trim", f"{start_us / 1e6:.6f}", f"{length_us / 1e6:.6f}",
                        "sinc", f"-{below}", "stat"],
                       capture_output=True, text=True)
    m = re.search(r"Rough\s+frequency:\s+(\d+)", r.stderr)
    return int(m.group(1)) if m else None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("--emu", "--kernel", "--image", "--work"):
        ap.add_argument(name, required=True)
    ap.add_argument("--case", required=True, choices=("speaker", "vga-bell"))
    ap.add_argument("--budget", default="8G")
    ap.add_argument("--timeout", type=int, default=240)
    args = ap.parse_args()
    log, wav = args.work + ".speaker.log", args.work + ".speaker.wav"
    for p in (log, wav):
        if os.path.exists(p):
            os.unlink(p)
    shutil.copyfile(args.image, args.work)
    opts = ["--cache", "strict", "--speaker", f"log={log},wav={wav}",
            "--device", f"gameport,x0={X0},y0={Y0},buttons=1"]
    boot_args = []
    if args.case == "vga-bell":
        opts += ["--device", "vga"]
        boot_args = ["console=vga"]
    rc, lines = boot_console.run(boot_console.command(args.emu, args.kernel, f"{args.work},channel=0,drive=0",
                                                      args.budget, args.timeout, emu_options=opts,
                                                      boot_args=boot_args))
    bad = boot_console.ended_badly(rc, lines)
    for want in ("attimer0 at isa0 port 0x40-0x43", "pcppi0 at isa0 port 0x61", "spkr0 at pcppi0",
                 "sysbeep0 at pcppi0", "pcppi0: attached to attimer0"):
        if args.case == "speaker" and want not in lines:
            bad.append(f"missing console line {want!r}")
    if args.case == "speaker":
        bad += boot_console.missing_in_order(lines, [
            "spkr-play: second open -> 16",
            'spkr-play: write "T120 L4 C" -> 9',
            'spkr-play: write "O6 B# MN O2 A" -> 13',
            "spkr-play: tone -> 0",
            "spkr-play: tune -> 0",
            "spkr-play: bell",
            "spkr-play: timeout 10001 -> 22",
            "spkr-play: done",
        ])
        joy = next((re.match(r"spkr-play: joy (\d+) bytes x=(-?\d+) y=(-?\d+) b1=(\d) b2=(\d)", l) for l in lines
                    if l.startswith("spkr-play: joy ")), None)
        if joy is None:
            bad.append("no joystick reading")
        else:
            n, x, y, b1, b2 = (int(g) for g in joy.groups())
            if n != 16 or abs(x - X0) > 20 or abs(y - Y0) > 20 or b1 != 1 or b2 != 0:
                bad.append(f"joystick read {joy.group(0)!r}; want 16 bytes, x={X0}, y={Y0} (20 us), b1=1 b2=0")

    if not os.path.exists(log):
        bad.append("no speaker log")
        got = []
    else:
        with open(log) as f:
            got = tones(f.read())
    music = [t for t in got if abs(t[2] - 1500 * 1.0) > 5]
    bells = [t for t in got if abs(t[2] - timer_hz(1500)) < 1]
    if len(music) != len(TONES):
        bad.append(f"{len(music)} tones besides the bell, want {len(TONES)}: {music}")
    else:
        for (start, end, hz), (want_hz, want_ms) in zip(music, TONES):
            if abs(hz - timer_hz(want_hz)) > 0.5:
                bad.append(f"tone at {start} us: {hz} Hz, want {timer_hz(want_hz):.1f}")
            if end is None or abs((end - start) / 1000 - want_ms) > 12:
                bad.append(f"{want_hz} Hz tone lasted {None if end is None else (end - start) / 1000} ms, want {want_ms}")
        gap = (music[1][0] - music[0][1]) / 1000 if music[0][1] else None
        if gap is None or abs(gap - GAP_AFTER_FIRST) > 30:
            bad.append(f"{gap} ms between the first two tones, want {GAP_AFTER_FIRST} (the missing pitch rests)")
        if args.case == "speaker" and os.path.exists(wav):
            for (start, end, _), (want_hz, _) in list(zip(music, TONES))[:2]:
                f = sox_frequency(wav, start + 20000, end - start - 40000, want_hz * 3 // 2)
                if f is None or abs(f - want_hz) > want_hz * 0.02:
                    bad.append(f"sox reads {f} Hz in the {want_hz} Hz tone")
        elif args.case == "speaker":
            bad.append("no WAV")
    want_bells = 1 if args.case == "vga-bell" else 0
    if len(bells) != want_bells:
        bad.append(f"{len(bells)} bell tones (1500 Hz), want {want_bells}")
    for start, end, _ in bells:
        if end is None or abs((end - start) / 1000 - 100) > 12:
            bad.append(f"the bell lasted {None if end is None else (end - start) / 1000} ms, want 100")
        if music and start < music[-1][0]:
            bad.append("the bell rang before the tones")

    for b in bad:
        print("FAIL:", b)
    print("speaker board check:", "failed" if bad else "passed")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
