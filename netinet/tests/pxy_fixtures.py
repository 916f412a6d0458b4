#!/usr/bin/env python3
"""Packets for the application proxies' host tests, built with scapy from
the protocols' own documents (RFC 1350-style remote-shell start-up, RFC 1002
NetBIOS datagrams, the PNA start-up exchange, RFC 2637 PPTP control messages
and enhanced GRE, RFC 2408 ISAKMP and RFC 4303 ESP).  Writes one line per
packet, "<name> <hex>", to the file named on the command line."""
import sys

from scapy.all import ESP, GRE, IP, TCP, UDP, Raw, raw
from scapy.layers.isakmp import ISAKMP
from scapy.layers.pptp import PPTPOutgoingCallReply, PPTPOutgoingCallRequest

IN, OUT, SRV = "10.1.1.1", "203.0.113.1", "198.51.100.20"
ICOOKIE, RCOOKIE, OTHER = bytes(range(1, 9)), bytes(range(0x40, 0x48)), bytes(range(0x80, 0x88))


def tcp(src, dst, sport, dport, seq, ack, payload, flags="PA"):
    return IP(src=src, dst=dst, id=7) / TCP(sport=sport, dport=dport, seq=seq, ack=ack, flags=flags) / Raw(payload)


def udp(src, dst, sport, dport, payload):
    return IP(src=src, dst=dst, id=7) / UDP(sport=sport, dport=dport) / Raw(payload)


def pna_client():
    # "PNA", protocol version, then (id, length, value) messages ended by id 0.
    msgs = b"PNA" + (10).to_bytes(2, "big")
    msgs += (1).to_bytes(2, "big") + (2).to_bytes(2, "big") + (6970).to_bytes(2, "big")
    msgs += (7).to_bytes(2, "big") + (2).to_bytes(2, "big") + (6971).to_bytes(2, "big")
    msgs += (0).to_bytes(2, "big")
    return msgs


def pna_server():
    # 19 bytes from "PNA": bytes 11-12 name the robust channel (7), 13-14 its port.
    reply = bytearray(b"PNA" + bytes(16))
    reply[11:13] = (7).to_bytes(2, "big")
    reply[13:15] = (7000).to_bytes(2, "big")
    return bytes(reply)


def main(path):
    out = []

    def put(name, pkt):
        out.append(f"{name} {raw(pkt).hex()}")

    # remote shell: the client's port for the error connection, NUL-ended
    put("rcmd_port", tcp(IN, SRV, 1022, 514, 5000, 9000, b"1023\x00"))
    put("rcmd_other", tcp(IN, SRV, 1022, 514, 5005, 9000, b"ruser\x00"))
    # NetBIOS datagram service: type 0x11, flags, id, source address and port
    nb = bytes([0x11, 0x02, 0x12, 0x34]) + bytes([10, 1, 1, 1]) + (138).to_bytes(2, "big") + b"\x00"
    put("netbios_10", udp(OUT, "198.51.100.255", 138, 138, nb[:10]))
    put("netbios_11", udp(OUT, "198.51.100.255", 138, 138, nb[:11]))
    # RealAudio start-up: client list, server reply in two segments, a far segment
    put("raudio_client", tcp(IN, SRV, 3000, 7070, 100, 800, pna_client()))
    srv = pna_server()
    put("raudio_server1", tcp(SRV, OUT, 7070, 3000, 800, 100, srv[:10]))
    put("raudio_server2", tcp(SRV, OUT, 7070, 3000, 810, 100, srv[10:]))
    put("raudio_far", tcp(SRV, OUT, 7070, 3000, 840, 100, srv))
    # PPTP: an outgoing call and its reply; GRE of the call
    req = raw(PPTPOutgoingCallRequest(call_id=0x5678))
    rep = raw(PPTPOutgoingCallReply(call_id=0x1234, peer_call_id=0x5678))
    put("pptp_syn", tcp(IN, SRV, 1200, 1723, 1999, 0, b"", flags="S"))
    put("pptp_synack", tcp(SRV, OUT, 1723, 1200, 7999, 2000, b"", flags="SA"))
    put("pptp_req", tcp(IN, SRV, 1200, 1723, 2000, 8000, req))
    put("pptp_rep", tcp(SRV, OUT, 1723, 1200, 8000, 2000 + len(req), rep))
    put("pptp_rep2", tcp(SRV, OUT, 1723, 1200, 8000 + len(rep), 2000 + len(req), rep))
    put("pptp_gre", IP(src=SRV, dst=OUT, proto=47) / GRE(key_present=1, version=1, proto=0x880B, key=(0x10 << 16) | 0x5678))
    # IKE: the initiator's first packet, the responder's answer, a stranger; ESP
    put("ike_init", udp(IN, SRV, 500, 500, raw(ISAKMP(init_cookie=ICOOKIE, resp_cookie=bytes(8), exch_type=2))))
    put("ike_resp", udp(SRV, OUT, 500, 500, raw(ISAKMP(init_cookie=ICOOKIE, resp_cookie=RCOOKIE, exch_type=2))))
    put("ike_third", udp(SRV, OUT, 500, 500, raw(ISAKMP(init_cookie=ICOOKIE, resp_cookie=OTHER, exch_type=2))))
    put("ike_other", udp(SRV, OUT, 500, 500, raw(ISAKMP(init_cookie=OTHER, resp_cookie=RCOOKIE, exch_type=2))))
    put("esp", IP(src=IN, dst=SRV) / ESP(spi=0x1000, seq=1) / Raw(bytes(16)))
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
