/*
 * Models the VIA, AMD and NVIDIA PATA functions, two-port SATA functions with their PHY registers
 * in a BAR, and the VT6421. The PATA and SATA classes take their channels from PciIdeFunction and
 * add only configuration registers or the PHY BAR. IdeVt6421 starts from a plain PciFunction, so
 * it creates its own channels, bus masters and PHYs, decodes its BARs and merges the channel
 * interrupts into one INTx line. The create functions parse the keys first, build a ViaChip that
 * owns the functions, and register drive ports only after the bus has accepted them.
 */
#include "dev/ide/ide_via.h"

#include "core/ide_chips.h"
#include "dev/context.h"

namespace emu {

namespace {

// Five 32-bit words make a 20-byte block: 0x40-0x53, 0x50-0x63 for NVIDIA, or 0xa0-0xb3 on the
// VT6421.
constexpr unsigned kBlockWords = 5;

PciFunction::Ids pata_ids(const IdeViaPata::Options& o, bool multi_function) {
    PciFunction::Ids ids;
    ids.vendor = o.vendor;
    ids.device = o.device;
    ids.revision = o.revision;
    // The low byte is the programming interface: progif 0x8a gives 0x01018a as IDE and 0x01048a as
    // RAID.
    ids.class_code = (o.raid ? 0x010400u : 0x010100u) | o.progif;
    ids.header_type = multi_function ? 0x80 : 0x00;
    ids.int_pin = 1;
    return ids;
}

PciFunction::Ids sata_ids(const IdeViaSata::Options& o) {
    return PciIdeFunction::ide_ids(o.vendor, o.device, o.revision, o.progif);
}

// Value for reads that nothing decodes: 0xff for one byte, 0xffff for two. Size 4 is handled apart
// because shifting a 32-bit value by 32 is undefined.
uint32_t ones(unsigned size) { return size >= 4 ? 0xffffffffu : (1u << (8 * size)) - 1; }

}  // namespace

PciFunction::Ids via_isa_bridge_ids(uint16_t product, uint8_t revision) {
    PciFunction::Ids ids;
    ids.vendor = IdeViaPata::kVendorVia;
    ids.device = product;
    ids.revision = revision;
    ids.class_code = 0x060100;
    // Bit 0x80 marks a multi-function device. A PCI scan that finds it clear on function 0 may
    // skip the other functions, and with them the IDE function at function 1.
    ids.header_type = 0x80;
    return ids;
}

IdeViaPata::IdeViaPata(DeviceContext& ctx, const Options& opt, bool multi_function)
    : PciIdeFunction(ctx, pata_ids(opt, multi_function), 2, 0),
      regbase_(opt.vendor == kVendorNvidia ? 0x50 : 0x40) {
    for (unsigned w = 0; w < kBlockWords; ++w) set_writable(regbase_ + 4 * w, 4, 0xffffffff);
    // Only the two enable bits start set; the rest of the first word starts at 0.
    put32(regbase_, opt.enables & 0x03);
    // A settable channel may be switched between the modes.
    set_progif_writable(static_cast<uint8_t>(((opt.progif & 0x02) ? 0x01 : 0) | ((opt.progif & 0x08) ? 0x04 : 0)));
}

// The bits run opposite to the channel numbers: channel 0 is bit 0x02 and channel 1 is bit 0x01,
// so enable=2 leaves only channel 0 on. The register is read on each call, so a guest's write to
// it counts from then on.
bool IdeViaPata::channel_enabled(unsigned c) const { return (get32(regbase_) & (0x1u << (1 - c))) != 0; }

IdeViaSata::IdeViaSata(DeviceContext& ctx, const Options& opt)
    : PciIdeFunction(ctx, sata_ids(opt), 2, 0), shift_(opt.shift) {
    // Each port takes 1 << shift_ bytes: shift 7 gives a 256-byte BAR with port 1 at 0x80, shift 6
    // a 128-byte BAR with port 1 at 0x40.
    define_bar(kPhyBar, opt.phy_in_memory ? BarKind::Mem32 : BarKind::Io, 2u << shift_);
    for (unsigned p = 0; p < 2; ++p) phy_[p] = std::make_unique<SataPhy>(ctx.clock, channel(p), opt.phy[p]);
}

void IdeViaSata::reset() {
    PciIdeFunction::reset();
    // The PHYs belong to this class, so the base reset does not reach them.
    for (auto& p : phy_) p->reset();
}

// Splits a BAR offset into port and register. With shift 6, offset 0x44 is port 1, register 4,
// which is SError. Returns null for a port or register that does not exist, and r may then be
// unset, so callers must check the pointer before using r.
SataPhy* IdeViaSata::phy_at(uint32_t off, SataPhy::Reg& r) {
    const uint32_t port = off >> shift_, reg = off & ((1u << shift_) - 1);
    if (port >= 2) return nullptr;
    switch (reg) {
    case 0: r = SataPhy::Reg::SStatus; break;
    case 4: r = SataPhy::Reg::SError; break;
    case 8: r = SataPhy::Reg::SControl; break;
    default: return nullptr;
    }
    return phy_[port].get();
}

uint32_t IdeViaSata::bar_read(unsigned bar, uint32_t off, unsigned size) {
    if (bar != kPhyBar) return PciIdeFunction::bar_read(bar, off, size);
    SataPhy::Reg r;
    // The PHY registers answer 32-bit accesses only; other sizes and unknown offsets read 0, and
    // bar_write drops them.
    SataPhy* p = size == 4 ? phy_at(off, r) : nullptr;
    return p ? p->read(r) : 0;
}

void IdeViaSata::bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) {
    if (bar != kPhyBar) return PciIdeFunction::bar_write(bar, off, size, v);
    SataPhy::Reg r;
    if (SataPhy* p = size == 4 ? phy_at(off, r) : nullptr) p->write(r, v);
}

// ---- VT6421.

struct IdeVt6421::Link {
    // Context for the callbacks, which are captureless lambdas and get a single pointer: it names
    // both the chip and the channel. The chip keeps each Link in link_ because the callbacks hold
    // its raw address.
    IdeVt6421* f;
    unsigned c;
};

namespace {

PciFunction::Ids vt6421_ids(const IdeVt6421::Options& o) {
    PciFunction::Ids ids;
    ids.vendor = IdeViaPata::kVendorVia;
    ids.device = IdeVt6421::kDeviceId;
    ids.revision = o.revision;
    ids.class_code = 0x010400;  // RAID
    ids.int_pin = 1;
    return ids;
}

}  // namespace

IdeVt6421::IdeVt6421(DeviceContext& ctx, const Options& opt) : PciFunction(vt6421_ids(opt)), ctx_(ctx) {
    for (unsigned c = 0; c < kChannels; ++c) {
        link_[c] = std::make_unique<Link>(Link{this, c});
        // The bus master comes first because the channel is constructed with a pointer to it. Its
        // second callback goes the other way, through ch_, so it must not run before the channel
        // below exists. The first callback reads the PCI command register each time, so DMA
        // permission follows the guest's current bus-master enable bit.
        bm_[c] = std::make_unique<PciIdeBusMaster>(
            ctx_.pci_dma, [](void* l) { return (static_cast<Link*>(l)->f->command() & pcicfg::kCmdMaster) != 0; },
            [](void* l) {
                auto* k = static_cast<Link*>(l);
                k->f->ch_[k->c]->dma_started();
            },
            link_[c].get());
        ch_[c] = std::make_unique<IdeChannel>(bm_[c].get());
        define_bar(c, BarKind::Io, 16);
    }
    // Connecting calls back at once: every channel must exist by then.
    for (unsigned c = 0; c < kChannels; ++c)
        ch_[c]->irq().connect([](void* l, bool) { static_cast<Link*>(l)->f->update_irq(); }, link_[c].get());
    // Eight bytes of bus-master registers per channel.
    define_bar(kBmBar, BarKind::Io, 32);
    define_bar(kPhyBar, BarKind::Io, 256);
    // Only the first kSataPorts channels get a PHY; port p drives channel p.
    for (unsigned p = 0; p < kSataPorts; ++p) phy_[p] = std::make_unique<SataPhy>(ctx.clock, *ch_[p], opt.phy[p]);
    for (unsigned w = 0; w < kBlockWords; ++w) set_writable(0xa0 + 4 * w, 4, 0xffffffff);
}

IdeVt6421::~IdeVt6421() {
    // The channels are destroyed after this body runs. Disconnecting them first keeps a late level
    // change from calling update_irq on a half-destroyed chip.
    for (auto& c : ch_) c->irq().connect(nullptr, nullptr);
}

AtaDrive& IdeVt6421::add_drive(unsigned c, unsigned unit, std::unique_ptr<BlockBacking> disk,
                               const AtaDriveConfig& cfg) {
    // The drive is given the backing by reference, before ownership moves into disks_. Moving the
    // unique_ptr does not move the object, so that reference stays valid, as does the raw drive
    // pointer held by the channel when drives_ grows.
    drives_.push_back(std::make_unique<AtaDrive>(ctx_.clock, *disk, cfg, unit));
    drives_.back()->set_power(ctx_.power);
    disks_.push_back(std::move(disk));
    ch_[c]->attach_drive(unit, drives_.back().get());
    return *drives_.back();
}

// Recomputes the shared line from every channel rather than from the one that changed, so a
// channel dropping its request cannot hide another that is still pending.
void IdeVt6421::update_irq() {
    bool any = false;
    for (auto& c : ch_) any |= c->irq().level();
    set_intx(any);
}

void IdeVt6421::reset() {
    PciFunction::reset();
    for (unsigned c = 0; c < kChannels; ++c) {
        bm_[c]->reset();
        ch_[c]->reset();
    }
    for (auto& p : phy_) p->reset();
    // Runs last so that INTx reflects the channels after their reset.
    update_irq();
}

uint32_t IdeVt6421::bar_read(unsigned bar, uint32_t off, unsigned size) {
    if (bar < kChannels) {
        // Each channel BAR has the command block in its first 8 bytes and the control register at
        // kCtlOffset; the other offsets read as all ones and ignore writes.
        if (off < 8) return ch_[bar]->read_cmd(off, size);
        return off == kCtlOffset ? ch_[bar]->read_ctl() : ones(size);
    }
    if (bar == kBmBar) {
        // Offset 0x0a is channel 1, register 2. Blocks past the last channel read 0.
        const unsigned c = off / 8;
        return c < kChannels ? bm_[c]->read(off % 8, size) : 0;
    }
    if (bar == kPhyBar && size == 4) {
        // Each port has 0x40 bytes: offset 0x48 is port 1, register 8, which is SControl. An
        // unknown register reads 0 at 32 bits, while a narrower read of this BAR falls through to
        // all ones.
        const unsigned port = off >> 6, reg = off & 0x3f;
        if (port < kSataPorts && reg <= 8 && reg % 4 == 0)
            return phy_[port]->read(reg == 0 ? SataPhy::Reg::SStatus
                                    : reg == 4 ? SataPhy::Reg::SError
                                               : SataPhy::Reg::SControl);
        return 0;
    }
    return ones(size);
}

void IdeVt6421::bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) {
    if (bar < kChannels) {
        if (off < 8) ch_[bar]->write_cmd(off, size, v);
        else if (off == kCtlOffset) ch_[bar]->write_ctl(static_cast<uint8_t>(v));
        return;
    }
    if (bar == kBmBar) {
        const unsigned c = off / 8;
        if (c < kChannels) bm_[c]->write(off % 8, size, v);
        return;
    }
    if (bar == kPhyBar && size == 4) {
        const unsigned port = off >> 6, reg = off & 0x3f;
        if (port < kSataPorts && reg <= 8 && reg % 4 == 0)
            phy_[port]->write(reg == 0 ? SataPhy::Reg::SStatus
                              : reg == 4 ? SataPhy::Reg::SError
                                         : SataPhy::Reg::SControl,
                              v);
    }
}

}  // namespace emu

// ---- The --ide chip models.

namespace emu {

namespace {

// The chip's PCI functions; the bus resets them.
class ViaChip : public Device {
public:
    void reset() override {}
    std::vector<std::unique_ptr<PciFunction>> fns;
};

// The bus gets a raw pointer, so f must stay alive in the chip's owner. On failure err names the
// slot that was taken.
bool place(DeviceContext& ctx, unsigned dev, unsigned fn, PciFunction& f, std::string& err) {
    if (ctx.pci.add(dev, fn, &f)) return true;
    err = "PCI device " + std::to_string(dev) + " function " + std::to_string(fn) + " is taken";
    return false;
}

// speed=1|2|3, link-ms=N, stuck=0|1|both: both ports' PHYs.
bool phy_keys(const DeviceSpec& spec, SataPhy::Options (&phy)[2], std::string& err) {
    uint64_t speed, ms;
    if (!spec.get_number("speed", 2, speed) || speed < 1 || speed > 3) {
        err = "speed must be 1, 2 or 3";
        return false;
    }
    // The default is converted from microseconds for the key, and the result is converted back
    // below: link-ms=50 becomes link_us 50000.
    if (!spec.get_number("link-ms", SataPhy::kDefaultLinkUs / 1000, ms) || ms > 60000) {
        err = "link-ms must be a number of milliseconds up to 60000";
        return false;
    }
    bool stuck[2] = {false, false};
    if (const std::string* s = spec.get("stuck")) {
        if (*s == "0") stuck[0] = true;
        else if (*s == "1") stuck[1] = true;
        else if (*s == "both") stuck[0] = stuck[1] = true;
        else {
            err = "stuck must be 0, 1 or both";
            return false;
        }
    }
    // Speed and link time are shared by both ports; only det_stuck differs, so stuck=1 affects
    // port 1 alone.
    for (unsigned p = 0; p < 2; ++p) {
        phy[p].speed = static_cast<unsigned>(speed);
        phy[p].link_us = ms * 1000;
        phy[p].det_stuck = stuck[p];
    }
    return true;
}

bool pata(uint16_t vendor, uint16_t product, DeviceContext& ctx, const DeviceSpec& spec, unsigned dev,
          IdeChipBuild& out, std::string& err) {
    const bool via = vendor == IdeViaPata::kVendorVia;
    // The bridge keys are known for VIA only, so giving one to an AMD or NVIDIA chip is an error
    // rather than being ignored.
    if (const std::string* k = via ? spec.unknown_key({"product", "rev", "progif", "enable", "raid", "bridge",
                                                        "bridge-rev", "dev"})
                                   : spec.unknown_key({"product", "rev", "progif", "enable", "raid", "dev"})) {
        err = "unknown key '" + *k + "'";
        return false;
    }
    IdeViaPata::Options o;
    o.vendor = vendor;
    uint8_t enable;
    if (!ide_word_key(spec, "product", product, o.device, err) || !ide_byte_key(spec, "rev", o.revision, o.revision, err) ||
        !ide_byte_key(spec, "progif", o.progif, o.progif, err) || !ide_byte_key(spec, "enable", 3, enable, err))
        return false;
    if (enable > 3) {
        err = "enable must be 0-3 (bit 1 channel 0, bit 0 channel 1)";
        return false;
    }
    o.enables = enable;
    // The key's presence alone selects the RAID class, whatever its value.
    o.raid = spec.get("raid") != nullptr;
    // VIA parts come with their ISA bridge at function 0 unless bridge=none.
    bool bridge = via;
    uint16_t bridge_product = 0x3177;
    uint8_t bridge_rev = 0;
    if (via) {
        const std::string* b = spec.get("bridge");
        // Checked before the number parser, since "none" is a word and not a product number.
        if (b && *b == "none") bridge = false;
        else if (!ide_word_key(spec, "bridge", bridge_product, bridge_product, err) ||
                 !ide_byte_key(spec, "bridge-rev", 0, bridge_rev, err))
            return false;
    }
    auto chip = std::make_unique<ViaChip>();
    // The bridge choice must be settled by now, because it sets the multi-function bit in the
    // header type.
    auto ide = std::make_unique<IdeViaPata>(ctx, o, bridge);
    // Taken before the unique_ptr is moved into the chip; the object stays where it is, so the
    // reference remains good.
    IdeViaPata& fn = *ide;
    bool ok = true;
    if (bridge) {
        chip->fns.push_back(std::make_unique<PciFunction>(via_isa_bridge_ids(bridge_product, bridge_rev)));
        // The bridge takes function 0 and pushes IDE to function 1. If the bridge cannot be
        // placed, the IDE function is not tried and err keeps the first failure.
        ok = place(ctx, dev, 0, *chip->fns.back(), err) && place(ctx, dev, 1, fn, err);
    } else {
        ok = place(ctx, dev, 0, fn, err);
    }
    chip->fns.push_back(std::move(ide));
    // Handed over before the failure check, because the bridge may already be on the bus when the
    // IDE function is refused.
    out.owner = std::move(chip);
    if (!ok) return false;
    out.add_function(fn);
    return true;
}

bool sata(uint16_t vendor, uint16_t product, unsigned shift, DeviceContext& ctx, const DeviceSpec& spec,
          unsigned dev, IdeChipBuild& out, std::string& err) {
    if (!ide_known_keys(spec, {"product", "rev", "progif", "speed", "link-ms", "stuck", "phy", "dev"}, err))
        return false;
    IdeViaSata::Options o;
    o.vendor = vendor;
    o.shift = shift;
    if (!ide_word_key(spec, "product", product, o.device, err) || !ide_byte_key(spec, "rev", o.revision, o.revision, err) ||
        !ide_byte_key(spec, "progif", o.progif, o.progif, err) || !phy_keys(spec, o.phy, err))
        return false;
    if (const std::string* p = spec.get("phy")) {
        if (*p != "io" && *p != "mem") {
            err = "phy must be io or mem";
            return false;
        }
        o.phy_in_memory = *p == "mem";
    }
    auto chip = std::make_unique<ViaChip>();
    auto fn = std::make_unique<IdeViaSata>(ctx, o);
    IdeViaSata& f = *fn;
    chip->fns.push_back(std::move(fn));
    // f stays valid after both moves, and the chip has its owner before the bus learns its
    // address.
    out.owner = std::move(chip);
    if (!place(ctx, dev, 0, f, err)) return false;
    out.add_function(f);
    return true;
}

}  // namespace

bool create_via_pata(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out, std::string& err) {
    // The product here is only the default; the product key replaces it.
    return pata(IdeViaPata::kVendorVia, 0x0571, ctx, spec, dev, out, err);
}

bool create_amd_pata(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out, std::string& err) {
    return pata(IdeViaPata::kVendorAmd, 0x7441, ctx, spec, dev, out, err);
}

bool create_nvidia_pata(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out,
                        std::string& err) {
    return pata(IdeViaPata::kVendorNvidia, 0x0065, ctx, spec, dev, out, err);
}

bool create_via_sata(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out, std::string& err) {
    // Shift 7 spaces the ports' PHY registers 0x80 bytes apart.
    return sata(IdeViaPata::kVendorVia, 0x3149, 7, ctx, spec, dev, out, err);
}

bool create_nvidia_sata(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out,
                        std::string& err) {
    // Shift 6 spaces them 0x40 bytes apart.
    return sata(IdeViaPata::kVendorNvidia, 0x0054, 6, ctx, spec, dev, out, err);
}

bool create_vt6421(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out, std::string& err) {
    if (!ide_known_keys(spec, {"rev", "speed", "link-ms", "stuck", "dev"}, err)) return false;
    IdeVt6421::Options o;
    if (!ide_byte_key(spec, "rev", o.revision, o.revision, err) || !phy_keys(spec, o.phy, err)) return false;
    auto chip = std::make_unique<ViaChip>();
    auto fn = std::make_unique<IdeVt6421>(ctx, o);
    IdeVt6421& f = *fn;
    chip->fns.push_back(std::move(fn));
    out.owner = std::move(chip);
    if (!place(ctx, dev, 0, f, err)) return false;
    // One drive port per channel. Each callback copies c but refers to the chip itself, so it may
    // be called only while out.owner keeps the chip alive.
    for (unsigned c = 0; c < IdeVt6421::kChannels; ++c)
        out.ports.push_back({[&f, c](unsigned unit, std::unique_ptr<BlockBacking> disk, const DiskSpec& d) {
            f.add_drive(c, unit, std::move(disk), d.ata);
        }});
    return true;
}

}  // namespace emu
