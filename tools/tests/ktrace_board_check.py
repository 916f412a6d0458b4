#!/usr/bin/env python3
"""Checks the trace files the board wrote for tests/user/ktrace_self.c.

Boots the test kernel on the suite ktrace_user (--run-ktest, --emu,
--kernel) or reads a saved console (--console), takes the traces v0, v1 and
v2 off it (hex between "trace-begin NAME SIZE" and "trace-end NAME"),
decodes them with tools/ktrace_decode.py and checks what the program did,
using the "facts" user record it leaves (pid, addresses, children):
  every trace: one header version and length throughout, times never going
  back within a process (emulation records aside), the failing read(99, buf, 7) as a 20-byte syscall
  payload and a 16-byte sysret with error EBADF and zero result words;
  v0 microseconds and no LWP id, v1/v2 nanoseconds and the LWP id;
  v2 (the full run): the emulation record first, the data file's name
  lookup and its bytes written and read, the symbolic link's target, the
  directory bytes getdents returned, the extended attribute's name, value
  and list, utrace's 2049-byte refusal
  (ENOSPC, no record) and the 25-character label cut to 19, the caught
  SIGUSR1 (156 bytes, handler, empty mask, signal information) and the
  SIGSEGV of a load from page 0, delivered at the trap, switch
  records in out/in pairs inside the kernel with the nanosleep's pair
  between its call and return, the exec'ed child's argument, environment,
  descriptor and emulation records, and the set-id child's tracing ended
  by its exec.
Prints "ktrace-board-check: N passed, N failed"; exits 1 on any failure.
"""
import argparse
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import ktrace_decode as kd  # noqa: E402

EBADF, ENOSPC = 9, 28
SYS_read, SYS_utrace, SYS_nanosleep = 3, 306, 430
SIGSEGV, SIGUSR1 = 11, 30
DTYPE_VNODE = 1
FACTS = ("pid", "readbuf", "handler", "segv_handler", "child", "suid_child", "data_fd", "exec_fds", "dir_fd", "dir_len",
         "list_len")


class Checks:
    def __init__(self):
        self.passed = self.failed = 0

    def expect(self, ok, what):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print(f"ktrace-board-check: FAILED: {what}")
        return ok


def facts_of(recs):
    for r in recs:
        if r["type_name"] == "user" and r["id"] == "facts" and len(r["data"]) == 4 * len(FACTS):
            return dict(zip(FACTS, struct.unpack("<10Ii", r["data"])))
    return None


def when(r):
    return (r["sec"], r["nsec"] if "nsec" in r else r["usec"] * 1000)


def check_common(c, name, recs, version):
    hlen = 56 if version == 2 else 44
    c.expect(all(r["version"] == version and r["header_len"] == hlen for r in recs),
             f"{name}: every header of version {version}, {hlen} bytes")
    if version == 0:
        c.expect(all("usec" in r and "lid" not in r for r in recs), f"{name}: microseconds, no LWP id")
    else:
        c.expect(all("nsec" in r and r["lid"] >= 1 for r in recs), f"{name}: nanoseconds and an LWP id")
    f = facts_of(recs)
    if not c.expect(f is not None, f"{name}: the facts record"):
        return None, []
    mine = [r for r in recs if r["pid"] == f["pid"]]
    c.expect(all(r["comm"] == "ktrace_self" for r in mine), f"{name}: the program's records named ktrace_self")
    # An emulation record is made when the record it precedes is queued,
    # so it may be later than that one.
    for pid in {r["pid"] for r in recs}:
        times = [when(r) for r in recs if r["pid"] == pid and r["type_name"] != "emul"]
        c.expect(times == sorted(times), f"{name}: times of pid {pid} never go back")

    reads = [i for i, r in enumerate(mine) if r["type_name"] == "syscall" and r["code"] == SYS_read
             and r["args"] == [99, f["readbuf"], 7]]
    if c.expect(len(reads) == 1, f"{name}: one syscall record of read(99, buf, 7)"):
        call = mine[reads[0]]
        c.expect(call["len"] == 20 and call["argsize"] == 12, f"{name}: 3 arguments, 20 payload bytes")
        ret = next((r for r in mine[reads[0] + 1:] if r["type_name"] == "sysret"), None)
        c.expect(ret is not None and ret["code"] == SYS_read and ret["len"] == 16 and ret["error"] == EBADF
                 and ret["retval"] == [0, 0], f"{name}: its sysret: 16 bytes, EBADF, zero results ({ret})")
    return f, mine


def pairs_ok(csw):
    """out/in, out/in, ... every one inside the kernel."""
    return (len(csw) % 2 == 0 and all(r["user"] == 0 for r in csw)
            and all(r["out"] == (1 if i % 2 == 0 else 0) for i, r in enumerate(csw)))


def check_full(c, recs, f, mine):
    name = "v2"
    first = mine[0] if mine else None
    c.expect(first is not None and first["type_name"] == "emul" and first["name"] == "sorvik",
             f"{name}: the emulation record before any other ({first and first['type_name']})")
    c.expect(any(r["type_name"] == "namei" and r["path"] == "/ktr/data" for r in mine),
             f"{name}: the name lookup of /ktr/data")
    gen = [(r["fd"], r["rw"], r["data"]) for r in mine if r["type_name"] == "genio"]
    c.expect((f["data_fd"], 1, b"hello, trace") in gen, f"{name}: the bytes written")
    c.expect((f["data_fd"], 0, b"hello, trace") in gen, f"{name}: the bytes read back")

    users = [r for r in mine if r["type_name"] == "user"]
    c.expect(not any(r["id"] == "big" for r in users), f"{name}: no record of the 2049-byte utrace")
    c.expect(any(r["type_name"] == "sysret" and r["code"] == SYS_utrace and r["error"] == ENOSPC for r in mine),
             f"{name}: utrace of 2049 bytes returned ENOSPC")
    cut = [r for r in users if r["id"].startswith("abc")]
    c.expect(len(cut) == 1 and cut[0]["id"] == "abcdefghijklmnopqrs" and cut[0]["data"] == b"\0",
             f"{name}: the 25-character label cut to 19 ({[r['id'] for r in cut]})")

    kuser = [(r["id"], r["data"]) for r in users]
    c.expect(("symlink-target", b"/ktr/data") in kuser, f"{name}: the symbolic link's target")
    c.expect((f["dir_fd"], 0, f["dir_len"]) in [(fd, rw, len(d)) for fd, rw, d in gen],
             f"{name}: getdents' {f['dir_len']} bytes as read on descriptor {f['dir_fd']}")
    c.expect(("xattr-name", b"colour") in kuser and ("xattr-val", b"blue") in kuser,
             f"{name}: the extended attribute's name and value")
    lists = [d for i, d in kuser if i == "xattr-list"]
    want = [] if f["list_len"] < 0 else [f["list_len"]]
    c.expect([len(d) for d in lists] == want,
             f"{name}: the attribute list traced as returned ({f['list_len']}, {lists})")

    psig = [r for r in mine if r["type_name"] == "psig" and r["signo"] == SIGUSR1]
    if c.expect(len(psig) == 1, f"{name}: one record of SIGUSR1 ({len(psig)})"):
        s = psig[0]
        c.expect(s["signo"] == SIGUSR1 and s["len"] == 156 and s["handler"] == f["handler"],
                 f"{name}: SIGUSR1, 156 bytes, handler {f['handler']:#x} ({s['signo']}, {s['len']}, {s['handler']:#x})")
        c.expect(s["mask"] == bytes(16) and s["code"] == 0, f"{name}: an empty mask and no trap code")
        info = s["info"] or bytes(128)
        signo, code, _, pid = struct.unpack_from("<iiii", info)
        c.expect(signo == SIGUSR1 and code == 0 and pid == f["pid"] and info[32:] == bytes(96),
                 f"{name}: the signal information: SIGUSR1 from pid {f['pid']}, the rest zero")

    segv = [r for r in mine if r["type_name"] == "psig" and r["signo"] == SIGSEGV]
    if c.expect(len(segv) == 1, f"{name}: one record of the trap's SIGSEGV ({len(segv)})"):
        s = segv[0]
        info = s["info"] or bytes(128)
        c.expect(s["len"] == 156 and s["handler"] == f["segv_handler"] and s["mask"] == bytes(16)
                 and struct.unpack_from("<i", info)[0] == SIGSEGV and info[32:] == bytes(96),
                 f"{name}: SIGSEGV's record: 156 bytes, its handler, the mask at the fault, its information")

    for pid in {r["pid"] for r in recs}:
        csw = [r for r in recs if r["pid"] == pid and r["type_name"] == "csw"]
        c.expect(pairs_ok(csw), f"{name}: pid {pid}'s switch records in out/in pairs, user 0")
    calls = [i for i, r in enumerate(mine) if r["type_name"] == "syscall" and r["code"] == SYS_nanosleep]
    if c.expect(len(calls) == 1, f"{name}: one nanosleep"):
        i = calls[0]
        j = next((k for k in range(i + 1, len(mine)) if mine[k]["type_name"] == "sysret"), len(mine))
        inside = [(r["out"], r["user"]) for r in mine[i + 1:j] if r["type_name"] == "csw"]
        c.expect(inside[:2] == [(1, 0), (0, 0)], f"{name}: the nanosleep switched out and back in ({inside})")
        c.expect(j < len(mine) and mine[j]["code"] == SYS_nanosleep and mine[j]["error"] == 0,
                 f"{name}: nanosleep returned 0")

    child = [r for r in recs if r["pid"] == f["child"]]
    args = [r["strings"] for r in child if r["type_name"] == "execarg"]
    c.expect(args == [["hello"], ["one"], ["two words"]], f"{name}: the child's exec arguments ({args})")
    envs = [r["strings"] for r in child if r["type_name"] == "execenv"]
    c.expect(envs == [["GREETING=hi"]], f"{name}: the child's exec environment ({envs})")
    fds = sorted((r["fd"], r["dtype"]) for r in child if r["type_name"] == "execfd")
    c.expect([fd for fd, _ in fds][:3] == [0, 1, 2] and all(t == DTYPE_VNODE for _, t in fds),
             f"{name}: the child's descriptors at exec, all vnodes ({fds})")
    last_arg = max((i for i, r in enumerate(child) if r["type_name"] == "execarg"), default=None)
    emul = [r for r in child[(last_arg or 0):] if r["type_name"] == "emul"]
    c.expect(last_arg is not None and len(emul) >= 1 and emul[0]["name"] == "sorvik",
             f"{name}: the emulation record after the arguments")
    c.expect(any(r["comm"] == "hello" for r in child), f"{name}: the exec'ed program's own records")

    suid = [r for r in recs if r["pid"] == f["suid_child"]]
    c.expect([r["strings"] for r in suid if r["type_name"] == "execarg"] == [["hello"], ["one"], ["two words"]],
             f"{name}: the set-id child's arguments, read before its ids changed")
    c.expect(not any(r["comm"] == "hello" for r in suid) and not any(r["type_name"] == "emul" for r in suid),
             f"{name}: nothing of the set-id program once its exec changed ids")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--run-ktest")
    ap.add_argument("--emu")
    ap.add_argument("--kernel")
    ap.add_argument("--console", help="a saved console instead of a boot")
    ap.add_argument("--pattern", default="ktrace_user.*")
    a = ap.parse_args()
    if a.console:
        with open(a.console, errors="replace") as fh:
            text = fh.read()
    else:
        run = subprocess.run([sys.executable, a.run_ktest, "--emu", a.emu, "--kernel", a.kernel, "--verbose",
                              "--timeout", "150", "--pattern", a.pattern], capture_output=True, text=True)
        text = run.stdout
        print("\n".join(l for l in text.splitlines() if not l.lstrip("# ").startswith("trace "))[-4000:])
        if run.returncode != 0:
            print("ktrace-board-check: the board run failed")
            return 1
    c = Checks()
    for version in (0, 1, 2):
        name = f"v{version}"
        try:
            recs = kd.decode_ktrace(kd.from_console(text, "trace", name))
        except ValueError as e:
            c.expect(False, f"{name}: {e}")
            continue
        f, mine = check_common(c, name, recs, version)
        if f is not None and version == 2:
            check_full(c, recs, f, mine)
    print(f"ktrace-board-check: {c.passed} passed, {c.failed} failed")
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
