// A VGA-compatible display adapter on PCI, as far as text mode goes: the
// legacy register file at ports 0x3b0-0x3df (misc output, input status,
// attribute controller with its index/data flip-flop, sequencer, graphics
// controller, DAC, CRTC), four 64 KiB planes behind 0xa0000-0xbffff with
// odd/even text addressing and plane-2 character generators, and a memory
// BAR over all of video memory.
//
// The legacy ranges decode only while the command register enables their
// space (bit 0 ports, bit 1 memory), as on the hardware; the firmware turns
// both on unless told to leave the ports off.  Power-on (and every reset)
// is the firmware's 80 x 25 colour text mode with the code page 437 font in
// character generator slot 0 and the screen blank.
//
// Not modelled: graphics modes, write modes other than 0 with the plane
// mask, set/reset, the bit mask and latches, chain-4, timing.  Input status
// 1 toggles its retrace bits on every read, so wait loops end at once and
// the same on every run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dev/context.h"
#include "dev/device.h"
#include "dev/pci.h"

namespace emu {

// The firmware's glyphs (build-time, tools/gen-vga-font.py) and the Unicode
// character of each code page 437 position.
extern const uint8_t kVgaFont8x16[256 * 16];
extern const uint16_t kCp437Unicode[256];

struct VgaConfig {
    enum class Probe : uint8_t {
        None,
        Mem,  // host reads of video memory float (all ones): no cell read-back
        Atc,  // attribute data reads float, as on adapters that cannot read it
    };
    unsigned dev = 8;  // bus 0 device number
    uint16_t vendor = 0x5333;
    uint16_t device = 0x8811;
    uint8_t revision = 0;
    bool class0 = false;  // built before class codes: class 0, subclass 1
    bool mono = false;    // monochrome: CRTC at 0x3b4, text at 0xb0000
    bool bar64 = false;   // the memory BAR is a 64-bit one
    bool io_off = false;  // the firmware leaves I/O decoding off
    Probe probe = Probe::None;
    std::string banner;  // firmware text on row 0, the cursor after it
};

class Vga final : public PciFunction, public Device, public ByteIoDevice, public IsaMemDevice {
public:
    static constexpr uint16_t kPortBase = 0x3b0, kPortCount = 0x30;
    static constexpr uint32_t kMemBase = 0xa0000, kMemCount = 0x20000;
    static constexpr uint32_t kPlaneBytes = 0x10000;
    static constexpr uint32_t kVramBytes = 4 * kPlaneBytes;
    static constexpr unsigned kSlots = 8;
    static constexpr uint32_t kSlotBytes = 8192;  // 256 glyphs, 32 bytes apart
    static constexpr unsigned kSeqRegs = 5, kGdcRegs = 9, kAtcRegs = 21, kCrtcRegs = 25;

    // Power-on register values: the standard 80 x 25 text mode.
    static const uint8_t kModeSeq[kSeqRegs];
    static const uint8_t kModeCrtc[kCrtcRegs];
    static const uint8_t kModeGdc[kGdcRegs];
    static const uint8_t kModeAtc[kAtcRegs];
    static const uint8_t kModeDac[16][3];

    Vga(DeviceContext& ctx, const VgaConfig& cfg);
    ~Vga() override;

    // Places the function on bus 0; false with a reason.
    bool attach(std::string& err);
    void reset() override;
    const VgaConfig& config() const { return cfg_; }

    // ByteIoDevice / IsaMemDevice: the legacy ranges.
    uint32_t mem_read(uint32_t addr, unsigned size) override;
    void mem_write(uint32_t addr, unsigned size, uint32_t value) override;

    // PCI: the BAR is video memory, plane p at p * 64 KiB.
    uint32_t bar_read(unsigned bar, uint32_t off, unsigned size) override;
    void bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) override;
    uint8_t* bar_host_ptr(unsigned bar) override { return bar == 0 ? vram_.data() : nullptr; }
    uint16_t firmware_command(uint16_t computed) const override;

    // Register file as it stands (no side effects).
    uint8_t misc() const { return misc_; }
    uint8_t seq(unsigned i) const { return i < kSeqRegs ? seq_[i] : 0; }
    uint8_t gdc(unsigned i) const { return i < kGdcRegs ? gdc_[i] : 0; }
    uint8_t atc(unsigned i) const { return i < kAtcRegs ? atc_[i] : 0; }
    uint8_t crtc(unsigned i) const { return i < kCrtcRegs ? crtc_[i] : 0; }
    uint8_t atc_index() const { return atc_index_; }
    bool atc_expects_data() const { return atc_flip_; }
    uint8_t dac(unsigned entry, unsigned comp) const { return dac_[(entry & 0xff) * 3 + comp % 3]; }
    uint8_t dac_mask() const { return dac_mask_; }
    const uint8_t* plane(unsigned p) const { return vram_.data() + (p & 3) * kPlaneBytes; }
    // Whether the legacy ports / memory decode now.
    bool ports_claimed() const { return io_claimed_; }
    bool memory_claimed() const { return mem_claimed_; }

    // Character generator offsets in plane 2 for a character map select
    // field value 0-7 (0, 16, 32, 48, 8, 24, 40, 56 KiB); and the slot
    // (offset / 8 KiB) the two fields of TS 3 select.  Map A serves cells
    // with attribute bit 3 set, map B the others.
    static uint32_t map_offset(unsigned field) { return ((field & 3) * 2 + (field >> 2 & 1)) * kSlotBytes; }
    unsigned slot_a() const { return map_offset((seq_[3] >> 2 & 3) | (seq_[3] >> 3 & 4)) / kSlotBytes; }
    unsigned slot_b() const { return map_offset((seq_[3] & 3) | (seq_[3] >> 2 & 4)) / kSlotBytes; }

    // The text screen the CRTC shows.
    struct Screen {
        unsigned cols = 0, rows = 0;      // character cells
        unsigned cell_w = 8, cell_h = 16;  // dots
        unsigned start = 0;                // display start, in cells
        unsigned stride = 0;               // cells from one row to the next
        unsigned cursor = 0;               // cursor location, in cells
        bool cursor_shown = false;         // enabled and on the screen
        unsigned cursor_row = 0, cursor_col = 0;
        bool on = false;                   // the screen is not blanked
    };
    Screen screen() const;
    // Cell (row, col) of the screen: glyph | attribute << 8.
    uint16_t cell(const Screen& s, unsigned row, unsigned col) const;
    // Glyph line `line` of character `ch` in slot `slot`.
    uint8_t glyph_line(unsigned slot, unsigned ch, unsigned line) const {
        return plane(2)[(slot % kSlots) * kSlotBytes + (ch & 0xff) * 32 + (line & 31)];
    }
    // Red, green, blue (0-255) of attribute colour index 0-15 through the
    // attribute palette and the DAC.
    void colour(unsigned index, uint8_t rgb[3]) const;
    // Foreground and background colour indices of an attribute byte.
    unsigned fg_index(uint8_t attr) const { return attr & 0x0f & atc_[0x12]; }
    unsigned bg_index(uint8_t attr) const { return (attr >> 4) & ((atc_[0x10] & 0x08) ? 7 : 15); }

protected:
    uint8_t read8(uint16_t port) override;
    void write8(uint16_t port, uint8_t v) override;
    bool cfg_write_hook(unsigned reg, unsigned size, uint32_t v) override;
    bool cfg_read_hook(unsigned reg, unsigned size, uint32_t& v) override;

private:
    static PciFunction::Ids ids(const VgaConfig& cfg);
    void power_on();
    void sync_claims();
    bool colour_ports() const { return misc_ & 1; }
    // Where a host address in the legacy window lands: false when the
    // memory map (GDC 6) leaves it out.
    bool window_offset(uint32_t addr, uint32_t& off) const;
    uint8_t vram_read(uint32_t off);
    void vram_write(uint32_t off, uint8_t v);

    DeviceContext& ctx_;
    VgaConfig cfg_;
    std::vector<uint8_t> vram_;
    bool io_claimed_ = false, mem_claimed_ = false;
    uint32_t bar_hi_ = 0;  // bar64: the BAR's upper half

    uint8_t misc_ = 0;
    uint8_t feature_ = 0;
    uint8_t seq_index_ = 0, seq_[kSeqRegs] = {};
    uint8_t gdc_index_ = 0, gdc_[kGdcRegs] = {};
    uint8_t crtc_index_ = 0, crtc_[kCrtcRegs] = {};
    uint8_t atc_index_ = 0, atc_[kAtcRegs] = {};
    bool atc_flip_ = false;  // false: the next 0x3c0 write is an index
    uint8_t status_toggle_ = 0;
    uint8_t dac_[256 * 3] = {};
    uint8_t dac_mask_ = 0xff;
    uint8_t dac_read_ = 0, dac_write_ = 0, dac_rcomp_ = 0, dac_wcomp_ = 0;
    bool dac_reading_ = false;
};

// Text forms of the adapter's state, for the monitor and snapshots.
// The screen's rows as UTF-8 through code page 437, one line each.
std::string vga_text(const Vga& v);
// Each row's cells as glyph:attribute hex pairs.
std::string vga_cells(const Vga& v);
// Every register.
std::string vga_regs(const Vga& v);
// A slot's 256 glyphs as rows of '#' and '.'; empty for a bad slot.
std::string vga_font_dump(const Vga& v, unsigned slot);
// The snapshot: geometry, display start, cursor, screen on/off, the font
// slots, the rows (UTF-8), attribute runs and the cells drawn from map A.
std::string vga_snapshot(const Vga& v);
// The screen as ANSI text for a terminal: home, colours, rows, cursor.
std::string vga_ansi(const Vga& v);
// The screen as a PNG image; false with a reason.
bool vga_png(const Vga& v, const std::string& path, std::string& err);

}  // namespace emu
