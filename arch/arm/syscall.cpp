// System-call entry (SWI) and the return to user mode: the argument
// gathering, the result registers with carry as the error flag, restart,
// the AST and the reschedule request, the first return of a new child and
// the registers a new program starts with.

#include "arch/arm/syscall.h"

#include <machine/armreg.h>
#include <machine/cpu.h>
#include <machine/frame.h>

#include "arch/arm/exception_standin.h"
#include "arch/arm/syscall_seam.h"
#include "sys/ktrace.h"
#include "lib/libkern/libkern.h"
#include "sys/count64.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/syscallvar.h"
#include "sys/systm.h"

extern "C" int ktrace_on;

namespace {

// Bits 20-23 of the SWI word: this system's two conventions.
constexpr uint32_t kSwiOsMask = 0x00f00000u;
constexpr uint32_t kSwiOsNative = 0x00000000u;
constexpr uint32_t kSwiOsAlt = 0x00a00000u;
// The argument buffer: beyond the largest record (10 words).
constexpr int kArgWords = 12;
// l_flag bits that make the return to user mode call lwp_userret.
constexpr int kUserretFlags = LW_WREBOOT | LW_PENDSIG | LW_WEXIT | LW_WCORE | LW_WSUSPEND | LW_WUSERRET;
static_assert(kUserretFlags == 0x091a0002);
// l_pflag: profiling ticks are owed.
constexpr int kOweUpc = 0x10;
// l_prflag: the credentials changed.
constexpr int kCredsChanged = 0x100;

typedef void (*md_syscall_t)(struct trapframe*, struct lwp*, uint32_t);

[[gnu::always_inline]] inline void userret_inline(struct lwp* l) {
    struct cpu_info* ci = l->l_cpu;
    // One test for both words: either may hold pending work.
    if (__builtin_expect(((l->l_flag & kUserretFlags) | ci->ci_data.cpu_softints) != 0, 0)) {
        lwp_userret(l);
        ci = l->l_cpu;  // it may have slept and moved
    }
    l->l_kpriority = false;
    ci->ci_schedstate.spc_curpriority = l->l_priority;
}

// Out of line: the common path keeps no signal record on its stack.
__attribute__((noinline, cold)) void send_sigill(struct lwp* l, register_t addr, int code, uint32_t trap) {
    ksiginfo_t ksi = {};
    ksi.ksi_signo = SIGILL;
    ksi.ksi_code = code;
    ksi.ksi_addr = reinterpret_cast<void*>(addr);
    ksi.ksi_trap = (int)trap;
    ksi.ksi_flags = KSI_TRAP;
    trapsignal(l, &ksi);
}

inline void call(struct lwp* l, const struct sysent* sy, const register_t* args, register_t* rval, int* error) {
    l->l_sysent = sy;
    *error = sy->sy_call(l, args, rval);
    l->l_sysent = nullptr;
}

// To the emulation's dispatcher.
inline void swi_dispatch(struct trapframe* tf, struct lwp* l, uint32_t insn) {
    struct proc* p = l->l_proc;
    if (__builtin_expect(p->p_md.md_syscall == nullptr, 0))
        panic("swi_handler: process %d has no system-call dispatcher", (int)p->p_pid);
    reinterpret_cast<md_syscall_t>(p->p_md.md_syscall)(tf, l, insn);
}

// Out of line, so that the common path keeps no frame of its own.
__attribute__((noipa, cold)) void swi_dispatch_newcreds(struct trapframe* tf, struct lwp* l, uint32_t insn) {
    lwp_update_creds(l);
    swi_dispatch(tf, l, insn);
}

__attribute__((noipa, cold)) void swi_thumb(struct trapframe* tf, struct lwp* l) {
    send_sigill(l, tf->tf_pc - 4, ILL_ILLOPC, 0);
    userret(l);
}

__attribute__((noipa, cold)) void syscall_foreign(struct trapframe* tf, struct lwp* l, uint32_t insn) {
    send_sigill(l, tf->tf_pc - 4, ILL_ILLTRP, insn);
    userret(l);
}

// The result into the caller's registers: success and errors first, the
// internal values are negative and rare.
[[gnu::always_inline]] inline void set_result(struct trapframe* tf, int error, const register_t* rval) {
    if (__builtin_expect(error == 0, 1)) {
        tf->tf_r0 = rval[0];
        tf->tf_r1 = rval[1];
        tf->tf_spsr &= ~PSR_C_bit;
    } else if (__builtin_expect(error > 0, 1) || (error != ERESTART && error != EJUSTRETURN)) {
        tf->tf_r0 = error;
        tf->tf_spsr |= PSR_C_bit;
    } else if (error == ERESTART) {
        // The SWI runs again, with the registers it had.
        tf->tf_pc -= 4;
    }
}

// A call with arguments on the user stack, or of a traced process.
__attribute__((noinline)) void syscall_slow(struct trapframe* tf, struct lwp* l, const struct sysent* sy, int code) {
    register_t copied[kArgWords];
    const register_t* args = &tf->tf_r0;
    int error = 0;
    const int narg = sy->sy_narg;
    if (narg > 4) {
        if (narg > kArgWords) panic("syscall: call %d has %d argument words", code, narg);
        libkern::memcpy(copied, &tf->tf_r0, 4 * sizeof(register_t));
        error = copyin(reinterpret_cast<const void*>(tf->tf_usr_sp), &copied[4], (size_t)(narg - 4) * sizeof(register_t));
        args = copied;
    }
    register_t rval[2] = {0, 0};
    if (__builtin_expect(error == 0, 1)) {
        if (!l->l_proc->p_trace_enabled || (sy->sy_flags & SYCALL_INDIRECT) != 0) {
            call(l, sy, args, rval, &error);
        } else {
            error = trace_enter(code, args, narg);
            if (error == 0) call(l, sy, args, rval, &error);
            // Always, even for an emulated call: it ends the emulation.
            trace_exit(code, rval, error);
        }
    }
    set_result(tf, error, rval);
    userret_inline(l);
}

}  // namespace

extern "C" {

// The native dispatcher (p_md.md_syscall): the call of SWI word insn.
// Declared here only: the host's C library has a syscall of its own.
void syscall(struct trapframe* tf, struct lwp* l, uint32_t insn);

}  // extern "C"

namespace {

// Bits 20-23: one of the two conventions.
[[gnu::always_inline]] inline bool native_convention(uint32_t insn) {
    const uint32_t os = insn & kSwiOsMask;
    return __builtin_expect(os == kSwiOsNative, 1) || os == kSwiOsAlt;
}

// With convention_checked, the caller has found the word's convention one
// of the two.
template <bool convention_checked>
[[gnu::always_inline]] inline void syscall_inline(struct trapframe* tf, struct lwp* l, uint32_t insn) {
    if (!convention_checked && !native_convention(insn)) {
        syscall_foreign(tf, l, insn);
        return;
    }
    struct proc* p = l->l_proc;
    const int code = (int)(insn & SYSCALL_MASK);
    // The entry at code * 16 bytes, in one shift from the word.
    static_assert(sizeof(struct sysent) == 16 && SYSCALL_MASK == 0x1ff);
    const struct sysent* sy = reinterpret_cast<const struct sysent*>(
        reinterpret_cast<const char*>(p->p_emul->e_sysent) + ((insn << 23) >> 19));
    // The common call: up to four argument words, read in place from the
    // frame, and no tracing.
    if (__builtin_expect(sy->sy_narg > 4 || p->p_trace_enabled, 0)) {
        syscall_slow(tf, l, sy, code);
        return;
    }
    register_t rval[2] = {0, 0};
    int error;
    call(l, sy, &tf->tf_r0, rval, &error);
    set_result(tf, error, rval);
    userret_inline(l);
}

// Steps common to every call but one from Thumb state: the frame, the
// count and the credentials; true when the credentials changed, and the
// call was dispatched already.
[[gnu::always_inline]] inline bool swi_begin(struct trapframe* tf, struct lwp* l, uint32_t insn) {
    l->l_md.md_tf = tf;
    count64(&curcpu()->ci_data.cpu_nsyscall);
    if (__builtin_expect((l->l_prflag & kCredsChanged) != 0, 0)) {
        swi_dispatch_newcreds(tf, l, insn);
        return true;
    }
    return false;
}

inline bool native_dispatch(struct proc* p) {
    return p->p_md.md_syscall == reinterpret_cast<void*>(static_cast<md_syscall_t>(syscall));
}

// A word of neither convention: from Thumb state (swi_entry reads none
// then and passes all ones), from a privileged mode (likewise), or a
// foreign or other emulation's call.
__attribute__((noipa, cold)) void swi_unusual(struct trapframe* tf, struct lwp* l, uint32_t insn) {
    if ((tf->tf_pc & 3) != 0) {
        swi_thumb(tf, l);
        return;
    }
    if (swi_begin(tf, l, insn)) return;
    swi_dispatch(tf, l, insn);
}

}  // namespace

extern "C" {

// The native dispatcher's body is here, so the common call makes no second
// call; the one convention test also turns away a Thumb caller's word.
void swi_handler(struct trapframe* tf, struct lwp* l, uint32_t insn) {
    if (__builtin_expect(!native_convention(insn), 0)) {
        swi_unusual(tf, l, insn);
        return;
    }
    if (swi_begin(tf, l, insn)) return;
    if (__builtin_expect(native_dispatch(l->l_proc), 1))
        syscall_inline<true>(tf, l, insn);
    else
        swi_dispatch(tf, l, insn);
}

void syscall(struct trapframe* tf, struct lwp* l, uint32_t insn) { syscall_inline<false>(tf, l, insn); }

void syscall_intern(struct proc* p) {
    p->p_md.md_syscall = reinterpret_cast<void*>(static_cast<md_syscall_t>(syscall));
}

void userret(struct lwp* l) { userret_inline(l); }

#ifdef KERNEL_TEST_HOOKS
void (*ast_test_hook)(struct trapframe*);
#endif

void ast(struct trapframe* tf) {
    struct lwp* l = curlwp;
    struct cpu_info* ci = curcpu();
    ci->ci_data.cpu_ntrap++;
#ifdef KERNEL_TEST_HOOKS
    if (ast_test_hook != nullptr) ast_test_hook(tf);
#endif
    if ((l->l_pflag & kOweUpc) != 0) {
        l->l_pflag &= ~kOweUpc;
        addupc_owed(l);
    }
    if (ci->ci_want_resched) preempt();
    userret(l);
}

void cpu_need_resched(struct cpu_info* ci, int flags) {
    struct lwp* const l = ci->ci_onproc;
    if (l != nullptr && (l->l_pflag & LP_INTR) != 0) return;
    if (ci->ci_want_resched && (flags & RESCHED_IMMED) == 0) return;
    if (l != nullptr && l == ci->ci_idlelwp) return;
    ci->ci_want_resched = 1;
    if ((flags & RESCHED_KPREEMPT) == 0) ci->ci_astpending = 1;
}

void child_return(void* arg) {
    struct lwp* l = static_cast<struct lwp*>(arg);
    struct trapframe* tf = l->l_md.md_tf;
    tf->tf_r0 = 0;
    tf->tf_spsr &= ~PSR_C_bit;
    userret(l);
    if (ktrace_on) {
        const register_t rval[2] = {0, 0};
        ktr_sysret(SYS_fork, 0, rval);
    }
}

void cpu_spawn_return(struct lwp* l) { userret(l); }

void setregs(struct lwp* l, struct exec_package* pack, vaddr_t stack) {
    struct trapframe* tf = l->l_md.md_tf;
    libkern::memset(tf, 0, sizeof *tf);
    tf->tf_r0 = (register_t)l->l_proc->p_psstrp;
    tf->tf_r12 = (register_t)stack;
    tf->tf_usr_sp = (register_t)stack;
    tf->tf_usr_lr = (register_t)pack->entry;
    tf->tf_svc_lr = (register_t)0x77777777;
    tf->tf_pc = (register_t)pack->entry;
    tf->tf_spsr = PSR_USR32_MODE;
    // Only a.out images run without alignment faults, and they cannot be
    // loaded yet.
    l->l_md.md_flags = 0;
}

}  // extern "C"
