// Inter-processor messages: the handler table, pending ids, local
// delivery, and a second CPU's mailbox (the test plays that CPU taking its
// interrupt while the sender backs off).  Run on the board too, so the
// mailbox's compare-and-swap and the pending bits use the target's atomics.

#include <stdint.h>

#include <machine/cpu.h>

#include "kern/subr_ipi_seam.h"
#include "sys/ipi.h"
#include "sys/ktest.h"
#include "sys/sched.h"

namespace {

// The table with entry 0 only; mailboxes for this CPU and the played one
// (allocated once).  The boot CPU counts as attached meanwhile: on the
// board these tests run before mi_cpu_attach has counted it.
struct ipi_fixture {
    u_int saved_ncpu = ncpu;
    ipi_fixture() {
        static bool inited;
        if (!inited) {
            ncpu = 2;
            ipi_sysinit();
            inited = true;
        }
        ncpu = saved_ncpu != 0 ? saved_ncpu : 1;
        for (u_int id = 1; id < IPI_MAXREG; id++) ipi_unregister(id);
        curcpu()->ci_data.cpu_ipipend[0] = 0;
        ipi_backoff_hook = nullptr;
    }
    ~ipi_fixture() {
        for (u_int id = 1; id < IPI_MAXREG; id++) ipi_unregister(id);
        ipi_backoff_hook = nullptr;
        ncpu = saved_ncpu;
    }
};

int ran[IPI_MSG_SLOTS + 4];
int nran;
void note(void* arg) {
    if (nran < (int)(sizeof ran / sizeof ran[0])) ran[nran] = (int)(intptr_t)arg;
    nran++;
}
void* tag(int i) { return (void*)(intptr_t)i; }

}  // namespace

KTEST(ipi, table_holds_thirty_one_handlers_then_refuses) {
    ipi_fixture f;
    for (u_int i = 1; i < IPI_MAXREG; i++) KT_EXPECT_EQ(ipi_register(note, tag((int)i)), i);
    KT_EXPECT_EQ(ipi_register(note, tag(99)), 0u);
    ipi_unregister(7);
    KT_EXPECT_EQ(ipi_register(note, tag(7)), 7u);
}

KTEST(ipi, pending_handlers_run_lowest_id_first_once) {
    ipi_fixture f;
    nran = 0;
    u_int a = ipi_register(note, tag(1));
    u_int b = ipi_register(note, tag(2));
    KT_ASSERT_LT(a, b);
    ipi_trigger(b, curcpu());
    ipi_trigger(a, curcpu());
    ipi_trigger(b, curcpu());
    KT_EXPECT_EQ(curcpu()->ci_data.cpu_ipipend[0], (uint32_t)((1u << a) | (1u << b)));
    ipi_cpu_handler();
    KT_EXPECT_EQ(nran, 2);
    KT_EXPECT_EQ(ran[0], 1);
    KT_EXPECT_EQ(ran[1], 2);
    KT_EXPECT_EQ(curcpu()->ci_data.cpu_ipipend[0], 0u);
    ipi_cpu_handler();
    KT_EXPECT_EQ(nran, 2);
}

KTEST(ipi, broadcast_and_multicast_on_one_cpu_run_at_once) {
    ipi_fixture f;
    nran = 0;
    ipi_msg_t msg = {note, tag(5), 99};
    ipi_broadcast(&msg);
    KT_EXPECT_EQ(msg._pending, 0u);
    ipi_wait(&msg);
    kcpuset_t self = {{1u << curcpu()->ci_index}};
    ipi_msg_t m2 = {note, tag(6), 99};
    ipi_multicast(&m2, &self);
    KT_EXPECT_EQ(m2._pending, 0u);
    kcpuset_t none = {{0}};
    ipi_msg_t m3 = {note, tag(7), 99};
    ipi_multicast(&m3, &none);
    KT_EXPECT_EQ(nran, 2);
    KT_EXPECT_EQ(ran[0], 5);
    KT_EXPECT_EQ(ran[1], 6);
}

namespace {

// The second CPU: its index and pending bits stand in this CPU's record
// while it takes its interrupt.
struct cpu_info other_cpu;
int other_interrupts;

void other_cpu_takes_ipi() {
    struct cpu_data& a = curcpu()->ci_data;
    struct cpu_data& b = other_cpu.ci_data;
    u_int index = a.cpu_index;
    uint32_t mine = a.cpu_ipipend[0];
    a.cpu_index = b.cpu_index;
    a.cpu_ipipend[0] = b.cpu_ipipend[0];
    ipi_cpu_handler();
    b.cpu_ipipend[0] = a.cpu_ipipend[0];
    a.cpu_ipipend[0] = mine;
    a.cpu_index = index;
    other_interrupts++;
}

}  // namespace

KTEST(ipi, unicast_goes_through_the_targets_mailbox) {
    ipi_fixture f;
    nran = 0;
    other_cpu.ci_data.cpu_index = 1;
    other_cpu.ci_data.cpu_ipipend[0] = 0;
    other_interrupts = 0;
    static ipi_msg_t msgs[IPI_MSG_SLOTS + 1];
    for (u_int i = 0; i < IPI_MSG_SLOTS; i++) {
        msgs[i] = {note, tag((int)i), 0};
        ipi_unicast(&msgs[i], &other_cpu);
        KT_EXPECT_EQ(msgs[i]._pending, 1u);
    }
    KT_EXPECT_EQ(other_cpu.ci_data.cpu_ipipend[0], 1u);  // entry 0: the mailbox
    KT_EXPECT_EQ(nran, 0);
    // Full: the sender backs off until the other CPU empties it.
    ipi_backoff_hook = other_cpu_takes_ipi;
    msgs[IPI_MSG_SLOTS] = {note, tag(16), 0};
    ipi_unicast(&msgs[IPI_MSG_SLOTS], &other_cpu);
    KT_EXPECT_EQ(other_interrupts, 1);
    KT_EXPECT_EQ(nran, (int)IPI_MSG_SLOTS);
    for (u_int i = 0; i < IPI_MSG_SLOTS; i++) KT_EXPECT_EQ(msgs[i]._pending, 0u);
    ipi_wait(&msgs[IPI_MSG_SLOTS]);
    KT_EXPECT_EQ(msgs[IPI_MSG_SLOTS]._pending, 0u);
    KT_EXPECT_EQ(nran, (int)IPI_MSG_SLOTS + 1);
    KT_EXPECT_EQ(ran[IPI_MSG_SLOTS], 16);
    KT_EXPECT_EQ(curcpu()->ci_data.cpu_ipipend[0], 0u);
    ipi_backoff_hook = nullptr;
}
