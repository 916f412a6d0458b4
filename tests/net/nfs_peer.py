#!/usr/bin/env python3
"""The NFS server on Linux's side of the board's wire: nfs-ganesha with its
VFS back end, exporting a tmpfs of its own mount namespace, and the
project's port mapper (tests/net/pmap_responder.py) it registers with, both
in a network namespace of tests/net/netns_peer.py.

    with netns_peer.Peer(tap=..., addr="192.0.2.1/24") as peer, \\
            nfs_peer.NfsPeer(peer, workdir) as nfs:
        nfs.export_path("f")       # the exported file, read from this side
        ...

Ganesha serves NFS version 3 and MOUNT version 3 over UDP and TCP, on fixed
ports, to clients on reserved ports only, without root squashing, NLM,
RQUOTA or a grace period.  It runs in a mount namespace with an empty /run
(no system bus, no other port mapper's socket), so it registers over TCP
with the responder; the export is a tmpfs mounted there alone, which this
side reads through /proc/PID/root.  Both programs end with the NfsPeer.

Run directly it is its own check (--self-check): a small client written
from RFC 1831 and RFC 1813 mounts the export by MOUNT version 3 over UDP
and over TCP from a reserved port, calls NFS NULL, reads the root's
attributes, creates, writes, reads back and looks up a file, and finds
what it wrote in the export from this side.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import netns_peer  # noqa: E402
import rpc_wire  # noqa: E402
from rpc_wire import Packer  # noqa: E402

NFS_PROG, NFS_PORT = 100003, 2049
MOUNT_PROG, MOUNT_PORT = 100005, 20048
PMAP_PROG, PMAP_PORT = 100000, 111
EXPORT = "/export"
# NFS version 3 procedures (RFC 1813).
NFS3 = dict(NULL=0, GETATTR=1, SETATTR=2, LOOKUP=3, ACCESS=4, READLINK=5, READ=6, WRITE=7, CREATE=8, MKDIR=9,
            SYMLINK=10, MKNOD=11, REMOVE=12, RMDIR=13, RENAME=14, LINK=15, READDIR=16, READDIRPLUS=17, FSSTAT=18,
            FSINFO=19, PATHCONF=20, COMMIT=21)
UNSTABLE, DATA_SYNC, FILE_SYNC = 0, 1, 2

GANESHA_CONF = """\
NFS_CORE_PARAM {
    Protocols = 3;
    NFS_Port = %(nfs)d;
    MNT_Port = %(mnt)d;
    Enable_NLM = false;
    Enable_RQUOTA = false;
    Enable_UDP = true;
    Bind_addr = 0.0.0.0;
}
NFSv4 {
    Graceless = true;
    RecoveryRoot = /run/ganesha-recovery;
}
EXPORT_DEFAULTS {
    Access_Type = RW;
    Squash = No_Root_Squash;
}
EXPORT {
    Export_Id = 1;
    Path = %(export)s;
    Pseudo = %(export)s;
    Protocols = 3;
    Transports = UDP, TCP;
    Access_Type = RW;
    Squash = No_Root_Squash;
    SecType = sys;
    PrivilegedPort = true;
%(attr)s    FSAL {
        Name = VFS;
    }
}
NFS_KRB5 {
    Active_krb5 = false;
}
LOG {
    Default_Log_Level = EVENT;
}
"""


class PeerError(Exception):
    pass


def _sysctl(path, value):
    with open("/proc/sys/" + path, "w") as f:
        f.write(value + "\n")


def _wait_for(what, test, seconds):
    deadline = time.monotonic() + seconds
    last = None
    while time.monotonic() < deadline:
        try:
            if test():
                return
        except (OSError, rpc_wire.RpcError, rpc_wire.XdrError, EOFError) as e:
            last = e
        time.sleep(0.2)
    raise PeerError("%s within %d s%s" % (what, seconds, ": %s" % last if last else ""))


def pmap_getport(host, prog, vers, prot):
    with rpc_wire.Client(host, PMAP_PORT, PMAP_PROG, 2, reserved=False, timeout=1, tries=2) as c:
        return c.call(3, Packer().uint(prog).uint(vers).uint(prot).uint(0).get()).uint()


class NfsPeer:
    """The responder and Ganesha in the current network namespace (that of
    a netns_peer.Peer, entered by its creation)."""

    def __init__(self, peer, workdir, export=EXPORT, attr_expiration=None):
        self.peer, self.workdir = peer, workdir
        self.export = export
        # Seconds Ganesha answers GETATTR from its own cache (None: its
        # default); a client that polls for changes needs 0.
        self.attr_expiration = attr_expiration
        os.makedirs(workdir, exist_ok=True)
        self.conf = os.path.join(workdir, "ganesha.conf")
        self.log = os.path.join(workdir, "ganesha.log")
        self.pmap_log = os.path.join(workdir, "pmap.log")
        self.ganesha = self.pmap = None
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def _start(self):
        ganesha = netns_peer.tool("ganesha.nfsd")
        unshare = netns_peer.tool("unshare")
        # Ganesha registers over [::1]: the loopback keeps IPv6, the tap
        # does not.
        _sysctl("net/ipv6/conf/lo/disable_ipv6", "0")
        self.pmap = self.peer.spawn([sys.executable, os.path.join(HERE, "pmap_responder.py"), "--log",
                                     self.pmap_log])
        _wait_for("the port mapper answering", lambda: pmap_getport("127.0.0.1", PMAP_PROG, 2, 17) == PMAP_PORT, 20)
        os.makedirs(self.export, exist_ok=True)
        with open(self.conf, "w") as f:
            attr = "" if self.attr_expiration is None else "    Attr_Expiration_Time = %d;\n" % self.attr_expiration
            f.write(GANESHA_CONF % {"nfs": NFS_PORT, "mnt": MOUNT_PORT, "export": self.export, "attr": attr})
        # The mounts are the new namespace's alone; unshare execs the
        # shell, which execs Ganesha: one process id throughout.
        script = ("mount -t tmpfs -o mode=0755 sorvik-run /run && mkdir -p /run/ganesha && "
                  "mount -t tmpfs -o mode=0777,size=64m sorvik-export %s && "
                  "exec %s -F -f %s -L %s -p /run/ganesha/ganesha.pid -N NIV_EVENT" %
                  (self.export, ganesha, self.conf, self.log))
        self.ganesha = self.peer.spawn([unshare, "--mount", "--propagation", "private", "sh", "-c", script],
                                       stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.workdir,
                                                                                           "ganesha.stderr"), "w"))

        def ready():
            if self.ganesha.poll() is not None:
                raise PeerError("ganesha.nfsd ended with status %s: %s" % (self.ganesha.returncode, self.log_tail()))
            return all(pmap_getport("127.0.0.1", p, 3, prot) == port
                       for p, port in ((NFS_PROG, NFS_PORT), (MOUNT_PROG, MOUNT_PORT)) for prot in (6, 17))
        _wait_for("Ganesha registered NFS and MOUNT version 3 on UDP and TCP", ready, 60)

    def log_tail(self, n=15):
        try:
            with open(self.log, errors="replace") as f:
                return "".join(f.readlines()[-n:])
        except OSError:
            return "(no log)"

    def export_root(self):
        """The export's tmpfs as this side sees it."""
        if self.ganesha is None or self.ganesha.poll() is not None:
            raise PeerError("Ganesha is not running")
        return "/proc/%d/root%s" % (self.ganesha.pid, self.export)

    def export_path(self, name=""):
        return os.path.join(self.export_root(), name)

    def close(self):
        for p in (self.ganesha, self.pmap):
            if p is not None and p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.ganesha = self.pmap = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


# --- a small client of MOUNT version 3 and NFS version 3 ---

class NfsStatus(Exception):
    def __init__(self, proc, status):
        super().__init__("%s: NFS status %d" % (proc, status))
        self.status = status


def fattr3(u):
    names = ("type", "mode", "nlink", "uid", "gid")
    a = {n: u.uint() for n in names}
    for n in ("size", "used", "rdev", "fsid", "fileid"):
        a[n] = u.uhyper()
    for n in ("atime", "mtime", "ctime"):
        a[n] = (u.uint(), u.uint())
    return a


def post_op_attr(u):
    return fattr3(u) if u.bool() else None


def wcc_data(u):
    if u.bool():
        u.fopaque(24)
    return post_op_attr(u)


def sattr3(mode=None, uid=None, gid=None, size=None):
    p = Packer()
    for v in (mode, uid, gid):
        p.bool(v is not None)
        if v is not None:
            p.uint(v)
    p.bool(size is not None)
    if size is not None:
        p.uhyper(size)
    return p.uint(0).uint(0).get()


def mount3(host, path, proto, reserved=True):
    """The root handle of an export, by MOUNT version 3 MNT."""
    with rpc_wire.Client(host, MOUNT_PORT, MOUNT_PROG, 3, proto, reserved=reserved) as c:
        u = c.call(1, Packer().string(path).get())
        status = u.uint()
        if status != 0:
            raise NfsStatus("MNT", status)
        fh = u.opaque(64)
        flavors = [u.uint() for _ in range(u.uint())]
        return fh, flavors


class Nfs3:
    def __init__(self, host, proto="udp", reserved=True, uid=0, gid=0):
        self.c = rpc_wire.Client(host, NFS_PORT, NFS_PROG, 3, proto, reserved=reserved, uid=uid, gid=gid)

    def close(self):
        self.c.close()

    def _call(self, name, args):
        u = self.c.call(NFS3[name], args)
        status = u.uint()
        if status != 0:
            raise NfsStatus(name, status)
        return u

    def null(self):
        self.c.call(0).done()

    def getattr(self, fh):
        return fattr3(self._call("GETATTR", Packer().opaque(fh).get()))

    def lookup(self, dfh, name):
        u = self._call("LOOKUP", Packer().opaque(dfh).string(name).get())
        fh = u.opaque(64)
        return fh, post_op_attr(u)

    def create(self, dfh, name, mode=0o644):
        u = self._call("CREATE", Packer().opaque(dfh).string(name).uint(0).raw(sattr3(mode=mode)).get())
        fh = u.opaque(64) if u.bool() else None
        return fh, post_op_attr(u)

    def write(self, fh, offset, data, stable=FILE_SYNC):
        u = self._call("WRITE", Packer().opaque(fh).uhyper(offset).uint(len(data)).uint(stable).opaque(data).get())
        wcc_data(u)
        return u.uint(), u.uint(), u.fopaque(8)

    def read(self, fh, offset, count):
        u = self._call("READ", Packer().opaque(fh).uhyper(offset).uint(count).get())
        post_op_attr(u)
        n, eof = u.uint(), u.bool()
        data = u.opaque()
        if n != len(data):
            raise PeerError("READ count %d with %d bytes" % (n, len(data)))
        return data, eof


def capture_loopback(peer, pcap):
    """tcpdump on the namespace's loopback, where a client of this side
    reaches the server; returns once it listens."""
    p = peer.spawn([netns_peer.tool("tcpdump"), "--immediate-mode", "-U", "-n", "-s", "0", "-i", "lo", "-w", pcap],
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    line = p.stderr.readline()
    if b"listening on" not in line:
        raise PeerError("tcpdump on lo: %s" % line.decode(errors="replace").strip())
    return p


def stop_loopback(p):
    time.sleep(1)
    p.send_signal(2)
    p.wait(20)


def self_check(out):
    pcap = os.path.join(out, "nfs_peer.pcap")
    host = "192.0.2.1"
    problems = []
    with netns_peer.Peer(tap="nfsself0", addr=host + "/24") as peer:
        dump = capture_loopback(peer, pcap)
        with NfsPeer(peer, os.path.join(out, "peer")) as nfs:
            for proto in ("udp", "tcp"):
                fh, flavors = mount3(host, EXPORT, proto)
                if not 0 < len(fh) <= 64 or 1 not in flavors:
                    problems.append("MNT over %s: handle of %d bytes, flavors %s" % (proto, len(fh), flavors))
                n = Nfs3(host, proto)
                try:
                    n.null()
                    root = n.getattr(fh)
                    if root["type"] != 2:
                        problems.append("%s: the root's type is %d, not a directory" % (proto, root["type"]))
                    name = "self-%s" % proto
                    data = os.urandom(5000)
                    cfh, cattr = n.create(fh, name, 0o640)
                    if cfh is None or cattr is None or cattr["uid"] != 0 or cattr["mode"] & 0o777 != 0o640:
                        problems.append("%s CREATE: handle %s, attributes %s (root not squashed, mode 0640)" %
                                        (proto, cfh, cattr))
                        continue
                    count, committed, _ = n.write(cfh, 0, data)
                    if count != len(data) or committed != FILE_SYNC:
                        problems.append("%s WRITE: count %d, committed %d" % (proto, count, committed))
                    back, eof = n.read(cfh, 0, 8192)
                    if back != data or not eof:
                        problems.append("%s READ: %d bytes back, eof %s" % (proto, len(back), eof))
                    lfh, lattr = n.lookup(fh, name)
                    if lfh != cfh or lattr is None or lattr["size"] != len(data):
                        problems.append("%s LOOKUP: handle %s, attributes %s" % (proto, lfh == cfh, lattr))
                    try:
                        n.lookup(fh, "no-such-" + proto)
                        problems.append("%s LOOKUP of a missing name succeeded" % proto)
                    except NfsStatus as e:
                        if e.status != 2:
                            problems.append("%s LOOKUP of a missing name: status %d, not 2" % (proto, e.status))
                    with open(nfs.export_path(name), "rb") as f:
                        if f.read() != data:
                            problems.append("%s: the export's file on this side differs" % proto)
                finally:
                    n.close()
            # Only reserved ports are trusted.
            try:
                fh, _ = mount3(host, EXPORT, "udp")
                n = Nfs3(host, "udp", reserved=False)
                try:
                    n.getattr(fh)
                    problems.append("GETATTR from an unreserved port succeeded")
                except (rpc_wire.RpcError, NfsStatus):
                    pass
                finally:
                    n.close()
            except (rpc_wire.RpcError, NfsStatus) as e:
                problems.append("MNT for the unreserved check: %s" % e)
            problems += pmap_problems()
            registered = open(nfs.pmap_log).read()
            if "v4 proc 1 from" not in registered and "v3 proc 1 from" not in registered:
                problems.append("Ganesha did not register with the responder by rpcbind SET")
        stop_loopback(dump)
    problems += tshark_problems(pcap)
    return problems


def pmap_problems():
    """The responder's other answers: rpcbind GETADDR of what Ganesha
    registered, the version 2 DUMP listing it, a SET from the loopback
    and its UNSET, and an unknown procedure refused."""
    problems = []
    with rpc_wire.Client("127.0.0.1", PMAP_PORT, PMAP_PROG, 3, "tcp", reserved=False) as c:
        rpcb = Packer().uint(NFS_PROG).uint(3).string("tcp").string("").string("").get()
        uaddr = c.call(3, rpcb).string()
        if not uaddr.endswith(".%d.%d" % (NFS_PORT >> 8, NFS_PORT & 0xFF)):
            problems.append("rpcbind GETADDR of NFS 3 over TCP: %r" % uaddr)
    with rpc_wire.Client("127.0.0.1", PMAP_PORT, PMAP_PROG, 2, "udp", reserved=False) as c:
        u = c.call(4)
        maps = []
        while u.bool():
            maps.append(tuple(u.uint() for _ in range(4)))
        for want in ((NFS_PROG, 3, 17, NFS_PORT), (MOUNT_PROG, 3, 6, MOUNT_PORT)):
            if want not in maps:
                problems.append("port mapper DUMP lacks %s: %s" % (want, maps))
        m = Packer().uint(300001).uint(1).uint(17).uint(4242).get()
        steps = [(1, m, True), (3, m, 4242), (1, m, False), (2, m, True), (3, m, 0)]
        for proc, args, want in steps:
            u = c.call(proc, args)
            got = u.bool() if isinstance(want, bool) else u.uint()
            if got != want:
                problems.append("port mapper procedure %d of program 300001: %r, want %r" % (proc, got, want))
        try:
            c.call(9)
            problems.append("port mapper procedure 9 answered")
        except rpc_wire.RpcError as e:
            if "status 3" not in str(e):
                problems.append("port mapper procedure 9: %s, want PROC_UNAVAIL" % e)
    return problems


def tshark_problems(pcap):
    """Malformed frames, and the calls the check made seen as RPC."""
    # The client's reserved port is whichever is free below 1024, and some
    # of those belong to other dissectors (1001, 853, 623...), which tshark
    # tries before the server's port: all of them carry RPC here.
    ports = "%d-%d" % (rpc_wire.RESERVED_LOW, rpc_wire.RESERVED_HIGH)
    tshark = [netns_peer.tool("tshark"), "-d", "udp.port==%s,rpc" % ports, "-d", "tcp.port==%s,rpc" % ports]
    r = subprocess.run(tshark + ["-r", pcap, "-Y", "_ws.malformed || _ws.expert.severity >= error", "-T", "fields",
                        "-e", "frame.number"], capture_output=True, text=True, timeout=netns_peer.DECODER_TIMEOUT)
    problems = []
    if r.returncode != 0:
        return ["tshark failed: %s" % r.stderr.strip()]
    if r.stdout.split():
        # The frames' one-line summaries and expert notes, so a rare failure
        # says which conversation tshark took for another protocol.
        frames = r.stdout.split()
        d = subprocess.run(tshark + ["-r", pcap, "-Y", "frame.number in {%s}" % ",".join(frames), "-T", "fields",
                            "-e", "frame.number", "-e", "frame.protocols", "-e", "ip.src", "-e", "ipv6.src",
                            "-e", "udp.srcport", "-e", "udp.dstport", "-e", "tcp.srcport", "-e", "tcp.dstport",
                            "-e", "_ws.expert.message"],
                           capture_output=True, text=True, timeout=netns_peer.DECODER_TIMEOUT)
        problems.append("tshark finds malformed frames %s:\n%s" % (frames, d.stdout.strip()))
    r = subprocess.run(tshark + ["-r", pcap, "-Y", "nfs", "-T", "fields", "-e", "nfs.procedure_v3"],
                       capture_output=True, text=True, timeout=netns_peer.DECODER_TIMEOUT)
    seen = set(r.stdout.split())
    for proc in ("0", "1", "3", "6", "7", "8"):
        if proc not in seen:
            problems.append("tshark saw no NFS version 3 procedure %s" % proc)
    return problems


def self_check_dir(doc, prefix):
    """The command line of a peer's self-check (doc the module's): the
    directory it writes to, --dir or a new temporary one, and whether
    --dir named it.  Exits unless --self-check is given."""
    import argparse
    ap = argparse.ArgumentParser(description=doc.split("\n")[0])
    ap.add_argument("--self-check", action="store_true")
    ap.add_argument("--dir")
    args = ap.parse_args()
    if not args.self_check:
        sys.exit("nothing to do: --self-check")
    out = args.dir or tempfile.mkdtemp(prefix=prefix)
    os.makedirs(out, exist_ok=True)
    return out, bool(args.dir)


def print_failures(problems):
    for p in problems:
        print("FAIL: " + p)


def main():
    out, named = self_check_dir(__doc__, "nfs_peer.")
    try:
        problems = self_check(out)
    except (PeerError, netns_peer.PeerError, rpc_wire.RpcError, rpc_wire.XdrError, NfsStatus, OSError,
            subprocess.CalledProcessError) as e:
        problems = ["%s: %s" % (type(e).__name__, e)]
    print_failures(problems)
    if problems:
        sys.exit(1)
    if not named:
        shutil.rmtree(out)
    print("PASS: Ganesha's export mounted, written and read over UDP and TCP")


if __name__ == "__main__":
    main()
