// The Realtek RTL8139 and RTL8129 Fast Ethernet controllers.
//
// One PCI function: I/O BAR 0x10 and memory BAR 0x14 onto the same
// registers (either may be left out).  The chip receives into one ring in
// host memory by bus-master DMA and sends from four slots, each a buffer
// address and a status/size register, taken in strict rotation.
//
//   0x00-0x05 station address   0x08-0x0f multicast hash (bit h = the top
//        6 bits of the big-endian CRC-32)
//   0x10-0x1c slot status: written with the size (bits 0-12) and the early
//        threshold (bits 16-21, units of 32 bytes), which starts the slot;
//        reads 0x2000 own, 0x8000 sent, 0x4000 underrun, 0x40000000
//        aborted, 0x80000000 carrier lost, bits 24-27 collisions
//   0x20-0x2c slot buffer address   0x30 ring address
//   0x37 command: 0x10 reset (reads set until done), 0x08 receiver, 0x04
//        transmitter; reads 0x01 while the ring holds nothing unread.
//        Turning the receiver off puts both ring pointers back to the
//        start, the transmitter off the rotation to slot 0.
//   0x38 read pointer (the driver's offset minus 16)   0x3a write pointer
//   0x3c interrupt mask   0x3e status, write 1s to clear: 0x01 received,
//        0x02 receive error, 0x04 sent, 0x08 transmit error, 0x10 ring
//        overflow, 0x8000 system error
//   0x40 transmit configuration   0x44 receive configuration: 0x01 all
//        unicast, 0x02 own address, 0x04 multicast, 0x08 broadcast, 0x80
//        no wrap, bits 11-12 the ring size (8 KB << n, plus 16)
//   0x4c missed frames   0x50 EEPROM: 0x80 program mode, 0x08 CS, 0x04 SK,
//        0x02 DI; reads 0x01 DO   0x52 configuration 1
//   0x5a (RTL8129) management pins: 0x80 host drives, 0x04 data out,
//        0x02 data in, 0x01 clock, to an external PHY
//   0x62-0x6a (RTL8139) the internal PHY's registers 0, 1, 4, 5, 6
//
// Each received frame goes at the write pointer behind a 4-byte header
// (status 0x01 good, 0x2000 broadcast, 0x4000 own address, 0x8000
// multicast; the length with the FCS), the next one at the following
// 4-byte boundary; offsets wrap at the ring's end.  While the chip still
// moves a frame in (kRxDmaNsPerByte), its header's length reads 0xfff0.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dev/context.h"
#include "dev/eeprom93cx6.h"
#include "dev/pci.h"

namespace emu {

struct NicModel;

class Rtl81x9Wire {
public:
    virtual ~Rtl81x9Wire() = default;
    // A frame leaving the chip (without FCS); returns the virtual time its
    // last bit has left; `carried` false when no link took it.
    virtual uint64_t send(const uint8_t* frame, size_t len, bool& carried) = 0;
    // The internal PHY's register (RTL8139); false: none.
    virtual bool phy_read(unsigned reg, uint16_t& v) { return false; }
    virtual void phy_write(unsigned reg, uint16_t v) {}
    // The management pins (RTL8129): the data line as it then is.
    virtual bool mdio(bool mdc, bool host_drives, bool data) { return true; }
};

class Rtl81x9 : public PciFunction {
public:
    static constexpr uint64_t kResetUs = 5, kRxDmaNsPerByte = 10;
    static constexpr uint32_t kRingSlack = 16;

    struct Options {
        uint16_t vendor = 0x10ec, device = 0x8139;
        uint8_t revision = 0x10;
        uint32_t subsys = 0;
        bool rtl8129 = false;        // the external PHY on 0x5a
        bool io_bar = true, mem_bar = true;
        std::vector<uint64_t> bad_header;  // the Nth frame taken in gets a broken header
        std::vector<uint64_t> tx_underrun;  // the Nth frame taken up underruns
        std::vector<uint64_t> tx_abort;     // the Nth frame taken up is aborted
        // Frames longer than the early threshold underrun while the
        // threshold is below this (units of 32 bytes; 0: never).
        unsigned underrun_below = 0;
    };

    Rtl81x9(DeviceContext& ctx, const Options& opt, std::vector<uint16_t>& rom, unsigned rom_bits, Rtl81x9Wire& wire);
    ~Rtl81x9() override;

    void reset() override;
    uint32_t bar_read(unsigned bar, uint32_t off, unsigned size) override;
    void bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) override;

    // A frame from the wire (without FCS); `flags` 1: CRC error.
    void receive(const uint8_t* frame, size_t len, uint32_t flags = 0);

    bool accepts(const uint8_t* dst) const;
    uint32_t ring_size() const { return 8192u << ((rcr_ >> 11) & 3); }
    uint16_t write_ptr() const { return static_cast<uint16_t>(cbr_); }
    uint32_t missed() const { return mpc_; }
    uint16_t isr() const { return isr_; }
    unsigned next_slot() const { return tx_next_; }

private:
    uint32_t read_reg(uint32_t off, unsigned size);
    void write_reg(uint32_t off, unsigned size, uint32_t v);
    void chip_reset();
    void rx_reset();
    void raise(uint16_t bits);
    void update_irq();
    bool dma_get(uint32_t a, void* p, size_t n);
    bool dma_put(uint32_t a, const void* p, size_t n);
    bool ring_put(uint32_t off, const void* p, size_t n);
    bool rx_empty() const;
    void rx_finish();
    void tx_kick();
    static void tx_event(void* p) { static_cast<Rtl81x9*>(p)->tx_run(); }
    static void rx_event(void* p) { static_cast<Rtl81x9*>(p)->rx_finish(); }
    static void reset_event(void* p) { static_cast<Rtl81x9*>(p)->reset_done(); }
    void tx_run();
    void reset_done();

    DeviceContext& ctx_;
    Options opt_;
    Eeprom93cx6 eeprom_;
    Rtl81x9Wire& wire_;
    Clock::Event tx_ev_{}, rx_ev_{}, reset_ev_{};

    uint8_t regs_[256] = {};  // plain registers (address, hash, configuration)
    uint32_t tsd_[4] = {}, tsad_[4] = {};
    bool tx_pending_[4] = {};
    unsigned tx_next_ = 0;
    bool tx_busy_ = false;
    uint32_t rbstart_ = 0, tcr_ = 0, rcr_ = 0, mpc_ = 0;
    uint16_t capr_ = 0xfff0, imr_ = 0, isr_ = 0;
    uint32_t cbr_ = 0;
    uint8_t cr_ = 0, eecr_ = 0, mii_ = 0;
    bool resetting_ = false;
    // The frame still moving in: its header's offset and final word.
    bool rx_moving_ = false;
    uint32_t rx_hdr_off_ = 0, rx_hdr_ = 0;
    uint64_t rx_taken_ = 0, tx_taken_ = 0;
};

// Word 0 0x8129, words 7-9 the address (low byte first); 64 words (a
// 93C46) or 128 (a 93C56).
std::vector<uint16_t> rtl81x9_default_rom(const uint8_t mac[6], size_t words);
const NicModel& rtl8139_nic_model();
const NicModel& rtl8129_nic_model();

}  // namespace emu
