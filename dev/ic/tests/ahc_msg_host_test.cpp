// aic7xxx negotiation and the host message loop on the fake chip: rate
// and width limits, the messages built, a target's answers and refusals
// fed byte by byte through the loop as the sequencer hands them over.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "dev/ic/aic7xxx_init_seam.h"
#include "dev/ic/aic7xxxvar.h"
#include "dev/ic/tests/ahc_fake_chip.h"
#include "dev/ic/tests/ahc_init_rig.h"
#include "sys/kmem.h"
#include "tests/host/host_kernel.h"

using namespace ahc_test;

namespace {

constexpr unsigned TARGET = 2;

// An adapter after ahc_init, with target 2 at its user limits and current
// and goal asynchronous narrow, connected to target 2 (LUN 0).
struct Rig : InitRig {
    struct ahc_tmode_tstate* tstate;
    struct ahc_initiator_tinfo* tinfo;
    struct ahc_devinfo devinfo {};

    explicit Rig(uint32_t features) : InitRig(features) {
        init();
        tstate = ahc->enabled_targets[7];
        tinfo = &tstate->transinfo[TARGET];
        tinfo->user.ppr_options = (features & AHC_DT) != 0 ? MSG_EXT_PPR_DT_REQ : 0;
        tinfo->user.transport_version = 3;
        tinfo->curr.transport_version = tinfo->goal.transport_version = 2;
        ahc_compile_devinfo(&devinfo, 7, TARGET, 0, 'A', ROLE_INITIATOR);
        chip.regs[SAVED_SCSIID] = TARGET << 4 | 7;
        chip.regs[SAVED_LUN] = 0;
        chip.regs[SCB_TAG] = 0xff;
        chip.hcntrl = PAUSE;  // the sequencer stopped for the driver
    }
    bool ultra2() const { return (ahc->features & AHC_ULTRA2) != 0; }

    void goal(unsigned period, unsigned offset, unsigned width, unsigned ppr) {
        ahc_set_width(ahc, &devinfo, width, AHC_TRANS_GOAL, 0);
        unsigned p = period, o = ppr;
        const struct ahc_syncrate* rate = ahc_find_syncrate(ahc, &p, &o, AHC_SYNCRATE_DT);
        ahc_set_syncrate(ahc, &devinfo, rate, p, offset, o, AHC_TRANS_GOAL, 0);
    }

    // The adapter starts negotiating: the message the sequencer sends
    // first, as if sent in full.
    std::vector<uint8_t> send_transfer_msg() {
        ahc->msgout_index = 0;
        ahc->msgout_len = 0;
        ahc_build_transfer_msg(ahc, &devinfo);
        std::vector<uint8_t> m(ahc->msgout_buf, ahc->msgout_buf + ahc->msgout_len);
        ahc->msg_type = MSG_TYPE_INITIATOR_MSGIN;
        ahc->msgin_index = 0;
        return m;
    }

    // The target's message, one byte per HOST_MSG_LOOP; returns the
    // ARG_1 answers.
    std::vector<uint8_t> receive(const std::vector<uint8_t>& bytes) {
        std::vector<uint8_t> answers;
        if (ahc->msg_type == MSG_TYPE_NONE) ahc->msg_type = MSG_TYPE_INITIATOR_MSGIN;
        chip.scsisigi = P_MESGIN;
        for (uint8_t b : bytes) {
            chip.regs[SCSIBUSL] = b;
            ahc_handle_message_phase(ahc);
            answers.push_back(chip.regs[RETURN_1]);
        }
        return answers;
    }
    // The reply the adapter now has to send.
    std::vector<uint8_t> reply() const {
        return std::vector<uint8_t>(ahc->msgout_buf, ahc->msgout_buf + ahc->msgout_len);
    }
};

using bytes = std::vector<uint8_t>;

}  // namespace

TEST(ahc, FindSyncrateLimits) {
    struct Case {
        uint32_t features;
        unsigned period, ppr, ceiling;
        int row;  // -1 asynchronous
        unsigned period_out, ppr_out;
    } cases[] = {
        {F7892, 9, MSG_EXT_PPR_DT_REQ, AHC_SYNCRATE_DT, 0, 9, MSG_EXT_PPR_DT_REQ},
        {F7892, 9, 0, AHC_SYNCRATE_DT, 1, 10, 0},                     // only DT reaches 80 MHz
        {F7890, 9, MSG_EXT_PPR_DT_REQ, AHC_SYNCRATE_DT, 1, 10, 0},    // no DT on this chip
        {F7892, 25, MSG_EXT_PPR_DT_REQ, AHC_SYNCRATE_DT, 6, 25, MSG_EXT_PPR_DT_REQ},
        {F7892, 31, MSG_EXT_PPR_DT_REQ, AHC_SYNCRATE_DT, 7, 31, 0},  // a single-edge row
        {F7880, 8, 0, AHC_SYNCRATE_ULTRA, 3, 12, 0},                  // faster than the ceiling
        {F7880, 13, 0, AHC_SYNCRATE_ULTRA, 4, 13, 0},                 // a slower request keeps its period
        {F7880, 68, 0, AHC_SYNCRATE_FAST, 13, 68, 0},
        {F7880, 69, 0, AHC_SYNCRATE_FAST, -1, 0, 0},
        {F7890, 56, 0, AHC_SYNCRATE_ULTRA2, -1, 0, 0},  // the Ultra2 rows end at 5 MHz
        {F7880, 0, 0, AHC_SYNCRATE_FAST, -1, 0, 0},
    };
    for (const auto& c : cases) {
        Rig r(c.features);
        unsigned period = c.period, ppr = c.ppr;
        const struct ahc_syncrate* row = ahc_find_syncrate(r.ahc, &period, &ppr, c.ceiling);
        EXPECT_EQ(row == nullptr ? -1 : (int)(row - ahc_syncrates), c.row) << "period " << c.period;
        EXPECT_EQ(period, c.period_out) << "period " << c.period;
        EXPECT_EQ(ppr, c.ppr_out) << "period " << c.period;
    }
}

// On an Ultra (not Ultra2) chip with a goal of period 12, the answer
// 12/15 runs at 20 MHz with Ultra timing and offset 15.
TEST(ahc, UltraAnswerRunsAtTwentyMegahertz) {
    Rig r(F7880);
    r.goal(12, 15, 0, 0);
    EXPECT_NE(r.tstate->auto_negotiate & (1 << TARGET), 0);
    bytes sent = r.send_transfer_msg();
    EXPECT_EQ(sent, (bytes{0x01, 0x03, 0x01, 12, 15}));
    r.ahc->msgout_index = r.ahc->msgout_len;  // all of it went out
    auto answers = r.receive({0x01, 0x03, 0x01, 12, 15});
    EXPECT_EQ(answers, (bytes{CONT_MSG_LOOP, CONT_MSG_LOOP, CONT_MSG_LOOP, CONT_MSG_LOOP, CONT_MSG_LOOP}));
    EXPECT_EQ(r.tinfo->curr.period, 12);
    EXPECT_EQ(r.tinfo->curr.offset, 15);
    unsigned period = r.tinfo->curr.period, ppr = 0;
    const struct ahc_syncrate* row = ahc_find_syncrate(r.ahc, &period, &ppr, AHC_SYNCRATE_ULTRA);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->rate, "20.0");
    EXPECT_EQ(r.tinfo->scsirate, 0x0f);
    EXPECT_EQ(r.chip.regs[SCSIRATE], 0x0f);
    EXPECT_NE(r.chip.regs[SXFRCTL0] & FAST20, 0);
    EXPECT_NE(r.tstate->ultraenb & (1 << TARGET), 0);
    EXPECT_EQ(r.tstate->auto_negotiate & (1 << TARGET), 0);
    EXPECT_TRUE(r.reply().empty());  // an answer needs no reply
    // The midlayer hears of the agreement once current and goal agree.
    ASSERT_FALSE(midlayer.modes.empty());
    EXPECT_EQ(midlayer.modes.back().xm_target, (int)TARGET);
    EXPECT_EQ(midlayer.modes.back().xm_period, 12);
    EXPECT_EQ(midlayer.modes.back().xm_offset, 15);
    EXPECT_NE(midlayer.modes.back().xm_mode & PCAP_SYNC, 0u);
}

// SDTR answers and target-initiated SDTRs: filtered to what chip, bus and
// goal allow; an answer that lowers our offset is refused.
TEST(ahc, SdtrAnswersAreFiltered) {
    struct Case {
        uint32_t features;
        bool we_asked;
        unsigned goal_period, goal_offset, period, offset;
        unsigned cur_period, cur_offset;
        bytes reply;
    } cases[] = {
        // Target-initiated: our SDTR back, never faster than the goal.
        {F7880, false, 25, 15, 10, 0x7f, 25, 15, {0x01, 0x03, 0x01, 25, 15}},
        {F7880, false, 0, 0, 12, 15, 0, 0, {0x01, 0x03, 0x01, 0x45, 0}},
        {F7890 | AHC_WIDE, false, 10, 0x7f, 10, 0xff, 10, 0x7f, {0x01, 0x03, 0x01, 10, 0x7f}},
        // Our SDTR answered with a larger offset than it offered: refused,
        // and asynchronous on both sides.
        {F7880, true, 12, 8, 12, 15, 0, 0, {MSG_MESSAGE_REJECT}},
        // Our SDTR answered slower and with the same offset: taken.
        {F7880, true, 12, 15, 25, 15, 25, 15, {}},
    };
    for (const auto& c : cases) {
        Rig r(c.features);
        r.goal(c.goal_period, c.goal_offset, 0, 0);
        if (c.we_asked) {
            r.send_transfer_msg();
            r.ahc->msgout_index = r.ahc->msgout_len;
        }
        r.receive({0x01, 0x03, 0x01, (uint8_t)c.period, (uint8_t)c.offset});
        EXPECT_EQ(r.tinfo->curr.period, c.cur_period) << c.period << "/" << c.offset;
        EXPECT_EQ(r.tinfo->curr.offset, c.cur_offset) << c.period << "/" << c.offset;
        EXPECT_EQ(r.reply(), c.reply) << c.period << "/" << c.offset;
        if (!c.reply.empty()) {
            EXPECT_NE(r.chip.scsisigo & ATNO, 0) << "ATN raised for the reply";
        }
    }
}

// WDTR: a 16-bit answer on a narrow chip is filtered to 8-bit and not
// refused; an answer wider than we asked is.
TEST(ahc, WdtrWidthsAreFiltered) {
    struct Case {
        uint32_t features;
        bool we_asked;
        unsigned goal_width, width;
        unsigned cur_width;
        bytes reply;
    } cases[] = {
        {F7880, false, 0, 1, 0, {0x01, 0x02, 0x03, 0}},
        {F7880 | AHC_WIDE, false, 1, 1, 1, {0x01, 0x02, 0x03, 1}},
        {F7880 | AHC_WIDE, true, 1, 0, 0, {}},                    // narrower than asked: an answer
        {F7880 | AHC_WIDE, true, 0, 1, 0, {MSG_MESSAGE_REJECT}},  // wider than asked
    };
    for (const auto& c : cases) {
        Rig r(c.features);
        r.goal(0, 0, c.goal_width, 0);
        if (c.we_asked) {
            r.send_transfer_msg();
            r.ahc->msgout_index = r.ahc->msgout_len;
        }
        r.receive({0x01, 0x02, 0x03, (uint8_t)c.width});
        EXPECT_EQ(r.tinfo->curr.width, c.cur_width) << c.width;
        EXPECT_EQ((r.tinfo->scsirate & WIDEXFER) != 0, c.cur_width == 1);
        EXPECT_EQ(r.reply(), c.reply);
        EXPECT_EQ(r.tinfo->curr.offset, 0);  // after a width change: asynchronous
    }
}

// After our WDTR is answered, a goal with an offset goes on with SDTR.
TEST(ahc, WdtrAnswerIsFollowedBySdtr) {
    Rig r(F7880 | AHC_WIDE);
    r.goal(12, 8, 1, 0);
    EXPECT_EQ(r.send_transfer_msg(), (bytes{0x01, 0x02, 0x03, 1}));  // WDTR first
    r.ahc->msgout_index = r.ahc->msgout_len;
    r.receive({0x01, 0x02, 0x03, 1});
    EXPECT_EQ(r.tinfo->curr.width, 1);
    EXPECT_EQ(r.reply(), (bytes{0x01, 0x03, 0x01, 12, 8}));  // 8: the wide offset limit
}

// PPR: options other than DT dropped, 80 MHz needs DT, a narrow width
// drops all options, and our PPR refused by a lowered value.
TEST(ahc, PprAnswers) {
    struct Case {
        bool we_asked;
        bytes msg;
        unsigned period, offset, width, ppr;
        bytes reply;
    } cases[] = {
        {true, {0x01, 0x06, 0x04, 9, 0, 0x7f, 1, 0x02}, 9, 0x7f, 1, 0x02, {}},
        {false, {0x01, 0x06, 0x04, 9, 0, 0x7f, 1, 0x00}, 0, 0, 1, 0, {0x01, 0x06, 0x04, 0x45, 0, 0, 1, 0}},
        {false, {0x01, 0x06, 0x04, 10, 0, 0x20, 1, 0x07}, 10, 0x20, 1, 0x02, {0x01, 0x06, 0x04, 10, 0, 0x20, 1, 2}},
        {false, {0x01, 0x06, 0x04, 10, 0, 0x20, 0, 0x02}, 10, 0x20, 0, 0, {0x01, 0x06, 0x04, 10, 0, 0x20, 0, 0}},
        // Our PPR answered without DT: 80 MHz cannot be had, so asynchronous.
        {true, {0x01, 0x06, 0x04, 9, 0, 0x7f, 1, 0x00}, 0, 0, 1, 0, {}},
        // Our PPR answered with a larger offset than offered: refused.
        {true, {0x01, 0x06, 0x04, 9, 0, 0xff, 1, 0x02}, 0, 0, 0, 0, {MSG_MESSAGE_REJECT}},
    };
    for (const auto& c : cases) {
        Rig r(F7892 | AHC_WIDE);
        r.goal(9, 0x7f, 1, MSG_EXT_PPR_DT_REQ);
        if (c.we_asked) {
            EXPECT_EQ(r.send_transfer_msg(), (bytes{0x01, 0x06, 0x04, 9, 0, 0x7f, 1, 0x02}));
            r.ahc->msgout_index = r.ahc->msgout_len;
        }
        r.receive(c.msg);
        EXPECT_EQ(r.tinfo->curr.period, c.period);
        EXPECT_EQ(r.tinfo->curr.offset, c.offset);
        EXPECT_EQ(r.tinfo->curr.width, c.width);
        EXPECT_EQ(r.tinfo->curr.ppr_options, c.ppr);
        EXPECT_EQ(r.reply(), c.reply);
    }
}

// A target that refuses our PPR: transport version 2 and WDTR/SDTR in its
// place; refused WDTR is 8-bit; refused SDTR is asynchronous.
TEST(ahc, RejectedNegotiationFallsBack) {
    {
        Rig r(F7892 | AHC_WIDE);
        r.goal(9, 0x7f, 1, MSG_EXT_PPR_DT_REQ);
        r.tinfo->goal.transport_version = r.tinfo->curr.transport_version = 3;
        r.send_transfer_msg();
        r.ahc->msgout_index = 4;  // part of it went out
        r.receive({MSG_MESSAGE_REJECT});
        EXPECT_EQ(r.tinfo->goal.ppr_options, 0);
        EXPECT_EQ(r.tinfo->goal.transport_version, 2);
        EXPECT_EQ(r.tinfo->curr.transport_version, 2);
        EXPECT_EQ(r.reply(), (bytes{0x01, 0x02, 0x03, 1}));
    }
    {
        Rig r(F7880 | AHC_WIDE);
        r.goal(12, 8, 1, 0);
        r.send_transfer_msg();
        r.ahc->msgout_index = 4;
        r.receive({MSG_MESSAGE_REJECT});
        EXPECT_EQ(r.tinfo->goal.width, 0);
        EXPECT_EQ(r.tinfo->curr.width, 0);
        EXPECT_EQ(r.reply(), (bytes{0x01, 0x03, 0x01, 12, 8}));  // the goal's offset
    }
    {
        Rig r(F7880);
        r.goal(12, 15, 0, 0);
        r.send_transfer_msg();
        r.ahc->msgout_index = 5;
        r.receive({MSG_MESSAGE_REJECT});
        EXPECT_EQ(r.tinfo->goal.offset, 0);
        EXPECT_EQ(r.tinfo->goal.period, 0);
        EXPECT_EQ(r.tstate->auto_negotiate & (1 << TARGET), 0);
        EXPECT_TRUE(r.reply().empty());
    }
}

// A reject of a tagged command turns the target untagged: the command
// goes on without its tag, first on its target's untagged queue.
TEST(ahc, TagRejectPerformsUntaggedIo) {
    Rig r(F7880);
    r.tstate->tagenable = 0xffff;
    struct ahc_scb* scb = ahc_get_scb(r.ahc);
    ASSERT_NE(scb, nullptr);
    struct ahc_hw_scb& hscb = *scb->hscb;
    hscb.control = TAG_ENB | DISCENB | 0x02;  // ordered
    hscb.scsiid = TARGET << 4 | 7;
    hscb.lun = 0;
    struct scsipi_xfer xs {};
    xs.xs_tag_type = MSG_ORDERED_Q_TAG;
    scb->xs = &xs;
    scb->flags = SCB_ACTIVE;
    r.ahc->scb_data->scbindex[hscb.tag] = scb;
    r.chip.regs[SCB_TAG] = hscb.tag;
    r.chip.regs[SCBPTR] = 0;
    r.chip.slot(0)[SCB_CONTROL - SCB_BASE] = hscb.control;
    r.chip.slot(0)[SCB_TAG - SCB_BASE] = hscb.tag;
    r.ahc->msg_type = MSG_TYPE_INITIATOR_MSGIN;
    midlayer.modes.clear();
    r.receive({MSG_MESSAGE_REJECT});
    EXPECT_EQ(r.tstate->tagenable & (1 << TARGET), 0);
    EXPECT_EQ(hscb.control, DISCENB);
    EXPECT_EQ(r.chip.slot(0)[SCB_CONTROL - SCB_BASE], DISCENB);
    EXPECT_EQ(xs.xs_tag_type, 0);
    EXPECT_EQ(r.chip.regs[MSG_OUT], MSG_IDENTIFYFLAG);
    EXPECT_NE(r.chip.scsisigo & ATNO, 0);
    EXPECT_EQ(r.ahc->untagged_queues[TARGET].first, scb);
    EXPECT_NE(scb->flags & SCB_UNTAGGEDQ, 0);
    EXPECT_EQ(ahc_index_busy_tcl(r.ahc, BUILD_TCL(hscb.scsiid, 0)), hscb.tag);
    // The midlayer hears the mode without tags, so it stops tagging.
    ASSERT_FALSE(midlayer.modes.empty());
    EXPECT_EQ(midlayer.modes.back().xm_target, (int)TARGET);
    EXPECT_EQ(midlayer.modes.back().xm_mode & PCAP_TAGGED, 0u);
    ahc_untagged_remove(&r.ahc->untagged_queues[TARGET], scb);
    scb->xs = nullptr;
    r.ahc->scb_data->scbindex[hscb.tag] = nullptr;
    ahc_free_scb(r.ahc, scb);
}

// Messages from the target that we do not take: refused, and the loop
// waits for the bytes a known message still needs.
TEST(ahc, UnknownMessagesAreRejected) {
    struct Case {
        bytes msg;
        bool rejected;
    } cases[] = {
        {{0x01, 0x03, 0x07}, true},        // unknown extended type
        {{0x01, 0x04, 0x01}, true},        // SDTR of the wrong length
        {{0x01, 0x03, 0x03}, true},        // WDTR of the wrong length
        {{0x01, 0xff, 0x04}, true},        // PPR of the wrong length
        {{0x0a}, true},                    // a one-byte message we do not know
        {{0x01, 0x03, 0x01, 12}, false},   // SDTR still coming
        {{MSG_NOOP}, false},
    };
    for (const auto& c : cases) {
        Rig r(F7880);
        r.receive(c.msg);
        EXPECT_EQ(r.reply() == bytes{MSG_MESSAGE_REJECT}, c.rejected) << +c.msg[0] << " " << c.msg.size();
    }
}

// The loop sends our message byte by byte, dropping ATN before the last
// byte, starts over when the target asks again, and leaves on a phase it
// does not serve.
TEST(ahc, MessageLoopSendsAndLeaves) {
    Rig r(F7880);
    const bytes m = {0x01, 0x03, 0x01, 12, 15};
    memcpy(r.ahc->msgout_buf, m.data(), m.size());
    r.ahc->msgout_len = 5;
    r.ahc->msgout_index = 0;
    r.ahc->msg_type = MSG_TYPE_INITIATOR_MSGOUT;
    r.chip.scsisigi = P_MESGOUT | ATNO;
    for (size_t i = 0; i < m.size(); i++) {
        r.chip.clear_log();
        ahc_handle_message_phase(r.ahc);
        EXPECT_EQ(r.chip.written(SCSIDATL), bytes{m[i]});
        bool atn_dropped = !r.chip.written(CLRSINT1).empty() && r.chip.written(CLRSINT1)[0] == CLRATNO;
        EXPECT_EQ(atn_dropped, i == m.size() - 1) << i;
        EXPECT_EQ(r.chip.regs[RETURN_1], CONT_MSG_LOOP);
    }
    // Asked again: from the start, ATN up.
    r.chip.clear_log();
    ahc_handle_message_phase(r.ahc);
    EXPECT_EQ(r.chip.written(SCSIDATL), bytes{m[0]});
    EXPECT_FALSE(r.chip.written(SCSISIGO).empty());
    // A parity error to report goes out instead.
    r.ahc->send_msg_perror = 1;
    r.chip.clear_log();
    ahc_handle_message_phase(r.ahc);
    EXPECT_EQ(r.chip.written(SCSIDATL), bytes{MSG_PARITY_ERROR});
    // Command phase: the loop ends and the message state is cleared.
    r.ahc->send_msg_perror = 0;
    r.chip.scsisigi = P_COMMAND;
    ahc_handle_message_phase(r.ahc);
    EXPECT_EQ(r.chip.regs[RETURN_1], EXIT_MSG_LOOP);
    EXPECT_EQ(r.ahc->msgout_len, 0u);
    EXPECT_EQ(r.ahc->msg_type, MSG_TYPE_NONE);
    EXPECT_EQ(r.chip.regs[MSG_OUT], MSG_NOOP);

    Rig empty(F7880);
    empty.ahc->msg_type = MSG_TYPE_INITIATOR_MSGOUT;
    HOST_EXPECT_PANIC(ahc_handle_message_phase(empty.ahc), "HOST_MSG_LOOP interrupt with no active message");
}

// Messages the sequencer handles itself end the loop without a byte being
// acknowledged.
TEST(ahc, SequencerMessagesTerminateTheLoop) {
    for (uint8_t m : {MSG_CMDCOMPLETE, MSG_SAVEDATAPOINTER, MSG_RESTOREPOINTERS, MSG_DISCONNECT, MSG_IGN_WIDE_RESIDUE}) {
        Rig r(F7880);
        r.chip.clear_log();
        EXPECT_EQ(r.receive({m}), bytes{EXIT_MSG_LOOP}) << +m;
        EXPECT_TRUE(r.chip.written(CLRSINT1).empty()) << +m;
    }
}

TEST(ahc, SentMsgFindsWhatWentOut) {
    Rig r(F7892 | AHC_WIDE);
    // IDENTIFY, a simple tag, a PPR.
    const bytes m = {0xc0, 0x20, 0x05, 0x01, 0x06, 0x04, 9, 0, 0x7f, 1, 2};
    memcpy(r.ahc->msgout_buf, m.data(), m.size());
    r.ahc->msgout_len = (unsigned)m.size();
    struct Case {
        unsigned index;
        int type;
        unsigned value;
        int full;
        int found;
    } cases[] = {
        {3, AHCMSG_EXT, MSG_EXT_PPR, 0, 0},  {4, AHCMSG_EXT, MSG_EXT_PPR, 0, 1},
        {10, AHCMSG_EXT, MSG_EXT_PPR, 1, 0}, {11, AHCMSG_EXT, MSG_EXT_PPR, 1, 1},
        {11, AHCMSG_EXT, MSG_EXT_SDTR, 0, 0}, {1, AHCMSG_1B, 0xc0, 0, 1},
        {0, AHCMSG_1B, 0xc0, 0, 0},          {11, AHCMSG_1B, 0x05, 0, 0},  // a tag byte is no message
    };
    for (const auto& c : cases) {
        r.ahc->msgout_index = c.index;
        EXPECT_EQ(ahc_sent_msg(r.ahc, c.type, c.value, c.full), c.found)
            << "index " << c.index << " value " << c.value << " full " << c.full;
    }
}

// A new agreement reaches every pending SCB and the chip's copies.
TEST(ahc, PendingScbsTakeTheNewRate) {
    Rig r(F7880);
    r.chip.hcntrl = 0;  // running
    struct ahc_scb* scb = ahc_get_scb(r.ahc);
    ASSERT_NE(scb, nullptr);
    struct ahc_hw_scb& hscb = *scb->hscb;
    hscb.scsiid = TARGET << 4 | 7;
    hscb.control = MK_MESSAGE;
    scb->flags = SCB_ACTIVE | SCB_AUTO_NEGOTIATE;
    ahc_pending_insert(r.ahc, scb);
    r.ahc->scb_data->scbindex[hscb.tag] = scb;
    r.chip.regs[SCBPTR] = 9;
    for (unsigned s = 0; s < 16; s++) r.chip.slot(s)[SCB_TAG - SCB_BASE] = 0xff;
    r.chip.slot(4)[SCB_TAG - SCB_BASE] = hscb.tag;
    r.chip.slot(4)[SCB_CONTROL - SCB_BASE] = MK_MESSAGE | DISCENB;
    unsigned period = 12, ppr = 0;
    const struct ahc_syncrate* row = ahc_find_syncrate(r.ahc, &period, &ppr, AHC_SYNCRATE_ULTRA);
    ahc_set_syncrate(r.ahc, &r.devinfo, row, period, 15, 0, AHC_TRANS_ACTIVE | AHC_TRANS_GOAL, 0);
    EXPECT_EQ(hscb.scsirate, 0x0f);
    EXPECT_EQ(hscb.scsioffset, 15);
    EXPECT_EQ(hscb.control, ULTRAENB);  // negotiation no longer needed
    EXPECT_EQ(scb->flags & SCB_AUTO_NEGOTIATE, 0);
    EXPECT_EQ(r.chip.slot(4)[SCB_CONTROL - SCB_BASE], ULTRAENB | DISCENB);
    EXPECT_EQ(r.chip.slot(4)[SCB_SCSIRATE - SCB_BASE], 0x0f);
    EXPECT_EQ(r.chip.slot(4)[SCB_SCSIOFFSET - SCB_BASE], 15);
    EXPECT_EQ(r.chip.regs[SCBPTR], 9);
    EXPECT_EQ(r.chip.hcntrl & PAUSE, 0);  // running again
    ahc_pending_remove(scb);
    r.ahc->scb_data->scbindex[hscb.tag] = nullptr;
    ahc_free_scb(r.ahc, scb);
}

TEST(ahc, NegotiationRequests) {
    Rig r(F7880 | AHC_WIDE);
    // Goal and current agree (asynchronous narrow): nothing to do, unless
    // asked always.
    EXPECT_EQ(ahc_update_neg_request(r.ahc, &r.devinfo, r.tstate, r.tinfo, AHC_NEG_TO_GOAL), 0);
    EXPECT_EQ(ahc_update_neg_request(r.ahc, &r.devinfo, r.tstate, r.tinfo, AHC_NEG_IF_NON_ASYNC), 0);
    EXPECT_EQ(ahc_update_neg_request(r.ahc, &r.devinfo, r.tstate, r.tinfo, AHC_NEG_ALWAYS), 1);
    EXPECT_EQ(r.tinfo->curr.width, 0xff);
    EXPECT_EQ(r.tinfo->curr.period, 0xff);
    // A synchronous agreement renegotiates only when asked if not async.
    Rig s(F7880);
    s.goal(12, 15, 0, 0);
    s.tinfo->curr = s.tinfo->goal;
    EXPECT_EQ(ahc_update_neg_request(s.ahc, &s.devinfo, s.tstate, s.tinfo, AHC_NEG_TO_GOAL), 1);  // bit cleared
    EXPECT_EQ(s.tstate->auto_negotiate, 0);
    EXPECT_EQ(ahc_update_neg_request(s.ahc, &s.devinfo, s.tstate, s.tinfo, AHC_NEG_IF_NON_ASYNC), 1);
    EXPECT_NE(s.tstate->auto_negotiate & (1 << TARGET), 0);
}
