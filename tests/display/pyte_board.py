#!/usr/bin/python3
"""The vt100 emulation on the board against an independent terminal.

The corpus of the host check (pyte_peer.py: its edge cases and seeded
random streams) goes, one boot for all of it, to screen 1 of the VGA's
display through the board's relay (tests/user/vt_board.c), each stream
after a full reset, and through pyte.  The VGA snapshot taken after each
stream gives the characters (code page 437 as the adapter shows them),
the attributes and the cursor; the attribute bytes go back through the
inverse of the driver's colour tables and are compared with what pyte's
rendition comes to on a colour adapter without underline or reverse
(underline drawn on brown, reverse by swapping the colours, highlight as
the bright foreground).  The streams of the allow-list (pyte_diff.txt)
may differ; a name there that is not in the corpus fails, as does a
missing pyte.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pyte_peer  # noqa: E402  (exits with a failure without pyte)
import vtboard  # noqa: E402

ROWS, COLS = pyte_peer.ROWS, pyte_peer.COLS
RESET = b"\033c"
# The driver's ANSI-to-adapter colour tables, and their inverses.
FG_TO_PC = [0x0, 0x4, 0x2, 0x6, 0x1, 0x5, 0x3, 0x7]
PC_TO_ANSI = [FG_TO_PC.index(i) for i in range(8)]
BROWN = 3


def ours(answers, snap):
    """A snapshot as pyte_peer's compare takes it: (fg, bg, flags) per cell,
    the flags only highlight."""
    if snap["geometry"] != (COLS, ROWS):
        raise vtboard.BoardError(f"the screen is {snap['geometry']}, not {COLS}x{ROWS}")
    attr = []
    for row in snap["attrs"]:
        cells = []
        for a in row:
            fg, bg = PC_TO_ANSI[a & 7], PC_TO_ANSI[(a >> 4) & 7]
            cells.append((fg, bg, pyte_peer.HILIT if a & 0x08 else 0))
        attr.append(cells)
    cursor = snap["cursor"] or (-1, -1)
    return {"text": snap["rows"], "attr": attr, "cursor": (cursor[0], cursor[1], 0), "answers": answers}


def shown(rendition):
    """pyte's (fg, bg, flags) as the colour adapter shows it."""
    fg, bg, flags = rendition
    if fg < 0 or bg < 0:
        return rendition
    if flags & pyte_peer.UNDERLINE:
        bg = BROWN
    if flags & pyte_peer.REVERSE:
        fg, bg = bg, fg
    return (fg, bg, flags & pyte_peer.HILIT)


def main():
    ap = argparse.ArgumentParser()
    vtboard.add_board_args(ap)
    ap.add_argument("--allow", required=True)
    ap.add_argument("--random", type=int, default=300)
    args = ap.parse_args()

    allowed = pyte_peer.read_allowed(args.allow)
    corpus = pyte_peer.make_corpus(args.random)
    failed = pyte_peer.unknown_allowed(allowed, corpus)
    board = vtboard.Board(args.emu, args.kernel, args.init, args.image, args.work, args.out)
    done = 0
    try:
        board.wait_ready()
        if b"wsdisplay0 at vga0 kbdmux 1" not in board.log:
            raise vtboard.BoardError("no wsdisplay0 at vga0 in the boot messages")
        for name, stream in corpus.items():
            data = stream.encode("latin-1")
            if b"\xff" in data:
                raise vtboard.BoardError(f"{name} holds 0xff, which the board's relay takes for a command")
            board.write(RESET + data)
            answers, snap = board.snapshot()
            done += 1
            theirs = pyte_peer.theirs(stream)
            theirs["attr"] = [[shown(c) for c in row] for row in theirs["attr"]]
            diffs = pyte_peer.compare(ours(answers, snap), theirs)
            failed += pyte_peer.judge(name, f"{name} (snapshot {board.snaps})", stream, diffs, allowed)
    except vtboard.BoardError as e:
        print(f"FAIL: {e}")
        failed += 1
    finally:
        status = board.close()
    if status != 0:
        print(f"FAIL: the emulator's exit status {status}: {board.tail()}")
        failed += 1
    if done != len(corpus):
        print(f"FAIL: {done} of {len(corpus)} streams ran")
        failed += 1
    print(f"{len(corpus)} streams on the board, {failed} failed; snapshots in {args.out}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
