// The i8255x serial EEPROM, chip information, MDI access and media back
// ends over a fake register window: a bit-level 93Cx6 behind the EEPROM
// register (read, write enable/disable, write with a busy phase) and an MDI
// register whose ready bit comes after a set number of reads.
// Checksum constants were computed with python3 (sum of the words & 0xffff).
#include <stdint.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dev/ic/fxpvar.h"
#include "dev/mii/tests/mii_test_tree.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/systm.h"
#include "tests/host/host_autoconf.h"
#include "tests/host/host_kernel.h"

namespace {

// ---- A 93C46/93C56/93C66 at the pin level.
struct FakeEeprom {
    // The words vector must hold 1 << addrbits entries, because addresses are masked or shifted in
    // with this width and index it without a bounds check. Rig sets both together.
    int addrbits = 6;
    std::vector<uint16_t> words;
    bool write_protect = false;  // takes commands, programs nothing
    int stuck_word = -1;         // a cell that keeps its value
    int busy_reads = 3;          // data-out reads that show busy after a write
    bool never_ready = false;
    // A read is logged once its last address bit is in, a write once its sixteenth data bit is in.
    // A write is logged even when the write-enable latch is off, so an entry here does not prove
    // that a word changed.
    std::vector<std::string> cmds;  // "read N", "ewen", "ewds", "write N V"
    int busy_polls = 0;             // data-out reads seen busy

    // Called for each write to the EEPROM register with the new level of all pins. Commands
    // advance only on a rising clock while chip select is high, and dropping chip select ends
    // whatever was in progress.
    void pins(uint16_t v) {
        const bool cs = v & FXP_EEPROM_EECS, sk = v & FXP_EEPROM_EESK, di = v & FXP_EEPROM_EEDI;
        if (!cs) {
            // Programming starts when chip select falls, not at the last data bit, so a write
            // whose chip select stays high changes nothing.
            if (pending_) {
                pending_ = false;
                if (!write_protect && waddr_ != stuck_word) words[waddr_] = wdata_;
                // The busy phase runs even when the word was not stored. A protected part or a
                // stuck cell therefore looks like a normal write on the pins, and the driver can
                // notice only by reading the word back. The value -1 is never counted down, so the
                // part stays busy.
                busy_left_ = never_ready ? -1 : busy_reads;
            }
            ph_ = ph::idle;
            dout_ = true;
            cs_ = false;
            sk_ = sk;
            return;
        }
        // Status mode is decided once, when chip select rises, and is entered only if a busy phase
        // is still open. Without that the data-out line would show its idle level.
        if (!cs_) status_ = busy_left_ != 0;
        cs_ = true;
        if (sk && !sk_) rising(di);
        sk_ = sk;
    }
    // In status mode each call uses up one busy read: with busy_reads at 3 the first three calls
    // return false and the fourth returns true. Once a start bit has been clocked in, the phase is
    // no longer idle and the command's own output level is returned.
    bool dout() {
        if (status_ && ph_ == ph::idle) {
            if (busy_left_ == 0) return true;
            busy_polls++;
            if (busy_left_ > 0) busy_left_--;
            return false;
        }
        return dout_;
    }

private:
    enum class ph { idle, op, addr, out, data, done } ph_ = ph::idle;
    bool cs_ = false, sk_ = false, dout_ = true, status_ = false, ewen_ = false, pending_ = false;
    int n_ = 0, bit_ = 0, busy_left_ = 0;
    unsigned op_ = 0, addr_ = 0, data_ = 0;
    uint16_t waddr_ = 0, wdata_ = 0;
    // Wraps a sequential read from the last word back to word 0.
    unsigned mask() const { return (1u << addrbits) - 1; }

    // Takes one bit per rising clock: a start bit, two opcode bits, addrbits address bits and, for
    // a write, sixteen data bits, the highest bit first in each group.
    void rising(bool di) {
        switch (ph_) {
            case ph::idle:
                // The first clock ends the status display. Zeros clocked before the start bit are
                // otherwise ignored, since the phase leaves idle only on a 1.
                status_ = false;
                if (di) {
                    ph_ = ph::op;
                    n_ = 0;
                    op_ = 0;
                }
                break;
            case ph::op:
                op_ = op_ << 1 | di;
                if (++n_ == 2) {
                    ph_ = ph::addr;
                    n_ = 0;
                    addr_ = 0;
                }
                break;
            case ph::addr:
                addr_ = addr_ << 1 | di;
                // The part counts its own address width, not the driver's. If the driver sends 6
                // bits to a 7-bit part, the clock meant for the first data bit completes the
                // address here.
                if (++n_ == addrbits) address_done();
                break;
            case ph::out:
                // After sixteen bits the next clock moves on to the following word without a new
                // command. The first clock of a read takes bit_ from 16 to 15, so bit 15 comes out
                // first.
                if (bit_ == 0) {
                    addr_ = (addr_ + 1) & mask();
                    bit_ = 16;
                }
                bit_--;
                dout_ = (words[addr_] >> bit_) & 1;
                break;
            case ph::data:
                data_ = (data_ << 1 | di) & 0xffff;
                if (++n_ == 16) {
                    cmds.push_back("write " + std::to_string(addr_) + " " + std::to_string(data_));
                    // Without an earlier ewen the data is dropped here: pending_ stays false and
                    // the fall of chip select stores nothing.
                    if (ewen_) {
                        pending_ = true;
                        waddr_ = static_cast<uint16_t>(addr_);
                        wdata_ = static_cast<uint16_t>(data_);
                    }
                    ph_ = ph::done;
                }
                break;
            case ph::done:
                break;
        }
    }
    void address_done() {
        n_ = 0;
        if (op_ == 2) {
            cmds.push_back("read " + std::to_string(addr_));
            ph_ = ph::out;
            bit_ = 16;
            // The line drops on the very clock that completes the address. Until then it is high,
            // so the number of address clocks before the first 0 reveals the address width.
            dout_ = false;  // the dummy zero
        } else if (op_ == 1) {
            ph_ = ph::data;
            data_ = 0;
        } else if (op_ == 0) {
            // For opcode 0 the top two address bits select the operation: at 6 bits an address of
            // 0x30 gives 0x30 >> 4 = 3, write enable, and 0x00 gives write disable. The values 1
            // and 2 are logged as "other" and leave the latch alone.
            const unsigned top = addr_ >> (addrbits - 2);
            if (top == 3) ewen_ = true;
            if (top == 0) ewen_ = false;
            cmds.push_back(top == 3 ? "ewen" : top == 0 ? "ewds" : "other");
            ph_ = ph::done;
        } else {
            // Opcode 3 is swallowed: it leaves no entry in cmds and changes no word.
            ph_ = ph::done;
        }
    }
};

// ---- The register window.
struct FakeRegs {
    FakeEeprom rom;
    std::map<int, std::map<int, uint16_t>> phy;  // phy -> reg -> value
    // Counted afresh for each command, because a write to the MDI register sets mdi_reads back to
    // 0. With 1 the first read after a command already shows ready.
    int mdi_ready_after = 1;                     // reads of the MDI register until ready; 0 never
    uint32_t mdi_cmd = 0;
    int mdi_reads = 0;
    std::vector<uint32_t> mdi_cmds;
    // Values are widened to 32 bits whatever the access width, and the order is that of the
    // accesses, so a test can check what the driver wrote first.
    std::vector<std::pair<int, uint32_t>> writes;  // (offset, value) outside the EEPROM register

    uint32_t read(bus_size_t o) {
        if (o == FXP_CSR_EEPROMCONTROL) return rom.dout() ? FXP_EEPROM_EEDO : 0;
        if (o == FXP_CSR_MDICONTROL) {
            mdi_reads++;
            const bool ready = mdi_ready_after != 0 && mdi_reads >= mdi_ready_after;
            // The data bits are returned whether or not ready is set, so a driver that gives up
            // waiting still sees the register's value.
            return (mdi_cmd & 0x0fff0000u) | (mdi_cmd & 0xffff) | (ready ? FXP_MDI_READY : 0);
        }
        return 0;
    }
    void write(bus_size_t o, uint32_t v) {
        if (o == FXP_CSR_EEPROMCONTROL) {
            rom.pins(static_cast<uint16_t>(v));
            return;
        }
        writes.push_back({static_cast<int>(o), v});
        if (o == FXP_CSR_MDICONTROL) {
            mdi_cmds.push_back(v);
            mdi_reads = 0;
            // The PHY address sits in bits 21 to 25 and the register in bits 16 to 20: 0x08220000
            // is opcode 2, PHY 1, register 2. The answer to a read is worked out now and handed
            // back by later reads of the MDI register.
            const int p = (v >> 21) & 0x1f, r = (v >> 16) & 0x1f;
            // A PHY or register that was not set up reads as 0xffff, like an undriven bus. The
            // count() checks come first because operator[] alone would create the entry with value
            // 0.
            if (((v >> 26) & 3) == FXP_MDI_READ)
                mdi_cmd = (v & 0xffff0000u) | (phy.count(p) && phy[p].count(r) ? phy[p][r] : 0xffff);
            else
                mdi_cmd = v, phy[p][r] = static_cast<uint16_t>(v);
        }
    }
};

FakeRegs* regs_of(void* t) { return static_cast<FakeRegs*>(t); }
// Offsets are compared whole in FakeRegs, so a narrow access reaches a register only at its base
// offset and sees its low bits.
uint8_t r1(void* t, bus_space_handle_t, bus_size_t o) { return static_cast<uint8_t>(regs_of(t)->read(o)); }
uint16_t r2(void* t, bus_space_handle_t, bus_size_t o) { return static_cast<uint16_t>(regs_of(t)->read(o)); }
uint32_t r4(void* t, bus_space_handle_t, bus_size_t o) { return regs_of(t)->read(o); }
void w1(void* t, bus_space_handle_t, bus_size_t o, uint8_t v) { regs_of(t)->write(o, v); }
void w2(void* t, bus_space_handle_t, bus_size_t o, uint16_t v) { regs_of(t)->write(o, v); }
void w4(void* t, bus_space_handle_t, bus_size_t o, uint32_t v) { regs_of(t)->write(o, v); }

// A device state named fxp0 over the fake window.
struct Rig {
    FakeRegs regs;
    struct bus_space tag {};
    struct device dev {};
    // Owned by the rig and deleted in its destructor. A test that hands the pointer to a device
    // must take it back before the rig goes out of scope.
    struct fxp_dev_state* sc = new fxp_dev_state{};

    Rig(int addrbits = 6, int flags = 0) {
        host::reset_machine_state();
        // The accessors turn this cookie back into the FakeRegs, so the tag points into the rig
        // itself and a copied or moved rig would still use the old window.
        tag.bs_cookie = &regs;
        tag.bs_r_1 = r1;
        tag.bs_r_2 = r2;
        tag.bs_r_4 = r4;
        tag.bs_w_1 = w1;
        tag.bs_w_2 = w2;
        tag.bs_w_4 = w4;
        strcpy(dev.dv_xname, "fxp0");
        dev.dv_flags = DEVF_ACTIVE;
        dev.dv_private = sc;
        sc->dev = &dev;
        sc->st = &tag;
        sc->sh = 0;
        sc->flags = flags;
        // Handlers that are given only the ifnet, such as the media callbacks, find the device
        // state through if_softc.
        sc->ec.ec_if.if_softc = sc;
        strcpy(sc->ec.ec_if.if_xname, "fxp0");
        regs.rom.addrbits = addrbits;
        regs.rom.words = image(1 << addrbits);
        (void)host::console_take();
    }
    ~Rig() {
        // The media entries hang off a list inside sc, so they have to be freed while sc still
        // exists.
        ifmedia_removeall(&sc->mii.media);
        delete sc;
    }

    // Words i * 0x0101 + 0x1234 with the station address 00:11:22:33:44:55,
    // word 3 = 3, word 6 = an MII PHY at 1, word 10 with dynamic standby,
    // and a good checksum in the last word.
    static std::vector<uint16_t> image(int n) {
        std::vector<uint16_t> w(n);
        // Word 20, for instance, is 0x1414 + 0x1234 = 0x2648. Distinct values make a read or write
        // at the wrong address show up.
        for (int i = 0; i < n; i++) w[i] = static_cast<uint16_t>(i * 0x0101 + 0x1234);
        w[0] = 0x1100, w[1] = 0x3322, w[2] = 0x5544, w[3] = 3, w[6] = 0x0101, w[10] = 0x0002;
        // The checksum makes the 16-bit sum of all words 0xbaba. At 64 words the other 63 add up
        // to 0x3a8b, and 0xbaba - 0x3a8b is 0x802f. A 128-word image just keeps the pattern in its
        // last word.
        w[n - 1] = n == 64 ? 0x802f : n == 256 ? 0x824f : w[n - 1];
        return w;
    }
    std::vector<std::string> cmds_of(const char* kind) {
        std::vector<std::string> out;
        for (const std::string& c : regs.rom.cmds)
            if (c.rfind(kind, 0) == 0) out.push_back(c);
        return out;
    }
    std::vector<int> media_words() {
        std::vector<int> out;
        for (struct ifmedia_entry* e = sc->mii.media.ifm_list.tqh_first; e != nullptr; e = e->ifm_list.tqe_next)
            out.push_back(e->ifm_media);
        return out;
    }
};

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

}  // namespace

TEST(fxp_eeprom, autosize_finds_the_dummy_zero_at_6_and_8_bits_only) {
    struct row {
        int addrbits;
        int width;
    };
    for (row r : {row{6, 6}, row{8, 8}, row{7, 0}}) {
        SCOPED_TRACE(r.addrbits);
        Rig rig(r.addrbits);
        fxp_autosize_eeprom(rig.sc);
        EXPECT_EQ(rig.sc->eeprom_size, r.width);
        // Chip select is dropped at the end either way.
        EXPECT_EQ(rig.regs.rom.cmds, std::vector<std::string>{"read 0"});
    }
}

TEST(fxp_eeprom, a_7_bit_part_is_reported_read_with_6_bits_and_never_rewritten) {
    Rig rig(7, FXPF_DYN_STANDBY_OFF);
    // Read with 6 address bits the part takes its seventh from the first
    // data clock: "word 10" is word 20 shifted right, here with bit 1 set.
    rig.regs.rom.words[20] = 0x0004;
    // Word 10 is 001010 in six bits; a following 0 makes it 0010100, which is 20. The driver then
    // samples the dummy zero and bits 15 to 1, so 0x0004 arrives as 0x0002 with the standby bit
    // set. Only the failed checksum keeps the driver from writing to the part.
    const std::vector<uint16_t> before = rig.regs.rom.words;
    uint8_t ea[6];
    fxp_get_info(rig.sc, ea);
    const std::string out = host::console_take();
    EXPECT_TRUE(has(out, "fxp0: failed to detect EEPROM size\n"));
    EXPECT_EQ(rig.sc->eeprom_size, 6);
    EXPECT_TRUE(has(out, "fxp0: EEPROM checksum bad; dynamic standby mode left enabled\n")) << out;
    EXPECT_TRUE(rig.cmds_of("write").empty());
    EXPECT_EQ(rig.regs.rom.words, before);
}

TEST(fxp_eeprom, get_info_reads_address_and_phy_type_after_a_selective_reset) {
    struct row {
        int addrbits;
        uint16_t word6;
        int type;
    };
    // The type comes from the upper byte without its top two bits: 0x4701 has 0x47 there, and 0x47
    // & 0x3f is 7. The first two rows also differ in part size, so both address widths are
    // covered.
    for (row r : {row{6, 0x0101, 1}, row{8, 0x4701, 7}, row{6, 0x0600, 6}}) {
        SCOPED_TRACE(r.word6);
        Rig rig(r.addrbits);
        rig.regs.rom.words[6] = r.word6;
        uint8_t ea[6] = {};
        fxp_get_info(rig.sc, ea);
        ASSERT_FALSE(rig.regs.writes.empty());
        // The list leaves out accesses to the EEPROM register, so entry 0 is the first write to
        // any other register.
        EXPECT_EQ(rig.regs.writes[0], (std::pair<int, uint32_t>{FXP_CSR_PORT, FXP_PORT_SELECTIVE_RESET}));
        EXPECT_EQ(rig.sc->eeprom_size, r.addrbits);
        EXPECT_EQ(rig.sc->phy_primary_device, r.type);
        // Each EEPROM word holds two address bytes, low byte first: word 0 is 0x1100 and gives
        // 0x00, 0x11.
        const uint8_t want[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
        EXPECT_EQ(memcmp(ea, want, 6), 0);
        // Not a dynamic-standby chip: nothing written.
        EXPECT_TRUE(rig.cmds_of("write").empty());
    }
}

TEST(fxp_eeprom, word_3_without_both_low_bits_asks_for_the_lockup_workaround) {
    for (uint16_t w3 : {0, 1, 2, 3}) {
        SCOPED_TRACE(w3);
        Rig rig;
        const int saved = boothowto;
        boothowto |= AB_VERBOSE;
        rig.regs.rom.words[3] = w3;
        uint8_t ea[6];
        fxp_get_info(rig.sc, ea);
        // boothowto is a global that other tests see, so it goes back before the check.
        boothowto = saved;
        EXPECT_EQ(has(host::console_take(), "fxp0: May need receiver lock-up workaround\n"), w3 != 3);
    }
}

TEST(fxp_eeprom, write_enables_programs_waits_and_disables) {
    Rig rig(6);
    // The width is set by hand because nothing here runs the size detection that would fill it in.
    rig.sc->eeprom_size = 6;
    uint16_t v[2] = {0xbeef, 0x0102};
    fxp_write_eeprom(rig.sc, v, 20, 2);
    // Each word gets its own enable and disable pair, so the part is left write-protected between
    // words. The log is decimal: 48879 is 0xbeef and 258 is 0x0102.
    EXPECT_EQ(rig.regs.rom.cmds, (std::vector<std::string>{"ewen", "write 20 48879", "ewds", "ewen", "write 21 258",
                                                            "ewds"}));
    EXPECT_EQ(rig.regs.rom.words[20], 0xbeef);
    EXPECT_EQ(rig.regs.rom.words[21], 0x0102);
    EXPECT_EQ(rig.regs.rom.busy_polls, 6);  // three busy reads per word
}

TEST(fxp_eeprom, a_write_that_never_finishes_is_polled_1000_times) {
    Rig rig(6);
    rig.sc->eeprom_size = 6;
    rig.regs.rom.never_ready = true;
    uint16_t v = 0x1234;
    fxp_write_eeprom(rig.sc, &v, 5, 1);
    EXPECT_EQ(rig.regs.rom.busy_polls, 1000);
    // Even after the wait runs out, the write-disable command is still sent.
    EXPECT_EQ(rig.regs.rom.cmds.back(), "ewds");
}

TEST(fxp_eeprom, checksum_is_the_last_word_over_all_the_others) {
    struct row {
        int addrbits;
        unsigned index;
        uint16_t want;
    };
    // Word 10 cleared: the sum of the others changes by 2.
    for (row r : {row{6, 63, 0x8031}, row{8, 255, 0x8251}}) {
        SCOPED_TRACE(r.addrbits);
        Rig rig(r.addrbits);
        rig.sc->eeprom_size = r.addrbits;
        // The image has 0x0002 here, so clearing it lowers the sum by 2 and the checksum must rise
        // by 2: 0x802f becomes 0x8031 and 0x824f becomes 0x8251.
        rig.regs.rom.words[10] = 0;
        const uint16_t old = rig.regs.rom.words[r.index];
        fxp_eeprom_update_cksum(rig.sc);
        EXPECT_EQ(rig.regs.rom.words[r.index], r.want);
        char line[80];
        snprintf(line, sizeof line, "fxp0: EEPROM checksum @ 0x%x: 0x%04x -> 0x%04x\n", r.index, old, r.want);
        EXPECT_TRUE(has(host::console_take(), line));
        EXPECT_EQ(rig.cmds_of("write"), std::vector<std::string>{"write " + std::to_string(r.index) + " " +
                                                                 std::to_string(r.want)});
    }
}

// The one-time rewrite of word 10 on chips that must not use dynamic
// standby, and what keeps it from damaging a part it cannot trust.
TEST(fxp_eeprom, dynamic_standby_repair) {
    struct row {
        const char* what;
        int addrbits;
        bool dyn_off_chip;
        uint16_t word10;
        bool bad_sum;
        bool write_protect;
        int stuck_word;
        uint16_t want10;
        bool rewritten;     // word 10 and the checksum written
        const char* line;   // console text expected
    };
    const row rows[] = {
        {"64 words", 6, true, 0x0002, false, false, -1, 0x0000, true, "fxp0: new EEPROM ID: 0x0000\n"},
        {"256 words", 8, true, 0x0002, false, false, -1, 0x0000, true, "fxp0: new EEPROM ID: 0x0000\n"},
        {"other bits kept", 6, true, 0x4703, false, false, -1, 0x4701, true, "fxp0: new EEPROM ID: 0x4701\n"},
        {"already clear", 6, true, 0x0000, false, false, -1, 0x0000, false, nullptr},
        {"not such a chip", 6, false, 0x0002, false, false, -1, 0x0002, false, nullptr},
        {"bad checksum", 6, true, 0x0002, true, false, -1, 0x0002, false,
         "fxp0: EEPROM checksum bad; dynamic standby mode left enabled\n"},
        {"part ignores writes", 6, true, 0x0002, false, true, -1, 0x0002, false,
         "fxp0: EEPROM kept ID 0x0002; not rewritten\n"},
        {"checksum cell stuck", 6, true, 0x0002, false, false, 63, 0x0002, false,
         "fxp0: EEPROM checksum not rewritten; ID 0x0002 put back\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        Rig rig(r.addrbits, r.dyn_off_chip ? FXPF_DYN_STANDBY_OFF : 0);
        // A reference to the part's live contents; the copy taken further down as before is what
        // later comparisons use.
        auto& w = rig.regs.rom.words;
        const int last = (1 << r.addrbits) - 1;
        // Keep the sum right for the word 10 of the row.
        w[last] = static_cast<uint16_t>(w[last] + w[10] - r.word10);
        // Stored only after the last word was adjusted, since that step needs the old word 10. For
        // 0x4703 the checksum becomes 0x802f + 0x0002 - 0x4703 = 0x392e.
        w[10] = r.word10;
        if (r.bad_sum) w[last] ^= 0x0100;
        rig.regs.rom.write_protect = r.write_protect;
        rig.regs.rom.stuck_word = r.stuck_word;
        const std::vector<uint16_t> before = w;
        uint8_t ea[6];
        fxp_get_info(rig.sc, ea);
        const std::string out = host::console_take();
        EXPECT_EQ(w[10], r.want10);
        if (r.line != nullptr) { EXPECT_TRUE(has(out, r.line)) << out; }
        // The warning comes before the attempt to write, so it is expected for the protected part
        // and the stuck checksum cell too, where the repair does not take.
        EXPECT_EQ(has(out, "WARNING: Disabling dynamic standby mode in EEPROM to work around a\n"),
                  r.dyn_off_chip && (r.word10 & 2) && !r.bad_sum)
            << out;
        if (r.rewritten) {
            EXPECT_TRUE(has(out, "fxp0: WARNING: hardware bug.  You must reset the system before using this\n"));
            EXPECT_TRUE(has(out, "fxp0: WARNING: interface.\n"));
            uint16_t sum = 0;
            for (uint16_t x : w) sum = static_cast<uint16_t>(sum + x);
            EXPECT_EQ(sum, 0xbaba);
            // Two writes and no more: word 10 and the checksum. The loop below confirms that the
            // other words were left alone.
            EXPECT_EQ(rig.cmds_of("write").size(), 2u);
            for (int i = 0; i <= last; i++)
                if (i != 10 && i != last) { EXPECT_EQ(w[i], before[i]) << i; }
            // The next attach finds nothing to do.
            rig.regs.rom.cmds.clear();
            // The command log was cleared and the console text already taken, so the checks that
            // follow see this second run alone.
            fxp_get_info(rig.sc, ea);
            EXPECT_TRUE(rig.cmds_of("write").empty());
            EXPECT_FALSE(has(host::console_take(), "WARNING"));
        } else {
            // With the checksum cell stuck, word 10 is first changed and then written back, so the
            // old word and the old checksum agree again.
            EXPECT_EQ(w, before);
            // The protected and stuck rows are left out because there the driver does send write
            // commands, without lasting effect.
            if (!r.write_protect && r.stuck_word < 0) { EXPECT_TRUE(rig.cmds_of("write").empty()); }
        }
    }
}

// ---- MDI.

TEST(fxp_mdi, commands_carry_phy_register_and_opcode) {
    Rig rig;
    rig.regs.phy[1][2] = 0x02a8;
    EXPECT_EQ(fxp_mdi_read(&rig.dev, 1, 2), 0x02a8);
    // The value is wider than 16 bits on purpose. Its bit 16 must be cut off, or it would land in
    // the register field and turn register 4 into 5.
    fxp_mdi_write(&rig.dev, 31, 4, 0x1abcd);
    ASSERT_EQ(rig.regs.mdi_cmds.size(), 2u);
    EXPECT_EQ(rig.regs.mdi_cmds[0], (1u << 21) | (2u << 16) | 0x08000000u);
    // The fields add up to 0x07e4abcd.
    EXPECT_EQ(rig.regs.mdi_cmds[1], (31u << 21) | (4u << 16) | 0x04000000u | 0xabcd);
    EXPECT_EQ(host::console_take(), "");
}

TEST(fxp_mdi, the_ready_wait_is_bounded_and_logged) {
    struct row {
        int ready_after;  // reads; 0 never
        bool logged;
    };
    // 10,000 waits of 10 us: ready on read 10,000 is the last in time.
    for (row r : {row{10000, false}, row{10001, true}, row{0, true}}) {
        SCOPED_TRACE(r.ready_after);
        Rig rig;
        rig.regs.phy[1][1] = 0x782d;
        // Applies to the write below as well, because each command restarts the count of reads.
        rig.regs.mdi_ready_after = r.ready_after;
        host::delay_total_us = 0;
        EXPECT_EQ(fxp_mdi_read(&rig.dev, 1, 1), 0x782d);  // what was read, timed out or not
        EXPECT_LE(host::delay_total_us, 100000u);
        // Taking the console text empties it, so the check after the write sees only what the
        // write printed.
        EXPECT_EQ(has(host::console_take(), "fxp0: fxp_mdi_read: timed out\n"), r.logged);
        fxp_mdi_write(&rig.dev, 1, 0, 0x8000);
        EXPECT_EQ(has(host::console_take(), "fxp0: fxp_mdi_write: timed out\n"), r.logged);
    }
}

// ---- Media back ends.

TEST(fxp_media, the_phy_type_chooses_the_back_end) {
    // Walks the table up to a matching type or the entry with type -1, which serves as both
    // default and end mark. The loop has no other bound, so the table must keep that entry.
    auto pick = [](int type) {
        for (const struct fxp_phytype* p = fxp_phytype_table;; p++)
            if (p->fp_phy == -1 || p->fp_phy == type) return p->fp_init;
    };
    EXPECT_EQ(pick(6), fxp_80c24_initmedia);
    for (int t : {0, 1, 4, 10, 63}) EXPECT_EQ(pick(t), fxp_mii_initmedia) << t;
}

TEST(fxp_media, the_80c24_has_one_hand_set_medium_and_no_mii) {
    Rig rig;
    fxp_80c24_initmedia(rig.sc);
    EXPECT_EQ(host::console_take(), "fxp0: Seeq 80c24 AutoDUPLEX media interface present\n");
    EXPECT_EQ(rig.media_words(), std::vector<int>{IFM_ETHER | IFM_MANUAL});
    EXPECT_EQ(rig.sc->flags & FXPF_MII, 0);
    EXPECT_EQ(fxp_80c24_mediachange(&rig.sc->ec.ec_if), 0);
    struct ifmediareq req {};
    // Preset to -1 so that a status handler that leaves the field alone fails the check for 0.
    req.ifm_status = -1;
    fxp_80c24_mediastatus(&rig.sc->ec.ec_if, &req);
    EXPECT_EQ(req.ifm_status, 0);
    EXPECT_EQ(req.ifm_active, 0x21);
}

namespace {

void tphy_status(struct mii_phy_state* sc) {
    sc->bus->media_status = IFM_AVALID | IFM_ACTIVE;
    sc->bus->active_media = IFM_ETHER | IFM_100_TX | IFM_FDX;
}
// Only a status poll refreshes the bus's media fields; other commands succeed without doing
// anything.
int tphy_service(struct mii_phy_state* sc, struct mii_bus_state*, int cmd) {
    if (cmd == MII_CMD_POLL_STATUS) tphy_status(sc);
    return 0;
}
void tphy_reset(struct mii_phy_state*) {}
const struct mii_phy_ops fxptphy_ops = {tphy_service, tphy_status, tphy_reset};
// Stays -1 until a PHY attaches, then holds the flags passed to it. SetUp resets it for each test.
int fxptphy_flags = -1;

// Takes the PHY whose identifier reads as this one's, keeping its flags.
const mii_test::phy_driver fxptphy = {
    &fxptphy_ops,
    [](const struct mii_attach_info* ma) { return ma->id1 == 0x02a8 ? 100 : 0; },
    [](const struct mii_attach_info* ma) { fxptphy_flags = ma->flags; },
};

// The rig's state on an autoconfigured controller whose PHYs attach
// through the MII layer.
class fxp_mii : public ::testing::Test {
protected:
    device_t parent = nullptr;
    void SetUp() override {
        // A fatal failure inside a helper only leaves that helper; this wrapper makes SetUp stop
        // as well.
        ASSERT_NO_FATAL_FAILURE(mii_test::tree_up(fxptphy, &parent));
        fxptphy_flags = -1;
    }
    void TearDown() override {
        mii_test::tree_down(parent);
    }
    // The PHYs attach below parent and the MII callbacks are handed that device, so its private
    // data and sc->dev have to point at each other. The rig's own dev is not part of the device
    // tree.
    void adopt(Rig& rig) {
        parent->dv_private = rig.sc;
        rig.sc->dev = parent;
    }
    void release(Rig& rig) {
        // Detaches the PHYs while sc still exists. The rig lives in the test body and is destroyed
        // before TearDown takes the tree down, so parent must not keep a pointer to its state.
        mii_detach(&rig.sc->mii, MII_PHY_ANY, MII_OFFSET_ANY);
        parent->dv_private = nullptr;
    }
    // A PHY at address 1 with the status and identifier registers a PHY has.
    static void phy_at_1(Rig& rig) {
        // The identifier 0x02a8 is what the test PHY driver matches on. Other addresses keep
        // reading 0xffff, so this is the one PHY to be found.
        rig.regs.phy[1] = {{MII_BMSR, 0x7809}, {MII_PHYIDR1, 0x02a8}, {MII_PHYIDR2, 0x0150}};
    }
};

}  // namespace

TEST_F(fxp_mii, without_a_phy_only_none_is_offered) {
    Rig rig;
    adopt(rig);
    rig.regs.mdi_ready_after = 1;
    fxp_mii_initmedia(rig.sc);
    // The flag tells which back end is in use, not that a PHY was found: it is set here with none
    // attached.
    EXPECT_NE(rig.sc->flags & FXPF_MII, 0);
    EXPECT_EQ(rig.sc->ec.ec_mii, &rig.sc->mii);
    EXPECT_EQ(rig.media_words(), std::vector<int>{IFM_ETHER | IFM_NONE});
    EXPECT_EQ(rig.sc->mii.media.ifm_cur->ifm_media, IFM_ETHER | IFM_NONE);
    // Disabled: none, no status, without asking a PHY.
    rig.sc->enabled = false;
    struct ifmediareq req {};
    req.ifm_status = -1;
    fxp_mii_mediastatus(&rig.sc->ec.ec_if, &req);
    EXPECT_EQ(req.ifm_status, 0);
    EXPECT_EQ(req.ifm_active, 0x22);
    release(rig);
}

TEST_F(fxp_mii, a_phy_is_attached_with_the_flags_of_the_generation) {
    struct row {
        int flags;
        int mii_flags;
    };
    for (row r : {row{0, 0x0002}, row{FXPF_FLOW_CONTROL, 0x0502}}) {
        SCOPED_TRACE(r.flags);
        Rig rig(6, r.flags);
        adopt(rig);
        phy_at_1(rig);
        fxp_mii_initmedia(rig.sc);
        // The mask picks out the bits that matter here; flow control adds 0x0500 to the 0x0002
        // seen in both rows.
        EXPECT_EQ(fxptphy_flags & 0x0702, r.mii_flags);
        ASSERT_NE(rig.sc->mii.phys.lh_first, nullptr);
        EXPECT_EQ(rig.sc->mii.phys.lh_first->phy, 1);
        EXPECT_EQ(rig.sc->mii.media.ifm_cur->ifm_media, IFM_ETHER | IFM_AUTO);
        // Enabled: the PHY's status.
        rig.sc->enabled = true;
        struct ifmediareq req {};
        fxp_mii_mediastatus(&rig.sc->ec.ec_if, &req);
        EXPECT_EQ(req.ifm_active, IFM_ETHER | IFM_100_TX | IFM_FDX);
        EXPECT_EQ(req.ifm_status, IFM_AVALID | IFM_ACTIVE);
        // Done in each pass, because the next one builds a new rig and attaches a PHY to the same
        // parent again.
        release(rig);
    }
}
