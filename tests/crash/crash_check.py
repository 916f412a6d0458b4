#!/usr/bin/env python3
"""Cuts the power at every write command of the crash init's workload and
checks what the journaled file system left on the scratch disk.

  crash_check.py --emu EMU --kernel KERNEL --run-root IMG --verify-root IMG
                 --scratch IMG --work DIR --tools TOOLS_FFS [--jobs N]
                 [--cuts N,M,... | --stride K] [--part I/N] [--cut-seed S] [--expect-faults]

The run root's init (tests/user/crash_init.c, mode=run) mounts the scratch
disk journaled and runs the workload, printing "mark PATH SIZE SHA256" after
each fsync returned and "op PATH" before touching a path; the verify root's
init mounts it again (the mount replays the journal) and prints the tree.

First one whole run counts the write commands W (the emulator's --stats).
Then for every N in 1..W: the run with stop-after-writes=N (the power cut:
exit status 5), a copy of the cut image, the verify boot on the cut image,
and on the host (with --part I/N only the I-th of every N cuts, or of the
faulted runs below: the N parts together are the whole sweep, and each
makes the run without faults first):
  - readers_check.py on the image with the verify boot's tree as the
    expected tree: the checker finds no fault, the tree the kernel listed is
    the checker's, and sleuthkit (fsstat, fls, istat, icat) agrees;
  - every path whose last line before the cut was a mark holds exactly the
    marked contents, and the scratch disk's own files that the workload
    never touches are as built;
  - the decoder's replay of the cut image (wapbl_decode.py replay) equals
    the kernel's replay in every logged block: a third boot on a copy of
    the cut image stops at the first write command of the verify boot that
    is not a logged block's, so that image holds the kernel's replay alone.
With --cut-seed the scratch disk has a volatile write cache and each cut
also loses a seeded subset of the writes since the last flush.  With
--expect-faults (a mount without the journal) the run passes only when
some cut is caught.  Exit status 77 when the kernel cannot mount journaled.

With --fs ext2fs the scratch disk is a bare ext2 volume (no journal: the
verify init mounts read-only) and each cut image is judged by e2fsck
(ext2_verdict.py): e2fsck -fn may report only the states a cut may leave
(bitmap and count differences, link counts above the entries, unattached
inodes, the ".." of a directory whose rename was cut, the latter only on
paths the run touched), and no block or inode of a file whose last line
was a mark may be free on disk; then e2fsck -fy on a copy, after which
-fn finds nothing; the verify boot lists the repaired copy, the listing
equals what debugfs's rdump gives, and every mark holds there.  With
--spoil (and --expect-faults) each cut image is first spoiled by debugfs,
and every cut must be caught: the harness's own check that it sees a
block claimed twice or out of range.  With --unordered (and --cut-seed)
the findings of e2fsck -fn on a cut image are not held to the table: a
drive whose cache loses any of the writes since its last flush leaves
states no order of the kernel's writes rules out; the repair, the listing,
the free-on-disk check and the marks (made after a flush of the cache)
still hold.

With --fs msdos the scratch disk is a bare FAT volume (no journal) and
each cut image is judged by fsck.fat -n and the mtools (fat_verdict.py):
no finding may name a file whose last line was a mark, and every such
file holds its marked bytes (its chain is whole), as do the disk's own
untouched files.

With --fs lfs the scratch disk is a bare log-structured volume, whose
mount takes the last checkpoint (the verify init mounts it read-only), and
each cut image is judged by tools/lfs/lfscheck.py (lfs_verdict.py): the
checkpoint is consistent and its tree is the one the verify boot listed,
every mark holds in it, and the roll-forward walk past it accepts no bad
partial segment and holds every mark.  With --spoil-summaries (and
--expect-faults) the summary checksum of the last partial segment each
superblock names is spoiled first, and every cut must be caught.

With --fault-sweep there is no power cut: the drive fails commands
instead.  A run with the drive's command log finds the cache flushes of
the workload; then for every KIND of --fault-kinds and every such flush N
(every K-th for KIND/K) a run with fault=KIND@cmdN must finish with every
call succeeding (the journal asks again); for --onward of them a run with
fault=idnf@cmdN+ (the drive fails every command from N on) must report
the failed journal and end without a panic; for --command-points other
commands a run with fault=idnf@cmdN (that command fails once), and for
--lba-points written sectors and the --lba ones a run with fault=idnf@LBA
(every read and write of it fails) must end without a panic, calls failing
as they may.  The points are spread evenly, the same every run.  Each run's image then passes the same checks as a cut
image: the verify boot, the checker and sleuthkit, and every file whose
last line was a mark holds exactly the marked contents.
"""
import argparse
import concurrent.futures
import functools
import json
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ktest"))
import ext2_verdict  # noqa: E402
import fat_verdict  # noqa: E402
import lfs_verdict  # noqa: E402
import strict_caches  # noqa: E402

POWER_CUT = 5


class Boot:
    def __init__(self, rc, lines, err, problems=()):
        self.rc, self.lines, self.err = rc, lines, err
        self.problems = list(problems)  # of the cache model: caches never on

    def has(self, text):
        return text in self.lines


def boot(a, root, scratch_opts, timeout=None):
    cmd = [a.emu, "--stats", "--budget", "30G", "--timeout", str(timeout or a.timeout), "--rtc-time", "1700000000",
           "--cache", a.cache, "--ide", "m5229", "--disk", root + ",channel=0,drive=0,cow",
           "--disk", scratch_opts + ",channel=0,drive=1", a.kernel, "root=wd0a"]
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # Only whole lines count: a line cut short by the power was never acted on.
    text = p.stdout.decode("latin-1")
    lines = [l.rstrip("\r") for l in text.split("\n")[:-1]]
    err = p.stderr.decode("latin-1")
    return Boot(p.returncode, lines, err, strict_caches.problems(cmd, err))


def write_commands(b, path):
    m = re.search(r"^sorvik-emu: disk %s: (\d+) write commands$" % re.escape(path), b.err, re.M)
    return int(m.group(1)) if m else 0


def durable(lines, base):
    """PATH -> (size, sha256) the file must hold, or None when open."""
    state = dict(base)
    for l in lines:
        f = l.split(" ")
        if f[0] == "mark" and len(f) == 4:
            state[f[1]] = (int(f[2]), f[3])
        elif f[0] == "op" and len(f) == 2:
            state[f[1]] = None
    return state


def partition(img):
    with open(img, "rb") as fh:
        head = fh.read(512)
    if len(head) == 512 and head[510:512] == b"\x55\xaa":
        for i in range(4):
            e = head[446 + 16 * i:462 + 16 * i]
            if e[4] == 0xA9:
                return int.from_bytes(e[8:12], "little") * 512
    return 0


def checker_tree(a, img):
    if a.tools not in sys.path:
        sys.path.insert(0, a.tools)
    import ffscheck  # the independent checker
    c = ffscheck.check_image(img)
    return {p: (t, z, h) for p, t, z, h in c.tree}, [f"{n} {t}" for n, t in c.f.items]


def readers(a, img, tree_lines, tag):
    tree_file = img + ".tree"
    with open(tree_file, "w", encoding="latin-1") as fh:
        fh.write("\n".join(tree_lines) + "\n")
    p = subprocess.run([sys.executable, os.path.join(a.tools, "readers_check.py"), img, "--expect-tree", tree_file,
                        "--require", "fsstat,fls,istat,icat"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    bad = []
    out = p.stdout.splitlines()
    if "OK ffscheck: no fault" not in out:
        # The checker's own faults are reported from its tree (check_image);
        # the readers are not run on a faulty image.
        if not any(l.startswith("MISMATCH ffscheck") for l in out):
            bad.append(f"{tag}: the readers' check failed: {p.stdout[-300:]}")
        return bad
    for l in out:
        m = re.match(r"MISMATCH (\S+): (.*)", l)
        if m and m.group(1).split(":")[0] in ("tree", "fsstat", "fls", "istat", "icat", "blkls", "sleuthkit"):
            bad.append(f"{tag}: {l}")
    return bad


def decoder_compare(a, pre, scratch_opts, tag, work):
    """The kernel's replay against the decoder's, block by block."""
    dec = os.path.join(a.tools, "wapbl_decode.py")
    if not os.path.exists(dec):
        return [], "no decoder"
    # The mount replays only a journal its home superblock says is in use
    # (FS_DOWAPBL): a cut before that superblock reached home leaves a log
    # the kernel rightly ignores.
    if a.tools not in sys.path:
        sys.path.insert(0, a.tools)
    import ffscheck
    sb = ffscheck.check_image(pre).s
    if sb is None or not sb.flags & 0x100:
        return [], "journal not in use yet"
    off = partition(pre)
    out_img = pre + ".decoded"
    p = subprocess.run([sys.executable, dec, "replay", pre, out_img, "--offset", str(off)],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if p.returncode != 0:
        # Cut before the first journaled mount recorded the journal or wrote
        # its first header: nothing to replay, and the mount must cope.
        if re.search(r"records no journal|magic: 0x00000000$", p.stderr.strip()):
            return [], "no journal yet"
        return [f"{tag}: the decoder cannot read the cut image's journal: {p.stderr.strip()}"], ""
    written = json.loads(p.stdout)["written"]
    if not written:
        return [], "empty journal"
    logged = set()
    for w in written:
        for s in range(w["bytes"] // 512):
            logged.add((off // 512) + w["block"] + s)
    # The verify boot's first write command outside the logged blocks, or
    # writing one a second time (the mount's own superblock), ends the
    # kernel's replay.
    log = os.path.join(work, "replay.log")
    probe = pre + ".probe"
    shutil.copyfile(pre, probe)
    boot(a, a.verify_root, f"{probe},write-log={log}")
    stop = None
    done = set()
    with open(log) as fh:
        for l in fh:
            n, lba, cnt = map(int, l.split())
            span = set(range(lba, lba + cnt))
            if not span <= logged or span & done:
                stop = n
                break
            done |= span
    kimg = pre + ".kernel"
    shutil.copyfile(pre, kimg)
    b = boot(a, a.verify_root, kimg + (f",stop-after-writes={stop}" if stop else ""))
    if b.rc not in (0, POWER_CUT):
        return [f"{tag}: the replay boot ended with status {b.rc}: {b.err.strip()[-200:]}"], ""
    bad = []
    with open(kimg, "rb") as k, open(out_img, "rb") as d:
        for w in written:
            at = off + w["block"] * 512
            k.seek(at)
            d.seek(at)
            if k.read(w["bytes"]) != d.read(w["bytes"]):
                bad.append(f"{tag}: logged block {w['block']} ({w['bytes']} bytes): the kernel's replay differs "
                           f"from the decoder's")
    for f in (probe, kimg, out_img, log):
        if os.path.exists(f) and not a.keep:
            os.remove(f)
    return bad, f"{len(written)} logged blocks"


def verify_boot_faults(vb, tag):
    bad = [f"{tag}: verify: {x}" for x in vb.problems]
    if vb.rc != 0:
        bad.append(f"{tag}: the verify boot ended with status {vb.rc}: {vb.err.strip()[-200:]}")
    if any("panic" in l for l in vb.lines):
        bad.append(f"{tag}: the kernel panicked on the verify boot")
    if not vb.has("crash: finished, 0 failures"):
        bad += [f"{tag}: verify: {l}" for l in vb.lines if l.startswith("crash: ")] or [f"{tag}: verify did not finish"]
    return bad


def mark_faults(lines, base, have, tag):
    """Every path whose last line was a mark holds the marked contents in
    HAVE ({path: (type, size, hash)})."""
    bad = []
    for path, want in sorted(durable(lines, base).items()):
        if want is None:
            continue
        got = have.get(path)
        if got is None:
            bad.append(f"{tag}: {path} was made durable ({want[0]} bytes) but is gone")
        elif got[0] != "f" or (got[1], got[2]) != want:
            bad.append(f"{tag}: {path} holds {got[1]} bytes {(got[2] or '')[:16]}, made durable as {want[0]} bytes "
                       f"{want[1][:16]}")
    return bad


def check_image(a, img, lines, vb, base, tag):
    """Faults of the image a verify boot left, given the run's console."""
    bad = verify_boot_faults(vb, tag)
    if bad:
        return bad
    tree = [l[len("tree: "):] for l in vb.lines if l.startswith("tree: ")]
    bad += readers(a, img, tree, tag)
    have, faults = checker_tree(a, img)
    bad += [f"{tag}: ffscheck {f}" for f in faults]
    return bad + mark_faults(lines, base, have, tag)


def lfs_check_image(a, img, lines, base, tag, work, cut=True):
    """Faults of a log-structured image: the verify boot's, the checker's
    (checkpoint and roll-forward walk), and the marks in the checkpoint."""
    vb = boot(a, a.verify_root, img)
    bad = verify_boot_faults(vb, tag)
    if bad:
        return bad
    bad += lfs_verdict.check_image(img, lines, vb.lines, tag, work, cut=cut)
    have, faults = lfs_verdict.tree(img, cut=cut)
    return bad + [f"{tag}: lfscheck {f}" for f in faults] + mark_faults(lines, base, have, tag)


def untouched_faults(img, v, lines):
    """The table's states on what the run never touched: a moved directory
    it did not move, a link or block count of a named inode that is neither
    a path it touched nor a directory above one."""
    touched = {l.split(" ")[1] for l in lines if l.startswith("op ") and len(l.split(" ")) == 2}
    near = set(touched) | {"/"}
    for p in touched:
        while p.rfind("/") > 0:
            p = p[:p.rfind("/")]
            near.add(p)
    bad = []
    counted = {}
    for cls, line, m in v.findings:
        if m.groupdict().get("dir") is not None and (m["dir"] not in touched or (
                m.groupdict().get("parent") is not None and f"{m['parent']}/{m['name']}" not in touched)):
            bad.append(f"a directory the run did not move: {line}")
        if cls in ("links", "blocks"):
            counted.setdefault(int(m["ino"]), []).append(line)
    for ino, paths in ext2_verdict.names(img, counted).items():
        if not near & set(paths):
            bad += [f"{' or '.join(paths)}, which the run did not touch: {line}" for line in counted[ino]]
    return bad


def ext2_check_image(a, img, lines, base, tag, work, cut=True, seen=None):
    """Faults of an ext2 image the run left (cut or not), then of its
    repaired copy as the verify boot lists it; SEEN gets e2fsck's classes."""
    v = ext2_verdict.check(img)
    if seen is not None:
        seen += v.classes()
    # A drive that reorders the writes since its last flush leaves states the
    # kernel's ordering cannot rule out: those are only repaired.
    bad = [] if a.unordered and cut else [f"{tag}: e2fsck -fn: {f}" for f in v.faults]
    if seen is not None and a.unordered and v.faults:
        seen.append("outside the table")
    if not cut and v.findings:
        bad += [f"{tag}: the unmounted image is not clean: {line}" for _, line, _ in v.findings]
    # A cut never shows the kernel damage: it never records errors, and an
    # unmount leaves the volume clean.
    st = ext2_verdict.state(img)
    if "errors" in st or (not cut and st != "clean"):
        bad.append(f"{tag}: the volume's state is \"{st}\"")
    bad += [f"{tag}: {f}" for f in untouched_faults(img, v, lines)]
    state = durable(lines, base)
    for path, what in sorted(ext2_verdict.free_on_disk(img, v).items()):
        if state.get(path) is not None:
            bad.append(f"{tag}: {path} was made durable, but its {what} is free on disk")
    fixed = os.path.join(work, "repaired.img")
    bad += [f"{tag}: {f}" for f in ext2_verdict.repair(img, fixed)]
    if bad:
        return bad
    vb = boot(a, a.verify_root, fixed)
    bad = verify_boot_faults(vb, tag)
    if bad:
        return bad
    have = ext2_verdict.tree(fixed, work)
    listed = [l[len("tree: "):] for l in vb.lines if l.startswith("tree: ")]
    bad += [f"{tag}: {f}" for f in ext2_verdict.listing_faults(listed, have)]
    return bad + mark_faults(lines, base, have, tag)


def cut_case(a, n, base):
    tag = f"cut {n}"
    work = os.path.join(a.work, f"cut-{n}")
    os.makedirs(work, exist_ok=True)
    img = os.path.join(work, "scratch.img")
    shutil.copyfile(a.scratch, img)
    opts = f"{img},stop-after-writes={n}"
    if a.cut_seed is not None:
        opts += f",volatile-cache=on,cut-seed={a.cut_seed + n}"
    rb = boot(a, a.run_root, opts)
    if rb.problems:
        return [f"{tag}: run: {x}" for x in rb.problems], ""
    if rb.rc != POWER_CUT:
        return [f"{tag}: the run ended with status {rb.rc}, not the power cut: {rb.err.strip()[-200:]}"], ""
    if any("panic" in l for l in rb.lines):
        return [f"{tag}: the kernel panicked before the cut"], ""
    marks = sum(1 for l in rb.lines if l.startswith("mark "))
    if a.fs == "msdos":
        bad = fat_verdict.check_image(img, durable(rb.lines, {}), base, tag, work)
        if not bad and not a.keep:
            shutil.rmtree(work)
        return bad, f"{marks} marks before the cut"
    if a.fs == "ext2fs":
        for cmd in a.spoil or []:
            ext2_verdict.spoil(img, cmd)
        seen = []
        bad = ext2_check_image(a, img, rb.lines, base, tag, work, seen=seen)
        if not bad and not a.keep:
            shutil.rmtree(work)
        return bad, f"{marks} marks before the cut; e2fsck: {','.join(seen) or 'clean'}"
    if a.fs == "lfs":
        if a.spoil_summaries:
            lfs_verdict.spoil_summaries(img)
        bad = lfs_check_image(a, img, rb.lines, base, tag, work)
        if not bad and not a.keep:
            shutil.rmtree(work)
        return bad, f"{marks} marks before the cut"
    pre = os.path.join(work, "cut.img")
    shutil.copyfile(img, pre)
    vb = boot(a, a.verify_root, img)
    bad = check_image(a, img, rb.lines, vb, base, tag)
    note = ""
    if not a.expect_faults:
        more, note = decoder_compare(a, pre, img, tag, work)
        bad += more
    if not bad and not a.keep:
        shutil.rmtree(work)
    return bad, f"{marks} marks before the cut" + (f", {note}" if note else "")


FLUSH_OPCODES = ("0xe7", "0xea")
JOURNAL_FAILED = "journal failed"


def fault_case(a, spec, base):
    """SPEC: (fault, mode), mode "retried" (every call must succeed), "onward"
    (the drive fails from the command on: the journal must say it failed),
    or "lenient" (calls may fail)."""
    kind, mode = spec
    onward = mode == "onward"
    tag = f"fault {kind}" + ("+" if onward else "")
    work = os.path.join(a.work, "fault-" + re.sub(r"[^a-z0-9]+", "-", tag))
    os.makedirs(work, exist_ok=True)
    img = os.path.join(work, "scratch.img")
    shutil.copyfile(a.scratch, img)
    rb = boot(a, a.run_root, f"{img},fault={kind}" + ("+" if onward else ""))
    bad = []
    if any("panic" in l for l in rb.lines):
        bad.append(f"{tag}: the kernel panicked: " + " | ".join(l for l in rb.lines if "panic" in l)[:300])
    if rb.rc != 0:
        bad.append(f"{tag}: the run ended with status {rb.rc}: {rb.err.strip()[-200:]}")
    failed = any(JOURNAL_FAILED in l for l in rb.lines)
    if onward:
        if not failed:
            bad.append(f"{tag}: the drive kept failing but the journal was not reported failed")
    elif mode == "lenient":
        pass
    elif failed or not rb.has("crash: finished, 0 failures"):
        bad += [f"{tag}: run: {l}" for l in rb.lines if l.startswith("crash: FAILED") or JOURNAL_FAILED in l] or \
               [f"{tag}: the run did not finish"]
    if bad:
        return bad, ""
    vb = boot(a, a.verify_root, img)
    bad = check_image(a, img, rb.lines, vb, base, tag)
    if not bad and not a.keep:
        shutil.rmtree(work)
    marks = sum(1 for l in rb.lines if l.startswith("mark "))
    fails = sum(1 for l in rb.lines if l.startswith("crash: FAILED"))
    return bad, f"{marks} marks, {fails} failed calls"


def run_cases(a, case, items, base, passed):
    """Runs CASE on each of ITEMS, a.jobs at a time, printing each failure and
    PASSED(item, note) for the others (nothing when it answers None); answers
    how many failed."""
    caught = 0
    with concurrent.futures.ProcessPoolExecutor(max_workers=a.jobs) as pool:
        for item, (b, note) in zip(items, pool.map(functools.partial(case, a, base=base), items)):
            if b:
                caught += 1
                for x in b:
                    print("FAIL: " + x)
            else:
                line = passed(item, note)
                if line is not None:
                    print(line)
    return caught


def spread(items, n):
    """N of ITEMS evenly spread over them, the same ones every run."""
    if n <= 0 or not items:
        return []
    step = max(1, len(items) // n)
    return items[step // 2::step][:n]


def fault_sweep(a, base):
    full = os.path.join(a.work, "full.img")
    log = os.path.join(a.work, "commands.log")
    shutil.copyfile(a.scratch, full)
    wlog = os.path.join(a.work, "writes.log")
    rb = boot(a, a.run_root, f"{full},cmd-log={log},write-log={wlog}")
    if any(re.match(r"crash: journaled mount: error", l) for l in rb.lines):
        print("SKIP: the kernel cannot mount the scratch disk journaled")
        return 77
    if rb.rc != 0 or not rb.has("crash: finished, 0 failures") or not os.path.exists(log):
        print("FAIL: the run without faults did not finish (status %d): %s" % (rb.rc, rb.err.strip()[-300:]))
        return 1
    with open(log) as fh:
        cmds = [l.split() for l in fh if l.strip()]
    flushes = [int(n) for n, op in cmds if op in FLUSH_OPCODES]
    if not flushes:
        print("FAIL: the workload issued no cache flush (%d commands)" % len(cmds))
        return 1
    specs = []
    for k in a.fault_kinds.split(","):
        kind, _, every = k.partition("/")
        if kind:
            specs += [(f"{kind}@cmd{n}", "retried") for n in flushes[::int(every or 1)]]
    specs += [(f"idnf@cmd{n}", "onward") for n in spread(flushes, a.onward)]
    # Commands other than flushes that fail once: calls may fail then.
    others = [int(n) for n, op in cmds if op not in FLUSH_OPCODES]
    specs += [(f"idnf@cmd{n}", "lenient") for n in spread(others, a.command_points)]
    # Sectors that keep failing every read and write: the first sector of
    # written ranges spread over the run (log, maps, inodes, directories,
    # data), and the sectors named (faults found before).
    with open(wlog) as fh:
        starts = sorted({int(l.split()[1]) for l in fh if l.strip()})
    lbas = spread(starts, a.lba_points)
    lbas += [int(x) for x in a.lba.split(",") if x and int(x) not in lbas] if a.lba else []
    specs += [(f"idnf@{lba}", "lenient") for lba in lbas]
    specs = specs[a.part_i - 1::a.part_n]
    print("%d commands, %d cache flushes; %d faulted runs" % (len(cmds), len(flushes), len(specs)))
    caught = run_cases(a, fault_case, specs, base, lambda spec, note: "ok %s%s: %s" % (
        spec[0], "+" if spec[1] == "onward" else "", note))
    print("%d faulted runs, %d failed" % (len(specs), caught))
    print("fault sweep: %s" % ("passed" if caught == 0 else "failed"))
    return 0 if caught == 0 else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for opt in ("--emu", "--kernel", "--run-root", "--verify-root", "--scratch", "--work"):
        ap.add_argument(opt, required=True)
    ap.add_argument("--tools", help="tools/ffs, for the fast file system's checkers")
    ap.add_argument("--fs", choices=("ffs", "ext2fs", "msdos", "lfs"), default="ffs",
                    help="the scratch disk's file system")
    ap.add_argument("--spoil-summaries", action="store_true",
                    help="lfs: spoil the last summary each superblock names in every cut image; with "
                         "--expect-faults every cut must be caught")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--cache", choices=("coherent", "strict"), default="coherent",
                    help="the emulator's cache model (strict: the caches must be on most of each run)")
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("--cuts", help="only these write commands (comma-separated)")
    ap.add_argument("--stride", type=int, default=1, help="every K-th write command only")
    ap.add_argument("--part", help="I/N: only the I-th of every N cuts (or faulted runs)")
    ap.add_argument("--cut-seed", type=int)
    ap.add_argument("--expect-faults", action="store_true")
    ap.add_argument("--unordered", action="store_true",
                    help="ext2 with --cut-seed: the cut images' e2fsck findings are repaired, not held to the table")
    ap.add_argument("--spoil", action="append",
                    help="ext2: a debugfs command spoiling every cut image before it is judged (@PATH: the first "
                         "block of PATH); with --expect-faults every cut must be caught")
    ap.add_argument("--keep", action="store_true", help="keep every case's images")
    ap.add_argument("--fault-sweep", action="store_true", help="failing commands instead of power cuts")
    ap.add_argument("--fault-kinds", default="idnf",
                    help="kinds planted at cache flushes (comma-separated KIND or KIND/K: every K-th flush only)")
    ap.add_argument("--onward", type=int, default=3, help="flushes from which the drive keeps failing")
    ap.add_argument("--lba-points", type=int, default=0, help="written sectors whose reads and writes keep failing")
    ap.add_argument("--lba", help="sectors that keep failing as well (comma-separated)")
    ap.add_argument("--command-points", type=int, default=0, help="commands other than flushes that fail once")
    a = ap.parse_args()
    part = re.fullmatch(r"([0-9]+)/([0-9]+)", a.part or "1/1")
    if not part or not 1 <= int(part[1]) <= int(part[2]):
        ap.error("--part wants I/N with 1 <= I <= N")
    a.part_i, a.part_n = int(part[1]), int(part[2])
    if a.fs == "ffs" and not a.tools:
        ap.error("the fast file system's runs want --tools")
    if a.fs == "ext2fs" and a.fault_sweep:
        ap.error("--fault-sweep is a run of the journaled fast file system")
    if a.unordered and (a.fs != "ext2fs" or a.cut_seed is None or a.spoil):
        ap.error("--unordered wants --fs ext2fs and --cut-seed, and no --spoil")
    if a.spoil and (a.fs != "ext2fs" or not a.expect_faults):
        ap.error("--spoil wants --fs ext2fs and --expect-faults")
    if a.spoil_summaries and (a.fs != "lfs" or not a.expect_faults):
        ap.error("--spoil-summaries wants --fs lfs and --expect-faults")
    if a.fs == "lfs" and a.fault_sweep:
        ap.error("--fault-sweep is a run of the journaled fast file system")
    os.makedirs(a.work, exist_ok=True)

    # The scratch disk's own files, as built: never touched, always intact.
    if a.fs == "ext2fs":
        v = ext2_verdict.check(a.scratch)
        base_tree = ext2_verdict.tree(a.scratch, a.work)
        faults = [line for _, line, _ in v.findings] + v.faults
    elif a.fs == "lfs":
        base_tree, faults = lfs_verdict.tree(a.scratch)
    elif a.fs == "msdos":
        rc, findings = fat_verdict.fsck(a.scratch)
        base_tree, faults = fat_verdict.tree(a.scratch, a.work)
        faults += findings if rc != 0 else []
        base_tree = base_tree or {}
    else:
        base_tree, faults = checker_tree(a, a.scratch)
    if faults:
        print("FAIL: the scratch image as built has faults: %s" % faults)
        return 1
    base = {p: (z, h) for p, (t, z, h) in base_tree.items() if t == "f"}
    if a.fault_sweep:
        return fault_sweep(a, base)

    full = os.path.join(a.work, "full.img")
    shutil.copyfile(a.scratch, full)
    rb = boot(a, a.run_root, full)
    for l in rb.lines:
        if l.startswith("crash: "):
            print(l)
    if any(re.match(r"crash: journaled mount: error", l) for l in rb.lines):
        print("SKIP: the kernel cannot mount the scratch disk journaled")
        return 77
    if rb.rc != 0 or not rb.has("crash: finished, 0 failures") or rb.problems:
        print("FAIL: the uncut run did not finish (status %d): %s" % (rb.rc, "; ".join(rb.problems) or
                                                                      rb.err.strip()[-300:]))
        return 1
    total = write_commands(rb, full)
    if a.fs == "ext2fs":
        bad = ext2_check_image(a, full, rb.lines, base, "uncut", a.work, cut=False)
    elif a.fs == "msdos":
        bad = fat_verdict.check_image(full, durable(rb.lines, {}), base, "uncut", a.work)
    elif a.fs == "lfs":
        bad = lfs_check_image(a, full, rb.lines, base, "uncut", a.work, cut=False)
    else:
        vb = boot(a, a.verify_root, full)
        bad = check_image(a, full, rb.lines, vb, base, "uncut")
    print("uncut run: %d write commands, %d marks%s" % (total, sum(l.startswith("mark ") for l in rb.lines),
                                                        "" if not bad else ", FAILED"))
    cuts = [int(x) for x in a.cuts.split(",")] if a.cuts else list(range(1, total + 1, a.stride))
    cuts = cuts[a.part_i - 1::a.part_n]
    if a.part_n > 1:
        print("part %d of %d: cuts %s" % (a.part_i, a.part_n, ",".join(map(str, cuts))))
    caught = run_cases(a, cut_case, cuts, base, lambda n, note: "ok cut %d: %s" % (n, note) if note else None)
    if a.spoil or a.spoil_summaries:
        print("%d of %d spoiled cuts caught" % (caught, len(cuts)))
        ok = caught == len(cuts) and not bad
    elif a.expect_faults:
        # Without the journal some cut must leave a fault the checks see.
        print("%d of %d cuts caught without the journal" % (caught, len(cuts)))
        ok = caught > 0 and not bad
    else:
        ok = not bad and caught == 0
        print("%d cuts, %d failed" % (len(cuts), caught))
    for x in bad:
        print("FAIL: " + x)
    print("power-cut check: %s" % ("passed" if ok else "failed"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
