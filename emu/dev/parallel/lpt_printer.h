// A PC parallel port with a printer on its cable (--lpt UNIT[,KEY=VALUE...]).
//
// Three byte registers from the port's base: the data latch (reads back what
// was written), the status lines (read only) and the control lines.  Status
// as the port shows it: 0x08 nERROR (low: error), 0x10 SELECT (high: on
// line), 0x20 PAPER-END (high: out of paper), 0x40 nACK (low: acknowledging),
// 0x80 nBUSY (low: busy); bits 0-2 read as ones.  Control: 0x01 strobe,
// 0x02 automatic line feed, 0x04 nINIT (low: initialise the printer),
// 0x08 select, 0x10 interrupt enable; it reads back with bits 5-7 set.
//
// The printer takes the data latch on the strobe's rising edge while it is
// ready, appends the byte to its file and is busy for busy-us microseconds;
// then it acknowledges with a 5 us nACK pulse, and at the pulse's trailing
// edge the port raises its interrupt when control 0x10 is set (a pulse, for
// the edge-triggered ISA line).  A strobe while it is not ready is lost, as
// the cable's handshake has it.  nINIT low cancels a byte in progress.
//
// Faults: offline=AFTER:MS takes the printer off line (SELECT low, busy) for
// MS milliseconds once AFTER bytes have been acknowledged; paperout=AFTER
// runs out of paper for good after AFTER bytes (PAPER-END high, nERROR low,
// busy); never-ready keeps it busy from power-on; no-ack leaves out the
// acknowledgement and so the interrupt.  All times are virtual.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/clock.h"
#include "dev/device.h"

namespace emu {

struct LptPortConfig {
    unsigned unit = 0;
    uint16_t base = 0x378;
    unsigned irq = 7;
    std::string file;  // empty: the printed bytes are only counted
    uint64_t busy_us = 10;
    uint64_t offline_after = UINT64_MAX;
    uint64_t offline_ms = 0;
    uint64_t paperout_after = UINT64_MAX;
    bool never_ready = false;
    bool no_ack = false;
    bool given = false;  // on the command line (unit 0 is there regardless)
};

// UNIT[,KEY=VALUE...] of --lpt: unit 0 is 0x378 on IRQ 7, unit 1 0x278 on
// IRQ 5.  False with a one-line reason.
bool parse_lpt_spec(const std::string& text, LptPortConfig& out, std::string& err);
// The --help lines for --lpt.
const char* lpt_options_help();

class LptPort : public ByteIoDevice, public Device {
public:
    static constexpr uint8_t kStNError = 0x08;
    static constexpr uint8_t kStSelect = 0x10;
    static constexpr uint8_t kStPaperEnd = 0x20;
    static constexpr uint8_t kStNAck = 0x40;
    static constexpr uint8_t kStNBusy = 0x80;
    static constexpr uint8_t kCtStrobe = 0x01;
    static constexpr uint8_t kCtNInit = 0x04;
    static constexpr uint8_t kCtIrqEnable = 0x10;
    static constexpr uint64_t kAckUs = 5;

    // Opens (truncates) the file now; throws std::runtime_error when it
    // cannot.
    LptPort(Clock& clock, const LptPortConfig& cfg);
    ~LptPort() override;
    LptPort(const LptPort&) = delete;
    LptPort& operator=(const LptPort&) = delete;

    // Claims base..base+3 but `shared` (a write-only port of another device
    // that hands this one its reads, as the Plug-and-Play address port does
    // at 0x279); false when one is taken.
    [[nodiscard]] bool attach(IoSpace& io, uint16_t shared = 0);
    // Power-on: latches and control clear, the printer idle; what it
    // printed stays printed, and a paper-out or never-ready printer stays so.
    void reset() override;

    IrqLine& irq() { return irq_; }
    const LptPortConfig& config() const { return cfg_; }
    uint64_t bytes_printed() const { return printed_; }
    uint64_t strobes_lost() const { return lost_; }
    uint64_t interrupts() const { return interrupts_; }
    uint8_t status() const;
    // "lptN: ..." for --stats.
    std::string stats_line() const;

protected:
    uint8_t read8(uint16_t port) override;
    void write8(uint16_t port, uint8_t v) override;

private:
    enum class Phase { kIdle, kBusy, kAck };
    bool offline_now() const;
    bool paper_out() const { return printed_ >= cfg_.paperout_after; }
    void strobe();
    void start_phase(Phase p, uint64_t us);
    static void phase_done(void* ctx);

    Clock& clock_;
    LptPortConfig cfg_;
    std::FILE* out_ = nullptr;
    uint8_t data_ = 0;
    uint8_t control_ = 0;
    Phase phase_ = Phase::kIdle;
    uint64_t printed_ = 0;
    uint64_t acked_ = 0;
    uint64_t lost_ = 0;
    uint64_t interrupts_ = 0;
    bool offline_done_ = false;
    uint64_t offline_until_ = 0;  // a virtual time; 0 = not off line
    Clock::Event event_;
    IrqLine irq_;
};

}  // namespace emu
