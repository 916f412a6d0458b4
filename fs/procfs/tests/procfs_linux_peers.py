#!/usr/bin/env python3
"""The Linux-layout process files read by Linux's own programs.

  procfs_linux_peers.py --emu EMU --kernel KERNEL --image IMG --work OUT
  procfs_linux_peers.py --tree DIR

With --image: boots (strict caches) a copy of the root image whose init
(tests/user/procfs_linux_copy.c) copies every text and link of a Linux
procfs mount into /ptree with a report of the system's own values, halts;
the tree is then read out of the image with sleuthkit (fls, icat, istat).  With
--tree the tree is already on the host (its report beside it).

The tree is held to the board's layout and report by
tools/procfs-linux-check.py, then bound over /proc in a private mount
namespace (unshare) where procps (free -k, uptime, top -b -n 1 -p N,
pmap N, pwdx N), util-linux findmnt --tab-file and Debian's python3-psutil
(boot_time, cpu_stats, pids) read it; what they show must agree with the
texts.  The readers' known limits on this layout are run too and reported
as LIMIT lines (psutil 5.9.4 rejects meminfo's table header, the
four-counter cpu line and the 39-field stat; ps needs its own pid in the
tree); one that no longer holds is a NOTE.  Prints "N passed, N failed".
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tests", "ffsboot"))
sys.path.insert(0, os.path.join(SRC, "tools", "ffs"))
CHECK = os.path.join(SRC, "tools", "procfs-linux-check.py")
DEBIAN_PYTHON = "/usr/bin/python3"
TOOLS = ["free", "uptime", "top", "pmap", "pwdx", "findmnt", "unshare", "mount", "fls", "icat", "istat"]


class Verdict:
    def __init__(self):
        self.passed = 0
        self.failed = []

    def check(self, ok, what):
        if ok:
            self.passed += 1
        else:
            self.failed.append(what)
            print("FAIL: " + what)
        return ok


def boot(a, v):
    import boot_console  # noqa: E402
    shutil.copyfile(a.image, a.work)
    cmd = boot_console.command(a.emu, a.kernel, f"{a.work},channel=0,drive=0", a.budget, a.timeout,
                               emu_options=["--cache", "strict"])
    rc, lines = boot_console.run(cmd)
    for b in boot_console.ended_badly(rc, lines):
        v.check(False, b)
    v.check(any(re.match(r"procfslinux: \d+ texts, \d+ links, 0 failed$", l) for l in lines),
            "the init's copy line with 0 failed")
    v.check("The operating system has halted." in lines, "the halt")


def extract(image, out, v):
    """The /ptree of IMAGE (a labelled disk or a bare file system) into OUT."""
    import ffscheck  # noqa: E402
    with open(image, "rb") as f:
        off, _ = ffscheck.find_partition(f.read(1024))
    opts = ["-f", "ufs2", "-o", str(off // 512)]
    r = subprocess.run(["fls", *opts, "-r", "-p", image], capture_output=True, text=True)
    if not v.check(r.returncode == 0, f"fls: {r.stderr.strip()}"):
        return False
    count = 0
    for line in r.stdout.splitlines():
        m = re.match(r"^(\S)/(\S) \*?\s*(\d+)(?:\(realloc\))?:\t(ptree(?:/.*)?)$", line)
        if not m:
            continue
        kind, ino, rel = m.group(1), m.group(3), m.group(4)
        dst = os.path.join(out, rel[len("ptree"):].lstrip("/"))
        if kind == "d":
            os.makedirs(dst, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        if kind == "l":
            # A short link's target lives in its inode, which icat does not
            # read: istat names it.
            st = subprocess.run(["istat", *opts, image, ino], capture_output=True, text=True)
            m = re.search(r"^symbolic link to: (.*)$", st.stdout, re.M)
            if not v.check(st.returncode == 0 and m is not None, f"istat {rel}: {st.stderr.strip()}"):
                continue
            os.symlink(m.group(1), dst)
        else:
            data = subprocess.run(["icat", *opts, image, ino], capture_output=True)
            if not v.check(data.returncode == 0, f"icat {rel}: {data.stderr.decode(errors='replace').strip()}"):
                continue
            with open(dst, "wb") as f:
                f.write(data.stdout)
        count += 1
    return v.check(count > 0, "no /ptree entries in the image")


def read_report(tree):
    rep = {}
    with open(os.path.join(tree, "report")) as f:
        for line in f:
            k, _, val = line.rstrip("\n").partition(" ")
            rep[k] = val
    return rep


def text(tree, name):
    with open(os.path.join(tree, name)) as f:
        return f.read()


def in_tree(tree, shell):
    """Runs SHELL with TREE bound over /proc in a private mount namespace."""
    # Root needs no user namespace, and a chrooted process (CI's root) may not
    # make one.
    ns = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-rm"]
    r = subprocess.run(ns + ["sh", "-c", 'mount --bind "$0" /proc && ' + shell, tree],
                       capture_output=True, text=True, timeout=60)
    print(f"$ {shell}\n{r.stdout}{r.stderr}", end="")
    return r


def procps(tree, pid, rep, v):
    kb = dict(re.findall(r"^(\w+):\s+(\d+) kB$", text(tree, "meminfo"), re.M))
    r = in_tree(tree, "free -k")
    m = re.search(r"^Mem:\s+(\d+)\s+\d+\s+(\d+)", r.stdout, re.M)
    v.check(r.returncode == 0 and m is not None and m.group(1) == kb.get("MemTotal") and m.group(2) == kb.get(
        "MemFree"), f"free -k: {r.stdout.strip()} {r.stderr.strip()}")
    s = re.search(r"^Swap:\s+(\d+)\s+\d+\s+(\d+)", r.stdout, re.M)
    v.check(s is not None and s.group(1) == kb.get("SwapTotal") and s.group(2) == kb.get("SwapFree"),
            f"free -k swap: {r.stdout.strip()}")

    load = text(tree, "loadavg").split()[:3]
    r = in_tree(tree, "uptime")
    m = re.search(r"load average: ([\d.]+), ([\d.]+), ([\d.]+)", r.stdout)
    v.check(r.returncode == 0 and m is not None and list(m.groups()) == load, f"uptime: {r.stdout.strip()}")

    stat = text(tree, f"{pid}/stat")
    comm = stat[stat.index("(") + 1:stat.rindex(")")]
    r = in_tree(tree, f"top -b -n 1 -p {pid}")
    row = [l.split() for l in r.stdout.splitlines() if l.split()[:1] == [pid]]
    v.check(r.returncode == 0 and len(row) == 1 and row[0][-1] == comm, f"top -p {pid}: {r.stdout.strip()}")

    r = in_tree(tree, f"pmap {pid}")
    lines = r.stdout.splitlines()
    cmdline = text(tree, f"{pid}/cmdline").split("\0")[0]
    v.check(r.returncode == 0 and lines and re.match(rf"^{pid}:\s+{re.escape(cmdline)}", lines[0]) is not None
            and lines[-1].split()[:1] == ["total"], f"pmap {pid}: {r.stdout.strip()} {r.stderr.strip()}")

    cwd = os.readlink(os.path.join(tree, pid, "cwd"))
    r = in_tree(tree, f"pwdx {pid}")
    v.check(r.returncode == 0 and r.stdout.strip() == f"{pid}: {cwd}", f"pwdx {pid}: {r.stdout.strip()}")

    mounts = [l.split() for l in text(tree, "mounts").splitlines()]
    r = subprocess.run(["findmnt", "--tab-file", os.path.join(tree, "mounts"), "-n", "-l", "-o",
                        "TARGET,SOURCE,FSTYPE,OPTIONS"], capture_output=True, text=True)
    got = [l.split() for l in r.stdout.splitlines()]
    want = [[m[1], m[0], m[2], m[3]] for m in mounts]
    v.check(r.returncode == 0 and sorted(got) == sorted(want), f"findmnt: {got} against {want}")

    r = in_tree(tree, "ps -p " + pid)
    if r.returncode != 0:
        print(f"LIMIT holds: ps needs its own pid in the tree ({r.stderr.strip() or r.stdout.strip()})")
    else:
        print("NOTE: ps ran on the tree")


PSUTIL = r"""
import json, sys, psutil
psutil.PROCFS_PATH = sys.argv[1]
pid = int(sys.argv[2])
out = {"boot_time": psutil.boot_time(), "cpu_stats": list(psutil.cpu_stats()), "pids": psutil.pids()}
for name, fn in (("virtual_memory", psutil.virtual_memory), ("cpu_times", psutil.cpu_times),
                 ("process", lambda: psutil.Process(pid).as_dict(attrs=["pid", "name", "ppid", "status"]))):
    try:
        fn()
        out[name] = None
    except Exception as e:
        out[name] = type(e).__name__ + ": " + str(e)
print(json.dumps(out))
"""


def psutil_reads(tree, pid, rep, v):
    import json
    r = subprocess.run([DEBIAN_PYTHON, "-c", PSUTIL, tree, pid], capture_output=True, text=True)
    if not v.check(r.returncode == 0, f"psutil: {r.stderr.strip()}"):
        return
    out = json.loads(r.stdout)
    lines = {l.split()[0]: l.split()[1:] for l in text(tree, "stat").splitlines() if l.split()}
    v.check(out["boot_time"] == float(lines["btime"][0]), f"psutil boot_time {out['boot_time']}")
    if "boottime" in rep:
        v.check(out["boot_time"] == float(rep["boottime"]), "psutil boot_time is not the board's")
    ctx, intr = out["cpu_stats"][0], out["cpu_stats"][1]
    v.check(ctx == int(lines["ctxt"][0]) and intr == int(lines["intr"][0]), f"psutil cpu_stats {out['cpu_stats']}")
    dirs = sorted(int(d) for d in os.listdir(tree) if d.isdigit())
    v.check(out["pids"] == dirs, f"psutil pids {out['pids']}, tree {dirs}")
    for name, why in (("virtual_memory", "meminfo's table header"), ("cpu_times", "the four-counter cpu line"),
                      ("process", "the 39-field stat")):
        if out[name] is not None:
            print(f"LIMIT holds: psutil {name} rejects {why} ({out[name]})")
        else:
            print(f"NOTE: psutil {name} now reads the tree")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--emu")
    ap.add_argument("--kernel")
    ap.add_argument("--image")
    ap.add_argument("--work")
    ap.add_argument("--tree")
    ap.add_argument("--synthetic", action="store_true",
                    help="a board-layout tree written by tools/tests/procfs_linux_check_test.py")
    ap.add_argument("--budget", default="20G")
    ap.add_argument("--timeout", type=float, default=200)
    a = ap.parse_args()
    v = Verdict()
    missing = [t for t in TOOLS if shutil.which(t) is None] + [p for p in [DEBIAN_PYTHON] if not os.path.exists(p)]
    v.check(not missing, f"peers not installed (tools/setup.sh): {missing}")
    with tempfile.TemporaryDirectory() as tmp:
        tree = a.tree
        if a.synthetic:
            sys.path.insert(0, os.path.join(SRC, "tools", "tests"))
            import procfs_linux_check_test as fixture  # noqa: E402
            tree = os.path.join(tmp, "synthetic")
            fixture.write_tree(tree, fixture.BOARD)
        if tree is None:
            if not all((a.emu, a.kernel, a.image, a.work)):
                ap.error("--image needs --emu, --kernel and --work")
            boot(a, v)
            tree = os.path.join(tmp, "ptree")
            os.makedirs(tree)
            extract(a.work, tree, v)
        if not missing and v.check(os.path.exists(os.path.join(tree, "report")), "no report in the tree"):
            rep = read_report(tree)
            pid = rep.get("pid", "")
            c = subprocess.run([sys.executable, CHECK, "--root", tree, "--board", "--report",
                                os.path.join(tree, "report")], capture_output=True, text=True)
            print(c.stdout, end="")
            v.check(c.returncode == 0, "tools/procfs-linux-check.py finds faults")
            if v.check(os.path.isdir(os.path.join(tree, pid)), f"no directory of process {pid!r}"):
                procps(tree, pid, rep, v)
                psutil_reads(tree, pid, rep, v)
    print(f"{v.passed} passed, {len(v.failed)} failed")
    return 1 if v.failed else 0


if __name__ == "__main__":
    sys.exit(main())
