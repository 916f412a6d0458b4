// Statistical profiling of a user program's pc into a buffer of 16-bit
// counters in the program's own memory.  The clock interrupt counts with
// the interrupt-safe user accesses; a tick whose counter cannot be reached
// there is owed and charged from thread context on the way back to user
// mode.  p_stmutex guards the profiling record and is never held across an
// access to user memory.

#include "sys/resourcevar.h"

#include <machine/cpu.h>

#include "kern/kern_clock.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

// The counter's byte offset for pc, or -1 when pc is not profiled.
intptr_t counter_offset(const struct uprof* prof, uintptr_t pc) {
    if (pc < prof->pr_off) return -1;
    const uint64_t off = (static_cast<uint64_t>(pc - prof->pr_off) * prof->pr_scale >> 16) & ~uint64_t{1};
    if (off >= prof->pr_size) return -1;
    return static_cast<intptr_t>(off);
}

}  // namespace

extern "C" {

int sys_profil(struct lwp* l, const struct sys_profil_args* uap, register_t*) {
    const u_int scale = SCARG(uap, scale);
    if (scale > 0x10000) return EINVAL;
    struct proc* p = l->l_proc;
    mutex_spin_enter(&p->p_stmutex);
    if (scale == 0) {
        stopprofclock(p);
    } else {
        struct uprof* prof = &p->p_stats->p_prof;
        prof->pr_off = SCARG(uap, offset);
        prof->pr_scale = scale;
        prof->pr_base = SCARG(uap, samples);
        prof->pr_size = SCARG(uap, size);
        startprofclock(p);
    }
    mutex_spin_exit(&p->p_stmutex);
    return 0;
}

// Entered with p_stmutex held, which its header (struct proc opaque there) cannot name.
void addupc_intr(struct lwp* l, uintptr_t pc) NO_THREAD_SAFETY_ANALYSIS {
    struct proc* p = l->l_proc;
    struct uprof* prof = &p->p_stats->p_prof;
    const intptr_t off = counter_offset(prof, pc);
    if (off < 0) return;
    char* addr = static_cast<char*>(prof->pr_base) + off;
    mutex_spin_exit(&p->p_stmutex);
    const int v = fuswintr(addr);
    if (v != -1 && suswintr(addr, static_cast<short>(v + 1)) != -1) {
        mutex_spin_enter(&p->p_stmutex);
        return;
    }
    mutex_spin_enter(&p->p_stmutex);
    prof->pr_addr = pc;
    prof->pr_ticks++;
    l->l_pflag |= LP_OWEUPC;
    curcpu()->ci_astpending = 1;
}

void addupc_task(struct lwp* l, uintptr_t pc, u_int ticks) {
    if (ticks == 0) return;
    struct proc* p = l->l_proc;
    struct uprof* prof = &p->p_stats->p_prof;
    mutex_spin_enter(&p->p_stmutex);
    const intptr_t off = (p->p_stflag & PST_PROFIL) != 0 ? counter_offset(prof, pc) : -1;
    char* addr = static_cast<char*>(prof->pr_base) + (off < 0 ? 0 : off);
    mutex_spin_exit(&p->p_stmutex);
    if (off < 0) return;
    uint16_t v;
    if (copyin(addr, &v, sizeof v) == 0) {
        v = static_cast<uint16_t>(v + ticks);
        if (copyout(&v, addr, sizeof v) == 0) return;
    }
    // An unwritable buffer ends profiling.
    mutex_spin_enter(&p->p_stmutex);
    stopprofclock(p);
    mutex_spin_exit(&p->p_stmutex);
}

void addupc_owed(struct lwp* l) {
    struct proc* p = l->l_proc;
    struct uprof* prof = &p->p_stats->p_prof;
    mutex_spin_enter(&p->p_stmutex);
    const uintptr_t pc = prof->pr_addr;
    const u_int ticks = prof->pr_ticks;
    prof->pr_ticks = 0;
    mutex_spin_exit(&p->p_stmutex);
    addupc_task(l, pc, ticks);
}

}  // extern "C"
