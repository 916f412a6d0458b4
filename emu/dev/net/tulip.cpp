/*
 * Models a family of Tulip-style PCI Ethernet controllers at register level, with one body of code
 * branching on a chip code refined from product and revision. Guest register accesses enter
 * through bar_read() and bar_write(), which start, stop or poll the two descriptor rings. Transmit
 * runs from clock events, while receive runs when the wire delivers a frame; both move data by DMA
 * and record results in status_, from which update_irq() derives the interrupt line. A failed DMA
 * sets dead_, which halts both rings until a reset clears it. The tables and ROM builder at the
 * two ends describe the chips and give a board its default ROM contents.
 */
#include "dev/net/tulip.h"

#include <algorithm>
#include <cstring>

#include "dev/net/ether_crc.h"

namespace emu {

using namespace tulip_chip;

namespace {

// CSR5 bits.
constexpr uint32_t kTI = 0x1, kTPS = 0x2, kTU = 0x4, kUNF = 0x20, kRI = 0x40, kRU = 0x80, kRPS = 0x100,
                   kFBE = 0x2000, kAIS = 0x8000, kNIS = 0x10000;
// The two masks share no bit and together cover bits 0 to 14, so each event counts towards exactly
// one of the summary bits kNIS and kAIS.
constexpr uint32_t kNormal = 0x4045, kAbnormal = 0x3fba;
// CSR6 bits.
constexpr uint32_t kSR = 0x2, kST = 0x2000, kPR = 0x40, kPM = 0x80, kSF = 0x200000;
// Descriptor bits.
constexpr uint32_t kOwn = 0x80000000;
constexpr uint32_t kIC = 0x80000000, kLS = 0x40000000, kFS = 0x20000000, kSET = 0x08000000, kER = 0x02000000,
                   kCH = 0x01000000, kFiltType = 0x10400000;
constexpr uint32_t kRxES = 0x8000, kRxMF = 0x400, kRxFS = 0x200, kRxLS = 0x100, kRxTL = 0x80, kRxCE = 0x2,
                   kRxDB = 0x4, kRxRF = 0x800;
constexpr uint32_t kTxES = 0x8000, kTxUF = 0x2, kTxLO = 0x800, kTxNC = 0x400;
constexpr uint32_t kMasterAbortCode = 0x800000;
constexpr unsigned kMaxSpan = 256;  // descriptors one frame may cover before the chip gives up

// One past the 0 to 31 range of a five-bit MII address, so the PNIC command register, which masks
// its PHY number to five bits, cannot name it.
constexpr uint32_t kBuiltinPhy = 32;

// The top byte is widened to unsigned before the shift, since a value of 0x80 or more moved 24
// places does not fit in an int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The revision refines the product the way the silicon differs.
uint8_t refine(uint8_t code, uint8_t rev, uint32_t cfg80) {
    switch (code) {
    case k21140: return rev > 0x1f ? k21140A : k21140;
    case k21142: return rev > 0x1f ? k21143 : k21142;
    case k82C168: return rev > 0x1f ? k82C169 : k82C168;
    case kMX98713: return rev > 0xf ? kMX98713A : kMX98713;
    case kMX98715:
        // The steps are tested in rising order: revision 0x25 is past 0x24 but not past 0x2f, so
        // it gives kMX98715AEC, while 0x30 gives kMX98725.
        return rev <= 0x1f ? kMX98715 : rev <= 0x24 ? kMX98715A : rev <= 0x2f ? kMX98715AEC : kMX98725;
    case kDM9102: return rev > 0x2f ? kDM9102A : kDM9102;
    case kAN985: return cfg80 == 0x09851317 ? kAN983 : kAN985;
    case kAX88140: return rev > 0xf ? kAX88141 : kAX88140;
    default: return code;
    }
}

}  // namespace

// The table is built on the first call and never changes, so references to it and pointers to its
// rows stay valid while the program runs.
const std::vector<TulipChipInfo>& tulip_chips() {
    // The product code of each row is the one the product ID gives; the
    // default revision picks the variant named.
    static const std::vector<TulipChipInfo> chips = {
        {"21040", 0x1011, 0x0002, 0x24, k21040, 0},
        {"21041", 0x1011, 0x0014, 0x11, k21041, 0},
        {"21140", 0x1011, 0x0009, 0x12, k21140, 0},
        {"21140a", 0x1011, 0x0009, 0x22, k21140, 0},
        {"21142", 0x1011, 0x0019, 0x10, k21142, 0},
        {"21143", 0x1011, 0x0019, 0x41, k21142, 0},
        {"82c168", 0x11ad, 0x0002, 0x10, k82C168, 0},
        {"82c169", 0x11ad, 0x0002, 0x20, k82C168, 0},
        {"82c115", 0x11ad, 0xc115, 0x30, k82C115, 0},
        {"mx98713", 0x10d9, 0x0512, 0x00, kMX98713, 0},
        {"mx98713a", 0x10d9, 0x0512, 0x10, kMX98713, 0},
        {"cp-mx98713", 0x11f6, 0x9881, 0x00, kMX98713, 0},
        {"mx98715", 0x10d9, 0x0531, 0x10, kMX98715, 0},
        {"mx98715a", 0x10d9, 0x0531, 0x20, kMX98715, 0},
        {"mx98715aec", 0x10d9, 0x0531, 0x25, kMX98715, 0},
        {"mx98725", 0x10d9, 0x0531, 0x30, kMX98715, 0},
        {"89c840f", 0x1050, 0x0840, 0x00, kWB89C840F, 0},
        {"cp-89c840f", 0x11f6, 0x2011, 0x00, kWB89C840F, 0},
        {"dm9102", 0x1282, 0x9102, 0x10, kDM9102, 0},
        {"dm9102a", 0x1282, 0x9102, 0x31, kDM9102, 0},
        {"al981", 0x1317, 0x0981, 0x11, kAL981, 0},
        {"an983", 0x1317, 0x0985, 0x10, kAN985, 0x09851317},
        {"an985", 0x1317, 0x0985, 0x11, kAN985, 0x09811317},
        {"an985-9511", 0x1317, 0x9511, 0x11, kAN985, 0},
        {"an985-9513", 0x1317, 0x9513, 0x11, kAN985, 0},
        {"an985-accton", 0x1113, 0x1216, 0x11, kAN985, 0},
        {"an985-3com", 0x10b7, 0x9300, 0x11, kAN985, 0},
        {"ax88140", 0x125b, 0x1400, 0x00, kAX88140, 0},
        {"ax88141", 0x125b, 0x1400, 0x10, kAX88140, 0},
        {"rs7112", 0x14f1, 0x1803, 0x00, kRS7112, 0},
    };
    return chips;
}

// The match is exact and case-sensitive. An unknown name gives nullptr, which the caller has to
// test.
const TulipChipInfo* find_tulip_chip(const std::string& name) {
    for (const TulipChipInfo& c : tulip_chips())
        if (name == c.name) return &c;
    return nullptr;
}

// The revision is the caller's and need not be the row's default: the "21140" row with revision
// 0x22 gives k21140A.
uint8_t tulip_chip_code(const TulipChipInfo& chip, uint8_t revision) { return refine(chip.code, revision, chip.cfg80); }

// Keeps the low 16 bits of the complemented Ethernet CRC. tulip_default_rom() stores this value
// after the first 126 bytes of the ROM.
uint16_t tulip_srom_crc(const uint8_t* p, size_t n) { return static_cast<uint16_t>(~ether_crc32_le(p, n)); }

namespace {

PciFunction::Ids tulip_ids(const TulipChipInfo& c, const Tulip::Options& o) {
    PciFunction::Ids ids = pci_nic_ids(c.vendor, c.device, o.revision, o.subsys);
    ids.header_type = o.multi_function ? 0x80 : 0x00;
    ids.int_pin = o.int_pin;
    ids.status = 0x0280;  // fast back-to-back, medium DEVSEL
    return ids;
}

}  // namespace

Tulip::Tulip(DeviceContext& ctx, const TulipChipInfo& chip, const Options& opt, std::vector<uint16_t>& rom,
             unsigned rom_addr_bits, bool rom_broken, TulipWire& wire)
    : PciFunction(tulip_ids(chip, opt)), ctx_(ctx), chip_(chip), code_(refine(chip.code, opt.revision, chip.cfg80)),
      opt_(opt), rom_(rom), eeprom_(rom, rom_addr_bits, rom_broken), wire_(wire) {
    // The DEC parts decode 128 bytes; the clones' extra registers reach 0xdc.
    const bool dec = code_ <= k21143;
    define_bar(0, BarKind::Io, dec ? 0x80 : 0x100);
    define_bar(1, BarKind::Mem32, 0x400);
    tx_ev_.fn = tx_event;
    tx_ev_.ctx = this;
    nway_ev_.fn = nway_event;
    nway_ev_.ctx = this;
    pnic_ev_.fn = pnic_event;
    pnic_ev_.ctx = this;
    // Configuration register 0x40 is opened to guest writes because its bit 31 puts the chip to
    // sleep. With the sleep option the guest must clear that bit before the BARs respond.
    set_writable(0x40, 4, 0xffffffff);
    put32(0x40, opt.sleep ? 0xc0000000u : 0);
    if (chip.cfg80) put32(0x80, chip.cfg80);
    soft_reset();
}

Tulip::~Tulip() {
    // The events carry a raw pointer to this object, so one left in the clock's queue would fire
    // on freed memory.
    ctx_.clock.cancel(tx_ev_);
    ctx_.clock.cancel(nway_ev_);
    ctx_.clock.cancel(pnic_ev_);
}

// A bus reset goes further than the software reset in CSR0: it also clears the bus mode, the reset
// window and the station addresses, which soft_reset() leaves as they were.
void Tulip::reset() {
    PciFunction::reset();
    eeprom_.reset();
    soft_reset();
    busmode_ = 0;
    reset_until_ = 0;
    reset_held_ = false;
    std::memset(station_, 0, sizeof station_);
    adm_addr_[0] = adm_addr_[1] = 0;
    update_irq();
}

// The events are cancelled first so that none fires into the cleared state. The counters
// tx_count_, rx_count_ and dma_frames_ are left alone, so the positions of injected faults count
// on across resets.
void Tulip::clear_state() {
    ctx_.clock.cancel(tx_ev_);
    ctx_.clock.cancel(nway_ev_);
    ctx_.clock.cancel(pnic_ev_);
    status_ = opmode_ = inten_ = csr11_ = 0;
    rx_base_ = tx_base_ = rx_cur_ = tx_cur_ = 0;
    sia_[0] = sia_[1] = sia_[2] = 0;
    csr12_ = 0;
    gp_dir_ = gp_data_ = 0;
    missed_ = 0;
    ebits_ = 0;
    magic_ = csr19_ = csr20_ = csr23_ = pnic_rom_ = 0;
    adm_hash_[0] = adm_hash_[1] = winb_hash_[0] = winb_hash_[1] = 0;
    asix_idx_ = 0;
    std::fill(std::begin(asix_), std::end(asix_), 0);
    addr_rom_ptr_ = 0;
    // Lifts the halt that bus_error() imposed. Rewriting CSR6 alone does not, because
    // write_opmode() returns early while this is set.
    dead_ = false;
    tx_ = rx_ = Run::Stopped;
    tx_busy_ = false;
    tx_frame_.clear();
    tx_descs_.clear();
    filter_loaded_ = false;
    filt_type_ = 0;
}

void Tulip::soft_reset() {
    clear_state();
    // With inten_ now zero this lowers the interrupt line, which would otherwise stay up from
    // before the reset.
    update_irq();
}

// ---- Status and interrupts.

uint32_t Tulip::status_word() const {
    // The summary bits are worked out on each read and never taken from status_, so they vanish
    // when their last source is cleared. With kTI pending, an idle running transmitter and a
    // running receiver on a DEC part, the word is 0x1 | 0x10000 | 3 << 17 | 1 << 20 = 0x170001.
    uint32_t s = status_ & 0x1ffff & ~(kNIS | kAIS);
    if (s & kNormal) s |= kNIS;
    if (s & kAbnormal) s |= kAIS;
    // The DM9102 parts number some process states differently, so a suspended transmitter reads 7
    // there and 6 elsewhere.
    const bool dm = code_ == kDM9102 || code_ == kDM9102A;
    unsigned ts = 0, rs = 0;
    switch (tx_) {
    case Run::Stopped: ts = 0; break;
    case Run::Running: ts = tx_busy_ ? 3 : 1; break;
    case Run::Suspended: ts = dm ? 7 : 6; break;
    }
    switch (rx_) {
    case Run::Stopped: rs = 0; break;
    case Run::Running: rs = dm ? 2 : 3; break;
    case Run::Suspended: rs = dm ? 6 : 4; break;
    }
    return s | rs << 17 | ts << 20 | ebits_;
}

// Bits accumulate here until the guest writes ones to CSR5 or the chip is reset.
void Tulip::set_status(uint32_t bits) {
    status_ |= bits;
    update_irq();
}

// An event needs both its own enable bit and the enable of its summary bit: inten_ = 0x1 raises
// nothing for kTI, 0x10001 does. The line is a level, so this has to run after each change to
// status_ or inten_.
void Tulip::update_irq() {
    const uint32_t s = status_word();
    const bool normal = (s & inten_ & kNormal) != 0 && (inten_ & kNIS) != 0;
    const bool abnormal = (s & inten_ & kAbnormal) != 0 && (inten_ & kAIS) != 0;
    set_intx(normal || abnormal);
}

// ---- Register access.

uint32_t Tulip::bar_read(unsigned bar, uint32_t off, unsigned size) {
    const uint32_t aligned = off & ~3u;
    uint32_t v;
    if (get32(0x40) & 0x80000000u) {
        v = 0xffffffff;  // asleep: the register file is powered down
    } else {
        bool hit = false;
        v = read_fixed(aligned, hit);
        if (!hit) {
            const unsigned shift = regshift();
            // CSR n sits at n << shift, and the words between two CSRs read as zero. The whole
            // register is read even for a narrow access, so a byte read of CSR8 also clears the
            // missed-frame count.
            v = (aligned & ((1u << shift) - 1)) ? 0 : read_csr(aligned >> shift);
        }
    }
    // Returning here for full words also avoids a shift by 32 in the mask below. A two-byte read
    // at offset 2 gives the upper half of the register.
    if (size >= 4) return v;
    return (v >> (8 * (off & 3))) & ((1u << (8 * size)) - 1);
}

void Tulip::bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) {
    if (get32(0x40) & 0x80000000u) return;
    // This comes before the size test because the address may be written in bytes or halves, which
    // that test would drop. The loop stops at 0x46, so a four-byte write at 0x44 changes just the
    // last two address bytes.
    if (code_ == kWB89C840F && off >= 0x40 && off < 0x46) {
        // The station address, a byte at a time.
        for (unsigned i = 0; i < size && off + i < 0x46; ++i) station_[off + i - 0x40] = static_cast<uint8_t>(v >> (8 * i));
        return;
    }
    if (size != 4) return;  // the CSRs take whole words
    // Registers at fixed offsets get the first look. Offsets that write_fixed() declines are then
    // decoded as CSRs.
    if (write_fixed(off, v)) return;
    const unsigned shift = regshift();
    if (off & ((1u << shift) - 1)) return;
    write_csr(off >> shift, v);
}

// hit tells the caller whether the offset belongs to a chip-specific register. Without it a
// register that holds zero could not be told from an offset that should go on to read_csr().
uint32_t Tulip::read_fixed(uint32_t off, bool& hit) {
    hit = false;
    if (code_ >= kAL981 && code_ <= kAN985) {
        hit = true;
        if (off == 0xa4) return adm_addr_[0];
        if (off == 0xa8) return adm_addr_[1];
        if (off == 0xac) return adm_hash_[0];
        if (off == 0xb0) return adm_hash_[1];
        // The PHY registers appear one per word: 0xb4 is register 0, 0xb8 is register 1, and 0xdc
        // is register 10.
        if (off >= 0xb4 && off <= 0xdc) return wire_.phy_read(kBuiltinPhy, (off - 0xb4) / 4);
        hit = false;
    }
    if (code_ == kWB89C840F && (off == 0x40 || off == 0x44)) {
        hit = true;
        const unsigned b = off - 0x40;
        uint32_t v = 0;
        // At 0x44 two address bytes remain, so the upper half of the word reads as zero.
        for (unsigned i = 0; i < 4 && b + i < 6; ++i) v |= uint32_t(station_[b + i]) << (8 * i);
        return v;
    }
    return 0;
}

bool Tulip::write_fixed(uint32_t off, uint32_t v) {
    if (code_ < kAL981 || code_ > kAN985) return false;
    switch (off) {
    case 0xa4: adm_addr_[0] = v; return true;
    case 0xa8: adm_addr_[1] = v & 0xffff; return true;
    case 0xac: adm_hash_[0] = v; return true;
    case 0xb0: adm_hash_[1] = v; return true;
    default:
        if (off >= 0xb4 && off <= 0xdc) {
            wire_.phy_write(kBuiltinPhy, (off - 0xb4) / 4, static_cast<uint16_t>(v));
            return true;
        }
        return false;
    }
}

// Picks the parts whose link is worked out by sia_mode() from CSR12 to CSR15 and CSR6. For other
// parts, the PNIC aside, update_mac_link() reports nothing.
bool Tulip::sia_chip() const {
    return code_ == k21040 || code_ == k21041 || code_ == k21142 || code_ == k21143 || code_ == k82C115 ||
           (code_ >= kMX98713A && code_ <= kMX98725);
}

// On these parts CSR12 is a general-purpose pin port, and both CSR12 handlers test for it before
// anything else.
bool Tulip::gpio_chip() const {
    return code_ == k21140 || code_ == k21140A || code_ == kMX98713 || code_ == kAX88140 || code_ == kAX88141;
}

uint32_t Tulip::read_csr(unsigned n) {
    // Reset shows as CSR0 bit 0, either until the timed window ends or, on parts that hold reset,
    // until the guest writes the bit as zero.
    const bool resetting = reset_held_ || ctx_.clock.now() < reset_until_;
    switch (n) {
    case 0: return busmode_ | (resetting ? 1u : 0u);
    case 3: return rx_base_;
    case 4: return tx_base_;
    case 5: return status_word();
    case 6: return opmode_;
    case 7: return inten_;
    case 8: {
        // Reading clears the counter together with its overflow bit.
        const uint32_t v = missed_;
        missed_ = 0;
        return v;
    }
    case 9: return csr9_read();
    case 11: return csr11_;
    case 12: return csr12_read();
    case 13:
    case 14:
    case 15:
        // CSR13 and CSR14 form an index and data pair here. The index is stored as written and
        // masked on use, so an index of 5 reaches asix_[1].
        if ((code_ == kAX88140 || code_ == kAX88141) && n == 14) return asix_[asix_idx_ & 3];
        if ((code_ == kAX88140 || code_ == kAX88141) && n == 13) return asix_idx_;
        if (code_ == kWB89C840F && n != 13) return winb_hash_[n - 14];
        return sia_[n - 13];
    case 16: return magic_;
    case 19: return csr19_;
    // The MII transaction has already been carried out by now. Bit 31 just reports it as busy
    // until its nominal time has passed.
    case 20: return csr20_ | (ctx_.clock.now() < pnic_mii_until_ ? 0x80000000u : 0);
    case 23: return csr23_;
    default: return 0;
    }
}

void Tulip::write_csr(unsigned n, uint32_t v) {
    // Writes to other registers during reset are lost, not deferred. CSR0 must get through,
    // because on some parts writing it is what ends the reset.
    if (n != 0 && (reset_held_ || ctx_.clock.now() < reset_until_)) return;  // in reset
    switch (n) {
    case 0:
        if (v & 1) {
            // State is cleared at once, and the window that follows is only what the guest sees
            // when it polls bit 0. soft_reset() does not touch busmode_, so the new value is
            // stored after it without the reset bit, which read_csr() supplies.
            soft_reset();
            reset_until_ = ctx_.clock.now() + Clock::us_to_cycles(kResetUs);
            // These parts stay in reset until software clears the bit.
            reset_held_ = code_ == kAX88140 || code_ == kAX88141 || code_ == kRS7112;
            busmode_ = v & ~1u;
        } else {
            reset_held_ = false;
            busmode_ = v;
        }
        break;
    case 1: tx_poll(); break;
    case 2: rx_poll(); break;
    // Loading a base also moves the current position back to the start of the ring. The base is
    // kept apart because next_desc() returns to it at the end of the ring.
    case 3: rx_base_ = rx_cur_ = v & ~3u; break;
    case 4: tx_base_ = tx_cur_ = v & ~3u; break;
    case 5:
        // Writing a one clears a bit. A suspended ring is not restarted by this; that takes a
        // poll, or for receive a new frame.
        status_ &= ~(v & 0x1ffff);
        update_irq();
        break;
    case 6: write_opmode(v); break;
    case 7:
        inten_ = v & 0x1ffff;
        update_irq();
        break;
    case 9: csr9_write(v); break;
    case 11: csr11_ = v; break;
    case 12: csr12_write(v); break;
    case 13:
    case 14:
    case 15:
        if (code_ == kAX88140 || code_ == kAX88141) {
            if (n == 13) asix_idx_ = v;
            else if (n == 14) asix_[asix_idx_ & 3] = v;
            break;
        }
        if (code_ == kWB89C840F && n != 13) {
            winb_hash_[n - 14] = v;
            break;
        }
        sia_[n - 13] = v;
        // These registers feed sia_mode(), so a write can bring the link up or down.
        update_mac_link();
        break;
    case 16: magic_ = v; break;
    case 19:
        if (code_ == k82C168 || code_ == k82C169) {
            csr19_ = v;
            const unsigned w = v & 0x3f;
            // The word is fetched immediately, while csr9_read() reports busy until the time set
            // below. An address past the end of the ROM gives 0xffff.
            pnic_rom_ = w < rom_.size() ? rom_[w] : 0xffff;
            pnic_rom_until_ = ctx_.clock.now() + Clock::us_to_cycles(kPnicRomUs);
        }
        break;
    case 20:
        if (code_ == k82C168 || code_ == k82C169) {
            const unsigned phy = (v >> 23) & 0x1f, reg = (v >> 18) & 0x1f;
            // Bits 28 to 30 choose the command. For example 0x60840000 reads register 1 of PHY 1,
            // and the result replaces the low 16 bits. Any other command is just stored and starts
            // no busy period.
            if ((v & 0x70000000) == 0x60000000) {
                csr20_ = (v & 0x7fff0000) | wire_.phy_read(phy, reg);
            } else if ((v & 0x70000000) == 0x50000000) {
                wire_.phy_write(phy, reg, static_cast<uint16_t>(v));
                csr20_ = v & 0x7fffffff;
            } else {
                csr20_ = v & 0x7fffffff;
                break;
            }
            pnic_mii_until_ = ctx_.clock.now() + Clock::us_to_cycles(kPnicMiiUs);
        }
        break;
    case 23:
        if (code_ == k82C168 || code_ == k82C169) {
            ctx_.clock.cancel(pnic_ev_);
            // The result bits are the chip's: a reset clears them, a write
            // with the negotiation bit restarts negotiation, any other
            // write keeps them.
            const uint32_t results = csr23_ & 0xf8000000u;
            csr23_ = v & 0x07ffffff;
            // A new negotiation needs bit 0 clear and both 0x1000 and 0x2000000 set. The old
            // results are dropped in that case, so the link reads as down until pnic_done() runs.
            if (!(v & 1) && (v & 0x1000) && (v & 0x2000000))
                ctx_.clock.schedule(pnic_ev_, ctx_.clock.now() + Clock::us_to_cycles(opt_.nway_ms * 1000));
            else if (!(v & 1))
                csr23_ |= results;
            update_mac_link();
        }
        break;
    default: break;
    }
}

void Tulip::write_opmode(uint32_t v) {
    // The start and stop bits act on their edges, so the old value is needed: rewriting CSR6 with
    // kST still set does not restart a suspended transmitter.
    const uint32_t old = opmode_;
    opmode_ = v;
    if (dead_) return;
    // Stopping a process finishes what it is doing first.
    if ((old & kST) && !(v & kST)) {
        // The frame in flight is closed now instead of at its scheduled time, so its descriptors
        // go back to the driver before the process reports itself stopped.
        if (tx_busy_) {
            ctx_.clock.cancel(tx_ev_);
            tx_close_frame();
        }
        ctx_.clock.cancel(tx_ev_);
        tx_ = Run::Stopped;
        status_ |= kTPS;
    }
    if ((old & kSR) && !(v & kSR)) {
        rx_ = Run::Stopped;
        status_ |= kRPS;
    }
    // Starting receive reads no descriptor; the ring is first looked at when a frame arrives.
    // Starting transmit polls its ring at once.
    if (!(old & kSR) && (v & kSR)) rx_ = Run::Running;
    if (!(old & kST) && (v & kST)) {
        tx_ = Run::Running;
        tx_poll();
    }
    // The mask holds bits that sia_mode() and update_mac_link() depend on, among them 0x200 for
    // full duplex and 0x40000 for port select.
    if ((old ^ v) & 0x1c40200) update_mac_link();
    update_irq();
}

// ---- DMA.

bool Tulip::dma_get(uint32_t addr, void* p, size_t n) {
    // A cleared bus master bit and a failed transfer end the same way, as a master abort. By the
    // time this returns false bus_error() has stopped the chip, so callers just return.
    if (!(command() & pcicfg::kCmdMaster) || !ctx_.pci_dma.dma_read(addr, p, n)) {
        set_status_bits(pcicfg::kStatusMasterAbort);
        bus_error(kMasterAbortCode);
        return false;
    }
    return true;
}

bool Tulip::dma_put(uint32_t addr, const void* p, size_t n) {
    if (!(command() & pcicfg::kCmdMaster) || !ctx_.pci_dma.dma_write(addr, p, n)) {
        set_status_bits(pcicfg::kStatusMasterAbort);
        bus_error(kMasterAbortCode);
        return false;
    }
    return true;
}

// Big-endian buffers: the byte at address a is at a ^ 3 in host order.
bool Tulip::buf_get(uint32_t addr, uint8_t* p, size_t n) {
    if (!(busmode_ & 0x80)) return dma_get(addr, p, n);
    // The range is widened to whole words, because swapping moves bytes within a word. Two bytes
    // at 0x1001 need the word at 0x1000, and come from its bytes 2 and 1.
    const uint32_t start = addr & ~3u;
    std::vector<uint8_t> tmp((addr + n + 3 - start) & ~size_t(3));
    if (!dma_get(start, tmp.data(), tmp.size())) return false;
    for (size_t i = 0; i < n; ++i) p[i] = tmp[((addr + i) ^ 3) - start];
    return true;
}

bool Tulip::buf_put(uint32_t addr, const uint8_t* p, size_t n) {
    if (!(busmode_ & 0x80)) return dma_put(addr, p, n);
    const uint32_t start = addr & ~3u;
    std::vector<uint8_t> tmp((addr + n + 3 - start) & ~size_t(3));
    // The words are read before they are written so that neighbouring bytes outside the range keep
    // their contents.
    if (!dma_get(start, tmp.data(), tmp.size())) return false;
    for (size_t i = 0; i < n; ++i) tmp[((addr + i) ^ 3) - start] = p[i];
    return dma_put(start, tmp.data(), tmp.size());
}

bool Tulip::read_desc(uint32_t addr, Desc& d) {
    uint8_t b[16];
    if (!dma_get(addr, b, sizeof b)) return false;
    // Descriptor byte order has its own bit in CSR0, separate from the 0x80 bit that swaps
    // buffers.
    const bool be = (busmode_ & 0x100000) != 0;
    auto w = [&](int i) { return be ? uint32_t(b[i] << 24 | b[i + 1] << 16 | b[i + 2] << 8 | b[i + 3]) : le32(b + i); };
    d.status = w(0);
    d.control = w(4);
    d.buf1 = w(8);
    d.buf2 = w(12);
    return true;
}

// Touches just the first word of the descriptor. The values passed in have kOwn clear, so this
// write is also what hands the descriptor back to the driver; whatever belongs to it must be in
// memory first.
bool Tulip::write_status(uint32_t addr, uint32_t status) {
    uint8_t b[4];
    put_le32(b, status);
    if (busmode_ & 0x100000) std::reverse(b, b + 4);
    return dma_put(addr, b, 4);
}

uint32_t Tulip::next_desc(uint32_t addr, const Desc& d, uint32_t base) const {
    // End of ring wins over a chain link. Otherwise the next descriptor follows after 16 bytes
    // plus the skip length from CSR0, counted in words: a skip of 4 places descriptors 32 bytes
    // apart.
    if (d.control & kER) return base;
    if (d.control & kCH) return d.buf2 & ~3u;
    return addr + 16 + 4 * ((busmode_ >> 2) & 0x1f);
}

void Tulip::bus_error(uint32_t code) {
    // The chip stops all bus activity until it is reset.
    ebits_ = code;
    ctx_.clock.cancel(tx_ev_);
    tx_busy_ = false;
    tx_ = rx_ = Run::Stopped;
    dead_ = true;
    set_status(kFBE);
}

// Callers increment their counter before asking, so nth starts at 1, and equality makes a fault
// fire for that one count. value is written only on a match, and may be null.
bool Tulip::fault_at(Fault::Kind k, uint64_t count, uint32_t* value) const {
    for (const Fault& f : opt_.faults)
        if (f.kind == k && f.nth == count) {
            if (value) *value = f.value;
            return true;
        }
    return false;
}

// ---- Transmit.

void Tulip::tx_poll() {
    if (dead_ || tx_ == Run::Stopped || !(opmode_ & kST)) return;
    // Set even when a frame is still going out, so that tx_run() goes on to the next descriptor
    // once it has closed that frame. An event already queued will do the work, so no second one is
    // added.
    tx_ = Run::Running;
    if (tx_busy_ || tx_ev_.queued) return;
    // The fetch takes a moment of bus time.
    ctx_.clock.schedule(tx_ev_, ctx_.clock.now() + Clock::ns_to_cycles(500));
}

// Returns the descriptors of the current frame, either when its time on the wire is over or early
// when the process is stopped. The last descriptor carries the outcome: an underrun over three
// descriptors writes 0, 0 and 0x8002.
void Tulip::tx_close_frame() {
    tx_busy_ = false;
    if (!tx_fail_) ++tx_frames_;
    for (size_t i = 0; i < tx_descs_.size(); ++i) {
        const bool last = i + 1 == tx_descs_.size();
        uint32_t st = 0;
        if (last && tx_fail_) st = kTxES | kTxUF;
        else if (last && tx_no_carrier_) st = kTxES | kTxLO | kTxNC;
        if (!write_status(tx_descs_[i], st)) return;
    }
    // Status bits are set after the descriptors are written back, so a driver woken by the
    // interrupt finds them released. A failed write returned earlier and leaves tx_cur_ unmoved.
    if (tx_irq_) status_ |= kTI;
    if (tx_fail_) status_ |= kUNF;
    tx_cur_ = tx_after_;
    tx_descs_.clear();
    update_irq();
}

void Tulip::apply_setup(const uint8_t* f, size_t n, uint32_t control) {
    // A short setup frame is padded with zeros, and anything beyond 192 bytes is ignored.
    uint8_t frame[192] = {};
    std::memcpy(frame, f, std::min<size_t>(n, sizeof frame));
    // Each 32-bit word of a setup frame carries 16 useful bits in its low half, so an address
    // takes three words and entry 1 starts at byte 12.
    auto word = [&](unsigned i) { return static_cast<uint16_t>(le32(frame + 4 * i)); };
    auto entry = [&](unsigned first, std::array<uint8_t, 6>& a) {
        for (unsigned k = 0; k < 3; ++k) {
            const uint16_t w = word(first + k);
            a[2 * k] = static_cast<uint8_t>(w);
            a[2 * k + 1] = static_cast<uint8_t>(w >> 8);
        }
    };
    filt_type_ = control & kFiltType;
    // In the hash layouts the first 32 words make a 512-bit table and a single address follows at
    // word 39. Otherwise the frame is a list of 16 addresses.
    if (filt_type_ & 0x00400000) {
        for (unsigned i = 0; i < 32; ++i) hash_[i] = word(i);
        entry(39, perfect_[0]);
    } else {
        for (unsigned e = 0; e < 16; ++e) entry(3 * e, perfect_[e]);
    }
    filter_loaded_ = true;
}

void Tulip::tx_run() {
    // One pass first closes the frame that was on the wire, if there was one, and then goes
    // looking for the next. tx_fail_ is cleared after the close because tx_close_frame() reads it.
    if (tx_busy_) {
        tx_close_frame();
        if (dead_) return;
        if (tx_fail_) {
            // An underrun leaves the process suspended until it is restarted.
            tx_fail_ = false;
            tx_ = Run::Suspended;
            update_irq();
            return;
        }
    }
    // Setup frames are handled on the spot and the loop goes on. A data frame ends the pass, since
    // its completion comes with a later event.
    while (!dead_ && tx_ == Run::Running) {
        Desc d;
        const uint32_t first = tx_cur_;
        if (!read_desc(first, d)) return;
        if (!(d.status & kOwn)) {
            // An empty ring is the normal way to go idle. tx_poll() sets the process running
            // again, and tx_cur_ still points at this descriptor.
            tx_ = Run::Suspended;
            set_status(kTU);
            return;
        }
        if (d.control & kSET) {
            const size_t len = d.control & 0x7ff;
            std::vector<uint8_t> buf(std::min<size_t>(len, 192));
            if (!buf.empty() && !buf_get(d.buf1, buf.data(), buf.size())) return;
            apply_setup(buf.data(), buf.size(), d.control);
            if (!write_status(first, 0)) return;
            if (d.control & kIC) status_ |= kTI;
            // No wire time is involved, so the position moves on here and not in tx_close_frame().
            tx_cur_ = next_desc(first, d, tx_base_);
            update_irq();
            continue;
        }
        // Gather the frame's descriptors; a frame not wholly handed over
        // yet waits where it starts.
        tx_frame_.clear();
        tx_descs_.clear();
        tx_irq_ = false;
        uint32_t at = first;
        bool complete = false;
        for (unsigned k = 0; k < kMaxSpan; ++k) {
            if (k > 0 && !read_desc(at, d)) return;
            if (!(d.status & kOwn)) break;
            tx_descs_.push_back(at);
            tx_irq_ |= (d.control & kIC) != 0;
            // Each buffer length is 11 bits: a control word with 0x2000e in its low part means 14
            // bytes from the first buffer and 64 from the second. In a chained descriptor the
            // second pointer is the link, so it holds no data.
            const size_t l1 = d.control & 0x7ff;
            const size_t l2 = (d.control & kCH) ? 0 : (d.control >> 11) & 0x7ff;
            const size_t base = tx_frame_.size();
            tx_frame_.resize(base + l1 + l2);
            if (l1 && !buf_get(d.buf1, tx_frame_.data() + base, l1)) return;
            if (l2 && !buf_get(d.buf2, tx_frame_.data() + base + l1, l2)) return;
            at = next_desc(at, d, tx_base_);
            if (d.control & kLS) {
                complete = true;
                break;
            }
        }
        // tx_cur_ has not moved, so after the next poll the frame is gathered again from its first
        // descriptor.
        if (!complete) {
            tx_descs_.clear();
            tx_ = Run::Suspended;
            set_status(kTU);
            return;
        }
        // Transmit and receive share this counter, so a master abort fault counts frames in both
        // directions.
        ++dma_frames_;
        if (fault_at(Fault::MasterAbort, dma_frames_)) {
            set_status_bits(pcicfg::kStatusMasterAbort);
            bus_error(kMasterAbortCode);
            return;
        }
        ++tx_count_;
        // An underrun needs a frame that starts before it is wholly in the FIFO, so with store and
        // forward on, the fault has no effect although its count is used up.
        tx_fail_ = fault_at(Fault::TxUnderrun, tx_count_) && !(opmode_ & kSF);
        if (tx_frame_.size() < 60) tx_frame_.resize(60, 0);
        // Kept aside until the frame is closed. Until then tx_cur_ stays on the first descriptor
        // of the frame.
        tx_after_ = at;
        tx_busy_ = true;
        // An underrun leaves the FIFO before the frame is whole: nothing
        // usable reaches the wire, and the process stops at once.
        bool carried = true;
        const uint64_t done = tx_fail_ ? ctx_.clock.now() : wire_.send(tx_frame_.data(), tx_frame_.size(), carried);
        // In full duplex the chip does not look at the carrier.
        tx_no_carrier_ = !carried && !(opmode_ & 0x200);
        // The finish time from the wire may already be past, so the event is never placed before
        // the present.
        ctx_.clock.schedule(tx_ev_, std::max(done, ctx_.clock.now()));
        update_irq();
        return;
    }
}

// ---- Receive.

void Tulip::rx_poll() {
    // Only the state changes here. If the ring is still empty, the next frame finds that out in
    // rx_store() and suspends the process again.
    if (!dead_ && rx_ == Run::Suspended) rx_ = Run::Running;
    update_irq();
}

// Each family has its own filter registers and CSR6 bit meanings, so each branch returns its own
// answer. Parts without a branch use the filter loaded by a setup frame.
bool Tulip::accepts(const uint8_t* dst) const {
    const bool mc = (dst[0] & 1) != 0;
    const bool bc = std::all_of(dst, dst + 6, [](uint8_t b) { return b == 0xff; });
    auto own = [&](const uint8_t* a) { return std::memcmp(a, dst, 6) == 0; };
    // Takes a bit number from 0 to 63: bit 37 is bit 5 of the second word.
    auto bit64 = [](const uint32_t h[2], unsigned b) { return ((h[b >> 5] >> (b & 31)) & 1) != 0; };
    if (code_ == kWB89C840F) {
        if (opmode_ & 0x8) return true;
        if (own(station_)) return true;
        if (bc) return (opmode_ & 0x20) != 0;
        if (!mc || !(opmode_ & 0x10)) return false;
        // The complement is taken before the shift, so the index is the top six bits of the
        // inverted CRC. The other families index with different CRC bits.
        return bit64(winb_hash_, ~ether_crc32_le(dst, 6) >> 26);
    }
    if (code_ >= kAL981 && code_ <= kAN985) {
        if (opmode_ & kPR) return true;
        uint8_t a[6];
        for (unsigned i = 0; i < 6; ++i) a[i] = static_cast<uint8_t>(adm_addr_[i / 4] >> (8 * (i % 4)));
        if (own(a) || bc) return true;
        if (!mc) return false;
        return (opmode_ & kPM) || bit64(adm_hash_, ether_crc32_le(dst, 6) & 63);
    }
    if (code_ == kAX88140 || code_ == kAX88141) {
        if (opmode_ & kPR) return true;
        uint8_t a[6];
        // The first two registers of the indexed set hold the station address, lowest byte first,
        // and the last two the multicast hash.
        for (unsigned i = 0; i < 6; ++i) a[i] = static_cast<uint8_t>(asix_[i / 4] >> (8 * (i % 4)));
        if (own(a)) return true;
        if (bc) return (opmode_ & 0x100) != 0;
        if (!mc || !(opmode_ & 0x80)) return false;
        const uint32_t h[2] = {asix_[2], asix_[3]};
        return bit64(h, ether_crc32_be(dst, 6) >> 26);
    }
    // Setup-frame filter.
    if (opmode_ & kPR) return true;
    if (mc && (opmode_ & kPM)) return true;
    // Until a setup frame has arrived, just the promiscuous and all-multicast bits tested above
    // let a frame in.
    if (!filter_loaded_) return false;
    const unsigned hash_bits = code_ == k82C115 ? 128 : 512;
    auto hashed = [&] {
        // The table holds 16 bits per word, so bit 0x1ff is bit 15 of word 31. The 82C115 uses the
        // low 7 CRC bits where the others use 9.
        const unsigned b = ether_crc32_le(dst, 6) & (hash_bits - 1);
        return ((hash_[b >> 4] >> (b & 15)) & 1) != 0;
    };
    auto perfect = [&](unsigned n) {
        for (unsigned e = 0; e < n; ++e)
            if (own(perfect_[e].data())) return true;
        return false;
    };
    // Broadcast gets no special treatment in these modes: it has to be listed as an address or
    // have its hash bit set, unless promiscuous or all-multicast mode already let it in.
    switch (filt_type_) {
    case 0: return perfect(16);
    case 0x10000000: return !perfect(16);  // inverse
    case 0x00400000: return mc ? hashed() : perfect(1);
    default: return hashed();  // hash only
    }
}

void Tulip::receive(const uint8_t* frame, size_t len, uint32_t flags) {
    // Fewer than 6 bytes hold no whole destination address for the filter to read.
    if (dead_ || rx_ == Run::Stopped || len < 6) return;
    if (!accepts(frame)) return;
    std::vector<uint8_t> f(frame, frame + len);
    // The frame arrives without its FCS. Padding to 60 bytes plus the 4 FCS bytes gives the
    // 64-byte minimum; a frame flagged as a runt keeps its length.
    if (!(flags & 4) && f.size() < 60) f.resize(60, 0);
    uint32_t fcs = ~ether_crc32_le(f.data(), f.size());
    if (flags & 1) fcs ^= 0x1;  // a CRC error is a wrong FCS
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(fcs >> (8 * i)));
    if (aui_selected()) csr12_ |= 0x100;  // receive activity on AUI/BNC
    if (rx_ == Run::Suspended) rx_ = Run::Running;  // a new frame makes the chip look again
    if (!rx_store(f, flags)) {
        // rx_store() returns false both for lack of descriptors and for a bus error. Only the
        // first counts as a missed frame.
        if (dead_) return;
        // The count is 16 bits with bit 16 as overflow: the frame after 0xffff gives 0x1ffff,
        // which then stays until CSR8 is read.
        missed_ = missed_ >= 0xffff ? 0x1ffff : missed_ + 1;
        rx_ = Run::Suspended;
        set_status(kRU);
    }
}

bool Tulip::rx_store(const std::vector<uint8_t>& f, uint32_t flags) {
    struct Slot {
        uint32_t addr;
        Desc d;
        size_t l1, l2;
    };
    std::vector<Slot> slots;
    size_t room = 0;
    uint32_t at = rx_cur_;
    // Descriptors are collected until they can hold the whole frame, before anything is written.
    // If one is still the driver's, the frame is dropped with the ring untouched.
    for (unsigned k = 0; k < kMaxSpan && room < f.size(); ++k) {
        Desc d;
        if (!read_desc(at, d)) return false;
        if (!(d.status & kOwn)) return false;
        const size_t l1 = d.control & 0x7ff;
        const size_t l2 = (d.control & kCH) ? 0 : (d.control >> 11) & 0x7ff;
        slots.push_back({at, d, l1, l2});
        room += l1 + l2;
        at = next_desc(at, d, rx_base_);
    }
    if (room < f.size()) return false;
    ++dma_frames_;
    if (fault_at(Fault::MasterAbort, dma_frames_)) {
        set_status_bits(pcicfg::kStatusMasterAbort);
        bus_error(kMasterAbortCode);
        return false;
    }
    ++rx_count_;
    // The reported length includes the FCS and has 14 bits, so shifted up by 16 it cannot reach
    // the ownership bit. An injected bad length changes this field and not the data stored.
    uint32_t length = static_cast<uint32_t>(std::min<size_t>(f.size(), 0x3fff));
    uint32_t bad = 0x3fff;
    if (fault_at(Fault::RxBadLength, rx_count_, &bad)) length = bad & 0x3fff;
    size_t off = 0;
    for (size_t i = 0; i < slots.size(); ++i) {
        const Slot& s = slots[i];
        // Each buffer takes what fits: a 1518-byte frame over descriptors of 1024 bytes is split
        // into 1024 and 494.
        const size_t n1 = std::min(s.l1, f.size() - off);
        if (n1 && !buf_put(s.d.buf1, f.data() + off, n1)) return false;
        off += n1;
        const size_t n2 = std::min(s.l2, f.size() - off);
        if (n2 && !buf_put(s.d.buf2, f.data() + off, n2)) return false;
        off += n2;
        // A frame that fits one descriptor gets both the first and the last mark. Length and error
        // bits belong to the last one alone.
        uint32_t st = i == 0 ? kRxFS : 0;
        if (i + 1 == slots.size()) {
            st |= kRxLS | length << 16;
            if (f[0] & 1) st |= kRxMF;
            if (f.size() > 1518) st |= kRxTL;
            if (flags & 1) st |= kRxCE;
            if (flags & 2) st |= kRxDB | kRxCE;
            if (flags & 4) st |= kRxRF;
            // The summary bit must come after the error bits it collects. Dribbling bits count as
            // an error here because they also set kRxCE.
            if (st & (kRxCE | kRxRF | kRxTL)) st |= kRxES;
        }
        // Written after the buffers of this descriptor, because it gives them to the driver.
        if (!write_status(s.addr, st)) return false;
    }
    rx_cur_ = at;
    ++rx_frames_;
    set_status(kRI);
    return true;
}

// ---- Serial ROM, MII management, SIA and GPIO.

uint32_t Tulip::csr9_read() {
    if (code_ == k21040) {
        // The address ROM: one byte a read, from its pointer.
        const size_t bytes = rom_.size() * 2;
        // The pointer advances with each read and wraps at the end of the ROM. Even bytes come
        // from the low half of a word, and an absent ROM reads 0xff.
        const unsigned i = bytes ? addr_rom_ptr_ % bytes : 0;
        addr_rom_ptr_ = bytes ? (i + 1) % bytes : 0;
        return bytes ? (rom_[i / 2] >> (8 * (i % 2))) & 0xff : 0xff;
    }
    if (code_ == k82C168 || code_ == k82C169) {
        if (ctx_.clock.now() < pnic_rom_until_) return 0x80000000u;
        return pnic_rom_;
    }
    uint32_t v = csr9_ & 0x000f4fff & ~0x8u;
    // The EEPROM output shows in bit 3 only while bit 0x800 selects the ROM.
    if ((csr9_ & 0x800) && eeprom_.data_out()) v |= 0x8;
    if (mdi_) v |= 0x80000;
    return v;
}

void Tulip::csr9_write(uint32_t v) {
    if (code_ == k21040) {
        // Any write rewinds the address ROM to its first byte, whatever the value.
        addr_rom_ptr_ = 0;
        return;
    }
    csr9_ = v;
    const bool rom = (v & 0x800) != 0;
    // While the ROM is deselected its pins are all held low, so MII traffic through the same
    // register does not clock it. The pins are set before rom_pins() is called because that call
    // passes on the resulting output level.
    eeprom_.set_pins(rom && (v & 1), rom && (v & 2), rom && (v & 4));
    wire_.rom_pins(rom && (v & 1), rom && (v & 2), rom && (v & 4), rom && eeprom_.data_out());
    // The data line is sampled on each write and kept for the next read of CSR9. The third
    // argument is true while the chip drives the line, which is when bit 0x40000 is clear.
    mdi_ = wire_.mdio((v & 0x10000) != 0, (v & 0x20000) != 0, !(v & 0x40000));
}

// What the SIA and the symbol port see of the link: 10 or 100 Mb/s, 0
// for none.  The MII port's link is the PHY's business.
unsigned Tulip::sia_mode() {
    const TulipWire::Partner p = wire_.partner();
    if (!p.link) return 0;
    const bool sia_running = (sia_[0] & 1) != 0;
    const bool has10 = (p.abilities & 0x60) != 0, has100 = (p.abilities & 0x380) != 0;
    // Only the 2114x and the PMAC parts negotiate; on the 21040 and 21041
    // that CSR14 bit is something else.
    const bool nway = code_ != k21040 && code_ != k21041;
    if (nway && (sia_[1] & 0x80) && sia_running) {  // negotiation
        // Arbitration state 5 means complete and is set by nway_done(). Before that there is no
        // link, even with a partner present.
        if (((csr12_ >> 12) & 7) != 5) return 0;
        if (!p.negotiates) return has100 ? 100 : has10 ? 10 : 0;
        // Our abilities are put in the bit layout of the partner's, so that a plain AND gives the
        // common modes. If we offer 0x60 and the partner 0x1e0, 0x60 remains and the link runs at
        // 10.
        const uint16_t ours = static_cast<uint16_t>(((sia_[1] & 0x40000) ? 0x200 : 0) |
                                                    ((sia_[1] & 0x20000) ? 0x100 : 0) |
                                                    ((sia_[1] & 0x10000) ? 0x80 : 0) | ((opmode_ & 0x200) ? 0x40 : 0) |
                                                    ((sia_[1] & 0x40) ? 0x20 : 0));
        const uint16_t common = ours & p.abilities;
        return (common & 0x380) ? 100 : (common & 0x60) ? 10 : 0;
    }
    // The symbol port (port select with PCS) runs 100 Mb/s by itself.
    if (code_ != k21040 && code_ != k21041 && (opmode_ & 0x40000))
        return (opmode_ & 0x800000) && has100 ? 100 : 0;
    // Twisted pair or AUI/BNC through the SIA.
    return sia_running && has10 ? 10 : 0;
}

bool Tulip::aui_selected() const { return sia_chip() && (sia_[0] & 0x9) == 0x9 && !(opmode_ & 0x40000); }

uint32_t Tulip::csr12_read() {
    // Pins set as outputs read back what was written, the rest read the board's inputs: direction
    // 0x0f, data 0x05 and inputs 0xa3 give 0xa5.
    if (gpio_chip()) return (gp_data_ & gp_dir_) | (opt_.gpio_inputs & ~gp_dir_);
    if (!sia_chip()) return csr12_;
    const unsigned mode = sia_mode();
    uint32_t v = csr12_ & ~0x6u;
    // These two bits are active low: 0x2 set means no 100 Mb/s link and 0x4 set no 10 Mb/s link,
    // so both are set when there is none.
    if (mode != 100) v |= 0x2;
    // AUI and BNC have no link pulses: only receive activity shows there.
    if (mode != 10 || aui_selected()) v |= 0x4;
    return v;
}

void Tulip::csr12_write(uint32_t v) {
    if (gpio_chip()) {
        // Bit 0x100 chooses whether the low byte sets pin directions or output levels.
        if (v & 0x100) gp_dir_ = static_cast<uint8_t>(v);
        else gp_data_ = static_cast<uint8_t>(v);
        return;
    }
    if (!sia_chip()) {
        csr12_ = v;
        return;
    }
    // Activity (0x100) clears by writing one; the negotiation field is ours.
    csr12_ &= ~(v & 0x100);
    if (((v >> 12) & 7) == 1) start_sia_nway();
}

void Tulip::start_sia_nway() {
    ctx_.clock.cancel(nway_ev_);
    // Sets the arbitration state to 1 and wipes the partner's abilities from the last round. The
    // timer starts only with negotiation enabled and the SIA running, so otherwise the state stays
    // at 1.
    csr12_ = (csr12_ & ~0xfffff000u) | (1u << 12);
    if ((sia_[1] & 0x80) && (sia_[0] & 1))
        ctx_.clock.schedule(nway_ev_, ctx_.clock.now() + Clock::us_to_cycles(opt_.nway_ms * 1000));
}

void Tulip::carrier_changed(bool up) {
    if (code_ == k82C168 || code_ == k82C169) {
        ctx_.clock.cancel(pnic_ev_);
        csr23_ &= ~0xf8000000u;
        if (up && (csr23_ & 0x1000) && !(csr23_ & 1))
            ctx_.clock.schedule(pnic_ev_, ctx_.clock.now() + Clock::us_to_cycles(opt_.nway_ms * 1000));
    } else if (sia_chip()) {
        // Losing the link pulses restarts the arbitration.
        ctx_.clock.cancel(nway_ev_);
        // Losing carrier also discards the old result, so a returning link has to negotiate anew.
        csr12_ &= ~0xfffff000u;
        if (up && (sia_[1] & 0x80) && (sia_[0] & 1)) start_sia_nway();
    }
    update_mac_link();
}

void Tulip::nway_done() {
    const TulipWire::Partner p = wire_.partner();
    if (!p.link) return;  // no link pulses: the arbitration never ends
    csr12_ = (csr12_ & ~0xfffff000u) | (5u << 12);
    // With partner abilities 0x01e1 the upper part of CSR12 becomes 0x01e1d000: the abilities, the
    // partner-negotiates bit and state 5.
    if (p.negotiates) csr12_ |= 0x8000u | uint32_t(p.abilities) << 16;
    update_mac_link();
}

void Tulip::update_mac_link() {
    const TulipWire::Partner p = wire_.partner();
    if (code_ == k82C168 || code_ == k82C169) {
        bool up = false, fdx = false;
        unsigned mbps = 10;
        // With negotiation on, speed and duplex come from the result bits of pnic_done():
        // 0x20000000 is in both masks below and so means 100 full duplex. Otherwise the guest
        // forces the mode, and the link is up only if the partner can run at that speed.
        if (csr23_ & 0x1000) {
            const uint32_t r = csr23_ & 0xf8000000u;
            up = r != 0;
            mbps = (r & 0x60000000u) ? 100 : 10;
            fdx = (r & 0x30000000u) != 0;
        } else {
            mbps = (csr23_ & 0x800) ? 100 : 10;
            fdx = (csr23_ & 0x100) != 0;
            up = p.link && (p.abilities & (mbps == 100 ? 0x380 : 0x60));
        }
        wire_.mac_link(up && p.link, mbps, fdx);
        return;
    }
    if (!sia_chip()) return;
    const unsigned mode = sia_mode();
    // With no link a speed of 10 is still passed, so the wire does not get a speed of zero.
    wire_.mac_link(mode != 0, mode ? mode : 10, (opmode_ & 0x200) != 0);
}

void Tulip::pnic_done() {
    const TulipWire::Partner p = wire_.partner();
    if (!p.link) return;
    uint16_t ours = 0;
    if (csr23_ & 0x2000) ours |= 0x20;
    if (csr23_ & 0x4000) ours |= 0x40;
    if (csr23_ & 0x10000) ours |= 0x80;
    if (csr23_ & 0x8000) ours |= 0x100;
    uint32_t result = 0;
    if (p.negotiates) {
        const uint16_t c = ours & p.abilities;
        // The best common mode wins, in the order 100 full, 100 half, 10 full, 10 half. A partner
        // that does not negotiate gets half duplex below, since its duplex cannot be learned.
        result = (c & 0x100) ? 0x20000000 : (c & 0x80) ? 0x40000000 : (c & 0x40) ? 0x10000000 : (c & 0x20) ? 0x8000000 : 0;
    } else {
        result = (p.abilities & 0x180) ? 0x40000000 : (p.abilities & 0x60) ? 0x8000000 : 0;
    }
    // The mask clears the old result bits and also the restart bit 0x2000000, so the guest can see
    // that the negotiation has ended.
    csr23_ = (csr23_ & ~0xfa000000u) | result;
    update_mac_link();
}

// ---- The ROM a board carries.

namespace {

void put_mac(std::vector<uint8_t>& b, size_t at, const uint8_t mac[6]) {
    // An address that would not fit is skipped without notice, leaving the buffer unchanged.
    if (at + 6 <= b.size()) std::memcpy(b.data() + at, mac, 6);
}

}  // namespace

// Fills words with a ROM image for the chip's default revision and returns its number of address
// bits: 6 for 64 words, or 8 for 256.
unsigned tulip_default_rom(const TulipChipInfo& chip, const uint8_t mac[6], unsigned dev, unsigned ports,
                           std::vector<uint16_t>& words) {
    const uint8_t code = refine(chip.code, chip.revision, chip.cfg80);
    const unsigned bits = code == kRS7112 ? 8 : 6;
    std::vector<uint8_t> b(size_t(2) << bits, 0);
    ports = std::clamp(ports, 1u, 8u);
    switch (code) {
    case k21040: {
        // The DEC address ROM: address, checksum, the same reversed, again,
        // and the test pattern, repeated through the ROM.
        uint8_t r[32] = {};
        std::memcpy(r, mac, 6);
        // The checksum doubles and adds the three address words with end-around carry. For
        // 02:00:00:00:00:01 the words are 0x0002, 0 and 0x0100, so c goes 4, 4, 8 and ends at
        // 0x0108, stored low byte first.
        auto fold = [](uint32_t c) { return c >= 0x10000 ? c - 0xffff : c; };
        uint32_t c = fold(uint32_t(mac[0] | mac[1] << 8) * 2);
        c = fold(c + uint32_t(mac[2] | mac[3] << 8));
        c = fold(c * 2);
        c += uint32_t(mac[4] | mac[5] << 8);
        if (c >= 0xffff) c -= 0xffff;
        r[6] = static_cast<uint8_t>(c);
        r[7] = static_cast<uint8_t>(c >> 8);
        for (int i = 0; i < 8; ++i) r[8 + i] = r[7 - i];
        std::memcpy(r + 16, r, 8);
        const uint8_t pat[8] = {0xff, 0x00, 0x55, 0xaa, 0xff, 0x00, 0x55, 0xaa};
        std::memcpy(r + 24, pat, 8);
        for (size_t i = 0; i < b.size(); ++i) b[i] = r[i % 32];
        break;
    }
    case k82C168:
    case k82C169:
        // The PNIC's EEPROM words hold the address high byte first.
        for (unsigned w = 0; w < 3; ++w) {
            b[2 * w] = mac[2 * w + 1];
            b[2 * w + 1] = mac[2 * w];
        }
        break;
    case kWB89C840F: put_mac(b, 0, mac); break;
    case kAL981:
    case kAN983:
    case kAN985: put_mac(b, 8, mac); break;
    case kRS7112: put_mac(b, 410, mac); break;
    case k82C115:
    case kMX98713:
    case kMX98713A:
    case kMX98715:
    case kMX98715A:
    case kMX98715AEC:
    case kMX98725:
        // Byte 0x70 holds the offset at which the address is stored.
        b[0x70] = 20;
        put_mac(b, 20, mac);
        break;
    default: {
        // ISV format: every controller of the board shares one leaf.
        b[18] = 1;
        b[19] = static_cast<uint8_t>(ports);
        put_mac(b, 20, mac);
        // The leaf follows the three-byte entries of the ports: at 29 for one port, at 50 for
        // eight. It therefore fits in one byte, and the high byte of each entry is zero.
        const unsigned leaf = 26 + 3 * ports;
        for (unsigned i = 0; i < ports; ++i) {
            b[26 + 3 * i] = static_cast<uint8_t>(dev + i);
            b[27 + 3 * i] = static_cast<uint8_t>(leaf);
            b[28 + 3 * i] = 0;
        }
        std::vector<uint8_t> l;
        auto w16 = [&l](unsigned v) {
            l.push_back(static_cast<uint8_t>(v));
            l.push_back(static_cast<uint8_t>(v >> 8));
        };
        if (code == k21041) {
            w16(0);  // 10baseT
            // The count of the one-byte media entries that follow.
            l.push_back(3);
            l.push_back(0);
            l.push_back(4);
            l.push_back(2);
        } else if (code == k21140 || code == k21140A || code == kAX88140 || code == kAX88141) {
            w16(0x0800);
            l.push_back(0x00);  // GPIO direction
            l.push_back(1);
            // MII on the GPIO port: the first PHY found (the number is an
            // ordinal, not an address), no select or reset sequence.
            const uint8_t blk[] = {0x80 | 12, 1, 0, 0, 0, 0x00, 0x78, 0xe0, 0x01, 0x00, 0x50, 0x00, 0x18};
            l.insert(l.end(), std::begin(blk), std::end(blk));
        } else if (code == k21142 || code == k21143) {
            w16(0x0800);
            l.push_back(1);
            // MII on the SIA port: the first PHY found, no select or reset
            // sequence.
            const uint8_t blk[] = {0x80 | 13, 3, 0, 0, 0, 0x00, 0x78, 0xe0, 0x01, 0x00, 0x50, 0x00, 0x18, 0};
            l.insert(l.end(), std::begin(blk), std::end(blk));
        } else {
            w16(0x0800);
            l.push_back(0);
        }
        std::copy(l.begin(), l.end(), b.begin() + leaf);
        // The checksum covers everything written above, so it has to be computed last.
        const uint16_t crc = tulip_srom_crc(b.data(), 126);
        b[126] = static_cast<uint8_t>(crc);
        b[127] = static_cast<uint8_t>(crc >> 8);
        break;
    }
    }
    words.assign(size_t(1) << bits, 0);
    // The even byte becomes the low half of the word, matching how csr9_read() takes bytes back
    // out for the 21040.
    for (size_t w = 0; w < words.size(); ++w) words[w] = static_cast<uint16_t>(b[2 * w] | b[2 * w + 1] << 8);
    return bits;
}

}  // namespace emu
