// The switch records of a traced LWP's sleeps (sleepq_block): an out and
// an in record around an ordinary sleep, none at all around a wait for an
// adaptive mutex or a reader/writer lock, whose sync object is gone by the
// time the LWP runs again (host-only: it needs the host's threads).

#include <string.h>

#include <vector>

#include <machine/ktest.h>

#include "kern/tests/ktrace_host_support.h"
#include "lib/libkern/libkern.h"
#include "sys/mutex.h"
#include "sys/rwlock.h"
#include "sys/sleepq.h"
#include "sys/syncobj.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"

namespace {

alignas(256) char chan;

struct traced_sleep {
    struct syncobj* sobj;
    ktrace_host::target* t;
    struct proc* p;
    int result = -99;
    struct syncobj* after = nullptr;  // l_syncobj once back
};

// Sleeps on chan as a sleep of sobj's kind would, traced for switches.
void sleep_traced(void* arg) {
    auto* s = static_cast<traced_sleep*>(arg);
    ktrace_host::traced_lwp tl(s->p, s->t, KTRFAC_CSW | KTRFACv2);
    struct lwp* l = curlwp;
    kmutex_t* mp;
    sleepq_t* sq = sleeptab_lookup(&sleeptab, &chan, &mp);
    mutex_spin_enter(mp);
    lwp_lock(l);
    lwp_unlock_to(l, mp);
    sleepq_enqueue(sq, &chan, "test", s->sobj);
    s->result = sleepq_block(0, false);
    s->after = l->l_syncobj;
}

struct csw_case {
    const char* what;
    struct syncobj* sobj;
    std::vector<int> outs;  // the out word of each switch record, in order
};

TEST(SleepqTrace, SwitchRecordsOnlyForSleepsThatAreNotLockWaits) {
    ktrace_host::tracing_up();
    const csw_case cases[] = {
        {"sleep", &sleep_syncobj, {1, 0}},
        {"adaptive mutex", &mutex_syncobj, {}},
        {"reader/writer lock", &rw_syncobj, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ktrace_host::memfile m;
        ktrace_host::target t(&m);
        struct proc tp {};
        tp.p_pid = 77;
        strlcpy(tp.p_comm, "sleeper", sizeof tp.p_comm);
        traced_sleep s{c.sobj, &t, &tp};
        host::thread_start("traced", sleep_traced, &s, 50);
        host::run_ready();
        ASSERT_EQ(s.result, -99);  // asleep
        wakeup(&chan);
        host::run_all();
        EXPECT_EQ(s.result, 0);
        // The lock's sync object went with the wake-up.
        EXPECT_EQ(s.after, &sched_syncobj);
        std::vector<int> outs;
        struct ktrace_entry* list = t.take();
        for (struct ktrace_entry* kte = list; kte != nullptr; kte = kte->kte_next) {
            EXPECT_EQ(kte->kte_kth.ktr_type, KTR_CSW);
            const auto* kc = static_cast<const struct ktr_csw*>(kte->kte_buf);
            EXPECT_EQ(kc->user, 0);  // a sleep is a switch inside the kernel
            outs.push_back(kc->out);
        }
        EXPECT_EQ(outs, c.outs);
        ktrwrite(&t.ktd, list);  // frees the entries
    }
}

}  // namespace
