#!/usr/bin/env python3
"""Generates the sorvik32 system-call table from
compat/sorvik32/syscalls32.master: the kernel's `sorvik32_sysent` and
`sorvik32_syscallnames` (--kernel), the argument records and prototypes of
the wrappers (--args; checked in, --check-args compares), and the plain
forwarding wrappers the table marks.  A table that does not describe 512
consistent entries is refused with the row at fault."""
import argparse
import re
import sys

NSYSENT = 512
# The indirect entries' trace copy holds this many slots: no other entry
# may have more.
MAXSLOTS = 8
MAXSLOTS_INDIRECT = 10
F_INDIRECT = 0x2
# The only flag words the table may carry: 0 (syscall) and 198 (__syscall).
INDIRECT_FLAGS = {0: 0x2, 198: 0x31002}
KINDS = ("nosys", "nullop")
WIDE = {"off_t", "dev_t", "int64_t", "uint64_t", "quad_t", "u_quad_t"}
# Argument types of one slot, as the 32-bit program passes them; pointers
# are user addresses.
NARROW = {
    "int": "int32_t", "int32_t": "int32_t", "long": "int32_t", "intptr_t": "int32_t", "ssize_t": "int32_t",
    "pid_t": "int32_t", "pid_t_k": "int32_t", "key_t": "int32_t", "clockid_t": "int32_t", "lwpid_t": "int32_t",
    "ksem_id_t": "int32_t", "psetid_t": "int32_t", "register_t": "uint32_t",
    "u_int": "uint32_t", "unsigned": "uint32_t", "unsigned int": "uint32_t", "uint32_t": "uint32_t",
    "u_long": "uint32_t", "unsigned long": "uint32_t", "size_t": "uint32_t", "mode_t": "uint32_t",
    "uid_t": "uint32_t", "gid_t": "uint32_t", "id_t": "uint32_t", "socklen_t": "uint32_t",
    "sigset13_t": "uint32_t",
}
NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
WRAPPER = re.compile(r"^(compat_[0-9]+_)?sorvik32_[A-Za-z0-9_]+$")
ARG = re.compile(r"^(.*?)\s*\b([A-Za-z_][A-Za-z0-9_]*)(\[([0-9]+)\])?$")


class TableError(Exception):
    pass


class Arg:
    def __init__(self, ctype, name, count):
        self.ctype, self.name, self.count = ctype, name, count

    @property
    def pointer(self):
        return "*" in self.ctype

    @property
    def wide(self):
        return not self.pointer and self.ctype.replace("const ", "").strip() in WIDE

    @property
    def slots(self):
        return self.count * (2 if self.wide else 1)


class Row:
    def __init__(self, line, num, name, slots, flags, handler, args):
        self.line, self.num, self.name, self.slots, self.flags = line, num, name, slots, flags
        self.args = args
        self.notbuilt = handler.startswith("notbuilt:")
        h = handler[len("notbuilt:"):] if self.notbuilt else handler
        self.wrapper, _, self.plain = h.partition("=")

    @property
    def kind(self):
        if self.wrapper in KINDS:
            return self.wrapper
        if self.notbuilt:
            return "notbuilt"
        if WRAPPER.match(self.wrapper):
            return "plain" if self.plain else "wrapper"
        return "direct"

    @property
    def call(self):
        k = self.kind
        if k == "nosys":
            return "sys_nosys"
        if k == "nullop":
            return "sorvik32_nullop"
        if k == "notbuilt":
            return "sys_notbuilt"
        if k == "direct" and self.slots == 0:
            return self.wrapper
        return "sy_" + self.wrapper


def parse_args(text, at):
    text = text.strip()
    if not (text.startswith("(") and text.endswith(")")):
        raise TableError(f"{at}: arguments must be in parentheses")
    body = text[1:-1].strip()
    if not body or body == "void":
        return []
    args = []
    for part in body.split(","):
        m = ARG.match(part.strip())
        if not m or not m.group(1):
            raise TableError(f"{at}: bad argument '{part.strip()}'")
        a = Arg(m.group(1).strip(), m.group(2), int(m.group(4) or 1))
        if not a.pointer and not a.wide and a.ctype.replace("const ", "").strip() not in NARROW:
            raise TableError(f"{at}: argument {a.name}: unknown type {a.ctype}")
        args.append(a)
    return args


def parse(text):
    includes, rows = [], []
    for lineno, raw in enumerate(text.splitlines(), 1):
        body, _, _ = raw.partition("#")
        body = body.strip()
        if not body:
            continue
        if body.startswith("include "):
            inc = body[len("include "):].strip()
            if not re.match(r'^("[\w./]+"|<[\w./]+>)$', inc):
                raise TableError(f"line {lineno}: bad include {inc}")
            includes.append(inc)
            continue
        cols = body.split(None, 5)
        if len(cols) not in (5, 6):
            raise TableError(f"line {lineno}: {len(cols)} columns, want 5 and the arguments")
        try:
            num, slots, flags = int(cols[0], 0), int(cols[2], 0), int(cols[3], 0)
        except ValueError:
            raise TableError(f"line {lineno}: number, slots and flags must be numbers")
        at = f"line {lineno} (call {num})"
        args = parse_args(cols[5], at) if len(cols) == 6 else None
        rows.append(Row(lineno, num, cols[1], slots, flags, cols[4], args))
    check(rows)
    return includes, rows


def check(rows):
    names, wrappers = {}, {}
    for want, r in enumerate(rows):
        at = f"line {r.line} (call {r.num})"
        if r.num != want:
            raise TableError(f"line {r.line}: call {r.num} where {want} belongs")
        if r.name != "-":
            if not NAME.match(r.name):
                raise TableError(f"{at}: bad name {r.name}")
            if r.name in names:
                raise TableError(f"{at}: name {r.name} already used by call {names[r.name]}")
            names[r.name] = r.num
        if not NAME.match(r.wrapper) or (r.plain and not NAME.match(r.plain)):
            raise TableError(f"{at}: bad handler")
        k = r.kind
        if r.notbuilt and not WRAPPER.match(r.wrapper):
            raise TableError(f"{at}: notbuilt names the wrapper to come")
        if r.plain and not WRAPPER.match(r.wrapper):
            raise TableError(f"{at}: only a wrapper forwards to {r.plain}")
        if k in KINDS:
            if r.name != "-" or r.args is not None:
                raise TableError(f"{at}: {k} takes no name and no arguments")
        elif r.name == "-":
            raise TableError(f"{at}: a handler for a call without a name")
        if k in ("notbuilt", "wrapper", "plain"):
            if r.args is None:
                raise TableError(f"{at}: a wrapper's row lists its arguments")
            if r.wrapper in wrappers:
                raise TableError(f"{at}: wrapper {r.wrapper} already at call {wrappers[r.wrapper]}")
            wrappers[r.wrapper] = r.num
        if k == "direct" and r.slots and r.args is None:
            raise TableError(f"{at}: a native handler with arguments lists them")
        if r.args is not None:
            n = sum(a.slots for a in r.args)
            if n != r.slots:
                raise TableError(f"{at}: {r.slots} slots but the arguments take {n}")
            at_slot = 0
            for a in r.args:
                if a.wide and at_slot % 2:
                    raise TableError(f"{at}: 64-bit argument {a.name} at odd slot {at_slot} (a pad slot first)")
                at_slot += a.slots
        want_flags = INDIRECT_FLAGS.get(r.num, 0)
        if r.flags != want_flags:
            raise TableError(f"{at}: flags 0x{r.flags:x}, want 0x{want_flags:x}")
        indirect = bool(r.flags & F_INDIRECT)
        limit = MAXSLOTS_INDIRECT if indirect else MAXSLOTS
        if not 0 <= r.slots <= limit:
            raise TableError(f"{at}: {r.slots} argument slots (at most {limit}"
                             f"{'' if indirect else ': the indirect calls trace at most that many'})")
    if len(rows) != NSYSENT:
        raise TableError(f"{len(rows)} rows, want {NSYSENT}")


def field(a):
    if a.pointer:
        decl = "sorvik32arg(sorvik32_uptr_t)"
    elif a.wide:
        decl = "sorvik32arg64"
    else:
        decl = f"sorvik32arg({NARROW[a.ctype.replace('const ', '').strip()]})"
    return f"    {decl} {a.name}{f'[{a.count}]' if a.count > 1 else ''};  // {a.ctype}"


def has_record(r):
    return r.kind in ("notbuilt", "wrapper", "plain") and r.args


def gen_args(rows):
    out = ["// Generated by tools/gen-syscalls32.py from compat/sorvik32/syscalls32.master: do not edit",
           "// (ctest -R sorvik32.args_current compares; regenerate with --args).",
           "// The argument records of the sorvik32 wrappers: one register-wide slot",
           "// per 32-bit word the program passed, a 64-bit argument as two slots, low",
           "// word first; pointers are 32-bit user addresses.",
           "#pragma once", "",
           '#include "compat/sorvik32/sorvik32_types.h"',
           '#include "sys/syscallarg.h"', "",
           "struct lwp;", ""]
    for r in rows:
        if not has_record(r):
            continue
        out.append(f"struct {r.wrapper}_args {{  // {r.num} {r.name}")
        out += [field(a) for a in r.args]
        out.append("};")
        out.append(f"static_assert(sizeof(register_t) != 4 || sizeof(struct {r.wrapper}_args) == {r.slots * 4});")
    out.append("")
    out.append('extern "C" {')
    for r in rows:
        if r.kind not in ("notbuilt", "wrapper", "plain"):
            continue
        rec = f"const struct {r.wrapper}_args* uap" if r.args else "const void* uap"
        out.append(f"int {r.wrapper}(struct lwp* l, {rec}, register_t* retval);")
    out.append("}")
    return "\n".join(out) + "\n"


def gen_kernel(includes, rows):
    out = ["// Generated by tools/gen-syscalls32.py from compat/sorvik32/syscalls32.master: do not edit.",
           '#include "sys/syscallvar.h"',
           '#include "compat/sorvik32/sorvik32.h"',
           '#include "compat/sorvik32/sorvik32_syscallargs.h"']
    out += [f"#include {inc}" for inc in includes]
    out += ["", "namespace {",
            "// 391: accepted and ignored.",
            "int sorvik32_nullop(struct lwp*, const void*, register_t*) { return 0; }"]
    for r in rows:
        k = r.kind
        if k == "plain":
            out.append(f"// Slot i of the 32-bit record into slot i of {r.plain}'s.")
            out.append(f"int sy_{r.wrapper}(struct lwp* l, const void* v, register_t* rv) {{")
            out.append(f"    const auto* uap = static_cast<const struct {r.wrapper}_args*>(v);")
            out.append(f"    struct {r.plain}_args na = {{}};")
            for a in r.args:
                if a.count > 1:
                    out.append(f"    for (int i = 0; i < {a.count}; i++)")
                    out.append(f"        sorvik32_put(na.{a.name}[i], uap->{a.name}[i]);")
                else:
                    out.append(f"    sorvik32_put(na.{a.name}, uap->{a.name});")
            out.append(f"    return {r.plain}(l, &na, rv);")
            out.append("}")
        elif k == "wrapper" and r.args:
            out.append(f"int sy_{r.wrapper}(struct lwp* l, const void* v, register_t* rv) {{")
            out.append(f"    return {r.wrapper}(l, static_cast<const struct {r.wrapper}_args*>(v), rv);")
            out.append("}")
        elif k == "wrapper" or (k == "direct" and r.slots == 0):
            continue
        elif k == "direct":
            out.append(f"static_assert(sizeof(register_t) != 4 || sizeof(struct {r.wrapper}_args) == {r.slots} * 4);")
            out.append(f"int sy_{r.wrapper}(struct lwp* l, const void* v, register_t* rv) {{")
            out.append(f"    return {r.wrapper}(l, static_cast<const struct {r.wrapper}_args*>(v), rv);")
            out.append("}")
    out += ["}  // namespace", "", 'extern "C" {', f"struct sysent sorvik32_sysent[{NSYSENT}] = {{"]
    for r in rows:
        call = r.call if not (r.kind == "wrapper" and not r.args) else r.wrapper
        out.append(f"    {{{r.slots}, {r.slots * 4}, 0x{r.flags:x}, {call}}},  // {r.num} {r.name}")
    out.append("};")
    out.append(f"const char* const sorvik32_syscallnames[{NSYSENT}] = {{")
    for r in rows:
        out.append(f'    "{r.name if r.name != "-" else "#%d" % r.num}",')
    out.append("};")
    out.append("}")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("table")
    ap.add_argument("--kernel")
    ap.add_argument("--args")
    ap.add_argument("--check-args", help="fail unless this file is what --args would write")
    args = ap.parse_args()
    try:
        with open(args.table) as f:
            includes, rows = parse(f.read())
    except TableError as e:
        print(f"{args.table}: {e}", file=sys.stderr)
        return 1
    if args.kernel:
        with open(args.kernel, "w") as f:
            f.write(gen_kernel(includes, rows))
    if args.args:
        with open(args.args, "w") as f:
            f.write(gen_args(rows))
    if args.check_args:
        with open(args.check_args) as f:
            if f.read() != gen_args(rows):
                print(f"{args.check_args} is stale: regenerate it with --args", file=sys.stderr)
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
