"""Builder images for the journal, quota, attribute and snapshot tests.

Each helper builds with the builder under test and returns the image path
(and what the test needs to know about it).  The checker is used only to
find things in the image, never as the expected answer.
"""

import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)
import ffscheck  # noqa: E402

BUILDER = None  # set by the test's main

QUOTA_MANIFEST = """\
dir /home/a uid=1000 gid=100
file /home/a/f uid=1000 gid=100 pattern=30000
file /home/b uid=1001 gid=100 data="x"
quota user id=1000 bhard=200 bsoft=50 fhard=10
quota user id=4242 fsoft=3
quota group id=default bgrace=3600
"""

ATTR_MANIFEST = """\
file /home/a/f uid=1000 pattern=3000
dir /etc
attribute user.color slot=64
attribute system.acl
attrval /home/a/f attr=user.color data="blue"
attrval / attr=system.acl hex=00ff gen=7
"""


def build(tmp, name, fmt, opts, manifest_text="dir /etc\nfile /etc/motd data=\"hi\\n\"\n"):
    man = os.path.join(tmp, name + ".manifest")
    with open(man, "w") as fh:
        fh.write(manifest_text)
    img = os.path.join(tmp, name + ".img")
    subprocess.run([BUILDER, "-o", img, "--format", fmt, *opts, man], check=True)
    return img


def check(img):
    return ffscheck.check_image(img)


def file_pos(c, ino, off):
    """Byte position in the image of byte off of inode ino."""
    s = c.s
    lbn, o = divmod(off, s.bsize)
    a, _ = c.inodes[ino]["lmap"][lbn]
    return c.fsoff + a * s.fsize + o


def dinode_pos(c, ino):
    s = c.s
    g, i = divmod(ino, s.ipg)
    fsba = c.cgstart(g) + s.iblkno + (i // s.inopb) * s.frag
    return c.fsoff + fsba * s.fsize + (i % s.inopb) * s.dinsize


def flags_pos(c, ino):
    return dinode_pos(c, ino) + (88 if c.s.ufs2 else 100)


def snapshot_image(tmp, name="snap"):
    """A UFS2 image holding /data and a snapshot file /snap.

    /snap holds its own copy of /data's first block (old contents: the
    pattern with seed 9), markers for some free blocks and a block list
    naming the copy.  Returns (image, facts)."""
    opts = ["--size", "4M", "--ncg", "2"]
    data_line = "file /data pattern=16384 pseed=5\n"
    img = build(tmp, name, "ufs2", opts, data_line)
    c = check(img)
    s = c.s
    numblks = ffscheck.howmany(s.size, s.frag)
    copy = c.inodes[c.files["/data"]["ino"]]["lmap"][0][0] // s.frag
    end = numblks * s.bsize
    holes = "0:%d,%d:%d" % (copy * s.bsize, (copy + 1) * s.bsize, end - (copy + 1) * s.bsize)
    img = build(tmp, name, "ufs2", opts, data_line + "file /snap pattern=%d pseed=9 holes=%s\n" % (end + 16, holes))
    c = check(img)
    assert c.inodes[c.files["/data"]["ino"]]["lmap"][0][0] // s.frag == copy
    ino = c.files["/snap"]["ino"]
    d = c.inodes[ino]
    with open(img, "r+b") as fh:
        data = bytearray(fh.read())
        fl = flags_pos(c, ino)
        struct.pack_into("<I", data, fl, struct.unpack_from("<I", data, fl)[0] | ffscheck.SF_SNAPSHOT)
        struct.pack_into("<I", data, c.fsoff + s.loc + 1116, ino)
        struct.pack_into("<qq", data, file_pos(c, ino, end), 2, copy)
        free = [k for k in range(12, numblks)
                if all(c.freemap[k * s.frag + i] for i in range(s.frag))][:4]
        ind = c.fsoff + d["ib"][0] * s.fsize
        markers = {}
        for k, m in zip(free, (1, 1, 1, 2)):
            struct.pack_into("<Q", data, ind + 8 * (k - 12), m)
            markers[k] = m
        fh.seek(0)
        fh.write(data)
    return img, {"ino": ino, "copy": copy, "numblks": numblks, "markers": markers, "list_at": end}
