// The Intel i8255x PCI Fast Ethernet controllers (i82557 ... i82551).
//
// BAR 0 memory and BAR 1 I/O onto the system control block (SCB):
//   0  status: bits 2-5 receive-unit state (0 idle, 1 suspended, 2 no
//      resources, 4 ready), bits 6-7 command-unit state (0 idle,
//      1 suspended, 2 active)
//   1  status/acknowledge, write one to clear: 0x80 command done with its
//      interrupt bit, 0x40 frame received, 0x20 command unit left active,
//      0x10 receive unit not ready, 0x08 MDI done, 0x04 software interrupt
//   2  command: high nibble command unit (1 start, 2 resume, 4 load dump
//      address, 5 dump, 6 load base, 7 dump and reset), low nibble receive
//      unit (1 start, 2 resume, 4 abort, 6 load base).  The byte reads
//      back until the chip takes the command, kScbUs later; a scb-stuck
//      fault keeps the Nth command there until a port reset.
//   3  interrupt control: bit 0 masks the line, bit 1 raises 0x04
//   4  general pointer (relative to the loaded base)
//   8  port: low nibble 0 software reset, 2 selective reset
//   14 EEPROM: 0x1 SK, 0x2 CS, 0x4 DI, 0x8 DO
//   16 MDI: data 0-15, register 16-20, PHY 21-25, opcode 26-27 (1 write,
//      2 read), 28 ready (kMdiUs after the write), 29 interrupt on done
//
// The command unit walks a list of blocks {status, command, link}: no-op,
// individual address, configure, multicast (exact list), transmit
// (simplified or flexible; extended blocks take two inline descriptors;
// the offload block of the i82550 class computes checksums and inserts a
// VLAN tag), microcode (recorded), dump.  Bit 13 interrupts, bit 14
// suspends (resume continues at the link), bit 15 ends the list.
//
// The receive unit fills simplified-mode frame descriptors: data after
// the 16-byte descriptor, or 32 with the extended format (configure byte 7
// bit 5), whose bytes 16-17 hold a stripped VLAN tag and byte 22 the
// checksum status.  The i82559 generation appends the TCP/UDP sum word
// when configure byte 9 bit 0 asks.  Lengths without FCS.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "dev/context.h"
#include "dev/eeprom93cx6.h"
#include "dev/pci.h"

namespace emu {

struct NicModel;

// What the chip reaches beyond its pins.
class I8255xWire {
public:
    virtual ~I8255xWire() = default;
    // A frame leaving the chip (padded, no FCS); returns when its last bit
    // has left.  `carried` false: no link took it.
    virtual uint64_t send(const uint8_t* frame, size_t len, bool& carried) = 0;
    virtual uint16_t phy_read(unsigned phy, unsigned reg) { return 0xffff; }
    virtual void phy_write(unsigned phy, unsigned reg, uint16_t v) {}
};

class I8255x : public PciFunction {
public:
    static constexpr uint64_t kScbUs = 2, kMdiUs = 20, kCbUs = 1;

    struct Options {
        uint16_t device = 0x1229;
        uint8_t revision = 8;
        uint32_t subsys = 0;
        uint64_t scb_stuck = 0;  // 1-based command number that is never taken
        // With a mask, only commands whose masked byte equals scb_stuck_kind
        // count towards scb_stuck, so the fault lands on one kind of command
        // however the others interleave with it.
        uint8_t scb_stuck_mask = 0, scb_stuck_kind = 0;
    };

    I8255x(DeviceContext& ctx, const Options& opt, std::vector<uint16_t>& rom, unsigned rom_bits, I8255xWire& wire);
    ~I8255x() override;

    void reset() override;
    uint32_t bar_read(unsigned bar, uint32_t off, unsigned size) override;
    void bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) override;

    // A frame from the wire, without FCS; false when it was not taken.
    // flags: those of the port (0x4 a runt, not padded).
    bool receive(const uint8_t* frame, size_t len, uint32_t flags = 0);

    // Generation by revision: offload (extended descriptors, checksums,
    // VLAN, flow control) from 12, the sum trailer from 6 to 11.
    bool offload_gen() const { return opt_.revision >= 12; }
    bool trailer_gen() const { return opt_.revision >= 6 && opt_.revision < 12; }

    // For tests and the stats line.
    const std::array<uint8_t, 32>& config() const { return config_; }
    const uint8_t* station() const { return ia_; }
    const std::vector<std::array<uint8_t, 6>>& multicast() const { return mc_; }
    const std::vector<uint32_t>& microcode() const { return ucode_; }
    bool accepts(const uint8_t* dst) const;
    uint64_t frames_sent() const { return tx_frames_; }
    uint64_t frames_received() const { return rx_frames_; }

private:
    enum Cu : uint8_t { CuIdle = 0, CuSuspended = 1, CuActive = 2 };
    enum Ru : uint8_t { RuIdle = 0, RuSuspended = 1, RuNoRes = 2, RuReady = 4 };

    uint8_t reg8(unsigned off);
    void write8(unsigned off, uint8_t v);
    void port_reset(bool selective);
    void update_irq();
    void raise(uint8_t bits);
    bool dma_get(uint32_t a, void* p, size_t n);
    bool dma_put(uint32_t a, const void* p, size_t n);
    uint32_t get32(uint32_t a, bool& ok);
    static void scb_event(void* p) { static_cast<I8255x*>(p)->scb_take(); }
    void scb_take();
    static void cu_event(void* p) { static_cast<I8255x*>(p)->cu_step(); }
    void cu_step();
    bool transmit(uint32_t cb, uint16_t cmd);
    void dump(bool reset_counters);

    DeviceContext& ctx_;
    Options opt_;
    Eeprom93cx6 eeprom_;
    I8255xWire& wire_;

    uint8_t statack_ = 0, cmd_ = 0, intctl_ = 0;
    uint32_t gp_ = 0, cu_base_ = 0, ru_base_ = 0, dump_addr_ = 0;
    uint16_t eectl_ = 0;
    uint32_t mdi_ = 0;
    uint64_t mdi_until_ = 0;
    uint64_t cmds_ = 0;
    bool stuck_ = false;
    uint64_t kind_cmds_ = 0;
    Clock::Event scb_ev_{}, cu_ev_{};

    Cu cu_ = CuIdle;
    Ru ru_ = RuIdle;
    uint32_t cu_cur_ = 0, ru_cur_ = 0;

    std::array<uint8_t, 32> config_{};
    uint8_t ia_[6] = {};
    std::vector<std::array<uint8_t, 6>> mc_;
    std::vector<uint32_t> ucode_;
    uint32_t counters_[20] = {};
    uint64_t tx_frames_ = 0, rx_frames_ = 0, tx_done_ = 0;
};

// The EEPROM a board carries when none is given: station address, word 6
// the PHY (type << 8 | address; type 6 is the 80c24 serial interface),
// word 10 with dynamic standby on, the 0xBABA sum in the last word.
std::vector<uint16_t> i8255x_default_eeprom(const uint8_t mac[6], unsigned words, unsigned phy_type,
                                            unsigned phy_addr);
// The --nic row of the model (board/nic/i8255x_nic.cpp).
const NicModel& i8255x_nic_model();

}  // namespace emu
