// Soft interrupts.  Each CPU has one area holding its four level records
// and its table of handlers; a handler's cookie is its record's offset in
// the area, so one cookie names the handler on every CPU.  A pending
// level runs in its own thread, which the platform switches to directly
// on top of the interrupted thread (softint_switch); only when a handler
// blocks does the level thread meet the scheduler.

#include "sys/intr.h"

#include <stddef.h>
#include <stdint.h>

#include <machine/cpu.h>
#include <machine/intr.h>
#include <machine/param.h>
#include <machine/pmap.h>

#include "arch/cats/footbridge_intr.h"
#include "kern/kern_softint_internal.h"
#include "sys/ipi.h"
#include "sys/xcall.h"
#include "lib/libkern/libkern.h"
#include "sys/cpu.h"
#include "sys/evcnt.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "sys/vmem.h"
#include "sys/ilist.h"
#include "uvm/uvm_extern.h"

// Weak, so a kernel without it still links; softint_dispatch tests the address before calling.
extern "C" void pserialize_switchpoint(void) __attribute__((weak));
// Networking's legacy input routines.
extern "C" void arpintr(void*);
extern "C" void atintr(void*);

namespace {

constexpr int schedppq = 1;
struct level_desc {
    const char* name;
    pri_t pri;
};
// Indexed by the SOFTINT_ level numbers, so the order must follow them. Serial runs at MAXPRI,
// with net, bio and clock one, two and three steps below.
constexpr level_desc levels[SOFTINT_COUNT] = {
    {"bio", MAXPRI - 2 * schedppq},
    {"clk", MAXPRI - 3 * schedppq},
    {"ser", MAXPRI},
    {"net", MAXPRI - schedppq},
};
constexpr int setup_order[SOFTINT_COUNT] = {SOFTINT_NET, SOFTINT_BIO, SOFTINT_CLOCK, SOFTINT_SERIAL};

// Guards the handler tables while slots are claimed, released or copied to a new CPU. Scheduling
// and dispatch do not take it: they work on their own CPU's queues at splhigh.
kmutex_t softint_lock;
// Null until the first CPU is set up; its table is then the source for the CPUs that follow.
struct cpu_info* softint_first_cpu;

// Does nothing on purpose: softint_disestablish needs only the wait until every CPU has run it.
void xc_nothing(void*, void*) {}

struct softcpu* cpu_softcpu(struct cpu_info* ci) { return static_cast<struct softcpu*>(ci->ci_data.cpu_softcpu); }

// Calls f on the area of every CPU that has one, the one being attached
// included.
template <typename F>
void for_each_softcpu(F f) {
    for (int i = 0; i < maxcpus; i++) {
        struct cpu_info* ci = cpu_lookup(static_cast<u_int>(i));
        if (ci != nullptr && ci->ci_data.cpu_softcpu != nullptr) f(cpu_softcpu(ci));
    }
}

// Works for any CPU's area because all are laid out alike.
struct softhand* handler_of(struct softcpu* sc, void* cookie) {
    return reinterpret_cast<struct softhand*>(reinterpret_cast<uint8_t*>(sc) + reinterpret_cast<uintptr_t>(cookie));
}

void* cookie_of(struct softcpu* sc, u_int index) {
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(&sc->sc_hand[index]) - reinterpret_cast<uintptr_t>(sc));
}

// A level's handlers waiting to run, in the order they were scheduled.
isimpleq<&softhand::sh_next> pending(struct softint* si) { return {si->si_first, si->si_last}; }

void init_level(struct softcpu* sc, struct cpu_info* ci, int level) {
    struct softint* si = &sc->sc_int[level];
    pending(si).init();
    si->si_cpu = ci;
    struct lwp* l;
    int error = kthread_create(levels[level].pri, KTHREAD_IDLE | KTHREAD_MPSAFE | KTHREAD_INTR, ci, softint_thread,
                               si, &l, "soft%s/%u", levels[level].name, ci->ci_index);
    if (error != 0) panic("softint_init_isr: error %d", error);
    si->si_lwp = l;
    kern::snprintf(si->si_name, sizeof si->si_name, "%s/%u", levels[level].name, ci->ci_index);
    evcnt_attach_dynamic(&si->si_evcnt, EVCNT_KIND_MISC, nullptr, "softint", si->si_name);
    kern::snprintf(si->si_name_block, sizeof si->si_name_block, "%s block/%u", levels[level].name, ci->ci_index);
    evcnt_attach_dynamic(&si->si_evcnt_block, EVCNT_KIND_MISC, nullptr, "softint", si->si_name_block);
    // softint_dispatch and softint_block find their level record through this pointer.
    l->l_private = si;
    softint_init_md(l, static_cast<unsigned>(level), &si->si_machdep);
}

}  // namespace

u_int softint_bytes = 8192;
u_int softint_max;
// softint_timing: kern/kern_runq.cpp, with the other scheduler tunables.
void* softint_netisrs[NETISR_MAX];

// Called once for each CPU. The first call also sizes the tables and registers the network
// handlers; later calls copy the handlers already established.
void softint_init(struct cpu_info* ci) {
    if (softint_first_cpu == nullptr) {
        mutex_init(&softint_lock, MUTEX_DEFAULT, SPL_NONE);
        // Rounds up to whole pages: with 4096-byte pages 8192 stays as it is and 8193 becomes
        // 12288.
        softint_bytes = (softint_bytes + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
        // If 100 records fit behind the header, softint_max is 99 and the usable slots are 1 to
        // 98, since the searches start at 1 and stop below softint_max.
        softint_max = (softint_bytes - offsetof(struct softcpu, sc_hand)) / sizeof(struct softhand) - 1;
    }
    uintptr_t va;
    if (uvm_km_kmem_alloc(kmem_va_arena, softint_bytes, VM_SLEEPOK, &va) != 0)
        panic("softint_init_cpu: cannot allocate memory");
    auto* sc = reinterpret_cast<struct softcpu*>(va);
    memset(sc, 0, softint_bytes);
    // From here for_each_softcpu includes this area, so a handler established before the copy
    // below reaches it either way.
    ci->ci_data.cpu_softcpu = sc;
    ci->ci_data.cpu_softints = 0;
    sc->sc_cpu = ci;
    for (int level : setup_order) init_level(sc, ci, level);

    if (softint_first_cpu == nullptr) {
        softint_first_cpu = ci;
        softint_netisrs[NETISR_ARP] = softint_establish(SOFTINT_MPSAFE | SOFTINT_NET, arpintr, nullptr);
        softint_netisrs[NETISR_ATALK] = softint_establish(SOFTINT_MPSAFE | SOFTINT_NET, atintr, nullptr);
        return;
    }
    mutex_enter(&softint_lock);
    struct softcpu* first = cpu_softcpu(softint_first_cpu);
    memcpy(sc->sc_hand, first->sc_hand, softint_max * sizeof(struct softhand));
    for (u_int i = 1; i < softint_max; i++) {
        struct softhand* sh = &sc->sc_hand[i];
        if (sh->sh_func == nullptr) continue;
        // The copied link, state flags and level pointer describe the first CPU's queues. Left
        // alone, a handler scheduled here would be queued on that CPU's level record.
        sh->sh_next = nullptr;
        sh->sh_flags &= ~(SOFTINT_PENDING | SOFTINT_ACTIVE);
        sh->sh_isr = &sc->sc_int[sh->sh_flags & SOFTINT_LVLMASK];
    }
    mutex_exit(&softint_lock);
}

// Claims the same slot on every CPU and returns its cookie, or null when the table is full or no
// IPI can be had.
void* softint_establish(u_int flags, void (*func)(void*), void* arg) {
    mutex_enter(&softint_lock);
    struct softcpu* sc = cpu_softcpu(curcpu());
    u_int index;
    // Searching one table is enough: slots are claimed and released on all CPUs together under
    // softint_lock.
    for (index = 1; index < softint_max; index++)
        if (sc->sc_hand[index].sh_func == nullptr) break;
    if (index >= softint_max) {
        mutex_exit(&softint_lock);
        printf("WARNING: softint_establish: table full, increase softint_bytes\n");
        return nullptr;
    }
    void* cookie = cookie_of(sc, index);
    u_int ipi = 0;
    if (flags & SOFTINT_RCPU) {
        // On the target CPU the IPI calls softint_schedule with the cookie. No slot is filled yet,
        // so a failure leaves nothing to undo.
        ipi = ipi_register(reinterpret_cast<ipi_func_t>(softint_schedule), cookie);
        if (ipi == 0) {
            mutex_exit(&softint_lock);
            return nullptr;
        }
    }
    // The level record of this CPU in every CPU's table.
    for_each_softcpu([&](struct softcpu* csc) {
        struct softhand* sh = &csc->sc_hand[index];
        sh->sh_isr = &csc->sc_int[flags & SOFTINT_LVLMASK];
        sh->sh_arg = arg;
        sh->sh_flags = flags & ~(SOFTINT_PENDING | SOFTINT_ACTIVE);
        sh->sh_ipi = ipi;
        // A non-null function is what marks the slot as taken.
        sh->sh_func = func;
    });
    mutex_exit(&softint_lock);
    return cookie;
}

// May sleep. The caller must have stopped scheduling the handler, or the wait below may not end
// and the slot could be released while queued.
void softint_disestablish(void* cookie) {
    struct softhand* sh = handler_of(cpu_softcpu(curcpu()), cookie);
    if (sh->sh_ipi != 0) ipi_unregister(sh->sh_ipi);
    // Lets a softint_schedule already under way on another CPU finish, so that its pending flag
    // shows in the check below.
    xc_wait(xc_broadcast(0, xc_nothing, nullptr, nullptr));
    for (;;) {
        u_int flags = 0;
        for_each_softcpu([&](struct softcpu* csc) { flags |= handler_of(csc, cookie)->sh_flags; });
        if ((flags & (SOFTINT_PENDING | SOFTINT_ACTIVE)) == 0) break;
        kpause("softdis", false, 1, nullptr);
    }
    mutex_enter(&softint_lock);
    // Cleared only after the handler is idle everywhere, because softint_dispatch calls through
    // this pointer.
    for_each_softcpu([&](struct softcpu* csc) { handler_of(csc, cookie)->sh_func = nullptr; });
    mutex_exit(&softint_lock);
}

// Queues the handler on the current CPU, so the caller must not move to another during the call.
// Calls made while it is still pending merge into one run.
void softint_schedule(void* cookie) {
    struct softhand* sh = handler_of(cpu_softcpu(curcpu()), cookie);
    if (sh->sh_flags & SOFTINT_PENDING) return;
    int s = splhigh();
    // Tested again because an interrupt may have queued the handler before splhigh; a second
    // insertion would corrupt the list.
    if ((sh->sh_flags & SOFTINT_PENDING) == 0) {
        struct softint* si = sh->sh_isr;
        sh->sh_flags |= SOFTINT_PENDING;
        pending(si).insert_tail(sh);
        // Only the first handler queued triggers the level. One added while it is active is picked
        // up by the loop in softint_dispatch.
        if (!si->si_active) {
            si->si_active = 1;
            softint_trigger(si->si_machdep);
        }
    }
    splx(s);
}

void softint_schedule_cpu(void* cookie, struct cpu_info* ci) {
    if (ci == curcpu()) {
        softint_schedule(cookie);
        return;
    }
    // The handler must have been established with SOFTINT_RCPU; without it sh_ipi is 0.
    ipi_trigger(handler_of(cpu_softcpu(curcpu()), cookie)->sh_ipi, ci);
}

void schednetisr(int isr) { softint_schedule(softint_netisrs[isr]); }

// Runs on the level's thread, on top of the interrupted thread pinned. It must be entered at
// splhigh, since it takes handlers off the queue before lowering to s, the level they run at.
void softint_dispatch(struct lwp* pinned, int s) {
    struct lwp* l = curlwp;
    struct cpu_info* ci = curcpu();
    auto* si = static_cast<struct softint*>(l->l_private);
    const bool timing = softint_timing != 0;

    l->l_switchto = pinned;
    l->l_pflag |= LP_RUNNING;
    l->l_stat = LSONPROC;
    if (timing) {
        l->l_pflag |= LP_TIMEINTR;
        binuptime(&l->l_stime);
    }

    while (struct softhand* sh = pending(si).remove_head()) {
        // Pending is cleared before the call, so a handler that schedules itself is queued again
        // and runs in a later pass of this loop. Active keeps softint_disestablish waiting
        // meanwhile.
        sh->sh_flags = (sh->sh_flags & ~SOFTINT_PENDING) | SOFTINT_ACTIVE;
        splx(s);
        (*sh->sh_func)(sh->sh_arg);
        (void)splhigh();
        sh->sh_flags &= ~SOFTINT_ACTIVE;
    }
    ci->ci_data.cpu_nsoft++;
    si->si_evcnt.ev_count++;
    // Still at splhigh since the queue was found empty, so no handler can be queued between that
    // test and this store and miss its trigger.
    si->si_active = 0;

    if (l->l_pflag & LP_TIMEINTR) {
        struct bintime now;
        binuptime(&now);
        updatertime(l, &now);
        l->l_pflag &= ~LP_TIMEINTR;
    }
    if (pserialize_switchpoint != nullptr) pserialize_switchpoint();
    l->l_stat = LSIDL;

    // Still set when no handler blocked: the return then leads back to the interrupted thread
    // without the scheduler.
    if (l->l_switchto != nullptr) {
        l->l_pflag &= ~LP_RUNNING;
        l->l_switchto = nullptr;
        return;
    }
    // A handler blocked and the pinned thread went back to the scheduler:
    // this thread finished as an ordinary one and leaves the CPU for good;
    // the next softint_switch starts it afresh.
    splx(s);
    pmap_deactivate(l);
    lwp_exit_switchaway(l);
}

void softint_block(struct lwp* l) {
    auto* si = static_cast<struct softint*>(l->l_private);
    si->si_evcnt_block.ev_count++;
}

// Given to kthread_create as the entry point, but the level threads are entered by softint_switch,
// so arriving here means one was started as an ordinary thread.
void softint_thread(void*) { panic("softint_thread"); }
