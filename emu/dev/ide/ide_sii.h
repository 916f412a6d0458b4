// Silicon Image SATALink 3112 / 3114 (vendor 0x1095) and the Intel 31244
// (vendor 0x8086, device 0x3200).
//
// Both SATALink chips keep their SATA registers in BA5 (BAR 5, 0x24): per
// port p, the 8-byte bus-master block at 0x000 / 0x008 / 0x200 / 0x208, the
// task file at 0x080 / 0x0c0 / 0x280 / 0x2c0 (register r at + r, device
// control at + 0xa), the data transfer mode at + 0x34, SControl at
// 0x100 / 0x180 / 0x300 / 0x380, SStatus + 4, SError + 8, and the cache-line
// registers at 0x40 / 0x44 / 0x240 / 0x244.  BA5 is also reached through
// configuration 0xc0 (offset) / 0xc4 (data).  Configuration 0x88: the low
// 12 bits are reset bits (0xf3 or 0xff3), bit 0x10000 read-only (the
// 3112: BA5 enabled; the 3114: 66 MHz bus); 0x40 bit 0x02 indirect access
// enable.
//
// IdeSii3112: a PCI IDE function (two native channels, BARs 0-4) with BA5
// of 512 bytes.  IdeSii3114: four ports in BA5 (1 KiB) only; ports 2 and
// 3 interrupt only while bit 0x02 (steering) of port 2's bus-master command
// is set, and that bit reads back.
//
// IdeArtisea: the 31244 in DPA mode (programming interface 0): a 64-bit
// memory BAR 0 (4 KiB) with port n at 0x200(n + 1): data 0x00, error 0x04,
// sector count 0x08, sector 0x0c, cylinder low 0x10, cylinder high 0x14
// (those four and features 0x06 take 16-bit writes, high byte first as the
// 48-bit register pairs want), drive/head 0x18, status 0x1c, command 0x1d,
// device control 0x29, bus-master command 0x70, status 0x72, table 0x74,
// SStatus / SError / SControl 0x100 / 0x104 / 0x108; window 0x340 bit
// 0x10000: spread-spectrum clocking.  In IDE mode the chip is a plain PCI
// IDE function (IdeArtiseaIde).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dev/ide/ide_promise.h"

namespace emu {

// BA5 register decoding shared by the two SATALink chips.
struct SiiPortView {
    IdeChannel* ch;
    PciIdeBusMaster* bm;
    SataPhy* phy;
};

class SiiBa5 {
public:
    static constexpr uint16_t kVendorId = 0x1095;
    // Per port: bus-master, task file, SControl.
    static constexpr uint16_t kBm[4] = {0x000, 0x008, 0x200, 0x208};
    static constexpr uint16_t kTf[4] = {0x080, 0x0c0, 0x280, 0x2c0};
    static constexpr uint16_t kSctl[4] = {0x100, 0x180, 0x300, 0x380};
    static constexpr uint16_t kCache[4] = {0x040, 0x044, 0x240, 0x244};

    explicit SiiBa5(unsigned nports) : nports_(nports) {}
    void set_port(unsigned p, SiiPortView v) { ports_[p] = v; }
    uint32_t read(uint32_t off, unsigned size);
    void write(uint32_t off, unsigned size, uint32_t v);
    void reset(const uint32_t cache_init[4]);

    // The window onto these registers in configuration space: an address
    // register and a 32-bit data register.  Says which of the two `reg`
    // was (the access is done), or None for any other register.
    enum class Window { None, Address, Data };
    Window window_read(unsigned reg, unsigned size, uint32_t& v);
    Window window_write(unsigned reg, unsigned size, uint32_t v);

    uint32_t dtm(unsigned p) const { return dtm_[p & 3]; }
    uint32_t cacheline(unsigned p) const { return cache_[p & 3]; }
    bool steering() const { return steer_; }
    // Writes to port 2's bus-master command that dropped the steering bit.
    unsigned steering_dropped() const { return steer_dropped_; }

private:
    unsigned nports_;
    SiiPortView ports_[4] = {};
    uint32_t dtm_[4] = {};
    uint32_t cache_[4] = {};
    bool steer_ = false;
    unsigned steer_dropped_ = 0;
    uint32_t ind_addr_ = 0;
};

class IdeSii3112 : public PciIdeFunction {
public:
    struct Options {
        uint16_t product = 0x3112;
        uint8_t revision = 0x02;
        bool ba5 = true;  // 0x88 bit 0x10000
        uint8_t cacheline = 0x10;  // 0: the register stays 0
        uint32_t cache_init[4] = {};
        SataPhy::Options phy;      // both ports' links
    };
    static constexpr unsigned kBa5Bar = 5;

    IdeSii3112(DeviceContext& ctx, const Options& opt);
    ~IdeSii3112() override;
    void reset() override;
    uint32_t bar_read(unsigned bar, uint32_t off, unsigned size) override;
    void bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) override;

    SiiBa5& ba5() { return ba5_; }
    SataPhy& phy(unsigned c) { return *phy_[c & 1]; }
    unsigned resets_seen() const { return resets_; }
    unsigned indirect_accesses() const { return indirect_; }

protected:
    bool cfg_read_hook(unsigned reg, unsigned size, uint32_t& v) override;
    bool cfg_write_hook(unsigned reg, unsigned size, uint32_t v) override;

private:
    Options opt_;
    std::unique_ptr<SataPhy> phy_[2];
    SiiBa5 ba5_{2};
    unsigned resets_ = 0, indirect_ = 0;
};

class IdeSii3114 : public PciFunction {
public:
    struct Options {
        uint8_t revision = 0x02;
        bool m66 = false;
        uint8_t cacheline = 0x10;  // 0: the register stays 0
        uint32_t cache_init[4] = {};
    };
    static constexpr unsigned kBa5Bar = 5;

    IdeSii3114(DeviceContext& ctx, const Options& opt);
    ~IdeSii3114() override;
    void reset() override;
    uint32_t bar_read(unsigned bar, uint32_t off, unsigned size) override;
    void bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) override;

    IdeWindowPort& port(unsigned n) { return *ports_[n & 3]; }
    SiiBa5& ba5() { return ba5_; }
    unsigned resets_seen() const { return resets_; }

protected:
    bool cfg_read_hook(unsigned reg, unsigned size, uint32_t& v) override;
    bool cfg_write_hook(unsigned reg, unsigned size, uint32_t v) override;

private:
    static void port_irq(void* f, bool);
    void update_intx();

    Options opt_;
    std::unique_ptr<IdeWindowPort> ports_[4];
    SiiBa5 ba5_{4};
    unsigned resets_ = 0;
};

class IdeArtisea : public PciFunction {
public:
    static constexpr uint16_t kVendorId = 0x8086, kDeviceId = 0x3200;
    struct Options {
        uint8_t cacheline = 0x10;  // 0: the register stays 0
        bool ssc = false;
    };

    IdeArtisea(DeviceContext& ctx, const Options& opt);
    ~IdeArtisea() override;
    void reset() override;
    uint32_t bar_read(unsigned bar, uint32_t off, unsigned size) override;
    void bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) override;

    IdeWindowPort& port(unsigned n) { return *ports_[n & 3]; }
    // 16-bit writes to the 48-bit register pairs since power-up.
    unsigned wide_writes() const { return wide_writes_; }

protected:
    bool cfg_read_hook(unsigned reg, unsigned size, uint32_t& v) override;
    bool cfg_write_hook(unsigned reg, unsigned size, uint32_t v) override;

private:
    static void port_irq(void* f, bool);
    uint32_t port_read(unsigned n, unsigned off, unsigned size);
    void port_write(unsigned n, unsigned off, unsigned size, uint32_t v);

    Options opt_;
    std::unique_ptr<IdeWindowPort> ports_[4];
    bool sizing_hi_ = false;
    unsigned wide_writes_ = 0;
};

// The 31244 in IDE mode.
class IdeArtiseaIde : public PciIdeFunction {
public:
    explicit IdeArtiseaIde(DeviceContext& ctx);
};

bool create_sii3112(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out, std::string& err);
bool create_sii3114(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out, std::string& err);
bool create_i31244(DeviceContext& ctx, const DeviceSpec& spec, unsigned dev, IdeChipBuild& out, std::string& err);

}  // namespace emu
