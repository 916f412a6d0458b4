"""What a power cut may leave on an ext2 volume, as e2fsck reports it.

The file system has no journal: a cut between two writes of one call leaves
the volume as the first write made it.  The kernel orders its writes so that
what is left only wastes room or counts too much, and e2fsck repairs it:

  bitmap    a block or inode bitmap differs from what the inodes claim;
  count     a free block, free inode or directory count of a group or of
            the whole volume is wrong;
  blocks    an inode's block count is higher than the blocks it holds (a
            truncation writes the cleared pointers first);
  links     an inode's link count is higher than its entries;
  unattached an inode in use that no entry names (also one whose link count
            reached 0 before the cut let it be freed, and a new directory
            not yet entered: its ".." names a parent that does not name it,
            and its size may still be the template's);
  moved     the ".." of a directory whose rename was cut, or its entry in
            both parents.

Anything else e2fsck says fails: blocks claimed twice or out of range, bad
entries, an entry naming a free inode, link counts below the entries,
a block count below the blocks held, a wrong size of an inode an entry
names, and every message not known here.
"""
import hashlib
import os
import re
import shutil
import subprocess
import tempfile

ALLOWED = ("bitmap", "count", "blocks", "links", "unattached", "size", "moved")

# e2fsck's lines that carry no finding: the passes, the answers of -n, the
# summary.
NOISE = [
    r"e2fsck \d.*",
    r"Pass \d[A-D]?: .*",
    r"(Fix|Clear|Connect to /lost\+found|Salvage|Relocate)\? no",
    r".*: \*+ WARNING: Filesystem still has errors \*+",
    r".*: \d+/\d+ files \(.*\), \d+/\d+ blocks",
    r"",
]
NOISE_RE = re.compile("^(?:%s)$" % "|".join(NOISE))

# (class, pattern): the first match names a line's class.  Link and block
# counts and sizes are judged further by Verdict, the bitmaps' blocks and
# inodes in use but free on disk by free_on_disk, and the paths a finding
# names by the caller, who knows what the run touched.
FINDINGS = [
    ("bitmap", r"(?P<which>Block|Inode) bitmap differences: (?P<list>.*)"),
    ("count", r"Free (blocks|inodes) count wrong( for group #\d+)? \(\d+, counted=\d+\)\."),
    ("count", r"Directories count wrong for group #\d+ \(\d+, counted=\d+\)\."),
    ("links", r"Inode (?P<ino>\d+) ref count is (?P<disk>\d+), should be (?P<entries>\d+)\.(  Fix\? no)?"),
    ("unattached", r"Unattached (zero-length )?inode (?P<ino>\d+)(\.  Clear\? no)?"),
    ("unattached", r"Deleted inode (?P<ino>\d+) has zero dtime\.(  Fix\? no)?"),
    ("unattached", r"Unconnected directory inode (?P<ino>\d+) \(was in .*\)"),
    ("unattached", r"'\.\.' in \.\.\. \((?P<ino>\d+)\) is .* \(\d+\), should be <The NULL inode> \(0\)\."),
    ("blocks", r"Inode (?P<ino>\d+), i_blocks is (?P<disk>\d+), should be (?P<held>\d+)\.(  Fix\? no)?"),
    ("size", r"Inode (?P<ino>\d+), i_size is (?P<disk>\d+), should be (?P<held>\d+)\.(  Fix\? no)?"),
    ("moved", r"'\.\.' in (?P<dir>.*) \(\d+\) is .* \(\d+\), should be .* \(\d+\)\."),
    ("moved", r"Entry '(?P<name>.*)' in (?P<parent>.*) \(\d+\) is a link to directory (?P<dir>.*) \(\d+\)\."),
    ("shared blocks", r"(Running additional passes to resolve blocks claimed|Multiply-claimed block).*"),
    ("out-of-range blocks", r"(Inode \d+ has illegal block|Illegal (indirect |double indirect |triple indirect )?"
                            r"block|Error while iterating over blocks).*"),
    ("bad entry", r"(Entry '.*' in .* \(\d+\) has |Directory entry |Directory inode \d+, block|"
                  r"'\.\.' in .* \(\d+\) is <|Problem in HTREE|Missing '\.').*"),
]
FINDINGS_RE = [(c, re.compile("^(?:%s)$" % p)) for c, p in FINDINGS]


class Verdict:
    """e2fsck -fn's findings on an image: FINDINGS [(class, line, match)],
    the exit status and the faults (lines outside the table)."""

    def __init__(self, status, findings):
        self.status, self.findings = status, findings
        self.faults = []
        unattached = {m["ino"] for cls, _, m in findings if cls == "unattached"}
        for cls, line, m in findings:
            if cls == "links" and int(m["disk"]) <= int(m["entries"]):
                self.faults.append(f"link count below the entries: {line}")
            elif cls == "blocks" and int(m["disk"]) <= int(m["held"]):
                self.faults.append(f"block count below the blocks held: {line}")
            elif cls == "size" and m["ino"] not in unattached:
                self.faults.append(f"size of a named inode: {line}")
            elif cls not in ALLOWED:
                self.faults.append(f"{cls}: {line}")
        if status not in (0, 4):
            self.faults.append(f"e2fsck -fn ended with status {status}")
        elif (status == 0) != (not findings):
            self.faults.append(f"e2fsck -fn ended with status {status} after {len(findings)} findings")

    def classes(self):
        return sorted({cls for cls, _, _ in self.findings})


def classify(text):
    """[(class, line, match)] of e2fsck's output; unknown lines have class
    "unknown"."""
    out = []
    for line in text.splitlines():
        line = line.rstrip()
        if NOISE_RE.match(line):
            continue
        for cls, rx in FINDINGS_RE:
            m = rx.match(line)
            if m:
                out.append((cls, line, m))
                break
        else:
            out.append(("unknown", line, re.match(".*", line)))
    return out


def run(args, **kw):
    # e2fsprogs live in the system directories, not always on a user's path.
    found = shutil.which(args[0], path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
    if found:
        args = [found] + list(args[1:])
    try:
        return subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, errors="replace", **kw)
    except FileNotFoundError as e:
        # A checker that cannot run fails the check.
        raise SystemExit(f"FAIL: {args[0]} cannot run: {e}") from e


def check(img):
    """e2fsck -fn on IMG: its Verdict."""
    p = run(["e2fsck", "-fn", img])
    return Verdict(p.returncode, classify(p.stdout))


def repair(img, out):
    """e2fsck -fy on a copy OUT of IMG, then -fn on it: faults, [] when
    the copy checks clean."""
    shutil.copyfile(img, out)
    p = run(["e2fsck", "-fy", out])
    if p.returncode not in (0, 1, 2):
        return [f"e2fsck -fy ended with status {p.returncode}: {p.stdout.strip()[-300:]}"]
    v = check(out)
    if v.status != 0:
        return [f"after e2fsck -fy, e2fsck -fn ended with status {v.status}: " +
                "; ".join(line for _, line, _ in v.findings)[:300]]
    return []


def state(img):
    """The superblock's state as dumpe2fs names it: "clean", "not clean",
    "... with errors"."""
    p = run(["dumpe2fs", "-h", img])
    m = re.search(r"^Filesystem state:\s+(.*?)\s*$", p.stdout, re.M)
    if p.returncode != 0 or not m:
        raise SystemExit(f"FAIL: dumpe2fs cannot read {img}: {p.stdout[-300:]}")
    return m.group(1)


def ranges(text):
    """The numbers of a bitmap difference list: {number: '+' or '-'}."""
    out = {}
    for sign, lo, hi in re.findall(r"([+-])\(?(\d+)(?:--(\d+))?\)?", text):
        for n in range(int(lo), int(hi or lo) + 1):
            out[n] = sign
    return out


def debugfs(img, *cmds):
    with tempfile.NamedTemporaryFile("w", suffix=".cmds", delete=False) as fh:
        fh.write("\n".join(cmds) + "\n")
    try:
        p = run(["debugfs", "-f", fh.name, img])
    finally:
        os.remove(fh.name)
    if p.returncode != 0:
        raise SystemExit(f"FAIL: debugfs on {img} ended with status {p.returncode}: {p.stdout[-300:]}")
    return p.stdout


def free_on_disk(img, v):
    """{path: what} of the files a cut left in use but free on disk (a '+'
    in a bitmap difference: the bitmap block was not written)."""
    def marked(which):
        return [n for _, _, m in v.findings if m.groupdict().get("which") == which
                for n, s in ranges(m["list"]).items() if s == "+"]

    blocks, inodes = marked("Block"), marked("Inode")
    owner = {}
    if blocks:
        text = debugfs(img, "icheck " + " ".join(map(str, blocks)))
        for b, ino in re.findall(r"^(\d+)\s+(\d+)$", text, re.M):
            owner.setdefault(int(ino), []).append(f"block {b}")
    for ino in inodes:
        owner.setdefault(ino, []).append("inode")
    return {path: ", ".join(owner[ino]) for ino, paths in names(img, owner).items() for path in paths}


def names(img, inos):
    """{inode: [path, ...]} of the named ones of INOS."""
    out = {}
    if inos:
        text = debugfs(img, "ncheck " + " ".join(map(str, sorted(inos))))
        for ino, path in re.findall(r"^(\d+)\s+(/.*)$", text, re.M):
            # ncheck writes the root's entries as "//name".
            out.setdefault(int(ino), []).append(re.sub(r"/+", "/", path))
    return out


def spoil(img, cmd):
    """Runs the debugfs command CMD writing on IMG; "@PATH" in it stands for
    PATH's first block."""
    def first_block(m):
        found = re.search(r"\d+", debugfs(img, f"blocks {m.group(1)}").split("\n", 1)[-1])
        if not found:
            raise SystemExit(f"FAIL: {m.group(1)} has no block in {img}")
        return found.group()

    cmd = re.sub(r"@(\S+)", first_block, cmd)
    p = run(["debugfs", "-w", "-R", cmd, img])
    if p.returncode != 0 or re.search(r"^\S+: .*(not found|Invalid|Usage)", p.stdout, re.M | re.I):
        raise SystemExit(f"FAIL: debugfs -w -R {cmd!r} on {img}: {p.stdout[-300:]}")


def tree(img, work):
    """{PATH: (type, size, sha256)} of IMG as debugfs's rdump gives it ("/"
    itself included); directories have size and hash None."""
    out = os.path.join(work, "rdump")
    if os.path.exists(out):
        shutil.rmtree(out)
    os.makedirs(out)
    text = debugfs(img, f"rdump / {out}")
    if re.search(r"^rdump: ", text, re.M):
        raise SystemExit(f"FAIL: debugfs cannot dump {img}: {text[-300:]}")
    have = {"/": ("d", None, None)}
    for root, dirs, files in os.walk(out):
        for d in dirs:
            full = os.path.join(root, d)
            have["/" + os.path.relpath(full, out)] = ("d", None, None) if not os.path.islink(full) else ("?", None, None)
        for f in files:
            full = os.path.join(root, f)
            path = "/" + os.path.relpath(full, out)
            if os.path.islink(full) or not os.path.isfile(full):
                have[path] = ("?", None, None)
                continue
            with open(full, "rb") as fh:
                data = fh.read()
            have[path] = ("f", len(data), hashlib.sha256(data).hexdigest())
    shutil.rmtree(out)
    return have


def listing_faults(listed, have):
    """Differences between the kernel's listing (tree lines "PATH TYPE SIZE
    HASH") and rdump's tree HAVE."""
    got = {}
    bad = []
    for line in listed:
        f = line.split(" ")
        if len(f) != 4:
            bad.append(f"the listing's line {line!r} is not PATH TYPE SIZE HASH")
            continue
        got[f[0]] = (f[1], int(f[2]), f[3]) if f[1] == "f" else (f[1], None, None)
    for path in sorted(set(got) | set(have)):
        if path not in got:
            bad.append(f"{path} is in the image but not in the kernel's listing")
        elif path not in have:
            bad.append(f"{path} is in the kernel's listing but not in the image")
        elif got[path] != have[path]:
            def show(t):
                return " ".join(str(x)[:16] for x in t if x is not None)
            bad.append(f"{path}: the kernel lists {show(got[path])}, the image holds {show(have[path])}")
    return bad
