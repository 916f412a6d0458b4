// The host stand-in's uniprocessor thread switch (see host_threads.h):
// cpu_switchto on ucontext, the idle thread, a virtual clock with the
// callouts the sleep code schedules, and cpu_need_resched.

#include "tests/host/host_threads.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <ucontext.h>

#include <algorithm>
#include <new>

#include <gtest/gtest.h>

#include <machine/cpu.h>
#include <machine/intr.h>
#include <machine/pmap.h>

#include "kern/kern_timeout_internal.h"
#include "sys/filedesc.h"
#include "sys/lwp.h"
#include "sys/cpu.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sleepq.h"
#include "sys/systm.h"
#include "sys/turnstile.h"
#include "tests/host/host_kernel.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define HOST_ASAN 1
#else
#define HOST_ASAN 0
#endif

extern "C" void turnstile_init(void) __attribute__((weak));
extern "C" struct turnstile* turnstile_alloc(void) __attribute__((weak));
extern "C" void turnstile_free(struct turnstile* ts) __attribute__((weak));

namespace host {

std::vector<std::string> trace;
resched_record resched;

namespace {

constexpr size_t kStackSize = 256 * 1024;

struct kthread {
    struct lwp* l = nullptr;
    ucontext_t ctx{};
    char* stack = nullptr;
    const void* stack_bottom = nullptr;
    size_t stack_size = 0;
    void* fake_stack = nullptr;
    void (*fn)(void*) = nullptr;
    void* arg = nullptr;
    bool done = false;
    std::string name;
};

kthread boot_thread;             // lwp0: the test's own thread
std::vector<kthread*> threads;   // created since the test began
struct lwp* switch_prev;         // the thread the running one came from

kthread* kt(const struct lwp* l) { return static_cast<kthread*>(l->l_addr); }

// Sanitizer bookkeeping around a stack change: the stack we arrive on is
// told before, the one we left is learnt after.
void before_switch(kthread* from, kthread* to) {
#if HOST_ASAN
    __sanitizer_start_switch_fiber(from ? &from->fake_stack : nullptr, to->stack_bottom,
                                   to->stack_size);
#else
    (void)from;
    (void)to;
#endif
}
void after_switch(kthread* self) {
#if HOST_ASAN
    const void* bottom;
    size_t size;
    __sanitizer_finish_switch_fiber(self ? self->fake_stack : nullptr, &bottom, &size);
    if (switch_prev != nullptr && kt(switch_prev)->stack == nullptr) {
        kt(switch_prev)->stack_bottom = bottom;
        kt(switch_prev)->stack_size = size;
    }
#else
    (void)self;
#endif
}

// One clock tick: the tick count and the callout wheel, with the clock
// soft interrupt run at once (no soft-interrupt threads here).
void tick_once() {
    hardclock_ticks = static_cast<int>(static_cast<u_int>(hardclock_ticks) + 1u);  // the count wraps
    callout_hardclock();
    callout_softclock(nullptr);
}

// Ticks until the earliest pending callout is due and has run; false when
// none is pending.
bool fire_next_callout() {
    callout_cpu* cc = &callout_cpu0;
    bool any = false;
    int soonest = 0;
    auto scan = [&](callout_circq* q) {
        for (callout_impl* c : callout_queue(*q)) {
            int d = static_cast<int>(static_cast<u_int>(c->c_time) - cc->cc_ticks);
            if (!any || d < soonest) soonest = d;
            any = true;
        }
    };
    scan(&cc->cc_todo);
    for (callout_circq& b : cc->cc_wheel) scan(&b);
    if (!any) return false;
    for (int i = 0; i < std::max(soonest, 1); i++) tick_once();
    return true;
}

[[noreturn]] void deadlock() {
    fprintf(stderr, "host threads: every thread is blocked and no callout is pending\n");
    for (kthread* t : threads)
        fprintf(stderr, "  %s: state %d wmesg %s\n", t->name.c_str(), t->l->l_stat,
                t->l->l_wmesg ? t->l->l_wmesg : "-");
    fprintf(stderr, "  lwp0: state %d wmesg %s\n", lwp0.l_stat, lwp0.l_wmesg ? lwp0.l_wmesg : "-");
    abort();
}

void thread_entry() {
    kthread* self = kt(curlwp);
    after_switch(self);
    // What a new thread does after its first switch: give back the spin
    // count the switch held, let the previous thread be resumed, run at
    // level 0.
    if (switch_prev != nullptr) {
        curcpu()->ci_mtx_count++;
        switch_prev->l_ctxswtch = 0;
    }
    spl0();
    self->fn(self->arg);
    thread_exit();
}

void idle_loop(void*) {
    struct lwp* l = curlwp;
    for (;;) {
        if (sched_curcpu_runnable_p()) {
            lwp_lock(l);
            mi_switch(l);
            continue;
        }
        if (!fire_next_callout()) deadlock();
    }
}

// Every thread here belongs to process 0, as the kernel's own threads do;
// on the board each still has an LWP id of its own (lwp0 has 1), and code
// telling threads apart by process and LWP id relies on that.
int32_t next_lid = 2;

struct lwp* new_lwp(kthread* t, int pri) {
    struct lwp* l = new struct lwp();
    l->l_addr = t;
    l->l_lid = next_lid++;
    l->l_cpu = curcpu();
    l->l_mutex = curcpu()->ci_schedstate.spc_lwplock;
    l->l_stat = LSIDL;
    l->l_priority = pri;
    l->l_inheritedprio = PRI_NONE;
    l->l_kpribase = PRI_KERNEL;
    l->l_flag = LW_SYSTEM;
    l->l_pflag = LP_MPSAFE;
    l->l_syncobj = &sched_syncobj;
    l->l_proc = &proc0;
    l->l_refcnt = 1;
    callout_init(&l->l_timeout_ch, 0);
    callout_setfunc(&l->l_timeout_ch, sleepq_timeout, l);
    if (turnstile_alloc != nullptr) l->l_ts = turnstile_alloc();
    t->l = l;
    return l;
}

}  // namespace

struct lwp* thread_create(const char* name, void (*fn)(void*), void* arg, int pri) {
    kthread* t = new kthread;
    t->name = name;
    t->fn = fn;
    t->arg = arg;
    t->stack = static_cast<char*>(malloc(kStackSize));
    t->stack_bottom = t->stack;
    t->stack_size = kStackSize;
    getcontext(&t->ctx);
    t->ctx.uc_stack.ss_sp = t->stack;
    t->ctx.uc_stack.ss_size = kStackSize;
    t->ctx.uc_link = nullptr;
    makecontext(&t->ctx, thread_entry, 0);
    threads.push_back(t);
    return new_lwp(t, pri);
}

struct lwp* thread_start(const char* name, void (*fn)(void*), void* arg, int pri) {
    // As the thread creators do: an embryonic thread goes straight to its
    // CPU's run queue.
    struct lwp* l = thread_create(name, fn, arg, pri);
    kmutex_t* rq = l->l_cpu->ci_schedstate.spc_mutex;
    mutex_spin_enter(rq);
    l->l_mutex = rq;
    l->l_stat = LSRUN;
    sched_enqueue(l, false);
    mutex_spin_exit(rq);
    return l;
}

void thread_exit() {
    struct lwp* l = curlwp;
    kt(l)->done = true;
    lwp_lock(l);
    l->l_stat = LSZOMB;
    lwp_unlock(l);
    lwp_exit_switchaway(l);
}

bool thread_done(const struct lwp* l) { return kt(l)->done; }
const char* thread_name(const struct lwp* l) {
    return l == &lwp0 ? "lwp0" : kt(l)->name.c_str();
}

void run_all() {
    struct lwp* l = curlwp;
    pri_t saved = l->l_priority;
    l->l_priority = PRI_IDLE;
    for (;;) {
        bool all = std::all_of(threads.begin(), threads.end(), [](kthread* t) {
            return t->done || (t->l->l_flag & LW_IDLE) != 0;
        });
        if (all) break;
        uint64_t before = l->l_ncsw;
        yield();
        if (l->l_ncsw == before && !fire_next_callout()) deadlock();
    }
    lwp_lock(l);
    l->l_priority = saved;
    curcpu()->ci_schedstate.spc_curpriority = lwp_eprio(l);
    lwp_unlock(l);
}

void run_ready() {
    struct lwp* l = curlwp;
    pri_t saved = l->l_priority;
    l->l_priority = PRI_IDLE;
    while (sched_curcpu_runnable_p()) {
        uint64_t before = l->l_ncsw;
        yield();
        if (l->l_ncsw == before) break;
    }
    lwp_lock(l);
    l->l_priority = saved;
    curcpu()->ci_schedstate.spc_curpriority = lwp_eprio(l);
    lwp_unlock(l);
}

void clock_advance(int n) {
    for (int i = 0; i < n; i++) tick_once();
}

namespace {
struct schedstate_percpu kept_spc;  // locks and run queue, reused
}

void threads_teardown() {
    struct cpu_info* ci = curcpu();
    struct schedstate_percpu* spc = &ci->ci_schedstate;
    if (spc->spc_mutex != nullptr) {
        // Threads of the test that ended never run again.
        ci->ci_mtx_count = 0;
        mutex_spin_enter(spc->spc_mutex);
        spc->spc_migrating = nullptr;
        while (struct lwp* l = sched_nextlwp()) sched_dequeue(l);
        mutex_spin_exit(spc->spc_mutex);
        kept_spc = *spc;
    }
    for (kthread* t : threads) {
        if (t->l->l_ts != nullptr && turnstile_free != nullptr) turnstile_free(t->l->l_ts);
        free(t->stack);
        delete t->l;
        delete t;
    }
    threads.clear();
}

void threads_reset() {
    trace.clear();
    resched = {};
    hardclock_ticks = 0;
    cold = 0;
    switch_prev = nullptr;

    struct cpu_info* ci = curcpu();
    lwp0 = {};
    boot_thread.l = &lwp0;
    boot_thread.stack = nullptr;
    lwp0.l_addr = &boot_thread;
    lwp0.l_cpu = ci;
    lwp0.l_stat = LSONPROC;
    lwp0.l_pflag = LP_RUNNING | LP_MPSAFE;
    lwp0.l_flag = LW_SYSTEM;
    lwp0.l_priority = MAXPRI_USER;
    lwp0.l_inheritedprio = PRI_NONE;
    lwp0.l_kpribase = PRI_KERNEL;
    lwp0.l_syncobj = &sched_syncobj;
    lwp0.l_proc = &proc0;
    // Process 0's descriptor table, empty, as in the kernel.
    if (filedesc0.fd_slots == nullptr) (void)fd_init(&filedesc0);
    proc0.p_fd = &filedesc0;
    lwp0.l_fd = &filedesc0;
    lwp0.l_refcnt = 1;
    lwp0.l_lid = 1;
    lwp0.l_ts = &turnstile0;
    ci->ci_curlwp = &lwp0;
    // The first time, before anything below takes a pool page.
    (void)uvm_km_bootstrap();
    // A fresh wheel for every test; the lock is kept.
    callout_cpu* cc = &callout_cpu0;
    if (cc->cc_lock == nullptr) callout_startup();
    callout_queue(cc->cc_todo).init();
    for (callout_circq& b : cc->cc_wheel) callout_queue(b).init();
    cc->cc_ticks = 0;
    cc->cc_lwp = nullptr;
    cc->cc_active = nullptr;
    cc->cc_nwait = 0;
    cc->cc_ev_late.ev_count = 0;
    cc->cc_ev_block.ev_count = 0;
    sleepq_init(&cc->cc_sleepq);
    ci->ci_data.cpu_callout = cc;
    callout_init(&lwp0.l_timeout_ch, 0);
    callout_setfunc(&lwp0.l_timeout_ch, sleepq_timeout, &lwp0);

    ci->ci_schedstate.spc_mutex = kept_spc.spc_mutex;
    ci->ci_schedstate.spc_lwplock = kept_spc.spc_lwplock;
    ci->ci_schedstate.spc_sched_info = kept_spc.spc_sched_info;
    runq_init();
    sleeptab_init(&sleeptab);
    // Empty chains, also after a test that failed with threads blocked.
    if (turnstile_init != nullptr) turnstile_init();
    // Named as mi_cpu_attach names it: the run queue's counters go under it.
    if (ci->ci_data.cpu_name[0] == '\0') kern::snprintf(ci->ci_data.cpu_name, sizeof ci->ci_data.cpu_name, "cpu0");
    sched_cpuattach(ci);
    ci->ci_data.cpu_onproc = &lwp0;
    ci->ci_schedstate.spc_curpriority = lwp_eprio(&lwp0);

    // Every thread here runs in the kernel's address space, current from
    // the start: switching leaves the host's translation alone.
    pmap_kernel()->pm_activated = true;

    struct lwp* idle = thread_create("idle/0", idle_loop, nullptr, PRI_IDLE);
    idle->l_flag |= LW_IDLE;
    ci->ci_data.cpu_idlelwp = idle;
}

}  // namespace host

// ---- The machine side.

extern "C" struct lwp* cpu_switchto(struct lwp* oldl, struct lwp* newl, bool returning) {
    using namespace host;
    kthread* to = kt(newl);
    curcpu()->ci_curlwp = newl;
    switch_prev = oldl;
    if (oldl == nullptr) {
        before_switch(nullptr, to);
        setcontext(&to->ctx);
        abort();
    }
    kthread* from = kt(oldl);
    before_switch(from, to);
    swapcontext(&from->ctx, &to->ctx);
    after_switch(from);
    return switch_prev;
}

extern "C" void cpu_need_resched(struct cpu_info* ci, int flags) {
    ci->ci_want_resched = ci->ci_want_resched | flags;
    host::resched.count++;
    host::resched.last_flags = flags;
    host::resched.all_flags |= flags;
}

u_int ncpu = 1;  // the boot CPU; tests may count more
u_int ncpuonline = 1;
// The host machine has the boot CPU only.
extern "C" struct cpu_info* cpu_lookup(u_int idx) { return idx == 0 ? &cpu_info_store : nullptr; }
extern "C" {
int maxcpus = 1;
// The CPU configuration lock (kern_cpu.cpp in the kernel), made before the
// first test.
kmutex_t cpu_lock;
}
namespace {
[[maybe_unused]] const bool cpu_lock_made = [] {
    mutex_init(&cpu_lock, MUTEX_DEFAULT, SPL_NONE);
    return true;
}();
}  // namespace

namespace {

// The last test's threads are freed too, before the leak check at exit.
class ThreadsTeardown : public ::testing::EmptyTestEventListener {
    void OnTestProgramEnd(const ::testing::UnitTest&) override { host::threads_teardown(); }
};

[[maybe_unused]] const bool teardown_installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ThreadsTeardown);
    return true;
}();

}  // namespace

// No soft-interrupt threads run on the host: a blocked run is nothing to
// count.
extern "C" void softint_block(struct lwp*) {}
