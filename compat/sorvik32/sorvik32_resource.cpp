// Resource limits, usage and waits of sorvik32 programs.  Limits travel in
// the native 16-byte record, but the data and stack limits a program sets
// are held to what a 32-bit process of this convention can address.

#include "compat/sorvik32/sorvik32_resource.h"

#include "compat/sorvik32/sorvik32_conv.h"
#include "compat/sorvik32/sorvik32_syscallargs.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/systm.h"
#include "sys/wait.h"

namespace {

// Carries limits, usage and wait results between 32-bit programs and the native kernel routines.
// Usage and wait each have one shared body, and a template argument picks the current or the
// release-5.0 usage record. A new limit is copied in, clamped for data and stack, and only then
// given to dosetrlimit; reading a limit copies it under the process lock and sends it out
// afterwards.
rlim_t clamp_to(rlim_t v, rlim_t max) { return v > max && v != RLIM_INFINITY ? max : v; }

// The same test as in clamp_to: true exactly when clamping would change v. Infinity does not count
// as over.
bool over(rlim_t v, rlim_t max) { return v > max && v != RLIM_INFINITY; }

// Out is the copy routine for one layout of the usage record; it runs only when getrusage1
// succeeded.
template <int (*Out)(const struct rusage*, sorvik32_uptr_t)>
[[nodiscard]] int getrusage_common(struct lwp* l, int who, sorvik32_uptr_t uru) {
    struct rusage ru;
    memset(&ru, 0, sizeof ru);
    const int error = getrusage1(l->l_proc, who, &ru);
    if (error != 0) return error;
    return Out(&ru, uru);
}

template <int (*Out)(const struct rusage*, sorvik32_uptr_t)>
[[nodiscard]] int wait4_common(int pid, sorvik32_uptr_t ustatus, int options, sorvik32_uptr_t uru,
                               register_t* retval) {
    // Set first so that the rejected-options return below also leaves a defined result.
    retval[0] = 0;
    // The kernel's own options (among them the one that skips do_sys_wait's
    // check) are not a program's to ask for, as with the native call.
    if ((options & ~WAIT_USER_OPTIONS) != 0) return EINVAL;
    int status = 0;
    struct rusage ru;
    memset(&ru, 0, sizeof ru);
    // Usage is asked for only if the program gave an address for it. pid is passed by address and
    // comes back as the process that was found.
    int error = do_sys_wait(&pid, &status, options, uru != 0 ? &ru : nullptr);
    retval[0] = pid;
    // With pid 0 there is no child to report, so neither user record is written and the call
    // returns 0.
    if (error != 0 || pid == 0) return error;
    if (uru != 0) {
        error = Out(&ru, uru);
        if (error != 0) return error;
    }
    // Comes after the usage record, so a bad usage address returns its error before the status is
    // written.
    if (ustatus != 0) return copyout(&status, sorvik32_ptr<void*>(ustatus), sizeof status);
    return 0;
}

}  // namespace

extern "C" {

// Changes rl in place. Any which other than data or stack returns before max is used, so max needs
// no starting value.
void sorvik32_clamp_rlimit(int which, struct rlimit* rl) {
    rlim_t max;
    if (which == RLIMIT_DATA)
        max = SORVIK32_MAXDSIZ;
    else if (which == RLIMIT_STACK)
        max = SORVIK32_MAXSSIZ;
    else
        return;
    // Both values are held to the same bound: a data pair of 2 GiB and 3 GiB becomes 1 GiB and 1
    // GiB, while an infinite value stays infinite.
    rl->rlim_cur = clamp_to(rl->rlim_cur, max);
    rl->rlim_max = clamp_to(rl->rlim_max, max);
}

void sorvik32_adjust_limits(struct proc* p) {
    const struct rlimit* rl = p->p_limit->pl_rlimit;
    if (!over(rl[RLIMIT_DATA].rlim_cur, SORVIK32_MAXDSIZ) && !over(rl[RLIMIT_DATA].rlim_max, SORVIK32_MAXDSIZ) &&
        !over(rl[RLIMIT_STACK].rlim_cur, SORVIK32_MAXSSIZ) && !over(rl[RLIMIT_STACK].rlim_max, SORVIK32_MAXSSIZ))
        return;
    lim_privatise(p);
    struct plimit* lim = p->p_limit;
    mutex_enter(&lim->pl_lock);
    sorvik32_clamp_rlimit(RLIMIT_DATA, &lim->pl_rlimit[RLIMIT_DATA]);
    sorvik32_clamp_rlimit(RLIMIT_STACK, &lim->pl_rlimit[RLIMIT_STACK]);
    mutex_exit(&lim->pl_lock);
}

int sorvik32_getrlimit(struct lwp* l, const struct sorvik32_getrlimit_args* uap, register_t*) {
    const int which = SCARG32(uap, which);
    // The cast lets one comparison catch negative numbers too: -1 becomes 4294967295. This has to
    // come before which is used as an index.
    if ((unsigned)which >= RLIM_NLIMITS) return EINVAL;
    struct proc* p = l->l_proc;
    mutex_enter(p->p_lock);
    // A copy, not a pointer, so the current and maximum values belong together and the lock can be
    // dropped before copying to user memory, which may fault and sleep.
    const struct rlimit rl = p->p_limit->pl_rlimit[which];
    mutex_exit(p->p_lock);
    return sorvik32_copyout_rlimit(&rl, SCARG32(uap, rlp));
}

int sorvik32_setrlimit(struct lwp* l, const struct sorvik32_setrlimit_args* uap, register_t*) {
    struct rlimit rl;
    const int error = sorvik32_copyin_rlimit(SCARG32(uap, rlp), &rl);
    if (error != 0) return error;
    // Must come before dosetrlimit, which stores what it is given. The clamp ignores numbers it
    // does not know, so which needs no check for this step.
    sorvik32_clamp_rlimit(SCARG32(uap, which), &rl);
    return dosetrlimit(l, l->l_proc, SCARG32(uap, which), &rl);
}

int sorvik32___getrusage50(struct lwp* l, const struct sorvik32___getrusage50_args* uap, register_t*) {
    return getrusage_common<sorvik32_copyout_rusage>(l, SCARG32(uap, who), SCARG32(uap, rusage));
}

// Differs from the current call only in the copy routine, and so in the record written.
int compat_50_sorvik32_getrusage(struct lwp* l, const struct compat_50_sorvik32_getrusage_args* uap,
                                 register_t*) {
    return getrusage_common<sorvik32_copyout_rusage50>(l, SCARG32(uap, who), SCARG32(uap, rusage));
}

int sorvik32___wait450(struct lwp*, const struct sorvik32___wait450_args* uap, register_t* retval) {
    return wait4_common<sorvik32_copyout_rusage>(SCARG32(uap, pid), SCARG32(uap, status), SCARG32(uap, options),
                                                 SCARG32(uap, rusage), retval);
}

// Shares the option check and the copy order with the current wait; only the usage layout changes.
int compat_50_sorvik32_wait4(struct lwp*, const struct compat_50_sorvik32_wait4_args* uap, register_t* retval) {
    return wait4_common<sorvik32_copyout_rusage50>(SCARG32(uap, pid), SCARG32(uap, status),
                                                   SCARG32(uap, options), SCARG32(uap, rusage), retval);
}

}  // extern "C"
