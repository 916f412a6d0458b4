"""What the MIDI parser checks share: byte streams through the parser's
dump program (one hex line in, one line of code:hex items out per stream),
its items read back as messages, and the printing of a mismatch."""
import subprocess


def hexline(b):
    return "".join(f"{x:02x}" for x in b)


def run_dump(dump, streams):
    """The dump's output line of each stream."""
    text = "".join(hexline(s) + "\n" for s in streams)
    return subprocess.run([dump], input=text, capture_output=True, text=True, check=True).stdout.split("\n")


def messages(line, cut_short=False):
    """The messages of a dump line, exclusive chunks joined up to their
    end.  With `cut_short`, code 8 is an exclusive message cut short and
    dropped with what came of it."""
    msgs, sysex = [], []
    for item in line.split():
        code, hexbytes = item.split(":")
        code = int(code)
        b = list(bytes.fromhex(hexbytes))
        if code == 3 or (cut_short and code == 8):
            sysex += b
            if code == 3 and b and b[-1] == 0xF7:
                msgs.append(sysex)
                sysex = []
            elif code == 8:
                sysex = []
        elif b:
            msgs.append(b)
    return msgs


def show_mismatch(stream, readings):
    """Prints the stream and each (label, messages) reading of it."""
    print("stream:", " ".join(f"{x:02x}" for x in stream))
    for label, msgs in readings:
        print(f"  {label}", [" ".join(f"{x:02x}" for x in m) for m in msgs])


def mismatches(streams, wants, lines, peer, shown, cut_short=False):
    """How many streams the parser read otherwise than `peer` did (its
    messages in `wants`); the first `shown` of them are printed."""
    bad = 0
    for s, want, line in zip(streams, wants, lines):
        got = messages(line, cut_short)
        if got != want:
            bad += 1
            if bad <= shown:
                show_mismatch(s, ((f"{peer + ':':8}", want), ("parser: ", got)))
    return bad
