// STAND-IN for the services the exception entry and the trap handlers call
// before their owners exist.  Each is weak, so the owner's definition
// replaces it; the file goes once they all exist.
//   - system calls and ASTs (swi_handler, ast; the system-call code),
//   - signals, the return to user mode, credentials (trapsignal, userret,
//     lwp_update_creds, kauth_cred_geteuid; the process code),
//   - the debugger (kdb_trap),
//   - the VM fault handler and the maps (uvm_fault_internal, kernel_map,
//     fault_proc_map, fault_proc_pmap; the VM system).

#include <machine/frame.h>

#include "arch/arm/exception_standin.h"
#include "sys/systm.h"

#define STANDIN __attribute__((weak))

extern "C" {

STANDIN void swi_handler(struct trapframe* tf) {
    panic("swi_handler: system calls are not built yet (pc 0x%08x)", (u_int)tf->tf_pc);
}

// Nothing posts an AST yet.  TEST HOOK: a board test of the exit's AST
// loop sets ast_test_hook to see each call; null otherwise.
void (*ast_test_hook)(struct trapframe*);
STANDIN void ast(struct trapframe* tf) {
    if (ast_test_hook != nullptr) ast_test_hook(tf);
}

STANDIN void trapsignal(struct lwp*, ksiginfo_t* ksi) {
    panic("trapsignal: signals are not built yet (signal %d code %d addr %p)", ksi->ksi_signo, ksi->ksi_code,
          ksi->ksi_addr);
}

STANDIN void userret(struct lwp*) {}

STANDIN void lwp_update_creds(struct lwp*) {}

// Nothing has credentials yet, so nothing asks.
STANDIN uint32_t kauth_cred_geteuid(struct kauth_cred*) {
    panic("kauth_cred_geteuid: credentials are not built yet");
}

// No debugger: never deals with the trap.
STANDIN int kdb_trap(int, struct trapframe*) { return 0; }

// Without a VM system every fault the physical map cannot fix is an
// unresolvable one.
STANDIN int uvm_fault_internal(struct vm_map*, vaddr_t, vm_prot_t, int) { return EFAULT; }
STANDIN struct vm_map* kernel_map = nullptr;
STANDIN struct vm_map* fault_proc_map(struct proc*) { return nullptr; }
STANDIN struct pmap* fault_proc_pmap(struct proc*) { return nullptr; }
}
