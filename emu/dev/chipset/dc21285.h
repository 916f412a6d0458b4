// The DC21285 host bridge: its CSR block (identification, SDRAM window,
// interrupt and fast-interrupt controllers, four timers, the serial port)
// and the CPU-side windows onto PCI configuration, I/O, memory and
// interrupt-acknowledge cycles.
#pragma once

#include <cstdint>

#include "core/clock.h"
#include "dev/device.h"
#include "dev/pci.h"

namespace emu {

class Dc21285 : public Device {
public:
    // Physical addresses of the windows the board decodes to this model.
    static constexpr uint32_t kCsrBase = 0x42000000;  // 1 MiB
    static constexpr uint32_t kIackBase = 0x79000000;
    static constexpr uint32_t kConfig1Base = 0x7a000000;  // 16 MiB
    static constexpr uint32_t kConfig0Base = 0x7b000000;  // 16 MiB
    static constexpr uint32_t kIoBase = 0x7c000000;       // 64 KiB used
    static constexpr uint32_t kMemBase = 0x80000000;      // up to 0xffffffff

    // Interrupt source numbers (bit positions in the IRQ/FIQ registers).
    enum Source : unsigned {
        kSrcSoft = 1,
        kSrcUartRx = 2,
        kSrcUartTx = 3,
        kSrcTimer1 = 4,
        kSrcTimer2 = 5,
        kSrcTimer3 = 6,
        kSrcTimer4 = 7,
        kSrcPciLine2 = 8,  // PCI interrupt lines 1..4 of bus 0 (PciBus::line_source)
        kSrcPciLine3 = 9,
        kSrcI8259 = 10,
        kSrcPciLine4 = 11,
        kSrcPciLine1 = 18,
        kSrcSerr = 23,         // PCI status: signalled system error
        kSrcSdramParity = 24,  // never raised: the model has no parity errors
        kSrcDataParity = 28,   // PCI status: master data parity error
        kSrcMasterAbort = 29,  // PCI status: received master abort
        kSrcTargetAbort = 30,  // PCI status: received target abort
        kSrcParity = 31,       // PCI status: detected parity error
    };

    Dc21285(Clock& clock, PciBus& pci, IoSpace& isa_io, uint32_t ram_bytes,
            uint32_t fclk_hz = 50'000'000);
    ~Dc21285() override;
    Dc21285(const Dc21285&) = delete;
    Dc21285& operator=(const Dc21285&) = delete;

    // Power-on state of every register, the UART's FIFOs emptied and the
    // timers stopped.  Connections (outputs, the UART sink, the acknowledge
    // and unmodelled hooks, the PCI interrupt sink) and the levels of the
    // board inputs are kept.
    void reset() override;

    // CSR block (offset within the 1 MiB window).  False: bus error.
    bool csr_read(uint32_t off, unsigned size, uint32_t& v);
    bool csr_write(uint32_t off, unsigned size, uint32_t v);

    // PCI configuration windows (offset within the 16 MiB window).  Type 0
    // decodes device from bits 11-15, function 8-10, register 0-7 on bus 0;
    // type 1 also the bus from bits 16-23 (bus 0 never answers one).  An
    // absent function reads all ones without aborting the CPU; like any
    // master abort it sets the received-master-abort status bit, which
    // drives source 29 until software writes the bit back.
    bool config_read(bool type1, uint32_t off, unsigned size, uint32_t& v);
    bool config_write(bool type1, uint32_t off, unsigned size, uint32_t v);

    // PCI I/O window: port = offset.  Ports no PCI BAR claims go to the ISA
    // space behind the PCI-ISA bridge; offsets past 64 KiB master-abort and
    // read all ones.
    bool io_read(uint32_t off, unsigned size, uint32_t& v);
    bool io_write(uint32_t off, unsigned size, uint32_t v);

    // PCI memory window: PCI address = offset.  An address no BAR claims
    // goes to ISA memory when below 16 MiB and claimed there; otherwise it
    // master-aborts and the CPU sees a bus error (what the kernel's probes of
    // absent memory expect); the master-abort status bit is set too.  A
    // target abort sets the received-target-abort bit (source 30) and is a
    // bus error as well; in the I/O window it reads all ones.
    void set_isa_memory(IsaMemSpace* mem) { isa_mem_ = mem; }
    bool mem_read(uint32_t off, unsigned size, uint32_t& v);
    bool mem_write(uint32_t off, unsigned size, uint32_t v);

    // Interrupt acknowledge: each read is one acknowledge cycle and returns
    // the vector from the connected source (the i8259 pair) zero-extended;
    // all ones (a master abort) if none is connected.
    void set_iack_source(uint8_t (*fn)(void*), void* ctx);
    bool iack_read(unsigned size, uint32_t& v);

    // Board interrupt inputs by source number (0..31), level-sensitive and
    // ORed with the model's own sources.  The PCI lines of bus 0 need no
    // wiring: the constructor installs this model as the bus's interrupt sink.
    void set_source(unsigned n, bool level);
    // A latched pulse on IRQ source n (0..31): it shows in the raw IRQ
    // status until the next read of the IRQ status register, which reports
    // it (when enabled) and clears it.  The FIQ side never sees it.
    void pulse_source(unsigned n);
    IrqLine& irq_out() { return irq_out_; }
    IrqLine& fiq_out() { return fiq_out_; }

    // Serial port.  A character the guest writes waits in the transmit FIFO
    // (16 deep with the line control's FIFO enable, else one holding
    // register) and goes to the sink when it enters the shift register,
    // which then stays busy for one character time at the programmed
    // divisor and format.  A typed byte enters the receive FIFO (16 deep)
    // when there is room and the previous one has had its character time;
    // false: retry later.
    void set_uart_sink(void (*fn)(void* ctx, uint8_t byte), void* ctx);
    // Sends what still waits in the transmit FIFO to the sink at once (the
    // board's power cut: the console log then holds all the guest wrote).
    void uart_drain_tx();
    bool uart_input(uint8_t byte);
    bool uart_rx_fifo_full() const;
    // One character (start, data, parity and stop bits) on the line, in CPU
    // cycles, at the divisor and format latched last.
    uint64_t uart_char_cycles() const;

    // Inbound PCI→SDRAM window for bus masters: a PCI bus address to a
    // physical RAM address; false outside the window or past RAM.
    bool pci_to_phys(uint32_t pci_addr, uint32_t& pa) const;

    uint32_t fclk_hz() const { return fclk_hz_; }

    // Called on every access to a CSR this model does not implement (reads
    // give 0, writes are dropped); `what` is "dc21285 csr".
    using UnmodelledHook = void (*)(void* ctx, const char* what, uint32_t off, bool write, uint32_t v);
    void set_unmodelled_hook(UnmodelledHook fn, void* ctx);

    // Raw and masked interrupt state, for tests and the debugger.
    uint32_t irq_raw() const;
    uint32_t irq_status() const { return irq_raw() & irq_enable_; }
    uint32_t fiq_status() const { return fiq_raw() & fiq_enable_; }
    // Serial line settings as last latched by a line-control write.
    uint32_t uart_divisor() const { return uart_divisor_; }
    uint32_t uart_line_control() const { return ubrlcr_h_; }

private:
    static constexpr unsigned kTimerWrap = 1u << 24;
    struct Timer {
        Dc21285* owner = nullptr;
        uint32_t load = 0;     // 24 bits
        uint32_t control = 0;  // enable, periodic, prescale bits
        // While enabled the counter held `start_value` at `start_cycle`;
        // while disabled it holds `start_value`.
        uint32_t start_value = 0xffffff;  // out of reset the counter is all ones
        uint64_t start_cycle = 0;
        uint64_t next_tick = 0;  // tick of the next zero crossing, while enabled
        Clock::Event event;
    };

    static uint32_t timer_divisor(uint32_t control);
    uint64_t timer_ticks(const Timer& t, uint64_t now) const;
    uint64_t timer_tick_cycle(const Timer& t, uint64_t tick) const;
    uint32_t timer_value_at(const Timer& t, uint64_t ticks) const;
    uint64_t timer_next_zero(const Timer& t, uint64_t after) const;
    uint32_t timer_value(const Timer& t) const;
    void timer_start(Timer& t, uint32_t value, uint64_t cycle);
    void timer_schedule(Timer& t);
    void timer_expire(Timer& t);
    void timers_catch_up();
    static void timer_event(void* ctx);
    uint32_t timer_read(Timer& t, unsigned reg);
    void timer_write(Timer& t, unsigned reg, uint32_t v);

    uint32_t uart_read(uint32_t off);
    void uart_write(uint32_t off, uint32_t v);
    unsigned uart_tx_depth() const;
    void uart_shift_out(uint8_t byte, uint64_t start);
    static void uart_tx_done(void* ctx);

    uint32_t fiq_raw() const;
    uint32_t level_raw() const;
    void master_abort();
    void target_abort();
    void update_irq();
    void unmodelled(const char* what, uint32_t off, bool write, uint32_t v);
    uint32_t csr_read32(uint32_t off);
    void csr_write32(uint32_t off, uint32_t v, uint32_t byte_mask);
    static void pci_line_changed(void* ctx, unsigned line, bool level);

    Clock& clock_;
    PciBus& pci_;
    IoSpace& isa_io_;
    IsaMemSpace* isa_mem_ = nullptr;
    uint32_t ram_bytes_;
    uint32_t fclk_hz_;

    // The bridge's own PCI header (CSR offsets 0x000-0x0ff) and control
    // registers.  Offsets in 0x000-0x0ff without a register of their own
    // read back what was written.
    uint32_t header_[64] = {};
    uint32_t sdram_mask_ = 0;
    uint32_t sdram_offset_ = 0;
    uint32_t sa110_control_ = 0;
    uint32_t irq_soft_ = 0;
    uint32_t fiq_soft_ = 0;

    // Interrupt controllers.
    uint32_t sources_ = 0;    // board inputs, by level
    uint32_t pulses_ = 0;     // latched until the next IRQ status read
    uint32_t pci_lines_ = 0;  // bus 0 interrupt lines, as source bits
    uint32_t irq_enable_ = 0;
    uint32_t fiq_enable_ = 0;
    IrqLine irq_out_;
    IrqLine fiq_out_;

    Timer timers_[4];
    uint32_t timer_latched_ = 0;  // source bits 4..7

    // Serial port.
    static constexpr unsigned kUartFifo = 16;
    uint8_t rx_fifo_[kUartFifo] = {};
    unsigned rx_head_ = 0;
    unsigned rx_count_ = 0;
    uint32_t ubrlcr_h_ = 0;
    uint32_t ubrlcr_m_ = 0;
    uint32_t ubrlcr_l_ = 0;
    uint32_t uart_divisor_ = 0;  // latched by the H_UBRLCR write
    uint32_t uart_control_ = 1;
    uint8_t tx_fifo_[kUartFifo] = {};
    unsigned tx_head_ = 0;
    unsigned tx_count_ = 0;
    bool tx_shifting_ = false;  // a character is in the shift register
    Clock::Event tx_event_;     // end of its character time
    uint64_t rx_free_at_ = 0;   // the receiver takes the next byte from here
    void (*uart_sink_)(void*, uint8_t) = nullptr;
    void* uart_sink_ctx_ = nullptr;

    uint8_t (*iack_fn_)(void*) = nullptr;
    void* iack_ctx_ = nullptr;

    UnmodelledHook unmodelled_fn_ = nullptr;
    void* unmodelled_ctx_ = nullptr;
};

}  // namespace emu
