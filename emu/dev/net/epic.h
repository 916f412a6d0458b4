// The SMC 83c170/83c175 Fast Ethernet controller (EPIC/100).
//
// One PCI function: I/O BAR 0x10 and memory BAR 0x14 onto the same 32-bit
// registers.  Frames move through 16-byte descriptors in host memory by
// bus-master DMA; a transmit descriptor points at a fragment list (count,
// then up to 16 {address, length} pairs) which is sent as given.
//
//   0x00 command (write): 0x01 stop receive, 0x02 start receive, 0x04 new
//        transmit descriptors, 0x08 receive descriptors queued, 0x20/0x40
//        stop the transmit/receive DMA, 0x80 restart after an underrun
//   0x04 interrupt status, write 1s to clear: 0x01 frame received, 0x04
//        receive queue empty, 0x10 receive error, 0x20 transmit done (on
//        descriptors asking for it), 0x80 transmit queue empty, 0x100
//        underrun (the frame never reaches the wire, its descriptor stays
//        the chip's and the transmitter waits for command 0x80), 0x1000
//        fatal (cause 0x08000000 target abort, 0x04000000 master abort;
//        cleared with 0x1000); bit 0x10000 reads as set while a masked-in
//        cause is pending
//   0x08 interrupt mask    0x0c general control: 0x1 soft reset, 0x2
//        interrupt enable (the pin), 0x4000 PHY reset
//   0x14 EEPROM control: 0x01 enable, 0x02 CS, 0x04 SK, 0x08 DI; reads 0x10
//        DO, 0x20 ready (low for kEepromUs after every write)
//   0x30 MII control: (phy << 9) | (reg << 4) | 0x1 read / 0x2 write; the
//        bit reads back as busy for kMiiUs    0x34 MII data
//   0x38 MII configuration: 0x1 selects the BNC port (live only on boards
//        that have one)
//   0x40-0x48 station address, 0x50-0x5c multicast hash words (the top 6
//        bits of the big-endian CRC-32: word, then bit), 0x60 receive
//        control (0x04 broadcast, 0x08 multicast, 0x20 promiscuous), 0x70
//        transmit control, 0x84 receive and 0xc4 transmit current
//        descriptor
//
// A sent frame's descriptor status carries the collisions it met (bits
// 8-12).  Received frames carry their FCS in the reported length.  A
// board whose subsystem says fibre has a PHY register 19 the model keeps.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dev/context.h"
#include "dev/eeprom93cx6.h"
#include "dev/pci.h"

namespace emu {

struct NicModel;

class EpicWire {
public:
    virtual ~EpicWire() = default;
    // A frame leaving the chip (without FCS); returns the virtual time its
    // last bit has left; `carried` false when no link took it.
    virtual uint64_t send(const uint8_t* frame, size_t len, bool& carried) = 0;
    // PHY registers behind the management engine; false: no PHY answers.
    virtual bool phy_read(unsigned phy, unsigned reg, uint16_t& v) { return false; }
    virtual void phy_write(unsigned phy, unsigned reg, uint16_t v) {}
    // The BNC port became (or stopped being) the medium.
    virtual void bnc_selected(bool on) {}
};

class Epic : public PciFunction {
public:
    static constexpr uint64_t kEepromUs = 1, kMiiUs = 20, kResetUs = 1;
    static constexpr uint32_t kFibreSubsys = 0xa01610b8;

    struct Options {
        uint16_t device = 0x0005;  // 0x0005 83c170, 0x0006 83c175
        uint8_t revision = 0;
        uint32_t subsys = 0;       // configuration register 0x2c
        bool bnc = false;          // the board has a 10BASE2 port
        bool mem_bar = true;       // false: the I/O window alone (BAR 0x14 absent)
        std::vector<uint64_t> target_abort;  // at the Nth frame moved (either direction)
        std::vector<uint64_t> tx_underrun;   // at the Nth frame the transmitter takes up
        // {N, K}: the Nth frame taken up goes out after K collisions.
        std::vector<std::pair<uint64_t, unsigned>> collisions;
    };

    Epic(DeviceContext& ctx, const Options& opt, std::vector<uint16_t>& rom, EpicWire& wire);
    ~Epic() override;

    void reset() override;
    uint32_t bar_read(unsigned bar, uint32_t off, unsigned size) override;
    void bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) override;

    // A frame from the wire (without FCS); `flags` 1: CRC error.
    void receive(const uint8_t* frame, size_t len, uint32_t flags = 0);

    uint32_t reg(uint32_t off) { return read_reg(off); }
    bool accepts(const uint8_t* dst) const;
    bool bnc_live() const { return opt_.bnc && (miicfg_ & 1); }
    uint64_t missed() const { return missed_; }

private:
    uint32_t read_reg(uint32_t off);
    void write_reg(uint32_t off, uint32_t v);
    void chip_reset();
    void raise(uint32_t bits);
    void update_irq();
    bool dma_get(uint32_t a, void* p, size_t n);
    bool dma_put(uint32_t a, const void* p, size_t n);
    bool abort_now();
    void fatal(uint32_t cause);
    static void tx_event(void* p) { static_cast<Epic*>(p)->tx_run(); }
    static void mii_event(void* p) { static_cast<Epic*>(p)->mii_done(); }
    void tx_run();
    void mii_done();

    DeviceContext& ctx_;
    Options opt_;
    Eeprom93cx6 eeprom_;
    EpicWire& wire_;
    Clock::Event tx_ev_{}, mii_ev_{};

    uint32_t status_ = 0, mask_ = 0, genctl_ = 0, nvctl_ = 0, eectl_ = 0, test_ = 0;
    uint32_t mmctl_ = 0, mmdata_ = 0, miicfg_ = 0, rxcon_ = 0, txcon_ = 0, reg7c_ = 0;
    uint16_t lan_[3] = {}, hash_[4] = {};
    uint32_t rx_cur_ = 0, tx_cur_ = 0;
    uint64_t ee_ready_at_ = 0;
    bool rx_on_ = false, tx_busy_ = false, dead_ = false, tx_halted_ = false;
    uint16_t fibre19_ = 0;
    uint64_t moved_ = 0, missed_ = 0, tx_taken_ = 0;
};

// Words 0-2 the address, 0x2c-0x31 the 12-character name (low byte first).
std::vector<uint16_t> epic_default_rom(const uint8_t mac[6], const char* name);
const NicModel& epic_nic_model();

}  // namespace emu
