#!/usr/bin/env python3
"""Serial ROM images for the emulator's tulip boards (--nic tulip,srom=FILE).

  tulip-srom.py isv [--chip 21143] [--mac M] [--devices 8[,9...]] [--block B ...]
                    [--conn N] [--gpdir N] [--version N] [--crc 126|94|none]
                    [--size 128|512] -o FILE
  tulip-srom.py old --form dec|phobos|cobalt|plain [--mac M] [--size N] -o FILE
  tulip-srom.py broken [--why crc|version] [--mac M] -o FILE
  tulip-srom.py check FILE

An ISV image describes one controller per device number (addresses
numbered on from --mac), all sharing one info leaf of the given media
blocks:
  mii-sia:PHY           type 3, MII on the SIA port (21142/21143); PHY is
                        the PHY's position among those found, from 0
  mii-gpio:PHY          type 1, MII on the GPIO port (21140)
  sia:CODE[:13,14,15]   type 2, SIA medium with optional CSR13-15 values
  gpio:CODE:DATA:CMD    type 0, GPIO medium (extended)
  compact:CODE:DATA:CMD a 4-byte compact GPIO block
  sym:CODE:CTL:DATA:CMD type 4, symbol-port medium
  reset                 type 5
  21041:CODE[:13,14,15] a 21041 leaf block (1 or 7 bytes)
The default block is mii-sia:0 for the 21142/21143, mii-gpio:0 for the
21140 and three 21041 blocks (10baseT, 10baseT-FDX, 10base5) for the 21041.

The checksum is the low 16 bits of zlib's CRC-32 of the bytes it covers
(the complement of the little-endian Ethernet CRC).  "broken" makes an
image the driver must refuse: a checksum that matches neither place, or
no checksum with a format version other than 1.  "old" makes the
pre-ISV layouts the driver recognises by their address bytes.
"""

import argparse
import sys
import zlib

DEFAULT_MAC = "00:00:5e:00:53:01"
DEC_TESTPAT = bytes([0xFF, 0x00, 0x55, 0xAA, 0xFF, 0x00, 0x55, 0xAA])
GPIO_DIR_CHIPS = {"21140", "21140a", "mx98713", "ax88140", "ax88141"}


def parse_mac(text):
    parts = text.split(":")
    if len(parts) != 6:
        raise SystemExit(f"bad MAC address {text!r}")
    return bytes(int(p, 16) for p in parts)


def num(text):
    return int(text, 0)


def srom_crc(data):
    return zlib.crc32(bytes(data)) & 0xFFFF


def put16(buf, at, value):
    buf[at] = value & 0xFF
    buf[at + 1] = (value >> 8) & 0xFF


def le16(value):
    return bytes([value & 0xFF, (value >> 8) & 0xFF])


def block_bytes(spec, chip):
    kind, _, rest = spec.partition(":")
    args = rest.split(":") if rest else []
    if kind in ("mii-sia", "mii-gpio"):
        phy = num(args[0]) if args else 0
        # PHY, no select or reset sequence, capabilities, advertisement,
        # full-duplex and threshold-mode maps (and the interrupt byte).
        body = bytes([phy, 0, 0]) + le16(0x7800) + le16(0x01E0) + le16(0x5000) + le16(0x1800)
        if kind == "mii-sia":
            body += bytes([0])
            btype = 3
        else:
            btype = 1
    elif kind == "sia":
        code = num(args[0])
        body = bytes([code | (0x40 if len(args) > 1 else 0)])
        if len(args) > 1:
            for v in args[1].split(","):
                body += le16(num(v))
        body += le16(0) + le16(0)
        btype = 2
    elif kind == "gpio":
        body = bytes([num(args[0]), num(args[1])]) + le16(num(args[2]))
        btype = 0
    elif kind == "compact":
        return bytes([num(args[0]) & 0x3F, num(args[1])]) + le16(num(args[2]))
    elif kind == "sym":
        body = bytes([num(args[0])]) + le16(num(args[1])) + le16(num(args[2])) + le16(num(args[3]))
        btype = 4
    elif kind == "reset":
        body = b""
        btype = 5
    elif kind == "21041":
        code = num(args[0])
        if len(args) > 1:
            vals = [num(v) for v in args[1].split(",")]
            return bytes([code | 0x40]) + b"".join(le16(v) for v in vals)
        return bytes([code])
    else:
        raise SystemExit(f"unknown block {spec!r}")
    return bytes([0x80 | (len(body) + 1), btype]) + body


def make_isv(chip, mac, devices, blocks, conn, gpdir, version, crc, size):
    if not blocks:
        if chip == "21041":
            blocks = ["21041:0", "21041:4", "21041:2"]
        elif chip in ("21140", "21140a"):
            blocks = ["mii-gpio:0"]
        elif chip in ("21142", "21143"):
            blocks = ["mii-sia:0"]
    rom = bytearray(size)
    rom[18] = version
    rom[19] = len(devices)
    rom[20:26] = mac
    leaf_at = 26 + 3 * len(devices)
    for i, dev in enumerate(devices):
        rom[26 + 3 * i] = dev
        put16(rom, 27 + 3 * i, leaf_at)
    leaf = bytearray(le16(conn))
    if chip in GPIO_DIR_CHIPS:
        leaf.append(gpdir)
    leaf.append(len(blocks))
    for b in blocks:
        leaf += block_bytes(b, chip)
    end = 94 if crc == "94" else 126
    if leaf_at + len(leaf) > end:
        raise SystemExit("the info leaf does not fit before the checksum")
    rom[leaf_at:leaf_at + len(leaf)] = leaf
    if crc == "126":
        put16(rom, 126, srom_crc(rom[:126]))
    elif crc == "94":
        put16(rom, 94, srom_crc(rom[:94]))
        put16(rom, 126, 0xFFFF)
    else:
        put16(rom, 126, 0xFFFF)
    return bytes(rom)


def dec_address_checksum(mac):
    def fold(c):
        return c - 0xFFFF if c >= 0x10000 else c
    a0 = mac[0] | mac[1] << 8
    a1 = mac[2] | mac[3] << 8
    a2 = mac[4] | mac[5] << 8
    c = fold(a0 * 2)
    c = fold(c + a1)
    c = fold(c * 2)
    c += a2
    if c >= 0xFFFF:
        c -= 0xFFFF
    return c


def make_old(form, mac, size):
    rom = bytearray(size)
    if form == "dec":
        head = bytearray(mac) + le16(dec_address_checksum(mac))
        pattern = bytes(head) + bytes(reversed(head)) + bytes(head) + DEC_TESTPAT
        for i in range(size):
            rom[i] = pattern[i % 32]
    elif form == "phobos":
        if mac[0] != 0x00 or mac[1] != 0x60 or mac[2] != 0xF5:
            raise SystemExit("the byte-swapped form holds 00:60:f5 addresses")
        swapped = bytes([mac[1], mac[0], mac[3], mac[2], mac[5], mac[4]])
        rom[0:6] = swapped
        rom[20:26] = swapped
    elif form == "cobalt":
        if mac[:3] != bytes([0x00, 0x10, 0xE0]):
            raise SystemExit("this form holds 00:10:e0 addresses")
        rom[0:6] = mac
    elif form == "plain":
        if mac[0] & 0x3 or mac[:3] == bytes(3):
            raise SystemExit("a plain old ROM needs an individual, assigned address")
        rom[0:6] = mac
        rom[8:32] = b"\xff" * 24
    else:
        raise SystemExit(f"unknown old form {form!r}")
    return bytes(rom)


def make_broken(why, mac):
    if why == "crc":
        rom = bytearray(make_isv("21143", mac, [8], [], 0x0800, 0, 1, "126", 128))
        put16(rom, 126, (rom[126] | rom[127] << 8) ^ 0x5A5A)
        if (rom[94] | rom[95] << 8) == srom_crc(rom[:94]):
            rom[94] ^= 0xFF
        return bytes(rom)
    if why == "version":
        return make_isv("21143", mac, [8], [], 0x0800, 0, 2, "none", 128)
    raise SystemExit(f"unknown breakage {why!r}")


def check(data):
    """The checksum places that hold: '126', '94' or none."""
    places = []
    if len(data) >= 128 and (data[126] | data[127] << 8) == srom_crc(data[:126]):
        places.append("126")
    if len(data) >= 96 and (data[94] | data[95] << 8) == srom_crc(data[:94]):
        places.append("94")
    return places


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    isv = sub.add_parser("isv")
    isv.add_argument("--chip", default="21143")
    isv.add_argument("--mac", default=DEFAULT_MAC)
    isv.add_argument("--devices", default="8")
    isv.add_argument("--block", action="append", default=[])
    isv.add_argument("--conn", type=num, default=0x0800)
    isv.add_argument("--gpdir", type=num, default=0)
    isv.add_argument("--version", type=num, default=1)
    isv.add_argument("--crc", choices=["126", "94", "none"], default="126")
    isv.add_argument("--size", type=int, choices=[128, 512], default=128)
    isv.add_argument("-o", "--output", required=True)
    old = sub.add_parser("old")
    old.add_argument("--form", required=True)
    old.add_argument("--mac", default=DEFAULT_MAC)
    old.add_argument("--size", type=int, choices=[128, 512], default=128)
    old.add_argument("-o", "--output", required=True)
    br = sub.add_parser("broken")
    br.add_argument("--why", choices=["crc", "version"], default="crc")
    br.add_argument("--mac", default=DEFAULT_MAC)
    br.add_argument("-o", "--output", required=True)
    ck = sub.add_parser("check")
    ck.add_argument("file")
    a = ap.parse_args(argv)

    if a.cmd == "check":
        with open(a.file, "rb") as f:
            places = check(f.read())
        print("checksum at " + " and ".join(places) if places else "no valid checksum")
        return 0 if places else 1
    mac = parse_mac(a.mac)
    if a.cmd == "isv":
        devices = [num(d) for d in a.devices.split(",")]
        data = make_isv(a.chip, mac, devices, a.block, a.conn, a.gpdir, a.version, a.crc, a.size)
    elif a.cmd == "old":
        data = make_old(a.form, mac, a.size)
    else:
        data = make_broken(a.why, mac)
    with open(a.output, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
