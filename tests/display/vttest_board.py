#!/usr/bin/python3
"""vttest against the vt100 emulation on the board.

vttest runs on a pseudo-terminal whose other end this script relays to
the emulator's serial console; the board's init relays the console to
screen 1 of the VGA's display (tests/user/vt_board.c), so vttest's output
is drawn by the kernel's emulation on the real driver and the screen's
answers come back the same way.  The menus walked, the pages judged and
the answers checked are the host relay's (vttest_relay.py); each screen is
a VGA snapshot, recorded as text (and the bytes before it) into --out.  A missing vttest fails.
"""
import argparse
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vtboard  # noqa: E402
import vttest_relay  # noqa: E402


class BoardRelay(vttest_relay.Relay):
    def __init__(self, board, out):
        self._begin(out)
        self.board = board
        self.stream = b""  # the answers not yet split
        self._start_vttest()

    def _answer(self, data):
        if not data:
            return
        os.write(self.fd, data)
        self.stream += data
        items = vtboard.split_answers(self.stream)
        # An answer the line has cut shows as a lone ESC: keep it and what
        # follows back for the rest.
        cut = next((i for i, item in enumerate(items) if item == b"\033"), len(items))
        self.stream = b"".join(items[cut:])
        items = items[:cut]
        self.answers += items

    def _watched(self):
        return [self.board.fd]

    def _ready(self, r):
        if self.board.fd in r:
            self._answer(self.board.read(0))

    def _relay(self, data):
        if b"\xff" in data:
            self.fail("vttest wrote 0xff, which the board's relay takes for a command")
            data = data.replace(b"\xff", b"")
        self.board.write(data)

    def screen(self):
        answers, snap = self.board.snapshot()
        self._answer(answers)
        return snap["rows"]

    def close(self):
        self._stop_vttest()


def main():
    ap = argparse.ArgumentParser()
    vtboard.add_board_args(ap)
    args = ap.parse_args()
    if shutil.which("vttest") is None:
        print("FAIL: vttest is not installed")
        return 1

    board = vtboard.Board(args.emu, args.kernel, args.init, args.image, args.work, args.out)
    t = None
    try:
        board.wait_ready()
        if b"wsdisplay0 at vga0 kbdmux 1" not in board.log:
            print("FAIL: no wsdisplay0 at vga0 in the boot messages")
            return 1
        t = BoardRelay(board, args.out)
        try:
            vttest_relay.walk(t)
        finally:
            t.close()
    except vtboard.BoardError as e:
        if t is None:
            print(f"FAIL: {e}")
            return 1
        t.failures.append(f"page {t.pages}: {e}")
    finally:
        status = board.close()
    if status != 0:
        t.failures.append(f"the emulator's exit status {status}: {board.tail()}")
    vttest_relay.judge_answers(t)
    for f in t.failures:
        print("FAIL:", f)
    print(f"{t.pages} screens recorded in {args.out}; answers {t.answers!r}")
    return 1 if t.failures else 0


if __name__ == "__main__":
    sys.exit(main())
