/*
 * Holds the state of a text-mode display adapter and decodes it two ways, for the guest and for
 * whoever draws the screen. Guest port accesses arrive in read8() and write8() and land in the
 * register arrays; legacy memory accesses pass through window_offset() into the four planes of
 * vram_, which the PCI BAR exposes directly. The same registers steer both sides: misc_, seq_ and
 * gdc_ decide where a host byte goes, while screen(), cell() and colour() interpret crtc_, atc_
 * and dac_ for display. Writes to the PCI command register end in sync_claims(), which takes or
 * gives up the legacy ranges.
 */
#include "dev/display/vga.h"

#include <cstring>

namespace emu {

namespace {

constexpr uint16_t kAtcIndex = 0x3c0, kAtcRead = 0x3c1, kStatus0 = 0x3c2, kSeqIndex = 0x3c4, kSeqData = 0x3c5;
constexpr uint16_t kDacMask = 0x3c6, kDacReadIndex = 0x3c7, kDacWriteIndex = 0x3c8, kDacData = 0x3c9;
constexpr uint16_t kFeatureRead = 0x3ca, kMiscRead = 0x3cc, kGdcIndex = 0x3ce, kGdcData = 0x3cf;
// Same port as kStatus0: a read gives input status, a write loads misc_, which is read back at
// kMiscRead.
constexpr uint16_t kMiscWrite = 0x3c2;
// Relative to the CRTC block (0x3b0 mono, 0x3d0 colour).
constexpr uint16_t kCrtcIndex = 0x4, kCrtcData = 0x5, kStatus1 = 0xa;

constexpr uint8_t kAtcPas = 0x20;  // palette address source: the display runs
// Bit 7 of CRTC register 0x11; while set, write8() locks CRTC registers 0-7.
constexpr uint8_t kCrtcProtect = 0x80;

}  // namespace

const uint8_t Vga::kModeSeq[kSeqRegs] = {0x03, 0x00, 0x03, 0x00, 0x02};
const uint8_t Vga::kModeCrtc[kCrtcRegs] = {0x5f, 0x4f, 0x50, 0x82, 0x55, 0x81, 0xbf, 0x1f, 0x00,
                                           0x4f, 0x0d, 0x0e, 0x00, 0x00, 0x00, 0x00, 0x9c, 0x8e,
                                           0x8f, 0x28, 0x00, 0x96, 0xb9, 0xa3, 0xff};
const uint8_t Vga::kModeGdc[kGdcRegs] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x0e, 0x00, 0xff};
const uint8_t Vga::kModeAtc[kAtcRegs] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x14, 0x07, 0x38, 0x39, 0x3a,
                                         0x3b, 0x3c, 0x3d, 0x3e, 0x3f, 0x0c, 0x00, 0x0f, 0x08, 0x00};
// Components are six bits wide (0x3f is full). Row c is not DAC entry c: power_on() puts it at the
// entry that palette register c names.
const uint8_t Vga::kModeDac[16][3] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0x2a}, {0x00, 0x2a, 0x00}, {0x00, 0x2a, 0x2a},
    {0x2a, 0x00, 0x00}, {0x2a, 0x00, 0x2a}, {0x2a, 0x15, 0x00}, {0x2a, 0x2a, 0x2a},
    {0x15, 0x15, 0x15}, {0x15, 0x15, 0x3f}, {0x15, 0x3f, 0x15}, {0x15, 0x3f, 0x3f},
    {0x3f, 0x15, 0x15}, {0x3f, 0x15, 0x3f}, {0x3f, 0x3f, 0x15}, {0x3f, 0x3f, 0x3f},
};

// Works from cfg alone, because the base class is constructed from the result before cfg_ exists.
PciFunction::Ids Vga::ids(const VgaConfig& cfg) {
    Ids i;
    i.vendor = cfg.vendor;
    i.device = cfg.device;
    i.revision = cfg.revision;
    i.class_code = cfg.class0 ? 0x000100 : 0x030000;
    return i;
}

// Claims no legacy range; that waits for sync_claims(), once the command register enables
// decoding.
Vga::Vga(DeviceContext& ctx, const VgaConfig& cfg)
    : PciFunction(ids(cfg)), ctx_(ctx), cfg_(cfg), vram_(kVramBytes) {
    define_bar(0, BarKind::Mem32Prefetch, kVramBytes);
    power_on();
}

Vga::~Vga() {
    if (io_claimed_) ctx_.isa_io.release(kPortBase, this);
    if (mem_claimed_) ctx_.isa_mem.release(kMemBase, this);
}

// The legacy ranges are claimed only as a trial and given back at once, so a failure at any step
// leaves none of them held. Nothing stays reserved: a later claim in sync_claims() can still fail.
bool Vga::attach(std::string& err) {
    // The legacy ranges must be free for whenever the guest enables them.
    if (!ctx_.isa_io.claim(kPortBase, kPortCount, this)) {
        err = "ports 0x3b0-0x3df are taken";
        return false;
    }
    ctx_.isa_io.release(kPortBase, this);
    if (!ctx_.isa_mem.claim(kMemBase, kMemCount, this)) {
        err = "memory 0xa0000-0xbffff is taken";
        return false;
    }
    ctx_.isa_mem.release(kMemBase, this);
    if (!ctx_.pci.add(cfg_.dev, 0, this)) {
        err = "device " + std::to_string(cfg_.dev) + " is taken";
        return false;
    }
    return true;
}

// Shared by the constructor and reset(). It leaves the command register and the legacy claims
// alone, so reset() has to sync them itself.
void Vga::power_on() {
    std::fill(vram_.begin(), vram_.end(), 0);
    bar_hi_ = 0;
    // Bit 0 puts the CRTC block at 0x3d0 rather than 0x3b0, and is the only difference between the
    // two values. Bit 1 opens the host memory window.
    misc_ = cfg_.mono ? 0x66 : 0x67;
    feature_ = 0;
    seq_index_ = gdc_index_ = crtc_index_ = 0;
    std::memcpy(seq_, kModeSeq, sizeof seq_);
    std::memcpy(crtc_, kModeCrtc, sizeof crtc_);
    std::memcpy(gdc_, kModeGdc, sizeof gdc_);
    std::memcpy(atc_, kModeAtc, sizeof atc_);
    if (cfg_.mono) gdc_[6] = 0x0a;  // text at 0xb0000
    atc_index_ = kAtcPas;
    atc_flip_ = false;
    status_toggle_ = 0;
    std::memset(dac_, 0, sizeof dac_);
    // The colours are scattered to match the palette: colour 8 has palette value 0x38, so its row
    // goes to DAC entry 56, bytes 168-170.
    for (unsigned c = 0; c < 16; ++c) std::memcpy(dac_ + kModeAtc[c] * 3, kModeDac[c], 3);
    dac_mask_ = 0xff;
    dac_read_ = dac_write_ = dac_rcomp_ = dac_wcomp_ = 0;
    dac_reading_ = false;

    // Slot 0: the firmware's font, 32 bytes a glyph.
    uint8_t* p2 = vram_.data() + 2 * kPlaneBytes;
    // The source packs 16 bytes a glyph, the plane spaces them 32 apart. Glyph 0x41 goes from
    // 0x410 to 0x820, and its upper 16 lines stay zero from the fill above.
    for (unsigned ch = 0; ch < 256; ++ch) std::memcpy(p2 + ch * 32, kVgaFont8x16 + ch * 16, 16);
    // The text window (32 KiB of cells) blank, white on black.
    for (uint32_t off = 0; off < 0x8000; off += 2) {
        vram_[off] = 0x20;
        vram_[kPlaneBytes + off] = 0x07;
    }
    // Cut to one screen. Only glyphs are replaced, so the attributes set above remain. A full
    // 2000-character banner puts the cursor at cell 2000, which is row 25, and screen() then
    // reports it as not shown.
    const size_t n = std::min<size_t>(cfg_.banner.size(), 80 * 25);
    for (size_t i = 0; i < n; ++i) vram_[2 * i] = static_cast<uint8_t>(cfg_.banner[i]);
    crtc_[0x0e] = static_cast<uint8_t>(n >> 8);
    crtc_[0x0f] = static_cast<uint8_t>(n);
}

// The claims are synced last, so that they follow the command register as the base reset leaves
// it.
void Vga::reset() {
    PciFunction::reset();
    power_on();
    sync_claims();
}

// io_off only refrains from adding the I/O bit; one already present in computed stays.
uint16_t Vga::firmware_command(uint16_t computed) const {
    uint16_t c = computed | pcicfg::kCmdMemory;
    if (!cfg_.io_off) c |= pcicfg::kCmdIo;
    return c;
}

// Acts only where the wanted state differs from the held one. The flags record what really
// happened: a refused claim leaves its flag false, and the next call tries again.
void Vga::sync_claims() {
    const bool io = command() & pcicfg::kCmdIo, mem = command() & pcicfg::kCmdMemory;
    if (io != io_claimed_) {
        if (io)
            io_claimed_ = ctx_.isa_io.claim(kPortBase, kPortCount, this);
        else
            io_claimed_ = !ctx_.isa_io.release(kPortBase, this);
    }
    if (mem != mem_claimed_) {
        if (mem)
            mem_claimed_ = ctx_.isa_mem.claim(kMemBase, kMemCount, this);
        else
            mem_claimed_ = !ctx_.isa_mem.release(kMemBase, this);
    }
}

bool Vga::cfg_read_hook(unsigned reg, unsigned size, uint32_t& v) {
    // Only a 64-bit BAR needs special treatment. A read at kBar0 + 4 shifts q by 32 and so returns
    // bar_hi_.
    if (!cfg_.bar64 || reg + size <= pcicfg::kBar0 || reg >= pcicfg::kBar0 + 8) return false;
    // Type 2 (64-bit) in the low half; the high half is the guest's to write.
    const uint64_t q = uint64_t(get32(pcicfg::kBar0) | 0x4) | uint64_t(bar_hi_) << 32;
    v = static_cast<uint32_t>(q >> (8 * (reg - pcicfg::kBar0)));
    return true;
}

bool Vga::cfg_write_hook(unsigned reg, unsigned size, uint32_t v) {
    if (cfg_.bar64 && reg >= pcicfg::kBar0 + 4 && reg < pcicfg::kBar0 + 8) {
        // Merges byte by byte so partial writes keep their neighbours: one byte at kBar0 + 5 has
        // sh = 8 and replaces bits 8-15 only.
        for (unsigned i = 0; i < size; ++i) {
            const unsigned sh = 8 * (reg + i - pcicfg::kBar0 - 4);
            bar_hi_ = (bar_hi_ & ~(0xffu << sh)) | (((v >> (8 * i)) & 0xff) << sh);
        }
        return true;
    }
    if (reg >= pcicfg::kCommand + 2 || reg + size <= pcicfg::kCommand) return false;
    // The command register decides the legacy claims, so it is written here.
    uint16_t cmd = command();
    for (unsigned i = 0; i < size; ++i) {
        const unsigned r = reg + i;
        const uint16_t b = (v >> (8 * i)) & 0xff;
        // The masks split writable bits from kept ones: 0x57 and 0xa8 together cover the low byte,
        // 0x05 and 0xfa the high byte. Writing 0xff over a zero low byte gives 0x57.
        if (r == pcicfg::kCommand) cmd = static_cast<uint16_t>((cmd & 0xff00) | (b & 0x57) | (cmd & 0xa8));
        if (r == pcicfg::kCommand + 1) cmd = static_cast<uint16_t>((cmd & 0x00ff) | ((b & 0x05) << 8) | (cmd & 0xfa00));
    }
    put16(pcicfg::kCommand, cmd);
    // A four-byte write also covers the status register in its upper half. Bits written as 1 there
    // are cleared, within kStatusW1C; zeros change nothing.
    if (reg == pcicfg::kCommand && size == 4)
        put16(pcicfg::kStatus, static_cast<uint16_t>(status() & ~((v >> 16) & pcicfg::kStatusW1C)));
    sync_claims();
    return true;
}

// Raw access to the planes: unlike mem_read(), it ignores the memory map, odd/even addressing and
// the probe setting. Another BAR or an offset past the end reads as 0.
uint32_t Vga::bar_read(unsigned bar, uint32_t off, unsigned size) {
    uint32_t v = 0;
    if (bar == 0 && off + size <= kVramBytes) std::memcpy(&v, vram_.data() + off, size);
    return v;
}

void Vga::bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) {
    if (bar == 0 && off + size <= kVramBytes) std::memcpy(vram_.data() + off, &v, size);
}

uint8_t Vga::read8(uint16_t port) {
    // Only the block chosen by misc_ bit 0 answers. In colour mode 0x3b5 falls through to the
    // final default and reads 0xff.
    const uint16_t crtc = colour_ports() ? 0x3d0 : 0x3b0;
    if (port >= crtc && port < crtc + 0x10) {
        switch (port - crtc) {
        case kCrtcIndex: return crtc_index_;
        case kCrtcData: return crtc_index_ < kCrtcRegs ? crtc_[crtc_index_] : 0xff;
        case kStatus1:
            // Reading it makes the next 0x3c0 write an index.
            atc_flip_ = false;
            status_toggle_ ^= 0x09;  // display disabled and vertical retrace
            return status_toggle_;
        default: return 0xff;
        }
    }
    switch (port) {
    case kAtcIndex: return atc_index_;
    case kAtcRead: {
        const unsigned i = atc_index_ & 0x1f;
        if (cfg_.probe == VgaConfig::Probe::Atc) return 0xff;
        return i < kAtcRegs ? atc_[i] : 0;
    }
    case kStatus0: return 0x00;
    case kSeqIndex: return seq_index_;
    case kSeqData: return seq_index_ < kSeqRegs ? seq_[seq_index_] : 0xff;
    case kDacMask: return dac_mask_;
    case kDacReadIndex: return dac_reading_ ? 0x03 : 0x00;
    case kDacWriteIndex: return dac_write_;
    case kDacData: {
        // Three reads walk red, green and blue, then the entry advances, wrapping from 255 to 0.
        // Reads and writes keep separate entry and component counters, so interleaving them
        // disturbs neither.
        const uint8_t v = dac_[dac_read_ * 3 + dac_rcomp_];
        if (++dac_rcomp_ == 3) {
            dac_rcomp_ = 0;
            ++dac_read_;
        }
        return v;
    }
    case kFeatureRead: return feature_;
    case kMiscRead: return misc_;
    case kGdcIndex: return gdc_index_;
    case kGdcData: return gdc_index_ < kGdcRegs ? gdc_[gdc_index_] : 0xff;
    default: return 0xff;
    }
}

void Vga::write8(uint16_t port, uint8_t v) {
    const uint16_t crtc = colour_ports() ? 0x3d0 : 0x3b0;
    if (port >= crtc && port < crtc + 0x10) {
        switch (port - crtc) {
        case kCrtcIndex: crtc_index_ = v & 0x3f; break;
        case kCrtcData:
            if (crtc_index_ >= kCrtcRegs) break;
            // Register 0x11 powers on with this bit set, so a guest must clear it before it can
            // change registers 0-7.
            if ((crtc_[0x11] & kCrtcProtect) && crtc_index_ <= 7) {
                // Protected: only the line compare bit of the overflow register.
                if (crtc_index_ == 7) crtc_[7] = static_cast<uint8_t>((crtc_[7] & ~0x10) | (v & 0x10));
                break;
            }
            crtc_[crtc_index_] = v;
            break;
        case kStatus1: feature_ = v; break;
        default: break;
        }
        return;
    }
    switch (port) {
    case kAtcIndex:
        // Index and data alternate on this one port, and a data write does not advance the index.
        // To load palette registers the guest writes an index without kAtcPas, which also makes
        // screen() report off until an index with that bit is written; palette data sent while the
        // bit is set is dropped.
        if (!atc_flip_) {
            atc_index_ = v & 0x3f;
        } else {
            const unsigned i = atc_index_ & 0x1f;
            // The palette registers hold still while the display reads them.
            if (i < 0x10 && !(atc_index_ & kAtcPas))
                atc_[i] = v & 0x3f;
            else if (i == 0x14)
                atc_[i] = v & 0x0f;
            else if (i >= 0x10 && i < kAtcRegs)
                atc_[i] = v;
        }
        atc_flip_ = !atc_flip_;
        break;
    case kMiscWrite: misc_ = v; break;
    case kSeqIndex: seq_index_ = v & 0x07; break;
    case kSeqData:
        if (seq_index_ < kSeqRegs) seq_[seq_index_] = v;
        break;
    case kDacMask: dac_mask_ = v; break;
    case kDacReadIndex:
        dac_read_ = v;
        dac_rcomp_ = 0;
        dac_reading_ = true;
        break;
    case kDacWriteIndex:
        dac_write_ = v;
        dac_wcomp_ = 0;
        dac_reading_ = false;
        break;
    case kDacData:
        dac_[dac_write_ * 3 + dac_wcomp_] = v & 0x3f;
        if (++dac_wcomp_ == 3) {
            dac_wcomp_ = 0;
            ++dac_write_;
        }
        break;
    case kGdcIndex: gdc_index_ = v & 0x0f; break;
    case kGdcData:
        if (gdc_index_ < kGdcRegs) gdc_[gdc_index_] = v;
        break;
    default: break;
    }
}

bool Vga::window_offset(uint32_t addr, uint32_t& off) const {
    if (!(misc_ & 0x02)) return false;  // host access to video memory disabled
    static const uint32_t kBase[4] = {0xa0000, 0xa0000, 0xb0000, 0xb8000};
    static const uint32_t kSize[4] = {0x20000, 0x10000, 0x8000, 0x8000};
    // With gdc_[6] = 0x0e the map is 3, so 0xb8002 becomes offset 2 and 0xb0000 is refused. The
    // mono value 0x0a gives map 2, based at 0xb0000. off is set only on success.
    const unsigned map = (gdc_[6] >> 2) & 3;
    if (addr < kBase[map] || addr >= kBase[map] + kSize[map]) return false;
    off = addr - kBase[map];
    return true;
}

uint8_t Vga::vram_read(uint32_t off) {
    if (cfg_.probe == VgaConfig::Probe::Mem) return 0xff;
    unsigned p;
    // Offset 3 reads plane 1, byte 2. The 16-bit mask below folds the 128 KiB map onto the 64 KiB
    // planes.
    if (gdc_[5] & 0x10) {  // odd/even: address bit 0 picks plane 0/1 (or 2/3)
        p = (gdc_[4] & 2) | (off & 1);
        off &= ~1u;
    } else {
        p = gdc_[4] & 3;
    }
    return vram_[p * kPlaneBytes + (off & 0xffff)];
}

// Addressing here follows the sequencer, while vram_read() follows the graphics controller, so a
// guest must set both to read back what it wrote. With map mask 3 in odd/even mode, offset 1
// leaves mask 2: plane 1, byte 0. In sequential mode one byte goes to each plane in the mask.
void Vga::vram_write(uint32_t off, uint8_t v) {
    unsigned mask = seq_[2] & 0x0f;
    if (!(seq_[4] & 0x04)) {  // odd/even: even bytes to planes 0/2, odd to 1/3
        mask &= (off & 1) ? 0x0a : 0x05;
        off &= ~1u;
    }
    for (unsigned p = 0; p < 4; ++p)
        if (mask & (1u << p)) vram_[p * kPlaneBytes + (off & 0xffff)] = v;
}

uint32_t Vga::mem_read(uint32_t addr, unsigned size) {
    uint32_t v = 0;
    // Each byte is mapped on its own, so an access crossing the window's edge reads 0xff for just
    // the bytes outside.
    for (unsigned i = 0; i < size; ++i) {
        uint32_t off;
        const uint8_t b = window_offset(addr + i, off) ? vram_read(off) : 0xff;
        v |= uint32_t(b) << (8 * i);
    }
    return v;
}

void Vga::mem_write(uint32_t addr, unsigned size, uint32_t value) {
    for (unsigned i = 0; i < size; ++i) {
        uint32_t off;
        if (window_offset(addr + i, off)) vram_write(off, static_cast<uint8_t>(value >> (8 * i)));
    }
}

Vga::Screen Vga::screen() const {
    Screen s;
    s.cols = crtc_[1] + 1u;
    s.cell_h = (crtc_[9] & 0x1f) + 1u;
    s.cell_w = (seq_[1] & 1) ? 8 : 9;
    // Bits 8 and 9 of the last displayed line sit in the overflow register. At power-on 0x8f and
    // 0x1f give 0x18f = 399, and 400 lines of 16-dot cells make 25 rows.
    const unsigned vde = crtc_[0x12] | (crtc_[7] & 0x02) << 7 | (crtc_[7] & 0x40) << 3;
    s.rows = (vde + 1) / s.cell_h;
    s.start = crtc_[0x0c] << 8 | crtc_[0x0d];
    s.stride = crtc_[0x13] * 2u;
    // Keeps the cursor division below from dividing by zero.
    if (s.stride == 0) s.stride = s.cols;
    s.cursor = crtc_[0x0e] << 8 | crtc_[0x0f];
    // Bit 5 turns the cursor off. A cursor before the display start is skipped too, since the
    // unsigned subtraction would wrap.
    if (!(crtc_[0x0a] & 0x20) && s.cursor >= s.start) {
        const unsigned rel = s.cursor - s.start;
        s.cursor_row = rel / s.stride;
        s.cursor_col = rel % s.stride;
        s.cursor_shown = s.cursor_row < s.rows && s.cursor_col < s.cols;
    }
    // Three registers can each blank the screen: the sequencer's screen-off bit, a cleared palette
    // address source, or the CRTC's bit 7 of register 0x17.
    s.on = !(seq_[1] & 0x20) && (atc_index_ & kAtcPas) && (crtc_[0x17] & 0x80);
    return s;
}

uint16_t Vga::cell(const Screen& s, unsigned row, unsigned col) const {
    // Word mode: cell n is at byte 2n of planes 0 (glyph) and 1 (attribute).
    const uint32_t a = ((s.start + row * s.stride + col) * 2) & 0xffff;
    return static_cast<uint16_t>(vram_[a] | vram_[kPlaneBytes + a] << 8);
}

// The palette gives the low DAC index bits and atc_[0x14] the top two; when bit 7 of atc_[0x10] is
// set, atc_[0x14] supplies bits 4-5 as well.
void Vga::colour(unsigned index, uint8_t rgb[3]) const {
    const uint8_t pal = atc_[index & 0x0f] & 0x3f;
    unsigned d;
    if (atc_[0x10] & 0x80)
        d = (atc_[0x14] & 0x0c) << 4 | (atc_[0x14] & 0x03) << 4 | (pal & 0x0f);
    else
        d = (atc_[0x14] & 0x0c) << 4 | pal;
    d &= dac_mask_;
    // Scales six bits to eight: 0x15 becomes 85, 0x2a becomes 170 and 0x3f becomes 255.
    for (unsigned c = 0; c < 3; ++c) rgb[c] = static_cast<uint8_t>((dac_[d * 3 + c] & 0x3f) * 255 / 63);
}

}  // namespace emu
