#!/usr/bin/env python3
"""The random-call run's rotating seeds (sysfuzz_check.py --rotate): two
runs of the same tree choose different seeds, each run's log line names
them, that line's SYSFUZZ_SEEDS value replays exactly its seed set, and
a failing run names the seeds to keep as fixed ones.  The image maker is
`true` and the emulator a stand-in, so nothing boots."""
import contextlib
import io
import os
import re
import subprocess
import sys
import tempfile
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import sysfuzz_check  # noqa: E402

CONF = "workers 4\\ncalls 20000\\nseeds 13\\nstall 3\\n"
LOGGED = re.compile(r'^sysfuzz seeds: ([\d ]+) \(fixed 13; rotating from .*\); replay: SYSFUZZ_SEEDS="([\d ]+)"$',
                    re.M)


class RotationTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.manifest = os.path.join(self.tmp.name, "root.manifest")
        with open(self.manifest, "w") as f:
            f.write(f"file /etc/sysfuzz.conf text:{CONF}\n")
        self.saved = {k: os.environ.pop(k, None) for k in ("SYSFUZZ_SEEDS", "SORVIK_CI_RUN")}

    def tearDown(self):
        for k, v in self.saved.items():
            if v is not None:
                os.environ[k] = v
            else:
                os.environ.pop(k, None)
        self.tmp.cleanup()

    def run_once(self):
        """(seeds logged, replay value, seeds the image's manifest holds)."""
        args = types.SimpleNamespace(manifest=self.manifest, image=os.path.join(self.tmp.name, "run.img"),
                                     rotate=1, mkfs=["true"])
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            self.assertEqual(sysfuzz_check.make_rotated_image(args), [])
        m = LOGGED.search(out.getvalue())
        self.assertIsNotNone(m, out.getvalue())
        with open(args.image + ".manifest") as f:
            made = re.search(r"seeds((?: \d+)*)\\n", f.read()).group(1).split()
        return m.group(1).split(), m.group(2), made

    def test_each_run_has_its_own_seeds_and_its_log_replays_them(self):
        seeds, replay, made = self.run_once()
        self.assertEqual(seeds, made)
        self.assertEqual(seeds[0], "13", "the fixed seed stays first")
        self.assertEqual(len(seeds), 2)
        self.assertLess(int(seeds[1]), 1 << 32)
        again, _, _ = self.run_once()
        self.assertNotEqual(again[1:], seeds[1:], "a second run of the same tree chose the same seed")
        os.environ["SYSFUZZ_SEEDS"] = replay
        replayed, _, made = self.run_once()
        self.assertEqual((replayed, made), (seeds, seeds))

    def test_a_failing_run_names_the_seed_to_keep(self):
        sys.path.insert(0, os.path.join(HERE, "..", "ktest"))
        from test_run_ktest import FAKE_EMU
        emu = os.path.join(self.tmp.name, "fake-emu")
        with open(emu, "w") as f:
            f.write(FAKE_EMU)
        os.chmod(emu, 0o755)
        env = dict(os.environ, SYSFUZZ_SEEDS="77", FAKE_CONSOLE="sysfuzz: failed\n", FAKE_STATUS="0",
                   FAKE_ARGS_FILE=os.path.join(self.tmp.name, "args"))
        r = subprocess.run([sys.executable, os.path.join(HERE, "sysfuzz_check.py"), "--emu", emu, "--kernel", "k",
                            "--image", os.path.join(self.tmp.name, "run.img"), "--rotate", "1", "--manifest",
                            self.manifest, "--mkfs", "true"], env=env, capture_output=True, text=True, timeout=60)
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertIn('FAIL: keep the rotating seeds 77 as fixed ones', r.stdout)
        self.assertIn('SYSFUZZ_SEEDS="77" replays this run', r.stdout)

    def test_a_named_ci_run_keeps_its_seeds(self):
        os.environ["SORVIK_CI_RUN"] = "1234"
        self.assertEqual(self.run_once()[0], self.run_once()[0])


if __name__ == "__main__":
    unittest.main()
