#!/usr/bin/env python3
"""Writes and decodes USB descriptor files, from the descriptor layouts of
the USB 1.1/2.0 standard (chapter 9, and the hub descriptor of chapter 11).

A descriptor file is the descriptors a device returns, back to back: the
18-byte device descriptor, each configuration whole (its wTotalLength
bytes: configuration, interface, endpoint and class descriptors), then the
string descriptors, which take indexes 0 (the language table), 1, 2, ...
in order.  The emulator's test device takes one with desc=FILE.

  usb-desc.py write SPEC.json OUT   build a file from a JSON description
  usb-desc.py decode FILE           print every descriptor, field by field
  usb-desc.py decode --hex TEXT|-   the same from hex bytes (e.g. what a
                                    control request read)

decode exits 1 when a descriptor is malformed (a length below 2, a
descriptor running past the data or past its configuration's
wTotalLength, a device descriptor that is not 18 bytes).  The class
descriptors of Audio 1.0 interfaces (audio control: header, terminals,
mixer, selector, feature, processing and extension units; audio
streaming: general, format type, the isochronous endpoint's general) are
decoded field by field; one shorter than its fields is malformed.

HID report descriptors (HID 1.11 section 6.2.2, short items; a long
item is skipped whole):

  usb-desc.py hid-write ITEMS.json OUT  a report descriptor from a JSON
                                    list of [name, value] items
  usb-desc.py hid-decode FILE       print every item, one a line
  usb-desc.py hid-decode --hex TEXT|-

Item names: the main items Input, Output, Feature (value: a number or a
list of flag names Constant, Variable, Relative, Wrap, NonLinear,
NoPreferred, NullState, Volatile, BufferedBytes), Collection (a number or
Physical, Application, Logical, Report, NamedArray, UsageSwitch,
UsageModifier), End Collection; the global items Usage Page, Logical
Minimum, Logical Maximum, Physical Minimum, Physical Maximum, Unit
Exponent, Unit, Report Size, Report ID, Report Count, Push, Pop; the
local items Usage, Usage Minimum, Usage Maximum, Designator Index,
Designator Minimum, Designator Maximum, String Index, String Minimum,
String Maximum, Delimiter.  Values take the fewest of 1, 2 or 4 bytes
(minima, maxima and the unit exponent as signed numbers); End
Collection, Push and Pop carry none.  hid-decode exits 1 when an item
runs past the data.

The JSON description: {"device": {...}, "configurations": [{...,
"interfaces": [{..., "endpoints": [{...}], "extra": ["hex"]}]}]}; device
keys bcdUSB, bDeviceClass, bDeviceSubClass, bDeviceProtocol,
bMaxPacketSize0, idVendor, idProduct, bcdDevice, manufacturer, product,
serial (texts become strings); configuration keys bConfigurationValue,
bmAttributes, MaxPower_mA, name; interface keys bInterfaceNumber,
bAlternateSetting, bInterfaceClass, bInterfaceSubClass,
bInterfaceProtocol, name; endpoint keys address, type
(control|isochronous|bulk|interrupt), wMaxPacketSize, bInterval.  Numbers
may be JSON numbers or "0x.." strings.
"""

import json
import sys

TYPES = ["control", "isochronous", "bulk", "interrupt"]


def num(v, default=0):
    if v is None:
        return default
    if isinstance(v, str):
        return int(v, 0)
    return int(v)


class Strings:
    def __init__(self):
        self.texts = []

    def index(self, text):
        if not text:
            return 0
        self.texts.append(text)
        return len(self.texts)

    def descriptors(self):
        if not self.texts:
            return b""
        out = bytes([4, 3, 0x09, 0x04])
        for t in self.texts:
            units = t.encode("utf-16-le")
            if len(units) > 252:
                raise ValueError("string too long: %r" % t)
            out += bytes([2 + len(units), 3]) + units
        return out


def le16(v):
    return bytes([v & 0xFF, (v >> 8) & 0xFF])


def write(spec):
    s = Strings()
    d = spec["device"]
    configs = spec.get("configurations", [])
    dev = bytes([18, 1]) + le16(num(d.get("bcdUSB"), 0x0110))
    dev += bytes([num(d.get("bDeviceClass")), num(d.get("bDeviceSubClass")), num(d.get("bDeviceProtocol")),
                  num(d.get("bMaxPacketSize0"), 64)])
    dev += le16(num(d.get("idVendor"))) + le16(num(d.get("idProduct"))) + le16(num(d.get("bcdDevice")))
    dev += bytes([s.index(d.get("manufacturer")), s.index(d.get("product")), s.index(d.get("serial")),
                  len(configs)])
    out = dev
    for c in configs:
        body = b""
        numbers = set()
        for i in c.get("interfaces", []):
            eps = i.get("endpoints", [])
            numbers.add(num(i.get("bInterfaceNumber")))
            body += bytes([9, 4, num(i.get("bInterfaceNumber")), num(i.get("bAlternateSetting")), len(eps),
                           num(i.get("bInterfaceClass"), 0xFF), num(i.get("bInterfaceSubClass")),
                           num(i.get("bInterfaceProtocol")), s.index(i.get("name"))])
            for x in i.get("extra", []):
                body += bytes.fromhex(x)
            for e in eps:
                body += bytes([7, 5, num(e["address"]), TYPES.index(e.get("type", "bulk"))])
                body += le16(num(e.get("wMaxPacketSize"), 64)) + bytes([num(e.get("bInterval"))])
        total = 9 + len(body)
        head = bytes([9, 2]) + le16(total) + bytes([len(numbers), num(c.get("bConfigurationValue"), 1),
                                                   s.index(c.get("name")), num(c.get("bmAttributes"), 0x80),
                                                   num(c.get("MaxPower_mA"), 100) // 2])
        out += head + body
    return out + s.descriptors()


class Bad(Exception):
    pass


AC_UNITS = {4: ("Mixer unit", 4), 5: ("Selector unit", 4), 7: ("Processing unit", 6), 8: ("Extension unit", 6)}


def audio_line(b, sub, p):
    """The line of an Audio 1.0 class descriptor `b` of an interface of
    subclass `sub` (1 control, 2 streaming), or None for another kind."""
    n, t, st = len(b), b[1], b[2] if len(b) > 2 else 0
    w = lambda o: b[o] | b[o + 1] << 8

    def need(k, what):
        if n < k:
            raise Bad("byte %d: audio %s of %d bytes" % (p, what, n))

    if t == 0x25 and sub == 2 and st == 1:
        need(7, "streaming endpoint")
        return "      Audio streaming endpoint: bmAttributes 0x%02x bLockDelayUnits %d wLockDelay %d" % (b[3], b[4],
                                                                                                     w(5))
    if t != 0x24:
        return None
    if sub == 2 and st == 1:
        need(7, "streaming general")
        return "    Audio streaming: bTerminalLink %d bDelay %d wFormatTag %d" % (b[3], b[4], w(5))
    if sub == 2 and st == 2:
        need(8, "format type")
        k = 2 if b[7] == 0 else b[7]
        need(8 + 3 * k, "format type")
        rates = [b[8 + 3 * i] | b[9 + 3 * i] << 8 | b[10 + 3 * i] << 16 for i in range(k)]
        text = "%d-%d" % tuple(rates) if b[7] == 0 else ",".join(map(str, rates))
        return ("    Format type %d: bNrChannels %d bSubFrameSize %d bBitResolution %d rates %s"
                % (b[3], b[4], b[5], b[6], text))
    if sub != 1:
        return None
    if st == 1:
        need(8, "control header")
        need(8 + b[7], "control header")
        return ("    Audio control header: bcdADC %x.%02x wTotalLength %d interfaces %s"
                % (b[4], b[3], w(5), ",".join(map(str, b[8:8 + b[7]])) or "none"))
    if st == 2:
        need(12, "input terminal")
        return ("    Input terminal %d: wTerminalType 0x%04x bNrChannels %d wChannelConfig 0x%04x"
                % (b[3], w(4), b[7], w(8)))
    if st == 3:
        need(9, "output terminal")
        return "    Output terminal %d: wTerminalType 0x%04x bSourceID %d" % (b[3], w(4), b[7])
    if st == 6:
        need(7, "feature unit")
        size = b[5]
        if size == 0:
            return "    Feature unit %d: bSourceID %d bControlSize 0 (no controls)" % (b[3], b[4])
        maps = [bytes(b[6 + i:6 + i + size]).hex() for i in range(0, (n - 7) // size * size, size)]
        return "    Feature unit %d: bSourceID %d bControlSize %d bmaControls %s" % (b[3], b[4], size,
                                                                                  " ".join(maps) or "none")
    if st in AC_UNITS:
        name, at = AC_UNITS[st]
        need(at + 1, name.lower())
        need(at + 1 + b[at], name.lower())
        extra = " wProcessType 0x%04x" % w(4) if st == 7 else " wExtensionCode 0x%04x" % w(4) if st == 8 else ""
        return "    %s %d:%s sources %s" % (name, b[3], extra, ",".join(map(str, b[at + 1:at + 1 + b[at]])) or "none")
    return None


def decode(data, out):
    """Prints the descriptors of `data`; raises Bad on a malformed one."""
    p = 0
    config_end = None
    string_index = 0
    seen_device = False
    audio = 0  # the current interface's audio subclass (0: not audio)
    while p < len(data):
        if p + 2 > len(data):
            raise Bad("byte %d: a descriptor needs at least 2 bytes, %d left" % (p, len(data) - p))
        n, t = data[p], data[p + 1]
        if n < 2:
            raise Bad("byte %d: bLength %d" % (p, n))
        if p + n > len(data):
            raise Bad("byte %d: bLength %d runs past the data (%d left)" % (p, n, len(data) - p))
        if config_end is not None and p + n > config_end:
            raise Bad("byte %d: descriptor runs past the configuration's wTotalLength" % p)
        b = data[p:p + n]
        w = lambda o: b[o] | b[o + 1] << 8
        bcd = lambda o: "%x.%02x" % (b[o + 1], b[o])
        if t == 1:
            if n != 18:
                raise Bad("byte %d: device descriptor of %d bytes" % (p, n))
            seen_device = True
            out.append("Device: bcdUSB %s class %d/%d/%d bMaxPacketSize0 %d idVendor 0x%04x idProduct 0x%04x "
                       "bcdDevice %s iManufacturer %d iProduct %d iSerialNumber %d bNumConfigurations %d"
                       % (bcd(2), b[4], b[5], b[6], b[7], w(8), w(10), bcd(12), b[14], b[15], b[16], b[17]))
        elif t == 2:
            if n < 9:
                raise Bad("byte %d: configuration descriptor of %d bytes" % (p, n))
            total = w(2)
            if total < 9 or p + total > len(data):
                raise Bad("byte %d: wTotalLength %d runs past the data" % (p, total))
            config_end = p + total
            out.append("Configuration: wTotalLength %d bNumInterfaces %d bConfigurationValue %d iConfiguration %d "
                       "bmAttributes 0x%02x%s MaxPower %d mA"
                       % (total, b[4], b[5], b[6], b[7], " (self-powered)" if b[7] & 0x40 else "", 2 * b[8]))
        elif t == 3:
            if string_index == 0:
                langs = ["0x%04x" % w(2 + 2 * k) for k in range((n - 2) // 2)]
                out.append("String 0: languages %s" % " ".join(langs))
            else:
                text = bytes(b[2:2 + (n - 2) // 2 * 2]).decode("utf-16-le", errors="replace")
                out.append("String %d: %s" % (string_index, json.dumps(text, ensure_ascii=False)))
            string_index += 1
        elif t == 4:
            if n < 9:
                raise Bad("byte %d: interface descriptor of %d bytes" % (p, n))
            out.append("  Interface: bInterfaceNumber %d bAlternateSetting %d bNumEndpoints %d class %d/%d/%d "
                       "iInterface %d" % (b[2], b[3], b[4], b[5], b[6], b[7], b[8]))
            audio = b[6] if b[5] == 1 else 0
        elif t == 5:
            if n < 7:
                raise Bad("byte %d: endpoint descriptor of %d bytes" % (p, n))
            out.append("    Endpoint: bEndpointAddress 0x%02x (%d %s %s) wMaxPacketSize %d bInterval %d"
                       % (b[2], b[2] & 0x0F, "IN" if b[2] & 0x80 else "OUT", TYPES[b[3] & 3], w(4) & 0x7FF, b[6]))
        elif t == 0x29:
            if n < 7:
                raise Bad("byte %d: hub descriptor of %d bytes" % (p, n))
            ports = b[2]
            k = (ports + 1 + 7) // 8
            removable = [i for i in range(1, ports + 1) if 7 + i // 8 < n and not (b[7 + i // 8] >> (i % 8)) & 1]
            out.append("Hub: bNbrPorts %d wHubCharacteristics 0x%04x bPwrOn2PwrGood %d (%d ms) bHubContrCurrent %d "
                       "removable ports %s%s" % (ports, w(3), b[5], 2 * b[5], b[6],
                                                 ",".join(map(str, removable)) or "none",
                                                 "" if n >= 7 + k else " (DeviceRemovable cut short)"))
        elif audio and audio_line(b, audio, p) is not None:
            out.append(audio_line(b, audio, p))
        else:
            out.append("  Descriptor type 0x%02x, %d bytes: %s" % (t, n, b.hex(" ")))
        p += n
        if config_end is not None and p == config_end:
            config_end = None
            audio = 0
    if config_end is not None:
        raise Bad("the data ends inside a configuration")
    return seen_device


HID_ITEMS = {
    # name: (type, tag, signed)
    "Input": (0, 8, False), "Output": (0, 9, False), "Feature": (0, 11, False),
    "Collection": (0, 10, False), "End Collection": (0, 12, False),
    "Usage Page": (1, 0, False), "Logical Minimum": (1, 1, True), "Logical Maximum": (1, 2, True),
    "Physical Minimum": (1, 3, True), "Physical Maximum": (1, 4, True), "Unit Exponent": (1, 5, True),
    "Unit": (1, 6, False), "Report Size": (1, 7, False), "Report ID": (1, 8, False),
    "Report Count": (1, 9, False), "Push": (1, 10, False), "Pop": (1, 11, False),
    "Usage": (2, 0, False), "Usage Minimum": (2, 1, False), "Usage Maximum": (2, 2, False),
    "Designator Index": (2, 3, False), "Designator Minimum": (2, 4, False), "Designator Maximum": (2, 5, False),
    "String Index": (2, 7, False), "String Minimum": (2, 8, False), "String Maximum": (2, 9, False),
    "Delimiter": (2, 10, False),
}
HID_NO_DATA = ("End Collection", "Push", "Pop")
HID_FLAGS = ["Constant", "Variable", "Relative", "Wrap", "NonLinear", "NoPreferred", "NullState", "Volatile",
             "BufferedBytes"]
HID_COLLECTIONS = ["Physical", "Application", "Logical", "Report", "NamedArray", "UsageSwitch",
                   "UsageModifier"]


def hid_value(name, v):
    if isinstance(v, list):
        bits = 0
        for flag in v:
            if flag not in HID_FLAGS:
                raise ValueError("unknown flag %r" % flag)
            bits |= 1 << HID_FLAGS.index(flag)
        return bits
    if name == "Collection" and isinstance(v, str) and v in HID_COLLECTIONS:
        return HID_COLLECTIONS.index(v)
    return num(v)


def hid_write(items):
    out = bytearray()
    for name, *rest in items:
        if name not in HID_ITEMS:
            raise ValueError("unknown item %r" % name)
        itype, tag, signed = HID_ITEMS[name]
        if name in HID_NO_DATA:
            out.append(tag << 4 | itype << 2)
            continue
        v = hid_value(name, rest[0] if rest else 0)
        for size, code in ((1, 1), (2, 2), (4, 3)):
            lo, hi = (-(1 << (8 * size - 1)), (1 << (8 * size - 1)) - 1) if signed else (0, (1 << (8 * size)) - 1)
            if lo <= v <= hi:
                break
        else:
            raise ValueError("%s %d does not fit 4 bytes" % (name, v))
        out.append(tag << 4 | itype << 2 | code)
        out += (v & ((1 << (8 * size)) - 1)).to_bytes(size, "little")
    return bytes(out)


def hid_decode(data, out):
    names = {(t, g): n for n, (t, g, _) in HID_ITEMS.items()}
    signed = {n for n, (_, _, s) in HID_ITEMS.items() if s}
    p = 0
    while p < len(data):
        b = data[p]
        if b == 0xFE:
            if p + 3 > len(data) or p + 3 + data[p + 1] > len(data):
                raise Bad("long item at %d runs past the data" % p)
            out.append("Long Item tag 0x%02x, %d bytes" % (data[p + 2], data[p + 1]))
            p += 3 + data[p + 1]
            continue
        size = (0, 1, 2, 4)[b & 3]
        if p + 1 + size > len(data):
            raise Bad("item 0x%02x at %d runs past the data" % (b, p))
        v = int.from_bytes(data[p + 1:p + 1 + size], "little")
        name = names.get(((b >> 2) & 3, b >> 4), "Reserved type %d tag %d" % ((b >> 2) & 3, b >> 4))
        if name in signed and size and v >= 1 << (8 * size - 1):
            v -= 1 << (8 * size)
        if name in ("Input", "Output", "Feature"):
            text = ",".join(f for i, f in enumerate(HID_FLAGS) if v >> i & 1) or "Data,Array,Absolute"
            out.append("%s (%s)" % (name, text))
        elif name in HID_NO_DATA:
            out.append(name)
        else:
            out.append("%s %s" % (name, ("0x%x" % v) if name.startswith("Usage") else v))
        p += 1 + size


def main(argv):
    if len(argv) == 4 and argv[1] == "hid-write":
        with open(argv[2]) as f:
            items = json.load(f)
        with open(argv[3], "wb") as f:
            f.write(hid_write(items))
        return 0
    if len(argv) in (3, 4) and argv[1] == "hid-decode":
        if argv[2] == "--hex":
            text = sys.stdin.read() if len(argv) == 3 or argv[3] == "-" else argv[3]
            data = bytes.fromhex(text.replace(",", " ").replace("0x", ""))
        else:
            with open(argv[2], "rb") as f:
                data = f.read()
        out = []
        try:
            hid_decode(data, out)
        except Bad as e:
            print("\n".join(out))
            print("malformed: %s" % e, file=sys.stderr)
            return 1
        print("\n".join(out))
        return 0
    if len(argv) == 4 and argv[1] == "write":
        with open(argv[2]) as f:
            spec = json.load(f)
        with open(argv[3], "wb") as f:
            f.write(write(spec))
        return 0
    if len(argv) in (3, 4) and argv[1] == "decode":
        if argv[2] == "--hex":
            text = sys.stdin.read() if len(argv) == 3 or argv[3] == "-" else argv[3]
            data = bytes.fromhex(text.replace(",", " ").replace("0x", ""))
        else:
            with open(argv[2], "rb") as f:
                data = f.read()
        out = []
        try:
            decode(data, out)
        except Bad as e:
            print("\n".join(out))
            print("malformed: %s" % e, file=sys.stderr)
            return 1
        print("\n".join(out))
        return 0
    print(__doc__.split("\n\n")[2], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
