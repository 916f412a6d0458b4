// The services around the trap handlers, for their host tests: the user
// instruction fetch, signals, the return to user, the debugger and the
// program status, each recorded or set here.  The definitions are weak, so
// the owners' host definitions win once they exist.
#pragma once

#include <map>
#include <vector>

#include <machine/types.h>

#include <machine/cpu.h>
#include <machine/pcb.h>

#include "arch/arm/exception_standin.h"
#include "sys/lwp.h"

namespace trap_host {

extern std::map<u_int, u_int> user_text;  // what fuword reads; -1 elsewhere
extern std::vector<ksiginfo_t> signals;    // every trapsignal, in order
extern int userrets;
extern u_int cpsr_now;                     // what SetCPSR and GetCPSR work on
extern int kdb_result;                     // what kdb_trap returns
extern int kdb_traps;                      // its calls
extern register_t kdb_new_pc;              // non-zero: where it moves the pc

// Empties the records; SVC mode with interrupts off; kdb_trap deals with
// every trap.
void reset();

// A thread with a PCB as the current LWP for one test; the one before comes
// back when it ends.
struct current_lwp {
    struct lwp* saved = curlwp;
    struct lwp me {};
    struct pcb pcb {};
    current_lwp() {
        me.l_addr = &pcb;
        curcpu()->ci_curlwp = &me;
    }
    ~current_lwp() { curcpu()->ci_curlwp = saved; }
    current_lwp(const current_lwp&) = delete;
    current_lwp& operator=(const current_lwp&) = delete;
};

}  // namespace trap_host
