#!/usr/bin/env python3
"""fwrec against byte images written by hand from the record layouts: each
case places the expected bytes at the layout's offsets itself, so a field
put one word off in fwrec shows as a difference here."""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fwrec  # noqa: E402


def image(size, *puts):
    """size zero bytes with (offset, bytes) pieces laid over them."""
    b = bytearray(size)
    for off, data in puts:
        b[off:off + len(data)] = data
    return bytes(b)


def u32(v):
    return struct.pack("<I", v & 0xffffffff)


def u16(v):
    return struct.pack("<H", v)


def ip(text):
    return bytes(int(x) for x in text.split("."))


class ObjectHeader(unittest.TestCase):
    def test_header_words(self):
        # version, size, address, type; 36 bytes the transport ignores.
        self.assertEqual(fwrec.obj_header("tuneable", address=0x1234),
                         image(52, (0, u32(5010000)), (4, u32(104)), (8, u32(0x1234)), (12, u32(13))))
        h = fwrec.obj_header("status")
        self.assertEqual(fwrec.decode_obj_header(h), {"version": 5010000, "size": 820, "address": 0, "type": 1})

    def test_type_table(self):
        for kind, (t, size) in {"rule": (0, 408), "natrule": (5, 496), "nat_session": (14, 440),
                                "auth_entry": (12, 228), "rule_iter": (15, 36), "iter": (16, 12),
                                "nat_save": (8, 1360), "nat_stats": (6, 1836)}.items():
            self.assertEqual(fwrec.OBJ_TYPES[kind], (t, size), kind)


class Commands(unittest.TestCase):
    def test_codes_follow_the_encoding(self):
        # direction, 13-bit length, group letter, number.
        for name, (direction, length, nr) in {"status": (3, 52, 64), "enable": (2, 4, 72), "get_flags": (1, 4, 63),
                                              "tune_set": (3, 52, 89), "rule_add": (2, 52, 60),
                                              "rule_insert_inactive": (2, 52, 71), "last_error": (1, 4, 98),
                                              "auth_answer": (3, 52, 77), "nat_purge": (3, 52, 100)}.items():
            code = fwrec.COMMANDS[name]
            self.assertEqual((code >> 30, code >> 16 & 0x1fff, code >> 8 & 0xff, code & 0xff),
                             (direction, length, ord("r"), nr), name)
        self.assertEqual(fwrec.COMMANDS["log_bytes"], 0x4004667f)


class Rule(unittest.TestCase):
    def test_block_rule_with_interface_and_group(self):
        rule, data = fwrec.encode_rule({"flags": "block in quick return_rst", "ifs": ["tlp1"], "group": "g1",
                                        "collect": 7, "icode": 3, "logtag": 9,
                                        "match": {"proto": 6, "dport": ["eq", 25],
                                                  "src": "203.0.113.0/24", "tcpflags": [0x02, 0x12]}})
        # Names in order of use: the group, then the interface; 8-byte area.
        names = b"g1\0tlp1\0"
        names += bytes(-len(names) % 4)
        want = image(400 + len(names),
                     (76, u32(400 + len(names))),
                     (148, u32(176)), (156, u32(1)), (160, u32(0x1 | 0x8000 | 0x100 | 0x1000)),
                     (164, u32(9)), (168, u32(7)), (180, bytes([2, 3])),
                     (184, u32(0)), (188, u32(-1)), (192, u32(3) + u32(-1) * 3),
                     (236 + 28, u32(-1)), (272 + 28, u32(-1)), (308 + 28, u32(-1)), (384, u32(-1)),
                     (396, u32(len(names))), (400, names))
        if len(want) < 408:
            want = want[:76] + u32(408) + want[80:] + bytes(408 - len(want))
        self.assertEqual(rule.hex(), want.hex())
        match = image(176, (3, b"\x06"), (67, b"\xff"), (8, ip("203.0.113.0")), (72, ip("255.255.255.0")),
                      (132, b"\x12\x02"), (148, u32(1) + u32(25) + u32(0)), (168, u32(-1) + u32(-1)))
        self.assertEqual(data.hex(), match.hex())
        d = fwrec.decode_rule(rule)
        self.assertEqual((d["group"], d["ifs"][0], d["flags"] & 0xf, d["icode"]), ("g1", "tlp1", 1, 3))

    def test_destinations_and_ipv6(self):
        rule, data = fwrec.encode_rule({"flags": "pass out fastroute", "family": "inet6",
                                        "to": {"if": "tlp1", "addr": "2001:db8:2::1"},
                                        "match": {"src": "2001:db8:1::/64", "icmp": [128]}})
        self.assertEqual(rule[180], 24)
        # to: address at 8 of the 36-byte destination, name offset at 28.
        self.assertEqual(rule[236 + 8:236 + 24], bytes.fromhex("20010db8000200000000000000000001"))
        self.assertEqual(struct.unpack_from("<i", rule, 236 + 28)[0], 0)
        self.assertEqual(rule[400:405], b"tlp1\0")
        self.assertEqual(data[8:24], bytes.fromhex("20010db8000100000000000000000000"))
        self.assertEqual(data[72:88], b"\xff" * 8 + bytes(8))
        # ICMP type 128 any code: the type byte as the board loads the
        # header's first two bytes (low byte), value high, mask low.
        self.assertEqual(struct.unpack_from("<I", data, 128)[0], 0x008000ff)
        _, data = fwrec.encode_rule({"flags": "block in", "match": {"proto": 1, "icmp": [3, 4]}})
        self.assertEqual(struct.unpack_from("<I", data, 128)[0], 0x0403ffff)

    def test_long_names_grow_the_record(self):
        rule, _ = fwrec.encode_rule({"flags": "pass in", "ifs": ["a" * 15, "b" * 15], "head": "h" * 15})
        self.assertEqual(struct.unpack_from("<I", rule, 76)[0], len(rule))
        self.assertEqual(struct.unpack_from("<I", rule, 396)[0], 48)
        self.assertEqual(len(rule), 448)
        self.assertEqual(fwrec.decode_rule(rule)["head"], "h" * 15)

    def test_bad_words_refused(self):
        with self.assertRaises(fwrec.RecordError):
            fwrec.verdict("pass sideways")
        with self.assertRaises(fwrec.RecordError):
            fwrec.encode_tuneable({"name": "x" * 80})


class Tuneable(unittest.TestCase):
    def test_layout(self):
        b = fwrec.encode_tuneable({"name": "log_all", "value": 1, "cookie": 0})
        self.assertEqual(b, image(104, (4, u32(1)), (24, b"log_all")))
        d = fwrec.decode_tuneable(image(104, (0, u32(0xc0001000)), (4, u32(480)), (8, u32(1)), (12, u32(0x7fffffff)),
                                        (16, u32(4)), (20, u32(2)), (24, b"tcp_timeout")))
        self.assertEqual(d, {"cookie": 0xc0001000, "value": 480, "min": 1, "max": 0x7fffffff, "size": 4,
                             "flags": 2, "name": "tcp_timeout"})


class Status(unittest.TestCase):
    def test_words(self):
        b = image(820, (36 * 4, u32(11)), (304 + 37 * 4, u32(12)), (708, u32(5) + u32(6)), (732, u32(77)),
                  (736, u32(-1) * 4), (768, u32(0x8000002) + u32(0) + u32(1) + u32(1) + u32(0x14e)),
                  (788, b"IP Filter: v5.1.0"))
        d = fwrec.decode_status(b)
        self.assertEqual((d["in_named"]["pass"], d["out_named"]["block"], d["fastroute_ok"], d["fastroute_fail"],
                          d["ticks"], d["minus_ones"], d["running"], d["features"], d["version_text"]),
                         (11, 12, 5, 6, 77, [-1] * 4, 1, 0x14e, "IP Filter: v5.1.0"))


class Log(unittest.TestCase):
    def record(self, packet, seq, count=1):
        body = image(76, (0, u32(2)), (4, u32(0x101)), (8, u32(0x1)), (36, bytes([0])), (38, u16(0xffff)),
                     (40, b"g"), (56, bytes([len(packet), 1, 3, 2])), (60, b"tlp1"))
        size = 40 + 76 + len(packet)
        head = image(40, (0, u32(0x49504c4d)), (4, u32(count)), (8, u32(seq)), (16, struct.pack("<q", 1700000000)),
                     (24, u32(250)), (32, u32(size)))
        return head + body + packet

    def test_records_split_and_decode(self):
        p1, p2 = bytes(range(40)), bytes(range(20)) + b"\x55" * 8
        stream = self.record(p1, 1) + self.record(p2, 2, count=3)
        recs = fwrec.split_log(stream)
        self.assertEqual([(h["seq"], h["count"], h["size"], h["minor"]) for h, _ in recs],
                         [(1, 1, 156, "filter"), (2, 3, 144, "filter")])
        p = fwrec.decode_log_packet(recs[1][1])
        self.assertEqual((p["rule"], p["verdict"], p["hlen"], p["dir"], p["reason"], p["family"], p["ifname"],
                          p["group"], p["loglevel"], p["packet"]), (2, 0x101, 28, 1, 3, 2, "tlp1", "g", 0xffff, p2))
        text = fwrec.log_to_text2pcap(recs)
        self.assertIn("1700000000.000250\n000000 00 01 02", text)

    def test_truncated_record_is_an_error(self):
        rec = self.record(bytes(20), 1)
        with self.assertRaises(fwrec.RecordError):
            fwrec.split_log(rec[:-1])
        with self.assertRaises(fwrec.RecordError):
            fwrec.split_log(rec + b"\x01\x02")

    def test_nat_log_record(self):
        b = image(160, (0, ip("198.51.100.5")), (16, ip("203.0.113.9")), (32, ip("203.0.113.2")),
                  (48, ip("203.0.113.9")), (64, bytes.fromhex("9c4000509c410050")), (72, u32(0) + u32(1) + u32(0)),
                  (88, struct.pack("<QQ", 3, 4)), (120, bytes([6, 6, 4, 4])), (124, b"tlp0"), (140, b"tlp1"))
        d = fwrec.decode_nat_log(b)
        self.assertEqual((d["src"], d["nsrc"], d["sport"], d["nsport"], d["dport"], d["kind"], d["pkts"], d["ifs"]),
                         ("198.51.100.5", "203.0.113.2", 40000, 40001, 80, 1, [3, 4], ["tlp0", "tlp1"]))


class Auth(unittest.TestCase):
    def test_entry(self):
        pk = image(204, (12, u32(0)), (16, bytes([4, 0, 63, 6])), (24, ip("198.51.100.5")), (40, ip("203.0.113.9")),
                   (60, u32(0x20001)), (68, u32(40000) + u32(22)), (76, b"\x02"), (128, u32(2)), (148, u32(0x1234)))
        b = image(228, (0, u32(600)), (8, u32(5)), (12, u32(0x8003)), (16, pk), (224, u32(0x110)))
        d = fwrec.decode_auth_entry(b)
        self.assertEqual((d["lifetime"], d["index"], d["verdict"], d["saved"]), (600, 5, 0x8003, 0x110))
        p = d["pktinfo"]
        self.assertEqual((p["src"], p["dst"], p["proto"], p["ttl"], p["data"], p["tcpflags"], p["id"]),
                         ("198.51.100.5", "203.0.113.9", 6, 63, [40000, 22], 2, 0x1234))
        answer = fwrec.encode_auth_entry({"index": 5, "verdict": "pass in", "pktinfo_hex": pk.hex()})
        self.assertEqual(answer, image(228, (8, u32(5)), (12, u32(0x8002)), (16, pk)))


class Sync(unittest.TestCase):
    def test_header_orders(self):
        h = fwrec.encode_sync_header({"v": 4, "proto": 6, "cmd": 1, "table": 1, "seq": 0x01020304, "rev": 1,
                                      "len": 60})
        self.assertEqual(h, bytes.fromhex("0ff51de5" "04060101" "01020304" "01000000" "0000003c" "00000000"))
        self.assertEqual(fwrec.decode_sync_header(h)["seq"], 0x01020304)

    def test_split_slots(self):
        new = fwrec.encode_sync_header({"cmd": 0, "table": 0, "seq": 1, "len": 440}) + bytes(624)
        upd = fwrec.encode_sync_header({"cmd": 1, "table": 1, "seq": 2, "len": 60}) + \
            fwrec.encode_sync_update({"expire": 99})
        recs = fwrec.split_sync(new + upd)
        self.assertEqual([(h["cmd"], h["seq"], len(b)) for h, b in recs], [(0, 1, 440), (1, 2, 60)])
        self.assertEqual(recs[1][1][:4], bytes.fromhex("00000063"))
        with self.assertRaises(fwrec.RecordError):
            fwrec.split_sync(b"\0" * 24)


class NatRule(unittest.TestCase):
    def test_map_rule(self):
        r = fwrec.encode_natrule({"kind": "map", "ifs": ["tlp1"], "flags": "tcpudp", "proto": 0,
                                  "osrc": {"net": "198.51.100.0/24"}, "odst": {"net": "0.0.0.0/0"},
                                  "nsrc": {"addr": "203.0.113.2"}, "nsports": [40000, 40999], "mss": 1400})
        names = b"tlp1\0\0\0\0"
        block = lambda a, m, kind: a + bytes(12) + m + bytes(12) + bytes(16) + u32(kind) + u32(0)  # noqa: E731
        want = image(488 + len(names),
                     (120, u32(496)), (152, bytes([4, 4])), (156, u32(3)), (160, u32(1400)), (172, u32(1)),
                     (184, block(bytes(4), bytes(4), -1)),
                     (240, block(ip("203.0.113.2"), ip("255.255.255.255"), 0)),
                     (296, block(ip("198.51.100.0"), ip("255.255.255.0"), 0)),
                     (352, block(bytes(4), bytes(4), 0)),
                     (444, u16(40000) + u16(40999)), (448, u32(0) + u32(-1)), (456, u32(-1)),
                     (484, u32(len(names))), (488, names))
        self.assertEqual(r.hex(), want.hex())
        d = fwrec.decode_natrule(r)
        self.assertEqual((d["kind"], d["nsrc"]["addr"], d["osrc"]["mask"], d["ifs"], d["nsports"]),
                         (1, "203.0.113.2", "255.255.255.0", ["tlp1", None], [40000, 40999]))

    def test_rdr_ports(self):
        r = fwrec.encode_natrule({"kind": "rdr", "ifs": ["tlp1"], "flags": "tcp", "proto": 6,
                                  "odst": {"addr": "203.0.113.2"}, "dport": ["eq", 8080],
                                  "ndst": {"addr": "198.51.100.5"}, "ndports": [80, 80]})
        self.assertEqual(struct.unpack_from("<III", r, 424), (1, 8080, 0))
        self.assertEqual(r[184:188], ip("198.51.100.5"))
        self.assertEqual(struct.unpack_from("<HH", r, 440), (80, 80))
        self.assertEqual(struct.unpack_from("<II", r, 176), (6, 6))


class NatSession(unittest.TestCase):
    def test_session(self):
        b = image(440, (100, u32(321)), (128, u32(1)), (148, ip("203.0.113.9")), (164, ip("198.51.100.5")),
                  (180, ip("203.0.113.9")), (196, ip("203.0.113.2")), (216, struct.pack("<QQ", 7, 8)),
                  (248, bytes.fromhex("9c400000")), (304, bytes.fromhex("9c410000")),
                  (364, u32(6) + u32(6)), (372, u32(1)), (388, b"tlp1"), (404, b"tlp1"), (428, u32(4) + u32(4)),
                  (436, u32(1)))
        d = fwrec.decode_nat_session(b)
        self.assertEqual((d["expire"], d["osrc"], d["nsrc"], d["odst"], d["pkts"], d["dir"], d["ifs"], d["kind"]),
                         (321, "198.51.100.5", "203.0.113.2", "203.0.113.9", [7, 8], 1, ["tlp1", "tlp1"], 1))
        self.assertEqual((d["osport"], d["nsport"]), (40000, 40001))


class FragRecords(unittest.TestCase):
    def test_stats(self):
        b = image(72, (8, u32(5)), (12, u32(9)), (20, u32(2)), (36, u32(1)), (48, u32(3)), (52, u32(4)),
                  (60, u32(6)), (64, u32(0xf0001000)))
        d = fwrec.decode_frag_stats(b)
        self.assertEqual((d["new"], d["hits"], d["inuse"], d["overlap"], d["miss"], d["maximum"],
                          d["strict_not_first"], d["exists"]), (5, 9, 2, 1, 3, 4, 6, 0))
        self.assertEqual(d["kaddrs"], [0xf0001000, 0])

    def test_entry(self):
        b = image(108, (20, u32(0xf0002000)), (24, u32(1120)), (28, u32(3)), (32, u32(3016)), (36, u32(1)),
                  (40, u32(2)), (44, u16(373) + u16(185)), (48, bytes([17, 1])), (56, ip("198.51.100.10")),
                  (72, ip("203.0.113.1")), (88, u32(0x7ff00)), (92, u16(0x0102) + u16(0x0304)),
                  (96, u32(0x0100)), (100, u32(0x302)), (104, u32(4)))
        d = fwrec.decode_frag_entry(b)
        self.assertEqual((d["die"], d["pkts"], d["bytes"], d["badorder"], d["ref"], d["next_off"], d["first_end"]),
                         (1120, 3, 3016, 1, 2, 373, 185))
        self.assertEqual((d["proto"], d["seen_first"], d["src"], d["dst"], d["v"]),
                         (17, 1, "198.51.100.10", "203.0.113.1", 4))
        self.assertEqual((d["optmsk"], d["secmsk"], d["auth"], d["id"], d["pass"]),
                         (0x7ff00, 0x0102, 0x0304, 0x100, 0x302))
        self.assertEqual(d["kaddrs"], [0, 0, 0, 0, 0, 0xf0002000, 0])


class RequestFile(unittest.TestCase):
    def test_file_layout(self):
        f = fwrec.build_file({"requests": [{"cmd": "enable", "int": 1},
                                           {"cmd": "tune_set", "tuneable": {"name": "log_all", "value": 1},
                                            "expect": "EBUSY"},
                                           {"op": "read", "minor": 2, "size": 6, "mode": "r"}]})
        self.assertEqual(f[:12], b"FWRQ" + u32(1) + u32(3))
        # enable: op 1, minor 0, the code, read-write, expect 0, 4 data bytes, no fixups.
        first = u32(1) + u32(0) + u32(0x80047248) + u32(2) + u32(0) + u32(4) + u32(0) + u32(0) + u32(1)
        self.assertEqual(f[12:12 + len(first)], first)
        at = 12 + len(first)
        head = struct.unpack_from("<IIIIiIII", f, at)
        self.assertEqual(head, (1, 0, 0xc0347259, 2, 16, 52 + 104, 1, 0))
        self.assertEqual(struct.unpack_from("<II", f, at + 32), (8, 52))
        rec = f[at + 40:at + 40 + 156]
        self.assertEqual(rec[:52], fwrec.obj_header("tuneable"))
        self.assertEqual(rec[52 + 24:52 + 31], b"log_all")
        at += 40 + 156
        self.assertEqual(struct.unpack_from("<IIIIiIII", f, at), (2, 2, 0, 0, 0, 6, 0, 0))
        self.assertEqual(len(f), at + 32 + 8)

    def test_rule_request_points_at_its_data(self):
        r = fwrec.build_request({"cmd": "rule_add", "rule": {"flags": "pass in", "match": {"proto": 17}}})
        self.assertEqual(r.fixups, [(8, 52), (52 + 140, 52 + 408)])
        self.assertEqual(len(r.data), 52 + 408 + 176)
        self.assertEqual(struct.unpack_from("<I", r.data, 4)[0], 408)

    def test_output_parsed(self):
        text = ("boot noise\nfw: req 0 op=ioctl minor=0 cmd=0x80047248 rc=0 errno=0 lasterr=0 ok\n"
                "fw: req 1 op=ioctl minor=0 cmd=0xc0347259 rc=-1 errno=16 lasterr=78 ok\n"
                "fw: data 1 +0 0102\nfw: data 1 +2 ff\nfw: done n=2 ok=2 mismatch=0\n")
        out = fwrec.parse_output(text)
        self.assertEqual([(r["n"], r["errno"], r["lasterr"]) for r in out["results"]], [(0, 0, 0), (1, 16, 78)])
        self.assertEqual(out["results"][1]["data"], b"\x01\x02\xff")
        self.assertEqual(out["done"], {"n": "2", "ok": "2", "mismatch": "0"})



class StateRecords(unittest.TestCase):
    """The state entry, save record and log body at their table offsets."""

    def test_log_body(self):
        b = image(136, (24, struct.pack("<Q", 3)), (32, struct.pack("<Q", 60)), (64, ip("198.51.100.10")),
                  (80, ip("203.0.113.1")), (96, u32(0x77)), (100, u16(0xffff)), (102, struct.pack(">HH", 40000, 22)),
                  (106, bytes([4, 6, 0x01, 4, 5])), (112, u32(12)), (116, b"web"))
        d = fwrec.decode_state_log(b)
        self.assertEqual((d["src"], d["dst"], d["sport"], d["dport"]), ("198.51.100.10", "203.0.113.1", 40000, 22))
        self.assertEqual((d["pkts"][3], d["bytes"][0], d["logtag"], d["event_name"]), (3, 60, 0x77, "expire"))
        self.assertEqual((d["v"], d["proto"], d["flags"], d["tcp_states"], d["rulen"], d["group"]),
                         (4, 6, 1, [4, 5], 12, "web"))
        icmp = fwrec.decode_state_log(image(136, (100, u16(0)), (102, bytes([8])), (106, bytes([4, 1]))))
        self.assertEqual((icmp["type"], icmp["event_name"]), (8, "new"))
        self.assertNotIn("tcp_states", icmp)
        with self.assertRaises(fwrec.RecordError):
            fwrec.decode_state_log(bytes(135))

    def test_entry_round_trip(self):
        spec = {"src": "198.51.100.10", "dst": "203.0.113.1", "proto": 6, "sport": 40000, "dport": 22,
                "tcp_states": [4, 4], "flags": 0x1000, "rulen": 3, "group": "web", "ifnames": ["lo0", "", "le0"]}
        b = fwrec.encode_state(spec)
        self.assertEqual(len(b), 624)
        self.assertEqual(b[236:240], ip("198.51.100.10"))
        self.assertEqual(b[272:274], bytes([6, 4]))
        self.assertEqual(b[312:314], struct.pack(">H", 40000))  # the port word, network order
        self.assertEqual(b[316:318], struct.pack(">H", 22))
        self.assertEqual(b[204:212], u32(4) + u32(4))
        self.assertEqual(b[368:372], u32(0x1000))
        self.assertEqual(b[512:515], b"web")
        self.assertEqual(b[592:595], b"le0")
        d = fwrec.decode_state(b)
        for k in ("src", "dst", "proto", "sport", "dport", "tcp_states", "flags", "rulen", "group"):
            self.assertEqual(d[k], spec[k], k)
        self.assertEqual(d["ifnames"], ["lo0", "", "le0", ""])

    def test_icmp_entry(self):
        b = fwrec.encode_state({"proto": 1, "id": 0x1234, "seq": 7, "type": 8})
        self.assertEqual(b[312:318], bytes([0x12, 0x34, 0, 7, 8, 0]))
        self.assertEqual(fwrec.decode_state(b)["id"], 0x1234)

    def test_save_record(self):
        rule = image(408, (76, u32(408)), (160, u32(2)))
        b = fwrec.encode_state_save({"next": 0x1000, "entry": {"proto": 17, "sport": 53}, "rule_address": 0xc0de,
                                     "rule": rule.hex()})
        self.assertEqual(len(b), 1040)
        self.assertEqual(b[0:8], u32(0x1000) + bytes(4))
        self.assertEqual(b[68:72], u32(0xc0de))   # the entry's rule pointer, offset 60 of the entry
        self.assertEqual(b[632:1040], rule)
        d = fwrec.decode_state_save(b)
        self.assertEqual((d["next"], d["entry"]["sport"], d["entry"]["rule"]), (0x1000, 53, 0xc0de))
        self.assertIn("rule", d)
        self.assertNotIn("rule", fwrec.decode_state_save(bytes(1040)))



class OldRecords(unittest.TestCase):
    """Records of the 4.1 series at the offsets of the older layouts."""

    def test_rule_layouts(self):
        spec = {"flags": "pass in quick", "ifs": ["xl0"], "group": "g1", "logtag": 9,
                "reply_to": {"if": "le1", "addr": "192.0.2.7"}, "match": {"proto": 6, "dport": ["eq", 80]}}
        # (layout, size, flags, family, first interface, group, reply-to address, reply-to name, data size)
        for layout, size, fl, fam, if0, grp, raddr, rif, ds in (
                ("4.1.0", 400, 120, 148, 204, 150, 324, 340, 100),
                ("4.1.16", 400, 124, 152, 208, 154, 328, 344, 108),
                ("4.1.34", 408, 132, 160, 216, 162, 336, 352, 116)):
            rule, data = fwrec.encode_old_rule(spec, layout)
            self.assertEqual(len(rule), size, layout)
            self.assertEqual(rule[fl:fl + 4], u32(0x8102), layout)   # pass, in, quick: same bits in 4.1
            self.assertEqual(rule[fam], 4, layout)
            self.assertEqual(rule[if0:if0 + 4], b"xl0\0", layout)
            self.assertEqual(rule[grp:grp + 3], b"g1\0", layout)
            self.assertEqual(rule[raddr:raddr + 4], ip("192.0.2.7"), layout)
            self.assertEqual(rule[rif:rif + 4], b"le1\0", layout)
            self.assertEqual(rule[ds:ds + 4], u32(152), layout)
            self.assertEqual(len(data), 152)
            self.assertEqual(data[128:134], u32(1) + u16(80))   # destination operator, low port (16 bits)
            d = fwrec.decode_old_rule(rule, layout)
            self.assertEqual((d["if0"], d["group"], d["reply_addr"], d["logtag"]), ("xl0", "g1", "192.0.2.7", 9))

    def test_flag_numbering(self):
        for cur, old in ((9, 0), (2, 2), (0x2000002, 0x40000002), (0x4000001, 0x80000001), (0x41, 0x81),
                         (0x8000002, 0x8000002)):
            self.assertEqual(fwrec.flags_to_old(cur), old, hex(cur))
            self.assertEqual(fwrec.flags_from_old(old), cur, hex(old))

    def test_request_carries_the_old_version(self):
        q = fwrec.build_request({"cmd": "rule_add", "old_rule": {"version": "4.1.16", "flags": "pass in"}})
        h = fwrec.decode_obj_header(q.data[:52])
        self.assertEqual((h["version"], h["size"], h["type"]), (4011600, 400, 0))
        q = fwrec.build_request({"cmd": "state_stats", "minor": 2,
                                 "old_object": {"kind": "state_stats", "version": "4.1.21", "size": 96}})
        h = fwrec.decode_obj_header(q.data[:52])
        self.assertEqual((h["version"], h["size"], h["type"], len(q.data)), (4012100, 96, 11, 52 + 96))

    def test_state_entry_layouts(self):
        # 512 bytes (from 4.1.16): source at 236, protocol 272, ports 308/310, group 396, names 444;
        # the 520-byte layout has each 8 bytes on.
        for size, d in ((512, 0), (520, 8)):
            b = image(size, (236 + d, ip("198.51.100.1")), (252 + d, ip("203.0.113.9")), (272 + d, bytes([6, 4])),
                      (308 + d, struct.pack(">HH", 1025, 80)), (396 + d, b"web"), (444 + d, b"lo0"))
            s = fwrec.decode_old_state(b)
            self.assertEqual((s["src"], s["dst"], s["proto"], s["sport"], s["dport"], s["group"], s["ifnames"][0]),
                             ("198.51.100.1", "203.0.113.9", 6, 1025, 80, "web", "lo0"), size)

    def test_nat_session_layouts(self):
        # inside 140, outside 156, peer 172, ports 224/226 in network
        # order, protocol 280, direction 284; the rule kind at 336 only in
        # the 352-byte layout.
        for size in (336, 344, 352):
            b = image(size, (140, ip("198.51.100.1")), (156, ip("203.0.113.2")), (172, ip("203.0.113.1")),
                      (224, struct.pack(">HH", 4000, 40001)), (280, bytes([17])), (284, u32(1)),
                      *([(336, u32(1))] if size == 352 else []))
            d = fwrec.decode_old_nat_session(b)
            self.assertEqual((d["inside"], d["outside"], d["peer"], d["inport"], d["outport"], d["proto"], d["dir"]),
                             ("198.51.100.1", "203.0.113.2", "203.0.113.1", 4000, 40001, 17, 1), size)
            self.assertEqual(d.get("kind"), 1 if size == 352 else None)

    def test_old_rule_iterator_request(self):
        # The iterator record follows the header; its last word points at
        # the room after it.
        q = fwrec.build_request({"cmd": "rule_next", "old_iter": {"version": "4.1.16", "room": 400,
                                                                   "rules": {"list": 1, "count": 1}}})
        h = fwrec.decode_obj_header(q.data[:52])
        self.assertEqual((h["version"], h["size"], h["type"], len(q.data)), (4011600, 36, 15, 52 + 36 + 400))
        self.assertEqual(struct.unpack_from("<II", q.data, 52 + 20), (0, 1))
        self.assertIn((52 + 32, 52 + 36), q.fixups)

    def test_status_and_state_statistics(self):
        st = fwrec.decode_old_status(image(444, (348, u32(77)), (412, b"IP Filter: v4.1.33\0")))
        self.assertEqual((st["ticks"], st["version"]), (77, "IP Filter: v4.1.33"))
        ss = fwrec.decode_old_state_stats(image(96, (0, u32(5)), (40, u32(3)), (76, u32(4013)), (92, u32(0x1234))))
        self.assertEqual((ss["hits"], ss["active"], ss["state_max"], ss["tcptab"]), (5, 3, 4013, 0x1234))
        self.assertNotIn("tcptab", fwrec.decode_old_state_stats(bytes(92)))
class ProxyControl(unittest.TestCase):
    def test_layout(self):
        rec = fwrec.encode("proxy_ctl", {"label": "dns", "config": "q1", "proto": "udp", "cmd": 3, "arg": -1,
                                         "data": "allow *.example"})
        self.assertEqual(rec, image(52, (0, b"dns"), (16, b"q1"), (32, bytes([17])), (36, u32(3)),
                                    (40, u32(0xffffffff)), (48, u32(15))))

    def test_request_points_at_the_data(self):
        r = fwrec.build_request({"cmd": "nat_proxy_ctl", "minor": 1, "expect": "ESRCH",
                                 "proxy_ctl": {"label": "nosuch", "data": "abc"}})
        self.assertEqual(r.command, 0xc0347240)
        self.assertEqual(r.minor, 1)
        self.assertEqual(r.data[12:16], u32(21))
        self.assertEqual(r.data[52 + 52:], b"abc")
        self.assertIn((52 + 44, 52 + 52), r.fixups)


class LookupRecords(unittest.TestCase):
    """The backend records a lookup request points at, at their table offsets."""

    def test_hash_table_and_group_map_entry(self):
        op = fwrec.encode_lookup_op({"type": "hash", "name": "100", "table": {
            "name": "100", "size": 7, "seed": 3, "groupmap": True, "flags": 0x8000, "unit": 0}})
        self.assertEqual(op[:36], image(36, (0, u32(2)), (12, b"100"), (28, u32(2948))))
        # size, seed, flags, unit; the reference count (2908) is the
        # kernel's; then the type (1: group map) and the name.
        self.assertEqual(op[36:], image(2948, (2892, u32(7)), (2896, u32(3)), (2900, u32(0x8000)),
                                        (2912, u32(1)), (2932, b"100")))
        node = fwrec.encode_lookup_op({"type": "hash", "name": "100", "node": {
            "net": "203.0.113.128/26", "group": "10", "ttl": 5}})
        self.assertEqual(node[36:], image(120, (32, ip("203.0.113.128")), (48, ip("255.255.255.192")), (80, u32(5)),
                                          (96, bytes([2])), (100, b"10")))


if __name__ == "__main__":
    unittest.main()
