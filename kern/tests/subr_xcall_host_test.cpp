// Cross-calls and inter-processor messages on the host's threads: the
// low-priority thread, the high-priority soft interrupt, the handler
// table and the mailboxes (a second CPU played by the test).

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <machine/cpu.h>
#include <machine/intr.h>

#include "kern/subr_ipi_seam.h"
#include "sys/cpu.h"
#include "sys/evcnt.h"
#include "sys/ipi.h"
#include "sys/lwp.h"
#include "sys/percpu.h"
#include "sys/sched.h"
#include "sys/vmem.h"
#include "sys/xcall.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"

// Drives cross-calls step by step on the host: a request is queued, the test checks that nothing
// has run yet where that matters, then lets the thread or the soft interrupt go and reads what
// record_call stored. Low-priority calls run once the test sleeps in xc_wait or calls
// host::run_ready, high-priority ones once it calls host::softints_run. The fixture makes the
// CPU's thread anew for each Xcall test, while the per-CPU areas and the message table are set up
// once and shared by later tests.
extern struct evcnt xc_unicast_ev;
extern struct evcnt xc_broadcast_ev;

namespace {

struct call_record {
    std::string thread;
    int spl;
    void* arg1;
    void* arg2;
};
std::vector<call_record> calls;

void record_call(void* a1, void* a2) {
    calls.push_back({host::thread_name(curlwp), curcpu()->ci_cpl, a1, a2});
}

// Low-priority broadcasts ask just the CPUs with this flag, so it decides whether such a call is
// queued at all. Other flag bits are kept.
void set_running(bool on) {
    int& f = curcpu()->ci_schedstate.spc_flags;
    f = on ? (f | SPCF_RUNNING) : (f & ~SPCF_RUNNING);
}

class Xcall : public ::testing::Test {
protected:
    void SetUp() override {
        calls.clear();
        // Deferred soft interrupts stay pending until softints_run, which lets a test look at the
        // time before the handler runs.
        host::softints_enable(/*deferred=*/true);
        xc_init_cpu(curcpu());
    }
};

TEST_F(Xcall, AttachMakesTheCpuThread) {
    ASSERT_EQ(host::kthreads_created.size(), 1u);
    EXPECT_EQ(host::kthreads_created[0].name, "xcall/0");
    EXPECT_EQ(host::kthreads_created[0].pri, 127);
    EXPECT_EQ(xc_unicast_ev.ev_count, 0u);
    EXPECT_STREQ(xc_unicast_ev.ev_group, "crosscall");
    EXPECT_STREQ(xc_broadcast_ev.ev_name, "broadcast");
}

TEST_F(Xcall, LowPriorityBroadcastWithNoCpuRunningIsDoneAtOnce) {
    set_running(false);
    uint64_t first = xc_broadcast(0, record_call, nullptr, nullptr);
    uint64_t second = xc_broadcast(0, record_call, nullptr, nullptr);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, first);  // no CPU asked, head unchanged
    // The switch count shows whether xc_wait slept: an unchanged value means it returned directly.
    uint64_t ncsw = curlwp->l_ncsw;
    xc_wait(second);
    EXPECT_EQ(curlwp->l_ncsw, ncsw);  // returned without sleeping
    host::run_ready();
    EXPECT_TRUE(calls.empty());
    // Requests are counted even when they reach no CPU.
    EXPECT_EQ(xc_broadcast_ev.ev_count, 2u);
}

TEST_F(Xcall, LowPriorityCallsRunInTheCpuThreadInOrder) {
    set_running(true);
    int a, b;
    uint64_t t1 = xc_unicast(0, record_call, &a, &b, curcpu());
    // Low-priority tickets are running totals of the CPUs asked: with one CPU the three requests
    // here get 1, 2 and 3.
    EXPECT_EQ(t1, 1u);
    xc_wait(t1);  // sleeps until the thread ran it
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].thread, "xcall/0");
    EXPECT_EQ(calls[0].arg1, &a);
    EXPECT_EQ(calls[0].arg2, &b);
    // A broadcast reaches the running CPU; the next request waits until
    // the thread picked up the previous one.
    uint64_t t2 = xc_broadcast(0, record_call, &b, nullptr);
    uint64_t t3 = xc_unicast(0, record_call, &a, nullptr, curcpu());
    EXPECT_EQ(t2, 2u);
    EXPECT_EQ(t3, 3u);
    // Waiting for ticket 3 covers ticket 2 too, as the calls run in order, so all three records
    // are present afterwards.
    xc_wait(t3);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].arg1, &b);
    EXPECT_EQ(calls[2].arg1, &a);
    EXPECT_EQ(xc_unicast_ev.ev_count, 2u);
    EXPECT_EQ(xc_broadcast_ev.ev_count, 1u);
}

struct waiter {
    uint64_t ticket;
    bool woke = false;
};

void wait_ticket(void* arg) {
    auto* w = static_cast<waiter*>(arg);
    xc_wait(w->ticket);
    w->woke = true;
}

TEST_F(Xcall, HighPriorityWaitWaitsForTheSoftInterrupt) {
    int a;
    waiter w;
    w.ticket = xc_broadcast(XC_HIGHPRI, record_call, &a, nullptr);
    // The flag bit marks the ticket as high priority and the rest is the count to reach: with one
    // CPU, the flag and 1. The running flag plays no part here.
    EXPECT_EQ(w.ticket, XC_HIGHPRI_TICKET | ncpu);
    EXPECT_EQ(host::softints_pending(), 1);
    // The wait needs a thread of its own, because the test itself must go on to run the soft
    // interrupt that ends it.
    host::thread_start("waiter", wait_ticket, &w, 100);
    host::run_ready();
    EXPECT_FALSE(w.woke);
    EXPECT_TRUE(calls.empty());
    host::softints_run();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arg1, &a);
    EXPECT_EQ(calls[0].spl, SPL_SOFTSERIAL);
    // The soft interrupt merely makes the waiter runnable; it sets woke when it next gets the
    // processor.
    host::run_ready();
    EXPECT_TRUE(w.woke);
    // Completed: a later wait on it returns at once.
    uint64_t ncsw = curlwp->l_ncsw;
    xc_wait(w.ticket);
    EXPECT_EQ(curlwp->l_ncsw, ncsw);
}

TEST_F(Xcall, PercpuGrowthOnceOnlineSwapsThroughACrossCall) {
    set_running(true);
    // Set up just when still missing, since the arena and the CPU's area persist across tests in
    // one process.
    if (percpu_offset_arena == nullptr) percpu_init();
    if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
    // Holds a known value through the growth, to show that the old area's contents are copied to
    // the new one.
    percpu_t* kept = percpu_alloc(sizeof(uint32_t));
    ASSERT_NE(kept, nullptr);
    *static_cast<uint32_t*>(percpu_getref(kept)) = 0x600dcafe;
    percpu_putref(kept);

    mp_online = true;
    uint64_t before = xc_unicast_ev.ev_count;
    size_t size = percpu_nextoff;
    // More than is free: every area grows.
    const size_t bigsize = vmem_size(percpu_offset_arena, VMEM_FREE) + 2048;
    // Asks for 2048 bytes more than the arena has free, so it cannot be met without growing. With
    // mp_online set, the swap to the larger area is done by a cross-call.
    percpu_t* big = percpu_alloc(bigsize);
    // Cleared before the assertion, so a failure there does not leave it set for later tests.
    mp_online = false;
    ASSERT_NE(big, nullptr);
    EXPECT_GT(percpu_nextoff, size);
    // One CPU, so exactly one unicast.
    EXPECT_EQ(xc_unicast_ev.ev_count, before + 1);
    EXPECT_EQ(*static_cast<uint32_t*>(percpu_getref(kept)), 0x600dcafeu);
    percpu_putref(kept);
    percpu_free(big, bigsize);
    percpu_free(kept, sizeof(uint32_t));
}

// ---- Messages (the rest in kern/tests/subr_ipi_test.cpp, also run on
// ---- the board): the table-full warning's text.

std::vector<int> ran;
void note(void* arg) { ran.push_back(static_cast<int>(reinterpret_cast<intptr_t>(arg))); }

TEST(Ipi, FullTableWarns) {
    static bool inited;
    if (!inited) {
        // Two CPUs are in force just while ipi_sysinit runs; the count is put back straight after.
        ncpu = 2;
        ipi_sysinit();
        ncpu = 1;
        inited = true;
    }
    // Empties the table of anything registered before, so the ids handed out next start at 1. Id 0
    // is never a slot here: it is the answer when the table is full.
    for (u_int id = 1; id < IPI_MAXREG; id++) ipi_unregister(id);
    for (u_int i = 1; i < IPI_MAXREG; i++) ASSERT_EQ(ipi_register(note, nullptr), i);
    // Drops earlier console output, so the comparison below sees the warning alone.
    host::console_take();
    EXPECT_EQ(ipi_register(note, nullptr), 0u);
    EXPECT_EQ(host::console_take(), "WARNING: ipi_register: table full, increase IPI_MAXREG\n");
    for (u_int id = 1; id < IPI_MAXREG; id++) ipi_unregister(id);
}

}  // namespace
