// Stand-ins for the services the exception entry and the trap handlers
// call before their owners exist.  Each is weak, so the owner's definition
// replaces it; the file goes once they all exist.  The host tests define
// their own (arch/arm/tests/trap_host_env.cpp).

#include <machine/frame.h>

#include "arch/arm/exception_standin.h"
#include "sys/systm.h"

extern "C" {

// stand-in: processes (signals)
// TEST HOOK: board tests of the traps that post a signal set
// trapsignal_test_hook to take each one in place of the panic; null
// otherwise.
__attribute__((weak)) void (*trapsignal_test_hook)(struct lwp*, ksiginfo_t*);
__attribute__((weak)) void trapsignal(struct lwp* l, ksiginfo_t* ksi) {
    if (trapsignal_test_hook != nullptr) {
        trapsignal_test_hook(l, ksi);
        return;
    }
    panic("trapsignal: signals are not built yet (signal %d code %d addr %p)", ksi->ksi_signo, ksi->ksi_code,
          ksi->ksi_addr);
}


// stand-in: debugger
// No debugger: never deals with the trap.
__attribute__((weak)) int kdb_trap(int, struct trapframe*) { return 0; }
}
