/*
 * Models a 53c8xx SCSI controller: its registers, its on-chip RAM and the processor that runs
 * SCRIPTS programs against the emulated bus. A host write to the top byte of DSP or to the start
 * bit of DCNTL calls start, which schedules run on the virtual clock; run calls step in batches,
 * and step decodes one instruction and hands it to its handler. A handler returns false when the
 * processor has to stop or wait, with the wait kept in run_. Interrupt causes gather in dstat_,
 * sist_ and intf_, from which update_irq derives the interrupt line.
 */
#include "dev/scsi/sym.h"

#include <algorithm>
#include <cstring>

#include "dev/scsi/scripts_isa.h"

namespace emu::scsi {

namespace s = scripts;
namespace f = scripts::f;

namespace {

// Register bits.
enum : uint8_t {
    kIstatAbrt = 0x80, kIstatSrst = 0x40, kIstatSigp = 0x20, kIstatSem = 0x10, kIstatCon = 0x08,
    kIstatIntf = 0x04, kIstatSip = 0x02, kIstatDip = 0x01,
    kDstatDfe = 0x80, kDstatBf = 0x20, kDstatAbrt = 0x10, kDstatSsi = 0x08, kDstatSir = 0x04, kDstatIid = 0x01,
    kDcntlSsm = 0x10, kDcntlStd = 0x04,
    kDmodeMan = 0x01,
    kScntl0Epc = 0x08,
    kScntl1Rst = 0x08,
    kScntl3Ews = 0x08,
    kScidRre = 0x40,
    kCtest3Clf = 0x04,
    kCtest5Dfs = 0x20,
    kStest1Dblen = 0x08, kStest1Dblsel = 0x04,
    kStest3Hsc = 0x20, kStest3Csf = 0x04,
    kStest4Lock = 0x20,
    kSstat0Olf = 0x20,
};
// The low byte is SIST0 and the high byte SIST1; peek and read8 take them apart, and SIEN0 and
// SIEN1 enable them in the same split.
enum : uint16_t {
    kSistPar = 0x0001, kSistRst = 0x0002, kSistUdc = 0x0004, kSistSge = 0x0008, kSistMa = 0x0080,
    kSistSto = 0x0400, kSistSbmc = 0x1000,
};
constexpr unsigned kScntl4 = 0xbc, kAipcntl1 = 0xbf, kDfbcReg = 0xf0;

// Time the processor takes: an instruction, a word fetched from host
// memory, an asynchronous byte on the bus.
constexpr uint64_t kInsnNs = 40, kHostWordNs = 120, kAsyncByteNs = 200;
// A batch of instructions runs at once up to this much virtual time.
constexpr uint64_t kBatchNs = 4000;
constexpr uint64_t kPllLockNs = 40'000;
// What the chip fetches ahead of the bus on a data-out move.
constexpr size_t kPrefetchSmall = 16, kPrefetchLarge = 64;

// Each row gives the device ID, the lowest revision it holds for, the name, the feature bits and
// the RAM size in bytes. Rows of one ID may stand in any order, as lookup compares the revisions.
constexpr Sym53c8xx::Product kProducts[] = {
    {0x01, 0x00, "53c810", 0x1008000, 0},
    {0x01, 0x10, "53c810a", 0x500a000, 0},
    {0x04, 0x00, "53c815", 0x5000000, 0},
    {0x02, 0x00, "53c820", 0x1008001, 0},
    {0x03, 0x00, "53c825", 0x5000001, 0},
    {0x03, 0x10, "53c825a", 0x1b01f001, 4096},
    {0x06, 0x00, "53c860", 0x1b00a002, 0},
    {0x0f, 0x00, "53c875", 0x1b01f003, 4096},
    {0x0f, 0x02, "53c875", 0x1b01f403, 4096},
    {0x8f, 0x00, "53c875j", 0x1b01f403, 4096},
    {0x0d, 0x00, "53c885", 0x1b01f403, 4096},
    {0x0c, 0x00, "53c895", 0x1b01f805, 4096},
    {0x0b, 0x00, "53c896", 0x1b01fa05, 8192},
    {0x12, 0x00, "53c895a", 0x1b01fa05, 8192},
    {0x20, 0x00, "53c1010-33 rev 0", 0x1b0bf609, 8192},
    {0x20, 0x01, "53c1010-33", 0x1b0ff609, 8192},
    {0x21, 0x00, "53c1010-66", 0x1b17f609, 8192},
    {0x0a, 0x00, "53c1510d", 0x1b01f805, 4096},
};

int32_t sext24(uint32_t v) { return int32_t(v << 8) >> 8; }

// Wide transfers and the synchronous agreement apply in these two phases alone; command, status
// and message bytes go one at a time, asynchronously.
bool data_phase(uint8_t ph) { return ph == s::PHASE_DATA_OUT || ph == s::PHASE_DATA_IN; }

}  // namespace

// Takes the row with the highest min_rev that does not exceed the revision: ID 0x0f at revision 1
// gets the row for 0x00, at revision 3 the row for 0x02. An unknown ID gives null, and the
// constructor dereferences the result, so the product has to be checked before a chip is built.
const Sym53c8xx::Product* Sym53c8xx::lookup(uint16_t product, uint8_t rev) {
    const Product* best = nullptr;
    for (const Product& p : kProducts)
        if (p.id == product && p.min_rev <= rev && (!best || p.min_rev > best->min_rev)) best = &p;
    return best;
}

std::string Sym53c8xx::products_help() {
    std::string t;
    for (const Product& p : kProducts) {
        char b[64];
        std::snprintf(b, sizeof b, "%s0x%02x%s %s", t.empty() ? "" : ", ", p.id,
                      p.min_rev ? (" rev>=" + std::to_string(p.min_rev)).c_str() : "", p.name);
        t += b;
    }
    return t;
}

PciFunction::Ids Sym53c8xx::ids(const Product& p, uint8_t rev) {
    Ids i;
    i.vendor = 0x1000;
    i.device = p.id;
    i.revision = rev;
    i.class_code = 0x010000;  // SCSI storage
    i.int_pin = 1;
    return i;
}

Sym53c8xx::Sym53c8xx(DeviceContext& ctx, const Options& o, std::unique_ptr<Bus> bus,
                     std::vector<std::unique_ptr<Medium>> media)
    : PciFunction(ids(*lookup(o.product, o.rev), o.rev)), ctx_(ctx), o_(o), prod_(lookup(o.product, o.rev)),
      media_(std::move(media)), bus_(std::move(bus)) {
    // Both windows reach the same 256 register bytes. Offsets wrap at 0x100 in bar_read and
    // bar_write, so the 0x400-byte memory window shows the set four times.
    define_bar(0, BarKind::Io, 0x100);
    define_bar(1, BarKind::Mem32, 0x400);
    if ((prod_->features & kRam) && o_.ram) {
        // A 64-bit BAR takes two slots, so with bar64 the register window fills 1 and 2 and the
        // RAM moves to 3.
        ram_bar_ = o_.bar64 ? 3 : 2;
        ram_.assign(prod_->ram_bytes, 0);
        define_bar(ram_bar_, BarKind::Mem32, prod_->ram_bytes);
    }
    run_ev_.fn = run_cb;
    run_ev_.ctx = this;
    sel_ev_.fn = sel_timeout_cb;
    sel_ev_.ctx = this;
    pll_ev_.fn = pll_cb;
    pll_ev_.ctx = this;
    for (uint64_t ms : o_.mode_change_ms) {
        // Each event has its own heap block, so its address stays the same while the vector grows;
        // the clock was handed a reference to it. The time counts from cycle 0 of the clock, not
        // from now.
        auto e = std::make_unique<Clock::Event>();
        e->fn = mode_cb;
        e->ctx = this;
        ctx_.clock.schedule(*e, Clock::us_to_cycles(ms * 1000));
        mode_evs_.push_back(std::move(e));
    }
    bus_->set_listener([this] { on_bus(); });
    bus_->set_reset_listener([this] { on_bus_reset(); });
    if (!o_.trace_path.empty()) trace_ = std::fopen(o_.trace_path.c_str(), "w");
    power_on();
}

// The events and the bus listeners all carry a pointer to this object, so they have to be
// withdrawn before its members go.
Sym53c8xx::~Sym53c8xx() {
    ctx_.clock.cancel(run_ev_);
    ctx_.clock.cancel(sel_ev_);
    ctx_.clock.cancel(pll_ev_);
    for (auto& e : mode_evs_) ctx_.clock.cancel(*e);
    bus_->set_listener(nullptr);
    bus_->set_reset_listener(nullptr);
    if (trace_) std::fclose(trace_);
}

void Sym53c8xx::power_on() {
    // The RAM is cleared here and not in chip_reset, so a program the host has loaded there
    // outlives a software reset through ISTAT. The bus mode is 0xc0 for LVD and 0x80 for
    // single-ended.
    mode_ = (prod_->features & (kUltra2 | kUltra3)) ? 0xc0 : 0x80;
    chip_reset();
    std::fill(ram_.begin(), ram_.end(), 0);
}

// The software reset (and power-on): registers to their reset values, the
// processor stopped, the bus lines let go.
void Sym53c8xx::chip_reset() {
    ctx_.clock.cancel(run_ev_);
    ctx_.clock.cancel(sel_ev_);
    ctx_.clock.cancel(pll_ev_);
    std::memset(r_, 0, sizeof r_);
    r_[s::reg::SCID] = uint8_t(bus_->initiator_id() & 0xf);
    r_[s::reg::DSTAT] = 0;
    dstat_ = 0;
    sist_ = 0;
    sigp_ = intf_ = abrt_ = sem_ = carry_ = false;
    // Noted before the flags fall, so that the bus is driven only if the chip was holding one of
    // these lines.
    const bool lines = atn_ || ack_held_ || rst_;
    atn_ = ack_held_ = rst_ = false;
    if (lines) drive();
    // SEL has no flag of its own. A selection without ATN leaves all three flags false, and SEL
    // would stay on the bus without this.
    if (bus_->signals() & Bus::kSel) bus_->drive(0, 0);
    was_connected_ = false;
    dma_fifo_.clear();
    sodl_ = 0;
    wsr_ = false;
    pll_on_ = pll_locked_ = false;
    run_ = Run::Halted;
    stop_ = false;
    dsp_ = ins_ = 0;
    update_irq();
}

void Sym53c8xx::reset() {
    PciFunction::reset();
    srst_ = false;
    power_on();
}

bool Sym53c8xx::cfg_read_hook(unsigned reg, unsigned size, uint32_t& v) {
    // Configuration offsets 0x14 and 0x1c are BARs 1 and 3. The base class keeps them as 32-bit
    // BARs, so the 64-bit type bit is added on the way out; the shift serves byte and word reads
    // inside the register.
    if (!o_.bar64) return false;
    const unsigned base = reg & ~3u;
    if (base != 0x14 && !(base == 0x1c && ram_bar_ == 3)) return false;
    const uint32_t w = get32(base) | 0x4;  // 64-bit memory; the high half (the next BAR) reads 0
    v = w >> (8 * (reg & 3));
    (void)size;
    return true;
}

// Only the RAM can be handed out as plain memory. Register accesses have side effects and must
// pass through bar_read and bar_write.
uint8_t* Sym53c8xx::bar_host_ptr(unsigned bar) { return bar == ram_bar_ && !ram_.empty() ? ram_.data() : nullptr; }

uint32_t Sym53c8xx::bar_read(unsigned bar, uint32_t off, unsigned size) {
    if (bar == ram_bar_) {
        uint32_t v = 0;
        if (off + size <= ram_.size()) std::memcpy(&v, &ram_[off], size);
        return v;
    }
    uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) v |= uint32_t(read8((off + i) & 0xff)) << (8 * i);
    return v;
}

void Sym53c8xx::bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) {
    if (bar == ram_bar_) {
        if (off + size <= ram_.size()) std::memcpy(&ram_[off], &v, size);
        return;
    }
    // Bytes go out lowest first, so a 32-bit write to DSP stores the three low bytes before the
    // top one, and it is the top one that starts the processor with the full address.
    for (unsigned i = 0; i < size; ++i) write8((off + i) & 0xff, uint8_t(v >> (8 * i)));
}

// --- Registers ---

uint8_t Sym53c8xx::sbcl() const {
    const uint16_t l = bus_->signals();
    uint8_t v = 0;
    if (l & Bus::kReq) v |= 0x80;
    if (l & Bus::kAck) v |= 0x40;
    if (l & Bus::kBsy) v |= 0x20;
    if (l & Bus::kSel) v |= 0x10;
    if (l & Bus::kAtn) v |= 0x08;
    if (l & Bus::kMsg) v |= 0x04;
    if (l & Bus::kCd) v |= 0x02;
    if (l & Bus::kIo) v |= 0x01;
    return v;
}

// Gives a register's value with no side effect; read8 and script_read8 add what a read by the host
// or by the processor clears. Bits that follow live state are built from members here, and r_
// holds only what was stored.
uint8_t Sym53c8xx::peek(unsigned off) const {
    off &= 0xff;
    // dma_fifo_ holds all the bytes fetched but not sent, and sodl_ says how many of them are
    // shown in the output latches instead: 16 bytes with 2 latched leave 14 in the FIFO.
    const size_t fifo = dma_fifo_.size() - std::min<size_t>(dma_fifo_.size(), sodl_);
    const uint32_t dbc = reg32(s::reg::DBC) & 0xffffff;
    switch (off) {
    case s::reg::ISTAT: {
        uint8_t v = 0;
        if (abrt_) v |= kIstatAbrt;
        if (srst_) v |= kIstatSrst;
        if (sigp_) v |= kIstatSigp;
        if (sem_) v |= kIstatSem;
        if (target_connected()) v |= kIstatCon;
        if (intf_) v |= kIstatIntf;
        // Causes are latched whether enabled or not, but only enabled ones show in SIP and DIP and
        // so reach the interrupt line.
        if ((sist_ & 0xff & r_[s::reg::SIEN0]) || ((sist_ >> 8) & r_[s::reg::SIEN1])) v |= kIstatSip;
        if (dstat_ & 0x7f & r_[s::reg::DIEN]) v |= kIstatDip;
        return v;
    }
    case s::reg::DSTAT: return uint8_t(dstat_ | (fifo == 0 ? kDstatDfe : 0));
    case s::reg::SIST0: return uint8_t(sist_);
    case s::reg::SIST1: return uint8_t(sist_ >> 8);
    case s::reg::SSTAT0: return sodl_ >= 1 ? kSstat0Olf : 0;
    case s::reg::SSTAT2: return sodl_ >= 2 ? kSstat0Olf : 0;
    case s::reg::SSTAT1: {
        const BusPhase p = bus_->phase();
        const unsigned v = static_cast<unsigned>(p);
        // Phase values below 8 are the information transfer phases. In the others the last latched
        // phase is shown, so the host can still see it after the target has left.
        return uint8_t(v < 8 ? v : latched_phase_);
    }
    case s::reg::SBCL: return sbcl();
    case s::reg::SCNTL2: return uint8_t((r_[off] & ~0x09) | (wss_ ? 0x08 : 0) | (wsr_ ? 0x01 : 0));
    case s::reg::CTEST2: return uint8_t((r_[off] & ~0x40) | (sigp_ ? 0x40 : 0));
    case s::reg::DFIFO: {
        const unsigned mask = (r_[s::reg::CTEST5] & kCtest5Dfs) && (prod_->features & kLargeFifo) ? 0x3ff : 0x7f;
        // The register is a running counter, and the host gets the fill by subtracting DBC from
        // it. With DBC 0x1f8 and 14 bytes held it reads 0x06, and (0x06 - 0x78) & 0x7f is 14
        // again. In large FIFO mode CTEST5 carries bits 8 and 9.
        return uint8_t((dbc + fifo) & mask);
    }
    case s::reg::CTEST5: {
        const bool large = (r_[s::reg::CTEST5] & kCtest5Dfs) && (prod_->features & kLargeFifo);
        return uint8_t((r_[off] & ~3) | (large ? ((dbc + fifo) >> 8) & 3 : 0));
    }
    case s::reg::STEST4: return uint8_t(mode_ | (pll_locked_ ? kStest4Lock : 0));
    case kDfbcReg: return (prod_->features & kDfbc) ? uint8_t(fifo) : 0;
    case kDfbcReg + 1: return (prod_->features & kDfbc) ? uint8_t(fifo >> 8) : 0;
    case kScntl4: return (prod_->features & kUltra3) ? r_[off] : 0;
    case kAipcntl1: return r_[off];
    default: break;
    }
    if (off >= 0x60 && off < 0x80 && !(prod_->features & kTenScratch)) return 0;
    if (off >= 0x80) return 0;
    return r_[off];
}

uint32_t Sym53c8xx::peek32(unsigned off) const {
    uint32_t v = 0;
    for (unsigned i = 0; i < 4; ++i) v |= uint32_t(peek(off + i)) << (8 * i);
    return v;
}

// Reads the stored bytes, without the live values peek would put in; use it for registers kept
// wholly in r_, such as DSA, TEMP and DSP.
uint32_t Sym53c8xx::reg32(unsigned off) const {
    return uint32_t(r_[off]) | uint32_t(r_[off + 1]) << 8 | uint32_t(r_[off + 2]) << 16 | uint32_t(r_[off + 3]) << 24;
}

void Sym53c8xx::set_reg32(unsigned off, uint32_t v) {
    for (unsigned i = 0; i < 4; ++i) r_[off + i] = uint8_t(v >> (8 * i));
}

uint8_t Sym53c8xx::read8(unsigned off) {
    // The value is taken before the clear below, so the reader gets the causes it removes. SIST0
    // and SIST1 clear separately: reading one leaves the causes in the other pending.
    const uint8_t v = peek(off);
    switch (off) {
    case s::reg::DSTAT:
        dstat_ = 0;
        update_irq();
        break;
    case s::reg::SIST0:
        sist_ &= 0xff00;
        update_irq();
        break;
    case s::reg::SIST1:
        sist_ &= 0x00ff;
        update_irq();
        break;
    case s::reg::CTEST2:
        sigp_ = false;
        break;
    default: break;
    }
    return v;
}

// Writes both the host and the processor make alike.
void Sym53c8xx::common_write8(unsigned off, uint8_t v) {
    switch (off) {
    case s::reg::DSTAT:
    case s::reg::SSTAT0:
    case s::reg::SSTAT1:
    case s::reg::SSTAT2:
    case s::reg::SSID:
    case s::reg::SBCL:
    case s::reg::SIST0:
    case s::reg::SIST1:
    case s::reg::DFIFO:
    case s::reg::STEST4:
    case kDfbcReg:
    case kDfbcReg + 1: return;
    case s::reg::SCNTL1: {
        r_[off] = v;
        const bool rst = v & kScntl1Rst;
        // The bus is driven only when the reset bit changes, so writes to the other bits of the
        // register do not touch the lines.
        if (rst != rst_) {
            rst_ = rst;
            drive();
        }
        return;
    }
    case s::reg::SCNTL2:
        // A one written to either residue bit clears it. Both live in wss_ and wsr_, so they are
        // kept out of the stored byte.
        if (v & 0x08) wss_ = false;
        if (v & 0x01) wsr_ = false;
        r_[off] = uint8_t(v & ~0x09);
        return;
    case s::reg::CTEST3:
        if ((v & kCtest3Clf) && o_.fifo_stuck) {
            r_[off] = v;  // the clear never finishes
            return;
        }
        if (v & kCtest3Clf) {
            dma_fifo_.clear();
            sodl_ = 0;
        }
        r_[off] = uint8_t(v & ~kCtest3Clf);
        return;
    case s::reg::STEST3:
        if (v & kStest3Csf) sodl_ = 0, dma_fifo_.clear();
        r_[off] = uint8_t(v & ~kStest3Csf);
        return;
    case s::reg::STEST1: {
        const bool dblen = v & kStest1Dblen;
        // The lock arrives 40 us after the bit goes from 0 to 1. Writing it again while it is on
        // does not restart the wait, and turning it off withdraws both the pending event and the
        // lock.
        if (dblen && !pll_on_ && (prod_->features & kQuadrupler) && !o_.pll_stuck)
            ctx_.clock.schedule(pll_ev_, ctx_.clock.now() + Clock::ns_to_cycles(kPllLockNs));
        if (!dblen) {
            ctx_.clock.cancel(pll_ev_);
            pll_locked_ = false;
        }
        pll_on_ = dblen;
        // Switching the SCSI clock over is safe only with the clock halted
        // and, with the quadrupler, once it has locked.
        if ((v & kStest1Dblsel) && !(r_[off] & kStest1Dblsel) &&
            (!(r_[s::reg::STEST3] & kStest3Hsc) || ((prod_->features & kQuadrupler) && !pll_locked_))) {
            ++unsafe_clock_;
            trace("clock switched over while running or unlocked");
        }
        r_[off] = v;
        return;
    }
    case kScntl4:
        if (prod_->features & kUltra3) r_[off] = v;
        return;
    default: break;
    }
    if (off >= 0x60 && off < 0x80 && !(prod_->features & kTenScratch)) return;
    if (off >= 0x80 && off != kAipcntl1) return;
    r_[off] = v;
}

void Sym53c8xx::write8(unsigned off, uint8_t v) {
    switch (off) {
    case s::reg::ISTAT: {
        if (v & kIstatSrst) {
            chip_reset();
            // Set after chip_reset, which leaves this flag alone: ISTAT shows the reset bit until
            // the host writes the register without it. The other bits of this write are ignored.
            srst_ = true;
            return;
        }
        srst_ = false;
        if (v & kIstatSigp) {
            sigp_ = true;
            // The wait instruction is run again and finds sigp_ set, which sends it to its
            // alternative address.
            if (run_ == Run::WaitReselect) schedule_run(0);
        }
        sem_ = v & kIstatSem;
        if (v & kIstatIntf) intf_ = false;
        const bool abrt = v & kIstatAbrt;
        // Only the change from 0 to 1 aborts. The bit stays set until the host writes 0, and a
        // repeated 1 must not raise a second interrupt. A selection under way lets its lines go
        // first, and its time-out is withdrawn.
        if (abrt && !abrt_) {
            if (run_ == Run::WaitSelect) bus_->drive(0, 0);
            ctx_.clock.cancel(sel_ev_);
            trace("aborted");
            dma_int(kDstatAbrt);
        }
        abrt_ = abrt;
        update_irq();
        return;
    }
    case s::reg::DSP + 3:
        r_[off] = v;
        // In manual start mode the address is only stored, and the start bit in DCNTL sets the
        // processor going. That bit is never stored, so it reads back as 0.
        if (!(r_[s::reg::DMODE] & kDmodeMan)) start(reg32(s::reg::DSP));
        return;
    case s::reg::DCNTL:
        r_[off] = uint8_t(v & ~kDcntlStd);
        if (v & kDcntlStd) start(reg32(s::reg::DSP));
        return;
    default: break;
    }
    common_write8(off, v);
}

// Unlike a host read, a script's read of DSTAT, SIST0 or SIST1 leaves the causes in place for the
// host.
uint8_t Sym53c8xx::script_read8(unsigned off) {
    const uint8_t v = peek(off);
    if (off == s::reg::CTEST2) sigp_ = false;
    return v;
}

// A script can change the semaphore and raise SIGP through ISTAT, but it cannot reset or abort the
// chip, clear the on-the-fly interrupt or restart itself through DCNTL.
void Sym53c8xx::script_write8(unsigned off, uint8_t v) {
    switch (off) {
    case s::reg::ISTAT:
        sem_ = v & kIstatSem;
        if (v & kIstatSigp) sigp_ = true;
        return;
    case s::reg::DCNTL: r_[off] = uint8_t(v & ~kDcntlStd); return;
    default: common_write8(off, v);
    }
}

void Sym53c8xx::update_irq() {
    const uint8_t is = peek(s::reg::ISTAT);
    set_intx((is & (kIstatSip | kIstatDip | kIstatIntf)) != 0);
}

void Sym53c8xx::trace(const std::string& line) {
    if (!trace_) return;
    std::fprintf(trace_, "%llu ns: %s\n",
                 static_cast<unsigned long long>(ctx_.clock.now() * 1000 / (Clock::kCpuHz / 1'000'000)),
                 line.c_str());
    std::fflush(trace_);
}

// --- Memory ---

bool Sym53c8xx::mem_read(uint32_t addr, void* out, size_t n) {
    if (n == 0) return true;
    // A range wholly inside the chip's own RAM is served here, at no cost in host time and without
    // bus mastering. A range that only partly overlaps it goes to the host path as a whole.
    if (!ram_.empty()) {
        const uint32_t base = bar_base(ram_bar_);
        if (addr >= base && uint64_t(addr) + n <= uint64_t(base) + ram_.size()) {
            std::memcpy(out, &ram_[addr - base], n);
            return true;
        }
    }
    if (!(command() & pcicfg::kCmdMaster)) return false;
    // The time is one word's latency plus an eighth of it for each word: 64 bytes cost 120 * 16 /
    // 8 + 120 = 360 ns.
    ns_ += kHostWordNs * ((n + 3) / 4) / 8 + kHostWordNs;
    return ctx_.pci_dma.dma_read(addr, out, n);
}

bool Sym53c8xx::mem_write(uint32_t addr, const void* in, size_t n) {
    if (n == 0) return true;
    if (!ram_.empty()) {
        const uint32_t base = bar_base(ram_bar_);
        if (addr >= base && uint64_t(addr) + n <= uint64_t(base) + ram_.size()) {
            std::memcpy(&ram_[addr - base], in, n);
            return true;
        }
    }
    if (!(command() & pcicfg::kCmdMaster)) return false;
    ns_ += kHostWordNs * ((n + 3) / 4) / 8 + kHostWordNs;
    return ctx_.pci_dma.dma_write(addr, in, n);
}

bool Sym53c8xx::mem_read32(uint32_t addr, uint32_t& v) {
    uint8_t b[4];
    if (!mem_read(addr, b, 4)) return false;
    v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return true;
}

// --- The processor ---

void Sym53c8xx::start(uint32_t dsp) {
    if (o_.scripts_stuck) {
        set_reg32(s::reg::DSP, dsp);
        trace("start ignored: the processor is stuck");
        return;
    }
    // The host may start a new program while a selection is pending. SEL is let go and the
    // time-out cancelled, so that the old selection cannot interrupt the new program.
    if (run_ == Run::WaitSelect) bus_->drive(uint16_t(atn_ ? Bus::kAtn : 0), 0);
    ctx_.clock.cancel(sel_ev_);
    dsp_ = dsp;
    set_reg32(s::reg::DSP, dsp);
    run_ = Run::Running;
    schedule_run(kInsnNs);
}

void Sym53c8xx::schedule_run(uint64_t delay_ns) {
    // During an instruction the chip's own bus calls can come back through on_bus; run decides
    // itself, at its end, when to go on.
    if (in_run_) return;
    ctx_.clock.schedule(run_ev_, ctx_.clock.now() + Clock::ns_to_cycles(delay_ns));
}

void Sym53c8xx::run_cb(void* p) { static_cast<Sym53c8xx*>(p)->run(); }

void Sym53c8xx::run() {
    if (run_ == Run::Halted) return;
    in_run_ = true;
    ns_ = 0;
    if (run_ != Run::Running) {
        // A wait looks again at what it waits for.
        run_ = Run::Running;
        // The waiting instruction is fetched and carried out again from its own address. It either
        // completes, and the loop below goes on from there, or step returns false with the wait
        // set again or the processor halted.
        dsp_ = ins_;
        if (!step()) {
            in_run_ = false;
            return;
        }
    }
    // The batch runs at one instant of the virtual clock, and the time it should have taken goes
    // into the delay before the next one. Instructions costing 40 ns each, fetched from the chip's
    // RAM, make batches of 100.
    while (run_ == Run::Running && ns_ < kBatchNs) {
        if (!step()) break;
        if (r_[s::reg::DCNTL] & kDcntlSsm) {
            dma_int(kDstatSsi);
            break;
        }
    }
    in_run_ = false;
    if (run_ == Run::Running) schedule_run(ns_);
}

void Sym53c8xx::halt() {
    run_ = Run::Halted;
    ctx_.clock.cancel(run_ev_);
    ctx_.clock.cancel(sel_ev_);
    // The host reads DSP to learn where the program stopped, so a caller that wants another
    // address there has to change dsp_ before halting.
    set_reg32(s::reg::DSP, dsp_);
}

void Sym53c8xx::dma_int(uint8_t bits) {
    dstat_ |= bits;
    if (trace_) {
        char b[64];
        std::snprintf(b, sizeof b, "DMA interrupt 0x%02x at DSP 0x%08x", bits, dsp_);
        trace(b);
    }
    halt();
    update_irq();
}

void Sym53c8xx::scsi_int(uint16_t bits) {
    // The cause and the halt come before update_irq, so the registers are settled when the line
    // rises. Callers store DBC and DNAD before they call this for the same reason.
    sist_ |= bits;
    halt();
    char b[80];
    std::snprintf(b, sizeof b, "SCSI interrupt 0x%04x at DSP 0x%08x", bits, dsp_);
    trace(b);
    update_irq();
}

bool Sym53c8xx::step() {
    ins_ = dsp_;
    uint32_t w[3] = {};
    ns_ += kInsnNs;
    if (!mem_read32(ins_, w[0])) {
        trace("bus fault fetching at " + std::to_string(ins_));
        dma_int(kDstatBf);
        return false;
    }
    const s::Class c = s::classify(w[0]);
    const unsigned n = s::words(c);
    for (unsigned i = 1; i < n; ++i)
        if (!mem_read32(ins_ + 4 * i, w[i])) {
            dma_int(kDstatBf);
            return false;
        }
    // DSP moves past the instruction before it is carried out: relative jumps count from here, and
    // CALL saves this address for its return.
    dsp_ = ins_ + 4 * n;
    set_reg32(s::reg::DSP, dsp_);
    r_[s::reg::DCMD] = uint8_t(w[0] >> 24);
    set_reg32(s::reg::DSPS, w[1]);
    ++executed_;
    if (trace_) {
        char b[64];
        std::snprintf(b, sizeof b, "%08x: %08x %08x  ", ins_, w[0], w[1]);
        trace(std::string(b) + s::describe(w[0], w[1], w[2]));
    }
    stop_ = false;
    bool go = false;
    switch (c) {
    case s::Class::BLOCK_MOVE: go = block_move(w[0], w[1]); break;
    case s::Class::IO: go = io(w[0], w[1]); break;
    case s::Class::MOVE_TO_SFBR:
    case s::Class::MOVE_FROM_SFBR:
    case s::Class::RMW: go = register_move(w[0]); break;
    case s::Class::TRANSFER: go = transfer(w[0], w[1]); break;
    case s::Class::MEMORY_MOVE: go = memory_move(w[0], w[1], w[2]); break;
    case s::Class::LOAD_STORE: go = load_store(w[0], w[1]); break;
    case s::Class::ILLEGAL: break;
    }
    if (c == s::Class::ILLEGAL) {
        dma_int(kDstatIid);
        return false;
    }
    // A bus reset or a raised interrupt may have halted the processor inside the handler, so its
    // own result is not enough.
    return go && run_ == Run::Running;
}

// A relative distance counts from the next instruction: for a jump at 0x1000, dsp_ is 0x1008, and
// a distance of -8 leads back to the jump itself.
uint32_t Sym53c8xx::jump_target(uint32_t w1, bool rel) const { return rel ? uint32_t(dsp_ + sext24(w1)) : w1; }

// --- Bus side ---

bool Sym53c8xx::target_connected() const {
    const BusPhase p = bus_->phase();
    return p != BusPhase::Free && p != BusPhase::Selection && p != BusPhase::Reselection;
}

bool Sym53c8xx::reselection_for_us() const {
    // The target puts both IDs on the data lines, so the chip is meant when the bit of its own ID
    // is among them. Without the enable bit in SCID the chip does not answer.
    if (bus_->phase() != BusPhase::Reselection || !(r_[s::reg::SCID] & kScidRre)) return false;
    return bus_->data() & (1u << (r_[s::reg::SCID] & 0xf));
}

void Sym53c8xx::answer_reselection() {
    // Taking the own ID out leaves the target's: data 0x88 with own ID 7 gives 0x08, so target 3,
    // and SSID reads 0x83 with the valid bit on top.
    const uint16_t ids = bus_->data() & uint16_t(~(1u << (r_[s::reg::SCID] & 0xf)));
    unsigned id = 0;
    while (id < 16 && !(ids & (1u << id))) ++id;
    r_[s::reg::SSID] = uint8_t(0x80 | (id & 0xf));
    peer_ = id & 0xf;
    wss_ = wsr_ = false;
    // BSY is raised to answer and dropped at once; the target then holds the bus. No residue byte
    // of an earlier connection may reach this one, hence the clearing above.
    bus_->drive(Bus::kBsy, 0);
    bus_->drive(0, 0);
    was_connected_ = true;
    ns_ += 2000;
    trace("reselected by " + std::to_string(id));
}

void Sym53c8xx::drive(uint16_t extra, uint16_t data) {
    // The lines kept in flags are added to each call, so ATN, a held ACK and RST last until their
    // flag is cleared. Code that wants everything released clears the flags first or calls the bus
    // directly.
    uint16_t l = extra;
    if (atn_) l |= Bus::kAtn;
    if (ack_held_) l |= Bus::kAck;
    if (rst_) l |= Bus::kRst;
    bus_->drive(l, data);
}

void Sym53c8xx::on_bus() {
    // This only wakes the processor. The waiting instruction looks at the bus afresh, so a change
    // that does not end the wait simply puts it back to waiting.
    if (run_ == Run::WaitReselect || run_ == Run::WaitDisconnect) schedule_run(kInsnNs);
}

void Sym53c8xx::on_bus_reset() {
    atn_ = ack_held_ = false;
    was_connected_ = false;
    dma_fifo_.clear();
    sodl_ = 0;
    trace("bus reset");
    sist_ |= kSistRst;
    if (run_ == Run::WaitSelect) bus_->drive(uint16_t(rst_ ? Bus::kRst : 0), 0);
    if (run_ != Run::Halted) {
        // The reset may arrive from inside a bus call of the running instruction. The flag makes
        // the handler leave at its next check instead of going on with a connection that is gone.
        if (in_run_) stop_ = true;
        halt();
    }
    update_irq();
}

void Sym53c8xx::sel_timeout_cb(void* p) {
    auto* m = static_cast<Sym53c8xx*>(p);
    if (m->run_ != Run::WaitSelect) return;
    m->atn_ = false;
    m->drive();
    // SELECT is two words long, so DSP names the instruction after it, which is where the host may
    // take the program up again.
    m->dsp_ = m->ins_ + 8;
    m->scsi_int(kSistSto);
}

void Sym53c8xx::pll_cb(void* p) { static_cast<Sym53c8xx*>(p)->pll_locked_ = true; }

void Sym53c8xx::mode_cb(void* p) {
    auto* m = static_cast<Sym53c8xx*>(p);
    m->mode_ = m->mode_ == 0xc0 ? 0x80 : 0xc0;
    m->trace(m->mode_ == 0xc0 ? "bus mode LVD" : "bus mode single-ended");
    if (m->run_ == Run::WaitSelect) {
        m->atn_ = false;
        m->drive();
    }
    // The instruction it interrupts is the one DSP - 8 names: a wait under
    // way, or the next one between two.
    if (m->run_ == Run::Running) m->dsp_ += 8;
    else if (m->run_ != Run::Halted) m->dsp_ = m->ins_ + 8;
    // A program about to run the instruction at 0x1010 stops with DSP 0x1018. The cause is latched
    // in a halted chip too, whose DSP stays as it was.
    m->sist_ |= kSistSbmc;
    if (m->run_ != Run::Halted) m->halt();
    m->update_irq();
}

// --- Instructions ---

bool Sym53c8xx::block_move(uint32_t w0, uint32_t w1) {
    const uint8_t phase = uint8_t(f::PHASE.get(w0));
    uint32_t count = f::COUNT.get(w0), addr = w1;
    if (f::BM_TABLE.get(w0)) {
        // A table entry is two words, the count in the low 24 bits of the first and the address in
        // the second: DSA 0x2000 with a distance of 0x10 reads 0x2010 and 0x2014.
        const uint32_t at = reg32(s::reg::DSA) + uint32_t(sext24(w1));
        uint32_t e0, e1;
        if (!mem_read32(at, e0) || !mem_read32(at + 4, e1)) {
            dma_int(kDstatBf);
            return false;
        }
        count = e0 & 0xffffff;
        addr = e1;
    } else if (f::BM_INDIRECT.get(w0)) {
        if (!mem_read32(w1, addr)) {
            dma_int(kDstatBf);
            return false;
        }
    }
    if (count == 0) {
        dma_int(kDstatIid);
        return false;
    }
    // Bit 0 of the phase code is the bus's I/O line, so odd phases move bytes towards memory.
    const bool in = phase & 1;
    const bool wide = (r_[s::reg::SCNTL3] & kScntl3Ews) && data_phase(phase);
    std::vector<uint8_t> buf;
    if (!in) {
        // Bytes left in the FIFOs by a data-out move cut short go out ahead
        // of the next one's.
        if (data_phase(phase)) {
            buf = dma_fifo_;
            dma_fifo_.clear();
            sodl_ = 0;
            if (wss_ && wide) buf.insert(buf.begin(), wss_byte_);
            wss_ = false;
        }
        const size_t old = buf.size();
        buf.resize(old + count);
        // All the bytes are fetched before the first handshake, so a bus fault here is raised with
        // none of this move's data sent.
        if (!mem_read(addr, buf.data() + old, count)) {
            dma_int(kDstatBf);
            return false;
        }
    } else {
        buf.reserve(count);
    }
    // Going out, bytes left from an earlier move count too: one saved byte and a count of 512 make
    // 513.
    const size_t total = in ? count : buf.size();
    size_t pos = 0;  // bytes of buf moved on the bus
    if (in && wsr_ && wide) {
        // The spare byte of the previous wide transfer becomes the first byte of this move; it was
        // already on the bus, so the count starts at 1.
        buf.push_back(swide_);
        wsr_ = false;
        pos = 1;
    }
    // Input is gathered in buf and stored in one go. The exits below that raise an interrupt call
    // this first, so that memory holds the bytes the registers report as moved.
    auto finish_in = [&]() -> bool {
        if (in && !mem_write(addr, buf.data(), buf.size())) {
            dma_int(kDstatBf);
            return false;
        }
        return true;
    };
    // A message byte from the move before may still be unacknowledged; the target cannot go on to
    // its next byte or phase until ACK falls.
    if (ack_held_) {
        ack_held_ = false;
        drive();
    }
    while (pos < total) {
        const uint16_t sig = bus_->signals();
        // The target reacts within the bus calls themselves, so REQ is expected at the top of each
        // pass. If it is missing, nothing here waits: it counts as an unexpected disconnect.
        if (!target_connected() || !(sig & Bus::kReq)) {
            if (!finish_in()) return false;
            // DBC is 24 bits wide and shares its word with DCMD, so the opcode byte is written
            // back along with the count.
            set_reg32(s::reg::DBC, (uint32_t(w0) & 0xff000000) | uint32_t(total - pos));
            was_connected_ = false;
            scsi_int(kSistUdc);
            return false;
        }
        const uint8_t now = uint8_t(bus_->phase());
        latched_phase_ = now;
        if (now != phase) {
            // Phase mismatch: what is left, and where it would have gone on.
            if (!finish_in()) return false;
            size_t left = total - pos;
            if (!in && data_phase(phase)) {
                // The chip has fetched ahead of the bus, and its registers count those bytes as
                // gone. If a wide move of 512 stops after 100 with the small prefetch, 16 bytes
                // stay in the FIFO, 2 of them latched, DBC reads 396 and DNAD is the start plus
                // 116. The host adds the FIFO and latches back to find the true 412.
                const size_t ahead = std::min(left, (r_[s::reg::CTEST5] & kCtest5Dfs) && (prod_->features & kLargeFifo)
                                                        ? kPrefetchLarge
                                                        : kPrefetchSmall);
                dma_fifo_.assign(buf.begin() + long(pos), buf.begin() + long(pos + ahead));
                sodl_ = unsigned(std::min<size_t>(ahead, wide ? 2 : 1));
                left -= ahead;
            }
            // Bytes left from an earlier move can make the rest larger than this move's own count,
            // so both the address and the count are limited to it.
            const uint32_t moved_of_move = uint32_t(count - std::min<size_t>(count, left));
            set_reg32(s::reg::DNAD, addr + moved_of_move);
            const uint32_t dbc = uint32_t(std::min<size_t>(left, count));
            set_reg32(s::reg::DBC, (uint32_t(w0) & 0xff000000) | dbc);
            scsi_int(kSistMa);
            return false;
        }
        if (data_phase(phase)) {
            // The target on the bus, which after a reselection is not SDID's.
            const Bus::Agreement a = bus_->agreement(peer_);
            const unsigned chip_offset = r_[s::reg::SXFER] & 0x3f;
            const bool chip_dt = (prod_->features & kUltra3) && (r_[kScntl4] & 0x80);
            // The script's settings have to match what was agreed with the target: the same width,
            // an offset at least as large and, when synchronous, the same clocking. Otherwise the
            // move ends in a gross error before this transfer.
            if (bool(a.width) != wide || chip_offset < a.offset || (a.offset && chip_dt != bool(a.options & kPprDt))) {
                if (!finish_in()) return false;
                char b[96];
                std::snprintf(b, sizeof b, "gross error: chip wide %d offset %u DT %d, target wide %d offset %u DT %d",
                              wide, chip_offset, chip_dt, a.width, a.offset, (a.options & kPprDt) != 0);
                trace(b);
                set_reg32(s::reg::DBC, (uint32_t(w0) & 0xff000000) | uint32_t(total - pos));
                scsi_int(kSistSge);
                return false;
            }
            // The agreed period counts in units of 4 ns: 25 gives 100 ns for a transfer, or 50 ns
            // with double-transition clocking. A wide transfer moves two bytes in that time.
            ns_ += a.offset ? uint64_t(a.period) * 4 / ((a.options & kPprDt) ? 2 : 1) : kAsyncByteNs;
        } else {
            ns_ += kAsyncByteNs;
        }
        const unsigned per = wide ? 2 : 1;
        const bool last = pos + per >= total;
        bool parity = false;
        if (in) {
            parity = bus_->parity_error();
            const uint16_t v = bus_->data();
            if (buf.empty()) r_[s::reg::SFBR] = uint8_t(v);  // the first byte received
            buf.push_back(uint8_t(v));
            if (per == 2) {
                // A wide transfer can bring one byte more than was asked for. With a count of 3
                // the second transfer carries bytes 2 and 3; a chained move keeps byte 3 for its
                // successor, and a plain MOVE drops it.
                if (pos + 1 < total)
                    buf.push_back(uint8_t(v >> 8));
                else if (!f::BM_MOVE.get(w0))
                    swide_ = uint8_t(v >> 8), wsr_ = true;  // kept for the next chained move
            }
            // ACK stays up on the last message byte, which lets the script look at the message and
            // raise ATN to reject it before the target goes on. A later CLEAR ACK, block move or
            // WAIT DISCONNECT releases it.
            const bool hold = phase == s::PHASE_MSG_IN && last;
            ack_held_ = true;
            drive();
            if (!hold) {
                ack_held_ = false;
                drive();
            }
        } else if (per == 2 && pos + 1 == total && !f::BM_MOVE.get(w0)) {
            // A chained move's odd byte waits for the next move's first.
            wss_byte_ = buf[pos];
            wss_ = true;
            // The byte counts as moved although it has not been on the bus; SCNTL2 shows that it
            // is being kept.
            pos = total;
            break;
        } else {
            uint16_t v = buf[pos];
            if (per == 2 && pos + 1 < total) v |= uint16_t(buf[pos + 1]) << 8;
            // ATN has to fall before the ACK of the last byte, since a target that still sees it
            // would ask for more message bytes.
            if (phase == s::PHASE_MSG_OUT && last) atn_ = false;
            drive(Bus::kAck, v);
            drive(0, v);
        }
        pos += std::min<size_t>(per, total - pos);
        // The check comes after the handshake, so the bad byte is counted and stored. With parity
        // checking off in SCNTL0 it passes unreported.
        if (parity && (r_[s::reg::SCNTL0] & kScntl0Epc)) {
            if (!finish_in()) return false;
            set_reg32(s::reg::DBC, (uint32_t(w0) & 0xff000000) | uint32_t(total - pos));
            scsi_int(kSistPar);
            return false;
        }
        // The handshake above set off a bus reset; on_bus_reset has already latched the interrupt
        // and halted the processor, so there is nothing more to raise.
        if (stop_) return false;
    }
    if (!finish_in()) return false;
    set_reg32(s::reg::DBC, uint32_t(w0) & 0xff000000);
    set_reg32(s::reg::DNAD, addr + count);
    return true;
}

bool Sym53c8xx::io(uint32_t w0, uint32_t w1) {
    switch (f::IO_OP.get(w0)) {
    case s::IO_SELECT: return select(w0, w1);
    case s::IO_WAIT_DISCONNECT:
        // The target cannot leave the bus while its last message byte is unacknowledged.
        if (ack_held_) {
            ack_held_ = false;
            drive();
        }
        if (target_connected()) {
            run_ = Run::WaitDisconnect;
            return false;
        }
        was_connected_ = false;
        return true;
    case s::IO_WAIT_RESELECT: return wait_reselect(w0, w1);
    case s::IO_SET:
    case s::IO_CLEAR: {
        const bool set = f::IO_OP.get(w0) == s::IO_SET;
        if (f::IO_CARRY.get(w0)) carry_ = set;
        if (f::IO_ATN.get(w0) || f::IO_ACK.get(w0)) {
            if (f::IO_ATN.get(w0)) atn_ = set;
            if (f::IO_ACK.get(w0)) ack_held_ = set;
            drive();
        }
        return true;
    }
    default: break;
    }
    // No word of this class gets here: opcodes 5 to 7 are classified as register moves before the
    // I/O row is tried.
    dma_int(kDstatIid);
    return false;
}

bool Sym53c8xx::select(uint32_t w0, uint32_t w1) {
    if (target_connected()) {
        dma_int(kDstatIid);
        return false;
    }
    unsigned id = f::IO_ID.get(w0);
    if (f::IO_TABLE.get(w0)) {
        uint32_t e;
        if (!mem_read32(reg32(s::reg::DSA) + uint32_t(sext24(f::COUNT.get(w0))), e)) {
            dma_int(kDstatBf);
            return false;
        }
        // The table word carries SCNTL3 in its top byte, then the ID, SXFER and SCNTL4: 0x33061f00
        // selects target 6 with SCNTL3 0x33 and SXFER 0x1f.
        r_[s::reg::SCNTL3] = uint8_t(e >> 24);
        id = (e >> 16) & 0xf;
        r_[s::reg::SXFER] = uint8_t(e >> 8);
        if (prod_->features & kUltra3) r_[kScntl4] = uint8_t(e);
    }
    r_[s::reg::SDID] = uint8_t(id);
    wss_ = wsr_ = false;
    if (reselection_for_us()) {
        // Reselected before we could arbitrate: the other way.
        answer_reselection();
        // The second word is used only here, when a reselection gets in first; a selection that
        // succeeds goes on with the next instruction.
        dsp_ = jump_target(w1, f::IO_REL.get(w0));
        return true;
    }
    const bool atn = f::IO_SELATN.get(w0);
    atn_ = atn;
    peer_ = id & 0xf;
    ns_ += 2000;
    // Both IDs go on the data lines: own ID 7 and target 3 give 0x88.
    bus_->drive(uint16_t(Bus::kSel | (atn ? Bus::kAtn : 0)),
                uint16_t((1u << (r_[s::reg::SCID] & 0xf)) | (1u << id)));
    // A present target answers during the drive call, so the result can be read at once.
    if (target_connected()) {
        drive();  // SEL let go, ATN kept
        was_connected_ = true;
        return true;
    }
    // Nobody yet: the selection time-out runs.
    const unsigned code = r_[s::reg::STIME0] & 0xf;
    run_ = Run::WaitSelect;
    // Each code doubles the time: 1 is 125 us, 12 is 256 ms, and 0 sets no time-out. ns_ is added
    // because the clock still stands at the start of the batch.
    if (code)
        ctx_.clock.schedule(sel_ev_, ctx_.clock.now() + Clock::ns_to_cycles(ns_) + Clock::us_to_cycles(125ull << (code - 1)));
    return false;
}

bool Sym53c8xx::wait_reselect(uint32_t w0, uint32_t w1) {
    if (target_connected()) {
        dma_int(kDstatIid);
        return false;
    }
    // A reselection already on the bus goes before SIGP. SIGP is not cleared by the jump; the
    // script does that by reading CTEST2, or the next wait would jump again.
    if (reselection_for_us()) {
        answer_reselection();
        return true;
    }
    if (sigp_) {
        dsp_ = jump_target(w1, f::IO_REL.get(w0));
        return true;
    }
    run_ = Run::WaitReselect;
    return false;
}

bool Sym53c8xx::register_move(uint32_t w0) {
    const s::Class c = s::classify(w0);
    const unsigned reg = f::RW_REG.get(w0), op = f::RW_OPER.get(w0);
    const uint8_t sfbr = r_[s::reg::SFBR];
    const uint8_t data = f::RW_USE_SFBR.get(w0) ? sfbr : uint8_t(f::RW_DATA.get(w0));
    const uint8_t a = c == s::Class::MOVE_FROM_SFBR ? sfbr : script_read8(reg);
    unsigned v = 0;
    switch (op) {
    case s::OP_MOV: v = c == s::Class::RMW ? data : a; break;
    case s::OP_SHL:
        // The shift goes through the carry: 0x81 with the carry clear stores 0x02 and sets the
        // carry. SHR does the same from the other end.
        v = unsigned(a) << 1 | (carry_ ? 1 : 0);
        carry_ = a & 0x80;
        break;
    case s::OP_OR: v = a | data; break;
    case s::OP_XOR: v = a ^ data; break;
    case s::OP_AND: v = a & data; break;
    case s::OP_SHR:
        v = unsigned(a) >> 1 | (carry_ ? 0x80 : 0);
        carry_ = a & 1;
        break;
    case s::OP_ADD:
        // ADD ignores the old carry and ADC takes it in, so a sum over several bytes starts with
        // ADD: 0xff + 0x01 stores 0 and hands a carry to the next byte.
        v = unsigned(a) + data;
        carry_ = v > 0xff;
        break;
    case s::OP_ADC:
        v = unsigned(a) + data + (carry_ ? 1 : 0);
        carry_ = v > 0xff;
        break;
    }
    if (c == s::Class::MOVE_TO_SFBR)
        r_[s::reg::SFBR] = uint8_t(v);
    else
        script_write8(reg, uint8_t(v));
    return !stop_;
}

bool Sym53c8xx::transfer(uint32_t w0, uint32_t w1) {
    const unsigned op = f::TC_OP.get(w0);
    // Three bits give eight opcodes, but only 0 to 3 are defined; the rest stop the program as
    // illegal.
    if (op > s::TC_INT) {
        dma_int(kDstatIid);
        return false;
    }
    bool cond = true;
    if (f::TC_CMP_PHASE.get(w0) || (f::TC_WAIT.get(w0) && f::TC_CMP_DATA.get(w0))) {
        // WHEN waits for REQ: a target gone meanwhile is an unexpected disconnect.
        if (f::TC_WAIT.get(w0) && was_connected_ && !target_connected()) {
            was_connected_ = false;
            scsi_int(kSistUdc);
            return false;
        }
    }
    if (f::TC_CMP_PHASE.get(w0)) {
        const unsigned now = static_cast<unsigned>(bus_->phase());
        if (now < 8) latched_phase_ = uint8_t(now);
        // Without REQ the phase lines are not yet valid, so nothing matches. Free, selection and
        // reselection have codes from 8 up and match no phase either.
        cond = cond && now < 8 && (bus_->signals() & Bus::kReq) && now == f::PHASE.get(w0);
    }
    if (f::TC_CMP_DATA.get(w0)) {
        const uint8_t mask = uint8_t(f::TC_MASK.get(w0));
        // Bits set in the mask are ignored: SFBR 0x83 matches data 0x80 under mask 0x07, which
        // suits an identify message with the LUN in its low bits.
        cond = cond && ((r_[s::reg::SFBR] & ~mask) == (f::TC_DATA.get(w0) & ~mask));
    }
    if (f::TC_CARRY.get(w0)) cond = cond && carry_;
    // A clear truth bit inverts the result of all the comparisons together, not each one by
    // itself.
    const bool act = f::TC_TRUE.get(w0) ? cond : !cond;
    if (!act) return true;
    switch (op) {
    case s::TC_JUMP: dsp_ = jump_target(w1, f::TC_REL.get(w0)); break;
    case s::TC_CALL:
        // TEMP holds a single return address. A second CALL before RETURN overwrites it, so a
        // script that nests calls has to save TEMP itself.
        set_reg32(s::reg::TEMP, dsp_);
        dsp_ = jump_target(w1, f::TC_REL.get(w0));
        break;
    case s::TC_RETURN: dsp_ = reg32(s::reg::TEMP); break;
    case s::TC_INT:
        set_reg32(s::reg::DSPS, w1);
        // The on-the-fly form raises its flag and lets the program run on, and the host clears it
        // by writing it back to ISTAT. The plain form halts, with its code in DSPS.
        if (f::TC_INTFLY.get(w0)) {
            intf_ = true;
            update_irq();
            break;
        }
        dma_int(kDstatSir);
        return false;
    }
    return true;
}

bool Sym53c8xx::memory_move(uint32_t w0, uint32_t w1, uint32_t w2) {
    const uint32_t count = f::COUNT.get(w0);
    if (count == 0) {
        dma_int(kDstatIid);
        return false;
    }
    // The whole source is read before the destination is written, so overlapping ranges copy
    // correctly.
    std::vector<uint8_t> b(count);
    unsigned off = 0;
    // Addresses in the chip's own register window go to the registers, with the side effects a
    // script's access has; a bus reset set off that way shows in stop_.
    if (own_registers(w1, count, off)) {
        for (uint32_t i = 0; i < count; ++i) b[i] = script_read8((off + i) & 0xff);
    } else if (!mem_read(w1, b.data(), count)) {
        dma_int(kDstatBf);
        return false;
    }
    if (own_registers(w2, count, off)) {
        for (uint32_t i = 0; i < count; ++i) script_write8((off + i) & 0xff, b[i]);
    } else if (!mem_write(w2, b.data(), count)) {
        dma_int(kDstatBf);
        return false;
    }
    return !stop_;
}

bool Sym53c8xx::own_registers(uint32_t addr, size_t n, unsigned& off) {
    const uint32_t base = bar_base(1);
    // The memory window must be assigned and enabled, and the whole range must lie inside it; off
    // is set only on success. It can reach 0x3ff, so callers wrap it to the 256 registers.
    if (base == 0 || !(command() & pcicfg::kCmdMemory) || addr < base || uint64_t(addr) + n > uint64_t(base) + 0x400)
        return false;
    off = addr - base;
    return true;
}

bool Sym53c8xx::load_store(uint32_t w0, uint32_t w1) {
    const unsigned n = f::LS_COUNT.get(w0), reg = f::LS_REG.get(w0);
    // The three-bit count allows 0 to 7, but the chip moves 1 to 4 bytes; the check also keeps the
    // four-byte buffer below from overrunning.
    if (!(prod_->features & kLoadStore) || n == 0 || n > 4) {
        dma_int(kDstatIid);
        return false;
    }
    const uint32_t addr = f::LS_DSA_REL.get(w0) ? reg32(s::reg::DSA) + uint32_t(sext24(w1)) : w1;
    uint8_t b[4];
    if (f::LS_LOAD.get(w0)) {
        if (!mem_read(addr, b, n)) {
            dma_int(kDstatBf);
            return false;
        }
        for (unsigned i = 0; i < n; ++i) script_write8(reg + i, b[i]);
    } else {
        // The registers are read before the memory write is tried, so clearing SIGP through CTEST2
        // happens even if the store then faults.
        for (unsigned i = 0; i < n; ++i) b[i] = script_read8(reg + i);
        if (!mem_write(addr, b, n)) {
            dma_int(kDstatBf);
            return false;
        }
    }
    return !stop_;
}

}  // namespace emu::scsi
