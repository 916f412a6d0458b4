#!/usr/bin/env python3
"""Decodes routing messages (the routing socket's reads and the
net.route.rtable dumps) from their published record layouts, without any
of the kernel's code: version-4 messages of the routing domain (family 34)
and version-3 messages of the release-5.0 routing domain (family 17).

Input: hex text, one buffer per line (an optional "label " prefix and any
non-hex words before the hex are ignored); a buffer may hold several
messages back to back.  Output: one line per message, "key=value" pairs.

As a module: decode(buf, compat=False) -> list of dicts, raising
DecodeError on any malformed record."""
import argparse
import ipaddress
import struct
import sys

ADDR_NAMES = ["dst", "gateway", "netmask", "genmask", "ifp", "ifa", "author", "brd", "tag"]

TYPE_NAMES = {
    1: "add", 2: "delete", 3: "change", 4: "get", 5: "losing", 6: "redirect", 7: "miss", 8: "lock",
    11: "resolve", 12: "newaddr", 13: "deladdr", 14: "oifinfo", 15: "oifinfo50", 16: "ifannounce",
    17: "ieee80211", 18: "route18", 19: "llinfo_upd", 20: "ifinfo", 21: "chgaddr",
}

# Route metrics: the current layout's 64-bit order, and the old layout's
# 32-bit order (the bits name the same metrics in both).
METRICS64 = ["locks", "mtu", "hopcount", "recvpipe", "sendpipe", "ssthresh", "rtt", "rttvar", "expire", "pksent"]
METRICS32 = ["locks", "mtu", "hopcount", "expire", "recvpipe", "sendpipe", "ssthresh", "rtt", "rttvar", "pksent"]

COUNTERS = ["ipackets", "ierrors", "opackets", "oerrors", "collisions", "ibytes", "obytes", "imcasts", "omcasts",
            "iqdrops", "noproto"]


class DecodeError(Exception):
    pass


def header_size(mtype, compat):
    """Header bytes by type, from the two layouts' tables (None: invalid)."""
    if compat:
        table = {12: 20, 13: 20, 14: 84, 15: 144, 16: 24, 17: 24, 18: 76, 19: 76, 20: 152, 21: 20}
        return table.get(mtype, 76)
    table = {12: 24, 13: 24, 14: None, 15: None, 16: 24, 17: 24, 18: 120, 19: 120, 20: 152, 21: 24}
    return table.get(mtype, 120)


def header_kind(mtype):
    if mtype in (12, 13, 21):
        return "addr"
    if mtype in (16, 17):
        return "announce"
    if mtype == 20:
        return "if"
    if mtype == 14:
        return "if14"
    if mtype == 15:
        return "if15"
    return "route"


def fmt_sockaddr(sa):
    """Text of one socket address given as its bytes (length byte first)."""
    if len(sa) < 2:
        return "empty"
    ln, fam = sa[0], sa[1]
    if ln == 0:
        return "empty"
    if fam == 2 and ln >= 8:
        return "inet:%s" % ipaddress.IPv4Address(sa[4:8])
    if fam == 2:
        # A netmask may be cut short: the missing bytes are zero.
        b = (bytes(sa[4:ln]) + bytes(4))[:4] if ln > 4 else bytes(4)
        return "inet:%s" % ipaddress.IPv4Address(b)
    if fam == 24 and ln >= 24:
        return "inet6:%s" % ipaddress.IPv6Address(bytes(sa[8:24]))
    if fam == 18 and ln >= 8:
        index, iftype, nlen, alen, slen = struct.unpack_from("<HBBBB", sa, 2)
        if 8 + nlen + alen > ln:
            raise DecodeError("link address of %d bytes holds name %d and address %d" % (ln, nlen, alen))
        name = bytes(sa[8:8 + nlen]).decode("ascii", "replace")
        addr = bytes(sa[8 + nlen:8 + nlen + alen]).hex(":")
        return "link:%d,%d,%s,%s" % (index, iftype, name or "-", addr or "-")
    return "af%d:%s" % (fam, bytes(sa[2:ln]).hex())


def parse_addrs(buf, start, end, mask, align):
    out = {}
    pos = start
    for i in range(9):
        if not mask & (1 << i):
            continue
        if pos >= end:
            raise DecodeError("address %s announced but the message ends" % ADDR_NAMES[i])
        ln = buf[pos]
        room = ((ln + align - 1) // align) * align if ln else align
        if pos + room > end:
            raise DecodeError("address %s of %d bytes runs past the end" % (ADDR_NAMES[i], ln))
        if any(buf[pos + ln:pos + room]):
            raise DecodeError("address %s has non-zero padding" % ADDR_NAMES[i])
        out[ADDR_NAMES[i]] = fmt_sockaddr(buf[pos:pos + max(ln, 2)] if ln else b"\0\0")
        pos += room
    if mask >> 9:
        raise DecodeError("address mask 0x%x has bits above 8" % mask)
    if pos != end:
        raise DecodeError("addresses end at %d, the message at %d" % (pos, end))
    return out


def decode_one(buf, off, compat):
    if len(buf) - off < 4:
        raise DecodeError("%d bytes left, less than a message's first four" % (len(buf) - off))
    msglen, version, mtype = struct.unpack_from("<HBB", buf, off)
    want_version = 3 if compat else 4
    if version != want_version:
        raise DecodeError("version %d, not %d" % (version, want_version))
    hlen = header_size(mtype, compat)
    if hlen is None:
        raise DecodeError("type %d is not valid in this layout" % mtype)
    if msglen < hlen or off + msglen > len(buf):
        raise DecodeError("length %d for a %d-byte header in %d bytes" % (msglen, hlen, len(buf) - off))
    m = buf[off:off + msglen]
    d = {"len": msglen, "version": version, "type": mtype, "tname": TYPE_NAMES.get(mtype, "type%d" % mtype)}
    kind = header_kind(mtype)
    align = 4 if compat else 8
    if kind == "route":
        index, pad, flags, addrs, pid, seq, err, use, inits = struct.unpack_from("<HHiiiiiII", m, 4)
        d.update(index=index, flags=flags & 0xffffffff, addrs=addrs, pid=pid, seq=seq, errno=err, use=use,
                 inits=inits)
        if compat:
            vals = struct.unpack_from("<10I", m, 36)
            d.update(zip(METRICS32, vals))
        else:
            vals = struct.unpack_from("<10Q", m, 40)
            d.update(zip(METRICS64, vals))
        d.update(parse_addrs(m, hlen, msglen, addrs, align))
    elif kind == "addr":
        addrs, flags, metric, index = struct.unpack_from("<iiiH", m, 4)
        d.update(addrs=addrs, flags=flags, metric=metric, index=index)
        d.update(parse_addrs(m, hlen, msglen, addrs, align))
    elif kind == "announce":
        index, = struct.unpack_from("<H", m, 4)
        name = bytes(m[6:22])
        if b"\0" not in name:
            raise DecodeError("interface name not NUL-terminated")
        what, = struct.unpack_from("<H", m, 22)
        d.update(index=index, name=name.split(b"\0")[0].decode("ascii", "replace"), what=what)
        if mtype == 17:
            d["data"] = bytes(m[24:msglen]).hex()
        elif msglen != hlen:
            raise DecodeError("announcement of %d bytes" % msglen)
    else:
        addrs, flags, index = struct.unpack_from("<iiH", m, 4)
        d.update(addrs=addrs, flags=flags, index=index)
        iftype, addrlen, hdrlen = m[16], m[17], m[18]
        d.update(iftype=iftype, addrlen=addrlen, hdrlen=hdrlen)
        if kind == "if":
            link, = struct.unpack_from("<i", m, 20)
            mtu, metric, baud = struct.unpack_from("<QqQ", m, 24)
            counters = struct.unpack_from("<11Q", m, 48)
            sec, nsec = struct.unpack_from("<qi", m, 136)
            d.update(link_state=link, mtu=mtu, metric=metric, baudrate=baud, lastchange="%d.%09d" % (sec, nsec))
        elif kind == "if15":
            link, = struct.unpack_from("<i", m, 20)
            mtu, metric, baud = struct.unpack_from("<QqQ", m, 24)
            counters = struct.unpack_from("<11Q", m, 48)
            sec, usec = struct.unpack_from("<iI", m, 136)
            d.update(link_state=link, mtu=mtu, metric=metric, baudrate=baud, lastchange="%d.%06d" % (sec, usec))
        else:
            mtu, metric, baud = struct.unpack_from("<IiI", m, 20)
            counters = struct.unpack_from("<11I", m, 32)
            sec, usec = struct.unpack_from("<iI", m, 76)
            d.update(mtu=mtu, metric=metric, baudrate=baud, lastchange="%d.%06d" % (sec, usec))
        d.update(zip(COUNTERS, counters))
        d.update(parse_addrs(m, hlen, msglen, addrs, align))
    return d, msglen


def decode(buf, compat=False):
    buf = bytes(buf)
    out = []
    off = 0
    while off < len(buf):
        d, n = decode_one(buf, off, compat)
        out.append(d)
        off += n
    return out


def fmt(d):
    return " ".join("%s=%s" % (k, ("0x%x" % v) if k in ("flags", "addrs", "inits") else v) for k, v in d.items())


def hex_of_line(line):
    words = line.split()
    for w in reversed(words):
        try:
            return bytes.fromhex(w)
        except ValueError:
            continue
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--compat", action="store_true", help="release-5.0 layouts (version 3)")
    ap.add_argument("file", nargs="?", default="-")
    a = ap.parse_args()
    src = sys.stdin if a.file == "-" else open(a.file)
    bad = 0
    for line in src:
        buf = hex_of_line(line)
        if buf is None:
            continue
        try:
            for d in decode(buf, a.compat):
                print(fmt(d))
        except DecodeError as e:
            print("error: %s" % e)
            bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
