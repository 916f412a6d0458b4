#!/usr/bin/env python3
"""Runs the USB audio board suite (ktest "uaudio.*") with the emulator's
audio device on root port 1, strict caches and the bus captured (pcap=),
checks the attach lines, and holds the capture to an independent decoder
(tshark): every record decodes but the descriptor reads the kernel itself
cut short, the configuration the kernel read decodes as Audio 1.0 class
descriptors (revision 1.00, the streaming input terminal, the feature
unit, PCM at 44100 and 48000 Hz), none undecoded or of invalid length,
and the mixer's class requests address feature unit 2 on interface 0.
A second boot attaches a device whose units form a chain 240 deep.
A missing tshark fails the check.

  uaudio_board_check.py --emu EMU --kernel SORVIK_TEST
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ohci_pcap_check  # noqa: E402

ATTACH = [re.compile(r"^uaudio0 at uhub0 port 1 configuration 1 interface 0"),
          re.compile(r"^uaudio0: audio rev 1\.00$")]
AUDIO_FIELDS = ["usbaudio.ac_if_hdr.bcdADC", "usbaudio.ac_if_input.wTerminalType", "usbaudio.ac_if_fu.bUnitID",
                "usbaudio.as_if_gen.wFormatTag", "usbaudio.as_if_ft.tSamFreq", "usbaudio.undecoded",
                "usbaudio.ac_if_fu.invalid_length"]


def audio_values(tshark, pcap):
    cmd = [tshark, "-r", pcap, "-T", "fields", "-E", "separator=\t", "-E", "occurrence=a",
           "-E", "aggregator=,"]
    for f in AUDIO_FIELDS:
        cmd += ["-e", f]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    seen = {f: set() for f in AUDIO_FIELDS}
    for line in out.splitlines():
        for f, v in zip(AUDIO_FIELDS, line.split("\t")):
            seen[f].update(x for x in v.split(",") if x)
    return seen


def chain_descriptors(path, depth):
    """A device whose feature units (10, 11, ...) form one chain `depth`
    deep from the streaming input terminal to the speaker, each with a
    master mute, in the descriptor file form --usb-device reads."""
    dev = bytes([18, 1, 0x10, 0x01, 0, 0, 0, 8]) + struct.pack("<HHH", 0x1209, 0x0003, 0x0100) + bytes([0, 0, 0, 1])
    units = bytes([12, 0x24, 2, 1, 0x01, 0x01, 0, 2, 3, 0, 0, 0])
    for i in range(depth):
        units += bytes([8, 0x24, 6, 10 + i, 11 + i if i + 1 < depth else 1, 1, 0x01, 0])
    units += bytes([9, 0x24, 3, 2, 0x01, 0x03, 0, 10, 0])
    ac = bytes([9, 0x24, 1, 0x00, 0x01]) + struct.pack("<H", 9 + len(units)) + bytes([1, 1]) + units
    streaming = bytes([9, 4, 1, 0, 0, 1, 2, 0, 0, 9, 4, 1, 1, 1, 1, 2, 0, 0, 7, 0x24, 1, 1, 1, 1, 0,
                       11, 0x24, 2, 1, 2, 2, 16, 1, 0x44, 0xac, 0x00, 9, 5, 0x01, 0x09, 196, 0, 1, 0, 0,
                       7, 0x25, 1, 1, 0, 0, 0])
    body = bytes([9, 4, 0, 0, 0, 1, 1, 0, 0]) + ac + streaming
    cfg = bytes([9, 2]) + struct.pack("<H", 9 + len(body)) + bytes([2, 1, 0, 0x80, 50]) + body
    with open(path, "wb") as f:
        f.write(dev + cfg + bytes([4, 3, 0x09, 0x04]))


def ktest_run(args, device, word):
    runner = os.path.join(HERE, "..", "..", "..", "tests", "ktest", "run_ktest.py")
    cmd = [sys.executable, runner, "--verbose", "--emu", args.emu, "--kernel", args.kernel,
           "--pattern", "uaudio.*", "--budget", "4G", "--timeout", "240"]
    cmd += ["--emu-option=" + o for o in device + ["--cache", "strict"]] + [word]
    run = subprocess.run(cmd, capture_output=True, text=True, errors="replace")
    sys.stdout.write(run.stdout)
    sys.stderr.write(run.stderr)
    return run


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    args = ap.parse_args()
    tshark = shutil.which("tshark")
    if tshark is None:
        print("FAIL: tshark is not installed")
        return 1
    failures = []
    with tempfile.TemporaryDirectory() as d:
        pcap = os.path.join(d, "usb.pcap")
        chain = os.path.join(d, "chain.desc")
        chain_descriptors(chain, 240)
        if ktest_run(args, ["--usb", "ohci", "--usb-device", "audio,at=1,desc=" + chain], "deep_units").returncode:
            failures.append("the deep unit chain's boot failed")
        run = ktest_run(args, ["--usb", "ohci,pcap=" + pcap, "--usb-device", "audio,at=1"], "uaudio")
        if run.returncode != 0:
            failures.append("the board suite failed")
        lines = run.stdout.splitlines()
        for want in ATTACH:
            if not any(want.search(line) for line in lines):
                failures.append("no console line matches %r" % want.pattern)
        if not os.path.exists(pcap) or os.path.getsize(pcap) <= 24:
            failures.append("no capture records")
        else:
            rows = ohci_pcap_check.tshark_rows(tshark, pcap)
            failures += ohci_pcap_check.malformed_failures(tshark, pcap, rows, first_packet=8)
            seen = audio_values(tshark, pcap)
            # The decoder shows the revision as its major number.
            if not seen["usbaudio.ac_if_hdr.bcdADC"] & {"1", "1.00", "0x0100", "256"}:
                failures.append("usbaudio.ac_if_hdr.bcdADC: 1.00 not decoded (saw %s)"
                                % sorted(seen["usbaudio.ac_if_hdr.bcdADC"]))
            wants = {"usbaudio.ac_if_input.wTerminalType": "0x0101",
                     "usbaudio.ac_if_fu.bUnitID": "2", "usbaudio.as_if_gen.wFormatTag": "0x0001",
                     "usbaudio.as_if_ft.tSamFreq": "44100"}
            for field, value in wants.items():
                if value not in seen[field]:
                    failures.append("%s: %s not decoded (saw %s)" % (field, value, sorted(seen[field])))
            if "48000" not in seen["usbaudio.as_if_ft.tSamFreq"]:
                failures.append("usbaudio.as_if_ft.tSamFreq: 48000 not decoded")
            for bad in ("usbaudio.undecoded", "usbaudio.ac_if_fu.invalid_length"):
                if seen[bad]:
                    failures.append("%s present" % bad)
            # The mixer's requests: class, interface recipient, unit 2 on interface 0.
            mixer = [r for r in rows if r["usb.urb_type"] == "'S'" and r["usb.bmRequestType"] in ("0x21", "0xa1")]
            if not mixer:
                failures.append("no class requests to the audio-control interface")
            for r in mixer:
                if ohci_pcap_check.num(r["usb.setup.wIndex"]) != 0x0200:
                    failures.append("frame %s: wIndex %s, not unit 2 on interface 0"
                                    % (r["frame.number"], r["usb.setup.wIndex"]))
    for f in failures:
        print("FAIL: " + f)
    print("0 passed, 1 failed" if failures else "1 passed, 0 failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
