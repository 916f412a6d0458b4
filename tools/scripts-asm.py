#!/usr/bin/env python3
"""Assembles 53c8xx SCRIPTS sources (.ss) into word arrays.

The instruction encoding is not repeated here: it is read from the
emulator's table, emu/dev/scsi/scripts_isa.h (the X(...) lines), which the
chip model decodes by.

Source: one statement a line, ';' starts a comment, keywords in any case.
    PROGRAM name            starts a program (its own labels; several a file)
    ABSOLUTE name = expr    a constant
    EXTERN name             a value the host fills in: every word that uses
                            it is listed in the patch table of that name
    ENTRY label             the label's byte offset goes to the entry table
    label:
    MOVE count, addr, WHEN phase      MOVE count, PTR addr, WHEN phase
    MOVE FROM offset, WHEN phase      (CHMOV likewise)
    SELECT [ATN] id|FROM offset, alt  WAIT DISCONNECT   WAIT RESELECT alt
    SET|CLEAR ATN|ACK|TARGET|CARRY [AND ...]
    MOVE value TO reg       MOVE reg TO SFBR        MOVE SFBR TO reg
    MOVE reg OP value TO reg  (OP | & ^ + SHL SHR; value a number or SFBR;
                            "+ value WITH CARRY" adds the carry)
    JUMP|CALL target[, cond]  RETURN[, cond]  INT|INTFLY code[, cond]  NOP
      target: expr or REL(expr); cond: WHEN|IF [NOT] phase [AND data
      [AND MASK m]] | data [AND MASK m] | CARRY
    MOVE MEMORY [NO FLUSH] count, src, dst
    LOAD reg, n, addr|FROM offset     STORE [NOFLUSH] reg, n, addr|FROM offset
    WORD expr[, expr...]    raw words
Absolute references to labels are listed in the program's relocation
table (the host adds the script's bus address); REL() needs none.

Output (-o FILE): C++ (the default: constexpr arrays NAME, NAME_entry_LABEL,
NAME_reloc, NAME_patch_SYM in --namespace), or --json.
"""

import argparse
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_TABLE = os.path.join(HERE, "..", "emu", "dev", "scsi", "scripts_isa.h")


class AsmError(Exception):
    pass


def load_table(path):
    """The X(...) rows of each SCRIPTS_<KIND>(X) block of the header."""
    with open(path) as f:
        text = f.read()
    tables = {}
    for m in re.finditer(r"#define\s+SCRIPTS_(\w+)\(X\)((?:[^\n]*\\\n)*[^\n]*)", text):
        rows = []
        for r in re.finditer(r"X\(([^)]*)\)", m.group(2)):
            parts = [p.strip() for p in r.group(1).split(",")]
            rows.append([parts[0]] + [int(p, 0) for p in parts[1:]])
        tables[m.group(1)] = rows
    need = ["CLASSES", "FIELDS", "PHASES", "IO_OPS", "TC_OPS", "OPERATORS", "REGS"]
    for n in need:
        if not tables.get(n):
            raise AsmError("%s: no SCRIPTS_%s table" % (path, n))
    return tables


class Isa:
    def __init__(self, tables):
        self.cls = {r[0]: (r[1], r[2], r[3]) for r in tables["CLASSES"]}
        self.fields = {r[0]: (r[1], r[2]) for r in tables["FIELDS"]}
        self.phases = {r[0]: r[1] for r in tables["PHASES"]}
        self.io = {r[0]: r[1] for r in tables["IO_OPS"]}
        self.tc = {r[0]: r[1] for r in tables["TC_OPS"]}
        self.ops = {r[0]: r[1] for r in tables["OPERATORS"]}
        self.regs = {r[0]: (r[1], r[2]) for r in tables["REGS"]}

    def put(self, field, value):
        shift, width = self.fields[field]
        if value < 0 or value >= (1 << width):
            raise AsmError("%s value %#x does not fit %d bits" % (field, value, width))
        return value << shift

    def base(self, cls):
        return self.cls[cls][1]


def split_commas(s):
    out, depth, cur = [], 0, ""
    for ch in s:
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        if ch == "," and depth == 0:
            out.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        out.append(cur.strip())
    return out


class Program:
    def __init__(self, name):
        self.name = name
        self.words = []
        self.labels = {}
        self.entries = []
        self.relocs = []
        self.patches = {}
        self.externs = set()
        self.absolutes = {}
        self.stmts = []  # (line number, text, word index)


class Assembler:
    def __init__(self, isa):
        self.isa = isa

    # --- expressions ---
    def value(self, prog, expr, at, final):
        """Value of expr, recording a relocation or patch for word `at`."""
        expr = expr.strip()
        if not expr:
            raise AsmError("missing value")
        total, sign, kind = 0, 1, None
        for tok in re.findall(r"[+-]|[^+\-\s]+", expr):
            if tok in "+-":
                sign = 1 if tok == "+" else -1
                continue
            if re.match(r"^(0x[0-9a-fA-F]+|\d+)$", tok):
                v = int(tok, 0)
            elif tok in prog.absolutes:
                v = prog.absolutes[tok]
            elif tok in prog.externs:
                v, kind = 0, ("patch", tok)
            elif tok in prog.labels or (not final and re.match(r"^\w+$", tok)):
                v = prog.labels.get(tok, 0)
                if kind is None:
                    kind = ("reloc", None)
            else:
                raise AsmError("unknown name '%s'" % tok)
            total += sign * v
            sign = 1
        if final and at is not None and kind:
            if kind[0] == "patch":
                prog.patches.setdefault(kind[1], []).append(at)
            else:
                prog.relocs.append(at)
        return total & 0xFFFFFFFF

    def target(self, prog, text, at, final, here_next):
        m = re.match(r"^REL\s*\((.*)\)$", text.strip(), re.I)
        if m:
            v = self.value(prog, m.group(1), None, final)
            d = (v - here_next) & 0xFFFFFFFF
            if final and not (d < 0x800000 or d >= 0xFF800000):
                raise AsmError("relative target too far")
            return True, d & 0xFFFFFF
        return False, self.value(prog, text, at, final)

    def reg(self, name):
        r = self.isa.regs.get(name.upper())
        if not r:
            raise AsmError("unknown register '%s'" % name)
        return r[0]

    def phase(self, name):
        p = self.isa.phases.get(name.upper())
        if p is None:
            raise AsmError("unknown phase '%s'" % name)
        return p

    def num(self, prog, text):
        return self.value(prog, text, None, True)

    # --- statements ---
    def encode(self, prog, text, at, final):
        isa = self.isa
        u = text.upper()
        op = re.match(r"^\w+", u).group(0) if re.match(r"^\w+", u) else u
        rest = text[len(op):].strip()
        if rest.startswith(","):
            rest = rest[1:].strip()
        words = [op] + rest.upper().split()
        if op == "WORD":
            return [self.value(prog, e, at + i, final) for i, e in enumerate(split_commas(rest))]
        if op == "NOP":
            return [isa.base("TRANSFER") | isa.put("TC_OP", isa.tc["JUMP"]), 0]
        if op in ("MOVE", "CHMOV") and words[1] == "MEMORY":
            r = rest[len("MEMORY"):].strip()
            w0 = isa.base("MEMORY_MOVE")
            if re.match(r"^NO\s+FLUSH\b", r, re.I):
                w0 |= isa.put("MM_NOFLUSH", 1)
                r = re.sub(r"^NO\s+FLUSH\b", "", r, flags=re.I)
            a = split_commas(r)
            if len(a) != 3:
                raise AsmError("MOVE MEMORY count, source, destination")
            return [w0 | isa.put("COUNT", self.num(prog, a[0])), self.value(prog, a[1], at + 1, final),
                    self.value(prog, a[2], at + 2, final)]
        if op in ("MOVE", "CHMOV") and re.search(r"\bWHEN\b", u) and " TO " not in u:
            return self.block_move(prog, op, rest, at, final)
        if op == "MOVE":
            return self.register_move(prog, rest, final)
        if op == "SELECT":
            return self.select(prog, rest, at, final)
        if op == "WAIT":
            if words[1] == "DISCONNECT":
                return [isa.base("IO") | isa.put("IO_OP", isa.io["WAIT_DISCONNECT"]), 0]
            if words[1] == "RESELECT":
                rel, t = self.target(prog, rest[len("RESELECT"):], at + 1, final, (at + 2) * 4)
                return [isa.base("IO") | isa.put("IO_OP", isa.io["WAIT_RESELECT"]) | isa.put("IO_REL", int(rel)), t]
            raise AsmError("WAIT DISCONNECT or WAIT RESELECT")
        if op in ("SET", "CLEAR"):
            w0 = isa.base("IO") | isa.put("IO_OP", isa.io[op])
            for b in re.split(r"\s+AND\s+", rest.upper()):
                f = {"ATN": "IO_ATN", "ACK": "IO_ACK", "TARGET": "IO_TARGET", "CARRY": "IO_CARRY"}.get(b.strip())
                if not f:
                    raise AsmError("%s of '%s'" % (op, b))
                w0 |= isa.put(f, 1)
            return [w0, 0]
        if op in ("JUMP", "CALL", "RETURN", "INT", "INTFLY"):
            return self.transfer(prog, op, rest, at, final)
        if op in ("LOAD", "STORE"):
            return self.load_store(prog, op, rest, at, final)
        raise AsmError("unknown instruction '%s'" % words[0])

    def block_move(self, prog, op, rest, at, final):
        isa = self.isa
        a = split_commas(rest)
        m = re.match(r"^WHEN\s+(\w+)$", a[-1], re.I)
        if not m:
            raise AsmError("a block move ends with WHEN phase")
        w0 = isa.base("BLOCK_MOVE") | isa.put("PHASE", self.phase(m.group(1)))
        if op == "MOVE":
            w0 |= isa.put("BM_MOVE", 1)
        if len(a) == 2 and re.match(r"^FROM\b", a[0], re.I):
            off = self.num(prog, a[0][4:])
            return [w0 | isa.put("BM_TABLE", 1), off & 0xFFFFFF]
        if len(a) != 3:
            raise AsmError("MOVE count, address, WHEN phase")
        count = self.num(prog, a[0])
        if count == 0:
            raise AsmError("a block move of 0 bytes")
        w0 |= isa.put("COUNT", count)
        addr = a[1]
        if re.match(r"^PTR\b", addr, re.I):
            w0 |= isa.put("BM_INDIRECT", 1)
            addr = addr[3:]
        return [w0, self.value(prog, addr, at + 1, final)]

    def select(self, prog, rest, at, final):
        isa = self.isa
        w0 = isa.base("IO") | isa.put("IO_OP", isa.io["SELECT"])
        if re.match(r"^ATN\b", rest, re.I):
            w0 |= isa.put("IO_SELATN", 1)
            rest = rest[3:].strip()
        a = split_commas(rest)
        if len(a) != 2:
            raise AsmError("SELECT [ATN] id|FROM offset, alternate")
        if re.match(r"^FROM\b", a[0], re.I):
            w0 |= isa.put("IO_TABLE", 1) | isa.put("COUNT", self.num(prog, a[0][4:]) & 0xFFFFFF)
        else:
            w0 |= isa.put("IO_ID", self.num(prog, a[0]))
        rel, t = self.target(prog, a[1], at + 1, final, (at + 2) * 4)
        return [w0 | isa.put("IO_REL", int(rel)), t]

    def register_move(self, prog, rest, final):
        isa = self.isa
        m = re.match(r"^(.*?)\s+TO\s+(\w+)(\s+WITH\s+CARRY)?$", rest, re.I)
        if not m:
            raise AsmError("MOVE ... TO register")
        src, dst, carry = m.group(1).strip(), m.group(2).upper(), bool(m.group(3))
        parts = re.match(r"^(\w+)\s*(\||&|\^|\+|SHL|SHR)?\s*(.*)$", src, re.I)
        left, oper, right = parts.group(1).upper(), (parts.group(2) or "").upper(), parts.group(3).strip()
        opcode = {"": "MOV", "|": "OR", "&": "AND", "^": "XOR", "+": "ADD", "SHL": "SHL", "SHR": "SHR"}[oper]
        if carry:
            if opcode != "ADD":
                raise AsmError("WITH CARRY goes with +")
            opcode = "ADC"
        if bool(right) == (opcode in ("MOV", "SHL", "SHR")):
            raise AsmError("'%s' needs %s" % (src, "no operand" if right else "an operand"))

        def operand(t):
            if t.upper() == "SFBR":
                return isa.put("RW_USE_SFBR", 1)
            return isa.put("RW_DATA", self.num(prog, t))

        o = isa.put("RW_OPER", isa.ops[opcode])
        if left in isa.regs:
            if opcode == "MOV" and dst == "SFBR":
                return [isa.base("MOVE_TO_SFBR") | isa.put("RW_REG", self.reg(left)), 0]
            if left == "SFBR" and dst != "SFBR":
                w0 = isa.base("MOVE_FROM_SFBR") | o | isa.put("RW_REG", self.reg(dst))
            elif dst == "SFBR":
                w0 = isa.base("MOVE_TO_SFBR") | o | isa.put("RW_REG", self.reg(left))
            elif left == dst:
                w0 = isa.base("RMW") | o | isa.put("RW_REG", self.reg(dst))
            else:
                raise AsmError("a register move goes through SFBR ('%s' to '%s')" % (left, dst))
            return [w0 | (operand(right) if right else 0), 0]
        if opcode != "MOV":
            raise AsmError("unknown register '%s'" % left)
        return [isa.base("RMW") | o | isa.put("RW_REG", self.reg(dst)) | operand(src), 0]

    def condition(self, prog, text):
        isa = self.isa
        m = re.match(r"^(WHEN|IF)\s+(NOT\s+)?(.*)$", text.strip(), re.I)
        if not m:
            raise AsmError("a condition is WHEN|IF [NOT] ...")
        w0 = isa.put("TC_TRUE", 0 if m.group(2) else 1)
        if m.group(1).upper() == "WHEN":
            w0 |= isa.put("TC_WAIT", 1)
        toks = re.split(r"\s+AND\s+", m.group(3).strip(), flags=re.I)
        i = 0
        if toks[i].upper() == "CARRY":
            return w0 | isa.put("TC_CARRY", 1)
        if toks[i].upper() in isa.phases:
            w0 |= isa.put("TC_CMP_PHASE", 1) | isa.put("PHASE", self.phase(toks[i]))
            i += 1
        if i < len(toks):
            w0 |= isa.put("TC_CMP_DATA", 1) | isa.put("TC_DATA", self.num(prog, toks[i]))
            i += 1
            if i < len(toks):
                mm = re.match(r"^MASK\s+(.*)$", toks[i], re.I)
                if not mm:
                    raise AsmError("AND MASK m after the data")
                w0 |= isa.put("TC_MASK", self.num(prog, mm.group(1)))
                i += 1
        if i != len(toks):
            raise AsmError("condition '%s'" % text)
        return w0

    def transfer(self, prog, op, rest, at, final):
        isa = self.isa
        a = split_commas(rest)
        w0 = isa.base("TRANSFER") | isa.put("TC_OP", isa.tc["INT" if op == "INTFLY" else op])
        if op == "INTFLY":
            w0 |= isa.put("TC_INTFLY", 1)
        if op == "RETURN":
            cond = a[0] if a else None
            if cond and not re.match(r"^(WHEN|IF)\b", cond, re.I):
                raise AsmError("RETURN[, condition]")
            w1 = 0
        else:
            if not a:
                raise AsmError("%s needs its operand" % op)
            cond = a[1] if len(a) > 1 else None
            if op in ("INT", "INTFLY"):
                w1 = self.value(prog, a[0], at + 1, final)
            else:
                rel, w1 = self.target(prog, a[0], at + 1, final, (at + 2) * 4)
                w0 |= isa.put("TC_REL", int(rel))
        w0 |= self.condition(prog, cond) if cond else isa.put("TC_TRUE", 1)
        return [w0, w1]

    def load_store(self, prog, op, rest, at, final):
        isa = self.isa
        w0 = isa.base("LOAD_STORE") | (isa.put("LS_LOAD", 1) if op == "LOAD" else 0)
        if op == "STORE" and re.match(r"^NOFLUSH\b", rest, re.I):
            w0 |= isa.put("LS_NOFLUSH", 1)
            rest = rest[7:].strip()
        a = split_commas(rest)
        if len(a) != 3:
            raise AsmError("%s register, count, address" % op)
        n = self.num(prog, a[1])
        if not 1 <= n <= 4:
            raise AsmError("%s moves 1-4 bytes" % op)
        w0 |= isa.put("LS_REG", self.reg(a[0])) | isa.put("LS_COUNT", n)
        if re.match(r"^FROM\b", a[2], re.I):
            return [w0 | isa.put("LS_DSA_REL", 1), self.num(prog, a[2][4:]) & 0xFFFFFF]
        return [w0, self.value(prog, a[2], at + 1, final)]

    # --- files ---
    def assemble(self, text, default_name="script"):
        progs, prog = [], None
        for n, raw in enumerate(text.splitlines(), 1):
            line = raw.split(";", 1)[0].strip()
            if not line:
                continue
            try:
                m = re.match(r"^PROGRAM\s+(\w+)$", line, re.I)
                if m:
                    prog = Program(m.group(1))
                    progs.append(prog)
                    continue
                if prog is None:
                    prog = Program(default_name)
                    progs.append(prog)
                m = re.match(r"^(\w+)\s*:\s*(.*)$", line)
                if m and m.group(1).upper() not in ("MOVE",):
                    if m.group(1) in prog.labels:
                        raise AsmError("label '%s' twice" % m.group(1))
                    prog.labels[m.group(1)] = len(prog.words) * 4
                    line = m.group(2).strip()
                    if not line:
                        continue
                m = re.match(r"^ABSOLUTE\s+(\w+)\s*=\s*(.*)$", line, re.I)
                if m:
                    prog.absolutes[m.group(1)] = self.num(prog, m.group(2))
                    continue
                m = re.match(r"^EXTERN\s+(\w+)$", line, re.I)
                if m:
                    prog.externs.add(m.group(1))
                    continue
                m = re.match(r"^ENTRY\s+(\w+)$", line, re.I)
                if m:
                    prog.entries.append((m.group(1), n))
                    continue
                words = self.encode(prog, line, len(prog.words), False)
                prog.stmts.append((n, line, len(prog.words)))
                prog.words.extend([0] * len(words))
            except AsmError as e:
                raise AsmError("line %d: %s" % (n, e))
        for prog in progs:
            for n, line, at in prog.stmts:
                try:
                    words = self.encode(prog, line, at, True)
                except AsmError as e:
                    raise AsmError("line %d: %s" % (n, e))
                prog.words[at:at + len(words)] = words
            for name, n in prog.entries:
                if name not in prog.labels:
                    raise AsmError("line %d: ENTRY of unknown label '%s'" % (n, name))
        return progs


def to_json(progs):
    return json.dumps([{
        "name": p.name,
        "words": p.words,
        "entries": {n: p.labels[n] for n, _ in p.entries},
        "relocs": p.relocs,
        "patches": p.patches,
    } for p in progs], indent=1)


def to_cxx(progs, namespace, source):
    out = ["// Generated by tools/scripts-asm.py from %s; do not edit." % source, "#pragma once", "",
           "#include <cstdint>", ""]
    if namespace:
        out += ["namespace %s {" % namespace, ""]
    for p in progs:
        out.append("inline constexpr uint32_t %s[] = {" % p.name)
        for i in range(0, len(p.words), 4):
            out.append("    " + " ".join("0x%08x," % w for w in p.words[i:i + 4]))
        out.append("};")
        for n, _ in p.entries:
            out.append("inline constexpr uint32_t %s_entry_%s = 0x%x;" % (p.name, n, p.labels[n]))
        lists = [("reloc", p.relocs)] + [("patch_" + k, v) for k, v in sorted(p.patches.items())]
        for suffix, idx in lists:
            body = ", ".join(str(i) for i in idx) if idx else ""
            out.append("inline constexpr uint32_t %s_%s[] = {%s};" % (p.name, suffix, body or "0"))
            out.append("inline constexpr unsigned %s_%s_count = %d;" % (p.name, suffix, len(idx)))
        out.append("")
    if namespace:
        out += ["}  // namespace %s" % namespace]
    return "\n".join(out) + "\n"


def main(argv):
    ap = argparse.ArgumentParser(description="Assemble 53c8xx SCRIPTS into word arrays.")
    ap.add_argument("source")
    ap.add_argument("-o", "--output", help="output file (default: standard output)")
    ap.add_argument("--json", action="store_true", help="JSON instead of C++")
    ap.add_argument("--namespace", default="", help="C++ namespace of the arrays")
    ap.add_argument("--table", default=DEFAULT_TABLE, help="the instruction table (scripts_isa.h)")
    a = ap.parse_args(argv)
    try:
        asm = Assembler(Isa(load_table(a.table)))
        with open(a.source) as f:
            source = f.read()
        progs = asm.assemble(source, os.path.splitext(os.path.basename(a.source))[0])
    except (AsmError, OSError) as e:
        print("scripts-asm: %s: %s" % (a.source, e), file=sys.stderr)
        return 1
    text = to_json(progs) if a.json else to_cxx(progs, a.namespace, os.path.basename(a.source))
    if a.output:
        with open(a.output, "w") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
