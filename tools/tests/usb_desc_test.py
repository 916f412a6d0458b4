#!/usr/bin/env python3
"""tools/usb-desc.py: the bytes it writes and what it says of good and
malformed descriptor data."""

import json
import os
import subprocess
import sys
import tempfile

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "usb-desc.py")

SPEC = {
    "device": {"idVendor": "0x1209", "idProduct": "0x0001", "bcdDevice": "0x0100",
               "manufacturer": "Sorvik", "product": "Pr\u00fcfger\u00e4t"},
    "configurations": [
        {"bConfigurationValue": 1, "bmAttributes": "0xa0", "MaxPower_mA": 100, "interfaces": [
            {"bInterfaceNumber": 0, "endpoints": [{"address": "0x01", "type": "bulk"},
                                                  {"address": "0x82", "type": "bulk", "wMaxPacketSize": 32}]},
            {"bInterfaceNumber": 1, "bAlternateSetting": 0},
            {"bInterfaceNumber": 1, "bAlternateSetting": 1,
             "endpoints": [{"address": "0x83", "type": "isochronous", "wMaxPacketSize": 128, "bInterval": 1}]}]},
        {"bConfigurationValue": 2, "bmAttributes": "0xc0", "MaxPower_mA": 0, "interfaces": [
            {"bInterfaceNumber": 0, "extra": ["0521001001"]}]},
    ],
}


def run(*args, data=None):
    return subprocess.run([sys.executable, TOOL] + list(args), input=data, capture_output=True, text=True)


def main():
    fails = []

    def check(cond, what):
        if not cond:
            fails.append(what)

    with tempfile.TemporaryDirectory() as d:
        spec, out = os.path.join(d, "spec.json"), os.path.join(d, "desc.bin")
        with open(spec, "w") as f:
            json.dump(SPEC, f)
        r = run("write", spec, out)
        check(r.returncode == 0, "write: %s" % r.stderr)
        b = open(out, "rb").read()
        check(b[:18] == bytes([18, 1, 0x10, 0x01, 0, 0, 0, 64, 0x09, 0x12, 0x01, 0x00, 0x00, 0x01, 1, 2, 0, 2]),
              "device descriptor %s" % b[:18].hex())
        c1 = b[18:]
        total1 = c1[2] | c1[3] << 8
        check(total1 == 9 + 9 + 7 + 7 + 9 + 9 + 7, "first wTotalLength %d" % total1)
        check(c1[4] == 2, "two interface numbers, three interface descriptors")
        check(c1[8] == 50, "100 mA")
        c2 = c1[total1:]
        check(c2[2] | c2[3] << 8 == 9 + 9 + 5, "second configuration with its class descriptor")
        strings = c2[c2[2]:]
        check(strings[:4] == bytes([4, 3, 0x09, 0x04]), "language table")
        check(strings[4:6] == bytes([14, 3]) and strings[6:18].decode("utf-16-le") == "Sorvik", "string 1")
        r = run("decode", out)
        check(r.returncode == 0, "decode: %s" % r.stderr)
        for want in ["idVendor 0x1209 idProduct 0x0001 bcdDevice 1.00", "bNumConfigurations 2",
                     "bConfigurationValue 2", "(self-powered)", "bEndpointAddress 0x82 (2 IN bulk) wMaxPacketSize 32",
                     "0x83 (3 IN isochronous) wMaxPacketSize 128 bInterval 1", "Descriptor type 0x21, 5 bytes",
                     "String 0: languages 0x0409", 'String 2: "Pr\u00fcfger\u00e4t"']:
            check(want in r.stdout, "decode lacks %r:\n%s" % (want, r.stdout))

        hub = "09 29 04 09 00 0a 64 00 ff"
        r = run("decode", "--hex", hub)
        check(r.returncode == 0 and "bNbrPorts 4" in r.stdout and "(20 ms)" in r.stdout and
              "removable ports 1,2,3,4" in r.stdout, "hub: %s %s" % (r.stdout, r.stderr))
        r = run("decode", "--hex", "-", data="0a 29 08 09 00 0a 64 02 00 ff")
        check("removable ports 2,3,4,5,6,7,8" in r.stdout, "8-port hub, port 1 fixed: %s" % r.stdout)

        dev = bytes(b[:18])
        bad = {
            "zero length": dev + bytes([0, 2]),
            "short device": dev[:17],
            "past the data": dev + bytes([9, 2, 40, 0, 1, 1, 0, 0x80, 50]),
            "inside the configuration": dev + bytes([9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 0xff, 0, 0, 0, 0]),
            "one byte left": dev + bytes([4]),
        }
        for what, data in bad.items():
            r = run("decode", "--hex", data.hex())
            check(r.returncode == 1 and "malformed" in r.stderr, "%s: %d %s" % (what, r.returncode, r.stderr))
        r = run("decode", "--hex", (dev + bytes([9, 2, 11, 0, 1, 1, 0, 0x80, 50, 2, 0x24])).hex())
        check(r.returncode == 0 and "type 0x24, 2 bytes" in r.stdout, "a trailing 2-byte descriptor is legal")

        # Audio 1.0 class descriptors, each by its interface's subclass.
        def audio(ac_units, streaming):
            ac = bytes.fromhex(ac_units)
            body = (bytes([9, 4, 0, 0, 0, 1, 1, 0, 0, 9, 0x24, 1, 0, 1, 9 + len(ac), 0, 1, 1]) + ac +
                    bytes.fromhex(streaming))
            return dev + bytes([9, 2, 9 + len(body), 0, 2, 1, 0, 0x80, 50]) + body

        units = ("0c24020101010002030000 00" "0a240602010102000300" "0724050a020104"
                 "0924030301030002 00")
        streaming = ("090401000001020000 090401010101020000 07240101010100"
                     "0e2402010202100244ac0080bb00 0905010944000100 00 07250101000000")
        r = run("decode", "--hex", audio(units.replace(" ", ""), streaming.replace(" ", "")).hex())
        check(r.returncode == 0, "audio decode: %s" % r.stderr)
        for want in ["Audio control header: bcdADC 1.00 wTotalLength 47 interfaces 1",
                     "Input terminal 1: wTerminalType 0x0101 bNrChannels 2 wChannelConfig 0x0003",
                     "Feature unit 2: bSourceID 1 bControlSize 1 bmaControls 02 00 03",
                     "Selector unit 10: sources 1,4", "Output terminal 3: wTerminalType 0x0301 bSourceID 2",
                     "Audio streaming: bTerminalLink 1 bDelay 1 wFormatTag 1",
                     "Format type 1: bNrChannels 2 bSubFrameSize 2 bBitResolution 16 rates 44100,48000",
                     "Audio streaming endpoint: bmAttributes 0x01"]:
            check(want in r.stdout, "audio decode lacks %r:\n%s" % (want, r.stdout))
        cut = {
            "feature unit of 6 bytes": "062406020101",
            "selector whose sources pass its length": "0624050a0301",
            "header naming more interfaces than it holds": "",
        }
        for what, u in cut.items():
            data = audio(u, "")
            if not u:  # the header itself says two interfaces in 9 bytes
                data = data[:18 + 9 + 9 + 7] + bytes([2]) + data[18 + 9 + 9 + 8:]
            r = run("decode", "--hex", data.hex())
            check(r.returncode == 1 and "malformed" in r.stderr, "%s: %d %s" % (what, r.returncode, r.stderr))

        # HID report descriptors: the keyboard of HID 1.11 appendix B.1, byte for byte.
        items = [["Usage Page", 1], ["Usage", 6], ["Collection", "Application"], ["Usage Page", 7],
                 ["Usage Minimum", "0xe0"], ["Usage Maximum", "0xe7"], ["Logical Minimum", 0],
                 ["Logical Maximum", 1], ["Report Size", 1], ["Report Count", 8], ["Input", ["Variable"]],
                 ["Report Count", 1], ["Report Size", 8], ["Input", ["Constant"]], ["Report Count", 5],
                 ["Report Size", 1], ["Usage Page", 8], ["Usage Minimum", 1], ["Usage Maximum", 5],
                 ["Output", ["Variable"]], ["Report Count", 1], ["Report Size", 3], ["Output", ["Constant"]],
                 ["Report Count", 6], ["Report Size", 8], ["Logical Minimum", 0], ["Logical Maximum", 101],
                 ["Usage Page", 7], ["Usage Minimum", 0], ["Usage Maximum", 101], ["Input", 0],
                 ["End Collection"]]
        keyboard = ("05010906a101050719e029e71500250175019508810295017508810195057501050819012905910295017503"
                    "91019506750815002565050719002965810" + "0c0")
        spec = os.path.join(d, "kbd.json")
        with open(spec, "w") as f:
            json.dump(items, f)
        out = os.path.join(d, "kbd.bin")
        r = run("hid-write", spec, out)
        with open(out, "rb") as f:
            got = f.read().hex()
        check(r.returncode == 0 and got == keyboard, "hid-write keyboard: %s" % got)
        r = run("hid-decode", "--hex", keyboard)
        check(r.returncode == 0 and "Usage Minimum 0xe0" in r.stdout and "Output (Constant)" in r.stdout
              and r.stdout.count("\n") == len(items), "hid-decode keyboard: %s" % r.stdout)
        wide = [["Logical Minimum", -127], ["Logical Maximum", 32767], ["Physical Maximum", 40000],
                ["Usage", "0x000d0030"], ["Push"], ["Pop"]]
        with open(spec, "w") as f:
            json.dump(wide, f)
        run("hid-write", spec, out)
        with open(out, "rb") as f:
            got = f.read().hex()
        check(got == "1581" "26ff7f" "47409c0000" "0b3000" "0d00" "a4" "b4", "hid-write sizes and signs: %s" % got)
        for cut in ("0501 09", "26ff", "fe0510010203"):
            r = run("hid-decode", "--hex", cut)
            check(r.returncode == 1 and "malformed" in r.stderr, "hid-decode %s: %d %s" % (cut, r.returncode, r.stderr))
    for f in fails:
        print("FAIL:", f)
    print("%d checks failed" % len(fails) if fails else "all passed")
    return 1 if fails else 0


if __name__ == "__main__":
    sys.exit(main())
