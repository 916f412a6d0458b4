// Board tests that run threads: the CPU brought up once as `main` will
// before it first switches (idle and soft-interrupt threads, run queue,
// sleep table, `cold` cleared, the CPU marked running, thread 0 complete),
// and per test the level lowered to 0; the boot level and the interrupt
// mask come back afterwards.
#pragma once

#include <machine/armreg.h>
#include <machine/cpu.h>
#include <machine/frame.h>
#include <machine/intr.h>

#include "sys/cpu.h"
#include "sys/kcpuset.h"
#include "sys/lwp.h"
#include "sys/percpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sleepq.h"
#include "sys/syncobj.h"
#include "sys/systm.h"
#include "sys/turnstile.h"
#include "uvm/uvm_extern.h"

namespace ktest_cpu {

inline void bring_up() {
    static bool up;
    if (up) return;
    up = true;
    struct cpu_info* ci = curcpu();
    // Thread 0 as its own set-up will leave it.
    lwp0.l_stat = LSONPROC;
    lwp0.l_pflag |= LP_RUNNING | LP_MPSAFE;
    lwp0.l_flag |= LW_SYSTEM;
    lwp0.l_priority = MAXPRI_USER;
    lwp0.l_inheritedprio = PRI_NONE;
    lwp0.l_kpribase = PRI_KERNEL;
    lwp0.l_syncobj = &sched_syncobj;
    lwp0.l_proc = &proc0;
    lwp0.l_refcnt = 1;
    lwp0.l_lid = 1;
    lwp0.l_ts = &turnstile0;
    if (ci->ci_data.cpu_callout == nullptr) callout_startup();  // main's step 23
    callout_init(&lwp0.l_timeout_ch, 0);
    callout_setfunc(&lwp0.l_timeout_ch, sleepq_timeout, &lwp0);
    lwp0.l_md.md_tf = reinterpret_cast<struct trapframe*>(uvm_lwp_getuarea(&lwp0) + USPACE - sizeof(struct trapframe));

    mi_cpu_init();
    if (!kc_initialised) kcpuset_sysinit();
    if (percpu_offset_arena == nullptr) percpu_init();
    sched_rqinit();
    turnstile_init();
    sleeptab_init(&sleeptab);
    mi_cpu_attach(ci);
    runq_init();
    synch_init();
    cold = 0;
    ci->ci_schedstate.spc_flags |= SPCF_RUNNING;
}

class fixture {
  public:
    fixture() : cpl_(curcpu()->ci_cpl), psr_(GetCPSR()) {
        bring_up();
        curcpu()->ci_cpl = SPL_NONE;
    }
    ~fixture() {
        curcpu()->ci_cpl = cpl_;
        SetCPSR(I32_bit | F32_bit, psr_ & (I32_bit | F32_bit));
    }
    fixture(const fixture&) = delete;
    fixture& operator=(const fixture&) = delete;

  private:
    int cpl_;
    u_int psr_;
};

// Gives the CPU away until done is set (by the threads under test).
inline bool yield_until(volatile bool& done, int rounds = 10000) {
    for (int i = 0; i < rounds && !done; i++) yield();
    return done;
}

}  // namespace ktest_cpu
