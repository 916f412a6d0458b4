#!/usr/bin/env python3
"""Checks two rules of the source layout that no compiler sees.

cpu-board: the ARM processor layer (arch/arm, its tests aside) never
includes a header of the board (arch/cats) by path; where it needs the
board it includes a <machine/...> header, which the board provides.

emu-dev-board: the emulator's device models (emu/dev, their tests aside)
never include a header of the board (emu/board); what they take from the
registries lives in emu/core.

standins: every stand-in (a definition that holds the place of a service
not built yet) is a weak definition in a file named *_standin.cpp, marked
with "// stand-in: <subsystem>", and listed with its replacement in the
"Stand-ins" section of docs/STARTUP.md; no other marker form is used.  The
subsystem a marker names (its words up to the first '(', '.', ':' or ';')
must be a row of that section's table of what the stand-ins wait for, and
a stand-in for a subsystem that has landed (the row's file exists) is a
fault unless the row holds its file back by name.  With --arm-build, the stand-in objects of the ARM build are read with nm: a
strong global definition there would collide with, not yield to, the real
one, and a weak one that the linked kernel (`sorvik` there) has from a
strong definition has been replaced by its owner: the stand-in goes.

test-hooks (with --arm-build): the hooks through which tests take the
place of a path (sys/test_hooks.h), and the `*_for_test` resets, are in
the test image only: neither `sorvik` nor `sorvik-bench` has one of their
symbols, and `sorvik` has no test point (`ktest_point`) either.

list-links: list links are written only by the views of sys/ilist.h and
sys/icircq.h.  A link is a field of a queue entry or head (le_next,
tqe_prev, tqh_last, lh_first, ...) or one half of a plain two-way pair: a
field `T** x` of a record T (its back link) and the `T*` field of the same
record that it pairs with (x_prev with x_next, prevp with next), or the
tail of a one-way queue: a head's `T** x_last` (x_tail, lastp, qtail, ...)
beside a `T*` of the same head, T a record with a `T*` link.  A plain
name that some record declares for anything else (a bare `next`, say) is
not checked by name alone; one-way `T* x_next` fields are chains as often
as lists (buffers, descriptors) and are not checked either.  An assignment
to a link elsewhere is a fault unless LINK_EXCEPTIONS names its file and
field, and an exception that matches nothing is a fault too, so the list
shrinks with the code.  Host tests (tests/ directories) may build lists by
hand.

function-size: a function of the kernel or the emulator (C++, generated
files and tests/ aside) has at most 200 lines and a complexity (1 + its
if, for, while, case, catch, &&, || and ?:) of at most 80, counted by a
scanner that skips comments, literals and preprocessor lines.  Today's
offenders are listed in FUNCTION_OFFENDERS; a listed function that grew,
shrank, came within bounds or went is a fault until its entry is mended,
so the list shrinks with the code.  --print-offenders prints the list.

Exits 1 with one line per fault; prints "layout: N passed, N failed".
"""
import argparse
import pathlib
import re
import subprocess
import sys

KERNEL_DIRS = ("arch", "dev", "fs", "kern", "net", "netinet", "netinet6", "appletalk", "uvm", "vfs", "lib", "sys", "ufs",
               "ddb", "opencrypto", "nfs", "coda", "compat")
SOURCE_SUFFIXES = (".cpp", ".h", ".S")
MARKER = re.compile(r"//\s*stand-in:\s*\S")
# Other spellings of a stand-in mark, from before there was one form.
OTHER_MARKERS = re.compile(r"STAND-IN|STANDIN\b|#define\s+WEAK\b")
MARKED_SUBSYSTEM = re.compile(r"//\s*stand-in:\s*([^.(:;\n]*)")
WAITS_FOR = re.compile(r"^### What the stand-ins wait for\n(.*?)(?=^#|\Z)", re.M | re.S)
CATS_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]arch/cats/', re.M)
EMU_BOARD_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"](?:emu/)?board/', re.M)


def kernel_sources(root):
    for d in KERNEL_DIRS:
        for p in sorted((root / d).rglob("*")):
            if p.is_file() and p.suffix in SOURCE_SUFFIXES:
                yield p


def check_cpu_board(root):
    faults = []
    arm = root / "arch" / "arm"
    for p in sorted(arm.rglob("*")):
        if not p.is_file() or p.suffix not in SOURCE_SUFFIXES:
            continue
        if (arm / "tests") in p.parents:
            continue  # board tests run on the board and may look at it
        for m in CATS_INCLUDE.finditer(p.read_text(errors="replace")):
            line = p.read_text(errors="replace").count("\n", 0, m.start()) + 1
            faults.append(f"{p.relative_to(root)}:{line}: the CPU layer includes a board header")
    return faults


def check_emu_dev_board(root):
    faults = []
    dev = root / "emu" / "dev"
    for p in sorted(dev.rglob("*")):
        if not p.is_file() or p.suffix not in SOURCE_SUFFIXES:
            continue
        if "tests" in p.relative_to(dev).parts:
            continue  # a model's tests may build the whole board around it
        text = p.read_text(errors="replace")
        for m in EMU_BOARD_INCLUDE.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            faults.append(f"{p.relative_to(root)}:{line}: a device model includes a board header")
    return faults


def listed_standins(root):
    """The files named in docs/STARTUP.md's "Stand-ins" section."""
    text = (root / "docs" / "STARTUP.md").read_text()
    m = re.search(r"^## Stand-ins\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    if m is None:
        return None
    files = WAITS_FOR.sub("", m.group(1))  # the table of subsystems names files held back
    return set(re.findall(r"`([\w./-]+_standin\.cpp)`", files))


def waited_for(root):
    """The table of what the stand-ins wait for: subsystem -> (the file
    whose existence means it has landed, or None; the stand-in files held
    back although it has)."""
    text = (root / "docs" / "STARTUP.md").read_text()
    m = WAITS_FOR.search(text)
    if m is None:
        return None
    table = {}
    for line in m.group(1).splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 2 or not line.startswith("|") or set(cells[0]) <= set("-") or cells[0] == "Subsystem":
            continue
        landed = re.findall(r"`([^`]+)`", cells[1])
        held = set(re.findall(r"`([^`]+)`", cells[2])) if len(cells) > 2 else set()
        table[cells[0]] = (landed[0] if landed else None, held)
    return table


# The test builds' hooks by name, and the form new ones take.
TEST_HOOKS = ("sleepq_signal_hook", "prf_log_tap", "ast_test_hook", "trapsignal_test_hook", "ipi_backoff_hook",
              "kern_malloc_fail_after")
TEST_HOOK_FORM = re.compile(r"(_test_hook|_for_test)$")
PRODUCTION_IMAGES = ("sorvik", "sorvik-bench")
# The bench image runs its cases at the test points; the shipped one has none.
SHIPPED_ONLY_HOOKS = {"sorvik": ("ktest_point",)}


def symbol_name(nm_line):
    """The name of a demangled `nm -C` line, its parameter list dropped."""
    parts = nm_line.split(None, 2)
    if len(parts) < 3:
        return ""
    return parts[2].split("(", 1)[0].strip()


def check_test_hooks(arm_build, nm):
    if arm_build is None:
        return ["test-hooks needs --arm-build"]
    faults = []
    for name in PRODUCTION_IMAGES:
        image = pathlib.Path(arm_build) / name
        if not image.exists():
            faults.append(f"no {name} in the ARM build ({image})")
            continue
        out = subprocess.run([nm, "-C", str(image)], check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            sym = symbol_name(line)
            if sym in TEST_HOOKS or sym in SHIPPED_ONLY_HOOKS.get(name, ()) or TEST_HOOK_FORM.search(sym):
                faults.append(f"{name}: has the test hook '{sym}'")
    return faults


# The fields of queue entries and heads.
QUEUE_LINKS = ("le_next", "le_prev", "tqe_next", "tqe_prev", "sle_next", "sqe_next", "stqe_next", "cqe_next",
               "cqe_prev", "lh_first", "tqh_first", "tqh_last", "slh_first", "sqh_first", "sqh_last", "stqh_first",
               "stqh_last", "cqh_first", "cqh_last")
VIEW_HEADERS = ("sys/ilist.h", "sys/icircq.h")
# The links still written by hand, each for its reason (docs/ARCHITECTURE.md,
# "Lists and queues"): file -> fields.
LINK_EXCEPTIONS = {
    # The hash insert orders its stores with a barrier for lock-free readers.
    "vfs/vfs_cache.cpp": ("le_next", "le_prev", "lh_first"),
    # The buffer cache's NOLIST marker (a buffer on no vnode's list).
    "vfs/vfs_bio.cpp": ("le_next", "le_prev"),
    # b_actq, a union member no member pointer can name.
    "dev/md.cpp": ("tqe_next",),
    # A work item's link is its one void* word, which no member pointer
    # names as a link.
    "kern/subr_workqueue.cpp": ("sqh_last",),
    # Lock-free walkers may stand on a removed listener until the drain:
    # its link must keep leading on, where a checked view poisons it.
    "kern/kern_auth.cpp": ("lastp",),
    # A frame's receive chain of mbufs, built up over its descriptors: a
    # chain, like every mbuf chain, not a list.
    "dev/pci/if_sip.cpp": ("sc_rxtailp",),
}
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
STRUCT = re.compile(r"\bstruct\s+(\w+)\s*(?:final\s*)?(?::[^;{]*)?\{")
MEMBER = re.compile(r"(?:\bstruct\s+)?\b(\w+)\s*(\*{0,2})\s*(\w+)\s*(?:=[^;]*)?;")


def without_comments(text):
    """Comments blanked, line breaks kept so line numbers hold."""
    return COMMENT.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def struct_bodies(text):
    """(name, body) of every struct definition, the body's nested braces included."""
    for m in STRUCT.finditer(text):
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"{": 1, "}": -1}.get(text[i], 0)
            i += 1
        yield m.group(1), text[m.end():i - 1]


def plain_link_names(texts):
    """Names of the plain two-way links: a back link `T** b` in record T and
    the `T* n` it pairs with; less any name some record declares otherwise."""
    links, other = set(), set()
    for text in texts:
        for name, body in struct_bodies(text):
            members = [(t, stars, f) for t, stars, f in MEMBER.findall(body)]
            fwd = {f for t, stars, f in members if t == name and stars == "*"}
            pair = set()
            for t, stars, f in members:
                if t != name or stars != "**":
                    continue
                stem = re.sub(r"_?prevp?$", "", f)
                n = stem + "_next" if stem else "next"
                if f != stem and n in fwd:
                    pair |= {f, n}
            links |= pair
            other |= {f for t, stars, f in members if f not in pair}
    return links - other - set(QUEUE_LINKS)


TAIL_NAME = re.compile(r"(?:last|tail)p?$")


def queue_tail_names(texts):
    """Tail pointers of hand-made one-way queues: a field `T** x_last` (or
    x_tail, lastp, tailp) of a head that also holds a `T*`, T being a record
    with a one-way `T*` link; less any name some record declares otherwise."""
    one_way, bodies = set(), []
    for text in texts:
        for name, body in struct_bodies(text):
            members = MEMBER.findall(body)
            bodies.append((name, members))
            if any(t == name and stars == "*" for t, stars, f in members):
                one_way.add(name)
    tails, other = set(), set()
    for name, members in bodies:
        for t, stars, f in members:
            if (stars == "**" and t != name and t in one_way and TAIL_NAME.search(f)
                    and any(t2 == t and s2 == "*" for t2, s2, f2 in members)):
                tails.add(f)
            else:
                other.add(f)
    return tails - other - set(QUEUE_LINKS)


def check_list_links(root):
    texts = {}
    for p in kernel_sources(root):
        rel = str(p.relative_to(root))
        texts[rel] = without_comments(p.read_text(errors="replace"))
    names = set(QUEUE_LINKS) | plain_link_names(texts.values()) | queue_tail_names(texts.values())
    assign = re.compile(r"(?:->|\.)\s*(" + "|".join(sorted(names, key=len, reverse=True)) + r")\s*=(?!=)")
    faults, used = [], set()
    for rel, text in texts.items():
        if rel in VIEW_HEADERS or "/tests/" in "/" + rel:
            continue
        for m in assign.finditer(text):
            field = m.group(1)
            if field in LINK_EXCEPTIONS.get(rel, ()):
                used.add((rel, field))
                continue
            line = text.count("\n", 0, m.start()) + 1
            faults.append(f"{rel}:{line}: '{field}' linked by hand: use the views of sys/ilist.h")
    for rel, fields in LINK_EXCEPTIONS.items():
        for field in fields:
            if (rel, field) not in used:
                faults.append(f"{rel}: the exception for '{field}' matches no hand-written link: remove it")
    return faults


def check_landed(root, marked):
    """marked: (file, line, subsystem) for every marker."""
    faults = []
    table = waited_for(root)
    if table is None:
        return ["docs/STARTUP.md: no '### What the stand-ins wait for' table"]
    for rel, line, subsystem in marked:
        if subsystem not in table:
            faults.append(f"{rel}:{line}: a stand-in for '{subsystem}', which docs/STARTUP.md's table does not list")
            continue
        landed, held = table[subsystem]
        if landed is not None and (root / landed).exists() and rel not in held:
            faults.append(f"{rel}:{line}: a stand-in for '{subsystem}', which has landed ({landed} exists): "
                          "replace it")
    return faults


def check_standins(root, arm_build, nm):
    faults = []
    files = []
    marked = []
    for p in kernel_sources(root):
        rel = str(p.relative_to(root))
        text = p.read_text(errors="replace")
        is_standin = p.name.endswith("_standin.cpp") or p.name.endswith("_standin.h")
        if p.name.endswith("_standin.cpp"):
            files.append(rel)
            if not MARKER.search(text):
                faults.append(f"{rel}: a stand-in file without the '// stand-in: <subsystem>' marker")
        elif MARKER.search(text) and not is_standin:
            faults.append(f"{rel}: a stand-in marked outside a *_standin file")
        for m in MARKED_SUBSYSTEM.finditer(text):
            marked.append((rel, text.count("\n", 0, m.start()) + 1, m.group(1).strip()))
        for m in OTHER_MARKERS.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            faults.append(f"{rel}:{line}: '{m.group(0)}': mark stand-ins with '// stand-in: <subsystem>'")
    listed = listed_standins(root)
    if listed is None:
        faults.append("docs/STARTUP.md: no '## Stand-ins' section")
        listed = set()
    else:
        faults += check_landed(root, marked)
    for f in sorted(set(files) - listed):
        faults.append(f"{f}: not listed in docs/STARTUP.md's stand-ins")
    for f in sorted(listed - set(files)):
        faults.append(f"docs/STARTUP.md lists {f}, which does not exist")
    if arm_build is not None:
        objdir = pathlib.Path(arm_build) / "CMakeFiles" / "kernel_common.dir"
        image = pathlib.Path(arm_build) / "sorvik"
        linked = {}
        if not image.exists():
            faults.append(f"no linked kernel in the ARM build ({image})")
        else:
            out = subprocess.run([nm, "--defined-only", "-C", str(image)], check=True,
                                 capture_output=True, text=True).stdout
            for line in out.splitlines():
                parts = line.split(maxsplit=2)
                if len(parts) == 3:
                    linked[parts[2]] = parts[1]
        for rel in files:
            obj = objdir / (rel + ".obj")
            if not obj.exists():
                faults.append(f"{rel}: no object in the ARM build ({obj})")
                continue
            out = subprocess.run([nm, "--defined-only", "-C", str(obj)], check=True,
                                 capture_output=True, text=True).stdout
            for line in out.splitlines():
                parts = line.split(maxsplit=2)
                if len(parts) == 3 and parts[1] in "TDBRGSC":
                    faults.append(f"{rel}: '{parts[2]}' is a strong definition; a stand-in is weak")
                elif len(parts) == 3 and parts[1] in "VWvw" and linked.get(parts[2], "V") in "TDBRGSC":
                    faults.append(f"{rel}: '{parts[2]}' is defined by its owner now; remove the stand-in")
    return faults



# Functions of the kernel and the emulator stay short and plain: at most
# MAX_FUNCTION_LINES lines (from the line of its name to its closing brace)
# and a complexity of at most MAX_FUNCTION_COMPLEXITY (1 + its decision
# points: if, for, while, case, catch, &&, ||, ?:), counted on the code with
# comments, literals and preprocessor lines blanked.
FUNCTION_DIRS = KERNEL_DIRS + ("crypto", "emu")
FUNCTION_SUFFIXES = (".cpp", ".h")
MAX_FUNCTION_LINES = 200
MAX_FUNCTION_COMPLEXITY = 80
# Today's offenders, (file, function) -> (lines, complexity): the list may
# only shrink (--print-offenders prints it afresh).
FUNCTION_OFFENDERS = {
    ("dev/ic/aic7xxx.cpp", "ahc_handle_seqint"): (287, 62),
    ("dev/pci/hifn7751.cpp", "hifn_attach"): (209, 44),
    ("dev/pci/if_sip.cpp", "sipcom_attach"): (235, 52),
    ("dev/pci/pci_subr.cpp", "pci_conf_print_pcie_cap"): (276, 26),
    ("dev/pci/ubsec.cpp", "ubsec_process"): (361, 87),
    ("dev/scsipi/cd_ioctl.cpp", "cdioctl"): (171, 82),
    ("emu/dev/net/mii_phy.cpp", "emu::MiiPhy::vendor_reg"): (75, 91),
    ("emu/dev/scsi/bus.cpp", "emu::Bus::take_msg_out"): (202, 77),
    ("emu/gdb/gdb_stub.cpp", "emu::GdbStub::handle"): (218, 94),
    ("emu/main.cpp", "run"): (290, 111),
    ("kern/kern_exec.cpp", "execve_runproc"): (240, 53),
    ("kern/kern_sysctl.cpp", "sysctl_create"): (205, 113),
    ("net/bpf_filter.cpp", "bpf_filter_ext"): (208, 90),
    ("netinet/if_arp.cpp", "in_arpinput"): (201, 65),
    ("netinet/in.cpp", "in_control"): (203, 98),
    ("netinet/ip_output.cpp", "ip_output"): (244, 84),
    ("netinet6/frag6.cpp", "frag6_input"): (217, 49),
    ("netinet6/icmp6.cpp", "icmp6_input"): (205, 58),
    ("netinet6/ip6_output.cpp", "ip6_output"): (288, 106),
    ("ufs/ffs/ffs_balloc.cpp", "balloc"): (266, 81),
    ("ufs/ffs/ffs_vfsops.cpp", "ffs_mountfs"): (217, 60),
    ("ufs/ufs/ufs_lookup.cpp", "ufs_lookup"): (237, 74),
    ("vfs/miscfs/genfs/genfs_io.cpp", "genfs_do_putpages"): (217, 82),
    ("vfs/miscfs/genfs/genfs_io.cpp", "genfs_getpages"): (263, 86),
    ("vfs/vfs_lookup.cpp", "namei_oneroot"): (222, 61),
}
GENERATED = re.compile(r"\bGenerated by\b.*do not edit", re.I)
LEXEME = re.compile(r"(?<!\w)\d[\w.']*|//[^\n]*|/\*.*?\*/|(?<!\w)(?:u8|u|U|L)?R\"([^()\\ ]{0,16})\(.*?\)\1\"|"
                    r"\"(?:\\.|[^\"\\\n])*\"?|'(?:\\.|[^'\\\n])*'?|^[ \t]*#(?:\\\n|[^\n])*", re.S | re.M)
DIRECTIVE = re.compile(r"[ \t]*#\s*(\w*)")
# Words before a parenthesis that name no function.
NOT_NAMES = {"if", "for", "while", "switch", "catch", "return", "sizeof", "alignof", "decltype", "noexcept",
             "__attribute__", "alignas", "static_assert", "throw", "requires", "asm", "__asm__", "typeid",
             "typeof", "__typeof__", "_Alignas", "new", "delete"}
SCOPE_HEAD = re.compile(r"\s*(?:template\s*<[^{;]*>\s*)?(?:(?:typedef|inline|export)\s+)*"
                        r"\b(namespace|class|struct|union|enum)\b(.*)$", re.S)
ACCESS = re.compile(r"^\s*(?:(?:public|private|protected)\s*:(?!:)\s*)+")
EXTERN_C = re.compile(r"\s*extern\s*\"\s*\"\s*$")
# A macro in capitals after the parameters is an attribute (the lock
# annotations of sys/lock_annotations.h).
AFTER_PARAMS = re.compile(r"\s*(?:(?:const|volatile|noexcept|override|final|mutable|try|&&?|__attribute__\s*\(\s*\)|"
                          r"\b[A-Z][A-Z0-9_]*\b(?:\s*\(\s*\))?|"
                          r"noexcept\s*\(\s*\)|throw\s*\(\s*\)|->[^:{;]*(?:::[^:{;]*)*?|requires[^{;]*)\s*)*"
                          r"(:[^;]*)?$", re.S)
DECISIONS = re.compile(r"\b(?:if|for|while|case|catch)\b|&&|\|\||\?")


def blank(s):
    return re.sub(r"[^\n]", " ", s)


def blank_code(text):
    """The code with comments, literals and preprocessor lines blanked, line
    breaks kept; of each #if group only the first branch stays, so a brace
    each branch opens its own way still balances."""
    directives = []

    def lexeme(m):
        s = m.group(0)
        if s[0].isdigit():
            return s  # a number, whose digit separators start no literal
        if s.lstrip(" \t").startswith("#"):
            directives.append((m.start(), m.end(), DIRECTIVE.match(s).group(1)))
        elif s[0] in "\"'uULR":
            q = s.find("\"") if s[0] != "'" else 0
            shut = len(s) > q + 1 and s[-1] == s[q]
            return s[:q + 1] + blank(s[q + 1:len(s) - shut]) + s[-1] * shut
        return blank(s)

    code = LEXEME.sub(lexeme, text)
    drops, depth, drop_from = [], [], None
    for start, end, word in directives:
        if word in ("if", "ifdef", "ifndef"):
            depth.append(False)
        elif word in ("else", "elif", "elifdef", "elifndef") and depth:
            if not depth[-1] and drop_from is None:
                depth[-1] = True
                drop_from = (end, len(depth))
        elif word == "endif" and depth:
            if drop_from is not None and drop_from[1] == len(depth):
                drops.append((drop_from[0], start))
                drop_from = None
            depth.pop()
    if drop_from is not None:
        drops.append((drop_from[0], len(code)))
    for a, b in reversed(drops):
        code = code[:a] + blank(code[a:b]) + code[b:]
    return code


def closing(code, i):
    """The index just past the bracket that closes the one at code[i]."""
    pairs = {"(": ")", "{": "}", "[": "]"}
    want = [pairs[code[i]]]
    i += 1
    while i < len(code) and want:
        c = code[i]
        if c in pairs:
            want.append(pairs[c])
        elif c in ")}]":
            want.pop()
        i += 1
    return i


def top_level(header):
    """The header with the inside of every bracketed group blanked."""
    out, d = [], 0
    for c in header:
        if c in ")]}":
            d = max(d - 1, 0)
        out.append(c if d == 0 or c == "\n" else " ")
        if c in "([{":
            d += 1
    return "".join(out)


def declarator(header):
    """What a brace after `header` opens: (name, offset of the name) of a
    function body, "init" for a constructor's member initializer (the
    header goes on after it), None for anything else."""
    flat = top_level(header)
    flat = re.sub(r"^\s*template\s*<[^;{]*?>(?=\s*(?:[\w:~]|$))", lambda m: blank(m.group(0)), flat)
    if re.search(r"(?<![=!<>+\-*/%&|^])=(?![=])", re.sub(r"\boperator\s*[^\s\w(]+", "", flat)):
        return None  # an initializer: a table, a lambda
    for m in re.finditer(r"\(", flat):
        before = flat[:m.start()]
        op = re.search(r"((?:\w+\s*::\s*)*)\boperator\s*(\(\s*\)|[^\s\w(]+|\s+[\w\s:<>*&]+?)\s*$", before)
        if op:
            name, at = re.sub(r"\s+", "", op.group(1)) + "operator" + op.group(2).strip(), op.start()
        else:
            w = re.search(r"((?:\w+\s*(?:<[^<>;{}]*>)?\s*::\s*)*~?\w+)\s*$", before)
            if not w or re.search(r"\w+$", w.group(1)).group(0) in NOT_NAMES:
                continue
            name, at = re.sub(r"\s+", "", w.group(1)), w.start(1)
        tail = AFTER_PARAMS.fullmatch(flat[closing(flat, m.start()):])
        if tail is None:
            return None
        if tail.group(1) and re.search(r"[\w>]\s*$", tail.group(1)):
            return "init"
        return name, at
    return None


def functions(text):
    """(name, first line, lines, complexity) of every function defined in text."""
    code = blank_code(text)
    found = []

    def scan(lo, hi, scope):
        i, head = lo, lo
        while i < hi:
            c = code[i]
            if c in ";}":
                i += 1
                head = i
                continue
            if c != "{":
                i += 1
                continue
            header = code[head:i]
            access = ACCESS.match(header)
            if access:
                head += access.end()
                header = code[head:i]
            end = closing(code, i)
            sm = SCOPE_HEAD.match(header)
            if sm and not re.search(r"[(=]", top_level(sm.group(2))):
                if sm.group(1) != "enum":
                    nm = re.match(r"\s*(?:(?:alignas|__attribute__)\s*\(\s*\)\s*)*(\w+)", top_level(sm.group(2)))
                    named = nm and nm.group(1) != "final"
                    scan(i + 1, end - 1, scope + [nm.group(1)] if named else scope)
            elif EXTERN_C.match(header):
                scan(i + 1, end - 1, scope)
            else:
                d = declarator(header)
                if d == "init":
                    i = end
                    continue
                if d is not None:
                    name, at = d
                    first = code.count("\n", 0, head + at) + 1
                    last = code.count("\n", 0, end - 1) + 1
                    found.append(("::".join(scope + [name]), first, last - first + 1,
                                  1 + len(DECISIONS.findall(code, i + 1, end - 1))))
            i = end
            head = i

    scan(0, len(code), [])
    return found


def function_sources(root):
    for d in FUNCTION_DIRS:
        for p in sorted((root / d).rglob("*")):
            rel = p.relative_to(root)
            if not p.is_file() or p.suffix not in FUNCTION_SUFFIXES or "tests" in rel.parts:
                continue
            text = p.read_text(errors="replace")
            if GENERATED.search("\n".join(text.splitlines()[:5])):
                continue
            yield str(rel), text


def measured_functions(root):
    """(file, name) -> (lines, complexity) of every function; a name defined
    twice in one file (overloads) has '#2', '#3' after it."""
    out = {}
    for rel, text in function_sources(root):
        for name, first, lines, cx in functions(text):
            key, k = (rel, name), 1
            while key in out:
                k += 1
                key = (rel, f"{name}#{k}")
            out[key] = (lines, cx)
    return out


def offends(lines, cx):
    return lines > MAX_FUNCTION_LINES or cx > MAX_FUNCTION_COMPLEXITY


def current_offenders(root):
    return {k: v for k, v in measured_functions(root).items() if offends(*v)}


def check_function_size(root):
    faults = []
    measured = measured_functions(root)
    for key, (lines, cx) in sorted(measured.items()):
        if not offends(lines, cx):
            continue
        rel, name = key
        listed = FUNCTION_OFFENDERS.get(key)
        if listed is None:
            faults.append(f"{rel}: '{name}' has {lines} lines and complexity {cx} (at most {MAX_FUNCTION_LINES} "
                          f"and {MAX_FUNCTION_COMPLEXITY}): split it")
        elif lines > listed[0] or cx > listed[1]:
            faults.append(f"{rel}: '{name}' grew to {lines} lines and complexity {cx} (listed at {listed[0]} and "
                          f"{listed[1]}): split it")
    for key, listed in sorted(FUNCTION_OFFENDERS.items()):
        rel, name = key
        now = measured.get(key)
        if now is None:
            faults.append(f"{rel}: '{name}' is listed as an offender but no longer exists: remove it from the list")
        elif not offends(*now):
            faults.append(f"{rel}: '{name}' is within bounds now ({now[0]} lines, complexity {now[1]}): "
                          "remove it from the list")
        elif now[0] < listed[0] or now[1] < listed[1]:
            faults.append(f"{rel}: '{name}' shrank to {now[0]} lines and complexity {now[1]} (listed at "
                          f"{listed[0]} and {listed[1]}): lower its entry")
    return faults


def print_offenders(root):
    for (rel, name), (lines, cx) in sorted(current_offenders(root).items()):
        print(f'    ("{rel}", "{name}"): ({lines}, {cx}),')


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--source", default=".", help="source tree")
    ap.add_argument("--arm-build", help="ARM build directory, for the nm check")
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    ap.add_argument("--print-offenders", action="store_true",
                    help="print the functions over the size or complexity bound, as FUNCTION_OFFENDERS entries")
    ap.add_argument("check", nargs="*",
                    help="cpu-board, standins, test-hooks, list-links, function-size, emu-dev-board (default: the first two)")
    args = ap.parse_args()
    for c in args.check:
        if c not in ("cpu-board", "standins", "test-hooks", "list-links", "function-size", "emu-dev-board"):
            ap.error(f"unknown check {c}")
    root = pathlib.Path(args.source).resolve()
    if args.print_offenders:
        print_offenders(root)
        return 0
    checks = args.check or ["cpu-board", "standins"]
    passed = failed = 0
    for c in checks:
        if c == "cpu-board":
            faults = check_cpu_board(root)
        elif c == "standins":
            faults = check_standins(root, args.arm_build, args.nm)
        elif c == "list-links":
            faults = check_list_links(root)
        elif c == "function-size":
            faults = check_function_size(root)
        elif c == "emu-dev-board":
            faults = check_emu_dev_board(root)
        else:
            faults = check_test_hooks(args.arm_build, args.nm)
        for f in faults:
            print(f"{c}: {f}")
        if faults:
            failed += 1
        else:
            passed += 1
    print(f"layout: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
