// The Symbios Logic / LSI 53c8xx family of PCI SCSI controllers
// (53c810 ... 53c1010), with its SCRIPTS processor.
//
// PCI: vendor 0x1000, the product and revision chosen; class 0x010000,
// INTA.  BAR 0x10 the registers in I/O space (256 bytes), BAR 0x14 the same
// registers in memory (1 KiB; with `bar64` a 64-bit BAR taking 0x14-0x18),
// and on the products with on-chip script RAM (4 or 8 KiB) BAR 0x18 (0x1c
// with `bar64`) that RAM, unless the model is built without it.
//
// Registers (the chip's register map; offsets as in scripts_isa.h):
//   ISTAT 0x14: 0x80 abort, 0x40 software reset, 0x20 signal (set by the
//     host, cleared by reading CTEST2), 0x10 semaphore, 0x08 connected,
//     0x04 interrupt on the fly (written 1 clears), 0x02 SCSI and 0x01 DMA
//     interrupt pending;
//   DSTAT 0x0c (read clears): 0x80 DMA FIFO empty, 0x20 bus fault, 0x10
//     abort, 0x08 single step, 0x04 script interrupt, 0x01 illegal
//     instruction; SIST0/SIST1 0x42/0x43 (read clears): 0x80 phase
//     mismatch, 0x08 gross error, 0x04 unexpected disconnect, 0x02 bus
//     reset, 0x01 parity; 0x04 (SIST1) selection time-out, 0x10 bus mode
//     change.  DIEN, SIEN0 and SIEN1 choose which of them interrupt; every
//     one of them halts the SCRIPTS processor;
//   DSP 0x2c: writing its last byte starts the processor there (with DMODE
//     bit 0x01 only DCNTL bit 0x04 does); DCNTL 0x10 single step, 0x04
//     start/continue; DSPS 0x30 the interrupt code; DSA 0x10; TEMP 0x1c
//     (CALL's return address); DBC/DCMD 0x24-0x27, DNAD 0x28 after a block
//     move stopped by a phase mismatch (what is left, where it goes on);
//   SCRATCHA 0x34, SCRATCHB 0x5c and, with ten scratch registers,
//     SCRATCHC-J 0x60-0x7f;
//   FIFO state after a data-out mismatch: the chip has fetched ahead, so
//     DBC excludes the bytes still in the DMA FIFO (DFIFO 0x20, with
//     CTEST5 bits 0-1 the 10-bit count of the large FIFO (CTEST5 0x20), or
//     DFBC 0xf0 on the chips that have it; DFIFO - DBC counts them) and in
//     the SCSI output latch (SSTAT0 0x20, SSTAT2 0x20 for a wide bus's
//     high byte).  CTEST3 0x04 and STEST3 0x04 clear them; bytes left
//     there go out ahead of the next data-out move's;
//   STEST1 0x4d: 0x08 starts the clock doubler/quadrupler, whose lock shows
//     as STEST4 0x20 (40 us later; never with `pll=stuck`), 0x04 selects
//     it (counted as unsafe unless locked and STEST3 0x20 halts the
//     clock); STEST4 bits 6-7 the bus mode (0x80 single-ended, 0xc0 LVD);
//   SCNTL1 0x08 asserts RST; SCID 0x04 (0x40 answers reselections), STIME0
//     low nibble the selection time-out (0.125 ms << (n - 1)); SCNTL3 bit
//     0x08 wide, SXFER low 6 bits the synchronous offset, SCNTL4 0xbc.
//
// The SCRIPTS processor fetches from host memory (bus-master DMA, never
// the CPU's caches) or from its own RAM when an address falls in the RAM
// BAR, and runs block moves (direct, indirect, table-indirect through DSA;
// one REQ/ACK handshake per byte or wide word on the bus's signals, ACK
// held after the last message-in byte until CLEAR ACK, ATN dropped before
// the last message-out byte), SELECT (direct or from a table word: SCNTL3,
// ID, SXFER, SCNTL4), WAIT DISCONNECT, WAIT RESELECT (jumping when the
// host signals), SET/CLEAR ATN, ACK, TARGET, CARRY, the register moves,
// JUMP/CALL/RETURN/INT/INTFLY with phase, data/mask and carry compares,
// memory moves and LOAD/STORE.  On a wide bus a chained move (CHMOV)
// that ends on an odd byte keeps it for the next move (data out: SCNTL2
// 0x08, data in: SWIDE with SCNTL2 0x01; writing the bit clears it); a
// plain MOVE sends its odd last byte alone.  A data phase whose width,
// synchronous offset or DT clocking the chip's SCNTL3/SXFER/SCNTL4 do not
// match with what the target agreed is a gross error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dev/context.h"
#include "dev/device.h"
#include "dev/pci.h"
#include "dev/scsi/bus.h"

namespace emu::scsi {

class Sym53c8xx final : public PciFunction, public Device {
public:
    // The chip's own properties by product and revision.
    enum : uint32_t {
        kWide = 0x1,
        kUltra2 = 0x4,
        kUltra3 = 0x8,
        kDoubler = 0x400,
        kQuadrupler = 0x800,
        kLargeFifo = 0x1000,
        kRam = 0x4000,
        kLoadStore = 0x8000,
        kTenScratch = 0x10000,
        kDfbc = 0x20000,
    };
    struct Product {
        uint16_t id;
        uint8_t min_rev;
        const char* name;
        uint32_t features;
        uint16_t ram_bytes;
    };
    // The row for `product` at `rev`: the highest minimum revision not
    // above it; nullptr for an unknown product.
    static const Product* lookup(uint16_t product, uint8_t rev);
    static std::string products_help();

    struct Options {
        uint16_t product = 0x01;
        uint8_t rev = 0x12;
        bool ram = true;
        bool bar64 = false;
        bool pll_stuck = false;
        // Faults for a driver's bounded waits: the processor never runs
        // (DSP writes are taken and nothing happens), CTEST3's FIFO clear
        // never finishes.
        bool scripts_stuck = false;
        bool fifo_stuck = false;
        std::vector<uint64_t> mode_change_ms;
        std::string trace_path;
    };

    Sym53c8xx(DeviceContext& ctx, const Options& o, std::unique_ptr<Bus> bus,
              std::vector<std::unique_ptr<Medium>> media = {});
    ~Sym53c8xx() override;

    void reset() override;
    uint32_t bar_read(unsigned bar, uint32_t off, unsigned size) override;
    void bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) override;
    uint8_t* bar_host_ptr(unsigned bar) override;

    const Product& product() const { return *prod_; }
    Bus& bus() { return *bus_; }
    // For tests: a register's bits without a read's side effects.
    uint8_t peek(unsigned off) const;
    uint32_t peek32(unsigned off) const;
    bool halted() const { return run_ == Run::Halted; }
    uint64_t instructions() const { return executed_; }
    uint64_t unsafe_clock_switches() const { return unsafe_clock_; }
    std::vector<uint8_t>& ram() { return ram_; }
    // False when trace=FILE could not be opened for writing.
    bool trace_open() const { return o_.trace_path.empty() || trace_; }

protected:
    bool cfg_read_hook(unsigned reg, unsigned size, uint32_t& v) override;

private:
    enum class Run : uint8_t { Halted, Running, WaitSelect, WaitReselect, WaitDisconnect };
    static Ids ids(const Product& p, uint8_t rev);
    void power_on();
    void chip_reset();

    // Registers as the host sees them.
    uint8_t read8(unsigned off);
    void write8(unsigned off, uint8_t v);
    // As the SCRIPTS processor sees them (register moves, LOAD/STORE).
    uint8_t script_read8(unsigned off);
    void script_write8(unsigned off, uint8_t v);
    void common_write8(unsigned off, uint8_t v);
    uint32_t reg32(unsigned off) const;
    void set_reg32(unsigned off, uint32_t v);
    void update_irq();

    // Memory as the processor reaches it: its RAM or bus-master DMA.
    bool mem_read(uint32_t addr, void* out, size_t n);
    bool mem_write(uint32_t addr, const void* in, size_t n);
    bool mem_read32(uint32_t addr, uint32_t& v);

    void start(uint32_t dsp);
    void schedule_run(uint64_t delay_ns);
    static void run_cb(void* p);
    void run();
    // One instruction; false when the processor stopped (halt or wait).
    bool step();
    void halt();
    void dma_int(uint8_t bits);
    void scsi_int(uint16_t bits);
    void trace(const std::string& line);

    bool block_move(uint32_t w0, uint32_t w1);
    bool io(uint32_t w0, uint32_t w1);
    bool select(uint32_t w0, uint32_t w1);
    bool wait_reselect(uint32_t w0, uint32_t w1);
    bool register_move(uint32_t w0);
    bool transfer(uint32_t w0, uint32_t w1);
    bool memory_move(uint32_t w0, uint32_t w1, uint32_t w2);
    // The register offset of [addr, addr + n) when it lies in the chip's own
    // memory BAR (a memory move's cycle the chip answers itself).
    bool own_registers(uint32_t addr, size_t n, unsigned& off);
    bool load_store(uint32_t w0, uint32_t w1);
    uint32_t jump_target(uint32_t w1, bool rel) const;

    // Bus side.
    bool target_connected() const;
    bool reselection_for_us() const;
    void answer_reselection();
    void drive(uint16_t extra = 0, uint16_t data = 0);
    void on_bus();
    void on_bus_reset();
    static void sel_timeout_cb(void* p);
    static void pll_cb(void* p);
    static void mode_cb(void* p);
    uint8_t sbcl() const;

    DeviceContext& ctx_;
    Options o_;
    const Product* prod_;
    std::vector<std::unique_ptr<Medium>> media_;  // outlives the bus's units
    std::unique_ptr<Bus> bus_;
    std::vector<uint8_t> ram_;
    unsigned ram_bar_ = 6;
    FILE* trace_ = nullptr;

    uint8_t r_[256] = {};
    uint8_t dstat_ = 0;   // latched DMA interrupt bits
    uint16_t sist_ = 0;   // SIST0 | SIST1 << 8
    bool sigp_ = false, intf_ = false, abrt_ = false, srst_ = false, sem_ = false;
    bool carry_ = false;
    bool atn_ = false, ack_held_ = false, rst_ = false;
    bool was_connected_ = false;
    unsigned peer_ = 0;  // the target connected last: selected, or reselecting us
    uint8_t latched_phase_ = 0;
    std::vector<uint8_t> dma_fifo_;  // fetched, not sent
    unsigned sodl_ = 0;              // bytes of them in the SCSI output latch
    uint8_t swide_ = 0;              // a wide data-in word's odd high byte
    bool wsr_ = false;
    uint8_t wss_byte_ = 0;           // a chained wide data-out move's odd last byte
    bool wss_ = false;
    uint8_t mode_ = 0x80;
    bool pll_on_ = false, pll_locked_ = false;
    uint64_t unsafe_clock_ = 0;

    Run run_ = Run::Halted;
    bool in_run_ = false;
    bool stop_ = false;  // an interrupt stopped the current instruction
    uint32_t dsp_ = 0, ins_ = 0;  // next instruction, current one
    uint64_t ns_ = 0;             // time the current batch has used
    uint64_t executed_ = 0;
    Clock::Event run_ev_, sel_ev_, pll_ev_;
    std::vector<std::unique_ptr<Clock::Event>> mode_evs_;
};

}  // namespace emu::scsi
