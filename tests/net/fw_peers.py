"""The application servers and clients the filtering router's proxy cases
run in its namespaces: vsftpd with lftp (FTP), atftpd with atftp (TFTP),
ngircd with tests/net/irc_dcc_peer.py (IRC DCC), dnsmasq with dig (DNS) and
the project's port mapper tests/net/pmap_responder.py with a GETPORT client
(RPC binder).

Each server is started by `spawn(argv)` (a process in the server's
namespace, killed by the caller's clean-up) from files under WORK, and
listens on one address; each client is run by `run(argv, timeout)` in the
client's namespace and returns (status, output).  Nothing here knows the
board.
"""
import os
import struct
import tempfile
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import rpc_wire  # noqa: E402
from link_check import CheckError  # noqa: E402


def wait_port(run, addr, port, proto="tcp", seconds=20):
    """Waits until ADDR:PORT listens in the namespace `run` works in."""
    flag = "-t" if proto == "tcp" else "-u"
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        rc, out = run(["ss", "-H", "-n", "-l", flag, "src", "%s:%d" % (addr, port)], 10)
        if rc == 0 and out.strip():
            return
        time.sleep(0.3)
    raise CheckError("nothing listens on %s %s:%d" % (proto, addr, port))


# ---- FTP


def ftp_server(spawn, run, work, addr, files):
    """vsftpd serving FILES (name -> bytes) to anonymous clients on ADDR:21,
    passive ports 30000-30010.  Its own address checks stay on: a data
    connection must come from (passive) or go to (active) the control
    connection's peer, which a proxy that rewrote the wrong address fails."""
    root = os.path.join(work, "ftproot")
    empty = os.path.join(work, "ftpempty")
    os.makedirs(root, exist_ok=True)
    os.makedirs(empty, exist_ok=True)
    os.chmod(root, 0o755)
    for name, data in files.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
        os.chmod(os.path.join(root, name), 0o644)
    conf = os.path.join(work, "vsftpd.conf")
    with open(conf, "w") as f:
        f.write("\n".join([
            "listen=YES", "listen_address=%s" % addr, "background=NO", "anonymous_enable=YES",
            "no_anon_password=YES", "anon_root=%s" % root, "local_enable=NO", "write_enable=NO",
            "ftp_username=ftp", "secure_chroot_dir=%s" % empty, "seccomp_sandbox=NO", "connect_from_port_20=NO",
            "pasv_min_port=30000", "pasv_max_port=30010", "xferlog_enable=NO", "syslog_enable=NO",
            "vsftpd_log_file=%s" % os.path.join(work, "vsftpd.log"), ""]))
    proc = spawn(["vsftpd", conf])
    wait_port(run, addr, 21)
    return proc


LFTP_MODES = {
    "active": "set ftp:passive-mode off; set ftp:prefer-epsv no",
    "passive": "set ftp:passive-mode on; set ftp:prefer-epsv no",
    "epsv": "set ftp:passive-mode on; set ftp:prefer-epsv yes",
}


def ftp_get(run, server, name, dest, mode):
    """lftp fetches NAME from SERVER into DEST in MODE (active: PORT,
    passive: PASV and its 227, epsv: EPSV and its 229)."""
    script = ("set net:max-retries 1; set net:timeout 20; set cmd:fail-exit yes; %s; get %s -o %s; bye" %
              (LFTP_MODES[mode], name, dest))
    return run(["lftp", "-u", "anonymous,", "-e", script, server], 120)


# ---- TFTP


def tftp_server(spawn, run, work, addr, files, port=69):
    # atftpd serves as nobody, who may not pass through the build tree's
    # parents (under /root, say): its root lives where anyone may enter.
    root = tempfile.mkdtemp(prefix="fw-tftp-")
    os.chmod(root, 0o777)
    for name, data in files.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
        os.chmod(os.path.join(root, name), 0o644)
    proc = spawn(["atftpd", "--daemon", "--no-fork", "--bind-address", addr, "--port", str(port), "--user", "nobody",
                  "--group", "nogroup", "--logfile", os.path.join(work, "atftpd.log"), root])
    wait_port(run, addr, port, "udp")
    return proc, root


def tftp_get(run, server, name, dest, port=69):
    return run(["atftp", "--option", "timeout 2", "--get", "-r", name, "-l", dest, server, str(port)], 60)


def tftp_put(run, server, src, name):
    return run(["atftp", "--option", "timeout 2", "--put", "-l", src, "-r", name, server], 60)


# ---- IRC


def irc_server(spawn, run, work, addr):
    conf = os.path.join(work, "ngircd.conf")
    with open(conf, "w") as f:
        f.write("\n".join([
            "[Global]", "Name = irc.example.net", "Info = relay", "Listen = %s" % addr, "Ports = 6667",
            "MotdPhrase = hello", "ServerUID = nobody", "ServerGID = nogroup",
            "PidFile = %s" % os.path.join(work, "ngircd.pid"),
            "[Limits]", "MaxConnectionsIP = 10", "[Options]", "DNS = no", "Ident = no", "PAM = no", ""]))
    proc = spawn(["ngircd", "-n", "-f", conf])
    wait_port(run, addr, 6667)
    return proc


def irc_dcc_argv(mode, server, nick, **kw):
    argv = [sys.executable, os.path.join(HERE, "irc_dcc_peer.py"), mode, "--server", "%s:6667" % server,
            "--nick", nick]
    for k, v in kw.items():
        argv += ["--" + k, v]
    return argv


# ---- DNS


def dns_server(spawn, run, work, addr, names):
    """dnsmasq answering A queries for NAMES (name -> address) and nothing
    else (no upstream, no hosts file)."""
    argv = ["dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces", "--listen-address=" + addr,
            "--port=53", "--user=nobody", "--pid-file=" + os.path.join(work, "dnsmasq.pid"), "--log-queries",
            "--log-facility=" + os.path.join(work, "dnsmasq.log")]
    for name, a in names.items():
        argv.append("--address=/%s/%s" % (name, a))
    proc = spawn(argv)
    wait_port(run, addr, 53, "udp")
    return proc


def dig(run, server, name):
    """(status, answers): dig's short answer lines for NAME's A record."""
    rc, out = run(["dig", "+short", "+time=3", "+tries=1", "@" + server, name, "A"], 30)
    return rc, [l for l in out.splitlines() if l and not l.startswith(";")]


# ---- RPC binder


PMAP_PROG = 100000


def pmap_server(spawn, run, work, addr, regs):
    """The project's port mapper on ADDR, then REGS ((prog, vers, proto,
    port)) registered with it by version 2 SET calls from the loopback, the
    way a host's own servers do."""
    proc = spawn([sys.executable, os.path.join(HERE, "pmap_responder.py"), "--host", "0.0.0.0", "--log",
                  os.path.join(work, "pmap.log")])
    wait_port(run, "0.0.0.0", 111, "udp")
    for prog, vers, proto, port in regs:
        code = ("import sys; sys.path.insert(0, %r); import fw_peers; "
                "print(fw_peers.pmap_call('127.0.0.1', 111, 1, (%d, %d, %d, %d)))" %
                (HERE, prog, vers, {"tcp": 6, "udp": 17}[proto], port))
        rc, out = run([sys.executable, "-c", code], 30)
        if rc != 0 or out.strip() != "1":
            raise CheckError("port mapper SET %s: %s" % ((prog, vers, proto, port), out.strip()))
    return proc


def pmap_call(host, port, proc, args, timeout=2, tries=2):
    """One version 2 call over UDP: the reply's first result word."""
    body = b"".join(struct.pack(">I", a) for a in args)
    with rpc_wire.Client(host, port, PMAP_PROG, 2, reserved=False, timeout=timeout, tries=tries) as c:
        return c.call(proc, body).uint()
