// The log-structured file system's cleaner, as a board program:
//   lfs_cleaner MOUNTPOINT DEVICE [rounds=N] [target=N] [calls=fcntl] [test]
// It opens the ifile through the root directory's file handle command and
// fhopen, reads the cleaner information and the segment-usage table from
// it, picks the dirty segments whose cleaning pays most (cost-benefit:
// (1 - u) * age / (1 + u), u the live fraction), reads each whole from the
// raw device, asks the kernel which of the blocks and inodes its summaries
// describe are still live (bmapv, call 184 or the block-list fcntl) and
// hands those back to be rewritten (markv, call 185 or its fcntl), again
// while the kernel answers EAGAIN.  Two checkpoint commands then let the
// kernel free the emptied segments.  Between rounds it waits for the log to
// move (call 186 or the segment-wait fcntl).  It stops when the clean count
// reaches target (default: every dirty segment but the current one and
// those it cannot empty), after rounds rounds (default 8), or when nothing
// is left worth cleaning.
//
// test drives the other control commands once and prints each result for
// the host to compare: invalidate (a live segment EBUSY, a clean one 0),
// resize (shrinking over the invalid segment and growing back), rewind to
// the current segment (0 with a clean segment below it, else ENOENT),
// the log-wrap stop / status / pass / resume sequence, and the checkpoint.
//
// Output lines start with "lfs_cleaner: "; the last is
// "lfs_cleaner: done clean A -> B dirty C -> D moved BYTES" or a failure.

#include "fs_user.h"
#include "sorvik_user.h"
#include "sys/syscall.h"

#define LFS_MAGIC 0x070162u
#define SUM_MAGIC 0x061561u
#define SEG_ACTIVE 0x01u
#define SEG_DIRTY 0x02u
#define SEG_SUPERBLOCK 0x04u

// File-system control commands of the ifile and the root directory.
#define CMD_SEGWAIT_ONE 0x9010cc0fu
#define CMD_BMAPV 0xb008cc02u
#define CMD_MARKV 0xb008cc03u
#define CMD_CHECKPOINT 0xc000cc04u
#define CMD_IFILE_FH 0xa01ccc05u
#define CMD_REWIND 0x9004cc06u
#define CMD_INVALIDATE 0x9004cc07u
#define CMD_RESIZE 0x9004cc08u
#define CMD_WRAP_STOP 0x9004cc09u
#define CMD_WRAP_RESUME 0x9004cc0au
#define CMD_WRAP_PASS 0x9004cc0cu
#define CMD_WRAP_STATUS 0xa004cc0du

#define NO_MAP ((void*)-1)

#define SYS_BMAPV 184
#define SYS_MARKV 185
#define SYS_SEGWAIT 186

#define MAX_RECS 8192
#define MAX_SEGS 4096

// The system calls' record (28 bytes) and the control commands' (40).
struct binfo {
    uint32_t ino;
    int32_t lbn;
    int32_t addr;
    uint32_t create;
    int32_t version;
    uint32_t data;
    int32_t size;
};
_Static_assert(sizeof(struct binfo) == 28, "block record");
struct binfo_wide {
    uint32_t ino;
    int32_t lbn;
    int32_t addr;
    uint32_t pad0;
    uint64_t create;
    int32_t version;
    uint32_t data;
    int32_t size;
    uint32_t pad1;
};
_Static_assert(sizeof(struct binfo_wide) == 40, "wide block record");
struct blocklist {
    uint32_t records;
    uint32_t count;
};

struct geometry {
    uint32_t bsize, fsize, fshift, segsize, nseg, seg0, sumsize, ibsize, inopb, version;
    uint32_t ci_blocks, st_blocks, spb, seglen;
    int32_t sb_addrs[10];
};

struct usage {
    uint32_t live, flags, nsum;
    uint64_t lastmod;
};

static const char* mnt;
static int root_fd = -1, ifile_fd = -1, dev_fd = -1;
static int use_fcntl;
static uint32_t fsid[2];
static struct geometry g;
static struct usage segs[MAX_SEGS];
static uint32_t ci_clean, ci_dirty;
static uint8_t* segbuf;
static uint8_t* ifbuf;
static struct binfo recs[MAX_RECS];
static struct binfo_wide wide[MAX_RECS];
static uint64_t moved_bytes;

static uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
static uint16_t get16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
static uint64_t get64(const uint8_t* p) { return get32(p) | (uint64_t)get32(p + 4) << 32; }

static uint32_t xor16(const uint8_t* p, size_t n, uint32_t c) {
    for (size_t i = 0; i + 1 < n; i += 2) c ^= get16(p + i);
    return c;
}

static int fsctl(unsigned cmd, void* arg) { return syscall(SYS_fcntl, root_fd, (int)cmd, arg); }

// ---- The volume's geometry (fixed for the mount; read once from the raw
// device) and the ifile's records (read again each round).

static int read_geometry(void) {
    static uint8_t sb[512];
    if (pread(dev_fd, sb, sizeof sb, 0, 8192) != (int)sizeof sb || get32(sb) != LFS_MAGIC) return -1;
    g.version = get32(sb + 4);
    g.bsize = get32(sb + 20);
    g.fsize = get32(sb + 24);
    g.fshift = get32(sb + 144);
    g.nseg = get32(sb + 116);
    g.ci_blocks = get32(sb + 124);
    g.st_blocks = get32(sb + 128);
    g.spb = get32(sb + 108);
    g.inopb = get32(sb + 100);
    for (int i = 0; i < 10; i++) g.sb_addrs[i] = (int32_t)get32(sb + 188 + 4 * i);
    // Only version 2 is mounted writable; its addresses count fragments.
    if (g.version != 2 || g.nseg > MAX_SEGS) return -1;
    g.segsize = get32(sb + 12);
    g.sumsize = get32(sb + 332);
    g.ibsize = get32(sb + 344);
    g.seg0 = get32(sb + 348);
    g.seglen = g.segsize >> g.fshift;
    return 0;
}

static int read_ifile(void) {
    const uint32_t len = (g.ci_blocks + g.st_blocks) * g.bsize;
    if (pread(ifile_fd, ifbuf, len, 0, 0) != (int)len) return -1;
    ci_clean = get32(ifbuf);
    ci_dirty = get32(ifbuf + 4);
    for (uint32_t s = 0; s < g.nseg; s++) {
        const uint8_t* r = ifbuf + (g.ci_blocks + s / g.spb) * g.bsize + (s % g.spb) * 24;
        segs[s].live = get32(r);
        segs[s].nsum = get16(r + 8);
        segs[s].flags = get32(r + 12);
        segs[s].lastmod = get64(r + 16);
    }
    return 0;
}

// ---- Choosing segments.

static int64_t now_seconds(void) {
    struct timespec ts;
    __clock_gettime50(0, &ts);
    return (int64_t)ts.tv_sec;
}

// Cost-benefit in fixed point: (1 - u) * age / (1 + u) with u = live / size.
static uint64_t score(uint32_t s, int64_t now) {
    const uint64_t size = g.segsize, live = segs[s].live > size ? size : segs[s].live;
    const int64_t age = now - (int64_t)segs[s].lastmod;
    return (size - live) * 1024 / (size + live) * (uint64_t)(age > 0 ? age + 1 : 1);
}

static int cleanable(uint32_t s) {
    return (segs[s].flags & (SEG_DIRTY | SEG_ACTIVE)) == SEG_DIRTY && segs[s].live < g.segsize;
}

// The best n segments (at most 4), in *out; their count.
static int pick(uint32_t* out, int n) {
    const int64_t now = now_seconds();
    int got = 0;
    for (uint32_t s = 0; s < g.nseg; s++) {
        if (!cleanable(s)) continue;
        const uint64_t sc = score(s, now);
        int at;
        if (got < n)
            at = got++;
        else if (sc > score(out[n - 1], now))
            at = n - 1;
        else
            continue;
        while (at > 0 && score(out[at - 1], now) < sc) {
            out[at] = out[at - 1];
            at--;
        }
        out[at] = s;
    }
    return got;
}

// ---- Reading a segment's summaries into records.

static uint32_t first_pseg(uint32_t s) {
    uint32_t a = g.seg0 + s * g.seglen;
    if (segs[s].flags & SEG_SUPERBLOCK) a += 8192 >> g.fshift;
    if (s == 0 && g.seg0 < (8192u >> g.fshift)) a += (8192 >> g.fshift) - g.seg0;
    return a;
}

static int add_rec(int n, uint32_t ino, int32_t lbn, uint32_t addr, uint32_t create, int32_t ver,
                   const uint8_t* data, int32_t size) {
    if (n >= MAX_RECS) return n;
    recs[n] = (struct binfo){ino, lbn, (int32_t)addr, create, ver, (uint32_t)(uintptr_t)data, size};
    return n + 1;
}

// The data checksum of a partial segment: the first word of every
// block-sized step of every block it describes.
struct pwalk {
    uint32_t addr, cur, end, create, dsum;
    const uint8_t* sum;
    int n;
};

static const uint8_t* at_addr(uint32_t s, uint32_t addr) {
    return segbuf + ((addr - (g.seg0 + s * g.seglen)) << g.fshift);
}

static int walk_inodes(struct pwalk* w, uint32_t s, uint32_t* iaddr, int nib, int* k) {
    while (*k < nib && iaddr[*k] == w->cur) {
        const uint8_t* blk = at_addr(s, w->cur);
        w->dsum = xor16(blk, 4, w->dsum);
        for (uint32_t i = 0; i < g.inopb; i++) {
            const uint32_t ino = get32(blk + 128 * i + 4);
            if (ino != 0) w->n = add_rec(w->n, ino, -1, w->cur, w->create, 0, blk + 128 * i, 128);
        }
        w->cur += g.ibsize >> g.fshift;
        (*k)++;
    }
    return w->cur <= w->end;
}

// The records of one partial segment appended to w->n; the next partial
// segment's address, or 0 when this one is not a valid one.
static uint32_t walk_pseg(struct pwalk* w, uint32_t s) {
    const uint8_t* h = w->sum;
    const int nfinfo = get16(h + 20), ninos = get16(h + 22);
    const int nib = (ninos + (int)g.inopb - 1) / (int)g.inopb;
    uint32_t iaddr[64];
    if (nib > 64) return 0;
    for (int k = 0; k < nib; k++) iaddr[k] = get32(h + g.sumsize - 4 * (k + 1));
    int k = 0;
    uint32_t off = 48;
    w->cur = w->addr + (g.sumsize >> g.fshift);
    w->dsum = 0;
    for (int f = 0; f < nfinfo; f++) {
        const uint32_t nb = get32(h + off), ver = get32(h + off + 4), ino = get32(h + off + 8);
        const uint32_t last = get32(h + off + 12);
        if (off + 16 + 4 * nb > g.sumsize) return 0;
        for (uint32_t b = 0; b < nb; b++) {
            if (!walk_inodes(w, s, iaddr, nib, &k)) return 0;
            const int32_t size = (int32_t)(b == nb - 1 ? last : g.bsize);
            if (w->cur + ((uint32_t)size >> g.fshift) > w->end) return 0;
            const uint8_t* data = at_addr(s, w->cur);
            for (int32_t step = 0; step < size; step += (int32_t)g.bsize) w->dsum = xor16(data + step, 4, w->dsum);
            w->n = add_rec(w->n, ino, (int32_t)get32(h + off + 16 + 4 * b), w->cur, w->create, (int32_t)ver, data,
                           size);
            w->cur += (uint32_t)size >> g.fshift;
        }
        off += 16 + 4 * nb;
    }
    if (!walk_inodes(w, s, iaddr, nib, &k) || k != nib) return 0;
    return w->dsum == get32(h + 4) ? w->cur : 0;
}

// Every block and inode segment s's summaries describe, as records (from
// the end of the segment's log the records stop: a summary with a bad
// magic or checksum, or a serial that does not follow).
static int segment_records(uint32_t s) {
    if (pread(dev_fd, segbuf, g.segsize, 0, (int64_t)(g.seg0 + s * g.seglen) << g.fshift) != (int)g.segsize)
        return -1;
    struct pwalk w = {0};
    w.end = g.seg0 + (s + 1) * g.seglen;
    uint64_t serial = 0;
    for (w.addr = first_pseg(s); w.addr + (g.sumsize >> g.fshift) <= w.end;) {
        const uint8_t* h = at_addr(s, w.addr);
        if (get32(h + 8) != SUM_MAGIC || get32(h) != xor16(h + 4, g.sumsize - 4, 0)) break;
        if (serial != 0 && get64(h + 32) != serial + 1) break;
        serial = get64(h + 32);
        w.sum = h;
        w.create = (uint32_t)get64(h + 40);
        const int before = w.n;
        const uint32_t next = walk_pseg(&w, s);
        if (next == 0) {
            w.n = before;
            break;
        }
        w.addr = next;
    }
    return w.n;
}

// ---- The kernel's calls, in either form.

static int call_blocks(int markv, int n) {
    if (!use_fcntl) {
        const int r = syscall(markv ? SYS_MARKV : SYS_BMAPV, fsid, recs, n);
        return r < 0 ? errno : 0;
    }
    for (int i = 0; i < n; i++)
        wide[i] = (struct binfo_wide){recs[i].ino,  recs[i].lbn,  recs[i].addr, 0, recs[i].create,
                                      recs[i].version, recs[i].data, recs[i].size, 0};
    struct blocklist bl = {(uint32_t)(uintptr_t)wide, (uint32_t)n};
    const int r = fsctl(markv ? CMD_MARKV : CMD_BMAPV, &bl);
    for (int i = 0; i < n; i++) {
        recs[i].addr = wide[i].addr;
        recs[i].size = wide[i].size;
    }
    return r < 0 ? errno : 0;
}

static int segwait(int seconds) {
    struct {
        int64_t sec;
        int32_t usec;
        int32_t pad;
    } tv = {seconds, 0, 0};
    const int r = use_fcntl ? fsctl(CMD_SEGWAIT_ONE, &tv) : syscall(SYS_SEGWAIT, fsid, &tv);
    return r < 0 ? errno : 0;
}

// Records ordered by inode, its inode record first: the kernel looks an
// inode up once per run of its records, and markv then takes the dinode
// from the record.  Shell sort: the records of a segment run to thousands.
static int rec_before(const struct binfo* a, const struct binfo* b) {
    if (a->ino != b->ino) return a->ino < b->ino;
    return (a->lbn == -1) > (b->lbn == -1);
}

static void sort_records(int n) {
    for (int gap = n / 2; gap > 0; gap = gap == 2 ? 1 : gap * 5 / 11) {
        for (int i = gap; i < n; i++) {
            const struct binfo t = recs[i];
            int j = i;
            for (; j >= gap && rec_before(&t, &recs[j - gap]); j -= gap) recs[j] = recs[j - gap];
            recs[j] = t;
        }
    }
}

// Drops the records bmapv found dead or moved; the live count.  An inode
// found free answers only its first record: the rest of its run is dead.
static int keep_live(int n) {
    static int32_t addr[MAX_RECS];
    sort_records(n);
    for (int i = 0; i < n; i++) addr[i] = recs[i].addr;
    if (call_blocks(0, n) != 0) return -1;
    int k = 0;
    uint32_t dead = 0;
    for (int i = 0; i < n; i++) {
        if (recs[i].ino == dead) continue;
        if (recs[i].addr == 0 && (i == 0 || recs[i - 1].ino != recs[i].ino)) dead = recs[i].ino;
        if (recs[i].addr != addr[i]) continue;
        // bmapv leaves an inode record's size; it reports a block's.
        if (recs[i].lbn == -1) recs[i].size = 128;
        recs[k++] = recs[i];
    }
    return k;
}

// Cleans one segment: 0, or the error that stopped it.
static int clean_segment(uint32_t s) {
    for (int tries = 0; tries < 8; tries++) {
        int n = segment_records(s);
        if (n < 0) return EIO;
        n = keep_live(n);
        if (n < 0) return errno;
        if (n == 0) return 0;
        const int e = call_blocks(1, n);
        if (e == 0) {
            for (int i = 0; i < n; i++) moved_bytes += recs[i].lbn == -1 ? 128u : (uint32_t)recs[i].size;
            return 0;
        }
        if (e != EAGAIN) return e;
        printf("lfs_cleaner: segment %u: markv EAGAIN, again\n", (unsigned)s);
    }
    return EAGAIN;
}

// ---- The runs.

static int checkpoint(void) { return fsctl(CMD_CHECKPOINT, NULL) < 0 ? errno : 0; }

static int open_all(const char* dev) {
    static uint8_t fh[28];
    root_fd = open(mnt, O_RDONLY);
    dev_fd = open(dev, O_RDONLY);
    if (root_fd < 0 || dev_fd < 0) return -1;
    if (fsctl(CMD_IFILE_FH, fh) < 0) return -1;
    memcpy(fsid, fh, sizeof fsid);
    ifile_fd = syscall(SYS___fhopen40, fh, sizeof fh, O_RDONLY);
    if (ifile_fd < 0 || read_geometry() != 0) return -1;
    segbuf = mmap(NULL, g.segsize, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0, 0);
    ifbuf = mmap(NULL, (g.ci_blocks + g.st_blocks) * g.bsize, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1,
                 0, 0);
    return segbuf == NO_MAP || ifbuf == NO_MAP ? -1 : read_ifile();
}

static int clean_round(void) {
    uint32_t pickv[4];
    const int n = pick(pickv, 4);
    for (int i = 0; i < n; i++) {
        const int e = clean_segment(pickv[i]);
        printf("lfs_cleaner: segment %u live %u: %s%d\n", (unsigned)pickv[i], (unsigned)segs[pickv[i]].live,
               e ? "error " : "", e);
        if (e != 0 && e != EAGAIN) return -1;
    }
    // The first checkpoint empties the segments in one superblock's flags,
    // the second in both: only then may they be freed.
    if (checkpoint() != 0 || checkpoint() != 0) return -1;
    return read_ifile() == 0 ? n : -1;
}

static int run_cleaner(int rounds, uint32_t target) {
    const uint32_t clean0 = ci_clean, dirty0 = ci_dirty;
    for (int r = 0; r < rounds && ci_clean < target; r++) {
        const int n = clean_round();
        if (n < 0) return -1;
        printf("lfs_cleaner: round %d: %d segments, clean %u dirty %u\n", r, n, (unsigned)ci_clean,
               (unsigned)ci_dirty);
        if (n == 0) break;
        if (ci_clean < target) segwait(1);
    }
    char b[24];
    printf("lfs_cleaner: done clean %u -> %u dirty %u -> %u moved %s\n", (unsigned)clean0, (unsigned)ci_clean,
           (unsigned)dirty0, (unsigned)ci_dirty, user_dec64(b, moved_bytes, 0));
    return 0;
}

// ---- The control commands' test.

static int cmd(const char* what, unsigned c, int arg) {
    const int r = fsctl(c, &arg);
    const int e = r < 0 ? errno : 0;
    printf("lfs_cleaner: test %s %d: %d\n", what, arg, e);
    return e;
}

static uint32_t highest_clean(void) {
    for (uint32_t s = g.nseg; s-- > 0;)
        if (!(segs[s].flags & SEG_DIRTY)) return s;
    return 0;
}

static int run_test(void) {
    uint32_t live = 0;
    while (live < g.nseg && segs[live].live == 0) live++;
    int bad = cmd("invalidate-live", CMD_INVALIDATE, (int)live) != EBUSY;
    const uint32_t top = highest_clean();
    if (top == g.nseg - 1) {
        bad |= cmd("invalidate-clean", CMD_INVALIDATE, (int)top) != 0;
        bad |= cmd("resize-shrink", CMD_RESIZE, (int)g.nseg - 1) != 0;
        bad |= cmd("resize-grow", CMD_RESIZE, (int)g.nseg) != 0;
    }
    // Rewinding to the current segment moves the log to the lowest clean
    // segment when one lies below it, else finds none (ENOENT).
    static uint8_t sb[512];
    const int cur = pread(dev_fd, sb, sizeof sb, 0, 8192) == (int)sizeof sb
                        ? (int)((get32(sb + 72) - g.seg0) / g.seglen) : -1;
    uint32_t lowest = 0;
    while (lowest < g.nseg && (segs[lowest].flags & SEG_DIRTY)) lowest++;
    bad |= cur < 0 || cmd("rewind", CMD_REWIND, cur) != ((int)lowest < cur ? 0 : ENOENT);
    bad |= cmd("wrap-stop", CMD_WRAP_STOP, 0) != 0;
    int status = -1;
    bad |= fsctl(CMD_WRAP_STATUS, &status) < 0 || status != 0;
    printf("lfs_cleaner: test wrap-status: %d\n", status);
    bad |= cmd("wrap-pass", CMD_WRAP_PASS, 0) != 0;
    bad |= cmd("wrap-resume", CMD_WRAP_RESUME, 0) != 0;
    bad |= cmd("wrap-resume-again", CMD_WRAP_RESUME, 0) != EBUSY;
    const int e = checkpoint();
    printf("lfs_cleaner: test checkpoint: %d\n", e);
    bad |= e != 0 || read_ifile() != 0;
    printf("lfs_cleaner: test %s\n", bad ? "failed" : "passed");
    return bad ? -1 : 0;
}

static int starts(const char* a, const char* key) {
    for (; *key != '\0'; a++, key++)
        if (*a != *key) return 0;
    return 1;
}

static uint32_t arg_number(const char* a, const char* key, uint32_t dflt) {
    if (!starts(a, key)) return dflt;
    uint32_t v = 0;
    for (a += strlen(key); *a >= '0' && *a <= '9'; a++) v = v * 10 + (uint32_t)(*a - '0');
    return v;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        printf("lfs_cleaner: usage: lfs_cleaner MOUNTPOINT DEVICE [rounds=N] [target=N] [calls=fcntl] [test]\n");
        return 2;
    }
    mnt = argv[1];
    int rounds = 8, test = 0;
    uint32_t target = 0;
    for (int i = 3; i < argc; i++) {
        rounds = (int)arg_number(argv[i], "rounds=", (uint32_t)rounds);
        target = arg_number(argv[i], "target=", target);
        use_fcntl |= starts(argv[i], "calls=fcntl");
        test |= starts(argv[i], "test") && argv[i][4] == '\0';
    }
    if (open_all(argv[2]) != 0) {
        printf("lfs_cleaner: cannot open %s / %s: error %d\n", mnt, argv[2], errno);
        return 1;
    }
    if (target == 0) target = g.nseg - 1;
    const int r = test ? run_test() : run_cleaner(rounds, target);
    return r == 0 ? 0 : 1;
}
