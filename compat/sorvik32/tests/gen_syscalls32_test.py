#!/usr/bin/env python3
"""Self-test of tools/gen-syscalls32.py: the real table passes, then
copies of it with one fault each are refused with their report; the
plain wrappers it writes name every argument of their rows."""
import argparse
import re
import subprocess
import sys
import tempfile


def row(text, num):
    return re.search(rf"^{num}\t.*$", text, re.M).group(0)


def faults(good):
    r0, r3, r8, r20, r173, r199, r391 = (row(good, n) for n in (0, 3, 8, 20, 173, 199, 391))
    return [
        # The indirect calls' trace array holds 8 slots: nothing else may have more.
        (good.replace(r173, "173\tpread\t9\t0\tnotbuilt:sorvik32_pread\t(int fd, void* buf, size_t nbyte, int pad,"
                            " off_t offset, int more, int most, int last)"),
         "9 argument slots (at most 8: the indirect calls trace at most that many)"),
        (good.replace(r0, "0\tsyscall\t11\t0x2\tsorvik32_syscall\t(int code, register_t args[10])"),
         "11 argument slots (at most 10)"),
        (good.replace(r199, "199\tlseek\t4\t0\tsorvik32_lseek\t(int fd, int pad, off_t offset, int whence)"),
         "4 slots but the arguments take 5"),
        (good.replace(r199, "199\tlseek\t4\t0\tsorvik32_lseek\t(int fd, off_t offset, int whence)"),
         "64-bit argument offset at odd slot 1"),
        (good.replace(r199, "199\tlseek\t5\t0x91000\tsorvik32_lseek\t(int fd, int pad, off_t offset, int whence)"),
         "flags 0x91000, want 0x0"),
        (good.replace(r0, r0.replace("0x2", "0")), "flags 0x0, want 0x2"),
        (good.replace(r199, "199\tlseek\t5\t0\tsorvik32_lseek\t(int fd, int pad, float offset, int whence)"),
         "unknown type float"),
        (good.replace(r199, "199\tlseek\t5\t0\tsorvik32_lseek"), "a wrapper's row lists its arguments"),
        (good.replace(r3, "3\tread\t3\t0\tnotbuilt:sys_read\t(int fd, void* buf, size_t nbyte)"),
         "notbuilt names the wrapper to come"),
        (good.replace(r3, "3\tread\t3\t0\tsys_read=sys_read\t(int fd, void* buf, size_t nbyte)"),
         "only a wrapper forwards to sys_read"),
        (good.replace(r391, "391\tnothing\t0\t0\tnullop"), "nullop takes no name and no arguments"),
        (good.replace(r20, "20\t-\t0\t0\tsys_getpid"), "a handler for a call without a name"),
        (good.replace(r8, "8\t-\t2\t0\tnosys\t(int a, int b)"), "nosys takes no name and no arguments"),
        (good.replace(r3, r3.replace("\tread\t", "\tlseek\t")), "name lseek already used by call 3"),
        (good.replace(r199 + "\n", ""), "call 200 where 199 belongs"),
    ]


def run(gen, text, *extra):
    with tempfile.TemporaryDirectory() as d:
        path = f"{d}/syscalls32.master"
        with open(path, "w") as f:
            f.write(text)
        out = f"{d}/sysent.cpp"
        p = subprocess.run([sys.executable, gen, path, "--kernel", out, *extra], capture_output=True, text=True)
        body = open(out).read() if p.returncode == 0 else ""
        return p.returncode, p.stderr, body


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--generator", required=True)
    ap.add_argument("--table", required=True)
    args = ap.parse_args()
    good = open(args.table).read()
    failed = 0

    rc, err, body = run(args.generator, good)
    if rc != 0:
        print(f"the real table is refused: {err}")
        return 1
    # A plain wrapper puts every argument of its row into the native record.
    for m in re.finditer(r"^(\d+)\t\S+\t\d+\t\S+\t(sorvik32_\w+)=(\w+)\t\((.*)\)$", good, re.M):
        wrapper, names = m.group(2), re.findall(r"(\w+)(?:\[\d+\])?\s*(?:,|$)", m.group(4))
        fn = re.search(rf"int sy_{wrapper}\(.*?\n}}\n", body, re.S)
        if fn is None:
            print(f"{wrapper}: no wrapper written")
            failed += 1
            continue
        for n in names:
            if f"na.{n}" not in fn.group(0):
                print(f"{wrapper}: argument {n} not copied")
                failed += 1
        if f"return {m.group(3)}(l, &na, rv);" not in fn.group(0):
            print(f"{wrapper}: does not call {m.group(3)}")
            failed += 1

    for text, want in faults(good):
        rc, err, _ = run(args.generator, text)
        if rc == 0 or want not in err:
            print(f"fault not reported as '{want}': rc {rc}, {err.strip()}")
            failed += 1
    if failed:
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
