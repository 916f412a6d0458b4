// The 53c8xx SCRIPTS driver on a fake register file with its script in
// host memory: the scheduler's 40 slots, LUN and tag switches, what the
// interrupt handler does with chip-reported lengths and indexes, the
// CHECK CONDITION unqueue, time-outs and the bound on polled commands.
// The midlayer entry points it calls are captured (linked with --wrap).
#include <gtest/gtest.h>
#include <string.h>

#include <array>
#include <vector>

#include "dev/ic/siop_script.h"
#include "dev/ic/siopreg.h"
#include "dev/ic/siopvar.h"
#include "dev/scsipi/scsiconf.h"
#include "dev/usb/tests/usb_host_dma.h"
#include "lib/libkern/libkern.h"
#include "sys/callout.h"
#include "sys/malloc.h"
#include "tests/host/host_autoconf.h"
#include "tests/host/host_kernel.h"

namespace ss = siopscript;

namespace {

// These are globals because the captured midlayer functions below receive no test context. Each
// Rig constructor clears them, so a test that builds one Rig per loop pass starts every pass from
// zero.
std::vector<struct scsipi_xfer*> done;
int freezes, thaws;

// Registers as bytes; 32-bit accesses compose them.  DSP writes are kept.
struct FakeChip {
    std::array<uint8_t, 256> regs{};
    std::vector<uint32_t> dsp;
    // The driver reaches the registers through this tag alone, and bs_cookie brings each accessor
    // back to this object. The address is taken at construction, so a chip that was copied or
    // moved would still read and write the old one.
    bus_space tag{};
    FakeChip() {
        tag.bs_cookie = this;
        tag.bs_r_1 = [](void* t, bus_space_handle_t, bus_size_t o) { return static_cast<FakeChip*>(t)->regs[o]; };
        tag.bs_r_2 = [](void* t, bus_space_handle_t, bus_size_t o) -> uint16_t {
            auto* c = static_cast<FakeChip*>(t);
            return static_cast<uint16_t>(c->regs[o] | c->regs[o + 1] << 8);
        };
        tag.bs_r_4 = [](void* t, bus_space_handle_t, bus_size_t o) { return static_cast<FakeChip*>(t)->r4(o); };
        tag.bs_w_1 = [](void* t, bus_space_handle_t, bus_size_t o, uint8_t v) {
            auto* c = static_cast<FakeChip*>(t);
            // This counts writes that have the reset bit set, not edges of the bit. Tests compare
            // the count with 0 or 1 to tell whether the driver reset the bus.
            if (o == SIOP_SCNTL1 && (v & SCNTL1_RST) != 0) c->bus_resets++;
            // Dropping the driver's writes keeps the interrupt cause exactly as script_int() or
            // scsi_int() set it, whatever the driver writes there.
            if (o == SIOP_ISTAT) return;  // the tests set ISTAT themselves
            c->regs[o] = v;
        };
        tag.bs_w_4 = [](void* t, bus_space_handle_t, bus_size_t o, uint32_t v) {
            auto* c = static_cast<FakeChip*>(t);
            // Every address the driver starts or resumes the script at is kept in order. Tests
            // clear the list just before an interrupt, so what remains is the handler's own choice
            // of where to go on, and an empty list means the script was left stopped.
            if (o == SIOP_DSP) c->dsp.push_back(v);
            c->w4(o, v);
        };
    }
    uint32_t r4(bus_size_t o) const {
        // Bytes are put together lowest first. The top byte is widened before its shift because a
        // uint8_t promotes to int, and a value of 0x80 or more shifted by 24 would not fit in one.
        return regs[o] | regs[o + 1] << 8 | regs[o + 2] << 16 | uint32_t(regs[o + 3]) << 24;
    }
    void w4(bus_size_t o, uint32_t v) {
        for (int i = 0; i < 4; i++) regs[o + i] = uint8_t(v >> (8 * i));
    }
    // A script interrupt with `code` while DSA holds `dsa`.
    void script_int(uint32_t code, uint32_t dsa) {
        regs[SIOP_ISTAT] = ISTAT_DIP;
        regs[SIOP_DSTAT] = 0x04 | 0x80;
        // Both SCSI status bytes are cleared so that a cause left by an earlier scsi_int() is not
        // reported together with this one.
        regs[SIOP_SIST0] = regs[SIOP_SIST1] = 0;
        w4(SIOP_DSPS, code);
        w4(SIOP_DSA, dsa);
    }
    void scsi_int(uint16_t sist, uint32_t dsa) {
        regs[SIOP_ISTAT] = ISTAT_SIP;
        // The low byte of sist goes to SIST0 and the high byte to SIST1: 0x0400 gives 0x00 and
        // 0x04, while 0x2 gives 0x02 and 0x00.
        regs[SIOP_SIST0] = uint8_t(sist);
        regs[SIOP_SIST1] = uint8_t(sist >> 8);
        w4(SIOP_DSA, dsa);
    }
    int bus_resets = 0;
};

struct device fake_dev;

// The host DMA tag, with cache syncs that have nothing to do.
bus_dma_tag_t dma_tag() {
    // The tag is built once, as a copy, so replacing the sync hook leaves the shared host tag as
    // it was. Being static, it outlives every Rig that points at it.
    static struct arm32_bus_dma_tag t = [] {
        struct arm32_bus_dma_tag c = *usbhostdma::tag();
        c.dmamap_sync_pre = [](bus_dma_tag_t, bus_dmamap_t, bus_addr_t, bus_size_t, int) {};
        return c;
    }();
    return &t;
}

// Turns a byte offset within the script into the bus address the chip would use. The entry
// constants in ss are byte offsets already; offsets kept in words, such as lunsw_off, must be
// multiplied by 4 first.
uint32_t saddr(struct siop_softc* sc, uint32_t off) { return uint32_t(sc->sc_c.sc_scriptaddr) + off; }

// One attached driver instance with its chip, a default periph (target 1, LUN 0) and enough
// transfers for every command. Construction brings the driver up to the point where requests can
// be issued; the helpers then play the chip's part by editing the script and command tables and
// raising interrupts.
struct Rig {
    FakeChip chip;
    struct siop_softc sc {};
    struct scsipi_periph periph {};
    std::array<struct scsipi_xfer, 48> xs{};
    uint8_t cdb[6] = {0, 0, 0, 0, 0, 0};  // TEST UNIT READY

    Rig() {
        done.clear();
        freezes = thaws = 0;
        strlcpy(fake_dev.dv_xname, "siop0", sizeof fake_dev.dv_xname);
        struct siop_common_state* c = &sc.sc_c;
        c->sc_dev = &fake_dev;
        c->clock_period = 250;
        c->clock_div = 3;
        c->maxoff = 8;
        c->sc_rt = &chip.tag;
        c->sc_dmat = dma_tag();
        chip.regs[SIOP_SCID] = 7;
        EXPECT_EQ(siop_common_attach(c), 0);
        c->sc_adapt.adapt_request = siop_scsipi_request;
        c->sc_adapt.adapt_max_periph = 15;
        siop_reset(&sc);
        // Four blocks give 48 commands, more than the scheduler's 40 slots, so a test that fills
        // the scheduler runs out of slots before it runs out of commands.
        for (int i = 0; i < 4; i++) siop_morecbd(&sc);
        EXPECT_EQ(c->sc_adapt.adapt_openings, 48);
        periph.periph_channel = &c->sc_chan;
        periph.periph_target = 1;
        periph.periph_lun = 0;
        for (struct scsipi_xfer& x : xs) {
            x.xs_periph = &periph;
            x.cmd = cdb;
            x.cmdlen = 6;
            x.timeout = 1000;
            // Every callout is initialised, including those of transfers a test never starts,
            // because the destructor stops all of them.
            callout_init(&x.xs_callout, 0);
        }
    }
    ~Rig() {
        // Callouts go first: a time-out still pending for an unfinished command would otherwise
        // refer to memory released below.
        for (struct scsipi_xfer& x : xs) callout_stop(&x.xs_callout);
        struct siop_common_state* c = &sc.sc_c;
        for (struct siop_common_tgt*& ct : c->targets) {
            auto* t = reinterpret_cast<struct siop_target*>(ct);
            if (t == nullptr) continue;
            for (struct siop_lun* l : t->siop_lun) kern_free(l);
            kern_free(t->lunsw);
            kern_free(t);
            ct = nullptr;
        }
        // LUN switches have two kinds of holder: a live target, whose switch was freed with it
        // above, and this list, which takes the switches of removed targets. The head is unlinked
        // before it is freed, so its next pointer is never read afterwards.
        while (struct siop_lunsw* l = sc.lunsw_list) {
            sc.lunsw_list = l->next;
            kern_free(l);
        }
        while (struct siop_cbd* b = sc.cmds) {
            sc.cmds = b->next;
            for (int i = 0; i < SIOP_NCMDCB; i++) {
                // The maps are reached through the cmds array, so they must be destroyed before
                // that array is freed. The page of tables then goes in the order unload, destroy,
                // unmap, free.
                bus_dmamap_destroy(c->sc_dmat, b->cmds[i].cmd_c.dmamap_data);
                bus_dmamap_destroy(c->sc_dmat, b->cmds[i].cmd_c.dmamap_cmd);
            }
            bus_dmamap_unload(c->sc_dmat, b->xferdma);
            bus_dmamap_destroy(c->sc_dmat, b->xferdma);
            bus_dmamem_unmap(c->sc_dmat, b->xfers, 4096);
            bus_dmamem_free(c->sc_dmat, &b->seg, 1);
            kern_free(b->cmds);
            kern_free(b);
        }
        siop_cdb_pages_free(c);
        bus_dmamap_unload(c->sc_dmat, c->sc_scriptdma);
        bus_dmamap_destroy(c->sc_dmat, c->sc_scriptdma);
        bus_dmamem_unmap(c->sc_dmat, c->sc_script, 4096);
        bus_dmamem_free(c->sc_dmat, &c->sc_scriptseg, 1);
    }
    // The softc holds pointers to this object's chip tag and the transfers point to its periph, so
    // a copy would share them with the original.
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Issues transfer i as the midlayer would. A tag_id of -1 means untagged, since 0 is a valid
    // tag. The driver keeps midlayer tag n at index n + 1 of siop_tag and index 0 for the untagged
    // command, so a run with tag 4 is found at siop_tag[5].
    void run(int i, int tag_id = -1, uint32_t control = 0) {
        xs[i].xs_control = control;
        xs[i].xs_tag_type = tag_id >= 0 ? MSG_SIMPLE_Q_TAG : 0;
        xs[i].xs_tag_id = uint8_t(tag_id >= 0 ? tag_id : 0);
        siop_scsipi_request(&sc.sc_c.sc_chan, AREQ_RUN_XFER, &xs[i]);
    }
    uint32_t word(uint32_t w) const { return sc.sc_c.sc_script[w]; }
    // A scheduler slot is two script words: word 0 is the jump instruction, 0x80080000 when armed
    // and 0x80000000 when free, and word 1 is the address it jumps to.
    uint32_t slot_word(int s, int i) const { return word(ss::siop_script_entry_slots / 4 + 2 * s + i); }
    // The table block of the command armed in slot s.
    uint32_t slot_dsa(int s) const {
        // An armed slot jumps to the select entry of a stub held inside the command's own table
        // block, in its resel member. Taking away the entry's offset and then the member's leaves
        // the start of the block, which is the command's DSA. The result means something only
        // after a command has been put in the slot.
        return slot_word(s, 1) - uint32_t(offsetof(struct siop_xfer, resel)) - ss::load_dsa_entry_select;
    }
    struct siop_cmd* cmd_of(uint32_t dsa) {
        for (struct siop_cbd* b = sc.cmds; b != nullptr; b = b->next)
            for (int i = 0; i < SIOP_NCMDCB; i++)
                if (b->cmds[i].cmd_c.dsa == dsa) return &b->cmds[i];
        return nullptr;
    }
    // The chip takes slot s (its stub frees it) and the command ends with `status`.
    void complete(int s, uint8_t status) {
        // The DSA is derived from the slot before anything changes. The slot word and the status
        // are then written as the chip would leave them, and only then is the interrupt raised,
        // because the handler reads both while it runs.
        const uint32_t dsa = slot_dsa(s);
        sc.sc_c.sc_script[ss::siop_script_entry_slots / 4 + 2 * s] = 0x80000000;
        cmd_of(dsa)->cmd_c.siop_tables->status = status;
        chip.script_int(0xff00, dsa);
        EXPECT_EQ(siop_intr(&sc), 1);
    }
    bool done_with(const struct scsipi_xfer* x, scsipi_xfer_result_t e) const {
        // The result is false both for a transfer that has not completed and for one that
        // completed with another error.
        for (struct scsipi_xfer* d : done)
            if (d == x) return d->error == e;
        return false;
    }
};

class SiopDriver : public ::testing::Test {
protected:
    void SetUp() override { (void)host::console_take(); }
};

}  // namespace

extern "C" {
void __wrap_scsipi_done(struct scsipi_xfer* xs) {
    // The flag is set as well as the transfer recorded, so code that looks at xs_status sees a
    // finished transfer. Nothing is released or restarted here, which lets tests inspect the
    // transfer afterwards.
    xs->xs_status = xs->xs_status | XST_DONE;
    done.push_back(xs);
}
// Freeze and thaw add up the counts passed in, not the number of calls, so a balanced driver ends
// with the two equal.
void __wrap_scsipi_channel_freeze(struct scsipi_channel*, int n) { freezes += n; }
void __wrap_scsipi_channel_thaw(struct scsipi_channel*, int n) { thaws += n; }
void __wrap_scsipi_async_event(struct scsipi_channel*, scsipi_async_event_t, void*) {}
}

TEST_F(SiopDriver, AFullSchedulerRequeuesAndFreezesUntilACommandEnds) {
    Rig r;
    // Transfer 47 is spent on the setup so that the low-numbered ones stay fresh for the test. Its
    // completion empties the scheduler, so the next command starts again at slot 0.
    r.run(47);  // creates the target, which then takes tags
    r.complete(0, 0);
    reinterpret_cast<struct siop_target*>(r.sc.sc_c.targets[1])->target_c.flags |= TARF_TAG;
    done.clear();
    // The modulus keeps tag ids within 0 to 14, which the driver stores at indexes 1 to 15.
    for (int i = 0; i < 40; i++) r.run(i, i % 15);
    for (int s = 0; s < 40; s++) ASSERT_EQ(r.slot_word(s, 0), 0x80080000u) << s;
    EXPECT_TRUE(done.empty());
    r.run(40, -1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0], &r.xs[40]);
    EXPECT_EQ(done[0]->error, XE_REQUEUE);
    EXPECT_EQ(freezes, 1);
    // A second refusal while the channel is already frozen must not freeze it again, because the
    // single thaw after a completion would then leave the count above zero.
    r.run(41, -1);
    EXPECT_EQ(freezes, 1) << "frozen once";
    EXPECT_EQ(thaws, 0);

    // The search goes on from the last armed slot: the one after it must
    // free up before another command goes in.
    r.complete(39, 0);
    EXPECT_EQ(thaws, 1);
    EXPECT_TRUE(r.done_with(&r.xs[39], XE_NOERROR));
    r.run(42, 9);
    EXPECT_EQ(r.slot_word(39, 0), 0x80080000u);
    EXPECT_EQ(r.cmd_of(r.slot_dsa(39))->cmd_c.xs, &r.xs[42]);
    EXPECT_EQ(freezes, 1);
}

// A target that let the bus go before any data leaves its command's slot
// recorded armed, though the chip freed it at the selection: a scheduler
// that looks full takes that slot back instead of refusing the command.
TEST_F(SiopDriver, AFullSchedulerTakesBackASlotTheChipFreed) {
    Rig r;
    r.run(47);
    r.complete(0, 0);
    reinterpret_cast<struct siop_target*>(r.sc.sc_c.targets[1])->target_c.flags |= TARF_TAG;
    done.clear();
    for (int i = 0; i < 40; i++) r.run(i, i % 15);
    // The address is saved now because slot 17 will soon hold transfer 40, and slot_dsa(17) would
    // then name the wrong command.
    const uint32_t gone = r.slot_dsa(17);
    // Only the script word changes and no interrupt is raised, so the driver has had no notice
    // that the slot is free and must find it by looking at the script.
    r.sc.sc_c.sc_script[ss::siop_script_entry_slots / 4 + 2 * 17] = 0x80000000;
    r.run(40, -1);
    EXPECT_TRUE(done.empty());
    EXPECT_EQ(freezes, 0);
    EXPECT_EQ(r.slot_word(17, 0), 0x80080000u);
    EXPECT_EQ(r.cmd_of(r.slot_dsa(17))->cmd_c.xs, &r.xs[40]);
    // The first command ends later all the same, its slot left alone.
    r.cmd_of(gone)->cmd_c.siop_tables->status = 0;
    // The interrupt is raised by hand because complete(17, 0) would end transfer 40, the slot's
    // present owner, and mark its slot free.
    r.chip.script_int(0xff00, gone);
    EXPECT_EQ(siop_intr(&r.sc), 1);
    EXPECT_TRUE(r.done_with(&r.xs[17], XE_NOERROR));
    EXPECT_EQ(r.slot_word(17, 0), 0x80080000u);
    EXPECT_EQ(r.cmd_of(r.slot_dsa(17))->cmd_c.xs, &r.xs[40]);
}

// The chip reads the transfer's command block, from the transfer's own
// store or from elsewhere; one too long for a block fails the transfer.
TEST_F(SiopDriver, TheTableNamesACopyOfTheCommandBlock) {
    struct Case {
        bool store;
        int len;
    } const cases[] = {{true, 10}, {true, 16}, {false, 6}, {false, 12}, {true, 17}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.len) + (c.store ? " in the store" : " elsewhere"));
        Rig r;
        uint8_t other[32];
        for (int i = 0; i < 32; i++) other[i] = uint8_t(0x40 + i);
        // The two sources hold different values, from 0x40 and from 0x80 up, so a table naming the
        // wrong one fails the comparison below.
        for (int i = 0; i < SCSIPI_CMD_MAX; i++) r.xs[0].cmdstore[i] = uint8_t(0x80 + i);
        r.xs[0].cmd = c.store ? r.xs[0].cmdstore : other;
        r.xs[0].cmdlen = c.len;
        r.run(0);
        // A refused transfer never reaches a slot, so this case must leave before the table
        // lookup.
        if (c.len > SCSIPI_CMD_MAX) {
            ASSERT_EQ(done.size(), 1u);
            EXPECT_EQ(done[0]->error, XE_DRIVER_FAILURE);
            continue;
        }
        const struct siop_common_xfer* t = r.cmd_of(r.slot_dsa(0))->cmd_c.siop_tables;
        EXPECT_EQ(t->cmd.count, uint32_t(c.len));
        const void* seen = usbhostdma::host_of(t->cmd.addr, size_t(c.len));
        ASSERT_NE(seen, nullptr);
        EXPECT_EQ(memcmp(seen, r.xs[0].cmd, size_t(c.len)), 0);
    }
}

TEST_F(SiopDriver, ExtendedMessagesLongerThanTheTableAreRejected) {
    struct Case {
        uint8_t len;
        bool read;  // the data is read into the table
    } const cases[] = {{2, true}, {14, true}, {15, false}, {255, false}, {0, false}};
    // The length byte of an extended message counts the message code, which has already arrived in
    // msg_in[2], so len - 1 bytes remain: 1 for a length of 2 and 13 for 14. A length of 0 would
    // wrap that count to 0xffffffff, so it is refused along with the lengths that are too long.
    for (const Case& c : cases) {
        Rig r;
        r.run(0);
        const uint32_t dsa = r.slot_dsa(0);
        struct siop_common_xfer* t = r.cmd_of(dsa)->cmd_c.siop_tables;
        t->msg_in[0] = 0x01;
        t->msg_in[1] = c.len;
        t->msg_in[2] = 0x01;
        r.chip.dsp.clear();
        r.chip.script_int(0xff02, dsa);
        EXPECT_EQ(siop_intr(&r.sc), 1);
        ASSERT_EQ(r.chip.dsp.size(), 1u);
        if (c.read) {
            EXPECT_EQ(r.chip.dsp[0], saddr(&r.sc, ss::siop_script_entry_get_extmsgdata)) << int(c.len);
            EXPECT_EQ(t->t_extmsgdata.count, uint32_t(c.len - 1));
        } else {
            EXPECT_EQ(r.chip.dsp[0], saddr(&r.sc, ss::siop_script_entry_send_msgout)) << int(c.len);
            EXPECT_EQ(t->msg_out[0], 0x07);
            EXPECT_EQ(t->t_msgout.count, 1u);
        }
    }
}

TEST_F(SiopDriver, ReselectionIndexesOutsideTheTablesResetTheBus) {
    struct Case {
        uint8_t target, lun, tag;
        bool resumes;
    } const cases[] = {
        {1, 0, 0, true}, {5, 0, 0, false}, {15, 0, 0, false}, {1, 8, 0, false},
        {1, 255, 0, false}, {1, 0, 16, false}, {1, 0, 255, false}, {1, 0, 3, false},
    };
    // The one command running is untagged, on target 1 and LUN 0, so only the first case names
    // something that exists. The others name a target, LUN or tag without a command, and two of
    // them, target 5 and tag 3, are plausible values that are simply unused.
    for (const Case& c : cases) {
        Rig r;
        r.run(0);
        const uint32_t dsa = r.slot_dsa(0);
        r.chip.regs[SIOP_SCRATCHA] = uint8_t(0x80 | c.target);
        r.chip.regs[SIOP_SCRATCHA + 1] = c.lun;
        r.chip.regs[SIOP_SCRATCHA + 2] = c.tag;
        r.chip.dsp.clear();
        // The DSA is passed as 0, so the handler can find the command only through the indexes in
        // SCRATCHA: target in byte 0 with 0x80 added, LUN in byte 1 and tag in byte 2.
        r.chip.script_int(0xff81, 0);
        EXPECT_EQ(siop_intr(&r.sc), 1);
        if (c.resumes) {
            ASSERT_EQ(r.chip.dsp.size(), 1u);
            // The script resumes in the command's own stub, at the entry that loads DSA again, not
            // at a fixed place in the shared script.
            EXPECT_EQ(r.chip.dsp[0], dsa + offsetof(struct siop_xfer, resel) + ss::load_dsa_entry_reload_dsa);
            EXPECT_EQ(r.chip.bus_resets, 0);
        } else {
            EXPECT_TRUE(r.chip.dsp.empty()) << int(c.target) << " " << int(c.lun) << " " << int(c.tag);
            EXPECT_EQ(r.chip.bus_resets, 1);
        }
    }
}

TEST_F(SiopDriver, LunAndTagSwitchesLeadToTrapsUntilACommandIsThere) {
    Rig r;
    r.run(0);
    auto* t = reinterpret_cast<struct siop_target*>(r.sc.sc_c.targets[1]);
    ASSERT_NE(t, nullptr);
    // The target's reselection slot jumps to its LUN switch.
    const uint32_t rs = ss::siop_script_entry_resel_slots / 4;
    // The low byte is what the slot compares against: 0x80 plus the target number, so 0x81 for
    // target 1. A free slot holds 0xff, which no target from 0 to 15 can produce.
    EXPECT_EQ(r.word(rs), 0x800c0081u);
    EXPECT_EQ(r.word(rs + 1), saddr(&r.sc, t->lunsw->lunsw_off * 4));
    EXPECT_EQ(r.word(rs + 2), 0x800c00ffu);

    // A tagged LUN: its compare leads to a tag switch whose entries lead to
    // the switch's own trap until a command takes one.
    t->target_c.flags |= TARF_TAG;
    struct scsipi_periph lun2 = r.periph;
    lun2.periph_lun = 2;
    r.xs[1].xs_periph = &lun2;
    r.run(1, 4);
    struct siop_lun* l = t->siop_lun[2];
    ASSERT_NE(l, nullptr);
    // The LUN's structure was created by the run above, and adding the device then gives it a
    // place in the LUN switch and a tag switch of its own.
    siop_add_dev(&r.sc, 1, 2);
    ASSERT_NE(l->reseloff, 0u);
    EXPECT_EQ(r.word(l->reseloff), 0x800c0002u);
    EXPECT_EQ(r.word(l->reseloff + 2), 0x98080000u);
    EXPECT_EQ(r.word(l->reseloff + 3), 0x0000ff81u);
    // Turns the jump address back into a word index: subtract the script's base address, then
    // divide by 4.
    const uint32_t sw = (r.word(l->reseloff + 1) - saddr(&r.sc, 0)) / 4;
    EXPECT_EQ(sw, r.sc.script_free_hi);
    const uint32_t trap = saddr(&r.sc, sw * 4 + ss::tag_switch_entry_trap);
    EXPECT_EQ(r.word(sw + ss::tag_switch_entry_trap / 4), 0x98080000u);
    // Index 5 leads to the trap too, although its command was started before this switch existed.
    // Only commands started later have their entry pointed at their stub.
    for (int i = 0; i < SIOP_NTAG; i++) {
        EXPECT_EQ(l->siop_tag[i].reseloff, sw + ss::tag_switch_entry_tags / 4 + 2 * uint32_t(i));
        EXPECT_EQ(r.word(l->siop_tag[i].reseloff) & 0xff, uint32_t(i));
        EXPECT_EQ(r.word(l->siop_tag[i].reseloff + 1), trap) << i;
    }
    // The next tagged command gets its entry pointed at its stub.
    r.xs[2].xs_periph = &lun2;
    r.run(2, 6);
    struct siop_cmd* cmd = l->siop_tag[7].active;
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(r.word(l->siop_tag[7].reseloff + 1),
              uint32_t(cmd->cmd_c.dsa) + offsetof(struct siop_xfer, resel) + ss::load_dsa_entry_reload_dsa);
}

TEST_F(SiopDriver, CheckConditionRequeuesTheLunsWaitingTags) {
    Rig r;
    r.run(0);  // creates the target
    r.complete(0, 0);
    auto* t = reinterpret_cast<struct siop_target*>(r.sc.sc_c.targets[1]);
    t->target_c.flags |= TARF_TAG;
    done.clear();
    r.run(1, 0);
    r.run(2, 1);
    r.run(3, 2);
    // Slots 0-2 (the scheduler starts over when empty); the first is running.
    ASSERT_EQ(r.cmd_of(r.slot_dsa(0))->cmd_c.xs, &r.xs[1]);
    // The two waiting commands must leave the scheduler before sense is fetched, because another
    // command reaching the LUN first would make the target discard the sense data.
    r.complete(0, SCSI_CHECK);
    EXPECT_TRUE(r.done_with(&r.xs[1], XE_BUSY));
    EXPECT_TRUE(r.done_with(&r.xs[2], XE_REQUEUE));
    EXPECT_TRUE(r.done_with(&r.xs[3], XE_REQUEUE));
    for (int s = 0; s < 3; s++) EXPECT_EQ(r.slot_word(s, 0), 0x80000000u) << s;
}

TEST_F(SiopDriver, ATimedOutCommandEndsTimedOutAndTheOthersReset) {
    Rig r;
    r.run(0);
    r.complete(0, 0);
    auto* t = reinterpret_cast<struct siop_target*>(r.sc.sc_c.targets[1]);
    t->target_c.flags |= TARF_TAG;
    done.clear();
    r.run(1, 0);
    r.run(2, 1);
    struct siop_cmd* late = r.cmd_of(r.slot_dsa(0));
    // The time-out handler is called directly instead of letting the callout expire. It only
    // resets the bus; both commands complete when the reset interrupt arrives, and the one that
    // was late must still be told apart from the bystander.
    siop_timeout(late);
    EXPECT_EQ(r.chip.bus_resets, 1);
    EXPECT_TRUE(done.empty()) << "the reset interrupt completes it";
    r.chip.scsi_int(0x2, 0);
    EXPECT_EQ(siop_intr(&r.sc), 1);
    EXPECT_TRUE(r.done_with(&r.xs[1], XE_TIMEOUT));
    EXPECT_TRUE(r.done_with(&r.xs[2], XE_RESET));
    for (int s = 0; s < 40; s++) EXPECT_EQ(r.slot_word(s, 0), 0x80000000u) << s;
}

TEST_F(SiopDriver, APolledCommandThatNeverEndsIsBoundedAndRecovered) {
    Rig r;
    r.xs[0].timeout = 50;
    // The delay counter is never reset here, so the test measures the difference. With no
    // interrupt at all, not even the one for the bus reset, the driver has to finish the transfer
    // by itself.
    const unsigned long before = host::delay_total_us;
    r.run(0, -1, XC_POLL);  // the chip never interrupts
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]->error, XE_TIMEOUT);
    EXPECT_EQ(r.chip.bus_resets, 1);
    // Its own time-out, then the wait for the reset, and no more.
    EXPECT_LE(host::delay_total_us - before, 50'000ul + 2'000'000ul + 100'000ul);
    EXPECT_EQ(r.slot_word(0, 0), 0x80000000u);
}

TEST_F(SiopDriver, ADoneForACommandNotRunningReturnsItToTheFreeList) {
    Rig r;
    r.run(0);
    struct siop_cmd* cmd = r.cmd_of(r.slot_dsa(0));
    cmd->cmd_c.status = CMDST_READY;  // what the chip reports no longer matches
    r.chip.dsp.clear();
    // The slot word is left armed, unlike in complete(), so it falls to the handler to free the
    // slot as well as the command.
    r.chip.script_int(0xff00, uint32_t(cmd->cmd_c.dsa));
    EXPECT_EQ(siop_intr(&r.sc), 1);
    EXPECT_EQ(r.sc.free_tail, cmd);
    EXPECT_EQ(cmd->cmd_c.status, CMDST_FREE);
    ASSERT_EQ(r.chip.dsp.size(), 1u);
    EXPECT_EQ(r.chip.dsp[0], saddr(&r.sc, ss::siop_script_entry_sched));
    int n = 0;
    for (struct siop_cmd* c = r.sc.free_head; c != nullptr; c = c->next) n++;
    // Finding all 48 on the list shows that the command went back exactly once and that no other
    // was lost.
    EXPECT_EQ(n, 48);
    // Its slot is free for the next command.
    r.run(1);
    EXPECT_EQ(r.cmd_of(r.slot_dsa(0))->cmd_c.xs, &r.xs[1]);
}

TEST_F(SiopDriver, ARejectedTagRunsUntaggedUnlessAnUntaggedCommandRuns) {
    for (const bool untagged_running : {false, true}) {
        Rig r;
        r.run(0);
        r.complete(0, 0);
        auto* t = reinterpret_cast<struct siop_target*>(r.sc.sc_c.targets[1]);
        t->target_c.flags |= TARF_TAG;
        r.run(1, 4);  // tag 5, slot 0
        const uint32_t dsa = r.slot_dsa(0);
        struct siop_cmd* cmd = r.cmd_of(dsa);
        struct siop_lun* l = t->siop_lun[0];
        ASSERT_EQ(l->siop_tag[5].active, cmd);
        struct siop_cmd other {};
        // The untagged place of the LUN is occupied, so the rejected command has nowhere to go: a
        // LUN has room for one untagged command. The driver then resets the bus and leaves the
        // script stopped.
        if (untagged_running) l->siop_tag[0].active = &other;
        // The table is filled with the bytes the chip would have sent, since the rejected message
        // has to be recognised from what went out.
        cmd->cmd_c.siop_tables->msg_out[0] = 0xc0;  // IDENTIFY, then the tag message
        cmd->cmd_c.siop_tables->msg_out[1] = MSG_SIMPLE_Q_TAG;
        cmd->cmd_c.siop_tables->msg_out[2] = 5;
        r.chip.regs[SIOP_SFBR] = 0x07;  // MESSAGE REJECT
        r.chip.dsp.clear();
        r.chip.script_int(0xff01, dsa);
        EXPECT_EQ(siop_intr(&r.sc), 1);
        if (untagged_running) {
            EXPECT_EQ(r.chip.bus_resets, 1);
            EXPECT_TRUE(r.chip.dsp.empty());
            // The pointer to the local command is removed before that object goes out of scope,
            // which happens ahead of the Rig's teardown.
            l->siop_tag[0].active = nullptr;
        } else {
            EXPECT_EQ(r.chip.bus_resets, 0);
            EXPECT_EQ(cmd->cmd_c.tag, 0);
            // The command moves from index 5 to index 0 of the tag table, so a reselection without
            // a tag finds it.
            EXPECT_EQ(l->siop_tag[0].active, cmd);
            EXPECT_EQ(l->siop_tag[5].active, nullptr);
            ASSERT_EQ(r.chip.dsp.size(), 1u);
            EXPECT_EQ(r.chip.dsp[0], saddr(&r.sc, ss::siop_script_entry_msgin_ack));
        }
    }
}

TEST_F(SiopDriver, ARejectedWdtrGoesOnToSdtrWhenTheTargetMaySync) {
    for (const bool may_sync : {true, false}) {
        Rig r;
        r.run(0);
        const uint32_t dsa = r.slot_dsa(0);
        struct siop_cmd* cmd = r.cmd_of(dsa);
        struct siop_common_tgt* t = r.sc.sc_c.targets[1];
        t->flags = TARF_WIDE | (may_sync ? TARF_SYNC : 0);
        t->status = TARST_WIDE_NEG;
        // After the IDENTIFY byte comes a wide transfer request: extended message, length 2, code
        // 3, width exponent 1 for 16 bits.
        const uint8_t wdtr[] = {0xc0, 0x01, 0x02, 0x03, 0x01};
        memcpy(cmd->cmd_c.siop_tables->msg_out, wdtr, sizeof wdtr);
        r.chip.regs[SIOP_SFBR] = 0x07;
        r.chip.dsp.clear();
        r.chip.script_int(0xff01, dsa);
        EXPECT_EQ(siop_intr(&r.sc), 1);
        ASSERT_EQ(r.chip.dsp.size(), 1u);
        if (may_sync) {
            EXPECT_EQ(t->status, TARST_SYNC_NEG);
            EXPECT_EQ(r.chip.dsp[0], saddr(&r.sc, ss::siop_script_entry_send_msgout));
            const uint8_t* m = cmd->cmd_c.siop_tables->msg_out;
            // The sync request is five bytes and starts at m[0], with no IDENTIFY in front because
            // the target is already connected. The offset asked for is the 8 set in the Rig.
            EXPECT_EQ(cmd->cmd_c.siop_tables->t_msgout.count, 5u);
            EXPECT_EQ(m[0], 0x01);
            EXPECT_EQ(m[2], 0x01);  // SDTR
            EXPECT_EQ(m[3], r.sc.sc_c.st_minsync);
            EXPECT_EQ(m[4], r.sc.sc_c.maxoff);
        } else {
            EXPECT_EQ(t->status, TARST_OK);
            EXPECT_EQ(r.chip.dsp[0], saddr(&r.sc, ss::siop_script_entry_msgin_ack));
        }
    }
}

TEST_F(SiopDriver, ATargetThatNeverAnswersTheScanIsRemovedAgain) {
    Rig r;
    struct scsipi_periph p3 = r.periph;
    p3.periph_target = 3;
    r.xs[1].xs_periph = &p3;
    // Target 1 is created first and takes the first reselection slot, so target 3 lands in the
    // second, at rs + 2.
    r.run(0);  // target 1 answers
    r.complete(0, 0);
    r.run(1);  // target 3 does not
    const uint32_t rs = ss::siop_script_entry_resel_slots / 4;
    EXPECT_EQ(r.word(rs + 2), 0x800c0083u);
    const uint32_t dsa = r.slot_dsa(0);
    // The interrupt comes without the slot being marked free, as the selection never succeeded.
    // The handler must therefore disarm slot 0 itself, or the chip would try the absent target
    // again.
    r.chip.scsi_int(0x0400, dsa);
    EXPECT_EQ(siop_intr(&r.sc), 1);
    EXPECT_TRUE(r.done_with(&r.xs[1], XE_SELTIMEOUT));
    EXPECT_EQ(r.sc.sc_c.targets[3], nullptr);
    EXPECT_EQ(r.word(rs + 2), 0x800c00ffu) << "its reselection slot is free again";
    EXPECT_EQ(r.word(rs), 0x800c0081u);
    EXPECT_EQ(r.sc.sc_ntargets, 1);
    EXPECT_EQ(r.slot_word(0, 0), 0x80000000u) << "the slot it was never taken from";
    ASSERT_NE(r.sc.lunsw_list, nullptr);
    // The next new target reuses the LUN switch.
    const uint32_t off = r.sc.lunsw_list->lunsw_off;
    p3.periph_target = 4;
    r.xs[2].xs_periph = &p3;
    r.run(2);
    EXPECT_EQ(reinterpret_cast<struct siop_target*>(r.sc.sc_c.targets[4])->lunsw->lunsw_off, off);
}

// A target that lets the bus go before its status lost the command: it is
// retried rather than passed to a sense fetch whose NO SENSE would make a
// success of a command that moved nothing.  After a status, sense is asked for.
TEST_F(SiopDriver, AnUnexpectedDisconnectRetriesALostCommandAndAsksForSenseAfterAStatus) {
    struct Case {
        uint32_t status;
        scsipi_xfer_result_t error;
        uint8_t xs_status;
        bool message;
    } const cases[] = {{0xff, XE_TIMEOUT, 0xfe, true}, {0x00, XE_BUSY, SCSI_CHECK, false}};
    for (const Case& c : cases) {
        Rig r;
        r.run(0);
        const uint32_t dsa = r.slot_dsa(0);
        r.sc.sc_c.sc_script[ss::siop_script_entry_slots / 4] = 0x80000000;  // taken
        r.cmd_of(dsa)->cmd_c.siop_tables->status = c.status;
        (void)host::console_take();
        r.chip.dsp.clear();
        r.chip.scsi_int(0x4, dsa);
        EXPECT_EQ(siop_intr(&r.sc), 1);
        EXPECT_TRUE(r.done_with(&r.xs[0], c.error)) << c.status;
        EXPECT_EQ(r.xs[0].status, c.xs_status);
        EXPECT_EQ(host::console_take().find("unexpected disconnect\n") != std::string::npos, c.message);
        EXPECT_EQ(r.chip.bus_resets, 0);
        ASSERT_FALSE(r.chip.dsp.empty());
        // Only the last script start matters here: whatever the handler did on the way, the
        // scheduler must be running again at the end.
        EXPECT_EQ(r.chip.dsp.back(), saddr(&r.sc, ss::siop_script_entry_sched));
    }
}
