/*
 * Carries port accesses to the drives of an IDE function's channels and brings their interrupts
 * back. Accesses arrive through the BARs or through IdeLegacyPorts and meet in IdeChannel, which
 * keeps the drive selection and the device control byte. A drive reports through
 * drive_irq_changed, which wakes the bus-master engine and updates the channel's line; the line's
 * callback, route_irq, then picks the ISA interrupt or INTx. Legacy ports work only after
 * attach_legacy.
 */
#include "dev/ide/ide_channel.h"

#include "dev/context.h"

namespace emu {

// An ATA disk as a device of the cable: every call goes straight through.
class IdeChannel::AtaSlot final : public IdeDevice {
public:
    explicit AtaSlot(AtaDrive& d) : d_(d) {}
    void set_host(AtaDriveHost* host) override { d_.set_host(host); }
    void reset() override { d_.reset(); }
    uint8_t read_reg(unsigned off, bool hob) override { return d_.read_reg(off, hob); }
    void write_reg(unsigned off, uint8_t v) override { d_.write_reg(off, v); }
    void write_command(uint8_t cmd) override { d_.write_command(cmd); }
    uint8_t status() const override { return d_.status(); }
    void device_control(uint8_t v) override { d_.device_control(v); }
    uint32_t read_data(unsigned size) override { return d_.read_data(size); }
    void write_data(unsigned size, uint32_t v) override { d_.write_data(size, v); }
    bool irq_pending() const override { return d_.irq_pending(); }
    void clear_irq() override { d_.clear_irq(); }
    void dma_started() override { d_.dma_started(); }

private:
    AtaDrive& d_;
};

IdeChannel::IdeChannel(PciIdeBusMaster* bm) : bm_(bm) {}
IdeChannel::~IdeChannel() = default;

// The adapter in slots_ is owned here, the drive itself is not. A null drive empties the position.
void IdeChannel::attach_drive(unsigned unit, AtaDrive* d) {
    unit &= 1;
    slots_[unit] = d ? std::make_unique<AtaSlot>(*d) : nullptr;
    ata_[unit] = d;
    drives_[unit] = slots_[unit].get();
    if (d) d->set_host(this);
}

void IdeChannel::attach_device(unsigned unit, IdeDevice* d) {
    unit &= 1;
    // Drops an ATA adapter left from attach_drive, so that drive() returns null once another kind
    // of device sits here.
    slots_[unit].reset();
    ata_[unit] = nullptr;
    drives_[unit] = d;
    if (d) d->set_host(this);
}

void IdeChannel::reset() {
    sel_ = 0;
    devctl_ = 0x08;
    // Forgetting the old level lets the first interrupt after a reset count as a new one for the
    // engine.
    last_pending_ = false;
    for (IdeDevice* d : drives_)
        if (d) d->reset();
    update_irq();
}

bool IdeChannel::irq_pending() const {
    const IdeDevice* d = selected_drive();
    return d && d->irq_pending();
}

void IdeChannel::update_irq() { irq_.set(irq_pending() && !(devctl_ & AtaDrive::kNien)); }

// Only a change from idle to pending on the selected drive signals the engine; further calls while
// the interrupt stays pending do not repeat it.
void IdeChannel::drive_irq_changed() {
    const bool p = irq_pending();
    // The engine sees the device's interrupt whatever nIEN says, so a
    // polled DMA transfer still finishes.
    if (p && !last_pending_ && bm_) bm_->device_interrupt();
    last_pending_ = p;
    update_irq();
}

bool IdeChannel::dma_running() { return bm_ && bm_->running(); }

// Without an engine the transfer reports an error to the drive and the buffer is left alone.
AtaDriveHost::DmaResult IdeChannel::dma_move(bool to_memory, uint8_t* buf, size_t len) {
    DmaResult r;
    if (bm_) r.moved = bm_->transfer(to_memory, buf, len, r.error);
    else r.error = true;
    return r;
}

void IdeChannel::dma_started() {
    for (IdeDevice* d : drives_)
        if (d) d->dma_started();
}

// Offset 0 is the data port and keeps its access width; the other offsets are split into single
// registers.
uint32_t IdeChannel::read_cmd(unsigned off, unsigned size) {
    uint32_t v;
    if (filter_ && filter_->filter_read(off, size, v)) return v;
    IdeDevice* d = selected_drive();
    if (off == 0) {
        if (!d) return size == 4 ? 0xffffffffu : size == 2 ? 0xffffu : 0xffu;
        // A byte read still takes a whole 16-bit word from the drive and drops the upper half.
        if (size == 1) return d->read_data(2) & 0xff;
        return d->read_data(size);
    }
    v = 0;
    const bool hob = (devctl_ & AtaDrive::kHob) != 0;
    // Lowest register goes in the lowest byte, and the access stops at register 7: four bytes from
    // offset 6 return registers 6 and 7 with the upper 16 bits zero.
    for (unsigned i = 0; i < size && off + i < 8; ++i) {
        const unsigned r = off + i;
        uint8_t b = 0xff;
        if (d) {
            b = d->read_reg(r, hob);
            if (r == 7) {
                // Acknowledged after the status is in b, so the returned value is the one from
                // before the acknowledge.
                d->clear_irq();
            }
        }
        v |= uint32_t(b) << (8 * i);
    }
    return v;
}

void IdeChannel::write_cmd(unsigned off, unsigned size, uint32_t v) {
    if (filter_ && filter_->filter_write(off, size, v)) return;
    if (off == 0) {
        if (IdeDevice* d = selected_drive()) d->write_data(size == 1 ? 2 : size, v);
        return;
    }
    for (unsigned i = 0; i < size && off + i < 8; ++i) {
        const unsigned r = off + i;
        const uint8_t b = static_cast<uint8_t>(v >> (8 * i));
        // Any command-block write ends a high-order read-back.
        devctl_ &= static_cast<uint8_t>(~AtaDrive::kHob);
        // Unlike the other registers, a command goes to the selected drive alone.
        if (r == 7) {
            if (IdeDevice* d = selected_drive()) d->write_command(b);
            continue;
        }
        // Bit 4 chooses the drive: 0xa0 selects unit 0 and 0xb0 unit 1. It takes effect at once,
        // so in a 16-bit write at offset 6 the command in the upper byte reaches the newly
        // selected drive.
        if (r == 6) sel_ = (b >> 4) & 1;
        for (IdeDevice* d : drives_)
            if (d) d->write_reg(r, b);
    }
    // Selecting the other drive can change the pending state without a call from either drive.
    // Recording it here keeps an interrupt that was already waiting from being passed to the
    // engine as new.
    last_pending_ = irq_pending();
    update_irq();
}

uint8_t IdeChannel::read_ctl() {
    const IdeDevice* d = selected_drive();
    return d ? d->status() : 0xff;
}

void IdeChannel::write_ctl(uint8_t v) {
    devctl_ = v;
    for (IdeDevice* d : drives_)
        if (d) d->device_control(v);
    // A software reset reaches both drives and leaves unit 0 selected.
    if (v & AtaDrive::kSrst) sel_ = 0;
    update_irq();
}

bool IdeLegacyPorts::attach(IoSpace& io) { return io.claim(cmd_, 8, this) && io.claim(ctl_, 1, this); }

uint32_t IdeLegacyPorts::io_read(uint16_t port, unsigned size) {
    // A disabled port reads as ones: 0xff for one byte, 0xffff for two. Four bytes need their own
    // case, since shifting a 32-bit value by 32 is undefined.
    if (!enabled_(ctx_)) return size >= 4 ? 0xffffffffu : (1u << (8 * size)) - 1;
    if (port == ctl_) return ch_.read_ctl();
    return ch_.read_cmd(port - cmd_, size);
}

void IdeLegacyPorts::io_write(uint16_t port, unsigned size, uint32_t value) {
    if (!enabled_(ctx_)) return;
    if (port == ctl_) ch_.write_ctl(static_cast<uint8_t>(value));
    else ch_.write_cmd(port - cmd_, size, value);
}

// Context for the callbacks, which are plain function pointers with a single void pointer and so
// need the function and the channel number in one object.
struct PciIdeFunction::Link {
    PciIdeFunction* f;
    unsigned c;
};

PciFunction::Ids PciIdeFunction::ide_ids(uint16_t vendor, uint16_t device, uint8_t revision, uint8_t progif) {
    Ids ids;
    ids.vendor = vendor;
    ids.device = device;
    ids.revision = revision;
    ids.class_code = 0x010100 | progif;
    ids.int_pin = 1;
    return ids;
}

PciIdeFunction::PciIdeFunction(DeviceContext& ctx, const Ids& ids, unsigned nchannels, unsigned compat_base)
    : PciFunction(ids), ctx_(ctx), nch_(nchannels > 2 ? 2 : nchannels), compat_base_(compat_base) {
    for (unsigned c = 0; c < nch_; ++c) {
        // The order matters: the engine keeps the Link's address and the channel keeps the
        // engine's.
        link_[c] = std::make_unique<Link>(Link{this, c});
        bm_[c] = std::make_unique<PciIdeBusMaster>(
            ctx_.pci_dma, [](void* l) { return (static_cast<Link*>(l)->f->command() & pcicfg::kCmdMaster) != 0; },
            [](void* l) {
                auto* k = static_cast<Link*>(l);
                k->f->ch_[k->c]->dma_started();
            },
            link_[c].get());
        ch_[c] = std::make_unique<IdeChannel>(bm_[c].get());
        // BARs go in pairs, so channel 1 has its command block at BAR 2 and its control block at
        // BAR 3.
        define_bar(2 * c, BarKind::Io, 8);
        define_bar(2 * c + 1, BarKind::Io, 4);
    }
    define_bar(kBmBar, BarKind::Io, 16);
    // Connected in a second pass because route_irq looks at the lines of all the function's
    // channels, which must exist by then.
    for (unsigned c = 0; c < nch_; ++c)
        ch_[c]->irq().connect(
            [](void* l, bool) {
                auto* k = static_cast<Link*>(l);
                k->f->route_irq(k->c);
            },
            link_[c].get());
}

PciIdeFunction::~PciIdeFunction() {
    // Members are destroyed in reverse order of declaration, so link_ and compat_irq_ go before
    // ch_. A line that changed during teardown would otherwise call back through a freed Link.
    for (unsigned c = 0; c < nch_; ++c) ch_[c]->irq().connect(nullptr, nullptr);
}

bool PciIdeFunction::attach_legacy() {
    for (unsigned c = 0; c < nch_; ++c) {
        // 0 stands for the primary ports and IRQ 14, 1 for the secondary ports and IRQ 15. With
        // compat_base_ 1, the function's channel 0 lands at 0x170.
        const unsigned k = compat_base_ + c;
        legacy_[c] = std::make_unique<IdeLegacyPorts>(
            *ch_[c], k ? IdeChannel::kSecondaryCmd : IdeChannel::kPrimaryCmd,
            k ? IdeChannel::kSecondaryCtl : IdeChannel::kPrimaryCtl,
            [](void* l) {
                auto* lk = static_cast<Link*>(l);
                return lk->f->legacy_decodes(lk->c);
            },
            link_[c].get());
        if (!legacy_[c]->attach(ctx_.isa_io)) return false;
        ctx_.connect_isa_irq(compat_irq_[c], 14 + k);
    }
    return true;
}

AtaDrive& PciIdeFunction::add_drive(unsigned c, unsigned unit, std::unique_ptr<BlockBacking> disk,
                                    const AtaDriveConfig& cfg) {
    // The drive refers to the backing object itself, which stays at its address when the owning
    // pointer moves into disks_. disks_ is declared before drives_, so the backing outlives the
    // drive.
    drives_.push_back(std::make_unique<AtaDrive>(ctx_.clock, *disk, cfg, unit));
    drives_.back()->set_power(ctx_.power);
    disks_.push_back(std::move(disk));
    ch_[c]->attach_drive(unit, drives_.back().get());
    return *drives_.back();
}

// The disk may be null, for a device without one; dev must not be.
IdeDevice& PciIdeFunction::add_device(unsigned c, unsigned unit, std::unique_ptr<BlockBacking> disk,
                                      std::unique_ptr<IdeDevice> dev) {
    devices_.push_back(std::move(dev));
    devices_.back()->set_power(ctx_.power);
    if (disk) disks_.push_back(std::move(disk));
    ch_[c]->attach_device(unit, devices_.back().get());
    return *devices_.back();
}

Clock& PciIdeFunction::clock() { return ctx_.clock; }

bool PciIdeFunction::legacy_decodes(unsigned c) const {
    return c < nch_ && (command() & pcicfg::kCmdIo) && !native(c) && channel_enabled(c);
}

// INTx is the OR of the channels in native mode, so one channel going idle does not drop it while
// another still asserts. A native channel's ISA line is held low. The chip's hook runs last, with
// the routing already done.
void PciIdeFunction::route_irq(unsigned c) {
    if (c < nch_) compat_irq_[c].set(!native(c) && ch_[c]->irq().level());
    bool any = false;
    for (unsigned i = 0; i < nch_; ++i) any |= native(i) && ch_[i]->irq().level();
    set_intx(any);
    channel_irq_changed(c);
}

void PciIdeFunction::reset() {
    PciFunction::reset();
    for (unsigned c = 0; c < nch_; ++c) {
        bm_[c]->reset();
        ch_[c]->reset();
        // Called directly so that the outputs are worked out again even if the channel's own line
        // did not change.
        route_irq(c);
    }
}

uint32_t PciIdeFunction::bar_read(unsigned bar, uint32_t off, unsigned size) {
    const uint32_t ones = size >= 4 ? 0xffffffffu : (1u << (8 * size)) - 1;
    if (bar == kBmBar) {
        // Eight bytes per channel: offset 10 is register 2 of channel 1. This block answers in
        // compatibility mode too, unlike the command and control BARs below.
        const unsigned c = off / 8;
        return c < nch_ ? bm_[c]->read(off % 8, size) : 0;
    }
    const unsigned c = bar / 2;
    if (bar > kBmBar || c >= nch_ || !native(c) || !channel_enabled(c)) return ones;
    if (bar % 2 == 0) return ch_[c]->read_cmd(off, size);
    return off == 2 ? ch_[c]->read_ctl() : ones;
}

void PciIdeFunction::bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) {
    if (bar == kBmBar) {
        const unsigned c = off / 8;
        if (c < nch_) bm_[c]->write(off % 8, size, v);
        return;
    }
    // Both BARs of a pair give the same channel: 2 and 3 give 1. Writes to a channel that is
    // disabled or in compatibility mode are dropped.
    const unsigned c = bar / 2;
    if (bar > kBmBar || c >= nch_ || !native(c) || !channel_enabled(c)) return;
    if (bar % 2 == 0) ch_[c]->write_cmd(off, size, v);
    else if (off == 2) ch_[c]->write_ctl(static_cast<uint8_t>(v));
}

}  // namespace emu
