// The ATA transfer queue on the board, with real threads, sleeps and
// interrupt levels: a polled command that may sleep starts in its issuer
// once the channel is free, and a waiter in ata_kill_pending is released
// when a channel reset kills the transfer it waits for.

#include <machine/intr.h>

#include "dev/ata/atavar.h"
#include "dev/ata/satavar.h"
#include "kern/tests/ktest_cpu.h"
#include "sys/device.h"
#include "sys/ktest.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/sched.h"

namespace {

// Kernel threads and the test thread share one record, bc, whose hooks stand in for a controller:
// starting a transfer just counts it, and a reset or kill ends it. setup wires the hooks and must
// run before transfers are issued or a thread is created. queue_one issues transfers, and
// complete_active plays the completion interrupt. The tests follow the other thread by yielding
// until a field of bc or a queue flag shows how far it has got.
struct board_channel {
    struct ata_controller atac;
    struct ata_channel ch;
    struct ata_queue q;
    struct ata_bustype bus;
    struct device dev;
    struct lwp* started_in;
    int starts, kills, resets;
    bool issuer_back, drained;
};

board_channel bc;

// Nothing completes by itself: a started transfer stays active until complete_active or a kill
// takes it off. Recording curlwp lets a test tell which thread ran the start hook.
void b_start(struct ata_channel*, struct ata_xfer*) {
    bc.starts++;
    bc.started_in = curlwp;
}

void b_kill(struct ata_channel* chp, struct ata_xfer* xfer, int) {
    bc.kills++;
    ata_free_xfer(chp, xfer);
}

// Kills the active transfer as the task-file core does, without looking
// at the drain flag.
void b_reset_channel(struct ata_channel* chp, int) {
    bc.resets++;
    // queue_active is cleared before the kill hook runs because b_kill frees the record; the queue
    // would otherwise keep a pointer to a freed transfer.
    if (struct ata_xfer* act = chp->queue->queue_active; act != nullptr) {
        chp->queue->queue_active = nullptr;
        act->c_kill_xfer(chp, act, KILL_RESET);
    }
}

void setup() {
    atabus_init();
    // This wipes the counters, the queue and the drive pointer of the previous test, which is why
    // each test frees its drive array at its end.
    bc = {};
    bc.bus.type = SCSIPI_BUSTYPE_ATA;
    bc.bus.reset_channel = b_reset_channel;
    bc.atac.bustype_ata = &bc.bus;
    bc.atac.dev = &bc.dev;
    bc.ch.atac = &bc.atac;
    bc.ch.queue = &bc.q;
    (void)atabus_alloc_drives(&bc.ch, 2);
}

struct ata_xfer* queue_one(int drive, uint32_t flags) {
    struct ata_xfer* xfer = ata_get_xfer(ATAXF_NOSLEEP);
    if (xfer == nullptr) return nullptr;
    xfer->c_drive = drive;
    xfer->c_flags = flags;
    xfer->c_start = b_start;
    xfer->c_kill_xfer = b_kill;
    const int s = splvm();
    ata_exec_xfer(&bc.ch, xfer);
    splx(s);
    return xfer;
}

void complete_active() {
    const int s = splvm();
    struct ata_xfer* xfer = bc.q.queue_active;
    bc.q.queue_active = nullptr;
    // The drive is looked up before ata_free_xfer, since c_drive lives in the record being freed.
    // A transfer must be active when this is called.
    struct ata_drive* drvp = &bc.ch.drives[xfer->c_drive];
    ata_free_xfer(&bc.ch, xfer);
    (void)ata_waitdrain_release(&bc.ch, drvp);
    atastart(&bc.ch);
    splx(s);
}

template <class F>
bool wait_for(F done) {
    // The bound turns a lost wakeup into a failed expectation instead of a hang. done() is asked
    // once more after the last yield.
    for (int i = 0; i < 10000 && !done(); i++) yield();
    return done();
}

void issuer(void*) {
    (void)queue_one(1, XF_POLL | XF_WAIT);
    bc.issuer_back = true;
    kthread_exit(0);
}

void killer(void*) {
    ata_kill_pending(&bc.ch.drives[0]);
    bc.drained = true;
    kthread_exit(0);
}

}  // namespace

KTEST(ata, polled_waiting_command_starts_in_its_issuer) {
    ktest_cpu::fixture f;
    setup();
    KT_ASSERT_TRUE(queue_one(0, 0) != nullptr);
    struct lwp* l = nullptr;
    KT_ASSERT_EQ(kthread_create(PRI_NONE, KTHREAD_MPSAFE, nullptr, issuer, nullptr, &l, "ataissue"), 0);
    // XF_WAITACT on the queued transfer shows that the issuer sleeps behind drive 0's active
    // transfer, so the count of starts is still 1.
    KT_EXPECT_TRUE(wait_for([] { return bc.q.queue_xfer.tqh_first != nullptr &&
                                        (bc.q.queue_xfer.tqh_first->c_flags & XF_WAITACT) != 0; }));
    KT_EXPECT_EQ(bc.starts, 1);
    complete_active();
    KT_EXPECT_TRUE(wait_for([] { return bc.issuer_back; }));
    KT_EXPECT_EQ(bc.starts, 2);
    // Had atastart begun the transfer directly from complete_active, started_in would name the
    // test thread instead of the issuer.
    KT_EXPECT_EQ(bc.started_in, l);
    complete_active();
    atabus_free_drives(&bc.ch);
}

KTEST(ata, channel_reset_releases_the_drain_waiter) {
    ktest_cpu::fixture f;
    setup();
    KT_ASSERT_TRUE(queue_one(0, 0) != nullptr);
    // The first transfer becomes active and the second stays queued, so ata_kill_pending has one
    // to kill at once and one to wait for.
    KT_ASSERT_TRUE(queue_one(0, 0) != nullptr);
    struct lwp* l = nullptr;
    KT_ASSERT_EQ(kthread_create(PRI_NONE, KTHREAD_MPSAFE, nullptr, killer, nullptr, &l, "atakill"), 0);
    KT_EXPECT_TRUE(wait_for([] { return (bc.ch.drives[0].drive_flags & DRVF_WAITDRAIN) != 0; }));
    KT_EXPECT_EQ(bc.kills, 1);  // the queued one
    const int s = splvm();
    ata_reset_channel(&bc.ch, CMDF_WAIT);
    splx(s);
    KT_EXPECT_TRUE(wait_for([] { return bc.drained; }));
    KT_EXPECT_EQ(bc.kills, 2);
    KT_EXPECT_EQ(bc.resets, 1);
    KT_EXPECT_EQ(bc.ch.drives[0].drive_flags & DRVF_WAITDRAIN, 0);
    atabus_free_drives(&bc.ch);
}

KTEST(ata, signature_past_a_short_drive_array_is_refused) {
    setup();
    bc.ch.atabus = nullptr;
    // Port 5 needs index 5 in an array of 2, so the call returns before it changes a drive record.
    sata_interpret_sig(&bc.ch, 5, ATA_SIG_ATA);
    KT_EXPECT_EQ(bc.ch.ndrives, 2);
    KT_EXPECT_EQ(bc.ch.drives[0].drive_type, DRVT_NONE);
    KT_EXPECT_EQ(bc.ch.drives[1].drive_type, DRVT_NONE);
    // Only the upper half is compared for ATAPI, so 0xeb14 matches although the lower half is
    // ffff.
    sata_interpret_sig(&bc.ch, 1, 0xeb14ffffu);
    KT_EXPECT_EQ(bc.ch.drives[1].drive_type, DRVT_ATAPI);
    atabus_free_drives(&bc.ch);
}
