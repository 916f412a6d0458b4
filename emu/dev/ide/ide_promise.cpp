/*
 * Emulates two controller families and builds them from --ide options. IdePromise extends the
 * standard two-channel IDE function with a state word and extra bytes in the bus-master block.
 * IdePdcSata instead decodes one memory window into IdeWindowPort objects, each joining a channel,
 * a DMA engine and perhaps a SATA PHY. Channel interrupts come back through a Link to port_irq,
 * which latches them and recomputes INTx. The create functions check the keys, place the function
 * in PCI space and hand its ownership to the build result.
 */
#include "dev/ide/ide_promise.h"

#include "dev/context.h"

namespace emu {

// ---- IdeWindowPort.

IdeWindowPort::IdeWindowPort(DeviceContext& ctx, PciFunction& fn, bool sata) : ctx_(ctx), fn_(fn) {
    // The engine is built first because the channel takes its pointer. The start callback looks
    // ch_ up when it is called, so it can be handed over before the channel exists.
    bm_ = std::make_unique<PciIdeBusMaster>(
        ctx.pci_dma,
        [](void* p) {
            return (static_cast<IdeWindowPort*>(p)->fn_.command() & pcicfg::kCmdMaster) != 0;
        },
        [](void* p) { static_cast<IdeWindowPort*>(p)->ch_->dma_started(); }, this);
    ch_ = std::make_unique<IdeChannel>(bm_.get());
    if (sata) phy_ = std::make_unique<SataPhy>(ctx.clock, *ch_, SataPhy::Options{});
}

// The members are destroyed after this body, drives first. With the callback detached, a level
// change on the way down cannot call into the owning function, which may be half destroyed by
// then.
IdeWindowPort::~IdeWindowPort() { ch_->irq().connect(nullptr, nullptr); }

AtaDrive& IdeWindowPort::add_drive(unsigned unit, std::unique_ptr<BlockBacking> disk, const AtaDriveConfig& cfg) {
    // The drive is given the backing by reference. Moving the unique_ptr into disks_ afterwards
    // leaves the object where it is, and disks_ is declared before drives_, so the backing
    // outlives its drive.
    drives_.push_back(std::make_unique<AtaDrive>(ctx_.clock, *disk, cfg, unit));
    drives_.back()->set_power(ctx_.power);
    disks_.push_back(std::move(disk));
    ch_->attach_drive(unit, drives_.back().get());
    return *drives_.back();
}

void IdeWindowPort::reset() {
    bm_->reset();
    ch_->reset();
    if (phy_) phy_->reset();
}

// ---- IdePromise.

namespace {

enum class PdcClass { U33, U66, U100, U100TX2, U133 };

// Products not listed count as Ultra133. create_promise lets only known ids through, so there the
// default stands for the five Ultra133 ids of known_promise; a new id of an older class must be
// added in both places.
PdcClass class_of(uint16_t product) {
    switch (product) {
    case 0x4d33: return PdcClass::U33;
    case 0x4d38: return PdcClass::U66;
    case 0x4d30:
    case 0x0d30: return PdcClass::U100;
    case 0x4d68:
    case 0x6268: return PdcClass::U100TX2;
    default: return PdcClass::U133;
    }
}

PciFunction::Ids promise_ids(const IdePromise::Options& o) {
    PciFunction::Ids ids;
    ids.vendor = IdePromise::kVendorId;
    ids.device = o.product;
    ids.revision = o.revision;
    // Mass storage, other; both channels native.
    ids.class_code = 0x018085;
    ids.int_pin = 1;
    return ids;
}

constexpr unsigned kBmSize = 64;
constexpr unsigned kScr = 0x1c;

// Four bytes are handled apart because shifting a 32-bit value by 32 is undefined. A size of 2
// gives 0xffff.
uint32_t all_ones(unsigned size) { return size >= 4 ? 0xffffffffu : (1u << (8 * size)) - 1; }

}  // namespace

IdePromise::IdePromise(DeviceContext& ctx, const Options& opt)
    : PciIdeFunction(ctx, promise_ids(opt), 2, 0), opt_(opt) {
    define_bar(kBmBar, opt.bm_bar ? BarKind::Io : BarKind::None, kBmSize);
    uint32_t state = 0x80;
    const PdcClass cls = class_of(opt.product);
    for (unsigned c = 0; c < 2; ++c) {
        const bool on = c == 0 || !opt.second_disabled;
        // An Ultra66 with both channels on and a 40-wire cable on channel 1 ends up with 0x80 |
        // 0x1000 | 0x2000 | 0x800 = 0x3880; an Ultra33 with both on and no such cable has 0x86.
        if (on) state |= cls == PdcClass::U33 ? 0x02u << c : 0x1000u << c;
        if (opt.cable40[c]) state |= 0x400u << c;
    }
    if (opt.raid) state |= 0x01;
    put32(kState, state);
    // Only the RAID bit takes guest writes, so the enables and cable bits keep the values chosen
    // here.
    set_writable(kState, 4, 0x01);
    for (unsigned r = kTiming; r < kTiming + 16; r += 4) set_writable(r, 4, 0xffffffff);
}

void IdePromise::reset() {
    PciIdeFunction::reset();
    for (uint8_t& b : regs_) b = 0;
    index_written_[0] = index_written_[1] = false;
}

bool IdePromise::new_chip() const {
    const PdcClass c = class_of(opt_.product);
    return c == PdcClass::U100TX2 || c == PdcClass::U133;
}

bool IdePromise::channel_enabled(unsigned c) const {
    // The new chips ignore the state word's enable bits, so second_disabled changes what they
    // report in it but does not turn channel 1 off.
    if (new_chip()) return true;
    const uint32_t st = get32(kState);
    return class_of(opt_.product) == PdcClass::U33 ? (st & (0x02u << c)) != 0 : (st & (0x1000u << c)) != 0;
}

uint32_t IdePromise::chip_word(unsigned off) const {
    uint32_t v = 0;
    // Assembled low byte first. The index wraps within the 64 bytes, so offset 62 takes bytes 62,
    // 63, 0 and 1.
    for (unsigned i = 0; i < 4; ++i) v |= uint32_t(regs_[(off + i) & 63]) << (8 * i);
    return v;
}

uint32_t IdePromise::bar_read(unsigned bar, uint32_t off, unsigned size) {
    if (bar != kBmBar || off >= kBmSize) return PciIdeFunction::bar_read(bar, off, size);
    if (off < 16) {
        const unsigned c = off / 8, o = off % 8;
        // Offset 11 is channel 1, byte 3: the cable answer. Only byte accesses are caught here;
        // wider ones go to the standard engine even when they cover these bytes.
        if (new_chip() && size == 1 && o == 3) return opt_.cable40[c] ? 0x04 : 0x00;
        if (new_chip() && size == 1 && o == 1) return regs_[off];
        return PciIdeFunction::bar_read(bar, off, size);
    }
    uint32_t v = 0;
    // The loop stops at the end of the block, so a 4-byte read at offset 62 has zeros in its upper
    // half.
    for (unsigned i = 0; i < size && off + i < kBmSize; ++i) {
        uint8_t b = regs_[off + i];
        // The system control word shows each channel's interrupt.
        if (!new_chip() && off + i >= kScr && off + i < kScr + 4) {
            // The live bits are added to the stored ones without changing regs_. Channel 1
            // interrupting gives 0x4000, which shows as 0x40 in the byte at 0x1d.
            uint32_t live = 0;
            for (unsigned c = 0; c < 2; ++c)
                if (channel(c).irq().level()) live |= 0x400u << (4 * c);
            b = static_cast<uint8_t>(b | (live >> (8 * (off + i - kScr))));
        }
        v |= uint32_t(b) << (8 * i);
    }
    return v & all_ones(size);
}

void IdePromise::bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) {
    if (bar != kBmBar || off >= kBmSize) return PciIdeFunction::bar_write(bar, off, size, v);
    if (off < 16) {
        const unsigned c = off / 8, o = off % 8;
        // A byte write at o == 3 is dropped, since the cable state is read-only. The index byte is
        // kept, and having once been 0x0b is remembered in index_written_ until reset, whatever is
        // written later.
        if (new_chip() && size == 1 && (o == 1 || o == 3)) {
            if (o == 1) {
                regs_[off] = static_cast<uint8_t>(v);
                if (v == 0x0b) index_written_[c] = true;
            }
            return;
        }
        return PciIdeFunction::bar_write(bar, off, size, v);
    }
    for (unsigned i = 0; i < size && off + i < kBmSize; ++i) regs_[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---- IdePdcSata.

namespace {

enum class SataSetup { S, C, P };

// create_pdcsata passes on any product word, so an id not listed here gets the combo layout of two
// SATA ports and one parallel port.
SataSetup setup_of(uint16_t product) {
    switch (product) {
    case 0x3318:
    case 0x3319:
    case 0x3d18:
    case 0x3519:
    case 0x3d17:
    case 0x3515:
    case 0x3577: return SataSetup::S;
    case 0x6617:
    case 0x6626:
    case 0x6629:
    case 0x6620:
    case 0x6621: return SataSetup::P;
    default: return SataSetup::C;
    }
}

PciFunction::Ids pdcsata_ids(const IdePdcSata::Options& o) {
    PciFunction::Ids ids;
    ids.vendor = IdePdcSata::kVendorId;
    ids.device = o.product;
    ids.class_code = 0x018000;
    ids.int_pin = 1;
    return ids;
}

constexpr unsigned kWindowSize = 0x1000;
constexpr unsigned kIntrStatus = 0x40, kPataChans = 0x48;
constexpr unsigned kPortBase = 0x200, kPortStride = 0x80;
constexpr unsigned kSataBase = 0x400, kSataStride = 0x100;
constexpr uint32_t kCmdStart = 0x80, kCmdToDevice = 0x40, kCmdReset = 0x800;

}  // namespace

IdePdcSata::IdePdcSata(DeviceContext& ctx, const Options& opt) : PciFunction(pdcsata_ids(opt)), opt_(opt) {
    define_bar(kWindowBar, BarKind::Mem32, kWindowSize);
    if (opt.bm_bar) define_bar(kBmBar, BarKind::Mem32, kWindowSize);
    const SataSetup s = setup_of(opt.product);
    unsigned n = 4;
    if (s == SataSetup::C) n = 3;
    // Parallel products have two channels plus one per strap bit: pata_bits 1 or 2 gives three, 3
    // gives four.
    if (s == SataSetup::P) n = 2 + (opt.pata_bits & 1) + ((opt.pata_bits >> 1) & 1);
    for (unsigned i = 0; i < n; ++i) {
        const bool sata = s == SataSetup::S || (s == SataSetup::C && i < 2);
        ports_.push_back(std::make_unique<IdeWindowPort>(ctx, *this, sata));
        // port_irq receives a single pointer, so each port needs its own Link to say which port it
        // is. The Links live on the heap so that their addresses hold while links_ grows.
        links_.push_back(std::make_unique<Link>(Link{this, i}));
        ports_.back()->on_irq(port_irq, links_.back().get());
    }
    words_[kPataChans / 4] = opt.pata_bits & 3u;
}

IdePdcSata::~IdePdcSata() = default;

void IdePdcSata::reset() {
    PciFunction::reset();
    for (auto& p : ports_) p->reset();
    // The words and latches are cleared after the ports, because resetting a port may move its
    // interrupt line and run port_irq, which would set latched_ again.
    for (uint32_t& w : words_) w = 0;
    words_[kPataChans / 4] = opt_.pata_bits & 3u;
    for (unsigned i = 0; i < 4; ++i) {
        cmd_[i] = 0;
        resets_[i] = 0;
        fail_status_[i] = error_status_[i] = false;
    }
    latched_ = 0;
    update_intx();
}

void IdePdcSata::port_irq(void* l, bool level) {
    auto* k = static_cast<Link*>(l);
    IdePdcSata* f = k->f;
    if (level) {
        // Only a rising line latches, and a falling one does not clear the latch. Port 2 sets bit
        // 3, value 0x8.
        f->latched_ |= 1u << (k->n + 1);
        // The armed failure is used up by one interrupt. The error it leaves shows at channel
        // offset 0x48 until the engine is reset through the command word or the whole function is
        // reset.
        if (f->fail_status_[k->n]) {
            f->fail_status_[k->n] = false;
            f->error_status_[k->n] = true;
        }
    }
    f->update_intx();
}

void IdePdcSata::update_intx() {
    // The pin follows latched and live causes together. Quieting the drive alone leaves it raised
    // until the latch is written, and clearing the latch alone leaves it raised while a channel
    // still asserts.
    bool any = latched_ != 0;
    for (auto& p : ports_) any |= p->channel().irq().level();
    set_intx(any);
}

uint32_t IdePdcSata::word(unsigned off) const { return off < 0x80 ? words_[off / 4] : 0; }

uint32_t IdePdcSata::port_read(unsigned n, unsigned off, unsigned size) {
    IdeWindowPort& p = *ports_[n];
    // Task-file registers are four bytes apart, so 0x1c is register 7. Only the data register
    // honours the access size; the rest are read as one byte, and offsets in between read as all
    // ones.
    if (off < 0x20) return off % 4 == 0 ? p.channel().read_cmd(off / 4, off == 0 ? size : 1) : all_ones(size);
    switch (off) {
    case 0x38: return p.channel().read_ctl();
    case 0x44: return p.bus_master().read(4, 4);
    case 0x48: return error_status_[n] || (p.bus_master().status() & PciIdeBusMaster::kStError) ? 0x00000400u : 0;
    case 0x60: return cmd_[n];
    default: return 0;
    }
}

void IdePdcSata::port_write(unsigned n, unsigned off, unsigned size, uint32_t v) {
    IdeWindowPort& p = *ports_[n];
    if (off < 0x20) {
        if (off % 4 == 0) p.channel().write_cmd(off / 4, off == 0 ? size : 1, off == 0 ? v : (v & 0xff));
        return;
    }
    switch (off) {
    case 0x38: p.channel().write_ctl(static_cast<uint8_t>(v)); return;
    case 0x44: p.bus_master().write(4, 4, v); return;
    case 0x60: {
        const uint32_t before = cmd_[n];
        cmd_[n] = v;
        // The reset acts when bit 0x800 goes from 0 to 1, so holding it set does not reset again.
        // This write ends here, and start or direction bits in it do not reach the engine.
        if ((v & kCmdReset) && !(before & kCmdReset)) {
            ++resets_[n];
            p.bus_master().reset();
            error_status_[n] = false;
            return;
        }
        // The engine underneath is the standard one: start and direction.
        uint8_t c = 0;
        if (v & kCmdStart) c |= PciIdeBusMaster::kCmdStart;
        // The direction sense is opposite to the standard engine's: 0x80 starts a transfer to
        // memory, 0xc0 one to the device.
        if (!(v & kCmdToDevice)) c |= PciIdeBusMaster::kCmdToMemory;
        // Passed on only when start or direction changes, so rewriting the other bits leaves a
        // running transfer alone.
        if ((before ^ v) & (kCmdStart | kCmdToDevice)) p.bus_master().write(0, 1, c);
        return;
    }
    default: return;
    }
}

uint32_t IdePdcSata::bar_read(unsigned bar, uint32_t off, unsigned size) {
    if (bar != kWindowBar) return 0;
    if (off < 0x80) {
        if (off == kIntrStatus && size == 4) {
            // Lines still asserted are shown as well, so a bit just cleared by the guest reads 1
            // again while its channel keeps interrupting.
            uint32_t live = latched_;
            for (unsigned i = 0; i < ports_.size(); ++i)
                if (ports_[i]->channel().irq().level()) live |= 1u << (i + 1);
            return live;
        }
        return off % 4 == 0 && size == 4 ? words_[off / 4] : 0;
    }
    if (off >= kPortBase && off < kPortBase + kPortStride * ports_.size())
        return port_read((off - kPortBase) / kPortStride, (off - kPortBase) % kPortStride, size);
    if (off >= kSataBase && off < kSataBase + kSataStride * ports_.size()) {
        const unsigned n = (off - kSataBase) / kSataStride, r = (off - kSataBase) % kSataStride;
        SataPhy* phy = ports_[n]->phy();
        // Parallel ports have no PHY, and their SATA registers read 0.
        if (!phy || size != 4) return 0;
        if (r == 0) return phy->read(SataPhy::Reg::SStatus);
        if (r == 4) return phy->read(SataPhy::Reg::SError);
        if (r == 8) return phy->read(SataPhy::Reg::SControl);
    }
    return 0;
}

void IdePdcSata::bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) {
    if (bar != kWindowBar) return;
    if (off < 0x80) {
        if (off == kIntrStatus) {
            latched_ &= ~v;
            update_intx();
        } else if (off >= 4 && off <= 4 * ports_.size() && off % 4 == 0) {
            // Channel (off / 4 - 1)'s acknowledge.
            if (v & 1) ports_[off / 4 - 1]->bus_master().write(2, 1, PciIdeBusMaster::kStIrq);
        } else if (off % 4 == 0 && size == 4 && off != kPataChans) {
            // Plain storage for what the earlier branches leave: with four ports, 0x04 to 0x10 are
            // acknowledges and do not get here. The strap word is excluded so that it keeps
            // matching the number of ports built.
            words_[off / 4] = v;
        }
        return;
    }
    if (off >= kPortBase && off < kPortBase + kPortStride * ports_.size())
        return port_write((off - kPortBase) / kPortStride, (off - kPortBase) % kPortStride, size, v);
    if (off >= kSataBase && off < kSataBase + kSataStride * ports_.size()) {
        const unsigned n = (off - kSataBase) / kSataStride, r = (off - kSataBase) % kSataStride;
        SataPhy* phy = ports_[n]->phy();
        if (!phy || size != 4) return;
        if (r == 4) phy->write(SataPhy::Reg::SError, v);
        if (r == 8) phy->write(SataPhy::Reg::SControl, v);
    }
}

// ---- --ide.

namespace {

// Holds the PCI function for as long as the build result's owner lives.
class PromiseOwner : public Device {
public:
    void reset() override {}
    std::unique_ptr<PciFunction> fn;
};

bool known_promise(uint16_t p) {
    switch (p) {
    case 0x4d33:
    case 0x4d38:
    case 0x4d30:
    case 0x0d30:
    case 0x4d68:
    case 0x6268:
    case 0x4d69:
    case 0x5275:
    case 0x1275:
    case 0x6269:
    case 0x7275: return true;
    default: return false;
    }
}

}  // namespace

bool create_promise(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out, std::string& err) {
    if (!ide_known_keys(spec, {"product", "rev", "cable", "cable0", "cable1", "raid", "secondary", "bmbar", "dev"},
                        err))
        return false;
    IdePromise::Options o;
    if (!ide_word_key(spec, "product", o.product, o.product, err)) return false;
    if (!known_promise(o.product)) {
        err = "not a Promise Ultra product";
        return false;
    }
    if (!ide_byte_key(spec, "rev", o.revision, o.revision, err)) return false;
    if (!ide_cable_keys(spec, o.cable40, err)) return false;
    bool second = true;
    if (!ide_on_off_key(spec, "raid", o.raid, err) || !ide_on_off_key(spec, "secondary", second, err) ||
        !ide_on_off_key(spec, "bmbar", o.bm_bar, err))
        return false;
    // The key says whether the second channel is on, the option whether it is off, hence the
    // inversion.
    o.second_disabled = !second;
    return ide_take_native_function(ctx, dev, std::make_unique<IdePromise>(ctx, o), out, err);
}

bool create_pdcsata(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out, std::string& err) {
    if (!ide_known_keys(spec, {"product", "pata", "bmbar", "dev"}, err)) return false;
    IdePdcSata::Options o;
    if (!ide_word_key(spec, "product", o.product, o.product, err)) return false;
    uint8_t pata = 0;
    if (!ide_byte_key(spec, "pata", 0, pata, err) || pata > 3) {
        err = "pata must be 0-3";
        return false;
    }
    o.pata_bits = pata;
    if (!ide_on_off_key(spec, "bmbar", o.bm_bar, err)) return false;
    auto owner = std::make_unique<PromiseOwner>();
    auto fn = std::make_unique<IdePdcSata>(ctx, o);
    // If placement fails, the local pointer frees the function and out has not been touched. The
    // ports are registered before the move, while fn still points at the function; the object
    // itself stays where it is.
    if (!ide_place(ctx, dev, 0, *fn, err)) return false;
    for (unsigned n = 0; n < fn->nports(); ++n) out.add_window_port(fn->port(n));
    owner->fn = std::move(fn);
    out.owner = std::move(owner);
    return true;
}

}  // namespace emu
