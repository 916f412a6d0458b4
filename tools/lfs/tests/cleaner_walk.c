// The cleaner's reading of a segment (tests/user/lfs_cleaner.c, compiled
// here over host stand-ins of the board runtime) on an image file: for
// every segment the records its summaries describe, one line each,
// "SEGMENT INODE LBN ADDRESS SIZE", for mklfsimage_test.py to hold against
// its own reader of the log.
//   cleaner_walk IMAGE
#define main cleaner_main
#include "../../../tests/user/lfs_cleaner.c"
#undef main

int cleaner_no_syscall(int code, ...) {
    (void)code;
    errno = ENOSYS;
    return -1;
}

int __wait450(int pid, int* status, int options, void* ru) {
    (void)pid, (void)status, (void)options, (void)ru;
    return -1;
}

int main(int argc, char** argv) {
    if (argc != 2 || (dev_fd = open(argv[1], O_RDONLY)) < 0 || read_geometry() != 0) return 2;
    segbuf = malloc(g.segsize);
    if (segbuf == NULL) return 2;
    // The superblock flag as the usage table has it: the segments sb_addrs name.
    for (int i = 0; i < 10; i++)
        if (g.sb_addrs[i] > 0) segs[((uint32_t)g.sb_addrs[i] - g.seg0) / g.seglen].flags |= SEG_SUPERBLOCK;
    for (uint32_t s = 0; s < g.nseg; s++) {
        const int n = segment_records(s);
        if (n < 0) return 1;
        for (int i = 0; i < n; i++)
            printf("%u %u %d %d %d\n", (unsigned)s, (unsigned)recs[i].ino, (int)recs[i].lbn, (int)recs[i].addr,
                   (int)recs[i].size);
    }
    return 0;
}
