#!/usr/bin/python3
"""The USB serial boot: two CDC modems on the emulator's OHCI controller.

ucom1's far end is cabled to com1 (the init, tests/user/ucom_serial.c,
works the lines and the data across it); ucom0's far end is a pty where
python3-serial sends 256 KiB at 115200 bit/s that the guest echoes
under RTS/CTS.  Passes when the SHA-256 of what came back equals that of
what was sent, every step of the init reported ok, the attach lines and
--stats show the ports and the settings programmed, and tshark decodes
the controller's capture with the CDC line codings asked (115200 8N1 and
57600 7E2) and nothing malformed.  A Visor, a Palm, a Clie v3.5 and the
Kyocera phone on the same bus attach their ports (the Clie none).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

from pty_echo import EchoBoot

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ktest"))
import strict_caches  # noqa: E402

SIZE = 256 * 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--pcap", required=True)
    ap.add_argument("--timeout", type=float, default=240)
    a = ap.parse_args()
    shutil.copyfile(a.image, a.work)
    if os.path.exists(a.pcap):
        os.unlink(a.pcap)
    cmd = [a.emu, "--stats", "--cache", "strict", "--timeout", str(a.timeout), "--rtc-time", "1700000000",
           "--ide", "m5229", "--disk", a.work + ",channel=0,drive=0",
           "--usb", "ohci,ports=6,pcap=" + a.pcap,
           "--usb-device", "cdc-acm,at=1,host=pty,wait",
           "--usb-device", "cdc-acm,at=2,link=1", "--com", "1",
           "--usb-device", "visor,at=3", "--usb-device", "kyocera,at=4", "--usb-device", "palm,at=5",
           "--usb-device", "clie35,at=6",
           a.kernel, "root=wd0a", "console=fcom"]
    boot = EchoBoot(cmd, r"cdc-acm at 1 on (/dev/\S+)", "ucom-serial: ready")
    fail = boot.fail
    sent = boot.echo(SIZE, a.timeout, ready_wait=120)
    text, stats = boot.halt_and_stop()
    caches = strict_caches.problems(cmd, stats)
    if caches:
        fail("; ".join(caches))
    text = text.replace("\r", "")
    for line in ("ucom0 at umodem0\n", "ucom1 at umodem1\n", "umodem0: data interface 1, has CM over data, has break\n",
                 "ucom-serial: echoed %d bytes\n" % SIZE, "ucom-serial: done, 0 failed\n"):
        if line not in text:
            fail("no line %r" % line)
    # The handhelds and the phone: their ports by their records and interfaces.
    for pat in (r"ucom\d+ at uvisor0 portno 1: Generic\n", r"ucom\d+ at uvisor0 portno 2: HotSync\n",
                r"ucom\d+ at ukyopon0 portno 1: modem port\n", r"ucom\d+ at ukyopon1 portno 2: data transfer port\n",
                r"ucom\d+ at uvisor1 portno 0: sync\n", r"ucom\d+ at uvisor1 portno 1: sync\n",
                r"uvisor2: init failed, device type is neither visor nor palm\n"):
        if not re.search(pat, text):
            fail("no line matching %r" % pat)
    for step in ("flags", "link-out", "link-in", "lines-up", "rts-off", "break", "hangup"):
        if "ucom-serial: %s ok" % step not in text:
            fail("step %s" % step)
    want = [r"cdc-acm at 1: 115200 8N1 rtscts, dtr \w+, rts \w+, %d bytes sent, %d received, 0 overruns" % (SIZE, SIZE),
            r"cdc-acm at 2: 57600 7E2 rtscts, .* 0 overruns, 0 framing errors",
            r"com1: \S+ at 57600 7E2, .* 1 breaks"]
    for w in want:
        if not re.search(w, stats):
            fail("no statistics matching %r" % w)

    # The line codings as an independent decoder finds them: tshark picks
    # out the SET_LINE_CODING requests and their 7-byte payloads, read here
    # as the CDC standard lays them out (rate, stop bits, parity, data bits).
    t = subprocess.run(["tshark", "-r", a.pcap, "-Y", "usbcom.control.request_code == 0x20", "-T", "fields",
                        "-e", "usbcom.control.payload"], capture_output=True, text=True)
    if t.returncode != 0:
        fail("tshark: %s" % t.stderr)
    codings = set()
    for hexs in t.stdout.split():
        b = bytes.fromhex(hexs.replace(":", ""))
        if len(b) == 7:
            codings.add((int.from_bytes(b[0:4], "little"), b[4], b[5], b[6]))
    for c in ((115200, 0, 0, 8), (57600, 2, 2, 7)):
        if c not in codings:
            fail("tshark shows no line coding %s (it read %s)" % (c, sorted(codings)))
    # Malformed records are allowed only where the kernel itself cut a
    # descriptor read short (its 2-byte header reads): the answer is
    # exactly the wLength its SETUP asked for.
    fields = ["frame.number", "usb.urb_id", "usb.urb_type", "usb.bmRequestType", "usb.setup.wLength", "usb.data_len"]

    def rows(extra):
        r = subprocess.run(["tshark", "-r", a.pcap] + extra + ["-T", "fields"] + sum((["-e", f] for f in fields), []),
                           capture_output=True, text=True)
        return [dict(zip(fields, l.split("\t"))) for l in r.stdout.splitlines()]

    every = rows([])
    submits = {r["usb.urb_id"]: r for r in every if r["usb.urb_type"] == "'S'"}
    for r in rows(["-Y", "_ws.malformed"]):
        s = submits.get(r["usb.urb_id"])
        if r["usb.urb_type"] != "'C'" or s is None or s["usb.bmRequestType"] != "0x80" or \
                int(s["usb.setup.wLength"] or -1) != int(r["usb.data_len"] or -2):
            fail("tshark finds frame %s malformed (not a descriptor read cut to its wLength)" % r["frame.number"])
    print("ucom: %d bytes each way, sha256 %s; cable steps ok; line codings %s" % (SIZE, sent[:16], sorted(codings)))


if __name__ == "__main__":
    main()
