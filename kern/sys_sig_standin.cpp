// Stand-ins for the signal machinery the signal calls use (declared in
// sys/signalvar.h) until it is built.  Each is weak, so the real one
// replaces it.  No signal is ever pending, so there is nothing to take,
// clear or hand over.

#include "sys/errno.h"
#include "sys/signalvar.h"
#include "sys/ucontext.h"

extern "C" {

// stand-in: processes (signals).  The signal is dropped, as kpsignal's.
__attribute__((weak)) void kpsignal2(struct proc*, ksiginfo_t*) {}
// stand-in: processes (signals).  Nobody is signalled.
__attribute__((weak)) int killpg1(struct lwp*, ksiginfo_t*, int, int) { return ESRCH; }
// stand-in: processes (signals).  Nothing is pending.
__attribute__((weak)) int sigget(struct sigpend*, ksiginfo_t*, int, const sigset_t*) { return 0; }
// stand-in: processes (signals)
__attribute__((weak)) void sigclearall(struct proc*, const sigset_t*, struct ksiginfoq*) {}
// stand-in: processes (signals)
__attribute__((weak)) void ksiginfo_queue_drain0(struct ksiginfoq*) {}
// stand-in: processes (signals).  The context stays as the caller zeroed it.
__attribute__((weak)) void getucontext(struct lwp*, struct __ucontext*) {}
// stand-in: processes (signals).  No context can be loaded yet.
__attribute__((weak)) int setucontext(struct lwp*, const struct __ucontext*) { return ENOSYS; }
// stand-in: processes (signals).  No old frame builder.
__attribute__((weak)) void (*sendsig_sigcontext_vec)(const ksiginfo_t*, const sigset_t*);

}  // extern "C"
