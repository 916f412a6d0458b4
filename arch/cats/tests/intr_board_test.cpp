// The host bridge's interrupt controller on the board: deferral and
// re-enabling, dispatch order, handler chains, the sources that stay off,
// the boot level, and the soft-interrupt hand-off.
//
// Most cases call footbridge_intr_dispatch themselves with IRQs masked,
// as irq_entry would, so that each step can be looked at; the irq_entry
// cases take real interrupts.

#include <machine/frame.h>

#include "arch/cats/tests/intr_fixture.h"
#include "kern/tests/ktest_cpu.h"
#include "lib/libkern/libkern.h"
#include "sys/intr.h"
#include "sys/ktest.h"
#include "sys/lwp.h"

using namespace intr_test;

namespace {

// Handlers record their id in call order; each stops and clears its timer
// (0 for none) and returns its configured result.
struct probe {
    int id;
    int timer;
    int result;
    struct trapframe* seen_frame;
};
int calls[16];
unsigned ncalls;
int level_in_handler[16];
uint32_t cpsr_in_handler[16];

int probe_handler(void* arg) {
    auto* p = static_cast<probe*>(arg);
    if (p->timer != 0) timer_stop(p->timer);
    if (ncalls < 16) {
        calls[ncalls] = p->id;
        level_in_handler[ncalls] = curcpu()->ci_cpl;
        cpsr_in_handler[ncalls] = cpsr();
    }
    ncalls++;
    return p->result;
}

// With a null argument the handler gets the frame.
struct trapframe* frame_seen;
int frame_handler(void* arg) {
    frame_seen = static_cast<struct trapframe*>(arg);
    timer_stop(1);
    return 1;
}

void reset_calls() {
    ncalls = 0;
    libkern::memset(calls, 0, sizeof calls);
}

struct trapframe test_frame;

void dispatch() { footbridge_intr_dispatch(&test_frame); }

uint32_t enabled_in_bridge() { return csr(DC21285_IRQ_ENABLE_CLEAR); }

}  // namespace

KTEST(intr, blocked_source_is_deferred_until_splx_allows_it) {
    fixture f;
    struct cpu_info* ci = curcpu();
    const uint32_t bit = 1u << timer_irq(1);
    probe p{1, 1, 1, nullptr};
    void* ih = f.claim(timer_irq(1), SPL_SCHED, "test tmr1", probe_handler, &p);
    KT_ASSERT_TRUE(ih != nullptr);
    KT_EXPECT_TRUE((enabled_in_bridge() & bit) != 0);
    reset_calls();

    ci->ci_cpl = SPL_SCHED;
    timer_fire_in(1, 500);
    KT_ASSERT_TRUE(timer_wait_raised(1));
    dispatch();
    // Blocked: not served, remembered and disabled in the bridge.
    KT_EXPECT_EQ(ncalls, 0u);
    KT_EXPECT_TRUE((footbridge_ipending & bit) != 0);
    KT_EXPECT_EQ(intr_enabled & bit, 0u);
    KT_EXPECT_EQ(enabled_in_bridge() & bit, 0u);
    KT_EXPECT_EQ(csr(DC21285_IRQ_STATUS) & bit, 0u);

    // Lowering to a level that still blocks it changes nothing.
    splx(SPL_SCHED);
    KT_EXPECT_EQ(enabled_in_bridge() & bit, 0u);
    // One that allows it enables it again, and the bridge raises it anew.
    splx(SPL_VM);
    KT_EXPECT_TRUE((enabled_in_bridge() & bit) != 0);
    KT_EXPECT_TRUE((csr(DC21285_IRQ_STATUS) & bit) != 0);
    dispatch();
    KT_EXPECT_EQ(ncalls, 1u);
    KT_EXPECT_EQ(level_in_handler[0], SPL_SCHED);
    // The handler ran with IRQs enabled; the dispatcher masked them again.
    KT_EXPECT_EQ(cpsr_in_handler[0] & I32_bit, 0u);
    KT_EXPECT_TRUE((cpsr() & I32_bit) != 0);
    KT_EXPECT_EQ(footbridge_ipending & bit, 0u);
    KT_EXPECT_TRUE((enabled_in_bridge() & bit) != 0);
    KT_EXPECT_EQ(ci->ci_cpl, SPL_VM);

    f.release(ih);
    KT_EXPECT_EQ(intr_enabled & bit, 0u);
    KT_EXPECT_EQ(enabled_in_bridge() & bit, 0u);
}

KTEST(intr, pending_sources_are_served_lowest_bit_first) {
    fixture f;
    struct cpu_info* ci = curcpu();
    probe p2{2, 2, 1, nullptr}, p4{4, 4, 1, nullptr};
    void* ih4 = f.claim(timer_irq(4), SPL_VM, "test tmr4", probe_handler, &p4);
    void* ih2 = f.claim(timer_irq(2), SPL_VM, "test tmr2", probe_handler, &p2);
    KT_ASSERT_TRUE(ih2 != nullptr && ih4 != nullptr);
    reset_calls();
    ci->ci_cpl = SPL_NONE;
    // Timer 4 fires first in time; source 5 (timer 2) is the lower bit.
    timer_fire_in(4, 100);
    KT_ASSERT_TRUE(timer_wait_raised(4));
    timer_fire_in(2, 100);
    KT_ASSERT_TRUE(timer_wait_raised(2));
    dispatch();
    KT_ASSERT_EQ(ncalls, 2u);
    KT_EXPECT_EQ(calls[0], 2);
    KT_EXPECT_EQ(calls[1], 4);
    f.release(ih2);
    f.release(ih4);
}

KTEST(intr, deferred_source_allowed_at_the_level_is_served_in_the_same_pass) {
    fixture f;
    struct cpu_info* ci = curcpu();
    probe p1{1, 1, 1, nullptr}, p4{4, 4, 1, nullptr};
    void* ih1 = f.claim(timer_irq(1), SPL_VM, "test tmr1", probe_handler, &p1);
    void* ih4 = f.claim(timer_irq(4), SPL_VM, "test tmr4", probe_handler, &p4);
    KT_ASSERT_TRUE(ih1 != nullptr && ih4 != nullptr);
    reset_calls();

    // Source 7 arrives while blocked and is deferred (off in the bridge).
    ci->ci_cpl = SPL_HIGH;
    timer_fire_in(4, 100);
    KT_ASSERT_TRUE(timer_wait_raised(4));
    dispatch();
    KT_EXPECT_EQ(ncalls, 0u);
    KT_EXPECT_EQ(enabled_in_bridge() & (1u << timer_irq(4)), 0u);

    // The level drops by a plain store, so nothing re-enables source 7; the
    // next dispatch, for source 4 alone, serves it as well.
    ci->ci_cpl = SPL_NONE;
    timer_fire_in(1, 100);
    KT_ASSERT_TRUE(timer_wait_raised(1));
    KT_EXPECT_EQ(csr(DC21285_IRQ_STATUS), 1u << timer_irq(1));
    dispatch();
    KT_ASSERT_EQ(ncalls, 2u);
    KT_EXPECT_EQ(calls[0], 1);
    KT_EXPECT_EQ(calls[1], 4);
    KT_EXPECT_EQ(footbridge_ipending & (1u << timer_irq(4)), 0u);
    f.release(ih1);
    f.release(ih4);
}

KTEST(intr, handler_chain_stops_at_the_first_that_handles) {
    struct Case {
        int results[3];
        unsigned expect_calls;
    };
    static const Case kCases[] = {
        {{0, 1, 0}, 2},
        {{1, 1, 1}, 1},
        {{0, 0, 0}, 3},
        {{0, 0, 1}, 3},
        {{2, 0, 1}, 3},  // only 1 means handled
    };
    for (const Case& c : kCases) {
        fixture f;
        curcpu()->ci_cpl = SPL_NONE;
        probe p[3] = {{1, 0, c.results[0], nullptr}, {2, 0, c.results[1], nullptr}, {3, 0, c.results[2], nullptr}};
        void* ih[3];
        for (int i = 0; i < 3; i++) ih[i] = f.claim(timer_irq(1), SPL_VM, "test chain", probe_handler, &p[i]);
        reset_calls();
        // Raised and left latched, the count stopped: no probe clears it.
        timer_fire_in(1, 100);
        KT_ASSERT_TRUE(timer_wait_raised(1));
        csr(DC21285_TIMER_BASE(1) + TIMER_CONTROL) = 0;
        dispatch();
        timer_stop(1);
        KT_EXPECT_EQ(ncalls, c.expect_calls);
        for (unsigned i = 0; i < ncalls && i < 3; i++) KT_EXPECT_EQ(calls[i], static_cast<int>(i + 1));
        for (int i = 0; i < 3; i++) f.release(ih[i]);
    }
}

KTEST(intr, null_argument_passes_the_frame) {
    fixture f;
    curcpu()->ci_cpl = SPL_NONE;
    void* ih = f.claim(timer_irq(1), SPL_SCHED, "test frame", frame_handler, nullptr);
    frame_seen = nullptr;
    timer_fire_in(1, 100);
    KT_ASSERT_TRUE(timer_wait_raised(1));
    dispatch();
    KT_EXPECT_EQ(frame_seen, &test_frame);
    f.release(ih);
}

KTEST(intr, reserved_sources_stay_off_in_the_bridge) {
    fixture f;
    static const int kReserved[] = {0, 1, 20, 21, 26};
    probe p{0, 0, 0, nullptr};
    void* ih[5];
    for (int i = 0; i < 5; i++) ih[i] = f.claim(kReserved[i], SPL_VM, "test reserved", probe_handler, &p);
    void* ok = f.claim(timer_irq(4), SPL_VM, "test tmr4", probe_handler, &p);
    // Software counts them enabled; the bridge never has them.
    KT_EXPECT_EQ(intr_enabled & FOOTBRIDGE_IRQ_NEVER, FOOTBRIDGE_IRQ_NEVER);
    KT_EXPECT_EQ(enabled_in_bridge() & FOOTBRIDGE_IRQ_NEVER, 0u);
    KT_EXPECT_TRUE((enabled_in_bridge() & (1u << timer_irq(4))) != 0);
    // Not through splx's re-enabling either.
    footbridge_ipending = footbridge_ipending | FOOTBRIDGE_IRQ_NEVER;
    splx(SPL_NONE);
    KT_EXPECT_EQ(enabled_in_bridge() & FOOTBRIDGE_IRQ_NEVER, 0u);
    footbridge_ipending = footbridge_ipending & ~FOOTBRIDGE_IRQ_NEVER;
    for (int i = 0; i < 5; i++) f.release(ih[i]);
    f.release(ok);
    KT_EXPECT_EQ(intr_enabled & (FOOTBRIDGE_IRQ_NEVER | (1u << timer_irq(4))), 0u);
}

KTEST(intr, claim_records_level_queue_and_counter) {
    fixture f;
    probe p{0, 0, 0, nullptr};
    void* a = f.claim(timer_irq(4), SPL_VM, "first", probe_handler, &p);
    void* b = f.claim(timer_irq(4), SPL_HIGH, "second", probe_handler, &p);
    struct intrq* iq = &footbridge_intrq[timer_irq(4)];
    const uint32_t bit = 1u << timer_irq(4);
    KT_EXPECT_EQ(iq->iq_ist, IST_LEVEL);
    KT_EXPECT_EQ(iq->iq_levels, (1u << SPL_VM) | (1u << SPL_HIGH));
    for (int l = SPL_VM; l <= SPL_HIGH; l++) KT_EXPECT_TRUE((footbridge_imask[l] & bit) != 0);
    KT_EXPECT_EQ(footbridge_imask[SPL_SOFTSERIAL] & bit, 0u);
    KT_EXPECT_STREQ(iq->iq_ev.ev_name, "second");
    KT_EXPECT_STREQ(iq->iq_ev.ev_group, "footbridge");
    KT_EXPECT_EQ(iq->iq_ev.ev_type, EVCNT_KIND_INTR);
    // Gone in any order; the counter never keeps a departed handler's name.
    f.release(b);
    KT_EXPECT_STREQ(iq->iq_ev.ev_name, "first");
    KT_EXPECT_EQ(iq->iq_levels, 1u << SPL_VM);
    KT_EXPECT_EQ(footbridge_imask[SPL_HIGH] & bit, bit);  // still, through SPL_VM
    f.release(a);
    KT_EXPECT_STREQ(iq->iq_ev.ev_name, iq->iq_name);
    KT_EXPECT_STREQ(iq->iq_name, "irq 7");
    KT_EXPECT_EQ(footbridge_imask[SPL_HIGH] & bit, 0u);
    KT_EXPECT_TRUE(iq->iq_first == nullptr);
}

namespace {

// Goes away on its first call and leaves its source raised.
void* leaving_ih;
int leaving_handler(void*) {
    footbridge_intr_disestablish(leaving_ih);
    ncalls++;
    return 1;
}

}  // namespace

KTEST(intr, source_left_without_handlers_stays_off) {
    // A raised source whose handlers are all gone must never be enabled
    // again: nothing would clear it, and it would interrupt without end.
    fixture f;
    struct cpu_info* ci = curcpu();
    const uint32_t bit = 1u << timer_irq(4);
    probe p{4, 0, 1, nullptr};

    // Deferred while blocked, then disestablished before the level drops.
    void* ih = f.claim(timer_irq(4), SPL_VM, "test tmr4", probe_handler, &p);
    reset_calls();
    ci->ci_cpl = SPL_HIGH;
    timer_fire_in(4, 100);
    KT_ASSERT_TRUE(timer_wait_raised(4));
    csr(DC21285_TIMER_BASE(4) + TIMER_CONTROL) = 0;  // stays latched
    dispatch();
    KT_EXPECT_TRUE((footbridge_ipending & bit) != 0);
    f.release(ih);
    splx(SPL_NONE);
    KT_EXPECT_EQ(footbridge_ipending & bit, 0u);
    KT_EXPECT_EQ(intr_enabled & bit, 0u);
    KT_EXPECT_EQ(enabled_in_bridge() & bit, 0u);
    KT_EXPECT_EQ(ncalls, 0u);

    // The last handler disestablishes itself while it is being served.
    KT_ASSERT_TRUE((csr(kIrqRawStatus) & bit) != 0);
    leaving_ih = footbridge_intr_claim(timer_irq(4), SPL_VM, "test leaving", leaving_handler, nullptr);
    KT_ASSERT_TRUE(leaving_ih != nullptr);
    dispatch();
    if (ncalls == 0) footbridge_intr_disestablish(leaving_ih);  // leave no claim behind
    KT_EXPECT_EQ(ncalls, 1u);
    KT_EXPECT_EQ(intr_enabled & bit, 0u);
    KT_EXPECT_EQ(enabled_in_bridge() & bit, 0u);
    KT_EXPECT_EQ(csr(DC21285_IRQ_STATUS) & bit, 0u);
    timer_stop(4);
}

KTEST(intr, boot_level_blocks_everything_like_the_top_level) {
    fixture f;
    struct cpu_info* ci = curcpu();
    const uint32_t bit = 1u << timer_irq(2);
    probe p{2, 2, 1, nullptr};
    void* ih = f.claim(timer_irq(2), SPL_HIGH, "test tmr2", probe_handler, &p);
    reset_calls();
    ci->ci_cpl = SPL_BOOT_BLOCKED;
    KT_EXPECT_EQ(footbridge_ipl_index(SPL_BOOT_BLOCKED), static_cast<unsigned>(SPL_HIGH));
    // Raising from the boot level keeps it.
    KT_EXPECT_EQ(splvm(), SPL_BOOT_BLOCKED);
    KT_EXPECT_EQ(ci->ci_cpl, SPL_BOOT_BLOCKED);
    timer_fire_in(2, 100);
    KT_ASSERT_TRUE(timer_wait_raised(2));
    dispatch();
    KT_EXPECT_EQ(ncalls, 0u);
    KT_EXPECT_TRUE((footbridge_ipending & bit) != 0);
    // Restoring the boot level neither enables it nor runs soft interrupts.
    ci->ci_softints = 0xf;
    splx(SPL_BOOT_BLOCKED);
    KT_EXPECT_EQ(enabled_in_bridge() & bit, 0u);
    dosoftints();
    KT_EXPECT_EQ(ci->ci_softints, 0xfu);
    KT_EXPECT_EQ(ci->ci_cpl, SPL_BOOT_BLOCKED);
    ci->ci_softints = 0;
    // The first level below the top lets it through.
    splx(SPL_SCHED);
    KT_EXPECT_TRUE((enabled_in_bridge() & bit) != 0);
    dispatch();
    KT_EXPECT_EQ(ncalls, 1u);
    f.release(ih);
}

namespace {

// Four soft-interrupt threads, as softint_init_md registers them.
struct lwp softint_lwps[4];

struct softint_setup {
    struct lwp* lwps = softint_lwps;
    struct lwp* saved[4];
    uintptr_t cookie[4];
    softint_setup() {
        struct cpu_info* ci = curcpu();
        for (int i = 0; i < 4; i++) {
            saved[i] = ci->ci_softlwps[i];
            lwps[i] = {};
            lwps[i].l_cpu = ci;
            softint_init_md(&lwps[i], i, &cookie[i]);
        }
    }
    ~softint_setup() {
        for (int i = 0; i < 4; i++) curcpu()->ci_softlwps[i] = saved[i];
    }
};

}  // namespace

KTEST(intr, softint_md_cookies_and_threads) {
    fixture f;
    softint_setup s;
    static const uintptr_t kCookie[4] = {0x2, 0x1, 0x8, 0x4};  // bio, clock, serial, net
    for (int i = 0; i < 4; i++) {
        KT_EXPECT_EQ(s.cookie[i], kCookie[i]);
        KT_EXPECT_EQ(curcpu()->ci_softlwps[i], &s.lwps[i]);
    }
    softint_trigger(s.cookie[2]);
    softint_trigger(s.cookie[0]);
    KT_EXPECT_EQ(curcpu()->ci_softints, 0xau);
}

namespace {

// One recording handler per level, run by the real soft-interrupt threads.
struct soft_run {
    struct lwp* l;
    int ipl;
    int level;
};
soft_run soft_runs[16];
unsigned soft_nruns;

void soft_record(void* arg) {
    if (soft_nruns < 16)
        soft_runs[soft_nruns] = {curlwp, curcpu()->ci_cpl, static_cast<int>(reinterpret_cast<intptr_t>(arg))};
    soft_nruns++;
}

struct soft_handlers {
    void* cookie[4];
    soft_handlers() {
        for (int i = 0; i < 4; i++)
            cookie[i] = softint_establish(SOFTINT_MPSAFE | i, soft_record, reinterpret_cast<void*>(intptr_t{i}));
        soft_nruns = 0;
    }
    ~soft_handlers() {
        for (void* c : cookie)
            if (c != nullptr) softint_disestablish(c);
    }
};

}  // namespace

KTEST(intr, dosoftints_at_softbio_runs_serial_then_net_only) {
    ktest_cpu::fixture cf;
    fixture f;
    soft_handlers h;
    struct cpu_info* ci = curcpu();
    ci->ci_cpl = SPL_HIGH;  // queued, not run
    for (int i = 0; i < 4; i++) softint_schedule(h.cookie[i]);
    KT_EXPECT_EQ(ci->ci_softints, 0xfu);
    ci->ci_cpl = SPL_SOFTBIO;
    dosoftints();
    KT_ASSERT_EQ(soft_nruns, 2u);
    KT_EXPECT_EQ(soft_runs[0].l, ci->ci_softlwps[2]);
    KT_EXPECT_EQ(soft_runs[0].ipl, SPL_SOFTSERIAL);
    KT_EXPECT_EQ(soft_runs[1].l, ci->ci_softlwps[3]);
    KT_EXPECT_EQ(soft_runs[1].ipl, SPL_SOFTNET);
    KT_EXPECT_EQ(ci->ci_softints, 0x3u);  // bio and clock still pending
    KT_EXPECT_EQ(ci->ci_cpl, SPL_SOFTBIO);
    KT_EXPECT_EQ(curlwp, &lwp0);

    // splx to the bottom runs the rest, bio before clock.
    soft_nruns = 0;
    splx(SPL_NONE);
    KT_ASSERT_EQ(soft_nruns, 2u);
    KT_EXPECT_EQ(soft_runs[0].ipl, SPL_SOFTBIO);
    KT_EXPECT_EQ(soft_runs[0].l, ci->ci_softlwps[0]);
    KT_EXPECT_EQ(soft_runs[1].ipl, SPL_SOFTCLOCK);
    KT_EXPECT_EQ(soft_runs[1].l, ci->ci_softlwps[1]);
    KT_EXPECT_EQ(ci->ci_softints, 0u);

    // Inside a hardware interrupt splx leaves them to the interrupt exit.
    soft_nruns = 0;
    ci->ci_cpl = SPL_HIGH;
    softint_schedule(h.cookie[3]);
    ci->ci_intr_depth = 1;
    splx(SPL_NONE);
    KT_EXPECT_EQ(soft_nruns, 0u);
    ci->ci_intr_depth = 0;
    spl0();
    KT_EXPECT_EQ(soft_nruns, 1u);
}

KTEST(intr, timer_interrupt_through_irq_entry) {
    // Booted through initarm: vectors and exception stacks are in place,
    // and the interrupt controller left everything blocked.
    KT_ASSERT_EQ(curcpu()->ci_cpl, SPL_BOOT_BLOCKED);
    fixture f;
    struct cpu_info* ci = curcpu();
    probe p{1, 1, 1, nullptr};
    void* ih = f.claim(timer_irq(1), SPL_SCHED, "test tmr1", probe_handler, &p);
    reset_calls();
    const uint64_t nintr = ci->ci_data.cpu_nintr;

    // Blocked by the level: deferred, although the CPSR lets it in.
    ci->ci_cpl = SPL_SCHED;
    irqs_on();
    timer_fire_in(1, 500);
    KT_ASSERT_TRUE(timer_wait_raised(1));
    for (int i = 0; i < 100; i++) asm volatile("");
    KT_EXPECT_EQ(ncalls, 0u);
    KT_EXPECT_TRUE((footbridge_ipending & (1u << timer_irq(1))) != 0);
    // splx lets it in at once.
    splx(SPL_NONE);
    irqs_off();
    KT_EXPECT_EQ(ncalls, 1u);
    KT_EXPECT_EQ(level_in_handler[0], SPL_SCHED);
    KT_EXPECT_EQ(ci->ci_data.cpu_nintr, nintr + 1);
    KT_EXPECT_EQ(ci->ci_intr_depth, 0);
    KT_EXPECT_EQ(ci->ci_cpl, SPL_NONE);
    f.release(ih);
}

namespace {

// A configuration read of an absent PCI function: all ones, and the bridge
// records a master abort, which raises source 29 until it is cleared.
uint32_t read_absent_config() {
    constexpr uintptr_t kType0 = 0xff000000u + 0xc00000u;
    return *reinterpret_cast<volatile uint32_t*>(kType0 | (20u << 11) | (7u << 8));
}

}  // namespace

KTEST(intr, bridge_error_handler_clears_the_error) {
    fixture f;
    constexpr uint32_t kMasterAbort = 0x20000000u;
    const uint32_t bit = 1u << IRQ_MASTER_ABORT;
    curcpu()->ci_cpl = SPL_NONE;
    footbridge_intr_report = 0;
    void* ih = f.claim(IRQ_MASTER_ABORT, SPL_HIGH, "mast abt", footbridge_intr, nullptr);
    KT_EXPECT_EQ(read_absent_config(), 0xffffffffu);
    KT_EXPECT_TRUE((csr(DC21285_PCI_CMD_STAT) & kMasterAbort) != 0);
    KT_ASSERT_TRUE((csr(DC21285_IRQ_STATUS) & bit) != 0);
    dispatch();
    // Written back: the status bit, and with it the source, are clear, and
    // the source is enabled for the next error.
    KT_EXPECT_EQ(csr(DC21285_PCI_CMD_STAT) & kMasterAbort, 0u);
    KT_EXPECT_EQ(csr(kIrqRawStatus) & bit, 0u);
    KT_EXPECT_TRUE((enabled_in_bridge() & bit) != 0);
    KT_EXPECT_EQ(footbridge_ipending & bit, 0u);
    f.release(ih);
}

KTEST(intr, pci_window_onto_ram) {
    // The bridge keeps the mask's bits only; the base reads back without
    // the bits inside the window.  The firmware set it for all of RAM.
    const uint32_t saved = csr(DC21285_SDRAM_MASK);
    footbridge_pci_ram_window(0x1000000);
    KT_EXPECT_EQ(csr(DC21285_SDRAM_MASK), 0x00fc0000u);
    KT_EXPECT_EQ(csr(DC21285_SDRAM_OFFSET), 0u);
    KT_EXPECT_EQ(csr(DC21285_SDRAM_PCI_BASE), 0x20000000u);
    csr(DC21285_SDRAM_MASK) = saved;
}

namespace {

// A handler of a chain that, when called, clears timer 1 (the source
// comes back on with the masks disestablish computes), disestablishes the
// handlers of its chain named in its mask (possibly itself) and declines.
struct remover {
    int id;
    unsigned remove;  // bit i: chain[i]
};
void* chain[3];
int removing_handler(void* arg) {
    auto* r = static_cast<remover*>(arg);
    timer_stop(1);
    if (ncalls < 16) calls[ncalls] = r->id;
    ncalls++;
    for (int i = 0; i < 3; i++)
        if ((r->remove & (1u << i)) != 0 && chain[i] != nullptr) {
            footbridge_intr_disestablish(chain[i]);
            chain[i] = nullptr;
        }
    return 0;
}

}  // namespace

KTEST(intr, handler_may_disestablish_others_of_its_source) {
    // The handlers still to be called are the ones left in the list; one
    // removed meanwhile is never called (its record is freed).
    struct Case {
        unsigned remove[3];  // what each handler removes
        int expect[3];       // ids called, 0-terminated
    };
    static const Case kCases[] = {
        {{0x2, 0, 0}, {1, 3, 0}},  // the next one
        {{0x6, 0, 0}, {1, 0, 0}},  // all that follow
        {{0x3, 0, 0}, {1, 3, 0}},  // itself and the next
        {{0x4, 0, 0}, {1, 2, 0}},  // one further on
        {{0, 0x4, 0}, {1, 2, 0}},  // the next, from the middle
        {{0, 0x1, 0}, {1, 2, 3}},  // one already called
    };
    for (const Case& c : kCases) {
        fixture f;
        curcpu()->ci_cpl = SPL_NONE;
        remover r[3] = {{1, c.remove[0]}, {2, c.remove[1]}, {3, c.remove[2]}};
        // Not through the fixture: the handlers free each other.
        for (int i = 0; i < 3; i++)
            chain[i] = footbridge_intr_claim(timer_irq(1), SPL_VM, "test remove", removing_handler, &r[i]);
        KT_ASSERT_TRUE(chain[0] != nullptr && chain[1] != nullptr && chain[2] != nullptr);
        reset_calls();
        timer_fire_in(1, 100);
        KT_ASSERT_TRUE(timer_wait_raised(1));
        dispatch();
        for (int i = 0; i < 3; i++)
            if (chain[i] != nullptr) footbridge_intr_disestablish(chain[i]);
        unsigned n = 0;
        while (n < 3 && c.expect[n] != 0) n++;
        KT_EXPECT_EQ(ncalls, n);
        for (unsigned i = 0; i < n && i < ncalls; i++) KT_EXPECT_EQ(calls[i], c.expect[i]);
    }
}

namespace {

// An outer handler below the soft levels lets a timer interrupt it; the
// nested handler asks for a soft interrupt the outer level allows.
struct nesting {
    volatile bool nested_ran;
    int depth_in_nested;
    unsigned runs_after_nested;  // seen by the outer handler, at its end
    void* softint;
};
nesting nest;

int nested_handler(void*) {
    timer_stop(1);
    nest.depth_in_nested = curcpu()->ci_intr_depth;
    softint_schedule(nest.softint);
    nest.nested_ran = true;
    return 1;
}

int outer_handler(void*) {
    timer_stop(4);
    timer_fire_in(1, 100);
    for (int i = 0; i < 1000000 && !nest.nested_ran; i++) asm volatile("");
    nest.runs_after_nested = soft_nruns;
    return 1;
}

}  // namespace

KTEST(intr, nested_interrupt_exit_leaves_soft_interrupts_to_the_outer_one) {
    ktest_cpu::fixture cf;
    fixture f;
    soft_handlers h;
    struct cpu_info* ci = curcpu();
    nest = {};
    nest.softint = h.cookie[2];  // serial: allowed at the outer handler's level
    void* outer = f.claim(timer_irq(4), SPL_SOFTCLOCK, "test outer", outer_handler, nullptr);
    void* inner = f.claim(timer_irq(1), SPL_SCHED, "test nested", nested_handler, nullptr);
    KT_ASSERT_TRUE(outer != nullptr && inner != nullptr);
    soft_nruns = 0;
    ci->ci_cpl = SPL_NONE;
    timer_fire_in(4, 100);
    KT_ASSERT_TRUE(timer_wait_raised(4));
    irqs_on();  // taken here, through irq_entry
    irqs_off();
    KT_EXPECT_TRUE(nest.nested_ran);
    KT_EXPECT_EQ(nest.depth_in_nested, 2);
    // Not from the nested exit, although the level there allowed it...
    KT_EXPECT_EQ(nest.runs_after_nested, 0u);
    // ...but from the outer one's, in the serial thread at its level.
    KT_ASSERT_EQ(soft_nruns, 1u);
    KT_EXPECT_EQ(soft_runs[0].l, ci->ci_softlwps[2]);
    KT_EXPECT_EQ(soft_runs[0].ipl, SPL_SOFTSERIAL);
    KT_EXPECT_EQ(ci->ci_softints, 0u);
    KT_EXPECT_EQ(ci->ci_intr_depth, 0);
}
