// The names the older-release rows programs call that this runtime's
// stubs spell otherwise (the native headers' names of the old numbers)
// and the usual signal names over the current calls.  All weak: a runtime
// that has them wins.

#include <stddef.h>

#include "sorvik_user.h"

// Stubs by number (the numbers of the native table), for names this
// table's stubs spell otherwise or whose rows this table leaves out.
#define OLDROWS32_STUB(name, number)                                             \
    __asm__("\t.text\n\t.arm\n\t.weak " #name "\n\t.type " #name ", %function\n" \
            "\t.balign 4\n" #name ":\n\tswi " #number "\n\tmovcc pc, lr\n"        \
            "\tb __cerror\n\t.size " #name ", . - " #name "\n");
OLDROWS32_STUB(compat_40_mount, 21)
OLDROWS32_STUB(compat_13_sigaction, 46)
OLDROWS32_STUB(compat_13_sigaltstack, 53)
OLDROWS32_STUB(compat_50_mq_timedsend, 265)
OLDROWS32_STUB(compat_16___sigaction14, 291)
OLDROWS32_STUB(compat_50_____semctl13, 301)
OLDROWS32_STUB(compat_50___ntp_gettime30, 393)
OLDROWS32_STUB(compat_50_aio_suspend, 404)

int __sigaction_sigtramp(int sig, const struct sigaction* act, struct sigaction* oact, const void* tramp, int vers);
int __sigprocmask14(int how, const sigset_t* set, sigset_t* oset);
int __sigaltstack14(const stack_t* ss, stack_t* oss);

__attribute__((weak)) int sigaction(int sig, const struct sigaction* act, struct sigaction* oact) {
    return __sigaction_sigtramp(sig, act, oact, __sigtramp_siginfo, SIGTRAMP_VERSION);
}
__attribute__((weak)) int sigprocmask(int how, const sigset_t* set, sigset_t* oset) {
    return __sigprocmask14(how, set, oset);
}
__attribute__((weak)) int sigpending(sigset_t* set) { return __sigpending14(set); }
__attribute__((weak)) int sigaltstack(const stack_t* ss, stack_t* oss) { return __sigaltstack14(ss, oss); }
