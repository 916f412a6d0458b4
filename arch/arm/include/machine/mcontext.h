// The machine context of a user context (mcontext_t, 360 bytes): the 17
// general registers, the floating-point area (unused here) and the
// thread-local-storage base; and the machine side of signal delivery.
// User-visible, so built of fixed-width words.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The host tests see the C library's records of the same names first.
#if __has_include(<signal.h>)
#include <signal.h>
#define mcontext_t kernel_mcontext_t
#define __gregset_t kernel___gregset_t
#define __fpregset_t kernel___fpregset_t
#define sigcontext kernel_sigcontext
#undef _NGREG
#endif

// Indices into __gregs.
#define _REG_R0 0
#define _REG_R1 1
#define _REG_R2 2
#define _REG_R3 3
#define _REG_R4 4
#define _REG_R5 5
#define _REG_R6 6
#define _REG_R7 7
#define _REG_R8 8
#define _REG_R9 9
#define _REG_R10 10
#define _REG_R11 11
#define _REG_R12 12
#define _REG_SP 13
#define _REG_LR 14
#define _REG_PC 15
#define _REG_CPSR 16
#define _NGREG 17

typedef uint32_t __gregset_t[_NGREG];
// 276 bytes up to the TLS base; nothing lives there on this processor.
typedef struct {
    uint32_t __fp_words[69];
} __fpregset_t;

typedef struct {
    __gregset_t __gregs;
    __fpregset_t __fpregs;
    uint32_t _mc_tlsbase;  // valid with _UC_TLSBASE
    uint32_t _mc_spare[3];
} mcontext_t;
static_assert(sizeof(mcontext_t) == 360);
static_assert(offsetof(mcontext_t, __fpregs) == 68);
static_assert(offsetof(mcontext_t, _mc_tlsbase) == 344);

// The cpsr a user context may carry: user mode with IRQ and FIQ enabled,
// whatever the Thumb bit (0x20) says.
#define MCONTEXT_CPSR_CHECK_MASK 0xdf
#define MCONTEXT_CPSR_USER 0x10

// The old signal context that sendsig_sigcontext builds and the two old
// sigreturns load; the oldest form stops before sc_mask.
struct sigcontext {
    int32_t sc_onstack;  // bit 0: on the alternate stack
    uint32_t __sc_mask13;  // signals 1-32
    uint32_t sc_spsr;
    uint32_t sc_r0, sc_r1, sc_r2, sc_r3, sc_r4, sc_r5, sc_r6, sc_r7, sc_r8, sc_r9, sc_r10, sc_r11, sc_r12;
    uint32_t sc_usr_sp;
    uint32_t sc_usr_lr;
    uint32_t sc_svc_lr;
    uint32_t sc_pc;
    uint32_t sc_mask[4];  // the full mask
};
static_assert(sizeof(struct sigcontext) == 96);
static_assert(offsetof(struct sigcontext, sc_r0) == 12);
static_assert(offsetof(struct sigcontext, sc_usr_sp) == 64);
static_assert(offsetof(struct sigcontext, sc_pc) == 76);
#define SIGCONTEXT13_SIZE 80  // offsetof(struct sigcontext, sc_mask)
static_assert(offsetof(struct sigcontext, sc_mask) == SIGCONTEXT13_SIZE);

// The native signal frame: the 128-byte information (its first 32 bytes
// the signal record's), then the user context.
#define SIGFRAME_SIGINFO_SIZE 128
#define SIGFRAME_SIZE 528

// The trampoline of version-0 actions (16 bytes): sp into r0, the old
// sigreturn (295), exit (1), and back to the sigreturn.
#define SIGCODE_SIZE 16

#include "sys/syscallarg.h"

struct compat_13_sys_sigreturn_args {
    syscallarg(struct sigcontext*) sigcntxp;
};
struct compat_16_sys___sigreturn14_args {
    syscallarg(struct sigcontext*) sigcntxp;
};

struct lwp;
struct ksiginfo;

extern "C" {
// l's registers into *mcp, the pc moved to the start of a restartable
// sequence it is inside; ORs _UC_CPU and _UC_TLSBASE into *flags.
void cpu_getmcontext(struct lwp* l, mcontext_t* mcp, uint32_t* flags);
// Loads l's frame from *mcp as flags say: _UC_CPU (validated first; EINVAL
// changes nothing), _UC_TLSBASE, and _UC_SETSTACK / _UC_CLRSTACK for the
// alternate-stack mark (taken under p_lock).  0 or EINVAL.  Called without
// p_lock.
int cpu_setmcontext(struct lwp* l, const mcontext_t* mcp, uint32_t flags);
// 0 when the context's cpsr is a user one (see above), else EINVAL.
int cpu_mcontext_validate(struct lwp* l, const mcontext_t* mcp);

// The old sigreturns (module slots 103 and 295): load the context at
// sigcntxp; EFAULT, EINVAL, or -2 (the frame is set).
int compat_13_sys_sigreturn(struct lwp* l, const struct compat_13_sys_sigreturn_args* uap, register_t* retval);
int compat_16_sys___sigreturn14(struct lwp* l, const struct compat_16_sys___sigreturn14_args* uap,
                                register_t* retval);

// The version-0 trampoline's code, sigcode..esigcode.
extern char sigcode[], esigcode[];
}
