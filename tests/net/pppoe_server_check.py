#!/usr/bin/env python3
"""Debian's pppoe-server, in a network namespace on a tap, as the access
concentrator of the kernel's PPPoE client (net/tests/pppoe_peer_tool.cpp
on the tap's far end).  Discovery must come through: the board's PADI,
pppoe-server's PADO with an AC-Cookie, the board's PADR echoing it, the
PADS, and -- when pppoe-server's session daemon exits after a few seconds
-- pppoe-server's own PADT, which must end the session.  While the session
runs, a PADT and a session frame from another station with the session's
identifier are put on the wire; the session must survive them.  tshark
decodes the capture independently: the cookie echo and the session are
read from its fields.

    pppoe_server_check.py --tool build/tests/pppoe_peer_tool --dir DIR

With --board the client is the test image on the emulator's Tulip
(net/tests/pppoe_board_test.cpp) instead, and the same discovery is
judged from the capture and the board's console.

With --session the tool is build/tests/pppoe_session_tool (the real engine
core and LCP) and pppoe-server's daemon is tests/net/serial_peer.py,
which runs pppoe-server's `pty "pppoe ..."` relay: LCP must open over the
session; then the tool takes pppoe0 down, and the wire must carry its
LCP Terminate-Request, the peer's Terminate-Ack, and only then its PADT.
With --board as well, IPCP must open too (pppoe0 learns 198.51.100.2)
and Linux's ping of 198.51.100.2 across serial_peer.py's tun must be
answered before pppoe0 goes down; --auth pap|chap has the daemon
require that authentication of the board first.

Needs root (a network namespace), pppoe-server, tcpdump and tshark; fails
when any is missing.
"""
import argparse
import os
import shutil
import signal
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ktest"))
import netns_peer  # noqa: E402

BOARD = "00:00:5e:00:53:01"
SERVER = "00:00:5e:00:53:fe"
STRANGER = bytes.fromhex("00005e0053aa")
HOLD = 4  # seconds the session daemon lives


def fail(msg):
    print("pppoe_server_check: FAIL: " + msg)
    sys.exit(1)


def fields(pcap):
    """(eth.src, code, session, host_uniq, ac_cookie, error) per PPPoE
    discovery frame, as tshark reads them."""
    out = subprocess.run(
        ["tshark", "-r", pcap, "-Y", "pppoed", "-T", "fields", "-E", "separator=|",
         "-e", "eth.src", "-e", "pppoe.code", "-e", "pppoe.session_id", "-e", "pppoed.tags.host_uniq",
         "-e", "pppoed.tags.ac_cookie", "-e", "pppoed.tags.generic_error"],
        check=True, capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        src, code, sess, hu, cookie, err = (line.split("|") + [""] * 6)[:6]
        rows.append((src, int(code, 0), int(sess, 0), hu.replace(":", ""), cookie.replace(":", ""), err))
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool")
    ap.add_argument("--dir", required=True)
    ap.add_argument("--session", action="store_true")
    ap.add_argument("--board", action="store_true", help="the client is the test image on the emulator")
    ap.add_argument("--auth", choices=("none", "pap", "chap"), default="none",
                    help="the concentrator's daemon asks the board to authenticate so")
    ap.add_argument("--emu")
    ap.add_argument("--kernel")
    a = ap.parse_args()
    if a.session:
        return run_session(a)
    if a.board:
        return run_board(a)
    for prog in ("pppoe-server", "tcpdump", "tshark"):
        if shutil.which(prog, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin") is None:
            fail("%s is not installed (tools/setup.sh)" % prog)
    if os.geteuid() != 0:
        fail("needs root for a network namespace")
    os.makedirs(a.dir, exist_ok=True)
    pcap = os.path.join(a.dir, "pppoe.pcap")
    daemon = os.path.join(a.dir, "daemon.sh")
    with open(daemon, "w") as f:
        f.write("#!/bin/sh\n# pppoe-server's session daemon: holds the session, then ends it.\n"
                "sleep %d\n" % HOLD)
    os.chmod(daemon, 0o755)
    pidfile = os.path.join(a.dir, "server.pid")
    if os.path.exists(pidfile):
        os.unlink(pidfile)

    server_pid = None
    lines = []
    with netns_peer.Peer(tap="np0", mtu=1500, pcap=pcap) as peer:
        try:
            subprocess.run(["pppoe-server", "-I", "np0", "-C", "sorvik-ac", "-L", "198.51.100.1",
                            "-R", "198.51.100.2", "-q", daemon, "-X", pidfile], check=True)
            for _ in range(50):
                if os.path.exists(pidfile) and open(pidfile).read().strip():
                    break
                time.sleep(0.1)
            else:
                fail("pppoe-server wrote no pid file")
            server_pid = int(open(pidfile).read().split()[0])
            tool = peer.spawn([a.tool, "np0", str(HOLD + 20)], stdout=subprocess.PIPE, text=True)
            session = None
            for line in tool.stdout:
                line = line.rstrip("\n")
                lines.append(line)
                print("tool: " + line)
                if line.startswith("session ") and session is None:
                    session = int(line.split()[1], 16)
                    padt = (bytes.fromhex(BOARD.replace(":", "")) + STRANGER + b"\x88\x63" +
                            struct.pack(">BBHH", 0x11, 0xa7, session, 0))
                    data = (bytes.fromhex(BOARD.replace(":", "")) + STRANGER + b"\x88\x64" +
                            struct.pack(">BBHH", 0x11, 0, session, 10) +
                            b"\xc0\x21\x09\x01\x00\x08\x12\x34\x56\x78")  # an LCP Echo-Request
                    peer.send_raw(padt.ljust(60, b"\0"))
                    peer.send_raw(data.ljust(60, b"\0"))
            rc = tool.wait()
        finally:
            if server_pid is not None:
                try:
                    os.kill(server_pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        peer.stop_capture()
    netns_peer.strip_pcap_marks(pcap)

    if rc != 0:
        fail("the client did not hold and end a session (exit %d)" % rc)
    rows = fields(pcap)
    for r in rows:
        print("wire: src %s code 0x%02x session 0x%04x hu %s cookie %s %s" % r)
    padi = [r for r in rows if r[0] == BOARD and r[1] == 0x09]
    pado = [r for r in rows if r[0] == SERVER and r[1] == 0x07]
    padr = [r for r in rows if r[0] == BOARD and r[1] == 0x19]
    pads = [r for r in rows if r[0] == SERVER and r[1] == 0x65]
    server_padt = [r for r in rows if r[0] == SERVER and r[1] == 0xa7]
    if not padi or len(padi[0][3]) != 8:
        fail("no PADI with a 4-byte Host-Uniq")
    if not pado or not pado[0][4]:
        fail("no PADO with an AC-Cookie")
    if not padr or padr[0][4] != pado[0][4]:
        fail("the PADR does not echo the AC-Cookie")
    if padr[0][3] != padi[0][3]:
        fail("the PADR's Host-Uniq is not the PADI's")
    if len(pads) != 1 or pads[0][2] == 0:
        fail("no PADS with a session")
    if ("session 0x%04x from %s" % (pads[0][2], SERVER)) not in lines:
        fail("the client did not take the PADS's session from the concentrator")
    if len(server_padt) != 1 or server_padt[0][2] != pads[0][2]:
        fail("no PADT of pppoe-server's own for the session")
    # The tool counts the discovery frames it received; the one that ended
    # the session must be pppoe-server's PADT, not the stranger's before it.
    received = [r for r in rows if r[0] != BOARD]
    ended = [l for l in lines if l.startswith("cleared after frame ")]
    if not ended:
        fail("the session was not cleared")
    n = int(ended[0].split()[3].rstrip(","))
    if n < 1 or n > len(received) or received[n - 1] != server_padt[0]:
        fail("the session ended on discovery frame %d, not on pppoe-server's PADT" % n)
    if not any(r[0] != BOARD and r[0] != SERVER and r[1] == 0xa7 for r in rows):
        fail("the stranger's PADT is not on the wire")
    if [r for r in rows if r[0] == BOARD and r[1] == 0xa7]:
        fail("the client answered the concentrator's PADT with one of its own")
    malformed = subprocess.run(["tshark", "-r", pcap, "-Y", "(pppoed || pppoes) && _ws.malformed"],
                               check=True, capture_output=True, text=True).stdout
    if malformed.strip():
        fail("tshark finds malformed frames:\n" + malformed)
    print("pppoe_server_check: ok")


def discovery_problems(rows):
    """What the capture's discovery lacks: the cookie echoed, the PADS, and
    pppoe-server's own PADT left unanswered."""
    padi = [r for r in rows if r[0] == BOARD and r[1] == 0x09]
    pado = [r for r in rows if r[0] == SERVER and r[1] == 0x07]
    padr = [r for r in rows if r[0] == BOARD and r[1] == 0x19]
    pads = [r for r in rows if r[0] == SERVER and r[1] == 0x65]
    server_padt = [r for r in rows if r[0] == SERVER and r[1] == 0xa7]
    if not padi or len(padi[0][3]) != 8:
        return ["no PADI with a 4-byte Host-Uniq"]
    if not pado or not pado[0][4]:
        return ["no PADO with an AC-Cookie"]
    if not padr or padr[0][4] != pado[0][4] or padr[0][3] != padi[0][3]:
        return ["the PADR does not echo the AC-Cookie and the PADI's Host-Uniq"]
    if len(pads) != 1 or pads[0][2] == 0:
        return ["no PADS with a session"]
    if len(server_padt) != 1 or server_padt[0][2] != pads[0][2]:
        return ["no PADT of pppoe-server's own for the session"]
    if [r for r in rows if r[0] == BOARD and r[1] == 0xa7]:
        return ["the client answered the concentrator's PADT with one of its own"]
    return []


def board_argv(a, words):
    """The emulator on the namespace's tap, paced to the host's clock (the
    concentrator keeps real time), running the board test."""
    return [a.emu, "--budget", "40G", "--rtc-time", "1700000000", "--timeout", "100", "--realtime",
            "--cache", "strict", "--stats", "--nic", "tulip,chip=21143,phy=ukphy,net=tap:np0", a.kernel,
            "ktest=pppoe_board.*", "pppoe_board"] + words


def run_board(a):
    """The test image on the emulator's Tulip, on the namespace's tap."""
    import link_check  # noqa: E402  (tests/net, with tests/ktest on the path)
    for prog in ("pppoe-server", "tcpdump", "tshark"):
        if shutil.which(prog, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin") is None:
            fail("%s is not installed (tools/setup.sh)" % prog)
    if not a.emu or not a.kernel:
        fail("--board needs --emu and --kernel")
    if os.geteuid() != 0:
        fail("needs root for a network namespace")
    os.makedirs(a.dir, exist_ok=True)
    pcap = os.path.join(a.dir, "board.pcap")
    daemon = os.path.join(a.dir, "daemon.sh")
    with open(daemon, "w") as f:
        f.write("#!/bin/sh\n# pppoe-server's session daemon: holds the session, then ends it.\n"
                "sleep %d\n" % HOLD)
    os.chmod(daemon, 0o755)
    pidfile = os.path.join(a.dir, "server.pid")
    if os.path.exists(pidfile):
        os.unlink(pidfile)
    argv = board_argv(a, ["ppsecs=%d" % (HOLD + 30)])
    server_pid = None
    with netns_peer.Peer(tap="np0", mtu=1500, pcap=pcap) as peer:
        try:
            subprocess.run(["pppoe-server", "-I", "np0", "-C", "sorvik-ac", "-L", "198.51.100.1",
                            "-R", "198.51.100.2", "-q", daemon, "-X", pidfile], check=True)
            for _ in range(50):
                if os.path.exists(pidfile) and open(pidfile).read().strip():
                    break
                time.sleep(0.1)
            else:
                fail("pppoe-server wrote no pid file")
            server_pid = int(open(pidfile).read().split()[0])
            print("$ " + " ".join(argv))
            board = link_check.Board(peer, argv, os.path.join(a.dir, "board.console"), 160)
            problems = board.pump({})
            peer.stop_capture()
        finally:
            if server_pid is not None:
                try:
                    os.kill(server_pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
    netns_peer.strip_pcap_marks(pcap)
    problems += link_check.judge_boot(board)
    said = [l.split("pppoe_board: ", 1)[1] for l in board.lines if "pppoe_board: " in l]
    for l in said:
        print("board: " + l)
    rows = fields(pcap)
    for r in rows:
        print("wire: src %s code 0x%02x session 0x%04x hu %s cookie %s %s" % r)
    problems += discovery_problems(rows)
    pads = [r for r in rows if r[0] == SERVER and r[1] == 0x65]
    if pads and ("session 0x%04x" % pads[0][2]) not in said:
        problems.append("the board did not take the PADS's session")
    if "cleared" not in said:
        problems.append("the board's session was not cleared by pppoe-server's PADT")
    if problems:
        sys.stdout.write("\n".join(board.lines[-40:]) + "\n" + "".join(board.stderr[-20:]))
        fail("; ".join(problems))
    print("pppoe_server_check: board ok")


def run_session(a):
    """LCP over pppoe-server's session with serial_peer.py, then pppoe0 down;
    the client is the session tool, or with --board the test image."""
    import link_check  # noqa: E402
    peer_py = os.path.join(os.path.dirname(os.path.abspath(__file__)), "serial_peer.py")
    if not os.path.exists(peer_py):
        fail("no %s: the session's daemon" % peer_py)
    for prog in ("pppoe-server", "tcpdump", "tshark"):
        if shutil.which(prog, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin") is None:
            fail("%s is not installed (tools/setup.sh)" % prog)
    if os.geteuid() != 0:
        fail("needs root for a network namespace")
    os.makedirs(a.dir, exist_ok=True)
    pcap = os.path.join(a.dir, "session.pcap")
    log = os.path.join(a.dir, "peer.log")
    daemon = os.path.join(a.dir, "daemon.sh")
    daemon_pid = os.path.join(a.dir, "daemon.pid")
    with open(daemon, "w") as f:
        f.write("#!/bin/sh\necho $$ > %s\nexec /usr/bin/python3 %s \"$@\" 2>>%s\n" % (daemon_pid, peer_py, log))
    os.chmod(daemon, 0o755)
    options = os.path.join(a.dir, "options")
    with open(options, "w") as f:
        if a.board and a.auth != "none":
            f.write("require-%s\nuser board\npassword s3\nnoipv6\nnoccp\n" % a.auth)
        else:
            f.write("noauth\nnoipv6\nnoccp\n")  # the tool's network and authentication protocols are stand-ins
    pidfile = os.path.join(a.dir, "server.pid")
    for p in (pidfile, log, daemon_pid):
        if os.path.exists(p):
            os.unlink(p)
    server_pid, lines, rc = None, [], None
    with netns_peer.Peer(tap="np0", mtu=1500, pcap=pcap) as peer:
        try:
            subprocess.run(["pppoe-server", "-I", "np0", "-C", "sorvik-ac", "-L", "198.51.100.1",
                            "-R", "198.51.100.2", "-q", daemon, "-O", options, "-X", pidfile], check=True)
            for _ in range(50):
                if os.path.exists(pidfile) and open(pidfile).read().strip():
                    break
                time.sleep(0.1)
            else:
                fail("pppoe-server wrote no pid file")
            server_pid = int(open(pidfile).read().split()[0])
            if a.board:
                argv = board_argv(a, ["ppsecs=40", "ppdown=8"] +
                                  (["ppauth=" + a.auth] if a.auth != "none" else []))
                print("$ " + " ".join(argv))
                board = link_check.Board(peer, argv, os.path.join(a.dir, "board.console"), 160)

                def ping(board):
                    # Linux's end of the session is serial_peer.py's tun.
                    r = subprocess.run(["ping", "-c", "3", "-i", "0.5", "-W", "2", "198.51.100.2"],
                                       capture_output=True, text=True)
                    pinged.append(r.returncode == 0 and " 0% packet loss" in r.stdout)
                    print(r.stdout)
                pinged = []
                board_problems = board.pump({"ipcp": ping})
                lines = [l.split("pppoe_board: ", 1)[1] for l in board.lines if "pppoe_board: " in l]
                for l in lines:
                    print("board: " + l)
                board_problems += link_check.judge_boot(board)
                log_text = open(log).read() if os.path.exists(log) else ""
                if a.auth != "none" and ("%s: peer authenticated as 'board'" % a.auth) not in log_text:
                    board_problems.append("the daemon did not authenticate the board by %s" % a.auth)
                if pinged != [True]:
                    board_problems.append("Linux did not ping pppoe0 at 198.51.100.2")
                rc = 0 if not board_problems and "cleared" in lines else 1
                for p in board_problems:
                    print("problem: " + p)
                if rc != 0:
                    sys.stdout.write("\n".join(board.lines[-40:]) + "\n" + "".join(board.stderr[-20:]))
            else:
                tool = peer.spawn([a.tool, "np0", "30", "3"], stdout=subprocess.PIPE, text=True)
                for line in tool.stdout:
                    lines.append(line.rstrip("\n"))
                    print("tool: " + lines[-1])
                rc = tool.wait()
        finally:
            # pppoe-server and the session's daemon (serial_peer.py, whose
            # relay ends with its pty) outlive the namespace unless ended.
            pids = [server_pid]
            if os.path.exists(daemon_pid):
                pids.append(int(open(daemon_pid).read().split()[0]))
            for sig in (signal.SIGTERM, signal.SIGKILL):
                for pid in pids:
                    if pid is not None:
                        try:
                            os.kill(pid, sig)
                        except ProcessLookupError:
                            pass
                time.sleep(1)
        peer.stop_capture()
    netns_peer.strip_pcap_marks(pcap)
    if os.path.exists(log):
        print(open(log).read())
    if rc != 0:
        fail("the client did not hold and end a session (exit %d)" % rc)
    if "lcp 9 phase 4" not in lines and "lcp 9" not in lines:
        fail("LCP did not open over the session")
    out = subprocess.run(
        ["tshark", "-r", pcap, "-Y", "pppoed || pppoes", "-T", "fields", "-E", "separator=|",
         "-e", "eth.src", "-e", "pppoe.code", "-e", "pppoe.session_id", "-e", "ppp.protocol", "-e", "ppp.code"],
        check=True, capture_output=True, text=True).stdout
    rows = [(l.split("|") + [""] * 5)[:5] for l in out.splitlines()]
    events = []
    for src, code, sess, proto, lcode in rows:
        who = "board" if src == BOARD else "server" if src == SERVER else src
        if int(code, 0) == 0xa7:
            events.append((who, "padt", int(sess, 0)))
        elif int(code, 0) == 0 and proto and int(proto, 0) == 0xc021 and lcode:
            events.append((who, "lcp%d" % int(lcode, 0), int(sess, 0)))
    for e in events:
        print("wire: %s %s session 0x%04x" % e)
    try:
        i = events.index(("board", "lcp5", 1))
        j = events.index(("server", "lcp6", 1), i)
        k = events.index(("board", "padt", 1), j)
    except ValueError:
        fail("not Terminate-Request, Terminate-Ack, then the board's PADT")
    if ("board", "padt", 1) in events[:k]:
        fail("a PADT of the board's before its Terminate-Request")
    malformed = subprocess.run(["tshark", "-r", pcap, "-Y", "_ws.malformed"],
                               check=True, capture_output=True, text=True).stdout
    if malformed.strip():
        fail("tshark finds malformed frames:\n" + malformed)
    print("pppoe_server_check: session ok")


if __name__ == "__main__":
    main()
