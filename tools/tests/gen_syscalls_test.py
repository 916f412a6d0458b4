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
    r3, r5, r8, r198, r391 = row(good, 3), row(good, 5), row(good, 8), row(good, 198), row(good, 391)
    return [
        (good.replace(r5 + "\n", ""), "call 6 where 5 belongs"),
        (good.replace(r5 + "\n", "") + "512\tx\t0\t0\tnosys\n", "call 6 where 5 belongs"),
        (good.replace(r3, "3\tread\t11\t0\tnotbuilt"), "11 argument words"),
        (good.replace(r198, "198\t__syscall\t10\t0x22002\tsys___syscall"), "64-bit argument count 2 but 1 marked"),
        (good.replace(r198, "198\t__syscall\t10\t0x81031002\tsys___syscall"), "unknown flag bits"),
        (good.replace(r5, "5\tread\t0\t0\tnotbuilt"), "name read already used by call 3"),
        (good.replace(r8, "8\t-\t2\t0\tnomodule"), "a nameless nomodule slot takes no arguments"),
        (good.replace(r391, "391\t-\t0\t0x4000000\tnosys"), "nosys slots take no arguments"),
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


COMPAT_USER = "tests/user/include/compat_user.h"


def prototype_faults(table, header):
    """The old numbers' rows against the programs' prototypes of their
    stubs: each declared once, with as many arguments as the row has words
    (none of them 64-bit), and nothing declared without a row."""
    words = {}
    for line in table.splitlines():
        cols = line.partition("#")[0].split()
        if len(cols) == 5 and cols[1].startswith("compat_"):
            words[cols[1]] = int(cols[2], 0)
    protos = {}
    out = []
    for m in re.finditer(r"^\w[\w\s*]*?\b(compat_\w+)\(([^)]*)\);", header, re.M):
        params = m.group(2).strip()
        n = 0 if params in ("", "void") else params.count(",") + 1
        if m.group(1) in protos:
            out.append(f"{COMPAT_USER}: {m.group(1)} declared twice")
        protos[m.group(1)] = n
    for name, n in words.items():
        if name not in protos:
            out.append(f"{COMPAT_USER}: no prototype of {name}")
        elif protos[name] != n:
            out.append(f"{COMPAT_USER}: {name} takes {protos[name]} arguments, its row {n} words")
    for name in protos.keys() - words.keys():
        out.append(f"{COMPAT_USER}: {name} has no row")
    return out


def run(gen, text, tmp):
    table = os.path.join(tmp, "table")
    outs = {k: os.path.join(tmp, k) for k in ("kernel", "header", "stubs", "compat-stubs")}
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
            # The old numbers' slots carry their handlers' words: the
            # dispatcher fetches what is past r3 by the table.
            ("kernel", "    {4, 16, 0x4000000, sys_nomodule},  // 7 compat_50_wait4"),
            ("kernel", "    {5, 20, 0x4000000, sys_nomodule},  // 93 compat_50_select"),
            ("kernel", "    {6, 24, 0x4000000, sys_nomodule},  // 345 compat_50_kevent"),
            ("kernel", "    {0, 0, 0x0, sys_nomodule},  // 52 compat_13_sigpending"),
            ("kernel", "    {0, 0, 0x0, sys_nomodule},  // 399 aio_cancel"),
            ("kernel", "    return sys___clock_gettime50(l, static_cast<const struct sys___clock_gettime50_args*>(v), rv);"),
            # A call without arguments has no record to check or cast to.
            ("kernel", "int sy_sys_munlockall(struct lwp* l, const void* v, register_t* rv) {\n    return sys_munlockall(l, v, rv);\n}"),
            ("header", "#define SYS_read 3\n"),
            ("header", "#define SYS___clock_gettime50 427\n"),
            ("header", "#define SYS_MAXSYSCALL 481\n"),
            ("stubs", "read:\n\tswi\t0x3\n\tmovcc\tpc, lr\n\tb\t__cerror\n"),
            ("stubs", "pmc_get_info:\n\tswi\t0x155\n"),
            ("compat-stubs", "\t.global\tcompat_50_select\n\t.type\tcompat_50_select, %function\n\t.balign\t4\n"
             "compat_50_select:\n\tswi\t0x5d\n\tmovcc\tpc, lr\n\tb\t__cerror\n"),
            ("compat-stubs", "compat_50_aio_suspend:\n\tswi\t0x194\n"),
            ("compat-stubs", "compat_60__lwp_park:\n\tswi\t0x1b2\n"),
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
        for k, text in (("stubs", "compat_50_wait4:"), ("header", "SYS_-"), ("compat-stubs", "\nread:"),
                        ("compat-stubs", "aio_cancel:")):
            if text in out[k]:
                failed += 1
                print(f"not ok - {k} has {text!r}")
            else:
                passed += 1
        if out["kernel"].count("sys_nosys}") != 92 or out["kernel"].count("},  // ") != 512:
            failed += 1
            print("not ok - the kernel table does not hold 512 slots with 92 unassigned")
        if out["compat-stubs"].count("\tswi\t") != 62:
            failed += 1
            print("not ok - the old numbers' stubs are not 62")
        root = os.path.dirname(os.path.dirname(os.path.abspath(args.table)))
        for fault in prototype_faults(good, open(os.path.join(root, COMPAT_USER)).read()):
            failed += 1
            print(f"not ok - {fault}")
        # The check itself sees a prototype with an argument too few.
        if not prototype_faults(good, "int compat_50_select(int nd, void* in, void* ou, void* ex);"):
            failed += 1
            print("not ok - a short prototype of an old call goes unseen")
        else:
            passed += 1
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
