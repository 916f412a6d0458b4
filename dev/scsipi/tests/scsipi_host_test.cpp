// The SCSI/ATAPI midlayer over a scripted host adapter: openings, urgent
// requests and tags; the wait queue's order; completion and the decisions
// after an error (sense fetch, retries, back-off, TASK SET FULL, requeue
// limit); a bus reset meeting a queued REQUEST SENSE; sense interpretation
// and its reports; the verbose module; the common commands, the bus types'
// hooks and the transfer-mode report.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dev/scsipi/atapiconf.h"
#include "dev/scsipi/scsipiconf.h"
#include "host_kernel.h"
#include "host_threads.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/module.h"
#include "sys/systm.h"

namespace {

// What the adapter does with the next command it is handed.
struct step {
    // The defaults describe an error-free completion, which is why a bare {} in a script means
    // success. Scripts fill the fields by position, as in {XE_BUSY, SCSI_CHECK, 32} for error,
    // status and residual, so reordering the fields would silently change their meaning.
    scsipi_xfer_result_t error = XE_NOERROR;
    uint8_t status = SCSI_OK;
    int resid = 0;
    std::vector<uint8_t> data{};  // copied into the data buffer (sense for REQUEST SENSE)
    bool hold = false;          // completed later by the test
    bool freeze_channel = false;  // as an adapter does before reporting an error
};

// A command as the adapter saw it.
struct seen {
    // A copy of the command bytes, since the transfer may be freed or reused by the time a test
    // looks at the log.
    std::vector<uint8_t> cdb;
    uint32_t control;
    int datalen;
    int timeout;
    int retries;
    uint8_t tag_type, tag_id;
};

struct rig;
// The adapter callback is a plain function that gets no rig pointer, so it finds its rig here.
// This allows one live rig at a time: the constructor sets the pointer and the destructor clears
// it once the channel is shut down.
rig* current;

// The fake host adapter with its one channel. The channel points at adapt, and adapt at dev, so a
// rig must stay where it was built. Commands arrive in request, which logs them and takes the next
// step of the script; finish applies that step and reports completion to the midlayer, possibly
// later when the test asks for it.
struct rig {
    struct device dev {};
    struct scsipi_adapter adapt {};
    struct scsipi_channel chan {};
    std::deque<step> script;
    step fallback;  // when the script is spent
    std::vector<seen> log;
    std::vector<struct scsipi_xfer*> held;
    std::vector<struct scsipi_xfer_mode> modes;
    int grow_requests = 0;
    int grow_by = 0;  // openings an AREQ_GROW_RESOURCES adds

    // Handles the growth and transfer-mode requests, then treats whatever remains as a transfer to
    // run. Another kind of request would need its own branch before the cast below, since arg
    // would not be a transfer.
    static void request(struct scsipi_channel*, scsipi_adapter_req_t req, void* arg) {
        rig& r = *current;
        if (req == AREQ_GROW_RESOURCES) {
            r.grow_requests++;
            r.adapt.adapt_openings += r.grow_by;
            return;
        }
        if (req == AREQ_SET_XFER_MODE) {
            r.modes.push_back(*static_cast<struct scsipi_xfer_mode*>(arg));
            return;
        }
        auto* xs = static_cast<struct scsipi_xfer*>(arg);
        // Logged before the step is applied, because completing the transfer may free it or send
        // it again. The retry count is the budget left at this moment, not the one the caller
        // gave.
        r.log.push_back({std::vector<uint8_t>(xs->cmd, xs->cmd + xs->cmdlen), xs->xs_control, xs->datalen,
                         xs->timeout, xs->xs_retries, xs->xs_tag_type, xs->xs_tag_id});
        // Taken by value: the front element is about to be popped, and finish can lead back into
        // this function when the completion starts the next queued command, which pops further
        // steps.
        step s = r.script.empty() ? r.fallback : r.script.front();
        if (!r.script.empty()) r.script.pop_front();
        // The transfer stays outstanding, with its opening and tag in use, until the test passes
        // it to finish.
        if (s.hold) {
            r.held.push_back(xs);
            return;
        }
        finish(xs, s);
    }
    // Fills in the result as an adapter would and ends the transfer. Everything is set before
    // scsipi_done, which acts on the fields at once; the transfer must not be touched after that
    // call. The residual is scripted on its own and is not derived from the number of bytes
    // copied.
    static void finish(struct scsipi_xfer* xs, const step& s) {
        if (!s.data.empty() && xs->data != nullptr)
            memcpy(xs->data, s.data.data(), std::min<size_t>(s.data.size(), static_cast<size_t>(xs->datalen)));
        xs->error = s.error;
        xs->status = s.status;
        xs->resid = s.resid;
        // Frozen before completion, so a REQUEST SENSE that the error triggers stays in the wait
        // queue. The freeze is left for the test to undo with scsipi_channel_thaw.
        if (s.freeze_channel) scsipi_channel_freeze(xs->xs_periph->periph_channel, 1);
        scsipi_done(xs);
    }

    rig() {
        // Set before the channel is initialised, so that the adapter callback can find the rig
        // from then on.
        current = this;
        kern::snprintf(dev.dv_xname, sizeof dev.dv_xname, "fakescsi0");
        adapt.adapt_dev = &dev;
        adapt.adapt_nchannels = 1;
        adapt.adapt_openings = 16;
        adapt.adapt_max_periph = 16;
        adapt.adapt_request = request;
        chan.chan_bustype = &scsi_bustype;
        chan.chan_name = "scsibus0";
        chan.chan_adapter = &adapt;
        // Valid targets and LUNs are therefore 0 to 7, and 7 is also the adapter's own ID. The
        // range tests use 8 as the first value outside.
        chan.chan_ntargets = 8;
        chan.chan_nluns = 8;
        chan.chan_id = 7;
        EXPECT_EQ(scsipi_channel_init(&chan), 0);
        host::run_ready();  // the completion thread starts
    }
    ~rig() {
        scsipi_channel_shutdown(&chan);
        current = nullptr;
    }

    // Makes a periph that the rig owns until drop_periphs. With insert false it is usable for
    // commands but not entered in the channel, the state of a device still being probed; the flag
    // is remembered so that only entered periphs are removed later.
    struct scsipi_periph* periph(int target, int lun = 0, bool insert = true) {
        struct scsipi_periph* p = scsipi_alloc_periph(0);
        p->periph_channel = &chan;
        p->periph_target = target;
        p->periph_lun = lun;
        p->periph_version = 3;
        if (insert) scsipi_insert_periph(&chan, p);
        owned.push_back({p, insert});
        return p;
    }
    std::vector<std::pair<struct scsipi_periph*, bool>> owned;
    // Takes each periph out of the channel, stops and destroys its callout and only then frees it,
    // so that no timer can fire on freed memory. Clearing the list makes a second call do nothing,
    // which lets tests call this inside a loop and still go through TearDown.
    void drop_periphs() {
        for (auto& [p, inserted] : owned) {
            if (inserted) scsipi_remove_periph(&chan, p);
            callout_stop(&p->periph_callout);
            callout_destroy(&p->periph_callout);
            kmem_free(p, sizeof *p);
        }
        owned.clear();
    }
};

// The rig is a member, so it is built before SetUp and destroyed after TearDown: the periphs are
// gone before the channel is shut down.
struct ScsipiTest : ::testing::Test {
    rig r;
    // Discards what is already in the console buffer, since the tests compare the console output
    // exactly.
    void SetUp() override { (void)host::console_take(); }
    void TearDown() override { r.drop_periphs(); }
};

const uint8_t kTur[6] = {};
const uint8_t kRead10[10] = {0x28};

// Builds 32 bytes of fixed-format sense, the size the tests copy into a transfer. Byte 7, the
// additional length, is 10, so short reports list the ten bytes 8 to 17: with asc 0x3a they read
// 00 00 00 00 3a 00 00 00 00 00.
std::vector<uint8_t> sense_bytes(uint8_t key, uint8_t asc = 0, uint8_t ascq = 0, uint8_t rcode = 0xf0) {
    std::vector<uint8_t> s(32, 0);
    s[0] = rcode;
    s[2] = key;
    s[7] = 10;
    s[12] = asc;
    s[13] = ascq;
    return s;
}

// ---- Openings and urgent requests.

TEST_F(ScsipiTest, UrgentMayGoOneBeyondTheOpenings) {
    struct scsipi_periph* p = r.periph(0);
    // Two openings, which a and b use up, so the requests after them show what is still allowed at
    // the limit.
    p->periph_openings = 2;
    struct scsipi_xfer* a = scsipi_get_xs(p, 0);
    struct scsipi_xfer* b = scsipi_get_xs(p, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(scsipi_get_xs(p, XC_NOSLEEP), nullptr);  // active == openings
    struct scsipi_xfer* u = scsipi_get_xs(p, XC_URGENT | XC_NOSLEEP);
    ASSERT_NE(u, nullptr);  // urgent at active == openings
    EXPECT_EQ(p->periph_active, 2);  // it takes no opening
    EXPECT_TRUE(p->periph_flags & PF_RECOVERY_ACTIVE);
    // A second urgent non-sense request waits for the first.
    EXPECT_EQ(scsipi_get_xs(p, XC_URGENT | XC_NOSLEEP), nullptr);
    // The transfer is freed with block I/O interrupts held off, since freeing changes the periph's
    // counts and flags and may wake sleepers.
    const int s = splbio();
    scsipi_put_xs(u);
    splx(s);
    EXPECT_FALSE(p->periph_flags & PF_RECOVERY_ACTIVE);
    // Beyond the openings even urgent requests wait.
    p->periph_openings = 1;
    // Two transfers are active against one opening, so the urgent allowance of one at the exact
    // limit no longer applies.
    EXPECT_EQ(scsipi_get_xs(p, XC_URGENT | XC_NOSLEEP), nullptr);
    // Restored so that the next refusal can come only from the pending sense and not from the
    // count.
    p->periph_openings = 2;
    // With sense pending only the REQUEST SENSE goes.
    p->periph_flags |= PF_SENSE;
    EXPECT_EQ(scsipi_get_xs(p, XC_URGENT | XC_NOSLEEP), nullptr);
    struct scsipi_xfer* rs = scsipi_get_xs(p, XC_URGENT | XC_REQSENSE | XC_NOSLEEP);
    ASSERT_NE(rs, nullptr);
    // The sense request is let through without taking the recovery slot that an ordinary urgent
    // request takes.
    EXPECT_FALSE(p->periph_flags & PF_RECOVERY_ACTIVE);
    p->periph_flags &= ~PF_SENSE;
    const int s2 = splbio();
    scsipi_put_xs(rs);
    scsipi_put_xs(a);
    scsipi_put_xs(b);
    splx(s2);
    // Only a and b were counted; had freeing u or rs lowered the count too, it would not end at 0.
    EXPECT_EQ(p->periph_active, 0);
}

// Carries the arguments into a helper thread and the transfer back out. It lives on the test's
// stack, so the thread must have finished before the test returns; got stays null while the thread
// sleeps.
struct waiter {
    struct scsipi_periph* p;
    int flags;
    struct scsipi_xfer* got = nullptr;
};

TEST_F(ScsipiTest, ASecondUrgentRequestSleepsUntilTheFirstIsFreed) {
    struct scsipi_periph* p = r.periph(0);
    // Takes the recovery slot. The thread below asks for the same slot without XC_NOSLEEP, so it
    // has to sleep instead of getting null.
    struct scsipi_xfer* first = scsipi_get_xs(p, XC_URGENT);
    ASSERT_NE(first, nullptr);
    waiter w{p, XC_URGENT};
    struct lwp* l = host::thread_start(
        "urgent2", [](void* v) {
            auto* w = static_cast<waiter*>(v);
            w->got = scsipi_get_xs(w->p, w->flags);
        },
        &w, 50);
    host::run_ready();
    EXPECT_FALSE(host::thread_done(l));
    // Tells a thread asleep in scsipi_get_xs from one that has not run yet: the flag is set by the
    // waiter itself.
    EXPECT_TRUE(p->periph_flags & PF_WAITING);
    const int s = splbio();
    scsipi_put_xs(first);
    splx(s);
    // Freeing only makes the sleeper runnable; it claims the slot when it is scheduled here.
    host::run_ready();
    ASSERT_TRUE(host::thread_done(l));
    ASSERT_NE(w.got, nullptr);
    const int s2 = splbio();
    scsipi_put_xs(w.got);
    splx(s2);
}

int starts;
// Stands in the start slot of the periph switch, the second of its four hooks, and counts its
// calls.
void count_start(struct scsipi_periph*) { starts++; }

TEST_F(ScsipiTest, FreeingWakesADrainWaiterOrAnOpeningWaiterBeforeTheStartHook) {
    struct scsipi_periph* p = r.periph(0);
    static const struct scsipi_periphsw sw = {nullptr, count_start, nullptr, nullptr};
    p->periph_switch = &sw;
    // Takes the single opening of a new periph, so the thread started next has to wait.
    struct scsipi_xfer* xs = scsipi_get_xs(p, 0);
    waiter w{p, 0};
    struct lwp* l = host::thread_start(
        "opening", [](void* v) {
            auto* w = static_cast<waiter*>(v);
            w->got = scsipi_get_xs(w->p, w->flags);
        },
        &w, 50);
    host::run_ready();
    // Reset just before the free, so that the check below counts only calls which that free
    // caused.
    starts = 0;
    int s = splbio();
    scsipi_put_xs(xs);
    splx(s);
    host::run_ready();
    EXPECT_TRUE(host::thread_done(l));
    EXPECT_EQ(starts, 0);  // the waiter, not the start hook
    // The first waiter's transfer is still outstanding, so the drain has something to wait for and
    // must sleep until it is freed.
    struct lwp* d = host::thread_start(
        "drain", [](void* v) { scsipi_wait_drain(static_cast<struct scsipi_periph*>(v)); }, p, 50);
    host::run_ready();
    EXPECT_FALSE(host::thread_done(d));
    EXPECT_TRUE(p->periph_flags & PF_WAITDRAIN);
    s = splbio();
    scsipi_put_xs(w.got);
    splx(s);
    host::run_ready();
    EXPECT_TRUE(host::thread_done(d));
    // The wakeup also clears the flag; left set, it would make later frees act for a waiter that
    // is gone.
    EXPECT_FALSE(p->periph_flags & PF_WAITDRAIN);
}

TEST_F(ScsipiTest, CommandWithoutAnOpeningAndNoSleepIsENOMEM) {
    struct scsipi_periph* p = r.periph(0);
    // A new periph has one opening. With it taken and sleeping forbidden, the command fails before
    // the adapter sees it, which the empty log confirms.
    struct scsipi_xfer* xs = scsipi_get_xs(p, 0);
    EXPECT_EQ(scsipi_command(p, kTur, 6, nullptr, 0, 0, 1000, nullptr, XC_NOSLEEP), ENOMEM);
    EXPECT_TRUE(r.log.empty());
    const int s = splbio();
    scsipi_put_xs(xs);
    splx(s);
}

TEST_F(ScsipiTest, CommandLongerThanTheStorageIsRefused) {
    struct scsipi_periph* p = r.periph(2);
    // One byte more than the longest block accepted here; the ATAPI test sends 16. The refusal
    // must also leave no transfer counted as active.
    const uint8_t cdb[17] = {0x7f};
    EXPECT_EQ(scsipi_command(p, cdb, 17, nullptr, 0, 0, 1000, nullptr, 0), EFAULT);
    EXPECT_EQ(host::console_take(), "probe(fakescsi0:0:2:0): cmdlen too big\n");
    EXPECT_TRUE(r.log.empty());
    EXPECT_EQ(p->periph_active, 0);
}

// ---- Tags.

int done_calls, done_error;
// Completion hook that records how often it ran and the last error. Tests that count calls reset
// done_calls themselves, because both variables outlive a test.
void note_done(struct scsipi_xfer*, int error) {
    done_calls++;
    done_error = error;
}
const struct scsipi_periphsw note_sw = {nullptr, nullptr, nullptr, note_done};

TEST_F(ScsipiTest, TagsAreHandedOutLowestFirst) {
    struct scsipi_periph* p = r.periph(1);
    // Both limits are raised above 33, since the rig's 16 adapter openings would otherwise stop
    // the commands before the first 32-bit tag word is used up.
    p->periph_openings = 40;
    r.adapt.adapt_openings = 64;
    p->periph_switch = &note_sw;
    // The mode is marked as settled by hand, so that commands are tagged without the adapter first
    // reporting a transfer mode.
    p->periph_flags |= PF_MODE_VALID;
    p->periph_mode = PCAP_TAGGED;
    r.fallback.hold = true;
    done_calls = 0;
    // Thirty-three held commands are one more than a tag word holds: tags 0 to 31 empty the first
    // word, and the last command gets bit 0 of the second, tag 32.
    for (int i = 0; i < 33; i++) ASSERT_EQ(scsipi_command(p, kTur, 6, nullptr, 0, 0, 1000, nullptr, XC_ASYNC), 0);
    ASSERT_EQ(r.log.size(), 33u);
    EXPECT_EQ(r.log[0].tag_id, 0);
    EXPECT_EQ(r.log[0].tag_type, MSG_ORDERED_Q_TAG);
    EXPECT_EQ(r.log[31].tag_id, 31);
    EXPECT_EQ(r.log[32].tag_id, 32);  // the next word once 0-31 are taken
    // A freed tag is the next one given.
    rig::finish(r.held[5], {});
    // Tag 5 has just come free and is below 33, so it is chosen again. XC_HEAD_TAG changes the
    // tag's type but not the choice of its number.
    ASSERT_EQ(scsipi_command(p, kTur, 6, nullptr, 0, 0, 1000, nullptr, XC_ASYNC | XC_HEAD_TAG), 0);
    EXPECT_EQ(r.log.back().tag_id, 5);
    EXPECT_EQ(r.log.back().tag_type, MSG_HEAD_OF_Q_TAG);
    // The entry at 5 was already completed, so finishing it again would use a freed transfer. The
    // list then holds 33 transfers, which with the first completion make 34 calls of the hook.
    r.held.erase(r.held.begin() + 5);
    for (struct scsipi_xfer* xs : r.held) rig::finish(xs, {});
    EXPECT_EQ(done_calls, 34);
    EXPECT_EQ(p->periph_active, 0);
    // A set bit marks a free tag, so full words show that each tag came back.
    for (uint32_t w : p->periph_freetags) EXPECT_EQ(w, 0xffffffffu);
}

TEST_F(ScsipiTest, AllTagsInUseIsAnInvariantViolation) {
    struct scsipi_periph* p = r.periph(1);
    p->periph_flags |= PF_MODE_VALID;
    p->periph_mode = PCAP_TAGGED;
    // Clears each free bit by hand, which reaches the exhausted state without issuing a command
    // for every tag.
    for (uint32_t& w : p->periph_freetags) w = 0;
    struct scsipi_xfer* xs = scsipi_get_xs(p, XC_ASYNC);
    // The transfer goes straight to scsipi_execute_xs, so the command pointer and length that
    // scsipi_command would fill in are set here.
    xs->cmd = xs->cmdstore;
    xs->cmdlen = 6;
    const int s = splbio();
    // In the host build a kernel panic arrives as a C++ exception. It leaves the call midway, so
    // the interrupt level is restored and the transfer freed by the test itself.
    EXPECT_THROW((void)scsipi_execute_xs(xs), host::kernel_panic);
    splx(s);
    scsipi_put_xs(xs);
    for (uint32_t& w : p->periph_freetags) w = 0xffffffffu;
}

TEST_F(ScsipiTest, AnUntaggedCommandHoldsBackTheRestOfItsPeriph) {
    struct scsipi_periph* p = r.periph(1);
    // Four openings, so the second command is held back by the untagged rule and not by the count.
    p->periph_openings = 4;
    p->periph_switch = &note_sw;
    r.fallback.hold = true;
    ASSERT_EQ(scsipi_command(p, kTur, 6, nullptr, 0, 0, 1000, nullptr, XC_ASYNC), 0);
    ASSERT_EQ(scsipi_command(p, kTur, 6, nullptr, 0, 0, 1000, nullptr, XC_ASYNC), 0);
    EXPECT_EQ(r.log.size(), 1u);
    EXPECT_TRUE(p->periph_flags & PF_UNTAGGED);
    // Completion clears the untagged state and runs the queue, so the second command reaches the
    // adapter inside this call, without the thread being scheduled.
    rig::finish(r.held[0], {});
    EXPECT_EQ(r.log.size(), 2u);
    rig::finish(r.held[1], {});
    EXPECT_FALSE(p->periph_flags & PF_UNTAGGED);
}

// ---- The wait queue.

std::vector<struct scsipi_xfer*> queued(struct scsipi_channel* chan) {
    std::vector<struct scsipi_xfer*> v;
    // Follows the queue's links from head to tail without changing them. The result is a snapshot,
    // and its pointers go stale once the queue runs.
    for (struct scsipi_xfer* xs = chan->chan_queue.tqh_first; xs != nullptr; xs = xs->channel_q.tqe_next)
        v.push_back(xs);
    return v;
}

TEST_F(ScsipiTest, ARequeuedTransferKeepsItsPlaceAmongItsPeriphsCommands) {
    struct scsipi_periph* p = r.periph(0);
    struct scsipi_periph* other = r.periph(1);
    p->periph_openings = other->periph_openings = 4;
    // Keeps what is enqueued in the wait queue, so that its order can be inspected.
    scsipi_channel_freeze(&r.chan, 1);
    struct scsipi_xfer* o = scsipi_get_xs(other, 0);
    struct scsipi_xfer* a = scsipi_get_xs(p, 0);
    struct scsipi_xfer* b = scsipi_get_xs(p, 0);
    struct scsipi_xfer* c = scsipi_get_xs(p, 0);
    // Among the commands of p, the counts 0, 1 and 2 must come out in rising order. So c, enqueued
    // last with count 1, goes ahead of b with count 2 but stays behind a with 0. The other
    // periph's command keeps its place at the front.
    b->xs_requeuecnt = 2;
    c->xs_requeuecnt = 1;
    ASSERT_EQ(scsipi_enqueue(o), 0);
    ASSERT_EQ(scsipi_enqueue(a), 0);
    ASSERT_EQ(scsipi_enqueue(b), 0);
    ASSERT_EQ(scsipi_enqueue(c), 0);
    EXPECT_EQ(queued(&r.chan), (std::vector<struct scsipi_xfer*>{o, a, c, b}));
    struct scsipi_xfer* u = scsipi_get_xs(p, XC_URGENT);
    ASSERT_EQ(scsipi_enqueue(u), 0);
    // Urgent means the head of the whole channel queue, ahead of the other periph's command too.
    EXPECT_EQ(queued(&r.chan).front(), u);
    // A polled command cannot wait behind them.
    struct scsipi_xfer* polled = scsipi_get_xs(other, XC_POLL);
    // The failed enqueue marks the transfer but does not free it, so the test still owns polled
    // and frees it below.
    EXPECT_EQ(scsipi_enqueue(polled), EAGAIN);
    EXPECT_EQ(polled->error, XE_DRIVER_FAILURE);
    // Drain them through the adapter.
    r.chan.chan_qfreeze = 0;
    const int s2 = splbio();
    scsipi_put_xs(polled);
    splx(s2);
    // No thread waits for these transfers. As asynchronous ones they are finished and freed by
    // their own completion.
    for (struct scsipi_xfer* xs : {o, u, a, c, b}) xs->xs_control |= XC_ASYNC;
    scsipi_run_queue(&r.chan);
    EXPECT_TRUE(queued(&r.chan).empty());
}

TEST_F(ScsipiTest, APolledCommandBehindQueuedOnesFailsWithEAGAIN) {
    struct scsipi_periph* p = r.periph(0);
    p->periph_openings = 2;
    p->periph_switch = &note_sw;
    // Parks the asynchronous command in the queue, which puts the polled one in the position of
    // having others ahead of it.
    scsipi_channel_freeze(&r.chan, 1);
    ASSERT_EQ(scsipi_command(p, kTur, 6, nullptr, 0, 0, 1000, nullptr, XC_ASYNC), 0);
    EXPECT_EQ(scsipi_command(p, kTur, 6, nullptr, 0, 0, 1000, nullptr, XC_POLL), EAGAIN);
    EXPECT_EQ(host::console_take(), "probe(fakescsi0:0:0:0): should have flushed queue?\n");
    EXPECT_EQ(p->periph_active, 1);  // the polled one was freed
    scsipi_channel_thaw(&r.chan, 5);  // past the count: 0, and the queue runs
    EXPECT_EQ(r.chan.chan_qfreeze, 0);
    EXPECT_EQ(r.log.size(), 1u);
    EXPECT_EQ(p->periph_active, 0);
}

// Out of adapter resources on a channel that can grow: the completion
// thread asks the adapter, with the channel frozen meanwhile; without the
// thread the queue asks itself.
TEST_F(ScsipiTest, ResourceShortageAsksTheAdapterToGrow) {
    struct scsipi_periph* p = r.periph(0);
    p->periph_switch = &note_sw;
    done_calls = 0;
    r.chan.chan_flags |= CF_CANGROW;
    // No adapter openings at all, so the command cannot be sent until AREQ_GROW_RESOURCES adds
    // one.
    r.adapt.adapt_openings = 0;
    r.grow_by = 1;
    ASSERT_EQ(scsipi_command(p, kTur, 6, nullptr, 0, 0, 1000, nullptr, XC_ASYNC), 0);
    EXPECT_TRUE(r.log.empty());
    // The shortage leaves one freeze on the channel. The completion thread removes it after asking
    // the adapter, and the waiting command then goes out.
    EXPECT_EQ(r.chan.chan_qfreeze, 1);
    host::run_ready();
    EXPECT_EQ(r.grow_requests, 1);
    EXPECT_EQ(r.log.size(), 1u);
    EXPECT_EQ(done_calls, 1);
    EXPECT_EQ(r.chan.chan_qfreeze, 0);
    // Without a completion thread.
    scsipi_channel_shutdown(&r.chan);
    // The completed command gave the added opening back, so the shortage has to be set up again.
    r.adapt.adapt_openings = 0;
    EXPECT_EQ(scsipi_command(p, kTur, 6, nullptr, 0, 0, 1000, nullptr, 0), 0);
    EXPECT_EQ(r.grow_requests, 2);
    EXPECT_EQ(r.log.size(), 2u);
    // The opening added by the second growth was used by the command and returned when it
    // completed.
    EXPECT_EQ(r.adapt.adapt_openings, 1);
    r.chan.chan_flags &= ~CF_CANGROW;
    // Done by hand before the channel is initialised again; TearDown then finds an empty list.
    r.drop_periphs();
    EXPECT_EQ(scsipi_channel_init(&r.chan), 0);  // for the fixture's shutdown
    host::run_ready();
}

// ---- Completion and the decisions after it.

TEST_F(ScsipiTest, AnErrorFreeAsynchronousCommandCompletesInsideDone) {
    struct scsipi_periph* p = r.periph(0);
    p->periph_switch = &note_sw;
    done_calls = 0;
    // Holding the command lets the test make the completion call itself and see what has happened
    // by the time it returns.
    r.fallback.hold = true;
    ASSERT_EQ(scsipi_command(p, kTur, 6, nullptr, 0, 0, 1000, nullptr, XC_ASYNC), 0);
    rig::finish(r.held[0], {});
    EXPECT_EQ(done_calls, 1);
    EXPECT_EQ(done_error, 0);
    EXPECT_EQ(r.chan.chan_complete.tqh_first, nullptr);  // never queued for the thread
    EXPECT_EQ(p->periph_active, 0);
    EXPECT_EQ(p->periph_qfreeze, 0);
}

TEST_F(ScsipiTest, AnAsynchronousErrorIsHandledByTheCompletionThread) {
    struct scsipi_periph* p = r.periph(0);
    p->periph_switch = &note_sw;
    done_calls = 0;
    r.script.push_back({XE_DRIVER_FAILURE});
    ASSERT_EQ(scsipi_command(p, kTur, 6, nullptr, 0, 0, 1000, nullptr, XC_ASYNC), 0);
    // The adapter has already reported the failure by now, yet the hook has not run: the error is
    // left to the thread, which runs only at the next line.
    EXPECT_EQ(done_calls, 0);
    host::run_ready();
    EXPECT_EQ(done_calls, 1);
    EXPECT_EQ(done_error, EIO);
    EXPECT_EQ(host::console_take(), "probe(fakescsi0:0:0:0): generic HBA error\n");
    EXPECT_EQ(p->periph_qfreeze, 0);
    EXPECT_EQ(p->periph_active, 0);
}

// One scripted outcome and its consequences. A false registered leaves the periph out of the
// channel, as during probing; commands counts every send, retries and requeues included; message
// is the console text after the periph's address.
struct decision {
    const char* name;
    std::vector<step> script;
    int retries;
    bool registered;
    int want;
    size_t commands;
    const char* message;
};

TEST_F(ScsipiTest, DecisionsByResult) {
    // In the rows, a script entry is used per send. A selection time-out with one retry sends
    // twice and succeeds, but the same result on an unregistered periph ends after one send
    // although three retries remain. Two requeues with no retries still lead to three sends, since
    // they are not charged to the retry budget.
    const decision table[] = {
        {"driver failure", {{XE_DRIVER_FAILURE}}, 3, true, EIO, 1, "generic HBA error\n"},
        {"selection time-out retried", {{XE_SELTIMEOUT}, {}}, 1, true, 0, 2, ""},
        {"time-out without retries", {{XE_TIMEOUT}}, 0, true, EIO, 1, ""},
        {"selection time-out while probing", {{XE_SELTIMEOUT}}, 3, false, EIO, 1, ""},
        {"reset retried", {{XE_RESET}, {}}, 1, true, 0, 2, ""},
        {"reset without retries", {{XE_RESET}}, 0, true, EIO, 1, ""},
        {"requeue spends no retry", {{XE_REQUEUE}, {XE_REQUEUE}, {}}, 0, true, 0, 3, ""},
        {"busy without retries", {{XE_BUSY, SCSI_BUSY}}, 0, true, EBUSY, 1, ""},
        {"busy retried after a second", {{XE_BUSY, SCSI_BUSY}, {}}, 1, true, 0, 2, ""},
        {"resource shortage", {{XE_RESOURCE_SHORTAGE}}, 0, true, EBUSY, 1, "adapter resource shortage\n"},
        {"unknown result", {{static_cast<scsipi_xfer_result_t>(42)}}, 2, true, EIO, 1,
         "invalid return code from adapter: 42\n"},
    };
    for (const decision& d : table) {
        SCOPED_TRACE(d.name);
        struct scsipi_periph* p = r.periph(3, 0, d.registered);
        r.log.clear();
        r.script.assign(d.script.begin(), d.script.end());
        EXPECT_EQ(scsipi_command(p, kTur, 6, nullptr, 0, d.retries, 1000, nullptr, 0), d.want);
        EXPECT_EQ(r.log.size(), d.commands);
        EXPECT_EQ(host::console_take(), *d.message ? std::string("probe(fakescsi0:0:3:0): ") + d.message : "");
        // Each error path may freeze the periph while it decides. A count left above 0 would block
        // its later commands, so the freeze, active and sent counts are checked for every row.
        EXPECT_EQ(p->periph_qfreeze, 0);
        EXPECT_EQ(p->periph_active, 0);
        EXPECT_EQ(p->periph_sent, 0);
        // The next row makes a new periph at the same target 3, so this one has to leave the
        // channel first.
        r.drop_periphs();
    }
}

TEST_F(ScsipiTest, EndlessRequeuesEndAfterTheLimit) {
    struct scsipi_periph* p = r.periph(0);
    r.fallback = {XE_REQUEUE};
    EXPECT_EQ(scsipi_command(p, kTur, 6, nullptr, 0, 4, 1000, nullptr, 0), EIO);
    // One first send and 256 requeues. The four retries play no part in this bound.
    EXPECT_EQ(r.log.size(), 257u);
    EXPECT_EQ(host::console_take(), "probe(fakescsi0:0:0:0): giving up after 256 requeues\n");
    EXPECT_EQ(p->periph_qfreeze, 0);
}

TEST_F(ScsipiTest, CheckConditionFetchesSenseAndInterpretsIt) {
    struct scsipi_periph* p = r.periph(0);
    // A removable periph with its medium marked as loaded, so that the test can see the no-medium
    // sense clear the mark.
    p->periph_flags |= PF_REMOVABLE | PF_MEDIA_LOADED;
    // A command that ends in check condition uses two steps: this one for the command itself and
    // the next for the REQUEST SENSE that the midlayer issues on its own.
    r.script.push_back({XE_BUSY, SCSI_CHECK});
    // The residual of 14 out of 32 leaves 18 valid bytes: the 8-byte header and the 10 bytes that
    // its additional length announces.
    r.script.push_back({XE_NOERROR, SCSI_OK, 14, sense_bytes(SKEY_NOT_READY, 0x3a)});
    EXPECT_EQ(scsipi_command(p, kTur, 6, nullptr, 0, 4, 1000, nullptr, XC_SILENT_NODEV), ENODEV);
    ASSERT_EQ(r.log.size(), 2u);
    // Byte 4 is the allocation length, 0x20 or 32 bytes, the same as datalen.
    EXPECT_EQ(r.log[1].cdb, (std::vector<uint8_t>{0x03, 0, 0, 0, 0x20, 0}));
    EXPECT_EQ(r.log[1].datalen, 32);
    EXPECT_EQ(r.log[1].timeout, 1000);
    EXPECT_EQ(r.log[1].retries, 0);
    // The sense request goes out ahead of the queue and carries both a freeze and a thaw of the
    // periph, which must cancel out; the freeze count of 0 below checks this.
    EXPECT_EQ(r.log[1].control & (XC_URGENT | XC_DATA_IN | XC_REQSENSE | XC_THAW_PERIPH | XC_FREEZE_PERIPH),
              uint32_t(XC_URGENT | XC_DATA_IN | XC_REQSENSE | XC_THAW_PERIPH | XC_FREEZE_PERIPH));
    EXPECT_EQ(host::console_take(), "");
    EXPECT_FALSE(p->periph_flags & (PF_MEDIA_LOADED | PF_SENSE));
    // The link to the failed command must be gone once its sense is interpreted, as that command
    // is freed afterwards.
    EXPECT_EQ(p->periph_xscheck, nullptr);
    EXPECT_EQ(p->periph_qfreeze, 0);
    EXPECT_EQ(p->periph_active, 0);
    EXPECT_FALSE(p->periph_flags & PF_RECOVERY_ACTIVE);

    // A polled command's sense is fetched polled.
    r.log.clear();
    r.script.push_back({XE_BUSY, SCSI_CHECK});
    r.script.push_back({XE_NOERROR, SCSI_OK, 0, sense_bytes(SKEY_UNIT_ATTENTION, 0x29, 0x00)});
    // Three commands are sent: the original, its sense fetch and the repeat. The repeat finds the
    // script spent and succeeds by the fallback. It happens with a retry budget of 0, because this
    // unit attention restarts the command without charging it.
    EXPECT_EQ(scsipi_command(p, kTur, 6, nullptr, 0, 0, 1000, nullptr, XC_POLL), 0);  // retried once
    ASSERT_EQ(r.log.size(), 3u);
    EXPECT_TRUE(r.log[1].control & XC_POLL);
    EXPECT_EQ(p->periph_qfreeze, 0);
}

TEST_F(ScsipiTest, ASenseFetchThatFailsItselfIsReported) {
    struct scsipi_periph* p = r.periph(0);
    r.script.push_back({XE_BUSY, SCSI_CHECK});
    // A residual of 32 equals the whole sense buffer. The check condition on a sense fetch must
    // not start another fetch; it ends with error 22, EINVAL, and the original command is then
    // reported as a driver failure.
    r.script.push_back({XE_BUSY, SCSI_CHECK, 32});  // nothing read
    EXPECT_EQ(scsipi_command(p, kTur, 6, nullptr, 0, 0, 1000, nullptr, 0), EIO);
    EXPECT_EQ(host::console_take(),
              "probe(fakescsi0:0:0:0): request sense for a request sense ?\n"
              "probe(fakescsi0:0:0:0): request sense failed with error 22\n"
              "probe(fakescsi0:0:0:0): generic HBA error\n");
    EXPECT_EQ(p->periph_qfreeze, 0);
    EXPECT_FALSE(p->periph_flags & PF_SENSE);
}

struct syncer {
    struct scsipi_periph* p;
    int retries;
    // Differs from 0 and from the errno values expected, so a command that has not returned cannot
    // pass for one that has.
    int error = -1;
};

// A bus reset while the REQUEST SENSE is still queued ends it (the issuer
// sleeps on it: nothing else would), the failed command ends with
// XE_RESET, and every freeze is undone.
TEST_F(ScsipiTest, ABusResetEndsAQueuedRequestSense) {
    // Without a retry the reset ends the command; with one the command is sent again. Both passes
    // have to end with the same clean counts.
    for (int retries : {0, 1}) {
        SCOPED_TRACE(retries);
        struct scsipi_periph* p = r.periph(0);
        r.log.clear();
        r.script.clear();
        step check{XE_BUSY, SCSI_CHECK};
        // With the channel frozen by the adapter, the sense request cannot be sent and stays
        // queued, which is the state the reset has to deal with.
        check.freeze_channel = true;
        r.script.push_back(check);
        r.script.push_back({});  // the retry after the reset
        syncer sy{p, retries};
        struct lwp* l = host::thread_start(
            "issuer", [](void* v) {
                auto* sy = static_cast<syncer*>(v);
                sy->error = scsipi_command(sy->p, kTur, 6, nullptr, 0, sy->retries, 1000, nullptr, 0);
            },
            &sy, 50);
        host::run_ready();
        ASSERT_FALSE(host::thread_done(l));
        std::vector<struct scsipi_xfer*> q = queued(&r.chan);
        ASSERT_EQ(q.size(), 1u);
        EXPECT_TRUE(q[0]->xs_control & XC_REQSENSE);
        // Points at the failed command for as long as its sense is outstanding.
        EXPECT_NE(p->periph_xscheck, nullptr);
        scsipi_async_event(&r.chan, AEV_RESET, nullptr);
        host::run_ready();
        // The issuer returns EIO while the adapter's freeze is still in place, so ending the
        // queued sense does not depend on the channel running again.
        if (retries == 0) {
            ASSERT_TRUE(host::thread_done(l));
            EXPECT_EQ(sy.error, EIO);
        } else {
            EXPECT_FALSE(host::thread_done(l));  // the retry waits for the channel
        }
        // Undoes the one freeze that the scripted step made. In the second pass this releases the
        // retry.
        scsipi_channel_thaw(&r.chan, 1);
        host::run_ready();
        ASSERT_TRUE(host::thread_done(l));
        EXPECT_EQ(sy.error, retries == 0 ? EIO : 0);
        EXPECT_EQ(r.log.size(), retries == 0 ? 1u : 2u);  // the sense was never sent
        EXPECT_EQ(p->periph_qfreeze, 0);
        EXPECT_EQ(p->periph_active, 0);
        EXPECT_EQ(p->periph_sent, 0);
        EXPECT_EQ(p->periph_xscheck, nullptr);
        EXPECT_FALSE(p->periph_flags & (PF_SENSE | PF_RECOVERY_ACTIVE));
        // The sense request never reached the adapter, so its removal must not add an opening; a
        // count above 16 would show one returned twice.
        EXPECT_EQ(r.adapt.adapt_openings, 16);
        r.drop_periphs();
    }
}

TEST_F(ScsipiTest, TaskSetFullLowersTheOpenings) {
    // Here active includes the rejected command. The new limit is the number of others still
    // outstanding: with 3 active it becomes 2. With 1 active the result is 0, which is reported on
    // the console, and the limit is set to 1 so that the periph can still send.
    struct {
        int active, openings, want;
        bool message;
    } table[] = {{1, 4, 1, true}, {3, 4, 2, false}};
    for (const auto& t : table) {
        SCOPED_TRACE(t.active);
        struct scsipi_periph* p = r.periph(0);
        p->periph_openings = t.openings;
        std::vector<struct scsipi_xfer*> pad;
        // Starts at 1 because the command under test is the remaining active one. These transfers
        // only occupy openings and are never enqueued.
        for (int i = 1; i < t.active; i++) pad.push_back(scsipi_get_xs(p, 0));
        r.script.push_back({XE_BUSY, SCSI_QUEUE_FULL});
        r.script.push_back({});
        EXPECT_EQ(scsipi_command(p, kTur, 6, nullptr, 0, 0, 1000, nullptr, 0), 0);  // no retry spent
        EXPECT_EQ(p->periph_openings, t.want);
        EXPECT_EQ(host::console_take(), t.message ? "probe(fakescsi0:0:0:0): QUEUE FULL resulted in 0 openings\n" : "");
        EXPECT_EQ(p->periph_qfreeze, 0);
        const int s = splbio();
        for (struct scsipi_xfer* xs : pad) scsipi_put_xs(xs);
        splx(s);
        r.drop_periphs();
    }
}

TEST_F(ScsipiTest, MaxOpeningsGrowOnlyWhereAllowed) {
    struct scsipi_periph* a = r.periph(2, 0);
    struct scsipi_periph* b = r.periph(2, 1);
    a->periph_openings = b->periph_openings = 4;
    b->periph_flags |= PF_GROW_OPENINGS;
    // Target 2, LUN -1 for all its LUNs, and 8 openings. Raising the limit needs PF_GROW_OPENINGS,
    // so only b follows.
    struct scsipi_max_openings mo = {2, -1, 8};
    scsipi_async_event(&r.chan, AEV_MAX_OPENINGS, &mo);
    EXPECT_EQ(a->periph_openings, 4);
    EXPECT_EQ(b->periph_openings, 8);
    // Names LUN 0 alone. Lowering from 4 to 2 needs no flag, and b at LUN 1 keeps its 8.
    mo = {2, 0, 2};
    scsipi_async_event(&r.chan, AEV_MAX_OPENINGS, &mo);
    EXPECT_EQ(a->periph_openings, 2);
    EXPECT_EQ(b->periph_openings, 8);
}

// Runs in the completion thread with the channel frozen for it. The callback has to thaw the
// channel itself, or the channel would stay stopped.
void thaw_in_thread(struct scsipi_channel* chan, void* arg) {
    *static_cast<int*>(arg) += 1;
    scsipi_channel_thaw(chan, 1);
}

TEST_F(ScsipiTest, ThreadCallbacksAndTargetDetachArguments) {
    int calls = 0;
    ASSERT_EQ(scsipi_thread_call_callback(&r.chan, thaw_in_thread, &calls), 0);
    EXPECT_EQ(r.chan.chan_qfreeze, 1);
    // One callback can be pending at a time. The refused request adds no freeze and is not run
    // later, which is why calls ends at 1.
    EXPECT_EQ(scsipi_thread_call_callback(&r.chan, thaw_in_thread, &calls), EBUSY);
    host::run_ready();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r.chan.chan_qfreeze, 0);
    EXPECT_EQ(scsipi_target_detach(&r.chan, 7, -1, 0), EINVAL);  // the adapter's own ID
    EXPECT_EQ(scsipi_target_detach(&r.chan, 8, -1, 0), EINVAL);
    EXPECT_EQ(scsipi_target_detach(&r.chan, 0, 8, 0), EINVAL);
    // Here -1 stands for every target and LUN. With no periphs entered there is nothing to detach,
    // and that counts as success.
    EXPECT_EQ(scsipi_target_detach(&r.chan, -1, -1, 0), 0);
}

TEST_F(ScsipiTest, LookupKeepsPeriphsApartAndRefusesOutOfRange) {
    struct scsipi_periph* a = r.periph(0, 0);
    struct scsipi_periph* b = r.periph(0, 1);
    struct scsipi_periph* c = r.periph(5, 3);
    EXPECT_EQ(scsipi_lookup_periph(&r.chan, 0, 0), a);
    EXPECT_EQ(scsipi_lookup_periph(&r.chan, 0, 1), b);
    EXPECT_EQ(scsipi_lookup_periph(&r.chan, 5, 3), c);
    // The target and LUN of c swapped: a lookup that mixed the two up could return c here.
    EXPECT_EQ(scsipi_lookup_periph(&r.chan, 3, 5), nullptr);
    EXPECT_EQ(scsipi_lookup_periph(&r.chan, 8, 0), nullptr);
    // Unlike in scsipi_target_detach, -1 is no wildcard here; it is just out of range.
    EXPECT_EQ(scsipi_lookup_periph(&r.chan, 0, -1), nullptr);
}

// ---- Sense interpretation.

struct sense_case {
    const char* name;
    // Must hold at least 32 bytes, as the test copies that many whatever the vector's size.
    std::vector<uint8_t> sense;
    uint32_t control;
    int retries;
    bool removable;
    int want;
    // The budget left afterwards, which tells a restart that used up a retry from one that was
    // free.
    int retries_after;
    bool media_loaded_after;
    const char* report;  // after the address
};

// Returns a changed copy, so calls can be nested in the table: the volume overflow row sets byte 7
// to 0, which drops the data list from the report, and byte 6 to 9, which appears as info = 9.
std::vector<uint8_t> with(std::vector<uint8_t> s, int at, uint8_t v) {
    s[at] = v;
    return s;
}

TEST_F(ScsipiTest, InterpretSense) {
    std::vector<uint8_t> long_extra = sense_bytes(SKEY_MEDIUM_ERROR, 0x11);
    // Claims far more than the buffer holds. Only the 24 bytes from 8 to 31 exist, so the expected
    // report ends after 24 values.
    long_extra[7] = 200;
    // The aborted rows show the budget at work: 2 retries become 1 and the report says retrying; 1
    // becomes 0 and the command is still restarted, without that word; 0 ends in EIO. The unit
    // attentions that return ERESTART do so with no retries left.
    const sense_case table[] = {
        {"old response code 0", std::vector<uint8_t>(32, 0), 0, 0, true, 0, 0, true, ""},
        {"old not ready", with(std::vector<uint8_t>(32, 0), 0, 0x04), 0, 0, true, EIO, 0, false, ""},
        {"old invalid LUN", with(std::vector<uint8_t>(32, 0), 0, 0x25), 0, 0, false, EACCES, 0, true, ""},
        {"no medium, silent", sense_bytes(SKEY_NOT_READY, 0x3a), XC_SILENT_NODEV, 0, true, ENODEV, 0, false, ""},
        {"no medium", sense_bytes(SKEY_NOT_READY, 0x3a), 0, 0, true, ENODEV, 0, false,
         "not ready, data = 00 00 00 00 3a 00 00 00 00 00\n"},
        {"power on reset", sense_bytes(SKEY_UNIT_ATTENTION, 0x29, 0x00), 0, 0, true, ERESTART, 0, true, ""},
        {"medium changed", sense_bytes(SKEY_UNIT_ATTENTION, 0x28), 0, 0, true, EIO, 0, false,
         "unit attention, data = 00 00 00 00 28 00 00 00 00 00\n"},
        {"fixed unit attention", sense_bytes(SKEY_UNIT_ATTENTION, 0x2a), 0, 0, false, ERESTART, 0, true, ""},
        {"illegal request silent", sense_bytes(SKEY_ILLEGAL_REQUEST, 0x24), XC_SILENT, 0, false, EIO, 0, true, ""},
        {"LUN not supported while probing", sense_bytes(SKEY_ILLEGAL_REQUEST, 0x25), XC_DISCOVERY, 0, false, EINVAL,
         0, true, ""},
        {"aborted, two retries", sense_bytes(SKEY_ABORTED_COMMAND), 0, 2, false, ERESTART, 1, true,
         "command aborted, retrying, cmd 0x28, info 0x0, data = 00 00 00 00 00 00 00 00 00 00\n"},
        {"aborted, one retry", sense_bytes(SKEY_ABORTED_COMMAND), 0, 1, false, ERESTART, 0, true,
         "command aborted, cmd 0x28, info 0x0, data = 00 00 00 00 00 00 00 00 00 00\n"},
        {"aborted, no retry", sense_bytes(SKEY_ABORTED_COMMAND), 0, 0, false, EIO, 0, true,
         "command aborted, cmd 0x28, info 0x0, data = 00 00 00 00 00 00 00 00 00 00\n"},
        {"write protected", with(sense_bytes(SKEY_DATA_PROTECT), 7, 0), 0, 0, false, EROFS, 0, true,
         "readonly device\n"},
        {"volume overflow", with(with(sense_bytes(SKEY_VOLUME_OVERFLOW), 7, 0), 6, 9), 0, 0, false, ENOSPC, 0, true,
         "volume overflow, info = 9 (decimal)\n"},
        {"blank check", with(with(sense_bytes(SKEY_BLANK_CHECK), 7, 0), 6, 5), 0, 0, false, 0, 0, true,
         "no data found, requested size: 5 (decimal)\n"},
        {"deferred", with(with(sense_bytes(SKEY_HARDWARE_ERROR), 0, 0x71), 7, 0), 0, 0, false, EIO, 0, true,
         "non-media hardware failure\n"},
        {"additional length 200", long_extra, 0, 0, false, EIO, 0, true,
         "medium error, info = 0 (decimal), data = 00 00 00 00 11 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
         "00 00\n"},
    };
    for (const sense_case& c : table) {
        SCOPED_TRACE(c.name);
        struct scsipi_periph* p = r.periph(2);
        if (c.removable) p->periph_flags |= PF_REMOVABLE;
        p->periph_flags |= PF_MEDIA_LOADED;
        // The transfer is made by hand and never sent, so each row tests the interpretation alone.
        // The row's control flags go in here because they decide what is printed.
        struct scsipi_xfer* xs = scsipi_get_xs(p, static_cast<int>(c.control));
        memcpy(xs->cmdstore, kRead10, sizeof kRead10);
        // The reports of aborted commands quote the first command byte, so the pointer must be
        // valid before the interpretation.
        xs->cmd = xs->cmdstore;
        xs->cmdlen = 10;
        xs->xs_retries = c.retries;
        xs->error = XE_SENSE;
        memcpy(&xs->sense.scsi_sense, c.sense.data(), 32);
        EXPECT_EQ(scsipi_interpret_sense(xs), c.want);
        EXPECT_EQ(xs->xs_retries, c.retries_after);
        EXPECT_EQ((p->periph_flags & PF_MEDIA_LOADED) != 0, c.media_loaded_after);
        std::string out = host::console_take();
        // A deferred error prints two lines, each with its own address, while the general
        // comparison allows for just one.
        if (std::string(c.name) == "deferred") {
            EXPECT_EQ(out, "probe(fakescsi0:0:2:0):  DEFERRED ERROR, key = 0x4\nprobe(fakescsi0:0:2:0): " +
                               std::string(c.report));
        } else {
            EXPECT_EQ(out, *c.report ? std::string("probe(fakescsi0:0:2:0): ") + c.report : "");
        }
        const int s = splbio();
        scsipi_put_xs(xs);
        splx(s);
        // A new periph for each row, so flags that one case changed do not reach the next.
        r.drop_periphs();
    }
}

// A recovered error (or no sense) leaves the residual alone: a command that
// moved nothing does not read as one that moved everything.
TEST_F(ScsipiTest, RecoveredAndNoSenseKeepTheResidual) {
    for (uint8_t key : {SKEY_NO_SENSE, SKEY_RECOVERED_ERROR}) {
        struct scsipi_periph* p = r.periph(2);
        struct scsipi_xfer* xs = scsipi_get_xs(p, XC_SILENT);
        xs->cmd = xs->cmdstore;
        // Nothing was moved: all 512 bytes are still outstanding. A residual reset to 0 would tell
        // the caller that the whole transfer had been done.
        xs->datalen = xs->resid = 512;
        memcpy(&xs->sense.scsi_sense, sense_bytes(key).data(), 32);
        EXPECT_EQ(scsipi_interpret_sense(xs), 0);
        EXPECT_EQ(xs->resid, 512);
        const int s = splbio();
        scsipi_put_xs(xs);
        splx(s);
        r.drop_periphs();
    }
}

int hook_result;
// Returns what the test last stored in hook_result, so one periph can be tried with both a
// deciding and a passing hook.
int sense_hook(struct scsipi_xfer*) { return hook_result; }

TEST_F(ScsipiTest, APeriphsSenseHookDecidesUnlessItPasses) {
    static const struct scsipi_periphsw sw = {sense_hook, nullptr, nullptr, nullptr};
    struct scsipi_periph* p = r.periph(2);
    p->periph_switch = &sw;
    struct scsipi_xfer* xs = scsipi_get_xs(p, XC_SILENT);
    xs->cmd = xs->cmdstore;
    memcpy(&xs->sense.scsi_sense, sense_bytes(SKEY_DATA_PROTECT).data(), 32);
    // Differs from EROFS, the general answer to this sense key, so the result shows which of the
    // two decided.
    hook_result = EPERM;
    EXPECT_EQ(scsipi_interpret_sense(xs), EPERM);
    // The hook declines, so the general interpretation of the same sense runs and gives EROFS.
    hook_result = SCSIPI_SENSE_PASS;
    EXPECT_EQ(scsipi_interpret_sense(xs), EROFS);
    const int s = splbio();
    scsipi_put_xs(xs);
    splx(s);
}

TEST_F(ScsipiTest, PrintCdbTakesTheLengthFromTheGroup) {
    uint8_t cdb[16];
    // Each byte holds its own index, so a wrong, missing or extra byte in the output can be told
    // by its value.
    for (int i = 0; i < 16; i++) cdb[i] = static_cast<uint8_t>(i);
    // The group is the top three bits of the first byte: 0x28 >> 5 is 1 and gives 10 bytes, 0xa8
    // >> 5 is 5 and gives 12. Groups 3, 6 and 7, here 0x60, 0xc0 and 0xe0, print 15.
    const struct {
        uint8_t op;
        int len;
    } table[] = {{0x00, 6}, {0x28, 10}, {0x5a, 10}, {0x60, 15}, {0x88, 16}, {0xa8, 12}, {0xc0, 15}, {0xe0, 15}};
    for (const auto& t : table) {
        cdb[0] = t.op;
        scsipi_print_cdb(cdb);
        std::string want;
        char b[8];
        kern::snprintf(b, sizeof b, "0x%02x", t.op);
        want = b;
        for (int i = 1; i < t.len; i++) {
            kern::snprintf(b, sizeof b, " %02x", i);
            want += b;
        }
        EXPECT_EQ(host::console_take(), want) << int(t.op);
    }
}

// ---- The verbose module.

TEST(scsiverbose, AscTextsAndTheComputedOnes) {
    char buf[80];
    // For ASC 0x40 a nonzero qualifier is the number of the failed component and is put into the
    // text; qualifier 0 has a fixed text of its own.
    asc2ascii(0x40, 0x12, buf, sizeof buf);
    EXPECT_STREQ(buf, "Diagnostic Failure on Component 0x12");
    asc2ascii(0x40, 0x00, buf, sizeof buf);
    EXPECT_STREQ(buf, "RAM FAILURE (Should Use 40 NN)");
    asc2ascii(0x04, 0x01, buf, sizeof buf);
    EXPECT_STREQ(buf, "Logical Unit Is in Process Of Becoming Ready");
    asc2ascii(0x29, 0x00, buf, sizeof buf);
    EXPECT_STREQ(buf, "Power On, Reset, or Bus Device Reset Occurred");
    asc2ascii(0x73, 0x06, buf, sizeof buf);
    EXPECT_STREQ(buf, "RMA/PMA Is Almost Full");
    // A pair that the table lacks yields its two numbers, so a report is never left without text.
    asc2ascii(0x7f, 0x01, buf, sizeof buf);
    EXPECT_STREQ(buf, "ASC 0x7f ASCQ 0x01");
    asc2ascii(0x3a, 0x00, buf, 7);  // cut, terminated
    EXPECT_STREQ(buf, "Medium");
    // Ordered, unique, within ASC 0x00-0x73.
    int n = 0;
    for (const struct scsi_asq_desc* d = adesc; d->description != nullptr; d++, n++) {
        // Compares the pairs as one number, 0x04/0x01 being 0x0401. Strictly rising values rule
        // out duplicates as well as disorder. The first entry has no predecessor, hence the test
        // of n.
        if (n > 0) { EXPECT_LT((d[-1].asc << 8) | d[-1].ascq, (d->asc << 8) | d->ascq) << n; }
        EXPECT_LE(d->asc, 0x73);
    }
    EXPECT_EQ(n, 516);
}

TEST(scsiverbose, ModuleSwapsTheHooksAndPutsThemBack) {
    ASSERT_EQ(scsiverbose_modcmd(MODULE_CMD_INIT, nullptr), 0);
    EXPECT_EQ(scsi_verbose_loaded, 1);
    EXPECT_EQ(scsipi_print_sense, scsipi_print_sense_real);
    EXPECT_EQ(scsipi_print_sense_data, scsipi_print_sense_data_real);
    // The hooks are global pointers, so the module has to put the stubs back, or later tests that
    // expect the short reports would get the decoded ones.
    ASSERT_EQ(scsiverbose_modcmd(MODULE_CMD_FINI, nullptr), 0);
    EXPECT_EQ(scsi_verbose_loaded, 0);
    EXPECT_EQ(scsipi_print_sense, scsipi_print_sense_stub);
    EXPECT_EQ(scsipi_print_sense_data, scsipi_print_sense_data_stub);
    EXPECT_EQ(scsiverbose_modcmd(MODULE_CMD_STAT, nullptr), ENOTTY);
    EXPECT_STREQ(modinfo_scsiverbose.mi_name, "scsiverbose");
    EXPECT_EQ(modinfo_scsiverbose.mi_class, MODULE_CLASS_MISC);
}

TEST(scsiverbose, DecodedReport) {
    (void)host::console_take();
    std::vector<uint8_t> s = sense_bytes(SKEY_ILLEGAL_REQUEST, 0x24, 0x00, 0x70);
    // Added with OR so that the sense key in the low bits of the same byte survives.
    s[2] |= SSD_ILI;
    s[6] = 7;       // information
    s[7] = 18;      // additional length
    s[11] = 0x10;   // command-specific
    s[14] = 3;      // FRU
    // Says that bytes 15 to 17 are valid, that the error lies in the command block and that the
    // bit number, 5, is meaningful. Byte 17 below gives the offset, 2, and the report joins the
    // two.
    s[15] = SSD_SKSV | SSD_CD | SSD_BPV | 5;
    s[17] = 2;
    // Lies beyond byte 17, so it belongs to the extra bytes, which are listed only when the second
    // argument is 1.
    s[20] = 0xaa;
    auto* sense = reinterpret_cast<const struct scsi_sense_data*>(s.data());
    scsipi_print_sense_data_real(sense, 0);
    EXPECT_EQ(host::console_take(),
              "    SENSE KEY:  Illegal Request\n" + std::string(15, ' ') +
                  " Incorrect Length Indicator Set"
                  "\n   INFO FIELD:  7"
              "\n COMMAND INFO:  16 (0x10)"
              "\n     ASC/ASCQ:  Illegal Field in CDB"
              "\n     FRU CODE:  0x3"
              "\n         SKSV:  Error in CDB, Offset 2, bit 5\n\n");
    scsipi_print_sense_data_real(sense, 1);
    EXPECT_NE(host::console_take().find("\n Additional Sense Information (byte 18 out...):\n\n\t18: 0x00 0x00"),
              std::string::npos);
    // Three bits, then a short additional length.
    std::vector<uint8_t> t(32, 0);
    t[0] = 0x70;
    t[2] = SSD_FILEMARK | SSD_EOM | SSD_ILI | SKEY_MEDIUM_ERROR;
    // The sense ends after 8 + 3 bytes, before the additional sense code at byte 12. So the report
    // stops after the flags, even with the extra bytes asked for.
    t[7] = 3;
    scsipi_print_sense_data_real(reinterpret_cast<const struct scsi_sense_data*>(t.data()), 1);
    EXPECT_EQ(host::console_take(),
              "    SENSE KEY:  Media Error\n" + std::string(15, ' ') +
                  " Filemark Detected, EOM Detected, Incorrect Length Indicator Set\n");
}

TEST_F(ScsipiTest, TheLoadedModuleReplacesTheShortReport) {
    kauth_test::actor who;
    who.set(kauth_test::kRoot);
    // Global settings outlive the test, so the old value is kept and put back at the end.
    const bool autoload = module_autoload_on;
    module_autoload_on = true;
    const modinfo_t* const list[] = {&modinfo_scsiverbose};
    // Registers the module without initialising it. Nothing in the test initialises it either: the
    // report of the failed command below brings it in, and the decoded text shows that this
    // happened before printing.
    ASSERT_EQ(module_builtin_add(list, 1, false), 0);
    struct scsipi_periph* p = r.periph(2);
    r.script.push_back({XE_BUSY, SCSI_CHECK});
    r.script.push_back({XE_NOERROR, SCSI_OK, 0, sense_bytes(SKEY_MEDIUM_ERROR, 0x11, 0x00, 0x70)});
    EXPECT_EQ(scsipi_command(p, kRead10, 10, nullptr, 0, 0, 1000, nullptr, 0), EIO);
    EXPECT_EQ(host::console_take(),
              "probe(fakescsi0:0:2:0):  Check Condition on CDB: 0x28 00 00 00 00 00 00 00 00 00\n"
              "    SENSE KEY:  Media Error\n     ASC/ASCQ:  Unrecovered Read Error\n\n");
    // Also shuts the module down, which restores the stub hooks, as the next check confirms.
    EXPECT_EQ(module_builtin_remove(&modinfo_scsiverbose, true), 0);
    EXPECT_EQ(scsipi_print_sense, scsipi_print_sense_stub);
    module_autoload_on = autoload;
}

// ---- Commands and bus types.

TEST(scsipi_sync, Conversions) {
    // Periods are in hundredths of a nanosecond. A period between two factors takes the larger,
    // slower one: 625 gives 8, while 626 already gives 9.
    const struct {
        int period, factor;
    } to_factor[] = {{625, 8}, {626, 9}, {1250, 9}, {2500, 10}, {3030, 11}, {5000, 12}, {10000, 25}};
    for (const auto& t : to_factor) EXPECT_EQ(scsipi_sync_period_to_factor(t.period), t.factor) << t.period;
    EXPECT_EQ(scsipi_sync_factor_to_period(25), 10000);
    EXPECT_EQ(scsipi_sync_factor_to_period(10), 2500);
    // Frequencies are in kHz: factor 25 is 100 ns, hence 10000, and factor 10 is 25 ns, hence
    // 40000.
    EXPECT_EQ(scsipi_sync_factor_to_freq(25), 10000);
    EXPECT_EQ(scsipi_sync_factor_to_freq(10), 40000);
    EXPECT_EQ(scsipi_sync_factor_to_freq(12), 20000);
}

TEST_F(ScsipiTest, TransferModeReports) {
    struct scsipi_periph* p = r.periph(4);
    p->periph_cap = PCAP_SYNC | PCAP_WIDE16 | PCAP_TAGGED;
    // Target, mode, period factor and offset. PCAP_DT is not among the periph's capabilities, so
    // it must be missing from the mode stored below. The speed printed is 40000 kHz times 2 bytes,
    // or 80 MB/s.
    struct scsipi_xfer_mode xm = {4, PCAP_SYNC | PCAP_WIDE16 | PCAP_TAGGED | PCAP_DT, 10, 15};
    scsipi_async_event(&r.chan, AEV_XFER_MODE, &xm);
    EXPECT_EQ(host::console_take(), "probe: sync (25.00ns offset 15), 16-bit (80.000MB/s) transfers, tagged queueing\n");
    EXPECT_EQ(p->periph_mode, uint32_t(PCAP_SYNC | PCAP_WIDE16 | PCAP_TAGGED));
    scsipi_async_event(&r.chan, AEV_XFER_MODE, &xm);  // unchanged: quiet
    EXPECT_EQ(host::console_take(), "");
    xm = {4, 0, 0, 0};
    scsipi_async_event(&r.chan, AEV_XFER_MODE, &xm);
    EXPECT_EQ(host::console_take(), "probe: async, 8-bit transfers\n");
    p->periph_cap = PCAP_SYNC;
    // Factor 50 is 200 ns, or 5000 kHz at one byte each, printed as 5 MB/s. Factor 255 further
    // down is 1020 ns, which falls below 1 MB/s and is printed in KB/s.
    xm = {4, PCAP_SYNC, 50, 8};
    scsipi_async_event(&r.chan, AEV_XFER_MODE, &xm);
    EXPECT_EQ(host::console_take(), "probe: sync (200.00ns offset 8), 8-bit (5.000MB/s) transfers\n");
    xm = {4, PCAP_SYNC, 255, 8};
    scsipi_async_event(&r.chan, AEV_XFER_MODE, &xm);
    EXPECT_EQ(host::console_take(), "probe: sync (1020.00ns offset 8), 8-bit (980KB/s) transfers\n");
    // Fibre Channel and SAS report only tagged queueing.
    r.chan.chan_bustype = &scsi_fc_bustype;
    // Makes the next mode count as new, so that it is reported even if it equals the stored one.
    p->periph_flags &= ~PF_MODE_VALID;
    p->periph_cap = PCAP_TAGGED;
    xm = {4, PCAP_TAGGED, 0, 0};
    scsipi_async_event(&r.chan, AEV_XFER_MODE, &xm);
    EXPECT_EQ(host::console_take(), "probe: tagged queueing\n");
    r.chan.chan_bustype = &scsi_bustype;
    // The adapter is asked with the periph's capabilities.
    scsipi_set_xfer_mode(&r.chan, 4, 0);
    ASSERT_EQ(r.modes.size(), 1u);
    EXPECT_EQ(r.modes[0].xm_mode, uint32_t(PCAP_TAGGED));
    // Setting the mode is a request to the adapter and sends no command to the device.
    EXPECT_TRUE(r.log.empty());
}

TEST_F(ScsipiTest, OldCommandBlocksCarryTheLun) {
    struct scsipi_periph* p = r.periph(1, 3);
    const uint8_t cdb[6] = {0x1b, 0x01};
    // Up to version 2 the LUN goes into the top three bits of byte 1: 3 << 5 is 0x60, which with
    // the caller's 0x01 gives 0x61. At version 3 the byte is passed on unchanged.
    for (int version : {2, 3}) {
        p->periph_version = version;
        r.log.clear();
        EXPECT_EQ(scsipi_command(p, cdb, 6, nullptr, 0, 0, 1000, nullptr, 0), 0);
        ASSERT_EQ(r.log.size(), 1u);
        EXPECT_EQ(r.log[0].cdb[1], version == 2 ? 0x61 : 0x01);
    }
    EXPECT_EQ(scsi_bustype.bustype_type, 0u);
    EXPECT_EQ(scsi_fc_bustype.bustype_type, 0x100u);
    EXPECT_EQ(scsi_sas_bustype.bustype_type, 0x200u);
}

TEST_F(ScsipiTest, InquiryAsksAgainForTheLongFormExceptFromOneDevice) {
    struct {
        // Goes into byte 4, the count of bytes after the first five header bytes as the device
        // states it. The value 32 is satisfied by the 36-byte inquiry; 33 makes the midlayer ask
        // again for 74, unless the vendor field is that of the last row.
        uint8_t extra;
        const char* vendor;
        size_t commands;
    } table[] = {{32, "SORVIK  ", 1}, {33, "SORVIK  ", 2}, {33, "ES-6600 ", 1}};
    for (const auto& t : table) {
        SCOPED_TRACE(t.vendor);
        struct scsipi_periph* p = r.periph(1);
        std::vector<uint8_t> inq(74, 0);
        inq[4] = t.extra;
        memcpy(inq.data() + 8, t.vendor, 8);
        r.log.clear();
        // Every send gets the same 74 bytes, and finish cuts them to the length asked for, so the
        // first inquiry sees just 36.
        r.fallback = {XE_NOERROR, SCSI_OK, 0, inq};
        uint8_t buf[74] = {};
        EXPECT_EQ(scsipi_inquire(p, buf, XC_DISCOVERY), 0);
        ASSERT_EQ(r.log.size(), t.commands);
        EXPECT_EQ(r.log[0].cdb, (std::vector<uint8_t>{0x12, 0, 0, 0, 36, 0}));
        EXPECT_EQ(r.log[0].datalen, 36);
        EXPECT_EQ(r.log[0].retries, 0);
        if (t.commands == 2) {
            EXPECT_EQ(r.log[1].cdb[4], 74);
            EXPECT_EQ(r.log[1].datalen, 74);
        }
        r.drop_periphs();
    }
}

TEST_F(ScsipiTest, BuildersAndTheirQuirks) {
    struct scsipi_periph* p = r.periph(1);
    // With these quirks both calls report success without sending anything, so callers need not
    // know of them.
    p->periph_quirks = PQ_NOTUR | PQ_NODOORLOCK;
    EXPECT_EQ(scsipi_test_unit_ready(p, 0), 0);
    EXPECT_EQ(scsipi_prevent(p, 1, 0), 0);
    EXPECT_TRUE(r.log.empty());
    p->periph_quirks = 0;
    uint8_t page[20];
    EXPECT_EQ(scsipi_test_unit_ready(p, 0), 0);
    EXPECT_EQ(scsipi_prevent(p, 1, 0), 0);
    EXPECT_EQ(scsipi_start(p, 1, 0), 0);
    EXPECT_EQ(scsipi_start(p, 2, 0), 0);
    EXPECT_EQ(scsipi_mode_sense(p, 0x08, 0x3f, page, 20, 0, 3, 2000), 0);
    // The length is stored high byte first, 0x12 then 0x34. It is far larger than page, but the
    // fallback step carries no data, so nothing is copied; a step with more than 20 bytes of data
    // would run past the buffer.
    EXPECT_EQ(scsipi_mode_sense_big(p, 0, 0x08, page, 0x1234, 0, 3, 2000), 0);
    EXPECT_EQ(scsipi_mode_select(p, 0x11, page, 20, 0, 3, 2000), 0);
    EXPECT_EQ(scsipi_mode_select_big(p, 0x10, page, 300, 0, 3, 2000), 0);
    EXPECT_EQ(scsi_change_def(p, 0), 0);
    EXPECT_EQ(cd_play_msf(p, 1, 2, 3, 4, 5, 6), 0);
    using v = std::vector<uint8_t>;
    // One row per call above, in the same order from the first call after the quirks were cleared.
    // A call added in between needs its row at the same place.
    const struct {
        v cdb;
        int timeout, retries;
        uint32_t dir;
    } want[] = {
        {v(6, 0), 10000, 4, 0},
        {{0x1e, 0, 0, 0, 1, 0}, 5000, 4, 0},
        {{0x1b, 0, 0, 0, 1, 0}, 60000, 4, 0},
        {{0x1b, 0, 0, 0, 2, 0}, 10000, 4, 0},
        {{0x1a, 0x08, 0x3f, 0, 20, 0}, 2000, 3, XC_DATA_IN},
        {{0x5a, 0, 0x08, 0, 0, 0, 0, 0x12, 0x34, 0}, 2000, 3, XC_DATA_IN},
        {{0x15, 0x11, 0, 0, 20, 0}, 2000, 3, XC_DATA_OUT},
        {{0x55, 0x10, 0, 0, 0, 0, 0, 0x01, 0x2c, 0}, 2000, 3, XC_DATA_OUT},
        {{0x40, 0, 0, 3, 0, 0, 0, 0, 0, 0}, 100000, 4, 0},
        {{0x47, 0, 0, 1, 2, 3, 4, 5, 6, 0}, 30000, 4, 0},
    };
    ASSERT_EQ(r.log.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.log[i].cdb, want[i].cdb);
        EXPECT_EQ(r.log[i].timeout, want[i].timeout);
        EXPECT_EQ(r.log[i].retries, want[i].retries);
        // Only the direction bits are compared, as the control word holds other flags too.
        EXPECT_EQ(r.log[i].control & (XC_DATA_IN | XC_DATA_OUT), want[i].dir);
    }
}

// ---- The ATAPI bus type's routines.

TEST_F(ScsipiTest, AtapiPacketLengthAndShortSense) {
    // The channel keeps a pointer to this, so it is static and outlives the calls that use it.
    static const struct scsipi_bustype atapi_bt = {SCSIPI_BUSTYPE_ATAPI, atapi_scsipi_cmd, atapi_interpret_sense,
                                                   atapi_print_addr, scsi_kill_pending, nullptr};
    r.chan.chan_bustype = &atapi_bt;
    struct scsipi_periph* p = r.periph(1);
    EXPECT_EQ(scsipi_command(p, kTur, 6, nullptr, 0, 0, 1000, nullptr, 0), 0);
    // The 6-byte command is lengthened to the packet size of the device: 12 bytes, or 16 once
    // PCAP_CMD16 is set.
    EXPECT_EQ(r.log.back().cdb.size(), 12u);
    p->periph_cap |= PCAP_CMD16;
    EXPECT_EQ(scsipi_command(p, kTur, 6, nullptr, 0, 0, 1000, nullptr, 0), 0);
    EXPECT_EQ(r.log.back().cdb.size(), 16u);

    // The sense key is the high half of the register and the low bits are flags: 0x60 is key 6,
    // unit attention, and 0x70 is key 7, read-only. The flags matter in the rows with key 0. An
    // unknown key is printed with the whole register in decimal, 0x80 as 128.
    const struct {
        uint32_t reg;
        bool removable;
        int retries;
        int want;
        const char* message;
    } table[] = {
        {0x06, false, 1, ERESTART, "ATA command aborted"},  // key 0, bits 1 and 2: bit 2 wins
        {0x06, false, 0, EIO, "ATA command aborted"},
        {0x02, false, 0, ENOSPC, "ATA volume overflow"},
        {0x01, false, 0, EIO, "ATA illegal length indication"},
        {0x00, false, 0, 0, nullptr},
        {0x10, false, 0, 0, "soft error (corrected)"},
        {0x60, false, 0, ERESTART, nullptr},  // unit attention, fixed
        {0x60, true, 0, EIO, "unit attention"},
        {0x70, false, 0, EROFS, "readonly device"},
        {0x80, false, 0, EIO, "unknown error code 128"},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.reg);
        // Assigned as a whole, since the rows share one periph and must not inherit flags from
        // each other.
        p->periph_flags = PF_MEDIA_LOADED | (t.removable ? PF_REMOVABLE : 0);
        struct scsipi_xfer* xs = scsipi_get_xs(p, 0);
        xs->error = XE_SHORTSENSE;
        xs->sense.atapi_sense = t.reg;
        xs->xs_retries = t.retries;
        xs->datalen = xs->resid = 100;
        EXPECT_EQ(atapi_interpret_sense(xs), t.want);
        // The one-byte sense says nothing about the amount moved, so the residual must stay as it
        // was.
        EXPECT_EQ(xs->resid, 100);
        // The one removable row is a unit attention, which marks the medium as gone; the fixed
        // periph with the same sense keeps the mark.
        EXPECT_EQ((p->periph_flags & PF_MEDIA_LOADED) != 0, !t.removable);
        EXPECT_EQ(host::console_take(), t.message ? std::string("probe(fakescsi0:0:1): ") + t.message + "\n" : "");
        const int s = splbio();
        scsipi_put_xs(xs);
        splx(s);
    }
    r.chan.chan_bustype = &scsi_bustype;
}

}  // namespace

namespace {

// ---- The peer: sg_decode_sense (sg3-utils) decodes every code assignment
// of the table as fixed-format sense, and its text must be ours, case
// aside.  A few assignments read differently between revisions of the
// standard; those must differ from the peer's wording only.
std::string lower(std::string s) {
    // tolower is defined only for unsigned char values and EOF, so a negative char must be
    // converted first.
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string peer_decode(const std::vector<uint8_t>& sense) {
    std::string cmd = "sg_decode_sense";
    // Exactly enough for a space, two hex digits and the terminating zero.
    char b[4];
    for (uint8_t v : sense) {
        kern::snprintf(b, sizeof b, " %02x", v);
        cmd += b;
    }
    // Error output is merged in, so if the decoder fails, its complaint shows up in the message of
    // the caller's assertion.
    cmd += " 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    // An empty result lacks the text that the caller looks for, so a failed start ends up as a
    // test failure.
    if (f == nullptr) return "";
    std::string out;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) out += line;
    pclose(f);
    return out;
}

TEST(scsiverbose, ThePeerDecoderReadsTheSameAscTexts) {
    ASSERT_EQ(system("command -v sg_decode_sense >/dev/null 2>&1"), 0)
        << "sg_decode_sense (sg3-utils, tools/setup.sh) is needed for this check";
    // Wording of another revision of the standard for the same condition.
    const std::vector<std::pair<int, int>> revised = {{0x04, 0x02}, {0x08, 0x01}, {0x18, 0x01}, {0x1e, 0x00},
                                                      {0x22, 0x00}, {0x24, 0x00}, {0x28, 0x00}, {0x47, 0x03}};
    int compared = 0;
    for (const struct scsi_asq_desc* d = adesc; d->description != nullptr; d++) {
        std::vector<uint8_t> s = sense_bytes(SKEY_HARDWARE_ERROR, d->asc, d->ascq, 0x70);
        // Cut to 8 header bytes plus the 10 that byte 7 announces, so the length passed to the
        // peer agrees with the header.
        s.resize(18);
        const std::string out = peer_decode(s);
        const size_t at = out.find("Additional sense: ");
        ASSERT_NE(at, std::string::npos) << out;
        // 18 is the length of the label searched for above; the two must be changed together.
        std::string peer = out.substr(at + 18);
        peer = peer.substr(0, peer.find('\n'));
        while (!peer.empty() && peer.back() == ' ') peer.pop_back();
        char ours[80];
        asc2ascii(d->asc, d->ascq, ours, sizeof ours);
        const bool differs = std::find(revised.begin(), revised.end(), std::make_pair(int(d->asc), int(d->ascq))) !=
                             revised.end();
        // Pairs on the list are required to differ, so an entry that has become needless fails the
        // test instead of hiding a later mistake.
        if (differs)
            EXPECT_NE(lower(peer), lower(ours)) << "now agrees: " << ours;
        else
            EXPECT_EQ(lower(peer), lower(ours)) << std::hex << int(d->asc) << "/" << int(d->ascq);
        compared++;
    }
    // The same count as in the table's own test, so a loop that ended early cannot pass.
    EXPECT_EQ(compared, 516);
}

}  // namespace
