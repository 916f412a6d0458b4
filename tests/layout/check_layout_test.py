#!/usr/bin/env python3
"""Self-test of tools/check-layout.py: a small source tree that keeps the
rules, then the same tree with one fault at a time, each of which must fail
its check with the fault's report line; the nm check on objects compiled
with the ARM compiler; hand-written list links; function size and
complexity, with a list of offenders of the test's own.

Usage: check_layout_test.py --checker tools/check-layout.py
                            [--cc arm-none-eabi-gcc] [--nm arm-none-eabi-nm]
"""
import argparse
import importlib.util
import pathlib
import subprocess
import sys
import tempfile

STARTUP = """# Start-up

## Stand-ins

| File | Symbols |
|---|---|
| `kern/a_standin.cpp` | hook lists: `a_hook` |

### What the stand-ins wait for

| Subsystem | Landed once this exists | Held back although landed |
|---|---|---|
| hook lists | `kern/hooks.cpp` | |
| VM system | `uvm/uvm_pager.cpp` | `uvm/c_standin.cpp` |

## After
"""

WEAK_STANDIN = """// stand-in: hook lists
__attribute__((weak)) int a_hook(void) { return 0; }
__attribute__((weak)) int a_count;
"""

# name -> (check, {path: text or None to delete}, expected report text)
FAULTS = {
    "cpu_layer_includes_board": (
        "cpu-board", {"arch/arm/y.cpp": '#include "arch/cats/z.h"\n'}, "includes a board header"),
    "cpu_layer_includes_board_by_angle": (
        "cpu-board", {"arch/arm/include/machine/m.h": "#include <arch/cats/z.h>\n"},
        "includes a board header"),
    "device_model_includes_board": (
        "emu-dev-board", {"emu/dev/net/nic.cpp": 'int a;\n#include "board/registry.h"\n'},
        "emu/dev/net/nic.cpp:2: a device model includes a board header"),
    "device_header_includes_board_by_angle": (
        "emu-dev-board", {"emu/dev/m.h": "#include <emu/board/cats.h>\n"}, "a device model includes a board header"),
    "standin_without_marker": (
        "standins", {"kern/a_standin.cpp": "__attribute__((weak)) int a_hook(void) { return 0; }\n"},
        "without the '// stand-in: <subsystem>' marker"),
    "marker_outside_standin_file": (
        "standins", {"kern/other.cpp": "// stand-in: debugger\nint x;\n"}, "marked outside"),
    "other_marker_form": (
        "standins", {"uvm/u.cpp": "// STAND-IN for the pager\nint y;\n"}, "'STAND-IN'"),
    "weak_macro_form": (
        "standins", {"arch/cats/b.cpp": "#define WEAK __attribute__((weak))\n"}, "'#define WEAK'"),
    "standin_not_listed": (
        "standins", {"uvm/b_standin.cpp": "// stand-in: VM system\n"}, "uvm/b_standin.cpp: not listed"),
    "listed_file_missing": ("standins", {"kern/a_standin.cpp": None}, "lists kern/a_standin.cpp, which does not exist"),
    "no_standin_section": ("standins", {"docs/STARTUP.md": "# Start-up\n"}, "no '## Stand-ins' section"),
    "standin_for_landed_subsystem": (
        "standins", {"kern/hooks.cpp": "int a_hook(void) { return 1; }\n"},
        "kern/a_standin.cpp:1: a stand-in for 'hook lists', which has landed (kern/hooks.cpp exists)"),
    "standin_for_unlisted_subsystem": (
        "standins", {"kern/a_standin.cpp": "// stand-in: gadgets (the widget)\n__attribute__((weak)) int a_hook;\n"},
        "a stand-in for 'gadgets', which docs/STARTUP.md's table does not list"),
    "landed_standin_not_held": (
        "standins", {"uvm/uvm_pager.cpp": "int p;\n", "uvm/d_standin.cpp": "// stand-in: VM system.  Pages.\n",
                     "docs/STARTUP.md": STARTUP.replace("`kern/a_standin.cpp` |", "`kern/a_standin.cpp`, `uvm/d_standin.cpp` |")},
        "uvm/d_standin.cpp:1: a stand-in for 'VM system', which has landed"),
    "no_waits_for_table": (
        "standins", {"docs/STARTUP.md": STARTUP.replace("### What the stand-ins wait for", "### Other")},
        "no '### What the stand-ins wait for' table"),
}


# A record with a plain two-way pair, one with a one-way link, a record
# that uses the bare name `next` for something else, the head of a one-way
# queue of the latter (its tail the last link's address), and arguments
# whose pointer to a pointer has a tail-like name but heads no queue.
LIST_RECORDS = """struct rec {
    struct rec* r_next;
    struct rec** r_prev;
};
struct task {
    struct task* next;
    struct task** prevp;
};
struct chain {
    struct chain* c_next;
};
struct cursor {
    int next;
};
struct chainq {
    struct chain* q_first;
    struct chain** q_last;
};
struct args {
    struct chain** a_lastp;
};
"""

# Code the list-links check leaves alone: views, host tests, comments,
# comparisons, one-way chains and a bare name another record declares.
LIST_CLEAN = {
    "sys/rec.h": LIST_RECORDS,
    "sys/ilist.h": "template <class T> void link(T* n, T* x) { n->e.tqe_next = x; n->e.tqe_prev = &x; }\n",
    "kern/tests/q_test.cpp": "void t(struct rec* r) { r->r_prev = nullptr; r->e.le_next = nullptr; }\n",
    "kern/q.cpp": ("// r->r_prev = p and h->tqh_last = &h->tqh_first are what the views do.\n"
                   "/* x->e.le_next = y; */\n"
                   "bool f(struct rec* r, struct rec** p) { return r->r_prev == p || r->e.tqe_next != nullptr; }\n"
                   "void g(struct chain* c, struct cursor* k) { c->c_next = nullptr; k->next = 2; }\n"
                   "void h(struct args* a, struct chain** pp) { a->a_lastp = pp; }\n"),
}

# name -> ({path: text}, expected report text)
LIST_FAULTS = {
    "entry_link_by_hand": ({"dev/d.cpp": "void f(struct x* c) { c->chain.tqe_prev = nullptr; }\n"},
                           "dev/d.cpp:1: 'tqe_prev' linked by hand"),
    "entry_link_through_a_dot": ({"net/n.cpp": "void f(struct x& c) {\n  c.link.le_next = 0;\n}\n"},
                                 "net/n.cpp:2: 'le_next' linked by hand"),
    "head_tail_by_hand": ({"uvm/u.cpp": "void f(struct h* q, struct x* c) { *q->tqh_last = c; }\n"},
                          "uvm/u.cpp:1: 'tqh_last' linked by hand"),
    "plain_back_link_by_hand": ({"kern/p.cpp": "void f(struct rec* r, struct rec** p) { r->r_prev = p; }\n"},
                                "kern/p.cpp:1: 'r_prev' linked by hand"),
    "plain_next_link_by_hand": ({"kern/p.cpp": "void f(struct rec* r) { r->r_next = nullptr; }\n"},
                                "kern/p.cpp:1: 'r_next' linked by hand"),
    "bare_back_link_by_hand": ({"dev/t.cpp": "void f(struct task* t) { t->prevp = nullptr; }\n"},
                               "dev/t.cpp:1: 'prevp' linked by hand"),
    "link_in_a_header": ({"sys/inl.h": "inline void f(struct rec* r) { r->r_next = r; }\n"},
                         "sys/inl.h:1: 'r_next' linked by hand"),
    "queue_tail_by_hand": ({"dev/q.cpp": "void f(struct chainq* q, struct chain* c) {\n"
                                         "  *q->q_last = c;\n  q->q_last = &c->c_next;\n}\n"},
                           "dev/q.cpp:3: 'q_last' linked by hand"),
}


def function_text(name, lines, complexity, head="int {name}(int a) {{", noise=()):
    """A function of exactly `lines` lines (its name's line to its closing
    brace) and `complexity`, with the `noise` lines (literals, comments)
    first, which must not count."""
    body = list(noise) + ["    if (a == %d) a++;" % k for k in range(complexity - 1)]
    body += ["    a++;"] * (lines - 3 - len(body))
    assert len(body) == lines - 3, (name, lines, len(body))
    return "\n".join([head.format(name=name)] + body + ["    return a;", "}"]) + "\n"


# Braces, quotes and decisions that only comments and literals hold.
LITERAL_NOISE = ('    const char* s = "}}} if (a && b) ?";',
                 "    char c = '}'; /* } if for while",
                 "       } && || ? */ // } case catch",
                 '    const char* r = R"x(} "{ if)x";',
                 "    a += 1'000; {",
                 "        a++;",
                 "    }")
# A method of a class in a namespace and a constructor whose member
# initializers hold braces.
METHOD = "namespace ns {{\nstruct C {{\n    int v;\n" + "{body}" + "}};\n}}\n"
CTOR_HEAD = "C(int a) : v{{a}}, w(a) {{"
# Each branch of a conditional opens the body its own way.
BRANCHES_HEAD = ("#if WIDE\nint {name}(long a) {{\n#elif NARROW\nint {name}(short a) {{\n"
                 "#else\nint {name}(int a) {{\n#endif")

# name -> ({path: text}, {listed (file, function): (lines, complexity)},
#          report texts expected, or None for a pass)
SIZE_CASES = {
    "at_the_bounds": ({"dev/a.cpp": function_text("long_one", 200, 5) + function_text("twisty", 100, 80)}, {}, None),
    # Listed at exactly what it measures: misread literals would move either.
    "literals_do_not_count": ({"dev/a.cpp": function_text("noisy", 201, 81, noise=LITERAL_NOISE)},
                              {("dev/a.cpp", "noisy"): (201, 81)}, None),
    "conditional_heads": (
        {"dev/a.cpp": function_text("branchy", 195, 81, head=BRANCHES_HEAD) + function_text("after", 20, 2)},
        {("dev/a.cpp", "branchy"): (200, 81)}, None),
    "one_line_too_many": ({"dev/a.cpp": function_text("long_one", 201, 5)}, {},
                          ["dev/a.cpp: 'long_one' has 201 lines and complexity 5"]),
    "one_decision_too_many": ({"emu/b.cpp": function_text("twisty", 100, 81)}, {},
                              ["emu/b.cpp: 'twisty' has 100 lines and complexity 81"]),
    "too_long_behind_literals": ({"dev/a.cpp": function_text("noisy", 201, 3, noise=LITERAL_NOISE)}, {},
                                 ["'noisy' has 201 lines and complexity 3"]),
    "behind_lock_annotations": (
        {"dev/a.cpp": function_text("locked", 201, 2, head="int {name}(struct s* p) REQUIRES(*p->lock) RELEASE(b) {{")
         + function_text("opaque", 100, 81, head="int {name}(int a)\n    NO_THREAD_SAFETY_ANALYSIS {{")},
        {}, ["dev/a.cpp: 'locked' has 201 lines", "dev/a.cpp: 'opaque' has 101 lines and complexity 81"]),
    "method_in_a_namespace": (
        {"kern/m.h": METHOD.format(body=function_text("m", 201, 2, head="    int {name}(int a) const {{"))},
        {}, ["kern/m.h: 'ns::C::m' has 201 lines"]),
    "constructor_with_initializers": (
        {"kern/m.cpp": METHOD.format(body="    int w;\n" + function_text("C", 100, 81, head=CTOR_HEAD))},
        {}, ["kern/m.cpp: 'ns::C::C' has 100 lines and complexity 81"]),
    "tests_and_generated_files_aside": (
        {"dev/tests/t.cpp": function_text("long_test", 300, 90),
         "dev/g.cpp": "// Generated by tools/gen.py; do not edit.\n" + function_text("table", 300, 90)}, {}, None),
    "listed_and_unchanged": ({"dev/a.cpp": function_text("big_intr", 250, 90)},
                             {("dev/a.cpp", "big_intr"): (250, 90)}, None),
    "listed_and_grown": ({"dev/a.cpp": function_text("big_intr", 251, 90)}, {("dev/a.cpp", "big_intr"): (250, 90)},
                         ["'big_intr' grew to 251 lines and complexity 90 (listed at 250 and 90)"]),
    "listed_and_more_complex": ({"dev/a.cpp": function_text("big_intr", 250, 91)},
                                {("dev/a.cpp", "big_intr"): (250, 90)}, ["'big_intr' grew to 250 lines"]),
    "listed_and_within_bounds": ({"dev/a.cpp": function_text("big_intr", 200, 80)},
                                 {("dev/a.cpp", "big_intr"): (250, 90)},
                                 ["'big_intr' is within bounds now (200 lines, complexity 80): remove it"]),
    "listed_and_shrunk": ({"dev/a.cpp": function_text("big_intr", 230, 90)}, {("dev/a.cpp", "big_intr"): (250, 90)},
                          ["'big_intr' shrank to 230 lines and complexity 90 (listed at 250 and 90): lower"]),
    "listed_and_gone": ({"dev/a.cpp": function_text("small", 20, 2)}, {("dev/a.cpp", "big_intr"): (250, 90)},
                        ["'big_intr' is listed as an offender but no longer exists"]),
}


def size_check(checker, root, offenders):
    """The function-size check of the checker, run on root with its list of
    offenders replaced."""
    spec = importlib.util.spec_from_file_location("check_layout_size", checker)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    mod.FUNCTION_OFFENDERS = offenders
    return mod.check_function_size(root)


def list_exceptions(checker):
    """The checker's exceptions (file -> fields) and its queue fields."""
    spec = importlib.util.spec_from_file_location("check_layout", checker)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod.LINK_EXCEPTIONS, mod.QUEUE_LINKS


def excepted_files(exceptions, queue_links):
    """Each excepted file, assigning each of its excepted fields, and a
    one-way queue's head for each excepted field that names no queue
    entry's or head's field (a tail found by the records' shape)."""
    files = {rel: "".join(f"void f{i}(struct x* p) {{ p->l.{f} = nullptr; }}\n" for i, f in enumerate(fields))
             for rel, fields in exceptions.items()}
    tails = sorted({f for fields in exceptions.values() for f in fields if f not in queue_links})
    files["sys/excepted_heads.h"] = "".join(
        f"struct head{i} {{\n    struct chain* h_first;\n    struct chain** {f};\n}};\n" for i, f in enumerate(tails))
    return files


def write_tree(root, changes):
    files = {
        "docs/STARTUP.md": STARTUP,
        "kern/a_standin.cpp": WEAK_STANDIN,
        "kern/kern_x.cpp": "int kern_x;\n",
        "arch/arm/x.cpp": "#include <machine/intr.h>\n",
        "arch/arm/tests/board_test.cpp": '#include "arch/cats/bootinfo.h"\n',
        "arch/cats/c.cpp": '#include "arch/cats/z.h"\n',
        "emu/dev/net/nic.cpp": '#include "core/device_spec.h"\n',
        "emu/dev/net/tests/nic_test.cpp": '#include "board/cats.h"\n',
        "emu/board/nic/glue.cpp": '#include "board/registry.h"\n',
        "uvm/.keep": "",
        "lib/.keep": "",
        "sys/.keep": "",
    }
    files.update(changes)
    for rel, text in files.items():
        if text is None:
            continue
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)


def run(checker, root, check, extra=()):
    r = subprocess.run([sys.executable, checker, "--source", str(root), *extra, check],
                       capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--checker", required=True)
    ap.add_argument("--cc", default="arm-none-eabi-gcc")
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    args = ap.parse_args()
    passed = failed = 0

    def verdict(name, ok, out):
        nonlocal passed, failed
        if ok:
            passed += 1
        else:
            failed += 1
            print(f"FAIL {name}\n{out}")

    with tempfile.TemporaryDirectory() as tmp:
        clean = pathlib.Path(tmp) / "clean"
        write_tree(clean, {})
        for check in ("cpu-board", "standins", "emu-dev-board"):
            rc, out = run(args.checker, clean, check)
            verdict(f"clean_tree_{check}", rc == 0 and "1 passed, 0 failed" in out, out)
        # A landed subsystem's stand-in that the table holds back by name.
        held = pathlib.Path(tmp) / "held"
        write_tree(held, {"uvm/uvm_pager.cpp": "int p;\n", "uvm/c_standin.cpp": "// stand-in: VM system\n",
                          "docs/STARTUP.md": STARTUP.replace("`kern/a_standin.cpp` |",
                                                             "`kern/a_standin.cpp`, `uvm/c_standin.cpp` |")})
        rc, out = run(args.checker, held, "standins")
        verdict("landed_standin_held_back", rc == 0, out)

        for name, (check, changes, want) in FAULTS.items():
            root = pathlib.Path(tmp) / name
            write_tree(root, changes)
            rc, out = run(args.checker, root, check)
            verdict(name, rc == 1 and want in out and "0 passed, 1 failed" in out, out)

        # The nm check: the stand-in's object where the ARM build puts it.
        for name, text, want, owner in (
                ("objects_all_weak", WEAK_STANDIN, None, None),
                ("weak_symbol_replaced_by_its_owner", WEAK_STANDIN, "'a_count' is defined by its owner now",
                 "int a_count = 7;\n"),
                ("object_with_strong_function", WEAK_STANDIN + "int a_strong(void) { return 1; }\n",
                 "'a_strong()' is a strong definition", None),
                ("object_with_strong_data", WEAK_STANDIN + "int a_data = 3;\n",
                 "'a_data' is a strong definition", None),
                ("object_missing", None, "no object in the ARM build", None),
                ("image_missing", WEAK_STANDIN, "no linked kernel in the ARM build", False)):
            root = pathlib.Path(tmp) / name
            write_tree(root, {})
            build = root / "build"
            obj = build / "CMakeFiles" / "kernel_common.dir" / "kern" / "a_standin.cpp.obj"
            obj.parent.mkdir(parents=True)
            if text is not None:
                src = root / "obj.cpp"
                src.write_text(text)
                subprocess.run([args.cc, "-x", "c++", "-c", "-O2", "-fno-common", str(src), "-o", str(obj)],
                               check=True)
            # The linked kernel: the stand-in's object alone, or its owner's.
            if owner is not False:
                img = root / "img.cpp"
                img.write_text(owner if owner is not None else "int kernel_main;\n")
                subprocess.run([args.cc, "-x", "c++", "-c", "-O2", "-fno-common", str(img), "-o",
                                str(build / "sorvik")], check=True)
            rc, out = run(args.checker, root, "standins", ("--arm-build", str(build), "--nm", args.nm))
            if want is None:
                verdict(name, rc == 0, out)
            else:
                verdict(name, rc == 1 and want in out, out)

        # The production images without and with a test hook, and missing.
        for name, images, want in (
                ("production_images_without_hooks", {"sorvik": "int kernel_main;\n", "sorvik-bench": "int b;\n"},
                 None),
                ("production_image_with_a_named_hook",
                 {"sorvik": "void (*prf_log_tap)(int);\n", "sorvik-bench": "int b;\n"},
                 "sorvik: has the test hook 'prf_log_tap'"),
                ("bench_image_with_a_new_hook",
                 {"sorvik": "int k;\n", "sorvik-bench": 'extern "C" { void (*vfs_test_hook)(void); }\n'},
                 "sorvik-bench: has the test hook 'vfs_test_hook'"),
                # Functions are read demangled: a C++ reset or test point is found by its name.
                ("production_image_with_a_test_reset",
                 {"sorvik": "void rnd_reset_for_test() {}\n", "sorvik-bench": "int b;\n"},
                 "sorvik: has the test hook 'rnd_reset_for_test'"),
                ("shipped_image_with_the_test_points",
                 {"sorvik": "void ktest_point(int) {}\n", "sorvik-bench": "int b;\n"},
                 "sorvik: has the test hook 'ktest_point'"),
                ("bench_image_keeps_its_test_points",
                 {"sorvik": "int k;\n", "sorvik-bench": "void ktest_point(int) {}\n"}, None),
                ("production_image_missing", {"sorvik-bench": "int b;\n"}, "no sorvik in the ARM build")):
            root = pathlib.Path(tmp) / name
            write_tree(root, {})
            build = root / "build"
            build.mkdir()
            for image, text in images.items():
                src = root / (image + ".cpp")
                src.write_text(text)
                subprocess.run([args.cc, "-x", "c++", "-c", "-O2", "-fno-common", str(src), "-o", str(build / image)],
                               check=True)
            rc, out = run(args.checker, root, "test-hooks", ("--arm-build", str(build), "--nm", args.nm))
            verdict(name, rc == 0 if want is None else (rc == 1 and want in out), out)

        # Hand-written list links, with the checker's own exceptions in place.
        exceptions, queue_links = list_exceptions(args.checker)
        base = {**LIST_CLEAN, **excepted_files(exceptions, queue_links)}
        root = pathlib.Path(tmp) / "links_clean"
        write_tree(root, base)
        rc, out = run(args.checker, root, "list-links")
        verdict("links_clean_tree", rc == 0 and "1 passed, 0 failed" in out, out)
        cases = dict(LIST_FAULTS)
        rel, fields = next(iter(exceptions.items()))
        other = "kern/elsewhere.cpp"
        cases["excepted_field_in_another_file"] = (
            {other: f"void f(struct x* p) {{ p->l.{fields[0]} = nullptr; }}\n"}, f"{other}:1: '{fields[0]}'")
        unexcepted = next(f for f in ("tqe_prev", "sle_next", "cqh_last") if f not in fields)
        cases["other_field_in_an_excepted_file"] = (
            {rel: base[rel] + f"void g(struct x* p) {{ p->l.{unexcepted} = nullptr; }}\n"},
            f"{rel}:{len(fields) + 1}: '{unexcepted}' linked by hand")
        cases["exception_that_matches_nothing"] = (
            {rel: base[rel].replace(f"p->l.{fields[0]} = nullptr;", "")},
            f"{rel}: the exception for '{fields[0]}' matches no hand-written link")
        for name, (changes, want) in cases.items():
            root = pathlib.Path(tmp) / name
            write_tree(root, {**base, **changes})
            rc, out = run(args.checker, root, "list-links")
            verdict(name, rc == 1 and want in out and "0 passed, 1 failed" in out, out)

        # Function size and complexity, against a list of the test's own.
        for name, (files, offenders, want) in SIZE_CASES.items():
            root = pathlib.Path(tmp) / ("size_" + name)
            write_tree(root, files)
            faults = size_check(args.checker, root, offenders)
            out = "\n".join(faults)
            if want is None:
                verdict(name, not faults, out)
            else:
                verdict(name, len(faults) == len(want) and all(w in out for w in want), out or "(no fault)")
        # The printed list is the form of the checker's own.
        root = pathlib.Path(tmp) / "size_print"
        write_tree(root, {"dev/a.cpp": function_text("big_intr", 250, 90)})
        r = subprocess.run([sys.executable, args.checker, "--source", str(root), "--print-offenders"],
                           capture_output=True, text=True)
        verdict("print_offenders", r.returncode == 0 and r.stdout == '    ("dev/a.cpp", "big_intr"): (250, 90),\n',
                r.stdout + r.stderr)

    print(f"check-layout: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
