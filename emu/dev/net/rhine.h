// The VIA Rhine family of 10/100 Ethernet controllers (VT86C100A, VT6102,
// VT6105 and the rest).
//
// One PCI function: I/O BAR 0x10 and memory BAR 0x14 onto the same byte
// registers.  Frames move through two circular lists of 16-byte
// descriptors in host memory by bus-master DMA, one buffer per descriptor.
//
//   0x00-0x05 station address: zero at power-on except on the products
//        that load it from the EEPROM by themselves (0x3065, 0x3106)
//   0x06 receive configuration: 0x04 multicast through the hash, 0x08
//        broadcast, 0x10 promiscuous    0x07 transmit configuration
//   0x08 command (16 bits): 0x0002 start, 0x0004 stop, 0x0008 receiver
//        on, 0x0010 transmitter on, 0x0020 transmit poll, 0x0040 receive
//        poll (both read back as 0), 0x0400 full duplex, 0x8000 reset
//        (reads set for kResetUs; with the stuck-reset fault until a
//        forced reset through 0x81 bit 0x40)
//   0x0c interrupt status, write 1s to clear: 0x0001 received, 0x0002
//        sent (descriptors asking for it), 0x0008 transmit aborted,
//        0x0020 no receive descriptor (the frame is dropped and the
//        receiver waits on the same descriptor), 0x0040 bus error (DMA
//        without bus mastering, or outside memory: both engines stop),
//        0x0200 transmit underflow, 0x0800 received frame lost
//   0x0e interrupt mask; the INTA pin is status & mask
//   0x10, 0x14 multicast hash (the top 6 bits of the big-endian CRC-32)
//   0x18 current receive and 0x1c current transmit descriptor
//   0x6e, 0x6f bus configuration (kept)
//   0x70 MII management: 0x01 MDC, 0x04 data out, 0x08 host drives, 0x10
//        direct programming (the pins reach the PHYs only while set);
//        reads 0x02 as the data line
//   0x74 EEPROM control: 0x20 reloads the station address from EEPROM
//        words 0-2 (reads set for kReloadUs)
//   0x81 miscellaneous 1: 0x40 forced reset
//   0x83 sticky hardware control: bits 0-1 the power state; outside D0
//        the MAC neither sends nor receives (the VT86C100A has none)
//
// A transmit descriptor: status (0x80000000 owner; written back with
// 0x8000 error summary, 0x0100 aborted or 0x0800 underflow, collisions in
// bits 3-6), control (length in bits 0-10, 0x00800000 interrupt), buffer,
// next.  The transmitter walks owned descriptors after a poll; an aborted
// or underflowed frame halts it until the transmitter is turned on again.
// A receive descriptor: status (owner; length with FCS in bits 16-26,
// 0x0100 first and 0x0200 last buffer, 0x0001 error summary with 0x02 CRC
// or 0x20 runt), control (buffer size in bits 0-10), buffer, next.  A
// frame longer than its buffer fills it and is marked first-only.
//
// With the stuck-stop fault the first N stops of the receiver and
// transmitter asked for while the link is down do not take.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dev/context.h"
#include "dev/pci.h"

namespace emu {

struct NicModel;

class RhineWire {
public:
    virtual ~RhineWire() = default;
    // A frame leaving the chip (without FCS); the virtual time its last bit
    // has left.
    virtual uint64_t send(const uint8_t* frame, size_t len) = 0;
    // The management pins; returns the data line.
    virtual bool mdio(bool mdc, bool host_drives, bool data) { return true; }
    virtual bool link_up() { return true; }
};

class Rhine : public PciFunction {
public:
    static constexpr uint64_t kResetUs = 5, kReloadUs = 50;

    struct Options {
        uint16_t device = 0x3065;
        uint8_t revision = 0;
        bool d3 = false;                  // found in power state D3
        bool stuck_reset = false;         // resets end only when forced
        unsigned stuck_stop = 0;          // stops on link loss that fail
        std::vector<uint64_t> tx_abort;     // at the Nth frame taken up
        std::vector<uint64_t> tx_underflow; // at the Nth frame taken up
        std::vector<uint64_t> rx_lost;      // the Nth frame arriving
    };

    Rhine(DeviceContext& ctx, const Options& opt, std::vector<uint16_t>& rom, RhineWire& wire);
    ~Rhine() override;

    void reset() override;
    uint32_t bar_read(unsigned bar, uint32_t off, unsigned size) override;
    void bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) override;

    // A frame from the wire (without FCS); flags NetFrameFlag.
    void receive(const uint8_t* frame, size_t len, uint32_t flags = 0);
    bool accepts(const uint8_t* dst) const;
    uint8_t reg8(uint32_t off) { return read8(off); }
    uint64_t missed() const { return missed_; }

private:
    uint8_t read8(uint32_t off);
    void write8(uint32_t off, uint8_t v);
    void power_on();
    void command_written(uint16_t old);
    void soft_reset();
    void mac_reset();
    void raise(uint16_t bits);
    void update_irq();
    bool powered() const { return (sticky_ & 3) == 0; }
    bool dma_get(uint32_t a, void* p, size_t n);
    bool dma_put(uint32_t a, const void* p, size_t n);
    void bus_error();
    void kick_tx();
    static void tx_event(void* p) { static_cast<Rhine*>(p)->tx_run(); }
    static void reset_event(void* p) { static_cast<Rhine*>(p)->reset_done(); }
    static void reload_event(void* p) { static_cast<Rhine*>(p)->reload_done(); }
    void tx_run();
    void reset_done();
    void reload_done();

    DeviceContext& ctx_;
    Options opt_;
    std::vector<uint16_t>& rom_;
    RhineWire& wire_;
    Clock::Event tx_ev_{}, reset_ev_{}, reload_ev_{};

    uint8_t par_[6] = {}, rcr_ = 0, tcr_ = 0, bcr0_ = 0, bcr1_ = 0, mii_ = 0, eecsr_ = 0, misc1_ = 0, sticky_ = 0;
    uint16_t cmd_ = 0, isr_ = 0, imr_ = 0;
    uint32_t mar_[2] = {}, rx_cur_ = 0, tx_cur_ = 0;
    bool tx_busy_ = false, tx_halted_ = false, dead_ = false, resetting_ = false;
    bool mdio_in_ = true;
    unsigned stops_failed_ = 0;
    uint64_t tx_taken_ = 0, rx_seen_ = 0, missed_ = 0;
};

// Words 0-2 the address, the rest blank.
std::vector<uint16_t> rhine_default_rom(const uint8_t mac[6]);
const NicModel& rhine_nic_model();

}  // namespace emu
