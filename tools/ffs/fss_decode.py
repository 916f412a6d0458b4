#!/usr/bin/env python3
"""Rebuilds a snapshot device's image from its backing store and the live disk.

  fss_decode.py BACKING --device DISKIMG [--offset BYTES] [--size BYTES]
                [--cluster-size N] -o OUT

The backing store is an array of clusters: the first ones hold the
cluster map (one 32-bit little-endian entry per device cluster, the
backing-store cluster holding its old contents, 0 = not saved), the
saved clusters follow.  A device cluster with an entry is taken from the
backing store, any other from the live device: the partition of DISKIMG
starting at --offset, --size bytes long (default: to the end of DISKIMG).
--cluster-size is the snapshot's cluster size (default 65536).

JSON on stdout: the geometry and, per saved device cluster, the
backing-store cluster.  An entry pointing into the map, past the end of
the backing store or at a cluster another entry also uses is reported on
stderr with exit status 2.
"""

import argparse
import json
import struct
import sys


class FssError(Exception):
    pass


def geometry(devsize, clsize):
    if clsize < 512 or clsize & (clsize - 1) or clsize > 1 << 31:
        raise FssError("cluster size %d is not a power of two in 512..2^31" % clsize)
    if devsize <= 0:
        raise FssError("device of %d bytes" % devsize)
    shift = clsize.bit_length() - 1
    clcount = ((devsize - 1) >> shift) + 1
    if clcount > 1 << 24:
        raise FssError("%d clusters: more than 2^24" % clcount)
    indir = ((clcount * 4) >> shift) + 1
    return shift, clcount, indir


def rebuild(backing, device, clsize):
    shift, clcount, indir = geometry(len(device), clsize)
    saved = {}
    users = {}
    for c in range(clcount):
        o = 4 * c
        entry = struct.unpack_from("<I", backing, o)[0] if o + 4 <= len(backing) else 0
        if not entry:
            continue
        if entry < indir:
            raise FssError("cluster %d maps to backing cluster %d, inside the map (%d clusters)" % (c, entry, indir))
        if (entry + 1) << shift > len(backing):
            raise FssError("cluster %d maps to backing cluster %d beyond the store (%d bytes)" %
                           (c, entry, len(backing)))
        if entry in users:
            raise FssError("clusters %d and %d both map to backing cluster %d" % (users[entry], c, entry))
        users[entry] = c
        saved[c] = entry
    out = bytearray(device)
    for c, entry in saved.items():
        start = c << shift
        n = min(clsize, len(device) - start)
        out[start:start + n] = backing[entry << shift:(entry << shift) + n]
    info = {"cluster_size": clsize, "clusters": clcount, "map_clusters": indir, "device_bytes": len(device),
            "saved": {str(c): saved[c] for c in sorted(saved)}}
    return out, info


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("backing")
    ap.add_argument("--device", required=True)
    ap.add_argument("--offset", type=int, default=0)
    ap.add_argument("--size", type=int)
    ap.add_argument("--cluster-size", type=int, default=65536)
    ap.add_argument("-o", dest="out", required=True)
    a = ap.parse_args(argv)
    try:
        with open(a.backing, "rb") as fh:
            backing = fh.read()
        with open(a.device, "rb") as fh:
            disk = fh.read()
        end = len(disk) if a.size is None else a.offset + a.size
        if a.offset < 0 or end > len(disk) or end <= a.offset:
            raise FssError("partition %d..%d outside the device image (%d bytes)" % (a.offset, end, len(disk)))
        out, info = rebuild(backing, disk[a.offset:end], a.cluster_size)
        with open(a.out, "wb") as fh:
            fh.write(out)
    except (FssError, OSError) as e:
        print("fss_decode: %s" % e, file=sys.stderr)
        return 2
    json.dump(info, sys.stdout, indent=1, sort_keys=True)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
