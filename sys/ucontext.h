// User contexts (ucontext_t, 400 bytes) and the alternate signal stack
// record (stack_t, 12 bytes) as user programs see them, and the machine
// routines that fill and load them.  User-visible: addresses are 32-bit
// words, so the layout is the board's on every build.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/mcontext.h>

#include "sys/signal.h"  // sigset_t, SS_ONSTACK, SS_DISABLE

#if __has_include(<signal.h>)
#define ucontext_t kernel_ucontext_t
#define stack_t kernel_stack_t
#define sigaltstack kernel_sigaltstack
#endif


// ss_flags: SS_ONSTACK (running on it), SS_DISABLE (sys/signal.h).
struct sigaltstack {
    uint32_t ss_sp;  // user address of the stack's base
    uint32_t ss_size;
    int32_t ss_flags;
};
typedef struct sigaltstack stack_t;
static_assert(sizeof(stack_t) == 12);

// uc_flags
#define _UC_SIGMASK 0x00000001   // uc_sigmask is valid
#define _UC_STACK 0x00000002     // uc_stack is valid
#define _UC_CPU 0x00000004       // the general registers are valid
#define _UC_FPU 0x00000008       // the floating-point area is valid
#define _UC_SETSTACK 0x00020000  // on the alternate signal stack
#define _UC_CLRSTACK 0x00040000  // not on it
#define _UC_TLSBASE 0x00080000   // _mc_tlsbase is valid

typedef struct __ucontext {
    uint32_t uc_flags;
    uint32_t uc_link;  // user address of the context to resume, or 0
    sigset_t uc_sigmask;
    stack_t uc_stack;
    uint32_t __uc_pad;
    mcontext_t uc_mcontext;
} ucontext_t;
static_assert(sizeof(ucontext_t) == 400);
static_assert(offsetof(ucontext_t, uc_sigmask) == 8);
static_assert(offsetof(ucontext_t, uc_stack) == 24);
static_assert(offsetof(ucontext_t, uc_mcontext) == 40);
static_assert(offsetof(ucontext_t, uc_mcontext) + offsetof(mcontext_t, _mc_tlsbase) == 384);

struct lwp;
struct ksiginfo;

extern "C" {
// Where sig's frame goes for l: the alternate stack's top when the action
// asks for it and the stack is enabled and not in use (*onstack = true),
// else the user sp.
uint32_t getframe(struct lwp* l, int sig, bool* onstack);
// The native delivery (trampoline versions 2 and 3): builds the 528-byte
// frame below getframe's address and enters the handler with mask as the
// context's mask; a frame that cannot be written ends the process with
// SIGILL.  The current LWP, p_lock held (dropped around the copy-out).
void sendsig_siginfo(const struct ksiginfo* ksi, const sigset_t* mask);
// The old delivery with the 96-byte sigcontext, for actions of trampoline
// version 0 (the process's sigcode) or 1 (the action's trampoline); what
// a compatibility emulation installs as sendsig_sigcontext_vec.
void sendsig_sigcontext(const struct ksiginfo* ksi, const sigset_t* mask);
// The emulation's e_startlwp: first code of a thread made from a user
// context; loads uc's machine context, frees uc (400 bytes, kmem) and
// returns to user mode.
void startlwp(void* uc);
}
