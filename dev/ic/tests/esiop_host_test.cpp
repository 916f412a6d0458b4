// The enhanced 53c8xx driver on a fake chip whose script RAM the tests
// read and write as the SCRIPTS program would: reset's patches, posting to
// the scheduler ring, the done ring, a full ring, CHECK CONDITION withdrawing
// queued tags, tag rejects, extended messages, selection time-outs, command
// time-outs and bus resets, and T/L/Q words that name nothing.
#include <gtest/gtest.h>
#include <string.h>

#include <array>
#include <string>
#include <vector>

#include "dev/ic/esiop_script.h"
#include "dev/ic/esiopvar.h"
#include "dev/ic/siopreg.h"
#include "dev/scsipi/scsiconf.h"
#include "dev/pci/pcivar.h"
#include "dev/usb/tests/usb_host_dma.h"
#include "lib/libkern/libkern.h"
#include "sys/callout.h"
#include "tests/host/host_kernel.h"

namespace sp = esiop_prog;

// One test reads this PCI attachment entry for its match function and name; the other tests enter
// the driver core directly, starting at esiop_attach.
extern struct cfattach esiop_pci_ca;

namespace {

// Bus address at which the script RAM appears to the chip. The driver gets it as sc_scriptaddr, so
// addresses patched into the script are this base plus a byte offset, while the ram array is
// indexed by words.
constexpr uint32_t kRamBus = 0x80000000;
constexpr uint32_t kScriptWords = sizeof sp::esiop_script / 4;
// Word indexes into the script RAM. Behind the script come one word of message-in buffer, the
// semaphore word, 256 ring slots and then the target table. Bus addresses are kRamBus + 4 * index,
// so the buffer is at kSem - 1.
constexpr uint32_t kSem = kScriptWords + 1, kRing = kScriptWords + 2, kTtbl = kRing + 256;

// Registers and script RAM behind two bus_space tags. Reading a register has no side effect, so an
// interrupt cause stays set until a test or the driver writes over it.
struct FakeChip {
    std::array<uint8_t, 256> regs{};
    std::array<uint32_t, 1024> ram{};
    std::vector<std::pair<unsigned, uint32_t>> writes;
    bus_space tag{}, ram_tag{};
    FakeChip() {
        // The tags carry a pointer to this object as their cookie, so a FakeChip must stay at the
        // address where it was built; a copy would still act on the original.
        tag.bs_cookie = this;
        tag.bs_r_1 = [](void* t, bus_space_handle_t, bus_size_t o) { return static_cast<FakeChip*>(t)->regs[o]; };
        tag.bs_r_2 = [](void* t, bus_space_handle_t, bus_size_t o) -> uint16_t {
            auto* c = static_cast<FakeChip*>(t);
            return static_cast<uint16_t>(c->regs[o] | c->regs[o + 1] << 8);
        };
        tag.bs_r_4 = [](void* t, bus_space_handle_t, bus_size_t o) { return static_cast<FakeChip*>(t)->r4(o); };
        tag.bs_w_1 = [](void* t, bus_space_handle_t, bus_size_t o, uint8_t v) {
            auto* c = static_cast<FakeChip*>(t);
            // The write is logged with its raw value before it takes effect, so wrote() can find
            // an ISTAT write even though the register ends up holding something else.
            c->writes.push_back({static_cast<unsigned>(o), v});
            // The interrupt bits the host writes back are taken.
            if (o == SIOP_ISTAT && (v & ISTAT_INTF) != 0)
                c->regs[o] &= ~ISTAT_INTF;
            else
                c->regs[o] = v;
        };
        // A four-byte write is logged as one entry under its first offset. Looking for one of the
        // three higher registers it covers finds nothing in the log, although regs has changed.
        tag.bs_w_4 = [](void* t, bus_space_handle_t, bus_size_t o, uint32_t v) {
            auto* c = static_cast<FakeChip*>(t);
            c->writes.push_back({static_cast<unsigned>(o), v});
            c->w4(o, v);
        };
        ram_tag.bs_cookie = this;
        // Offsets arrive in bytes and the array holds 1024 words, which matches the ram_size of
        // 4096 the rig gives the driver.
        ram_tag.bs_r_4 = [](void* t, bus_space_handle_t, bus_size_t o) {
            return static_cast<FakeChip*>(t)->ram[o / 4];
        };
        ram_tag.bs_w_4 = [](void* t, bus_space_handle_t, bus_size_t o, uint32_t v) {
            static_cast<FakeChip*>(t)->ram[o / 4] = v;
        };
    }
    uint32_t r4(bus_size_t o) const {
        // Little-endian, lowest register first. The top byte is widened before the shift because a
        // byte of 0x80 or more shifted by 24 would not fit in an int.
        return regs[o] | regs[o + 1] << 8 | regs[o + 2] << 16 | uint32_t(regs[o + 3]) << 24;
    }
    void w4(bus_size_t o, uint32_t v) {
        for (int i = 0; i < 4; i++) regs[o + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    bool wrote(unsigned reg, uint32_t v) const {
        for (auto& w : writes)
            if (w.first == reg && w.second == v) return true;
        return false;
    }
};

// What a transfer looked like at the moment the driver reported it. Error and status are copied so
// that later changes to the transfer do not alter the record.
struct Done {
    struct scsipi_xfer* xs;
    int error;
    int status;
};
std::vector<Done> dones;
// Sums of the counts passed to the freeze and thaw calls. Like the other records here they are
// global, and the Rig constructor resets them for the next test.
int freezes, thaws;
std::vector<int> events;
struct scsipi_periph* lookup_answer;

}  // namespace

extern "C" {
// The __wrap_ names follow the linker's --wrap convention, by which the driver's calls to the SCSI
// middle layer land in these functions. The transfer is only recorded and marked done here; its
// memory stays with the Rig.
void __wrap_scsipi_done(struct scsipi_xfer* xs) {
    dones.push_back({xs, xs->error, xs->status});
    xs->xs_status = xs->xs_status | XST_DONE;
}
void __wrap_scsipi_channel_freeze(struct scsipi_channel*, int n) { freezes += n; }
void __wrap_scsipi_channel_thaw(struct scsipi_channel*, int n) { thaws += n; }
void __wrap_scsipi_async_event(struct scsipi_channel*, scsipi_async_event_t e, void*) { events.push_back(e); }
device_t __wrap_config_found(device_t, void*, cfprint_t) { return nullptr; }
void __wrap_scsi_print_addr(struct scsipi_periph* p) {
    kern::printf("sd(%d:%d): ", p->periph_target, p->periph_lun);
}
// The arguments are ignored: whichever target and LUN the driver asks about, it gets
// lookup_answer, which is null until a test sets it through Rig::tagged.
struct scsipi_periph* __wrap_scsipi_lookup_periph(struct scsipi_channel*, int, int) { return lookup_answer; }
}

namespace {

struct device fake_dev;

// Host memory is coherent with the fake chip: syncs have nothing to do.
bus_dma_tag_t dma_tag() {
    static struct arm32_bus_dma_tag t = [] {
        struct arm32_bus_dma_tag c = *usbhostdma::tag();
        c.dmamap_sync_pre = [](bus_dma_tag_t, bus_dmamap_t, bus_addr_t, bus_size_t, int) {};
        c.dmamap_sync_post = [](bus_dma_tag_t, bus_dmamap_t, bus_addr_t, bus_size_t, int) {};
        return c;
    }();
    return &t;
}

// The same, loading a buffer as `split_segs` equal segments.
int split_segs = 1;
// The segment count is read at each load and not when the tag is built, so a test can change
// split_segs between commands while the driver keeps the same tag.
bus_dma_tag_t split_tag() {
    static struct arm32_bus_dma_tag t = [] {
        struct arm32_bus_dma_tag c = *dma_tag();
        c.dmamap_load = [](bus_dma_tag_t, bus_dmamap_t m, void* buf, bus_size_t len, struct proc* p, int f) {
            const int error = dma_tag()->dmamap_load(dma_tag(), m, buf, len, p, f);
            if (error != 0 || split_segs <= 1) return error;
            // Splitting starts from the first segment's address and the whole length, so it relies
            // on the underlying load having described the buffer as one contiguous run.
            const bus_addr_t a = m->dm_segs[0].ds_addr;
            const bus_size_t piece = len / static_cast<bus_size_t>(split_segs);
            for (int i = 0; i < split_segs; i++) {
                m->dm_segs[i].ds_addr = a + piece * static_cast<bus_size_t>(i);
                // The last piece takes the remainder. With 512 bytes in 5 segments the piece is
                // 102, the first four cover 408 and the last is 104, so the lengths still add up
                // to the buffer.
                m->dm_segs[i].ds_len = i + 1 < split_segs ? piece : len - piece * static_cast<bus_size_t>(i);
            }
            m->dm_nsegs = split_segs;
            return 0;
        };
        return c;
    }();
    return &t;
}

// One command with everything it points to. It is allocated on the heap because the driver keeps
// pointers to the transfer, and through it to the periph and the buffer, after post() returns.
struct Cmd {
    struct scsipi_periph periph {};
    struct scsipi_xfer xs {};
    uint8_t buf[512] = {};
};

// A driver instance attached to a fake chip. The post methods play the middle layer, while
// post_done, script_int and scsi_int play the script and the chip. Nothing runs by itself: a
// posted command stays in its ring slot until a test acts on it.
struct Rig {
    FakeChip chip;
    struct esiop_softc sc {};
    std::vector<Cmd*> cmds;

    // With grow set, one request for resources follows the attach and gives the driver a first
    // page of ESIOP_NCMDPB command records; without it there is only what the attach made.
    // SF_CHIP_RAM is added to whatever features the caller passes.
    explicit Rig(uint32_t features = SF_BUS_WIDE | SF_CHIP_LS | SF_CHIP_10REGS, bool grow = true) {
        dones.clear();
        freezes = thaws = 0;
        events.clear();
        lookup_answer = nullptr;
        strlcpy(fake_dev.dv_xname, "esiop0", sizeof fake_dev.dv_xname);
        sc.sc_c.sc_dev = &fake_dev;
        sc.sc_c.features = features | SF_CHIP_RAM;
        sc.sc_c.clock_period = 125;
        sc.sc_c.clock_div = 5;
        sc.sc_c.maxoff = 16;
        sc.sc_c.ram_size = 4096;
        sc.sc_c.sc_rt = &chip.tag;
        sc.sc_c.sc_ramt = &chip.ram_tag;
        sc.sc_c.sc_scriptaddr = kRamBus;
        sc.sc_c.sc_dmat = dma_tag();
        // The adapter's own SCSI ID, which has to be in the register before the attach. This is
        // why the test that fills the bus leaves target 7 out.
        chip.regs[SIOP_SCID] = 7;
        esiop_attach(&sc);
        if (grow) esiop_scsipi_request(&sc.sc_c.sc_chan, AREQ_GROW_RESOURCES, nullptr);
        // Drops the register writes made while attaching, and the next line the console text, so
        // that tests see only what they cause themselves.
        chip.writes.clear();
        (void)host::console_take();
    }
    ~Rig() {
        for (Cmd* c : cmds) {
            // A command that was never completed can still have its time-out armed, and the
            // callout lives inside the Cmd, so it has to be stopped before the memory goes.
            callout_stop(&c->xs.xs_callout);
            delete c;
        }
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Queues a 512-byte command as the middle layer would. A negative tag means untagged; 0 to 255
    // are real tags. The request runs synchronously, so a command that the driver turns away is
    // already in dones when this returns.
    struct scsipi_xfer* post(int target, int lun, int tag, uint32_t control = XC_DATA_IN) {
        Cmd* c = new Cmd;
        cmds.push_back(c);
        c->periph.periph_target = target;
        c->periph.periph_lun = lun;
        c->periph.periph_channel = &sc.sc_c.sc_chan;
        c->xs.xs_periph = &c->periph;
        callout_init(&c->xs.xs_callout, 0);
        c->xs.xs_control = control;
        c->xs.timeout = 10000;
        c->xs.cmd = c->xs.cmdstore;
        c->xs.cmdstore[0] = 0x28;
        c->xs.cmdlen = 10;
        c->xs.data = c->buf;
        c->xs.datalen = c->xs.resid = sizeof c->buf;
        if (tag >= 0) {
            c->xs.xs_tag_type = MSG_SIMPLE_Q_TAG;
            c->xs.xs_tag_id = static_cast<uint8_t>(tag);
        }
        esiop_scsipi_request(&sc.sc_c.sc_chan, AREQ_RUN_XFER, &c->xs);
        return &c->xs;
    }
    // A target with tagged queuing on for `lun`.
    void tagged(int target, int lun) {
        // The untagged command makes the driver create its records for the target and the LUN
        // before the mode change refers to them. It also uses up one ring position, so the next
        // command goes into slot 1.
        struct scsipi_xfer* xs = post(target, lun, -1);
        complete(xs, 0);
        Cmd* c = cmds.back();
        // The mode change looks the periph up again, so the answer must be the one just used. The
        // Cmd stays in cmds, which keeps the pointer good for the life of the rig.
        lookup_answer = &c->periph;
        struct scsipi_xfer_mode xm {};
        xm.xm_target = target;
        xm.xm_mode = PCAP_TAGGED;
        esiop_scsipi_request(&sc.sc_c.sc_chan, AREQ_SET_XFER_MODE, &xm);
        dones.clear();
    }
    // Searches the command pages for the record that holds this transfer. The result is null when
    // no record holds it, so table_of, which dereferences it, is only for transfers the driver has
    // accepted.
    struct esiop_cmd* cmd_of(struct scsipi_xfer* xs) {
        for (struct esiop_cbd* p = sc.cmds; p != nullptr; p = p->next)
            for (int i = 0; i < ESIOP_NCMDPB; i++)
                if (p->cmds[i].cmd_c.xs == xs) return &p->cmds[i];
        return nullptr;
    }
    struct esiop_xfer* table_of(struct scsipi_xfer* xs) {
        // The common code knows only the shared part of the table; the cast to the larger
        // structure relies on that part being its first member.
        return reinterpret_cast<struct esiop_xfer*>(cmd_of(xs)->cmd_c.siop_tables);
    }
    // A slot holds 1 when free, a command's table address when posted, and a word whose low two
    // bits are 2 when the script is to pass over it.
    uint32_t ring(int slot) const { return chip.ram[kRing + slot]; }
    // What the script does for a command that finished on its own.
    void post_done(struct scsipi_xfer* xs, uint8_t status) {
        // This leaves ISTAT alone and does not call the driver, so several completions can be
        // queued and then taken by a single interrupt. It does not raise ESIOP_SEM_SLOT either, so
        // it will not thaw a channel frozen by a full ring.
        struct esiop_xfer* x = table_of(xs);
        // Started by the script, so its slot is free again.
        for (int s = 0; s < 256; s++)
            if (chip.ram[kRing + s] == uint32_t(cmd_of(xs)->cmd_c.dsa)) chip.ram[kRing + s] = 1;
        x->siop_tables.status = status;
        x->saved_offset = 1u << 8;  // one data entry moved
        // The entry is the command's T/L/Q word as the driver last wrote it, so a command that
        // lost its tag is reported without one. The index wraps at 256 like the ring.
        sc.sc_done_slots[done_put++ % 256] = x->tlq;
        chip.ram[kSem] |= ESIOP_SEM_DONE;
    }
    void complete(struct scsipi_xfer* xs, uint8_t status) {
        post_done(xs, status);
        // The bit is added to ISTAT and not assigned, which keeps what the driver wrote there when
        // it posted; the driver's acknowledgement then removes only this bit.
        chip.regs[SIOP_ISTAT] |= ISTAT_INTF;
        esiop_intr(&sc);
    }
    // The script stopped with an interrupt code, current command `xs`.
    int script_int(struct scsipi_xfer* xs, uint32_t code) {
        // The T/L/Q register is how the driver learns which command the script was working on. A
        // null transfer leaves 0 there, which names no command.
        chip.w4(ESIOP_REG_TLQ, xs != nullptr ? table_of(xs)->tlq : 0);
        // Assigned outright, so a leftover completion bit from an earlier step cannot send the
        // handler down the done ring path as well.
        chip.regs[SIOP_ISTAT] = ISTAT_DIP;
        chip.regs[SIOP_DSTAT] = 0x84;
        chip.w4(SIOP_DSPS, code);
        // Cleared just before the handler runs, so wrote() afterwards answers for this interrupt
        // alone.
        chip.writes.clear();
        return esiop_intr(&sc);
    }
    // The SCSI-side counterpart of script_int. The cause is one 16-bit value spread over two
    // registers: 0x400, the selection time-out, puts 0x04 in SIST1 and 0 in SIST0.
    int scsi_int(uint32_t tlq, uint16_t sist) {
        chip.w4(ESIOP_REG_TLQ, tlq);
        chip.regs[SIOP_ISTAT] = ISTAT_SIP;
        chip.regs[SIOP_SIST0] = static_cast<uint8_t>(sist);
        chip.regs[SIOP_SIST1] = static_cast<uint8_t>(sist >> 8);
        chip.writes.clear();
        return esiop_intr(&sc);
    }
    // Where the driver restarted the script, as a byte offset that compares directly with the
    // esiop_script_entry constants.
    uint32_t dsp() const { return chip.r4(SIOP_DSP) - kRamBus; }
    int free_cmds() const {
        int n = 0;
        for (struct esiop_cmd* c = sc.free_head; c != nullptr; c = c->next) n++;
        return n;
    }
    // Next done ring entry to fill. It starts at 0 like the driver's sc_done_slot and the two must
    // advance together, so a test that writes entries by hand has to step it too. No rig method
    // rewinds it after a driver reset.
    unsigned done_put = 0;
};

class Esiop : public ::testing::Test {
protected:
    void SetUp() override { (void)host::console_take(); }
};

TEST_F(Esiop, MatchesAheadOfTheOlderDriverOnlyTheChipsWithLoadStoreAndTenScratchRegisters) {
    // The two 0x03 rows differ only in revision, 0x01 against 0x10, so the product number alone
    // cannot decide the match.
    struct Case {
        uint32_t vendor, product, rev;
        int want;
    } const cases[] = {
        {0x1000, 0x01, 0x12, 0},  // 53c810a
        {0x1000, 0x03, 0x01, 0},  // 53c825
        {0x1000, 0x03, 0x10, 2},  // 53c825a
        {0x1000, 0x0f, 0x02, 2},  // 53c875
        {0x1000, 0x0c, 0x00, 2},  // 53c895
        {0x1000, 0x20, 0x01, 2},  // 53c1010-33
        {0x1000, 0x06, 0x00, 0},  // 53c860
        {0x1000, 0x99, 0x00, 0},  // no such product
        {0x1022, 0x0f, 0x02, 0},  // another vendor
    };
    for (const Case& c : cases) {
        struct pci_attach_info pa {};
        // The product sits in the upper half of the PCI ID word and the vendor in the lower:
        // product 0x0f of vendor 0x1000 gives 0x000f1000. The revision is the low byte of the
        // class word.
        pa.pai_id = c.product << 16 | c.vendor;
        pa.pai_class = 0x01000000 | c.rev;
        EXPECT_EQ(esiop_pci_ca.ca_match(nullptr, nullptr, &pa), c.want) << std::hex << c.product << " " << c.rev;
    }
    EXPECT_STREQ(esiop_pci_ca.ca_name, "esiop_pci");
}

TEST_F(Esiop, ResetLoadsThePatchedScriptAndStartsIt) {
    for (bool led : {false, true}) {
        Rig r(SF_BUS_WIDE | (led ? SF_CHIP_LED0 : 0u));
        const auto& ram = r.chip.ram;
        for (unsigned i = 0; i < sp::esiop_script_reloc_count; i++) {
            // The list holds word indexes, not byte offsets. The assembled script has addresses
            // relative to its own start in those words, and the reset adds the bus base to each.
            const uint32_t w = sp::esiop_script_reloc[i];
            EXPECT_EQ(ram[w], sp::esiop_script[w] + kRamBus) << w;
        }
        for (uint32_t w : sp::esiop_script_patch_semaphore) EXPECT_EQ(ram[w], kRamBus + 4 * kSem);
        for (uint32_t w : sp::esiop_script_patch_msgin_buf)
            EXPECT_EQ(ram[w] & ~1u, kRamBus + 4 * (kSem - 1));  // one of them names byte 1
        // Entry constants are byte offsets, so dividing by 4 gives the word index, and adding 1
        // gives the second word of that instruction.
        EXPECT_EQ(ram[sp::esiop_script_entry_tlq_load / 4 + 1], 0xe8u);
        EXPECT_EQ(ram[sp::esiop_script_entry_saved_store / 4 + 1], 0xecu);
        // The MOVE immediates carry the bytes of the rings and the target table.
        auto moved = [&](uint32_t entry) {
            // Puts an address back together from four consecutive two-word instructions, each with
            // one byte in bits 8 to 15, lowest byte first. Immediates 0x34, 0x12, 0x00 and 0x80
            // would give 0x80001234.
            uint32_t a = 0;
            for (int i = 0; i < 4; i++) a |= ((ram[entry / 4 + 2 * i] >> 8) & 0xff) << (8 * i);
            return a;
        };
        EXPECT_EQ(moved(sp::esiop_script_entry_slot_reload), kRamBus + 4 * kRing);
        EXPECT_EQ(moved(sp::esiop_script_entry_ttbl_load), kRamBus + 4 * kTtbl);
        EXPECT_EQ(moved(sp::esiop_script_entry_done_reload), uint32_t(r.sc.sc_done_tbl->tbl_dsa));
        // The script reloads these pointers from its patched immediates when it wraps, but the
        // first pass uses the registers, so the reset has to set both to the same addresses.
        EXPECT_EQ(r.chip.r4(ESIOP_REG_SLOTA), kRamBus + 4 * kRing);
        EXPECT_EQ(r.chip.r4(ESIOP_REG_DONEA), uint32_t(r.sc.sc_done_tbl->tbl_dsa));
        for (int s = 0; s < 256; s++) ASSERT_EQ(r.ring(s), 1u) << s;
        EXPECT_EQ(r.dsp(), sp::esiop_script_entry_start);
        const uint32_t led_words[] = {sp::esiop_script_entry_led_idle, sp::esiop_script_entry_led_sel,
                                      sp::esiop_script_entry_led_resel};
        for (uint32_t e : led_words) {
            // Without SF_CHIP_LED0 the three words must stay exactly as assembled; with it, the
            // idle word differs from the two used on selection and reselection.
            const uint32_t want = !led ? sp::esiop_script[e / 4]
                                  : e == sp::esiop_script_entry_led_idle ? 0x7a070100u
                                                                         : 0x7c07fe00u;
            EXPECT_EQ(ram[e / 4], want) << led << " " << e;
        }
        EXPECT_EQ(r.sc.sc_c.sc_adapt.adapt_openings, ESIOP_NCMDPB);
    }
}

// Reselection restores SCNTL4 by a memory move into the registers' memory
// window; a chip without SCNTL4, or mapped by I/O ports, moves the byte onto
// itself instead of writing wherever the port number points.
TEST_F(Esiop, ResetAimsTheReselectionsScntl4MoveAtTheRegisterWindowOnlyWhenThereIsOne) {
    constexpr uint32_t kRegs = 0x90001000;
    const uint32_t self = kRamBus + sp::esiop_script_entry_scntl4_byte;
    struct Case {
        uint32_t features;
        bool rmem;
        uint32_t want;
    } const cases[] = {
        {SF_BUS_WIDE | SF_BUS_ULTRA3, true, kRegs + 0xbc},
        {SF_BUS_WIDE | SF_BUS_ULTRA3, false, self},
        {SF_BUS_WIDE, true, self},
    };
    for (const Case& c : cases) {
        Rig r(c.features);
        r.sc.sc_c.sc_raddr = kRegs;
        r.sc.sc_c.sc_rmem = c.rmem;
        // The attach already ran a reset before the window address was known, so a second one is
        // needed to patch the move with the values just set.
        esiop_reset(&r.sc);
        ASSERT_EQ(sp::esiop_script_patch_scntl4_reg_count, 1u);
        // A memory move takes three words: the command with its byte count, the source and the
        // destination. The patch list names the destination, so the source is at w - 1 and the
        // command at w - 2.
        const uint32_t w = sp::esiop_script_patch_scntl4_reg[0];
        EXPECT_EQ(r.chip.ram[w], c.want) << std::hex << c.features << " " << c.rmem;
        // The memory move's source is the byte the reselection stored.
        EXPECT_EQ(r.chip.ram[w - 1], self);
        EXPECT_EQ(r.chip.ram[w - 2], 0xc0000001u);
    }
}

TEST_F(Esiop, SixteenTargetsFitTheScriptMemoryAndKeepTargetOrderAfterAReset) {
    Rig r;
    // Registered in reverse order...
    for (int t = 15; t >= 0; t--)
        if (t != 7) r.complete(r.post(t, 0, -1), 0);
    // Sixteen words of target table, then one LUN table for each of the 15 targets in use. Tables
    // are handed out from sc_free_offset as targets first appear, so until a reset they lie in
    // order of arrival.
    EXPECT_EQ(r.sc.sc_free_offset, kTtbl + 16 + 15 * ESIOP_LUNTBL_WORDS);
    // The limit is the 1024 words of the fake RAM.
    EXPECT_LE(r.sc.sc_free_offset, 1024u);
    esiop_reset(&r.sc);
    // ...laid out in target order by the reset.
    uint32_t next = kTtbl + 16;
    for (int t = 0; t < 16; t++) {
        if (t == 7) {
            // An absent target has a zero pointer and takes no space, so target 8's table follows
            // directly on target 6's.
            EXPECT_EQ(r.chip.ram[kTtbl + t], 0u);
            continue;
        }
        EXPECT_EQ(r.chip.ram[kTtbl + t], kRamBus + 4 * next) << t;
        EXPECT_EQ(r.chip.ram[next], r.sc.sc_c.targets[t]->id) << t;
        next += ESIOP_LUNTBL_WORDS;
    }
}

TEST_F(Esiop, PostsToTheRingAndTakesCompletionsFromTheDoneRing) {
    Rig r;
    struct scsipi_xfer* a = r.post(1, 0, -1);
    struct scsipi_xfer* b = r.post(2, 3, -1, 0);
    EXPECT_EQ(r.ring(0), uint32_t(r.cmd_of(a)->cmd_c.dsa));
    EXPECT_EQ(r.ring(1), uint32_t(r.cmd_of(b)->cmd_c.dsa));
    EXPECT_EQ(r.ring(2), 1u);
    EXPECT_TRUE(r.chip.wrote(SIOP_ISTAT, ISTAT_SIGP));
    // T/L/Q layout: flags in the low byte, then target, LUN and tag. Target 2, LUN 3 without a tag
    // is 0x00030203.
    EXPECT_EQ(r.table_of(b)->tlq, 0x03u | 2u << 8 | 3u << 16);
    // The untagged command is where reselection looks for it.
    auto* et = reinterpret_cast<struct esiop_target*>(r.sc.sc_c.targets[2]);
    // A LUN has two words in its target's table, after two leading words: the untagged command at
    // 2 + 2 * lun and the tag table at 3 + 2 * lun. LUN 3's untagged command is therefore word 8.
    EXPECT_EQ(r.chip.ram[et->lun_table_offset + 2 + 2 * 3], uint32_t(r.cmd_of(b)->cmd_c.dsa));
    const int before = r.free_cmds();
    // Finished in the opposite order to the posting, with one interrupt for both: the driver has
    // to follow the done ring and not the order of the schedule ring.
    r.post_done(b, 0);
    r.post_done(a, 0);
    r.chip.regs[SIOP_ISTAT] = ISTAT_INTF;
    EXPECT_EQ(esiop_intr(&r.sc), 1);
    ASSERT_EQ(dones.size(), 2u);
    EXPECT_EQ(dones[0].xs, b);
    EXPECT_EQ(dones[1].xs, a);
    EXPECT_EQ(dones[1].error, XE_NOERROR);
    EXPECT_EQ(a->resid, 0);  // the one entry of 512 bytes moved
    EXPECT_EQ(r.free_cmds(), before + 2);
    // A taken entry is zeroed, so it cannot be read as a new completion when the ring comes round
    // again.
    EXPECT_EQ(r.sc.sc_done_slots[0], 0u);
    EXPECT_EQ(r.sc.sc_done_slot, 2u);
    EXPECT_EQ(r.chip.ram[kSem] & ESIOP_SEM_DONE, 0u);
}

TEST_F(Esiop, DoneEntriesNamingNothingAreSkipped) {
    Rig r;
    struct scsipi_xfer* a = r.post(1, 0, -1);
    // Flag byte 0x07 has one bit more than 0x03, the one that goes with a tag in the top byte;
    // 0x01 lacks the bit that goes with a LUN.
    const uint32_t bad[] = {
        0x03u | 200u << 8,             // target past the table
        0x03u | 1u << 8 | 9u << 16,    // LUN past the table
        0x07u | 1u << 8 | 77u << 24,   // a tag with no command
        0x03u | 3u << 8,               // a target never seen
        0x01u | 1u << 8,               // no LUN
    };
    // The bad words go in front of the real completion, which can be reached only if each of them
    // is stepped over. Five of them and one good entry leave sc_done_slot at 6.
    for (uint32_t w : bad) r.sc.sc_done_slots[r.done_put++] = w;
    r.post_done(a, 0);
    r.chip.regs[SIOP_ISTAT] = ISTAT_INTF;
    esiop_intr(&r.sc);
    ASSERT_EQ(dones.size(), 1u);
    EXPECT_EQ(dones[0].xs, a);
    const std::string out = host::console_take();
    EXPECT_NE(out.find("esiop_cmd (target 1 lun 0 tag 77) not valid"), std::string::npos) << out;
    EXPECT_NE(out.find("esiop_target (target 3) not valid"), std::string::npos) << out;
    EXPECT_EQ(r.sc.sc_done_slot, 6u);
}

TEST_F(Esiop, AFullRingRequeuesAndFreezesUntilTheScriptFreesASlot) {
    Rig r;
    // One page of records would run out before the ring does, and the test is about the ring, so
    // the extra pages come first.
    for (int i = 0; i < 16; i++) esiop_scsipi_request(&r.sc.sc_c.sc_chan, AREQ_GROW_RESOURCES, nullptr);
    r.tagged(1, 0);
    // The set-up command used slot 0 and gave it back, so these take slots 1 to 255 and then 0.
    // Nothing plays the script here, so none is freed.
    for (int tag = 0; tag < 256; tag++) r.post(1, 0, tag);
    EXPECT_TRUE(dones.empty());
    struct scsipi_xfer* extra = r.post(2, 0, -1);
    ASSERT_EQ(dones.size(), 1u);
    EXPECT_EQ(dones[0].xs, extra);
    EXPECT_EQ(dones[0].error, XE_REQUEUE);
    EXPECT_EQ(freezes, 1);
    // A pass without a freed slot keeps the channel frozen...
    esiop_checkdone(&r.sc);
    EXPECT_EQ(thaws, 0);
    // ...and the script's freed slot thaws it once.
    r.chip.ram[kSem] |= ESIOP_SEM_SLOT;
    // Called twice on purpose: the first pass must use up the semaphore bit, or the second would
    // thaw a channel that was frozen once.
    esiop_checkdone(&r.sc);
    esiop_checkdone(&r.sc);
    EXPECT_EQ(thaws, 1);
}

// A table names no data past its own segments, however many the
// command before it on the same record had: a target asking for more
// stops at an empty entry instead of reaching an older buffer.
TEST_F(Esiop, DataEntriesPastTheSegmentsAreEmpty) {
    Rig r;
    r.sc.sc_c.sc_dmat = split_tag();
    struct Round {
        int segs;
        uint32_t control;
    } const rounds[] = {{5, XC_DATA_IN}, {2, XC_DATA_IN}, {3, XC_DATA_OUT}, {1, 0}, {17, XC_DATA_IN}, {1, XC_DATA_IN}};
    for (const Round& rd : rounds) {
        split_segs = rd.segs;
        // A command with no data direction must have no data entries at all, even though the
        // round's segment count is 1.
        const int used = rd.control != 0 ? rd.segs : 0;
        // Every record of the page, one after the other.
        for (int n = 0; n < ESIOP_NCMDPB; n++) {
            // The rounds go from many segments to few on the same records. After 5 segments, a
            // round of 2 must find entries 2 to 4 emptied, and the round of 17 is followed by one
            // of 1.
            SCOPED_TRACE(std::to_string(rd.segs) + " segments, command " + std::to_string(n));
            struct scsipi_xfer* xs = r.post(1, 0, -1, rd.control);
            const struct esiop_xfer* x = r.table_of(xs);
            ASSERT_NE(x, nullptr);
            for (int i = 0; i < SIOP_NSG; i++) {
                EXPECT_EQ(x->siop_tables.data[i].count != 0, i < used) << i;
                if (i >= used) { EXPECT_EQ(x->siop_tables.data[i].addr, 0u) << i; }
            }
            r.complete(xs, 0);
        }
    }
    // The setting is global and outlives the Rig, so it goes back to whole buffers for later users
    // of split_tag.
    split_segs = 1;
}

TEST_F(Esiop, CheckConditionRequeuesTheTagsStillWaitingInTheRing) {
    Rig r;
    r.tagged(1, 0);
    struct scsipi_xfer* t1 = r.post(1, 0, 1);
    struct scsipi_xfer* t2 = r.post(1, 0, 2);
    struct scsipi_xfer* t3 = r.post(1, 0, 3);
    struct scsipi_xfer* t4 = r.post(1, 0, 4);
    // The script took tags 1 and 2 (their slots are free again).
    const int s1 = r.sc.sc_currschedslot - 4, s3 = s1 + 2;
    // Tag 2's slot has to be freed by hand, because a slot still holding a command counts as not
    // started and tag 2 would be withdrawn with 3 and 4.
    r.chip.ram[kRing + s1] = 1;
    r.chip.ram[kRing + s1 + 1] = 1;
    r.complete(t1, 0x02);
    // The withdrawn commands are reported before the failed one, and with XE_REQUEUE, which marks
    // them as never having run.
    ASSERT_EQ(dones.size(), 3u);
    EXPECT_EQ(dones[0].xs, t3);
    EXPECT_EQ(dones[0].error, XE_REQUEUE);
    EXPECT_EQ(dones[1].xs, t4);
    EXPECT_EQ(dones[2].xs, t1);
    EXPECT_EQ(dones[2].error, XE_BUSY);
    EXPECT_EQ(r.ring(s3) & 3u, 2u);  // skipped by the script
    EXPECT_EQ(r.ring(s3 + 1) & 3u, 2u);
    // Tag 2, already started, runs on.
    dones.clear();
    r.complete(t2, 0);
    ASSERT_EQ(dones.size(), 1u);
    EXPECT_EQ(dones[0].error, XE_NOERROR);
}

TEST_F(Esiop, ATaggedCommandToANewLunGetsItsTagTable) {
    Rig r;
    r.tagged(1, 0);
    // Tagging was turned on through LUN 0, so the driver has not seen LUN 2 until this command and
    // must build both its record and its tag table on the way.
    struct scsipi_xfer* xs = r.post(1, 2, 5);
    EXPECT_TRUE(dones.empty());
    auto* et = reinterpret_cast<struct esiop_target*>(r.sc.sc_c.targets[1]);
    struct esiop_dsatbl* t = et->esiop_lun[2]->lun_tagtbl;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(r.chip.ram[et->lun_table_offset + 3 + 2 * 2], uint32_t(t->tbl_dsa));
    EXPECT_EQ(t->tbl[5], uint32_t(r.cmd_of(xs)->cmd_c.dsa));
    // A tag without a command holds its own number instead of a table address, so entry 6 reads 6
    // while entry 5 points to the command.
    EXPECT_EQ(t->tbl[6], 6u);
}

TEST_F(Esiop, ARejectedTagMakesTheCommandUntaggedOrResetsTheBus) {
    Rig r;
    r.tagged(1, 0);
    struct scsipi_xfer* t5 = r.post(1, 0, 5);
    r.chip.regs[SIOP_SFBR] = 0x07;
    // The reject in SFBR does not say what was refused; the driver looks at the message it sent
    // last, so that is set here to an identify followed by a tag message.
    r.table_of(t5)->siop_tables.msg_out[0] = 0xc0;
    r.table_of(t5)->siop_tables.msg_out[1] = MSG_SIMPLE_Q_TAG;
    EXPECT_EQ(r.script_int(t5, A_int_msgin), 1);
    auto* et = reinterpret_cast<struct esiop_target*>(r.sc.sc_c.targets[1]);
    EXPECT_EQ(r.chip.ram[et->lun_table_offset + 2], uint32_t(r.cmd_of(t5)->cmd_c.dsa));
    EXPECT_EQ(r.dsp(), sp::esiop_script_entry_ack_cont);
    // The register copy has to lose the tag too, because the driver finds the command for the next
    // script interrupt from that register.
    EXPECT_EQ(r.chip.regs[ESIOP_REG_TLQ] & ESIOP_TLQ_TAG_VALID, 0);
    // Its completion now comes without the tag.
    r.complete(t5, 0);
    ASSERT_EQ(dones.size(), 1u);
    EXPECT_EQ(dones[0].xs, t5);

    // With an untagged command running, the bus is reset instead.
    struct scsipi_xfer* t6 = r.post(1, 0, 6);
    r.table_of(t6)->siop_tables.msg_out[0] = 0xc0;
    r.table_of(t6)->siop_tables.msg_out[1] = MSG_SIMPLE_Q_TAG;
    struct esiop_cmd other {};
    other.cmd_c.status = CMDST_ACTIVE;
    et->esiop_lun[0]->active = &other;
    (void)host::console_take();
    r.script_int(t6, A_int_msgin);
    EXPECT_TRUE(r.chip.wrote(SIOP_SCNTL1, SCNTL1_RST));
    EXPECT_NE(host::console_take().find("untagged command already running for target 1 lun 0 (status 2)"),
              std::string::npos);
    et->esiop_lun[0]->active = nullptr;
}

TEST_F(Esiop, AMessageRejectIsTakenForTheLastMessageSent) {
    struct Case {
        std::vector<uint8_t> out;
        uint32_t dsp;
        int status;        // the target's negotiation state after
        bool untagged;     // the command became the LUN's untagged one
        bool dt_left;      // DT still offered
    } const cases[] = {
        // Wide refused on a target allowed synchronous transfers: SDTR next.
        {{0xc0, 0x01, 2, 0x03, 1}, sp::esiop_script_entry_send_msgout, TARST_SYNC_NEG, false, true},
        // PPR behind a tag message: the PPR was refused, not the tag.
        {{0xc0, 0x20, 5, 0x01, 6, 0x04, 9, 0, 31, 1, 2}, sp::esiop_script_entry_ack_cont, TARST_OK, false, false},
        // The tag alone.
        {{0xc0, 0x20, 5}, sp::esiop_script_entry_ack_cont, TARST_PPR_NEG, true, true},
    };
    for (const Case& c : cases) {
        Rig r;
        r.tagged(1, 0);
        struct siop_common_tgt* tgt = r.sc.sc_c.targets[1];
        // Synchronous transfers must be allowed for a refused wide request to lead on to SDTR, and
        // DT starts out set so that only a refused PPR can be seen to remove it.
        tgt->flags |= TARF_SYNC | TARF_DT;
        tgt->status = TARST_PPR_NEG;
        struct scsipi_xfer* xs = r.post(1, 0, 5);
        struct esiop_xfer* x = r.table_of(xs);
        // Wipes the message the driver composed while posting, so the handler finds only the bytes
        // of this case. The count must match them, since it says how much was sent.
        memset(x->siop_tables.msg_out, 0, sizeof x->siop_tables.msg_out);
        memcpy(x->siop_tables.msg_out, c.out.data(), c.out.size());
        x->siop_tables.t_msgout.count = static_cast<uint32_t>(c.out.size());
        r.chip.regs[SIOP_SFBR] = 0x07;
        r.script_int(xs, A_int_msgin);
        EXPECT_EQ(r.dsp(), c.dsp) << c.out.size();
        EXPECT_EQ(tgt->status, c.status) << c.out.size();
        auto* et = reinterpret_cast<struct esiop_target*>(tgt);
        // Checked both ways: the command must become the LUN's untagged one when the tag was
        // refused, and must not when a negotiation was.
        EXPECT_EQ(et->esiop_lun[0]->active == r.cmd_of(xs), c.untagged) << c.out.size();
        EXPECT_EQ((tgt->flags & TARF_DT) != 0, c.dt_left) << c.out.size();
        EXPECT_FALSE(r.chip.wrote(SIOP_SCNTL1, SCNTL1_RST));
        et->esiop_lun[0]->active = nullptr;
    }
}

TEST_F(Esiop, ExtendedMessagesLongerThanTheAreaAreRejected) {
    struct Case {
        uint8_t len;
        bool rejected;
    } const cases[] = {{2, false}, {14, false}, {15, true}, {255, true}, {0, true}, {1, true}};
    for (const Case& c : cases) {
        Rig r;
        struct scsipi_xfer* xs = r.post(1, 0, -1);
        struct esiop_xfer* x = r.table_of(xs);
        x->siop_tables.msg_in[0] = 0x01;
        x->siop_tables.msg_in[1] = c.len;
        // Starts at 0 so that a count found afterwards was set by the handler; on a reject it must
        // still be 0.
        x->siop_tables.t_extmsgdata.count = 0;
        r.script_int(xs, A_int_extmsgin);
        if (c.rejected) {
            EXPECT_EQ(r.dsp(), sp::esiop_script_entry_send_msgout) << int(c.len);
            EXPECT_EQ(x->siop_tables.msg_out[0], 0x07);
            EXPECT_EQ(x->siop_tables.t_msgout.count, 1u);
            EXPECT_EQ(x->siop_tables.t_extmsgdata.count, 0u);
        } else {
            EXPECT_EQ(r.dsp(), sp::esiop_script_entry_ext_data) << int(c.len);
            EXPECT_EQ(x->siop_tables.t_extmsgdata.count, uint32_t(c.len - 1));
        }
        const bool big = host::console_take().find("extended message too big") != std::string::npos;
        EXPECT_EQ(big, c.len > 14) << int(c.len);
    }
}

TEST_F(Esiop, DoneForACommandNotActiveStillFreesIt) {
    Rig r;
    struct scsipi_xfer* xs = r.post(1, 0, -1);
    const int before = r.free_cmds();
    // Puts the record in a state the handler does not expect on a done interrupt. The transfer
    // must still be reported and the record returned, or the pool would shrink by one each time.
    r.cmd_of(xs)->cmd_c.status = CMDST_DONE;
    r.table_of(xs)->siop_tables.status = 0;
    r.script_int(xs, A_int_done);
    ASSERT_EQ(dones.size(), 1u);
    EXPECT_EQ(r.free_cmds(), before + 1);
    EXPECT_EQ(r.dsp(), sp::esiop_script_entry_sched);
    // Without any command it only restarts the scheduler.
    r.script_int(nullptr, A_int_done);
    EXPECT_EQ(dones.size(), 1u);
    EXPECT_EQ(r.dsp(), sp::esiop_script_entry_sched);
}

TEST_F(Esiop, SelectionTimeoutFreesTheSlotAndWrapsAt255) {
    struct Case {
        uint8_t slot;
        uint8_t next;
    } const cases[] = {{0, 1}, {254, 255}, {255, 0}};
    for (const Case& c : cases) {
        Rig r;
        struct scsipi_xfer* xs = r.post(1, 0, -1);
        const uint32_t tlq = r.table_of(xs)->tlq;
        r.chip.regs[ESIOP_REG_SLOTI] = c.slot;
        // The script keeps its place twice, as an index and as an address, and the driver must
        // advance both. From slot 255 the index returns to 0 and the address to the start of the
        // ring.
        r.chip.w4(ESIOP_REG_SLOTA, kRamBus + 4 * (kRing + c.slot));
        r.chip.ram[kRing + c.slot] = uint32_t(r.cmd_of(xs)->cmd_c.dsa);
        r.scsi_int(tlq, 0x400);
        // The script stopped before it could free the slot itself, so the driver does it;
        // otherwise the restarted scheduler would not see the slot as free.
        EXPECT_EQ(r.ring(c.slot), 1u);
        EXPECT_EQ(r.chip.regs[ESIOP_REG_SLOTI], c.next);
        EXPECT_EQ(r.chip.r4(ESIOP_REG_SLOTA), kRamBus + 4 * (kRing + c.next)) << int(c.slot);
        ASSERT_EQ(dones.size(), 1u);
        EXPECT_EQ(dones[0].error, XE_SELTIMEOUT);
        EXPECT_EQ(r.dsp(), sp::esiop_script_entry_sched);
        // A target still being probed loses its LUN record.
        auto* et = reinterpret_cast<struct esiop_target*>(r.sc.sc_c.targets[1]);
        EXPECT_EQ(et->esiop_lun[0], nullptr);
    }
}

// A target letting the bus go before its status lost the command: it is
// retried, not passed on to a sense fetch whose NO SENSE would make it a
// success that moved nothing.  With a status received, sense is asked for.
TEST_F(Esiop, AnUnexpectedDisconnectRetriesALostCommandAndAsksForSenseAfterAStatus) {
    struct Case {
        uint32_t status;  // the table's status word when the bus went free
        int error;
        int xs_status;
        bool message;
    } const cases[] = {
        {0xff, XE_TIMEOUT, 0xfe, true},
        {0x00, XE_BUSY, 0x02, false},
        {0x02, XE_BUSY, 0x02, false},
    };
    for (const Case& c : cases) {
        Rig r;
        struct scsipi_xfer* xs = r.post(1, 0, -1);
        r.table_of(xs)->siop_tables.status = c.status;
        (void)host::console_take();
        r.scsi_int(r.table_of(xs)->tlq, 0x4);
        ASSERT_EQ(dones.size(), 1u);
        EXPECT_EQ(dones[0].error, c.error) << c.status;
        EXPECT_EQ(dones[0].status, c.xs_status) << c.status;
        EXPECT_EQ(xs->resid, xs->datalen) << "nothing counted as moved";
        EXPECT_EQ(host::console_take().find("sd(1:0): unexpected disconnect\n") != std::string::npos, c.message);
        // The whole page is free again, so neither path leaves a record behind.
        EXPECT_EQ(r.free_cmds(), ESIOP_NCMDPB);
        EXPECT_EQ(r.dsp(), sp::esiop_script_entry_sched);
        EXPECT_FALSE(r.chip.wrote(SIOP_SCNTL1, SCNTL1_RST));
    }
}

TEST_F(Esiop, ATimeoutResetsTheBusAndOnlyThatCommandReportsIt) {
    Rig r;
    struct scsipi_xfer* a = r.post(1, 0, -1);
    struct scsipi_xfer* b = r.post(2, 0, -1);
    // Called as the callout would call it. This only starts the bus reset; the commands are
    // reported when the chip's own reset interrupt comes in.
    esiop_timeout(r.cmd_of(a));
    EXPECT_TRUE(r.chip.wrote(SIOP_SCNTL1, SCNTL1_RST));
    EXPECT_TRUE(dones.empty());
    r.scsi_int(0, 0x2);  // the reset comes back as an interrupt
    ASSERT_EQ(dones.size(), 2u);
    for (const Done& d : dones) EXPECT_EQ(d.error, d.xs == a ? XE_TIMEOUT : XE_RESET);
    // The order in which the reset reports the two is left open, so the test asks only that both
    // appear.
    EXPECT_TRUE(dones[0].xs == a || dones[1].xs == a);
    EXPECT_TRUE(dones[0].xs == b || dones[1].xs == b);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), AEV_RESET);
    // The reset ends whatever transfer agreement the target had, so its negotiation state goes
    // back to the beginning.
    EXPECT_EQ(r.sc.sc_c.targets[1]->status, TARST_ASYNC);
    for (int s = 0; s < 256; s++) ASSERT_EQ(r.ring(s), 1u);
}

TEST_F(Esiop, AChipThatNeverReportsTheResetIsRecoveredAtTheNextTick) {
    Rig r;
    struct scsipi_xfer* a = r.post(1, 0, -1);
    struct scsipi_xfer* b = r.post(2, 0, -1);
    esiop_timeout(r.cmd_of(a));
    EXPECT_TRUE(dones.empty());
    // The second time-out for the same command, with no interrupt in between, makes the driver do
    // the recovery itself and not wait for the chip any longer.
    esiop_timeout(r.cmd_of(a));  // the re-armed callout, no interrupt since
    ASSERT_EQ(dones.size(), 2u);
    for (const Done& d : dones) EXPECT_EQ(d.error, d.xs == a ? XE_TIMEOUT : XE_RESET);
    EXPECT_TRUE(dones[0].xs == b || dones[1].xs == b);
    EXPECT_NE(host::console_take().find("no interrupt after the bus reset"), std::string::npos);
}

TEST_F(Esiop, ChipReportedTlqOutsideTheTablesResetsInsteadOfIndexing) {
    Rig r;
    r.post(1, 0, -1);
    // In turn: target 255 with LUN 8 and tag 255, target 16, one past the last, and the known
    // target 1 with LUN 200. The last shows that a good target does not excuse a bad LUN.
    const uint32_t tlqs[] = {0x07u | 255u << 8 | 8u << 16 | 255u << 24, 0x03u | 16u << 8, 0x03u | 1u << 8 | 200u << 16};
    for (uint32_t tlq : tlqs) {
        // Set up by hand because script_int takes the word from a real command's table and cannot
        // produce these.
        r.chip.w4(ESIOP_REG_TLQ, tlq);
        r.chip.regs[SIOP_ISTAT] = ISTAT_DIP;
        r.chip.regs[SIOP_DSTAT] = 0x84;
        r.chip.w4(SIOP_DSPS, A_int_extmsgdata);
        r.chip.writes.clear();
        esiop_intr(&r.sc);
        EXPECT_TRUE(r.chip.wrote(SIOP_SCNTL1, SCNTL1_RST)) << std::hex << tlq;
    }
    // The posted command is still pending: the handler only asked for a bus reset, and no reset
    // interrupt followed to end it.
    EXPECT_TRUE(dones.empty());
}

}  // namespace
