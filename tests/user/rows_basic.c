// The resource and mapping calls' argument checks, as rows: the harness's
// own first table, on calls both systems answer alike.

#include "rows.h"

#ifdef ROWS_NATIVE
#include <sys/mman.h>
#include <sys/resource.h>
#define LSEEK(fd, off, whence) lseek((fd), (off), (whence))
#define PREAD(fd, buf, n, off) pread((fd), (buf), (n), (off))
#define MMAP(len, prot, fd, off) mmap(NULL, (len), (prot), MAP_SHARED, (fd), (off))
#else
#include "fs_user.h"
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#ifdef __ARM_EABI__
// The pad slots as a program sees them: junk, which the kernel must not
// read.  The old convention's stubs put 0xdeadbeef there themselves.
#define LSEEK(fd, off, whence) lseek((fd), (int)0xdeadbeef, (off), (whence))
#define PREAD(fd, buf, n, off) pread((fd), (buf), (n), (int)0xdeadbeef, (off))
#define MMAP(len, prot, fd, off) mmap(NULL, (len), (prot), MAP_SHARED, (fd), (long)0xdeadbeef, (off))
#else
#define LSEEK(fd, off, whence) lseek((fd), (off), (whence))
#define PREAD(fd, buf, n, off) pread((fd), (buf), (n), (off))
// The runtime's mmap stub as the old convention calls it: the offset right
// after the descriptor (the stub adds the pad slot).
void* mmap32(void* addr, size_t len, int prot, int flags, int fd, int64_t off) __asm__("mmap");
#define MMAP(len, prot, fd, off) mmap32(NULL, (len), (prot), MAP_SHARED, (fd), (off))
#endif
#endif

static long r_getrlimit_unknown(void) {
    struct rlimit rl;
    return getrlimit(99, &rl);
}

static long r_setrlimit_cur_over_max(void) {
    struct rlimit rl = {100, 50};
    return setrlimit(RLIMIT_NOFILE, &rl);
}

static long r_getpriority_unknown_which(void) { return getpriority(99, 0); }

static long r_setpriority_unknown_which(void) { return setpriority(99, 0, 0); }

#ifndef ROWS_NATIVE
static long r_munmap_unaligned(void) { return munmap((void*)0x10001, 4096); }
#endif

// ---- 64-bit offsets: both words of the slots and of the result ----
// (The board's tmpfs keeps no file past 2 GiB: the offsets go past the
// data instead.)
static const int64_t kPast4G = ((int64_t)1 << 32) + 4;

static int eleven_bytes(const char* name) {
    const int fd = open(name, O_CREAT | O_TRUNC | O_RDWR, 0644);
    if (fd < 0) return -1;
    if (write(fd, "hello world", 11) != 11) {
        close(fd);
        return -1;
    }
    return fd;
}
// Past 4 GiB and back by a relative seek; reading there finds the end.
static long r_lseek_past_4g(void) {
    const int fd = eleven_bytes("b-lseek");
    if (fd < 0) return -2;
    char buf[4];
    const int64_t set = LSEEK(fd, kPast4G + 1, SEEK_SET);
    const int64_t cur = LSEEK(fd, -1, SEEK_CUR);
    const long n = read(fd, buf, sizeof buf);
    const int64_t end = LSEEK(fd, 0, SEEK_END);
    close(fd);
    unlink("b-lseek");
    return set == kPast4G + 1 && cur == kPast4G && n == 0 && end == 11;
}
// At 4 GiB + 4 there is nothing; at 4 there would be "o wo".
static long r_pread_past_4g(void) {
    const int fd = eleven_bytes("b-pread");
    if (fd < 0) return -2;
    char buf[4];
    const long n = PREAD(fd, buf, sizeof buf, kPast4G);
    close(fd);
    unlink("b-pread");
    return n;
}
// A mapping that would end past the largest offset; its low word alone
// (0xfffff000) would map.
static long r_mmap_past_largest_offset(void) {
    const int fd = eleven_bytes("b-mmap");
    if (fd < 0) return -2;
    void* const p = MMAP(8192, PROT_READ, fd, (int64_t)0x7ffffffffffff000);
    const int saved = errno;
    close(fd);
    unlink("b-mmap");
    if (p != (void*)-1) {
        munmap(p, 8192);
        return -3;
    }
    errno = saved;
    return -1;
}

static const struct row rows[] = {
    ROW("getrlimit of an unknown resource", r_getrlimit_unknown, -1, EINVAL),
    ROW("setrlimit with the soft limit above the hard", r_setrlimit_cur_over_max, -1, EINVAL),
    ROW("getpriority with an unknown kind", r_getpriority_unknown_which, -1, EINVAL),
    ROW("setpriority with an unknown kind", r_setpriority_unknown_which, -1, EINVAL),
    ROW("lseek past 4 GiB and back, reading there finds the end", r_lseek_past_4g, 1, 0),
    ROW("pread at 4 GiB + 4 of an 11-byte file", r_pread_past_4g, 0, 0),
    ROW("mmap ending past the largest offset", r_mmap_past_largest_offset, -1, EOVERFLOW),
    // Board only: the address is rounded down to its page, not refused.
    ROW_BOARD("munmap of an unaligned address", r_munmap_unaligned, 0, 0),
};

ROWS_MAIN(rows)
