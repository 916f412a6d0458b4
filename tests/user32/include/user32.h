// The sorvik32 test runtime (tests/user32): programs of the old ARM
// calling convention.  Shared records keep fixed-width fields; this
// convention aligns 64-bit fields to 4 and rounds records to 4.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "sys/errno.h"
#include "sys32/syscall.h"

#ifdef __ARM_EABI__
#error "tests/user32 is built for the old calling convention"
#endif

// The convention the runtime is built for, checked where it is compiled.
struct user32_layout_probe {
    int a;
    long long b;
    int c;
};
_Static_assert(sizeof(struct user32_layout_probe) == 16, "64-bit fields aligned to 4");
_Static_assert(__builtin_offsetof(struct user32_layout_probe, b) == 4, "the 64-bit field at 4");

extern char** environ;
extern int errno;
extern int failures;

size_t strlen(const char* s);
void* memset(void* d, int c, size_t n);
void* memcpy(void* d, const void* s, size_t n);
int strcmp(const char* a, const char* b);
int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap);
int snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void exit(int status) __attribute__((noreturn));
void _exit32(int status) __attribute__((noreturn));

// The test kernel's console and result calls (crt0).
int __ktest_write(const char* buf, size_t len);
int __ktest_report(int failures, const int* enosys, int n);

// Stubs (generated from the table's names).
int read(int fd, void* buf, size_t n);
int write(int fd, const void* buf, size_t n);
int open(const char* path, int flags, ...);
int close(int fd);
int getpid(void);
int kill(int pid, int sig);
int64_t lseek(int fd, int64_t off, int whence);
int execve(const char* path, char* const* argv, char* const* envp);
int fork(void);
int compat_50_wait4(int pid, int* status, int options, void* rusage);

// Signal actions: 46 takes the 1.3 record (the kernel's trampoline), 291
// the current record (the kernel's trampoline), 340 with a trampoline of
// the caller's (version 2, this runtime's __sigtramp_siginfo).  The name
// sigaction is the usual one over 340 (sig32.c); 46 is __sigaction13.
struct sigaction13_32 {
    uint32_t sa_handler;
    uint32_t sa_mask;
    int32_t sa_flags;
};
struct sigaction32 {
    uint32_t sa_handler;
    uint32_t sa_mask[4];
    int32_t sa_flags;
};
_Static_assert(sizeof(struct sigaction13_32) == 12, "12-byte 1.3 action");
_Static_assert(sizeof(struct sigaction32) == 24, "24-byte action");
int __sigaction13(int sig, const struct sigaction13_32* act, struct sigaction13_32* oact);
int __sigaction14(int sig, const struct sigaction32* act, struct sigaction32* oact);
int __sigaction_sigtramp(int sig, const struct sigaction32* act, struct sigaction32* oact, const void* tramp,
                         int vers);
void __sigtramp_siginfo(void);
