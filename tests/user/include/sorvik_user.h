// The test runtime's interface: the calls the test programs use (their
// stubs are generated from the kernel's table), the user records they
// pass, errno, printf and assert.  Error numbers are the kernel's own.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "sys/errno.h"
#include "sys/syscall.h"

extern int errno;
extern char** environ;
extern void* __ps_strings;

struct timespec {
    int64_t tv_sec;
    int32_t tv_nsec;
    int32_t tv_pad;
};
struct rlimit {
    uint64_t rlim_cur;
    uint64_t rlim_max;
};
struct rusage {
    uint32_t ru_words[22];
};
_Static_assert(sizeof(struct timespec) == 16, "timespec is 16 bytes");
_Static_assert(sizeof(struct rusage) == 88, "rusage is 88 bytes");

#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 3
#define PRIO_PROCESS 0
#define RLIMIT_NOFILE 8
#define RUSAGE_SELF 0

int syscall(int code, ...);
int64_t __syscall(int64_t code, ...);
int reboot(int opt, char* bootstr);
int pmc_get_info(int ctr, int op, void* args);
int pmc_control(int ctr, int op, void* args);
int __clock_gettime50(int clock_id, struct timespec* ts);
int getpriority(int which, int who);
int setpriority(int which, int who, int prio);
int getrlimit(int resource, struct rlimit* rl);
int setrlimit(int resource, const struct rlimit* rl);
int __getrusage50(int who, struct rusage* ru);
int __wait450(int pid, int* status, int options, struct rusage* ru);
int fork(void);

// The memory-mapping calls (the kernel's sys/mman.h values).
#include "sys/mman.h"
void* mmap(void* addr, size_t len, int prot, int flags, int fd, long pad, int64_t off);
int munmap(void* addr, size_t len);
int mprotect(void* addr, size_t len, int prot);
int __msync13(void* addr, size_t len, int flags);
int madvise(void* addr, size_t len, int advice);
int minherit(void* addr, size_t len, int inherit);
int mincore(void* addr, size_t len, char* vec);
int mlock(const void* addr, size_t len);
int munlock(const void* addr, size_t len);
int mlockall(int flags);
int munlockall(void);
void* mremap(void* old_address, size_t old_size, void* new_address, size_t new_size, int flags);
int obreak(char* nsize);
int sbrk(intptr_t incr);
int sstk(int incr);
int ovadvise(int anom);
int __sysctl(const int* name, unsigned namelen, void* oldp, size_t* oldlenp, const void* newp, size_t newlen);

// The test kernel's calls: console output, and the result (failures, and
// the calls that answered ENOSYS), which ends the program.
int __ktest_write(const char* buf, size_t len);
int __ktest_report(int failures, const int* enosys, int n);

// Notes that call code answered ENOSYS, for the report.
void ktest_note_enosys(int code);
// Reports status and what was noted; does not return.
__attribute__((noreturn)) void exit(int status);

int printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap);
int snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
size_t strlen(const char* s);
void* memset(void* d, int c, size_t n);
void* memcpy(void* d, const void* s, size_t n);

__attribute__((noreturn)) void __assert_fail(const char* expr, const char* file, int line);
#define assert(e) ((e) ? (void)0 : __assert_fail(#e, __FILE__, __LINE__))

// A test program's failed checks (the runtime's counter, which the program
// reports), and the check that prints and counts one.
extern int failures;
#define CHECK(c)                                                  \
    do {                                                          \
        if (!(c)) {                                               \
            printf("check failed: %s (line %d)\n", #c, __LINE__); \
            failures++;                                           \
        }                                                         \
    } while (0)
