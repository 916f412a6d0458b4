"""The USB input boot's bus capture (pcap=) held to tshark, an independent
decoder of USB and HID:

- every report descriptor the host read: tshark's list of its items is the
  item walk of its bytes, and the data fields HID 1.11 gives those items
  (kind, report id, bit position, size, count, usage, flags) are the ones
  the kernel's parser finds in the same bytes (its host printer,
  hid_items.DISABLED_PrintTheFieldsOfADescriptorFile, on each);
- the relative mouse's reports as tshark decodes them (buttons, X, Y,
  wheel), turned into the events the mouse driver owes (Y and the wheel
  negated, HID buttons 2 and 3 swapped), are the events the guest read;
- nothing malformed but descriptor reads cut to their wLength (or to the
  first 8-byte packet at address 0).
"""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "dev", "usb", "tests"))
import ohci_pcap_check  # noqa: E402

# wscons event types (dev/wscons/wsconsio.h).
MOUSE_UP, MOUSE_DOWN, DELTA_X, DELTA_Y, DELTA_Z = 4, 5, 6, 7, 10
LINUX_USB_HEADER = 64


def multi(pairs):
    """A JSON object whose keys may repeat (tshark's fields of one name):
    every key to the list of its values."""
    out = {}
    for k, v in pairs:
        out.setdefault(k, []).append(v)
    return out


def tshark_json(tshark, pcap, *args):
    out = subprocess.run([tshark, "-r", pcap, "-T", "json", "-x", *args], capture_output=True, text=True, check=True)
    return json.loads(out.stdout or "[]", object_pairs_hook=multi)


def find(node, key):
    """Every value of KEY anywhere under NODE, in order."""
    out = []
    if isinstance(node, dict):
        for k, vals in node.items():
            out += vals if k == key else [x for v in vals for x in find(v, key)]
    elif isinstance(node, list):
        out += [x for v in node for x in find(v, key)]
    return out


def short_items(data):
    """(type, tag, data size, value) of each short item (HID 1.11 6.2.2.2)."""
    out, p = [], 0
    while p < len(data):
        n = (0, 1, 2, 4)[data[p] & 3]
        out.append(((data[p] >> 2) & 3, data[p] >> 4, n, int.from_bytes(data[p + 1:p + 1 + n], "little")))
        p += 1 + n
    return out


def signed(v, n):
    return v - (1 << (8 * n)) if n and v >> (8 * n - 1) else v


def fields_of(items):
    """The data fields HID 1.11 (6.2.2.4-6.2.2.8) makes of a descriptor's
    items, as (kind, id, pos, size, count, usage, flags); a variable item
    is one field per report count, its usages in order and the last
    repeated; an array item or a constant one is one field of all counts,
    its usage the first of its list (0 when it has none)."""
    glob = {"page": 0, "size": 0, "count": 0, "id": 0}
    stack, usages, umin, out, pos = [], [], None, [], {}
    kinds = {8: 0, 9: 1, 11: 2}
    for typ, tag, n, v in items:
        if typ == 1:
            if tag == 0:
                glob["page"] = v
            elif tag == 7:
                glob["size"] = v
            elif tag == 8:
                glob["id"] = v
            elif tag == 9:
                glob["count"] = v
            elif tag == 10:
                stack.append(dict(glob))
            elif tag == 11 and stack:
                glob = stack.pop()
        elif typ == 2:
            full = v if n == 4 else (glob["page"] << 16) | v
            if tag == 0:
                usages.append(full)
            elif tag == 1:
                umin = full
            elif tag == 2 and umin is not None:
                usages += list(range(umin, full + 1))
        elif typ == 0:
            if tag in kinds:
                k, key = kinds[tag], (kinds[tag], glob["id"])
                at = pos.get(key, 0)
                if (v & 3) == 2:  # data, variable
                    for i in range(glob["count"]):
                        u = usages[min(i, len(usages) - 1)] if usages else 0
                        out.append((k, glob["id"], at + i * glob["size"], glob["size"], 1, u, v & 0x1ff))
                else:
                    out.append((k, glob["id"], at, glob["size"], glob["count"], usages[0] if usages else 0,
                                v & 0x1ff))
                pos[key] = at + glob["size"] * glob["count"]
            usages, umin = [], None
    return out


def kernel_fields(printer, desc):
    """The kernel parser's fields of DESC, as fields_of gives them."""
    with tempfile.NamedTemporaryFile(suffix=".hid") as f:
        f.write(desc)
        f.flush()
        run = subprocess.run([printer, "--gtest_also_run_disabled_tests",
                              "--gtest_filter=hid_items.DISABLED_PrintTheFieldsOfADescriptorFile"],
                             capture_output=True, text=True, env=dict(os.environ, HID_ITEMS_DESC=f.name))
    if run.returncode != 0:
        return None
    out = []
    for line in run.stdout.splitlines():
        w = line.split()
        if w and w[0] == "hid-item":
            k, rid, pos, size, count = (int(x) for x in w[1:6])
            usage, flags = int(w[6], 16), int(w[7], 16)
            # The parser gives an array its page as usage when the list
            # starts at 0; only the variable fields' usages are compared.
            out.append((k, rid, pos, size, count, usage if flags & 2 else None, flags))
    return out


def descriptors(tshark, pcap):
    """(device address, report descriptor bytes, tshark's (type, tag) list)
    of every report descriptor read on the bus."""
    out = []
    for pkt in tshark_json(tshark, pcap, "-Y", "usbhid.item.bTag"):
        raw = bytes.fromhex(find(pkt, "frame_raw")[0][0])
        n = int(find(pkt, "usb.data_len")[0])
        out.append((int(find(pkt, "frame.number")[0]), int(find(pkt, "usb.device_address")[0]),
                    raw[LINUX_USB_HEADER:LINUX_USB_HEADER + n]))
    # The items in their order: tshark's field lists keep it.
    listed = {}
    run = subprocess.run([tshark, "-r", pcap, "-Y", "usbhid.item.bTag", "-T", "fields", "-e", "frame.number", "-e",
                          "usbhid.item.bType", "-e", "usbhid.item.bTag", "-E", "occurrence=a"],
                         capture_output=True, text=True, check=True)
    for row in run.stdout.splitlines():
        frame, types, tags = row.split("\t")
        listed[int(frame)] = [(int(a, 0), int(b, 0)) for a, b in zip(types.split(","), tags.split(","))]
    return [(address, desc, listed.get(frame)) for frame, address, desc in out]


def mouse_events(tshark, pcap, address):
    """The events the relative mouse at ADDRESS owes for its input reports
    as tshark decodes them."""
    events, buttons = [], 0
    for pkt in tshark_json(tshark, pcap, "-Y", "usb.device_address==%d && usb.endpoint_address==0x81 && usbhid.data"
                           % address):
        x = int(find(pkt, "usbhid.data.axis.x")[0])
        y = int(find(pkt, "usbhid.data.axis.y")[0])
        # tshark names the wheel (usage 0x38) with a local-usage field;
        # its raw bytes are the signed 8-bit datum.
        if [int(v, 0) for v in find(pkt, "usbhid.item.local.usage")] != [0x38]:
            return None
        w = signed(int(find(pkt, "usbhid.item.local.usage_raw")[0][0], 16), 1)
        bits = [int(b) for b in find(pkt, "usbhid.data.button")]
        mask = 0
        for i, b in enumerate(bits):
            if b:
                mask |= 1 << {1: 2, 2: 1}.get(i, i)
        for i in range(32):
            if (mask ^ buttons) >> i & 1:
                events.append((MOUSE_DOWN if mask >> i & 1 else MOUSE_UP, i))
        buttons = mask
        for t, v in ((DELTA_X, x), (DELTA_Y, -y), (DELTA_Z, -w)):
            if v:
                events.append((t, v))
    return events


def check(tshark, pcap, printer, guest_events):
    """The failures of the capture; GUEST_EVENTS are the USB mouse's events
    the guest read, in order."""
    bad = []
    rows = ohci_pcap_check.tshark_rows(tshark, pcap)
    # The first device descriptor read at address 0 is cut to the 8 bytes
    # of the default pipe's first packet.
    bad += ohci_pcap_check.malformed_failures(tshark, pcap, rows, first_packet=8)
    found = descriptors(tshark, pcap)
    if len(found) != 4:
        bad.append("tshark found %d report descriptors, not the two keyboards' and the two mice's" % len(found))
    mouse = None
    for address, desc, listed in found:
        items = short_items(desc)
        if listed != [(t, g) for t, g, _, _ in items]:
            bad.append("device %d: tshark's items %s are not the descriptor's" % (address, listed))
        # The parser walks one kind at a time.
        want = sorted(fields_of(items), key=lambda f: f[0])
        want = [(k, i, p, s, c, u if f & 2 else None, f) for k, i, p, s, c, u, f in want]
        got = kernel_fields(printer, desc)
        if got is None:
            bad.append("the parser's printer did not run on device %d's descriptor" % address)
        elif got != want:
            bad.append("device %d: the parser's fields %s, HID 1.11's %s" % (address, got, want))
        if any(u == 0x10030 for _, _, _, _, _, u, _ in want) and any(u == 0x10038 for *_, u, _ in want):
            mouse = address
    if mouse is None:
        bad.append("no mouse descriptor (X and a wheel) on the capture")
        return bad
    owed = mouse_events(tshark, pcap, mouse)
    if owed is None:
        bad.append("tshark does not decode the mouse's wheel")
    elif owed != guest_events:
        bad.append("the mouse's reports on the bus owe %s, the guest read %s" % (owed, guest_events))
    return bad
