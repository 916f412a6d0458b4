// Declarations of the services the trap handlers call before their owners
// exist: signals, the return to user mode, credentials, the debugger.
// Each owner's header replaces its entry (the host tests define their own
// doubles).
#pragma once

#include <machine/types.h>

#include "sys/kauth.h"
#include "sys/lwp.h"    // lwp_update_creds, LPR_CRMOD
#include "sys/systm.h"  // fuword, fusubailout, the probe reads
#include "uvm/uvm_prot.h"

struct kauth_cred;
struct lwp;
struct proc;
struct pmap;
struct trapframe;
struct vm_map;

#include "arch/arm/syscall.h"          // userret
#include "kern/kern_sig_standin.h"  // ksiginfo_t
// Guarded: the host tests see the C library's names first.
#ifndef SIGILL
#define SIGILL 4
#endif
#ifndef SIGTRAP
#define SIGTRAP 5
#endif
#ifndef SIGKILL
#define SIGKILL 9
#endif
#ifndef SIGBUS
#define SIGBUS 10
#endif
#ifndef SIGSEGV
#define SIGSEGV 11
#endif
#ifndef ILL_ILLOPC
#define ILL_ILLOPC 1
#endif
#ifndef ILL_ILLTRP
#define ILL_ILLTRP 4
#endif
#ifndef TRAP_BRKPT
#define TRAP_BRKPT 1
#endif
#ifndef SEGV_MAPERR
#define SEGV_MAPERR 1
#endif
#ifndef SEGV_ACCERR
#define SEGV_ACCERR 2
#endif
#ifndef BUS_ADRALN
#define BUS_ADRALN 1
#endif
#ifndef BUS_ADRERR
#define BUS_ADRERR 2
#endif
// ---- end of the block.


#include <machine/db_machdep.h>  // kdb_trap

extern "C" {
// The kernel's own map (kernel memory's, uvm/uvm_km.h).
extern struct vm_map* kernel_map;
}
#include "arch/arm/fault_vm.h"
#include "uvm/uvm_extern.h"  // uvm_grow
#include "uvm/uvm_fault.h"
