#!/usr/bin/env python3
"""Parse a tree of Linux-layout process files and check it.

The parser follows the Linux layouts field by field: separators, units,
field order and types.  Against the host's own /proc (Linux as an
independent producer) it checks only what both layouts share and allows
extra fields.  With --board it also holds the tree to Sorvik's exact
layout (the memory table, the four-counter cpu lines, the constant fields
of stat, statm's seven fields) and, with --report, to the values the board
recorded when it copied the tree (KEY VALUE lines: pagesize, npages, free,
swpages, swpginuse, boottime, nprocs, pid, ppid, pgid, sid, comm, nlwps,
exitsig).

Usage: procfs-linux-check.py --root DIR [--pid N] [--board] [--report FILE]
Prints one line per fault and "N passed, N failed"; exits 1 on any fault,
including a file that cannot be read.
"""

import argparse
import os
import re
import sys

KB_FIELDS = ["MemTotal", "MemFree", "Buffers", "Cached", "SwapTotal", "SwapFree"]
BOARD_KB_FIELDS = ["MemTotal", "MemFree", "MemShared", "Buffers", "Cached", "SwapTotal", "SwapFree"]
MEM_HEADER = "        total:    used:    free:  shared: buffers: cached:"
MOUNT_FLAG_WORDS = ["nosuid", "noexec", "nodev", "sync", "noatime"]
BOARD_STATES = set("0RSTZX8")
LINUX_STATES = set("RSDZTtWXxKPI")
STACK_TOP = 0xEFFFE000

# Process stat: field number -> name; every field but 2 (comm) and 3
# (state) is an integer (8, tty process group, may be -1).
PID_STAT_FIELDS = {
    1: "pid", 2: "comm", 3: "state", 4: "ppid", 5: "pgrp", 6: "session", 7: "tty_nr", 8: "tpgid",
    9: "flags", 10: "minflt", 11: "cminflt", 12: "majflt", 13: "cmajflt", 14: "utime", 15: "stime",
    16: "cutime", 17: "cstime", 18: "priority", 19: "nice", 20: "num_threads", 21: "itrealvalue",
    22: "starttime", 23: "vsize", 24: "rss", 25: "rsslim", 26: "startcode", 27: "endcode",
    28: "startstack", 29: "kstkesp", 30: "kstkeip", 31: "signal", 32: "blocked", 33: "sigignore",
    34: "sigcatch", 35: "wchan", 36: "nswap", 37: "cnswap", 38: "exit_signal", 39: "processor",
}
INT_RE = re.compile(r"^-?\d+$")


class Checker:
    def __init__(self, root, board, report):
        self.root = root
        self.board = board
        self.report = report
        self.passed = 0
        self.faults = []

    def check(self, ok, what):
        if ok:
            self.passed += 1
        else:
            self.faults.append(what)
        return ok

    def read(self, name):
        path = os.path.join(self.root, name)
        try:
            with open(path, "rb") as f:
                return f.read().decode("ascii", "replace")
        except OSError as e:
            self.check(False, f"{name}: cannot read: {e}")
            return None

    # ---- system-wide files

    def meminfo(self):
        text = self.read("meminfo")
        if text is None:
            return
        kb = {}
        lines = text.split("\n")
        self.check(text.endswith("\n"), "meminfo: no final newline")
        for line in lines:
            m = re.match(r"^([A-Za-z0-9_()]+):\s+(\d+)( kB)?$", line)
            if m:
                kb[m.group(1)] = (int(m.group(2)), m.group(3) is not None)
        for name in BOARD_KB_FIELDS if self.board else KB_FIELDS:
            if self.check(name in kb, f"meminfo: no {name}"):
                self.check(kb[name][1], f"meminfo: {name} without kB")
        if all(n in kb for n in ("MemTotal", "MemFree")):
            self.check(kb["MemFree"][0] <= kb["MemTotal"][0], "meminfo: MemFree above MemTotal")
        if all(n in kb for n in ("SwapTotal", "SwapFree")):
            self.check(kb["SwapFree"][0] <= kb["SwapTotal"][0], "meminfo: SwapFree above SwapTotal")
        if self.board:
            self.meminfo_table(lines, {k: v[0] for k, v in kb.items()})

    def meminfo_table(self, lines, kb):
        if not self.check(len(lines) >= 3 and lines[0] == MEM_HEADER, "meminfo: no table header"):
            return
        mem = re.match(r"^Mem:  " + " ".join([r"([ \d]{8}|\d{9,})"] * 6) + "$", lines[1])
        swap = re.match(r"^Swap: " + " ".join([r"([ \d]{8}|\d{9,})"] * 3) + "$", lines[2])
        if not self.check(mem is not None, f"meminfo: Mem row {lines[1]!r}"):
            return
        if not self.check(swap is not None, f"meminfo: Swap row {lines[2]!r}"):
            return
        if not all(n in kb for n in BOARD_KB_FIELDS):
            return
        total, used, free, shared, buffers, cached = (int(g) for g in mem.groups())
        stotal, sused, sfree = (int(g) for g in swap.groups())
        self.check(total == kb["MemTotal"] * 1024, "meminfo: Mem total is not MemTotal in bytes")
        self.check(free == kb["MemFree"] * 1024, "meminfo: Mem free is not MemFree in bytes")
        self.check(used == total - free, "meminfo: Mem used is not total - free")
        self.check(shared == 0 and kb["MemShared"] == 0, "meminfo: shared memory shown")
        self.check(buffers == kb["Buffers"] * 1024, "meminfo: buffers differ")
        self.check(cached == kb["Cached"] * 1024, "meminfo: cached differs")
        self.check(stotal == kb["SwapTotal"] * 1024, "meminfo: Swap total is not SwapTotal in bytes")
        self.check(sfree == kb["SwapFree"] * 1024, "meminfo: Swap free is not SwapFree in bytes")
        self.check(sused == stotal - sfree, "meminfo: Swap used is not total - free")
        r = self.report
        if "npages" in r and "pagesize" in r:
            page_kb = int(r["pagesize"]) // 1024
            self.check(kb["MemTotal"] == int(r["npages"]) * page_kb, "meminfo: MemTotal is not the board's pages")
            if "swpages" in r:
                self.check(kb["SwapTotal"] == int(r["swpages"]) * page_kb, "meminfo: SwapTotal is not the board's")
            if "swpages" in r and "swpginuse" in r:
                want = (int(r["swpages"]) - int(r["swpginuse"])) * page_kb
                self.check(kb["SwapFree"] == want, "meminfo: SwapFree is not the board's")

    def cpuinfo(self):
        text = self.read("cpuinfo")
        if text is None:
            return
        if self.board:
            self.check(text == "", "cpuinfo: not empty")
        else:
            self.check(re.search(r"^processor\s*: \d+$", text, re.M) is not None, "cpuinfo: no processor line")

    def uptime(self):
        text = self.read("uptime")
        if text is None:
            return
        m = re.match(r"^(\d+)\.(\d\d) (\d+)\.(\d\d)\n$", text)
        self.check(m is not None, f"uptime: {text!r}")

    def mounts(self):
        text = self.read("mounts")
        if text is None:
            return
        self.check(text.endswith("\n") and text.strip() != "", "mounts: empty or no final newline")
        have_root = False
        for line in text.rstrip("\n").split("\n"):
            f = line.split(" ")
            if not self.check(len(f) == 6, f"mounts: {len(f)} fields in {line!r}"):
                continue
            src, on, fstype, opts, freq, passno = f
            have_root |= on == "/"
            self.check(on.startswith("/"), f"mounts: mount point {on!r}")
            self.check(INT_RE.match(freq) and INT_RE.match(passno), f"mounts: dump and pass in {line!r}")
            words = opts.split(",")
            self.check(words[0] in ("ro", "rw"), f"mounts: options {opts!r} do not begin with ro or rw")
            if self.board:
                self.check(freq == "0" and passno == "0", f"mounts: {line!r} does not end in 0 0")
                rest = words[1:]
                self.check(rest == [w for w in MOUNT_FLAG_WORDS if w in rest], f"mounts: flag words {opts!r}")
                self.check(fstype not in ("procfs", "ext2fs"), f"mounts: type {fstype!r} not renamed")
        self.check(have_root, "mounts: no / line")

    def mounts_chroot(self):
        """A chrooted reader's mounts (board trees that carry one): the
        mounts it can see, then one "/" line for its root, last."""
        path = os.path.join(self.root, "mounts-chroot")
        if not self.board or not os.path.exists(path):
            return
        text = self.read("mounts-chroot")
        if text is None:
            return
        lines = [l.split(" ") for l in text.rstrip("\n").split("\n")] if text else []
        on = [l[1] for l in lines if len(l) == 6]
        self.check(len(on) == len(lines) and len(lines) >= 2, f"mounts-chroot: {text!r}")
        self.check(on.count("/") == 1 and on[-1:] == ["/"], f"mounts-chroot: the root line is not last: {on}")
        self.check("/proc" in on and not any(o.startswith("/tmp") for o in on),
                   f"mounts-chroot: mount points not relative to the chroot: {on}")

    def devices(self):
        text = self.read("devices")
        if text is None:
            return
        row = r"^ *\d+ \S.*$" if not self.board else r"^(?: {2}\d| \d\d|\d{3,}) \S+$"
        parts = text.split("\n\nBlock devices:\n")
        if not self.check(text.startswith("Character devices:\n") and len(parts) == 2, "devices: the two headers"):
            return
        char_rows = parts[0].split("\n")[1:]
        block_rows = parts[1].rstrip("\n").split("\n") if parts[1] else []
        self.check(len(char_rows) > 0, "devices: no character rows")
        for r in char_rows + block_rows:
            self.check(re.match(row, r) is not None, f"devices: row {r!r}")
        self.check(len(text) <= 8191 or not self.board, "devices: longer than 8191 bytes")

    def stat(self):
        text = self.read("stat")
        if text is None:
            return
        lines = {}
        for line in text.rstrip("\n").split("\n"):
            f = line.split()
            if f:
                lines.setdefault(f[0], f[1:])
        for key in ("cpu", "cpu0", "intr", "ctxt", "btime"):
            self.check(key in lines, f"stat: no {key} line")
        for key in ("cpu", "cpu0"):
            if key in lines:
                v = lines[key]
                self.check(len(v) >= 4 and all(INT_RE.match(x) for x in v), f"stat: {key} counters {v}")
        if not self.board:
            return
        self.check(lines.get("cpu") is not None and len(lines["cpu"]) == 4, "stat: cpu line is not four counters")
        self.check(lines.get("cpu") == lines.get("cpu0"), "stat: cpu0 differs from cpu on one processor")
        self.check(lines.get("disk") == ["0", "0", "0", "0"], "stat: disk line")
        for key in ("page", "swap"):
            v = lines.get(key, [])
            self.check(len(v) == 2 and all(INT_RE.match(x) for x in v), f"stat: {key} line {v}")
        self.check(text.startswith("cpu ") and text.endswith("\n"), "stat: layout")
        if "boottime" in self.report and "btime" in lines:
            self.check(lines["btime"] == [self.report["boottime"]], "stat: btime is not the board's boot time")

    def loadavg(self):
        text = self.read("loadavg")
        if text is None:
            return
        m = re.match(r"^(\d+\.\d\d) (\d+\.\d\d) (\d+\.\d\d) (\d+)/(\d+) (\d+)\n$", text)
        if not self.check(m is not None, f"loadavg: {text!r}"):
            return
        running, total, last = int(m.group(4)), int(m.group(5)), int(m.group(6))
        self.check(running <= total, "loadavg: more running than processes")
        if self.board:
            self.check(running == 1 and last == 30000, "loadavg: running and last pid are not 1 and 30000")
            if "nprocs" in self.report:
                self.check(total == int(self.report["nprocs"]), "loadavg: process count is not the board's")

    def version(self):
        text = self.read("version")
        if text is None:
            return
        m = re.match(r"^(\S+) version (\S+) \((\S+)@(\S+)\) \(([^()]*)\) (.*)\n$", text)
        if not self.check(m is not None, f"version: {text!r}"):
            return
        if self.board:
            self.check(m.group(1) == "Sorvik" and m.group(4) == "localhost", "version: type or host")
            self.check(m.group(5) == "gcc version 4.8.4", "version: compiler text")
            self.check("\n" not in m.group(6), "version: banner not cut at its newline")

    # ---- per-process files

    def pid_stat(self, pid):
        text = self.read(f"{pid}/stat")
        if text is None:
            return
        m = re.match(r"^(\d+) \((.*)\) (\S) (.*)\n$", text, re.S)
        if not self.check(m is not None, f"{pid}/stat: {text!r}"):
            return
        rest = m.group(4).split(" ")
        fields = [m.group(1), m.group(2), m.group(3)] + rest
        n = len(fields)
        if not self.check(n == 39 if self.board else n >= 39, f"{pid}/stat: {n} fields"):
            return
        for num, name in PID_STAT_FIELDS.items():
            if num in (2, 3):
                continue
            self.check(INT_RE.match(fields[num - 1]) is not None, f"{pid}/stat: {name} {fields[num - 1]!r}")
        self.check(fields[0] == str(pid), f"{pid}/stat: pid {fields[0]}")
        states = BOARD_STATES if self.board else LINUX_STATES
        self.check(fields[2] in states, f"{pid}/stat: state {fields[2]!r}")
        if not self.board:
            return
        self.check(int(fields[27]) == STACK_TOP, f"{pid}/stat: startstack {fields[27]}")
        for num in (29, 30, 32):
            self.check(fields[num - 1] == "0", f"{pid}/stat: field {num} is {fields[num - 1]}")
        self.check(int(fields[25]) <= int(fields[26]), f"{pid}/stat: code start above its end")
        r = self.report
        for key, num in (("pid", 1), ("ppid", 4), ("pgid", 5), ("sid", 6), ("nlwps", 20), ("exitsig", 38)):
            if key in r:
                self.check(fields[num - 1] == r[key], f"{pid}/stat: {PID_STAT_FIELDS[num]} {fields[num - 1]} "
                                                      f"is not the board's {r[key]}")
        if "comm" in r:
            self.check(fields[1] == r["comm"], f"{pid}/stat: comm {fields[1]!r}")

    def wait_channels(self, pid):
        """Init's stat read while it waited, by root and by an ordinary user
        (board trees that carry them): the wait channel is a kernel address
        for root only."""
        for name, for_root in (("stat-root-waiting", True), ("stat-user-waiting", False)):
            if not self.board or not os.path.exists(os.path.join(self.root, pid, name)):
                continue
            text = self.read(f"{pid}/{name}")
            if text is None:
                continue
            f = text[text.rfind(")") + 2:].split(" ") if ")" in text else []
            if not self.check(len(f) == 37 and INT_RE.match(f[32]), f"{pid}/{name}: {text!r}"):
                continue
            wchan = int(f[32])
            if for_root:
                self.check(wchan >= 0xF0000000, f"{pid}/{name}: wait channel {wchan:#x} is no kernel address")
            else:
                self.check(wchan == 0, f"{pid}/{name}: an ordinary user sees the wait channel {wchan:#x}")

    def pid_statm(self, pid):
        text = self.read(f"{pid}/statm")
        if text is None:
            return
        f = text.rstrip("\n").split(" ")
        self.check(text.endswith("\n"), f"{pid}/statm: no final newline")
        if not self.check(len(f) == 7 and all(x.isdigit() for x in f), f"{pid}/statm: {text!r}"):
            return
        if self.board:
            size, _rss, _shared, text_pages, data, stack, zero = (int(x) for x in f)
            self.check(size == text_pages + data + stack, f"{pid}/statm: size is not text + data + stack")
            self.check(zero == 0, f"{pid}/statm: last field {zero}")


def read_report(path):
    report = {}
    if path is None:
        return report
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split(" ", 1)
            if len(parts) == 2:
                report[parts[0]] = parts[1]
    return report


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", required=True, help="the tree (/proc for the host's own)")
    ap.add_argument("--pid", help="process directory to check (default: the report's pid, or this process)")
    ap.add_argument("--board", action="store_true", help="hold the tree to the board's exact layout")
    ap.add_argument("--report", help="KEY VALUE lines the board recorded")
    a = ap.parse_args()
    try:
        report = read_report(a.report)
    except OSError as e:
        print(f"report: cannot read: {e}")
        print("0 passed, 1 failed")
        return 1
    pid = a.pid or report.get("pid") or str(os.getpid())
    c = Checker(a.root, a.board, report)
    for fn in (c.meminfo, c.cpuinfo, c.uptime, c.mounts, c.mounts_chroot, c.devices, c.stat, c.loadavg, c.version):
        fn()
    c.pid_stat(pid)
    c.wait_channels(pid)
    c.pid_statm(pid)
    for f in c.faults:
        print(f)
    print(f"{c.passed} passed, {len(c.faults)} failed")
    return 1 if c.faults else 0


if __name__ == "__main__":
    sys.exit(main())
