#!/usr/bin/env python3
"""Van Jacobson TCP/IP header compression after RFC 1144, as a peer for the
kernel's version.  Lines on stdin, one answer line each on stdout:
  c FLAG HEX   compress the IP packet HEX (FLAG 1: the connection number
               may be left out); answers "TYPE HEX" with the packet as sent
  d TYPE HEX   decompress; answers "OK HEX" with the rebuilt packet or "ERR"
  s            the eight counters
Types are the numbers 0x40 (IP), 0x70 (uncompressed TCP), 0x80
(compressed TCP) and 0 (the link lost data)."""
import sys

SLOTS = 16
TYPE_ERROR, TYPE_IP, TYPE_UNC, TYPE_COMP = 0x00, 0x40, 0x70, 0x80
C, I, P, S, A, W, U = 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01
SPEC_I, SPEC_D = S | W | U, S | A | W | U
FIN, SYN, RST, PSH, ACK, URG = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20


def g16(b, o):
    return b[o] << 8 | b[o + 1]


def g32(b, o):
    return g16(b, o) << 16 | g16(b, o + 2)


def p16(b, o, v):
    b[o:o + 2] = (v & 0xffff).to_bytes(2, "big")


def p32(b, o, v):
    b[o:o + 4] = (v & 0xffffffff).to_bytes(4, "big")


def num(v):
    """RFC 1144 section 3.2.2: 1..255 in one byte, else 0 and two bytes."""
    return bytes([v]) if 1 <= v <= 255 else bytes([0, v >> 8 & 0xff, v & 0xff])


class Link:
    def __init__(self):
        self.order = list(range(SLOTS - 1, -1, -1))  # most recent first
        self.tx = [None] * SLOTS                      # saved header bytes
        self.rx = [(bytearray(224), 0) for _ in range(SLOTS)]  # header, its length
        self.last_xmit = self.last_recv = 255
        self.toss = True
        self.n = dict.fromkeys(["packets", "compressed", "searches", "misses",
                                "uncompressedin", "compressedin", "errorin", "tossed"], 0)

    # ---- sender
    def compress(self, pkt, flag):
        pkt = bytearray(pkt)
        if len(pkt) < 40 or g16(pkt, 6) & 0x3fff:
            return TYPE_IP, pkt
        ihl = (pkt[0] & 15) * 4
        if ihl < 20 or ihl + 20 > len(pkt):
            return TYPE_IP, pkt
        th = ihl
        if pkt[th + 13] & (SYN | FIN | RST | ACK) != ACK or pkt[th + 12] >> 4 < 5:
            return TYPE_IP, pkt
        self.n["packets"] += 1
        hlen = ihl + (pkt[th + 12] >> 4) * 4
        key = bytes(pkt[12:20]) + bytes(pkt[th:th + 4])
        for pos, cid in enumerate(self.order):
            old = self.tx[cid]
            if old is not None and bytes(old[12:20]) + bytes(old[(old[0] & 15) * 4:][:4]) == key:
                break
        else:
            pos, cid, old = None, self.order[-1], None
        if pos is None:
            self.n["searches"] += len(self.order) - 1
            self.n["misses"] += 1
            self.order.remove(cid)
            self.order.insert(0, cid)
            if hlen > len(pkt):
                return TYPE_IP, pkt
            return self.send_full(pkt, cid, hlen)
        self.n["searches"] += pos
        self.order.remove(cid)
        self.order.insert(0, cid)
        if hlen > len(pkt):
            return TYPE_IP, pkt
        oth = (old[0] & 15) * 4
        # Section 3.2.3 sends in full whatever the mask cannot carry, which
        # includes the reserved bits and the flags above URG.
        if (pkt[0:2] != old[0:2] or pkt[6:10] != old[6:10] or pkt[th + 12] != old[oth + 12]
                or pkt[th + 13] & 0xc0 != old[oth + 13] & 0xc0
                or pkt[20:ihl] != old[20:ihl] or pkt[th + 20:hlen] != old[oth + 20:hlen]):
            return self.send_full(pkt, cid, hlen)
        mask, enc = 0, b""
        if pkt[th + 13] & URG:
            enc += num(g16(pkt, th + 18))
            mask |= U
        elif g16(pkt, th + 18) != g16(old, oth + 18):
            return self.send_full(pkt, cid, hlen)
        dw = (g16(pkt, th + 14) - g16(old, oth + 14)) & 0xffff
        if dw:
            enc += num(dw)
            mask |= W
        da = (g32(pkt, th + 8) - g32(old, oth + 8)) & 0xffffffff
        if da:
            if da > 0xffff:
                return self.send_full(pkt, cid, hlen)
            enc += num(da)
            mask |= A
        ds = (g32(pkt, th + 4) - g32(old, oth + 4)) & 0xffffffff
        if ds:
            if ds > 0xffff:
                return self.send_full(pkt, cid, hlen)
            enc += num(ds)
            mask |= S
        olen = g16(old, 2)
        last_data = (olen - hlen) & 0xffff
        if mask == 0:
            if not (g16(pkt, 2) != olen and olen == hlen):
                return self.send_full(pkt, cid, hlen)
        elif mask in (SPEC_I, SPEC_D):
            return self.send_full(pkt, cid, hlen)
        elif mask == S | A and ds == da == last_data:
            mask, enc = SPEC_I, b""
        elif mask == S and ds == last_data:
            mask, enc = SPEC_D, b""
        did = (g16(pkt, 4) - g16(old, 4)) & 0xffff
        if did != 1:
            enc += num(did)
            mask |= I
        if pkt[th + 13] & PSH:
            mask |= P
        self.tx[cid] = bytearray(pkt[:hlen])
        head = bytearray()
        if not flag or self.last_xmit != cid:
            head += bytes([mask | C, cid])
            self.last_xmit = cid
        else:
            head.append(mask)
        head += pkt[th + 16:th + 18] + enc
        self.n["compressed"] += 1
        return TYPE_COMP, head + pkt[hlen:]

    def send_full(self, pkt, cid, hlen):
        self.tx[cid] = bytearray(pkt[:hlen])
        pkt[9] = cid
        self.last_xmit = cid
        return TYPE_UNC, pkt

    # ---- receiver
    def error(self):
        self.toss = True
        self.n["errorin"] += 1
        return None

    def decompress(self, typ, pkt):
        pkt = bytearray(pkt)
        if typ == TYPE_UNC:
            if len(pkt) < 20 or pkt[9] >= SLOTS:
                return self.error()
            self.last_recv, self.toss = pkt[9], False
            pkt[9] = 6
            ihl = (pkt[0] & 15) * 4
            if ihl < 20 or ihl + 20 > len(pkt):
                return self.error()
            thl = (pkt[ihl + 12] >> 4) * 4
            if thl < 20 or ihl + thl > len(pkt):
                return self.error()
            self.rx[self.last_recv] = (bytearray(pkt[:ihl + thl]) + bytearray(224 - ihl - thl), ihl + thl)
            self.n["uncompressedin"] += 1
            return pkt
        if typ != TYPE_COMP:
            return self.error()
        self.n["compressedin"] += 1
        pos = 0

        def take():
            nonlocal pos
            if pos >= len(pkt):
                raise IndexError
            pos += 1
            return pkt[pos - 1]

        def number():
            v = take()
            return v if v else take() << 8 | take()
        try:
            mask = take()
            if mask & C:
                cid = take()
                if cid >= SLOTS:
                    return self.error()
                self.toss, self.last_recv = False, cid
            elif self.toss:
                self.n["tossed"] += 1
                return None
            csum = bytes([take(), take()])
            sp = mask & 0x0f
            u = w = a = s = 0
            if sp not in (SPEC_I, SPEC_D):
                u = number() if mask & U else 0
                w = number() if mask & W else 0
                a = number() if mask & A else 0
                s = number() if mask & S else 0
            di = number() if mask & I else 1
        except IndexError:
            return self.error()
        hdr, hlen = self.rx[self.last_recv]
        th = (hdr[0] & 15) * 4
        hdr[th + 16:th + 18] = csum
        hdr[th + 13] = hdr[th + 13] | PSH if mask & P else hdr[th + 13] & ~PSH
        data = (g16(hdr, 2) - hlen) & 0xffff
        if sp in (SPEC_I, SPEC_D):
            hdr[th + 13] &= ~URG  # a short form never carries URG
        if sp == SPEC_I:
            p32(hdr, th + 8, g32(hdr, th + 8) + data)
            p32(hdr, th + 4, g32(hdr, th + 4) + data)
        elif sp == SPEC_D:
            p32(hdr, th + 4, g32(hdr, th + 4) + data)
        else:
            if mask & U:
                hdr[th + 13] |= URG
                p16(hdr, th + 18, u)
            else:
                hdr[th + 13] &= ~URG
            p16(hdr, th + 14, g16(hdr, th + 14) + w)
            p32(hdr, th + 8, g32(hdr, th + 8) + a)
            p32(hdr, th + 4, g32(hdr, th + 4) + s)
        p16(hdr, 4, g16(hdr, 4) + di)
        p16(hdr, 2, len(pkt) - pos + hlen)
        p16(hdr, 10, 0)
        total = sum(g16(hdr, i) for i in range(0, th, 2))
        total = (total >> 16) + (total & 0xffff)
        total += total >> 16
        p16(hdr, 10, ~total)
        return bytes(hdr[:hlen]) + bytes(pkt[pos:])


def main():
    link = Link()
    out = sys.stdout
    for line in sys.stdin:
        f = line.split()
        if not f:
            continue
        if f[0] == "c":
            typ, pkt = link.compress(bytes.fromhex(f[2] if len(f) > 2 else ""), int(f[1]))
            out.write("%d %s\n" % (typ, bytes(pkt).hex()))
        elif f[0] == "d":
            r = link.decompress(int(f[1], 0), bytes.fromhex(f[2] if len(f) > 2 else ""))
            out.write("ERR\n" if r is None else "OK %s\n" % bytes(r).hex())
        elif f[0] == "s":
            out.write(" ".join(str(v) for v in link.n.values()) + "\n")
    out.flush()


if __name__ == "__main__":
    main()
