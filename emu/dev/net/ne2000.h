// NE1000/NE2000-compatible boards: a DP8390-class controller whose packet
// memory sits on the board, reached only through the remote DMA engine and
// the board's data port.  32 ports:
//
//   0x00-0x0f  the chip's registers, paged by command bits 6-7 (pages 0, 1,
//              2 and, on the Realtek parts, 3)
//   0x10       data port: each access moves one byte, or a word when the
//              data configuration asks for words, at the remote DMA address
//   0x1f       reset port: a write puts the chip in its reset state
//
// Packet memory: 8 KB at 8192 (NE1000, 8-bit data path) or 16 KB at 16384;
// the address PROM answers at 0-31 (each byte doubled on word boards).  A
// received frame goes at the current page with a 4-byte header (status,
// next page, byte count of header, frame and FCS), the frame and its FCS
// continuing over pages and wrapping from the stop page to the start page
// (the next page leaves room for four bytes past the count);
// a frame that would reach the boundary page is lost with the overwrite
// status.  The Realtek parts keep their configuration on page 3 and read
// 0x50 and 0x70 on page-0 registers 10 and 11.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/clock.h"

namespace emu {

class Ne2000Wire {
public:
    virtual ~Ne2000Wire() = default;
    // A frame leaving the chip; returns the virtual time its last bit is
    // gone.
    virtual uint64_t send(const uint8_t* frame, size_t len) = 0;
    virtual bool carrier() { return true; }
    // The twisted-pair port's duplex as the configuration now selects it.
    virtual void duplex_changed(bool) {}
};

class Ne2000Chip {
public:
    enum class Board { Ne1000, Ne2000, Rtl8019, Rtl8029 };
    struct Options {
        Board board = Board::Ne2000;
        std::array<uint8_t, 6> mac{};
        // The Realtek parts' power-on port selection (configuration 2 bits
        // 7-6) and duplex (configuration 3 bit 6).
        uint8_t config2 = 0x00, config3 = 0x00;
        // Remote writes of frames (with the receiver out of monitor mode),
        // counted from 1, that never report completion.
        std::vector<uint64_t> rdma_stuck;
        // The nth frame sent meets k collisions (16: aborted, not sent).
        std::vector<std::pair<uint64_t, unsigned>> collisions;
        // The nth frame stored gets a header whose next page lies outside
        // the ring (its frame and the chip's own pointer are right).
        std::vector<uint64_t> bad_header;
    };
    static constexpr uint8_t kIsrRx = 0x01, kIsrTx = 0x02, kIsrRxErr = 0x04, kIsrTxErr = 0x08, kIsrOvw = 0x10,
                             kIsrCnt = 0x20, kIsrRdc = 0x40, kIsrRst = 0x80;

    Ne2000Chip(Clock& clock, Ne2000Wire& wire, Options opt, std::function<void(bool)> irq);
    ~Ne2000Chip();
    Ne2000Chip(const Ne2000Chip&) = delete;
    Ne2000Chip& operator=(const Ne2000Chip&) = delete;

    void reset();
    // Offsets 0x00-0x1f of the board.
    uint32_t read(unsigned off, unsigned size);
    void write(unsigned off, unsigned size, uint32_t v);
    // A frame from the wire (no FCS); flags as the backends give them.
    void receive(const uint8_t* frame, size_t len, uint32_t flags = 0);

    bool realtek() const { return opt_.board == Board::Rtl8019 || opt_.board == Board::Rtl8029; }
    // The port the configuration selects now: true coax, false twisted pair.
    bool coax() const;
    bool full_duplex() const { return !coax() && (config3_ & 0x40); }
    uint8_t config2() const { return config2_; }
    uint8_t config3() const { return config3_; }
    uint8_t isr() const { return isr_; }
    uint8_t tally(unsigned n) const { return tally_[n]; }
    uint64_t frames_sent() const { return sent_; }
    uint64_t remote_writes() const { return frame_writes_; }
    // Packet memory as the chip addresses it (outside it: 0xff).
    uint8_t mem(unsigned addr) const;
    void set_mem(unsigned addr, uint8_t v);

private:
    static void tx_done(void* p);
    uint8_t reg_read(unsigned r);
    void reg_write(unsigned r, uint8_t v);
    void command(uint8_t v);
    uint8_t data_byte_read();
    void data_byte_write(uint8_t v);
    void rdma_step();
    void update_irq();
    bool accepts(const uint8_t* f, size_t len) const;
    void count(unsigned n);
    unsigned mem_base() const { return opt_.board == Board::Ne1000 ? 8192 : 16384; }
    unsigned mem_size() const { return opt_.board == Board::Ne1000 ? 8192 : 16384; }
    bool word_board() const { return opt_.board != Board::Ne1000; }

    Clock& clock_;
    Ne2000Wire& wire_;
    Options opt_;
    std::function<void(bool)> irq_;
    bool irq_level_ = false;
    Clock::Event tx_ev_{};
    std::vector<uint8_t> ram_;

    uint8_t cr_ = 0x21, isr_ = kIsrRst, imr_ = 0, dcr_ = 0, rcr_ = 0, tcr_ = 0;
    uint8_t pstart_ = 0, pstop_ = 0, bnry_ = 0, curr_ = 0, tpsr_ = 0;
    uint16_t tbcr_ = 0;
    uint16_t rsar_ = 0, rbcr_ = 0, crda_ = 0;
    uint8_t tsr_ = 0, ncr_ = 0, rsr_ = 0;
    std::array<uint8_t, 3> tally_{};
    std::array<uint8_t, 6> par_{};
    std::array<uint8_t, 8> mar_{};
    uint8_t cfg_access_ = 0, config2_ = 0, config3_ = 0;
    bool tx_busy_ = false;
    bool rdma_hold_ = false;  // this remote write never completes
    uint64_t sent_ = 0, frame_writes_ = 0, stored_ = 0;
};

}  // namespace emu

namespace emu {
struct NicModel;
// --nic ne2000: on PCI (product= one of the clone identifiers, the Realtek
// 8029 by default) or bus=isapnp with board=ne1000|ne2000|rtl8019.
const NicModel& ne2000_nic_model();
}  // namespace emu
