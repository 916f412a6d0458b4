// Promise IDE and SATA controllers (vendor 0x105a).
//
// IdePromise: the Ultra parallel-ATA chips, native on INTA.  Configuration
// 0x50 is the state word (0x01 RAID mode, writable; 0x80 native; channel
// enables 0x02 << c on the Ultra33, 0x1000 << c on the others; 0x400 << c
// no 80-wire cable), 0x60 + 8c + 4d the drive timing words.  The
// bus-master block (BAR 4, 64 bytes) holds besides the two engines 0x11
// the Ultra-66 byte, 0x1a / 0x1b the mode bytes, 0x1c the system control
// word (bits 0x400 << 4c read as channel c's interrupt), 0x20 + 4c the
// ATAPI / 48-bit control words.  The new chips (Ultra100TX2, Ultra133)
// answer 8c + 3 with 0x04 for a 40-wire cable.
//
// IdePdcSata: the SATA chips, everything in BAR 3 (0x1c, 4 KiB): channel n
// at 0x200 + 0x80n with task-file register r at 4r, device control at
// 0x38, the descriptor-table pointer at 0x44, the channel status at 0x48
// and the DMA command word at 0x60 (0x80 start, 0x40 memory to device,
// 0x800 resets the channel's engine); SATA status, error, control at
// 0x400 + 0x100n; 0x40 the interrupt status (bit n + 1 latched when channel
// n interrupts, written ones clear it), 4(n + 1) channel n's acknowledge
// (a write clears its engine's interrupt).  BAR 4 (0x20) only has to map.
// Ports 0-3 are SATA on the four-port products; on the combo products
// port 2 is parallel (two drives); the Ultra/133 products are parallel,
// 2 + bit 0 + bit 1 of window word 0x48 channels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/ide_chips.h"
#include "dev/ide/ide_channel.h"
#include "dev/ide/sata_phy.h"

namespace emu {

// One channel of a chip whose registers all sit in a window: the task
// file, a bus-master engine and, for a SATA port, its PHY.
class IdeWindowPort {
public:
    IdeWindowPort(DeviceContext& ctx, PciFunction& fn, bool sata);
    ~IdeWindowPort();
    IdeWindowPort(const IdeWindowPort&) = delete;
    IdeWindowPort& operator=(const IdeWindowPort&) = delete;

    IdeChannel& channel() { return *ch_; }
    PciIdeBusMaster& bus_master() { return *bm_; }
    SataPhy* phy() { return phy_.get(); }
    AtaDrive& add_drive(unsigned unit, std::unique_ptr<BlockBacking> disk, const AtaDriveConfig& cfg);
    void reset();
    // The channel's interrupt output changed.
    void on_irq(void (*fn)(void*, bool), void* ctx) { ch_->irq().connect(fn, ctx); }

private:
    DeviceContext& ctx_;
    PciFunction& fn_;
    std::unique_ptr<PciIdeBusMaster> bm_;
    std::unique_ptr<IdeChannel> ch_;
    std::unique_ptr<SataPhy> phy_;
    std::vector<std::unique_ptr<BlockBacking>> disks_;
    std::vector<std::unique_ptr<AtaDrive>> drives_;
};

class IdePromise : public PciIdeFunction {
public:
    static constexpr uint16_t kVendorId = 0x105a;

    struct Options {
        uint16_t product = 0x4d38;  // Ultra66
        uint8_t revision = 0x01;
        bool cable40[2] = {false, false};
        bool raid = false;             // state word bit 0x01 set at power-up
        bool second_disabled = false;  // old chips: channel 1's enable clear
        bool bm_bar = true;            // false: no bus-master block (BAR 4 reads 0)
    };

    IdePromise(DeviceContext& ctx, const Options& opt);
    void reset() override;
    uint32_t bar_read(unsigned bar, uint32_t off, unsigned size) override;
    void bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) override;

    bool new_chip() const;
    uint32_t state() const { return get32(kState); }
    uint32_t timing(unsigned c, unsigned d) const { return get32(kTiming + 8 * (c & 1) + 4 * (d & 1)); }
    uint8_t chip_byte(unsigned off) const { return regs_[off & 63]; }
    uint32_t chip_word(unsigned off) const;
    // Whether channel c's index byte got 0x0b since power-up.
    bool mode_index_written(unsigned c) const { return index_written_[c & 1]; }

    static constexpr unsigned kState = 0x50, kTiming = 0x60;

protected:
    bool channel_enabled(unsigned c) const override;

private:
    Options opt_;
    uint8_t regs_[64] = {};
    bool index_written_[2] = {};
};

class IdePdcSata : public PciFunction {
public:
    static constexpr uint16_t kVendorId = 0x105a;
    static constexpr unsigned kWindowBar = 3, kBmBar = 4;

    struct Options {
        uint16_t product = 0x3318;
        uint8_t pata_bits = 0;  // Ultra/133 products: window word 0x48
        bool bm_bar = true;     // BAR 4 present
        SataPhy::Options phy;
    };

    IdePdcSata(DeviceContext& ctx, const Options& opt);
    ~IdePdcSata() override;
    void reset() override;
    uint32_t bar_read(unsigned bar, uint32_t off, unsigned size) override;
    void bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) override;

    unsigned nports() const { return static_cast<unsigned>(ports_.size()); }
    IdeWindowPort& port(unsigned n) { return *ports_[n]; }
    uint32_t word(unsigned off) const;  // window words outside the ports
    uint32_t dma_command(unsigned n) const { return cmd_[n & 3]; }
    // Channel-engine resets (0x800 written) of port n since power-up.
    unsigned engine_resets(unsigned n) const { return resets_[n & 3]; }
    // Test hook: the next interrupt of port n comes with an error status.
    void fail_next_status(unsigned n) { fail_status_[n & 3] = true; }

private:
    struct Link {
        IdePdcSata* f;
        unsigned n;
    };
    static void port_irq(void* l, bool level);
    void update_intx();
    uint32_t port_read(unsigned n, unsigned off, unsigned size);
    void port_write(unsigned n, unsigned off, unsigned size, uint32_t v);

    Options opt_;
    std::vector<std::unique_ptr<IdeWindowPort>> ports_;
    std::vector<std::unique_ptr<Link>> links_;
    uint32_t words_[0x80 / 4] = {};  // window 0x00-0x7f
    uint32_t cmd_[4] = {};
    uint32_t latched_ = 0;
    unsigned resets_[4] = {};
    bool fail_status_[4] = {};
    bool error_status_[4] = {};
};

// --ide create functions.
bool create_promise(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out, std::string& err);
bool create_pdcsata(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out, std::string& err);

}  // namespace emu
