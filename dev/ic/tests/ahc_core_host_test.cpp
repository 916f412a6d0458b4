// The aic7xxx core and its midlayer glue on the host, over the fake chip:
// the sequencer's side is played by each test (queue-out tags, interrupt
// codes, SCB slots, lists), the neighbours by ahc_core_doubles.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dev/ic/aic7xxxvar.h"
#include "dev/ic/tests/ahc_core_doubles.h"
#include "dev/scsipi/scsiconf.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"

using namespace ahc_test;

namespace {

// Plain substring test, used because most checks look for one message inside output that can also
// hold a card dump or other lines; an exact comparison of the whole text would fail there.
bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// ---- Request path.

TEST(ahc, CdbLengthsChooseInlineLongOrRefused) {
    struct Case {
        int cmdlen;
        bool queued;
        bool long_cdb;
    };
    // The lengths sit on both sides of each limit. 12 bytes is the longest CDB held inline in
    // shared_data, 13 is the first to go to cdb32, 32 fills that area, and 33 has to be refused
    // before anything reaches the queue.
    for (Case c : {Case{6, true, false}, Case{12, true, false}, Case{13, true, true}, Case{32, true, true},
                   Case{33, false, false}}) {
        SCOPED_TRACE(c.cmdlen);
        Rig rig;
        unsigned free_before = 0;
        // Counts the free SCBs by walking the list, so that the refused 33-byte case can show that
        // the SCB it may have taken went back to the pool. A lost one would shrink the pool by one
        // for every refused command.
        for (ahc_scb* s = rig.ahc->scb_data->free_scbs; s; s = s->next) free_before++;
        scsipi_xfer* xs = rig.xfer(0, c.cmdlen);
        rig.run(xs);
        if (!c.queued) {
            ASSERT_TRUE(rig.done(xs));
            EXPECT_EQ(xs->error, XE_DRIVER_FAILURE);
            unsigned free_after = 0;
            for (ahc_scb* s = rig.ahc->scb_data->free_scbs; s; s = s->next) free_after++;
            EXPECT_EQ(free_after, free_before);
            EXPECT_TRUE(rig.qin().empty());
            continue;
        }
        ASSERT_EQ(rig.qin().size(), 1u);
        ahc_hw_scb* h = rig.hscb(rig.qin()[0]);
        EXPECT_EQ(h->cdb_len & SCB_CDB_LEN_MASK, c.cmdlen);
        // The direction bit shares the cdb_len byte with the length, which is why the length is
        // masked before it is compared. The transfers here ask for XC_DATA_IN by default, so the
        // bit is expected even though no data is moved.
        EXPECT_EQ((h->cdb_len & SCB_XFER_IN) != 0, (xs->xs_control & XC_DATA_IN) != 0);
        const uint8_t* bytes = c.long_cdb ? h->cdb32 : h->shared_data.cdb;
        EXPECT_EQ(memcmp(bytes, xs->cmd, (size_t)c.cmdlen), 0);
        if (c.long_cdb) {
            // The pointer names the CDB area of the hardware SCB the
            // sequencer fetches, not the one the command was built in.
            EXPECT_EQ(h->shared_data.cdb_ptr,
                      ahc_hscb_busaddr(rig.ahc, h->tag) + (uint32_t)offsetof(ahc_hw_scb, cdb32));
            EXPECT_NE(rig.scb_of(xs)->flags & SCB_CDB32_PTR, 0);
        }
    }
}

// Queues one 16-byte CDB followed by three short ones, because queueing exchanges hardware SCBs
// between commands. If the CDB pointer still named the hardware SCB the command was built in, a
// later command would overwrite the long CDB's bytes before the sequencer read them.
TEST(ahc, LongCdbKeepsItsBytesAmongQueuedCommands) {
    Rig rig(16, AHC_ULTRA | AHC_WIDE | AHC_QUEUE_REGS);
    scsipi_xfer* first = rig.xfer(1, 16);
    first->xs_tag_type = MSG_SIMPLE_Q_TAG;
    rig.run(first);
    std::vector<scsipi_xfer*> others;
    for (int i = 0; i < 3; i++) {
        scsipi_xfer* xs = rig.xfer(2 + i, 10);
        // Byte 1 becomes 0x40, 0x41 or 0x42 as a marker, so the check below can tell which command
        // each queue position really carries and not merely that some CDB is there.
        xs->cmd[1] = (uint8_t)(0x40 + i);
        rig.run(xs);
        others.push_back(xs);
    }
    std::vector<unsigned> q = rig.qin();
    ASSERT_EQ(q.size(), 4u);
    // What the sequencer walks is exactly the queue, and each fetched
    // hardware SCB carries the command queued in that position.
    EXPECT_EQ(rig.fetch_chain(), q);
    ahc_hw_scb* h = rig.hscb(q[0]);
    EXPECT_EQ(h->cdb_len & SCB_CDB_LEN_MASK, 16);
    uint32_t ptr = h->shared_data.cdb_ptr;
    // Resolves the pointer as the device would, through the fake DMA map, and asks for all 16
    // bytes. Comparing through the host's cdb32 field would miss a pointer that names the wrong
    // hardware SCB.
    ASSERT_NE(rig.dma.ptr(ptr, 16), nullptr);
    EXPECT_EQ(memcmp(rig.dma.ptr(ptr, 16), first->cmd, 16), 0);
    for (int i = 0; i < 3; i++) EXPECT_EQ(rig.hscb(q[1 + i])->shared_data.cdb[1], 0x40 + i);
    // The register holds the index after the last queued entry: entries 0 to 3 are filled, so the
    // chip is told 4.
    EXPECT_EQ(rig.chip.regs[HNSCB_QOFF], 4);
}

TEST(ahc, QueueInIndexWrapsAndTheChipHearsIt) {
    for (bool qregs : {false, true}) {
        SCOPED_TRACE(qregs);
        Rig rig(16, AHC_WIDE | (qregs ? AHC_QUEUE_REGS : 0u));
        rig.ahc->qinfifonext = 254;
        // The chip's own position has to start at 254 together with the host's index, so the queue
        // begins empty. The three commands then fill entries 254, 255 and 0, the host's 8-bit
        // index ends at 1, and the chip is told 255, 0, 1 in turn. Which register holds the
        // position depends on AHC_QUEUE_REGS.
        rig.chip.regs[qregs ? SNSCB_QOFF : QINPOS] = 254;
        for (int t = 0; t < 3; t++) rig.run(rig.xfer(t));
        EXPECT_EQ(rig.ahc->qinfifonext, 1);
        EXPECT_EQ(rig.qin().size(), 3u);
        EXPECT_EQ(rig.fetch_chain(), rig.qin());
        if (qregs) {
            EXPECT_EQ(rig.chip.written(HNSCB_QOFF), (std::vector<uint8_t>{255, 0, 1}));
        } else {
            EXPECT_EQ(rig.chip.written(KERNEL_QINPOS), (std::vector<uint8_t>{255, 0, 1}));
            // Paused around each write, and let go again.
            EXPECT_EQ(rig.chip.unpauses, 3);
        }
    }
}

// Checks the layout the sequencer relies on. The first element's address and length are copied
// into the hardware SCB itself, so sgptr names the second element, and sg_list_phys is accordingly
// the bus address of sg_list[1]. A lone segment carries AHC_DMA_LAST_SEG in both places, which
// stops the sequencer from fetching an element that was never filled in.
TEST(ahc, OneSegmentTransferHasOneElementAndPointsPastIt) {
    Rig rig;
    scsipi_xfer* xs = rig.xfer(3, 10, 512);
    rig.run(xs);
    ahc_scb* scb = rig.scb_of(xs);
    ASSERT_NE(scb, nullptr);
    ASSERT_EQ(scb->sg_count, 1u);
    ahc_hw_scb* h = scb->hscb;
    EXPECT_EQ(h->dataptr, scb->sg_list[0].addr);
    EXPECT_EQ(h->datacnt, 512u | AHC_DMA_LAST_SEG);
    EXPECT_EQ(scb->sg_list[0].len, 512u | AHC_DMA_LAST_SEG);
    EXPECT_EQ(h->sgptr, (uint32_t)scb->sg_list_phys | SG_FULL_RESID);
    // The list pointer is the element after the one the SCB carries.
    EXPECT_EQ(rig.dma.ptr(h->sgptr & SG_PTR_MASK, 8), reinterpret_cast<uint8_t*>(&scb->sg_list[1]));
    EXPECT_EQ(rig.dma.ptr(scb->sg_list[0].addr, 512), xs->data);
}

// A target can have one untagged command at a time. The second gets an SCB and is marked
// SCB_UNTAGGEDQ, but stays out of the queue-in FIFO and without SCB_ACTIVE until the completion of
// the first starts it from within ahc_intr.
TEST(ahc, SecondUntaggedCommandWaitsForTheFirst) {
    Rig rig;
    scsipi_xfer* a = rig.xfer(4);
    scsipi_xfer* b = rig.xfer(4);
    rig.run(a);
    rig.run(b);
    ASSERT_EQ(rig.qin().size(), 1u);
    ahc_scb* sa = rig.scb_of(a);
    ahc_scb* sb = rig.scb_of(b);
    EXPECT_NE(sb->flags & SCB_UNTAGGEDQ, 0);
    EXPECT_EQ(sb->flags & SCB_ACTIVE, 0);
    rig.post_done({sa->hscb->tag});
    ahc_intr(rig.ahc);
    EXPECT_TRUE(rig.done(a));
    EXPECT_FALSE(rig.done(b));
    EXPECT_NE(sb->flags & SCB_ACTIVE, 0);
    std::vector<unsigned> q = rig.qin();
    // The queue still shows two entries because the sequencer's position is not advanced in this
    // test: q[0] is the finished first command and q[1] the one its completion released.
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[1], sb->hscb->tag);
}

TEST(ahc, TaggedCommandsToOneTargetAllGoAtOnce) {
    Rig rig;
    for (int i = 0; i < 4; i++) {
        scsipi_xfer* xs = rig.xfer(4);
        xs->xs_tag_type = MSG_SIMPLE_Q_TAG;
        rig.run(xs);
    }
    EXPECT_EQ(rig.qin().size(), 4u);
    // The message code of the tag type is stored directly in the control byte. Reading it back
    // under TAG_ENB and SCB_TAG_TYPE must therefore give exactly MSG_SIMPLE_Q_TAG, with TAG_ENB
    // accounted for by that value.
    EXPECT_EQ(rig.hscb(rig.qin()[0])->control & (TAG_ENB | SCB_TAG_TYPE), MSG_SIMPLE_Q_TAG);
}

TEST(ahc, TwinChannelBCarriesTheChannelBit) {
    Rig rig(16, AHC_TWIN);
    scsipi_xfer* xs = rig.xfer(3, 6, 0, 0, 0, /*channel*/ 1);
    rig.run(xs);
    ahc_scb* scb = rig.scb_of(xs);
    // The byte packs the channel bit, the target and our own ID: 0x80 | 3 << 4 | 7 is 0xb7.
    // Channel and target are later recovered from it alone, so a missing 0x80 would turn this into
    // a command for target 3 on channel A.
    EXPECT_EQ(scb->hscb->scsiid, 0x80 | 3 << 4 | 7);
    EXPECT_EQ(ahc_scb_channel(rig.ahc, scb), 'B');
    EXPECT_EQ(ahc_scb_target(rig.ahc, scb), 3);
    // It waits on B's target 3 queue (offset 11), not A's.
    EXPECT_EQ(rig.ahc->untagged_queues[11].first, scb);
    // And it matches channel B's searches only.
    EXPECT_TRUE(ahc_match_scb(rig.ahc, scb, 3, 'B', 0, SCB_LIST_NULL_TAG, ROLE_INITIATOR));
    EXPECT_FALSE(ahc_match_scb(rig.ahc, scb, 3, 'A', 0, SCB_LIST_NULL_TAG, ROLE_INITIATOR));
}

TEST(ahc, DeviceResetQueuesOneMessageScb) {
    Rig rig;
    scsipi_xfer* xs = rig.xfer(2);
    xs->xs_control |= 0x400;
    rig.run(xs);
    ASSERT_EQ(rig.qin().size(), 1u);
    ahc_hw_scb* h = rig.hscb(rig.qin()[0]);
    // A reset request has no CDB to send, so its length is 0. MK_MESSAGE makes the sequencer ask
    // the host for a message once the target is selected, and SCB_DEVICE_RESET tells the host
    // which message that is.
    EXPECT_EQ(h->cdb_len, 0);
    EXPECT_NE(h->control & MK_MESSAGE, 0);
    EXPECT_NE(rig.scb_of(xs)->flags & SCB_DEVICE_RESET, 0);
}

TEST(ahc, NoFreeScbIsAResourceShortage) {
    Rig rig;
    // Emptying the list by hand stands for a pool with every SCB in use. The request has to come
    // back at once with a shortage, which the midlayer can wait out, instead of being held here.
    rig.ahc->scb_data->free_scbs = nullptr;
    scsipi_xfer* xs = rig.xfer(0);
    rig.run(xs);
    ASSERT_TRUE(rig.done(xs));
    EXPECT_EQ(xs->error, XE_RESOURCE_SHORTAGE);
}

TEST(ahc, DataMapFailureFreesTheScb) {
    Rig rig;
    // The fake counts loads from zero and the count so far is the index of the next one, so this
    // makes the very next load fail: the one for this command's data. By then an SCB has been
    // taken, and it must be given back with no trace in the queue.
    rig.dma.load_fail_at = rig.dma.loads;
    scsipi_xfer* xs = rig.xfer(0, 10, 4096);
    rig.run(xs);
    ASSERT_TRUE(rig.done(xs));
    EXPECT_EQ(xs->error, XE_RESOURCE_SHORTAGE);
    EXPECT_EQ(rig.scb_of(xs), nullptr);
    EXPECT_TRUE(rig.qin().empty());
}

// Tags are one byte and 0xff marks an empty entry, so the pool has to stop below that value. The
// openings offered to the midlayer are one fewer than the SCBs, since one SCB stays out of the
// free list as the spare for the next queueing step.
TEST(ahc, PoolStopsGrowingAt254) {
    Rig rig;
    rig.ahc->sc_adapter.adapt_openings = rig.ahc->scb_data->numscbs - 1;
    int grows = 0;
    // Growing ends when the adapter clears CF_CANGROW itself. The limit of 40 rounds keeps the
    // test finite should the flag stay set.
    while ((rig.chan()->chan_flags & CF_CANGROW) != 0 && grows < 40) {
        ahc_action(rig.chan(), AREQ_GROW_RESOURCES, nullptr);
        grows++;
    }
    EXPECT_EQ(rig.ahc->scb_data->numscbs, AHC_SCB_MAX_ALLOC);
    EXPECT_EQ(rig.ahc->sc_adapter.adapt_openings, AHC_SCB_MAX_ALLOC - 1);
    EXPECT_EQ(ahc_alloc_scbs(rig.ahc), 0);
    // Tags stay the array positions, none of them 0xff.
    for (unsigned i = 0; i < AHC_SCB_MAX_ALLOC; i++) EXPECT_EQ(rig.ahc->scb_data->hscbs[i].tag, i);
}

// Short times use ms * hz / 1000, while long ones divide first so the product cannot overflow an
// int. With hz at 100, 1999999 ms counts as 1999 whole seconds and gives 199900 ticks, and
// INT32_MAX gives 2147483 * 100 = 214748300. Zero, negative and sub-tick times become 1, because a
// time-out of 0 ticks is not wanted.
TEST(ahc, TimeoutTicksSwitchAtOneMillionMsAndNeverZero) {
    int saved = hz;
    hz = 100;
    struct Case {
        int ms, ticks;
    };
    for (Case c : {Case{0, 1}, Case{-5, 1}, Case{1, 1}, Case{10000, 1000}, Case{1000000, 100000},
                   Case{1999999, 199900}, Case{2000000, 200000}, Case{INT32_MAX, 214748300}}) {
        EXPECT_EQ(ahc_timeout_ticks(c.ms), c.ticks) << c.ms;
    }
    // hz is a global that other tests use as well. The checks in the loop are EXPECT and not
    // ASSERT, so a mismatch does not leave the function before this line puts the value back.
    hz = saved;
}

// ---- Completion.

TEST(ahc, CompletionIsTakenFromTheQueueWithoutReadingStatus) {
    Rig rig;
    scsipi_xfer* xs = rig.xfer(1, 10, 1024);
    rig.run(xs);
    unsigned tag = rig.qin()[0];
    rig.post_done({tag});
    int intstat_reads = 0;
    // The hook counts reads of the status register and returns -1 for each register instead of a
    // value of its own, so it observes the interrupt routine without changing what it sees.
    rig.chip.on_read = [&](unsigned reg) {
        if (reg == INTSTAT) intstat_reads++;
        return -1;
    };
    ahc_intr(rig.ahc);
    ASSERT_TRUE(rig.done(xs));
    EXPECT_EQ(xs->error, XE_NOERROR);
    // One read after the clear, none to find the cause.
    EXPECT_EQ(intstat_reads, 1);
    EXPECT_EQ(rig.chip.written(CLRINT), std::vector<uint8_t>{CLRCMDINT});
    // The channel is frozen when the time-out is no longer needed or the queue is being emptied,
    // and thawed the same number of times. An unequal pair would leave the channel stopped for
    // good or release somebody else's freeze.
    EXPECT_EQ(calls.chan_freezes, 1);
    EXPECT_EQ(calls.chan_thaws, 1);
    EXPECT_EQ(rig.dma.unloads, 1);
}

TEST(ahc, InterruptsOffInTheUnpauseByteLeaveEverything) {
    Rig rig;
    scsipi_xfer* xs = rig.xfer(1);
    rig.run(xs);
    rig.post_done({rig.qin()[0]});
    // The unpause byte is the driver's own record of whether interrupts are on. With INTEN out of
    // it the routine has to return before touching the chip, even though a finished tag is
    // waiting; the log is cleared next so that the check on writes covers the interrupt call
    // alone.
    rig.ahc->unpause &= ~INTEN;
    rig.chip.clear_log();
    ahc_intr(rig.ahc);
    EXPECT_FALSE(rig.done(xs));
    EXPECT_TRUE(rig.chip.writes.empty());
}

TEST(ahc, UnknownQueueOutTagWarnsAndTheRestComplete) {
    Rig rig;
    scsipi_xfer* xs = rig.xfer(1);
    rig.run(xs);
    unsigned tag = rig.qin()[0];
    // Tag 200 lies past the 16 SCBs of the pool. It has to be reported with its position, 0, and
    // stepped over, so that the valid tag in entry 1 is still completed in the same interrupt.
    rig.post_done({200, tag});
    ahc_intr(rig.ahc);
    std::string out = rig.take_printed();
    EXPECT_TRUE(has(out, "ahc0: WARNING no command for scb 200 (cmdcmplt)\nQOUTPOS = 0\n")) << out;
    EXPECT_TRUE(rig.done(xs));
}

TEST(ahc, QueueOutIsClearedFourAtATime) {
    Rig rig;
    std::vector<scsipi_xfer*> xs;
    for (int i = 0; i < 5; i++) {
        // Each command goes to a different target. Untagged commands to one target would wait for
        // each other, and there would not be five tags to complete.
        xs.push_back(rig.xfer(i));
        rig.run(xs.back());
    }
    std::vector<unsigned> q = rig.qin();
    rig.post_done({q[0], q[1], q[2]});
    ahc_intr(rig.ahc);
    // Three consumed: the group is not whole, so nothing is rewritten yet.
    EXPECT_EQ(rig.ahc->qoutfifo[0], q[0]);
    rig.post_done({q[3], q[4]});
    ahc_intr(rig.ahc);
    // The fifth completion goes beyond the first group of four, so entries 0 to 3 are back to the
    // empty mark 0xff while entry 4 keeps its tag until its own group is used up. Old tags left in
    // place would look like new completions once the index wraps round to them.
    for (int i = 0; i < 4; i++) EXPECT_EQ(rig.ahc->qoutfifo[i], 0xff) << i;
    EXPECT_EQ(rig.ahc->qoutfifo[4], q[4]);
    EXPECT_EQ(calls.done.size(), 5u);
}

// Residuals: a list of three elements of 100, 200 and 300 bytes.
TEST(ahc, ResidualCountsWhatWasLeft) {
    struct Case {
        const char* what;
        uint32_t sgptr_flags;
        uint32_t resid_sgptr;  // element index, or a raw value with raw set
        bool raw;
        uint32_t resid_count;
        int expect;
    };
    const Case cases[] = {
        {"nothing moved", SG_RESID_VALID | SG_FULL_RESID, 0, true, 0, 600},
        {"stopped in the first", SG_RESID_VALID, 1, false, 40, 40 + 200 + 300},
        {"stopped in the middle", SG_RESID_VALID, 2, false, 50, 50 + 300},
        {"stopped in the last", SG_RESID_VALID, 3, false, 7, 7},
        {"list done", SG_RESID_VALID, SG_LIST_NULL, true, 0, 0},
        {"pointer outside the list", SG_RESID_VALID, 0x12345678, true, 9, 600},
        {"pointer with stray bits", SG_RESID_VALID, 0x4, true, 9, 600},
        {"not valid", 0, 1, false, 40, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        scsipi_xfer* xs = rig.xfer(1, 10, 600);
        rig.run(xs);
        ahc_scb* scb = rig.scb_of(xs);
        // The element lengths are overwritten by hand, so the residual is computed from a known
        // list of 100, 200 and 300 bytes however the 600-byte buffer was mapped.
        scb->sg_list[0].len = 100;
        scb->sg_list[1].len = 200;
        scb->sg_list[2].len = 300 | AHC_DMA_LAST_SEG;
        scb->sg_count = 3;
        ahc_hw_scb* h = scb->hscb;
        h->sgptr = (uint32_t)scb->sg_list_phys | c.sgptr_flags;
        // sg_list_phys is the address of the second element, so 8 less is the first. A residual
        // pointer names the element after the one in progress: index 2 means the 200-byte element
        // was interrupted, and 50 bytes left in it plus the untouched 300 give 350.
        uint32_t base = (uint32_t)scb->sg_list_phys - 8;
        h->shared_data.status.residual_sg_ptr = c.raw ? c.resid_sgptr : base + 8 * c.resid_sgptr;
        h->shared_data.status.residual_datacnt = c.resid_count;
        // Clearing resid first makes the last case meaningful: without SG_RESID_VALID the routine
        // must leave the 0 alone. Pointers that are outside the list or not aligned to an element
        // count as nothing moved, 600, and are not followed.
        xs->resid = 0;
        ahc_calc_residual(rig.ahc, scb);
        EXPECT_EQ(xs->resid, c.expect);
    }
}

// ---- Sequencer interrupts.

struct SeqintRig : Rig {
    using Rig::Rig;
    // The command of xs is the one the sequencer is connected to.
    void connect(scsipi_xfer* xs, unsigned slot = 0) {
        // Empties the queue before the slot is filled, since a command the sequencer is connected
        // to has already been fetched. A tag left in the queue would be found a second time by the
        // searches that a reset or abort makes.
        take_all();
        ahc_scb* scb = scb_of(xs);
        fill_slot(slot, scb->hscb->tag);
        // The interrupt code finds the current command by selecting nothing itself: it reads the
        // tag from the slot SCBPTR names. Target, channel and LUN come from the saved registers
        // and our own ID from SCSIID, so all four have to agree with the SCB.
        chip.regs[SCBPTR] = (uint8_t)slot;
        chip.regs[SAVED_SCSIID] = scb->hscb->scsiid;
        chip.regs[SAVED_LUN] = scb->hscb->lun;
        chip.regs[SCSIID] = 7;
    }
    // The code travels in the same byte as the SEQINT bit, so both are set together and the
    // interrupt routine takes them apart. Call connect first when the code concerns a running
    // command.
    void seqint(unsigned code) {
        chip.intstat = (uint8_t)(code | SEQINT);
        ahc_intr(ahc);
    }
};

// Follows one SCB through two lives. A CHECK CONDITION makes the driver rebuild the same SCB as a
// REQUEST SENSE and queue it again under its tag; the command is reported to the midlayer when
// that second run completes, with the original status and residual.
TEST(ahc, CheckConditionBecomesRequestSense) {
    SeqintRig rig;
    scsipi_xfer* xs = rig.xfer(2, 10, 512, /*lun*/ 3);
    rig.run(xs);
    ahc_scb* scb = rig.scb_of(xs);
    // The command moved nothing: the goal is synchronous, so negotiation
    // is asked for again with the sense fetch.
    ahc_initiator_tinfo* ti = &rig.ahc->enabled_targets[7]->transinfo[2];
    ti->goal.offset = 15;
    ti->goal.period = 12;
    ti->curr = ti->goal;
    // Together with the SG_FULL_RESID set at queueing this says that none of the 512 bytes moved.
    // The driver has to work out the residual before it rewrites sgptr for the sense buffer; the
    // 512 checked at the end shows that it did.
    scb->hscb->sgptr |= SG_RESID_VALID;
    scb->hscb->shared_data.status.scsi_status = SCSI_CHECK;
    rig.connect(xs);
    rig.seqint(BAD_STATUS);
    ahc_hw_scb* h = scb->hscb;
    // The CDB is REQUEST SENSE, 0x03, with LUN 3 in the top three bits of byte 1 (0x60) and an
    // allocation length of 32, which matches the single 32-byte segment set up for the sense
    // buffer.
    EXPECT_EQ(std::vector<uint8_t>(h->shared_data.cdb, h->shared_data.cdb + 6),
              (std::vector<uint8_t>{0x03, 3 << 5, 0, 0, 32, 0}));
    EXPECT_EQ(h->cdb_len, 6 | SCB_XFER_IN);  // the sense comes in
    EXPECT_EQ(rig.chip.regs[ARG_1], SEND_SENSE);
    EXPECT_EQ(h->dataptr, ahc_get_sense_bufaddr(rig.ahc, scb));
    EXPECT_EQ(h->datacnt, 32u | AHC_DMA_LAST_SEG);
    EXPECT_EQ(h->sgptr, (uint32_t)scb->sg_list_phys | SG_FULL_RESID);
    EXPECT_NE(scb->flags & SCB_SENSE, 0);
    EXPECT_EQ(calls.update_neg, 1);
    EXPECT_NE(h->control & MK_MESSAGE, 0);
    EXPECT_NE(scb->flags & SCB_AUTO_NEGOTIATE, 0);
    EXPECT_EQ(rig.qin(), std::vector<unsigned>{h->tag});
    // The device's queue stays frozen while the sense is outstanding, since another command could
    // replace the sense data held by the target. The completion below takes the count back to 0.
    EXPECT_EQ(xs->xs_periph->periph_qfreeze, 1);

    // The sense arrives and the command completes with it.
    uint8_t* sense = ahc_get_sense_buf(rig.ahc, scb);
    sense[0] = 0x70;
    sense[2] = SKEY_MEDIUM_ERROR;
    rig.post_done({h->tag});
    ahc_intr(rig.ahc);
    ASSERT_TRUE(rig.done(xs));
    EXPECT_EQ(xs->error, XE_SENSE);
    EXPECT_EQ(xs->status, SCSI_CHECK);
    EXPECT_EQ(xs->sense.scsi_sense.flags, SKEY_MEDIUM_ERROR);
    EXPECT_EQ(xs->resid, 512);
    EXPECT_EQ(xs->xs_periph->periph_qfreeze, 0);
}

TEST(ahc, SenseLunByteFollowsProtocolVersionAndLun) {
    struct Case {
        int lun;
        uint8_t version;
        uint8_t byte1;
    };
    // The LUN goes into the CDB for protocol version 2 and below and only when it fits in three
    // bits. LUN 3 under version 2 gives 0x60, the same LUN under version 3 gives 0, and LUN 9
    // gives 0 because shifting it would spill out of the field.
    for (Case c : {Case{3, 2, 3 << 5}, Case{3, 3, 0}, Case{9, 2, 0}}) {
        SeqintRig rig;
        scsipi_xfer* xs = rig.xfer(2, 10, 0, c.lun);
        rig.run(xs);
        rig.ahc->enabled_targets[7]->transinfo[2].curr.protocol_version = c.version;
        ahc_scb* scb = rig.scb_of(xs);
        scb->hscb->shared_data.status.scsi_status = SCSI_CHECK;
        rig.connect(xs);
        rig.seqint(BAD_STATUS);
        EXPECT_EQ(scb->hscb->shared_data.cdb[1], c.byte1) << c.lun << " " << (int)c.version;
    }
}

TEST(ahc, OtherStatusesCompleteWithoutSenseAndNeverAsSuccess) {
    struct Case {
        uint8_t status;
        scsipi_xfer_result_t error;
    };
    for (Case c : {Case{SCSI_BUSY, XE_BUSY}, Case{SCSI_QUEUE_FULL, XE_BUSY}, Case{0x18, XE_DRIVER_FAILURE}}) {
        SCOPED_TRACE(c.status);
        SeqintRig rig;
        scsipi_xfer* xs = rig.xfer(2, 10, 512);
        rig.run(xs);
        ahc_scb* scb = rig.scb_of(xs);
        scb->hscb->shared_data.status.scsi_status = c.status;
        rig.connect(xs);
        rig.seqint(BAD_STATUS);
        // With ARG_1 at 0 the sequencer finishes the command as usual instead of fetching a sense
        // command, so the tag still arrives through the queue-out FIFO. The freeze taken at the
        // bad status is released there, not here.
        EXPECT_EQ(rig.chip.regs[ARG_1], 0);
        EXPECT_EQ(scb->flags & SCB_SENSE, 0);
        EXPECT_EQ(xs->xs_periph->periph_qfreeze, 1);
        rig.post_done({scb->hscb->tag});
        ahc_intr(rig.ahc);
        ASSERT_TRUE(rig.done(xs));
        EXPECT_EQ(xs->status, c.status);
        EXPECT_EQ(xs->error, c.error);
        EXPECT_EQ(xs->xs_periph->periph_qfreeze, 0);
    }
}

TEST(ahc, FailedSenseFetchLeavesTheSenseToTheMidlayer) {
    SeqintRig rig;
    scsipi_xfer* xs = rig.xfer(2, 10, 512);
    rig.run(xs);
    ahc_scb* scb = rig.scb_of(xs);
    scb->hscb->shared_data.status.scsi_status = SCSI_CHECK;
    rig.connect(xs);
    rig.seqint(BAD_STATUS);
    ASSERT_NE(scb->flags & SCB_SENSE, 0);
    // The REQUEST SENSE itself ends in a bad status.
    rig.take_all();
    // The sense command was queued as a new entry, so it has to be fetched and placed in the slot
    // again before the second status. SCB_SENSE is what tells the driver that this status belongs
    // to its own REQUEST SENSE; without that check it would keep asking for sense without end.
    rig.fill_slot(0, scb->hscb->tag);
    rig.seqint(BAD_STATUS);
    EXPECT_EQ(scb->flags & SCB_SENSE, 0);
    rig.post_done({scb->hscb->tag});
    ahc_intr(rig.ahc);
    ASSERT_TRUE(rig.done(xs));
    EXPECT_EQ(xs->status, SCSI_CHECK);
    // The status remains SCSI_CHECK although no sense data came with it. XE_BUSY rather than
    // XE_SENSE keeps the midlayer from reading a sense buffer that was never filled.
    EXPECT_EQ(xs->error, XE_BUSY);
}

TEST(ahc, TagWithoutScbResetsTheChannelInsteadOfPanicking) {
    for (unsigned code : {BAD_STATUS, DATA_OVERRUN, SCB_MISMATCH, NO_FREE_SCB, OUT_OF_RANGE}) {
        SCOPED_TRACE(code);
        SeqintRig rig;
        scsipi_xfer* a = rig.xfer(1);
        scsipi_xfer* b = rig.xfer(2, 10, 512);
        b->xs_tag_type = MSG_SIMPLE_Q_TAG;
        rig.run(a);
        rig.run(b);
        rig.take_all();
        rig.chip.regs[SCBPTR] = 5;
        // With 16 SCBs in the pool, tag 250 has no SCB behind it, and each of the five codes
        // normally works on the current one. The driver cannot tell which command is affected, so
        // it dumps the card state and resets the channel, which ends every outstanding command.
        rig.chip.slot(5)[SCB_TAG - SCB_BASE] = 250;  // no such SCB
        rig.seqint(code);
        std::string out = rig.take_printed();
        EXPECT_TRUE(has(out, "Dump Card State Begins")) << out;
        EXPECT_TRUE(has(out, "Bus Reset.")) << out;
        ASSERT_TRUE(rig.done(a));
        ASSERT_TRUE(rig.done(b));
        EXPECT_EQ(a->error, XE_DRIVER_FAILURE);
        EXPECT_EQ(b->error, XE_DRIVER_FAILURE);
        // The bus reset was driven, and the sequencer restarted.
        std::vector<uint8_t> seq = rig.chip.written(SCSISEQ);
        // Looks for any write with the reset bit, since SCSISEQ is written more than once on the
        // way: the line has to be raised and let go again.
        EXPECT_NE(std::find_if(seq.begin(), seq.end(), [](uint8_t v) { return (v & SCSIRSTO) != 0; }), seq.end());
        EXPECT_GE(calls.restarts, 1);
    }
}

TEST(ahc, HardErrorsNameTheirRowAndZeroIsUnknown) {
    struct Case {
        uint8_t error;
        const char* text;
    };
    for (Case c : {Case{ILLHADDR, "Illegal Host Access"}, Case{MPARERR, "Scratch or SCB Memory Parity Error"},
                   Case{CIOPARERR, "CIOBUS Parity Error"}, Case{0, "unknown hard error"}}) {
        SCOPED_TRACE(c.text);
        Rig rig;
        scsipi_xfer* xs = rig.xfer(1);
        rig.run(xs);
        rig.take_all();
        rig.chip.error = c.error;
        rig.chip.seqaddr = 0x123;
        rig.chip.intstat = BRKADRINT;
        ahc_intr(rig.ahc);
        std::string out = rig.take_printed();
        EXPECT_TRUE(has(out, std::string("ahc0: brkadrint, ") + c.text + " at seqaddr = 0x123\n")) << out;
        ASSERT_TRUE(rig.done(xs));
        EXPECT_EQ(xs->error, XE_DRIVER_FAILURE);
        // Exactly 1 is expected in each of the four passes, so the shared record of calls has to
        // start empty with every new adapter.
        EXPECT_EQ(calls.shutdowns, 1);
        // The chip is reset and runs no program: a new command fails at
        // once instead of being queued to wait for a time-out.
        const size_t queued = rig.qin().size();
        scsipi_xfer* later = rig.xfer(1);
        rig.run(later);
        ASSERT_TRUE(rig.done(later));
        EXPECT_EQ(later->error, XE_DRIVER_FAILURE);
        EXPECT_EQ(rig.qin().size(), queued);
        // Even a raised cause bit is not claimed after the shutdown. The routine has to look at
        // the halted state before it reads causes, or it would handle an interrupt for a sequencer
        // that no longer runs.
        rig.chip.intstat = SEQINT;
        EXPECT_EQ(ahc_intr(rig.ahc), 0) << "a halted adapter claims nothing";
    }
}

// The interrupt line may be shared: only a cause of this chip is claimed.
TEST(ahc, OnlyItsOwnInterruptIsClaimed) {
    Rig rig;
    scsipi_xfer* xs = rig.xfer(1);
    rig.run(xs);
    rig.chip.intstat = 0;
    EXPECT_EQ(ahc_intr(rig.ahc), 0);
    // Here the finished tag is what makes the interrupt ours. The return value of 1 matters to a
    // shared line just as the 0 above does: it tells the caller that the cause was found.
    rig.post_done({rig.scb_of(xs)->hscb->tag});
    EXPECT_EQ(ahc_intr(rig.ahc), 1);
    EXPECT_TRUE(rig.done(xs));
}

TEST(ahc, PciErrorGoesToTheFrontEnd) {
    Rig rig;
    scsipi_xfer* xs = rig.xfer(1);
    rig.run(xs);
    // This cause arrives as BRKADRINT like the hard errors, but the error bit points at the bus.
    // It is handed to the bus front end's routine, and the adapter keeps running with the command
    // still open.
    rig.chip.error = PCIERRSTAT;
    rig.chip.intstat = BRKADRINT;
    ahc_intr(rig.ahc);
    EXPECT_EQ(calls.bus_intr, 1);
    EXPECT_EQ(calls.shutdowns, 0);
    EXPECT_FALSE(rig.done(xs));
}

TEST(ahc, DataOverrunFailsTheCommand) {
    SeqintRig rig(16, AHC_ULTRA2 | AHC_WIDE);
    scsipi_xfer* xs = rig.xfer(2, 10, 512);
    rig.run(xs);
    rig.connect(xs);
    rig.chip.regs[LASTPHASE] = P_DATAIN;
    // The length and segment count in the message come from the SCB: 512 bytes in one element. The
    // error is stored in the transfer here, and the chip feature AHC_ULTRA2 selects the path that
    // writes SXFRCTL0 twice.
    rig.seqint(DATA_OVERRUN);
    std::string out = rig.take_printed();
    EXPECT_TRUE(has(out, "data overrun detected in Data-in phase.")) << out;
    EXPECT_TRUE(has(out, "Haven't seen Data Phase.  Length = 512.  NumSGs = 1.\n")) << out;
    EXPECT_EQ(xs->error, XE_DRIVER_FAILURE);
    EXPECT_EQ(rig.chip.written(SXFRCTL0).size(), 2u);
}

// On a wide bus a target may say that the last byte received was padding, so one byte has to be
// added back to what is left. In the middle of an element that is a plain increment, 10 to 11.
// With all 200 bytes of the second element left, the byte was the end of the first one, so the
// count becomes 1 and the pointer steps back an element.
TEST(ahc, IgnoreWideResidue) {
    struct Case {
        const char* what;
        uint32_t control;
        bool dphase;
        uint32_t count;     // residual count before
        int element;        // residual pointer designates this element
        uint32_t expect_count;
        int expect_element;
    };
    // Two elements of 100 and 200 bytes.
    const Case cases[] = {
        {"data-out is left alone", XC_DATA_OUT, true, 10, 2, 10, 2},
        {"no data phase, nothing", XC_DATA_IN, false, 10, 2, 10, 2},
        {"one more byte in the same element", XC_DATA_IN, true, 10, 2, 11, 2},
        {"the byte belongs to the previous element", XC_DATA_IN, true, 200, 2, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SeqintRig rig;
        scsipi_xfer* xs = rig.xfer(2, 10, 300, 0, c.control);
        rig.run(xs);
        ahc_scb* scb = rig.scb_of(xs);
        scb->sg_list[0].len = 100;
        scb->sg_list[1].len = 200 | AHC_DMA_LAST_SEG;
        scb->sg_count = 2;
        rig.connect(xs);
        rig.chip.regs[SEQ_FLAGS] = c.dphase ? DPHASE : 0;
        uint32_t base = (uint32_t)scb->sg_list_phys - 8;
        uint32_t ptr = base + 8 * (uint32_t)c.element;
        auto& slot = rig.chip.slot(0);
        // The residual fields are changed in the chip's copy of the SCB, not in host memory,
        // because the command is still connected. They are copied bytewise since slot memory is an
        // array of bytes indexed from SCB_BASE.
        memcpy(&slot[SCB_RESIDUAL_SGPTR - SCB_BASE], &ptr, 4);
        memcpy(&slot[SCB_RESIDUAL_DATACNT - SCB_BASE], &c.count, 4);
        rig.seqint(IGN_WIDE_RES);
        uint32_t got_ptr, got_count;
        memcpy(&got_ptr, &slot[SCB_RESIDUAL_SGPTR - SCB_BASE], 4);
        memcpy(&got_count, &slot[SCB_RESIDUAL_DATACNT - SCB_BASE], 4);
        EXPECT_EQ(got_count, c.expect_count);
        EXPECT_EQ(got_ptr, base + 8 * (uint32_t)c.expect_element);
    }
}

TEST(ahc, ProtocolViolationInDataPhaseResetsTheBus) {
    SeqintRig rig;
    scsipi_xfer* xs = rig.xfer(2, 10, 512);
    rig.run(xs);
    rig.connect(xs);
    // NO_CDB_SENT in a data phase means the target wants to move data for a command it has not
    // fully received. The driver does not try an abort message here; it resets the bus, which ends
    // the one outstanding command.
    rig.chip.regs[SEQ_FLAGS] = NO_CDB_SENT;
    rig.chip.regs[LASTPHASE] = P_DATAIN;
    rig.seqint(PROTO_VIOLATION);
    std::string out = rig.take_printed();
    EXPECT_TRUE(has(out, "No or incomplete CDB sent to device.\n")) << out;
    EXPECT_TRUE(has(out, "ahc0: Issued Channel A Bus Reset. 1 SCBs aborted\n")) << out;
    ASSERT_TRUE(rig.done(xs));
    EXPECT_EQ(xs->error, XE_DRIVER_FAILURE);
}

TEST(ahc, ProtocolViolationInMessagePhaseAborts) {
    SeqintRig rig;
    scsipi_xfer* xs = rig.xfer(2);
    rig.run(xs);
    rig.connect(xs);
    rig.chip.regs[SEQ_FLAGS] = 0;
    rig.chip.regs[LASTPHASE] = P_MESGIN;
    rig.chip.scsisigi = P_MESGIN;
    rig.chip.regs[SCSISEQ] = ENSELO | ENRSELI;
    rig.seqint(PROTO_VIOLATION);
    // In a message phase the driver can still talk to the target, so it marks the SCB for an abort
    // and has a message sent. ENSELO is dropped from SCSISEQ while ENRSELI stays, so no new
    // selection starts but reselection still works. The command remains open until the abort has
    // run its course.
    EXPECT_NE(rig.scb_of(xs)->flags & SCB_ABORT, 0);
    EXPECT_EQ(rig.chip.regs[MSG_OUT], 0xff);
    EXPECT_EQ(rig.chip.regs[SCSISEQ], ENRSELI);
    EXPECT_FALSE(rig.done(xs));
    EXPECT_TRUE(has(rig.take_printed(), "Protocol violation in Message-in phase.  Attempting to abort.\n"));
}

TEST(ahc, MessageOutSetsUpIdentifyTagAndNegotiation) {
    SeqintRig rig;
    scsipi_xfer* xs = rig.xfer(2, 10, 0, 1);
    xs->xs_tag_type = MSG_SIMPLE_Q_TAG;
    rig.ahc->enabled_targets[7]->auto_negotiate = 1 << 2;
    rig.ahc->enabled_targets[7]->discenable = 1 << 2;
    rig.run(xs);
    ahc_scb* scb = rig.scb_of(xs);
    rig.connect(xs);
    rig.chip.scsisigi = P_MESGOUT;
    rig.chip.regs[MSG_OUT] = MSG_IDENTIFYFLAG;
    rig.seqint(HOST_MSG_LOOP);
    std::vector<uint8_t> msg(rig.ahc->msgout_buf, rig.ahc->msgout_buf + rig.ahc->msgout_len);
    // One message-out phase carries three messages. 0xc1 is IDENTIFY (0x80) with permission to
    // disconnect (0x40) for LUN 1; the next two bytes are the queue tag; the last five are an
    // extended synchronous request with period 12 and offset 15. The order matters, as IDENTIFY
    // has to come first.
    EXPECT_EQ(msg, (std::vector<uint8_t>{0xc1, MSG_SIMPLE_Q_TAG, scb->hscb->tag, 1, 3, 1, 12, 15}));
    EXPECT_EQ(rig.ahc->msg_type, MSG_TYPE_INITIATOR_MSGOUT);
    EXPECT_EQ(rig.ahc->msgout_index, 0u);
    // The request for a message is withdrawn in both copies of the control byte. If the chip's
    // copy kept MK_MESSAGE the sequencer would ask again, and if the host's copy did, the next use
    // of the SCB would.
    EXPECT_EQ(scb->hscb->control & MK_MESSAGE, 0);
    EXPECT_EQ(rig.chip.slot(0)[SCB_CONTROL - SCB_BASE] & MK_MESSAGE, 0);
    EXPECT_EQ(calls.message_phases, 1);
}

// ---- SCSI interrupts.

TEST(ahc, SpuriousScsiInterruptPrintsAndUnpauses) {
    Rig rig;
    rig.chip.intstat = SCSIINT;
    ahc_intr(rig.ahc);
    EXPECT_EQ(rig.take_printed(), "ahc0: Spurious SCSI interrupt\n");
    EXPECT_EQ(rig.chip.intstat & SCSIINT, 0);
    EXPECT_EQ(rig.chip.unpauses, 1);
}

TEST(ahc, SelectionTimeoutEndsTheWaitingCommandAndKeepsTheNext) {
    Rig rig;
    scsipi_xfer* a = rig.xfer(1);
    scsipi_xfer* b = rig.xfer(2);
    rig.run(a);
    rig.run(b);
    unsigned ta = rig.scb_of(a)->hscb->tag, tb = rig.scb_of(b)->hscb->tag;
    // The sequencer took both and put them on its waiting list: slot 3, then 4.
    rig.ahc->qinfifonext = 2;
    rig.chip.regs[QINPOS] = 2;
    // Links the chip's waiting list as slot 3, then slot 4, by slot number and not by tag. The
    // time-out concerns the head, so the driver has to read the link out of slot 3 before it
    // clears that slot, and then make 4 the new head.
    rig.fill_slot(3, ta, 4);
    rig.fill_slot(4, tb);
    rig.chip.regs[WAITING_SCBH] = 3;
    rig.chip.sstat1 = SELTO;
    rig.chip.intstat = SCSIINT;
    ahc_intr(rig.ahc);
    ASSERT_TRUE(rig.done(a));
    EXPECT_EQ(a->error, XE_SELTIMEOUT);
    EXPECT_FALSE(rig.done(b));
    EXPECT_EQ(rig.chip.regs[WAITING_SCBH], 4);
    EXPECT_EQ(rig.chip.slot(3)[SCB_TAG - SCB_BASE], SCB_LIST_NULL);
    EXPECT_EQ(rig.chip.sstat1 & SELTO, 0);
    EXPECT_EQ(calls.restarts, 1);
}

TEST(ahc, ForeignBusResetEndsEverythingAndGoesAsync) {
    Rig rig;
    std::vector<scsipi_xfer*> xs;
    for (int t = 0; t < 3; t++) {
        xs.push_back(rig.xfer(t, 10, 512));
        xs.back()->xs_tag_type = MSG_SIMPLE_Q_TAG;
        rig.run(xs.back());
    }
    rig.take_all();
    // One the sequencer has not started goes back to the midlayer.
    scsipi_xfer* queued = rig.xfer(4);
    rig.run(queued);
    rig.chip.sstat1 = SCSIRSTI;
    rig.chip.intstat = SCSIINT;
    ahc_intr(rig.ahc);
    EXPECT_TRUE(has(rig.take_printed(), "ahc0: Someone reset channel A\n"));
    for (auto* x : xs) {
        ASSERT_TRUE(rig.done(x));
        // A command the sequencer had already taken may have reached its target, so it ends with
        // XE_RESET. The one still in the queue was never sent and can simply be issued again,
        // hence XE_REQUEUE.
        EXPECT_EQ(x->error, XE_RESET);
    }
    ASSERT_TRUE(rig.done(queued));
    EXPECT_EQ(queued->error, XE_REQUEUE);
    // Not driven by us.
    for (uint8_t v : rig.chip.written(SCSISEQ)) EXPECT_EQ(v & SCSIRSTO, 0);
    // Every target of our ID back to narrow asynchronous, current only.
    EXPECT_EQ(calls.widths.size(), 16u);
    for (auto& w : calls.widths) {
        EXPECT_EQ(w.width, 0u);
        EXPECT_EQ(w.type, (unsigned)AHC_TRANS_CUR);
    }
    for (auto& r : calls.rates) EXPECT_FALSE(r.has_row);
    EXPECT_TRUE(rig.qin().empty());
}

struct BusFreeRig : SeqintRig {
    using SeqintRig::SeqintRig;
    // Stages a target that drops off the bus during message-out. Setting msgout_index equal to
    // msgout_len says that the whole message went out, which is how the driver decides what the
    // bus free answers. An empty list means no message was sent; it is kept away from memcpy
    // because its data pointer may be null.
    void busfree(scsipi_xfer* connected, std::vector<uint8_t> sent) {
        connect(connected);
        chip.regs[LASTPHASE] = P_MESGOUT;
        chip.regs[SIMODE1] = ENBUSFREE;
        if (!sent.empty()) memcpy(ahc->msgout_buf, sent.data(), sent.size());
        ahc->msgout_len = (unsigned)sent.size();
        ahc->msgout_index = (unsigned)sent.size();
        chip.sstat1 = BUSFREE;
        chip.intstat = SCSIINT;
        ahc_intr(ahc);
    }
};

TEST(ahc, BusFreeAfterAbortTagEndsThatLunOnly) {
    BusFreeRig rig;
    scsipi_xfer* a = rig.xfer(2, 10, 0, 0);
    scsipi_xfer* b = rig.xfer(2, 10, 0, 0);
    scsipi_xfer* other_lun = rig.xfer(2, 10, 0, 1);
    scsipi_xfer* other_target = rig.xfer(3, 10, 0, 0);
    for (auto* x : {a, b, other_lun, other_target}) {
        x->xs_tag_type = MSG_SIMPLE_Q_TAG;
        rig.run(x);
    }
    ahc_scb* sa = rig.scb_of(a);
    // The message is IDENTIFY, the queue tag and ABORT TAG, so going bus free is the expected
    // answer. Both commands on target 2, LUN 0 end, while LUN 1 and target 3 keep theirs, which
    // shows that the cleanup matches on target and LUN together.
    rig.busfree(a, {0x80, MSG_SIMPLE_Q_TAG, sa->hscb->tag, MSG_ABORT_TAG});
    std::string out = rig.take_printed();
    EXPECT_TRUE(has(out, "Abort Tag Completed.\n")) << out;
    ASSERT_TRUE(rig.done(a));
    EXPECT_EQ(a->error, XE_DRIVER_FAILURE);
    EXPECT_TRUE(rig.done(b));
    EXPECT_FALSE(rig.done(other_lun));
    EXPECT_FALSE(rig.done(other_target));
    EXPECT_EQ(calls.restarts, 1);
}

TEST(ahc, BusFreeAfterPprFallsBackToVersionTwo) {
    BusFreeRig rig;
    scsipi_xfer* xs = rig.xfer(2);
    rig.run(xs);
    ahc_initiator_tinfo* ti = &rig.ahc->enabled_targets[7]->transinfo[2];
    ti->goal.ppr_options = MSG_EXT_PPR_DT_REQ;
    ti->goal.transport_version = 3;
    ti->curr.transport_version = 3;
    rig.ahc->qinfifonext = 1;
    rig.chip.regs[QINPOS] = 1;  // the sequencer had taken it
    // The target let go of the bus right after a PPR request, as an older device may do when it
    // does not know the message. The driver lowers the goal and the current version to 2, so the
    // retry uses the older messages, and puts the command back in the queue instead of failing it.
    rig.busfree(xs, {0x80, MSG_EXTENDED, MSG_EXT_PPR_LEN, MSG_EXT_PPR, 9, 0, 127, 1, 2});
    EXPECT_EQ(ti->goal.ppr_options, 0);
    EXPECT_EQ(ti->goal.transport_version, 2);
    EXPECT_EQ(ti->curr.transport_version, 2);
    EXPECT_FALSE(rig.done(xs));
    // Tried again from the queue's tail.
    EXPECT_EQ(rig.qin(), std::vector<unsigned>{rig.scb_of(xs)->hscb->tag});
    EXPECT_FALSE(has(rig.take_printed(), "Unexpected busfree"));
}

// Lost to the bus free, the command ends as one that timed out: the
// midlayer retries it (a driver failure would be final).
TEST(ahc, UnexpectedBusFreeEndsTheCommandForARetry) {
    BusFreeRig rig;
    scsipi_xfer* xs = rig.xfer(2);
    rig.run(xs);
    // With no message sent there is nothing that would explain the bus free, so the driver reports
    // it, ends the connected command and has negotiation started again with the target.
    rig.busfree(xs, {});
    rig.chip.regs[LASTPHASE] = P_DATAIN;
    ASSERT_TRUE(rig.done(xs));
    EXPECT_EQ(xs->error, XE_TIMEOUT);
    EXPECT_TRUE(has(rig.take_printed(), "Unexpected busfree in Message-out phase\nSEQADDR == 0x0\n"));
    EXPECT_EQ(calls.renegotiations, 1);
}

// ---- Searches.

TEST(ahc, RemovingTheFirstQueuedScbKeepsTheChainWhole) {
    Rig rig;
    std::vector<scsipi_xfer*> xs;
    for (int t = 0; t < 4; t++) {
        xs.push_back(rig.xfer(t));
        rig.run(xs.back());
    }
    // Takes out the head of the queue, the hardest case for the links: the sequencer already holds
    // the tag it will fetch next. The driver has to requeue the remaining SCBs so that the fetch
    // chain, the queue-in entries and the lookup by tag still agree.
    int found = ahc_search_qinfifo(rig.ahc, 0, 'A', 0, SCB_LIST_NULL_TAG, ROLE_INITIATOR, XE_REQUEUE,
                                   SEARCH_COMPLETE);
    EXPECT_EQ(found, 1);
    ASSERT_TRUE(rig.done(xs[0]));
    EXPECT_EQ(xs[0]->error, XE_REQUEUE);
    std::vector<unsigned> q = rig.qin();
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(rig.fetch_chain(), q);
    for (int i = 0; i < 3; i++) {
        ahc_scb* scb = rig.scb_of(xs[1 + i]);
        EXPECT_EQ(q[i], scb->hscb->tag);
        EXPECT_EQ(ahc_lookup_scb(rig.ahc, q[i]), scb);
    }
    // The last one points at the spare.
    EXPECT_EQ(rig.hscb(q[2])->next, rig.ahc->next_queued_scb->hscb->tag);
}

TEST(ahc, WaitingListOutOfRangeStopsTheWalk) {
    Rig rig;
    scsipi_xfer* xs = rig.xfer(1);
    rig.run(xs);
    // The tag is read from chip memory, so it is checked against the number of SCBs before it is
    // used as an index. The walk stops with a message, and the one match returned is the command
    // in the queue-in FIFO.
    rig.fill_slot(2, 240);  // a tag past every SCB
    rig.chip.regs[WAITING_SCBH] = 2;
    int found = ahc_search_qinfifo(rig.ahc, CAM_TARGET_WILDCARD, ALL_CHANNELS, CAM_LUN_WILDCARD, SCB_LIST_NULL_TAG,
                                   ROLE_UNKNOWN, XE_REQUEUE, SEARCH_COUNT);
    EXPECT_EQ(found, 1);
    EXPECT_TRUE(has(rig.take_printed(), "Waiting List inconsistency. SCB index == 240, yet numscbs == 16."));
}

TEST(ahc, DisconnectedListLoopIsCaught) {
    Rig rig;
    scsipi_xfer* xs = rig.xfer(1);
    rig.run(xs);
    ahc_scb* scb = rig.scb_of(xs);
    rig.fill_slot(1, scb->hscb->tag, 2);
    rig.fill_slot(2, scb->hscb->tag, 1);  // 1 -> 2 -> 1 ...
    rig.chip.regs[DISCONNECTED_SCBH] = 1;
    // The search is for target 5 while both slots hold a command for target 1, so nothing matches
    // and the walk would go from slot 1 to 2 and back without end. The driver has to notice that
    // by itself.
    int found = ahc_search_disc_list(rig.ahc, 5, 'A', 0, SCB_LIST_NULL_TAG, 0, 0, 1);
    EXPECT_EQ(found, 0);
    EXPECT_TRUE(has(rig.take_printed(), "Disconnected List Loop."));
}

TEST(ahc, ProbingFindsWhereScbMemoryAliases) {
    for (unsigned n : {16u, 32u, 255u}) {
        Rig rig(n);
        // The probe has to find the size by writing and reading back, since an index past the last
        // slot reaches an earlier one again. The three sizes cover a small chip, a middle one and
        // the largest count that a one-byte index allows next to the null mark.
        EXPECT_EQ(ahc_probe_scbs(rig.ahc), (int)n);
    }
}

TEST(ahc, FreeListOfChipSlots) {
    Rig rig(4, AHC_WIDE, AHC_PAGESCBS);
    ahc_build_free_scb_list(rig.ahc);
    for (unsigned i = 0; i < 4; i++) {
        EXPECT_EQ(rig.chip.slot(i)[SCB_TAG - SCB_BASE], SCB_LIST_NULL);
        EXPECT_EQ(rig.chip.slot(i)[SCB_CONTROL - SCB_BASE], 0);
        // Each slot points to the one after it, and slot 3 of the four ends the list with
        // SCB_LIST_NULL. Tag and control are reset as well, so that a scan of the slots cannot
        // take an old value for a live command.
        EXPECT_EQ(rig.chip.slot(i)[SCB_NEXT - SCB_BASE], i < 3 ? i + 1 : SCB_LIST_NULL);
    }
}

// ---- Time-outs.

TEST(ahc, TimeoutOfACompletedScbChangesNothing) {
    Rig rig;
    scsipi_xfer* xs = rig.xfer(1);
    rig.run(xs);
    ahc_scb* scb = rig.scb_of(xs);
    // The tag is posted but no interrupt is taken, which is how a lost interrupt looks. The
    // time-out handler first flushes finished work, finds this command among it, and must then
    // leave it alone: recovering a freed SCB would hit whoever uses it next.
    rig.post_done({scb->hscb->tag});
    ahc_timeout(scb);  // the flush completes it first
    ASSERT_TRUE(rig.done(xs));
    EXPECT_EQ(xs->error, XE_NOERROR);
    EXPECT_TRUE(has(rig.take_printed(),
                    "ahc0: Timedout SCB already complete. Interrupts may not be functioning.\n"));
}

TEST(ahc, TimeoutOfAQueuedScbResetsTheChannel) {
    Rig rig;
    scsipi_xfer* xs = rig.xfer(1);
    rig.run(xs);
    // No target is connected, and the command still sits in the queue-in FIFO. There is nobody to
    // send a message to, so the handler goes straight to a channel reset, and the command ends as
    // XE_TIMEOUT rather than with the error of a plain reset.
    rig.chip.regs[SEQ_FLAGS] = NOT_IDENTIFIED;
    ahc_timeout(rig.scb_of(xs));
    std::string out = rig.take_printed();
    EXPECT_TRUE(has(out, "Immediate reset.")) << out;
    EXPECT_TRUE(has(out, "ahc0: Issued Channel A Bus Reset. 1 SCBs aborted\n")) << out;
    ASSERT_TRUE(rig.done(xs));
    EXPECT_EQ(xs->error, XE_TIMEOUT);
    // The channel freeze of the recovery is released with it.
    EXPECT_EQ(rig.chan()->chan_qfreeze, 0);
}

TEST(ahc, TimeoutOfTheConnectedScbSendsADeviceReset) {
    BusFreeRig rig;
    scsipi_xfer* xs = rig.xfer(1);
    rig.run(xs);
    rig.connect(xs);
    rig.chip.regs[LASTPHASE] = P_DATAIN;
    ahc_scb* scb = rig.scb_of(xs);
    ahc_timeout(scb);
    // The command holds the bus, so the driver can ask the target directly. It prepares a device
    // reset, raises ATN while leaving the phase bits as they are, and freezes the channel so
    // nothing new starts. SCB_RECOVERY_SCB marks the SCB that owns that freeze.
    EXPECT_NE(scb->flags & SCB_DEVICE_RESET, 0);
    EXPECT_NE(scb->flags & SCB_RECOVERY_SCB, 0);
    EXPECT_EQ(rig.chip.regs[MSG_OUT], 0xff);
    EXPECT_EQ(rig.chip.scsisigo, P_DATAIN | ATNO);
    EXPECT_EQ(rig.chan()->chan_qfreeze, 1);
    EXPECT_FALSE(rig.done(xs));
    EXPECT_TRUE(has(rig.take_printed(), "BDR message in message buffer\n"));

    // The reset's bus free ends it; the recovery's freeze goes with it.
    rig.busfree(xs, {MSG_BUS_DEV_RESET});
    ASSERT_TRUE(rig.done(xs));
    EXPECT_EQ(xs->error, XE_TIMEOUT);
    EXPECT_EQ(rig.chan()->chan_qfreeze, 0);
    EXPECT_TRUE(has(rig.take_printed(), "no longer in timeout"));
}

TEST(ahc, TimeoutOfADisconnectedScbQueuesADeviceResetScb) {
    Rig rig(16, AHC_WIDE);
    scsipi_xfer* xs = rig.xfer(1);
    scsipi_xfer* same_lun = rig.xfer(1);
    same_lun->xs_tag_type = MSG_SIMPLE_Q_TAG;
    xs->xs_tag_type = MSG_SIMPLE_Q_TAG;
    rig.run(xs);
    ahc_scb* scb = rig.scb_of(xs);
    // The sequencer took it and the target disconnected.
    rig.ahc->qinfifonext = 1;
    rig.chip.regs[QINPOS] = 1;
    // Moves the command from the queue to the chip's disconnected list. The second command is run
    // after this, so it is still waiting in the queue when the time-out strikes.
    rig.fill_slot(6, scb->hscb->tag);
    rig.chip.regs[DISCONNECTED_SCBH] = 6;
    rig.run(same_lun);
    rig.chip.regs[SEQ_FLAGS] = NOT_IDENTIFIED;
    ahc_timeout(scb);
    EXPECT_TRUE(has(rig.take_printed(), "Queuing a BDR SCB\n"));
    EXPECT_NE(scb->flags & SCB_DEVICE_RESET, 0);
    // The same SCB is queued again to carry the reset. MK_MESSAGE makes the sequencer stop for the
    // message, and DISCONNECTED stays set because the target still counts the command as its own.
    // The slot is removed from the disconnected list so that the tag is not found in two places.
    EXPECT_EQ(scb->hscb->control & (MK_MESSAGE | DISCONNECTED), MK_MESSAGE | DISCONNECTED);
    EXPECT_EQ(rig.chip.regs[DISCONNECTED_SCBH], SCB_LIST_NULL);
    // The other command of that target and LUN goes back to the midlayer.
    ASSERT_TRUE(rig.done(same_lun));
    EXPECT_EQ(same_lun->error, XE_REQUEUE);
    EXPECT_EQ(rig.qin(), std::vector<unsigned>{scb->hscb->tag});
    EXPECT_EQ(rig.fetch_chain(), rig.qin());
}

// ---- Glue.

TEST(ahc, BusResetIoctl) {
    Rig rig;
    scsipi_xfer* xs = rig.xfer(1);
    rig.run(xs);
    rig.take_all();
    EXPECT_EQ(ahc_ioctl(rig.chan(), 0x12345678, nullptr, 0, nullptr), ENOTTY);
    EXPECT_FALSE(rig.done(xs));
    EXPECT_EQ(ahc_ioctl(rig.chan(), SCBUSIORESET, nullptr, 0, nullptr), 0);
    ASSERT_TRUE(rig.done(xs));
    EXPECT_EQ(xs->error, XE_RESET);
}

TEST(ahc, TransferModeReportedAtOnceWhenNothingIsNegotiated) {
    Rig rig;
    ahc_initiator_tinfo* ti = &rig.ahc->enabled_targets[7]->transinfo[3];
    // Asynchronous narrow user settings: nothing for negotiation to do.
    rig.ahc->user_tagenable = 0xffff;
    // Tagging alone needs no exchange with the target, so no negotiation would ever finish and
    // trigger the report. The driver therefore has to report the mode itself, at once, or the
    // midlayer would go on without tags.
    struct scsipi_xfer_mode xm {};
    xm.xm_target = 3;
    xm.xm_mode = PCAP_TAGGED;
    ahc_action(rig.chan(), AREQ_SET_XFER_MODE, &xm);
    ASSERT_EQ(calls.modes.size(), 1u);
    EXPECT_EQ(calls.modes[0].xm_target, 3);
    EXPECT_EQ(calls.modes[0].xm_mode, (uint32_t)PCAP_TAGGED);
    EXPECT_EQ(ti->goal.offset, 0);

    // A later request for sync starts from 0 and reports nothing itself.
    xm.xm_mode = PCAP_SYNC;
    ahc_action(rig.chan(), AREQ_SET_XFER_MODE, &xm);
    EXPECT_EQ(calls.modes.size(), 1u);
}

TEST(ahc, NegotiatedModeReportedOnlyWhenCurrentMeetsGoal) {
    Rig rig;
    ahc_initiator_tinfo* ti = &rig.ahc->enabled_targets[7]->transinfo[5];
    ti->goal.period = 12;
    ti->goal.offset = 15;
    ti->goal.width = 1;
    // Current settings still differ from the goal, so a report now would announce something not
    // yet agreed. After they are made equal, an AC_SENT_BDR event still reports nothing: the kind
    // of event counts as well as the settings.
    ahc_send_async(rig.ahc, 'A', 5, 0, AC_TRANSFER_NEG);
    EXPECT_TRUE(calls.modes.empty());
    ti->curr = ti->goal;
    ahc_send_async(rig.ahc, 'A', 5, 0, AC_SENT_BDR);
    EXPECT_TRUE(calls.modes.empty());
    ahc_send_async(rig.ahc, 'A', 5, 0, AC_TRANSFER_NEG);
    ASSERT_EQ(calls.modes.size(), 1u);
    EXPECT_EQ(calls.modes[0].xm_mode, (uint32_t)(PCAP_SYNC | PCAP_WIDE16));
    EXPECT_EQ(calls.modes[0].xm_period, 12);
    EXPECT_EQ(calls.modes[0].xm_offset, 15);
}

TEST(ahc, PolledCommandRunsTheInterruptRoutine) {
    Rig rig;
    scsipi_xfer* xs = rig.xfer(1);
    xs->xs_control |= XC_POLL;
    xs->timeout = 50;
    int polls = 0;
    // The chip completes the command after a few polls.
    rig.chip.on_read = [&](unsigned reg) {
        // The register test comes first, so other reads do not advance the counter, and the
        // comparison with exactly 3 posts the tag once. No interrupt is delivered; the command can
        // finish only if the polling loop calls the interrupt routine itself.
        if (reg == INTSTAT && ++polls == 3) {
            ahc_scb* scb = rig.scb_of(xs);
            rig.post_done({scb->hscb->tag});
        }
        return -1;
    };
    rig.run(xs);
    ASSERT_TRUE(rig.done(xs));
    EXPECT_EQ(xs->error, XE_NOERROR);
}

TEST(ahc, PolledCommandOfASilentBoardTimesOut) {
    Rig rig;
    scsipi_xfer* xs = rig.xfer(1);
    xs->xs_control |= XC_POLL;
    // Nothing ever posts a tag, so the polling loop has to run out by its own count. The short
    // time-out keeps the test quick, and the command still has to be completed, with XE_TIMEOUT,
    // before the request returns.
    xs->timeout = 5;
    rig.run(xs);
    std::string out = rig.take_printed();
    EXPECT_TRUE(has(out, "ahc0: board is not responding\ncmd fail\n")) << out;
    ASSERT_TRUE(rig.done(xs));
    EXPECT_EQ(xs->error, XE_TIMEOUT);
}

}  // namespace

namespace {

TEST(ahc, SequencerCodesWithoutACommand) {
    struct Case {
        unsigned code;
        uint8_t scsisigi;
        const char* text;
        bool restarts;
    };
    const Case cases[] = {
        {NO_MATCH, P_MESGOUT, "ahc0:A:3: no active SCB for reconnecting target - issuing BUS DEVICE RESET\n", false},
        {MISSED_BUSFREE, P_STATUS, "ahc0:A:3: Missed busfree. Lastphase = 0x80, Curphase = 0xc0\n", true},
        {HOST_MSG_LOOP, P_DATAIN, "ahc_intr: HOST_MSG_LOOP bad phase 0x40\n", true},
        {SEND_REJECT, P_MESGIN, "ahc0:A:3: Warning - unknown message received from target (0x22).  Rejecting\n",
         false},
        {BAD_PHASE, 0x20, "ahc0:A:3: unknown scsi bus phase 80, lastphase = 0x20.  Attempting to continue\n", false},
        {0xf1, P_MESGIN, "ahc_intr: seqint, intstat == 0xf1, scsisigi = 0xe0\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        SeqintRig rig;
        // No SCB is connected in these cases. Target 3 in the messages comes from this saved byte,
        // where the high four bits are the target and the low ones our own ID.
        rig.chip.regs[SAVED_SCSIID] = 3 << 4 | 7;
        rig.chip.regs[LASTPHASE] = P_COMMAND;
        rig.chip.regs[ACCUM] = 0x22;
        rig.chip.scsisigi = c.scsisigi;
        rig.seqint(c.code);
        std::string out = rig.take_printed();
        EXPECT_TRUE(has(out, c.text)) << out;
        EXPECT_EQ(calls.restarts, c.restarts ? 1 : 0);
        // Restarted codes leave the unpause to the restart.
        EXPECT_EQ(rig.chip.unpauses, 1);
        if (c.code == NO_MATCH) {
            // With no SCB to describe the target, the driver builds the message on the spot: a
            // single BUS DEVICE RESET byte. MSG_OUT and ATN then bring the target into a
            // message-out phase to receive it.
            EXPECT_EQ(rig.ahc->msgout_len, 1u);
            EXPECT_EQ(rig.ahc->msgout_buf[0], MSG_BUS_DEV_RESET);
            EXPECT_EQ(rig.ahc->msg_type, MSG_TYPE_INITIATOR_MSGOUT);
            EXPECT_EQ(rig.chip.regs[MSG_OUT], 0xff);
            EXPECT_NE(rig.chip.scsisigo & ATNO, 0);
        }
    }
}

TEST(ahc, ParityErrorInADataPhaseThatNeverEndsResetsTheBus) {
    SeqintRig rig;
    scsipi_xfer* xs = rig.xfer(2, 10, 512);
    rig.run(xs);
    rig.connect(xs);
    rig.chip.sstat1 = SCSIPERR;
    // The fake phase never changes, so draining the transfer into the bit bucket cannot succeed.
    // The driver has to give up after a bounded wait and reset the bus, and to switch BITBUCKET
    // off on the way, or later data would be thrown away too.
    rig.chip.scsisigi = P_DATAIN;  // the target never leaves it
    rig.seqint(PERR_DETECTED);
    EXPECT_TRUE(has(rig.take_printed(), "Unable to clear parity error.  Resetting bus.\n"));
    ASSERT_TRUE(rig.done(xs));
    EXPECT_EQ(xs->error, XE_DRIVER_FAILURE);
    // The bit bucket was used and let go.
    std::vector<uint8_t> x1 = rig.chip.written(SXFRCTL1);
    ASSERT_EQ(x1.size(), 2u);
    EXPECT_NE(x1[0] & BITBUCKET, 0);
    EXPECT_EQ(x1[1] & BITBUCKET, 0);
}

TEST(ahc, ParityErrorOutsideDataAcknowledgesTheByte) {
    SeqintRig rig;
    scsipi_xfer* xs = rig.xfer(2);
    rig.run(xs);
    rig.connect(xs);
    rig.chip.sstat1 = SCSIPERR;
    rig.chip.scsisigi = P_MESGIN;
    int latch_reads = 0;
    rig.chip.on_read = [&](unsigned reg) {
        if (reg == SCSIDATL) latch_reads++;
        return -1;
    };
    // Outside the data phases one byte is pending, and reading SCSIDATL once acknowledges it and
    // lets the target go on. A second read could swallow the following byte. LASTPHASE is
    // refreshed so that the sequencer carries on from the phase it is in.
    rig.seqint(PERR_DETECTED);
    EXPECT_EQ(latch_reads, 1);
    EXPECT_FALSE(rig.done(xs));
    EXPECT_EQ(rig.chip.regs[LASTPHASE], P_MESGIN);
}

TEST(ahc, ScsiParityErrorQueuesThePhasesMessage) {
    struct Case {
        uint32_t features;
        uint8_t phase;
        uint8_t sstat2;
        uint8_t msg;  // MSG_OUT afterwards (0x08 untouched)
    };
    // The reply depends on the phase: a data-in error is answered with INITIATOR DETECTED ERROR, a
    // message-in error with MESSAGE PARITY ERROR, and a command phase leaves MSG_OUT at its no-op.
    // In the last case data goes out, but on a DT chip a dual-edge error still calls for a
    // message.
    for (Case c : {Case{0, P_DATAIN, 0, MSG_INITIATOR_DET_ERR}, Case{0, P_MESGIN, 0, MSG_PARITY_ERROR},
                   Case{0, P_COMMAND, 0, MSG_NOOP}, Case{AHC_DT | AHC_ULTRA2, P_DATAOUT, DUAL_EDGE_ERR,
                                                         MSG_INITIATOR_DET_ERR}}) {
        SCOPED_TRACE(c.phase);
        Rig rig(16, AHC_WIDE | c.features);
        rig.chip.regs[MSG_OUT] = MSG_NOOP;
        rig.chip.scsisigi = c.phase;
        rig.chip.regs[LASTPHASE] = c.phase;
        rig.chip.regs[SSTAT2] = c.sstat2;
        rig.chip.sstat1 = SCSIPERR;
        rig.chip.intstat = SCSIINT;
        ahc_intr(rig.ahc);
        EXPECT_EQ(rig.chip.regs[MSG_OUT], c.msg);
        EXPECT_EQ(calls.renegotiations, 1);
        EXPECT_EQ(rig.chip.unpauses, 1);
        std::string out = rig.take_printed();
        EXPECT_TRUE(has(out, "parity error detected " + std::string(ahc_lookup_phase_entry(c.phase)->phasemsg)))
            << out;
        if (c.sstat2 & DUAL_EDGE_ERR) {
            EXPECT_TRUE(has(out, "\tUnexpected non-DT Data Phase\n")) << out;
        }
    }
}

TEST(ahc, TransceiverChangeResetsAndDrivesTheResetOnlyForSe) {
    for (bool lvd : {true, false}) {
        SCOPED_TRACE(lvd);
        Rig rig(16, AHC_ULTRA2 | AHC_WIDE);
        scsipi_xfer* xs = rig.xfer(1);
        rig.run(xs);
        rig.take_all();
        rig.chip.sstat0 = IOERR;
        rig.chip.regs[SBLKCTL] = lvd ? ENAB40 : 0;
        rig.chip.intstat = SCSIINT;
        ahc_intr(rig.ahc);
        EXPECT_TRUE(has(rig.take_printed(),
                        std::string("ahc0: Transceiver State Has Changed to ") + (lvd ? "LVD" : "SE") + " mode\n"));
        EXPECT_EQ(rig.chip.sstat0 & IOERR, 0);
        ASSERT_TRUE(rig.done(xs));
        EXPECT_EQ(xs->error, XE_RESET);
        bool driven = false;
        for (uint8_t v : rig.chip.written(SCSISEQ)) driven |= (v & SCSIRSTO) != 0;
        // Both directions of the change end the running command with XE_RESET and acknowledge
        // IOERR. Only the change to SE makes the driver pull the reset line itself, so the two
        // passes differ in this flag alone.
        EXPECT_EQ(driven, !lvd);
    }
}

TEST(ahc, FlushGivesUpAfterAThousandPasses) {
    Rig rig;
    // SELINGO keeps the flush from ever finding the chip idle. Giving up has to leave the same
    // state as a normal end, with AHC_ALL_INTERRUPTS cleared and the chip paused, because callers
    // go on to work on a paused chip.
    rig.chip.sstat0 = SELINGO;  // a selection that never finishes
    ahc_pause_and_flushwork(rig.ahc);
    EXPECT_TRUE(has(rig.take_printed(), "Infinite interrupt loop, INTSTAT = 0"));
    EXPECT_EQ(rig.ahc->flags & AHC_ALL_INTERRUPTS, 0u);
    EXPECT_TRUE(rig.chip.paused());
}

TEST(ahc, RegisterPrintingWithFieldsAndWrap) {
    static const ahc_reg_parse_entry fields[] = {
        {"SELTO", 0x80, 0x80}, {"BUSFREE", 0x08, 0x08}, {"PHASE", 0x01, 0x03}, {"NEVER", 0x40, 0x40}};
    Rig rig;
    unsigned col = 10;
    // An entry is printed when the value under its mask equals its own value. 0x89 has 0x80 and
    // 0x08, and 0x89 & 0x03 is 1, so three names appear, while 0x40 is not set. The column grows
    // by the count returned: 10 plus the length.
    int n = ahc_print_register(fields, 4, "SSTAT1", 0x0c, 0x89, &col, 50);
    EXPECT_EQ(rig.take_printed(), "SSTAT1[0x89]:(SELTO|BUSFREE|PHASE) ");
    EXPECT_EQ(col, 10u + (unsigned)n);
    // A column that has reached the wrap point makes the routine start a new line before printing.
    // Without a field table the value alone is shown.
    col = 50;
    ahc_print_register(nullptr, 0, "SCSISEQ", 0, 0x12, &col, 50);
    EXPECT_EQ(rig.take_printed(), "\nSCSISEQ[0x12] ");
}

TEST(ahc, AttachOrdersChannelsAndResetsWhatTheFlagsAsk) {
    Rig rig(16, AHC_TWIN, AHC_RESET_BUS_B | 1 /* primary B */);
    ahc_attach(rig.ahc);
    EXPECT_EQ(rig.ahc->sc_adapter.adapt_nchannels, 2);
    EXPECT_EQ(rig.ahc->sc_adapter.adapt_openings, 15);
    EXPECT_EQ(rig.ahc->sc_channel.chan_ntargets, 8);
    EXPECT_EQ(rig.ahc->sc_channel_b.chan_channel, 1);
    EXPECT_NE(rig.ahc->unpause & INTEN, 0);
    std::string out = rig.take_printed();
    EXPECT_TRUE(has(out, "ahc0: aic7880: Ultra Wide Channel A, SCSI Id=7, 16/253 SCBs\n")) << out;
    // Only bus B was reset: the driven reset happened with B selected.
    bool a_reset = false, b_reset = false;
    bool b_selected = false;
    for (const auto& w : rig.chip.writes) {
        // Replays the register log in order. SCSISEQ serves whichever bus SBLKCTL has selected at
        // that moment, so the selection has to be tracked to tell on which bus a reset was driven.
        if (w.reg == SBLKCTL) b_selected = (w.value & SELBUSB) != 0;
        if (w.reg == SCSISEQ && (w.value & SCSIRSTO) != 0) (b_selected ? b_reset : a_reset) = true;
    }
    EXPECT_TRUE(b_reset);
    EXPECT_FALSE(a_reset);
}

}  // namespace

namespace {

TEST(ahc, ScatterGatherListFollowsTheMapsSegments) {
    Rig rig;
    // 3 pages and a bit, starting mid-page: five segments.
    scsipi_xfer* xs = rig.xfer(3, 10, 4 * 4096);
    xs->data += 100;
    // Starting 100 bytes in and running for 12488 bytes stays inside the 16384-byte buffer. The
    // checks compare with the map's own segments, so they hold wherever the buffer happens to lie
    // in its page.
    xs->datalen = 3 * 4096 + 200;
    rig.run(xs);
    ahc_scb* scb = rig.scb_of(xs);
    ASSERT_NE(scb, nullptr);
    bus_dmamap_t map = scb->dmamap;
    ASSERT_GT(map->dm_nsegs, 1);
    ASSERT_EQ(scb->sg_count, (unsigned)map->dm_nsegs);
    uint32_t total = 0;
    for (int i = 0; i < map->dm_nsegs; i++) {
        EXPECT_EQ(scb->sg_list[i].addr, (uint32_t)map->dm_segs[i].ds_addr);
        // The end marker shares the length word and belongs to the last element alone. Earlier it
        // would cut the transfer short, and missing it would send the sequencer past the list. It
        // is masked off before the lengths are summed.
        uint32_t last = i == map->dm_nsegs - 1 ? AHC_DMA_LAST_SEG : 0;
        EXPECT_EQ(scb->sg_list[i].len, (uint32_t)map->dm_segs[i].ds_len | last) << i;
        total += scb->sg_list[i].len & AHC_SG_LEN_MASK;
    }
    EXPECT_EQ(total, (uint32_t)xs->datalen);
    EXPECT_EQ(scb->hscb->dataptr, scb->sg_list[0].addr);
    EXPECT_EQ(scb->hscb->datacnt, scb->sg_list[0].len);
    // The data map and the list went to the device first.
    bool list_synced = false;
    for (auto& r : rig.dma.syncs)
        list_synced |= r.bus == (uint32_t)scb->sg_list_phys - 8 && r.ops == BUS_DMASYNC_PREWRITE;
    EXPECT_TRUE(list_synced);
}

TEST(ahc, TimeoutWhileAnotherScbHoldsTheBusWaits) {
    SeqintRig rig;
    scsipi_xfer* busy = rig.xfer(1);
    scsipi_xfer* late = rig.xfer(2);
    busy->timeout = 60000;
    rig.run(busy);
    rig.run(late);
    rig.connect(busy);
    ahc_scb* scb = rig.scb_of(late);
    // The late command is not the one on the bus, so resetting now would punish the wrong target.
    // The driver lets it wait and arms its timer again, and the second call shows that it
    // remembers having done so. It takes no recovery role, and the callout must still be pending
    // or the command would never be looked at again.
    ahc_timeout(scb);
    ahc_timeout(scb);
    std::string out = rig.take_printed();
    EXPECT_TRUE(has(out, "Other SCB Timeout\n")) << out;
    EXPECT_TRUE(has(out, "Other SCB Timeout again\n")) << out;
    EXPECT_FALSE(rig.done(late));
    EXPECT_EQ(scb->flags & SCB_RECOVERY_SCB, 0);
    EXPECT_TRUE(callout_pending(&late->xs_callout));
}

TEST(ahc, ResettingTheOtherTwinChannelOnlyUnpauses) {
    Rig rig(16, AHC_TWIN);
    scsipi_xfer* a = rig.xfer(1, 6, 0, 0, 0, 0);
    scsipi_xfer* b = rig.xfer(1, 6, 0, 0, 0, 1);
    rig.run(a);
    rig.run(b);
    rig.take_all();
    // Channel A is the selected one when B is reset, so the driver has to switch to B and back
    // again. The sequencer is working for A and is let go where it stood; a restart would lose A's
    // current work.
    int found = ahc_reset_channel(rig.ahc, 'B', 1);
    EXPECT_EQ(found, 1);
    EXPECT_TRUE(rig.done(b));
    EXPECT_FALSE(rig.done(a));
    EXPECT_EQ(calls.restarts, 0);
    EXPECT_EQ(rig.chip.regs[SBLKCTL] & SELBUSB, 0);  // A selected again
    for (auto& w : calls.widths) EXPECT_EQ(w.channel, 'B');
}

}  // namespace

namespace {

TEST(ahc, CheckConditionUnderAnUnknownOwnIdStillFetchesSense) {
    SeqintRig rig;
    scsipi_xfer* xs = rig.xfer(2, 10, 0, 1);
    rig.run(xs);
    ahc_scb* scb = rig.scb_of(xs);
    scb->hscb->shared_data.status.scsi_status = SCSI_CHECK;
    rig.connect(xs);
    // Negotiation data is looked up under our own ID, and ID 5 has none. The sense fetch must go
    // ahead without it: the LUN is still put into byte 1, as 0x20, but nothing is negotiated.
    rig.chip.regs[SCSIID] = 5;  // no tstate for ID 5
    rig.seqint(BAD_STATUS);
    EXPECT_NE(scb->flags & SCB_SENSE, 0);
    EXPECT_EQ(scb->hscb->shared_data.cdb[1], 1 << 5);
    EXPECT_EQ(calls.update_neg, 0);
    EXPECT_EQ(rig.chip.regs[ARG_1], SEND_SENSE);
}

}  // namespace

namespace {

TEST(ahc, TransfersAreCutToWhatOneScbMaps) {
    for (int count : {512, 65536, 65537, 1 << 20}) {
        struct buf bp {};
        bp.b_bcount = count;
        ahc_minphys(&bp);
        // 65536 is the most one SCB can map. A count of 65537 is cut by a single byte, and the
        // midlayer issues the rest as a further transfer.
        EXPECT_EQ(bp.b_bcount, count < 65536 ? count : 65536) << count;
    }
}

TEST(ahc, TagsFollowTheAlgorithm) {
    Rig rig;
    struct ahc_devinfo d;
    ahc_compile_devinfo(&d, 7, 4, 0, 'A', ROLE_INITIATOR);
    ahc_platform_set_tags(rig.ahc, &d, 1);
    // Tagging is kept as one bit per target, so target 4 is 1 << 4. Setting the algorithm back to
    // 0 has to clear that bit and nothing else.
    EXPECT_EQ(rig.ahc->enabled_targets[7]->tagenable, 1 << 4);
    ahc_platform_set_tags(rig.ahc, &d, 0);
    EXPECT_EQ(rig.ahc->enabled_targets[7]->tagenable, 0);
}

}  // namespace

namespace {

TEST(ahc, MessageOutWithNothingToSayResetsTheChannel) {
    SeqintRig rig;
    scsipi_xfer* xs = rig.xfer(2);
    rig.run(xs);
    rig.connect(xs);
    rig.chip.scsisigi = P_MESGOUT;
    // The sequencer asks for a message, but the SCB has none to send and no identify is due.
    // Waiting would hang the bus, so the driver prints the state and resets the channel, and the
    // message phase is never started.
    rig.chip.regs[MSG_OUT] = MSG_NOOP;
    rig.seqint(HOST_MSG_LOOP);
    std::string out = rig.take_printed();
    EXPECT_TRUE(has(out, "AWAITING_MSG for an SCB that does not have a waiting message\n")) << out;
    ASSERT_TRUE(rig.done(xs));
    EXPECT_EQ(xs->error, XE_DRIVER_FAILURE);
    EXPECT_EQ(calls.message_phases, 0);
}

}  // namespace

namespace {

TEST(ahc, GrowingStopsCleanlyWhenMemoryRunsOut) {
    {
        Rig rig;
        // The next DMA allocation, the one for the new chunk's scatter-gather space, fails. The
        // pool must stay at 16 with nothing half added, and the return value of 0 tells the caller
        // that no SCB was gained.
        rig.dma.alloc_fail_at = rig.dma.allocs;
        EXPECT_EQ(ahc_alloc_scbs(rig.ahc), 0);
        std::string out = rig.take_printed();
        EXPECT_TRUE(has(out, "ahc0: failed to allocate DMA mem for SG space, error = 12\nahc_createdmamem error (12)\n"))
            << out;
        EXPECT_EQ(rig.ahc->scb_data->numscbs, 16);
    }
    {
        // The fourth map of the new chunk cannot be made: three SCBs join.
        Rig rig;
        // The index counts from the next creation: one for the scatter-gather space, then three
        // data maps that succeed, then the failure. SCBs that already have a map are kept, so the
        // pool has 19, of which 18 are free and one is the spare.
        rig.dma.create_fail_at = rig.dma.creates + 1 + 3;
        EXPECT_EQ(ahc_alloc_scbs(rig.ahc), 3);
        EXPECT_EQ(rig.ahc->scb_data->numscbs, 19);
        unsigned n = 0;
        for (ahc_scb* s = rig.ahc->scb_data->free_scbs; s; s = s->next) n++;
        EXPECT_EQ(n, 15u + 3u);
    }
}

}  // namespace
