// Stand-ins for the machine side of signal delivery (the frame builder
// and the register transfers of user contexts) and for the mask body of
// the signal calls, until they exist.  Each is weak, so the real one
// replaces it.

#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/ucontext.h"

#include <machine/cpu.h>

extern "C" {

// stand-in: signal frames (mdsig).  No frame can be built: as for a frame
// that cannot be written, the process ends with SIGILL.
__attribute__((weak)) void sendsig_siginfo(const ksiginfo_t*, const sigset_t*) { sigexit(curlwp, SIGILL); }
// stand-in: signal frames (mdsig).  No registers are reported.
__attribute__((weak)) void cpu_getmcontext(struct lwp*, mcontext_t*, uint32_t*) {}
// stand-in: signal frames (mdsig).  Registers cannot be loaded.
__attribute__((weak)) int cpu_setmcontext(struct lwp*, const mcontext_t*, uint32_t) { return EINVAL; }

// stand-in: signal system calls (sigcalls).  The mask change setucontext
// makes; p_lock held.
__attribute__((weak)) int sigprocmask1(struct lwp* l, int how, const sigset_t* nss, sigset_t* oss) {
    sigset_t* mask = l_sigmask_of(l);
    if (oss != nullptr) *oss = *mask;
    if (nss == nullptr) return 0;
    switch (how) {
        case SIG_BLOCK:
            sigplusset_k(mask, nss);
            break;
        case SIG_UNBLOCK:
            sigminusset_k(mask, nss);
            break;
        case SIG_SETMASK:
            *mask = *nss;
            break;
        default:
            return EINVAL;
    }
    sigminusset_k(mask, &sigcantmask);
    if (sigispending(l, 0) != 0) signotify(l);
    return 0;
}

}  // extern "C"
