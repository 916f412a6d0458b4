// An NS8250/16450/16550/16550A UART at eight ISA ports.
//
// Registers: receive/transmit and the divisor latch at 0 and 1 (LCR bit
// 0x80), IER at 1, IIR/FCR at 2, LCR, MCR, LSR, MSR, scratch at 7 (none on
// the 8250).  Characters take their line time at the programmed divisor
// and format (start, data, parity, stop bits, 16 clocks a bit at
// 1843200 Hz): a written byte leaves the shift register one character
// time after it entered it, and the far end may hand in at most one byte
// per character time.
//
// Interrupts in priority order: line status (an error or break at the
// head of the receiver; cleared by reading LSR), received data (the FIFO
// at its trigger level, or the character time-out: data waiting four
// character times without a read or an arrival), transmitter empty
// (cleared by reading IIR while it is the source, or by writing THR),
// modem status (a delta; cleared by reading MSR).  The IRQ line is the
// pending state gated by MCR OUT2 (0x08).
//
// The 16550A's FIFOs are 16 bytes with triggers 1, 4, 8, 14 and IIR
// bits 0xc0 while enabled; the 16550 shows 0x80 only and works as a
// 16450.  Loopback (MCR 0x10) turns the transmitter into the receiver and
// the modem outputs into the inputs (RTS to CTS, DTR to DSR, OUT1 to RI,
// OUT2 to DCD).
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "core/clock.h"
#include "dev/device.h"

namespace emu {

class Ns16x50 : public ByteIoDevice, public Device {
public:
    enum class Chip : uint8_t { Ns8250, Ns16450, Ns16550, Ns16550A };
    static constexpr uint32_t kClockHz = 1843200;
    static constexpr unsigned kFifoLen = 16;

    // Line-status bits of a received character.
    static constexpr uint8_t kLsrDr = 0x01, kLsrOe = 0x02, kLsrPe = 0x04, kLsrFe = 0x08, kLsrBi = 0x10,
                             kLsrThre = 0x20, kLsrTemt = 0x40, kLsrFifoErr = 0x80;
    static constexpr uint8_t kMsrCts = 0x10, kMsrDsr = 0x20, kMsrRi = 0x40, kMsrDcd = 0x80;
    static constexpr uint8_t kMcrDtr = 0x01, kMcrRts = 0x02, kMcrOut1 = 0x04, kMcrOut2 = 0x08,
                             kMcrLoop = 0x10;

    // What the far end sees of the line: the character, its format (data
    // bits, parity, stop bits and divisor, to spot a mismatch) and whether
    // it is a break.
    struct LineFormat {
        uint16_t divisor = 0;
        uint8_t lcr_format = 0;  // LCR bits 0-5
        bool operator==(const LineFormat&) const = default;
    };
    class Peer {
    public:
        virtual ~Peer() = default;
        virtual void uart_sent(uint8_t byte, LineFormat fmt) = 0;
        virtual void uart_break(bool on) = 0;
        virtual void uart_modem(uint8_t mcr) = 0;
    };

    Ns16x50(Clock& clock, uint16_t base, Chip chip);
    ~Ns16x50() override;

    [[nodiscard]] bool attach(IoSpace& io);
    IrqLine& irq() { return irq_; }
    uint16_t base() const { return base_; }
    // A Plug-and-Play card's UART moves where the host puts it.
    void set_base(uint16_t b) { base_ = b; }
    void set_chip(Chip c) { chip_ = c; }
    Chip chip() const { return chip_; }
    void set_peer(Peer* p) { peer_ = p; }
    void reset() override;

    // The far end: a received character (LSR error bits kLsrPe, kLsrFe,
    // kLsrBi may come with it); lost with an overrun when the receiver is
    // full.
    void receive(uint8_t byte, uint8_t errors = 0);
    // Whether the receiver can take a character now without an overrun.
    bool receiver_has_room() const;
    // The modem inputs as the far end drives them (kMsr* bits).
    void set_modem_inputs(uint8_t msr_lines);
    uint8_t mcr() const { return mcr_; }
    LineFormat format() const { return {divisor_, static_cast<uint8_t>(lcr_ & 0x3f)}; }
    // One character's line time at the current settings, in cycles.
    uint64_t char_cycles() const;

    // Counts for --stats.
    struct Stats {
        uint64_t tx = 0, rx = 0, overruns = 0, framing = 0, parity = 0, breaks = 0;
    };
    const Stats& stats() const { return stats_; }
    std::string settings() const;  // "38400 8N1" and the like; "no speed" before a divisor

protected:
    uint8_t read8(uint16_t port) override;
    void write8(uint16_t port, uint8_t v) override;

private:
    struct RxChar {
        uint8_t byte;
        uint8_t errors;
    };
    bool fifo_on() const { return chip_ == Chip::Ns16550A && (fcr_ & 1) != 0; }
    unsigned rx_capacity() const { return fifo_on() ? kFifoLen : 1; }
    unsigned tx_capacity() const { return fifo_on() ? kFifoLen : 1; }
    unsigned trigger() const;
    uint8_t lsr() const;
    uint8_t msr_lines() const;
    uint8_t iir();
    void update_irq();
    void start_tx();
    void tx_done();
    void arm_timeout();
    void modem_changed(uint8_t old_lines);
    static void tx_event(void* ctx);
    static void timeout_event(void* ctx);

    Clock& clock_;
    uint16_t base_;
    Chip chip_;
    Chip chip_at_build_;
    IrqLine irq_;
    Peer* peer_ = nullptr;
    Clock::Event tx_ev_{};
    Clock::Event to_ev_{};

    uint8_t ier_ = 0, lcr_ = 0, mcr_ = 0, fcr_ = 0, scr_ = 0, msr_delta_ = 0;
    uint16_t divisor_ = 0;
    uint8_t in_lines_ = 0;  // the far end's modem lines
    bool overrun_ = false;
    bool lsr_reported_ = false;  // the head character's errors have been read
    bool thre_pending_ = false;
    bool timeout_ = false;
    std::deque<RxChar> rx_;
    std::deque<uint8_t> tx_;
    bool shifting_ = false;
    uint8_t shift_ = 0;
    Stats stats_;
};

const char* chip_name(Ns16x50::Chip c);
bool parse_chip(const std::string& s, Ns16x50::Chip& out);

}  // namespace emu
