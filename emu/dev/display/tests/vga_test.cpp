// The VGA adapter as the kernel's driver meets it: through the CPU's view
// of the board (PCI configuration, the PCI I/O window for the legacy ports,
// PCI memory for the legacy window and the BAR).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "board/cats.h"
#include "board/registry.h"
#include "board/tests/refused_specs.h"
#include "board/vga_board.h"
#include "dev/display/vga.h"

namespace emu {
namespace {

// Each test calls make() first, then drives the adapter with the bus helpers and looks into the
// model through vga_, which board_ owns. A second make() in the same test replaces the whole
// board, so no register state carries over.
class VgaTest : public ::testing::Test {
protected:
    void make(const std::string& spec_text = "vga") {
        board_ = std::make_unique<CatsBoard>(clock_, config());
        DeviceSpec spec;
        std::string err;
        // ASSERT_* needs a function returning void, and a failure here leaves make() only, not the
        // test that called it.
        ASSERT_TRUE(parse_device_spec(spec_text, spec, err)) << err;
        ASSERT_TRUE(models_.create(*board_, spec, host_, err)) << err;
        // This has to follow create(), so that the firmware finds the adapter on the bus and can
        // give it a BAR address and command bits; the legacy ports and memory decode only with
        // those bits set.
        board_->firmware_configure();
        vga_ = board_->find_device<Vga>();
        ASSERT_NE(vga_, nullptr);
        dev_ = vga_->config().dev;
    }
    static BoardConfig config() {
        BoardConfig c;
        c.ram_bytes = 16u << 20;
        return c;
    }
    uint32_t cfg(unsigned reg) {
        uint32_t v = 0;
        // The device number goes in from bit 11 and the register in the low bits, with function 0:
        // device 8, register 0x10 is offset 0x4010 in the window.
        EXPECT_TRUE(board_->read(Dc21285::kConfig0Base + (dev_ << 11) + reg, 4, v, Access::Read));
        return v;
    }
    void set_cfg(unsigned reg, uint32_t v) {
        EXPECT_TRUE(board_->write(Dc21285::kConfig0Base + (dev_ << 11) + reg, 4, v));
    }
    uint8_t in(uint16_t port) {
        uint32_t v = 0;
        // A port nobody decodes still completes the bus read and gives 0xff, so a missing register
        // shows as a value and not as a failed access. PCI memory differs: there the access itself
        // fails.
        EXPECT_TRUE(board_->read(Dc21285::kIoBase + port, 1, v, Access::Read));
        return static_cast<uint8_t>(v);
    }
    void out(uint16_t port, uint8_t v) { EXPECT_TRUE(board_->write(Dc21285::kIoBase + port, 1, v)); }
    // Hands back the bus result for tests that expect nobody to answer; rd() is the variant that
    // insists on an answer.
    bool mem_read(uint32_t addr, unsigned size, uint32_t& v) {
        return board_->read(Dc21285::kMemBase + addr, size, v, Access::Read);
    }
    uint32_t rd(uint32_t addr, unsigned size = 1) {
        uint32_t v = 0;
        EXPECT_TRUE(mem_read(addr, size, v)) << std::hex << addr;
        return v;
    }
    void wr(uint32_t addr, uint32_t v, unsigned size = 1) {
        EXPECT_TRUE(board_->write(Dc21285::kMemBase + addr, size, v)) << std::hex << addr;
    }
    void seq(uint8_t i, uint8_t v) {
        out(0x3c4, i);
        out(0x3c5, v);
    }
    void gdc(uint8_t i, uint8_t v) {
        out(0x3ce, i);
        out(0x3cf, v);
    }
    uint8_t crtc(uint8_t i) {
        // Ports 0x3d4 and 0x3d5 are the colour addresses, so this helper and set_crtc() work only
        // while bit 0 of the misc register is set. A mono adapter has its CRTC at 0x3b4.
        out(0x3d4, i);
        return in(0x3d5);
    }
    void set_crtc(uint8_t i, uint8_t v) {
        out(0x3d4, i);
        out(0x3d5, v);
    }
    // The driver's ATC write: status read, index, value, status read, 0x20.
    void atc_write(uint8_t i, uint8_t v) {
        // Index and data share port 0x3c0 and a flip-flop tells them apart; the status read puts
        // it in the index state whatever came before. The index goes out without bit 0x20, since
        // palette registers refuse data while that bit is set, and the closing 0x20 turns the
        // display back on.
        in(0x3da);
        out(0x3c0, i);
        out(0x3c0, v);
        in(0x3da);
        out(0x3c0, 0x20);
    }
    // The driver's character-generator and text set-ups.
    void fontram() {
        // The map mask 4 lets writes reach plane 2 only, and memory mode 7 makes addressing
        // sequential instead of odd/even. Sequencer register 0 holds the sequencer in reset around
        // the change.
        seq(0, 1), seq(2, 4), seq(4, 7), seq(0, 3);
        // Reads come from plane 2, odd/even is off, and the window becomes 64 KiB at 0xa0000. Text
        // at 0xb8000 is out of reach until textram() runs.
        gdc(4, 2), gdc(5, 0), gdc(6, 4);
    }
    void textram() {
        // Planes 0 and 1 are writable again with odd/even addressing, so even bytes are characters
        // and odd bytes attributes.
        seq(0, 1), seq(2, 3), seq(4, 3), seq(0, 3);
        // Bits 2-3 of register 6 place the 32 KiB text window: 0x0a puts it at 0xb0000 for mono,
        // 0x0e at 0xb8000 for colour.
        gdc(4, 0), gdc(5, 0x10), gdc(6, vga_->config().mono ? 0x0a : 0x0e);
    }
    // The probe of the common VGA code: cell read-back, then the ATC toggle.
    bool probe() {
        const uint32_t old = rd(0xb8000, 2);
        wr(0xb8000, 0xa55a, 2);
        const bool cell = rd(0xb8000, 2) == 0xa55a;
        // The cell is put back before the result is judged, so the screen is unchanged on either
        // path.
        wr(0xb8000, old, 2);
        if (!cell) return false;
        in(0x3da);
        // 0x34 is index 0x14 with the display bit kept on. Reading 0x3c1 does not move the
        // flip-flop, so the next write is data, the second 0x34 an index again, and the last write
        // restores the old value. With register 0x14 at 0x00 the read-back must be 0x0f.
        out(0x3c0, 0x34);
        const uint8_t was = in(0x3c1);
        out(0x3c0, was ^ 0x0f);
        out(0x3c0, 0x34);
        const bool atc = in(0x3c1) == (was ^ 0x0f);
        out(0x3c0, was);
        return atc;
    }

    // Declared before board_, so it is destroyed after the board that was built on it.
    Clock clock_;
    std::unique_ptr<CatsBoard> board_;
    DeviceRegistry models_ = DeviceRegistry::builtin();
    HostBacking host_;
    Vga* vga_ = nullptr;
    unsigned dev_ = 8;
};

TEST_F(VgaTest, FirmwarePlacesTheFunctionWithBothSpacesOn) {
    make();
    EXPECT_EQ(cfg(0x00), 0x88115333u);
    // The shift drops the revision byte and leaves the class code: base class 3 (display),
    // subclass 0, interface 0.
    EXPECT_EQ(cfg(0x08) >> 8, 0x030000u);
    EXPECT_EQ(cfg(0x04) & 3, 3u) << "the driver matches only with I/O and memory on";
    const uint32_t bar = cfg(0x10);
    EXPECT_EQ(bar & 0xf, 0x8u) << "32-bit prefetchable memory";
    EXPECT_NE(bar & ~0xfu, 0u);
    // The usual PCI sizing: after writing all ones, the address bits below the region's size read
    // back as zero. The old address is restored before memory is read through the BAR.
    set_cfg(0x10, 0xffffffff);
    EXPECT_EQ(cfg(0x10) & ~0xfu, ~(Vga::kVramBytes - 1)) << "the BAR spans the four planes";
    set_cfg(0x10, bar);
    // Plane 2 through the BAR holds the firmware font.
    const uint32_t base = bar & ~0xfu;
    EXPECT_EQ(rd(base + 2 * Vga::kPlaneBytes + 'A' * 32 + 5), kVgaFont8x16['A' * 16 + 5]);
}

TEST_F(VgaTest, IdentityAndBarOptions) {
    make("vga,dev=12,vendor=0x1234,device=0x5678,rev=3,class0,bar64");
    EXPECT_EQ(cfg(0x00), 0x56781234u);
    EXPECT_EQ(cfg(0x08), 0x00010003u) << "class 0, subclass 1 (VGA-compatible), revision 3";
    const uint32_t lo = cfg(0x10);
    EXPECT_EQ(lo & 0x6, 0x4u) << "type 2: a 64-bit BAR";
    EXPECT_EQ(cfg(0x14), 0u) << "below 4 GiB";
    // A region smaller than 4 GiB has its size bits in the lower half, so sizing must find every
    // upper bit writable.
    set_cfg(0x14, 0xffffffff);
    EXPECT_EQ(cfg(0x14), 0xffffffffu) << "the upper half is all address";
    set_cfg(0x14, 0);
    EXPECT_EQ(cfg(0x10), lo);
}

// Ports 0x3b0-0x3df follow command bit 0, 0xa0000-0xbffff bit 1.
TEST_F(VgaTest, LegacyRangesDecodeOnlyWhileTheCommandRegisterAllows) {
    make();
    EXPECT_EQ(in(0x3cc), 0x67);
    EXPECT_EQ(rd(0xb8000, 2), 0x0720u);
    // The upper half is the status register, whose error bits clear when written as 1. Masking it
    // off makes the later writes put zeros there.
    const uint32_t cmd = cfg(0x04) & 0xffff;
    set_cfg(0x04, cmd & ~1u);
    EXPECT_EQ(in(0x3cc), 0xff) << "ports float";
    // 0x66 differs from the current 0x67 in bit 0 alone, so had the write got through, the read of
    // 0x3cc further down would show it.
    out(0x3c2, 0x66);  // dropped
    EXPECT_EQ(rd(0xb8000, 2), 0x0720u) << "memory still decodes";
    // Built from the saved cmd and not from the current value, so I/O comes back on as memory goes
    // off.
    set_cfg(0x04, cmd & ~2u);
    EXPECT_EQ(in(0x3cc), 0x67) << "the misc write above went nowhere";
    uint32_t v;
    EXPECT_FALSE(mem_read(0xb8000, 2, v)) << "nobody answers: a master abort";
    set_cfg(0x04, cmd);
    EXPECT_EQ(rd(0xb8000, 2), 0x0720u);

    make("vga,io=off");
    EXPECT_EQ(cfg(0x04) & 3, 2u) << "firmware left I/O off";
    EXPECT_EQ(in(0x3cc), 0xff);
}

TEST_F(VgaTest, AttributeFlipFlopAndReadBack) {
    make();
    in(0x3da);
    out(0x3c0, 0x14);  // index
    EXPECT_EQ(in(0x3c0), 0x14) << "the index reads back, palette source off";
    out(0x3c0, 0x0a);  // data
    // Bit 0x20 may be set here because register 0x14 is not one of the palette registers that the
    // display bit locks.
    out(0x3c0, 0x34);  // index again: the flip-flop toggled
    EXPECT_EQ(in(0x3c1), 0x0a);
    out(0x3c0, 0x05);  // data to 0x14
    out(0x3c0, 0x07);  // an index (7), not data
    EXPECT_EQ(vga_->atc(0x14), 0x05);
    EXPECT_EQ(in(0x3c1), 0x07) << "register 7 untouched";
    // A status read in the middle makes the next write an index.
    out(0x3c0, 0x12);
    in(0x3da);
    out(0x3c0, 0x33);
    EXPECT_EQ(vga_->atc(0x12), 0x0f) << "0x33 was taken as an index";
    EXPECT_EQ(vga_->atc_index(), 0x33);
    // Palette registers ignore writes while the display reads them.
    in(0x3da);
    // 0x21 is index 1 with bit 0x20 set, so the 0x3f that follows is dropped. atc_write() below
    // gets the same value in because it sends the index as plain 1.
    out(0x3c0, 0x21);
    out(0x3c0, 0x3f);
    EXPECT_EQ(vga_->atc(1), 0x01);
    atc_write(1, 0x3f);
    EXPECT_EQ(vga_->atc(1), 0x3f);
    EXPECT_EQ(vga_->atc_index() & 0x20, 0x20) << "the write sequence leaves the display on";
}

// The driver's fontram/textram sequences put character generator bytes in
// plane 2 only and leave the text cells alone.
TEST_F(VgaTest, FontWritesAndReadsThroughPlaneTwo) {
    make();
    // In the 16-bit cell the low byte 0x41 is the character and goes to plane 0; the high byte
    // 0x1e is the attribute and goes to plane 1.
    wr(0xb8000 + 2 * 7, 0x1e41, 2);
    fontram();
    const unsigned slot = 3, ch = 0x41;
    // Slots are 8 KiB apart and glyphs 32 bytes: slot 3, glyph 0x41 starts at 0x6000 + 0x820, so
    // the lines go to 0xa6820 and up.
    for (unsigned j = 0; j < 16; ++j) wr(0xa0000 + slot * 8192 + ch * 32 + j, 0x80 | j);
    EXPECT_EQ(rd(0xa0000 + slot * 8192 + ch * 32 + 15), 0x8fu) << "plane 2 reads back sequentially";
    EXPECT_EQ(rd(0xa0000 + 'A' * 32 + 1), kVgaFont8x16['A' * 16 + 1]) << "slot 0 untouched";
    uint32_t v;
    // The adapter still answers for this address and returns all ones, unlike the master abort
    // seen when memory decoding is off in the command register.
    EXPECT_TRUE(mem_read(0xb8000, 1, v));
    EXPECT_EQ(v, 0xffu) << "0xb8000 is outside the 64 KiB map at 0xa0000";
    textram();
    EXPECT_EQ(rd(0xb8000 + 2 * 7, 2), 0x1e41u) << "text cells survive";
    for (unsigned j = 0; j < 16; ++j) EXPECT_EQ(vga_->glyph_line(slot, ch, j), 0x80 | j);
    // The same offset in planes 0 and 1 still holds the power-on blank and its attribute, which
    // proves that the map mask kept the glyph bytes out of them.
    EXPECT_EQ(vga_->plane(0)[slot * 8192 + ch * 32], 0x20) << "plane 0 kept its blank";
    EXPECT_EQ(vga_->plane(1)[slot * 8192 + ch * 32], 0x07);
    // Text writes reach planes 0 and 1 only.
    wr(0xb8000, 0x4f58, 2);
    EXPECT_EQ(vga_->plane(0)[0], 0x58);
    EXPECT_EQ(vga_->plane(1)[0], 0x4f);
    EXPECT_EQ(vga_->plane(2)[0], 0x00) << "glyph 0 of slot 0 stays blank";
}

TEST_F(VgaTest, CharacterMapSelectPicksSlotsIndependently) {
    make();
    // The select values the driver writes for slots 0-7 as first font
    // (cleared attribute bit 3) and as second font (bit 3 set).
    const uint8_t cmaptaba[8] = {0x00, 0x10, 0x01, 0x11, 0x02, 0x12, 0x03, 0x13};
    // Sequencer register 3 holds two scattered 3-bit fields: bits 4, 1, 0 for the first font and
    // bits 5, 3, 2 for the second. Slot 5 as second font is 0x28: low bits 2, high bit 1, so field
    // 6.
    const uint8_t cmaptabb[8] = {0x00, 0x20, 0x04, 0x24, 0x08, 0x28, 0x0c, 0x2c};
    // The low two bits of a field count 16 KiB steps and the high bit adds 8 KiB, so field order
    // is not slot order: field 5 is 16 + 8 = 24 KiB, which is slot 3.
    const uint32_t kib[8] = {0, 16, 32, 48, 8, 24, 40, 56};
    for (unsigned f = 0; f < 8; ++f) EXPECT_EQ(Vga::map_offset(f), kib[f] * 1024) << "field " << f;
    for (unsigned a = 0; a < 8; ++a)
        for (unsigned b = 0; b < 8; ++b) {
            seq(3, cmaptaba[a] | cmaptabb[b]);
            EXPECT_EQ(vga_->slot_b(), a) << a << "," << b;
            EXPECT_EQ(vga_->slot_a(), b) << a << "," << b;
        }
    // Cells with attribute bit 3 draw from the second map; with plane
    // enable 0x07 the bit stays out of the colour.
    seq(3, cmaptaba[0] | cmaptabb[5]);
    atc_write(0x12, 0x07);
    // The two cells differ only in attribute bit 3. The first takes its glyph from slot 5 and the
    // second from slot 0, yet both draw in colour 7, since 0x0f & 0x07 is 7. The snapshot
    // therefore marks just row 0, column 0.
    wr(0xb8000, 0x0f41, 2);
    wr(0xb8002, 0x0741, 2);
    EXPECT_EQ(vga_->fg_index(0x0f), 7u);
    const std::string snap = vga_snapshot(*vga_);
    EXPECT_NE(snap.find("fonts a=5 b=0\n"), std::string::npos) << snap;
    EXPECT_NE(snap.find("font-b\n0 0-0\nend\n"), std::string::npos) << snap;
}

TEST_F(VgaTest, MonochromeAdapter) {
    make("vga,mono");
    EXPECT_EQ(in(0x3cc), 0x66) << "misc bit 0 clear: mono";
    out(0x3b4, 0x0f);
    EXPECT_EQ(in(0x3b5), 0x00);
    EXPECT_EQ(in(0x3d5), 0xff) << "no colour CRTC";
    EXPECT_EQ(rd(0xb0000, 2), 0x0720u);
    EXPECT_EQ(rd(0xb8000, 2), 0xffffu) << "outside the mono map";
    in(0x3c1);
    out(0x3c0, 0x30);
    in(0x3ba);  // mono status resets the flip-flop
    // If the read of 0x3ba did not reset the flip-flop, 0x32 would be taken as data for the
    // register that 0x30 selects, and the index would stay 0x30.
    out(0x3c0, 0x32);
    EXPECT_EQ(vga_->atc_index(), 0x32);
    // Setting misc bit 0 moves the CRTC to 0x3d4.
    out(0x3c2, 0x67);
    // crtc() goes through 0x3d4, so it reaches the controller only after the move. 0x4f is 79, the
    // last of 80 columns.
    EXPECT_EQ(crtc(0x01), 0x4f);
}

TEST_F(VgaTest, ProbeFaults) {
    struct Case {
        const char* spec;
        bool vga;
    } cases[] = {{"vga", true}, {"vga,probe=mem", false}, {"vga,probe=atc", false}};
    for (const Case& k : cases) {
        make(k.spec);
        EXPECT_EQ(probe(), k.vga) << k.spec;
        // The restore itself goes through the flip-flop, so only an adapter that passes the toggle
        // test is held to it.
        if (k.vga) {
            EXPECT_EQ(vga_->atc(0x14), 0x00) << k.spec << ": restored";
        }
    }
}

TEST_F(VgaTest, PowerOnIsTheFirmwareTextMode) {
    make("vga,banner=Sorvik firmware");
    for (unsigned i = 0; i < Vga::kSeqRegs; ++i) {
        out(0x3c4, i);
        EXPECT_EQ(in(0x3c5), Vga::kModeSeq[i]) << "seq " << i;
    }
    for (unsigned i = 0; i < Vga::kCrtcRegs; ++i)
        if (i != 0x0e && i != 0x0f) {
            EXPECT_EQ(crtc(i), Vga::kModeCrtc[i]) << "crtc " << i;
        }
    for (unsigned i = 0; i < Vga::kGdcRegs; ++i) {
        out(0x3ce, i);
        EXPECT_EQ(in(0x3cf), Vga::kModeGdc[i]) << "gdc " << i;
    }
    for (unsigned i = 0; i < Vga::kAtcRegs; ++i) {
        // No data write follows the index here, so without a status read in each round the next
        // index would be taken as data and overwrite a register.
        in(0x3da);
        out(0x3c0, 0x20 | i);
        EXPECT_EQ(in(0x3c1), Vga::kModeAtc[i]) << "atc " << i;
    }
    // The 16 colours at the palette's DAC entries (entry 0x14 is brown).
    out(0x3c7, 0x14);
    EXPECT_EQ(in(0x3c9), 0x2a);
    EXPECT_EQ(in(0x3c9), 0x15);
    EXPECT_EQ(in(0x3c9), 0x00);
    // Slot 0 is the generated font, read back as the driver does at attach.
    fontram();
    // One flag stands in for 4096 separate expectations. The inked flag guards against an all-zero
    // font table, which would otherwise match blank memory.
    bool same = true, inked = false;
    for (unsigned ch = 0; ch < 256; ++ch)
        for (unsigned j = 0; j < 16; ++j) {
            const uint8_t b = static_cast<uint8_t>(rd(0xa0000 + ch * 32 + j));
            same &= b == kVgaFont8x16[ch * 16 + j];
            inked |= ch == 'A' && b != 0;
        }
    EXPECT_TRUE(same);
    EXPECT_TRUE(inked) << "the font draws something";
    // The cells cannot be read at 0xb8000 until the font window is switched off again.
    textram();
    const char banner[] = "Sorvik firmware";
    for (unsigned i = 0; i < 2000; ++i) {
        // sizeof counts the terminating NUL, hence the - 1. The banner fills cells 0-14 and the
        // rest of the 80 x 25 = 2000 cells are blanks with attribute 0x07.
        const uint32_t want = i < sizeof banner - 1 ? 0x0700u | uint8_t(banner[i]) : 0x0720u;
        ASSERT_EQ(rd(0xb8000 + 2 * i, 2), want) << "cell " << i;
    }
    EXPECT_EQ(crtc(0x0e) << 8 | crtc(0x0f), sizeof banner - 1) << "cursor after the banner";

    // A warm reboot brings the firmware state back.
    seq(1, 0x20);
    wr(0xb8000, 0x1f21, 2);
    board_->reset_devices();
    board_->firmware_configure();
    out(0x3c4, 1);
    EXPECT_EQ(in(0x3c5), 0x00);
    // 0x53 is 'S', the banner's first letter, so the reset also redrew the screen over the 0x1f21
    // written above.
    EXPECT_EQ(rd(0xb8000, 2), 0x0753u);
}

TEST_F(VgaTest, CrtcProtectAndDacAutoIncrement) {
    make();
    // Bit 7 of register 0x11 write-protects registers 0-7. Register 7 is the exception for bit 4
    // alone, so writing 0x00 clears that bit and keeps the low four.
    set_crtc(0x11, crtc(0x11) | 0x80);
    set_crtc(0x01, 0x27);
    set_crtc(0x07, 0x00);
    EXPECT_EQ(crtc(0x01), 0x4f) << "protected";
    EXPECT_EQ(crtc(0x07), 0x0f) << "only the line-compare bit is written";
    set_crtc(0x11, crtc(0x11) & 0x7f);
    set_crtc(0x01, 0x27);
    EXPECT_EQ(crtc(0x01), 0x27);
    set_crtc(0x0c, 0x01);
    EXPECT_EQ(vga_->screen().start, 0x100u) << "above 7: never protected";

    out(0x3c8, 0xfe);
    // Three writes fill one entry, so six fill 0xfe and 0xff and carry the index round to 0x00.
    // Components keep six bits: 0x46 is stored as 0x46 & 0x3f = 6.
    for (uint8_t v : {1, 2, 3, 4, 5, 0x46}) out(0x3c9, v);
    EXPECT_EQ(in(0x3c8), 0x00) << "the write index wrapped past 0xff";
    out(0x3c7, 0xfe);
    EXPECT_EQ(in(0x3c7), 0x03) << "DAC in read mode";
    std::string got;
    for (int i = 0; i < 6; ++i) got += std::to_string(in(0x3c9)) + " ";
    EXPECT_EQ(got, "1 2 3 4 5 6 ") << "six-bit components, two entries in turn";
}

TEST_F(VgaTest, SnapshotFormat) {
    make("vga,banner=Hi");
    wr(0xb8000 + 2 * 80, 0x1fb3, 2);  // row 1: a box-drawing bar, white on blue
    set_crtc(0x0e, 0);
    // The position counts cells from the start of text memory: 83 = 80 + 3, shown as row 1, column
    // 3.
    set_crtc(0x0f, 83);
    std::string want =
        "vga snapshot\n"
        "geometry 80x25 cell 9x16\n"
        "start 0\n"
        "cursor 1,3\n"
        "screen on\n"
        "fonts a=0 b=0\n"
        "slot 0 firmware\n";
    for (int i = 1; i < 8; ++i) want += "slot " + std::to_string(i) + " empty\n";
    want += "rows\n|Hi" + std::string(78, ' ') + "|\n|\u2502" + std::string(79, ' ') + "|\n";
    const std::string snap = vga_snapshot(*vga_);
    EXPECT_EQ(snap.substr(0, want.size()), want);
    // Each attribute line is the row followed by column runs: row 1 has 0x1f in column 0 and 0x07
    // in columns 1-79.
    EXPECT_NE(snap.find("attributes\n0 0-79:07\n1 0-0:1f 1-79:07\n2 0-79:07\n"), std::string::npos);
    EXPECT_NE(snap.find("font-b\nend\n"), std::string::npos) << "one map: no marks";
    // Blanking and moving the start show in it.
    seq(1, 0x20);
    set_crtc(0x0c, 0);
    // The start address counts cells too, so 80 scrolls by one row: the bar moves to the top, and
    // the cursor at cell 83 appears at row 0, column 3.
    set_crtc(0x0d, 80);
    const std::string moved = vga_snapshot(*vga_);
    EXPECT_NE(moved.find("start 80\ncursor 0,3\nscreen off\n"), std::string::npos) << moved;
    EXPECT_NE(moved.find("rows\n|\u2502"), std::string::npos);

    const std::string path = ::testing::TempDir() + "/vga.snap";
    std::string err;
    ASSERT_TRUE(write_vga_snapshot(*vga_, path, err)) << err;
    std::stringstream ss;
    ss << std::ifstream(path).rdbuf();
    EXPECT_EQ(ss.str(), moved);
}

TEST_F(VgaTest, MonitorCommands) {
    make("vga,banner=ok");
    EXPECT_EQ(vga_monitor(vga_, "text").substr(0, 4), "ok  ");
    EXPECT_EQ(vga_monitor(vga_, "cells").substr(0, 14), "00: 076f 076b ");
    EXPECT_NE(vga_monitor(vga_, "regs").find("seq  03 00 03 00 02\n"), std::string::npos);
    const std::string font = vga_monitor(vga_, "font 0");
    EXPECT_EQ(font.substr(0, 9), "glyph 00\n");
    // Each of the 256 glyphs prints a heading and 16 lines.
    EXPECT_EQ(std::count(font.begin(), font.end(), '\n'), 256 * 17);
    for (const char* bad : {"font 8", "font", "frob", "cells 1", "png"})
        EXPECT_EQ(vga_monitor(vga_, bad).rfind("usage: ", 0), 0u) << bad;
    EXPECT_EQ(vga_monitor(nullptr, "text"), "no VGA adapter on this board (--device vga)\n");

    const std::string png = ::testing::TempDir() + "/vga.png";
    EXPECT_EQ(vga_monitor(vga_, "png " + png), "wrote " + png + "\n");
    std::ifstream f(png, std::ios::binary);
    // The first 24 bytes of a PNG are the 8-byte signature, the IHDR chunk's length and type, then
    // width and height, most significant byte first. 720 x 400 is 80 x 25 cells of 9 x 16 dots.
    char head[24];
    f.read(head, sizeof head);
    ASSERT_TRUE(f);
    EXPECT_EQ(std::string(head + 1, 3), "PNG");
    EXPECT_EQ(std::string(head + 12, 4), "IHDR");
    EXPECT_EQ((uint8_t(head[16]) << 24 | uint8_t(head[17]) << 16 | uint8_t(head[18]) << 8 | uint8_t(head[19])), 720);
    EXPECT_EQ((uint8_t(head[20]) << 24 | uint8_t(head[21]) << 16 | uint8_t(head[22]) << 8 | uint8_t(head[23])), 400);
}

// The picture as pixels: the PNG's stored zlib blocks, read back.
std::vector<uint8_t> png_pixels(const std::string& path, uint32_t& w, uint32_t& h) {
    std::ifstream f(path, std::ios::binary);
    std::string d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto be32 = [&](size_t p) {
        return uint32_t(uint8_t(d[p])) << 24 | uint32_t(uint8_t(d[p + 1])) << 16 | uint32_t(uint8_t(d[p + 2])) << 8 |
               uint8_t(d[p + 3]);
    };
    std::string z;
    // A chunk is length, type, data and CRC, so n bytes of data take 12 + n. The image data may be
    // spread over several IDAT chunks, which are joined before decoding; CRCs are not checked.
    for (size_t p = 8; p + 12 <= d.size();) {
        const uint32_t n = be32(p);
        const std::string type = d.substr(p + 4, 4);
        if (type == "IHDR") w = be32(p + 8), h = be32(p + 12);
        if (type == "IDAT") z += d.substr(p + 8, n);
        p += 12 + n;
    }
    std::vector<uint8_t> raw;
    // Past the 2-byte zlib header, each stored block has a flag byte, a 16-bit length and its
    // complement, least significant byte first. A block holds at most 65535 bytes, so the 864400
    // bytes of a 720 x 400 picture need at least 14. The checksum after the last block is ignored.
    for (size_t p = 2; p + 5 <= z.size();) {
        const bool last = z[p] & 1;
        EXPECT_EQ(z[p] & 6, 0) << "stored blocks only";
        const size_t n = uint8_t(z[p + 1]) | uint8_t(z[p + 2]) << 8;
        raw.insert(raw.end(), z.begin() + static_cast<std::ptrdiff_t>(p + 5),
                   z.begin() + static_cast<std::ptrdiff_t>(p + 5 + n));
        p += 5 + n;
        if (last) break;
    }
    return raw;
}

TEST_F(VgaTest, PictureAndViewFollowTheRegisters) {
    make();
    wr(0xb8000 + 2 * (2 * 80 + 3), 0x1edb, 2);  // row 2 col 3: full block, yellow on blue
    wr(0xb8000 + 2 * (2 * 80 + 4), 0x1e41, 2);
    set_crtc(0x0e, 0);
    set_crtc(0x0f, 0);  // cursor at 0,0: lines 13-14 of the cell
    const std::string png = ::testing::TempDir() + "/vga-pixels.png";
    std::string err;
    ASSERT_TRUE(vga_png(*vga_, png, err)) << err;
    uint32_t w = 0, h = 0;
    const std::vector<uint8_t> raw = png_pixels(png, w, h);
    ASSERT_EQ(w, 720u);
    ASSERT_EQ(h, 400u);
    // Every row starts with a filter-type byte, so 720 pixels take 2161 bytes. px() steps over
    // that byte and uses the samples as they are, which is right for unfiltered rows only.
    ASSERT_EQ(raw.size(), size_t(h) * (1 + 3 * w));
    auto px = [&](unsigned x, unsigned y) {
        const uint8_t* p = &raw[size_t(y) * (1 + 3 * w) + 1 + 3 * x];
        return uint32_t(p[0]) << 16 | p[1] << 8 | p[2];
    };
    EXPECT_EQ(px(3 * 9 + 4, 2 * 16 + 8), 0xffff55u) << "yellow through ATC 0x3e and the DAC";
    // Offset 8 is the ninth dot of the cell, which the 8-dot font does not supply. The adapter
    // repeats the eighth dot for line-drawing characters such as 0xdb and shows background for
    // others such as 'A'.
    EXPECT_EQ(px(3 * 9 + 8, 2 * 16 + 8), 0xffff55u) << "line graphics: the ninth dot repeats";
    EXPECT_EQ(px(4 * 9 + 8, 2 * 16 + 8), 0x0000aau) << "not for letters: blue background";
    EXPECT_EQ(px(4, 13), 0xaaaaaau) << "the cursor";
    EXPECT_EQ(px(4, 12), 0x000000u);

    std::string ansi = vga_ansi(*vga_);
    EXPECT_EQ(ansi.rfind("\x1b[?25l\x1b[H", 0), 0u);
    // Both cells share attribute 0x1e, so 'A' follows the block with no new colour sequence
    // between them.
    EXPECT_NE(ansi.find("\x1b[0;38;2;255;255;85;48;2;0;0;170m\u2588A"), std::string::npos);
    // The two closing sequences are 6 characters each. Terminal positions count from 1, so cell
    // 0,0 is 1;1.
    EXPECT_EQ(ansi.substr(ansi.size() - 12), "\x1b[1;1H\x1b[?25h");
    seq(1, 0x20);
    ansi = vga_ansi(*vga_);
    EXPECT_EQ(ansi.find("\u2588"), std::string::npos) << "blanked";
    EXPECT_EQ(ansi.find("?25h"), std::string::npos);
    ASSERT_TRUE(vga_png(*vga_, png, err)) << err;
    const std::vector<uint8_t> off = png_pixels(png, w, h);
    // Counting every byte works because the filter bytes of unfiltered rows are zero as well.
    EXPECT_EQ(std::count(off.begin(), off.end(), 0), static_cast<std::ptrdiff_t>(off.size())) << "all black";
}

// Random register and memory traffic (seed printed) leaves every view of
// the adapter drawable and a reset gives the firmware state back.
TEST_F(VgaTest, RandomWritesSmoke) {
    make();
    const std::string before = vga_snapshot(*vga_);
    const uint32_t seed = 20261231;
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The generator is a xorshift: a zero state would stay zero for good, so the seed must not be
    // 0. A fixed seed makes a failure repeatable.
    uint32_t x = seed;
    auto next = [&] {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        return x;
    };
    for (int i = 0; i < 20000; ++i) {
        const uint32_t r = next();
        // Half the steps write a port in 0x3b0-0x3df, a quarter read one, and a quarter write and
        // read back a byte in 0xa0000-0xbffff. Different bits of r choose the action, the address
        // and the value.
        switch (r % 4) {
        case 0:
        case 1: out(static_cast<uint16_t>(0x3b0 + (r >> 8) % 0x30), static_cast<uint8_t>(r >> 16)); break;
        case 2: in(static_cast<uint16_t>(0x3b0 + (r >> 8) % 0x30)); break;
        case 3: {
            uint32_t v;
            const uint32_t a = 0xa0000 + (r >> 8) % 0x20000;
            board_->write(Dc21285::kMemBase + a, 1, r >> 24);
            mem_read(a, 1, v);
            break;
        }
        }
    }
    const std::string png = ::testing::TempDir() + "/vga-smoke.png";
    std::string err;
    vga_png(*vga_, png, err);  // may refuse a screen the CRTC cannot describe
    EXPECT_FALSE(vga_snapshot(*vga_).empty());
    EXPECT_FALSE(vga_ansi(*vga_).empty());
    EXPECT_FALSE(vga_regs(*vga_).empty());
    board_->reset_devices();
    board_->firmware_configure();
    EXPECT_EQ(vga_snapshot(*vga_), before);
}

// The live view over a Unix socket: a full picture when it changes, none
// when it does not.
TEST_F(VgaTest, LiveViewRedrawsOnChange) {
    make("vga,banner=watch me");
    // A socket file left by an earlier run would make the bind fail, so the path is unlinked
    // before the view opens it.
    const std::string path = ::testing::TempDir() + "/vga-view.sock";
    ::unlink(path.c_str());
    std::string err;
    std::unique_ptr<VgaView> view = VgaView::open("unix:" + path, *vga_, err);
    ASSERT_NE(view, nullptr) << err;
    EXPECT_FALSE(view->live()) << "a viewer must not change the guest's timing";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    // The connection completes as soon as the listener queues it, so the test can connect and call
    // poll_host() from one thread.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    auto drain = [&] {
        std::string got;
        char buf[8192];
        for (;;) {
            pollfd p = {fd, POLLIN, 0};
            // 200 ms of silence counts as the end of a frame, and that is also how the test sees
            // that nothing was sent.
            if (::poll(&p, 1, 200) <= 0) break;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    };
    view->poll_host();
    const std::string first = drain();
    EXPECT_EQ(first.rfind("\x1b[2J", 0), 0u) << "cleared first";
    EXPECT_NE(first.find("watch me"), std::string::npos);
    view->poll_host();
    EXPECT_EQ(drain(), "") << "nothing changed";
    wr(0xb8000, 0x0757, 2);  // 'W'
    view->poll_host();
    const std::string next = drain();
    // A redraw is exactly the vga_ansi() text; the screen clear comes only with the first picture.
    EXPECT_EQ(next, vga_ansi(*vga_));
    EXPECT_NE(next.find("Watch me"), std::string::npos);
    ::close(fd);
    ::unlink(path.c_str());
}

TEST(VgaDevice, RefusesBadOptions) {
    Clock clock;
    BoardConfig c;
    c.ram_bytes = 16u << 20;
    CatsBoard board(clock, c);
    const DeviceRegistry models = DeviceRegistry::builtin();
    HostBacking host;
    // Several values sit just past their limit: 32 after devices 0-31, 256 after an 8-bit
    // revision, 0x10000 after 16 bits. 0xffff does fit, but on PCI it is the vendor an empty slot
    // reads as.
    const RefusedSpec cases[] = {
        {"vga,dev=32", "dev must be"},
        {"vga,vendor=0xffff", "16-bit identifiers"},
        {"vga,device=0x10000", "16-bit identifiers"},
        {"vga,rev=256", "rev must be"},
        {"vga,mono=1", "mono takes no value"},
        {"vga,io=maybe", "io must be on or off"},
        {"vga,probe=crtc", "probe must be mem or atc"},
        {"vga,banner=\x01", "printable ASCII"},
        {"vga,colour=red", "unknown key 'colour'"},
        {"vga,dev=7", "device 7 is taken"},  // the PCI-ISA bridge's
    };
    // One board serves all cases, which works because each spec is meant to be refused and so
    // leaves no adapter behind for the next.
    expect_refused(models, board, host, cases);
}

}  // namespace
}  // namespace emu
