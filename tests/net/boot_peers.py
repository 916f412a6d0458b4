#!/usr/bin/env python3
"""The servers a diskless board boots from, on Linux's side of the wire:
a DHCP or BOOTP server (dnsmasq, ISC dhcpd, busybox udhcpd, or a BOOTP-only
responder of this file written from RFC 951 and RFC 1048) on the tap of a
network namespace of tests/net/netns_peer.py, and the root server: Ganesha
with the project's port mapper (tests/net/nfs_peer.py) exporting a tree
laid out by tools/export-tree.py.

    with netns_peer.Peer(tap=..., addr=SERVER + "/24") as peer:
        dhcp = boot_peers.start_dhcp(peer, "dnsmasq", workdir)
        ...
        dhcp.close()

Every server hands the board (00:00:5e:00:53:01) the address BOARD, mask
255.255.255.0, router ROUTER, MTU 1500, the root path, the next server
SERVER and, where it can, the server name SNAME.

Run directly (--self-check) a client of this side plays the board's part
on the tap's far end: the kernel's 548-byte DHCP discover and request
(message type, parameter list 1,3,12,15,17,16,26, vendor class) to each
DHCP server, a BOOTP request (no message type) to those that serve BOOTP;
then, against Ganesha exporting the board's root, the boot's calls: port
mapper GETPORTs, MNT version 3, LOOKUPs and a READ of /sbin/init, from
port 1023.  tshark reads the capture of every exchange.
"""
import fcntl
import os
import select
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import netns_peer  # noqa: E402
import nfs_peer  # noqa: E402
import rpc_wire  # noqa: E402
from rpc_wire import Packer  # noqa: E402

ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
EXPORT_TREE = os.path.join(ROOT, "tools", "export-tree.py")
DEVSW = os.path.join(ROOT, "kern", "subr_devsw.cpp")
PMAP_PROG, MOUNT_PROG, NFS_PROG = 100000, 100005, 100003

SERVER, BOARD, ROUTER, MASK = "198.51.100.1", "198.51.100.2", "198.51.100.254", "255.255.255.0"
SNAME = "rootsrv"
BOOT_FILE = "sorvik"
ROOT_PATH = "/export"
MTU = 1500
VENDOR_CLASS = b"Sorvik:cats:kernel:7.0.1"
REQUEST_LIST = bytes([1, 3, 12, 15, 17, 16, 26])
COOKIE = bytes([99, 130, 83, 99])
BOOTP_SIZE = 548
DISCOVER, OFFER, REQUEST, ACK, NAK = 1, 2, 3, 5, 6
KINDS = ("dnsmasq", "dhcpd", "udhcpd", "bootp")


class PeerError(Exception):
    pass


# --- the servers ---

class Server:
    """A server program in the namespace; its log in workdir."""

    def __init__(self, peer, workdir, name):
        self.peer, self.workdir, self.name = peer, workdir, name
        self.proc = None
        os.makedirs(workdir, exist_ok=True)
        self.log_path = os.path.join(workdir, name + ".log")

    def path(self, suffix):
        return os.path.join(self.workdir, self.name + suffix)

    def spawn(self, argv):
        log = open(self.log_path, "w")
        self.proc = self.peer.spawn(argv, stdout=log, stderr=subprocess.STDOUT)
        log.close()

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def wait_listening(self, seconds=20):
        """Until a socket of the namespace has UDP port 67 or a packet
        socket is open (dhcpd and udhcpd read raw frames too)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise PeerError("%s ended with status %s: %s" % (self.name, self.proc.returncode, self.log()[-800:]))
            with open("/proc/net/udp") as f:
                if any(line.split()[1].endswith(":0043") for line in list(f)[1:]):
                    time.sleep(0.3)
                    return
            time.sleep(0.1)
        raise PeerError("%s does not listen on port 67: %s" % (self.name, self.log()[-800:]))

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None


class Dnsmasq(Server):
    def __init__(self, peer, workdir, root_path=ROOT_PATH):
        super().__init__(peer, workdir, "dnsmasq")
        argv = [netns_peer.tool("dnsmasq"), "--no-daemon", "--conf-file=/dev/null", "--port=0", "--bind-interfaces",
                "--interface=" + peer.tap, "--user=root", "--no-resolv", "--no-hosts",
                "--dhcp-range=%s,static,%s" % (SERVER.rsplit(".", 1)[0] + ".0", MASK),
                "--dhcp-host=%s,%s" % (mac_text(netns_peer.BOARD_MAC), BOARD),
                "--dhcp-option=option:router," + ROUTER, "--dhcp-option=option:root-path," + root_path,
                "--dhcp-option=option:mtu,%d" % MTU, "--dhcp-boot=%s,%s,%s" % (BOOT_FILE, SNAME, SERVER),
                "--dhcp-leasefile=" + self.path(".leases"), "--pid-file=" + self.path(".pid"), "--log-dhcp",
                "--log-facility=-"]
        self.spawn(argv)
        self.wait_listening()


DHCPD_CONF = """\
authoritative;
ddns-update-style none;
default-lease-time 600;
max-lease-time 600;
subnet %(net)s netmask %(mask)s {
  option subnet-mask %(mask)s;
  option routers %(router)s;
  option root-path "%(root)s";
  option interface-mtu %(mtu)d;
  next-server %(server)s;
  server-name "%(sname)s";
  range dynamic-bootp %(board)s %(board)s;
}
"""


class Dhcpd(Server):
    def __init__(self, peer, workdir, root_path=ROOT_PATH):
        super().__init__(peer, workdir, "dhcpd")
        conf, leases = self.path(".conf"), self.path(".leases")
        with open(conf, "w") as f:
            f.write(DHCPD_CONF % dict(net=SERVER.rsplit(".", 1)[0] + ".0", mask=MASK, router=ROUTER, root=root_path,
                                      mtu=MTU, server=SERVER, sname=SNAME, board=BOARD))
        open(leases, "w").close()
        self.spawn([netns_peer.tool("dhcpd"), "-f", "-d", "-4", "-cf", conf, "-lf", leases, "-pf", self.path(".pid"),
                    peer.tap])
        self.wait_listening()


UDHCPD_CONF = """\
start %(board)s
end %(board)s
interface %(tap)s
max_leases 1
lease_file %(leases)s
pidfile %(pid)s
siaddr %(server)s
sname %(sname)s
boot_file %(file)s
static_lease %(mac)s %(board)s
opt subnet %(mask)s
opt router %(router)s
opt rootpath %(root)s
opt mtu %(mtu)d
opt lease 600
"""


class Udhcpd(Server):
    def __init__(self, peer, workdir, root_path=ROOT_PATH):
        super().__init__(peer, workdir, "udhcpd")
        conf = self.path(".conf")
        with open(conf, "w") as f:
            f.write(UDHCPD_CONF % dict(board=BOARD, tap=peer.tap, leases=self.path(".leases"), pid=self.path(".pid"),
                                       server=SERVER, sname=SNAME, file=BOOT_FILE, mac=mac_text(netns_peer.BOARD_MAC),
                                       mask=MASK, router=ROUTER, root=root_path, mtu=MTU))
        open(self.path(".leases"), "wb").close()
        self.spawn([netns_peer.tool("udhcpd"), "-f", conf])
        self.wait_listening()


class BootpOnly(Server):
    """A BOOTP server of RFC 951 with the RFC 1048 vendor area: a request
    from the board is answered with a 300-byte reply without a DHCP message
    type, whatever the request carries, broadcast (the board has no address
    yet).  Each request is logged."""

    def __init__(self, peer, workdir, root_path=ROOT_PATH):
        super().__init__(peer, workdir, "bootp")
        self.root_path = root_path.encode()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, peer.tap.encode())
        self.sock.bind(("", 67))
        self.stop = threading.Event()
        self.logf = open(self.log_path, "w", buffering=1)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def reply(self, req):
        vend = COOKIE + option(1, socket.inet_aton(MASK)) + option(3, socket.inet_aton(ROUTER)) + \
            option(17, self.root_path) + option(26, struct.pack(">H", MTU)) + b"\xff"
        head = struct.pack(">BBBB4sHH4s4s4s4s16s64s128s", 2, req[1], req[2], 0, req[4:8], 0, 0, bytes(4),
                           socket.inet_aton(BOARD), socket.inet_aton(SERVER), bytes(4), req[28:44], SNAME.encode(),
                           BOOT_FILE.encode())
        return (head + vend).ljust(300, b"\0")

    def serve(self):
        while not self.stop.is_set():
            if not select.select([self.sock], [], [], 0.2)[0]:
                continue
            req, src = self.sock.recvfrom(2048)
            if len(req) < 240 or req[0] != 1 or req[28:34] != netns_peer.BOARD_MAC:
                continue
            self.logf.write("request of %d bytes from %s, xid %s, options %s\n" % (
                len(req), src, req[4:8].hex(), sorted(parse_options(req).keys())))
            self.sock.sendto(self.reply(req), ("255.255.255.255", 68))

    def close(self):
        self.stop.set()
        self.thread.join(5)
        self.sock.close()
        self.logf.close()


def start_dhcp(peer, kind, workdir, root_path=ROOT_PATH):
    if kind == "dnsmasq":
        return Dnsmasq(peer, workdir, root_path)
    if kind == "dhcpd":
        return Dhcpd(peer, workdir, root_path)
    if kind == "udhcpd":
        return Udhcpd(peer, workdir, root_path)
    if kind == "bootp":
        return BootpOnly(peer, workdir, root_path)
    raise PeerError("no DHCP server %s" % kind)


def lay_root(nfs, manifest, defines=()):
    """The manifest's tree in Ganesha's export, as the board's root."""
    argv = [sys.executable, EXPORT_TREE, "--devsw", DEVSW]
    for d in defines:
        argv += ["--define", d]
    r = subprocess.run(argv + [manifest, nfs.export_root()], capture_output=True, text=True)
    if r.returncode != 0:
        raise PeerError("export-tree.py: %s" % r.stderr.strip())


def devsw_major(name, block=False):
    """The board's major number of a driver, from the kernel's table."""
    import importlib.util
    where = importlib.util.spec_from_file_location("export_tree", EXPORT_TREE)
    mod = importlib.util.module_from_spec(where)
    where.loader.exec_module(mod)
    return mod.load_devsw(DEVSW)[name][0 if block else 1]


# --- the packets ---

def mac_text(mac):
    return ":".join("%02x" % b for b in mac)


def option(tag, data):
    return bytes([tag, len(data)]) + data


def parse_options(pkt):
    """{tag: data} of a BOOTP packet's vendor area (later tags win)."""
    out = {}
    if pkt[236:240] != COOKIE:
        return out
    i = 240
    while i < len(pkt):
        tag = pkt[i]
        if tag == 255:
            break
        if tag == 0:
            i += 1
            continue
        if i + 1 >= len(pkt) or i + 2 + pkt[i + 1] > len(pkt):
            break
        out[tag] = pkt[i + 2:i + 2 + pkt[i + 1]]
        i += 2 + pkt[i + 1]
    return out


def board_request(xid, msg_type=None, offered=None, server_id=None):
    """The kernel's request, at its full 548 bytes: message type (none for
    plain BOOTP), with the request's address, server and 300-second
    lease, then the parameter list and the vendor class."""
    head = struct.pack(">BBBB4sHH4s4s4s4s16s64s128s", 1, 1, 6, 0, xid, 0, 0, bytes(4), bytes(4), bytes(4), bytes(4),
                       netns_peer.BOARD_MAC, b"", b"")
    opts = COOKIE
    if msg_type is not None:
        opts += option(53, bytes([msg_type]))
    if offered is not None:
        opts += option(50, offered) + option(54, server_id) + option(51, struct.pack(">I", 300))
    opts += option(55, REQUEST_LIST) + option(60, VENDOR_CLASS) + b"\xff"
    return (head + opts).ljust(BOOTP_SIZE, b"\0")


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(">%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def udp_frame(payload, src="0.0.0.0", dst="255.255.255.255", sport=68, dport=67, dst_mac=b"\xff" * 6):
    s, d = socket.inet_aton(src), socket.inet_aton(dst)
    udp = struct.pack(">HHHH", sport, dport, 8 + len(payload), 0) + payload
    c = checksum(s + d + struct.pack(">BBH", 0, 17, len(udp)) + udp) or 0xFFFF
    udp = udp[:6] + struct.pack(">H", c) + udp[8:]
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0, s, d)
    ip = ip[:10] + struct.pack(">H", checksum(ip)) + ip[12:]
    return dst_mac + netns_peer.BOARD_MAC + b"\x08\x00" + ip + udp


class FarEnd:
    """The tap's far end, where the emulator sits in a boot: frames written
    here come from the board."""

    def __init__(self, tap):
        self.fd = os.open("/dev/net/tun", os.O_RDWR)
        fcntl.ioctl(self.fd, netns_peer.TUNSETIFF, struct.pack("16sH22x", tap.encode(),
                                                             netns_peer.IFF_TAP | netns_peer.IFF_NO_PI))

    def send(self, frame):
        os.write(self.fd, frame)

    def replies(self, xid, seconds):
        """The BOOTP replies to xid that reach the board within seconds, as
        (destination IPv4 address, UDP length, packet)."""
        out, deadline = [], time.monotonic() + seconds
        while time.monotonic() < deadline:
            if not select.select([self.fd], [], [], 0.2)[0]:
                continue
            f = os.read(self.fd, 65536)
            if f[12:14] != b"\x08\x00" or f[23] != 17 or f[:6] not in (netns_peer.BOARD_MAC, b"\xff" * 6):
                continue
            ihl = (f[14] & 0xF) * 4
            udp = f[14 + ihl:]
            dport, ulen = struct.unpack(">2xH H", udp[:6])
            pkt = udp[8:ulen]
            if dport == 68 and len(pkt) >= 240 and pkt[0] == 2 and pkt[4:8] == xid:
                out.append((socket.inet_ntoa(f[30:34]), ulen, pkt))
                if time.monotonic() < deadline - 0.5:
                    deadline = time.monotonic() + 0.5
        return out

    def close(self):
        os.close(self.fd)


def exchange(far, xid, msg_type=None, offered=None, server_id=None, seconds=8):
    far.send(udp_frame(board_request(xid, msg_type, offered, server_id)))
    return far.replies(xid, seconds)


# --- the self-check ---

# What each server answers: DHCP, BOOTP (None: ignored; dnsmasq answers
# BOOTP for the board's static address), and where its replies go (the
# board's new address, or broadcast).
SERVES = {"dnsmasq": dict(dhcp=True, bootp=True, dst=BOARD),
          "dhcpd": dict(dhcp=True, bootp=True, dst=BOARD),
          "udhcpd": dict(dhcp=True, bootp=None, dst="255.255.255.255"),
          "bootp": dict(dhcp=False, bootp=True, dst="255.255.255.255")}


def reply_problems(kind, what, pkt, dhcp_type):
    opts = parse_options(pkt)
    p = []
    got = dict(yiaddr=socket.inet_ntoa(pkt[16:20]), siaddr=socket.inet_ntoa(pkt[20:24]),
               sname=pkt[44:108].split(b"\0")[0].decode(errors="replace"),
               mask=socket.inet_ntoa(opts.get(1, bytes(4))), router=socket.inet_ntoa(opts.get(3, bytes(4))[:4]),
               root=opts.get(17, b"").rstrip(b"\0").decode(errors="replace"),
               mtu=struct.unpack(">H", opts[26])[0] if len(opts.get(26, b"")) == 2 else None,
               type=opts[53][0] if 53 in opts else None)
    want = dict(yiaddr=BOARD, siaddr=SERVER, sname=SNAME, mask=MASK, router=ROUTER, root=ROOT_PATH, mtu=MTU,
                type=dhcp_type)
    for k, v in want.items():
        if got[k] != v:
            p.append("%s %s: %s is %r, want %r" % (kind, what, k, got[k], v))
    return p


def dhcp_problems(kind, far, sizes):
    p = []
    xid = os.urandom(4)
    serves = SERVES[kind]
    offers = exchange(far, xid, DISCOVER)
    if not serves["dhcp"]:
        # A BOOTP server answers the discover as a plain BOOTP request.
        if len(offers) != 1 or 53 in parse_options(offers[0][2]):
            return ["%s: the discover got %d replies, want one plain BOOTP reply" % (kind, len(offers))]
        return reply_problems(kind, "reply to a discover", offers[0][2], None)
    if len(offers) != 1:
        return ["%s: %d offers to the discover, want one" % (kind, len(offers))]
    dst, ulen, offer = offers[0]
    p += reply_problems(kind, "offer", offer, OFFER)
    if dst != serves["dst"]:
        p.append("%s: the offer goes to %s, want %s" % (kind, dst, serves["dst"]))
    server_id = parse_options(offer).get(54)
    if server_id != socket.inet_aton(SERVER):
        p.append("%s: offer's server identifier %r" % (kind, server_id))
        return p
    acks = exchange(far, xid, REQUEST, offer[16:20], server_id)
    if len(acks) != 1:
        return p + ["%s: %d answers to the request, want one" % (kind, len(acks))]
    p += reply_problems(kind, "acknowledgement", acks[0][2], ACK)
    sizes[kind] = {"dhcp": (ulen - 8, dst)}
    if serves["bootp"]:
        bx = os.urandom(4)
        got = exchange(far, bx)
        if len(got) != 1:
            p.append("%s: %d replies to a BOOTP request, want one" % (kind, len(got)))
        else:
            p += reply_problems(kind, "BOOTP reply", got[0][2], None)
            sizes[kind]["bootp"] = (got[0][1] - 8, got[0][0])
    else:
        got = exchange(far, os.urandom(4), seconds=3)
        if got:
            p.append("%s: answered a BOOTP request it should ignore" % kind)
    return p


def tshark_dhcp(pcap):
    """(udp.length, source, dhcp.option.dhcp, request list, vendor class,
    root path, lease, server id) of each BOOTP datagram in the capture."""
    fields = ["udp.length", "ip.src", "dhcp.option.dhcp", "dhcp.option.request_list_item",
              "dhcp.option.vendor_class_id", "dhcp.option.root_path", "dhcp.option.ip_address_lease_time",
              "dhcp.option.dhcp_server_id"]
    argv = [netns_peer.tool("tshark"), "-n", "-r", pcap, "-Y", "dhcp", "-T", "fields", "-E", "occurrence=a",
            "-E", "aggregator=,"]
    for f in fields:
        argv += ["-e", f]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=netns_peer.DECODER_TIMEOUT)
    if r.returncode != 0:
        raise PeerError("tshark: %s" % r.stderr.strip())
    return [dict(zip(fields, line.split("\t"))) for line in r.stdout.splitlines() if line.strip()]


def board_datagram_problems(rows, want_types):
    """The board's datagrams as tshark decodes them: 556 bytes (548 and
    the UDP header), the kernel's list and class, a request carrying the
    requested lease of 300 s and the server it answers."""
    p = []
    mine = [r for r in rows if r["ip.src"] == "0.0.0.0"]
    types = [r["dhcp.option.dhcp"] for r in mine]
    if types != want_types:
        p.append("the board's datagrams have message types %s, want %s" % (types, want_types))
    for r in mine:
        if r["udp.length"] != "556" or r["dhcp.option.request_list_item"] != "1,3,12,15,17,16,26" or \
                r["dhcp.option.vendor_class_id"] != VENDOR_CLASS.decode():
            p.append("a board datagram as tshark reads it: %s" % r)
        if r["dhcp.option.dhcp"] == "3" and (r["dhcp.option.ip_address_lease_time"] != "300" or
                                            r["dhcp.option.dhcp_server_id"] != SERVER):
            p.append("the request's lease and server identifier: %s" % r)
    return p


def dhcp_self_check(peer, out):
    problems, sizes = [], {}
    # The servers one after another on the tap, each exchange in a capture
    # of its own.
    for kind in KINDS:
        pcap = os.path.join(out, kind + ".pcap")
        peer.pcap_path = pcap
        peer.tcpdump = netns_peer.tool("tcpdump")
        peer.start_capture()
        far = FarEnd(peer.tap)
        server = start_dhcp(peer, kind, os.path.join(out, kind))
        try:
            problems += dhcp_problems(kind, far, sizes)
            peer.stop_capture()
            log = server.log()
        finally:
            server.close()
            far.close()
        want = ["1", "3", ""] if SERVES[kind]["dhcp"] else ["1"]
        problems += ["%s: %s" % (kind, x) for x in board_datagram_problems(tshark_dhcp(pcap), want)]
        if kind.startswith("dnsmasq") and VENDOR_CLASS.decode() not in log:
            problems.append("%s did not log the vendor class" % kind)
    for kind, s in sorted(sizes.items()):
        print("%s: DHCP replies of %d bytes to %s%s" % (kind, s["dhcp"][0], s["dhcp"][1], "; BOOTP %d bytes to %s" % (
            s["bootp"][0], s["bootp"][1]) if "bootp" in s else ""))
    return problems


ROOT_MANIFEST = r"""dir /sbin mode=0755
file /sbin/init mode=0755 src=%s
dir /dev mode=0755
cdev /dev/console driver=cons minor=0 mode=0600
"""


def boot_calls_problems(peer, out):
    """The boot's calls against Ganesha exporting a root: from port 1023,
    the port mapper's GETPORTs of MOUNT and NFS version 3 over UDP, MNT of
    the root path, LOOKUPs and a READ of /sbin/init, whose bytes and the
    console node's numbers are the tree's."""
    init = os.path.join(out, "init.bin")
    with open(init, "wb") as f:
        f.write(os.urandom(20000))
    manifest = os.path.join(out, "root.manifest")
    with open(manifest, "w") as f:
        f.write(ROOT_MANIFEST % init)
    p = []
    with nfs_peer.NfsPeer(peer, os.path.join(out, "ganesha"), export=ROOT_PATH) as nfs:
        lay_root(nfs, manifest)
        ports = {}
        with rpc_wire.Client(SERVER, 111, PMAP_PROG, 2) as c:
            if c.local_port != 1023:
                p.append("the port mapper's client is on port %d, not 1023" % c.local_port)
            for prog in (MOUNT_PROG, NFS_PROG):
                ports[prog] = c.call(3, Packer().uint(prog).uint(3).uint(17).uint(0).get()).uint()
        if ports != {MOUNT_PROG: nfs_peer.MOUNT_PORT, NFS_PROG: nfs_peer.NFS_PORT}:
            return p + ["GETPORT of MOUNT and NFS version 3 over UDP: %s" % ports]
        with rpc_wire.Client(SERVER, ports[MOUNT_PROG], MOUNT_PROG, 3) as c:
            u = c.call(1, Packer().string(ROOT_PATH).get())
            status = u.uint()
            if status != 0:
                return p + ["MNT %s: status %d" % (ROOT_PATH, status)]
            fh = u.opaque(64)
        n = nfs_peer.Nfs3(SERVER, "udp")
        try:
            if n.c.local_port != 1023:
                p.append("the NFS client is on port %d, not 1023" % n.c.local_port)
            sbin, _ = n.lookup(fh, "sbin")
            ifh, attr = n.lookup(sbin, "init")
            data, eof = n.read(ifh, 0, 32768)
            with open(init, "rb") as f:
                if data != f.read() or not eof:
                    p.append("READ of /sbin/init: %d bytes, eof %s; want the tree's 20000" % (len(data), eof))
            dev, _ = n.lookup(fh, "dev")
            _, cons = n.lookup(dev, "console")
            want = (4, devsw_major("cons"), 0)
            got = (cons["type"], cons["rdev"] >> 32, cons["rdev"] & 0xFFFFFFFF) if cons else None
            if got != want:
                p.append("/dev/console's type, major, minor over NFS: %s, want %s" % (got, want))
        finally:
            n.close()
        p += libnfs_problems(init)
    return p


def libnfs_problems(init):
    """libnfs's clients, which the board's own server meets, work in the
    namespace: nfs-ls lists the root, nfs-cat reads /sbin/init."""
    url = "nfs://%s%s" % (SERVER, ROOT_PATH)
    r = subprocess.run([netns_peer.tool("nfs-ls"), url], capture_output=True, text=True, timeout=60)
    names = {line.split()[-1] for line in r.stdout.splitlines() if line.split()}
    p = [] if r.returncode == 0 and {"sbin", "dev"} <= names else [
        "nfs-ls %s: status %d, %r %r" % (url, r.returncode, r.stdout[-300:], r.stderr[-300:])]
    r = subprocess.run([netns_peer.tool("nfs-cat"), url + "/sbin/init"], capture_output=True, timeout=60)
    with open(init, "rb") as f:
        if r.returncode != 0 or r.stdout != f.read():
            p.append("nfs-cat of /sbin/init: status %d, %d bytes" % (r.returncode, len(r.stdout)))
    return p


def main():
    out, _ = nfs_peer.self_check_dir(__doc__, "boot_peers.")
    try:
        with netns_peer.Peer(tap="bps%d" % (os.getpid() % 10000), addr=SERVER + "/24") as peer:
            problems = dhcp_self_check(peer, out)
            problems += boot_calls_problems(peer, out)
            print("the boot's calls to Ganesha from port 1023: GETPORT, MNT, LOOKUP, READ; nfs-ls and nfs-cat")
    except (PeerError, netns_peer.PeerError, nfs_peer.PeerError, nfs_peer.NfsStatus, rpc_wire.RpcError,
            rpc_wire.XdrError, OSError, subprocess.SubprocessError) as e:
        problems = ["%s: %s" % (type(e).__name__, e)]
    nfs_peer.print_failures(problems)
    print("%d passed, %d failed" % (0 if problems else 1, len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
