// The channel transfer queue on a fake controller: one active transfer,
// freezing, claiming the hardware, polled waiting commands, killing a
// drive's work with the drain wake-up, resets now or through the thread,
// the emergency reset, idling, the adapter reference count and the pauses.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <machine/cpu.h>
#include <machine/intr.h>

#include "dev/ata/atavar.h"
#include "sys/clock_intr.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/systm.h"
#include "tests/host/host_autoconf.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"

namespace {

// Exercises the channel queue by handing transfers to ata_exec_xfer and atastart while fake
// callbacks stand in for the controller. Each callback appends a line to one shared log, which a
// test takes and compares, so the expected vectors check order as well as content. A started
// transfer stays active until the test completes, kills or resets it. Calls that may block run in
// host threads, and the test steps those threads on to reach the point it wants to check.
struct test_cmd {
    std::string name;
};

// Everything is zeroed at first, so the optional claim_hw, free_hw and adapt_enable hooks are null
// until a test installs them.
struct fake_channel {
    struct ata_controller atac = {};
    struct ata_channel ch = {};
    struct ata_queue q = {};
    struct ata_bustype bus = {};
    struct device dev = {};
    std::vector<std::string> log;
    bool hw_free = true;  // claim_hw's answer
    int enables = 0, disables = 0;
    int enable_error = 0;
};

// The callbacks receive no fixture pointer and find the channel and its log through this one. It
// is valid only between SetUp and TearDown.
fake_channel* cur;

// Reads through the transfer, so callers must take the name before they free it.
std::string cmd_name(struct ata_xfer* xfer) { return static_cast<test_cmd*>(xfer->c_cmd)->name; }

// Logs the current thread as well, which shows whether the issuer or a completing thread started
// the transfer. Nothing is completed here.
void fake_start(struct ata_channel*, struct ata_xfer* xfer) {
    cur->log.push_back("start " + cmd_name(xfer) + " in " + host::thread_name(curlwp));
}

// Frees the transfer last, since its name is still needed for the log line.
void fake_kill(struct ata_channel* chp, struct ata_xfer* xfer, int reason) {
    cur->log.push_back("kill " + cmd_name(xfer) + (reason == KILL_GONE ? " gone" : " reset"));
    ata_free_xfer(chp, xfer);
}

// As the task-file controller does: the active transfer is killed (its
// kill routine knows nothing of DRVF_WAITDRAIN), queued ones stay.
void fake_reset_channel(struct ata_channel* chp, int flags) {
    cur->log.push_back("reset" + std::string((flags & RST_EMERG) != 0 ? " emerg" : ""));
    struct ata_xfer* act = chp->queue->queue_active;
    if (act == nullptr || (flags & RST_NOCMD) != 0) return;
    // Cleared before the kill routine runs, because that routine frees the transfer and the queue
    // must not keep pointing at it.
    chp->queue->queue_active = nullptr;
    // In an emergency the transfer is dropped without being killed or freed, so whoever issued it
    // still has to free it.
    if ((flags & RST_EMERG) == 0) act->c_kill_xfer(chp, act, KILL_RESET);
}

int fake_claim(struct ata_channel*, int may_sleep) {
    // The queue must ask for the hardware without sleeping in the paths tested here.
    EXPECT_EQ(may_sleep, 0);
    return cur->hw_free ? 1 : 0;
}

void fake_free_hw(struct ata_channel*) { cur->log.push_back("free_hw"); }

// Counts attempts to enable, so a call that returns enable_error still adds one.
int fake_enable(device_t, int on) {
    if (on) {
        cur->enables++;
        return cur->enable_error;
    }
    cur->disables++;
    return 0;
}

class AtaQueue : public ::testing::Test {
protected:
    void SetUp() override {
        cur = &fc;
        atabus_init();
        fc.bus.type = SCSIPI_BUSTYPE_ATA;
        fc.bus.reset_channel = fake_reset_channel;
        fc.atac.bustype_ata = &fc.bus;
        fc.atac.dev = &fc.dev;
        strcpy(fc.dev.dv_xname, "fakeide0");
        fc.ch.atac = &fc.atac;
        fc.ch.queue = &fc.q;  // zero-filled: an empty queue
        ASSERT_EQ(atabus_alloc_drives(&fc.ch, 2), 0);
    }
    void TearDown() override {
        atabus_free_drives(&fc.ch);
        cur = nullptr;
    }

    // A transfer for drive d, not yet queued.
    struct ata_xfer* make(const char* name, int d, uint32_t flags = 0) {
        // Each command has its own heap allocation because the transfer keeps a raw pointer to it,
        // which must stay valid when the vector grows.
        cmds.push_back(std::make_unique<test_cmd>(test_cmd{name}));
        struct ata_xfer* xfer = ata_get_xfer(ATAXF_NOSLEEP);
        EXPECT_NE(xfer, nullptr);
        xfer->c_drive = d;
        xfer->c_flags = flags;
        xfer->c_cmd = cmds.back().get();
        xfer->c_start = fake_start;
        xfer->c_kill_xfer = fake_kill;
        return xfer;
    }
    // The pointer returned is good only until the transfer is completed or killed. A polled
    // waiting command would block the caller here, so those tests use make() and issue it from a
    // thread.
    struct ata_xfer* queue(const char* name, int d, uint32_t flags = 0) {
        struct ata_xfer* xfer = make(name, d, flags);
        const int s = splvm();
        ata_exec_xfer(&fc.ch, xfer);
        splx(s);
        return xfer;
    }
    // What a completion path does with the active transfer.
    void complete() {
        const int s = splvm();
        struct ata_xfer* xfer = fc.q.queue_active;
        ASSERT_NE(xfer, nullptr);
        fc.log.push_back("done " + cmd_name(xfer));
        // The slot has to be empty before atastart below, or the next transfer could not start.
        fc.q.queue_active = nullptr;
        // Looked up before the free, as the drive number comes from the transfer.
        struct ata_drive* drvp = &fc.ch.drives[xfer->c_drive];
        ata_free_xfer(&fc.ch, xfer);
        (void)ata_waitdrain_release(&fc.ch, drvp);
        // Comes last, once the drain waiter has been released, so that the next queued transfer
        // starts on an idle channel.
        atastart(&fc.ch);
        splx(s);
    }
    // Swapping empties the log, so each comparison covers only what happened since the previous
    // take().
    std::vector<std::string> take() {
        std::vector<std::string> l;
        l.swap(fc.log);
        return l;
    }

    fake_channel fc;
    std::vector<std::unique_ptr<test_cmd>> cmds;
};

using log_t = std::vector<std::string>;

TEST_F(AtaQueue, OneActiveTransferAtATimeInQueueOrder) {
    fc.ch.drives[1].state = 1;
    fc.ch.drives[1].drive_flags = DRVF_RESET;
    // The drives alternate 0, 1, 0 to show that the order is that of queueing and is not grouped
    // by drive.
    queue("a", 0);
    queue("b", 1);
    queue("c", 0);
    EXPECT_EQ(take(), (log_t{"start a in lwp0"}));
    complete();
    EXPECT_EQ(take(), (log_t{"done a", "start b in lwp0"}));
    // A pending reset sends the drive through its set-up again.
    EXPECT_EQ(fc.ch.drives[1].drive_flags & DRVF_RESET, 0);
    EXPECT_EQ(fc.ch.drives[1].state, 0);
    complete();
    complete();
    EXPECT_EQ(take(), (log_t{"done b", "start c in lwp0", "done c"}));
    EXPECT_EQ(fc.q.queue_active, nullptr);
}

TEST_F(AtaQueue, FrozenQueueOrBusyHardwareStartsNothing) {
    // Each row blocks the start for one reason only: frozen with free hardware, then thawed with
    // busy hardware.
    struct {
        int freeze;
        bool hw_free;
    } const cases[] = {{1, true}, {0, false}};
    fc.atac.claim_hw = fake_claim;
    for (const auto& c : cases) {
        fc.q.queue_freeze = c.freeze;
        fc.hw_free = c.hw_free;
        queue("a", 0);
        EXPECT_EQ(fc.q.queue_active, nullptr) << c.freeze;
        EXPECT_EQ(take(), log_t{});
        // Lifting the obstacle by hand starts nothing by itself; the atastart call below does.
        fc.q.queue_freeze = 0;
        fc.hw_free = true;
        atastart(&fc.ch);
        EXPECT_EQ(take(), (log_t{"start a in lwp0"}));
        complete();
        take();
    }
}

TEST_F(AtaQueue, FreeingGivesTheHardwareBack) {
    // No claim_hw is installed, so the free_hw line shows that giving back does not depend on a
    // claim hook.
    fc.atac.free_hw = fake_free_hw;
    queue("a", 0);
    complete();
    EXPECT_EQ(take(), (log_t{"start a in lwp0", "done a", "free_hw"}));
}

// The issuer of a polled command that may sleep, in a thread of its own.
struct issuer_arg {
    AtaQueue* t;
    struct ata_xfer* xfer;
};
// The argument lives on the test's stack, so the test must let this thread finish before it
// returns. The last log line marks the return from ata_exec_xfer.
void issue(void* arg) {
    auto* a = static_cast<issuer_arg*>(arg);
    const int s = splvm();
    ata_exec_xfer(&cur->ch, a->xfer);
    splx(s);
    cur->log.push_back("issuer back");
}

TEST_F(AtaQueue, PolledWaitingCommandStartsInItsIssuerOnceFirstAndIdle) {
    queue("a", 0);
    issuer_arg arg{this, make("p", 1, XF_POLL | XF_WAIT)};
    host::thread_start("issuer", issue, &arg, 100);
    // Lets the issuer queue its command and go to sleep behind "a", which the XF_WAITACT flag then
    // confirms.
    host::run_ready();
    EXPECT_NE(arg.xfer->c_flags & XF_WAITACT, 0u);
    EXPECT_EQ(take(), (log_t{"start a in lwp0"}));
    complete();  // atastart only wakes the issuer
    EXPECT_EQ(take(), (log_t{"done a"}));
    host::run_all();
    EXPECT_EQ(take(), (log_t{"start p in issuer", "issuer back"}));
    complete();
}

TEST_F(AtaQueue, PolledWaitingCommandFreedWhileWaitingNeverStarts) {
    queue("a", 0);
    issuer_arg arg{this, make("p", 1, XF_POLL | XF_WAIT)};
    host::thread_start("issuer", issue, &arg, 100);
    host::run_ready();
    ata_kill_pending(&fc.ch.drives[1]);  // drive 1 is not the active one: no wait
    // The issuer wakes to find its transfer already freed by the kill, and must return without
    // touching the channel.
    host::run_all();
    EXPECT_EQ(take(), (log_t{"start a in lwp0", "kill p gone", "issuer back"}));
    complete();
    EXPECT_EQ(take(), (log_t{"done a"}));
}

// Needs its own thread because ata_kill_pending sleeps while the drive's transfer is active.
// "drained" is logged only after it returns.
void kill_drive0(void*) {
    ata_kill_pending(&cur->ch.drives[0]);
    cur->log.push_back("drained");
}

// However the active transfer of the drive ends, the waiter is released.
TEST_F(AtaQueue, KillPendingKillsQueuedWorkAndWaitsForTheActiveTransfer) {
    enum class end { completion, reset_now, reset_by_thread };
    for (end how : {end::completion, end::reset_now, end::reset_by_thread}) {
        SCOPED_TRACE(static_cast<int>(how));
        queue("a", 0);
        queue("b", 0);
        queue("c", 1);
        queue("d", 0);
        host::thread_start("killer", kill_drive0, nullptr, 100);
        host::run_ready();
        // Of drive 0's work, b and d are killed before the wait begins, while a is left to finish.
        // c belongs to drive 1 and stays queued.
        EXPECT_EQ(take(), (log_t{"start a in lwp0", "kill b gone", "kill d gone"}));
        EXPECT_NE(fc.ch.drives[0].drive_flags & DRVF_WAITDRAIN, 0);
        switch (how) {
        case end::completion: complete(); break;
        case end::reset_now: {
            const int s = splvm();
            // CMDF_WAIT makes the reset happen inside the call. The fake reset leaves
            // DRVF_WAITDRAIN alone, so the release has to come from ata_reset_channel.
            ata_reset_channel(&fc.ch, CMDF_WAIT);
            splx(s);
            break;
        }
        case end::reset_by_thread: {
            // Requested from interrupt context, carried out as the
            // channel thread does.
            const int s = splvm();
            ata_reset_channel(&fc.ch, 0);
            EXPECT_NE(fc.ch.flags & CHF_TH_RESET, 0);
            // Undoes the freeze taken by the request above; otherwise c could not start after the
            // reset.
            fc.q.queue_freeze--;
            ata_reset_channel(&fc.ch, CMDF_WAIT | fc.ch.reset_flags);
            splx(s);
            break;
        }
        }
        host::run_all();
        log_t l = take();
        ASSERT_FALSE(l.empty());
        // Only the last line is compared, since the lines before it differ with the way the
        // transfer ended.
        EXPECT_EQ(l.back(), "drained");
        EXPECT_EQ(fc.ch.drives[0].drive_flags & DRVF_WAITDRAIN, 0);
        // Drive 1's transfer went on.
        ASSERT_NE(fc.q.queue_active, nullptr);
        EXPECT_EQ(cmd_name(fc.q.queue_active), "c");
        // Finishes c so that the next round begins with an idle channel.
        complete();
        take();
    }
}

TEST_F(AtaQueue, ResetFromInterruptContextIsLeftToTheThreadOnce) {
    const int s = splvm();
    // Without CMDF_WAIT or CMDF_POLL the reset is only recorded. CMDF_READ is not a reset flag and
    // must be missing from reset_flags.
    ata_reset_channel(&fc.ch, RST_NOCMD | CMDF_READ);
    // A request is already pending, so this one changes nothing: its flag is not merged and the
    // freeze count stays at 1 instead of reaching 2.
    ata_reset_channel(&fc.ch, RST_EMERG);
    splx(s);
    EXPECT_NE(fc.ch.flags & CHF_TH_RESET, 0);
    EXPECT_EQ(fc.ch.reset_flags, RST_NOCMD);
    EXPECT_EQ(fc.q.queue_freeze, 1);
    EXPECT_EQ(take(), log_t{});
}

TEST_F(AtaQueue, ResetNowKillsTheActiveTransferAndStartsTheNext) {
    fc.ch.drives[0].state = fc.ch.drives[1].state = 1;
    // Stands for an earlier request still waiting for the thread; the immediate reset must cancel
    // it.
    fc.ch.flags |= CHF_TH_RESET;
    queue("a", 0);
    queue("b", 1);
    const int s = splvm();
    ata_reset_channel(&fc.ch, CMDF_WAIT);
    splx(s);
    EXPECT_EQ(take(), (log_t{"start a in lwp0", "reset", "kill a reset", "start b in lwp0"}));
    // Both drives lose their ready state, not just the one whose transfer was active, because a
    // reset affects the whole channel.
    EXPECT_EQ(fc.ch.drives[0].state, 0);
    EXPECT_EQ(fc.ch.drives[1].state, 0);
    EXPECT_EQ(fc.ch.flags & CHF_TH_RESET, 0);
    EXPECT_EQ(fc.q.queue_freeze, 0);
    complete();
}

TEST_F(AtaQueue, EmergencyResetEmptiesAndThawsTheQueueKillingNothing) {
    // A count of 2 keeps both transfers queued, and shows later that the emergency reset clears
    // the whole count instead of taking one off.
    fc.q.queue_freeze = 2;
    struct ata_xfer* a = make("a", 0);
    struct ata_xfer* b = make("b", 1);
    const int s = splvm();
    ata_exec_xfer(&fc.ch, a);
    ata_exec_xfer(&fc.ch, b);
    fc.q.queue_active = a;  // as if started before the freeze
    ata_reset_channel(&fc.ch, CMDF_POLL | RST_EMERG);
    splx(s);
    EXPECT_EQ(take(), (log_t{"reset emerg"}));
    EXPECT_EQ(fc.q.queue_active, nullptr);
    EXPECT_EQ(fc.q.queue_freeze, 0);
    EXPECT_EQ(fc.q.queue_xfer.tqh_first, nullptr);
    // The queue works again.
    queue("c", 0);
    EXPECT_EQ(take(), (log_t{"start c in lwp0"}));
    complete();
    // No kill routine ran, so the test still owns both transfers and frees them itself.
    ata_free_xfer(&fc.ch, a);
    ata_free_xfer(&fc.ch, b);
}

void idle_queue(void*) {
    ata_queue_idle(&cur->q);
    cur->log.push_back("idle");
}

TEST_F(AtaQueue, IdleReturnsWhenTheActiveTransferCompletes) {
    queue("a", 0);
    host::thread_start("idler", idle_queue, nullptr, 100);
    host::run_ready();
    EXPECT_EQ(take(), (log_t{"start a in lwp0"}));
    // The flag proves that the idler is asleep, so the completion below is what wakes it.
    EXPECT_NE(fc.q.queue_flags & QF_IDLE_WAIT, 0);
    complete();
    host::run_all();
    EXPECT_EQ(take(), (log_t{"done a", "idle"}));
    EXPECT_EQ(fc.q.queue_freeze, 1);  // the queue stays frozen for the resume
    EXPECT_EQ(fc.q.queue_flags & QF_IDLE_WAIT, 0);
}

TEST_F(AtaQueue, AdapterReferencesEnableOnFirstAndDisableOnLast) {
    fc.atac.atapi_adapter._generic.adapt_enable = fake_enable;
    // The count goes 0, 1, 2, 1, 0. The hook is called with on set only at the first step and with
    // on clear only at the last.
    EXPECT_EQ(ata_addref(&fc.ch), 0);
    EXPECT_EQ(ata_addref(&fc.ch), 0);
    ata_delref(&fc.ch);
    EXPECT_EQ(fc.disables, 0);
    ata_delref(&fc.ch);
    EXPECT_EQ(fc.enables, 1);
    EXPECT_EQ(fc.disables, 1);
    // A failing enable takes its reference back.
    fc.enable_error = EIO;
    EXPECT_EQ(ata_addref(&fc.ch), EIO);
    EXPECT_EQ(fc.atac.atapi_adapter._generic.adapt_refcnt, 0);
}

TEST_F(AtaQueue, DriveArrayKeptAtTheSameSizeAndRenumberedOtherwise) {
    struct ata_drive* before = fc.ch.drives;
    fc.ch.drives[1].drive_type = DRVT_ATA;
    ASSERT_EQ(atabus_alloc_drives(&fc.ch, 2), 0);
    // Asking for the size already in place keeps the array and the drive type set above. Changing
    // to 16 gives drives that all start again as DRVT_NONE.
    EXPECT_EQ(fc.ch.drives, before);
    EXPECT_EQ(fc.ch.drives[1].drive_type, DRVT_ATA);
    ASSERT_EQ(atabus_alloc_drives(&fc.ch, 16), 0);
    EXPECT_EQ(fc.ch.ndrives, 16);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(fc.ch.drives[i].drive, i);
        EXPECT_EQ(fc.ch.drives[i].chnl, &fc.ch);
        EXPECT_EQ(fc.ch.drives[i].drive_type, DRVT_NONE);
    }
    // TearDown frees again, so the call must also accept a channel without drives.
    atabus_free_drives(&fc.ch);
    EXPECT_EQ(fc.ch.drives, nullptr);
    EXPECT_EQ(fc.ch.ndrives, 0);
}

TEST_F(AtaQueue, MillisecondsBecomeTicksOnBothSidesOf131072) {
    ASSERT_EQ(hz, 100);
    struct {
        // At 100 ticks a second, 131071 ms is multiplied first: 13107100 / 1000 gives 13107. From
        // 131072 on the division comes first, giving 131 * 100 = 13100, which loses the part
        // second but keeps the product small.
        int ms, ticks;
    } const cases[] = {{10, 1}, {1000, 100}, {131071, 13107}, {131072, 13100}, {300000, 30000}};
    for (const auto& c : cases) EXPECT_EQ(mstohz(c.ms), c.ticks) << c.ms;
}

TEST_F(AtaQueue, DelayBusyWaitsWhenPolledWithoutWaitElseSleeps) {
    struct {
        int ms, flags;
        unsigned long busy_us;
        int ticks;
    } const cases[] = {
        {50, CMDF_POLL, 50000, 0},
        {50, CMDF_POLL | CMDF_WAIT, 0, 5},
        {50, 0, 0, 5},
        {1, CMDF_WAIT, 0, 1},  // shorter than a tick: still one tick, never "no limit"
    };
    for (const auto& c : cases) {
        host::delay_total_us = 0;
        const int t0 = hardclock_ticks;
        ata_delay(c.ms, "test", c.flags);
        EXPECT_EQ(host::delay_total_us, c.busy_us) << c.ms << " " << c.flags;
        EXPECT_EQ(hardclock_ticks - t0, c.ticks) << c.ms << " " << c.flags;
    }
}

}  // namespace

namespace {

// While cold, tsleep would return at once and a waiter loop would spin
// without letting the thread that ends its wait run.
TEST_F(AtaQueue, SleepWhileColdWaitsOneTickAndLetsOthersRun) {
    // Static so that the thread's lambda can use it without a capture, as a capturing lambda would
    // not convert to a plain function pointer.
    static int polls;
    polls = 0;
    struct ata_xfer* a = queue("a", 0);
    (void)a;
    // The idler waits for "a" to complete; the completion comes from
    // another thread, which only runs if the idler really gives way.
    host::thread_start("idler", idle_queue, nullptr, 200);
    host::thread_start("completer", [](void*) {
        // Holds the completion back until the idler has marked itself waiting; otherwise the sleep
        // under test might never happen.
        while (cur->q.queue_active == nullptr || (cur->q.queue_flags & QF_IDLE_WAIT) == 0) {
            polls++;
            (void)kpause("poll", false, 1, nullptr);
        }
        cur->log.push_back("completing");
        const int s = splvm();
        struct ata_xfer* xfer = cur->q.queue_active;
        cur->q.queue_active = nullptr;
        ata_free_xfer(&cur->ch, xfer);
        atastart(&cur->ch);  // its wakeup is lost while cold
        splx(s);
    }, nullptr, 100);
    const int t0 = hardclock_ticks;
    // Set after "a" has started and the threads exist, so only their run is cold. It is cleared
    // before run_all lets them finish.
    cold = 1;
    host::run_ready();
    cold = 0;
    host::run_all();
    EXPECT_EQ(take(), (log_t{"start a in lwp0", "completing", "idle"}));
    EXPECT_GE(hardclock_ticks - t0, 1);
}

}  // namespace
