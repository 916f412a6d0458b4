// The SiS 900 / SiS 7016 and National DP83815 / DP83820 Ethernet
// controllers: one PCI function, I/O BAR 0x10 and memory BAR 0x14 onto the
// same 32-bit registers, 16-byte descriptors in host memory by bus-master
// DMA (only while the command register allows it).
//
//   0x00 command: 0x01 transmit enable, 0x02 transmit disable, 0x04/0x08
//        receive enable/disable, 0x100 reset (reads 1 for kResetUs), 0x400
//        (SiS) the station address into filter memory
//   0x04 configuration; the DP83820's 0x2000 (64-bit slot), 0x1000000
//        (ten-bit interface) and 0x2 (125 MHz clock) appear after the
//        configuration load (0x0c bit 0x04, reads 1 for kLoadUs)
//   0x08 EEPROM pins (CS 0x08, SK 0x04, DI 0x01, DO 0x02) and MDIO (data
//        0x10, host drives 0x20, clock 0x40); SiS revision 0x91 shares its
//        EEPROM: 0x400 asks, 0x100 reads back granted, 0x200 gives it up;
//        the pins reach the EEPROM only while granted
//   0x10 interrupt status, cleared by reading: 0x01 frame received, 0x02
//        a receive descriptor asking for it done, 0x10 no receive
//        descriptor (receiver idle until enabled again), 0x20 receive FIFO
//        overrun, 0x40 frame sent, 0x80 a transmit descriptor asking for
//        it done, 0x200 transmitter idle, 0x400 underrun, 0x8000 PCI error
//        summary with the family's cause bits, 0x4000000/0x8000000 (SiS)
//        pause started/ended
//   0x14 mask, 0x18 enable (bit 0): INTA is status & mask while enabled
//   0x1c SiS 7016: MII access, (phy << 11) | (reg << 6) | 0x20 read | 0x10
//        go, busy (0x10) for kMiiUs, data in the upper half
//   0x20/0x30 transmit/receive descriptor pointers; transmit configuration
//        0x24 (0x28 DP83820): drain threshold (low 6 or 8 bits, 32-byte
//        units), fill threshold; receive configuration 0x34 (0x38 DP83820)
//   0x2c (DP83820) kept across the configuration load, cleared by reset
//   0x38 (SiS) bit 0: pause frames from the peer hold transmission;
//   0x44 (DP83820) pause control: 0x40000000 the same
//   0x48/0x4c filter address/control and data (16 bits): DP83815/20 byte
//        addresses 0, 2, 4 the station, the hash at 0x200 (32 words, CRC
//        >> 23) or 0x100 (128 words, CRC >> 21), enable 0x200000; SiS
//        word (bits 16-19) 0-2 the station, 4+ the hash of 8 (CRC >> 25)
//        or, on SiS 900 revisions 3, 0x90 and 0x91, 16 words (CRC >> 24);
//        control 0x80000000 on, 0x40000000 broadcast, 0x20000000 every
//        group, 0x10000000 every station (CRC: big-endian CRC-32)
//   0x80 + 4n (DP83815) the internal PHY's register n (PHY address 0)
//   0xbc/0xc0/0xc4 (DP83820) tag and checksum receive (0x01 strip, 0x10
//        check) and transmit (0x02 insert per descriptor, 0x08 checksums
//        per descriptor) control, the tag type
//   0xe0-0xf0 (DP83820 on the ten-bit interface) control, status (0x20
//        link, 0x04 negotiation done), advertisement, partner, expansion
//
// Descriptors: link, command/status, buffer, 0 (10/100), or link, buffer,
// command/status, extended status (DP83820).  Command/status 0x80000000
// owner, 0x40000000 more, 0x20000000 interrupt, size 0x7ff or 0xffff;
// sent frames get 0x08000000 (ok) or 0x02000000 (underrun), received ones
// owner | ok | their length with FCS, 0x80000 for a CRC error.  A DP83820
// frame longer than a receive buffer fills several descriptors chained by
// the more bit.  An underrun hits a frame longer than the drain threshold
// while the threshold is below underrun= bytes; the transmitter stops.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dev/context.h"
#include "dev/eeprom93cx6.h"
#include "dev/pci.h"

namespace emu {

struct NicModel;
class MdioSlave;

class SipWire {
public:
    virtual ~SipWire() = default;
    // A frame leaving the chip (no FCS): when its last bit has left, and
    // whether a link took it.
    virtual uint64_t send(const uint8_t* frame, size_t len, bool& carried) = 0;
    // The management bus, by register or by the serial pins.
    virtual bool phy_read(unsigned phy, unsigned reg, uint16_t& v) { return false; }
    virtual void phy_write(unsigned phy, unsigned reg, uint16_t v) {}
    virtual void mdio_pins(bool mdc, bool drives, bool data) {}
    virtual bool mdio() const { return true; }
    // The ten-bit interface's link (DP83820 without a PHY).
    virtual bool tbi_link() const { return false; }
    // Nanoseconds per bit on the wire (pause quanta are 512 bit times).
    virtual uint64_t bit_ns() const { return 10; }
};

class Sip : public PciFunction {
public:
    enum class Family { Sis900, Sis7016, Dp83815, Dp83820 };
    static constexpr uint64_t kResetUs = 2, kLoadUs = 50, kMiiUs = 10;

    struct Options {
        Family family = Family::Dp83815;
        uint8_t revision = 0;
        uint32_t subsys = 0;
        bool pci64 = false;     // DP83820 in a 64-bit slot
        bool tbi = false;       // DP83820 on the ten-bit interface
        bool no_grant = false;  // SiS 0x91: the EEPROM is never granted
        uint32_t underrun_below = 0;         // underrun=BYTES
        std::vector<uint64_t> target_abort;  // at the Nth frame moved
        uint8_t mac[6] = {};    // SiS 0x81-0x84, 0x90: the address 0x400 loads
    };

    Sip(DeviceContext& ctx, const Options& opt, std::vector<uint16_t>& rom, SipWire& wire);
    ~Sip() override;

    void reset() override;
    uint32_t bar_read(unsigned bar, uint32_t off, unsigned size) override;
    void bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) override;

    // A frame from the wire (no FCS); flags 1: CRC error.
    void receive(const uint8_t* frame, size_t len, uint32_t flags = 0);
    bool accepts(const uint8_t* dst) const;
    uint64_t missed() const { return missed_; }
    // Pause frames taken; the last one's length and how long after its
    // start the next frame left (0: none has).
    uint64_t pauses() const { return pauses_; }
    uint64_t pause_cycles() const { return pause_len_; }
    uint64_t first_after_pause() const { return first_after_; }
    bool paused() const { return pause_until_ > ctx_.clock.now(); }
    bool dp83820() const { return opt_.family == Family::Dp83820; }
    uint32_t peek(uint32_t off) { return read_reg(off, false); }

private:
    bool sis() const { return opt_.family == Family::Sis900 || opt_.family == Family::Sis7016; }
    bool sis_hash16() const {
        return opt_.family == Family::Sis900 && (opt_.revision == 3 || opt_.revision == 0x90 || opt_.revision == 0x91);
    }
    uint32_t size_mask() const { return dp83820() ? 0xffff : 0x7ff; }
    uint32_t pci_bit(unsigned which) const;  // 0 parity, 1 system, 2 master abort, 3 target abort
    uint32_t read_reg(uint32_t off, bool side_effects = true);
    void write_reg(uint32_t off, uint32_t v);
    void chip_reset();
    void power_on();
    void raise(uint32_t bits);
    void update_irq();
    bool dma_get(uint32_t a, void* p, size_t n);
    bool dma_put(uint32_t a, const void* p, size_t n);
    bool abort_now();
    void fatal(uint32_t cause);
    void mear_write(uint32_t v);
    uint16_t filter_word(unsigned at) const;
    // Descriptor words by role.
    unsigned w_cmd() const { return dp83820() ? 2 : 1; }
    unsigned w_buf() const { return dp83820() ? 1 : 2; }
    static void tx_event(void* p) { static_cast<Sip*>(p)->tx_run(); }
    static void reset_event(void* p) { static_cast<Sip*>(p)->reset_done(); }
    static void pause_event(void* p) { static_cast<Sip*>(p)->pause_done(); }
    void tx_run();
    void reset_done();
    void pause_done();
    void tx_kick();
    bool take_pause(const uint8_t* f, size_t len);
    void offload_tx(std::vector<uint8_t>& f, uint32_t ext_first, uint32_t ext_last) const;
    uint32_t offload_rx(std::vector<uint8_t>& f) const;

    DeviceContext& ctx_;
    Options opt_;
    Eeprom93cx6 eeprom_;
    SipWire& wire_;
    Clock::Event tx_ev_{}, reset_ev_{}, pause_ev_{};

    uint32_t isr_ = 0, imr_ = 0, ier_ = 0, cfg_ = 0, mear_ = 0, txdp_ = 0, rxdp_ = 0, txcfg_ = 0, rxcfg_ = 0;
    uint32_t rfcr_ = 0, flow_ = 0, pcr_ = 0, reg1c_ = 0, reg2c_ = 0, vrcr_ = 0, vtcr_ = 0, vtype_ = 0;
    uint32_t page_ = 0, pagereg_[4] = {}, tbicr_ = 0, tbiar_ = 0x0060;
    uint8_t fram_[0x400] = {};
    uint16_t sis_filter_[20] = {};
    bool rx_on_ = false, tx_on_ = false, tx_busy_ = false, dead_ = false, resetting_ = false;
    bool granted_ = false;
    uint64_t load_until_ = 0, mii_until_ = 0;
    uint64_t pause_until_ = 0;
    uint64_t fifo_at_ = 0;
    uint64_t fifo_level_ = 0;
    uint64_t moved_ = 0, missed_ = 0;
    // Pause frames taken; the last one's start and length, and when the
    // first frame after its start left (cycles, 0: none yet).
    uint64_t pauses_ = 0, pause_at_ = 0, pause_len_ = 0, first_after_ = 0;
};

// An EEPROM of 64 words in the family's layout holding `mac` (SiS
// revisions that keep the address elsewhere leave words 8-10 empty).
std::vector<uint16_t> sip_default_rom(Sip::Family f, uint8_t revision, const uint8_t mac[6]);
const NicModel& sip_nic_model();
// The four: sis900, sis7016, dp83815, dp83820.
std::span<const NicModel> sip_nic_models();

}  // namespace emu
