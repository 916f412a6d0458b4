#!/usr/bin/env python3
"""Runs user.route_calls on the test kernel (tests/user/route_calls.c, as
the superuser and as an ordinary user), decodes every routing message it
printed with tools/route_decode.py and checks what each step produced.

A step that needs what the board does not have (the "lo" cloner for lo1)
is reported as skipped, by name; everything else must hold."""
import argparse
import collections
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import route_decode  # noqa: E402

# Requests whose echo is as malformed as the request itself.
REFUSED_AS_WRITTEN = {"version", "missingaddr", "before", "flush"}

LINE = re.compile(r"^(?:# \S+: )?(rtmsg2?|ortmsg|rtret|rtdump|rtinfo|rtdone|\+)(?:\s|$)(.*)$")


class Run:
    def __init__(self, lines):
        self.msgs = collections.defaultdict(list)  # (tag, step) -> decoded messages
        self.ret = {}
        self.dumps = {}
        self.info = {}
        self.done = 0
        self.problems = []
        for tag, rest in lines:
            words = rest.split()
            if tag == "rtdone":
                self.done += 1
            elif tag == "rtinfo":
                self.info[words[0]] = words[1:]
            elif tag == "rtret":
                self.ret[words[0]] = (int(words[1]), int(words[2]))
            elif tag == "rtdump":
                step, rc, err, ln = words[0], int(words[1]), int(words[2]), int(words[3])
                data = bytes.fromhex(words[4]) if len(words) > 4 and words[4] != "-" else b""
                compat = step.startswith("oiflist")
                try:
                    dec = route_decode.decode(data, compat)
                except route_decode.DecodeError as e:
                    self.problems.append("dump %s does not decode: %s" % (step, e))
                    dec = []
                self.dumps[step] = (rc, err, ln, data, dec)
            else:
                step = words[0]
                data = bytes.fromhex(words[1])
                try:
                    self.msgs[(tag, step)].extend(route_decode.decode(data, tag == "ortmsg"))
                except route_decode.DecodeError as e:
                    if step in REFUSED_AS_WRITTEN:
                        # The echo of a request refused for its form keeps
                        # that form; only its header is read.
                        self.msgs[(tag, step)].append(
                            {"type": data[3], "version": data[2], "errno": struct.unpack_from("<i", data, 24)[0]})
                    else:
                        self.problems.append("%s %s does not decode: %s (%s)" % (tag, step, e, words[1][:80]))

    def of(self, tag, step, **want):
        return [m for m in self.msgs[(tag, step)] if all(m.get(k) == v for k, v in want.items())]


def parse(stdout):
    runs, cur = [], []
    for raw in stdout.splitlines():
        m = LINE.match(raw.rstrip("\r"))
        if not m:
            continue
        if m.group(1) == "+":
            # The rest of the previous line's hex.
            if cur:
                tag, rest = cur[-1]
                cur[-1] = (tag, rest + m.group(2).strip())
            continue
        cur.append((m.group(1), m.group(2)))
        if m.group(1) == "rtdone":
            runs.append(Run(cur))
            cur = []
    return runs


def check_root(r, skipped):
    bad = []

    def expect(cond, what):
        if not cond:
            bad.append(what)

    if0, if1 = r.info["names"][:2]
    lo0 = int(r.info.get("unit0", ["0"])[0])
    expect(lo0 > 0, "%s has an index" % if0)
    if r.ret.get("create", (-1, 0))[0] == 0:
        expect(r.of("rtmsg", "create", type=16, what=0, name=if1), "%s's arrival (16, what 0)" % if1)
        expect(r.of("ortmsg", "create", type=16, what=0, name=if1, version=3), "%s's arrival on family 17" % if1)
        if "destroy" in r.ret:
            expect(r.of("rtmsg", "destroy", type=16, what=1, name=if1), "%s's departure (16, what 1)" % if1)
        else:
            skipped.append("%s's departure (the program was asked to keep it)" % if1)
    else:
        skipped.append("%s arrival and departure (no cloner: create gave errno %d)" % (if1, r.ret["create"][1]))
    up = r.of("rtmsg", "up", type=20)
    expect(up and up[-1]["flags"] & 1, "up: type 20 with the up flag")
    down = r.of("rtmsg", "down", type=20)
    expect(down and not down[-1]["flags"] & 1, "down: type 20 without the up flag")
    for step in ("up", "down"):
        types = [m["type"] for m in r.msgs[("ortmsg", step)]]
        expect(types[:3] == [20, 14, 15], "family 17 %s: types 20, 14, 15 (got %s)" % (step, types))
    if r.ret.get("linksock", (-1, 0))[0] == 0:
        expect(r.ret.get("lladd", (-1, 0))[0] == 0, "link address added")
        expect(any("00:00:5e:00:53:01" in m.get("ifa", "") for m in r.of("rtmsg", "lladd", type=12)),
               "link address added: 12 with the address")
        expect(any("00:00:5e:00:53:01" in m.get("ifa", "") for m in r.of("rtmsg", "lldel", type=13)),
               "link address deleted: 13 with the address")
    else:
        skipped.append("link addresses (no link-domain socket: errno %d)" % r.ret["linksock"][1])

    expect(r.ret.get("add", (-1, 0))[0] > 0, "add succeeds")
    add = r.of("rtmsg", "add", type=1, errno=0)
    expect(add and add[0]["dst"] == "inet:192.0.2.0" and add[0]["netmask"] == "inet:255.255.255.0"
           and add[0]["flags"] & 0x40 and add[0]["gateway"].startswith("link:%d," % lo0),
           "add echoed with done, destination, mask and unit 0's link gateway")
    get = r.of("rtmsg", "get", type=4, errno=0)
    expect(get and get[0]["index"] == lo0 and "ifp" in get[0] and "ifa" in get[0]
           and get[0]["ifp"].startswith("link:%d," % lo0),
           "get with bits 4 and 5: unit 0's link address, an interface address and its index")
    expect(r.of("rtmsg", "change", type=3, errno=0), "change echoed without error")
    got = r.of("rtmsg", "getchanged", type=4, errno=0)
    expect(got and got[0]["mtu"] == 1280, "the changed MTU is read back")
    expect(r.of("rtmsg", "delete", type=2, errno=0, dst="inet:192.0.2.0"), "delete echoed with the route")

    expect(r.of("rtmsg", "cloning", type=1, errno=0), "cloning route added")
    clones = [m for m in r.of("rtmsg", "viaclone", type=1) if m["flags"] & 0x2000]
    expect(clones and clones[0]["dst"] == "inet:198.51.100.7" and clones[0]["flags"] & 0x4,
           "a clone (type 1, cloned and host flags) for the gateway 198.51.100.7")
    expect(r.of("rtmsg", "viaclone", type=1, errno=0, dst="inet:198.51.100.64"), "the route through the clone")
    gone = [m for m in r.of("rtmsg", "delcloning", type=2) if m["flags"] & 0x2000]
    expect(gone, "deleting the cloning route deletes its clone (type 2)")

    size = r.dumps.get("size")
    whole = r.dumps.get("whole")
    short = r.dumps.get("short")
    expect(size and size[0] == 0 and size[2] > 0, "a sized dump reports bytes")
    expect(whole and whole[0] == 0 and whole[2] == len(whole[3]) and whole[4], "a whole dump decodes")
    if whole:
        mine = [m for m in whole[4] if m.get("dst") == "inet:192.0.2.0"]
        expect(mine and mine[0]["type"] == 4 and mine[0]["mtu"] == 1280, "the dump holds 192.0.2.0/24")
        expect(size and size[2] >= whole[2] * 11 // 10 - 1, "the sized dump asks a tenth more than the dump")
    expect(short and short[0] == -1 and short[1] == 12 and len(short[4]) == 1,
           "a short buffer gets the first message and 12")
    ifl = r.dumps.get("iflist")
    expect(ifl and ifl[0] == 0 and any(m["type"] == 20 for m in ifl[4]), "interface list: type 20 records")
    expect(ifl and any(m["type"] == 12 for m in ifl[4]), "interface list: type 12 address records")
    for step, t in (("oiflist14", 14), ("oiflist50", 15)):
        d = r.dumps.get(step)
        expect(d and d[0] == 0 and d[4] and all(m["type"] in (t, 12) for m in d[4]),
               "family 17 list %s: type %d records" % (step, t))
    expect(r.dumps.get("badop", (0, 0))[1] == 22, "an unknown dump operation gives 22")

    def refused(step, err, echoed):
        expect(r.ret.get(step, (0, 0))[1] == err, "%s gives %d" % (step, err))
        heard = r.msgs[("rtmsg2", step)]
        if echoed:
            expect(len(heard) == 1 and heard[0]["errno"] == err, "%s is echoed with %d" % (step, err))
        else:
            expect(not heard, "%s is not echoed" % step)

    refused("shortlen", 22, False)
    refused("version", 43, True)
    refused("missingaddr", 22, True)
    refused("longkey", 22, True)
    refused("shortkey", 22, True)
    refused("onemask", 22, True)
    refused("badtype", 45, True)
    refused("fakeannounce", 45, False)
    expect(not r.msgs[("rtmsg", "noloop")], "use-loopback off: the writer hears no echo")
    expect(len(r.msgs[("rtmsg2", "noloop")]) == 1, "use-loopback off: the other socket hears it")
    oget = r.of("ortmsg", "oget", type=4, version=3)
    expect(oget and oget[0]["errno"] in (0, 3), "a 76-byte get on family 17 is answered in version 3")
    return bad


def check_user(r):
    bad = []
    if r.ret.get("uadd") != (-1, 13):
        bad.append("an ordinary user's add gives 13 (got %s)" % (r.ret.get("uadd"),))
    heard = r.msgs[("rtmsg2", "uadd")]
    if not (len(heard) == 1 and heard[0]["errno"] == 13):
        bad.append("the refused add is echoed with 13")
    if r.ret.get("uget", (-1, 13))[1] == 13:
        bad.append("an ordinary user may get")
    if r.msgs[("rtmsg2", "ufake")]:
        bad.append("an ordinary user's announcement-typed request is not echoed")
    return bad


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--run-ktest", required=True)
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--emu-option", action="append", default=[])
    a = ap.parse_args()
    cmd = [sys.executable, a.run_ktest, "--emu", a.emu, "--kernel", a.kernel, "--verbose", "--pattern",
           "user.route_calls", "--timeout", "150"] + ["--emu-option=" + o for o in a.emu_option]
    run = subprocess.run(cmd, capture_output=True, text=True)
    print(run.stdout[-3000:], end="")
    if run.returncode != 0:
        print("rtsock_board_check: the board run failed")
        return 1
    runs = parse(run.stdout)
    if len(runs) != 2:
        print("rtsock_board_check: %d program runs, not 2" % len(runs))
        return 1
    skipped = []
    bad = runs[0].problems + runs[1].problems + check_root(runs[0], skipped) + check_user(runs[1])
    for s in skipped:
        print("rtsock_board_check: skipped: %s" % s)
    for b in bad:
        print("rtsock_board_check: FAILED: %s" % b)
    print("%d passed, %d failed" % (1 if not bad else 0, 1 if bad else 0))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
