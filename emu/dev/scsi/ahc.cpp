/*
 * Models a SCSI host adapter by its registers: the program the host loads is stored and
 * parity-checked, but its work is done by the C++ here. tick() starts one job at a time: a
 * reselection, a fetch of a queued command block (SCB) into a slot, or the selection of the first
 * waiting slot. The bus engine runs a connection at once, and its outcome is held in pending_
 * until the bus time has passed; after that the status goes to host memory and the tag to the
 * queue-out ring. Where the host has to decide, seqint() pauses the sequencer and keeps a
 * continuation in cont_, which unpause() runs. paused_ therefore gates the whole flow, and
 * register writes, clock events and bus callbacks share the state it protects.
 */
#include "dev/scsi/ahc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace emu {

namespace {

// Register offsets.
enum : uint8_t {
    // Some offsets act differently on read and write: 0x92 reads the error bits but clears
    // interrupts when written, and a write to kSstat0 or kSstat1 clears the bits set in the value.
    kScsiSeq = 0x00, kSxfrctl0 = 0x01, kSxfrctl1 = 0x02, kScsiSig = 0x03, kScsiRate = 0x04, kScsiOffset = 0x05,
    kScsiDatL = 0x06, kSstat0 = 0x0b, kSstat1 = 0x0c, kSstat2 = 0x0d, kSimode0 = 0x10, kSimode1 = 0x11,
    kScsiBusL = 0x12, kSpioCap = 0x1b, kBrdCtl = 0x1d, kSeeCtl = 0x1e, kSblkCtl = 0x1f,
    kWaitingHead = 0x40, kDiscHead = 0x41, kFreeHead = 0x42, kHscbAddr = 0x44, kSharedAddr = 0x48,
    kKernelQinPos = 0x4c, kQinPos = 0x4d, kQoutPos = 0x4e, kNextQueued = 0x39, kMsgOut = 0x3a,
    kSeqFlags = 0x3c, kSavedScsiId = 0x3d, kSavedLun = 0x3e, kLastPhase = 0x3f, kArg1 = 0x51, kSeqFlags2 = 0x57,
    kSeqCtl = 0x60, kSeqRam = 0x61, kSeqAddr0 = 0x62, kSeqAddr1 = 0x63, kStack = 0x6f, kDscommand0 = 0x84,
    kHcntrl = 0x87, kScbPtr = 0x90, kIntStat = 0x91, kError = 0x92, kSfunct = 0x9f, kWindow = 0xa0,
    kHnscbQoff = 0xf4, kSnscbQoff = 0xf6,
};
// SCB bytes.
enum : unsigned { kScbDataPtr = 12, kScbDataCnt = 16, kScbSgPtr = 20, kScbControl = 24, kScbScsiId = 25,
                  // Bytes below kScbDataPtr hold the CDB, or its host address if it is longer than
                  // 12 bytes. When the connection ends, bytes 0 to 7 are overwritten with the
                  // residual.
                  kScbLun = 26, kScbTag = 27, kScbCdbLen = 28, kScbNext = 31 };
// The command-length byte of this sequencer's SCBs: the length, and the
// one direction the data may move (set: in); a data phase the other way
// moves nothing and is reported as an overrun.
constexpr uint8_t kCdbLenMask = 0x3f, kCdbXferIn = 0x80;
// For a tagged command the two low control bits choose the tag message: 0x20 | (control & 3).
constexpr uint8_t kCtlTagged = 0x20, kCtlMessage = 0x10, kCtlDiscEnable = 0x40, kCtlDisconnected = 0x04;
// kSgLast sits in the top bit of a count word. The other three use the low bits of the list
// pointer, which are free because the address is masked to a multiple of 8.
constexpr uint32_t kSgLast = 0x80000000, kSgListNull = 0x1, kSgFullResid = 0x2, kSgResidValid = 0x4;
// Interrupt status and hard errors.
constexpr uint8_t kSeqInt = 0x01, kCmdCmplt = 0x02, kScsiInt = 0x04, kBrkAdrInt = 0x08;
// These bits collect in error_ and stay until the host clears them or resets the chip.
constexpr uint8_t kErrSqParity = 0x08, kErrDParity = 0x10, kErrMParity = 0x20, kErrPci = 0x40;
// SSTAT0/SSTAT1.
constexpr uint8_t kIoErr = 0x08, kSelIngo = 0x10, kSelTo = 0x80, kScsiRstI = 0x20, kBusFree = 0x08, kScsiPErr = 0x04,
                  kReqInit = 0x01;
// The codes use the same bits as scsisigi(): 0x80 for C/D, 0x40 for I/O, 0x20 for MSG. Message out
// is C/D plus MSG, hence 0xa0.
constexpr uint8_t kPhaseMsgOut = 0xa0, kPhaseMsgIn = 0xe0, kPhaseCommand = 0x80, kPhaseDataIn = 0x40,
                  kPhaseDataOut = 0x00, kPhaseBusFree = 0x01;
// Simulated time between starting an operation and its effect; a pause can fall in between.
constexpr uint64_t kFetchNs = 2000, kPostNs = 1000;
// The list lies in host memory, so its length is not known here; without a bound a long run of
// empty elements could hold the emulator in one call.
constexpr unsigned kMaxEmptySegments = 4096;

// Built byte by byte, so the result depends on neither the host's byte order nor the alignment of
// p.
uint32_t rd32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void wr32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
// A program word is good if it has an odd number of set bits, so an all-zero word fails.
bool odd_parity(uint32_t w) { return __builtin_popcount(w) & 1; }

}  // namespace

// Maps a product id to its chip and PCI vendor. For an unknown product it returns false and leaves
// chip unwritten.
bool Ahc::chip_of(uint16_t product, Chip& chip, uint16_t& vendor) {
    static constexpr struct {
        uint16_t product;
        Chip chip;
    } k9004[] = {
        {0x5078, Chip::A7850}, {0x5578, Chip::A7850}, {0x3860, Chip::A7860}, {0x6075, Chip::A7860},
        {0x6178, Chip::A7860}, {0x2178, Chip::A7860}, {0x6038, Chip::A7860}, {0x6078, Chip::A7860},
        {0x7078, Chip::A7870}, {0x7178, Chip::A7870}, {0x7278, Chip::A7870}, {0x7378, Chip::A7870},
        {0x7478, Chip::A7870}, {0x7578, Chip::A7870}, {0x7678, Chip::A7870}, {0x1078, Chip::A7870},
        {0x7815, Chip::A7870}, {0x0078, Chip::A7880}, {0x8078, Chip::A7880}, {0x8178, Chip::A7880},
        {0x8278, Chip::A7880}, {0x8378, Chip::A7880}, {0x8478, Chip::A7880}, {0x8578, Chip::A7880},
        {0x8678, Chip::A7880}, {0x8778, Chip::A7880}, {0x8878, Chip::A7880},
    };
    // The table has to be searched first: 0x0078 has a zero high byte and would otherwise reach
    // the switch below, which has no case for 0x70.
    for (const auto& k : k9004)
        if (k.product == product) {
            chip = k.chip;
            vendor = 0x9004;
            return true;
        }
    if ((product & 0xfff0) == 0x7890) {  // 789x: the aic7895 and its variants
        chip = Chip::A7895;
        vendor = 0x9004;
        return true;
    }
    // What is left is told apart by the high nibble of the low byte: 0x00cf gives 0xc0, an A7899.
    if (product & 0xff00) return false;
    vendor = 0x9005;
    switch (product & 0xf0) {
    case 0x10: chip = Chip::A7890; return true;
    case 0x80: chip = Chip::A7892; return true;
    case 0x50: chip = Chip::A7896; return true;
    case 0xc0: chip = Chip::A7899; return true;
    default: return false;
    }
}

// Runs while the base class is being built, before chip_ is set, so it finds the chip again from
// the options alone.
Ahc::Ids Ahc::ids(const Options& o) {
    Ids i;
    Chip c;
    chip_of(o.product, c, i.vendor);
    i.device = o.product;
    i.revision = o.revision;
    i.class_code = 0x010000;  // SCSI bus controller
    // The option packs both ids: 0x12345678 gives subsystem vendor 0x5678 and subsystem id 0x1234.
    i.subsys_vendor = uint16_t(o.subsys);
    i.subsys_id = uint16_t(o.subsys >> 16);
    i.int_pin = 1;
    // The dual-channel chips are one device with a function per channel.
    if (c == Chip::A7895 || c == Chip::A7896 || c == Chip::A7899) i.header_type = 0x80;
    return i;
}

// The base is initialised before the members, so ids(o) still reads the options intact; o_ then
// takes them by move, and the body must use o_.
Ahc::Ahc(DeviceContext& ctx, Options o, std::unique_ptr<scsi::Bus> bus, std::vector<std::unique_ptr<scsi::Medium>> media)
    : PciFunction(ids(o)), ctx_(ctx), o_(std::move(o)), bus_(std::move(bus)), media_(std::move(media)), engine_(*bus_) {
    uint16_t vendor;
    chip_of(o_.product, chip_, vendor);
    define_bar(0, BarKind::Io, 256);
    define_bar(1, BarKind::Mem32, 256);
    // Device configuration: the straps read only.
    uint32_t cfg = 0x80 | 0x20 | 0x10000;
    if (chip_ == Chip::A7850 || chip_ == Chip::A7860 || chip_ == Chip::A7880 || chip_ == Chip::A7895) cfg |= 0x1000;
    if (o_.ext_scbs) cfg |= 0x400 | 0x200;
    put32(0x40, cfg);
    // The mask leaves out 0x1000, 0x400 and 0x200, the bits derived above from the chip and its
    // external memory.
    set_writable(0x40, 4, ~uint32_t{0x1600});
    // Zero asks for the chip's default. The count must not stay zero, because slot numbers are
    // reduced modulo it.
    if (!o_.scbs) o_.scbs = ultra2() ? 32 : 16;
    int_ram_.assign(size_t(o_.scbs) * 64, 0);
    // One slot is allocated even without external memory, so the array is not empty.
    ext_ram_.assign(size_t(std::max(1u, o_.ext_scbs)) * 64, 0);
    // The part's words; a 93C56 answers 8 address bits with the top one ignored.
    const unsigned bits = o_.seeprom.size() > 64 ? 8 : 6;
    // 64 or 256 words, at 0xffff where no image is given.
    ee_words_.assign(size_t(1) << bits, 0xffff);
    // A shorter image repeats: 128 words fill a 256-word part twice, so addresses 5 and 133 read
    // the same word.
    for (size_t i = 0; i < ee_words_.size() && !o_.seeprom.empty(); ++i) ee_words_[i] = o_.seeprom[i % o_.seeprom.size()];
    eeprom_ = std::make_unique<Eeprom93cx6>(ee_words_, bits, o_.seeprom.empty());
    tick_ev_.fn = tick_cb;
    tick_ev_.ctx = this;
    op_ev_.fn = op_cb;
    op_ev_.ctx = this;
    bus_ev_.fn = bus_cb;
    bus_ev_.ctx = this;
    xcvr_ev_.fn = xcvr_cb;
    xcvr_ev_.ctx = this;
    // A reselection only asks for a tick; tick() takes it up when the sequencer is not paused or
    // busy.
    engine_.set_reselect_listener([this](unsigned, unsigned, int) { kick(); });
    bus_->set_reset_listener([this] { bus_reset_seen(); });
    // transceiver_change() walks the list by index and schedules one entry after another, which
    // needs ascending times.
    std::sort(o_.transceiver_change_ms.begin(), o_.transceiver_change_ms.end());
    // Comes last because it fills the slot memory, resets the EEPROM and may schedule an event, so
    // these must be set up by now.
    power_on(true);
}

// The events are members and carry a pointer to this object; one left queued would fire into freed
// memory.
Ahc::~Ahc() {
    ctx_.clock.cancel(tick_ev_);
    ctx_.clock.cancel(op_ev_);
    ctx_.clock.cancel(bus_ev_);
    ctx_.clock.cancel(xcvr_ev_);
    if (o_.vcd) o_.vcd->flush();
}

// Separates the two register models used below: where the queue position is kept, which bits
// choose slot memory, and how the board port and transceiver bits read.
bool Ahc::ultra2() const {
    return chip_ == Chip::A7890 || chip_ == Chip::A7892 || chip_ == Chip::A7896 || chip_ == Chip::A7899;
}

// The address wraps at 1024 words, so 1024 reads word 0.
uint32_t Ahc::program_word(unsigned addr) const { return rd32(&prog_[(addr & 1023) * 4]); }

void Ahc::reset() {
    power_on(true);
    PciFunction::reset();
}

// With cold set, registers, slot memory and program RAM are wiped as well; chip_reset() then does
// the part common to both cases.
void Ahc::power_on(bool cold) {
    ctx_.clock.cancel(tick_ev_);
    ctx_.clock.cancel(op_ev_);
    ctx_.clock.cancel(bus_ev_);
    if (cold) {
        std::memset(regs_, 0, sizeof regs_);
        std::fill(int_ram_.begin(), int_ram_.end(), 0);
        std::fill(ext_ram_.begin(), ext_ram_.end(), 0);
        prog_.fill(0);
        prog_len_ = 0;
        parity_check_due_ = false;
        // The BIOS's copy of its settings, where a BIOS leaves it.
        for (size_t i = 0; i < o_.bios_copy.size() && i < 64; ++i) int_ram_[(2 % o_.scbs) * 64 + i] = o_.bios_copy[i];
        eeprom_->reset();
        lvd_ = o_.lvd;
        xcvr_next_ = 0;
        ctx_.clock.cancel(xcvr_ev_);
        if (!o_.transceiver_change_ms.empty())
            ctx_.clock.schedule(xcvr_ev_, Clock::us_to_cycles(o_.transceiver_change_ms[0] * 1000));
        // The slots and host queues these tags belonged to are void after a cold start.
        paged_out_.clear();
    }
    chip_reset();
}

void Ahc::drain_connection() {
    // The sequencer lets go of a connection it was carrying by hand: the
    // engine runs it to its end with nothing of the SCB's moving.
    if (!hand_ && !resel_id_) return;
    // Cleared before hooks() is used, because dma_in() and dma_out() move nothing while cur_ is
    // negative.
    hand_ = resel_id_ = by_hand_ = false;
    cur_ = -1;
    // The target may already have left the bus, and then there is nothing to run out.
    if (bus_->signals() & scsi::Bus::kBsy) {
        scsi::Engine::Hooks h = hooks();
        // Without a stop condition the engine does not halt at a message phase to wait for the
        // host.
        h.stop_at = nullptr;
        engine_.proceed(h);
    }
}

void Ahc::chip_reset() {
    // Scratch RAM, SCB memory and program RAM keep what they hold.
    drain_connection();
    // Of the registers, 0x20 to 0x5f and 0x70 to 0x7f survive. The queue position at 0x4c is kept,
    // while the interrupt mask at 0x11 becomes zero.
    uint8_t keep[256];
    std::memcpy(keep, regs_, sizeof keep);
    std::memset(regs_, 0, sizeof regs_);
    for (unsigned r = 0x20; r < 0x60; ++r) regs_[r] = keep[r];
    for (unsigned r = 0x70; r < 0x80; ++r) regs_[r] = keep[r];
    std::memset(bank_b_, 0, sizeof bank_b_);
    // 0x08 set selects the internal slot memory and 0x02 set the 32-byte slot size; 0x04 reports
    // that external memory is fitted.
    if (ultra2()) regs_[kDscommand0] = 0x08 | 0x02 | (o_.ext_scbs ? 0x04 : 0);
    ctx_.clock.cancel(tick_ev_);
    ctx_.clock.cancel(op_ev_);
    ctx_.clock.cancel(bus_ev_);
    intstat_ = error_ = 0;
    paused_ = true;
    // Read back as bit 0 of kHcntrl until the host writes that register without the reset bit.
    chiprst_ack_ = true;
    inten_ = false;
    cont_ = nullptr;
    op_ = Op::None;
    op_fn_ = nullptr;
    in_crit_ = false;
    outcome_due_ = selecting_ = false;
    cur_ = -1;
    hand_ = by_hand_ = resel_id_ = atn_ = hung_ = false;
    codes_.clear();
    loading_ = false;
    pc_ = pbyte_ = 0;
    alt08_ = 0;
    see_ = brd_last_ = brd_pending_ = 0;
    brd_strobed_ = false;
    eeprom_->set_pins(false, false, false);
    // Has to follow the clearing of inten_ and the status, so that the interrupt line falls.
    update_irq();
}

// --- Register access ---

uint32_t Ahc::bar_read(unsigned, uint32_t off, unsigned size) {
    uint32_t v = 0;
    // Goes through read8() for each byte, so side effects come with it: a 4-byte read at 0x60 also
    // covers kSeqRam and advances the program address.
    for (unsigned i = 0; i < size; ++i) v |= uint32_t(read8(uint8_t(off + i))) << (8 * i);
    return v;
}

void Ahc::bar_write(unsigned, uint32_t off, unsigned size, uint32_t v) {
    // The BAR number is ignored, so both BARs reach the same registers; bytes are written in
    // ascending order.
    for (unsigned i = 0; i < size; ++i) write8(uint8_t(off + i), uint8_t(v >> (8 * i)));
}

// On a twin-channel board bit 0x08 of kSblkCtl switches the registers below kBrdCtl to channel B's
// copy. kSimode1 (0x11) is banked, kScbPtr (0x90) is shared.
uint8_t& Ahc::bank(uint8_t reg) {
    if (o_.twin && (regs_[kSblkCtl] & 0x08) && reg < kBrdCtl) return bank_b_[reg];
    return regs_[reg];
}

// The select bit is inverted in both models: external memory is used when the bit is clear.
bool Ahc::ext_selected() const {
    if (!o_.ext_scbs) return false;
    return ultra2() ? !(regs_[kDscommand0] & 0x08) : !(devconfig() & 0x80);
}

// True when external memory is divided into 64-byte slots instead of 32-byte ones.
bool Ahc::large() const {
    return ext_selected() && (ultra2() ? !(regs_[kDscommand0] & 0x02) : !(devconfig() & 0x10000));
}

// Without ext_64, two 32-byte units are joined into one large slot, so 32 units give 16 slots.
unsigned Ahc::slot_count() const {
    if (!ext_selected()) return o_.scbs;
    return large() && !o_.ext_64 ? std::max(1u, o_.ext_scbs / 2) : o_.ext_scbs;
}

// Both slot and offset are wrapped, so whatever number the host stores in a link or pointer stays
// inside the arrays.
uint8_t& Ahc::slot_byte(unsigned slot, unsigned off) {
    off &= 63;
    if (!ext_selected()) return int_ram_[(slot % o_.scbs) * 64 + off];
    const size_t n = o_.ext_scbs;
    if (large() && !o_.ext_64) return ext_ram_[(slot % std::max<size_t>(1, n / 2)) * 64 + off];
    if (large()) return ext_ram_[(slot % n) * 64 + off];
    // With 32-byte slots the upper half of the window mirrors the lower: offset 40 reads byte 8.
    return ext_ram_[(slot % n) * 64 + (off & 31)];
}

// Used for the host's reads through the window. The sequencer's own accesses call slot_byte() and
// skip the timing and parity checks.
uint8_t Ahc::slot_read(unsigned slot, unsigned off) {
    if (ext_selected()) {
        // Fast timing on a slow part reads noise; parity checked on a part
        // without parity bits fails every read.
        if (!ultra2() && !(devconfig() & 0x20) && !o_.ext_fast) return 0xff;
        if ((devconfig() & 0x10) && !o_.ext_parity) hard_error(kErrMParity);
    }
    return slot_byte(slot, off);
}

// Bits 0x02, 0x04 and 0x08 are worked out on each read from the options and the transceiver state;
// a negative wide option takes the chip's default.
uint8_t Ahc::sblkctl() const {
    uint8_t v = regs_[kSblkCtl] & ~0x0e;
    const bool wide = o_.wide < 0 ? ultra2() : o_.wide > 0;
    if (wide) v |= 0x02;
    if (ultra2()) v |= lvd_ ? 0x08 : 0x04;
    else if (o_.twin) v |= regs_[kSblkCtl] & 0x08;
    return v;
}

uint8_t Ahc::scsisigi() const {
    if (o_.twin && (regs_[kSblkCtl] & 0x08)) return 0;
    using B = scsi::Bus;
    const uint16_t s = bus_->signals();
    uint8_t v = 0;
    if (s & B::kCd) v |= 0x80;
    if (s & B::kIo) v |= 0x40;
    if (s & B::kMsg) v |= 0x20;
    // ATN comes from atn_, the level this side wants, not from the bus lines.
    if (atn_) v |= 0x10;
    if (s & B::kSel) v |= 0x08;
    if (s & B::kBsy) v |= 0x04;
    if (s & B::kReq) v |= 0x02;
    if (s & B::kAck) v |= 0x01;
    return v;
}

// A status bit interrupts only if its mask bit is set too. On a twin board both channels count,
// whichever one is selected.
bool Ahc::scsi_interrupt() const {
    bool any = (regs_[kSstat0] & regs_[kSimode0]) || (regs_[kSstat1] & regs_[kSimode1]);
    if (o_.twin) any = any || (bank_b_[kSstat0] & bank_b_[kSimode0]) || (bank_b_[kSstat1] & bank_b_[kSimode1]);
    return any;
}

// The SCSI bit is computed and not stored, so it goes away as soon as the status or its mask is
// cleared.
uint8_t Ahc::intstat() const { return intstat_ | (scsi_interrupt() ? kScsiInt : 0); }

// The line is recomputed only here, so a change to the status, a mask or inten_ has to be followed
// by this call.
void Ahc::update_irq() { set_intx(inten_ && (intstat() & 0x0f)); }

// ATN is held at the same level on both edges of ACK, so the target sees it together with the byte
// being acknowledged.
void Ahc::ack(bool atn) {
    const uint16_t a = atn ? scsi::Bus::kAtn : 0;
    bus_->drive(a | scsi::Bus::kAck, 0);
    bus_->drive(a, 0);
}

uint8_t Ahc::read8(uint8_t reg) {
    switch (reg) {
    case kScsiSig: return scsisigi();
    case kScsiDatL:
        // While the host works the bus by hand, reading the latch also acknowledges the byte. The
        // data must be taken first, since ACK lets the target go on to its next byte.
        if (hand_ && (bus_->signals() & scsi::Bus::kReq) && (bus_->signals() & scsi::Bus::kIo)) {
            const uint8_t v = uint8_t(bus_->data());
            ack(atn_);
            return v;
        }
        return bank(reg);
    case 0x08:
        if (regs_[kSfunct] & 0x80) return alt08_;
        return bank(reg);
    case kSstat0: {
        const bool chan_b = o_.twin && (regs_[kSblkCtl] & 0x08);
        // Selection in progress is shown only on the channel that is selecting.
        return bank(reg) | (selecting_ && sel_b_ == chan_b ? kSelIngo : 0);
    }
    case kSstat1:
        // REQ is reported only during a hand-worked connection; otherwise the engine answers it
        // itself.
        return bank(reg) | (hand_ && (bus_->signals() & scsi::Bus::kReq) ? kReqInit : 0);
    case kSstat2: return 0;  // no expander
    case kScsiBusL: return o_.twin && (regs_[kSblkCtl] & 0x08) ? 0 : uint8_t(bus_->data());
    case 0x13: return o_.twin && (regs_[kSblkCtl] & 0x08) ? 0 : uint8_t(bus_->data() >> 8);
    case kSpioCap:
        if (chip_ == Chip::A7850 || chip_ == Chip::A7860)
            return (regs_[reg] & 0x30) | 0x08 | (o_.seeprom.empty() ? 0 : 0x04) | 0x01;
        return regs_[reg];
    case kBrdCtl: return brdctl_read();
    case kSeeCtl: {
        // A request (0x20) is granted at once and reads back as 0x10. The data bit stays zero
        // without the grant.
        const bool granted = see_ & 0x20;
        return (see_ & 0x2e) | (granted ? 0x10 : 0) | (granted && eeprom_->data_out() ? 0x01 : 0);
    }
    case kSblkCtl: return sblkctl();
    case kSeqCtl: return regs_[reg];
    case kSeqRam: {
        // Each read moves on by one byte, and after the fourth to the next word; word 1023 is
        // followed by word 0.
        const uint8_t v = prog_[(pc_ * 4 + pbyte_) & 4095];
        if (++pbyte_ == 4) pbyte_ = 0, pc_ = (pc_ + 1) & 1023;
        return v;
    }
    case kSeqAddr0: return uint8_t(pc_);
    case kSeqAddr1: return uint8_t(pc_ >> 8);
    case kStack: return 0;
    // Only 0x48 is stored; pause, interrupt enable and reset acknowledge are read from the live
    // state.
    case kHcntrl: return (regs_[reg] & 0x48) | (paused_ ? 0x04 : 0) | (inten_ ? 0x02 : 0) | (chiprst_ack_ ? 0x01 : 0);
    case kIntStat: return intstat();
    case kError: return error_;
    default: break;
    }
    if (reg < 0x20) return bank(reg);
    // Offsets 0xa0 to 0xdf show the 64 bytes of the slot named by kScbPtr.
    if (reg >= kWindow && reg < 0xe0) return slot_read(regs_[kScbPtr], reg - kWindow);
    return regs_[reg];
}

void Ahc::write8(uint8_t reg, uint8_t v) {
    const bool chan_b = o_.twin && (regs_[kSblkCtl] & 0x08);
    switch (reg) {
    case kScsiSeq: {
        bank(reg) = v;
        if (selecting_ && sel_b_ == chan_b && !(v & 0x40)) {
            // Selection withdrawn: the SCB stays at the head of the waiting list.
            ctx_.clock.cancel(bus_ev_);
            selecting_ = outcome_due_ = false;
            // select() entered an untagged command in the table of busy targets, and a withdrawn
            // one has to leave it.
            if (cur_ >= 0 && !(slot_byte(cur_, kScbControl) & kCtlTagged)) {
                // Id byte 0x90 means target 9 on a single channel, but on a twin board target 1 of
                // channel B, entry 1 + 8 = 9.
                const uint8_t id = slot_byte(cur_, kScbScsiId);
                btt(o_.twin ? ((id >> 4) & 7) + (id & 0x80 ? 8 : 0) : id >> 4, slot_byte(cur_, kScbLun)) = 0xff;
            }
            cur_ = -1;
            // The waiting list still has its head, so a tick is needed to try it again.
            kick();
        }
        if ((v & 0x01) && !chan_b) bus_->reset();
        return;
    }
    case kScsiSig:
        bank(reg) = v;
        // Only remembered here; the level goes out with the next acknowledged byte.
        if (!chan_b) atn_ = v & 0x10;
        return;
    case kScsiDatL:
        bank(reg) = v;
        // In a hand-worked message-out phase with REQ up, writing the latch sends the byte: it is
        // driven with ACK, then ACK is dropped.
        if (!chan_b && hand_ && bus_->phase() == scsi::BusPhase::MsgOut && (bus_->signals() & scsi::Bus::kReq)) {
            const uint16_t a = atn_ ? scsi::Bus::kAtn : 0;
            bus_->drive(a | scsi::Bus::kAck, v);
            bus_->drive(a, 0);
        }
        return;
    case 0x08:
        if (regs_[kSfunct] & 0x80) alt08_ = v;
        else bank(reg) = v;
        return;
    // Write one to clear: set bits in v remove status bits, zero bits leave them alone.
    case kSstat0: bank(reg) &= ~v; update_irq(); return;
    case kSstat1:
        // Bit 0x40 is kept out of the clear mask because it is a command here: it drops ATN.
        bank(reg) &= ~(v & ~0x40);
        if ((v & 0x40) && !chan_b) atn_ = false;
        update_irq();
        return;
    case kSimode0:
    case kSimode1:
        bank(reg) = v;
        update_irq();
        return;
    case kBrdCtl: brdctl_write(v); return;
    case kSeeCtl: seeprom_write(v); return;
    case kSblkCtl: regs_[reg] = v; return;
    case kSeqCtl: {
        const uint8_t was = regs_[reg];
        regs_[reg] = v;
        // A load begins when bit 0 goes from 0 to 1 and ends when it goes back. The word address
        // is left alone, so the host sets it through kSeqAddr0 and kSeqAddr1.
        if ((v & 0x01) && !(was & 0x01)) {
            loading_ = true;
            prog_len_ = 0;
            pbyte_ = 0;
        } else if (!(v & 0x01) && loading_) {
            load_end();
        }
        return;
    }
    case kSeqRam:
        // Outside a load the byte is dropped, but the address still moves on.
        if (loading_) {
            prog_[(pc_ * 4 + pbyte_) & 4095] = v;
            prog_len_ = std::max(prog_len_, pc_ + 1);
        }
        if (++pbyte_ == 4) pbyte_ = 0, pc_ = (pc_ + 1) & 1023;
        return;
    case kSeqAddr0:
    case kSeqAddr1:
        // The address has 10 bits: writing 0x34 and then 0x02 gives 0x234. Each write also returns
        // to the first byte of the word.
        pc_ = reg == kSeqAddr0 ? (pc_ & 0x300) | v : (pc_ & 0xff) | unsigned(v & 3) << 8;
        pbyte_ = 0;
        // Outside a load, setting the address means starting the program elsewhere, so the
        // connection and the operation in progress are given up.
        if (!loading_) restart();
        return;
    // Bit 0x04 cannot be written; it keeps telling whether external memory is fitted.
    case kDscommand0: regs_[reg] = (v & ~0x04) | (o_.ext_scbs && ultra2() ? 0x04 : 0); return;
    case kHcntrl:
        regs_[reg] = v & 0x48;
        inten_ = v & 0x02;
        // The reset bit overrides the rest of the value: interrupts end up off and the sequencer
        // paused, whatever the other bits say.
        if (v & 0x01) {
            chip_reset();
            inten_ = false;
            return;
        }
        chiprst_ack_ = false;
        if (v & 0x04) pause_now();
        else unpause();
        update_irq();
        return;
    case kIntStat: return;
    case kError:  // CLRINT
        // Clears the sequencer interrupt with its code in the top four bits. The sequencer stays
        // paused until kHcntrl is written without the pause bit.
        if (v & 0x01) intstat_ &= ~0xf1;
        if (v & 0x02) intstat_ &= ~kCmdCmplt;
        if (v & 0x08) intstat_ &= ~kBrkAdrInt;
        // 0x10 clears the bus and memory parity errors; a program fault
        // stays until a chip reset.  The break-address interrupt is the
        // hard errors' own: clearing the last of them ends it, as the
        // host's unpause check expects.
        if (v & 0x10) error_ &= uint8_t(~(kErrPci | kErrMParity | kErrDParity));
        if (error_ == 0) intstat_ &= ~kBrkAdrInt;
        update_irq();
        return;
    case kKernelQinPos:
    case kHnscbQoff:
        regs_[reg] = v;
        // A new queue position may mean new commands, so a tick is asked for to look.
        kick();
        return;
    default: break;
    }
    if (reg < 0x20) {
        bank(reg) = v;
        return;
    }
    if (reg >= kWindow && reg < 0xe0) {
        slot_byte(regs_[kScbPtr], reg - kWindow) = v;
        return;
    }
    regs_[reg] = v;
}

// --- Pausing, interrupts, stepping ---

void Ahc::seqint(uint8_t code, std::function<void()> then) {
    // The other interrupt bits are kept while the code is replaced: code 0xc1 with a completion
    // (0x02) pending gives 0xc3.
    intstat_ = uint8_t((intstat_ & 0x0e) | kSeqInt | (code & 0xf0));
    // Replaces the previous continuation. With an empty one, unpause() goes straight on to the
    // next tick.
    cont_ = std::move(then);
    paused_ = true;
    update_irq();
}

void Ahc::hard_error(uint8_t bit) {
    // Pauses without a continuation. unpause() refuses to run until the host has cleared
    // kBrkAdrInt.
    error_ |= bit;
    intstat_ |= kBrkAdrInt;
    paused_ = true;
    update_irq();
}

void Ahc::pause_now() {
    if (paused_) return;
    paused_ = true;
    if (op_ != Op::None) {
        if (o_.critical.empty()) {
            // No section to show: the operation is done before the pause is granted.
            finish_op();
        } else {
            // With critical sections given, the operation is frozen instead, so that the host
            // finds the program counter inside a section and has to step out of it.
            ctx_.clock.cancel(op_ev_);
            in_crit_ = true;
            crit_left_ = std::max(1u, o_.crit_steps);
            const auto& sec = o_.critical[op_ == Op::Fetch ? 0 : (o_.critical.size() > 1 ? 1 : 0)];
            // For a section from 10 to 20 the counter reads 12; for one from 10 to 10 it is capped
            // at 11.
            pc_ = std::min<unsigned>(sec.first + 2u, sec.second + 1u);
        }
    }
}

void Ahc::unpause() {
    // A pending interrupt cause keeps the sequencer paused, so the host must clear it before
    // letting go.
    if ((intstat_ & (kSeqInt | kBrkAdrInt)) || scsi_interrupt()) return;
    if (!paused_) return;
    // Done once after a load, at the first unpause, when the whole program is in place. The host
    // can switch it off with bit 0x80 of kSeqCtl.
    if (parity_check_due_ && ultra2() && !(regs_[kSeqCtl] & 0x80)) {
        parity_check_due_ = false;
        for (unsigned a = 0; a < prog_len_; ++a)
            if (!odd_parity(program_word(a))) {
                // Leaves the address of the first bad word for the host to read.
                pc_ = a;
                hard_error(kErrSqParity);
                return;
            }
    }
    parity_check_due_ = false;
    if (regs_[kSeqCtl] & 0x04) {
        // One step, then paused again.
        if (in_crit_) {
            const auto& sec = o_.critical[op_ == Op::Fetch ? 0 : (o_.critical.size() > 1 ? 1 : 0)];
            pc_ = std::min<unsigned>(pc_ + 1, sec.second + 1u);
            if (--crit_left_ == 0) {
                // Has to be cleared first, because finish_op() does nothing while it is set.
                in_crit_ = false;
                finish_op();
            }
        }
        return;
    }
    paused_ = false;
    if (in_crit_) {
        in_crit_ = false;
        // The pause is taken to have come halfway, so half the fetch time, 1000 ns, is still to
        // run.
        ctx_.clock.schedule(op_ev_, ctx_.clock.now() + Clock::ns_to_cycles(kFetchNs / 2));
    }
    if (cont_) {
        // Moved out before the call, because the continuation may raise another interrupt and
        // store a new one in cont_.
        auto f = std::move(cont_);
        cont_ = nullptr;
        f();
        // Paused again by the continuation: the steps below are left to the next unpause.
        if (paused_) return;
    }
    // bus_event() leaves an outcome that falls due during a pause undelivered, so it is scheduled
    // again here.
    if (outcome_due_ && !bus_ev_.queued) ctx_.clock.schedule(bus_ev_, ctx_.clock.now());
    kick();
}

// Drops work in progress, but keeps the slot lists and queue positions, so queued commands are
// still found afterwards.
void Ahc::restart() {
    drain_connection();
    ctx_.clock.cancel(op_ev_);
    ctx_.clock.cancel(bus_ev_);
    op_ = Op::None;
    op_fn_ = nullptr;
    in_crit_ = false;
    cont_ = nullptr;
    codes_.clear();
    outcome_due_ = selecting_ = hung_ = false;
    cur_ = -1;
    regs_[kSeqFlags2] &= ~0x01;
    regs_[kSeqFlags] = 0x80;
}

// Requests are merged: if a tick is already queued, it keeps its time and this call changes
// nothing.
void Ahc::kick(uint64_t ns) {
    if (!tick_ev_.queued) ctx_.clock.schedule(tick_ev_, ctx_.clock.now() + Clock::ns_to_cycles(ns));
}

// Only equality counts, so the one-byte positions may wrap from 255 to 0.
bool Ahc::qin_pending() const {
    if (ultra2()) return regs_[kSnscbQoff] != regs_[kHnscbQoff];
    return regs_[kQinPos] != regs_[kKernelQinPos];
}

void Ahc::tick() {
    // A tick during other work does nothing; the end of that work asks for a new one.
    if (paused_ || loading_ || op_ != Op::None || hand_ || resel_id_ || hung_ || cont_) return;
    // While a selection is out the queue is still taken in; nothing else.
    if (outcome_due_ && !selecting_) return;
    // A target that comes back goes ahead of new commands, provided the host has enabled
    // reselection with 0x10.
    if (!selecting_ && engine_.reselection_pending() && (regs_[kScsiSeq] & 0x10)) {
        reselect();
        return;
    }
    // With paging a fetch waits for a free slot or a disconnected SCB to page out.
    if (qin_pending() && (!paging() || regs_[kFreeHead] != 0xff || regs_[kDiscHead] != 0xff)) {
        // Marks a fetch in progress; finish_op() and restart() take the mark away again.
        regs_[kSeqFlags2] |= 0x01;
        start_op(Op::Fetch, [this] { fetch(); }, kFetchNs);
        return;
    }
    if (!selecting_ && regs_[kWaitingHead] != 0xff) select();
}

// fn does not run here: finish_op() runs it when the delay is over, or earlier when a pause forces
// the operation to its end.
void Ahc::start_op(Op op, std::function<void()> fn, uint64_t ns) {
    op_ = op;
    op_fn_ = std::move(fn);
    ctx_.clock.schedule(op_ev_, ctx_.clock.now() + Clock::ns_to_cycles(ns));
}

void Ahc::finish_op() {
    if (op_ == Op::None || in_crit_) return;
    // The operation is taken down before fn runs, so fn sees none in progress and may start or
    // pause freely.
    auto fn = std::move(op_fn_);
    op_fn_ = nullptr;
    op_ = Op::None;
    ctx_.clock.cancel(op_ev_);
    regs_[kSeqFlags2] &= ~0x01;
    pc_ = 0;
    fn();
    if (!paused_) kick();
}

// --- DMA ---

bool Ahc::dma_read(uint32_t a, void* p, size_t n) {
    // Without the bus master bit nothing is read. A failure sets the PCI status and pauses through
    // hard_error(), so callers can simply return on false.
    if ((command() & pcicfg::kCmdMaster) && ctx_.pci_dma.dma_read(a, p, n)) return true;
    set_status_bits(pcicfg::kStatusMasterAbort);
    hard_error(kErrPci);
    return false;
}

bool Ahc::dma_write(uint32_t a, const void* p, size_t n) {
    if ((command() & pcicfg::kCmdMaster) && ctx_.pci_dma.dma_write(a, p, n)) return true;
    set_status_bits(pcicfg::kStatusMasterAbort);
    hard_error(kErrPci);
    return false;
}

uint32_t Ahc::le32_scratch(uint8_t reg) const { return rd32(&regs_[reg]); }

// --- Lists in SCB memory ---

void Ahc::list_append(uint8_t head_reg, unsigned slot) {
    // Lists are chained by slot number in kScbNext, and 0xff ends them. The new slot is terminated
    // before it is linked.
    slot_byte(slot, kScbNext) = 0xff;
    if (regs_[head_reg] == 0xff) {
        regs_[head_reg] = uint8_t(slot);
        return;
    }
    unsigned s = regs_[head_reg];
    // The host can write the links too; the guard stops the walk after 256 hops if they form a
    // ring.
    for (unsigned guard = 0; guard < 256 && slot_byte(s, kScbNext) != 0xff; ++guard) s = slot_byte(s, kScbNext);
    slot_byte(s, kScbNext) = uint8_t(slot);
}

void Ahc::list_push(uint8_t head_reg, unsigned slot) {
    slot_byte(slot, kScbNext) = regs_[head_reg];
    regs_[head_reg] = uint8_t(slot);
}

// Unlinks the slot wherever it stands and returns false if it is not there; the slot's own link is
// left as it was.
bool Ahc::list_remove(uint8_t head_reg, unsigned slot) {
    if (regs_[head_reg] == slot) {
        regs_[head_reg] = slot_byte(slot, kScbNext);
        return true;
    }
    unsigned s = regs_[head_reg];
    for (unsigned guard = 0; guard < 256 && s != 0xff; ++guard) {
        const uint8_t n = slot_byte(s, kScbNext);
        if (n == slot) {
            slot_byte(s, kScbNext) = slot_byte(slot, kScbNext);
            return true;
        }
        s = n;
    }
    return false;
}

int Ahc::take_free_slot() {
    const uint8_t head = regs_[kFreeHead];
    if (head != 0xff) {
        regs_[kFreeHead] = slot_byte(head, kScbNext);
        return head;
    }
    // Page out the disconnected SCB that has waited longest (the list's tail).
    int last = -1;
    // Disconnected slots are pushed at the head, so the last one reached is the oldest.
    unsigned s = regs_[kDiscHead];
    for (unsigned guard = 0; guard < 256 && s != 0xff; ++guard) {
        last = int(s);
        s = slot_byte(s, kScbNext);
    }
    if (last < 0) return -1;
    list_remove(kDiscHead, unsigned(last));
    uint8_t buf[32];
    for (unsigned i = 0; i < 32; ++i) buf[i] = slot_byte(unsigned(last), i);
    // reselect() accepts a block read back from the host only with this flag.
    buf[kScbControl] |= kCtlDisconnected;
    // Host blocks are 64 bytes apart and indexed by tag, so tag 5 goes to offset 320; 32 bytes of
    // it are written.
    if (!dma_write(le32_scratch(kHscbAddr) + 64u * buf[kScbTag], buf, 32)) return -1;
    paged_out_.push_back(buf[kScbTag]);
    return last;
}

void Ahc::free_slot(unsigned slot) {
    // 0xff in the tag byte marks the slot as holding no command.
    slot_byte(slot, kScbTag) = 0xff;
    slot_byte(slot, kScbControl) = 0;
    if (paging()) list_push(kFreeHead, slot);
}

// Holds the tag of the untagged command running on a target, or 0xff. For target 3, LUN 2 this is
// byte 51 of slot 2 when kept per LUN, else register 0x23 for all LUNs.
uint8_t& Ahc::btt(unsigned target, unsigned lun) {
    if (per_lun()) return slot_byte(lun & 63, 48 + (target & 15));
    return regs_[0x20 + (target & 15)];
}

// --- Queue-in and queue-out ---

void Ahc::fetch() {
    ++fetched_;
    // The block to load is known in advance: the previous block named it in its link byte. The
    // queue entry read below only confirms it.
    const uint8_t tag = regs_[kNextQueued];
    const uint8_t pos = ultra2() ? regs_[kSnscbQoff] : regs_[kQinPos];
    uint8_t entry;
    // The queue-in ring starts 256 bytes into the shared area, after the queue-out ring, so
    // position 3 is at offset 259.
    if (!dma_read(le32_scratch(kSharedAddr) + 256 + pos, &entry, 1)) return;
    // The option counts fetches from 1, as fetched_ has already been raised; zero turns it off.
    if (o_.pci_error_cmd && fetched_ == o_.pci_error_cmd) {
        set_status_bits(pcicfg::kStatusMasterAbort);
        hard_error(kErrPci);
        return;
    }
    if (o_.seq_parity_cmd && fetched_ == o_.seq_parity_cmd) {
        hard_error(kErrSqParity);
        return;
    }
    int slot = tag;
    if (paging()) slot = take_free_slot();
    // With paging the slot has to exist. Without it the limit is at least 256, which a one-byte
    // tag cannot reach.
    if (slot < 0 || unsigned(slot) >= std::max(slot_count(), 1u) * (paging() ? 1 : 256)) {
        // The queue position has not moved, so the same entry is tried again once the host lets
        // the sequencer go on.
        seqint(0xd1);
        return;
    }
    uint8_t buf[32];
    if (!dma_read(le32_scratch(kHscbAddr) + 64u * tag, buf, sizeof buf)) return;
    for (unsigned i = 0; i < 32; ++i) slot_byte(unsigned(slot), i) = buf[i];
    regs_[kScbPtr] = uint8_t(slot);
    // The tag in the block must match the queue entry; otherwise the host gets the entry in kArg1
    // and an interrupt, with the window on the loaded slot.
    if (buf[kScbTag] != entry) {
        regs_[kArg1] = entry;
        seqint(0xc1);
        return;
    }
    regs_[kNextQueued] = buf[kScbNext];
    // The position moves only now, after the checks, so a failed fetch leaves the entry in the
    // queue.
    if (ultra2()) regs_[kSnscbQoff] = uint8_t(pos + 1);
    else regs_[kQinPos] = uint8_t(pos + 1);
    // Added at the tail, so commands are selected in the order they were queued.
    list_append(kWaitingHead, unsigned(slot));
}

void Ahc::post(uint8_t tag) {
    start_op(Op::Post, [this, tag] {
        const uint8_t pos = regs_[kQoutPos];
        // The tag must be in host memory before the interrupt tells the host to look for it. On a
        // failed write neither the position nor the status changes.
        if (!dma_write(le32_scratch(kSharedAddr) + pos, &tag, 1)) return;
        regs_[kQoutPos] = uint8_t(pos + 1);
        intstat_ |= kCmdCmplt;
        update_irq();
    }, kPostNs);
}

// --- Connections ---

scsi::Engine::Hooks Ahc::hooks() {
    scsi::Engine::Hooks h;
    h.dma_in = [this](const uint8_t* p, size_t n) { return dma_in(p, n); };
    h.dma_out = [this](uint8_t* p, size_t n) { return dma_out(p, n); };
    h.pointers = [this](uint8_t msg, uint8_t) {
        // Without a current slot there are no pointers to save or restore.
        if (cur_ < 0) return;
        if (msg == scsi::kMsgSaveDataPointer) save_pointers(unsigned(cur_));
        else if (msg == scsi::kMsgRestorePointers) load_pointers(unsigned(cur_)), restore_ = true;
        else if (msg == scsi::kMsgIgnoreWideResidue) iwr_ = true;
    };
    h.stop_at = [this](scsi::BusPhase ph, uint8_t first) {
        // During a reselection the engine halts at the first message in, with IDENTIFY still
        // unacknowledged on the bus.
        if (resel_id_) return ph == scsi::BusPhase::MsgIn;
        // Message out stops for the host's own message, or for 0xff and 0x80 in kMsgOut; other
        // values let the engine carry on.
        if (ph == scsi::BusPhase::MsgOut) return by_hand_ || regs_[kMsgOut] == 0xff || regs_[kMsgOut] == 0x80;
        if (ph != scsi::BusPhase::MsgIn) return false;
        // The sequencer takes these itself; everything else is the host's.
        const bool own = first == scsi::kMsgCommandComplete || first == scsi::kMsgSaveDataPointer ||
                         first == scsi::kMsgRestorePointers || first == scsi::kMsgDisconnect ||
                         first == scsi::kMsgIgnoreWideResidue || (first >= 0x20 && first <= 0x22) || (first & 0x80);
        return !own;
    };
    return h;
}

// Unpacks address, count and list pointer. Count 0x80000200 gives 512 bytes left in the last
// segment; pointer 0x1002 gives next element 0x1000 and nothing moved yet.
void Ahc::load_pointers(unsigned slot) {
    uint8_t b[12];
    for (unsigned i = 0; i < 12; ++i) b[i] = slot_byte(slot, kScbDataPtr + i);
    x_.addr = rd32(b);
    const uint32_t cnt = rd32(b + 4);
    x_.left = cnt & 0xffffff;
    x_.last = cnt & kSgLast;
    const uint32_t sgp = rd32(b + 8);
    x_.none = sgp & kSgListNull;
    x_.next_sg = sgp & ~7u;
    x_.moved = !(sgp & kSgFullResid);
}

// Packs what load_pointers() unpacks; the two must agree, since a disconnected transfer resumes
// from these bytes.
void Ahc::save_pointers(unsigned slot) {
    uint8_t b[12];
    wr32(b, x_.addr);
    wr32(b + 4, x_.left | (x_.last ? kSgLast : 0));
    wr32(b + 8, x_.next_sg | (x_.none ? kSgListNull : 0) | (x_.moved ? 0 : kSgFullResid));
    for (unsigned i = 0; i < 12; ++i) slot_byte(slot, kScbDataPtr + i) = b[i];
}

// An element is 8 bytes: the address, then a 24-bit length with the last-segment flag on top.
// Returns false at the end of the list or on a failed read.
bool Ahc::next_segment() {
    if (x_.last) return false;
    uint8_t e[8];
    if (!dma_read(x_.next_sg, e, 8)) return false;
    x_.addr = rd32(e);
    const uint32_t len = rd32(e + 4);
    x_.left = len & 0xffffff;
    x_.last = len & kSgLast;
    x_.next_sg += 8;
    return true;
}

size_t Ahc::dma_in(const uint8_t* p, size_t n) {
    last_phase_ = kPhaseDataIn;
    regs_[kSeqFlags] |= 0x20;
    if (cur_ < 0 || x_.none || !(slot_byte(unsigned(cur_), kScbCdbLen) & kCdbXferIn)) {
        // A call with no bytes does not count as an overrun.
        overrun_ = overrun_ || n;
        return 0;
    }
    size_t done = 0;
    // A list that takes more than kMaxEmptySegments hops for one piece of
    // data (empty elements move nothing) is taken as ended.
    for (unsigned empty = 0; done < n;) {
        if (x_.left == 0) {
            if (++empty > kMaxEmptySegments || !next_segment()) {
                overrun_ = true;
                break;
            }
            // Goes back to test the new segment, which may be empty itself.
            continue;
        }
        // A piece may span segments: 1000 bytes into segments of 512 and 600 go as 512 and 488,
        // with 112 left for the next call.
        const size_t k = std::min<size_t>(x_.left, n - done);
        if (!dma_write(x_.addr, p + done, k)) break;
        x_.addr += uint32_t(k);
        x_.left -= uint32_t(k);
        x_.moved = true;
        done += k;
    }
    return done;
}

size_t Ahc::dma_out(uint8_t* p, size_t n) {
    last_phase_ = kPhaseDataOut;
    regs_[kSeqFlags] |= 0x20;
    // The same test as for data in, with the direction bit the other way round: here it must be
    // clear.
    if (cur_ < 0 || x_.none || (slot_byte(unsigned(cur_), kScbCdbLen) & kCdbXferIn)) {
        overrun_ = overrun_ || n;
        return 0;
    }
    size_t done = 0;
    // A list that takes more than kMaxEmptySegments hops for one piece of
    // data (empty elements move nothing) is taken as ended.
    for (unsigned empty = 0; done < n;) {
        if (x_.left == 0) {
            if (++empty > kMaxEmptySegments || !next_segment()) {
                overrun_ = true;
                break;
            }
            continue;
        }
        const size_t k = std::min<size_t>(x_.left, n - done);
        // On a failed read the loop ends with the count so far; hard_error() has already paused
        // the sequencer.
        if (!dma_read(x_.addr, p + done, k)) break;
        x_.addr += uint32_t(k);
        x_.left -= uint32_t(k);
        x_.moved = true;
        done += k;
    }
    return done;
}

// Makes the slot current for a new or a returning connection: pointers and ids go into the working
// state.
void Ahc::connect(unsigned slot) {
    cur_ = int(slot);
    regs_[kScbPtr] = uint8_t(slot);
    load_pointers(slot);
    // These describe a single connection, and what the last one left would be reported for this
    // one.
    iwr_ = restore_ = overrun_ = msg_out_seen_ = false;
    regs_[kSavedScsiId] = slot_byte(slot, kScbScsiId);
    regs_[kSavedLun] = slot_byte(slot, kScbLun);
    regs_[kScsiRate] = slot_byte(slot, 29);
    if (ultra2()) regs_[kScsiOffset] = slot_byte(slot, 30);
}

void Ahc::select() {
    // The slot stays at the head of the waiting list until a target has answered.
    const unsigned s = regs_[kWaitingHead];
    const uint8_t ctl = slot_byte(s, kScbControl), id = slot_byte(s, kScbScsiId), lun = slot_byte(s, kScbLun);
    const uint8_t tag = slot_byte(s, kScbTag), len = std::min<uint8_t>(slot_byte(s, kScbCdbLen) & kCdbLenMask, 32);
    const bool chan_b = o_.twin && (id & 0x80);
    // Id 0x90 is target 9 on a single channel, and target 1 of channel B on a twin board.
    const unsigned target = o_.twin ? (id >> 4) & 7 : id >> 4;
    scsi::Engine::Request r;
    r.target = target;
    r.lun = lun & 7;
    r.disconnect = ctl & kCtlDiscEnable;
    r.tag_type = (ctl & kCtlTagged) ? uint8_t(0x20 | (ctl & 3)) : 0;
    r.tag = tag;
    // Up to 12 CDB bytes sit in the slot itself; a longer CDB is fetched from the host address in
    // bytes 0 to 3.
    if (len <= 12) {
        for (unsigned i = 0; i < len; ++i) r.cdb.push_back(slot_byte(s, i));
    } else {
        r.cdb.resize(len);
        uint8_t p[4];
        for (unsigned i = 0; i < 4; ++i) p[i] = slot_byte(s, i);
        // Comes before connect(), so after a failed read the slot is simply still waiting.
        if (!dma_read(rd32(p), r.cdb.data(), len)) return;
    }
    connect(s);
    by_hand_ = ctl & kCtlMessage;
    wanted_msg_ = by_hand_;
    atn_ = by_hand_;  // selection with ATN; the host drops it before the last byte
    r.messages_by_hand = by_hand_;
    regs_[kSeqFlags] = 0x80 | 0x40;
    // With IDENTIFY sent for it the connection goes on to the command.
    last_phase_ = by_hand_ ? kPhaseMsgOut : kPhaseCommand;
    // Entered now so that an untagged reselection can find the command; timeout, withdrawal and
    // completion set it back to 0xff.
    if (!(ctl & kCtlTagged)) btt(target + (chan_b ? 8 : 0), lun) = tag;
    sel_b_ = chan_b;
    if (chan_b) {
        // Nothing answers on channel B.
        pending_ = scsi::Engine::Outcome{};
        pending_.stop = scsi::Engine::Stop::SelectionTimeout;
        pending_.bus_ns = scsi::Bus::kSelectionTimeoutNs;
    } else {
        h_ = hooks();
        // The engine runs up to the next stop at once. What it reports stays in pending_ until
        // bus_ns has passed.
        pending_ = engine_.select(r, h_);
    }
    // The bus is taken. The slot is still at the head, so the selection is repeated after 10
    // microseconds.
    if (pending_.stop == scsi::Engine::Stop::Busy) {
        cur_ = -1;
        kick(10'000);
        return;
    }
    if (pending_.stop == scsi::Engine::Stop::SelectionTimeout) {
        // While the timeout runs the slot stays listed and 0x40 stays set, so the host can
        // withdraw the selection by clearing that bit.
        selecting_ = true;
        (chan_b ? bank_b_[kScsiSeq] : regs_[kScsiSeq]) |= 0x40;
    } else {
        list_remove(kWaitingHead, s);
        regs_[kSeqFlags] &= ~0x80;
        regs_[kSimode1] |= kBusFree;  // bus free from here on is news
    }
    outcome_due_ = true;
    ctx_.clock.schedule(bus_ev_, ctx_.clock.now() + Clock::ns_to_cycles(pending_.bus_ns));
}

void Ahc::bus_event() {
    // During a pause outcome_due_ stays set, and unpause() schedules the delivery again.
    if (paused_ || !outcome_due_) return;
    outcome_due_ = false;
    outcome(pending_);
}

void Ahc::outcome(const scsi::Engine::Outcome& o) {
    using S = scsi::Engine::Stop;
    switch (o.stop) {
    case S::SelectionTimeout: {
        // The slot is still at the head of the waiting list; the host can take it off while the
        // sequencer is paused.
        selecting_ = false;
        if (cur_ >= 0 && !(slot_byte(cur_, kScbControl) & kCtlTagged)) {
            const uint8_t id = slot_byte(cur_, kScbScsiId);
            btt(o_.twin ? ((id >> 4) & 7) + (id & 0x80 ? 8 : 0) : id >> 4, slot_byte(cur_, kScbLun)) = 0xff;
        }
        cur_ = -1;
        (sel_b_ ? bank_b_[kSstat1] : regs_[kSstat1]) |= kSelTo;
        if (scsi_interrupt()) pause_now();
        else kick(1000);
        update_irq();
        return;
    }
    case S::Paused:
        if (bus_->phase() == scsi::BusPhase::MsgOut && !by_hand_ && regs_[kMsgOut] == 0x80 && cur_ >= 0) {
            // MSG_OUT asks for IDENTIFY again (after a refused tag): the
            // sequencer sends it, untagged, and runs on.
            const uint8_t ctl = slot_byte(cur_, kScbControl);
            // IDENTIFY with the disconnect right and the LUN: LUN 2 with disconnection allowed
            // gives 0xc2.
            const uint8_t ident = uint8_t(0x80 | (ctl & kCtlDiscEnable) | (slot_byte(cur_, kScbLun) & 7));
            atn_ = false;
            bus_->drive(scsi::Bus::kAck, ident);
            bus_->drive(0, 0);
            // Any value but 0x80 and 0xff keeps stop_at from halting at message out again.
            regs_[kMsgOut] = 0x08;
            msg_out_seen_ = true;
            h_ = hooks();
            pending_ = engine_.proceed(h_);
            outcome_due_ = true;
            ctx_.clock.schedule(bus_ev_, ctx_.clock.now() + Clock::ns_to_cycles(pending_.bus_ns));
            return;
        }
        if (bus_->phase() == scsi::BusPhase::MsgOut) {
            if (by_hand_ && !msg_out_seen_) regs_[kMsgOut] = 0x80;  // IDENTIFY still to go
            msg_out_seen_ = true;
            hand(kPhaseMsgOut);
        } else {
            hand(kPhaseMsgIn);
        }
        return;
    case S::Busy:
    case S::NoReselection:
        // Nothing was connected, so there is only the retry to arrange.
        cur_ = -1;
        kick(10'000);
        return;
    case S::Hung:
        // The sequencer waits on the bus for a REQ that never comes.
        hung_ = true;
        return;
    default: break;
    }
    // The connection is over: the sequencer's word on what happened in it
    // first, then the end it came to.
    codes_.clear();
    // Several codes may apply; they are queued in this order and raised one by one.
    if (o.parity_seen) codes_.push_back(0x81);
    if (iwr_) codes_.push_back(0x41);
    if (restore_) codes_.push_back(0x51);
    if (overrun_) codes_.push_back(0x91);
    if (wanted_msg_ && !msg_out_seen_) codes_.push_back(0xa1);
    if (cur_ >= 0 && !x_.none) {
        // The residual as the window shows it: count, then the next element (0x1: none left).
        const uint32_t rsg = (x_.left == 0 && x_.last && !iwr_) ? kSgListNull : x_.next_sg;
        uint8_t b[8];
        wr32(b, x_.left);
        wr32(b + 4, rsg);
        // Written over the CDB bytes, which are no longer needed: 100 bytes left over appear as
        // count 100 in bytes 0 to 3.
        for (unsigned i = 0; i < 8; ++i) slot_byte(cur_, i) = b[i];
    }
    if (cur_ >= 0) regs_[kScbPtr] = uint8_t(cur_);
    regs_[kLastPhase] = last_phase_;
    if (last_phase_ != kPhaseMsgOut) regs_[kSeqFlags] &= ~0x40;  // the command went
    after_codes();
}

void Ahc::after_codes() {
    while (!codes_.empty()) {
        const uint8_t c = codes_.front();
        // Removed before it is raised, because the continuation enters this method again and goes
        // on with the next code.
        codes_.erase(codes_.begin());
        if (c == 0x81 && (regs_[kSimode1] & kScsiPErr)) {
            // The SCSI parity interrupt takes it.
            regs_[kSstat1] |= kScsiPErr;
            cont_ = [this] { after_codes(); };
            pause_now();
            update_irq();
            return;
        }
        // With the parity interrupt masked, the status bit is still set, but the news goes out as
        // a sequencer code.
        if (c == 0x81) regs_[kSstat1] |= kScsiPErr;
        seqint(c, [this] { after_codes(); });
        return;
    }
    using S = scsi::Engine::Stop;
    // Reached when no codes are left; pending_ still holds the outcome they belong to.
    switch (pending_.stop) {
    case S::Complete:
        // Bus free is expected at this point, so its interrupt is switched off.
        regs_[kSimode1] &= ~kBusFree;
        if (cur_ < 0) {
            regs_[kSeqFlags] = 0x80;
            kick();
            return;
        }
        finish_status(unsigned(cur_));
        return;
    case S::Disconnected:
        regs_[kSimode1] &= ~kBusFree;
        if (cur_ >= 0) {
            // The pointers go back into the slot, so that the reselection continues where the data
            // stopped.
            save_pointers(unsigned(cur_));
            slot_byte(cur_, kScbControl) |= kCtlDisconnected;
            // Pushed at the head, which keeps the longest-waiting slot at the tail for
            // take_free_slot().
            list_push(kDiscHead, unsigned(cur_));
        }
        cur_ = -1;
        regs_[kSeqFlags] = 0x80;
        kick();
        return;
    default: unexpected_busfree(); return;
    }
}

void Ahc::finish_status(unsigned slot) {
    const uint8_t tag = slot_byte(slot, kScbTag);
    const uint8_t status = pending_.status;
    const uint32_t base = le32_scratch(kHscbAddr) + 64u * tag;
    uint8_t area[9];
    // The residual bytes outcome() left in the slot, followed by the status, make up the first
    // nine bytes of the host's block.
    for (unsigned i = 0; i < 8; ++i) area[i] = slot_byte(slot, i);
    area[8] = status;
    const uint32_t count = rd32(area) & 0xffffff, rsg = rd32(area + 4);
    // There is a residual if bytes or list elements are left over; a command without a data list
    // has none.
    const bool resid = !x_.none && (count != 0 || !(rsg & kSgListNull));
    if (resid) {
        uint8_t sg[4];
        if (!dma_read(base + kScbSgPtr, sg, 4)) return;
        // The host's list address is kept and only the three low bits are replaced: 0x2000 becomes
        // 0x2004, or 0x2006 if nothing moved.
        const uint32_t v = (rd32(sg) & ~7u) | kSgResidValid | (x_.moved ? 0 : kSgFullResid);
        wr32(sg, v);
        if (!dma_write(base + kScbSgPtr, sg, 4)) return;
    }
    if (!dma_write(base, area, sizeof area)) return;
    const uint8_t id = slot_byte(slot, kScbScsiId);
    const unsigned target = o_.twin ? ((id >> 4) & 7) + (id & 0x80 ? 8 : 0) : id >> 4;
    // The untagged command is over, so its target becomes free.
    if (!(slot_byte(slot, kScbControl) & kCtlTagged)) btt(target, slot_byte(slot, kScbLun)) = 0xff;
    // Shared by good and bad status. The slot is freed before the tag is posted, so the tag is
    // captured by value.
    auto done = [this, slot, tag](bool post_it) {
        free_slot(slot);
        cur_ = -1;
        regs_[kSeqFlags] = 0x80;
        if (post_it) post(tag);
        else kick();
    };
    if (status == 0) {
        done(true);
        return;
    }
    // Bad status: the host decides through ARG_1 (0x40: it requeued the SCB
    // for its sense, nothing to post).
    regs_[kScbPtr] = uint8_t(slot);
    // kArg1 is read when the continuation runs, after the host has answered.
    seqint(0x71, [this, done] { done(regs_[kArg1] != 0x40); });
}

void Ahc::unexpected_busfree() {
    regs_[kLastPhase] = last_phase_;
    regs_[kSstat1] |= kBusFree;
    // The window stays on the SCB that was connected, identified: the host
    // completes that one.  Without one nothing was identified.
    if (cur_ >= 0) regs_[kScbPtr] = uint8_t(cur_);
    else regs_[kSeqFlags] |= 0x80;
    hand_ = by_hand_ = false;
    // On a pause cur_ is left set, so the host still sees the slot that lost its connection.
    if (scsi_interrupt()) pause_now();
    else {
        cur_ = -1;
        kick();
    }
    update_irq();
}

void Ahc::hand(uint8_t phase) {
    hand_ = true;
    last_phase_ = phase;
    regs_[kLastPhase] = phase;
    if (cur_ >= 0) regs_[kScbPtr] = uint8_t(cur_);
    // One interrupt per stop: the host moves bytes through kScsiDatL while paused, and
    // hand_continue() looks at the bus afterwards.
    seqint(0x61, [this] { hand_continue(); });
}

void Ahc::hand_continue() {
    using B = scsi::Bus;
    if (!(bus_->signals() & B::kBsy)) {
        // Our message ended the connection (ABORT, BUS DEVICE RESET, a refused negotiation).
        unexpected_busfree();
        return;
    }
    // Unless the host writes 0x08 to kArg1, a raised REQ brings another round of the loop.
    if (regs_[kArg1] != 0x08 && (bus_->signals() & B::kReq)) {
        const scsi::BusPhase ph = bus_->phase();
        if (ph == scsi::BusPhase::MsgOut) msg_out_seen_ = true;
        hand(ph == scsi::BusPhase::MsgOut ? kPhaseMsgOut
             : ph == scsi::BusPhase::MsgIn ? kPhaseMsgIn
                                           : uint8_t(scsisigi() & 0xe0));
        return;
    }
    // The loop is left: the sequencer runs the rest itself.
    hand_ = by_hand_ = false;
    if (bus_->phase() == scsi::BusPhase::Command) last_phase_ = kPhaseCommand;
    // The host's message has been sent; leaving 0xff would stop the engine at message out again.
    if (regs_[kMsgOut] == 0xff) regs_[kMsgOut] = 0x08;
    if (cur_ >= 0) regs_[kSeqFlags] &= ~0x80;
    h_ = hooks();
    pending_ = engine_.proceed(h_);
    outcome_due_ = true;
    ctx_.clock.schedule(bus_ev_, ctx_.clock.now() + Clock::ns_to_cycles(pending_.bus_ns));
}

void Ahc::reselect() {
    // Set before the engine resumes, as stop_at uses it to halt at IDENTIFY.
    resel_id_ = true;
    h_ = hooks();
    const scsi::Engine::Outcome o = engine_.resume(h_);
    // The engine did not stop at a message, so there is no target to look up and the result is
    // handled as an ordinary outcome.
    if (o.stop != scsi::Engine::Stop::Paused) {
        resel_id_ = false;
        pending_ = o;
        cur_ = -1;
        outcome(pending_);
        return;
    }
    regs_[kSimode1] |= kBusFree;
    const uint8_t ident = uint8_t(bus_->data());
    const unsigned lun = ident & 7, target = o.target;
    regs_[kSavedScsiId] = uint8_t(target << 4 | (regs_[ultra2() ? 0x0f : kScsiOffset] & 0x0f));
    regs_[kSavedLun] = uint8_t(lun);
    regs_[kSeqFlags] = 0x80;
    last_phase_ = kPhaseMsgIn;
    int tag = -1;
    if (o.tag >= 0) {
        // IDENTIFY, then the tag message; its last byte waits for the lookup.
        ack(false);
        // The mask accepts 0x20 to 0x23 as a tag message; the byte after it is the tag.
        if (bus_->phase() == scsi::BusPhase::MsgIn && (bus_->data() & 0xfc) == 0x20) {
            ack(false);
            tag = uint8_t(bus_->data());
        }
    } else {
        // Without a tag the command is found through the entry select() made for this target.
        tag = btt(target, lun);
        if (tag == 0xff) tag = -1;
    }
    int found = -1;
    if (tag >= 0) {
        unsigned s = regs_[kDiscHead];
        for (unsigned guard = 0; guard < 256 && s != 0xff; ++guard) {
            // The tag alone is not enough: target and LUN have to match as well.
            if (slot_byte(s, kScbTag) == tag && (slot_byte(s, kScbScsiId) >> 4) == target &&
                slot_byte(s, kScbLun) == lun) {
                found = int(s);
                break;
            }
            s = slot_byte(s, kScbNext);
        }
        // The tag may belong to a slot that take_free_slot() wrote out to the host.
        auto it = std::find(paged_out_.begin(), paged_out_.end(), uint8_t(tag));
        if (found < 0 && paging() && it != paged_out_.end()) {
            // Paged out while away: back into a slot.
            const int slot = take_free_slot();
            if (slot < 0) {
                seqint(0xd1);
                return;
            }
            uint8_t buf[32];
            if (dma_read(le32_scratch(kHscbAddr) + 64u * uint8_t(tag), buf, 32) &&
                (buf[kScbControl] & kCtlDisconnected) && (buf[kScbScsiId] >> 4) == target && buf[kScbLun] == lun) {
                paged_out_.erase(std::find(paged_out_.begin(), paged_out_.end(), uint8_t(tag)));
                for (unsigned i = 0; i < 32; ++i) slot_byte(unsigned(slot), i) = buf[i];
                // Linked like other disconnected slots, because found_reselection() takes it off
                // that list.
                list_push(kDiscHead, unsigned(slot));
                found = slot;
            } else {
                free_slot(unsigned(slot));
            }
        }
    }
    found_reselection(found, o.tag >= 0);
}

void Ahc::found_reselection(int slot, bool) {
    if (slot < 0) {
        // Nobody to reconnect: the host says what to send (a BUS DEVICE
        // RESET), the byte the target waits on goes with ATN.
        regs_[kScsiSeq] &= 0x32;
        cur_ = -1;
        // The target's last byte stays unacknowledged during the pause, so the host can set ATN
        // and kMsgOut before the answer goes out.
        seqint(0x31, [this] {
            resel_id_ = false;
            ack(atn_);
            h_ = hooks();
            pending_ = engine_.proceed(h_);  // stops at message out when MSG_OUT says so
            outcome_due_ = true;
            ctx_.clock.schedule(bus_ev_, ctx_.clock.now() + Clock::ns_to_cycles(pending_.bus_ns));
        });
        return;
    }
    // The slot leaves the list before it becomes current; otherwise it could be paged out while
    // connected.
    list_remove(kDiscHead, unsigned(slot));
    slot_byte(slot, kScbControl) &= ~kCtlDisconnected;
    connect(unsigned(slot));
    regs_[kSeqFlags] = 0;
    regs_[kSimode1] |= kBusFree;
    wanted_msg_ = slot_byte(slot, kScbControl) & kCtlMessage;
    if (wanted_msg_) {
        // The host marked the SCB for a message (a BUS DEVICE RESET for a
        // target that stayed away): ATN with the last byte, the message out
        // goes to the host loop.
        atn_ = by_hand_ = true;
        regs_[kMsgOut] = 0xff;
    }
    // Acknowledges the byte held back during the lookup, now that ATN has its final level.
    ack(atn_);
    // Cleared before proceed(), so that stop_at follows the rules for a normal connection.
    resel_id_ = false;
    h_ = hooks();
    pending_ = engine_.proceed(h_);
    outcome_due_ = true;
    ctx_.clock.schedule(bus_ev_, ctx_.clock.now() + Clock::ns_to_cycles(pending_.bus_ns));
}

void Ahc::bus_reset_seen() {
    regs_[kSstat1] |= kScsiRstI;
    ctx_.clock.cancel(bus_ev_);
    // A connection or a pending outcome died with the reset, and its continuation must not run
    // when the host unpauses.
    if (outcome_due_ || hand_ || resel_id_ || hung_) {
        outcome_due_ = selecting_ = false;
        hand_ = by_hand_ = resel_id_ = hung_ = false;
        cur_ = -1;
        if (cont_) cont_ = nullptr;
    }
    // Targets forget disconnected commands on a reset, so no reselection for these tags will come.
    paged_out_.clear();
    if (scsi_interrupt()) pause_now();
    update_irq();
}

void Ahc::transceiver_change() {
    if (ultra2()) {
        // Flips between the two modes that sblkctl() reports as 0x08 and 0x04; the status bit
        // tells the host to read it again.
        lvd_ = !lvd_;
        regs_[kSstat0] |= kIoErr;
        if (scsi_interrupt()) pause_now();
        update_irq();
    }
    // Runs for other chips too, so the list is used up in step. The entries are clock times in
    // milliseconds, not gaps.
    if (++xcvr_next_ < o_.transceiver_change_ms.size())
        ctx_.clock.schedule(xcvr_ev_, Clock::us_to_cycles(o_.transceiver_change_ms[xcvr_next_] * 1000));
}

// --- Program RAM ---

void Ahc::load_end() {
    loading_ = false;
    // The check itself waits for the next unpause.
    parity_check_due_ = true;
    if (o_.prog_dump.empty()) return;
    // The words as the chip took them: little-endian, from address 0.
    if (std::FILE* f = std::fopen(o_.prog_dump.c_str(), "wb")) {
        std::fwrite(prog_.data(), 4, prog_len_, f);
        std::fclose(f);
    }
}

// --- SEEPROM and board logic ---

void Ahc::seeprom_write(uint8_t v) {
    // Only the host's control bits are remembered; grant and data are added on reading.
    see_ = v & 0x2e;
    const bool granted = v & 0x20;
    // Without the grant all three pins are held low, which also deselects the part.
    eeprom_->set_pins(granted && (v & 0x08), granted && (v & 0x04), granted && (v & 0x02));
    if (o_.vcd) {
        const uint64_t t = ctx_.clock.now();
        o_.vcd->set(VcdWriter::kCs, granted && (v & 0x08), t);
        o_.vcd->set(VcdWriter::kSk, granted && (v & 0x04), t);
        o_.vcd->set(VcdWriter::kDi, granted && (v & 0x02), t);
        // Sampled after set_pins(), so the trace shows the output that belongs to the new pin
        // levels.
        o_.vcd->set(VcdWriter::kDo, eeprom_->data_out(), t);
    }
}

uint8_t Ahc::brdctl_read() {
    const bool eeprom = !o_.seeprom.empty();
    // A cable that is present reads as 0: with cable50 set, bit 0x20 is clear.
    if (chip_ == Chip::A7850 || chip_ == Chip::A7860) return (o_.cable50 ? 0 : 0x20) | (o_.cable_ext ? 0 : 0x40);
    if (ultra2()) {
        if (brd_last_ & 0x02) return (brd_latch_ & 0x78) | (eeprom ? 0x80 : 0);
        return brd_last_;
    }
    if (!(brd_last_ & 0x04)) return brd_last_;
    // The latched bit 0x20 chooses which pair of sense lines appears on the two top bits.
    if (brd_latch_ & 0x20) return (o_.cable_ext ? 0 : 0x40) | (eeprom ? 0x80 : 0);
    return (o_.cable50 ? 0 : 0x40) | (o_.cable68 ? 0 : 0x80);
}

void Ahc::brdctl_write(uint8_t v) {
    brd_last_ = v;
    const uint8_t strobe = ultra2() ? 0x01 : 0x10, control = ultra2() ? 0x03 : 0x1c;
    if (v & strobe) {
        // The control bits are stripped from the data. On the newer model, writing 0x21 and then
        // 0x20 latches 0x20, and it takes effect with the second write.
        brd_pending_ = v & ~control;
        brd_strobed_ = true;
    } else if (brd_strobed_) {
        // The board latches on the strobe's falling edge.
        brd_latch_ = brd_pending_;
        brd_strobed_ = false;
    }
}

}  // namespace emu
