// One IDE channel: the cable with up to two drives (ATA disks or packet
// devices), its command block
// (8 ports) and control block (device control / alternate status), the
// interrupt request and the bus-master engine of the channel.
//
// Both drives latch every register write; reads come from the selected
// drive.  A selected drive that is absent reads 0xff everywhere and latches
// nothing.  INTRQ follows the selected drive's pending interrupt unless
// nIEN masks it; reading the status register (not the alternate status)
// clears it.  The controller decides where the ports decode (legacy ports
// in compatibility mode, BARs in native mode) and where INTRQ goes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dev/device.h"
#include "dev/ide/ata_drive.h"
#include "dev/ide/pciide_bm.h"
#include "dev/pci.h"

namespace emu {

// A chip that hides registers behind the task-file ports (the OPTi unlock
// sequence) sees every command-block access first.
class IdePortFilter {
public:
    virtual ~IdePortFilter() = default;
    // True when the chip took the access.
    virtual bool filter_read(unsigned off, unsigned size, uint32_t& v) = 0;
    virtual bool filter_write(unsigned off, unsigned size, uint32_t v) = 0;
};

// What a channel needs of a device on its cable; ATA disks and packet
// devices both answer it.
class IdeDevice {
public:
    virtual ~IdeDevice() = default;
    virtual void set_host(AtaDriveHost* host) = 0;
    virtual void reset() = 0;
    // Offsets 1-7 of the command block; writes reach both devices.
    virtual uint8_t read_reg(unsigned off, bool hob) = 0;
    virtual void write_reg(unsigned off, uint8_t v) = 0;
    virtual void write_command(uint8_t cmd) = 0;
    virtual uint8_t status() const = 0;
    virtual void device_control(uint8_t v) = 0;
    // Data port; `size` 2 or 4.
    virtual uint32_t read_data(unsigned size) = 0;
    virtual void write_data(unsigned size, uint32_t v) = 0;
    virtual bool irq_pending() const = 0;
    virtual void clear_irq() = 0;
    virtual void dma_started() = 0;
    // Where a device that can cut the board's power (stop-after-writes) cuts it.
    virtual void set_power(PowerSwitch* power) {}
};

class IdeChannel : public AtaDriveHost {
public:
    static constexpr uint16_t kPrimaryCmd = 0x1f0, kPrimaryCtl = 0x3f6;
    static constexpr uint16_t kSecondaryCmd = 0x170, kSecondaryCtl = 0x376;

    // `bm` may be null (no bus-master engine).
    explicit IdeChannel(PciIdeBusMaster* bm);
    ~IdeChannel() override;

    // The devices; not owned.  Slots left empty are absent.
    void attach_drive(unsigned unit, AtaDrive* d);
    void attach_device(unsigned unit, IdeDevice* d);
    // The ATA disk in a slot (null for none or for another kind of device).
    AtaDrive* drive(unsigned unit) const { return ata_[unit & 1]; }
    IdeDevice* device(unsigned unit) const { return drives_[unit & 1]; }

    void reset();

    // Command block (offset 0-7) and control block (the device control
    // register) accesses.
    uint32_t read_cmd(unsigned off, unsigned size);
    void write_cmd(unsigned off, unsigned size, uint32_t v);
    uint8_t read_ctl();
    void write_ctl(uint8_t v);

    // The interrupt output, after nIEN.
    IrqLine& irq() { return irq_; }
    // An interrupt is pending on the selected drive, nIEN aside.
    bool irq_pending() const;
    void set_filter(IdePortFilter* f) { filter_ = f; }
    PciIdeBusMaster* bus_master() { return bm_; }
    // The engine of this channel started.
    void dma_started();
    unsigned selected() const { return sel_; }
    uint8_t devctl() const { return devctl_; }

    // AtaDriveHost.
    void drive_irq_changed() override;
    bool dma_running() override;
    DmaResult dma_move(bool to_memory, uint8_t* buf, size_t len) override;

private:
    class AtaSlot;
    IdeDevice* selected_drive() const { return drives_[sel_]; }
    void update_irq();

    IdeDevice* drives_[2] = {};
    AtaDrive* ata_[2] = {};
    std::unique_ptr<AtaSlot> slots_[2];
    PciIdeBusMaster* bm_;
    IdePortFilter* filter_ = nullptr;
    unsigned sel_ = 0;
    uint8_t devctl_ = 0x08;
    bool last_pending_ = false;
    IrqLine irq_;
};

// Legacy ports of a channel on the ISA side: the 8-port command block and
// the 1-port control register, answered only while `enabled` says so (the
// function decodes I/O in compatibility mode); otherwise the ports float.
class IdeLegacyPorts : public IoDevice {
public:
    using EnabledFn = bool (*)(void* ctx);
    IdeLegacyPorts(IdeChannel& ch, uint16_t cmd, uint16_t ctl, EnabledFn enabled, void* ctx)
        : ch_(ch), cmd_(cmd), ctl_(ctl), enabled_(enabled), ctx_(ctx) {}
    // Claims both ranges; false when taken.
    [[nodiscard]] bool attach(IoSpace& io);
    uint32_t io_read(uint16_t port, unsigned size) override;
    void io_write(uint16_t port, unsigned size, uint32_t value) override;

private:
    IdeChannel& ch_;
    uint16_t cmd_, ctl_;
    EnabledFn enabled_;
    void* ctx_;
};

}  // namespace emu

namespace emu {

struct DeviceContext;

// A PCI IDE function with one or two channels: programming-interface bits
// (0x80 bus master; for channel n 0x01 << 2n native, 0x02 << 2n settable),
// the native BARs (0x10 + 8n command block, 0x14 + 8n control block with
// the device control register at byte 2), the bus-master block at BAR 4
// (0x20, 16 bytes, 8 per channel) and the legacy ports and ISA interrupts
// 14 / 15 of its compatibility channels.  A channel decodes its legacy
// ports only while the function's I/O enable is set and the channel is in
// compatibility mode; in native mode it interrupts through INTA.
class PciIdeFunction : public PciFunction {
public:
    static constexpr unsigned kBmBar = 4;

    // An IDE controller's identity: class 0x0101 with `progif`, pin INTA.
    static Ids ide_ids(uint16_t vendor, uint16_t device, uint8_t revision, uint8_t progif);

    // `compat_base` is the compatibility channel of the function's channel
    // 0 (1 for a function that carries only the secondary channel).
    PciIdeFunction(DeviceContext& ctx, const Ids& ids, unsigned nchannels, unsigned compat_base);
    ~PciIdeFunction() override;

    // Claims the legacy ports of every channel and wires the ISA
    // interrupts; false when the ports are taken.
    [[nodiscard]] bool attach_legacy();

    // Puts a drive on channel `c`, position `unit`; the function owns it.
    AtaDrive& add_drive(unsigned c, unsigned unit, std::unique_ptr<BlockBacking> disk, const AtaDriveConfig& cfg);
    // Puts another kind of device there; the function owns it.
    IdeDevice& add_device(unsigned c, unsigned unit, std::unique_ptr<BlockBacking> disk,
                          std::unique_ptr<IdeDevice> dev);

    unsigned nchannels() const { return nch_; }
    Clock& clock();
    IdeChannel& channel(unsigned c) { return *ch_[c]; }
    PciIdeBusMaster& bus_master(unsigned c) { return *bm_[c]; }
    uint8_t progif() const { return static_cast<uint8_t>(class_code() & 0xff); }
    bool native(unsigned c) const { return (progif() & (0x01 << (2 * c))) != 0; }
    // Whether channel c's legacy ports answer now.
    bool legacy_decodes(unsigned c) const;

    void reset() override;
    uint32_t bar_read(unsigned bar, uint32_t off, unsigned size) override;
    void bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) override;

protected:
    // The chip's own channel enable (both on unless a chip says otherwise).
    virtual bool channel_enabled(unsigned c) const { return true; }
    // Channel c's interrupt output changed (after routing).
    virtual void channel_irq_changed(unsigned c) {}
    // Programming-interface bits software may change (0 by default).
    void set_progif_writable(uint8_t mask) { set_writable(pcicfg::kRevision + 1, 1, mask); }
    // Sends channel c's interrupt where the channel's mode says.
    void route_irq(unsigned c);

private:
    struct Link;

    DeviceContext& ctx_;
    unsigned nch_;
    unsigned compat_base_;
    std::unique_ptr<PciIdeBusMaster> bm_[2];
    std::unique_ptr<IdeChannel> ch_[2];
    std::unique_ptr<IdeLegacyPorts> legacy_[2];
    std::unique_ptr<Link> link_[2];
    IrqLine compat_irq_[2];
    std::vector<std::unique_ptr<BlockBacking>> disks_;
    std::vector<std::unique_ptr<AtaDrive>> drives_;
    std::vector<std::unique_ptr<IdeDevice>> devices_;
};

}  // namespace emu
