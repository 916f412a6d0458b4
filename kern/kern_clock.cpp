// The machine-independent side of the periodic clocks: hardclock drives
// the interval timers, the scheduler's clocks, the tick count, the
// timecounter windup and the callout wheel; statclock charges time.

#include <stdint.h>

#include <machine/atomic.h>
#include <machine/cpu.h>
#include <machine/frame.h>

#include "kern/kern_clock.h"
#include "sys/resourcevar.h"
#include "sys/callout.h"
#include "sys/clock_intr.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "sys/timetc.h"
#include "sys/timevar.h"


extern "C" {
int hz = 100;
int tick = 1000000 / 100;
int tickadj = 240000 / (60 * 100);  // 40: reported through sysctl only
int stathz;
int profhz;
int psratio;
int psdiv;
int schedhz;
int hardscheddiv;
int profprocs;
int profsrc;
volatile int hardclock_ticks;

uint32_t get_intr_timecount(struct timecounter*) { return static_cast<uint32_t>(hardclock_ticks); }

struct timecounter intr_timecounter = {
    get_intr_timecount, nullptr, 0xFFFFFFFFu, 0, "clockinterrupt", 0, nullptr, nullptr,
};

void initclocks(void) {
    intr_timecounter.tc_frequency = static_cast<uint64_t>(hz);
    psdiv = 1;
    tc_init(&intr_timecounter);
    cpu_initclocks();
    int i = stathz != 0 ? stathz : hz;
    if (profhz == 0) profhz = i;
    psratio = profhz / i;
    if (schedhz == 0) {
        hardscheddiv = hz / 16;
        if (hardscheddiv <= 0) panic("hardscheddiv");
    }
}

void schedclock(struct lwp* l) {
    if (l->l_flag & LW_IDLE) return;
    sched_schedclock(l);
}

void startprofclock(struct proc* p) {
    if (p->p_stflag & PST_PROFIL) return;
    p->p_stflag |= PST_PROFIL;
    if (++profprocs == 1 && stathz != 0) psdiv = psratio;
}

void stopprofclock(struct proc* p) {
    if (!(p->p_stflag & PST_PROFIL)) return;
    p->p_stflag &= ~PST_PROFIL;
    if (--profprocs == 0 && stathz != 0) psdiv = 1;
}
void hardclock(struct trapframe* frame) {
    struct cpu_info* ci = curcpu();
    struct schedstate_percpu* spc = &ci->ci_schedstate;
    struct lwp* l = ci->ci_onproc;
    timer_tick(l, TRAP_USERMODE(frame));
    if (stathz == 0) statclock(frame);
    if (schedhz == 0 && static_cast<int>(--spc->spc_schedticks) <= 0) {
        schedclock(l);
        spc->spc_schedticks = static_cast<u_int>(hardscheddiv);
    }
    if (--spc->spc_ticks <= 0) sched_tick(ci);
    hardclock_ticks = hardclock_ticks + 1;
    tc_ticktock();
    callout_hardclock();
}

// The statistics lock is taken only for a thread that is not idle.
void statclock(struct trapframe* frame) NO_THREAD_SAFETY_ANALYSIS {
    struct cpu_info* ci = curcpu();
    struct schedstate_percpu* spc = &ci->ci_schedstate;
    if (spc->spc_psdiv != psdiv) {
        spc->spc_psdiv = spc->spc_pscnt = psdiv;
        setstatclockrate(psdiv == 1 ? stathz : profhz);
    }
    struct lwp* l = ci->ci_onproc;
    struct proc* p = nullptr;
    if (!(l->l_flag & LW_IDLE)) {
        p = l->l_proc;
        mutex_spin_enter(&p->p_stmutex);
    }
    bool profiled = p != nullptr && (p->p_stflag & PST_PROFIL) && profsrc == 0;
    if (TRAP_USERMODE(frame)) {
        if (profiled) addupc_intr(l, frame->tf_pc);
        if (--spc->spc_pscnt > 0) {
            if (p != nullptr) mutex_spin_exit(&p->p_stmutex);
            return;
        }
        p->p_uticks++;
        spc->spc_cp_time[p->p_nice > NZERO ? CP_NICE : CP_USER]++;
    } else {
        if (profiled) addupc_intr(l, l->l_md.md_tf->tf_pc);
        if (--spc->spc_pscnt > 0) {
            if (p != nullptr) mutex_spin_exit(&p->p_stmutex);
            return;
        }
        if (ci->ci_intr_depth > 1 || (l->l_pflag & LP_INTR)) {
            if (p != nullptr) p->p_iticks++;
            spc->spc_cp_time[CP_INTR]++;
        } else if (p != nullptr) {
            p->p_sticks++;
            spc->spc_cp_time[CP_SYS]++;
        } else {
            spc->spc_cp_time[CP_IDLE]++;
        }
    }
    spc->spc_pscnt = psdiv;
    if (p != nullptr) {
        atomic_inc_uint(&l->l_cpticks);
        mutex_spin_exit(&p->p_stmutex);
    }
}

}  // extern "C"
