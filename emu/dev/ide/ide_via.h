// IDE and SATA functions of VIA south bridges and of the AMD and NVIDIA
// chips that copied VIA's timing block.
//
// IdeViaPata: a parallel-ATA function of two channels (vendor 0x1106,
// 0x1022 or 0x10de), class 0x0101xx.  Its timing block is five 32-bit
// words at 0x40 (VIA, AMD) or 0x50 (NVIDIA):
//   +0x00 IDE configuration: bit 1 enables channel 0, bit 0 channel 1
//         (a disabled channel decodes nothing)
//   +0x04 control, +0x08 data timing, +0x0c miscellaneous timing,
//   +0x10 Ultra-DMA timing: storage the driver programs and reads back.
// VIA parts come with an ISA bridge function (class 0x060100, vendor
// 0x1106) of a chosen product and revision at function 0, the IDE function
// then sitting at function 1, as on the real south bridges.
//
// IdeViaSata: a SATA function of two ports, one drive each, with the
// bus-master block at BAR 4 and the PHY registers in BAR 5: SStatus,
// SError and SControl at 0, 4 and 8 from port << shift (shift 7 for the
// VT8237 family, 6 for NVIDIA).  Native by default, on INTA.
//
// IdeVt6421: the VT6421 (0x1106:0x3249, class 0x010400): three channels,
// 0 and 1 SATA ports with a PHY each, 2 a parallel cable of two drives.
// BARs 0-2 are the channels' command blocks (16 bytes, the device control
// and alternate status register at byte 10), BAR 4 the bus-master block
// (8 bytes a channel, 32 in all), BAR 5 the PHY window (shift 6).  Always
// native, on INTA; its timing block at 0xa0 is storage.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dev/ide/ide_channel.h"
#include "dev/ide/sata_phy.h"

namespace emu {

class IdeViaPata : public PciIdeFunction {
public:
    static constexpr uint16_t kVendorVia = 0x1106, kVendorAmd = 0x1022, kVendorNvidia = 0x10de;

    struct Options {
        uint16_t vendor = kVendorVia;
        uint16_t device = 0x0571;
        uint8_t revision = 0x06;
        uint8_t progif = 0x8a;    // bus master, both channels settable, compatibility
        uint8_t enables = 0x03;   // IDE configuration bits 1 (channel 0) and 0 (channel 1)
        bool raid = false;        // class 0x0104 instead of 0x0101
    };

    IdeViaPata(DeviceContext& ctx, const Options& opt, bool multi_function);
    unsigned regbase() const { return regbase_; }
    uint32_t reg(unsigned off) const { return get32(regbase_ + off); }

protected:
    bool channel_enabled(unsigned c) const override;

private:
    unsigned regbase_;
};

// The VIA ISA bridge the parallel-ATA driver looks for.
PciFunction::Ids via_isa_bridge_ids(uint16_t product, uint8_t revision);

class IdeViaSata : public PciIdeFunction {
public:
    static constexpr unsigned kPhyBar = 5;

    struct Options {
        uint16_t vendor = IdeViaPata::kVendorVia;
        uint16_t device = 0x3149;
        uint8_t revision = 0x80;
        uint8_t progif = 0x8f;  // bus master, both channels native
        unsigned shift = 7;
        bool phy_in_memory = false;  // BAR 5 in memory space instead of I/O
        SataPhy::Options phy[2];
    };

    IdeViaSata(DeviceContext& ctx, const Options& opt);
    SataPhy& phy(unsigned port) { return *phy_[port & 1]; }

    void reset() override;
    uint32_t bar_read(unsigned bar, uint32_t off, unsigned size) override;
    void bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) override;

private:
    SataPhy* phy_at(uint32_t off, SataPhy::Reg& r);

    unsigned shift_;
    std::unique_ptr<SataPhy> phy_[2];
};

class IdeVt6421 : public PciFunction {
public:
    static constexpr uint16_t kDeviceId = 0x3249;
    static constexpr unsigned kChannels = 3, kSataPorts = 2;
    static constexpr unsigned kBmBar = 4, kPhyBar = 5, kCtlOffset = 10;

    struct Options {
        uint8_t revision = 0x50;
        SataPhy::Options phy[2];
    };

    IdeVt6421(DeviceContext& ctx, const Options& opt);
    ~IdeVt6421() override;

    AtaDrive& add_drive(unsigned c, unsigned unit, std::unique_ptr<BlockBacking> disk, const AtaDriveConfig& cfg);
    IdeChannel& channel(unsigned c) { return *ch_[c]; }
    PciIdeBusMaster& bus_master(unsigned c) { return *bm_[c]; }
    SataPhy& phy(unsigned port) { return *phy_[port & 1]; }

    void reset() override;
    uint32_t bar_read(unsigned bar, uint32_t off, unsigned size) override;
    void bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) override;

private:
    struct Link;
    void update_irq();

    DeviceContext& ctx_;
    std::unique_ptr<Link> link_[kChannels];
    std::unique_ptr<PciIdeBusMaster> bm_[kChannels];
    std::unique_ptr<IdeChannel> ch_[kChannels];
    std::unique_ptr<SataPhy> phy_[kSataPorts];
    std::vector<std::unique_ptr<BlockBacking>> disks_;
    std::vector<std::unique_ptr<AtaDrive>> drives_;
};

// The --ide chip models (core/ide_chips.h): via, amd, nvidia,
// via-sata, nvidia-sata and vt6421.
struct DeviceSpec;
struct IdeChipBuild;
bool create_via_pata(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out, std::string& err);
bool create_amd_pata(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out, std::string& err);
bool create_nvidia_pata(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out,
                        std::string& err);
bool create_via_sata(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out, std::string& err);
bool create_nvidia_sata(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out,
                        std::string& err);
bool create_vt6421(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out, std::string& err);

}  // namespace emu
