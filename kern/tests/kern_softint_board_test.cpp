// Soft interrupts on the board: the per-CPU area and level threads, queuing
// and triggering, the handler table's limit, a handler that blocks, and one
// scheduled by a hardware interrupt.

#include <stdint.h>

#include <machine/cpu.h>
#include <machine/intr.h>

#include "arch/cats/tests/intr_fixture.h"
#include "kern/kern_softint_internal.h"
#include "kern/tests/ktest_cpu.h"
#include "lib/libkern/libkern.h"
#include "sys/cpu.h"
#include "sys/intr.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/sched.h"
#include "sys/systm.h"

namespace {

struct softcpu* area() { return static_cast<struct softcpu*>(curcpu()->ci_data.cpu_softcpu); }
// A cookie is a byte offset from the start of the softcpu area, not a pointer; adding it to the
// current CPU's area gives the handler's slot.
struct softhand* hand(void* cookie) {
    return reinterpret_cast<struct softhand*>(reinterpret_cast<uint8_t*>(area()) + reinterpret_cast<uintptr_t>(cookie));
}

char trace[32];
unsigned ntrace;
bool softintr_seen;
int intr_depth_seen;
// Writes indexes 0 to 30 at most and drops further letters, so the last byte stays NUL and the
// trace can be compared as a string.
void note(char c) {
    if (ntrace + 1 < sizeof trace) trace[ntrace++] = c;
}
// Clears the whole buffer, since note writes no terminator of its own.
void reset_trace() {
    libkern::memset(trace, 0, sizeof trace);
    ntrace = 0;
}
// Records the context it runs in as well as its letter; the argument is a character carried in the
// pointer, as ch makes it, and is never dereferenced.
void note_arg(void* arg) {
    softintr_seen = cpu_softintr_p();
    intr_depth_seen = curcpu()->ci_intr_depth;
    note(static_cast<char>(reinterpret_cast<intptr_t>(arg)));
}

// A handler established for the test's length.
struct handler {
    void* cookie;
    handler(u_int flags, void (*fn)(void*), void* arg) : cookie(softint_establish(flags, fn, arg)) {}
    // A failed establish leaves a null cookie, which must not be disestablished.
    ~handler() {
        if (cookie != nullptr) softint_disestablish(cookie);
    }
};

void* ch(char c) { return reinterpret_cast<void*>(intptr_t{c}); }

}  // namespace

KTEST(softint, area_levels_and_threads) {
    ktest_cpu::fixture cf;
    struct cpu_info* ci = curcpu();
    KT_EXPECT_EQ(softint_max, 320u);
    KT_EXPECT_EQ(softint_bytes, 8192u);
    KT_ASSERT_TRUE(area() != nullptr);
    KT_EXPECT_EQ(area()->sc_cpu, ci);
    struct {
        int level;
        const char* thread;
        pri_t pri;
        const char* counter;
        const char* block_counter;
    } cases[] = {
        {SOFTINT_BIO, "softbio/0", 221, "bio/0", "bio block/0"},
        {SOFTINT_CLOCK, "softclk/0", 220, "clk/0", "clk block/0"},
        {SOFTINT_SERIAL, "softser/0", 223, "ser/0", "ser block/0"},
        {SOFTINT_NET, "softnet/0", 222, "net/0", "net block/0"},
    };
    // Each level's thread must be reachable from the area and from the CPU's ci_softlwps alike,
    // and lead back to its softint through l_private.
    for (const auto& c : cases) {
        struct softint* si = &area()->sc_int[c.level];
        struct lwp* l = si->si_lwp;
        KT_ASSERT_TRUE(l != nullptr);
        KT_EXPECT_EQ(ci->ci_softlwps[c.level], l);
        KT_EXPECT_STREQ(l->l_name, c.thread);
        KT_EXPECT_EQ(l->l_priority, c.pri);
        KT_EXPECT_EQ(l->l_private, static_cast<void*>(si));
        KT_EXPECT_NE(l->l_pflag & LP_INTR, 0);
        KT_EXPECT_NE(l->l_pflag & LP_BOUND, 0u);
        KT_EXPECT_EQ(l->l_cpu, ci);
        KT_EXPECT_STREQ(si->si_evcnt.ev_group, "softint");
        KT_EXPECT_STREQ(si->si_evcnt.ev_name, c.counter);
        KT_EXPECT_STREQ(si->si_evcnt_block.ev_name, c.block_counter);
    }
    // The network's legacy inputs hold the first two slots.
    KT_EXPECT_EQ(hand(softint_netisrs[NETISR_ARP]), &area()->sc_hand[1]);
    KT_EXPECT_EQ(hand(softint_netisrs[NETISR_ATALK]), &area()->sc_hand[2]);
    KT_EXPECT_EQ(hand(softint_netisrs[NETISR_ARP])->sh_flags, (u_int)(SOFTINT_MPSAFE | SOFTINT_NET));
}

KTEST(softint, pending_handler_is_queued_once) {
    ktest_cpu::fixture cf;
    reset_trace();
    handler h(SOFTINT_CLOCK | SOFTINT_MPSAFE, note_arg, ch('a'));
    KT_ASSERT_TRUE(h.cookie != nullptr);
    struct softint* si = &area()->sc_int[SOFTINT_CLOCK];
    // Holds the soft interrupt back, so the queue can be examined before anything runs.
    const int s = splhigh();
    softint_schedule(h.cookie);
    softint_schedule(h.cookie);
    KT_EXPECT_EQ(si->si_first, hand(h.cookie));
    // The second schedule found the handler pending and added nothing: it is the list's head and
    // has no successor.
    KT_EXPECT_EQ(hand(h.cookie)->sh_next, (struct softhand*)nullptr);
    KT_EXPECT_NE(hand(h.cookie)->sh_flags & SOFTINT_PENDING, 0u);
    KT_EXPECT_EQ(ntrace, 0u);
    // Lowering the level runs the handler before splx returns.
    splx(s);
    KT_EXPECT_STREQ(trace, "a");
    KT_EXPECT_EQ(hand(h.cookie)->sh_flags & (SOFTINT_PENDING | SOFTINT_ACTIVE), 0u);
    KT_EXPECT_TRUE(softintr_seen);
    KT_EXPECT_FALSE(cpu_softintr_p());
}

KTEST(softint, two_of_one_level_trigger_once_and_run_in_queue_order) {
    ktest_cpu::fixture cf;
    reset_trace();
    handler a(SOFTINT_NET | SOFTINT_MPSAFE, note_arg, ch('a'));
    handler b(SOFTINT_NET | SOFTINT_MPSAFE, note_arg, ch('b'));
    KT_ASSERT_TRUE(a.cookie != nullptr && b.cookie != nullptr);
    struct cpu_info* ci = curcpu();
    struct softint* si = &area()->sc_int[SOFTINT_NET];
    // The counter runs on across tests, so only the difference counts.
    const uint64_t runs = si->si_evcnt.ev_count;
    const int s = splhigh();
    // Queued in the opposite order to their establishment, so "ba" shows that the queue's order
    // decides.
    softint_schedule(b.cookie);
    const uint32_t bit = static_cast<uint32_t>(si->si_machdep);
    KT_EXPECT_NE(ci->ci_softints & bit, 0u);
    // Taken away, the trigger must not come back for the second handler.
    ci->ci_softints = ci->ci_softints & ~bit;
    softint_schedule(a.cookie);
    KT_EXPECT_EQ(ci->ci_softints & bit, 0u);
    // Put back by hand, or splx would find no trigger and leave both handlers queued.
    ci->ci_softints = ci->ci_softints | bit;
    splx(s);
    KT_EXPECT_STREQ(trace, "ba");
    // One run of the level's thread drained both handlers: the count rises by 1, not 2.
    KT_EXPECT_EQ(si->si_evcnt.ev_count, runs + 1);
    KT_EXPECT_EQ(si->si_active, 0);
}

namespace {
void nothing(void*) {}
}  // namespace

// Slot 0 is never used; with 1-319 taken the next establish fails.
KTEST(softint, table_full_after_slot_319) {
    ktest_cpu::fixture cf;
    static void* cookies[320];
    unsigned n = 0;
    void* last = nullptr;
    // The bound protects the cookies array; the expected way out is the null cookie of a full
    // table.
    while (n < 320) {
        void* c = softint_establish(SOFTINT_BIO, nothing, nullptr);
        if (c == nullptr) break;
        cookies[n++] = last = c;
    }
    KT_EXPECT_LT(n, 320u);
    // Slots held by others, such as the network's, make the exact number vary: of 319 usable slots
    // up to 19 may be taken already.
    KT_EXPECT_GE(n, 300u);
    KT_EXPECT_EQ(hand(last), &area()->sc_hand[319]);
    KT_EXPECT_EQ(softint_establish(SOFTINT_BIO, nothing, nullptr), (void*)nullptr);
    // A freed slot is found again.
    softint_disestablish(cookies[0]);
    // Stored back in the same place, so the loop below gives up the new handler too and leaves
    // room for later tests.
    cookies[0] = softint_establish(SOFTINT_BIO, nothing, nullptr);
    KT_EXPECT_NE(cookies[0], (void*)nullptr);
    for (unsigned i = 0; i < n; i++)
        if (cookies[i] != nullptr) softint_disestablish(cookies[i]);
}

namespace {

int block_chan;
struct blocked_seen {
    int count_in_handler;
    struct lwp* thread;
};
blocked_seen blocked;

// The letters mark both sides of the sleep: 'h' before it, 'H' once woken. The zero timeout means
// that only a wakeup ends it.
void sleepy(void*) {
    note('h');
    blocked.thread = curlwp;
    blocked.count_in_handler = curcpu()->ci_mtx_count;
    tsleep(&block_chan, 0, "sleepy", 0);
    note('H');
}

}  // namespace

// The handler sleeps: the thread it interrupted carries on first (back
// through softint_tramp, which gives back the spin count the switch kept),
// the blocked run is counted, and the handler finishes once woken.
KTEST(softint, blocking_handler_lets_the_interrupted_thread_run_on) {
    ktest_cpu::fixture cf;
    reset_trace();
    blocked = {};
    handler h(SOFTINT_CLOCK | SOFTINT_MPSAFE, sleepy, nullptr);
    handler again(SOFTINT_CLOCK | SOFTINT_MPSAFE, note_arg, ch('x'));
    KT_ASSERT_TRUE(h.cookie != nullptr && again.cookie != nullptr);
    struct softint* si = &area()->sc_int[SOFTINT_CLOCK];
    const uint64_t blocks = si->si_evcnt_block.ev_count;
    // Taken before the handler runs; the switch away from a blocked handler must bring back this
    // same count.
    const int count = curcpu()->ci_mtx_count;
    // Nothing holds the level back here, so the handler runs inside this call as far as its
    // tsleep, and 'h' comes before 'p'.
    softint_schedule(h.cookie);
    note('p');
    KT_EXPECT_STREQ(trace, "hp");
    KT_EXPECT_EQ(curlwp, &lwp0);
    KT_EXPECT_EQ(curcpu()->ci_mtx_count, count);
    KT_EXPECT_EQ(si->si_evcnt_block.ev_count, blocks + 1);
    KT_EXPECT_EQ(blocked.thread, si->si_lwp);
    // The switch away from the soft interrupt thread is complete, and it is asleep like any other
    // thread.
    KT_EXPECT_EQ(si->si_lwp->l_ctxswtch, 0);
    KT_EXPECT_EQ(si->si_lwp->l_stat, LSSLEEP);
    // Still active: scheduling the level again waits for the handler.
    softint_schedule(again.cookie);
    KT_EXPECT_STREQ(trace, "hp");

    wakeup(&block_chan);
    // Gives the woken thread the CPU until all four letters are there; the limit of 100 keeps a
    // lost wakeup from hanging the test.
    for (int i = 0; i < 100 && ntrace < 4; i++) yield();
    // The woken thread finishes its first handler, then takes the one queued meanwhile: 'H' before
    // 'x'.
    KT_EXPECT_STREQ(trace, "hpHx");
    KT_EXPECT_EQ(curlwp, &lwp0);
    KT_EXPECT_EQ(curcpu()->ci_mtx_count, count);
    KT_EXPECT_EQ(si->si_active, 0);
    // Entered afresh the next time.
    reset_trace();
    // The level is idle again, so the handler runs within the call, with no yield needed.
    softint_schedule(again.cookie);
    KT_EXPECT_STREQ(trace, "x");
}

namespace {

void* timer_soft;
// Volatile because the interrupt handler sets it behind the back of the test's own flow.
volatile bool timer_ran;
int timer_schedules(void*) {
    intr_test::timer_stop(1);
    softint_schedule(timer_soft);
    KT_EXPECT_EQ(ntrace, 0u);  // not before the interrupt's exit
    timer_ran = true;
    return 1;
}

}  // namespace

KTEST(softint, scheduled_by_a_timer_handler_runs_at_the_interrupt_exit) {
    ktest_cpu::fixture cf;
    intr_test::fixture f;
    reset_trace();
    timer_ran = false;
    handler h(SOFTINT_CLOCK | SOFTINT_MPSAFE, note_arg, ch('t'));
    KT_ASSERT_TRUE(h.cookie != nullptr);
    timer_soft = h.cookie;
    // No level may be in force, or the timer's interrupt or the soft interrupt at its exit would
    // be held back.
    curcpu()->ci_cpl = SPL_NONE;
    void* ih = f.claim(intr_test::timer_irq(1), SPL_SCHED, "test soft", timer_schedules, nullptr);
    KT_ASSERT_TRUE(ih != nullptr);
    intr_test::timer_fire_in(1, 100);
    // Waits for the request to be raised while the CPU still masks interrupts, so that the moment
    // it is taken is fixed.
    KT_ASSERT_TRUE(intr_test::timer_wait_raised(1));
    // The pending interrupt is taken in this short window, and the soft interrupt follows at its
    // exit, before interrupts are masked again.
    intr_test::irqs_on();
    intr_test::irqs_off();
    KT_EXPECT_TRUE(timer_ran);
    KT_EXPECT_STREQ(trace, "t");
    // The depth was back to 0 when the handler ran: it followed the hardware interrupt and was not
    // nested in it.
    KT_EXPECT_EQ(intr_depth_seen, 0);
    KT_EXPECT_TRUE(softintr_seen);
}
