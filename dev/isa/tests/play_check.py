"""What the sound cards' board checks share: sox on the path, a board test
run with the card's device option under strict caches, the file's header
read by soxi, the played blocks held to the test's pattern, and the
ok/FAIL lines with their tally."""
import os
import shutil
import subprocess
import sys

BLOCK = 4096
RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "ktest", "run_ktest.py")


def have_sox():
    for tool in ("sox", "soxi"):
        if shutil.which(tool) is None:
            print(f"{tool} (Debian sox) is needed")
            return False
    return True


def run_board(args, pattern, device, name):
    """Runs board test `name` of `pattern` with the emulator's card `device`
    under strict caches; True when it passed."""
    r = subprocess.run([sys.executable, RUNNER, "--emu", args.emu, "--kernel", args.kernel,
                        "--pattern", pattern, "--budget", "4G", "--timeout", "240",
                        "--emu-option=--device", f"--emu-option={device}",
                        "--emu-option=--cache", "--emu-option=strict", name])
    return r.returncode == 0


def soxi(path, flag):
    return subprocess.run(["soxi", flag, path], capture_output=True, text=True).stdout.strip()


def raw_samples(path, kind="raw"):
    return subprocess.run(["sox", path, "-t", kind, "-"], capture_output=True).stdout


class Checks:
    def __init__(self):
        self.failed = 0
        self.total = 0

    def check(self, what, got, want):
        ok = got == want
        self.total += 1
        self.failed += not ok
        print(f"{'ok' if ok else 'FAIL'}: {what}: {got!r}" + ("" if ok else f" (want {want!r})"))

    def blocks(self, raw, pattern):
        """The ring's blocks in the order played: block 0, block 1, block 0
        as rewritten after the first interrupt."""
        self.check("at least three blocks", len(raw) >= 3 * BLOCK, True)
        for n, b in enumerate((0, 1, 2)):
            want = bytes(pattern(b, i) for i in range(BLOCK))
            self.check(f"block {n}", raw[n * BLOCK:(n + 1) * BLOCK] == want, True)

    def result(self):
        print(f"{self.total - self.failed} passed, {self.failed} failed")
        return 1 if self.failed else 0


def init_pattern():
    """What tests/user/sb_audio_play.c writes to the audio device."""
    return bytes((i * 3 + i // 509) & 0xFF for i in range(64 * 1024))


def audio_root(args, device, attach, rate, name):
    """Boots a copy of the audio play root (--image to --work) with the
    emulator's card `device` writing its playback to --work.wav under
    strict caches; the console shows `attach` and init's lines, and the file
    is `rate` Hz 16-bit signed stereo holding init's pattern somewhere, whole
    and in order (silence may come before and after).  The verdict as the
    exit status."""
    sys.path.insert(0, os.path.join(os.path.dirname(RUNNER), "..", "ffsboot"))
    import boot_console

    out = args.work + ".wav"
    shutil.copyfile(args.image, args.work)
    if os.path.exists(out):
        os.unlink(out)
    rc, lines = boot_console.boot(args.emu, args.kernel, args.work, args.budget, args.timeout,
                                  ["--cache", "strict", "--stats", "--device", f"{device},out={out}"])
    bad = boot_console.ended_badly(rc, lines)
    bad += boot_console.missing_in_order(lines, [attach, "sb-audio: wrote 65536 bytes", "sb-audio: done"])
    if not os.path.exists(out):
        bad.append("the card's file is missing")
    else:
        for flag, want in (("-r", rate), ("-c", "2"), ("-b", "16"), ("-e", "Signed Integer PCM")):
            got = soxi(out, flag)
            if got != want:
                bad.append(f"soxi {flag}: {got!r}, want {want!r}")
        raw = raw_samples(out)
        if init_pattern() not in raw:
            bad.append(f"the pattern is not in what the card played ({len(raw)} bytes)")
    return boot_console.verdict(bad, name)
