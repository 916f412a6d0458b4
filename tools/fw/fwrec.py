#!/usr/bin/env python3
"""Records of the IP filter's control, log, authorization and
synchronisation interfaces, encoded and decoded from their published
layouts (not from the kernel's headers: the two are meant to agree, and
this is how a disagreement shows).

    fwrec.py encode KIND JSON          one record as hex
    fwrec.py decode KIND HEX           one record as JSON
    fwrec.py request DESC.json OUT     a request file for tests/user/fw_ctl.c
    fwrec.py output CONSOLE            fw_ctl's lines back as JSON (data decoded)
    fwrec.py pcap LOG PCAP             log records (fw_log's output) as a capture

Words are little-endian (the board's order) unless a layout says network
order.  Addresses are written "A.B.C.D", "A.B.C.D/LEN" or IPv6 text.

Request file (read by fw_ctl): "FWRQ", version 1, count, then per request
  op (1 ioctl, 2 read, 3 write, 4 pause in ms, 5 open), minor, command,
  open flags, expected errno (-1: any), data length, fixup count,
  argument offset, fixups (slot, target: the address of data+target is
  stored at data+slot before the call and the slot restored after), data
  padded to 4 bytes.  All words little-endian.
"""
import ipaddress
import json
import struct
import sys

VERSION = 5010000
LE = "<"

ERRNO = {"EPERM": 1, "ENOENT": 2, "ESRCH": 3, "EINTR": 4, "EIO": 5, "ENXIO": 6, "EBADF": 9, "ENOMEM": 12,
         "EACCES": 13, "EFAULT": 14, "EBUSY": 16, "EEXIST": 17, "ENODEV": 19, "EINVAL": 22, "ENOSPC": 28,
         "EAGAIN": 35, "EMSGSIZE": 40, "EPROTONOSUPPORT": 43, "ENETUNREACH": 51, "ENOBUFS": 55,
         "EHOSTUNREACH": 65}


def _ioc(direction, length, group, nr):
    return direction | (length & 0x1fff) << 16 | ord(group) << 8 | nr


IN, OUT, INOUT = 0x80000000, 0x40000000, 0xc0000000

# Commands by minor: name -> code.  Object commands take the 52-byte header.
COMMANDS = {
    # rules device (minor 0)
    "status": 0xc0347240, "flush": 0xc0047241, "log_clear": 0x40047242, "get_flags": 0x4004723f,
    "set_flags": 0x8004723e, "swap": 0x40047245, "enable": 0x80047248, "resync": 0x80047249,
    "status_zero": 0xc034724a, "lock": 0xc004724f, "frag_stats": 0xc0347253, "func": 0xc02c7256,
    "tune_next": 0xc0347257, "tune_get": 0xc0347258, "tune_set": 0xc0347259, "flush_rules": 0xc004725a,
    "rule_next": 0xc034725b, "iter": 0xc034725c, "token_del": 0xc004725e, "log_bytes": 0x4004667f,
    "rule_add": 0x8034723c, "rule_del": 0x8034723d, "rule_insert": 0x80347246, "rule_zero": 0xc034724b,
    "rule_add_inactive": 0x80347243, "rule_del_inactive": 0x80347244, "rule_insert_inactive": 0x80347247,
    # any minor
    "last_error": _ioc(OUT, 4, "r", 98),
    # NAT device (minor 1)
    "nat_add": 0x8034723c, "nat_del": 0x8034723d, "nat_purge": 0xc0347264, "nat_stats": 0xc034723e,
    "nat_lookup": 0xc034723f, "nat_flush": 0xc0047241, "nat_log_clear": 0x40047242, "nat_log_bytes": 0x4004667f,
    "nat_lock": 0xc004724f, "nat_restore": 0xc0347250, "nat_save": 0xc0347251, "nat_save_size": 0xc0347252,
    "nat_set_logging": 0xc0047254, "nat_get_logging": 0xc0047255, "nat_iter": 0xc034725c,
    "nat_tables": 0xc034725d, "nat_token_del": 0xc004725e, "nat_tcp_queues": 0xc0347260,
    "nat_match_flush": 0xc0347261,
    # authorization device (minor 3)
    "auth_lock": 0xc004724f, "auth_rule_add": 0x8034723c, "auth_rule_del": 0x8034723d, "auth_flush": 0xc0047241,
    "auth_wait": 0xc034724c, "auth_answer": 0xc034724d, "auth_stats": 0xc034724e, "auth_iter": 0xc034725c,
    # synchronisation device (minor 4)
    "sync_flush": 0xc0047241,
    # state device (minor 2): its statistics
    "state_stats": 0xc0347240,
    # proxy control, through the NAT device (minor 1)
    "proxy_ctl": 0xc0347240,
    # lookup device (minor 6)
    "lookup_add_table": 0xc024723c, "lookup_del_table": 0xc024723d, "lookup_stats": 0xc0247240,
    "lookup_flush": 0xc0207241, "lookup_add_node": 0xc0247243, "lookup_del_node": 0xc0247244,
    "lookup_iter": 0xc034725f,
}

# Object types and their record sizes.
OBJ_TYPES = {"rule": (0, 408), "status": (1, 820), "pktinfo": (2, 204), "auth_stats": (3, 48),
             "frag_stats": (4, 72), "natrule": (5, 496), "nat_stats": (6, 1836), "nat_save": (8, 1360),
             "nat_lookup": (9, 64), "tuneable": (13, 104), "nat_session": (14, 440), "rule_iter": (15, 36),
             "iter": (16, 12), "table": (17, 8), "tcp_queues": (19, 576), "auth_entry": (12, 228),
             "match": (22, 176), "state_stats": (11, 2348), "proxy_ctl": (21, 52), "lookup_iter": (18, 28)}

# Verdict flags of a rule.
ACTIONS = {"block": 1, "pass": 2, "auth": 3, "preauth": 4, "count": 5, "skip": 6, "decap": 8, "call": 9}
FLAGS = {"log": 0x10, "callfunc": 0x20, "notsrc": 0x40, "notdst": 0x80, "quick": 0x100, "keepfrags": 0x200,
         "keepstate": 0x400, "fastroute": 0x800, "return_rst": 0x1000, "return_icmp": 0x2000,
         "return_icmp_as_dest": 0x3000, "out": 0x4000, "in": 0x8000, "logorblock": 0x40000, "logbody": 0x10000,
         "statesync": 0x200000, "inactive": 0x4000000}
PORT_OPS = {"": 0, "eq": 1, "ne": 2, "lt": 3, "gt": 4, "le": 5, "ge": 6, "outside": 7, "between": 8, "inside": 9}
NAT_KINDS = {"map": 1, "rdr": 2, "bimap": 3, "map_block": 4, "rewrite": 8, "divert": 0x20}
NAT_FLAGS = {"tcp": 1, "udp": 2, "tcpudp": 3, "icmperr": 4, "icmp": 8, "auto": 0x10, "filter": 0x20,
             "split": 0x40, "round_robin": 0x80, "src_range": 0x100, "dst_range": 0x200, "notsrc": 0x400,
             "notdst": 0x800, "no_nat": 0x1000, "sticky": 0x10000, "fixed_port": 0x80000, "sequential": 0x400000,
             "purge": 0x800000}
LOG_MAGIC = {0x49504c4d: "filter", 0x49504c4e: "nat", 0x49504c53: "state"}
SYNC_MAGIC = 0x0ff51de5


class RecordError(ValueError):
    pass


# ---- small converters


def _num(v):
    if isinstance(v, str):
        return int(v, 0)
    return int(v)


def addr16(text):
    """An address as the 16-byte field (IPv4 in the first word)."""
    if text in (None, "", 0):
        return bytes(16)
    a = ipaddress.ip_address(text)
    return a.packed if a.version == 6 else a.packed + bytes(12)


def net16(text):
    """(address, mask) fields of "A/LEN" (LEN defaults to the full width)."""
    if text in (None, "", "any"):
        return bytes(16), bytes(16)
    n = ipaddress.ip_network(text, strict=False)
    mask = n.netmask.packed
    a = n.network_address.packed
    if n.version == 4:
        return a + bytes(12), mask + bytes(12)
    return a, mask


def addr_text(b, version=None):
    if version == 6 or (version is None and any(b[4:16])):
        return str(ipaddress.IPv6Address(bytes(b[:16])))
    return str(ipaddress.IPv4Address(bytes(b[:4])))


def cstr(b):
    return bytes(b).split(b"\0", 1)[0].decode("latin-1")


def fixed_str(s, n):
    raw = s.encode("latin-1")
    if len(raw) >= n:
        raise RecordError("name %r longer than %d bytes" % (s, n - 1))
    return raw + bytes(n - len(raw))


def verdict(spec):
    """A verdict from a word or a list of action and flag names."""
    if isinstance(spec, int):
        return spec
    if isinstance(spec, str) and spec[:1].isdigit():
        return int(spec, 0)
    v = 0
    for w in (spec.split() if isinstance(spec, str) else spec):
        if w in ACTIONS:
            v |= ACTIONS[w]
        elif w in FLAGS:
            v |= FLAGS[w]
        else:
            raise RecordError("unknown verdict word %r" % w)
    return v


class Names:
    """A names area: NUL-terminated strings and their offsets."""

    def __init__(self):
        self.buf = bytearray()
        self.at = {}

    def add(self, name):
        if name in (None, ""):
            return -1
        if name not in self.at:
            self.at[name] = len(self.buf)
            self.buf += name.encode("latin-1") + b"\0"
        return self.at[name]

    def area(self, align=4):
        b = bytes(self.buf)
        return b + bytes(-len(b) % align)


def name_at(area, off):
    if off < 0 or off >= len(area):
        return None
    return cstr(area[off:])


# ---- object header (52 bytes)


def obj_header(kind, size=None, version=VERSION, address=0):
    t, base = OBJ_TYPES[kind]
    return struct.pack(LE + "IIII", version, base if size is None else size, address, t) + bytes(36)


def decode_obj_header(b):
    version, size, address, t = struct.unpack_from(LE + "IIII", b, 0)
    return {"version": version, "size": size, "address": address, "type": t}


# ---- filter rule (408 + names) and its 176-byte match record


def _port_cmp(spec):
    """[op, low, high] or [op, port] or an int (eq)."""
    if spec in (None, "", []):
        return (0, 0, 0)
    if isinstance(spec, int):
        return (1, spec, 0)
    op = PORT_OPS[spec[0]] if isinstance(spec[0], str) else int(spec[0])
    lo = _num(spec[1]) if len(spec) > 1 else 0
    hi = _num(spec[2]) if len(spec) > 2 else 0
    return (op, lo, hi)


def encode_match(m, names):
    """The 176-byte match record of a type-1 rule."""
    b = bytearray(176)
    v = m.get("v", 0)
    vals = [v, m.get("tos", 0), m.get("ttl", 0), m.get("proto", 0)]
    masks = [0xf if v else 0, 0xff if "tos" in m else 0, 0xff if "ttl" in m else 0, 0xff if "proto" in m else 0]
    b[0:4] = bytes(vals)
    b[64:68] = bytes(masks)
    if "optmask" in m:
        struct.pack_into(LE + "I", b, 4, _num(m["optmask"][0]))
        struct.pack_into(LE + "I", b, 68, _num(m["optmask"][1]))
    for field, voff, moff, tkey, tnoff in (("src", 8, 72, "src_type", 160), ("dst", 24, 88, "dst_type", 164)):
        if field in m:
            a, mask = net16(m[field])
            b[voff:voff + 16], b[moff:moff + 16] = a, mask
        struct.pack_into(LE + "I", b, tnoff, m.get(tkey, 0))
        lk = m.get(field + "_lookup")
        if lk is not None:
            # A lookup object by name (subtype 1, a name offset) or number.
            by_name = "name" in lk
            struct.pack_into(LE + "HHi", b, voff, _lookup_type(lk["type"]), 1 if by_name else 0,
                             names.add(lk["name"]) if by_name else lk["number"])
            struct.pack_into(LE + "I", b, tnoff, 2)
    if "sec" in m:
        struct.pack_into(LE + "HH", b, 40, *m["sec"][0:2])
        struct.pack_into(LE + "HH", b, 104, *m["sec"][2:4])
    if "cond" in m:
        val, mask = m["cond"]
        struct.pack_into(LE + "I", b, 44, _num(val))
        struct.pack_into(LE + "I", b, 108, _num(mask))
    if "icmp" in m:
        # [type] or [type, code]: value high 16 bits, mask low 16.  The
        # kernel compares them with the header's first two bytes as they
        # lie in memory, a little-endian load on the board: type in the low
        # byte, code in the high one.
        t = m["icmp"]
        value = t[0] | (t[1] << 8 if len(t) > 1 else 0)
        mask = 0x00ff | (0xff00 if len(t) > 1 else 0)
        struct.pack_into(LE + "I", b, 128, value << 16 | mask)
    if "tcpflags" in m:
        val, mask = m["tcpflags"]
        b[132], b[133] = _num(mask), _num(val)
    struct.pack_into(LE + "III", b, 136, *_port_cmp(m.get("sport")))
    struct.pack_into(LE + "III", b, 148, *_port_cmp(m.get("dport")))
    struct.pack_into(LE + "i", b, 168, names.add(m.get("src_if")) if "src_if" in m else -1)
    struct.pack_into(LE + "i", b, 172, names.add(m.get("dst_if")) if "dst_if" in m else -1)
    return bytes(b)


def decode_match(b, area=b""):
    b = bytes(b)
    icmp = struct.unpack_from(LE + "I", b, 128)[0]
    d = {"v": b[0] & 0xf, "tos": b[1], "ttl": b[2], "proto": b[3], "masks": list(b[64:68]),
         "optmask": list(struct.unpack_from(LE + "I", b, 4) + struct.unpack_from(LE + "I", b, 68)),
         "src": addr_text(b[8:24]), "src_mask": addr_text(b[72:88]),
         "dst": addr_text(b[24:40]), "dst_mask": addr_text(b[88:104]),
         "cond": list(struct.unpack_from(LE + "I", b, 44) + struct.unpack_from(LE + "I", b, 108)),
         "icmp_value": icmp >> 16, "icmp_mask": icmp & 0xffff, "tcpflags_mask": b[132], "tcpflags": b[133],
         "sport": list(struct.unpack_from(LE + "III", b, 136)), "dport": list(struct.unpack_from(LE + "III", b, 148)),
         "src_type": struct.unpack_from(LE + "I", b, 160)[0], "dst_type": struct.unpack_from(LE + "I", b, 164)[0]}
    for key, off in (("src_if", 168), ("dst_if", 172)):
        o = struct.unpack_from(LE + "i", b, off)[0]
        if o >= 0:
            d[key] = name_at(area, o)
    return d


def encode_dest(spec, names):
    """A 36-byte destination (to, reply-to, dup-to): {"if": NAME, "addr": A}."""
    b = bytearray(36)
    if spec:
        b[8:24] = addr16(spec.get("addr"))
        struct.pack_into(LE + "I", b, 24, spec.get("type", 0))
        struct.pack_into(LE + "i", b, 28, names.add(spec.get("if")))
    else:
        struct.pack_into(LE + "i", b, 28, -1)
    return bytes(b)


def decode_dest(b, area=b""):
    ptr, word = struct.unpack_from(LE + "II", b, 0)
    t, off, local = struct.unpack_from(LE + "IiI", b, 24)
    return {"ptr": ptr, "addr": addr_text(b[8:24]), "type": t, "if": name_at(area, off), "local": local}


def encode_rule(r):
    """A rule and its data: (rule bytes, data bytes).  The caller places the
    data and points offset 140 at it."""
    names = Names()
    family = {"inet": 2, "inet6": 24, "any": 0}.get(r.get("family", "inet"), None)
    if family is None:
        family = _num(r["family"])
    data = b""
    rtype = r.get("type", 1 if "match" in r else 0)
    if rtype == 1:
        data = encode_match(r.get("match", {}), names)
    elif "data_hex" in r:
        data = bytes.fromhex(r["data_hex"])
    base = bytearray(400)
    struct.pack_into(LE + "i", base, 40, 0)
    struct.pack_into(LE + "I", base, 88, r.get("lifetime", 0))
    struct.pack_into(LE + "Q", base, 104, r.get("position", 0))
    struct.pack_into(LE + "I", base, 144, r.get("func", 0))
    struct.pack_into(LE + "I", base, 148, len(data))
    struct.pack_into(LE + "I", base, 152, r.get("pps", 0))
    struct.pack_into(LE + "I", base, 156, rtype)
    struct.pack_into(LE + "I", base, 160, verdict(r.get("flags", 0)))
    struct.pack_into(LE + "I", base, 164, r.get("logtag", 0))
    struct.pack_into(LE + "I", base, 168, r.get("collect", 0))
    struct.pack_into(LE + "I", base, 172, r.get("arg", 0))
    struct.pack_into(LE + "I", base, 176, r.get("loglevel", 0))
    base[180] = family
    base[181] = r.get("icode", 0)
    struct.pack_into(LE + "i", base, 184, names.add(r.get("group")))
    struct.pack_into(LE + "i", base, 188, names.add(r.get("head")))
    ifs = list(r.get("ifs", [])) + [None] * 4
    for i in range(4):
        struct.pack_into(LE + "i", base, 192 + 4 * i, names.add(ifs[i]))
    if "nattag" in r:
        base[216:232] = fixed_str(r["nattag"], 17)[:16]
    base[236:272] = encode_dest(r.get("to"), names)
    base[272:308] = encode_dest(r.get("reply_to"), names)
    base[308:344] = encode_dest(r.get("dup_to"), names)
    track = r.get("track", {})
    struct.pack_into(LE + "III", base, 360, track.get("max", 0), track.get("maxref", 0), track.get("bits", 0))
    struct.pack_into(LE + "I", base, 380, r.get("state_option", 0))
    struct.pack_into(LE + "i", base, 384, names.add(r.get("icmphead")))
    struct.pack_into(LE + "II", base, 388, *r.get("lifetimes", [0, 0]))
    if rtype == 1:
        # Offsets taken from the names area after the match record was made.
        data = encode_match(r.get("match", {}), names)
    area = names.area()
    struct.pack_into(LE + "I", base, 396, len(area))
    struct.pack_into(LE + "I", base, 76, 400 + len(area))
    rule = bytes(base) + area
    if len(rule) < 408:
        rule += bytes(408 - len(rule))
        rule = rule[:76] + struct.pack(LE + "I", len(rule)) + rule[80:]
    return rule, data


def decode_rule(b):
    b = bytes(b)
    size, refs, states, die, cksum = struct.unpack_from(LE + "IIIII", b, 76)
    namelen = struct.unpack_from(LE + "I", b, 396)[0]
    area = b[400:400 + namelen]
    flags = struct.unpack_from(LE + "I", b, 160)[0]
    d = {"size": size, "refs": refs, "states": states, "die": die, "cksum": cksum,
         "loaded": struct.unpack_from(LE + "i", b, 40)[0],
         "hits": struct.unpack_from(LE + "Q", b, 104)[0], "bytes": struct.unpack_from(LE + "Q", b, 112)[0],
         "data": struct.unpack_from(LE + "I", b, 140)[0], "func": struct.unpack_from(LE + "I", b, 144)[0],
         "dsize": struct.unpack_from(LE + "I", b, 148)[0], "pps": struct.unpack_from(LE + "I", b, 152)[0],
         "type": struct.unpack_from(LE + "I", b, 156)[0], "flags": flags, "action": flags & 0xf,
         "logtag": struct.unpack_from(LE + "I", b, 164)[0], "collect": struct.unpack_from(LE + "I", b, 168)[0],
         "arg": struct.unpack_from(LE + "I", b, 172)[0], "loglevel": struct.unpack_from(LE + "I", b, 176)[0],
         "family": b[180], "icode": b[181],
         "group": name_at(area, struct.unpack_from(LE + "i", b, 184)[0]),
         "head": name_at(area, struct.unpack_from(LE + "i", b, 188)[0]),
         "ifs": [name_at(area, o) for o in struct.unpack_from(LE + "iiii", b, 192)],
         "ifptrs": list(struct.unpack_from(LE + "IIII", b, 52)),
         "nattag": cstr(b[216:232]),
         "to": decode_dest(b[236:272], area), "reply_to": decode_dest(b[272:308], area),
         "dup_to": decode_dest(b[308:344], area),
         "track": dict(zip(("max", "maxref", "bits", "nodes"), struct.unpack_from(LE + "IIII", b, 360))),
         "icmphead": name_at(area, struct.unpack_from(LE + "i", b, 384)[0]),
         "lifetimes": list(struct.unpack_from(LE + "II", b, 388)), "namelen": namelen}
    return d


# ---- tuneable (104 bytes)


def encode_tuneable(t):
    b = bytearray(104)
    struct.pack_into(LE + "IIIIII", b, 0, t.get("cookie", 0), t.get("value", 0) & 0xffffffff, t.get("min", 0),
                     t.get("max", 0), t.get("size", 0), t.get("flags", 0))
    b[24:104] = fixed_str(t.get("name", ""), 80)
    return bytes(b)


def decode_tuneable(b):
    cookie, value, lo, hi, size, flags = struct.unpack_from(LE + "IIIIII", b, 0)
    return {"cookie": cookie, "value": value, "min": lo, "max": hi, "size": size, "flags": flags,
            "name": cstr(b[24:104])}


# ---- status record (820 bytes)

STAT_NAMES = {36: "pass", 37: "block", 38: "nomatch", 39: "short", 40: "logged_pass", 41: "logged_block",
              42: "logged_nomatch", 43: "replies", 44: "acct", 49: "state_created", 56: "ipv6", 58: "ipid"}


def decode_status(b):
    b = bytes(b)
    d = {"in": list(struct.unpack_from(LE + "76I", b, 0)), "out": list(struct.unpack_from(LE + "76I", b, 304))}
    for side in ("in", "out"):
        d[side + "_named"] = {n: d[side][w] for w, n in STAT_NAMES.items()}
    (d["fastroute_ok"], d["fastroute_fail"], d["log_ok"], d["log_fail"], d["ht_nomem"], d["ht_max_hits"],
     d["ticks"]) = struct.unpack_from(LE + "7I", b, 708)
    d["minus_ones"] = list(struct.unpack_from(LE + "4i", b, 736))
    d["default_pass"], d["active"], d["running"], d["one"], d["features"] = struct.unpack_from(LE + "IIiII", b, 768)
    d["version_text"] = cstr(b[788:820])
    d["kaddrs"] = list(struct.unpack_from(LE + "8I", b, 608)) + list(struct.unpack_from(LE + "16I", b, 644))
    return d


# ---- log records


def decode_log_header(b):
    magic, count, seq, z1 = struct.unpack_from(LE + "IIII", b, 0)
    sec, usec = struct.unpack_from(LE + "qI", b, 16)
    size = struct.unpack_from(LE + "I", b, 32)[0]
    return {"magic": magic, "minor": LOG_MAGIC.get(magic, "?"), "count": count, "seq": seq, "sec": sec,
            "usec": usec, "size": size}


def decode_log_packet(body):
    """The 76-byte body of a log-0 record and the packet bytes after it."""
    body = bytes(body)
    rule, verd, cond, tag = struct.unpack_from(LE + "iIII", body, 0)
    d = {"rule": rule, "verdict": verd, "cond": cond, "logtag": tag, "nattag": body[16:36].hex(),
         "plen": body[36], "loglevel": struct.unpack_from(LE + "H", body, 38)[0], "group": cstr(body[40:56]),
         "hlen": body[56], "dir": body[57], "reason": body[58], "family": body[59], "ifname": cstr(body[60:76])}
    d["packet"] = body[76:]
    return d


def decode_nat_log(b):
    b = bytes(b)
    v0, v1 = b[122], b[123]
    d = {k: addr_text(b[o:o + 16], v0 if i < 2 else v1)
         for i, (k, o) in enumerate((("src", 0), ("dst", 16), ("nsrc", 32), ("ndst", 48)))}
    d.update(dict(zip(("sport", "dport", "nsport", "ndport"), struct.unpack_from(">HHHH", b, 64))))
    d["action"], d["kind"], d["rulepos"] = struct.unpack_from(LE + "IIi", b, 72)
    d["pkts"] = list(struct.unpack_from(LE + "QQ", b, 88))
    d["bytes"] = list(struct.unpack_from(LE + "QQ", b, 104))
    d["proto"], d["version"] = [b[120], b[121]], [v0, v1]
    d["ifs"] = [cstr(b[124:140]), cstr(b[140:156])]
    return d


def split_log(stream):
    """Whole records of a log read: [(header dict, body bytes)]."""
    out, at = [], 0
    stream = bytes(stream)
    while at + 40 <= len(stream):
        h = decode_log_header(stream[at:at + 40])
        if h["size"] < 40 or at + h["size"] > len(stream):
            raise RecordError("log record at %d claims %d bytes of %d" % (at, h["size"], len(stream) - at))
        out.append((h, stream[at + 40:at + h["size"]]))
        at += h["size"]
    if at != len(stream):
        raise RecordError("%d stray bytes after the last log record" % (len(stream) - at))
    return out


def encode_log_header(h):
    b = struct.pack(LE + "IIII", h.get("magic", 0x49504c4d), h.get("count", 1), h.get("seq", 0), 0)
    return b + struct.pack(LE + "qII", h.get("sec", 0), h.get("usec", 0), 0) + struct.pack(LE + "II", h["size"], 0)


# ---- packet description (204 bytes) and authorization entry (228)


def decode_pktinfo(b):
    b = bytes(b)
    d = {"out": struct.unpack_from(LE + "I", b, 12)[0], "v": b[16] & 0xf, "tos": b[17], "ttl": b[18], "proto": b[19],
         "optmask": struct.unpack_from(LE + "I", b, 20)[0], "cond": struct.unpack_from(LE + "I", b, 60)[0],
         "data": list(struct.unpack_from(LE + "II", b, 68)), "tcpflags": b[76],
         "dlen": struct.unpack_from(LE + "I", b, 88)[0], "plen": struct.unpack_from(LE + "I", b, 92)[0],
         "rule": struct.unpack_from(LE + "i", b, 96)[0], "hlen": struct.unpack_from(LE + "H", b, 100)[0],
         "family": struct.unpack_from(LE + "I", b, 128)[0], "id": struct.unpack_from(LE + "I", b, 148)[0],
         "fragoff": struct.unpack_from(LE + "H", b, 154)[0], "reason": struct.unpack_from(LE + "I", b, 168)[0]}
    ver = 6 if d["family"] == 24 else 4
    d["src"], d["dst"] = addr_text(b[24:40], ver), addr_text(b[40:56], ver)
    for k in (0, 4, 8, 120, 176, 180, 184, 188, 192, 196, 200):
        d.setdefault("ptrs", []).append(struct.unpack_from(LE + "I", b, k)[0])
    return d


def encode_auth_entry(a):
    b = bytearray(228)
    struct.pack_into(LE + "IIiI", b, 0, a.get("lifetime", 0), a.get("want", 0), a.get("index", 0),
                     verdict(a.get("verdict", 0)))
    if "pktinfo_hex" in a:
        b[16:220] = bytes.fromhex(a["pktinfo_hex"])
    struct.pack_into(LE + "II", b, 220, a.get("address", 0), a.get("saved", 0))
    return bytes(b)


def decode_auth_entry(b):
    b = bytes(b)
    life, want, index, verd = struct.unpack_from(LE + "IIiI", b, 0)
    return {"lifetime": life, "want": want, "index": index, "verdict": verd, "pktinfo": decode_pktinfo(b[16:220]),
            "pktinfo_hex": b[16:220].hex(), "address": struct.unpack_from(LE + "I", b, 220)[0],
            "saved": struct.unpack_from(LE + "I", b, 224)[0]}


def decode_auth_stats(b):
    hits, misses = struct.unpack_from(LE + "QQ", b, 0)
    rest = struct.unpack_from(LE + "8I", b, 16)
    return dict(zip(("hits", "misses", "noroom", "held", "out_fail", "out_ok", "in_ok", "in_fail", "expired",
                     "rules"), (hits, misses) + rest[:7] + (0,)))


# ---- synchronisation records


def encode_sync_header(h):
    return (struct.pack(">I", SYNC_MAGIC if "magic" not in h else h["magic"]) +
            bytes([h.get("v", 4), h.get("proto", 6), h.get("cmd", 0), h.get("table", 1)]) +
            struct.pack(">I", h.get("seq", 0)) + struct.pack(LE + "I", h.get("rev", 0)) +
            struct.pack(">I", h["len"]) + struct.pack(LE + "I", h.get("link", 0)))


def decode_sync_header(b):
    magic, = struct.unpack_from(">I", b, 0)
    return {"magic": magic, "v": b[4], "proto": b[5], "cmd": b[6], "table": b[7],
            "seq": struct.unpack_from(">I", b, 8)[0], "rev": struct.unpack_from(LE + "I", b, 12)[0],
            "len": struct.unpack_from(">I", b, 16)[0], "link": struct.unpack_from(LE + "I", b, 20)[0]}


def encode_sync_update(u):
    b = bytearray(60)
    struct.pack_into(">I", b, 0, u.get("expire", 0))
    struct.pack_into(LE + "III", b, 4, *u.get("side0", [0, 0, 0]))
    struct.pack_into(LE + "III", b, 28, *u.get("side1", [0, 0, 0]))
    struct.pack_into(LE + "II", b, 52, *u.get("tcpstate", [0, 0]))
    return bytes(b)


def decode_sync_update(b):
    return {"expire": struct.unpack_from(">I", b, 0)[0], "side0": list(struct.unpack_from(LE + "III", b, 4)),
            "side1": list(struct.unpack_from(LE + "III", b, 28)), "tcpstate": list(struct.unpack_from(LE + "II", b, 52))}


def split_sync(stream):
    """A synchronisation read: new records in 648-byte slots, updates in 84."""
    out, at = [], 0
    stream = bytes(stream)
    while at + 24 <= len(stream):
        h = decode_sync_header(stream[at:at + 24])
        if h["magic"] != SYNC_MAGIC:
            raise RecordError("sync record at %d: magic %#x" % (at, h["magic"]))
        slot = 648 if h["cmd"] == 0 else 84
        if at + slot > len(stream):
            raise RecordError("sync record at %d cut short" % at)
        out.append((h, stream[at + 24:at + 24 + h["len"]]))
        at += slot
    return out


# ---- NAT rule (496 + names) and session (440)


def _net_or_addr(text):
    return net16(text) if text and "/" in str(text) else (addr16(text), addr16("255.255.255.255") if text else bytes(16))


def encode_nat_addr(spec, names):
    """56-byte address block: {"net": "A/LEN"} or {"range": [A, B]} or
    {"if": NAME, "kind": 1} or {"kind": -1}."""
    b = bytearray(56)
    kind = spec.get("kind", 0) if spec else -1
    if spec:
        if "net" in spec:
            a, m = net16(spec["net"])
            b[0:16], b[16:32] = a, m
        elif "addr" in spec:
            b[0:16] = addr16(spec["addr"])
            b[16:32] = addr16(spec.get("mask", "255.255.255.255" if ":" not in spec["addr"] else
                                       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"))
        elif "range" in spec:
            b[0:16], b[16:32] = addr16(spec["range"][0]), addr16(spec["range"][1])
            kind = spec.get("kind", 3)
        elif "lookup" in spec:
            lt, by, key = spec["lookup"]
            struct.pack_into(LE + "HHi", b, 0, lt, by, names.add(key) if by == 1 else key)
            kind = 2
    struct.pack_into(LE + "iI", b, 48, kind, spec.get("func", 0) if spec else 0)
    return bytes(b)


def decode_nat_addr(b, version=4):
    kind, func = struct.unpack_from(LE + "iI", b, 48)
    return {"addr": addr_text(b[0:16], version), "mask": addr_text(b[16:32], version),
            "next": b[32:48].hex(), "kind": kind, "func": func}


def encode_natrule(r):
    names = Names()
    b = bytearray(488)
    kind = r["kind"] if isinstance(r["kind"], int) else NAT_KINDS[r["kind"]]
    flags = r.get("flags", 0)
    if not isinstance(flags, int):
        f = 0
        for w in (flags.split() if isinstance(flags, str) else flags):
            f |= NAT_FLAGS[w]
        flags = f
    version = r.get("v", 4)
    struct.pack_into(LE + "I", b, 112, r.get("free", 0))
    struct.pack_into(LE + "I", b, 136, r.get("line", 0))
    b[152], b[153] = version, r.get("v_new", version)
    struct.pack_into(LE + "I", b, 156, flags)
    struct.pack_into(LE + "I", b, 160, r.get("mss", 0))
    struct.pack_into(LE + "II", b, 164, *r.get("ages", [0, 0]))
    struct.pack_into(LE + "I", b, 172, kind)
    struct.pack_into(LE + "II", b, 176, *r.get("protos", [r.get("proto", 0), r.get("proto", 0)]))
    b[184:240] = encode_nat_addr(r.get("ndst"), names)
    b[240:296] = encode_nat_addr(r.get("nsrc"), names)
    b[296:352] = encode_nat_addr(r.get("osrc"), names)
    b[352:408] = encode_nat_addr(r.get("odst"), names)
    tf = r.get("tcpflags", [0, 0])
    b[408], b[409] = _num(tf[1]), _num(tf[0])
    struct.pack_into(LE + "III", b, 412, *_port_cmp(r.get("sport")))
    struct.pack_into(LE + "III", b, 424, *_port_cmp(r.get("dport")))
    struct.pack_into(LE + "HH", b, 436, r.get("ports_per_addr", 0), r.get("addrs_per_addr", 0))
    struct.pack_into(LE + "HH", b, 440, *r.get("ndports", [0, 0]))
    struct.pack_into(LE + "HH", b, 444, *r.get("nsports", [0, 0]))
    ifs = list(r.get("ifs", [])) + [None, None]
    struct.pack_into(LE + "ii", b, 448, names.add(ifs[0]), names.add(ifs[1]))
    struct.pack_into(LE + "i", b, 456, names.add(r.get("proxy")))
    struct.pack_into(LE + "I", b, 460, r.get("proxy_arg", 0))
    if "tag" in r:
        b[464:480] = fixed_str(r["tag"], 17)[:16]
    area = names.area()
    struct.pack_into(LE + "I", b, 484, len(area))
    rec = bytes(b) + area
    if len(rec) < 496:
        rec += bytes(496 - len(rec))
    rec = rec[:120] + struct.pack(LE + "I", len(rec)) + rec[124:]
    return rec


def decode_natrule(b):
    b = bytes(b)
    v = b[152]
    namelen = struct.unpack_from(LE + "I", b, 484)[0]
    area = b[488:488 + namelen]
    d = {"pkts": list(struct.unpack_from(LE + "QQ", b, 80)), "bytes": list(struct.unpack_from(LE + "QQ", b, 96)),
         "free": struct.unpack_from(LE + "I", b, 112)[0], "hits": struct.unpack_from(LE + "I", b, 116)[0],
         "size": struct.unpack_from(LE + "I", b, 120)[0], "use": struct.unpack_from(LE + "I", b, 124)[0],
         "line": struct.unpack_from(LE + "I", b, 136)[0], "v": [b[152], b[153]],
         "flags": struct.unpack_from(LE + "I", b, 156)[0], "mss": struct.unpack_from(LE + "I", b, 160)[0],
         "ages": list(struct.unpack_from(LE + "II", b, 164)), "kind": struct.unpack_from(LE + "I", b, 172)[0],
         "protos": list(struct.unpack_from(LE + "II", b, 176)),
         "ndst": decode_nat_addr(b[184:240], v), "nsrc": decode_nat_addr(b[240:296], v),
         "osrc": decode_nat_addr(b[296:352], v), "odst": decode_nat_addr(b[352:408], v),
         "tcpflags": [b[409], b[408]], "sport": list(struct.unpack_from(LE + "III", b, 412)),
         "dport": list(struct.unpack_from(LE + "III", b, 424)),
         "ports_per_addr": struct.unpack_from(LE + "H", b, 436)[0],
         "ndports": list(struct.unpack_from(LE + "HH", b, 440)), "nsports": list(struct.unpack_from(LE + "HH", b, 444)),
         "ifs": [name_at(area, o) for o in struct.unpack_from(LE + "ii", b, 448)],
         "proxy": name_at(area, struct.unpack_from(LE + "i", b, 456)[0]), "tag": cstr(b[464:480])}
    return d


def decode_nat_session(b):
    b = bytes(b)
    v0, v1 = struct.unpack_from(LE + "II", b, 428)
    d = {"expire": struct.unpack_from(LE + "I", b, 100)[0], "flags": struct.unpack_from(LE + "I", b, 128)[0],
         "mss": struct.unpack_from(LE + "I", b, 144)[0],
         "odst": addr_text(b[148:164], v0), "osrc": addr_text(b[164:180], v0),
         "ndst": addr_text(b[180:196], v1), "nsrc": addr_text(b[196:212], v1),
         "pkts": list(struct.unpack_from(LE + "QQ", b, 216)), "bytes": list(struct.unpack_from(LE + "QQ", b, 232)),
         # Ports: a 32-bit word holding the port in network order.
         "osport": struct.unpack_from(">H", b, 248)[0], "odport": struct.unpack_from(">H", b, 252)[0],
         "nsport": struct.unpack_from(">H", b, 304)[0], "ndport": struct.unpack_from(">H", b, 308)[0],
         "protos": list(struct.unpack_from(LE + "II", b, 364)), "dir": struct.unpack_from(LE + "I", b, 372)[0],
         "refs": struct.unpack_from(LE + "I", b, 376)[0], "ifs": [cstr(b[388:404]), cstr(b[404:420])],
         "rev": struct.unpack_from(LE + "I", b, 420)[0], "v": [v0, v1], "kind": struct.unpack_from(LE + "I", b, 436)[0]}
    return d


def decode_nat_lookup(b):
    v = struct.unpack_from(LE + "I", b, 48)[0]
    return {"in": addr_text(b[0:16], v), "out": addr_text(b[16:32], v), "real": addr_text(b[32:48], v), "v": v,
            "flags": struct.unpack_from(LE + "I", b, 52)[0],
            "ports": list(struct.unpack_from(">HHH", b, 56))}


def encode_nat_lookup(n):
    b = bytearray(64)
    b[0:16], b[16:32], b[32:48] = addr16(n.get("in")), addr16(n.get("out")), addr16(n.get("real"))
    struct.pack_into(LE + "II", b, 48, n.get("v", 4), n.get("flags", 1))
    struct.pack_into(">HHH", b, 56, n.get("inport", 0), n.get("outport", 0), n.get("realport", 0))
    return bytes(b)


# ---- iterators


def encode_rule_iter(it):
    b = bytearray(36)
    struct.pack_into(LE + "I", b, 0, it.get("list", 0))
    b[4:20] = fixed_str(it.get("group", ""), 16)
    struct.pack_into(LE + "III", b, 20, it.get("set", 0), it.get("count", 1), 0)
    return bytes(b)


def encode_iter(it):
    return struct.pack(LE + "III", it.get("type", 3), it.get("count", 1), 0)


ENCODERS = {"tuneable": encode_tuneable, "auth_entry": encode_auth_entry, "nat_lookup": encode_nat_lookup,
            "rule_iter": encode_rule_iter, "iter": encode_iter, "natrule": encode_natrule,
            "sync_update": encode_sync_update, "sync_header": encode_sync_header,
            "log_header": encode_log_header}
DECODERS = {"obj": decode_obj_header, "rule": decode_rule, "match": decode_match, "tuneable": decode_tuneable,
            "status": decode_status, "log_header": decode_log_header, "log_packet": decode_log_packet,
            "nat_log": decode_nat_log, "pktinfo": decode_pktinfo, "auth_entry": decode_auth_entry,
            "auth_stats": decode_auth_stats, "sync_header": decode_sync_header, "sync_update": decode_sync_update,
            "natrule": decode_natrule, "nat_session": decode_nat_session, "nat_lookup": decode_nat_lookup}


# ---- fragment cache: its statistics (object type 4) and the 108-byte
# entries its iterators copy out (rules device type 3, NAT device type 6)

FRAG_STAT_NAMES = ("exists", "nomem", "new", "hits", "expired", "inuse", "first_repeated", "short", "bad",
                   "overlap", "unordered", "strict", "miss", "maximum", "not_fragment", "strict_not_first")


def decode_frag_stats(b):
    b = bytes(b)
    d = dict(zip(FRAG_STAT_NAMES, struct.unpack_from(LE + "16I", b, 0)))
    d["kaddrs"] = list(struct.unpack_from(LE + "2I", b, 64))
    return d


def decode_frag_entry(b):
    b = bytes(b)
    v = struct.unpack_from(LE + "I", b, 104)[0]
    ttl, pkts, nbytes, badorder, ref = struct.unpack_from(LE + "IIIIi", b, 24)
    off, firstend, proto, seen0 = struct.unpack_from(LE + "HHBB", b, 44)
    optmsk, secmsk, auth, ident, verdict_flags = struct.unpack_from(LE + "IHHII", b, 88)
    return {"kaddrs": list(struct.unpack_from(LE + "6I", b, 0)) + [struct.unpack_from(LE + "I", b, 52)[0]],
            "die": ttl, "pkts": pkts, "bytes": nbytes, "badorder": badorder, "ref": ref, "next_off": off,
            "first_end": firstend, "proto": proto, "seen_first": seen0, "src": addr_text(b[56:72], v),
            "dst": addr_text(b[72:88], v), "optmsk": optmsk, "secmsk": secmsk, "auth": auth, "id": ident,
            "pass": verdict_flags, "v": v}


DECODERS["frag_stats"] = decode_frag_stats
DECODERS["frag_entry"] = decode_frag_entry
# ---- state device (minor 2): the 624-byte entry, the 1,040-byte save
# record and the 136-byte state log body

COMMANDS.update({
    "state_flush": 0xc0047241, "state_flush6": 0xc004725a, "state_set_logging": 0xc0047254,
    "state_get_logging": 0xc0047255, "state_lock": 0xc004724f, "state_log_clear": 0x40047242,
    "state_log_bytes": 0x4004667f, "state_remove": 0x8034723d, "state_stats": 0xc0347240,
    "state_putent": 0xc0347250, "state_getent": 0xc0347251, "state_iter": 0xc034725c, "state_tables": 0xc034725d,
    "state_token_del": 0xc004725e, "state_tcp_queues": 0xc0347260, "state_match_flush": 0xc0347261,
})
OBJ_TYPES.update({"state_save": (7, 1040), "state": (10, 624), "state_stats": (11, 2348)})
STATE_EVENTS = {0: "new", 1: "clone", 2: "state change", 0xffff: "expire", 0xfffe: "flush", 0xfffd: "remove",
                0xfffc: "intermediate", 0xfffb: "killed", 0xfffa: "orphan", 0xfff9: "unload"}
STATE_SIZE = 624


def _state_ports(b, proto, at):
    """TCP/UDP: two 32-bit words each holding a port in network order;
    ICMP/ICMPv6: identifier, sequence (network order), type, code."""
    if proto in (6, 17):
        return {"sport": struct.unpack_from(">H", b, at)[0], "dport": struct.unpack_from(">H", b, at + 4)[0]}
    if proto in (1, 58):
        ident, seq = struct.unpack_from(">HH", b, at)
        return {"id": ident, "seq": seq, "type": b[at + 4], "code": b[at + 5]}
    return {}


def _tcp_side(b, at):
    keys = ("end", "maxend", "maxwin", "winscale", "maxseg", "winflags")
    return dict(zip(keys, struct.unpack_from(LE + "6I", b, at)))


def decode_state(b):
    b = bytes(b)
    if len(b) < STATE_SIZE:
        raise RecordError("state entry of %d bytes" % len(b))
    v, p = b[273], b[272]
    d = {"next": struct.unpack_from(LE + "I", b, 20)[0], "ifps": list(struct.unpack_from(LE + "4I", b, 40)),
         "rule": struct.unpack_from(LE + "I", b, 60)[0],
         "pkts": list(struct.unpack_from(LE + "4Q", b, 80)), "bytes": list(struct.unpack_from(LE + "4Q", b, 112)),
         "icmp_pkts": list(struct.unpack_from(LE + "4Q", b, 144)),
         "die": struct.unpack_from(LE + "I", b, 192)[0], "tcp_states": list(struct.unpack_from(LE + "II", b, 204)),
         "refs": struct.unpack_from(LE + "i", b, 220)[0], "isn_offsets": list(struct.unpack_from(LE + "ii", b, 224)),
         "src": addr_text(b[236:252], v), "dst": addr_text(b[252:268], v),
         "pass": struct.unpack_from(LE + "I", b, 268)[0], "proto": p, "v": v,
         "family": struct.unpack_from(LE + "i", b, 276)[0], "bucket": struct.unpack_from(LE + "I", b, 280)[0],
         "logtag": struct.unpack_from(LE + "I", b, 284)[0], "flags": struct.unpack_from(LE + "I", b, 368)[0],
         "rulen": struct.unpack_from(LE + "I", b, 388)[0], "group": cstr(b[512:528]),
         "ifnames": [cstr(b[560 + 16 * i:576 + 16 * i]) for i in range(4)]}
    d.update(_state_ports(b, p, 312))
    if p == 6:
        d["sides"] = [_tcp_side(b, 320), _tcp_side(b, 344)]
    return d


def encode_state(s):
    b = bytearray(STATE_SIZE)
    v = s.get("v", 4)
    p = s.get("proto", 6)
    b[236:252] = addr16(s.get("src"))
    b[252:268] = addr16(s.get("dst"))
    struct.pack_into(LE + "I", b, 268, verdict(s.get("pass", 0)))
    b[272], b[273] = p, v
    struct.pack_into(LE + "i", b, 276, 2 if v == 4 else 24)
    struct.pack_into(LE + "II", b, 204, *s.get("tcp_states", (0, 0)))
    if p in (6, 17):
        struct.pack_into(">H", b, 312, s.get("sport", 0))
        struct.pack_into(">H", b, 316, s.get("dport", 0))
    elif p in (1, 58):
        struct.pack_into(">HH", b, 312, s.get("id", 0), s.get("seq", 0))
        b[316], b[317] = s.get("type", 0), s.get("code", 0)
    struct.pack_into(LE + "I", b, 368, _num(s.get("flags", 0)))
    struct.pack_into(LE + "I", b, 388, s.get("rulen", 0))
    b[512:528] = fixed_str(s.get("group", ""), 16)
    for i, n in enumerate(s.get("ifnames", [])[:4]):
        b[560 + 16 * i:576 + 16 * i] = fixed_str(n, 16)
    return bytes(b)


def decode_state_save(b):
    """The save record: cursor, the entry, and the rule when the entry has one."""
    b = bytes(b)
    if len(b) < 1040:
        raise RecordError("state save record of %d bytes" % len(b))
    d = {"next": struct.unpack_from(LE + "I", b, 0)[0], "entry": decode_state(b[8:632])}
    if d["entry"]["rule"]:
        d["rule"] = decode_rule(b[632:1040])
    return d


def encode_state_save(s):
    """A save record from {"next", "entry", "rule"} (rule: hex of 408 bytes)."""
    b = bytearray(1040)
    struct.pack_into(LE + "I", b, 0, _num(s.get("next", 0)))
    b[8:632] = encode_state(s.get("entry", {}))
    if "rule_address" in s:
        struct.pack_into(LE + "I", b, 68, _num(s["rule_address"]))
    if "rule" in s:
        r = bytes.fromhex(s["rule"])[:408]
        b[632:632 + len(r)] = r
    return bytes(b)


def decode_state_log(b):
    b = bytes(b)
    if len(b) < 136:
        raise RecordError("state log body of %d bytes" % len(b))
    v, p = b[106], b[107]
    ev = struct.unpack_from(LE + "H", b, 100)[0]
    d = {"pkts": list(struct.unpack_from(LE + "4Q", b, 0)), "bytes": list(struct.unpack_from(LE + "4Q", b, 32)),
         "src": addr_text(b[64:80], v), "dst": addr_text(b[80:96], v),
         "logtag": struct.unpack_from(LE + "I", b, 96)[0], "event": ev, "event_name": STATE_EVENTS.get(ev, "?"),
         "v": v, "proto": p, "flags": b[108], "rulen": struct.unpack_from(LE + "I", b, 112)[0],
         "group": cstr(b[116:132])}
    if p in (6, 17):
        d["sport"], d["dport"] = struct.unpack_from(">HH", b, 102)
    elif p in (1, 58):
        d["type"] = b[102]
    if p == 6:
        d["tcp_states"] = [b[109], b[110]]
    return d


ENCODERS.update({"state": encode_state, "state_save": encode_state_save})
DECODERS.update({"state": decode_state, "state_save": decode_state_save, "state_log": decode_state_log})


# ---- proxy control (52 bytes, object type 21): proxy label, configuration
# name, protocol, command and argument (the proxy's own), data address and
# size; the data follows the record in a request.

COMMANDS["nat_proxy_ctl"] = 0xc0347240
OBJ_TYPES["proxy_ctl"] = (21, 52)


def encode_proxy_ctl(p):
    b = bytearray(52)
    b[0:16] = fixed_str(p.get("label", ""), 16)
    b[16:32] = fixed_str(p.get("config", ""), 16)
    proto = p.get("proto", 6)
    b[32] = {"tcp": 6, "udp": 17}.get(proto, proto) if isinstance(proto, str) else proto
    data = p.get("data", b"")
    if isinstance(data, str):
        data = data.encode()
    struct.pack_into(LE + "iiII", b, 36, _num(p.get("cmd", 0)), _num(p.get("arg", 0)), 0,
                     p.get("size", len(data)))
    return bytes(b)


ENCODERS["proxy_ctl"] = encode_proxy_ctl


def encode(kind, spec):
    if kind == "rule":
        rule, data = encode_rule(spec)
        return rule + data
    return ENCODERS[kind](spec)


# ---- request files


class Request:
    """One fw_ctl request: data block, fixups, argument offset."""

    def __init__(self, op, minor=0, command=0, oflags=2, expect=0, data=b"", fixups=(), argoff=0, note=""):
        self.op, self.minor, self.command, self.oflags = op, minor, command, oflags
        self.expect, self.data, self.fixups, self.argoff, self.note = expect, bytes(data), list(fixups), argoff, note

    def pack(self):
        data = self.data + bytes(-len(self.data) % 4)
        head = struct.pack(LE + "IIIIiIII", self.op, self.minor, self.command, self.oflags, self.expect,
                           len(self.data), len(self.fixups), self.argoff)
        return head + b"".join(struct.pack(LE + "II", s, t) for s, t in self.fixups) + data


# ---- lookup objects (minor 6): pools, hash tables, destination lists

LOOKUP_TYPES = {"pool": 1, "hash": 2, "dstlist": 3}
DSTLIST_POLICIES = {"roundrobin": 1, "connection": 2, "random": 3, "hash": 4, "srchash": 5, "dsthash": 6}
LOOKUP_RECORD_SIZES = {("pool", "table"): 60, ("pool", "node"): 240, ("hash", "table"): 2948,
                       ("hash", "node"): 120, ("dstlist", "table"): 80}


def _lookup_type(t):
    return LOOKUP_TYPES[t] if isinstance(t, str) else int(t)


def addr_key(text, mask=False):
    """A 20-byte address key of a pool node: length, family, address (or
    the mask of "A/LEN" when MASK)."""
    a, m = net16(text)
    v6 = ipaddress.ip_network(text, strict=False).version == 6
    b = bytearray(20)
    b[0], b[1] = (20, 24) if v6 else (8, 2)
    b[4:20] = m if mask else a
    return bytes(b)


def encode_lookup_record(kind, what, r):
    """The backend record a table or node request points at."""
    if kind == "dstlist" and what == "node":
        # An ipf_dest whose name-offset word holds the length of the
        # interface name that follows it.
        name = r.get("if", "").encode()
        b = bytearray(36)
        v6 = ":" in r.get("addr", "")
        b[4], b[5] = (20, 24) if v6 else (8, 2)
        b[8:24] = addr16(r.get("addr"))
        struct.pack_into(LE + "Ii", b, 24, 0, r.get("namelen", len(name)))
        return bytes(b) + name
    b = bytearray(LOOKUP_RECORD_SIZES[(kind, what)])
    if kind == "pool" and what == "table":
        struct.pack_into(LE + "i", b, 32, r.get("unit", 0))
        b[44:60] = fixed_str(r.get("name", ""), 16)
    elif kind == "pool":
        b[128:148] = addr_key(r["net"])
        b[148:168] = addr_key(r["net"], mask=True)
        struct.pack_into(LE + "I", b, 172, 1 if r.get("negate") else 0)
        b[180:196] = fixed_str(r.get("name", ""), 16)
        struct.pack_into(LE + "I", b, 216, r.get("ttl", 0))
    elif kind == "hash" and what == "table":
        struct.pack_into(LE + "IIIi", b, 2892, r.get("size", 1), r.get("seed", 0), r.get("flags", 0), r.get("unit", 0))
        # The type follows the kernel's reference count (2908).
        struct.pack_into(LE + "I", b, 2912, 1 if r.get("groupmap") else 0)
        b[2932:2948] = fixed_str(r.get("name", ""), 16)
    elif kind == "hash":
        a, m = net16(r["net"])
        b[32:48], b[48:64] = a, m
        struct.pack_into(LE + "I", b, 80, r.get("ttl", 0))
        b[96] = 24 if ":" in r["net"] else 2
        b[100:116] = fixed_str(r.get("group", ""), 16)
    elif kind == "dstlist":
        struct.pack_into(LE + "i", b, 32, r.get("unit", 0))
        pol = r.get("policy", "roundrobin")
        struct.pack_into(LE + "I", b, 52, DSTLIST_POLICIES[pol] if isinstance(pol, str) else pol)
        b[64:80] = fixed_str(r.get("name", ""), 16)
    return bytes(b)


def encode_lookup_op(q):
    """An ipf_lookup_op (36 bytes) and the record after it; the op's user
    pointer (offset 32) points at the record."""
    kind = q["type"]
    rec = q.get("table", q.get("node"))
    record = b"" if rec is None else encode_lookup_record(kind, "node" if "node" in q else "table", rec)
    if "raw" in q:
        record = bytes.fromhex(q["raw"])
    op = bytearray(36)
    arg = q.get("arg", 0) | (0x80000000 if q.get("anon") else 0)
    struct.pack_into(LE + "iiI", op, 0, _lookup_type(kind), q.get("unit", 0), arg)
    op[12:28] = fixed_str(q.get("name", ""), 16)
    struct.pack_into(LE + "II", op, 28, q.get("size", len(record)), 0)
    return bytes(op) + record


def encode_lookup_flush(q):
    b = bytearray(32)
    t = q.get("type", -1)
    struct.pack_into(LE + "iiII", b, 0, -1 if t == -1 else _lookup_type(t), q.get("unit", -1), 0, 0)
    b[16:32] = fixed_str(q.get("name", ""), 16)
    return bytes(b)


def encode_lookup_iter(it):
    b = bytearray(28)
    struct.pack_into(LE + "IBBBb", b, 0, it.get("count", 1), 8, _lookup_type(it["type"]),
                     1 if it.get("what") == "nodes" else 0, it.get("unit", 0))
    b[8:24] = fixed_str(it.get("name", ""), 16)
    return bytes(b)


def decode_lookup_op(b):
    t, unit, arg = struct.unpack_from(LE + "iiI", b, 0)
    return {"type": t, "unit": unit, "arg": arg, "name": cstr(b[12:28])}


def _expect(v):
    if v is None:
        return 0
    if isinstance(v, str):
        return -1 if v == "any" else ERRNO[v]
    return int(v)


def object_request(cmd, kind, record, minor=0, expect=0, extra=b"", extra_fix=(), size=None, version=VERSION):
    """Header then record then extra bytes; the header's address slot points
    at the record, extra fixups are relative to the record."""
    header = obj_header(kind, size=len(record) if size is None else size, version=version)
    data = header + record + extra
    fix = [(8, 52)] + [(52 + s, 52 + t) for s, t in extra_fix]
    return Request(1, minor, COMMANDS[cmd] if isinstance(cmd, str) else cmd, expect=expect, data=data, fixups=fix)


def build_request(q):
    """A request from its JSON form."""
    op = q.get("op", "ioctl")
    minor = q.get("minor", 0)
    expect = _expect(q.get("expect"))
    oflags = {"r": 0, "w": 1, "rw": 2}[q.get("mode", "rw")]
    if op == "pause":
        return Request(4, command=q["ms"])
    if op == "open":
        return Request(5, minor, oflags=oflags, expect=expect)
    if op == "read":
        return Request(2, minor, oflags=oflags, expect=expect, data=bytes(q["size"]))
    if op == "write":
        return Request(3, minor, oflags=oflags, expect=expect, data=bytes.fromhex(q["hex"]))
    cmd = q["cmd"]
    code = COMMANDS[cmd] if isinstance(cmd, str) else _num(cmd)
    if "rule" in q:
        rule, data = encode_rule(q["rule"])
        # The data after the record, outside its size; offset 140 points at it.
        fix = [(140, len(rule))] if data else []
        r = object_request(code, "rule", rule, minor, expect, extra=data, extra_fix=fix)
    elif "natrule" in q:
        r = object_request(code, "natrule", encode_natrule(q["natrule"]), minor, expect)
    elif "tuneable" in q:
        r = object_request(code, "tuneable", encode_tuneable(q["tuneable"]), minor, expect)
    elif "auth_entry" in q:
        a = dict(q["auth_entry"])
        room = a.get("want", 0)
        rec = encode_auth_entry(a)
        r = object_request(code, "auth_entry", rec, minor, expect, extra=bytes(room),
                           extra_fix=[(220, 228)] if room else [])
    elif "rule_iter" in q:
        rec = encode_rule_iter(q["rule_iter"])
        r = object_request(code, "rule_iter", rec, minor, expect, extra=bytes(408 + 52 + 176 + 64),
                           extra_fix=[(32, 36)])
    elif "iter" in q:
        it = q["iter"]
        rec = encode_iter(it)
        room = it.get("room", 1360)
        r = object_request(code, "iter", rec, minor, expect, extra=bytes(room), extra_fix=[(8, 12)])
    elif "lookup" in q:
        r = Request(1, minor, code, expect=expect, data=encode_lookup_op(q["lookup"]), fixups=[(32, 36)])
    elif "lookup_flush" in q:
        r = Request(1, minor, code, expect=expect, data=encode_lookup_flush(q["lookup_flush"]))
    elif "lookup_iter" in q:
        it = q["lookup_iter"]
        r = object_request(code, "lookup_iter", encode_lookup_iter(it), minor, expect, extra=bytes(it.get("room", 2948)),
                           extra_fix=[(24, 28)])
    elif "proxy_ctl" in q:
        pc = q["proxy_ctl"]
        data = pc.get("data", b"")
        data = data.encode() if isinstance(data, str) else bytes(data)
        # The data address (record offset 44) points just past the record.
        r = object_request(code, "proxy_ctl", encode_proxy_ctl(pc), minor, expect, extra=data,
                           extra_fix=[(44, 52)] if data else [])
    elif "nat_lookup" in q:
        r = object_request(code, "nat_lookup", encode_nat_lookup(q["nat_lookup"]), minor, expect)
    elif "proxy_ctl" in q:
        pc = q["proxy_ctl"]
        data = pc.get("data", b"")
        data = data.encode() if isinstance(data, str) else bytes(data)
        # The data address (record offset 44) points just past the record.
        r = object_request(code, "proxy_ctl", encode_proxy_ctl(pc), minor, expect, extra=data,
                           extra_fix=[(44, 52)] if data else [])
    elif "object" in q:
        kind = q["object"]
        r = object_request(code, kind, bytes(OBJ_TYPES[kind][1]), minor, expect)
    elif "int" in q:
        r = Request(1, minor, code, expect=expect, data=struct.pack(LE + "i", _num(q["int"])))
    elif "raw_hex" in q:
        r = Request(1, minor, code, expect=expect, data=bytes.fromhex(q["raw_hex"]))
    else:
        r = Request(1, minor, code, expect=expect, data=b"")
    r.oflags = oflags
    return r


# ---- records of the 4.1 series (older interface versions), from the
# tables of the older layouts: rules in three layouts with their 152-byte
# match record, and the state entry, state statistics and status record
# as such a caller reads them.

OLD_VERSIONS = {"4.1.0": 4010000, "4.1.3": 4010300, "4.1.14": 4011400, "4.1.16": 4011600, "4.1.21": 4012100,
                "4.1.24": 4012400, "4.1.32": 4013200, "4.1.33": 4013300, "4.1.34": 4013400}

# field: offsets in the 4.1.0, 4.1.16 and 4.1.34 layouts (None: not there).
OLD_RULE_FIELDS = {
    "refs": (56, 56, 56), "states": (60, 60, 60), "word96": (112, 64, 64), "hits": (64, 72, 72),
    "bytes": (72, 80, 80), "sec": (80, 88, 88), "usec": (84, 92, 96), "pps_count": (88, 96, None),
    "data": (92, 100, 108), "func": (96, 104, 112), "dsize": (100, 108, 116), "pps": (104, 112, 120),
    "word380": (108, 116, 124), "type": (116, 120, 128), "flags": (120, 124, 132), "logtag": (124, 128, 136),
    "collect": (128, 132, 140), "arg": (132, 136, 144), "loglevel": (136, 140, 148), "age0": (140, 144, 152),
    "age1": (144, 148, 156), "family": (148, 152, 160), "icode": (149, 153, 161), "group": (150, 154, 162),
    "head": (166, 170, 178), "if0": (204, 208, 216), "if1": (220, 224, 232), "if2": (236, 240, 248),
    "if3": (252, 256, 264), "to_addr": (288, 292, 300), "to_if": (304, 308, 316), "reply_addr": (324, 328, 336),
    "reply_if": (340, 344, 352), "dup_addr": (360, 364, 372), "dup_if": (376, 380, 388),
    "cksum": (392, 396, 404)}
OLD_RULE_LAYOUTS = {"4.1.0": (0, 400), "4.1.16": (1, 400), "4.1.34": (2, 408)}
OLD_FAMILY = {2: 4, 24: 6}


def old_layout_of(version):
    v = OLD_VERSIONS.get(version, version) if isinstance(version, str) else int(version)
    return "4.1.0" if v < 4011600 else "4.1.16" if v < 4013400 else "4.1.34"


def flags_to_old(f):
    """Current verdict flags in the 4.1 numbering."""
    act = f & 0xf
    o = act if 1 <= act <= 6 else 0
    o |= f & (0x30 | 0x01ffff00 | 0x8000000) & ~0x6000000
    o |= (0x80 if f & 0x40 else 0) | (0x40 if f & 0x80 else 0)
    o |= (0x40000000 if f & 0x2000000 else 0) | (0x80000000 if f & 0x4000000 else 0)
    return o


def flags_from_old(o):
    act = o & 0xf
    f = 9 if act == 0 else act if act <= 6 else 0
    f |= o & (0x30 | 0x01ffff00 | 0x8000000) & ~0x6000000
    f |= (0x80 if o & 0x40 else 0) | (0x40 if o & 0x80 else 0)
    f |= (0x2000000 if o & 0x40000000 else 0) | (0x4000000 if o & 0x80000000 else 0)
    return f


def old_match(cur):
    """The 152-byte match record from a current 176-byte one."""
    b = bytearray(152)
    b[0:52] = cur[0:52]
    b[56:108] = cur[64:116]
    b[112:116] = cur[128:132]
    b[116], b[117] = cur[132], cur[133]
    op, lo, hi = struct.unpack_from(LE + "III", cur, 136)
    struct.pack_into(LE + "IHH", b, 120, op, lo & 0xffff, hi & 0xffff)
    op, lo, hi = struct.unpack_from(LE + "III", cur, 148)
    struct.pack_into(LE + "IHH", b, 128, op, lo & 0xffff, hi & 0xffff)
    b[136:152] = cur[160:176]
    return bytes(b)


def encode_old_rule(r, layout="4.1.0"):
    """A rule in an old layout and its old match record: (rule, data)."""
    col, size = OLD_RULE_LAYOUTS[layout]
    cur, data = encode_rule(r)
    d = decode_rule(cur)
    b = bytearray(size)

    def put(field, fmt, value):
        off = OLD_RULE_FIELDS[field][col]
        if off is not None:
            struct.pack_into(LE + fmt, b, off, value)

    put("hits", "Q", d["hits"])
    put("dsize", "I", 152 if data and d["type"] == 1 else len(data))
    put("func", "I", d["func"])
    put("pps", "I", d["pps"])
    put("type", "I", d["type"])
    put("flags", "I", flags_to_old(d["flags"]))
    for k in ("logtag", "collect", "arg", "loglevel"):
        put(k, "I", d[k])
    put("age0", "I", d["lifetimes"][0])
    put("age1", "I", d["lifetimes"][1])
    b[OLD_RULE_FIELDS["family"][col]] = OLD_FAMILY.get(d["family"], d["family"])
    b[OLD_RULE_FIELDS["icode"][col]] = d["icode"]
    for key, name in (("group", d["group"]), ("head", d["head"]), ("if0", d["ifs"][0]), ("if1", d["ifs"][1]),
                      ("if2", d["ifs"][2]), ("if3", d["ifs"][3]), ("to_if", d["to"]["if"]),
                      ("reply_if", d["reply_to"]["if"]), ("dup_if", d["dup_to"]["if"])):
        if name:
            off = OLD_RULE_FIELDS[key][col]
            b[off:off + 16] = fixed_str(name, 16)
    for key, dest in (("to_addr", "to"), ("reply_addr", "reply_to"), ("dup_addr", "dup_to")):
        off = OLD_RULE_FIELDS[key][col]
        b[off:off + 16] = cur[{"to": 244, "reply_to": 280, "dup_to": 316}[dest]:][:16]
    if d["type"] == 1 and data:
        data = old_match(data)
    return bytes(b), data


def decode_old_rule(b, layout="4.1.0"):
    col, size = OLD_RULE_LAYOUTS[layout]
    b = bytes(b)

    def get(field, fmt="I"):
        off = OLD_RULE_FIELDS[field][col]
        return None if off is None else struct.unpack_from(LE + fmt, b, off)[0]

    flags = get("flags")
    d = {k: get(k) for k in ("refs", "states", "data", "func", "dsize", "pps", "type", "logtag", "collect", "arg",
                             "loglevel", "cksum")}
    d.update({"hits": get("hits", "Q"), "bytes": get("bytes", "Q"), "flags": flags, "action": flags & 0xf,
              "family": b[OLD_RULE_FIELDS["family"][col]], "icode": b[OLD_RULE_FIELDS["icode"][col]]})
    for k in ("group", "head", "if0", "if1", "if2", "if3", "to_if", "reply_if", "dup_if"):
        off = OLD_RULE_FIELDS[k][col]
        d[k] = cstr(b[off:off + 16])
    for k in ("to_addr", "reply_addr", "dup_addr"):
        off = OLD_RULE_FIELDS[k][col]
        d[k] = addr_text(b[off:off + 16])
    return d


def decode_old_state(b):
    """A state entry of the 520-byte (below 4.1.16) or 512-byte layout."""
    b = bytes(b)
    d8 = 8 if len(b) >= 520 else 0
    v, p = b[273 + d8], b[272 + d8]
    d = {"src": addr_text(b[236 + d8:252 + d8], v), "dst": addr_text(b[252 + d8:268 + d8], v), "proto": p, "v": v,
         "pkts": list(struct.unpack_from(LE + "4Q", b, 80 + d8)),
         "tcp_states": list(struct.unpack_from(LE + "II", b, 204 + d8)),
         "flags": struct.unpack_from(LE + "I", b, 360 + d8)[0], "group": cstr(b[396 + d8:412 + d8]),
         "ifnames": [cstr(b[444 + d8 + 16 * i:460 + d8 + 16 * i]) for i in range(4)]}
    if p in (6, 17):
        d["sport"], d["dport"] = struct.unpack_from(">H", b, 308 + d8)[0], struct.unpack_from(">H", b, 310 + d8)[0]
    return d


OLD_STATE_STATS = ("hits", "misses", "max", "max_ref", "tcp", "udp", "icmp", "nomem", "expired", "tcp_freed",
                   "active", "log_ok", "log_fail", "inuse", "wild", "zero", "ticks", "bucket_full", "state_size",
                   "state_max", "table", "list", "bucketlen", "tcptab")


def decode_old_state_stats(b):
    b = bytes(b)
    n = len(b) // 4
    return dict(zip(OLD_STATE_STATS[:n], struct.unpack_from(LE + "%dI" % n, b, 0)))


def decode_old_status(b):
    b = bytes(b)
    big = len(b) >= 444
    return {"ticks": struct.unpack_from(LE + "I", b, 348)[0],
            "default_pass": struct.unpack_from(LE + "I", b, 392 if big else 388)[0],
            "running": struct.unpack_from(LE + "i", b, (392 if big else 388) + 8)[0],
            "version": cstr(b[412:444] if big else b[408:440])}


def decode_old_nat_session(b):
    """A NAT session of the 336-, 344- or 352-byte layout: inside, outside
    and peer as the old record names them (a redirect's inside is its
    translated destination)."""
    b = bytes(b)
    d = {"flags": struct.unpack_from(LE + "I", b, 120)[0],
         "inside": addr_text(b[140:156]), "outside": addr_text(b[156:172]), "peer": addr_text(b[172:188]),
         "pkts": list(struct.unpack_from(LE + "QQ", b, 192)), "bytes": list(struct.unpack_from(LE + "QQ", b, 208)),
         "inport": struct.unpack_from(">H", b, 224)[0], "outport": struct.unpack_from(">H", b, 226)[0],
         "proto": b[280], "dir": struct.unpack_from(LE + "I", b, 284)[0],
         "refs": struct.unpack_from(LE + "I", b, 288)[0], "ifs": [cstr(b[300:316]), cstr(b[316:332])]}
    if len(b) >= 352:
        d["kind"] = struct.unpack_from(LE + "I", b, 336)[0]
    return d


DECODERS.update({"old_state": decode_old_state, "old_state_stats": decode_old_state_stats,
                 "old_status": decode_old_status, "old_nat_session": decode_old_nat_session})

_build_request_current = build_request


def build_request(q):  # noqa: F811 - the old-version keys, then the current ones
    """Also: "old_rule" {layout or version, rule...}, "old_object" {kind,
    version, size} and "old_iter" {version, type, room}, or {version,
    "rules": {list, group, set, count}, room} for the rule iterator."""
    if not any(k in q for k in ("old_rule", "old_object", "old_iter")):
        return _build_request_current(q)
    minor = q.get("minor", 0)
    expect = _expect(q.get("expect"))
    oflags = {"r": 0, "w": 1, "rw": 2}[q.get("mode", "rw")]
    cmd = q["cmd"]
    code = COMMANDS[cmd] if isinstance(cmd, str) else _num(cmd)
    if "old_rule" in q:
        spec = dict(q["old_rule"])
        version = spec.pop("version", None)
        layout = spec.pop("layout", None) or old_layout_of(version or "4.1.0")
        version = OLD_VERSIONS.get(version, version) if version else OLD_VERSIONS[layout]
        rec, data = encode_old_rule(spec, layout)
        fix = [(OLD_RULE_FIELDS["data"][OLD_RULE_LAYOUTS[layout][0]], len(rec))] if data else []
        r = object_request(code, "rule", rec, minor, expect, extra=data, extra_fix=fix, version=version)
    elif "old_object" in q:
        o = q["old_object"]
        version = OLD_VERSIONS.get(o["version"], o["version"])
        r = object_request(code, o["kind"], bytes(o["size"]), minor, expect, size=o["size"], version=version)
    else:
        it = q["old_iter"]
        version = OLD_VERSIONS.get(it["version"], it["version"])
        if "rules" in it:
            # The rule iterator's user address is its last word.
            rec = encode_rule_iter(it["rules"])
            r = object_request(code, "rule_iter", rec, minor, expect, extra=bytes(it.get("room", 1360)),
                               extra_fix=[(32, 36)], version=version)
        else:
            rec = encode_iter(it)
            r = object_request(code, "iter", rec, minor, expect, extra=bytes(it.get("room", 1360)),
                               extra_fix=[(8, 12)], version=version)
    r.oflags = oflags
    return r


def request_file(requests):
    body = b"".join(r.pack() for r in requests)
    return b"FWRQ" + struct.pack(LE + "II", 1, len(requests)) + body


def build_file(desc):
    return request_file([build_request(q) for q in desc["requests"]])


# ---- fw_ctl's output back


def parse_output(text, prefix="fw:"):
    """fw_ctl's lines: {"results": [{n, op, minor, cmd, rc, errno, lasterr, data(bytes)}], "done": ...}."""
    results, data = {}, {}
    done = None
    for line in text.splitlines():
        at = line.find(prefix)
        if at < 0:
            continue
        w = line[at + len(prefix):].split()
        if not w:
            continue
        if w[0] == "req" and len(w) >= 2:
            n = int(w[1])
            kv = dict(x.split("=", 1) for x in w[2:] if "=" in x)
            results[n] = {"n": n, **{k: (int(v, 0) if v.lstrip("-").replace("x", "").isalnum() and
                                          v.lstrip("-")[:1].isdigit() else v) for k, v in kv.items()}}
        elif w[0] == "data" and len(w) >= 3:
            n = int(w[1])
            data.setdefault(n, bytearray())
            if len(w) >= 4:
                data[n] += bytes.fromhex(w[3])
        elif w[0] == "done":
            done = dict(x.split("=", 1) for x in w[1:] if "=" in x)
    for n, d in data.items():
        results.setdefault(n, {"n": n})["data"] = bytes(d)
    return {"results": [results[k] for k in sorted(results)], "done": done}


# ---- log records to a capture


def log_to_text2pcap(records):
    """text2pcap's hex-dump input of the packets of log-0 records (raw IP)."""
    out = []
    for h, body in records:
        p = decode_log_packet(body)
        pkt = p["packet"]
        out.append("%d.%06d" % (h["sec"], h["usec"]))
        for i in range(0, len(pkt), 16):
            out.append("%06x %s" % (i, " ".join("%02x" % c for c in pkt[i:i + 16])))
        out.append("")
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    cmd = argv[1]
    if cmd == "encode":
        print(encode(argv[2], json.loads(argv[3])).hex())
    elif cmd == "decode":
        d = DECODERS[argv[2]](bytes.fromhex(argv[3]))
        print(json.dumps(d, default=lambda o: o.hex() if isinstance(o, (bytes, bytearray)) else str(o), indent=1))
    elif cmd == "request":
        with open(argv[2]) as f:
            desc = json.load(f)
        with open(argv[3], "wb") as f:
            f.write(build_file(desc))
    elif cmd == "output":
        with open(argv[2], errors="replace") as f:
            out = parse_output(f.read())
        print(json.dumps(out, default=lambda o: o.hex() if isinstance(o, (bytes, bytearray)) else str(o), indent=1))
    else:
        print(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
