#!/usr/bin/env python3
"""Runs filter programs through Linux's socket filter; meant to run inside a
fresh network namespace (unshare --net).

Creates a tap device with IPv6 disabled, opens one packet socket per program
with the program attached before the socket is bound (so nothing reaches it
unfiltered), writes every frame to the tap fd as incoming traffic, and
reports for each program the frames received and their lengths as JSON on
stdout:  {"runs": {"name": {"frame number": received length, ...}, ...},
          "checks": {...}}

Input (JSON file): {"frames": [[number, "hex"], ...],
                    "programs": {"name": [[code, jt, jf, k], ...], ...},
                    "checks": {"name": [[code, jt, jf, k], ...], ...}}
The "checks" programs are only attached, not run: the output's "checks"
member maps each to 1 when Linux takes it, 0 when it refuses it (EINVAL).
"""
import ctypes
import errno
import fcntl
import json
import os
import select
import socket
import struct
import subprocess
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TAP = 0x0002
IFF_NO_PI = 0x1000
SO_ATTACH_FILTER = 26
SO_RCVBUFFORCE = 33
SOL_PACKET = 263
PACKET_IGNORE_OUTGOING = 23
PACKET_OUTGOING = 4
ETH_P_ALL = 0x0003
TAP = "bpfpeer0"


def fail(msg):
    print("linux_filter: " + msg, file=sys.stderr)
    sys.exit(1)


def make_tap():
    for knob in ("all", "default"):
        with open("/proc/sys/net/ipv6/conf/%s/disable_ipv6" % knob, "w") as f:
            f.write("1\n")
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH22x", TAP.encode(), IFF_TAP | IFF_NO_PI))
    with open("/proc/sys/net/ipv6/conf/%s/disable_ipv6" % TAP, "w") as f:
        f.write("1\n")
    subprocess.run(["ip", "link", "set", "dev", TAP, "up"], check=True)
    return fd


def attach(s, prog):
    code = b"".join(struct.pack("=HBBI", *ins) for ins in prog)
    buf = ctypes.create_string_buffer(code, max(len(code), 1))
    fprog = struct.pack("HL", len(prog), ctypes.addressof(buf))
    s.setsockopt(socket.SOL_SOCKET, SO_ATTACH_FILTER, fprog)
    return buf


def takes(prog):
    with socket.socket(socket.AF_PACKET, socket.SOCK_RAW, 0) as s:
        try:
            attach(s, prog)
        except OSError as e:
            if e.errno != errno.EINVAL:
                raise
            return 0
    return 1


def packet_socket(prog):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, 0)  # protocol 0: nothing queued yet
    buf = attach(s, prog)
    s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 8 << 20)
    s.setsockopt(SOL_PACKET, PACKET_IGNORE_OUTGOING, 1)
    s.bind((TAP, ETH_P_ALL))
    s.setblocking(False)
    return s, buf


def main():
    with open(sys.argv[1]) as f:
        data = json.load(f)
    frames = [(n, bytes.fromhex(h)) for n, h in data["frames"]]
    tap = make_tap()
    # The tap hands every frame to its packet sockets in one pass, newest
    # first; once the oldest, which takes everything, has the last frame
    # every socket has been offered its own.
    everything, _ = packet_socket([(0x06, 0, 0, 0xFFFFFFFF)])
    socks = {name: packet_socket(prog) for name, prog in data["programs"].items()}
    for _, raw in frames:
        if os.write(tap, raw) != len(raw):
            fail("short write to the tap")
    seen, deadline = 0, time.monotonic() + 20
    while seen < len(frames):
        if not select.select([everything], [], [], max(0, deadline - time.monotonic()))[0]:
            fail("only %d of %d frames reached the tap's packet sockets" % (seen, len(frames)))
        _, addr = everything.recvfrom(65536)
        if addr[2] != PACKET_OUTGOING:
            seen += 1

    by_src = {raw[6:12]: n for n, raw in frames}
    out = {}
    for name, (s, _) in socks.items():
        got = {}
        while select.select([s], [], [], 0.05)[0]:
            pkt, addr = s.recvfrom(65536)
            if addr[2] == PACKET_OUTGOING:
                continue
            if len(pkt) < 12 or pkt[6:12] not in by_src:
                fail("%s: a copy of %d bytes names no corpus frame" % (name, len(pkt)))
            n = by_src[pkt[6:12]]
            if n in got:
                fail("%s: frame %d received twice" % (name, n))
            got[n] = len(pkt)
        out[name] = got
        s.close()
    os.close(tap)
    checks = {name: takes(prog) for name, prog in data.get("checks", {}).items()}
    json.dump({"runs": out, "checks": checks}, sys.stdout)


if __name__ == "__main__":
    main()
