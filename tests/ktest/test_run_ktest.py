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

# Prints $FAKE_CONSOLE on stdout, $FAKE_STDERR on stderr, records its
# arguments in $FAKE_ARGS_FILE and exits with $FAKE_STATUS.
FAKE_EMU = textwrap.dedent("""\
    #!/usr/bin/env python3
    import os, sys
    with open(os.environ["FAKE_ARGS_FILE"], "w") as f:
        f.write("\\n".join(sys.argv[1:]))
    sys.stdout.write(os.environ.get("FAKE_CONSOLE", ""))
    sys.stderr.write(os.environ.get("FAKE_STDERR", ""))
    sys.exit(int(os.environ.get("FAKE_STATUS", "0")))
    """)

GOOD = ("Sorvik/cats booting ...\r\n"
        "KTAP version 1\r\n"
        "1..2\r\n"
        "ok 1 string.memcpy\r\n"
        "ok 2 string.memset\r\n"
        "# 2 passed, 0 failed\r\n")


class RunnerTest(unittest.TestCase):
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

    def test_emulator_options_go_before_the_kernel(self):
        self.run_runner(GOOD, extra=("--emu-option=--reboots=2", "--emu-option=--irq-at=start:5",
                                     "--console-input", "a\\nb"))
        with open(self.args_file) as f:
            argv = f.read().split("\n")
        kernel = argv.index("sorvik-test")
        for opt in ("--reboots=2", "--irq-at=start:5", "--console-input=a\\nb"):
            self.assertIn(opt, argv[:kernel])


if __name__ == "__main__":
    unittest.main(verbosity=2)
