#!/usr/bin/env python3
"""Makes and reads the emulator's tape images.

A tape image is the tape's records one after another, each framed by its
length as 4 bytes little-endian before it; a length of 0 is a file mark.
The end of the file is the end of the recorded data.

  tape-image.py create IMAGE [ITEM ...]
      ITEM is one of
        mark                 a file mark
        file:PATH[:SIZE]     the file's bytes as records of SIZE bytes (the
                             last one shorter; default: one record)
        bytes:N[:SIZE]       N bytes of a fixed pattern, records as above
      With no ITEM the image is blank (an empty file).
  tape-image.py list IMAGE
      One line per object: "N record LENGTH" or "N filemark", then
      "records R, filemarks F, bytes B".  A frame that runs past the end
      of the image is reported and the status is 1.
  tape-image.py extract IMAGE FILE OUT
      Writes the records of file number FILE (0 first; files end at file
      marks) one after another to OUT.
"""
import struct
import sys


def frames(data: bytes):
    """Yields (offset, length) per object; raises ValueError on a bad frame."""
    off = 0
    while off < len(data):
        if len(data) - off < 4:
            raise ValueError(f"a partial length word at offset {off}")
        (n,) = struct.unpack_from("<I", data, off)
        if n > len(data) - off - 4:
            raise ValueError(f"a record of {n} bytes at offset {off} runs past the end")
        yield off + 4, n
        off += 4 + n


def pattern(n: int) -> bytes:
    return bytes((i * 7 + 3) & 0xFF for i in range(n))


def split(data: bytes, size):
    if not size:
        return [data]
    return [data[i:i + size] for i in range(0, len(data), size)] or [b""]


def create(image: str, items) -> int:
    out = bytearray()
    for item in items:
        kind, _, rest = item.partition(":")
        if kind == "mark" and not rest:
            out += struct.pack("<I", 0)
            continue
        if kind not in ("file", "bytes") or not rest:
            print(f"tape-image: bad item {item!r}", file=sys.stderr)
            return 2
        what, _, size = rest.rpartition(":") if rest.count(":") else (rest, "", "")
        if not what:
            what, size = rest, ""
        rec = int(size, 0) if size else 0
        if kind == "file":
            with open(what, "rb") as f:
                data = f.read()
        else:
            data = pattern(int(what, 0))
        for r in split(data, rec):
            if not r:
                print(f"tape-image: {item!r} makes an empty record (a file mark); use mark", file=sys.stderr)
                return 2
            out += struct.pack("<I", len(r)) + r
    with open(image, "wb") as f:
        f.write(out)
    return 0


def list_image(image: str) -> int:
    with open(image, "rb") as f:
        data = f.read()
    records = marks = total = 0
    n = 0
    try:
        for _, length in frames(data):
            if length:
                print(f"{n} record {length}")
                records += 1
                total += length
            else:
                print(f"{n} filemark")
                marks += 1
            n += 1
    except ValueError as e:
        print(f"records {records}, filemarks {marks}, bytes {total}")
        print(f"tape-image: {image}: {e}", file=sys.stderr)
        return 1
    print(f"records {records}, filemarks {marks}, bytes {total}")
    return 0


def extract(image: str, fileno: int, out: str) -> int:
    with open(image, "rb") as f:
        data = f.read()
    cur = 0
    got = bytearray()
    for off, length in frames(data):
        if length == 0:
            cur += 1
            if cur > fileno:
                break
            continue
        if cur == fileno:
            got += data[off:off + length]
    with open(out, "wb") as f:
        f.write(got)
    return 0


def main(argv) -> int:
    if len(argv) >= 2 and argv[0] == "create":
        return create(argv[1], argv[2:])
    if len(argv) == 2 and argv[0] == "list":
        return list_image(argv[1])
    if len(argv) == 4 and argv[0] == "extract":
        return extract(argv[1], int(argv[2]), argv[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
