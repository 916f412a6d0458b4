#!/usr/bin/env python3
"""Two ends of an IRC DCC file offer (RFC 1459 client lines, the CTCP DCC
SEND form), for the filtering router's IRC proxy case.

  irc_dcc_peer.py offer --server H:P --nick N --to M --file F [--bind A]
      registers, listens on a TCP port of its own, sends M
      "\\x01DCC SEND name <address as a decimal number> <port>\\x01"
      (the form without the optional size, which is the one a translating
      router rewrites) and serves F to the first connection;
  irc_dcc_peer.py accept --server H:P --nick M --out F
      registers, waits for the offer, prints it ("offer: ADDR PORT"),
      connects to the address and port it names and stores what comes
      until the offering side closes (acknowledging the running count).

Both print "registered" once the server welcomed them and exit 0 when the
file went through.
"""
import argparse
import ipaddress
import os
import socket
import sys
import time


def lines(sock):
    buf = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            return
        buf += chunk
        while b"\r\n" in buf:
            line, buf = buf.split(b"\r\n", 1)
            yield line.decode("latin-1")


def register(args):
    host, port = args.server.rsplit(":", 1)
    sock = socket.create_connection((host, int(port)), timeout=60,
                                    source_address=(args.bind, 0) if args.bind else None)
    sock.sendall(("NICK %s\r\nUSER %s 0 * :dcc peer\r\n" % (args.nick, args.nick)).encode())
    it = lines(sock)
    for line in it:
        if line.startswith("PING"):
            sock.sendall(("PONG" + line[4:] + "\r\n").encode())
        elif line.split(" ")[1:2] == ["001"]:
            print("registered", flush=True)
            return sock, it
    raise SystemExit("the server closed before welcoming %s" % args.nick)


def offer(args):
    data = open(args.file, "rb").read()
    sock, it = register(args)
    # The address offered is this end's own, as the connection to the
    # server shows it; the router in between must translate it.
    me = sock.getsockname()[0]
    lsock = socket.socket()
    lsock.bind((me, 0))
    lsock.listen(1)
    port = lsock.getsockname()[1]
    # The other end may still be registering: offer until it answers.
    deadline = time.monotonic() + 60
    lsock.settimeout(3)
    while True:
        msg = "\x01DCC SEND %s %d %d\x01" % (os.path.basename(args.file), int(ipaddress.IPv4Address(me)), port)
        sock.sendall(("PRIVMSG %s :%s\r\n" % (args.to, msg)).encode())
        print("offered %s %d" % (me, port), flush=True)
        try:
            conn, peer = lsock.accept()
            break
        except socket.timeout:
            if time.monotonic() > deadline:
                raise SystemExit("nobody took the offer")
    print("connected from %s:%d" % peer, flush=True)
    conn.settimeout(60)
    conn.sendall(data)
    # DCC acknowledges with the running count; wait for the whole.
    got = 0
    while got < len(data):
        ack = conn.recv(4)
        if not ack:
            break
        got = int.from_bytes(ack, "big") if len(ack) == 4 else got
    conn.close()
    sock.sendall(b"QUIT :done\r\n")
    return 0


def accept(args):
    sock, it = register(args)
    for line in it:
        if line.startswith("PING"):
            sock.sendall(("PONG" + line[4:] + "\r\n").encode())
            continue
        if "\x01DCC SEND " not in line:
            continue
        # name, address, port (and a size, when the offering side sends one)
        fields = line.split("\x01DCC SEND ", 1)[1].rstrip("\x01").split()
        addr = str(ipaddress.IPv4Address(int(fields[1])))
        port = int(fields[2])
        print("offer: %s %d" % (addr, port), flush=True)
        conn = socket.create_connection((addr, port), timeout=30)
        conn.settimeout(60)
        out = open(args.out, "wb")
        got = 0
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            out.write(chunk)
            got += len(chunk)
            conn.sendall(got.to_bytes(4, "big"))
        out.close()
        conn.close()
        sock.sendall(b"QUIT :done\r\n")
        print("took %d" % got, flush=True)
        return 0
    return 1


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("mode", choices=("offer", "accept"))
    ap.add_argument("--server", required=True)
    ap.add_argument("--nick", required=True)
    ap.add_argument("--to")
    ap.add_argument("--file")
    ap.add_argument("--out")
    ap.add_argument("--bind")
    args = ap.parse_args()
    return offer(args) if args.mode == "offer" else accept(args)


if __name__ == "__main__":
    sys.exit(main())
