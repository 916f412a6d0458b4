#!/usr/bin/env python3
"""The kernel's packet filter against two independent peers.

For every program and every corpus frame, three answers must agree:
  kernel  the kernel's interpreter built for the host (--driver), run over
          the frame's bytes: accept (non-zero) and snapshot length; the
          same frame as mbuf chains of several layouts must give the same;
  linux   Linux's socket filter on a packet socket bound to a tap device in
          a fresh network namespace: the frame arrives or not, and the
          received length is the snapshot length;
  tcpdump for the expression programs, the frame numbers tcpdump -r prints
          for the expression (accept only).
A snapshot length is compared as min(returned length, frame length).
A few programs are only validated: the kernel's validator and Linux's
filter check must both take or both refuse them.
Frames carrying an 802.1Q tag are left out of the Linux side (Linux takes the
tag off before its packet sockets see the frame); they are listed.

Programs come from tcpdump -ddd at test time (cached under --dir) and a few
written by hand that return a fixed length or the accumulator.

Any missing tool, namespace or tap is a failure, never a skip.
"""
import argparse
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS_T0 = 1700000000  # make_corpus.py: frame n is stamped T0 + n seconds

EXPRESSIONS = [
    "udp dst port 53",
    "tcp",
    "icmp",
    "arp",
    "ip6",
    "vlan",
    "ip[6:2] & 0x1fff != 0",
    "ether broadcast",
    "host 192.0.2.1",
    "net 198.51.100.0/24",
    "len > 100",
    "len >= 100",
    "tcp[13] & 2 != 0",
    "ip6 and udp",
    "pppoes",
    "less 64",
    "pppoes and udp port 53",
    "vlan 5 and tcp",
    "port 53",
    "ip and ip[0] & 0xf > 5",
    "icmp6",
    "ether multicast",
    "ip6 and udp dst port 53",
]

# Hand-written programs: (name, [(code, jt, jf, k), ...]).  Every snapshot
# they give is at least 12 bytes, so a received copy still shows its frame's
# source address.
HAND = [
    ("ret 96", [(0x06, 0, 0, 96)]),
    ("ret len", [(0x80, 0, 0, 0), (0x16, 0, 0, 0)]),
    ("ipv4 total length + 14", [
        (0x28, 0, 0, 12), (0x15, 0, 3, 0x0800),
        (0x28, 0, 0, 16), (0x04, 0, 0, 14), (0x16, 0, 0, 0),
        (0x06, 0, 0, 0)]),
    ("msh x, port at x+16 via scratch", [
        (0xb1, 0, 0, 14), (0x48, 0, 0, 16), (0x02, 0, 0, 3), (0x60, 0, 0, 3),
        (0x15, 0, 1, 53), (0x06, 0, 0, 64), (0x06, 0, 0, 0)]),
    ("half word ending at 1514", [(0x28, 0, 0, 1512), (0x06, 0, 0, 200)]),
    ("half word one past 1514", [(0x28, 0, 0, 1513), (0x06, 0, 0, 200)]),
    ("divide by x = 0", [(0x01, 0, 0, 0), (0x80, 0, 0, 0), (0x3c, 0, 0, 0), (0x06, 0, 0, 100)]),
    ("neg, rsh 28", [(0x80, 0, 0, 0), (0x84, 0, 0, 0), (0x74, 0, 0, 28), (0x16, 0, 0, 0)]),
    ("len - 10", [(0x80, 0, 0, 0), (0x14, 0, 0, 10), (0x16, 0, 0, 0)]),
    ("tiers by length", [
        (0x80, 0, 0, 0), (0x25, 0, 1, 1000), (0x06, 0, 0, 1000),
        (0x35, 0, 1, 100), (0x06, 0, 0, 100), (0x16, 0, 0, 0)]),
    ("x arithmetic, jset", [
        (0x30, 0, 0, 0), (0x07, 0, 0, 0), (0x80, 0, 0, 0), (0x5c, 0, 0, 0),
        (0x45, 0, 2, 1), (0x87, 0, 0, 0), (0x0c, 0, 0, 0), (0x24, 0, 0, 40), (0x16, 0, 0, 0)]),
    ("msh past the end", [(0xb1, 0, 0, 1600), (0x06, 0, 0, 100)]),
    ("x + k half word ending at 1514", [(0x01, 0, 0, 1500), (0x48, 0, 0, 12), (0x06, 0, 0, 100)]),
    ("x + k word one past 1514", [(0x01, 0, 0, 1500), (0x40, 0, 0, 11), (0x06, 0, 0, 100)]),
    ("x through scratch", [
        (0x81, 0, 0, 0), (0x03, 0, 0, 15), (0x01, 0, 0, 0), (0x61, 0, 0, 15), (0x87, 0, 0, 0),
        (0x14, 0, 0, 2), (0x16, 0, 0, 0)]),
]


# The driver's chain layouts, in its order (bpf_filter_driver.cpp).
CHAIN_LAYOUTS = ["14 + rest", "4,5,6,7,...", "13,4,9 + rest"]


# Programs on which the kernel's validator and Linux's filter check agree
# by design (both refuse, or both take): (name, program, valid).
VALIDATOR_CASES = [
    ("jump past the end", [(0x05, 0, 0, 1), (0x06, 0, 0, 0)], 0),
    ("conditional jump past the end", [(0x15, 1, 0, 0), (0x06, 0, 0, 0)], 0),
    ("divide by the constant 0", [(0x34, 0, 0, 0), (0x06, 0, 0, 0)], 0),
    ("scratch read before any store", [(0x60, 0, 0, 3), (0x16, 0, 0, 0)], 0),
    ("scratch stored on one path only", [(0x15, 0, 1, 0), (0x02, 0, 0, 3), (0x60, 0, 0, 3), (0x16, 0, 0, 0)], 0),
    ("scratch stored on every path", [
        (0x15, 0, 2, 0), (0x02, 0, 0, 3), (0x05, 0, 0, 1), (0x02, 0, 0, 3),
        (0x60, 0, 0, 3), (0x16, 0, 0, 0)], 1),
    ("store to word 16", [(0x02, 0, 0, 16), (0x06, 0, 0, 0)], 0),
    ("last not a return", [(0x00, 0, 0, 1)], 0),
    ("no instructions", [], 0),
    ("load of an unknown mode", [(0xe0, 0, 0, 0), (0x06, 0, 0, 0)], 0),
    ("return all", [(0x06, 0, 0, 0xFFFFFFFF)], 1),
]


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def need(tool):
    path = shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
    if not path:
        fail("%s is not installed (tools/setup.sh installs it)" % tool)
    return path


def read_pcap(path):
    with open(path, "rb") as f:
        data = f.read()
    magic, _, _, _, _, _, linktype = struct.unpack_from("<IHHiIII", data, 0)
    if magic != 0xA1B2C3D4 or linktype != 1:
        fail("%s: not a little-endian Ethernet pcap" % path)
    frames, off = [], 24
    while off < len(data):
        _, _, incl, orig = struct.unpack_from("<IIII", data, off)
        off += 16
        frames.append(data[off:off + incl])
        if incl != orig:
            fail("corpus frame %d is truncated" % len(frames))
        off += incl
    return frames


def ddd(tcpdump, corpus, expr, cache):
    key = hashlib.sha256((tcpdump_version(tcpdump) + "\0" + expr).encode()).hexdigest()[:16]
    path = os.path.join(cache, key + ".ddd")
    if not os.path.exists(path):
        r = subprocess.run([tcpdump, "-r", corpus, "-ddd", expr], capture_output=True, text=True)
        if r.returncode != 0:
            fail("tcpdump -ddd %r: %s" % (expr, r.stderr.strip()))
        with open(path + ".tmp", "w") as f:
            f.write(r.stdout)
        os.replace(path + ".tmp", path)
    with open(path) as f:
        words = f.read().split()
    n = int(words[0])
    prog = [tuple(int(w) for w in words[1 + 4 * i:5 + 4 * i]) for i in range(n)]
    if len(prog) != n or not n:
        fail("tcpdump -ddd %r: malformed output" % expr)
    return prog


_version = None


def tcpdump_version(tcpdump):
    global _version
    if _version is None:
        _version = subprocess.run([tcpdump, "--version"], capture_output=True, text=True).stdout
    return _version


def tcpdump_accepts(tcpdump, corpus, expr):
    # -# numbers only the packets printed; the corpus's time stamps are
    # T0 + frame number instead.
    r = subprocess.run([tcpdump, "-nn", "-tt", "-r", corpus, expr], capture_output=True, text=True)
    if r.returncode != 0:
        fail("tcpdump -r %r: %s" % (expr, r.stderr.strip()))
    return {int(line.split(".")[0]) - CORPUS_T0 for line in r.stdout.splitlines() if line[:1].isdigit()}


def kernel_answers(driver, corpus, prog, workdir):
    path = os.path.join(workdir, "prog.txt")
    with open(path, "w") as f:
        f.write("%d\n" % len(prog))
        for ins in prog:
            f.write("%d %d %d %d\n" % ins)
    r = subprocess.run([driver, path, corpus], capture_output=True, text=True)
    if r.returncode != 0:
        fail("driver: %s" % r.stderr.strip())
    valid, res = None, {}
    for line in r.stdout.splitlines():
        w = line.split()
        if w[0] == "valid":
            valid = int(w[1])
        else:
            res[int(w[0])] = [int(x) for x in w[1:]]
    return valid, res


def linux_answers(unshare, python, frames, programs, workdir):
    inp = os.path.join(workdir, "linux_in.json")
    with open(inp, "w") as f:
        json.dump({"frames": [[n, raw.hex()] for n, raw in frames],
                   "programs": {name: prog for name, prog in programs},
                   "checks": {name: prog for name, prog, _ in VALIDATOR_CASES}}, f)
    # A network namespace of the filter process's own, which ends with it:
    # no named namespace, so nothing is mounted (a chroot has no mount
    # point at its root to share one from).
    r = subprocess.run([unshare, "--net", python, os.path.join(HERE, "linux_filter.py"), inp],
                       capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        fail("Linux side: %s" % (r.stderr.strip() or "exit %d" % r.returncode))
    out = json.loads(r.stdout)
    return {name: {int(k): v for k, v in got.items()} for name, got in out["runs"].items()}, out["checks"]


def tagged(raw):
    return raw[12:14] in (b"\x81\x00", b"\x88\xa8")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--python", default="/usr/bin/python3", help="interpreter with Debian's scapy")
    args = ap.parse_args()

    tcpdump, unshare = need("tcpdump"), need("unshare")
    need("ip")
    if not os.path.exists(args.python):
        fail("%s is missing" % args.python)
    for dev in ("/dev/net/tun",):
        if not os.path.exists(dev):
            fail("%s is missing: no tap devices" % dev)
    cache = os.path.join(args.dir, "programs")
    os.makedirs(cache, exist_ok=True)

    corpus = os.path.join(args.dir, "corpus.pcap")
    r = subprocess.run([args.python, os.path.join(HERE, "make_corpus.py"), corpus], capture_output=True, text=True)
    if r.returncode != 0:
        fail("make_corpus.py: %s" % r.stderr.strip())
    frames = read_pcap(corpus)
    numbered = list(enumerate(frames, 1))
    linux_frames = [(n, raw) for n, raw in numbered if not tagged(raw)]
    left_out = [n for n, raw in numbered if tagged(raw)]
    print("corpus: %d frames; tagged, not given to Linux: %s" % (len(frames), " ".join(map(str, left_out))))

    programs = [(e, ddd(tcpdump, corpus, e, cache)) for e in EXPRESSIONS] + HAND
    linux, linux_checks = linux_answers(unshare, args.python, linux_frames, programs, args.dir)

    bad = []
    for name, prog, want in VALIDATOR_CASES:
        valid, _ = kernel_answers(args.driver, corpus, prog, args.dir)
        if valid != want or linux_checks[name] != want:
            bad.append("validator, %s: kernel %s, Linux %s, want %d" % (name, valid, linux_checks[name], want))
    print("validator: %d programs checked" % len(VALIDATOR_CASES))
    for name, prog in programs:
        valid, kern = kernel_answers(args.driver, corpus, prog, args.dir)
        if valid != 1:
            bad.append("%r: the kernel's validator refuses it" % name)
            continue
        dump = tcpdump_accepts(tcpdump, corpus, name) if name in EXPRESSIONS else None
        accepted = []
        for n, raw in numbered:
            answers = kern.get(n)
            if not answers:
                bad.append("%r frame %d: no kernel answer" % (name, n))
                continue
            k = answers[0]
            for layout, c in zip(CHAIN_LAYOUTS, answers[1:]):
                if c != k:
                    bad.append("%r frame %d: kernel %d on the flat buffer, %d on the chain %s" % (name, n, k, c, layout))
            ksnap = min(k, len(raw))
            if k:
                accepted.append(n)
            if dump is not None and (n in dump) != (k != 0):
                bad.append("%r frame %d: kernel %s, tcpdump %s" % (name, n, k, n in dump))
            if n not in left_out:
                lsnap = linux[name].get(n, 0)
                if lsnap != ksnap:
                    bad.append("%r frame %d: kernel snapshot %d, Linux %d" % (name, n, ksnap, lsnap))
        print("%-34s accepts %s" % (name, " ".join(map(str, accepted)) or "-"))
    if bad:
        print("\n".join(bad))
        fail("%d disagreements" % len(bad))
    print("PASS: %d programs x %d frames agree" % (len(programs), len(frames)))


if __name__ == "__main__":
    main()
