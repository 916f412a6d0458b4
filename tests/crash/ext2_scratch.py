#!/usr/bin/env python3
"""Makes the ext2 scratch disk of the power-cut runs: a bare 3 MiB volume of
1 KiB blocks in three groups, revision 1 without the resize inode or
hashed directories (or with --rev0 the first revision, whose entries carry
no file type), holding /old/keep, a file the workload never touches.

  ext2_scratch.py OUT [--rev0]

The same image every time: fixed UUID, hash seed and times.
"""
import os
import shutil
import subprocess
import sys
import tempfile

MKE2FS = ["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128", "-g", "1024", "-N", "192", "-r", "1",
          "-O", "^resize_inode,^dir_index"]
MKE2FS_REV0 = ["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-g", "1024", "-N", "192", "-r", "0"]
STAMP = 1700000000


def keep_bytes(n=9000):
    x = 4
    out = bytearray()
    for _ in range(n):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out.append(x >> 16 & 0xFF)
    return bytes(out)


def make(out, size="3M", rev0=False):
    src = tempfile.mkdtemp(prefix="ext2-scratch-")
    try:
        os.makedirs(os.path.join(src, "old"))
        keep = os.path.join(src, "old", "keep")
        with open(keep, "wb") as fh:
            fh.write(keep_bytes())
        for p in (keep, os.path.join(src, "old"), src):
            os.utime(p, (STAMP, STAMP))
        env = dict(os.environ, E2FSPROGS_FAKE_TIME=str(STAMP))
        if os.path.exists(out):
            os.remove(out)
        mke2fs = shutil.which("mke2fs", path=env.get("PATH", "") + ":/usr/sbin:/sbin") or "mke2fs"
        subprocess.run([mke2fs] + (MKE2FS_REV0 if rev0 else MKE2FS)[1:] +
                       ["-U", "4a3c1e57-91c2-4b7e-8d11-0c5e2f6a9b01", "-E", "hash_seed="
                        "1b2f3e4d-5c6b-4a79-8887-96a5b4c3d2e1", "-d", src, out, size],
                       check=True, env=env, stdout=subprocess.DEVNULL)
    finally:
        shutil.rmtree(src)


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3) or sys.argv[2:] not in ([], ["--rev0"]):
        sys.exit(__doc__)
    make(sys.argv[1], rev0=sys.argv[2:] == ["--rev0"])
