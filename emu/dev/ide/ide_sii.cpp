/*
 * Emulates SATA controllers whose ports are reached through a memory window. SiiBa5 decodes the
 * window shared by IdeSii3112 and IdeSii3114, and both feed it from their memory BAR and from an
 * address/data register pair in configuration space. IdeArtisea has a layout of its own, with a
 * 0x200-byte block per port. Accesses end in a port's channel, DMA engine or PHY; in the two
 * four-port functions, interrupts return through port_irq, which recomputes INTx. The create
 * functions turn option keys into these objects.
 */
#include "dev/ide/ide_sii.h"

#include "dev/context.h"

namespace emu {

namespace {

uint32_t all_ones(unsigned size) { return size >= 4 ? 0xffffffffu : (1u << (8 * size)) - 1; }

constexpr unsigned kCfgCtl = 0x40, kScs = 0x88, kIndAddr = 0xc0, kIndData = 0xc4;
constexpr uint32_t kBa5Enabled = 0x10000;
constexpr unsigned kDevCtl = 0x0a, kDtm = 0x34;
constexpr uint8_t kSteer = 0x02;

}  // namespace

// ---- SiiBa5.

void SiiBa5::reset(const uint32_t cache_init[4]) {
    // Four entries are set whatever the number of ports in use. The cache registers go back to the
    // configured power-up values, not to 0.
    for (unsigned p = 0; p < 4; ++p) {
        dtm_[p] = 0;
        cache_[p] = cache_init[p];
    }
    steer_ = false;
    steer_dropped_ = 0;
    ind_addr_ = 0;
}

SiiBa5::Window SiiBa5::window_read(unsigned reg, unsigned size, uint32_t& v) {
    // Only whole 32-bit accesses use the pair. Others return None, which the callers treat as an
    // ordinary configuration access.
    if (size != 4) return Window::None;
    if (reg == kIndData) {
        // Goes through the same read as the BAR, so register side effects are the same on both
        // paths. The returned kind lets the caller tell a data access, which touches a port
        // register, from one that only concerns the address.
        v = read(ind_addr_, 4);
        return Window::Data;
    }
    if (reg == kIndAddr) {
        v = ind_addr_;
        return Window::Address;
    }
    return Window::None;
}

SiiBa5::Window SiiBa5::window_write(unsigned reg, unsigned size, uint32_t v) {
    if (size != 4) return Window::None;
    if (reg == kIndAddr) {
        // The address is kept within 0x400 bytes: 0x1234 is stored, and reads back, as 0x234.
        ind_addr_ = v & 0x3ff;
        return Window::Address;
    }
    if (reg == kIndData) {
        write(ind_addr_, 4, v);
        return Window::Data;
    }
    return Window::None;
}

uint32_t SiiBa5::read(uint32_t off, unsigned size) {
    // The first matching port answers. Offsets that belong to a port at or beyond nports_ match
    // nothing and read 0.
    for (unsigned p = 0; p < nports_; ++p) {
        const SiiPortView& v = ports_[p];
        if (off >= kBm[p] && off < kBm[p] + 8u) {
            uint32_t r = v.bm->read(off - kBm[p], size);
            // Steering is kept in steer_, so it is added to what the engine returns for port 2's
            // command register.
            if (p == 2 && off == kBm[2] && steer_) r |= kSteer;
            return r;
        }
        if (off >= kTf[p] && off < kTf[p] + 8u) return v.ch->read_cmd(off - kTf[p], size);
        if (off == kTf[p] + kDevCtl) return v.ch->read_ctl();
        if (off == kTf[p] + kDtm) return dtm_[p];
        if (off == kSctl[p]) return v.phy->read(SataPhy::Reg::SControl);
        if (off == kSctl[p] + 4u) return v.phy->read(SataPhy::Reg::SStatus);
        if (off == kSctl[p] + 8u) return v.phy->read(SataPhy::Reg::SError);
        if (off == kCache[p]) return cache_[p];
    }
    return size == 4 ? 0 : 0;
}

void SiiBa5::write(uint32_t off, unsigned size, uint32_t val) {
    for (unsigned p = 0; p < nports_; ++p) {
        const SiiPortView& v = ports_[p];
        if (off >= kBm[p] && off < kBm[p] + 8u) {
            if (p == 2 && off == kBm[2]) {
                // Each write to this register decides steering anew, so a driver has to repeat the
                // bit whenever it starts or stops DMA on port 2: 0x03 keeps steering on, 0x01
                // turns it off and, if it was on, counts in steer_dropped_.
                const bool on = (val & kSteer) != 0;
                if (steer_ && !on) ++steer_dropped_;
                steer_ = on;
            }
            // The engine gets the value as written, steering bit included.
            v.bm->write(off - kBm[p], size, val);
            return;
        }
        if (off >= kTf[p] && off < kTf[p] + 8u) return v.ch->write_cmd(off - kTf[p], size, val);
        if (off == kTf[p] + kDevCtl) return v.ch->write_ctl(static_cast<uint8_t>(val));
        if (off == kTf[p] + kDtm) {
            dtm_[p] = val;
            return;
        }
        // SStatus, at kSctl + 4, has no branch here, so writes to it are ignored.
        if (off == kSctl[p]) return v.phy->write(SataPhy::Reg::SControl, val);
        if (off == kSctl[p] + 8u) return v.phy->write(SataPhy::Reg::SError, val);
        if (off == kCache[p]) {
            cache_[p] = val;
            return;
        }
    }
}

// ---- IdeSii3112.

namespace {

PciFunction::Ids sii3112_ids(const IdeSii3112::Options& o) {
    PciFunction::Ids ids;
    ids.vendor = SiiBa5::kVendorId;
    ids.device = o.product;
    ids.revision = o.revision;
    ids.class_code = 0x01018f;
    ids.int_pin = 1;
    return ids;
}

}  // namespace

IdeSii3112::IdeSii3112(DeviceContext& ctx, const Options& opt) : PciIdeFunction(ctx, sii3112_ids(opt), 2, 0), opt_(opt) {
    define_bar(kBa5Bar, BarKind::Mem32, 0x200);
    for (unsigned c = 0; c < 2; ++c) {
        phy_[c] = std::make_unique<SataPhy>(ctx.clock, channel(c), opt.phy);
        // The window borrows these pointers: the channel and engine belong to the base class, the
        // PHY to phy_.
        ba5_.set_port(c, {&channel(c), &bus_master(c), phy_[c].get()});
    }
    // The firmware sets the cache line size; 0 models a chip that keeps
    // it at 0.
    put8(pcicfg::kCacheLine, opt.cacheline);
    // At 0 the register is also made read-only, so a guest cannot fill it in later.
    if (opt.cacheline == 0) set_writable(pcicfg::kCacheLine, 1, 0);
    // Bit 0x10000 lies outside the writable mask 0xff3 set next, so guest writes leave it as
    // configured.
    put32(kScs, opt.ba5 ? kBa5Enabled : 0);
    set_writable(kScs, 4, 0xff3);
    set_writable(kCfgCtl, 4, 0xffffffff);
    ba5_.reset(opt_.cache_init);
}

IdeSii3112::~IdeSii3112() = default;

void IdeSii3112::reset() {
    PciIdeFunction::reset();
    for (auto& p : phy_) p->reset();
    // Also turns steering off and puts the indirect address back to 0.
    ba5_.reset(opt_.cache_init);
    resets_ = indirect_ = 0;
}

uint32_t IdeSii3112::bar_read(unsigned bar, uint32_t off, unsigned size) {
    if (bar == kBa5Bar) return ba5_.read(off, size);
    return PciIdeFunction::bar_read(bar, off, size);
}

void IdeSii3112::bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) {
    if (bar == kBa5Bar) return ba5_.write(off, size, v);
    PciIdeFunction::bar_write(bar, off, size, v);
}

bool IdeSii3112::cfg_read_hook(unsigned reg, unsigned size, uint32_t& v) {
    const SiiBa5::Window w = ba5_.window_read(reg, size, v);
    // Counts register accesses made through the pair; setting or reading the address alone does
    // not count.
    if (w == SiiBa5::Window::Data) ++indirect_;
    return w != SiiBa5::Window::None;
}

bool IdeSii3112::cfg_write_hook(unsigned reg, unsigned size, uint32_t v) {
    const SiiBa5::Window w = ba5_.window_write(reg, size, v);
    if (w == SiiBa5::Window::Data) ++indirect_;
    if (w != SiiBa5::Window::None) return true;
    // Counts writes that set every bit of 0xf3: 0xff counts, 0xf0 does not. Returning false
    // afterwards leaves the write to the normal configuration code, so the register is still
    // stored.
    if (reg == kScs && size == 4 && (v & 0xf3) == 0xf3) ++resets_;
    return false;
}

// ---- IdeSii3114.

namespace {

PciFunction::Ids sii3114_ids(const IdeSii3114::Options& o) {
    PciFunction::Ids ids;
    ids.vendor = SiiBa5::kVendorId;
    ids.device = 0x3114;
    ids.revision = o.revision;
    ids.class_code = 0x018000;
    ids.int_pin = 1;
    return ids;
}

}  // namespace

IdeSii3114::IdeSii3114(DeviceContext& ctx, const Options& opt) : PciFunction(sii3114_ids(opt)), opt_(opt) {
    // Twice the two-port function's window, enough for the whole range the indirect address can
    // reach.
    define_bar(kBa5Bar, BarKind::Mem32, 0x400);
    // The legacy task-file BARs are there but unused: they make the
    // firmware turn I/O decoding on, as the driver expects.
    define_bar(4, BarKind::Io, 16);
    for (unsigned p = 0; p < 4; ++p) {
        ports_[p] = std::make_unique<IdeWindowPort>(ctx, *this, true);
        ba5_.set_port(p, {&ports_[p]->channel(), &ports_[p]->bus_master(), ports_[p]->phy()});
    }
    // Connected only once all four ports exist, because update_intx, run by the callback, looks at
    // ports other than the one that changed and would meet a null pointer.
    for (auto& port : ports_) port->on_irq(port_irq, this);
    // The firmware sets the cache line size; 0 models a chip that keeps
    // it at 0.
    put8(pcicfg::kCacheLine, opt.cacheline);
    if (opt.cacheline == 0) set_writable(pcicfg::kCacheLine, 1, 0);
    put32(kScs, opt.m66 ? kBa5Enabled : 0);
    set_writable(kScs, 4, 0xff3);
    set_writable(kCfgCtl, 4, 0xffffffff);
    ba5_.reset(opt_.cache_init);
}

IdeSii3114::~IdeSii3114() = default;

void IdeSii3114::reset() {
    PciFunction::reset();
    for (auto& p : ports_) p->reset();
    ba5_.reset(opt_.cache_init);
    resets_ = 0;
    // Needed after ba5_.reset, which may have turned steering off and so changed which ports
    // count.
    update_intx();
}

// The level passed in is ignored, since the pin depends on several ports and is worked out afresh.
void IdeSii3114::port_irq(void* f, bool) { static_cast<IdeSii3114*>(f)->update_intx(); }

void IdeSii3114::update_intx() {
    bool any = false;
    for (unsigned p = 0; p < 4; ++p) {
        // Ports 2 and 3 reach the pin only with steering on.
        if (p >= 2 && !ba5_.steering()) continue;
        // Nothing is latched: the pin drops as soon as no counted channel asserts its line.
        any |= ports_[p]->channel().irq().level();
    }
    set_intx(any);
}

uint32_t IdeSii3114::bar_read(unsigned bar, uint32_t off, unsigned size) {
    return bar == kBa5Bar ? ba5_.read(off, size) : all_ones(size);
}

void IdeSii3114::bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) {
    if (bar != kBa5Bar) return;
    ba5_.write(off, size, v);
    // A write can switch steering without any channel's line changing, and then no callback runs.
    // Without this call, an interrupt already pending on port 2 or 3 would not reach the pin when
    // steering comes on.
    update_intx();
}

bool IdeSii3114::cfg_read_hook(unsigned reg, unsigned size, uint32_t& v) {
    return ba5_.window_read(reg, size, v) != SiiBa5::Window::None;
}

bool IdeSii3114::cfg_write_hook(unsigned reg, unsigned size, uint32_t v) {
    const SiiBa5::Window w = ba5_.window_write(reg, size, v);
    // The indirect path can switch steering just as a BAR write can.
    if (w == SiiBa5::Window::Data) update_intx();
    if (w != SiiBa5::Window::None) return true;
    // Here the full mask 0xff3 must be set: 0xf3, which counts as a reset on the two-port
    // function, is not enough.
    if (reg == kScs && size == 4 && (v & 0xff3) == 0xff3) ++resets_;
    return false;
}

// ---- IdeArtisea.

namespace {

// Both personalities share these ids and differ only in the interface byte: 0 for the window
// layout, 0x8f for the plain IDE one.
PciFunction::Ids artisea_ids(uint8_t progif) {
    PciFunction::Ids ids;
    ids.vendor = IdeArtisea::kVendorId;
    ids.device = IdeArtisea::kDeviceId;
    ids.revision = 0x02;
    ids.class_code = 0x010100 | progif;
    ids.int_pin = 1;
    return ids;
}

constexpr unsigned kDpaSize = 0x1000;
constexpr unsigned kSuperset = 0x340;
constexpr uint32_t kSscEnabled = 0x10000;
constexpr unsigned kBar0 = 0x10, kBar1 = 0x14;
constexpr uint32_t kMem64 = 0x4;

}  // namespace

IdeArtisea::IdeArtisea(DeviceContext& ctx, const Options& opt) : PciFunction(artisea_ids(0)), opt_(opt) {
    define_bar(0, BarKind::Mem32, kDpaSize);
    // An I/O BAR nothing uses, as the chip has: I/O decoding gets turned on.
    define_bar(4, BarKind::Io, 16);
    for (unsigned p = 0; p < 4; ++p) {
        ports_[p] = std::make_unique<IdeWindowPort>(ctx, *this, true);
    }
    // As in the other four-port function, the callback walks the whole port array, so it is
    // attached after the array is filled.
    for (auto& port : ports_) port->on_irq(port_irq, this);
    // The firmware sets the cache line size; 0 models a chip that keeps
    // it at 0.
    put8(pcicfg::kCacheLine, opt.cacheline);
    if (opt.cacheline == 0) set_writable(pcicfg::kCacheLine, 1, 0);
    for (unsigned r : {0x98u, 0xa0u}) set_writable(r, 4, 0xffffffff);
    put32(0x98, 0x10000000);
}

IdeArtisea::~IdeArtisea() = default;

void IdeArtisea::reset() {
    PciFunction::reset();
    for (auto& p : ports_) p->reset();
    sizing_hi_ = false;
    wide_writes_ = 0;
    set_intx(false);
}

void IdeArtisea::port_irq(void* f, bool) {
    auto* a = static_cast<IdeArtisea*>(f);
    bool any = false;
    // Any port can hold the pin up; there is no steering here.
    for (auto& p : a->ports_) any |= p->channel().irq().level();
    a->set_intx(any);
}

// BAR 0 reads as 64-bit memory whose upper half is 0.
bool IdeArtisea::cfg_read_hook(unsigned reg, unsigned size, uint32_t& v) {
    if (reg == kBar0 && size == 4) {
        // The BAR is defined as 32-bit memory and only its type bits are changed on the way out,
        // so the stored address and the sizing mask stay those of the base class.
        v = get32(kBar0) | kMem64;
        return true;
    }
    if (reg == kBar1 && size == 4) {
        // A 64-bit sizing probe writes all ones to both halves and expects the upper one to read
        // back as all ones. Any other value written here is dropped and reads as 0, which keeps
        // the window below 4 GiB.
        v = sizing_hi_ ? 0xffffffffu : 0;
        return true;
    }
    return false;
}

bool IdeArtisea::cfg_write_hook(unsigned reg, unsigned size, uint32_t v) {
    if (reg == kBar1 && size == 4) {
        sizing_hi_ = v == 0xffffffffu;
        return true;
    }
    return false;
}

// Registers other than data are read as one byte whatever the access size. Error answers at 0x04
// and 0x06, status at 0x1c and 0x1d; port_write takes features only at 0x06 and the command only
// at 0x1d.
uint32_t IdeArtisea::port_read(unsigned n, unsigned off, unsigned size) {
    IdeWindowPort& p = *ports_[n];
    switch (off) {
    case 0x00: return p.channel().read_cmd(0, size);
    case 0x04: return p.channel().read_cmd(1, 1);
    case 0x06: return p.channel().read_cmd(1, 1);
    case 0x08: return p.channel().read_cmd(2, 1);
    case 0x0c: return p.channel().read_cmd(3, 1);
    case 0x10: return p.channel().read_cmd(4, 1);
    case 0x14: return p.channel().read_cmd(5, 1);
    case 0x18: return p.channel().read_cmd(6, 1);
    case 0x1c: return p.channel().read_cmd(7, 1);
    case 0x1d: return p.channel().read_cmd(7, 1);
    case 0x29: return p.channel().read_ctl();
    case 0x70: return p.bus_master().read(0, 1);
    case 0x72: return p.bus_master().read(2, 1);
    case 0x74: return p.bus_master().read(4, 4);
    case 0x100: return p.phy()->read(SataPhy::Reg::SStatus);
    case 0x104: return p.phy()->read(SataPhy::Reg::SError);
    case 0x108: return p.phy()->read(SataPhy::Reg::SControl);
    default: return 0;
    }
}

void IdeArtisea::port_write(unsigned n, unsigned off, unsigned size, uint32_t v) {
    IdeWindowPort& p = *ports_[n];
    // The registers of the 48-bit pairs: a 16-bit write is the high-order
    // byte, then the low-order one.
    auto pair = [&](unsigned reg) {
        // The order matters because a 48-bit ATA register keeps the previously written byte as its
        // high-order half. Writing 0x0112 at 0x08 sends 0x01, then 0x12, to the sector count; a
        // narrower write sends the low byte alone.
        if (size == 2) {
            ++wide_writes_;
            p.channel().write_cmd(reg, 1, (v >> 8) & 0xff);
        }
        p.channel().write_cmd(reg, 1, v & 0xff);
    };
    switch (off) {
    case 0x00: p.channel().write_cmd(0, size, v); return;
    case 0x06: pair(1); return;
    case 0x08: pair(2); return;
    case 0x0c: pair(3); return;
    case 0x10: pair(4); return;
    case 0x14: pair(5); return;
    case 0x18: p.channel().write_cmd(6, 1, v & 0xff); return;
    case 0x1d: p.channel().write_cmd(7, 1, v & 0xff); return;
    case 0x29: p.channel().write_ctl(static_cast<uint8_t>(v)); return;
    case 0x70: p.bus_master().write(0, 1, v); return;
    case 0x72: p.bus_master().write(2, 1, v); return;
    case 0x74: p.bus_master().write(4, 4, v); return;
    case 0x104: p.phy()->write(SataPhy::Reg::SError, v); return;
    case 0x108: p.phy()->write(SataPhy::Reg::SControl, v); return;
    default: return;
    }
}

uint32_t IdeArtisea::bar_read(unsigned bar, uint32_t off, unsigned size) {
    if (bar != 0) return all_ones(size);
    // This offset lies inside port 0's block, as 0x140, so it has to be tested before the port
    // decode.
    if (off == kSuperset && size == 4) return opt_.ssc ? kSscEnabled : 0;
    // Offset 0x474 gives 2 - 1 = port 1, register 0x74.
    if (off >= 0x200 && off < 0xa00) return port_read(off / 0x200 - 1, off % 0x200, size);
    return 0;
}

void IdeArtisea::bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) {
    if (bar != 0) return;
    if (off >= 0x200 && off < 0xa00 && off != kSuperset) port_write(off / 0x200 - 1, off % 0x200, size, v);
}

// The IDE personality: two channels in the standard layout, with all behaviour inherited and none
// of the window registers.
IdeArtiseaIde::IdeArtiseaIde(DeviceContext& ctx) : PciIdeFunction(ctx, artisea_ids(0x8f), 2, 0) {}

// ---- --ide.

namespace {

// Keeps the PCI function alive through the build result's owner, whichever chip it is.
class SiiOwner : public Device {
public:
    void reset() override {}
    std::unique_ptr<PciFunction> fn;
};

// cacheN=V: the power-up value of port N's cache-line register.
bool cache_keys(const DeviceSpec& spec, uint32_t out[4], std::string& err) {
    for (unsigned p = 0; p < 4; ++p) {
        uint64_t v;
        // Parsed as 64 bits so that a value too large for the register is refused and not cut
        // short. A missing key gives 0.
        if (!spec.get_number("cache" + std::to_string(p), 0, v) || v > 0xffffffffu) {
            err = "cache" + std::to_string(p) + " must be a 32-bit number";
            return false;
        }
        out[p] = static_cast<uint32_t>(v);
    }
    return true;
}

}  // namespace

bool create_sii3112(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out, std::string& err) {
    if (!ide_known_keys(
            spec, {"product", "rev", "ba5", "cls", "cache0", "cache1", "cache2", "cache3", "speed", "stuck", "dev"},
            err))
        return false;
    IdeSii3112::Options o;
    uint64_t product;
    if (!spec.get_number("product", o.product, product) ||
        (product != 0x3112 && product != 0x3512 && product != 0x0240 && product != 0x436e)) {
        err = "product must be 0x3112, 0x3512, 0x0240 or 0x436e";
        return false;
    }
    o.product = static_cast<uint16_t>(product);
    if (!ide_byte_key(spec, "rev", o.revision, o.revision, err) || !ide_byte_key(spec, "cls", o.cacheline, o.cacheline, err) ||
        !cache_keys(spec, o.cache_init, err))
        return false;
    uint8_t speed = 2;
    // A value that does not parse and one out of range get the same message, which replaces
    // whatever ide_byte_key put in err.
    if (!ide_byte_key(spec, "speed", speed, speed, err) || speed < 1 || speed > 3) {
        err = "speed must be 1, 2 or 3";
        return false;
    }
    o.phy.speed = speed;
    // Any value other than "on" counts as off and is not reported.
    if (const std::string* st = spec.get("stuck")) o.phy.det_stuck = *st == "on";
    if (!ide_on_off_key(spec, "ba5", o.ba5, err)) return false;
    return ide_take_native_function(ctx, dev, std::make_unique<IdeSii3112>(ctx, o), out, err);
}

bool create_sii3114(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out, std::string& err) {
    if (!ide_known_keys(spec, {"rev", "m66", "cls", "cache0", "cache1", "cache2", "cache3", "dev"}, err)) return false;
    IdeSii3114::Options o;
    if (!ide_byte_key(spec, "rev", o.revision, o.revision, err) || !ide_byte_key(spec, "cls", o.cacheline, o.cacheline, err) ||
        !cache_keys(spec, o.cache_init, err))
        return false;
    if (const std::string* m = spec.get("m66")) o.m66 = *m == "on";
    auto owner = std::make_unique<SiiOwner>();
    auto fn = std::make_unique<IdeSii3114>(ctx, o);
    // On failure the function is freed here and out is left as it was.
    if (!ide_place(ctx, dev, 0, *fn, err)) return false;
    // Ports are handed out while fn still holds the function; moving the pointer afterwards does
    // not move the ports.
    for (unsigned n = 0; n < 4; ++n) out.add_window_port(fn->port(n));
    owner->fn = std::move(fn);
    out.owner = std::move(owner);
    return true;
}

bool create_i31244(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out, std::string& err) {
    if (!ide_known_keys(spec, {"mode", "cls", "ssc", "dev"}, err)) return false;
    const std::string* mode = spec.get("mode");
    // Without a mode key the window layout is built.
    if (mode && *mode != "dpa" && *mode != "ide") {
        err = "mode must be dpa or ide";
        return false;
    }
    auto owner = std::make_unique<SiiOwner>();
    // In this mode cls and ssc are accepted as keys but have no effect.
    if (mode && *mode == "ide") {
        auto fn = std::make_unique<IdeArtiseaIde>(ctx);
        if (!ide_place(ctx, dev, 0, *fn, err)) return false;
        // The standard function offers its two channels by number, while the window layout
        // registers four IdeWindowPort objects.
        out.add_port(*fn, 0);
        out.add_port(*fn, 1);
        owner->fn = std::move(fn);
    } else {
        IdeArtisea::Options o;
        if (!ide_byte_key(spec, "cls", o.cacheline, o.cacheline, err)) return false;
        if (const std::string* s = spec.get("ssc")) o.ssc = *s == "on";
        auto fn = std::make_unique<IdeArtisea>(ctx, o);
        if (!ide_place(ctx, dev, 0, *fn, err)) return false;
        for (unsigned n = 0; n < 4; ++n) out.add_window_port(fn->port(n));
        owner->fn = std::move(fn);
    }
    // Set last, once either branch has moved its function in, so the early failures above leave no
    // owner behind.
    out.owner = std::move(owner);
    return true;
}

}  // namespace emu
