#!/usr/bin/python3
"""The far end of a PPP Deflate link, on python3's zlib (RFC 1979).

  ppp_deflate_peer.py inflate WBITS   decompress packets
  ppp_deflate_peer.py deflate WBITS   compress packets

Records on stdin and stdout: one kind byte, a 4-byte big-endian length, the
bytes.  Kinds in: 'C' the deflate data of a compressed packet, 'U' the
protocol field and data of a packet sent uncompressed (history only), 'P' a
packet to compress.  Each input record gives one output record ('O'); a
packet whose data does not complete gives kind 'E' instead.
"""
import struct
import sys
import zlib

TAIL = b"\x00\x00\xff\xff"


def records(f):
    while True:
        h = f.read(5)
        if not h:
            return
        kind, n = h[:1], struct.unpack(">I", h[1:])[0]
        yield kind, f.read(n)


def put(out, kind, data):
    out.write(kind + struct.pack(">I", len(data)) + data)


def main():
    mode, wbits = sys.argv[1], int(sys.argv[2])
    src, out = sys.stdin.buffer, sys.stdout.buffer
    if mode == "inflate":
        d = zlib.decompressobj(-wbits)
        for kind, data in records(src):
            if kind == b"U":
                for i in range(0, max(len(data), 1), 65535):
                    part = data[i:i + 65535]
                    n = len(part)
                    d.decompress(b"\x00" + struct.pack("<HH", n, n ^ 0xffff) + part)
                put(out, b"O", b"")
                continue
            try:
                res = d.decompress(data + TAIL)
            except zlib.error:
                put(out, b"E", b"")
                continue
            put(out, b"E" if d.unconsumed_tail or d.eof else b"O", res)
    else:
        c = zlib.compressobj(-1, zlib.DEFLATED, -wbits, 8, zlib.Z_DEFAULT_STRATEGY)
        for kind, data in records(src):
            z = c.compress(data) + c.flush(zlib.Z_SYNC_FLUSH)
            assert z.endswith(TAIL)
            put(out, b"O", z[:-4])


if __name__ == "__main__":
    main()
