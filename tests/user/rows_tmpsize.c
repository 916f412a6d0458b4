// Rows of file sizes past what a tmpfs file can hold, as the ordinary user
// in the program's scratch directory on the test images' tmpfs root: sizes
// a 32-bit count would wrap are refused with EFBIG and charge nothing, and
// the file's removal gives back everything it held.  Board only: the host's
// file systems take these sizes.

#include "rows.h"

#ifdef ROWS_NATIVE
#include <signal.h>
#endif

#ifndef ROWS_NATIVE
#include "fs_user.h"

static int64_t free_blocks(void) {
    static struct user_statvfs sv;
    if (statvfs1(".", &sv, ST_WAIT) != 0) return -1;
    return (int64_t)sv.f_bfree;
}

// A new empty file, or -1.
static int fresh(const char* name) {
    unlink(name);
    return open(name, O_CREAT | O_EXCL | O_RDWR, 0644);
}

static long truncated(int64_t size) {
    const int fd = fresh("tsz");
    if (fd < 0) return -2;
    long r = ftruncate(fd, 0, size);
    const int saved = errno;
    struct user_stat st;
    // Refused: nothing changed.
    if (r != 0 && (__fstat50(fd, &st) != 0 || st.st_size != 0)) r = -3;
    close(fd);
    unlink("tsz");
    errno = saved;
    return r;
}
static long r_trunc_int64_max(void) { return truncated(INT64_MAX); }
static long r_trunc_2_44(void) { return truncated((int64_t)1 << 44); }
static long r_trunc_4g_4096(void) { return truncated(((int64_t)1 << 32) + 4096); }
static long r_trunc_2g(void) { return truncated((int64_t)1 << 31); }
static long r_trunc_1m(void) { return truncated(1 << 20); }

static long written_at(int64_t off) {
    const int fd = fresh("wsz");
    if (fd < 0) return -2;
    long r = pwrite(fd, "x", 1, 0, off);
    const int saved = errno;
    struct user_stat st;
    if (r != 1 && (__fstat50(fd, &st) != 0 || st.st_size != 0)) r = -3;
    close(fd);
    unlink("wsz");
    errno = saved;
    return r;
}
static long r_pwrite_2g(void) { return written_at((int64_t)1 << 31); }
static long r_pwrite_4g_4096(void) { return written_at(((int64_t)1 << 32) + 4096); }
static long r_pwrite_2_44(void) { return written_at((int64_t)1 << 44); }
static long r_pwrite_1m(void) { return written_at(1 << 20); }

// A page of a one-page file, asked to grow to 4 GiB + 8192, mapped at
// 4 GiB + 4096: nothing is there, so
// a child touching it dies of the failed fault's SIGSEGV rather than
// reading a page the object does not have; the result is the child's
// signal.
static long r_mmap_past_4g(void) {
    const int fd = fresh("msz");
    if (fd < 0) return -2;
    static char page[4096];
    if (pwrite(fd, page, sizeof page, 0, 0) != (int)sizeof page) return -3;
    // Refused (row above); were it not, the mapping would reach data.
    (void)ftruncate(fd, 0, ((int64_t)1 << 32) + 8192);
    volatile char* m = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 0, ((int64_t)1 << 32) + 4096);
    long r;
    if (m == (void*)-1) {
        r = -1;
    } else {
        const int pid = fork();
        if (pid == 0) raw_exit(m[0] + 100);
        int status = 0;
        r = pid > 0 && __wait450(pid, &status, 0, NULL) == pid ? (status & 0x7f) : -4;
        munmap((void*)m, 4096);
    }
    const int saved = errno;
    close(fd);
    unlink("msz");
    errno = saved;
    return r;
}

// On a 64 KiB tmpfs of its own (mounting takes privilege): every refused
// size tried on one file, then a page written and the file removed; the
// mount's free blocks, which only its own use moves, are what they were
// before the file existed.
struct tmpfs_args {
    int32_t ta_version, ta_pad0;
    uint64_t ta_nodes_max;
    int64_t ta_size_max;
    uint32_t ta_root_uid, ta_root_gid, ta_root_mode, ta_pad1;
};
_Static_assert(sizeof(struct tmpfs_args) == 40, "tmpfs arguments");

static long r_charges_come_back(void) {
    mkdir("small", 0755);
    struct tmpfs_args a;
    memset(&a, 0, sizeof a);
    a.ta_version = 1;
    a.ta_nodes_max = 8;
    a.ta_size_max = 64 * 1024;
    a.ta_root_mode = 0755;
    if (__mount50("tmpfs", "small", 0, &a, sizeof a) != 0) return -1;
    long r = -2;
    if (chdir("small") == 0) {
        const int64_t before = free_blocks();
        const int fd = fresh("csz");
        r = fd < 0 ? -3 : 0;
        const int64_t sizes[] = {INT64_MAX, (int64_t)1 << 44, ((int64_t)1 << 32) + 4096, (int64_t)1 << 32,
                                 (int64_t)1 << 31};
        for (unsigned i = 0; r == 0 && i < sizeof sizes / sizeof sizes[0]; i++) {
            if (ftruncate(fd, 0, sizes[i]) == 0 || errno != EFBIG) r = -4;
            if (pwrite(fd, "x", 1, 0, sizes[i] - 1) == 1 || errno != EFBIG) r = -5;
            if (free_blocks() != before) r = -6;
        }
        // The mount's room, not the object's, refuses 1 MiB.
        if (r == 0 && (ftruncate(fd, 0, 1 << 20) == 0 || errno != ENOSPC)) r = -7;
        static char page[4096];
        if (r == 0 && pwrite(fd, page, sizeof page, 0, 8192) != (int)sizeof page) r = -8;
        const int64_t held = free_blocks();
        if (fd >= 0) close(fd);
        unlink("csz");
        if (r == 0) r = (before - held) * 10 + (free_blocks() == before);
        chdir("..");
    }
    if (unmount("small", 0) != 0) r = -9;
    rmdir("small");
    return r;
}
#endif

static const struct row rows[] = {
    ROW_BOARD("ftruncate to INT64_MAX", r_trunc_int64_max, -1, EFBIG),
    ROW_BOARD("ftruncate to 2^44", r_trunc_2_44, -1, EFBIG),
    ROW_BOARD("ftruncate to 4 GiB + 4096", r_trunc_4g_4096, -1, EFBIG),
    ROW_BOARD("ftruncate to 2 GiB", r_trunc_2g, -1, EFBIG),
    ROW_BOARD("ftruncate to 1 MiB", r_trunc_1m, 0, 0),
    ROW_BOARD("pwrite at 2 GiB", r_pwrite_2g, -1, EFBIG),
    ROW_BOARD("pwrite at 4 GiB + 4096", r_pwrite_4g_4096, -1, EFBIG),
    ROW_BOARD("pwrite at 2^44", r_pwrite_2_44, -1, EFBIG),
    ROW_BOARD("pwrite at 1 MiB", r_pwrite_1m, 1, 0),
    ROW_BOARD("a page mapped at 4 GiB + 4096 is no data", r_mmap_past_4g, SIGSEGV, 0),
    // Three pages: the two holes below the one written count too.
    ROW_PRIV("on a 64 KiB mount refused sizes charge nothing, removal gives back the rest", r_charges_come_back, 31,
             0),
};

ROWS_MAIN(rows)
