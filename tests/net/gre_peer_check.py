#!/usr/bin/env python3
"""gre0 on the board against Linux: the emulator's card on the tap of a
namespace of its own (tests/net/netns_peer.py) where Linux holds
192.0.2.1/24, and tests/net/tunnel_relay.py's Relay with the GRE ends of
tests/net/gre_relay.py moving the inner packets to and from a Linux tun
(10.9.0.1, peer 10.9.0.2).  The board runs the "grepeer" in-kernel test
(net/tests/gre_peer_board_test.cpp) in three phases, each answering
Linux's ping and one hashed ncat transfer to 10.9.0.2:5001:

  raw      GRE over IPv4 protocol 47; Linux sends with key and sequence
           numbers (a 12-byte header), which the board must skip
  udp      GRE in UDP, board port 4754, Linux port 4755
  handed   GRE in UDP over a socket handed over by descriptor and closed
           at once by the test

tshark then finds GRE in the capture both ways: protocol 47 with the key
and sequence flags from Linux, and GRE decoded in UDP with
-d udp.port==4755,gre, the board's with TTL 30 (net.inet.ip.grettl) from
the socket the kernel made and UDP's own 64 from the handed-over one.

With --pair the other end is a second board instead: two emulators on one
Unix socket (net=socket:PATH), in virtual time, the second (192.0.2.1,
boot word "gre_pair_b") answering the first's transfer in each phase
(192.0.2.2, "gre_pair_a"), which checks the hash that comes back.

Any missing tool, namespace or tap is a failure, never a skip.
"""
import argparse
import hashlib
import os
import random
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ktest"))
import gre_relay  # noqa: E402
import netns_peer  # noqa: E402
import strict_caches  # noqa: E402
import tunnel_relay  # noqa: E402

NIC = "tulip,chip=21143,phy=ukphy"
BOARD, LINUX = "192.0.2.2", "192.0.2.1"
INNER_BOARD, INNER_LINUX = "10.9.0.2", "10.9.0.1"
PORT = 5001
UDP_BOARD, UDP_LINUX = 4754, 4755
KEY = 0x5157


class Fail(Exception):
    pass


def console_has(path, text):
    try:
        with open(path, errors="replace") as f:
            return text in f.read()
    except FileNotFoundError:
        return False


def wait_console(path, text, emu, timeout):
    end = time.time() + timeout
    while time.time() < end:
        if console_has(path, text):
            return
        if emu.poll() is not None:
            raise Fail("the board ended before %r" % text)
        time.sleep(0.2)
    raise Fail("no %r on the console in %d s" % (text, timeout))


def tun_up(ip, tun):
    subprocess.run([ip, "addr", "add", INNER_LINUX, "peer", INNER_BOARD, "dev", tun], check=True)
    subprocess.run([ip, "link", "set", tun, "up"], check=True)


def ping(tag):
    r = subprocess.run([netns_peer.tool("ping"), "-c", "3", "-i", "0.5", "-W", "5", INNER_BOARD],
                       capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise Fail("%s: ping %s: %s" % (tag, INNER_BOARD, (r.stdout + r.stderr).strip()[-400:]))
    print("%s: %s" % (tag, r.stdout.strip().splitlines()[-2]))


def ncat(tag, outdir, seed):
    data = random.Random(seed).randbytes(96 * 1024)
    path = os.path.join(outdir, tag + ".sent")
    with open(path, "wb") as f:
        f.write(data)
    with open(path, "rb") as f:
        r = subprocess.run([netns_peer.tool("ncat"), "-w", "30", INNER_BOARD, str(PORT)],
                           stdin=f, capture_output=True, timeout=180)
    want = hashlib.sha256(data).hexdigest()
    got = r.stdout.decode(errors="replace").strip()
    if got != want:
        raise Fail("%s: ncat: the board's hash %r, want %s (%s)" % (tag, got, want, r.stderr.decode()[-300:]))
    print("%s: %d bytes, sha256 %s" % (tag, len(data), want))


def relay_for(tun, encap):
    r = tunnel_relay.Relay(tun, encap)
    r.start()
    return r


def tshark_problems(pcap):
    tshark = netns_peer.tool("tshark")
    problems = []
    r = subprocess.run([tshark, "-r", pcap, "-Y", "gre && ip.proto == 47 && !icmp", "-T", "fields", "-e", "ip.src",
                        "-e", "gre.flags_and_version", "-e", "gre.proto"], capture_output=True, text=True,
                       timeout=netns_peer.DECODER_TIMEOUT)
    # The outer header's fields come first.
    rows = [[f.split(",")[0] for f in line.split("\t")] for line in r.stdout.splitlines() if line.strip()]
    from_board = [x for x in rows if x[0] == BOARD]
    from_linux = [x for x in rows if x[0] == LINUX]
    if (not any(int(x[2], 16) == 0x0800 for x in from_board) or
            any(int(x[1], 16) != 0 or int(x[2], 16) not in (0x0800, 0x86DD) for x in from_board)):
        problems.append("tshark: the board's raw GRE: %s" % from_board[:3])
    if not from_linux or any(int(x[1], 16) & 0x3000 != 0x3000 for x in from_linux):
        problems.append("tshark: Linux's raw GRE with key and sequence: %s" % from_linux[:3])
    if not problems:
        print("tshark: raw GRE, %d packets from the board, %d from Linux with key and sequence" % (
            len(from_board), len(from_linux)))
    r = subprocess.run([tshark, "-r", pcap, "-d", "udp.port==%d,gre" % UDP_LINUX, "-Y", "udp && gre && !icmp", "-T",
                        "fields", "-e", "ip.src", "-e", "gre.proto", "-e", "ip.ttl"], capture_output=True, text=True,
                       timeout=netns_peer.DECODER_TIMEOUT)
    rows = [[f.split(",")[0] for f in line.split("\t")] for line in r.stdout.splitlines() if line.strip()]
    # The socket the kernel made sends with the tunnel TTL
    # (net.inet.ip.grettl); the handed-over one after it keeps UDP's own.
    ttls = [x[2] for x in rows if x[0] == BOARD]
    runs = [t for i, t in enumerate(ttls) if i == 0 or ttls[i - 1] != t]
    if runs != ["30", "64"]:
        problems.append("tshark: the board's GRE in UDP went with TTLs %s in turn, want 30 then 64" % runs)
    if not any(x[0] == BOARD for x in rows) or not any(x[0] == LINUX for x in rows):
        problems.append("tshark: GRE in UDP both ways: %d packets, %s" % (len(rows), rows[:3]))
    else:
        print("tshark: GRE in UDP, %d packets" % len(rows))
    return problems


def run(args):
    outdir = args.dir
    os.makedirs(outdir, exist_ok=True)
    tag = os.getpid() % 100000
    tap, tun = "grp%d" % tag, "grt%d" % tag
    pcap = os.path.join(outdir, "gre.pcap")
    console = os.path.join(outdir, "gre.console")
    problems = []
    with netns_peer.Peer(tap=tap, pcap=pcap, addr="%s/24" % LINUX) as peer:
        ip = netns_peer.tool("ip")
        relay = relay_for(tun, gre_relay.Gre4(LINUX, BOARD, key=KEY, seq=1))
        tun_up(ip, tun)
        argv = [args.emu, "--realtime", "--budget", "80G", "--rtc-time", "1700000000", "--timeout",
                str(args.timeout), "--cache", "strict", "--stats", "--nic", NIC + ",net=tap:" + tap, args.kernel,
                "ktest=grepeer.*", "gre_peer"]
        print("$ " + " ".join(argv))
        with open(console, "w") as out:
            emu = peer.spawn(argv, stdout=out, stderr=subprocess.STDOUT)
        try:
            wait_console(console, "grepeer: raw up", emu, 300)
            ping("raw")
            ncat("raw", outdir, 1)
            wait_console(console, "grepeer: udp up", emu, 120)
            relay.stop()
            relay = relay_for(tun, gre_relay.GreUdp(LINUX, BOARD, UDP_LINUX, UDP_BOARD))
            tun_up(ip, tun)
            ping("udp")
            ncat("udp", outdir, 2)
            wait_console(console, "grepeer: handed over", emu, 120)
            ping("handed")
            ncat("handed", outdir, 3)
            emu.wait(timeout=args.timeout + 60)
        except (Fail, subprocess.SubprocessError, OSError) as e:
            problems.append(str(e))
        finally:
            relay.stop()
            if emu.poll() is None:
                emu.kill()
        peer.stop_capture()
    text = open(console, errors="replace").read()
    if not board_passed(text):
        problems.append("the board's test did not pass")
    problems += strict_caches.problems(argv, text)
    if relay.refused:
        print("relay: %d outer packets not the tunnel's" % relay.refused)
    problems += tshark_problems(pcap)
    for line in text.splitlines():
        if "grepeer:" in line or "passed" in line:
            print("board: " + line.strip())
    if problems:
        print("\n".join(text.splitlines()[-30:]))
    return problems


def board_passed(text):
    return "# 2 passed, 0 failed" in text


def run_pair(args):
    outdir = args.dir
    os.makedirs(outdir, exist_ok=True)
    path = os.path.join(outdir, "wire.sock")
    for leftover in (path, path + ".lock"):
        if os.path.exists(leftover):
            os.unlink(leftover)
    boards = []
    problems = []
    for word, mac in (("gre_pair_b", "00:00:5e:00:53:02"), ("gre_pair_a", "00:00:5e:00:53:01")):
        console = os.path.join(outdir, word + ".console")
        argv = [args.emu, "--budget", "80G", "--rtc-time", "1700000000", "--timeout", str(args.timeout),
                "--cache", "strict", "--stats", "--nic", "%s,mac=%s,net=socket:%s" % (NIC, mac, path), args.kernel,
                "ktest=grepeer.*", word]
        print("$ " + " ".join(argv))
        out = open(console, "w")
        boards.append((word, console, subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT), out))
        # The first listens on the path; the second connects to it.
        end = time.time() + 30
        while not os.path.exists(path) and time.time() < end:
            time.sleep(0.1)
    for word, console, p, out in boards:
        try:
            p.wait(timeout=args.timeout + 60)
        except subprocess.TimeoutExpired:
            p.kill()
            problems.append("%s did not finish" % word)
        out.close()
    for word, console, p, out in boards:
        text = open(console, errors="replace").read()
        for line in text.splitlines():
            if "grepeer:" in line or "passed" in line:
                print("%s: %s" % (word, line.strip()))
        if not board_passed(text):
            problems.append("%s: the board's test did not pass" % word)
            print("\n".join(text.splitlines()[-30:]))
        problems += ["%s: %s" % (word, x) for x in strict_caches.problems(["--cache", "strict"], text)]
    a = open(os.path.join(outdir, "gre_pair_a.console"), errors="replace").read()
    for phase in ("raw", "udp", "handed"):
        if "grepeer: %s sent" % phase not in a:
            problems.append("gre_pair_a: no %s transfer agreed" % phase)
    return problems


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--emu", required=True)
    p.add_argument("--kernel", required=True)
    p.add_argument("--dir", required=True)
    p.add_argument("--timeout", type=int, default=900)
    p.add_argument("--pair", action="store_true")
    args = p.parse_args()
    try:
        problems = run_pair(args) if args.pair else run(args)
    except (netns_peer.PeerError, OSError, subprocess.SubprocessError) as e:
        problems = [str(e)]
    for x in problems:
        print("FAIL: " + x)
    if not problems:
        print("gre_peer: passed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
