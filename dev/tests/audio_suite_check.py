#!/usr/bin/env python3
"""The audio board suite: one boot per sound-card configuration under
strict caches, many cases per boot.  The root image is made here: the
suite's init (tests/user/audio_suite_init.c) runs /etc/audio_suite, whose
lines play sox-made files with tests/user/audio_play.c and record with
tests/user/audio_rec.c.  The card's out= parts, in= feed and mixer-log=
are then held to sox: the written-back rate in the part's header, the
samples equal to sox's own decoding of the input (tolerance 0 where the
chain is exact), a sine's frequency, recorded bytes equal to sox's
conversion of the in= file, silence in an underrun, the mapped ring, the
drain, a mixer write.  Fails when sox is missing.

  audio_suite_check.py --emu EMU --kernel KERNEL --mkffsimage TOOL --devsw DEVSW --bin USERDIR --work DIR --card NAME
"""

import argparse
import array
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "ffsboot"))
import boot_console  # noqa: E402

# Encodings of the settings record.
ULAW, ALAW, SLE, SBE, ULE = 1, 2, 6, 7, 8
# sox's names of a raw file in each encoding (precision from the case).
SOX_ENC = {ULAW: ["-e", "mu-law"], ALAW: ["-e", "a-law"], SLE: ["-e", "signed", "-L"], SBE: ["-e", "signed", "-B"],
           ULE: ["-e", "unsigned", "-L"]}

SB16 = "sb,model=16,id=CTL0031,irq=5,dma=1,dma16=5,opl=opl3"
# A case: name, (encoding, precision, channels, rate), seconds of sine,
# audio_play options, checks, and for exact checks the tolerance in 16-bit
# steps (0 where the chain is exact).  "rate" is the rate the device writes
# back and the part's header shows.
CARDS = {
    "sb16": dict(device=SB16, expect=["sb0: Creative SB PnP Audio: dsp v4.05", "audio0 at sb0: full duplex, playback, capture, mmap, independent"],
                 inwav=("signed", 16, 2, 22050), cases=[
        dict(name="ulaw_dev_audio", fmt=(ULAW, 8, 1, 8000), dev="/dev/audio", tol=0, rate=8000),
        dict(name="s16le_44100", fmt=(SLE, 16, 2, 44100), tol=0, rate=44100, opts=["drain"], drain=True),
        dict(name="u8_22050", fmt=(ULE, 8, 1, 22050), tol=0, rate=22050),
        dict(name="s16be_22050", fmt=(SBE, 16, 2, 22050), tol=0, rate=22050),
        dict(name="alaw_8000", fmt=(ALAW, 8, 1, 8000), tol=0, rate=8000),
        dict(name="sine_11025", fmt=(SLE, 16, 1, 11025), tol=0, rate=11025, freq=1000, sine=True),
        # An underrun: play-all goes on after the silence with the next
        # sample; the default mode keeps time, dropping what came late.
        dict(name="underrun_all", fmt=(SLE, 16, 2, 22050), tol=0, rate=22050, opts=["all", "gap=300"], gap=True),
        dict(name="underrun_in_time", fmt=(SLE, 16, 2, 22050), tol=0, rate=22050, opts=["gap=300"], gap="time"),
        dict(name="mmap", fmt=(SLE, 16, 2, 22050), rate=22050, opts=["mmap"], mmap=True),
        # Full duplex: play over the 8-bit channel, record 16-bit over the other.
        dict(name="duplex", fmt=(ULE, 8, 1, 22050), tol=0, rate=22050, opts=["rec=4096,6,16,2"], rec=4096,
             recfmt=(SLE, 16, 2, 22050)),
        dict(name="record", record=(SLE, 16, 2, 22050), rec=4096),
        dict(name="mixer", fmt=(SLE, 16, 2, 22050), tol=0, rate=22050, opts=["mixer=master:200"],
             mixer=["30 c8", "31 c8"]),
    ]),
    "sbpro": dict(device="sb,model=pro,id=CTL0031,irq=5,dma=1,opl=opl3",
                  expect=["audio0 at sb0"], inwav=("unsigned", 8, 1, 22050), cases=[
        # The time constant's rates: 44100 (high speed) runs at 45454.
        dict(name="u8_44100", fmt=(ULE, 8, 1, 44100), tol=0, rate=45454),
        dict(name="u8_22050_stereo", fmt=(ULE, 8, 2, 22050), tol=0, rate=22727),
        dict(name="u8_22050", fmt=(ULE, 8, 1, 22050), tol=0, rate=22222),
        dict(name="ulaw_dev_audio", fmt=(ULAW, 8, 1, 8000), dev="/dev/audio", tol=256, rate=8000),
        dict(name="record_8bit", record=(ULE, 8, 1, 22050), rec=2048),
        dict(name="mixer", fmt=(ULE, 8, 1, 22050), tol=0, rate=22222, opts=["mixer=master:200"], mixer=["22 cc"]),
    ]),
    "sb20": dict(device="sb,model=2.0,id=CTL0031,irq=5,dma=1,opl=opl2", expect=["audio0 at sb0"], cases=[
        dict(name="u8_11025", fmt=(ULE, 8, 1, 11025), tol=0, rate=11111, opts=["drain"]),
        dict(name="ulaw_dev_audio", fmt=(ULAW, 8, 1, 8000), dev="/dev/audio", tol=256, rate=8000),
    ]),
    "sb1": dict(device="sb,model=1,id=CTL0031,irq=5,dma=1,opl=opl2", expect=["audio0 at sb0"], cases=[
        dict(name="u8_single_cycle", fmt=(ULE, 8, 1, 11025), tol=0, rate=11111, opts=["drain"]),
        dict(name="underrun", fmt=(ULE, 8, 1, 11025), tol=0, rate=11111, opts=["all", "gap=300"], gap=True),
    ]),
    "wss_ad1848k": dict(device="wss,codec=ad1848k", expect=["audio0 at wss0"], cases=[
        dict(name="ulaw_dev_audio", fmt=(ULAW, 8, 1, 8000), dev="/dev/audio", tol=0, rate=8000),
        dict(name="s16le_44100", fmt=(SLE, 16, 2, 44100), tol=0, rate=44100, opts=["drain"]),
        dict(name="s16be_22050", fmt=(SBE, 16, 2, 22050), tol=0, rate=22050),
    ]),
    "wss_cs4231a": dict(device="wss,codec=cs4231a,dma=1,dma2=0,lost-irq@block=3",
                        expect=["audio0 at wss0: full duplex"], inwav=("signed", 16, 2, 22050), cases=[
        dict(name="lost_irq_s16le", fmt=(SLE, 16, 2, 22050), tol=0, rate=22050, opts=["drain"]),
        dict(name="alaw_8000", fmt=(ALAW, 8, 1, 8000), tol=0, rate=8000),
        dict(name="u8_11025", fmt=(ULE, 8, 1, 11025), tol=0, rate=11025),
        dict(name="record", record=(SLE, 16, 2, 22050), rec=4096),
    ]),
    "wss_cs4236b": dict(device="wss,codec=cs4236b", expect=["audio0 at wss0"], cases=[
        dict(name="s16le_48000", fmt=(SLE, 16, 2, 48000), tol=0, rate=48000),
        dict(name="sine_11025", fmt=(SLE, 16, 1, 11025), tol=0, rate=11025, freq=1000, sine=True),
    ]),
    "ess1869": dict(device="ess,chip=1869,id=ESS1869,irq=5,dma=1", expect=["audio0 at ess0"],
                    inwav=("signed", 16, 2, 22050), cases=[
        dict(name="s16le_22050", fmt=(SLE, 16, 2, 22050), tol=0, rate=22050, opts=["drain"]),
        dict(name="ulaw_dev_audio", fmt=(ULAW, 8, 1, 8000), dev="/dev/audio", tol=0),
        dict(name="u8_11025", fmt=(ULE, 8, 1, 11025), tol=0),
        dict(name="record", record=(SLE, 16, 2, 22050), rec=4096),
    ]),
    "ess1888": dict(device="ess,chip=1888,id=ESS1879,irq=7,dma=1,dma2=0", expect=["audio0 at ess0"], cases=[
        dict(name="s16le_22050", fmt=(SLE, 16, 2, 22050), tol=0, opts=["drain"]),
        dict(name="s16be_22050", fmt=(SBE, 16, 2, 22050), tol=0),
    ]),
    "ess1788_polled": dict(device="ess,chip=1788,id=ESS1868,irq=none,dma=3,opl=none",
                           expect=["ess0: audio1 polled"], cases=[
        dict(name="s16le_22050", fmt=(SLE, 16, 2, 22050), tol=0, opts=["drain"]),
        dict(name="u8_11025", fmt=(ULE, 8, 1, 11025), tol=0),
    ]),
}


def sox_raw_args(fmt):
    enc, prec, ch, rate = fmt
    return ["-t", "raw", "-r", str(rate), "-c", str(ch), "-b", str(prec), *SOX_ENC[enc]]


def make_input(path, fmt, seconds, freq):
    """A sine of FREQ (SINE), else noise (found in what the card played at
    one place only), at a quarter of full scale, in FMT."""
    tones = ["sine", str(freq)] if freq else ["whitenoise"]
    subprocess.run(["sox", "-D", "-n", *sox_raw_args(fmt), path, "synth", str(seconds), *tones, "vol", "0.25"],
                   check=True)


def s16(cmd):
    """Runs sox CMD writing 16-bit signed little-endian raw to stdout: the samples."""
    out = subprocess.run(["sox", "-D", *cmd, "-t", "raw", "-e", "signed", "-b", "16", "-L", "-"],
                         capture_output=True, check=True).stdout
    a = array.array("h")
    a.frombytes(out[:len(out) // 2 * 2])
    return a


def find(got, want, tol, step):
    """The first index of WANT in GOT (at a multiple of STEP) within TOL per sample; -1 when none."""
    if tol == 0:
        gb, wb = got.tobytes(), want.tobytes()
        at = gb.find(wb)
        while at >= 0 and (at // 2) % step:
            at = gb.find(wb, at + 2)
        return at // 2 if at >= 0 and at % 2 == 0 else -1
    n = len(want)
    head = min(n, 32)
    for p in range(0, len(got) - n + 1, step):
        if all(abs(got[p + k] - want[k]) <= tol for k in range(head)) and \
           all(abs(got[p + k] - want[k]) <= tol for k in range(n)):
            return p
    return -1


def parts(out):
    base, ext = os.path.splitext(out)
    found, n = [], 0
    while True:
        p = out if n == 0 else f"{base}.{n}{ext}"
        if not os.path.exists(p):
            return found
        found.append(p)
        n += 1


def soxi(path, flag):
    return subprocess.run(["soxi", flag, path], capture_output=True, text=True).stdout.strip()


def hex_block(lines, start, stop):
    data = bytearray()
    for line in lines[start:stop]:
        m = re.match(r"^rec: ([0-9a-f]+)$", line)
        if m:
            data += bytes.fromhex(m.group(1))
    return bytes(data)


def case_lines(lines, name):
    """The console lines of the case NAME (between its run and end lines)."""
    start = next((i for i, l in enumerate(lines) if l.startswith("suite: run ") and f"/{name}." in l), None)
    if start is None:
        return None
    stop = next((i for i in range(start, len(lines)) if lines[i].startswith("suite: end ")), len(lines))
    return start, stop


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("--emu", "--kernel", "--mkffsimage", "--devsw", "--bin", "--work", "--card"):
        ap.add_argument(name, required=True)
    ap.add_argument("--budget", default="12G")
    ap.add_argument("--timeout", type=int, default=170)
    args = ap.parse_args()
    for tool in ("sox", "soxi"):
        if shutil.which(tool) is None:
            print(f"{tool} (Debian sox) is needed")
            return 1
    card = CARDS[args.card]
    work = os.path.join(args.work, args.card)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    out, log = os.path.join(work, "out.wav"), os.path.join(work, "mixer.log")
    device = card["device"] + f",out={out},mixer-log={log}"
    inwav = None
    if "inwav" in card:
        enc, bits, ch, rate = card["inwav"]
        inwav = os.path.join(work, "in.wav")
        tones = ["whitenoise"]
        subprocess.run(["sox", "-D", "-n", "-r", str(rate), "-c", str(ch), "-b", str(bits), "-e", enc, inwav,
                        "synth", "20", *tones, "vol", "0.5"], check=True)
        device += f",in={inwav}"
    script, manifest = [], ["dir / mode=0755", "dir /sbin mode=0755", "dir /etc mode=0755", "dir /a mode=0755",
                            "dir /dev mode=0755", "cdev /dev/console driver=cons minor=0 mode=0600",
                            "cdev /dev/audio driver=audio minor=128 mode=0666",
                            "cdev /dev/sound driver=audio minor=0 mode=0666",
                            "bdev /dev/wd0a driver=wd minor=0 mode=0640"]
    for prog, name in (("user-audio-suite-init", "init"), ("user-audio-play", "audio_play"),
                       ("user-audio-rec", "audio_rec")):
        manifest.append(f"file /sbin/{name} mode=0755 src={os.path.abspath(os.path.join(args.bin, prog))}")
    for c in card["cases"]:
        if "record" in c:
            enc, prec, ch, rate = c["record"]
            script.append(f"audio_rec /dev/sound {enc} {prec} {ch} {rate} {c['rec']} /a/{c['name']}.")
            continue
        raw = os.path.join(work, c["name"] + ".raw")
        make_input(raw, c["fmt"], 0.4 if "gap" in c else 0.25, c["freq"] if c.get("sine") else 0)
        manifest.append(f"file /a/{c['name']}.raw mode=0644 src={raw}")
        enc, prec, ch, rate = c["fmt"]
        script.append(" ".join(["audio_play", f"/a/{c['name']}.raw", c.get("dev", "/dev/sound"), str(enc),
                                str(prec), str(ch), str(rate), *c.get("opts", [])]))
    # audio_rec takes exactly six arguments: the trailing name only marks the case's lines.
    script = [s.rsplit(" ", 1)[0] + "\n#" + s.rsplit(" ", 1)[1] if s.startswith("audio_rec") else s for s in script]
    with open(os.path.join(work, "audio_suite"), "w") as f:
        f.write("\n".join(script) + "\n")
    manifest.append(f"file /etc/audio_suite mode=0644 src={os.path.join(work, 'audio_suite')}")
    with open(os.path.join(work, "root.manifest"), "w") as f:
        f.write("\n".join(manifest) + "\n")
    img = os.path.join(work, "root.img")
    subprocess.run([args.mkffsimage, "-o", img, "--devsw", args.devsw, "--format", "ufs2", "--label", "--size", "8M",
                    "--bsize", "8192", "--fsize", "1024", "--seed", "7", "--fsmnt", "/",
                    os.path.join(work, "root.manifest")], check=True)
    rc, lines = boot_console.boot(args.emu, args.kernel, img, args.budget, args.timeout,
                                  ["--cache", "strict", "--stats", "--device", device])
    bad = boot_console.ended_badly(rc, lines)
    at = 0
    for want in card["expect"] + ["suite: finished"]:
        at = next((i + 1 for i in range(at, len(lines)) if lines[i].startswith(want)), -1)
        if at < 0:
            bad.append(f"missing a console line starting {want!r} (in this order)")
            break
    bad += [f"{l}" for l in lines if l.startswith("suite: end ") and not l.endswith("status 0")]
    wavs = parts(out)
    decoded = [(p, s16([p])) for p in wavs]
    rec_lines = [i for i, l in enumerate(lines) if l.startswith("suite: run audio_rec")]
    for c in card["cases"]:
        tag = f"{args.card}.{c['name']}"
        if "record" in c:
            # The recording's lines follow its run line (the cases' order).
            idx = [i for i, cc in enumerate(x for x in card["cases"] if "record" in x) if cc is c][0]
            if idx >= len(rec_lines):
                bad.append(f"{tag}: did not run")
                continue
            start = rec_lines[idx]
            stop = next((i for i in range(start, len(lines)) if lines[i].startswith("suite: end ")), len(lines))
            check_record(bad, tag, hex_block(lines, start, stop), c["record"], c, inwav)
            continue
        span = case_lines(lines, c["name"])
        if span is None:
            bad.append(f"{tag}: did not run")
            continue
        text = lines[span[0]:span[1]]
        if "rec" in c:
            check_record(bad, tag, hex_block(lines, *span), c["recfmt"], c, inwav)
        raw = os.path.join(work, c["name"] + ".raw")
        want = full = s16([*sox_raw_args(c["fmt"]), raw])
        data = open(raw, "rb").read()
        ch = c["fmt"][2]
        if "mmap" in c:
            m = next((re.search(r"mapped ring (\d+) bytes, (\d+) copied", l) for l in text
                      if "mapped ring" in l), None)
            if not m:
                bad.append(f"{tag}: no mapped ring")
                continue
            want = array.array("h")
            want.frombytes(data[:int(m.group(2)) // 2 * 2])
        if "gap" in c:
            want = want[:len(want) // 2 // ch * ch]
        where = [(p, a, find(a, want, c.get("tol", 0), ch)) for p, a in decoded]
        hit = next(((p, a, at) for p, a, at in where if at >= 0), None)
        if "tol" not in c and "mmap" not in c:
            hit = None
            for p, a in decoded:
                if soxi(p, "-r") == str(c["rate"]) and soxi(p, "-c") == str(ch):
                    hit = (p, a, 0)
        if hit is None:
            bad.append(f"{tag}: the samples are not in what the card played ({len(wavs)} parts)")
            continue
        part, a, at = hit
        if "rate" in c and soxi(part, "-r") != str(c["rate"]):
            bad.append(f"{tag}: {os.path.basename(part)} at {soxi(part, '-r')} Hz, want {c['rate']}")
        m = next((re.search(r"settings rate (\d+)", l) for l in text if "settings rate" in l), None)
        if "rate" in c and (not m or m.group(1) != str(c["rate"])):
            bad.append(f"{tag}: the written-back rate is {m.group(1) if m else 'missing'}, want {c['rate']}")
        if c.get("sine"):
            seg = os.path.join(work, c["name"] + ".played.raw")
            with open(seg, "wb") as f:
                f.write(a[at:at + len(want)].tobytes())
            st = subprocess.run(["sox", "-t", "raw", "-r", soxi(part, "-r"), "-c", str(ch), "-b", "16", "-e", "signed",
                                 "-L", seg, "-n", "stat"], capture_output=True, text=True).stderr
            f = re.search(r"Rough\s+frequency:\s+(-?\d+)", st)
            if not f or abs(int(f.group(1)) - c["freq"]) > c["freq"] * 0.03:
                bad.append(f"{tag}: played frequency {f.group(1) if f else '?'} Hz, want {c['freq']}")
        if "gap" in c:
            half = len(full) // 2 // ch * ch  # samples before the pause
            first = find(a, full[:half], 0, ch)
            quiet = first + half
            while first >= 0 and quiet < len(a) and a[quiet] == 0:
                quiet += 1
            quiet -= (quiet - first) % ch
            if c["gap"] == "time":
                # After the silence the samples due at that time, none before.
                late = quiet - first
                if first < 0 or late <= half or late >= len(full) or \
                   a[quiet:quiet + 64].tobytes() != full[late:late + 64].tobytes() or \
                   a[quiet:first + len(full)].tobytes() != full[late:].tobytes():
                    bad.append(f"{tag}: after the underrun the card does not play the samples due then")
                continue
            second = find(a, full[half:], 0, ch)
            if first < 0 or second < first + half:
                bad.append(f"{tag}: the second half does not follow the first ({first}, {second})")
            elif second == first + half:
                bad.append(f"{tag}: no underrun: the halves are played back to back")
            elif any(a[first + half:second]):
                bad.append(f"{tag}: the underrun is not silence")
        if c.get("drain"):
            # The close after it halts the card: had the drain returned
            # early, the samples above would lack their tail.
            if not any(l.startswith("audio_play: drained at ") for l in text):
                bad.append(f"{tag}: the drain did not return")
        if "mixer" in c:
            got = open(log).read().split("\n") if os.path.exists(log) else []
            for entry in c["mixer"]:
                if not any(l.endswith(entry) for l in got):
                    bad.append(f"{tag}: mixer-log has no write {entry!r}")
    return boot_console.verdict(bad, f"audio-suite {args.card}")


def check_record(bad, tag, got, fmt, c, inwav):
    """GOT (recorded in FMT) holds sox's conversion of the in= file."""
    if len(got) != c["rec"]:
        bad.append(f"{tag}: recorded {len(got)} bytes, want {c['rec']}")
        return
    enc, prec, ch, rate = fmt
    want = subprocess.run(["sox", "-D", inwav, *sox_raw_args(fmt), "-"], capture_output=True, check=True).stdout
    body = got.lstrip(b"\0")
    cut = len(got) - len(body)
    body = got[cut - cut % (ch * prec // 8):]
    piece = body[:1024]
    if len(piece) < 256 or want.find(piece) < 0:
        bad.append(f"{tag}: the recorded bytes are not sox's conversion of the in= file")
    if c.get("zero_low") and any(body[0::2]):
        bad.append(f"{tag}: an 8-bit card's samples have a nonzero low byte")


if __name__ == "__main__":
    sys.exit(main())
