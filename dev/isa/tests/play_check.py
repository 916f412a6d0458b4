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
