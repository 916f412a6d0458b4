// See host_kthread.h.

#include "tests/host/host_kthread.h"

#include <stdarg.h>
#include <stdio.h>

#include <deque>
#include <memory>
#include <vector>

#include <machine/cpu.h>
#include <machine/intr.h>

#include "sys/cpu.h"
#include "sys/intr.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/pcu.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "tests/host/host_threads.h"

// The board's unit table is empty; a test that needs a unit defines its
// own table, which takes this one's place.
extern __attribute__((weak)) const pcu_ops_t* const pcu_ops_md_defs[PCU_UNIT_COUNT] = {nullptr};

namespace {

struct sih {
    void (*func)(void*);
    void* arg;
    int spl;
    bool pending;
};

bool live;
bool deferred;
// Never freed: code set up once per process (a generator, a queue) keeps
// its handle across tests and may schedule it in any later one.
std::vector<std::unique_ptr<sih>> handlers;
std::deque<sih*> queue;

int level_spl(unsigned flags) {
    static const int spl[4] = {SPL_SOFTBIO, SPL_SOFTCLOCK, SPL_SOFTSERIAL, SPL_SOFTNET};
    return spl[flags & 3];
}

void run_one(sih* h) {
    h->pending = false;
    int s = _splraise(h->spl);
    h->func(h->arg);
    splx(s);
}

}  // namespace

namespace host {

std::vector<kthread_record> kthreads_created;

void softints_reset() {
    kthreads_created.clear();
    live = false;
    deferred = false;
    queue.clear();
    for (auto& h : handlers) h->pending = false;
}

void softints_enable(bool defer) {
    live = true;
    deferred = defer;
}

void softints_run() {
    while (!queue.empty()) {
        sih* h = queue.front();
        queue.pop_front();
        run_one(h);
    }
}

int softints_pending() { return static_cast<int>(queue.size()); }

}  // namespace host

void* softint_establish(u_int flags, void (*func)(void*), void* arg) {
    if (!live) return nullptr;
    handlers.push_back(std::make_unique<sih>(sih{func, arg, level_spl(flags), false}));
    return handlers.back().get();
}

void softint_schedule(void* cookie) {
    sih* h = static_cast<sih*>(cookie);
    if (h == nullptr || h->pending) return;
    h->pending = true;
    if (!deferred && curcpu()->ci_cpl < h->spl) {
        run_one(h);
        return;
    }
    queue.push_back(h);
}

// The network soft interrupts are the kernel's (kern/kern_softint.cpp);
// host programs that queue input on them bring their own double.
__attribute__((weak)) void schednetisr(int) {}

// One CPU: the named CPU is this one.
void softint_schedule_cpu(void* cookie, struct cpu_info*) { softint_schedule(cookie); }

// The handle stays allocated; only its pending run goes.
void softint_disestablish(void* cookie) {
    sih* h = static_cast<sih*>(cookie);
    if (h == nullptr) return;
    for (auto it = queue.begin(); it != queue.end();)
        it = *it == h ? queue.erase(it) : it + 1;
    h->pending = false;
}

// CPU 0 in the running set, as mi_cpu_init leaves it.
namespace {
kcpuset_t running_cpu0 = {{0x1}};
}
kcpuset_t* kcpuset_running = &running_cpu0;
bool mp_online;

int kthread_create(pri_t pri, int flags, struct cpu_info*, void (*func)(void*), void* arg, struct lwp** lp,
                   const char* fmt, ...) {
    char name[16];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(name, sizeof name, fmt, ap);
    va_end(ap);
    // -1: the class's default, as on the board.
    const int run_pri = pri != PRI_NONE ? pri : (flags & KTHREAD_TS) ? MAXPRI_USER : PRI_KERNEL_LOCK;
    struct lwp* l = (flags & KTHREAD_IDLE) ? host::thread_create(name, func, arg, run_pri)
                                           : host::thread_start(name, func, arg, run_pri);
    host::kthreads_created.push_back({name, pri, flags, l});
    if (lp != nullptr) *lp = l;
    return 0;
}

void kthread_exit(int) { host::thread_exit(); }

// Waits for l alone: daemons of a test's environment (work queues, the
// vnode drainer) never end, so waiting for every thread would not return.
int kthread_join(struct lwp* l) {
    host::run_ready();
    while (!host::thread_done(l)) {
        (void)kpause("kjoin", false, 1, nullptr);
        host::run_ready();
    }
    return 0;
}
