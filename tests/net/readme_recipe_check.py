#!/usr/bin/env python3
"""The README's network recipe, run as written: its three blocks (marked
"<!-- network recipe: board|linux|cleanup -->") are taken from README.md, so
the two cannot drift apart.

The board block runs on a pseudo-terminal, as a user's shell would, with
`make` standing for one that builds nothing (the build is done) and the
namespace and tap renamed to names of this run.  Bad interface words go in
front of the recipe's boot arguments: init must report each and still
configure the good ones after them.  Once init is up, the Linux block's
pings must be answered and each of its TCP echo lines must bring back a
random payload of some KiB, twice (one client after another); between
them, in the namespace: two clients at once, a client that sends without
ever reading (the service's buffer is bounded and it must go on serving
the others) and a client that resets its connection.  Then a key on the
console must halt the system, a second key end the emulator with status 0,
and the cleanup block remove the namespace.
"""
import argparse
import os
import pty
import re
import select
import signal
import subprocess
import sys
import tempfile
import time

import netns_peer

NAMESPACE, TAP = "sorvik-net", "svtap0"
BAD_WORDS = {
    "inet=tlp9,192.0.2.9/24": "init: inet=tlp9,192.0.2.9/24: no interface tlp9",
    "inet=tlp0,192.0.2.300/24": "init: inet=tlp0,192.0.2.300/24: bad address",
    "inet6=tlp0,2001:db8::9/129": "init: inet6=tlp0,2001:db8::9/129: bad prefix length",
    "inet=tlp0": "init: inet=tlp0: expected inet=INTERFACE,ADDRESS/PREFIX",
}
UP = "init: up;"
HALTED = "The operating system has halted."
REBOOT_PROMPT = "Please press any key to reboot."

# Run inside the namespace: the service's other clients.  argv: address.
CLIENTS = r'''
import os, socket, struct, sys, time
addr = sys.argv[1]
fam = socket.AF_INET6 if ":" in addr else socket.AF_INET

def conn():
    s = socket.socket(fam, socket.SOCK_STREAM)
    s.settimeout(30)
    s.connect((addr, 7))
    return s

def echo(s, data):
    s.sendall(data)
    got = b""
    while len(got) < len(data):
        b = s.recv(65536)
        if not b:
            break
        got += b
    return got == data

# Two at once, their bytes interleaved.
a, b = conn(), conn()
pa, pb = os.urandom(3000), os.urandom(5000)
if not (echo(a, pa[:1000]) and echo(b, pb[:2500]) and echo(a, pa[1000:]) and echo(b, pb[2500:])):
    sys.exit("two clients at once: an echo differs")
a.close(); b.close()
# One that never reads: it fills what it can, and the others are still served.
hog = conn()
hog.setblocking(False)
sent, stall = 0, time.time() + 5
while time.time() < stall and sent < (4 << 20):
    try:
        sent += hog.send(os.urandom(16384))
        stall = time.time() + 5
    except BlockingIOError:
        time.sleep(0.2)
if sent >= (4 << 20):
    sys.exit("the service took 4 MiB from a client that reads nothing")
c = conn()
if not echo(c, os.urandom(2000)):
    sys.exit("a client beside one that reads nothing: the echo differs")
c.close()
# A reset, with data in flight both ways.
r = conn()
r.sendall(os.urandom(8000))
r.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
r.close()
hog.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
hog.close()
print("clients: ok, the silent one sent %d bytes" % sent)
'''


class CheckError(Exception):
    pass


def recipe_blocks(readme):
    """{name: shell text} of the README's marked blocks (indented code)."""
    lines = open(readme).read().splitlines()
    blocks = {}
    for i, line in enumerate(lines):
        m = re.match(r"<!-- network recipe: (\w+) -->$", line.strip())
        if not m:
            continue
        body, j = [], i + 1
        while j < len(lines) and not lines[j].strip():
            j += 1
        while j < len(lines) and (lines[j].startswith("    ") or not lines[j].strip()):
            body.append(lines[j][4:])
            j += 1
        blocks[m.group(1)] = "\n".join(body).strip() + "\n"
    for want in ("board", "linux", "cleanup"):
        if want not in blocks:
            raise CheckError("README.md has no block marked '<!-- network recipe: %s -->'" % want)
    return blocks


def renamed(text, ns, tap):
    return re.sub(r"\b%s\b" % re.escape(TAP), tap, re.sub(r"\b%s\b" % re.escape(NAMESPACE), ns, text))


def commands(text):
    """The block's commands, continuation lines joined."""
    out = []
    for c in text.replace("\\\n", " ").splitlines():
        c = re.sub(r"(^|\s)#.*$", "", c).strip()
        if c:
            out.append(c)
    return out


class Console:
    """The board block's shell on a pseudo-terminal."""

    def __init__(self, script, env, log):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execvpe("bash", ["bash", "-e", "-c", script], env)
        self.text = ""
        self.log = open(log, "w")
        self.status = None

    def pump(self, until, seconds):
        """Reads until one of until (a text or a tuple of texts) shows."""
        marks = until if isinstance(until, tuple) else (until,)
        end = time.monotonic() + seconds
        while not any(m in self.text for m in marks):
            left = end - time.monotonic()
            if left <= 0:
                return False
            r, _, _ = select.select([self.fd], [], [], min(left, 0.5))
            if not r:
                continue
            try:
                data = os.read(self.fd, 65536)
            except OSError:
                data = b""
            if not data:
                return any(m in self.text for m in marks)
            chunk = data.decode("latin-1").replace("\r", "")
            self.text += chunk
            self.log.write(chunk)
            self.log.flush()
        return True

    def key(self, k=b"x"):
        os.write(self.fd, k)

    def wait(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.pump("\0", 0.5)
            pid, st = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(st)
                return self.status
        return None

    def kill(self):
        if self.status is None:
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            os.waitpid(self.pid, 0)
            self.status = -9


def run_linux(cmds, problems, clients_script):
    pings = echoes = 0
    for c in cmds:
        if " ping " in " %s " % c:
            # The board's IPv6 address may still be tentative at the first.
            for _ in range(3):
                r = subprocess.run(c, shell=True, capture_output=True, text=True, timeout=60)
                if r.returncode == 0:
                    break
            print("$ %s\n%s" % (c, r.stdout))
            if r.returncode != 0:
                problems.append("%s: status %d: %s%s" % (c, r.returncode, r.stdout, r.stderr))
            pings += 1
            continue
        m = re.search(r"\s(\S+)\s+7$", c)
        if "ncat" not in c or not m:
            problems.append("the Linux block has a line this check does not know: %s" % c)
            continue
        echoes += 1
        for n, size in enumerate((6 * 1024, 40 * 1024)):
            payload = os.urandom(size)
            r = subprocess.run(c, shell=True, input=payload, capture_output=True, timeout=60)
            print("$ %s  (%d random bytes in, %d out)" % (c, size, len(r.stdout)))
            if r.returncode != 0 or r.stdout != payload:
                problems.append("%s, client %d: status %d, %d of %d bytes back%s" % (
                    c, n + 1, r.returncode, len(r.stdout), size,
                    "" if r.stdout == payload[:len(r.stdout)] else ", not the ones sent"))
            if n == 0:
                ns = re.search(r"ip netns exec (\S+)", c).group(1)
                r = subprocess.run(["ip", "netns", "exec", ns, sys.executable, "-c", clients_script, m.group(1)],
                                   capture_output=True, text=True, timeout=120)
                print(r.stdout + r.stderr, end="")
                if r.returncode != 0:
                    problems.append("clients of %s: %s" % (m.group(1), (r.stdout + r.stderr).strip()))
    if pings < 2 or echoes < 2:
        problems.append("the Linux block has %d pings and %d echoes, not an IPv4 and an IPv6 one of each"
                        % (pings, echoes))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--source", required=True, help="the tree (README.md, Makefile)")
    ap.add_argument("--build", required=True, help="the build directory make boot uses")
    ap.add_argument("--dir", required=True, help="for the console log")
    ap.add_argument("--boot-timeout", type=float, default=180)
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)

    ip = netns_peer.tool("ip")
    for t in ("ping", "ncat", "make", "bash"):
        netns_peer.tool(t)
    netns_peer._remove_stale(ip)
    ns = netns_peer.NS_PREFIX + str(os.getpid())
    tap = "rr%d" % (os.getpid() % 100000)
    blocks = recipe_blocks(os.path.join(args.source, "README.md"))
    for block, names in (("board", (NAMESPACE, TAP)), ("linux", (NAMESPACE,)), ("cleanup", (NAMESPACE,))):
        for name in names:
            if not re.search(r"\b%s\b" % re.escape(name), blocks[block]):
                raise CheckError("the recipe's %s block no longer names %r" % (block, name))
    blocks = {k: renamed(v, ns, tap) for k, v in blocks.items()}
    board = blocks["board"]
    if 'BOOTARGS="' not in board:
        raise CheckError("the board block passes no BOOTARGS")
    board = board.replace('BOOTARGS="', 'BOOTARGS="%s ' % " ".join(BAD_WORDS), 1)

    # make, for the recipe: everything is built already.
    bindir = tempfile.mkdtemp(prefix="recipe-", dir=args.dir)
    with open(os.path.join(bindir, "make"), "w") as f:
        f.write('#!/bin/sh\nexec %s -o setup -o configure -o build "$@"\n' % netns_peer.tool("make"))
    os.chmod(os.path.join(bindir, "make"), 0o755)
    env = dict(os.environ, PATH=bindir + ":" + os.environ.get("PATH", "") + netns_peer.SBIN,
               BUILD=os.path.abspath(args.build))

    problems = []
    console = None
    cwd = os.getcwd()
    os.chdir(args.source)
    try:
        print("".join("$ %s\n" % c for c in commands(board)), end="")
        console = Console(board, env, os.path.join(args.dir, "console.log"))
        console.pump((UP, HALTED), args.boot_timeout)
        if UP not in console.text:
            raise CheckError("init did not come up (no %r line); the console ends:\n%s" % (UP, console.text[-3000:]))
        for word, line in BAD_WORDS.items():
            if line not in console.text:
                problems.append("no console line %r" % line)
        run_linux(commands(blocks["linux"]), problems, CLIENTS)
        console.key()
        if not console.pump(REBOOT_PROMPT, 60):
            problems.append("no %r after a key on the console" % REBOOT_PROMPT)
        console.key()
        rc = console.wait(60)
        if rc != 0:
            problems.append("the boot ended with status %s" % rc)
        for want in ("init: halting", HALTED):
            if want not in console.text:
                problems.append("no console line %r" % want)
    finally:
        if console is not None:
            console.kill()
        r = subprocess.run(blocks["cleanup"], shell=True, capture_output=True, text=True, env=env)
        if r.returncode != 0:
            problems.append("the cleanup block failed: %s" % r.stderr.strip())
        if ns in subprocess.run([ip, "netns", "list"], capture_output=True, text=True).stdout.split():
            problems.append("the namespace is still there after the cleanup")
            subprocess.run([ip, "netns", "del", ns], capture_output=True)
        os.chdir(cwd)
    print(console.text[-2500:])
    if problems:
        print("FAIL:\n  " + "\n  ".join(problems))
        return 1
    print("PASS: the README's network recipe works as written")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (CheckError, netns_peer.PeerError) as e:
        print("FAIL: %s" % e)
        sys.exit(1)
