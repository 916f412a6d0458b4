"""What the peripheral board checkers of a parallel SCSI bus share: their
common arguments, and one boot of the test kernel's scsi_periph_board case
with the unit on `--scsi ADAPTER`'s bus, judged for strict-cache problems
and its KTAP plan."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "ktest"))
import strict_caches  # noqa: E402


def add_arguments(ap, unit):
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--adapter", required=True, help=f"the --scsi model whose bus holds the {unit}")
    ap.add_argument("--disk-opts", default="", help="the unit's and target's keys (,KEY=VALUE...)")
    ap.add_argument("--expect", action="append", default=[], help="a line the boot must print (repeatable)")
    ap.add_argument("--emu-option", action="append", default=[])
    ap.add_argument("--timeout", type=float, default=250)


def boot(c, args, disk, words):
    """Boots with `disk` (a --disk value) and the kernel words; checks the
    caches and the plan into `c`.  The console's text and lines, or None
    (with the verdict printed) when the emulator did not stop."""
    cmd = [args.emu, "--budget", "8G", "--rtc-time", "1700000000", "--timeout", str(int(args.timeout)),
           "--scsi", args.adapter, "--disk", disk]
    cmd += args.emu_option + strict_caches.stats_option(args.emu_option)
    cmd += [args.kernel, "ktest=scsi_periph_board.*", *words]
    try:
        run = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=args.timeout + 30)
    except subprocess.TimeoutExpired:
        print(f"{c.name}: the emulator did not stop")
        print(f"{c.name}: 0 passed, 1 failed")
        return None
    err = run.stderr.decode(errors="replace")
    log = run.stdout.decode(errors="replace") + err
    for p in strict_caches.problems(args.emu_option, err):
        c.check(False, p)
    plan = re.search(r"^# (\d+) passed, (\d+) failed", log, re.M)
    c.check(plan is not None and int(plan.group(1)) >= 1 and int(plan.group(2)) == 0 and "\nnot ok" not in log,
            "the board test ran and passed")
    return log, [l.rstrip("\r") for l in log.splitlines()]
