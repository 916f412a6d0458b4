#!/usr/bin/python3
"""Boots the kernel with com1's host end a Unix socket and carrier only
while a client is attached (dcd=client), beside the fcom console, under
strict caches.  The test init (tests/user/com_login.c) opens com1 as a
modem line: the open must wait until this script connects, then the
session prompts, echoes the typed name and greets it."""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ktest"))
import strict_caches  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    shutil.copyfile(a.image, a.work)
    sock_dir = tempfile.mkdtemp(prefix="com-login-")
    path = os.path.join(sock_dir, "com1.sock")
    emu_args = ["--cache", "strict", "--stats", "--budget", "20G", "--timeout", "120", "--rtc-time", "0",
                "--ide", "m5229", "--disk", a.work + ",channel=0,drive=0",
                "--com", "1,host=unix:%s,dcd=client" % path]
    emu = subprocess.Popen([a.emu, *emu_args, a.kernel, "root=wd0a", "console=fcom"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = [], []

    def pump(stream, sink):
        for raw in iter(stream.readline, b""):
            sink.append(raw.decode("latin-1"))

    threading.Thread(target=pump, args=(emu.stdout, out), daemon=True).start()
    threading.Thread(target=pump, args=(emu.stderr, err), daemon=True).start()

    def fail(why):
        emu.kill()
        emu.wait()
        shutil.rmtree(sock_dir, ignore_errors=True)
        sys.stderr.write("FAIL: %s\n--- console ---\n%s--- emulator ---\n%s" % (why, "".join(out), "".join(err)))
        sys.exit(1)

    def wait_for(text, seconds):
        end = time.monotonic() + seconds
        while text not in "".join(out) and time.monotonic() < end and emu.poll() is None:
            time.sleep(0.1)
        return text in "".join(out)

    if not wait_for("com-login: waiting for carrier", 60):
        fail("the guest did not reach the open")
    # Carrier is off: the open must still be waiting a while later.
    time.sleep(2)
    if "com-login: carrier" in "".join(out):
        fail("the open did not wait for carrier")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.settimeout(30)
    got = b""

    def read_until(want):
        nonlocal got
        while want not in got:
            try:
                chunk = s.recv(4096)
            except socket.timeout:
                return False
            if not chunk:
                return False
            got += chunk
        return True

    if not read_until(b"login: "):
        fail("no prompt on com1, got %r" % got)
    s.sendall(b"guest\r")
    if not read_until(b"welcome guest\r\n"):
        fail("no greeting on com1, got %r" % got)
    if b"guest\r\n" not in got.split(b"login: ", 1)[1]:
        fail("the name was not echoed, got %r" % got)
    try:
        emu.wait(60)
    except subprocess.TimeoutExpired:
        fail("the guest did not reset")
    s.close()
    time.sleep(0.2)
    shutil.rmtree(sock_dir, ignore_errors=True)
    problems = [] if emu.returncode == 0 else ["the emulator exited with status %d" % emu.returncode]
    if "com-login: guest logged in" not in "".join(out):
        problems.append("the guest's report")
    problems += strict_caches.problems(emu_args, "".join(err))
    if problems:
        fail("; ".join(problems))
    print("com_login: the open waited for carrier, the session greeted its login")


if __name__ == "__main__":
    main()
