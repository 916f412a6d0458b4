#!/usr/bin/env python3
"""The shared paths through which board runners start a --cache strict run
must fail it when its caches were off or it reported no cache figures:
the console boot of tests/ffsboot/boot_console.py, the debugger scripts'
tests/ddb/ddb_console.tcl and the boot checkers that start the emulator
themselves, each against the stand-in emulator of test_run_ktest.py."""
import os
import subprocess
import sys
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ffsboot"))
import boot_console  # noqa: E402
from test_run_ktest import FakeEmuCase  # noqa: E402

FIGURES = ("sorvik-emu: strict caches: D-cache on %d of %d, write buffer on %d of %d, "
           "I-cache on %d of %d instructions since each was first enabled\n")
ON = FIGURES % (900, 900, 900, 900, 950, 990)
CONSOLE = "Sorvik/cats booting ...\nThe operating system has halted.\n"
STRICT = ["--cache", "strict"]
# Boot checkers that start the emulator themselves, from the source tree.
BOOT_CHECKERS = [os.path.join(HERE, "boot_check.py"),
                 os.path.join(HERE, "..", "..", "dev", "ic", "tests", "vga_console_check.py")]

# (what, emulator options, its messages, the fault expected or None)
CASES = [
    ("caches on", STRICT, ON, None),
    ("caches never on", STRICT, FIGURES % (0, 0, 0, 0, 0, 0), "the D-cache was never enabled"),
    ("I-cache off again", STRICT, FIGURES % (900, 900, 900, 900, 400, 990), "the I-cache was on for only 400"),
    ("no figures", STRICT, "", "without the emulator's cache figures"),
    ("not strict", [], "", None),
]


class StrictRunnersTest(FakeEmuCase):
    def env(self, stderr):
        return {"FAKE_CONSOLE": CONSOLE, "FAKE_STDERR": stderr, "FAKE_STATUS": "0", "FAKE_ARGS_FILE": self.args_file}

    def argv(self):
        with open(self.args_file) as f:
            return f.read().split("\n")

    def test_console_boot(self):
        for what, options, stderr, fault in CASES:
            with self.subTest(what):
                os.environ.update(self.env(stderr))
                cmd = boot_console.command(self.emu, "sorvik", "d.img,channel=0,drive=0", "1G", 10,
                                           emu_options=options)
                rc, lines = boot_console.run(cmd)
                bad = boot_console.ended_badly(rc, lines)
                self.assertEqual("--stats" in self.argv(), bool(options), "a strict run asks for the figures")
                if fault is None:
                    self.assertEqual(bad, [])
                else:
                    self.assertTrue(any(fault in b for b in bad), bad)

    def test_boot_checkers(self):
        for checker in BOOT_CHECKERS:
            for what, options, stderr, fault in CASES:
                with self.subTest(checker=os.path.basename(checker), case=what):
                    r = subprocess.run([sys.executable, checker, "--emu", self.emu, "--kernel", "sorvik", "--status",
                                        "0", *[f"--emu-option={o}" for o in options]],
                                       env=dict(os.environ, **self.env(stderr)), capture_output=True, text=True,
                                       timeout=60)
                    self.assertEqual("--stats" in self.argv(), bool(options), "a strict run asks for the figures")
                    verdict = [l for l in r.stdout.splitlines() if l.startswith("FAIL: ")]
                    cache_faults = [l for l in verdict if "cache" in l]
                    if fault is None:
                        self.assertEqual(cache_faults, [], r.stdout)
                    else:
                        self.assertTrue(any(fault in l for l in cache_faults), r.stdout)
                        self.assertNotEqual(r.returncode, 0)

    def test_debugger_scripts(self):
        script = os.path.join(self.tmp.name, "caches.exp")
        with open(script, "w") as f:
            f.write(textwrap.dedent(f"""\
                source {os.path.join(HERE, "..", "ddb", "ddb_console.tcl")}
                set timeout 10
                log_user 0
                spawn -noecho {self.emu} {{*}}$argv
                set emu_id $spawn_id
                caches_on
                if {{[board_status] != 0}} {{ fail "status" }}
                puts "caches on"
                """))
        for what, options, stderr, fault in CASES:
            if not options:
                continue  # the scripts run strict only
            with self.subTest(what):
                r = subprocess.run(["expect", "-f", script, *options, "--stats", "sorvik"],
                                   env=dict(os.environ, **self.env(stderr)), capture_output=True, text=True,
                                   timeout=60)
                if fault is None:
                    self.assertEqual((r.returncode, r.stdout.strip()), (0, "caches on"), r.stderr)
                else:
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    want = "no cache figures" if not stderr else fault
                    self.assertIn(want, r.stderr)


if __name__ == "__main__":
    unittest.main()
