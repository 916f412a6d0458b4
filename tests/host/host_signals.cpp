// Host doubles of the signal machinery and of the machine side of
// signals and core files, for the host programs that build the kernel's
// machine-independent code without kern/kern_sig.cpp (kern_sig_host_tests
// takes the real one) and without the ARM machine code.  Weak, so a
// program that links the real one gets it.

#include <machine/reg.h>

#include "lib/libkern/libkern.h"
#include "sys/core.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/exec.h"
#include "sys/exec_elf.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/ucontext.h"

namespace {
int coredump_nosys(struct lwp*, const char*) { return ENOSYS; }
}  // namespace

extern "C" {

// Signals: nothing is pending, so there is nothing to take, clear or hand over.
__attribute__((weak)) void execsigs(struct proc*) {}
__attribute__((weak)) void sigclearall(struct proc*, const sigset_t*, struct ksiginfoq*) {}
__attribute__((weak)) void ksiginfo_queue_drain0(struct ksiginfoq*) {}
__attribute__((weak)) void kpsignal2(struct proc*, ksiginfo_t*) {}
__attribute__((weak)) int killpg1(struct lwp*, ksiginfo_t*, int, int) { return ESRCH; }
__attribute__((weak)) int sigget(struct sigpend*, ksiginfo_t*, int, const sigset_t*) { return 0; }
// No signal is ignored or blocked.
__attribute__((weak)) bool sigismasked(struct lwp*, int) { return false; }
__attribute__((weak)) void getucontext(struct lwp*, struct __ucontext*) {}
__attribute__((weak)) int setucontext(struct lwp*, const struct __ucontext*) { return ENOSYS; }
__attribute__((weak)) void (*sendsig_sigcontext_vec)(const ksiginfo_t*, const sigset_t*);
__attribute__((weak)) int (*coredump_vec)(struct lwp* l, const char* pattern) = coredump_nosys;
// The signal filter: its notes attach and are never told of a signal.
__attribute__((weak)) extern const struct filterops sig_filtops = {0, nullptr, nullptr, nullptr};

// The machine: no frames, no registers (its core-file parts are
// arch/arm/core_machdep.cpp's, built on the host too).
__attribute__((weak)) void sendsig_siginfo(const ksiginfo_t*, const sigset_t*) { sigexit(curlwp, SIGILL); }
__attribute__((weak)) void cpu_getmcontext(struct lwp*, mcontext_t*, uint32_t*) {}
__attribute__((weak)) int cpu_setmcontext(struct lwp*, const mcontext_t*, uint32_t) { return EINVAL; }
__attribute__((weak)) int cpu_mcontext_validate(struct lwp*, const mcontext_t*) { return EINVAL; }
// The signal trampoline (arch/arm/sigcode.S on the board) that an
// emulation maps: one breakpoint word here, its end right after it.
asm(".pushsection .data.host_sigcode, \"aw\"\n"
    ".weak sigcode\n.weak esigcode\n"
    "sigcode: .byte 0x70, 0x00, 0x20, 0xe1\n"
    "esigcode:\n"
    ".popsection");
__attribute__((weak)) int process_read_regs(struct lwp*, struct reg* regs) {
    libkern::memset(regs, 0, sizeof *regs);
    return 0;
}

__attribute__((weak)) int process_read_fpregs(struct lwp*, struct fpreg*, size_t*) { return 0; }
__attribute__((weak)) int process_write_regs(struct lwp*, const struct reg*) { return 0; }
// Stops: nothing here ever stops.
__attribute__((weak)) void proc_stop(struct proc*, int, int) {}
__attribute__((weak)) void proc_unstop(struct proc*) {}
__attribute__((weak)) void sigswitch(int, int, int) {}
__attribute__((weak)) int sigchecktrace(void) { return 0; }
__attribute__((weak)) int process_write_fpregs(struct lwp*, const struct fpreg*, size_t) { return 0; }
__attribute__((weak)) int process_set_pc(struct lwp*, void*) { return 0; }

// Board-only handlers that the sorvik32 table names (the old sigreturns
// are the machine's, the old quota call is UFS's): not on the host.
__attribute__((weak)) int compat_13_sys_sigreturn(struct lwp*, const struct compat_13_sys_sigreturn_args*,
                                                  register_t*) {
    return ENOSYS;
}
__attribute__((weak)) int compat_16_sys___sigreturn14(struct lwp*, const struct compat_16_sys___sigreturn14_args*,
                                                      register_t*) {
    return ENOSYS;
}
struct compat_50_sys_quotactl_args;
__attribute__((weak)) int compat_50_sys_quotactl(struct lwp*, const struct compat_50_sys_quotactl_args*,
                                                 register_t*) {
    return ENOSYS;
}
}  // extern "C"
