#!/usr/bin/env python3
"""tools/mkdiskimage.py: the file-system fields of a partition entry, the
drive type and data copied in, read back at the offsets of sys/disklabel.h
(d_drive_type at 4, d_checksum at 136, the entries from 148, each
p_size, p_offset, p_frag_size, p_fs_type, p_frags_per_block,
p_cyls_per_group) with the label's checksum good; a four-field --part
gives the bytes it gave before.
"""

import os
import struct
import subprocess
import sys
import tempfile

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mkdiskimage.py")


def build(*args):
    with tempfile.NamedTemporaryFile(suffix=".img") as t:
        subprocess.run([sys.executable, TOOL, t.name] + list(args), check=True)
        return open(t.name, "rb").read()


def entry(label, i):
    return struct.unpack_from("<IIIBBH", label, 148 + 16 * i)


def xor16(data):
    s = 0
    for (w,) in struct.iter_unpack("<H", data):
        s ^= w
    return s


def main():
    fails = []
    with tempfile.NamedTemporaryFile() as blob:
        blob.write(b"DOS\x01" + bytes(508) + b"tail")
        blob.flush()
        img = build("--sectors", "2048", "--label", "--dtype", "10", "--part", "a:16:1760:ados:512:1:2",
                    "--part", "d:1800:200:cd9660:2410:0:0", "--data", "16:" + blob.name)
    label = img[512:512 + 408]
    n = struct.unpack_from("<H", label, 138)[0]
    rows = [
        ("drive type", struct.unpack_from("<H", label, 4)[0], 10),
        ("Amiga partition", entry(label, 0), (1760, 16, 512, 14, 1, 2)),
        ("CD partition's session", entry(label, 3), (200, 1800, 2410, 12, 0, 0)),
        ("whole disk", entry(label, 2), (2048, 0, 0, 0, 0, 0)),
        ("checksum", xor16(label[:148 + 16 * n]), 0),
        ("data at sector 16", img[16 * 512:16 * 512 + 4] + img[17 * 512:17 * 512 + 4], b"DOS\x01tail"),
    ]
    for what, got, want in rows:
        if got != want:
            fails.append("%s: %r, wanted %r" % (what, got, want))
    if build("--sectors", "2048", "--label", "--part", "a:16:1000:ffs") != \
            build("--sectors", "2048", "--label", "--part", "a:16:1000:ffs:0:0:0"):
        fails.append("a four-field --part differs from zero file-system fields")
    for f in fails:
        print("FAIL", f)
    print("mkdiskimage_test: %d failures" % len(fails))
    return 1 if fails else 0


if __name__ == "__main__":
    sys.exit(main())
