// The cleaner's reading of a segment (tests/user/lfs_cleaner.c, compiled
// here over host stand-ins of the board runtime) on an image file: for
// every segment the records its summaries describe, one line each,
// "SEGMENT INODE LBN ADDRESS SIZE", for mklfsimage_test.py to hold against
// its own reader of the log.  With LIVE (lines "B INODE ADDRESS" for every
// block an inode points at, "I INODE ADDRESS" for every inode's current
// inode block) the kernel's bmapv is played from that table and only the
// records the cleaner keeps for markv are listed.
//   cleaner_walk IMAGE [LIVE]
#define main cleaner_main
#include "../../../tests/user/lfs_cleaner.c"
#undef main

#include <stdarg.h>

struct owner {
    char kind;
    uint32_t ino;
    int32_t addr;
};
static struct owner owners[65536];
static int nowners;

static const struct owner* owner_of(char kind, uint32_t ino) {
    for (int i = 0; i < nowners; i++)
        if (owners[i].kind == kind && owners[i].ino == ino) return &owners[i];
    return NULL;
}

static int owns(uint32_t ino, int32_t addr) {
    for (int i = 0; i < nowners; i++)
        if (owners[i].kind == 'B' && owners[i].ino == ino && owners[i].addr == addr) return 1;
    return 0;
}

// bmapv as the kernel answers it: a free inode's first record of a run
// gets address 0 (the rest keep theirs), an inode record the inode's
// current block, a block record its current address (another one when
// the block the record names is no longer the inode's).
static void bmapv(struct binfo* r, int n) {
    for (int i = 0; i < n; i++) {
        const struct owner* in = owner_of('I', r[i].ino);
        if (in == NULL) {
            if (i == 0 || r[i - 1].ino != r[i].ino) r[i].addr = 0;
        } else if (r[i].lbn == -1) {
            r[i].addr = in->addr;
        } else if (!owns(r[i].ino, r[i].addr)) {
            r[i].addr = -3;
        }
    }
}

int cleaner_no_syscall(int code, ...) {
    if (code != SYS_BMAPV) {
        errno = ENOSYS;
        return -1;
    }
    va_list ap;
    va_start(ap, code);
    (void)va_arg(ap, uint32_t*);
    struct binfo* r = va_arg(ap, struct binfo*);
    const int n = va_arg(ap, int);
    va_end(ap);
    bmapv(r, n);
    return 0;
}

static int read_owners(const char* path) {
    FILE* f = fopen(path, "r");
    if (f == NULL) return -1;
    unsigned ino;
    int addr;
    char kind;
    while (nowners < 65536 && fscanf(f, " %c %u %d", &kind, &ino, &addr) == 3)
        owners[nowners++] = (struct owner){kind, ino, addr};
    fclose(f);
    return 0;
}

int __wait450(int pid, int* status, int options, void* ru) {
    (void)pid, (void)status, (void)options, (void)ru;
    return -1;
}

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || (dev_fd = open(argv[1], O_RDONLY)) < 0 || read_geometry() != 0) return 2;
    if (argc == 3 && read_owners(argv[2]) != 0) return 2;
    segbuf = malloc(g.segsize);
    if (segbuf == NULL) return 2;
    // The superblock flag as the usage table has it: the segments sb_addrs name.
    for (int i = 0; i < 10; i++)
        if (g.sb_addrs[i] > 0) segs[((uint32_t)g.sb_addrs[i] - g.seg0) / g.seglen].flags |= SEG_SUPERBLOCK;
    for (uint32_t s = 0; s < g.nseg; s++) {
        int n = segment_records(s);
        if (n >= 0 && argc == 3) n = keep_live(n);
        if (n < 0) return 1;
        for (int i = 0; i < n; i++)
            printf("%u %u %d %d %d\n", (unsigned)s, (unsigned)recs[i].ino, (int)recs[i].lbn, (int)recs[i].addr,
                   (int)recs[i].size);
    }
    return 0;
}
