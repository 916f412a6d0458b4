// The AMD Am53c974 PCI SCSI controller (PCI 0x1022:0x2020): a 53C9x
// initiator core on one parallel SCSI bus and the chip's scatter/gather
// DMA engine.  One I/O BAR (0x10, 128 bytes):
//
//   core register n at n * 4 (bytes): 0x00/0x04 transfer counter low and
//   middle (reads: what is left; writes: the start count), 0x08 FIFO (16
//   bytes), 0x0c command, 0x10 status (read: 0x80 interrupt, 0x20 parity
//   error, 0x10 terminal count, bits 0-2 the bus phase) / target ID
//   (write), 0x14 interrupt (read: 0x80 bus reset, 0x40 illegal command,
//   0x20 disconnect, 0x10 bus service, 0x08 function complete, 0x04
//   reselected; reading it takes the latched interrupt, its step and the
//   latched status bits, and shows the next one) / selection time-out,
//   0x18 sequence step / synchronous period, 0x1c FIFO flags (count in bits
//   0-4, step in 5-7) / synchronous offset, 0x20 configuration 1, 0x24
//   clock factor, 0x2c-0x34 configuration 2-4, 0x38 counter high.
//
//   DMA engine (32-bit): 0x40 command (0 idle, 1 blast, 2 abort, 3 start;
//   0x10 MDL mode, 0x80 towards memory), 0x44 start count, 0x48 start
//   address (the offset into the first page in MDL mode), 0x4c working
//   count, 0x50 working address, 0x54 status (0x02 error, 0x04 aborted,
//   0x08 done, 0x10 core interrupt, 0x20 blast complete), 0x58 MDL
//   address, 0x5c working MDL address.  The MDL is 17 little-endian page
//   addresses; everything it names is read and written through the
//   board's DMA path.  The engine moves bytes in pairs: a transfer towards
//   memory that stops on a phase change with an odd byte leaves that byte
//   in the core's FIFO, where a blast does not reach it.
//
// Core commands (0x80 with DMA: the counter loads from the start count,
// 0 meaning 16 MiB, and data goes through the engine): 0x00 no operation,
// 0x01 flush FIFO, 0x02 reset chip, 0x03 reset the SCSI bus, 0x10 transfer
// information (message in without DMA: one byte into the FIFO, ACK held),
// 0x11 status and message bytes (ACK held on the message), 0x12 message
// accepted (ACK released), 0x18 transfer pad, 0x1a/0x1b set/reset ATN,
// 0x41 select, 0x42 select with ATN (one message byte), 0x43 select with
// ATN and stop after it, 0x44 enable reselection (until the next
// disconnect or reselection), 0x46 select with ATN and
// three message bytes.  Selection ends with function complete and bus
// service, its sequence step telling how far it got (0 no message-out
// phase, 1 stopped after the message byte, 2 no command phase, 3 command
// phase cut short, 4 done), or function complete and disconnect when the
// target lets the bus go in it; an absent target gives a disconnect alone
// after the bus's 250 ms.  A command the DMA engine must serve waits for the
// engine's start.
//
// Faults: dma-error@cmdN makes the engine's N-th start fail (status 0x02)
// without moving a byte; the core's transfer then stops with bus service.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "dev/context.h"
#include "dev/pci.h"
#include "dev/scsi/bus.h"

namespace emu {

class Pcscp : public PciFunction, public Device {
public:
    struct Options {
        std::vector<uint64_t> dma_error_at;  // engine starts (from 1) that fail
    };
    static constexpr unsigned kFifo = 16, kMdlEntries = 17;

    Pcscp(DeviceContext& ctx, std::unique_ptr<scsi::Bus> bus, std::vector<std::unique_ptr<scsi::Medium>> media,
          const Options& o);
    ~Pcscp() override;

    void reset() override;
    uint32_t bar_read(unsigned bar, uint32_t off, unsigned size) override;
    void bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) override;

    scsi::Bus& bus() { return *bus_; }
    uint64_t dma_starts() const { return dma_starts_; }
    uint64_t bytes_moved() const { return bytes_moved_; }

private:
    enum class Wait : uint8_t { None, Selection, Service, Identify };

    void power_on();
    uint8_t core_read(unsigned reg);
    void core_write(unsigned reg, uint8_t v);
    void dma_command(uint32_t v);
    void command(uint8_t c);
    static void run_cb(void* c) { static_cast<Pcscp*>(c)->run(); }
    void run();
    void execute(uint8_t c);
    void select(uint8_t c);
    void selection_answered();
    void transfer(uint8_t c);
    void iccs();
    void msg_accepted();
    void reselected();
    void on_bus();
    void on_reset();
    void after_op();
    void latch(uint8_t intr, uint8_t step = 0);
    void update_irq();
    uint16_t lines() const;
    void drive();
    // One REQ/ACK handshake, ATN as given at ACK.
    void handshake(uint16_t out, bool atn);
    bool req_in(scsi::BusPhase p) const;
    uint8_t phase_bits() const;
    uint32_t count_max() const { return 1u << 24; }
    // The engine's side.
    bool engine_ready() const { return (dma_cmd_ & 3) == 3 && !dma_failed_; }
    bool dma_get(uint8_t& b);
    bool dma_put(uint8_t b);
    bool dma_addr(uint32_t& a);
    void dma_advance();

    DeviceContext& ctx_;
    std::unique_ptr<scsi::Bus> bus_;
    std::vector<std::unique_ptr<scsi::Medium>> media_;
    Options o_;
    Clock::Event run_ev_;

    // Core.
    uint32_t start_count_ = 0, counter_ = 0;
    std::deque<uint8_t> fifo_;
    uint8_t selid_ = 0, timeout_ = 0, synctp_ = 0, syncoff_ = 0, cfg_[5] = {}, ccf_ = 0, cfg4_ = 0;
    struct Irq {
        uint8_t intr, step, stat;
    };
    std::deque<Irq> irqs_;
    bool pending_ = false;
    uint8_t intr_ = 0, step_ = 0, stat_latch_ = 0;
    uint8_t stat_bits_ = 0;  // latched with the next interrupt (TC, PE)
    std::deque<uint8_t> cmds_;  // written, not yet run
    bool atn_ = false, ack_due_ = false, resel_ok_ = false, resel_conn_ = false, busy_ = false;
    Wait wait_ = Wait::None;
    uint8_t sel_cmd_ = 0;
    int run_polls_ = 0;

    // DMA engine.
    uint32_t dma_cmd_ = 0, stc_ = 0, spa_ = 0, wbc_ = 0, wac_ = 0, dma_stat_ = 0, smdla_ = 0, wmac_ = 0;
    unsigned mdl_index_ = 0;
    uint32_t page_ = 0, page_off_ = 0;
    bool dma_failed_ = false;
    int held_ = -1;  // a byte towards memory waiting for its pair
    uint64_t dma_starts_ = 0, bytes_moved_ = 0;
};

}  // namespace emu
