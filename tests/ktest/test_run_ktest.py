#!/usr/bin/env python3
"""The KTAP runner decides whether the in-kernel tests passed, so it is
tested too: against a stand-in emulator that prints a given console text
and exits with a given status, over the ways a run can go wrong."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "run_ktest.py")
BOOT_CHECK = os.path.join(HERE, "boot_check.py")

# Prints $FAKE_CONSOLE on stdout, $FAKE_STDERR on stderr, records its
# arguments in $FAKE_ARGS_FILE (and appends them as one line to
# $FAKE_RUNS_FILE when set) and exits with $FAKE_STATUS, or with 4 (the
# guest wedged) when an argument equals $FAKE_WEDGE_AT.
FAKE_EMU = textwrap.dedent("""\
    #!/usr/bin/env python3
    import os, sys
    with open(os.environ["FAKE_ARGS_FILE"], "w") as f:
        f.write("\\n".join(sys.argv[1:]))
    if os.environ.get("FAKE_RUNS_FILE"):
        with open(os.environ["FAKE_RUNS_FILE"], "a") as f:
            f.write(" ".join(sys.argv[1:]) + "\\n")
    sys.stdout.write(os.environ.get("FAKE_CONSOLE", ""))
    sys.stderr.write(os.environ.get("FAKE_STDERR", ""))
    if os.environ.get("FAKE_WEDGE_AT") in sys.argv[1:]:
        sys.exit(4)
    sys.exit(int(os.environ.get("FAKE_STATUS", "0")))
    """)


def tiny_elf(path, symbols):
    """Writes a 32-bit little-endian ELF file holding only a symbol table:
    symbols are (name, value, size, type) with type 2 a function, 1 an
    object."""
    import struct
    strtab = b"\0"
    symtab = bytes(16)
    for name, value, size, kind in symbols:
        symtab += struct.pack("<IIIBBH", len(strtab), value, size, (1 << 4) | kind, 0, 1)
        strtab += name.encode() + b"\0"
    symoff = 52
    stroff = symoff + len(symtab)
    shoff = (stroff + len(strtab) + 3) & ~3
    header = b"\x7fELF\x01\x01\x01" + bytes(9) + struct.pack(
        "<HHIIIIIHHHHHH", 2, 40, 1, 0, 0, shoff, 0, 52, 0, 0, 40, 3, 0)
    sections = bytes(40)
    sections += struct.pack("<IIIIIIIIII", 0, 2, 0, 0, symoff, len(symtab), 2, 1, 4, 16)
    sections += struct.pack("<IIIIIIIIII", 0, 3, 0, 0, stroff, len(strtab), 0, 0, 1, 0)
    with open(path, "wb") as f:
        f.write(header + symtab + strtab + bytes(shoff - stroff - len(strtab)) + sections)

GOOD = ("Sorvik/cats booting ...\r\n"
        "KTAP version 1\r\n"
        "1..2\r\n"
        "ok 1 string.memcpy\r\n"
        "ok 2 string.memset\r\n"
        "# 2 passed, 0 failed\r\n")


class FakeEmuCase(unittest.TestCase):
    """Cases that run a runner against the stand-in emulator, in a directory of their own."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.emu = os.path.join(cls.tmp.name, "fake-emu")
        with open(cls.emu, "w") as f:
            f.write(FAKE_EMU)
        os.chmod(cls.emu, 0o755)
        cls.args_file = os.path.join(cls.tmp.name, "args")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()


class RunnerTest(FakeEmuCase):

    def run_runner(self, console, status=0, stderr="", extra=()):
        env = dict(os.environ, FAKE_CONSOLE=console, FAKE_STATUS=str(status), FAKE_STDERR=stderr,
                   FAKE_ARGS_FILE=self.args_file)
        r = subprocess.run([sys.executable, RUNNER, "--emu", self.emu, "--kernel", "sorvik-test",
                            *extra], env=env, capture_output=True, text=True)
        last = r.stdout.strip().splitlines()[-1]
        return r.returncode, last, r.stdout

    def test_outcomes(self):
        cases = [
            # (what, console, status, extra args, runner passes, closing line)
            ("clean run", GOOD, 0, (), True, "2 passed, 0 failed"),
            ("plain newlines", GOOD.replace("\r\n", "\n"), 0, (), True, "2 passed, 0 failed"),
            ("a failure", GOOD.replace("ok 2 string.memset", "not ok 2 string.memset # a.cpp:3: x"),
             0, (), False, "1 passed, 1 failed"),
            ("no header", GOOD.replace("KTAP version 1\r\n", ""), 0, (), False, "0 passed, 1 failed"),
            ("no plan", GOOD.replace("1..2\r\n", ""), 0, (), False, "2 passed, 1 failed"),
            ("fewer results than planned", GOOD.replace("ok 2 string.memset\r\n", ""), 0, (), False,
             "1 passed, 1 failed"),
            ("more results than planned", GOOD.replace("1..2", "1..1"), 0, (), False, "2 passed, 1 failed"),
            ("numbering skips", GOOD.replace("ok 2 ", "ok 3 "), 0, (), False, "2 passed, 1 failed"),
            ("numbering repeats", GOOD.replace("ok 2 ", "ok 1 "), 0, (), False, "2 passed, 1 failed"),
            ("panic after the tests", GOOD + "panic: pool_get: empty\r\n", 0, (), False,
             "2 passed, 1 failed"),
            ("panic mid-run", GOOD.replace("ok 2 string.memset\r\n", "panic: x\r\n"), 0, (), False,
             "1 passed, 1 failed"),
            ("a test named after panics", GOOD.replace("string.memset", "kern.panic"), 0, (), True,
             "2 passed, 0 failed"),
            ("budget exhausted", GOOD, 124, (), False, "2 passed, 1 failed"),
            ("timeout", GOOD, 125, (), False, "2 passed, 1 failed"),
            ("other non-zero exit", GOOD, 3, (), False, "2 passed, 1 failed"),
            ("empty plan", "KTAP version 1\n1..0\n", 0, (), False, "0 passed, 1 failed"),
            ("empty plan allowed", "KTAP version 1\n1..0\n", 0, ("--allow-empty",), True,
             "0 passed, 0 failed"),
            ("nothing at all", "", 0, (), False, "0 passed, 1 failed"),
            # Warm reboots: only the last boot's KTAP counts.
            ("last boot passes", GOOD.replace("ok 2", "not ok 2") + GOOD, 0, (), True, "2 passed, 0 failed"),
            ("last boot fails", GOOD + GOOD.replace("ok 2", "not ok 2"), 0, (), False, "1 passed, 1 failed"),
            ("last boot has no KTAP", GOOD + "Sorvik/cats booting ...\r\n", 0, (), False,
             "0 passed, 1 failed"),
            ("earlier boot panicked", GOOD.replace("# 2 passed", "panic: x\r\n# 2 passed") + GOOD, 0, (),
             False, "2 passed, 1 failed"),
        ]
        for what, console, status, extra, passes, closing in cases:
            with self.subTest(what):
                rc, last, out = self.run_runner(console, status, extra=extra)
                self.assertEqual(rc == 0, passes, out)
                self.assertEqual(last, closing, out)

    def test_panic_on_emulator_stderr(self):
        rc, _, out = self.run_runner(GOOD, stderr="sorvik-emu: guest panic at 0xf0001234\n")
        self.assertNotEqual(rc, 0, out)

    def test_failure_shows_console_and_reason(self):
        console = GOOD.replace("ok 2 string.memset", "not ok 2 string.memset # s.cpp:9: n == 4 failed: 3 vs 4")
        rc, _, out = self.run_runner(console)
        self.assertNotEqual(rc, 0)
        self.assertIn("FAIL: not ok 2 string.memset # s.cpp:9: n == 4 failed: 3 vs 4", out)
        self.assertIn("Sorvik/cats booting ...", out)

    def test_emulator_command_line(self):
        self.run_runner(GOOD, extra=("--pattern", "string.*", "--budget", "5M", "--timeout", "7"))
        with open(self.args_file) as f:
            argv = f.read().split("\n")
        self.assertEqual(argv[argv.index("--budget") + 1], "5M")
        self.assertEqual(argv[argv.index("--timeout") + 1], "7.0")
        self.assertIn("--rtc-time", argv)
        # Options before the kernel, the selection after it as a boot argument.
        self.assertEqual(argv[-2:], ["sorvik-test", "ktest=string.*"])

    def test_strict_run_needs_its_caches_on(self):
        figures = ("sorvik-emu: strict caches: D-cache on %d of %d, write buffer on %d of %d, "
                   "I-cache on %d of %d instructions since each was first enabled\n")
        strict = ("--emu-option=--cache", "--emu-option=strict")
        cases = [
            # (what, emulator messages, extra args, runner passes, message)
            ("caches on", figures % (900, 900, 900, 900, 950, 990), strict, True, None),
            ("on for a short run's tests only", figures % (60, 100, 60, 100, 60, 100), strict, True, None),
            ("caches never on", figures % (0, 0, 0, 0, 0, 0), strict, False, "the D-cache was never enabled"),
            ("write buffer never on", figures % (900, 900, 0, 0, 950, 990), strict, False,
             "the write buffer was never enabled"),
            ("I-cache turned off again", figures % (900, 900, 900, 900, 400, 990), strict, False,
             "the I-cache was on for only 400 of 990"),
            ("no figures", "", strict, False, "without the emulator's cache figures"),
            ("not strict: figures not needed", "", (), True, None),
            ("strict in one option", figures % (0, 0, 0, 0, 0, 0), ("--emu-option=--cache=strict",), False,
             "D-cache"),
        ]
        for what, stderr, extra, passes, message in cases:
            with self.subTest(what):
                rc, last, out = self.run_runner(GOOD, stderr=stderr, extra=extra)
                self.assertEqual(rc == 0, passes, out)
                self.assertEqual(last, "2 passed, 0 failed" if passes else "2 passed, 1 failed", out)
                if message:
                    self.assertIn(message, out)
                with open(self.args_file) as f:
                    argv = f.read().split("\n")
                self.assertEqual("--stats" in argv, bool(extra), "strict runs ask for the figures")

    def test_emulator_options_go_before_the_kernel(self):
        self.run_runner(GOOD, extra=("--emu-option=--reboots=2", "--emu-option=--irq-at=start:5",
                                     "--console-input", "a\\nb"))
        with open(self.args_file) as f:
            argv = f.read().split("\n")
        kernel = argv.index("sorvik-test")
        for opt in ("--reboots=2", "--irq-at=start:5", "--console-input=a\\nb"):
            self.assertIn(opt, argv[:kernel])

    def run_each(self, *irq_each, wedge_at=""):
        """Runs with --irq-each over the tiny image: (exit status, closing
        line, the --irq-at option of each boot, output)."""
        kernel = os.path.join(self.tmp.name, "tiny.elf")
        tiny_elf(kernel, [("data_word", 0x900, 4, 1), ("plain_fn", 0x1000, 12, 2),
                          ("_Z4funcPv", 0x2000, 8, 2), ("_Z5func2v", 0x3000, 4, 2)])
        runs = os.path.join(self.tmp.name, "runs")
        if os.path.exists(runs):
            os.remove(runs)
        env = dict(os.environ, FAKE_CONSOLE=GOOD, FAKE_ARGS_FILE=self.args_file, FAKE_RUNS_FILE=runs,
                   FAKE_WEDGE_AT=wedge_at)
        args = [a for spec in irq_each for a in ("--irq-each", spec)]
        r = subprocess.run([sys.executable, RUNNER, "--emu", self.emu, "--kernel", kernel, *args, "x=1"],
                           env=env, capture_output=True, text=True)
        injected = []
        if os.path.exists(runs):
            with open(runs) as f:
                for line in f:
                    argv = line.split()
                    # One --irq-at each, before the kernel; boot arguments after it.
                    self.assertEqual(argv[-2:], [kernel, "x=1"])
                    injected += [a for a in argv if a.startswith("--irq-at")]
        return r.returncode, r.stdout.strip().splitlines()[-1], injected, r.stdout

    def test_irq_each_boots_once_per_instruction(self):
        rc, last, injected, out = self.run_each("plain_fn:7", "func:3")
        self.assertEqual(rc, 0, out)
        self.assertEqual(injected, ["--irq-at=0x00001000:7", "--irq-at=0x00001004:7", "--irq-at=0x00001008:7",
                                    "--irq-at=0x00002000:3", "--irq-at=0x00002004:3"], out)
        self.assertEqual(last, "10 passed, 0 failed", out)

    def test_irq_each_one_boot_wedged(self):
        rc, last, injected, out = self.run_each("plain_fn:7", wedge_at="--irq-at=0x00001004:7")
        self.assertNotEqual(rc, 0, out)
        self.assertEqual(len(injected), 3, out)
        self.assertEqual(last, "6 passed, 1 failed", out)
        self.assertIn("FAIL: emulator exited with status 4 (the guest wedged)", out)

    def test_irq_each_needs_a_function(self):
        for spec in ("data_word:7", "nosuch:7", "func2x:7"):
            with self.subTest(spec):
                rc, last, injected, out = self.run_each(spec)
                self.assertNotEqual(rc, 0, out)
                self.assertEqual(injected, [], out)
                self.assertEqual(last, "0 passed, 1 failed", out)



class BootCheckTest(FakeEmuCase):
    """boot_check.py's judgement of the lines it wants and does not want."""

    def test_expected_and_absent_lines(self):
        console = "The operating system has halted.\r\nrebooting...\r\n"
        cases = [
            ("both as wanted", ("--expect", "rebooting...", "--absent", "WARNING: powerdown not supported"),
             True, "2 passed, 0 failed"),
            ("an unwanted line", ("--absent", "rebooting..."), False, "0 passed, 1 failed"),
            ("a part of a line is not the line", ("--absent", "rebooting"), True, "1 passed, 0 failed"),
            ("out of order", ("--expect", "rebooting...", "--expect", "The operating system has halted."),
             False, "1 passed, 1 failed"),
            ("counted as often as it appears", ("--count", "rebooting...=1", "--count", "rebooting=0"),
             True, "2 passed, 0 failed"),
            ("counted wrong", ("--count", "rebooting...=2",), False, "0 passed, 1 failed"),
            ("a line holding =", ("--count", "a=b=0",), True, "1 passed, 0 failed"),
        ]
        for what, extra, passes, closing in cases:
            with self.subTest(what):
                env = dict(os.environ, FAKE_CONSOLE=console, FAKE_STATUS="0", FAKE_ARGS_FILE=self.args_file)
                r = subprocess.run([sys.executable, BOOT_CHECK, "--emu", self.emu, "--kernel", "k", *extra],
                                   env=env, capture_output=True, text=True)
                self.assertEqual(r.returncode == 0, passes, r.stdout)
                self.assertEqual(r.stdout.strip().splitlines()[-1], closing, r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
