#!/usr/bin/env python3
"""Self-test of tools/gen-syscalls.py: the real table and what its outputs
say, then copies of it with one fault each, every one refused with its
report."""
import argparse
import os
import re
import subprocess
import sys
import tempfile


def row(text, num):
    m = re.search(rf"^{num}\t.*$", text, re.M)
    return m.group(0)


def faults(good):
    r3, r5, r8, r198 = row(good, 3), row(good, 5), row(good, 8), row(good, 198)
    return [
        (good.replace(r5 + "\n", ""), "call 6 where 5 belongs"),
        (good.replace(r5 + "\n", "") + "512\tx\t0\t0\tnosys\n", "call 6 where 5 belongs"),
        (good.replace(r3, "3\tread\t11\t0\tnotbuilt"), "11 argument words"),
        (good.replace(r198, "198\t__syscall\t10\t0x22002\tsys___syscall"), "64-bit argument count 2 but 1 marked"),
        (good.replace(r198, "198\t__syscall\t10\t0x81031002\tsys___syscall"), "unknown flag bits"),
        (good.replace(r5, "5\tread\t0\t0\tnotbuilt"), "name read already used by call 3"),
        (good.replace(r8, "8\t-\t2\t0\tnomodule"), "nomodule slots take no arguments"),
        (good.replace(r3, "3\t-\t0\t0\tnotbuilt"), "notbuilt needs the call's name"),
        (good.replace(r3, "3\tread\t0\t0\tsys-read"), "bad handler sys-read"),
        (good.replace(r3, "3\tread\t0\t0"), "4 columns, want 5"),
        (good.replace('include "sys/sysctl.h"', "include sys/sysctl.h"), "bad include"),
    ]


def records(root):
    """Every argument record of the tree's headers: name -> member types,
    aliases (#define name other_args) followed."""
    found, alias = {}, {}
    for d in ("sys", "arch/arm/include/machine"):
        for name in sorted(os.listdir(os.path.join(root, d))):
            if not name.endswith(".h"):
                continue
            text = open(os.path.join(root, d, name)).read()
            for m in re.finditer(r"struct\s+(sys_\w+_args)\s*\{(.*?)\};", text, re.S):
                types = []
                for member in m.group(2).split(";"):
                    member = member.strip()
                    if not member:
                        continue
                    arg = re.match(r"syscallarg\((.*)\)\s*\w+$", member, re.S)
                    types.append(arg.group(1) if arg else member.rsplit(None, 1)[0])
                found[m.group(1)] = types
            for m in re.finditer(r"^#define\s+(sys_\w+_args)\s+(sys_\w+_args)\s*$", text, re.M):
                alias[m.group(1)] = m.group(2)
    for a, b in alias.items():
        if b in found:
            found[a] = found[b]
    return found


def pointer_flag_faults(table, root):
    """Calls whose argument record holds a pointer but whose row lacks the
    user-pointer flag (0x4000000), and built calls with arguments whose
    record is nowhere to be found."""
    recs = records(root)
    out = []
    for line in table.splitlines():
        cols = line.partition("#")[0].split()
        if len(cols) != 5 or cols[4] in ("notbuilt", "nomodule", "nosys") or int(cols[2], 0) == 0:
            continue
        types = recs.get(cols[4] + "_args")
        if types is None:
            out.append(f"call {cols[0]} {cols[1]}: no record {cols[4]}_args")
        elif any("*" in t for t in types) and not int(cols[3], 0) & 0x4000000:
            out.append(f"call {cols[0]} {cols[1]}: a pointer argument without the user-pointer flag")
    return out


def run(gen, text, tmp):
    table = os.path.join(tmp, "table")
    outs = {k: os.path.join(tmp, k) for k in ("kernel", "header", "stubs")}
    with open(table, "w") as f:
        f.write(text)
    for p in outs.values():
        if os.path.exists(p):
            os.unlink(p)
    args = [sys.executable, gen, table] + [x for k, p in outs.items() for x in (f"--{k}", p)]
    proc = subprocess.run(args, capture_output=True, text=True)
    bodies = {k: open(p).read() for k, p in outs.items()} if proc.returncode == 0 else {}
    return proc.returncode, proc.stderr, bodies


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--generator", required=True)
    ap.add_argument("--table", required=True)
    args = ap.parse_args()
    good = open(args.table).read()
    failed = passed = 0
    with tempfile.TemporaryDirectory() as tmp:
        rc, err, out = run(args.generator, good, tmp)
        want = [
            ("kernel", "    {10, 40, 0x31002, sy_sys___syscall},  // 198 __syscall"),
            ("kernel", "    {3, 12, 0x4000000, sy_sys_recvmsg},  // 27 recvmsg"),
            ("kernel", "    {1, 4, 0x0, sy_sys_kqueue1},  // 455 kqueue1"),
            ("kernel", "    {4, 16, 0x4000000, sy_sys_ktrace},  // 45 ktrace"),
            ("kernel", "    {3, 12, 0x4000000, sy_sys_read},  // 3 read"),
            ("kernel", "    {0, 0, 0x0, sys_nomodule},  // 8 -"),
            ("kernel", "    {0, 0, 0x0, sys_nosys},  // 391 -"),
            ("kernel", "    {0, 0, 0x0, sys_nomodule},  // 7 compat_50_wait4"),
            ("kernel", "    return sys___clock_gettime50(l, static_cast<const struct sys___clock_gettime50_args*>(v), rv);"),
            # A call without arguments has no record to check or cast to.
            ("kernel", "int sy_sys_munlockall(struct lwp* l, const void* v, register_t* rv) {\n    return sys_munlockall(l, v, rv);\n}"),
            ("header", "#define SYS_read 3\n"),
            ("header", "#define SYS___clock_gettime50 427\n"),
            ("header", "#define SYS_MAXSYSCALL 481\n"),
            ("stubs", "read:\n\tswi\t0x3\n\tmovcc\tpc, lr\n\tb\t__cerror\n"),
            ("stubs", "pmc_get_info:\n\tswi\t0x155\n"),
        ]
        if rc != 0:
            print(f"not ok - the table is refused: {err}")
            return 1
        for k, text in want:
            if text in out[k]:
                passed += 1
            else:
                failed += 1
                print(f"not ok - {k} lacks {text!r}")
        for k, text in (("stubs", "compat_50_wait4:"), ("header", "SYS_-")):
            if text in out[k]:
                failed += 1
                print(f"not ok - {k} has {text!r}")
            else:
                passed += 1
        if out["kernel"].count("sys_nosys}") != 92 or out["kernel"].count("},  // ") != 512:
            failed += 1
            print("not ok - the kernel table does not hold 512 slots with 92 unassigned")
        root = os.path.dirname(os.path.dirname(os.path.abspath(args.table)))
        for fault in pointer_flag_faults(good, root):
            failed += 1
            print(f"not ok - {fault}")
        # The scan itself sees a flag taken away.
        if not pointer_flag_faults(good.replace(row(good, 3), "3\tread\t3\t0\tsys_read"), root):
            failed += 1
            print("not ok - a read row without the user-pointer flag goes unseen")
        else:
            passed += 1
        for text, report in faults(good):
            rc, err, _ = run(args.generator, text, tmp)
            if rc != 0 and report in err:
                passed += 1
            else:
                failed += 1
                print(f"not ok - want refusal {report!r}, got rc {rc}: {err.strip()}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
