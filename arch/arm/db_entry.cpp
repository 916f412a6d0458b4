// The debugger's entry on the SA-110: the trap entry every road into the
// debugger ends in, the undefined-instruction handler that turns the
// breakpoint word into a stop, and the explicit entry.

#include <machine/atomic.h>
#include <machine/cpu.h>
#include <machine/db_machdep.h>
#include <machine/intr.h>
#include <machine/undefined.h>

#include "ddb/db_command.h"
#include "sys/cons.h"
#include "sys/systm.h"

namespace {

struct undefined_handler db_uh;

// A stop at an undefined instruction that was not a breakpoint, continued
// without moving the pc: db_trapper hands it back to the platform, whose
// own report and panic follow.  The platform offers the same frame to
// kdb_trap once more; that second entry is declined, not a second stop.
const struct trapframe* passed_on_tf;
register_t passed_on_pc;

volatile unsigned* active_counter() { return reinterpret_cast<volatile unsigned*>(&db_active); }

}  // namespace

extern "C" int kdb_trap(int type, struct trapframe* tf) {
    const bool passed_on = tf == passed_on_tf && tf->tf_pc == passed_on_pc;
    passed_on_tf = nullptr;
    const bool fault = type != T_BREAKPOINT && type != T_EXPLICIT;
    if (fault && passed_on) return 0;
    // A fault inside a command abandons the command, not the debugger.
    if (fault && db_recover != nullptr) db_error("Faulted in DDB; continuing...\n");

    const int s = splhigh();
    struct cpu_info* ci = curcpu();
    // Only a breakpoint hit by a command (call) nests: the outer stop's
    // registers are its own again afterwards.
    const db_regs_t outer = ddb_regs;
    void* const outer_ci = ci->ci_ddb_regs;
    ddb_regp = &ddb_regs;
    ci->ci_ddb_regs = ddb_regp;
    ddb_regs = *tf;

    atomic_inc_uint(active_counter());
    cnpollc(1);
    db_trap(type, 0);
    cnpollc(0);
    atomic_dec_uint(active_counter());

    ci->ci_ddb_regs = outer_ci;
    // Register changes made in the debugger, the pc too, take effect.
    *tf = ddb_regs;
    ddb_regs = outer;
    splx(s);
    return 1;
}

int db_trapper(u_int addr, u_int insn, struct trapframe* tf, int fault_code) {
    // User programs' undefined instructions are theirs (a signal).
    if (fault_code != 0) return 1;
    if (IS_BREAKPOINT_WORD(insn)) {
        kdb_trap(T_BREAKPOINT, tf);
        return 0;
    }
    kdb_trap(T_EXPLICIT, tf);
    if (tf->tf_pc != static_cast<register_t>(addr)) return 0;
    // Returning "handled" would run the same instruction again, for ever.
    passed_on_tf = tf;
    passed_on_pc = tf->tf_pc;
    return 1;
}

void db_machine_init(void) {
    // Start-up calls this twice (initarm_common, then initarm); linking the
    // record again would close the list into a ring.
    for (const struct undefined_handler* h = undefined_handlers[NUM_UNKNOWN_HANDLERS].lh_first; h != nullptr;
         h = h->uh_link.le_next)
        if (h == &db_uh) return;
    // After undefined_init's class-16 handler, which takes user programs'
    // debugger breakpoints; this one takes only the kernel's.
    db_uh = {};
    db_uh.uh_handler = db_trapper;
    install_coproc_handler_static(NUM_UNKNOWN_HANDLERS, &db_uh);
    db_entry_ready = true;
}

extern "C" void cpu_Debugger(void) {
#ifdef __arm__
    __asm volatile(".word 0xe7ffffff");
#else
    // The host has no breakpoint word; its tests call kdb_trap directly.
    __builtin_trap();
#endif
}
