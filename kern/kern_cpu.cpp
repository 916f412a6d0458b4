// The CPUs as the machine-independent kernel sees them: attachment to its
// services, each CPU's idle thread, lookup, online/offline changes, the
// model string and the CPU control device.

#include "sys/cpu.h"

#include <stdint.h>

#include <machine/cpu.h>
#include <machine/intr.h>

#include "sys/callout.h"
#include "sys/kauth.h"
#include "sys/pcu.h"
#include "sys/xcall.h"
#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/ilist.h"
#include "sys/intr.h"
#include "sys/kcpuset.h"
#include "sys/kmem.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/percpu.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/select.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "uvm/uvm_extern.h"

#include "kern/kern_runq_internal.h"

// Held by cpuctl_ioctl across each command. cpu_setstate takes no lock of its own, so a caller
// that bypasses the ioctl has to serialize state changes itself.
kmutex_t cpu_lock;
kcpuset_t* kcpuset_attached;
kcpuset_t* kcpuset_running;
u_int ncpu;
u_int ncpuonline;
struct cpu_info** cpu_infos;
int maxcpus = MAXCPUS;
bool mp_online;

// Has to run before mi_cpu_attach, which sets bits in kcpuset_attached. CPU 0 enters the running
// set by hand here; a CPU is also added by its own idle_loop.
void mi_cpu_init(void) {
    mutex_init(&cpu_lock, MUTEX_DEFAULT, SPL_NONE);
    kcpuset_create(&kcpuset_attached, true);
    kcpuset_create(&kcpuset_running, true);
    kcpuset_set(kcpuset_running, 0);
}

// The index is the value of ncpu before it is raised, so CPUs are numbered 0, 1, 2 in order of
// attachment. ncpu goes up at the very end, which keeps loops bounded by it away from a CPU that
// is still being set up.
int mi_cpu_attach(struct cpu_info* ci) {
    ci->ci_index = ncpu;
    kcpuset_set(kcpuset_attached, ci->ci_index);
    kcpuset_create(&ci->ci_data.cpu_kcpuset, true);
    kcpuset_set(ci->ci_data.cpu_kcpuset, ci->ci_index);

    ihead_init(ci->ci_data.cpu_ld_locks);
    ci->ci_data.cpu_ld_lock = 0;
    kern::snprintf(ci->ci_data.cpu_name, sizeof ci->ci_data.cpu_name, "cpu%d", static_cast<int>(ci->ci_index));

    // The first attachment makes the table. It is zeroed, so a slot with no CPU reads as null,
    // which cpuctl_cpu passes on and the ioctls turn into ESRCH.
    if (cpu_infos == nullptr)
        cpu_infos = static_cast<struct cpu_info**>(kmem_zalloc(sizeof(cpu_infos[0]) * (maxcpus + 1), KM_SLEEPOK));
    cpu_infos[ci->ci_index] = ci;

    sched_cpuattach(ci);
    if (int error = create_idle_lwp(ci)) return error;
    // The CPU doing the attaching is already running curlwp; another one will begin in its idle
    // thread, so create_idle_lwp must come first.
    ci->ci_data.cpu_onproc = ci == curcpu() ? curlwp : ci->ci_data.cpu_idlelwp;

    percpu_init_cpu(ci);
    softint_init(ci);
    callout_init_cpu(ci);
    xc_init_cpu(ci);
    pool_cache_cpu_init(ci);
    selsysinit(ci);
    cache_cpu_init(ci);

    ihead_init(ci->ci_data.cpu_biodone);
    ncpu++;
    ncpuonline++;
    return 0;
}

// A failure to create the thread panics, so a return from here means success and cpu_idlelwp is
// set.
int create_idle_lwp(struct cpu_info* ci) {
    struct lwp* l;
    int error = kthread_create(PRI_IDLE, KTHREAD_IDLE | KTHREAD_MPSAFE, ci, idle_loop, nullptr, &l, "idle/%u",
                               ci->ci_index);
    if (error != 0) panic("create_idle_lwp: error %d", error);
    lwp_lock(l);
    l->l_flag |= LW_IDLE;
    lwp_unlock(l);
    l->l_cpu = ci;
    ci->ci_data.cpu_idlelwp = l;
    return 0;
}

void idle_loop(void*) {
    struct cpu_info* ci = curcpu();
    struct schedstate_percpu* spc = &ci->ci_schedstate;
    struct lwp* l = curlwp;

    // Other CPUs may be adding themselves to the same set at this moment, hence the atomic form.
    kcpuset_atomic_set(kcpuset_running, ci->ci_index);
    ci->ci_data.cpu_onproc = l;
    lwp_lock(l);
    binuptime(&l->l_stime);
    lwp_unlock(l);
    (void)splsched();
    spc->spc_flags |= SPCF_RUNNING;
    splx(SPL_NONE);
    l->l_pflag |= LP_RUNNING;
    l->l_stat = LSONPROC;

    // The run queue's count read in place: the loop spins on it, and the
    // call of the general check costs as much as the rest of a pass.
    const volatile u_int& queued = kern_runq::cpu_runqueue(ci)->r_count;
    for (;;) {
        sched_idle();
        // The count is tested again after each step that takes time, since a thread may be queued
        // during page zeroing or while the CPU sleeps. With nothing queued and no reschedule
        // wanted the pass restarts without the cost of mi_switch. An offline CPU skips the page
        // zeroing.
        if (queued == 0) {
            if ((spc->spc_flags & SPCF_OFFLINE) == 0) uvm_pageidlezero();
            if (queued == 0) {
                cpu_idle();
                if (queued == 0 && !ci->ci_want_resched) continue;
            }
        }
        lwp_lock(l);
        mi_switch(l);
    }
}

// There is no range check: callers pass an index below ncpu, or go through cpuctl_cpu. Until the
// first attachment any index yields cpu_info_store.
struct cpu_info* cpu_lookup(u_int idx) {
    if (cpu_infos == nullptr) return &cpu_info_store;
    return cpu_infos[idx];
}

namespace {

// Sent to the CPU concerned by cpu_setstate. Raising the level keeps the read and write of
// spc_flags in one piece against the scheduler's interrupts on this CPU.
void cpu_xc_online(void* arg1, void*) {
    auto* ci = static_cast<struct cpu_info*>(arg1);
    int s = splsched();
    ci->ci_schedstate.spc_flags &= ~SPCF_OFFLINE;
    splx(s);
}

// Marks the CPU offline, then moves its threads to the lowest-numbered online CPU. The result is
// reported through SPCF_OFFLINE alone: still set means success, cleared again means a thread could
// not move.
void cpu_xc_offline(void* arg1, void*) {
    auto* ci = static_cast<struct cpu_info*>(arg1);
    struct schedstate_percpu* spc = &ci->ci_schedstate;
    int s = splsched();
    spc->spc_flags |= SPCF_OFFLINE;
    splx(s);

    // The flag is already set on ci, so this search cannot choose the CPU that is being emptied.
    struct cpu_info* target = nullptr;
    for (u_int i = 0; i < ncpu; i++) {
        struct cpu_info* c = cpu_lookup(i);
        if (c != nullptr && (c->ci_schedstate.spc_flags & SPCF_OFFLINE) == 0) {
            target = c;
            break;
        }
    }
    if (target == nullptr) panic("cpu_xc_offline: no online CPU");

    // Every thread, through the processes' lists of them.
    bool stuck = false;
    if (proc_lock != nullptr) mutex_enter(proc_lock);
    for (struct proc* p = allproc_head; p != nullptr && !stuck; p = p->p_list.le_next) {
        for (struct lwp* l = p->p_lwps; l != nullptr; l = l->l_sibling.le_next) {
            if (l->l_cpu != ci || (l->l_pflag & (LP_BOUND | LP_INTR)) != 0) continue;
            lwp_lock(l);
            // lwp_migrate is entered with the thread locked and this path does not unlock
            // afterwards; the path for a thread whose affinity excludes the target unlocks by
            // itself.
            if (l->l_affinity == nullptr || kcpuset_isset(l->l_affinity, target->ci_index)) {
                lwp_migrate(l, target);
                continue;
            }
            lwp_unlock(l);
            stuck = true;
            break;
        }
    }
    if (proc_lock != nullptr) mutex_exit(proc_lock);
    // Going back online undoes the flag only. Threads moved before the stuck one was met stay on
    // the target.
    if (stuck) {
        s = splsched();
        spc->spc_flags &= ~SPCF_OFFLINE;
        splx(s);
        return;
    }
    pcu_save_all_on_cpu();
}

}  // namespace

// Asking for the state the CPU is already in returns 0 and leaves spc_lastmod alone.
int cpu_setstate(struct cpu_info* ci, bool online) {
    struct schedstate_percpu* spc = &ci->ci_schedstate;
    if (online) {
        if ((spc->spc_flags & SPCF_OFFLINE) == 0) return 0;
        ncpuonline++;
        xc_wait(xc_unicast(0, cpu_xc_online, ci, nullptr, ci));
        spc->spc_lastmod = time_second;
        return 0;
    }
    if (spc->spc_flags & SPCF_OFFLINE) return 0;
    // Counts the online CPUs in the same processor set, ci included. A count of 1 means ci is the
    // last one there, and the request ends in EBUSY.
    u_int nonline = 0;
    for (u_int i = 0; i < ncpu; i++) {
        struct cpu_info* c = cpu_lookup(i);
        if (c != nullptr && c->ci_schedstate.spc_psid == spc->spc_psid &&
            (c->ci_schedstate.spc_flags & SPCF_OFFLINE) == 0)
            nonline++;
    }
    if (nonline < 2) return EBUSY;
    // Lowered before the cross-call and raised again below if the CPU had to stay online.
    ncpuonline--;
    xc_wait(xc_unicast(0, cpu_xc_offline, ci, nullptr, ci));
    if (spc->spc_flags & SPCF_OFFLINE) {
        spc->spc_lastmod = time_second;
        return 0;
    }
    // A thread that could not move kept the CPU online: it still counts.
    ncpuonline++;
    return EBUSY;
}

int cpu_setintr(struct cpu_info*, bool) { return EOPNOTSUPP; }
u_int cpu_intr_count(struct cpu_info*) { return 0; }

bool cpu_softintr_p(void) { return (curlwp->l_pflag & LP_INTR) != 0; }

void cpuctlattach(int) {}

namespace {

// The CPU of a record's index, or NULL.
struct cpu_info* cpuctl_cpu(u_int id) {
    if (id >= static_cast<u_int>(maxcpus)) return nullptr;
    return cpu_lookup(id);
}

int cpuctl_getstate(struct cpustate* cs) {
    // The record is both input and output, so the index is saved before the clearing. On ESRCH the
    // caller gets a record that is zero but for cs_id.
    const u_int id = cs->cs_id;
    memset(cs, 0, sizeof *cs);
    cs->cs_id = id;
    struct cpu_info* ci = cpuctl_cpu(id);
    if (ci == nullptr) return ESRCH;
    const struct schedstate_percpu* spc = &ci->ci_schedstate;
    cs->cs_online = (spc->spc_flags & SPCF_OFFLINE) == 0;
    cs->cs_intr = (spc->spc_flags & SPCF_NOINTR) == 0;
    // The time is split in two halves: 0x100000005 gives cs_lastmod 5 and cs_lastmodhi 1.
    cs->cs_lastmod = static_cast<uint32_t>(spc->spc_lastmod);
    cs->cs_lastmodhi = static_cast<int32_t>(spc->spc_lastmod >> 32);
    cs->cs_intrcnt = cpu_intr_count(ci) + 1;
    cs->cs_hwid = static_cast<uint32_t>(ci->ci_cpuid);
    return 0;
}

}  // namespace

int cpuctl_ioctl(dev_t_k, u_long cmd, void* data, int, struct lwp* l) {
    int error = 0;
    mutex_enter(&cpu_lock);
    switch (cmd) {
    case IOC_CPU_SETSTATE: {
        auto* cs = static_cast<struct cpustate*>(data);
        // Changing a CPU's state is the one command that asks for authorization, and it does so
        // before the index is looked at.
        error = kauth_authorize_system(l != nullptr ? l->l_cred : nullptr, 4, 3, cs, nullptr, nullptr);
        if (error != 0) break;
        struct cpu_info* ci = cpuctl_cpu(cs->cs_id);
        if (ci == nullptr) {
            error = ESRCH;
            break;
        }
        error = cpu_setstate(ci, cs->cs_online != 0);
        break;
    }
    case IOC_CPU_GETSTATE:
        error = cpuctl_getstate(static_cast<struct cpustate*>(data));
        break;
    case IOC_CPU_GETCOUNT:
        *static_cast<int*>(data) = static_cast<int>(ncpu);
        break;
    // Only 0 is accepted, and it is replaced by the index of cpu_info_store.
    case IOC_CPU_MAPID: {
        auto* id = static_cast<int*>(data);
        if (*id != 0) {
            error = ESRCH;
            break;
        }
        *id = static_cast<int>(cpu_info_store.ci_index);
        break;
    }
    default:
        error = ENOTTY;
    }
    mutex_exit(&cpu_lock);
    return error;
}

// Only the ioctls do anything; the other entries answer as an always-ready
// device with no data would.
const struct cdevsw cpuctl_cdevsw = {
    nullop, nullop,     enodev, enodev, cpuctl_ioctl, voidop, nullptr, seltrue,
    enodev, eopnotsupp, enodev, DEVSW_OTHER | DEVSW_MPSAFE,
};
