#!/usr/bin/env python3
"""Checks the 32-bit records of the test programs against their layouts.

Compiles tests/user32/records32.c for the older ARM convention with -g
(-mabi=apcs-gnu: 64-bit fields aligned to 4, records rounded to 4), reads
each record's size and member offsets back with pahole, and compares them
with the layouts the kernel's sorvik32 environment reads and writes.  The
compiler and pahole decide the layout, not the kernel's own declarations.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

# record: (size or None, {member: offset})
EXPECTED = {
    "kevent": (28, {"ident": 0, "filter": 4, "flags": 8, "fflags": 12, "data": 16, "udata": 24}),
    "msghdr": (28, {"msg_name": 0, "msg_namelen": 4, "msg_iov": 8, "msg_iovlen": 12, "msg_control": 16,
                    "msg_controllen": 20, "msg_flags": 24}),
    "cmsghdr": (12, {"cmsg_len": 0, "cmsg_level": 4, "cmsg_type": 8}),
    "ipc_perm": (28, {"cuid": 0, "cgid": 4, "uid": 8, "gid": 12, "mode": 16, "seq": 20, "key": 24}),
    # The header adds a spare word after the 80-byte record the kernel copies.
    "msqid_ds": (None, {"msg_qnum": 28, "msg_qbytes": 32, "msg_lspid": 36, "msg_lrpid": 40, "msg_stime": 44,
                        "msg_rtime": 52, "msg_ctime": 60, "first": 68, "last": 72, "msg_cbytes": 76}),
    "semid_ds": (52, {"sem_nsems": 28, "sem_otime": 32, "sem_ctime": 40, "base": 48}),
    "shmid_ds": (72, {"shm_segsz": 28, "shm_lpid": 32, "shm_cpid": 36, "shm_nattch": 40, "shm_atime": 44,
                      "shm_dtime": 52, "shm_ctime": 60, "internal": 68}),
    "sembuf": (6, {"sem_num": 0, "sem_op": 2, "sem_flg": 4}),
    "timeval": (12, {"tv_sec": 0, "tv_usec": 8}),
    "timespec": (12, {"tv_sec": 0, "tv_nsec": 8}),
    "user_stat": (124, {"st_dev": 0, "st_mode": 8, "st_ino": 12, "st_nlink": 20, "st_uid": 24, "st_gid": 28,
                        "st_rdev": 32, "st_times": 40, "st_size": 88, "st_blocks": 96, "st_blksize": 104,
                        "st_flags": 108, "st_gen": 112, "st_spare": 116}),
    "user_statvfs": (2228, {"f_flag": 0, "f_iosize": 12, "f_blocks": 16, "f_asyncwrites": 104, "f_fsidx": 112,
                            "f_fsid": 120, "f_namemax": 124, "f_owner": 128, "f_spare": 132, "f_fstypename": 148,
                            "f_mntonname": 180, "f_mntfromname": 1204}),
}

MEMBER = re.compile(r"^\s+.*?\b(\w+)(?:\[\d+\])?;\s*/\*\s*(\d+)\s+(\d+)\s*\*/")
SIZE = re.compile(r"/\*\s*size:\s*(\d+),")


def layouts(pahole_out):
    recs, cur = {}, None
    for line in pahole_out.splitlines():
        m = re.match(r"^struct (\w+) \{", line)
        if m:
            cur = m.group(1)
            recs[cur] = [None, {}]
            continue
        if cur is None:
            continue
        m = MEMBER.match(line)
        if m:
            recs[cur][1][m.group(1)] = int(m.group(2))
            continue
        m = SIZE.search(line)
        if m:
            recs[cur][0] = int(m.group(1))
        if line.startswith("}"):
            cur = None
    return recs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cc", default="arm-none-eabi-gcc")
    ap.add_argument("--pahole", default="pahole")
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--gen-dir", required=True, help="the native user programs' generated headers")
    a = ap.parse_args()
    src = a.source_dir
    gcc_inc = subprocess.run([a.cc, "-print-file-name=include"], capture_output=True, text=True).stdout.strip()
    with tempfile.TemporaryDirectory() as tmp:
        obj = os.path.join(tmp, "records32.o")
        cmd = [a.cc, "-march=armv4", "-marm", "-mfloat-abi=soft", "-mabi=apcs-gnu", "-mno-thumb-interwork", "-g",
               "-c", "-std=gnu11", "-ffreestanding", "-fno-builtin", "-nostdinc", "-isystem", gcc_inc,
               "-I", f"{src}/arch/cats/include", "-I", f"{src}/arch/arm/include", "-iquote", f"{src}/tests/user32/include",
               "-iquote", src, "-iquote", f"{src}/tests/user/include", "-iquote", a.gen_dir,
               "-o", obj, f"{src}/tests/user32/records32.c"]
        cc = subprocess.run(cmd, capture_output=True, text=True)
        if cc.returncode != 0:
            print(cc.stderr, file=sys.stderr)
            print("records32: the fixture does not compile", file=sys.stderr)
            return 1
        # The convention the object says it is: no EABI version in e_flags.
        flags = subprocess.run(["arm-none-eabi-readelf", "-h", obj], capture_output=True, text=True).stdout
        if "Version5 EABI" in flags or "Version4 EABI" in flags:
            print("records32: the fixture was built for the embedded ABI", file=sys.stderr)
            return 1
        out = subprocess.run([a.pahole, "-C", ",".join(EXPECTED), obj], capture_output=True, text=True)
        if out.returncode != 0:
            print(out.stderr, file=sys.stderr)
            return 1
    got = layouts(out.stdout)
    bad = 0
    for rec, (size, members) in EXPECTED.items():
        if rec not in got:
            print(f"records32: struct {rec}: not in the object")
            bad += 1
            continue
        gsize, gmembers = got[rec]
        if size is not None and gsize != size:
            print(f"records32: struct {rec}: {gsize} bytes, expected {size}")
            bad += 1
        for name, off in members.items():
            if gmembers.get(name) != off:
                print(f"records32: struct {rec}.{name}: at {gmembers.get(name)}, expected {off}")
                bad += 1
    if bad == 0:
        print(f"records32: {len(EXPECTED)} records as the older convention lays them out")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
