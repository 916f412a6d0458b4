// Stand-ins for the services the exception entry and the trap handlers
// call before their owners exist.  Each is weak, so the owner's definition
// replaces it; the file goes once they all exist.  The host tests define
// their own (arch/arm/tests/trap_host_env.cpp).

#include <machine/frame.h>

#include "arch/arm/exception_standin.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/wait.h"

extern "C" {

// stand-in: processes (signals)
// Until signals can be delivered, a trap signal takes its default action:
// the process ends with the signal as its status (no core).
// TEST HOOK: board tests of the traps that post a signal set
// trapsignal_test_hook to take each one instead; null otherwise.
__attribute__((weak)) void (*trapsignal_test_hook)(struct lwp*, ksiginfo_t*);
__attribute__((weak)) void trapsignal(struct lwp* l, ksiginfo_t* ksi) {
    if (trapsignal_test_hook != nullptr) {
        trapsignal_test_hook(l, ksi);
        return;
    }
    mutex_enter(l->l_proc->p_lock);
    exit1(l, W_EXITCODE(0, ksi->ksi_signo & 0x7f));
}

// stand-in: debugger
// No debugger: never deals with the trap.
__attribute__((weak)) int kdb_trap(int, struct trapframe*) { return 0; }
}
