#!/usr/bin/env python3
"""tools/procfs-linux-check.py against a board-layout tree and its spoilt copies.

A tree written as the board writes it (with a matching report) passes;
each spoilt copy, one fault per row, fails with the fault named; a tree
missing a file fails.  Prints "N passed, N failed".
"""

import os
import shutil
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(__file__), "..", "procfs-linux-check.py")
PID = "7"


def mem_table(npages, free, filep, cached, swp, swpused):
    p = lambda n: n * 4096
    k = lambda n: n * 4
    return ("        total:    used:    free:  shared: buffers: cached:\n"
            f"Mem:  {p(npages):8d} {p(npages - free):8d} {p(free):8d} {0:8d} {p(filep):8d} {p(cached):8d}\n"
            f"Swap: {p(swp):8d} {p(swpused):8d} {p(swp - swpused):8d}\n"
            f"MemTotal:  {k(npages):8d} kB\nMemFree:   {k(free):8d} kB\nMemShared: {0:8d} kB\n"
            f"Buffers:   {k(filep):8d} kB\nCached:    {k(cached):8d} kB\nSwapTotal: {k(swp):8d} kB\n"
            f"SwapFree:  {k(swp - swpused):8d} kB\n")


def pid_stat(fields=39, wchan="0"):
    f = [PID, "(init)", "S", "1", "7", "7", "0", "-1", "16386", "12", "0", "1", "0", "3", "5", "0", "0", "20",
         "-8", "1", "0", "12345", "40", "24", "9223372036854775807", "4096", "65536", str(0xEFFFE000), "0", "0",
         "0", "0", "0", "0", wchan, "9", "4", "20", "0"]
    return " ".join(f[:fields]) + "\n"


BOARD = {
    "meminfo": mem_table(8192, 5000, 300, 900, 2048, 100),
    "cpuinfo": "",
    "uptime": "12.34 10.02\n",
    "mounts": "/dev/wd0a / ffs rw 0 0\nprocfs /proc proc rw,nosuid,noexec 0 0\n",
    "mounts-chroot": "procfs /proc proc rw 0 0\nroot_device / ffs rw 0 0\n",
    "devices": "Character devices:\n  0 cons\n  3 wd\n\nBlock devices:\n  0 wd\n",
    "stat": "cpu 10 0 20 900\ncpu0 10 0 20 900\ndisk 0 0 0 0\npage 5 0\nswap 0 0\nintr 400\nctxt 800\n"
            "btime 1700000000\n",
    "loadavg": "0.50 0.20 0.10 1/9 30000\n",
    "version": "Sorvik version 7.0.1 (sorvik@localhost) (gcc version 4.8.4) Sorvik 7.0.1 (CATS) #0: 12.2.0\n",
    f"{PID}/stat": pid_stat(),
    f"{PID}/statm": "12 6 0 3 4 5 0\n",
    f"{PID}/stat-root-waiting": pid_stat(wchan=str(0xF1234560)),
    f"{PID}/stat-user-waiting": pid_stat(),
}
REPORT = ("pagesize 4096\nnpages 8192\nswpages 2048\nswpginuse 100\nboottime 1700000000\nnprocs 9\n"
          f"pid {PID}\nppid 1\npgid 7\nsid 7\ncomm init\nnlwps 1\nexitsig 20\n")

# (file, spoilt text or None to remove it, a word the fault line holds)
SPOILT = [
    ("stat", BOARD["stat"].replace("cpu0 10 0 20 900", "cpu0 10 0 21 900"), "cpu0"),
    ("stat", BOARD["stat"].replace("cpu 10 0 20 900", "cpu 10 0 20 900 0"), "four"),
    ("stat", BOARD["stat"].replace("btime 1700000000", "btime 1700000001"), "btime"),
    ("meminfo", BOARD["meminfo"].replace("MemShared:        0", "MemShared:        4"), "shared"),
    ("meminfo", mem_table(8192, 5000, 300, 900, 2048, 100).replace(
        f"{(8192 - 5000) * 4096:8d}", f"{(8192 - 4999) * 4096:8d}", 1), "used"),
    ("meminfo", mem_table(8000, 5000, 300, 900, 2048, 100), "MemTotal"),
    ("meminfo", BOARD["meminfo"].split("\n", 1)[1], "header"),
    ("cpuinfo", "processor\t: 0\n", "cpuinfo"),
    ("uptime", "12.3 10.02\n", "uptime"),
    ("mounts", BOARD["mounts"].replace(" proc ", " procfs "), "procfs"),
    ("mounts", BOARD["mounts"].replace("nosuid,noexec", "noexec,nosuid"), "flag"),
    ("mounts-chroot", "root_device / ffs rw 0 0\nprocfs /proc proc rw 0 0\n", "last"),
    ("mounts-chroot", "procfs /tmp/proc proc rw 0 0\nroot_device / ffs rw 0 0\n", "relative"),
    ("devices", BOARD["devices"].replace("  3 wd", "3 wd"), "row"),
    ("loadavg", "0.50 0.20 0.10 2/9 30000\n", "loadavg"),
    ("loadavg", "0.50 0.20 0.10 1/8 30000\n", "count"),
    ("version", BOARD["version"].replace("gcc version 4.8.4", "gcc version 12.2.0"), "compiler"),
    (f"{PID}/stat", pid_stat(38), "fields"),
    (f"{PID}/stat", pid_stat().replace(str(0xEFFFE000), "0"), "startstack"),
    (f"{PID}/stat", pid_stat().replace(" 7 7 0 -1 ", " 7 8 0 -1 ", 1), "session"),
    (f"{PID}/stat", pid_stat().replace(" S ", " D ", 1), "state"),
    (f"{PID}/statm", "13 6 0 3 4 5 0\n", "size"),
    (f"{PID}/stat-user-waiting", pid_stat(wchan=str(0xF1234560)), "ordinary user"),
    (f"{PID}/stat-root-waiting", pid_stat(), "no kernel address"),
    (f"{PID}/statm", "12 6 0 3 4 5\n", "statm"),
    ("loadavg", None, "cannot read"),
]


# What else the board copies: the texts the parser does not read and the
# links (the Linux readers need them).
EXTRA = {f"{PID}/maps": "00008000-00010000 r-xp 00000000 00:00 0 \n", f"{PID}/cmdline": "init\0"}
LINKS = {"curproc": PID, "self": "curproc", f"{PID}/cwd": "/", f"{PID}/root": "/"}


def write_tree(root, files, extra=True):
    for name, text in {**files, **(EXTRA if extra else {})}.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    for name, target in (LINKS if extra else {}).items():
        os.symlink(target, os.path.join(root, name))
    with open(os.path.join(root, "report"), "w") as f:
        f.write(REPORT)


def run(root):
    r = subprocess.run([sys.executable, CHECK, "--root", root, "--board", "--report",
                        os.path.join(root, "report")], capture_output=True, text=True)
    return r.returncode, r.stdout


def main():
    passed = failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        good = os.path.join(tmp, "good")
        write_tree(good, BOARD)
        rc, out = run(good)
        if rc == 0:
            passed += 1
        else:
            failed += 1
            print(f"board tree rejected:\n{out}")
        for i, (name, text, word) in enumerate(SPOILT):
            root = os.path.join(tmp, f"bad{i}")
            files = dict(BOARD)
            if text is None:
                del files[name]
            else:
                files[name] = text
            write_tree(root, files)
            rc, out = run(root)
            faults = [l for l in out.splitlines() if not l.endswith(" failed")]
            if rc != 0 and any(word in l for l in faults):
                passed += 1
            else:
                failed += 1
                print(f"spoilt {name} ({word}) not caught: rc {rc}\n{out}")
            shutil.rmtree(root)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
