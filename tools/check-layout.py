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

Exits 1 with one line per fault; prints "layout: N passed, N failed".
"""
import argparse
import pathlib
import re
import subprocess
import sys

KERNEL_DIRS = ("arch", "dev", "fs", "kern", "net", "netinet", "netinet6", "appletalk", "uvm", "vfs", "lib", "sys", "ufs",
               "ddb", "opencrypto")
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
    "uvm/uvm_swap.cpp": ("le_next",),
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


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--source", default=".", help="source tree")
    ap.add_argument("--arm-build", help="ARM build directory, for the nm check")
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    ap.add_argument("check", nargs="*", help="cpu-board, standins, test-hooks, list-links, emu-dev-board (default: the first two)")
    args = ap.parse_args()
    for c in args.check:
        if c not in ("cpu-board", "standins", "test-hooks", "list-links", "emu-dev-board"):
            ap.error(f"unknown check {c}")
    root = pathlib.Path(args.source).resolve()
    checks = args.check or ["cpu-board", "standins"]
    passed = failed = 0
    for c in checks:
        if c == "cpu-board":
            faults = check_cpu_board(root)
        elif c == "standins":
            faults = check_standins(root, args.arm_build, args.nm)
        elif c == "list-links":
            faults = check_list_links(root)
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
