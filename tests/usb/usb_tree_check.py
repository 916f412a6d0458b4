#!/usr/bin/env python3
"""Boots the kernel under strict caches with an OHCI controller and the
USB devices of one scenario (the table below), its root the control
device's program as init (tests/user/usb_events.c), and judges the run:

- the scenario's console lines in order, and its absent lines;
- "usbev: passed" (the program's own checks: the event node's refusals,
  the control ioctl's edges, the records' layout);
- every device-information record in its new and old form says the same
  (the old one's texts are the new one's UTF-8 with each multi-byte
  character a "?"), and the tree the hubs' port records describe at the
  end is the scenario's tree; each attach line the kernel printed names
  what the record of that address says;
- the descriptors the program read through the control ioctl decode
  with tools/usb-desc.py (written apart from the kernel) without a fault,
  and say what the attach lines and records say: ids, revisions, class,
  strings, the power of the configuration in use, a hub's ports (and
  its "N ports with N removable" line);
- where the scenario says, the hub-class requests of the bus capture
  (pcap=) as tshark decodes them: an 8-port hub's descriptor read again
  at 10 bytes, the ports named; the port resets and disables of failed
  enumerations (a missing tshark fails the run);
- the events read while the run plugged and pulled devices are the
  scenario's, each of poll, kevent, SIGIO and a blocking read took a
  burst where the scenario has four or more, and every event read after
  the root mount carries the clock's time.

  usb_tree_check.py --emu EMU --kernel KERNEL --image IMG --desc-tool TOOL --scenario NAME
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ffsboot"))
import boot_console  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
RTC = 1700000000

HUB = "Sorvik Emulated USB hub"
TEST = "Sorvik USB test device"
ROOT = "vendor 0x10b9 OHCI root hub"


def hubs(path, n, ports=None, extra=""):
    """n hubs nested from root port PATH down each first port."""
    out = []
    for _ in range(n):
        out += ["--usb-device", "hub,at=%s%s%s" % (path, ",ports=%d" % ports if ports else "", extra)]
        path += ".1"
    return out


def ugen(text, hub, port):
    """The generic driver's lines for a device no other driver takes (the
    test device): its attachment on the hub's port, then its description."""
    return [r"re:ugen\d+ at %s port %d" % (hub, port), "re:ugen\\d+: " + re.escape(text)]


# name: emulator options, boot words, ordered console lines ("re:" a
# pattern), absent lines, the tree at the end (path -> product text), the
# events read while watching (compact: "+A product", "-A product", "d+ name",
# "d- name"; a detach record's texts are read without the device's
# strings), whether each wait method must have taken a burst.
SCENARIOS = {
    # The root hub alone: its two ports powered and empty.
    "root_hub": dict(
        emu=["--usb", "ohci"],
        expect=["ohci0: OHCI version 1.0", "usb0 at ohci0: USB revision 1.0",
                "uhub0 at usb0: vendor 0x10b9 OHCI root hub, class 9/0, rev 1.00/1.00, addr 1",
                "uhub0: 2 ports with 2 removable, self powered"],
        tree={"": ROOT},
        watch=[]),
    # A 4-port hub on root port 1 with a test device on its port 2, and a
    # test device on root port 2 beside it.
    "hub_and_devices": dict(
        emu=["--usb", "ohci", "--usb-device", "hub,at=1,ports=4", "--usb-device", "test,at=1.2",
             "--usb-device", "test,at=2"],
        expect=["uhub0 at usb0: vendor 0x10b9 OHCI root hub, class 9/0, rev 1.00/1.00, addr 1",
                "uhub1 at uhub0 port 1: Sorvik Emulated USB hub, class 9/0, rev 1.10/1.00, addr 2",
                "uhub1: 4 ports with 4 removable, self powered",
                *ugen("Sorvik USB test device, class 0/0, rev 1.10/1.00, addr 3", "uhub1", 2),
                *ugen("Sorvik USB test device, class 0/0, rev 1.10/1.00, addr 4", "uhub0", 2)],
        tree={"": ROOT, "1": HUB, "1.2": TEST, "2": TEST},
        watch=[]),
    # Six hubs nested: the sixth, below the depth limit, is ignored, and
    # the device behind it never seen; one beside the fifth hub's child
    # attaches.
    "six_nested_hubs": dict(
        emu=["--usb", "ohci", *hubs("1", 6, ports=2), "--usb-device", "test,at=1.1.1.1.1.2",
             "--usb-device", "test,at=1.1.1.1.1.1.1"],
        expect=["uhub1 at uhub0 port 1: Sorvik Emulated USB hub, class 9/0, rev 1.10/1.00, addr 2",
                "uhub5 at uhub4 port 1: Sorvik Emulated USB hub, class 9/0, rev 1.10/1.00, addr 6",
                "uhub6 at uhub5 port 1: Sorvik Emulated USB hub, class 9/0, rev 1.10/1.00, addr 7",
                "uhub6: hub depth (5) exceeded, hub ignored",
                *ugen("Sorvik USB test device, class 0/0, rev 1.10/1.00, addr 8", "uhub5", 2)],
        absent=["uhub6: 2 ports with 2 removable, self powered"],
        ignored_hubs={7},
        tree={"": ROOT, "1": HUB, "1.1": HUB, "1.1.1": HUB, "1.1.1.1": HUB, "1.1.1.1.1": HUB,
              "1.1.1.1.1.1": HUB, "1.1.1.1.1.2": TEST},
        watch=[]),
    # An 8-port hub (its descriptor read again at 10 bytes) with devices
    # on its first and last ports.
    "eight_port_hub": dict(
        emu=["--usb", "ohci", "--usb-device", "hub,at=2,ports=8", "--usb-device", "test,at=2.1",
             "--usb-device", "test,at=2.8,pid=0x0008"],
        expect=["uhub1 at uhub0 port 2: Sorvik Emulated USB hub, class 9/0, rev 1.10/1.00, addr 2",
                "uhub1: 8 ports with 8 removable, self powered",
                *ugen("Sorvik USB test device, class 0/0, rev 1.10/1.00, addr 3", "uhub1", 1),
                *ugen("Sorvik USB test device, class 0/0, rev 1.10/1.00, addr 4", "uhub1", 8)],
        tree={"": ROOT, "2": HUB, "2.1": TEST, "2.8": TEST},
        pcap=dict(hub_reads=(2, [9, 10]), ports=(2, set(range(1, 9)))),
        watch=[]),
    # A low-speed device behind a hub, plugged in while the program
    # watches, then pulled out.
    "low_speed_on_hub": dict(
        emu=["--usb", "ohci", "--usb-device", "hub,at=1", "--usb-device", "test,at=1.3,low-speed,plug-ms=25000,"
             "unplug-ms=29000"],
        expect=["uhub1 at uhub0 port 1: Sorvik Emulated USB hub, class 9/0, rev 1.10/1.00, addr 2",
                *ugen("Sorvik USB test device, class 0/0, rev 1.10/1.00, addr 3", "uhub1", 3)],
        tree={"": ROOT, "1": HUB},
        speeds={3: 1},
        watch=["+3 USB test device", "d+ ugen0", "d- ugen0", "-3 product 0x0001"]),
    # Hot plug and unplug: a test device on root port 2, then a hub with a
    # device behind it on port 1, the hub pulled out (its driver's
    # disconnect line, its child gone first), the device pulled out, a
    # hub on port 3.
    "hot_plug": dict(
        emu=["--usb", "ohci,ports=3", "--usb-device", "test,at=2,plug-ms=25000,unplug-ms=37000",
             "--usb-device", "hub,at=1,plug-ms=29000,unplug-ms=33000", "--usb-device", "test,at=1.4",
             "--usb-device", "hub,at=3,plug-ms=41000,ports=2"],
        expect=["usbev: watching",
                *ugen("Sorvik USB test device, class 0/0, rev 1.10/1.00, addr 2", "uhub0", 2),
                "uhub1 at uhub0 port 1: Sorvik Emulated USB hub, class 9/0, rev 1.10/1.00, addr 3",
                *ugen("Sorvik USB test device, class 0/0, rev 1.10/1.00, addr 4", "uhub1", 4),
                "uhub1: at uhub0 port 1 (addr 3) disconnected",
                "uhub1 at uhub0 port 3: Sorvik Emulated USB hub, class 9/0, rev 1.10/1.00, addr 2",
                "uhub1: 2 ports with 2 removable, self powered",
                "usbev: passed"],
        tree={"": ROOT, "3": HUB},
        watch=["+2 USB test device", "d+ ugen0", "+3 Emulated USB hub", "d+ uhub1", "+4 USB test device",
               "d+ ugen1", "d- ugen1", "-4 product 0x0001", "d- uhub1", "-3 product 0x0002", "d- ugen0",
               "-2 product 0x0001", "+2 Emulated USB hub", "d+ uhub1"],
        methods=True),
    # Enumeration faults behind a hub: ten device-descriptor reads without
    # an answer disable the port, five are outlived (the port reset after
    # the fourth), a refused address disables the port; one beside them
    # attaches; on a root port, five more outlived while the program
    # watches.
    "enumeration_faults": dict(
        emu=["--usb", "ohci", "--usb-device", "hub,at=1", "--usb-device", "test,at=1.1,fail-ddesc=10",
             "--usb-device", "test,at=1.2,fail-ddesc=5", "--usb-device", "test,at=1.3,setaddr=fail",
             "--usb-device", "test,at=1.4", "--usb-device", "test,at=2,fail-ddesc=5,plug-ms=45000"],
        expect=["uhub1: device problem, disabling port 1",
                *ugen("Sorvik USB test device, class 0/0, rev 1.10/1.00, addr 3", "uhub1", 2),
                "uhub1: device problem, disabling port 3",
                *ugen("Sorvik USB test device, class 0/0, rev 1.10/1.00, addr 4", "uhub1", 4),
                "usbev: watching",
                *ugen("Sorvik USB test device, class 0/0, rev 1.10/1.00, addr 5", "uhub0", 2)],
        absent=["uhub1: device problem, disabling port 2", "uhub1: device problem, disabling port 4",
                "uhub0: device problem, disabling port 2"],
        tree={"": ROOT, "1": HUB, "1.2": TEST, "1.4": TEST, "2": TEST},
        # On the wire, the hub's port 1 reset when found, after the fourth
        # and the eighth failure; port 2 when found, after the fourth, and
        # once more before its address; ports 1 and 3 disabled.
        pcap=dict(resets=(2, {1: 3, 2: 3, 3: 2, 4: 2}), disabled=(2, {1, 3})),
        watch=["+5 USB test device", "d+ ugen2"]),
    # Power: a bus-powered hub gives each port 100 mA; a device asking 500
    # is refused (announced, then announced gone, its address given to
    # the next); on a root port 500 mA is allowed.
    "no_power": dict(
        emu=["--usb", "ohci", "--usb-device", "hub,at=1,power=bus", "--usb-device", "test,at=1.1,maxpower=500",
             "--usb-device", "test,at=1.2", "--usb-device", "test,at=2,maxpower=500"],
        expect=["uhub1 at uhub0 port 1: Sorvik Emulated USB hub, class 9/0, rev 1.10/1.00, addr 2",
                "uhub1: 4 ports with 4 removable, bus powered",
                "usb0: device addr 3 (config 1) exceeds power budget, 500 mA > 100 mA",
                "uhub1: port 1, set config at addr 3 failed",
                "uhub1: device problem, disabling port 1",
                *ugen("Sorvik USB test device, class 0/0, rev 1.10/1.00, addr 3", "uhub1", 2),
                *ugen("Sorvik USB test device, class 0/0, rev 1.10/1.00, addr 4", "uhub0", 2)],
        absent=["usb0: device addr 4 (config 1) exceeds power budget, 500 mA > 500 mA"],
        tree={"": ROOT, "1": HUB, "1.2": TEST, "2": TEST},
        powers={2: 100, 3: 100, 4: 500},
        boot_events=["+2 Emulated USB hub", "d+ uhub1", "+3 USB test device", "-3 product 0x0001",
                     "+3 USB test device", "+4 USB test device"],
        watch=[]),
    # Port errors: the port of a hub behind a hub disabled twice, each
    # time the hub is taken off and put back without a message (the
    # first error of a port, and the count starts again after a good
    # enumeration), then the port of a test device.
    "port_errors": dict(
        emu=["--usb", "ohci", "--usb-device", "hub,at=1,port-error@45000=3,port-error@51000=3,port-error@57000=2",
             "--usb-device", "test,at=1.2", "--usb-device", "hub,at=1.3,ports=2"],
        expect=["usbev: watching",
                "uhub2: at uhub1 port 3 (addr 4) disconnected",
                "uhub2 at uhub1 port 3: Sorvik Emulated USB hub, class 9/0, rev 1.10/1.00, addr 4",
                "uhub2: at uhub1 port 3 (addr 4) disconnected",
                "uhub2 at uhub1 port 3: Sorvik Emulated USB hub, class 9/0, rev 1.10/1.00, addr 4",
                *ugen("Sorvik USB test device, class 0/0, rev 1.10/1.00, addr 3", "uhub1", 2)],
        absent=["uhub1: port error, restarting port 3", "uhub1: port error, restarting port 2",
                "uhub1: port error, giving up port 3", "uhub1: illegal enable change, port 3"],
        tree={"": ROOT, "1": HUB, "1.2": TEST, "1.3": HUB},
        watch=["d- uhub2", "-4 product 0x0002", "+4 Emulated USB hub", "d+ uhub2",
               "d- uhub2", "-4 product 0x0002", "+4 Emulated USB hub", "d+ uhub2",
               "d- ugen0", "-3 product 0x0001", "+3 USB test device", "d+ ugen0"]),
    # Over-current: one port of a hub loses its power (its device gone,
    # the other port's kept), then a whole hub (both its devices gone, the
    # hub behind it with its disconnect line); the ports stay off, and the
    # hubs stop reporting the changes once taken note of.
    "over_current": dict(
        emu=["--usb", "ohci", "--usb-device", "hub,at=1,overcurrent@45000=2", "--usb-device", "test,at=1.1",
             "--usb-device", "test,at=1.2", "--usb-device", "hub,at=2,overcurrent@51000=0",
             "--usb-device", "test,at=2.1", "--usb-device", "hub,at=2.3,ports=2"],
        expect=["usbev: watching", "uhub3: at uhub2 port 3 (addr 7) disconnected"],
        tree={"": ROOT, "1": HUB, "1.1": TEST, "2": HUB},
        watch=["d- ugen1", "-4 product 0x0001", "d- ugen2", "-6 product 0x0001", "d- uhub3", "-7 product 0x0002"],
        max_control=120),
    # Texts: a device whose strings are not ASCII and carry blanks around
    # them (trimmed; the old records' texts with "?").
    "strings": dict(
        emu=["--usb", "ohci", "--usb-device", "test,at=2,desc=@DESC@"],
        desc={"device": {"bcdUSB": "0x0110", "idVendor": "0x1209", "idProduct": "0x00e9", "bcdDevice": "0x0213",
                         "manufacturer": "  S\u00f6rvik Labs ", "product": "Pr\u00fcfger\u00e4t \u00bd\u20ac",
                         "serial": "N\u00ba42"},
              "configurations": [{"bConfigurationValue": 1, "bmAttributes": "0x80", "MaxPower_mA": 98,
                                  "interfaces": [{"bInterfaceNumber": 0, "endpoints": [
                                      {"address": "0x81", "type": "interrupt", "wMaxPacketSize": 8,
                                       "bInterval": 10}]}]}]},
        expect=[*ugen("S\u00f6rvik Labs Pr\u00fcfger\u00e4t \u00bd\u20ac, class 0/0, rev 1.10/2.13, addr 2",
                      "uhub0", 2)],
        tree={"": ROOT, "2": "S\u00f6rvik Labs Pr\u00fcfger\u00e4t \u00bd\u20ac"},
        serials={2: "N\u00ba42"},
        watch=[]),
}


def unescape(s):
    """The program's text (printable ASCII, \\xHH) as bytes."""
    return re.sub(rb"\\x([0-9a-f]{2})", lambda m: bytes([int(m.group(1), 16)]), s.encode("latin-1"))


def utf8_to_old(b):
    """What the old records hold of a UTF-8 text: ASCII kept, each multi-byte sequence one '?'."""
    out = bytearray()
    i = 0
    while i < len(b):
        if b[i] < 0x80:
            out.append(b[i])
            i += 1
            continue
        out.append(ord("?"))
        i += 1
        while i < len(b) and (b[i] & 0xC0) == 0x80:
            i += 1
    return bytes(out[:127])


FIELD = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S+)')


def fields(s):
    d = {}
    for k, v in FIELD.findall(s):
        d[k] = unescape(v[1:-1]).decode("utf-8", errors="replace") if v.startswith('"') else v
    return d


def console_text(line):
    """A console line (read as latin-1) as the UTF-8 the kernel printed."""
    try:
        return line.encode("latin-1").decode("utf-8")
    except UnicodeError:
        return line


ATTACH = re.compile(r"^(?:(uhub\d+) at (\w+)(?: port (\d+))?: |ugen\d+: )?(.*), class (\d+)/(\d+), rev ([0-9a-f.]+)/"
                    r"([0-9a-f.]+), addr (\d+)(?:, (uhub\d+) port (\d+) not configured)?$")


def decode(tool, hexbytes):
    r = subprocess.run([sys.executable, tool, "decode", "--hex", hexbytes], capture_output=True, text=True)
    return r.returncode, r.stdout.splitlines(), r.stderr.strip()


def bcd(v):
    return "%x.%02x" % (v >> 8, v & 0xFF)


def check(sc, lines, tool):
    bad = []
    text = [console_text(l) for l in lines]
    bad += boot_console.ended_badly(0, text)
    if "usbev: passed" not in text:
        bad.append("the program's own checks did not pass")
    at = 0
    for want in sc.get("expect", []):
        for i in range(at, len(text)):
            if (re.fullmatch(want[3:], text[i]) if want.startswith("re:") else text[i] == want):
                at = i + 1
                break
        else:
            bad.append("missing console line (in this order): %r" % want)
    for gone in sc.get("absent", []):
        if gone in text:
            bad.append("console line present: %r" % gone)

    # The records, new against old, per listing.
    infos = {"boot": {}, "end": {}}
    for l in text:
        m = re.match(r"usbinfo: (boot|end) (new|old) (.*)$", l)
        if m:
            f = fields(m.group(3))
            infos[m.group(1)].setdefault(int(f["addr"]), {})[m.group(2)] = f
    for when, recs in infos.items():
        for addr, forms in recs.items():
            new, old = forms.get("new"), forms.get("old")
            if new is None or old is None:
                bad.append("%s: address %d has only the %s record" % (when, addr, "new" if new else "old"))
                continue
            for k, v in new.items():
                if k == "serial":
                    continue
                want = v
                if k in ("vendor", "product"):
                    want = utf8_to_old(v.encode("utf-8")).decode("ascii")
                if old.get(k) != want:
                    bad.append("%s: address %d: old record's %s %r, the new one's %r" % (when, addr, k, old.get(k), v))
    end = {a: f["new"] for a, f in infos["end"].items() if "new" in f}
    boot = {a: f["new"] for a, f in infos["boot"].items() if "new" in f}

    # The tree the hubs' port records give, from the root hub down.
    tree = {}

    def walk(addr, path, seen):
        r = end.get(addr)
        if r is None or addr in seen:
            bad.append("the tree names address %d, which has no record" % addr)
            return
        seen.add(addr)
        tree[path] = (r["vendor"] + " " + r["product"]).strip()
        if r.get("ports"):
            for i, p in enumerate(r["ports"].split(",")):
                if int(p) < 128:
                    walk(int(p), (path + "." if path else "") + str(i + 1), seen)
    walk(1, "", set())
    if tree != sc["tree"]:
        bad.append("the records' tree %s, the scenario's %s" % (tree, sc["tree"]))
    if len(end) != len(tree):
        bad.append("%d records at the end, %d in the tree" % (len(end), len(tree)))
    for addr, speed in sc.get("speeds", {}).items():
        got = [f for l in text for f in [fields(l)] if l.startswith("usbev: ") and f.get("addr") == str(addr)]
        if not got or any(f.get("speed") != str(speed) for f in got):
            bad.append("address %d: the events' speeds %s, not %d" % (addr, [f.get("speed") for f in got], speed))
    for addr, serial in sc.get("serials", {}).items():
        if end.get(addr, {}).get("serial") != serial:
            bad.append("address %d: serial %r, not %r" % (addr, end.get(addr, {}).get("serial"), serial))

    # Each attach line against the record of its address (at the boot
    # listing, or the first event of that address).
    started = text.index("usbev: started") if "usbev: started" in text else len(text)
    for i, l in enumerate(text):
        m = ATTACH.match(l)
        if not m:
            continue
        addr = int(m.group(9))
        r = boot.get(addr) if i < started else None
        if r is None:
            evs = [fields(e) for e in text[i:] if e.startswith("usbev: ") and " type=3 " in e]
            evs = [f for f in evs if f.get("addr") == str(addr)]
            r = evs[0] if evs else None
        if r is None:
            bad.append("no record for the attach line %r" % l)
            continue
        name = (r["vendor"] + " " + r["product"]).strip()
        cls = r["class"].split("/")
        if (m.group(4), m.group(5), m.group(6), m.group(8)) != (name, cls[0], cls[1], r["release"]):
            bad.append("attach line %r, record %s" % (l, r))

    # The descriptors, decoded.
    descs = {}
    for l in text:
        m = re.match(r"usbdesc: addr=(\d+) (device|config\d+|string\d|hub)((?: [0-9a-f]{2})*)$", l)
        if m:
            descs.setdefault(int(m.group(1)), {})[m.group(2)] = m.group(3).strip()
    for addr, d in descs.items():
        r = boot.get(addr)
        if r is None:
            bad.append("descriptors of address %d, which has no record" % addr)
            continue
        rc, out, err = decode(tool, d.get("device", ""))
        dev = re.match(r"Device: bcdUSB (\S+) class (\d+)/(\d+)/(\d+) bMaxPacketSize0 (\d+) idVendor (\S+) "
                       r"idProduct (\S+) bcdDevice (\S+) iManufacturer (\d+) iProduct (\d+) iSerialNumber (\d+)",
                       out[0] if out else "")
        if rc != 0 or not dev:
            bad.append("address %d: the device descriptor does not decode: %s" % (addr, err))
            continue
        ids = "%s:%s" % (dev.group(6), dev.group(7))
        if ids != r["ids"] or dev.group(8) != r["release"] or "/".join(dev.group(2, 3, 4)) != r["class"]:
            bad.append("address %d: descriptor %s, record %s" % (addr, out[0], r))
        line = [l for l in text if (m := ATTACH.match(l)) and int(m.group(9)) == addr]
        if line and ATTACH.match(line[0]).group(7) != dev.group(1):
            bad.append("address %d: bcdUSB %s, the attach line says %s" % (addr, dev.group(1), line[0]))
        strings = {}
        for s in (1, 2, 3):
            if "string%d" % s in d and d["string%d" % s]:
                rc, out, err = decode(tool, d.get("string0", "") + " " + d["string%d" % s])
                sm = re.match(r'String 1: (".*")$', out[1] if len(out) > 1 else "")
                if rc != 0 or not sm:
                    bad.append("address %d: string %d does not decode: %s" % (addr, s, err))
                    continue
                import json
                strings[s] = json.loads(sm.group(1))
        for idx, key in ((int(dev.group(9)), "vendor"), (int(dev.group(10)), "product"), (int(dev.group(11)), "serial")):
            if idx and idx in strings and strings[idx].strip() != r[key]:
                bad.append("address %d: string %d %r, record's %s %r" % (addr, idx, strings[idx], key, r[key]))
        conf = [v for k, v in d.items() if k.startswith("config")]
        for c in conf:
            rc, out, err = decode(tool, c)
            if rc != 0:
                bad.append("address %d: a configuration does not decode: %s" % (addr, err))
                continue
            cm = re.match(r"Configuration: .*bConfigurationValue (\d+) .*bmAttributes (0x..)(.*) MaxPower (\d+) mA",
                          out[0])
            if cm and cm.group(1) == r["config"]:
                want = "0" if "self-powered" in cm.group(3) else cm.group(4)
                if r["power"] != want:
                    bad.append("address %d: configuration %s draws %s mA, record says %s" % (addr, cm.group(1),
                                                                                             want, r["power"]))
        if "hub" in d:
            rc, out, err = decode(tool, d["hub"])
            hm = re.match(r"Hub: bNbrPorts (\d+)", out[0] if out else "")
            # The hub's own line: its ports, how many removable, its power.
            rm = re.search(r"removable ports (\S+)", out[0] if out else "")
            names = [ATTACH.match(l).group(1) for l in line if ATTACH.match(l).group(1)]
            says = [l for n in names[:1] for l in text if l.startswith(n + ": ") and " removable, " in l]
            if says and hm and rm:
                removable = 0 if rm.group(1) == "none" else len(rm.group(1).split(","))
                self_powered = r["power"] == "0"
                want = "%s: %s port%s with %d removable, %s powered" % (
                    names[0], hm.group(1), "" if hm.group(1) == "1" else "s", removable,
                    "self" if self_powered else "bus")
                if says[0] != want:
                    bad.append("hub line %r, its descriptors say %r" % (says[0], want))
            ignored = r["nports"] == "0" and addr in sc.get("ignored_hubs", ())
            if rc != 0 or not hm or (hm.group(1) != r["nports"] and not ignored):
                bad.append("address %d: hub descriptor %s (%s), record's ports %s" % (addr, out, err, r["nports"]))
    for addr in boot:
        if addr not in descs:
            bad.append("no descriptors read from address %d" % addr)

    # The events read while watching.
    watched = []
    methods = set()
    watching = False
    for l in text:
        if l == "usbev: watching":
            watching = True
            continue
        m = re.match(r"usbev: (\w+) (new|old) t=(\d+)\.(\d+) type=(\d) (.*)$", l)
        if not m:
            continue
        if watching:
            if int(m.group(3)) < RTC:
                bad.append("event stamped %s, before the clock's time: %r" % (m.group(3), l))
            if m.group(1) != "then":
                methods.add(m.group(1))
            f = fields(m.group(6))
            t = int(m.group(5))
            if t in (3, 4):
                watched.append("%s%s %s" % ("+" if t == 3 else "-", f["addr"], f["product"]))
            elif t in (5, 6):
                watched.append("d%s %s" % ("+" if t == 5 else "-", f["name"]))
            else:
                watched.append("bus%d %s" % (t, f.get("bus")))
    booted = []
    for l in text:
        if l == "usbev: watching":
            break
        m = re.match(r"usbev: (\w+) (new|old) t=(\d+)\.(\d+) type=([34]) (.*)$", l) or \
            re.match(r"usbev: (\w+) (new|old) t=(\d+)\.(\d+) type=([56]) (.*)$", l)
        if m:
            f = fields(m.group(6))
            t = int(m.group(5))
            booted.append("%s%s %s" % ("+" if t == 3 else "-", f["addr"], f["product"]) if t in (3, 4)
                          else "d%s %s" % ("+" if t == 5 else "-", f["name"]))
    want = sc.get("boot_events", [])
    it = iter(booted)
    if not all(any(w == b for b in it) for w in want):
        bad.append("boot events %s do not hold %s in order" % (booted, want))
    for addr, mA in sc.get("powers", {}).items():
        if end.get(addr, {}).get("power") != str(mA):
            bad.append("address %d draws %s mA by its record, not %d" % (addr, end.get(addr, {}).get("power"), mA))
    if "max_control" in sc:
        st = [re.search(r"control=(\d+)", l) for l in text if "stats" in l and l.startswith(("usbdesc:", "usbev:"))]
        st = [int(m.group(1)) for m in st if m]
        if len(st) != 2 or st[1] - st[0] > sc["max_control"]:
            bad.append("control transfers while watching: %s, at most %d wanted" % (st, sc["max_control"]))
    if watched != sc["watch"]:
        bad.append("events while watching %s, the scenario's %s" % (watched, sc["watch"]))
    if sc.get("methods") and methods != {"poll", "kevent", "sigio", "read"}:
        bad.append("bursts taken by %s, not by all of poll, kevent, sigio, read" % sorted(methods))
    return bad


PCAP_FIELDS = ["frame.number", "usb.urb_id", "usb.urb_type", "usb.device_address", "usb.bmRequestType",
               "usbhub.setup.bRequest", "usbhub.setup.PortFeatureSelector", "usbhub.setup.Port",
               "usbhub.setup.wLength", "usbhub.setup.DescriptorType", "usb.data_len"]


def tshark_rows(tshark, pcap, extra=()):
    cmd = [tshark, "-r", pcap, *extra, "-T", "fields", "-E", "separator=\t", "-E", "occurrence=f"]
    for f in PCAP_FIELDS:
        cmd += ["-e", f]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    return [dict(zip(PCAP_FIELDS, (l.split("\t") + [""] * len(PCAP_FIELDS))[:len(PCAP_FIELDS)]))
            for l in out.splitlines()]


def num(v):
    return int(v, 0) if v else None


def check_pcap(want, pcap):
    """The hub-class requests of the capture, as tshark decodes them."""
    tshark = shutil.which("tshark")
    if tshark is None:
        return ["tshark is not installed"]
    if not os.path.exists(pcap) or os.path.getsize(pcap) <= 24:
        return ["no capture records"]
    bad = []
    rows = tshark_rows(tshark, pcap)
    malformed = {r["frame.number"] for r in tshark_rows(tshark, pcap, ["-Y", "_ws.malformed"])}
    sub = [r for r in rows if r["usb.urb_type"] == "'S'"]
    done = {r["usb.urb_id"]: r for r in rows if r["usb.urb_type"] == "'C'"}
    hubreq = [r for r in sub if r["usb.bmRequestType"] in ("0x23", "0xa3", "0xa0", "0x20")]
    for r in hubreq:
        if r["frame.number"] in malformed:
            bad.append("hub request in frame %s is malformed" % r["frame.number"])
    if "hub_reads" in want:
        addr, lens = want["hub_reads"]
        reads = [r for r in hubreq if num(r["usb.device_address"]) == addr and r["usb.bmRequestType"] == "0xa0"
                 and num(r["usbhub.setup.DescriptorType"]) == 0x29][:len(lens)]
        got = [num(r["usbhub.setup.wLength"]) for r in reads]
        back = [num(done[r["usb.urb_id"]]["usb.data_len"]) if r["usb.urb_id"] in done else None for r in reads]
        if got != lens or back != lens:
            bad.append("hub %d descriptor reads of %s bytes answered with %s, not %s" % (addr, got, back, lens))
    if "ports" in want:
        addr, ports = want["ports"]
        named = {num(r["usbhub.setup.Port"]) for r in hubreq
                 if num(r["usb.device_address"]) == addr and r["usb.bmRequestType"] in ("0x23", "0xa3")}
        if named != ports:
            bad.append("hub %d port requests name ports %s, not %s" % (addr, sorted(named), sorted(ports)))
    for key, request, feature in (("resets", 3, 4), ("disabled", 1, 1)):
        if key not in want:
            continue
        addr, expect = want[key]
        counts = {}
        for r in hubreq:
            if num(r["usb.device_address"]) == addr and r["usb.bmRequestType"] == "0x23" and \
                    num(r["usbhub.setup.bRequest"]) == request and num(r["usbhub.setup.PortFeatureSelector"]) == feature:
                p = num(r["usbhub.setup.Port"])
                counts[p] = counts.get(p, 0) + 1
        if isinstance(expect, set):
            if set(counts) != expect or any(n != 1 for n in counts.values()):
                bad.append("hub %d ports disabled %s, not once each of %s" % (addr, counts, sorted(expect)))
        elif counts != expect:
            bad.append("hub %d port resets %s, not %s" % (addr, counts, expect))
    return bad


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for n in ("--emu", "--kernel", "--image", "--desc-tool", "--scenario"):
        ap.add_argument(n, required=True)
    ap.add_argument("--budget", default="20G")
    args = ap.parse_args()
    sc = SCENARIOS[args.scenario]
    with tempfile.TemporaryDirectory() as d:
        work = os.path.join(d, "usb.img")
        shutil.copyfile(args.image, work)
        emu = list(sc["emu"])
        if "desc" in sc:
            import json
            spec = os.path.join(d, "desc.json")
            with open(spec, "w") as f:
                json.dump(sc["desc"], f)
            desc = os.path.join(d, "desc.bin")
            subprocess.run([sys.executable, args.desc_tool, "write", spec, desc], check=True)
            emu = [o.replace("@DESC@", desc) for o in emu]
        pcap = os.path.join(d, "usb.pcap")
        if "pcap" in sc:
            emu = [o + ",pcap=" + pcap if o == "ohci" else o for o in emu]
        cmd = boot_console.command(args.emu, args.kernel, f"{work},channel=0,drive=0", args.budget, 280,
                                   emu_options=["--cache", "strict", *emu], boot_args=["-v", *sc.get("boot", [])])
        print("$ " + " ".join(cmd))
        rc, lines = boot_console.run(cmd)
        bad = [] if rc == 0 else ["the emulator ended with status %d" % rc]
        bad += lines.cache_faults
        bad += check(sc, lines, args.desc_tool)
        if "pcap" in sc:
            bad += check_pcap(sc["pcap"], pcap)
    return boot_console.verdict(bad, "usbbus " + args.scenario)


if __name__ == "__main__":
    sys.exit(main())
