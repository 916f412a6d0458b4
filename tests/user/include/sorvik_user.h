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

// Fixed-width fields: the native layout pads the record to 16 bytes, the
// older ARM convention's is 12 (its 64-bit seconds aligned to 4).
struct timespec {
    int64_t tv_sec;
    int32_t tv_nsec;
#ifdef __ARM_EABI__
    int32_t tv_pad;
#endif
};
struct rlimit {
    uint64_t rlim_cur;
    uint64_t rlim_max;
};
struct rusage {
    uint32_t ru_words[22];
};
#ifdef __ARM_EABI__
_Static_assert(sizeof(struct timespec) == 16, "timespec is 16 bytes");
#endif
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

// Under the kernel proper printf writes to user_out_fd when user_out_on is
// set (else it uses the test kernel's console call); see libc.c.
extern int user_out_on;
extern int user_out_fd;

// Notes that call code answered ENOSYS, for the report.
void ktest_note_enosys(int code);
// Reports status and what was noted; does not return.
__attribute__((noreturn)) void exit(int status);
// Ends the process at once, without the report: for a forked child, whose
// parent reports for both.
__attribute__((noreturn)) static inline void raw_exit(int code) {
    register int r0 __asm("r0") = code;
    __asm volatile("swi 1" : : "r"(r0) : "memory");
    for (;;) {
    }
}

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

// Signals: the kernel's numbers and records (sets 16 bytes, actions 24,
// alternate stacks 12, the signal information 32, user contexts 400).
#define SIGHUP 1
#define SIGINT 2
#define SIGQUIT 3
#define SIGILL 4
#define SIGTRAP 5
#define SIGABRT 6
#define SIGFPE 8
#define SIGKILL 9
#define SIGBUS 10
#define SIGSEGV 11
#define SIGSYS 12
#define SIGPIPE 13
#define SIGALRM 14
#define SIGTERM 15
#define SIGURG 16
#define SIGSTOP 17
#define SIGTSTP 18
#define SIGCONT 19
#define SIGCHLD 20
#define SIGUSR1 30
#define SIGUSR2 31
#define SIGPWR 32
#define SIGRTMIN 33
#define SIGRTMAX 63
#define NSIG 64

typedef struct {
    uint32_t __bits[4];
} sigset_t;

union sigval {
    int sival_int;
    void* sival_ptr;
};

typedef struct {
    int si_signo;
    int si_code;
    int si_errno;
    union {
        struct {
            int32_t pid;
            uint32_t uid;
            union sigval value;
        } rt;
        struct {
            int32_t pid;
            uint32_t uid;
            int status;
            int32_t utime;
            int32_t stime;
        } child;
        struct {
            void* addr;
            int trap;
        } fault;
        uint32_t pad[5];
    } __reason;
} siginfo_t;
#define si_pid __reason.rt.pid
#define si_uid __reason.rt.uid
#define si_value __reason.rt.value
#define si_status __reason.child.status
#define si_addr __reason.fault.addr
#define si_trap __reason.fault.trap
#define SI_USER 0
#define SI_QUEUE (-1)

#define SIG_DFL ((void (*)(int))0)
#define SIG_IGN ((void (*)(int))1)

struct sigaction {
    union {
        void (*__sa_handler)(int);
        void (*__sa_sigaction)(int, siginfo_t*, void*);
    } __sa_u;
    sigset_t sa_mask;
    int sa_flags;
};
#define sa_handler __sa_u.__sa_handler
#define sa_sigaction __sa_u.__sa_sigaction

#define SA_ONSTACK 0x0001
#define SA_RESTART 0x0002
#define SA_RESETHAND 0x0004
#define SA_NOCLDSTOP 0x0008
#define SA_NODEFER 0x0010
#define SA_NOCLDWAIT 0x0020
#define SA_SIGINFO 0x0040

#define SIG_BLOCK 1
#define SIG_UNBLOCK 2
#define SIG_SETMASK 3

typedef struct {
    void* ss_sp;
    size_t ss_size;
    int ss_flags;
} stack_t;
#define SS_ONSTACK 0x0001
#define SS_DISABLE 0x0004
#define MINSIGSTKSZ 8192
#define SIGSTKSZ (MINSIGSTKSZ + 32768)

// The machine context: r0-r12, sp, lr, pc, cpsr, then the (unused)
// floating-point area and the thread pointer.
#define _REG_R0 0
#define _REG_R5 5
#define _REG_SP 13
#define _REG_LR 14
#define _REG_PC 15
#define _REG_CPSR 16
typedef struct {
    uint32_t __gregs[17];
    uint32_t __fpregs[69];
    uint32_t _mc_tlsbase;
    uint32_t _mc_spare[3];
} mcontext_t;

typedef struct __ucontext {
    uint32_t uc_flags;
    struct __ucontext* uc_link;
    sigset_t uc_sigmask;
    stack_t uc_stack;
    uint32_t __uc_pad;
    mcontext_t uc_mcontext;
} ucontext_t;
#define _UC_SIGMASK 0x00000001
#define _UC_STACK 0x00000002
#define _UC_CPU 0x00000004
#define _UC_SETSTACK 0x00020000
#define _UC_CLRSTACK 0x00040000
#define _UC_TLSBASE 0x00080000

_Static_assert(sizeof(sigset_t) == 16, "sigset_t is 16 bytes");
_Static_assert(sizeof(siginfo_t) == 32, "siginfo_t is 32 bytes");
_Static_assert(sizeof(struct sigaction) == 24, "sigaction is 24 bytes");
_Static_assert(sizeof(stack_t) == 12, "stack_t is 12 bytes");
_Static_assert(sizeof(mcontext_t) == 360, "mcontext_t is 360 bytes");
_Static_assert(sizeof(ucontext_t) == 400, "ucontext_t is 400 bytes");
_Static_assert(__builtin_offsetof(ucontext_t, uc_mcontext) == 40, "the machine context at 40");
_Static_assert(__builtin_offsetof(mcontext_t, _mc_tlsbase) == 344, "the thread pointer at 344");

// The signal frame the kernel builds below the stack: the information's
// 128-byte area, then the user context.
#define SIGFRAME_SIZE 528
#define SIGFRAME_UCONTEXT 128

static inline int sigemptyset(sigset_t* s) {
    s->__bits[0] = s->__bits[1] = s->__bits[2] = s->__bits[3] = 0;
    return 0;
}
static inline int sigfillset(sigset_t* s) {
    s->__bits[0] = s->__bits[1] = s->__bits[2] = s->__bits[3] = ~0u;
    return 0;
}
static inline int sigaddset(sigset_t* s, int n) {
    s->__bits[(n - 1) >> 5] |= 1u << ((n - 1) & 31);
    return 0;
}
static inline int sigdelset(sigset_t* s, int n) {
    s->__bits[(n - 1) >> 5] &= ~(1u << ((n - 1) & 31));
    return 0;
}
static inline int sigismember(const sigset_t* s, int n) { return (s->__bits[(n - 1) >> 5] >> ((n - 1) & 31)) & 1; }

// The calls as the table has them.  Those a program may declare over
// records of its own are here only for one that asks (SORVIK_SIG_CALLS).
int getpid_with_ppid(void);
int kill(int pid, int sig);
int sigqueueinfo(int pid, const siginfo_t* info);
int __sigpending14(sigset_t* set);
int __sigsuspend14(const sigset_t* set);
int ____sigtimedwait50(const sigset_t* set, siginfo_t* info, struct timespec* timeout);
#ifdef SORVIK_SIG_CALLS
int __sigaction_sigtramp(int sig, const struct sigaction* act, struct sigaction* oact, const void* tramp, int vers);
int __sigprocmask14(int how, const sigset_t* set, sigset_t* oset);
int __sigaltstack14(const stack_t* ss, stack_t* oss);
int getcontext(ucontext_t* ucp);
int setcontext(const ucontext_t* ucp);
#endif

// The runtime's trampoline (tests/user/sigtramp.S): a handler returns into
// it, and it resumes the interrupted context (r5 holds its address), or
// exits with setcontext's error.
void __sigtramp_siginfo(void);
#define SIGTRAMP_VERSION 2
// The usual names over them.  sigaction installs every handler with the
// runtime's trampoline.
int getpid(void);
int sigaction(int sig, const struct sigaction* act, struct sigaction* oact);
int sigprocmask(int how, const sigset_t* set, sigset_t* oset);
int sigpending(sigset_t* set);
int sigsuspend(const sigset_t* set);
int sigaltstack(const stack_t* ss, stack_t* oss);
// The signal number taken, or -1 with errno.
int sigtimedwait(const sigset_t* set, siginfo_t* info, const struct timespec* timeout);
int sigwaitinfo(const sigset_t* set, siginfo_t* info);
int raise(int sig);
