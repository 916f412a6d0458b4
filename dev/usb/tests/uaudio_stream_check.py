#!/usr/bin/env python3
"""Boots the USB audio stream suite (ktest uaudio_stream.*) with the
emulator's audio function (16-bit PCM, unsigned 8-bit PCM and mu-law, both
rates, stereo) playing into WAV files and recording from a sox-made one,
under strict caches, and holds what came out to sox:

- each take's header (sox --i) says the rate, channels, encoding and size
  the board played;
- the tone lasts the rate times 10 sample frames, give or take one
  10-frame transfer, and is followed only by silence;
- mixed with sox's own tone inverted, nothing is left but the rounding of
  the format (a frame lost or doubled anywhere shifts the phase and fails);
- the function's --stats line counts no frame of the wrong length and no
  USB frame without a packet;
- the hash the board printed over the first recorded second equals the
  hash of the file's first second as sox decodes it.

  uaudio_stream_check.py --sox SOX --dir DIR --runner RUN_KTEST --emu EMU --kernel KERNEL
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys

# (file suffix, rate, sox encoding, bits, tone Hz, largest residue of the null mix)
TAKES = [
    ("", 44100, "Signed Integer PCM", 16, 441, 0.002),
    ("-2", 48000, "Signed Integer PCM", 16, 480, 0.002),
    ("-3", 48000, "Unsigned Integer PCM", 8, 480, 0.02),
    ("-4", 44100, "u-law", 8, 441, 0.05),
]
SOX_ENCODING = {"Signed Integer PCM": "signed-integer", "Unsigned Integer PCM": "unsigned-integer", "u-law": "u-law"}


def sox(args, sox_bin, **kw):
    return subprocess.run([sox_bin, *args], capture_output=True, text=True, check=True, **kw)


def stat(sox_bin, args):
    # "sox ... -n stat" writes its table on stderr.
    out = sox([*args, "-n", "stat"], sox_bin).stderr
    vals = {}
    for line in out.splitlines():
        k, _, v = line.partition(":")
        try:
            vals[k.strip()] = float(v.strip().split()[0])
        except (ValueError, IndexError):
            pass
    return vals


def decoded_frames(sox_bin, path):
    """The file as 16-bit signed stereo frames, decoded by sox."""
    raw = subprocess.run([sox_bin, path, "-t", "raw", "-e", "signed-integer", "-b", "16", "-"],
                         capture_output=True, check=True).stdout
    return struct.unpack("<%dh" % (len(raw) // 2), raw)


def check_take(sox_bin, d, suffix, rate, encoding, bits, hz, tol, problems):
    path = os.path.join(d, f"play{suffix}.wav")
    name = os.path.basename(path)
    if not os.path.exists(path):
        problems.append(f"{name}: no such take")
        return
    info = {k: sox(["--i", k, path], sox_bin).stdout.strip() for k in ("-r", "-c", "-e", "-b")}
    want = {"-r": str(rate), "-c": "2", "-e": encoding, "-b": str(bits)}
    if info != want:
        problems.append(f"{name}: header {info}, want {want}")
        return
    samples = decoded_frames(sox_bin, path)
    frames = len(samples) // 2
    # The tone's end: the last frame whose samples are not silent (the
    # tone's own zero crossings are single samples, silence follows it).
    quiet = 2 if bits == 16 else 700
    last = max((i for i in range(frames) if abs(samples[2 * i]) > quiet), default=-1) + 1
    transfer = rate // 100
    if abs(last - rate * 10) > transfer:
        problems.append(f"{name}: the tone lasts {last} frames, want {rate * 10} +- {transfer}")
    if frames < rate * 10:
        problems.append(f"{name}: only {frames} frames")
        return
    cut = os.path.join(d, f"cut{suffix}.wav")
    ref = os.path.join(d, f"ref{suffix}.wav")
    sox([path, cut, "trim", "0s", f"{rate * 10}s"], sox_bin)
    sox(["-D", "-n", "-r", str(rate), "-c", "2", "-e", SOX_ENCODING[encoding], "-b", str(bits), ref,
         "synth", "10", "sine", str(hz), "vol", "0.5"], sox_bin)
    played = stat(sox_bin, [cut])
    if abs(played.get("Maximum amplitude", 0) - 0.5) > 0.05:
        problems.append(f"{name}: peak {played.get('Maximum amplitude')}, want about 0.5")
    left = stat(sox_bin, ["-m", "-v", "1", cut, "-v", "-1", ref])
    worst = max(abs(left.get("Maximum amplitude", 1)), abs(left.get("Minimum amplitude", 1)))
    if worst > tol:
        problems.append(f"{name}: the null mix against sox's tone leaves {worst}, want <= {tol}")
    print(f"{name}: {rate} Hz {encoding} {bits}-bit, tone {last} frames, null mix residue {worst}")


def fnv1a(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sox", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--runner", required=True)
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    a = ap.parse_args()
    shutil.rmtree(a.dir, ignore_errors=True)
    os.makedirs(a.dir)
    rec = os.path.join(a.dir, "rec.wav")
    sox(["-D", "-n", "-r", "44100", "-c", "2", "-e", "signed-integer", "-b", "16", rec,
         "synth", "2", "sine", "1000", "vol", "0.7"], a.sox)
    device = ("audio,at=1,format=pcm/pcm8/mulaw,rates=44100/48000,channels=2,bits=16,"
              f"out={os.path.join(a.dir, 'play.wav')},in={rec}")
    cmd = [sys.executable, a.runner, "--verbose", "--emu", a.emu, "--kernel", a.kernel,
           "--pattern", "uaudio_stream.*", "--budget", "40G", "--timeout", "500",
           "--emu-option=--usb", "--emu-option=ohci", "--emu-option=--usb-device", f"--emu-option={device}",
           "--emu-option=--cache", "--emu-option=strict", "--emu-option=--stats", "uaudio_stream"]
    run = subprocess.run(cmd, capture_output=True, text=True, errors="replace")
    out = run.stdout
    problems = []
    if run.returncode != 0:
        sys.stdout.write(out)
        sys.stderr.write(run.stderr)
        problems.append(f"the board run failed ({run.returncode})")
    for take in TAKES:
        check_take(a.sox, a.dir, *take, problems)
    stats = re.findall(r"audio: (\d+) takes, (\d+) frames played, (\d+) wrong-length, (\d+) gaps, (\d+) bytes recorded",
                       out)
    if len(stats) != 1:
        problems.append(f"want one audio --stats line, found {len(stats)}")
    else:
        takes, frames, wrong, gaps, recorded = map(int, stats[0])
        print(f"stats: {takes} takes, {frames} frames, {wrong} wrong-length, {gaps} gaps, {recorded} bytes recorded")
        if takes != len(TAKES) or wrong or gaps or frames < 40000:
            problems.append(f"stats: {stats[0]}: want {len(TAKES)} takes, no wrong-length frame, no gap")
    m = re.search(r"uaudio_stream: recorded (\d+) bytes fnv1a 0x([0-9a-f]{8})", out)
    if not m:
        problems.append("no recording hash on the console")
    else:
        n = int(m.group(1))
        raw = subprocess.run([a.sox, rec, "-t", "raw", "-"], capture_output=True, check=True).stdout
        want = fnv1a(raw[:n])
        print(f"recording: {n} bytes, board 0x{m.group(2)}, file 0x{want:08x}")
        if int(m.group(2), 16) != want:
            problems.append(f"the recording's hash 0x{m.group(2)} is not the file's 0x{want:08x}")
    for p in problems:
        print("FAIL: " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
