"""Reads the kernel's trace files and accounting files.

Written from the record layouts alone, so that it checks the kernel's writer
rather than echoing it: every length, fixed payload size and padding byte is
verified, and anything that does not fit raises ValueError.

  decode_ktrace(data)  -> list of dicts, one per trace record
  decode_acct(data)    -> list of dicts, one per 64-byte accounting record
  comp_t_units(v)      -> the 1/64 s units a comp_t stands for
  encode_comp_t(s, us) -> the comp_t of s seconds and us microseconds
  from_console(text, tag, name) -> the bytes a board test printed as hex

Python 3 standard library only.
"""
import os
import re
import struct

TYPE_NAMES = {
    1: "syscall",
    2: "sysret",
    3: "namei",
    4: "genio",
    5: "psig",
    6: "csw",
    7: "emul",
    8: "user",
    10: "execarg",
    11: "execenv",
    14: "mib",
    15: "execfd",
}
TYPES = {v: k for k, v in TYPE_NAMES.items()}

HEADER_LEN = {0: 44, 1: 44, 2: 56}
GENIO_MAX_DATA = 4088
USER_ID_LEN = 20
USER_MAX_DATA = 2048
PSIG_SHORT, PSIG_LONG = 28, 156
SIGINFO_LEN = 128

ACCT_RECORD = 64
ACCT_NO_TTY = 0xFFFFFFFFFFFFFFFF


def _text(b):
    return b.decode("utf-8", "surrogateescape")


def _zero(data, start, end, what):
    if any(data[start:end]):
        raise ValueError(f"{what}: non-zero padding at {start}..{end - 1}")


def _header(data, off):
    """The header at off as a dict; raises ValueError when it is cut short
    or of a version that does not exist."""
    if len(data) - off < 8:
        raise ValueError(f"record at {off}: header cut short ({len(data) - off} bytes)")
    length, rtype, version = struct.unpack_from("<IHH", data, off)
    if version not in HEADER_LEN:
        raise ValueError(f"record at {off}: unknown header version {version}")
    hlen = HEADER_LEN[version]
    if len(data) - off < hlen:
        raise ValueError(f"record at {off}: version {version} header cut short "
                         f"({len(data) - off} of {hlen} bytes)")
    (pid,) = struct.unpack_from("<i", data, off + 8)
    comm_field = data[off + 12:off + 29]
    if comm_field[16] != 0:
        raise ValueError(f"record at {off}: command name not NUL-terminated")
    comm = comm_field.split(b"\0", 1)[0]
    # The name is what comes before its NUL; the 17th byte and the padding
    # after it are zero.
    _zero(data, off + 28, off + 32, f"record at {off}: command name")
    h = {"version": version, "header_len": hlen, "len": length, "type": rtype,
         "pid": pid, "comm": _text(comm)}
    if version == 2:
        sec, nsec, lid = struct.unpack_from("<qi4xi", data, off + 32)
        _zero(data, off + 44, off + 48, f"record at {off}: nanoseconds")
        _zero(data, off + 52, off + 56, f"record at {off}: lid")
        h.update(sec=sec, nsec=nsec, lid=lid)
        frac_limit = 10**9
    elif version == 1:
        sec, nsec, lid = struct.unpack_from("<iii", data, off + 32)
        h.update(sec=sec, nsec=nsec, lid=lid)
        frac_limit = 10**9
    else:
        sec, usec, word = struct.unpack_from("<iiI", data, off + 32)
        if word != 0:
            raise ValueError(f"record at {off}: version 0 word at 40 is {word:#x}, not 0")
        h.update(sec=sec, usec=usec)
        frac_limit = 10**6
    frac = h.get("nsec", h.get("usec"))
    if not 0 <= frac < frac_limit:
        raise ValueError(f"record at {off}: fraction of a second {frac} out of range")
    return h


def _exact(rec, size):
    if len(rec["payload"]) != size:
        raise ValueError(f"{rec['type_name']} record of {len(rec['payload'])} bytes, want {size}")


def _at_least(rec, size):
    if len(rec["payload"]) < size:
        raise ValueError(f"{rec['type_name']} record of {len(rec['payload'])} bytes, "
                         f"want at least {size}")


def _strings(p):
    if not p:
        return []
    parts = p.split(b"\0")
    if parts[-1] == b"":
        parts.pop()
    return [_text(s) for s in parts]


def _payload(rec):
    p, t = rec["payload"], rec["type_name"]
    if t == "syscall":
        _at_least(rec, 8)
        code, argsize = struct.unpack_from("<ii", p)
        if argsize < 0 or argsize % 4 or 8 + argsize != len(p):
            raise ValueError(f"syscall record: argument size {argsize} in {len(p)} bytes")
        rec.update(code=code, argsize=argsize,
                   args=list(struct.unpack_from(f"<{argsize // 4}I", p, 8)))
    elif t == "sysret":
        _exact(rec, 16)
        code, pad, error, r0, r1 = struct.unpack("<hhiII", p)
        if pad:
            raise ValueError(f"sysret record: word at 2 is {pad}, not 0")
        if error and (r0 or r1):
            raise ValueError(f"sysret record: error {error} with result words {r0:#x}, {r1:#x}")
        rec.update(code=code, error=error, retval=[r0, r1])
    elif t == "namei":
        rec["path"] = _text(p)
    elif t == "genio":
        _at_least(rec, 8)
        fd, rw = struct.unpack_from("<ii", p)
        if rw not in (0, 1):
            raise ValueError(f"genio record: direction {rw}")
        if len(p) - 8 > GENIO_MAX_DATA:
            raise ValueError(f"genio record: {len(p) - 8} data bytes, at most {GENIO_MAX_DATA}")
        rec.update(fd=fd, rw=rw, data=p[8:])
    elif t == "psig":
        if len(p) not in (PSIG_SHORT, PSIG_LONG):
            raise ValueError(f"psig record of {len(p)} bytes, want {PSIG_SHORT} or {PSIG_LONG}")
        signo, handler = struct.unpack_from("<iI", p)
        (code,) = struct.unpack_from("<i", p, 24)
        rec.update(signo=signo, handler=handler, mask=p[8:24], code=code,
                   info=p[28:] if len(p) == PSIG_LONG else None)
    elif t == "csw":
        _exact(rec, 8)
        out, user = struct.unpack("<ii", p)
        if out not in (0, 1) or user not in (0, 1):
            raise ValueError(f"csw record: out {out}, user {user}")
        rec.update(out=out, user=user)
    elif t == "emul":
        rec["name"] = _text(p)
    elif t == "user":
        _at_least(rec, USER_ID_LEN)
        ident = p[:USER_ID_LEN]
        if b"\0" not in ident:
            raise ValueError("user record: identifier not NUL-terminated within 20 bytes")
        if len(p) - USER_ID_LEN > USER_MAX_DATA:
            raise ValueError(f"user record: {len(p) - USER_ID_LEN} data bytes, "
                             f"at most {USER_MAX_DATA}")
        rec.update(id=_text(ident.split(b"\0", 1)[0]), data=p[USER_ID_LEN:])
    elif t in ("execarg", "execenv"):
        rec["strings"] = _strings(p)
    elif t == "mib":
        if len(p) % 4:
            raise ValueError(f"mib record of {len(p)} bytes, not whole words")
        rec["name"] = list(struct.unpack(f"<{len(p) // 4}i", p))
    elif t == "execfd":
        _exact(rec, 8)
        fd, dtype = struct.unpack("<iI", p)
        rec.update(fd=fd, dtype=dtype)


def decode_ktrace(data):
    """Every record of a trace file, in order."""
    data = bytes(data)
    out, off = [], 0
    while off < len(data):
        rec = _header(data, off)
        if rec["type"] not in TYPE_NAMES:
            raise ValueError(f"record at {off}: unknown record type {rec['type']}")
        rec["type_name"] = TYPE_NAMES[rec["type"]]
        start = off + rec["header_len"]
        end = start + rec["len"]
        if end > len(data):
            raise ValueError(f"record at {off}: {rec['len']}-byte payload runs "
                             f"{end - len(data)} bytes past the end")
        rec["payload"] = data[start:end]
        _payload(rec)
        out.append(rec)
        off = end
    return out


def comp_t_units(v):
    """1/64 s units of a comp_t: 13-bit mantissa, base-8 exponent above it."""
    return (v & 0x1FFF) << (3 * ((v >> 13) & 7))


def encode_comp_t(sec, usec):
    t = sec * 64 + usec // 15625
    if t <= 0x1FFF:
        return t
    exp = 0
    while t > 0x1FFF:
        before = t
        t >>= 3
        exp += 1
    if before & 4:
        t += 1
        if t == 0x2000:
            t, exp = 1024, exp + 1
    return ((exp << 13) + t) & 0xFFFF


def decode_acct(data):
    """Every 64-byte accounting record, in order."""
    data = bytes(data)
    if len(data) % ACCT_RECORD:
        raise ValueError(f"accounting file of {len(data)} bytes, not whole records")
    out = []
    for off in range(0, len(data), ACCT_RECORD):
        r = data[off:off + ACCT_RECORD]
        (comm, utime, stime, etime, pad0, btime, uid, gid, mem, io, pad1, tty, flag) = \
            struct.unpack("<16sHHHHqIIHHIQB7x", r)
        if pad0 or pad1 or any(r[57:]):
            raise ValueError(f"accounting record at {off}: non-zero padding")
        out.append({"comm": _text(comm.split(b"\0", 1)[0]), "utime": utime, "stime": stime,
                    "etime": etime, "btime": btime, "uid": uid, "gid": gid, "mem": mem,
                    "io": io, "tty": tty, "flag": flag})
    return out


def from_console(text, tag, name):
    """The bytes printed between "# TAG-begin NAME SIZE" and "# TAG-end NAME"
    in "# TAG HEX" lines (the "# " may be missing); ValueError when they are
    not there whole."""
    t, n = re.escape(tag), re.escape(name)
    begin = re.compile(rf"^(?:#\s*)?{t}-begin {n} (\d+)\s*$")
    hexline = re.compile(rf"^(?:#\s*)?{t} ([0-9a-fA-F]*)\s*$")
    end = re.compile(rf"^(?:#\s*)?{t}-end {n}\s*$")
    size, chunks = None, []
    for line in text.splitlines():
        line = line.rstrip("\r")
        if size is None:
            if m := begin.match(line):
                size = int(m.group(1))
        elif m := end.match(line):
            data = b"".join(chunks)
            if len(data) != size:
                raise ValueError(f"{tag} {name}: {len(data)} bytes between the markers, "
                                 f"begin said {size}")
            return data
        elif m := hexline.match(line):
            if len(m.group(1)) % 2:
                raise ValueError(f"{tag} {name}: odd hex line {m.group(1)!r}")
            chunks.append(bytes.fromhex(m.group(1)))
    if size is None:
        raise ValueError(f"no {tag}-begin {name} on the console")
    raise ValueError(f"no {tag}-end {name} on the console")


def _show(v):
    if isinstance(v, bytes):
        return v.hex() if v else '""'
    return repr(v) if isinstance(v, str) else str(v)


_FIELDS = {
    "syscall": ("code", "argsize", "args"),
    "sysret": ("code", "error", "retval"),
    "namei": ("path",),
    "genio": ("fd", "rw", "data"),
    "psig": ("signo", "handler", "mask", "code", "info"),
    "csw": ("out", "user"),
    "emul": ("name",),
    "user": ("id", "data"),
    "execarg": ("strings",),
    "execenv": ("strings",),
    "mib": ("name",),
    "execfd": ("fd", "dtype"),
}


def format_record(r):
    when = (f"{r['sec']}.{r['nsec']:09d}" if "nsec" in r else f"{r['sec']}.{r['usec']:06d}")
    who = f"{r['pid']}" + (f"/{r['lid']}" if "lid" in r else "")
    fields = " ".join(f"{k}={_show(r[k])}" for k in _FIELDS[r["type_name"]])
    return f"v{r['version']} {who} {r['comm']!r} {when} {r['type_name']} len={r['len']} {fields}"


def format_acct(r):
    return " ".join(f"{k}={_show(v)}" for k, v in r.items())


def main(argv=None):
    import argparse
    import sys
    ap = argparse.ArgumentParser(prog=os.path.basename(sys.argv[0]),
                                 description="Prints a trace file (or an accounting file), one line per record.")
    ap.add_argument("--acct", action="store_true", help="the input holds 64-byte accounting records")
    ap.add_argument("--console", metavar="LOG", help="take the bytes off a board console log")
    ap.add_argument("--tag", default="trace")
    ap.add_argument("--name")
    ap.add_argument("file", nargs="?")
    a = ap.parse_args(argv)
    try:
        if a.console:
            if not a.name:
                ap.error("--console needs --name")
            with open(a.console, errors="replace") as f:
                data = from_console(f.read(), a.tag, a.name)
        elif a.file:
            with open(a.file, "rb") as f:
                data = f.read()
        else:
            ap.error("a FILE or --console LOG is needed")
        if a.acct:
            lines = [format_acct(r) for r in decode_acct(data)]
        else:
            lines = [format_record(r) for r in decode_ktrace(data)]
    except (ValueError, OSError) as e:
        print(f"ktrace-decode: {e}", file=sys.stderr)
        return 1
    for line in lines:
        print(line)
    return 0
