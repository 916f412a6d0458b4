// The signal, user-context and thread records of sorvik32 programs, and
// the routines the signal and thread calls share.  The action, set and
// alternate-stack records are the native ones; the information record and
// the user context have 32-bit forms of their own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "compat/sorvik32/sorvik32_types.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/siginfo.h"
#include "sys/ucontext.h"

struct lwp;
struct timespec;

// The older 12-byte action: the first 32 signals only.
struct sorvik32_sigaction13 {
    sorvik32_uptr_t sa_handler;
    uint32_t sa_mask;
    int32_t sa_flags;
};
static_assert(sizeof(struct sorvik32_sigaction13) == 12);
static_assert(offsetof(struct sorvik32_sigaction13, sa_mask) == 4);
static_assert(offsetof(struct sorvik32_sigaction13, sa_flags) == 8);

struct sorvik32_sigaltstack {
    sorvik32_uptr_t ss_sp;
    uint32_t ss_size;
    int32_t ss_flags;
};
static_assert(sizeof(struct sorvik32_sigaltstack) == 12);
static_assert(offsetof(struct sorvik32_sigaltstack, ss_size) == 4);
static_assert(offsetof(struct sorvik32_sigaltstack, ss_flags) == 8);

// The information record: number, code, error, then the reason words at
// the native record's offsets; what a signal does not use is zero.
#define SORVIK32_SIGINFO_WORDS 5
struct sorvik32_siginfo {
    int32_t si_signo;
    int32_t si_code;
    int32_t si_errno;
    uint32_t si_reason[SORVIK32_SIGINFO_WORDS];  // offsets 12..31
    uint8_t si_pad[96];
};
static_assert(sizeof(struct sorvik32_siginfo) == 128);
static_assert(offsetof(struct sorvik32_siginfo, si_reason) == 12);

// The user context: the native one's first 392 bytes.  Its machine context
// has 352 bytes at 40, where the kernel's mcontext_t is 360, so the kernel
// always works on a whole native context and moves only these 392 bytes.
#define SORVIK32_UCONTEXT_SIZE 392
#define SORVIK32_MCONTEXT_SIZE 352
struct sorvik32_ucontext {
    uint32_t uc_flags;
    sorvik32_uptr_t uc_link;
    sigset_t uc_sigmask;
    struct sorvik32_sigaltstack uc_stack;
    uint32_t __uc_pad;
    uint8_t uc_mcontext[SORVIK32_MCONTEXT_SIZE];
};
static_assert(sizeof(struct sorvik32_ucontext) == SORVIK32_UCONTEXT_SIZE);
static_assert(offsetof(struct sorvik32_ucontext, uc_sigmask) == 8);
static_assert(offsetof(struct sorvik32_ucontext, uc_stack) == 24);
static_assert(offsetof(struct sorvik32_ucontext, uc_mcontext) == 40);
static_assert(offsetof(ucontext_t, uc_mcontext) == offsetof(struct sorvik32_ucontext, uc_mcontext));
static_assert(sizeof(ucontext_t) >= SORVIK32_UCONTEXT_SIZE);

// The stack a context reports when the thread is not on its alternate one.
#define SORVIK32_USRSTACK 0xeffff000u

extern "C" {
// The 128-byte record for a native one (dst wholly written).
void sorvik32_si_to_si32(struct sorvik32_siginfo* dst, const struct _ksiginfo* si);

// A native context (400 bytes) filled or loaded for a sorvik32 thread;
// p_lock held, dropped around the machine context.
void getucontext32(struct lwp* l, ucontext_t* uc) REQUIRES(*l->l_proc->p_lock);
[[nodiscard]] int setucontext32(struct lwp* l, const ucontext_t* uc) REQUIRES(*l->l_proc->p_lock);

// sigtimedwait's copy routines for 12-byte time-outs and the 128-byte
// information record.
int sorvik32_sigtimedwait_fetch_timeout(const void* uaddr, void* kaddr, size_t len);
int sorvik32_sigtimedwait_put_timeout(const void* kaddr, void* uaddr, size_t len);
int sorvik32_sigtimedwait_put_info(const void* kaddr, void* uaddr, size_t len);
}
