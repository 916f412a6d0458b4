// The board runtime's calls as the host has them, for compiling the
// cleaner's summary walk on the host (tools/lfs/tests/cleaner_walk.c).
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

// The board's calls carry a pad word before 64-bit arguments.
#define pread(fd, buf, n, pad, off) pread(fd, buf, n, (off_t)(off))
#define mmap(a, l, p, f, fd, pad, off) mmap(a, l, p, f, fd, (off_t)(off))
#define __clock_gettime50(id, ts) clock_gettime(CLOCK_REALTIME, ts)
// No kernel to call: every system call fails (the walk makes none).
#define syscall cleaner_no_syscall
int cleaner_no_syscall(int code, ...);
int __wait450(int pid, int* status, int options, void* ru);

static inline const char* user_dec64(char* buf, uint64_t v, int is_signed) {
    (void)is_signed;
    sprintf(buf, "%llu", (unsigned long long)v);
    return buf;
}
