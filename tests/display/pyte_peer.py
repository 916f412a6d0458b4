#!/usr/bin/python3
"""The vt100 emulation against an independent terminal.

Each stream of the corpus (the edge cases below and seeded random streams
of well-formed sequences) goes through the emulation over a recording
screen (the vt100_dump program) and through pyte's Screen(80, 25) fed as
bytes without UTF-8; the characters, the attributes of the cells that
show a character, the cursor and the answers must agree.  Streams named
in the allow-list file are run and shown, and may differ: they use what
pyte lacks.  A name in that file that is not in the corpus fails, as does
a missing pyte.

With --vttest the corpus is instead what vttest wrote as the relay
(vttest_relay.py) walked its menus: the bytes recorded up to each screen
it stopped at go, one after the other, through one emulation and one pyte
screen, and the screens of the menus of cursor movements, screen
features, character sets, the VT102 features and the VT220/VT320 tests
are compared as above, answers included.  An allow-list entry for such a
screen names what may differ on it; a recording that is missing or that
the replay does not redraw fails.
"""
import argparse
import os
import random
import subprocess
import sys

try:
    import pyte
except ImportError as e:  # a check that cannot run fails
    print(f"FAIL: pyte is not importable: {e}")
    sys.exit(1)

ROWS, COLS = 25, 80
COLOURS = ["black", "red", "green", "brown", "blue", "magenta", "cyan", "white"]
# Attribute flags of the emulation: reverse, highlight, blink, underline.
REVERSE, HILIT, BLINK, UNDERLINE = 0x01, 0x02, 0x04, 0x08

E = "\033"
CSI = E + "["

EDGES = {
    "wrap-80": "a" * 80,
    "wrap-81": "a" * 81,
    "wrap-then-cr": "a" * 80 + "\rB",
    "wrap-off": CSI + "?7l" + "a" * 85,
    "wrap-scroll": CSI + "25;1H" + "z" * 81,
    "osc-with-esc-inside": E + "]0;title" + E + "x still" + E + "\\Z",
    "stbm-then-cuu-above": CSI + "5;20r" + CSI + "A" + "x",
    "stbm-too-small-ignored": "top" + CSI + "5;5r" + CSI + "25;1H\n\nbottom",
    "stbm-default-bottom": CSI + "2r" + "first" + CSI + "25;1H\n\nlast",
    "stbm-scrolls-region": "r0\r\nr1\r\nr2\r\nr3\r\nr4" + CSI + "2;4r" + CSI + "4;1H\n\nX",
    "sgr-0-1": CSI + "0;1mX",
    "sgr-1-0": CSI + "1;0mX",
    "sgr-colours": CSI + "31;42mA" + CSI + "33;44;1mB" + CSI + "7mC" + CSI + "27;22mD" + CSI + "4mE" + CSI + "mF",
    "sgr-default-after-colours": CSI + "35;46mA" + CSI + "0;36mB",
    "cpr": CSI + "7;9H" + CSI + "6n",
    "cpr-origin": CSI + "5;20r" + CSI + "?6h" + CSI + "3;7H" + CSI + "6n",
    "dsr-ok": CSI + "5n",
    "da": CSI + "c",
    "da2": CSI + ">c",
    "tabs": "\tA\tB" + CSI + "3g\r\tC",
    "tab-set": CSI + "1;5H" + E + "H\r\tX\tY",
    "dec-graphics": E + "(0lqqk\r\nx  x\r\nmqqj" + E + "(B ok",
    "latin1-gr": "\xe9\xe8\xfc",
    "nrc-german-so": E + "-K\x0e[\\]{|}~",
    "dec-technical": E + "(>QRS",
    "double-width": "ABCDEF" + E + "#6G",
    "alignment": CSI + "5;5H" + E + "#8",
    "ich-full-line": "".join(chr(0x21 + i) for i in range(80)) + CSI + "1;1H" + CSI + "3@" + CSI + "2;1H",
    "dch-full-line": "".join(chr(0x21 + i) for i in range(80)) + CSI + "1;1H" + CSI + "3P" + CSI + "2;1H",
    "ich": "abcdefgh" + CSI + "1;3H" + CSI + "2@",
    "dch": "abcdefgh" + CSI + "1;3H" + CSI + "3P",
    "ech": "abcdefgh" + CSI + "1;3H" + CSI + "3X",
    "el-0-1-2": "abcdefgh\r\nabcdefgh\r\nabcdefgh" + CSI + "1;4H" + CSI + "K" + CSI + "2;4H" + CSI + "1K" + CSI + "3;4H" + CSI + "2K",
    "ed-0": "line1\r\nline2\r\nline3" + CSI + "2;3H" + CSI + "J",
    "ed-1": "line1\r\nline2\r\nline3" + CSI + "2;3H" + CSI + "1J",
    "ed-2": "line1\r\nline2" + CSI + "2J" + "X",
    "il": "r0\r\nr1\r\nr2\r\nr3" + CSI + "2;1H" + CSI + "2L\r",
    "dl": "r0\r\nr1\r\nr2\r\nr3" + CSI + "2;1H" + CSI + "2M\r",
    "il-then-dl": "r0\r\nr1\r\nr2\r\nr3" + CSI + "2;1H" + CSI + "L" + CSI + "4;1H" + CSI + "2M\r",
    "stbm-reset-without-parameters": CSI + "20;23r" + CSI + "r" + CSI + "23;1Hx\n\ny",
    "il-in-region": "r0\r\nr1\r\nr2\r\nr3\r\nr4" + CSI + "2;4r" + CSI + "3;1H" + CSI + "5L",
    "insert-mode": "abcdef" + CSI + "1;3H" + CSI + "4hXY" + CSI + "4lZ",
    "save-restore": CSI + "3;5H" + CSI + "1m" + E + "7" + CSI + "m" + CSI + "10;10HA" + E + "8B",
    "ri-at-top": "top" + E + "M" + "new",
    "ind-nel": "a" + E + "Db" + E + "Ec",
    "cursor-clamps": CSI + "99;99HA" + CSI + "99;99H" + CSI + "99AB" + CSI + "99D" + CSI + "BC" + CSI + "0;0HD",
    "bs-cr-lf": "abc\b\bX\rY\nZ",
    "full-reset": "junk" + CSI + "1;31m" + E + "c" + "clean",
    "c1-ignored": "\x9b" + "2Jx",
    # A write to the last column leaves a wrap pending; what follows
    # decides whether it still holds.  Cursor moves end it, line feeds,
    # index and reverse index keep it.
    "lastcol-restore": E + "7" + "a" * 80 + E + "8B",
    "lastcol-restore-elsewhere": CSI + "3;10H" + E + "7" + CSI + "1;1H" + "a" * 80 + E + "8B",
    "lastcol-restore-unsaved": "a" * 80 + E + "8B",
    "lastcol-cuf": "a" * 80 + CSI + "CB",
    "lastcol-cuf-5": CSI + "2;1H" + "a" * 80 + CSI + "5CB",
    "lastcol-cub": "a" * 80 + CSI + "DB",
    "lastcol-cuu": CSI + "3;1H" + "a" * 80 + CSI + "AB",
    "lastcol-cud": "a" * 80 + CSI + "BB",
    "lastcol-cup": "a" * 80 + CSI + "1;80HB",
    "lastcol-bs": "a" * 80 + "\bB",
    "lastcol-cr": "a" * 80 + "\rB",
    "lastcol-lf": "a" * 80 + "\nB",
    "lastcol-ind": "a" * 80 + E + "DB",
    "lastcol-ri": CSI + "3;1H" + "a" * 80 + E + "MB",
    "lastcol-tab": "a" * 80 + "\tB",
    "lastcol-wrap-off": CSI + "?7l" + "a" * 80 + CSI + "DB",
}


def random_stream(seed):
    """Well-formed sequences that both terminals define alike.  Text is
    placed only where it fits before the last column (what follows a
    write to the last column is the edge cases' business), and the cursor
    is kept inside the scrolling region: moves that start outside it,
    where the two terminals part, are edge cases too."""
    r = random.Random(seed)
    out = []
    top, bottom = 1, ROWS  # the region, 1-based inclusive
    saved = None  # the row ESC 7 saved

    def cup(row=None, col=None):
        row = row if row is not None else r.randint(top, bottom)
        col = col if col is not None else r.randint(1, COLS)
        return f"{CSI}{row};{col}{r.choice('Hf')}"

    for _ in range(r.randint(20, 80)):
        k = r.randrange(13)
        if k == 0:
            word = "".join(r.choice("abcdefghijklmnopqrstuvwxyz0123456789-=.,") for _ in range(r.randint(1, 12)))
            out.append(cup(col=r.randint(1, COLS - len(word))) + word)
        elif k == 1:
            out.append(r.choice(["\r", "\n", "\b", "\t"]))
        elif k == 2:
            out.append(f"{CSI}{r.randint(0, 30)}{r.choice('ABCD')}")
        elif k == 3:
            out.append(f"{CSI}{r.randint(0, 2)}{r.choice('JK')}")
        elif k == 4:
            ps = r.sample([0, 1, 4, 7, 22, 24, 27] + list(range(30, 38)) + list(range(40, 48)), r.randint(1, 3))
            out.append(f"{CSI}{';'.join(map(str, ps))}m")
        elif k == 5:
            out.append(f"{CSI}{r.randint(0, 10)}{r.choice('@PX')}")
        elif k == 6:
            # Whether insert and delete line also return to the first
            # column differs; the carriage return makes it moot.
            # Insert line only: pyte's delete line keeps rows it deleted
            # (the edge cases dl and il-then-dl).
            out.append(f"{CSI}{r.randint(0, 5)}L\r")
        elif k == 7:
            if r.randrange(3) == 0:
                # Written out: pyte's CSI r without parameters keeps the
                # old bottom margin (an edge case).
                top, bottom = 1, ROWS
                out.append(f"{CSI}1;{ROWS}r")
            else:
                top = r.randint(1, ROWS - 2)
                bottom = r.randint(top + 2, ROWS)
                out.append(f"{CSI}{top};{bottom}r")
            out.append(cup())
            if saved is not None and not top <= saved <= bottom:
                saved = None
        elif k == 8:
            out.append(E + r.choice("DM"))
        elif k == 9:
            row = r.randint(top, bottom)
            out.append(cup(row) + E + "7")
            saved = row
        elif k == 10:
            # Once: pyte's restore takes the saved state away.
            if saved is not None:
                out.append(E + "8")
                saved = None
        elif k == 11:
            out.append(f"{CSI}4{r.choice('hl')}")
        else:
            out.append(f"{CSI}6n")
    return "".join(out)


def ours(dump, stream):
    p = subprocess.run([dump], input=stream.encode("latin-1"), capture_output=True, check=True)
    return parse_dump(p.stdout.decode("utf-8").split("\n"))


def parse_dump(lines):
    """vt100_dump's screen block as compare takes it."""
    res = {"text": [None] * ROWS, "attr": [None] * ROWS}
    for line in lines:
        if not line:
            continue
        key, _, rest = line.partition(" ")
        if key == "cursor":
            row, col, wrap = map(int, rest.split())
            res["cursor"] = (row, col, wrap)
        elif key == "answers":
            res["answers"] = b"" if rest == "-" else bytes.fromhex(rest)
        elif key == "text":
            n, _, text = rest.partition(" ")
            res["text"][int(n)] = text
        elif key == "attr":
            cells = rest.split()
            res["attr"][int(cells[0])] = [tuple(map(int, c.split(","))) for c in cells[1:]]
        elif key == "oob":
            res["oob"] = int(rest)
    return res


class AnsweringScreen(pyte.Screen):
    def __init__(self, *a):
        super().__init__(*a)
        self.answers = b""

    def write_process_input(self, data):
        self.answers += data.encode("latin-1")


class FixedScreen(AnsweringScreen):
    """The display's screens keep their size: column mode (CSI ? 3 h and
    l) still erases the screen and homes the cursor, but no longer widens
    it to 132 columns, which would leave nothing to compare."""

    def resize(self, lines=None, columns=None):
        super().resize(self.lines, self.columns)


def peer():
    """pyte's screen and the byte stream that draws on it."""
    screen = FixedScreen(COLS, ROWS)
    bs = pyte.ByteStream(screen)
    bs.use_utf8 = False
    return screen, bs


def theirs(stream):
    screen, bs = peer()
    bs.feed(stream.encode("latin-1"))
    return shows(screen)


def shows(screen):
    """What pyte's screen shows, as compare takes it."""
    text = ["".join(screen.buffer[r][c].data for c in range(COLS)) for r in range(ROWS)]
    attr = []
    for r in range(ROWS):
        row = []
        for c in range(COLS):
            ch = screen.buffer[r][c]
            fg = 7 if ch.fg == "default" else COLOURS.index(ch.fg) if ch.fg in COLOURS else -1
            bg = 0 if ch.bg == "default" else COLOURS.index(ch.bg) if ch.bg in COLOURS else -1
            flags = (HILIT if ch.bold else 0) | (UNDERLINE if ch.underscore else 0) | (REVERSE if ch.reverse else 0)
            row.append((fg, bg, flags))
        attr.append(row)
    x, y = screen.cursor.x, screen.cursor.y
    wrap = 0
    if x >= COLS:  # pyte's pending wrap: the cursor beyond the last column
        x, wrap = COLS - 1, 1
    return {"text": text, "attr": attr, "cursor": (y, x, wrap), "answers": screen.answers}


def compare(a, b):
    return [text for _, _, text in compare_parts(a, b)]


def compare_parts(a, b):
    """The differences as (kind, row, text): kind "oob", "text", "attr"
    (the first cell of the row that differs), "cursor" or "answers", row
    None for those without one."""
    diffs = []
    if a.get("oob", 0) != 0:
        diffs.append(("oob", None, f"{a['oob']} operations outside the screen"))
    for r in range(ROWS):
        if a["text"][r] != b["text"][r]:
            diffs.append(("text", r, f"row {r}: ours {a['text'][r].rstrip()!r} theirs {b['text'][r].rstrip()!r}"))
    for r in range(ROWS):
        for c in range(COLS):
            if a["text"][r][c] == " " or b["text"][r][c] == " ":
                continue
            fg, bg, flags = a["attr"][r][c]
            mine = (fg, bg, flags & (REVERSE | HILIT | UNDERLINE))
            if mine != b["attr"][r][c]:
                diffs.append(("attr", r, f"cell {r},{c} {a['text'][r][c]!r}: ours {mine} theirs {b['attr'][r][c]}"))
                break
    # pyte keeps no pending-wrap flag of its own beyond its cursor column.
    if a["cursor"][:2] != b["cursor"][:2]:
        diffs.append(("cursor", None, f"cursor: ours {a['cursor']} theirs {b['cursor']}"))
    if a["answers"] != b["answers"]:
        diffs.append(("answers", None, f"answers: ours {a['answers']!r} theirs {b['answers']!r}"))
    return diffs


def read_allowed(path):
    """The allow-list: each stream that may differ, with why."""
    allowed = {}
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                name, _, why = line.partition(" ")
                allowed[name] = why.strip()
    return allowed


def make_corpus(count):
    """The edge cases, then random streams 1 to count."""
    corpus = dict(EDGES)
    for seed in range(1, count + 1):
        corpus[f"random-{seed}"] = random_stream(seed)
    return corpus


def unknown_allowed(allowed, corpus, vttest=False):
    """Prints each allow-list name of the corpus's kind (vttest's screens
    or the streams) that the corpus lacks; returns how many."""
    missing = sorted(n for n in set(allowed) - set(corpus) if n.startswith(VTTEST) == vttest)
    for name in missing:
        print(f"FAIL: allow-list names {name}, which is not in the corpus")
    return len(missing)


def judge(name, where, stream, diffs, allowed):
    """Prints the verdict on one stream's diffs; returns 1 if it failed.
    where is the name as the failure shows it."""
    if not diffs:
        return 0
    if name in allowed:
        print(f"allowed {name} ({allowed[name]}): {diffs[0]}")
        return 0
    print(f"FAIL {where}: {stream!r}")
    for d in diffs[:6]:
        print(f"    {d}")
    return 1


VTTEST = "vttest-"
# The menus of vttest whose screens are compared; the reports (6) are the
# relay's to judge, but their bytes are replayed all the same, since what
# they leave behind (modes, margins) carries over.
VTTEST_MENUS = ("1", "2", "3", "8", "11")


def read_vttest(out):
    """The screens the vttest relay recorded into out, in order, as
    (name, menu, bytes vttest wrote since the screen before, the text the
    relay saw); name is vttest-MENU.K, K counting the menu's screens."""
    screens, counts = [], {}
    with open(os.path.join(out, "index.txt")) as f:
        for line in f:
            page, menu = line.split()
            counts[menu] = counts.get(menu, 0) + 1
            with open(os.path.join(out, page + ".out"), "rb") as g:
                data = g.read()
            with open(os.path.join(out, page + ".txt")) as g:
                text = g.read().split("\n")[:-1]
            screens.append((f"{VTTEST}{menu}.{counts[menu]}", menu, data, text))
    return screens


def parse_rows(spec):
    rows = set()
    for part in spec.split(","):
        first, _, last = part.partition("-")
        rows.update(range(int(first), int(last or first) + 1))
    return rows


def scope(why):
    """A vttest entry's reason opens with what may differ: text=ROWS,
    attr=ROWS (ROWS such as 0,3-5, counted from 0 as failures show them),
    cursor, answers.  Returns ({kind: rows or True}, the reason)."""
    kinds = {}
    words = why.split()
    while words and (words[0] in ("cursor", "answers") or words[0].startswith(("text=", "attr="))):
        kind, _, rows = words.pop(0).partition("=")
        kinds[kind] = parse_rows(rows) if rows else True
    return kinds, " ".join(words)


def covered(kinds, diff):
    kind, row, _ = diff
    allowed = kinds.get(kind)
    return allowed is True or (allowed is not None and row in allowed)


class Serve:
    """The emulation's host build kept running between feeds."""

    def __init__(self, dump):
        self.p = subprocess.Popen([dump, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def _ask(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()

    def feed(self, data):
        self._ask("feed " + data.hex())
        field = self.p.stdout.readline().split()[1]
        return b"" if field == "-" else bytes.fromhex(field)

    def screen(self):
        self._ask("screen")
        lines = []
        for line in self.p.stdout:
            if line.rstrip("\n") == "end":
                break
            lines.append(line.rstrip("\n"))
        return parse_dump(lines)

    def close(self):
        self.p.stdin.close()
        return self.p.wait()


def judge_vttest(name, diffs, allowed):
    """The verdict on one vttest screen: a difference outside its entry's
    scope fails, and so does an entry that covers none."""
    failed = 0
    if name in allowed:
        kinds, why = scope(allowed[name])
        if not kinds:
            print(f"FAIL: allow-list entry {name} says nothing of what may differ")
            return 1
        kept = [d for d in diffs if not covered(kinds, d)]
        if len(kept) == len(diffs):
            print(f"FAIL: allow-list entry {name} covers no difference")
            failed = 1
        else:
            print(f"allowed {name} ({why}): {len(diffs) - len(kept)} differences, first {diffs[0][2]}")
        diffs = kept
    if diffs:
        print(f"FAIL {name}:")
        for d in diffs[:8]:
            print(f"    {d[2]}")
        failed = 1
    return failed


def vttest_main(dump, out, allowed):
    """Replays vttest's recorded bytes through the emulation and pyte,
    comparing the screens of VTTEST_MENUS where the relay stopped."""
    try:
        screens = read_vttest(out)
    except OSError as e:
        print(f"FAIL: no vttest recording in {out}: {e}")
        return 1
    failed = unknown_allowed(allowed, {s[0] for s in screens}, vttest=True)
    for menu in VTTEST_MENUS:
        if not any(s[1] == menu for s in screens):
            print(f"FAIL: no screen of vttest's menu {menu} in {out}")
            failed += 1
    emul = Serve(dump)
    screen, stream = peer()
    compared = 0
    for name, menu, data, text in screens:
        answers = emul.feed(data)
        screen.answers = b""
        stream.feed(data)
        a = emul.screen()
        a["answers"] = answers
        if [r.rstrip() for r in a["text"]] != text:
            print(f"FAIL {name}: the replay does not draw the screen the relay recorded")
            failed += 1
        if menu in VTTEST_MENUS:
            compared += 1
            failed += judge_vttest(name, compare_parts(a, shows(screen)), allowed)
    if emul.close() != 0:
        print("FAIL: vt100_dump --serve failed")
        failed += 1
    print(f"{len(screens)} vttest screens replayed, {compared} compared, {failed} failed")
    return 1 if failed else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dump", required=True)
    ap.add_argument("--allow", required=True)
    ap.add_argument("--random", type=int, default=300)
    ap.add_argument("--vttest", metavar="DIR", help="compare the screens vttest_relay.py recorded into DIR instead")
    args = ap.parse_args()

    allowed = read_allowed(args.allow)
    if args.vttest:
        return vttest_main(args.dump, args.vttest, allowed)
    corpus = make_corpus(args.random)
    failed = unknown_allowed(allowed, corpus)
    for name, stream in corpus.items():
        failed += judge(name, name, stream, compare(ours(args.dump, stream), theirs(stream)), allowed)
    print(f"{len(corpus)} streams, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
