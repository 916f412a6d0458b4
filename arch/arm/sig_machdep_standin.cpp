// Stand-ins for the signal code's and the core writer's entry points that
// the frame builders and the core hooks call.  Each is weak, so the
// owner's definition replaces it; the file goes once they all exist.
// Nothing reaches them before their owners: signals are delivered and
// cores written only by that code.

#include "sys/core.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/wait.h"

extern "C" {

// stand-in: processes (signals)
__attribute__((weak)) void sendsig_reset(struct lwp*, int) {}
__attribute__((weak)) void sigexit(struct lwp* l, int signo) { exit1(l, W_EXITCODE(0, signo & 0x7f)); }
__attribute__((weak)) int sigprocmask1(struct lwp*, int, const sigset_t*, sigset_t*) { return ENOSYS; }

// stand-in: core dumps
__attribute__((weak)) int coredump_write(struct core_output*, enum uio_seg, const void*, size_t) { return ENOSYS; }
}
