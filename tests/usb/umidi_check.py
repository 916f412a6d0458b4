#!/usr/bin/python3
"""The USB MIDI driver on the board (one boot, strict caches): mido makes a
sequence of every kind of message (notes, controllers, program and
pressure changes, pitch bend, system exclusive of several lengths, song
position and select, tune request, quarter frames, real-time bytes), its
bytes become the emulator MIDI function's in= stream, and the in-kernel
suite (dev/usb/tests/umidi_board_test.cpp) echoes what it received back
through the driver's senders.  Checked here, by mido and tshark only:

- the bytes the kernel received are the in= stream, in order;
- the function's out= stream, decoded by mido, is the same sequence;
- both hold for a second function with the garbled packet layout;
- the bus capture decodes as USB-MIDI event packets (usbaudio) with no
  malformed record, and its events both ways (cable, code index, bytes)
  are the sequence as USB-MIDI 1.0 packs it.

  umidi_check.py --emu EMU --kernel IMAGE --dir DIR
"""
import argparse
import os
import re
import subprocess
import sys

import mido

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "dev", "usb", "tests"))
import ohci_pcap_check  # noqa: E402


def sequence():
    m = mido.Message
    msgs = [
        m("note_on", channel=0, note=60, velocity=100),
        m("note_off", channel=0, note=60, velocity=0),
        m("note_on", channel=9, note=36, velocity=127),
        m("control_change", channel=3, control=7, value=90),
        m("program_change", channel=5, program=42),
        m("aftertouch", channel=2, value=33),
        m("polytouch", channel=1, note=64, value=20),
        m("pitchwheel", channel=15, pitch=-8192),
        m("pitchwheel", channel=4, pitch=8191),
        m("sysex", data=[0x7E, 0x7F, 0x09, 0x01]),  # GM on: ends in a 3-byte chunk
        m("sysex", data=[0x41]),                    # ends with two bytes
        m("sysex", data=[0x43, 0x10]),              # ends with one byte
        m("sysex", data=list(range(0x20, 0x40))),
        m("songpos", pos=1000),
        m("song_select", song=3),
        m("tune_request"),
        m("quarter_frame", frame_type=2, frame_value=5),
        m("clock"), m("start"), m("continue"), m("stop"), m("active_sensing"), m("reset"),
    ]
    for i in range(40):
        msgs.append(m("note_on", channel=i % 16, note=(30 + 3 * i) % 128, velocity=(i * 7) % 128))
    return msgs


def raw(msgs):
    out = bytearray()
    for msg in msgs:
        out += bytes(msg.bytes())
    return bytes(out)


def decode(data):
    p = mido.Parser()
    p.feed(data)
    return [msg for msg in p]


def usb_midi_events(msgs):
    """(code index, bytes) of each event packet for the messages, as
    USB-MIDI 1.0 packs them on cable 0: channel messages by status, system
    exclusive in 3-byte chunks (4) ending with 5, 6 or 7 by the last
    chunk's length, system common by length (F6 alone 5), real time 0xF."""
    out = []
    for msg in msgs:
        b = bytes(msg.bytes())
        if b[0] == 0xF0:
            chunks = [b[i:i + 3] for i in range(0, len(b), 3)]
            out += [(4, c) for c in chunks[:-1]] + [(4 + len(chunks[-1]), chunks[-1])]
        elif b[0] >= 0xF8:
            out.append((0xF, b))
        elif b[0] >= 0xF0:
            out.append(({1: 5, 2: 2, 3: 3}[len(b)], b))
        else:
            out.append((b[0] >> 4, b))
    return out


def tshark_check(pcap):
    """The MIDI events the capture holds, (code index, bytes) per
    direction (OUT from the submissions, IN from the completions), and its
    malformed records other than descriptor reads cut to their wLength
    (as dev/usb/tests/ohci_pcap_check.py allows them) and single-byte
    system common packets (code index 5, the tune request alone), which the
    decoder takes for the end of a system exclusive message that never
    began."""
    fields = subprocess.run(["tshark", "-r", pcap, "-Y", "usbaudio.midi.code_index", "-T", "fields",
                             "-e", "usb.urb_type", "-e", "usb.endpoint_address", "-e", "usbaudio.midi.cable_number",
                             "-e", "usbaudio.midi.code_index", "-e", "usbaudio.midi.event"],
                            capture_output=True, text=True)
    if fields.returncode != 0:
        return None, [fields.stderr]
    events = {"out": [], "in": []}
    for line in fields.stdout.splitlines():
        kind, ep, cables, cins, data = (line.split("\t") + [""] * 5)[:5]
        way = "in" if int(ep, 16) & 0x80 else "out"
        if (way == "out") != (kind == "'S'"):
            continue
        for cable, cin, ev in zip(cables.split(","), cins.split(","), data.split(",")):
            events[way].append((int(cable, 16), int(cin, 16), bytes.fromhex(ev)))
    rows = ohci_pcap_check.tshark_rows("tshark", pcap)
    tune = "usbaudio.midi.code_index == 5 && !(usbaudio.midi.code_index != 5) && usbaudio.midi.event == f6"
    common = subprocess.run(["tshark", "-r", pcap, "-Y", tune, "-T", "fields", "-e", "frame.number"],
                            capture_output=True, text=True).stdout.split()
    bad = [f for f in ohci_pcap_check.malformed_failures("tshark", pcap, rows, first_packet=8)
           if not any(f.startswith(f"frame {n} ") for n in common)]
    return events, bad


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--dir", required=True)
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    msgs = sequence()
    stream = raw(msgs)
    assert decode(stream) == msgs, "mido does not read back its own sequence"
    # umidi0 class compliant on root port 1, umidi1 the garbled layout of
    # its quirk row (0x0763:0x1041, a vendor interface tshark leaves alone)
    # on port 2, each echoing the same stream.
    pcap = os.path.join(a.dir, "bus.pcap")
    files = {d: (os.path.join(a.dir, f"{d}-in.bin"), os.path.join(a.dir, f"{d}-out.bin"))
             for d in ("umidi0", "umidi1")}
    for inp, out in files.values():
        with open(inp, "wb") as f:
            f.write(stream)
    for p in [pcap] + [out for _, out in files.values()]:
        if os.path.exists(p):
            os.unlink(p)
    runner = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ktest", "run_ktest.py")
    opts = ["--usb", f"ohci,pcap={pcap}",
            "--usb-device", "midi,at=1,in={},out={}".format(*files["umidi0"]),
            "--usb-device", "midi,at=2,vid=0x0763,pid=0x1041,in={},out={}".format(*files["umidi1"]),
            "--cache", "strict"]
    run = subprocess.run([sys.executable, runner, "--verbose", "--emu", a.emu, "--kernel", a.kernel,
                          "--pattern", "umidi.*", "--budget", "4G", "--timeout", "240",
                          *[f"--emu-option={o}" for o in opts], "umidi", "umidi_garbled"],
                         capture_output=True, text=True, errors="replace")
    sys.stdout.write(run.stdout)
    sys.stderr.write(run.stderr)
    failures = []
    if run.returncode != 0:
        failures.append("the in-kernel suite failed")
    for dev, (_, out) in files.items():
        got = bytearray()
        for line in run.stdout.splitlines():
            mt = re.search(rf"# {dev} in:((?: [0-9a-f]{{2}})+)", line)
            if mt:
                got += bytes(int(x, 16) for x in mt.group(1).split())
        if bytes(got) != stream:
            failures.append(f"{dev} received {len(got)} bytes, not the {len(stream)} of in= in order")
        sent = open(out, "rb").read() if os.path.exists(out) else b""
        back = decode(sent)
        if back != msgs:
            first = next((i for i, (x, y) in enumerate(zip(back, msgs)) if x != y), min(len(back), len(msgs)))
            failures.append(f"{dev}'s out= decodes to {len(back)} messages, not the {len(msgs)} sent; "
                            f"first difference at {first}")
    events, bad = tshark_check(pcap)
    if events is None:
        failures.append(f"tshark could not read the capture: {bad[0]}")
    else:
        failures += bad
        want = [(0, cin, b) for cin, b in usb_midi_events(msgs)]
        for way in ("out", "in"):
            if events[way] != want:
                first = next((i for i, (x, y) in enumerate(zip(events[way], want)) if x != y),
                             min(len(events[way]), len(want)))
                got_ev = events[way][first] if first < len(events[way]) else None
                want_ev = want[first] if first < len(want) else None
                failures.append(f"the capture's {way} events ({len(events[way])}) are not the {len(want)} "
                                f"of the sequence: event {first} is {got_ev}, not {want_ev}")
    for f in failures:
        print(f"FAIL: {f}")
    print("0 passed, 1 failed" if failures else "1 passed, 0 failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
