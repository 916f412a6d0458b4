/*
 * Emulates the bridge between the CPU and the PCI and ISA buses: a CSR block with interrupt
 * controllers, four timers and a serial port, plus windows for configuration, I/O and memory
 * accesses. csr_read and csr_write check width and alignment, bring the timers up to date and pass
 * a whole dword on, with a byte mask for writes. Aborts met in the windows are latched in the
 * command/status word, which feeds the interrupt sources alongside the timers and serial port.
 * Code that changes an interrupt input has to call update_irq afterwards, because the output lines
 * are recomputed there.
 */
#include "dev/chipset/dc21285.h"

namespace emu {

namespace {

// CSR offsets.
constexpr uint32_t kCsrId = 0x000;
constexpr uint32_t kCsrCmdStatus = 0x004;
constexpr uint32_t kCsrClassRev = 0x008;
constexpr uint32_t kCsrSdramBar = 0x018;
constexpr uint32_t kCsrHeaderEnd = 0x100;
constexpr uint32_t kSdramMask = 0x100;
constexpr uint32_t kSdramOffset = 0x104;
constexpr uint32_t kSa110Control = 0x13c;
constexpr uint32_t kUartData = 0x160;
constexpr uint32_t kUartRxStat = 0x164;
constexpr uint32_t kUartHUbrlcr = 0x168;
constexpr uint32_t kUartMUbrlcr = 0x16c;
constexpr uint32_t kUartLUbrlcr = 0x170;
constexpr uint32_t kUartCon = 0x174;
constexpr uint32_t kUartFlag = 0x178;
constexpr uint32_t kIrqStatus = 0x180;
constexpr uint32_t kIrqRawStatus = 0x184;
constexpr uint32_t kIrqEnableSet = 0x188;
constexpr uint32_t kIrqEnableClear = 0x18c;
constexpr uint32_t kIrqSoft = 0x190;
constexpr uint32_t kFiqStatus = 0x280;
constexpr uint32_t kFiqRawStatus = 0x284;
constexpr uint32_t kFiqEnableSet = 0x288;
constexpr uint32_t kFiqEnableClear = 0x28c;
constexpr uint32_t kFiqSoft = 0x290;
constexpr uint32_t kTimerBase = 0x300;
constexpr uint32_t kTimerEnd = 0x380;
constexpr uint32_t kCsrWindow = 0x100000;

// Timer register offsets and control bits.
constexpr unsigned kTimerLoad = 0x0;
constexpr unsigned kTimerValue = 0x4;
constexpr unsigned kTimerControl = 0x8;
constexpr unsigned kTimerClear = 0xc;
constexpr uint32_t kTimerEnable = 0x80;
constexpr uint32_t kTimerPeriodic = 0x40;
constexpr uint32_t kTimerPrescale = 0x0c;
constexpr uint32_t kTimerMask = 0xffffff;

// UART flag and line-control bits.
constexpr uint32_t kUartFlagBusy = 0x08;
constexpr uint32_t kUartFlagRxEmpty = 0x10;
constexpr uint32_t kUartFlagTxFull = 0x20;
constexpr uint32_t kUartFlagRxFull = 0x40;
constexpr uint32_t kUartFlagTxEmpty = 0x80;
constexpr uint32_t kLcrParity = 0x02;
constexpr uint32_t kLcrTwoStop = 0x08;
constexpr uint32_t kLcrFifoEnable = 0x10;
constexpr uint32_t kLcrWordLength = 0x60;

// PCI command/status of the bridge itself.
constexpr uint32_t kCmdWritable = 0x0357;
// Status bits that a written 1 clears and a written 0 leaves alone; error_sources turns these same
// bits into interrupt levels.
constexpr uint32_t kStatusW1C = 0xf9000000;
constexpr uint32_t kStatusReadOnly = 0x02000000;  // medium DEVSEL timing
constexpr uint32_t kStatusMasterAbort = 0x20000000;
constexpr uint32_t kStatusTargetAbort = 0x10000000;  // received target abort
// Bits that a written 1 clears; no CSR write can set them.
constexpr uint32_t kSa110ControlW1C = 0x78;

constexpr uint32_t kVendorDevice = 0x10651011;
constexpr uint8_t kRevision = 3;
constexpr uint32_t kClass = 0x068000;  // bridge, other

// The SDRAM window always covers at least 256 KiB: the mask register holds
// bits 27-18 only.
constexpr uint32_t kSdramMaskBits = 0x0ffc0000;
constexpr uint32_t kSdramMinWindow = 0x3ffff;

// The value an unanswered read returns, also used as the width mask: size 2 gives 0xffff. Size 4
// is handled apart because shifting a 32-bit value by 32 is undefined.
uint32_t all_ones(unsigned size) { return size >= 4 ? 0xffffffffu : (1u << (8 * size)) - 1; }

// Error sources follow the bridge's PCI status bits.
uint32_t error_sources(uint32_t cmd_status) {
    uint32_t s = 0;
    if (cmd_status & 0x80000000) s |= 1u << Dc21285::kSrcParity;
    if (cmd_status & 0x40000000) s |= 1u << Dc21285::kSrcSerr;
    if (cmd_status & 0x20000000) s |= 1u << Dc21285::kSrcMasterAbort;
    if (cmd_status & 0x10000000) s |= 1u << Dc21285::kSrcTargetAbort;
    if (cmd_status & 0x01000000) s |= 1u << Dc21285::kSrcDataParity;
    return s;
}

}  // namespace

// An fclk_hz of 0 is taken as 50 MHz, which keeps the timer and baud divisions from having a zero
// divisor. Each timer carries a pointer to its owner because the clock callback receives just the
// timer. The events are wired up before reset, which cancels them, and the PCI sink is registered
// last, when the state it updates has been set.
Dc21285::Dc21285(Clock& clock, PciBus& pci, IoSpace& isa_io, uint32_t ram_bytes, uint32_t fclk_hz)
    : clock_(clock), pci_(pci), isa_io_(isa_io), ram_bytes_(ram_bytes), fclk_hz_(fclk_hz ? fclk_hz : 50'000'000) {
    for (unsigned i = 0; i < 4; ++i) {
        timers_[i].owner = this;
        timers_[i].event.fn = timer_event;
        timers_[i].event.ctx = &timers_[i];
    }
    tx_event_.fn = uart_tx_done;
    tx_event_.ctx = this;
    reset();
    pci_.set_interrupt_sink(pci_line_changed, this);
}

// The clock and the PCI bus hold pointers into this object, so the events and the sink have to go
// before it does.
Dc21285::~Dc21285() {
    for (Timer& t : timers_) clock_.cancel(t.event);
    clock_.cancel(tx_event_);
    pci_.set_interrupt_sink(nullptr, nullptr);
}

// Puts the chip in the state the firmware leaves behind, not in a bare power-up state. sources_
// and pci_lines_ are left alone: they mirror levels reported from outside through set_source and
// pci_line_changed, and a device that still holds its line will not report it again.
void Dc21285::reset() {
    for (uint32_t& r : header_) r = 0;
    header_[kCsrCmdStatus / 4] = kStatusReadOnly | 0x0006;  // memory and master enabled by the firmware
    // The firmware's SDRAM window: all of RAM at PCI 0x20000000.
    uint32_t mask = 0;
    // Rounds RAM up to a power of two and stops at 256 MiB, the most the mask can describe. For 64
    // MiB, p ends at 0x4000000 and the mask is 0x03fc0000. RAM of 256 KiB or less keeps mask 0,
    // which already means the smallest window.
    if (ram_bytes_ > 0x40000) {
        uint32_t p = 0x80000;
        for (int i = 0; i < 9 && p < ram_bytes_; ++i) p <<= 1;
        mask = (p - 1) & kSdramMaskBits;
    }
    sdram_mask_ = mask;
    sdram_offset_ = 0;
    header_[kCsrSdramBar / 4] = 0x20000000;
    sa110_control_ = 0;
    irq_soft_ = 0;
    fiq_soft_ = 0;
    pulses_ = 0;
    irq_enable_ = 0;
    fiq_enable_ = 0;
    for (Timer& t : timers_) {
        clock_.cancel(t.event);
        t.load = 0;
        t.control = 0;
        t.start_value = 0xffffff;
        t.start_cycle = 0;
        t.next_tick = 0;
    }
    timer_latched_ = 0;
    rx_head_ = 0;
    rx_count_ = 0;
    ubrlcr_h_ = 0;
    ubrlcr_m_ = 0;
    ubrlcr_l_ = 0;
    uart_divisor_ = 0;
    uart_control_ = 1;
    clock_.cancel(tx_event_);
    tx_head_ = 0;
    tx_count_ = 0;
    tx_shifting_ = false;
    rx_free_at_ = 0;
    update_irq();
}

void Dc21285::set_unmodelled_hook(UnmodelledHook fn, void* ctx) {
    unmodelled_fn_ = fn;
    unmodelled_ctx_ = ctx;
}

void Dc21285::unmodelled(const char* what, uint32_t off, bool write, uint32_t v) {
    if (unmodelled_fn_) unmodelled_fn_(unmodelled_ctx_, what, off, write, v);
}

// ---------------------------------------------------------------------------
// Interrupt controllers

uint32_t Dc21285::irq_raw() const { return level_raw() | pulses_; }

// Everything here is a level recomputed from current state, so a source drops by itself once its
// cause is gone: an empty receive FIFO, a cleared status bit, a cleared timer latch. The transmit
// source is up whenever there is room, which includes the idle state after reset.
uint32_t Dc21285::level_raw() const {
    uint32_t raw = sources_ | pci_lines_ | timer_latched_ | error_sources(header_[kCsrCmdStatus / 4]);
    if (rx_count_) raw |= 1u << kSrcUartRx;
    if (tx_count_ < uart_tx_depth()) raw |= 1u << kSrcUartTx;  // room to write
    return raw | (irq_soft_ & (1u << kSrcSoft));
}

// The FIQ side shares all the levels except the soft bit, which comes from its own register.
// Pulses are left out, so pulse_source can reach the IRQ side alone.
uint32_t Dc21285::fiq_raw() const { return (level_raw() & ~(1u << kSrcSoft)) | (fiq_soft_ & (1u << kSrcSoft)); }

void Dc21285::update_irq() {
    irq_out_.set(irq_status() != 0);
    fiq_out_.set(fiq_status() != 0);
}

// For devices that hold a line: the bit follows the level until the next call. Numbers of 32 and
// up are ignored, as the shift would be undefined.
void Dc21285::set_source(unsigned n, bool level) {
    if (n >= 32) return;
    if (level)
        sources_ |= 1u << n;
    else
        sources_ &= ~(1u << n);
    update_irq();
}

// For events without a level to hold: the bit stays pending until software reads the IRQ status
// register. Several pulses of one source before that read count as one.
void Dc21285::pulse_source(unsigned n) {
    if (n >= 32) return;
    pulses_ |= 1u << n;
    update_irq();
}

void Dc21285::pci_line_changed(void* ctx, unsigned line, bool level) {
    auto* self = static_cast<Dc21285*>(ctx);
    unsigned src = PciBus::line_source(line);
    // A source number of 0 marks a line that leads to no interrupt here.
    if (!src) return;
    if (level)
        self->pci_lines_ |= 1u << src;
    else
        self->pci_lines_ &= ~(1u << src);
    self->update_irq();
}

// Latches the abort in the status word, where it keeps its interrupt source raised until software
// writes a 1 to that bit.
void Dc21285::master_abort() {
    header_[kCsrCmdStatus / 4] |= kStatusMasterAbort;
    update_irq();
}

void Dc21285::target_abort() {
    header_[kCsrCmdStatus / 4] |= kStatusTargetAbort;
    update_irq();
}

// ---------------------------------------------------------------------------
// Timers.  The counter is never stepped: its value is a function of the
// time since it was (re)started, and one clock event per timer marks its
// next arrival at zero.

uint32_t Dc21285::timer_divisor(uint32_t control) {
    switch ((control & kTimerPrescale) >> 2) {
    case 0: return 1;
    case 1: return 16;
    default: return 256;  // the reserved setting counts as the slowest
    }
}

// Counts whole ticks since the start cycle, first converting CPU cycles to fclk periods and then
// applying the prescaler. The product is taken in 128 bits because cycles times fclk_hz_ can
// outgrow 64 bits in a long run.
uint64_t Dc21285::timer_ticks(const Timer& t, uint64_t now) const {
    if (now <= t.start_cycle) return 0;
    unsigned __int128 fclk_ticks =
        static_cast<unsigned __int128>(now - t.start_cycle) * fclk_hz_ / Clock::kCpuHz;
    return static_cast<uint64_t>(fclk_ticks / timer_divisor(t.control));
}

// The inverse of timer_ticks: the first cycle at which that tick has been counted. Rounding up
// matters, since an event scheduled one cycle early would find the tick not yet reached and have
// to be set again.
uint64_t Dc21285::timer_tick_cycle(const Timer& t, uint64_t tick) const {
    unsigned __int128 num = static_cast<unsigned __int128>(tick) * timer_divisor(t.control) * Clock::kCpuHz;
    return t.start_cycle + static_cast<uint64_t>((num + fclk_hz_ - 1) / fclk_hz_);
}

// Each tick the counter steps down; arriving at zero raises the interrupt
// and, in periodic mode with a non-zero load, reloads it (so a load of N
// gives a period of N ticks).  Otherwise it wraps through 0xffffff: a
// free-running timer started from 0 counts 0xffffff, 0xfffffe, ...
uint32_t Dc21285::timer_value_at(const Timer& t, uint64_t k) const {
    // A start value of 0 needs a full wrap before it next arrives at zero. With start 5 and a
    // periodic load of 3, ticks 4 to 8 read 1, 3, 2, 1, 3: the arrival at zero shows as the
    // reloaded value, so a periodic timer does not read 0 there.
    uint64_t first = t.start_value ? t.start_value : kTimerWrap;
    if (k >= first && (t.control & kTimerPeriodic) && t.load)
        return t.load - static_cast<uint32_t>((k - first) % t.load);
    return static_cast<uint32_t>(t.start_value - k) & kTimerMask;
}

// Returns the first arrival strictly later than tick `after`. With start 5 and a periodic load of
// 3, after 4 gives 5 and after 5 gives 8. Were the result allowed to equal `after`, timer_expire
// would schedule the same arrival again without end.
uint64_t Dc21285::timer_next_zero(const Timer& t, uint64_t after) const {
    uint64_t first = t.start_value ? t.start_value : kTimerWrap;
    if (after < first) return first;
    uint64_t period = (t.control & kTimerPeriodic) && t.load ? t.load : kTimerWrap;
    return first + ((after - first) / period + 1) * period;
}

// While the timer is disabled, start_value holds the frozen count.
uint32_t Dc21285::timer_value(const Timer& t) const {
    if (!(t.control & kTimerEnable)) return t.start_value;
    return timer_value_at(t, timer_ticks(t, clock_.now()));
}

// Restarts the count at `value` as of `cycle`, which may lie in the past to keep the prescaler's
// phase. t.control must already hold the new setting, because both the tick rate and the reload
// mode are read from it.
void Dc21285::timer_start(Timer& t, uint32_t value, uint64_t cycle) {
    t.start_value = value & kTimerMask;
    t.start_cycle = cycle;
    if (t.control & kTimerEnable) {
        t.next_tick = timer_next_zero(t, timer_ticks(t, clock_.now()));
        timer_schedule(t);
    } else {
        clock_.cancel(t.event);
    }
}

void Dc21285::timer_schedule(Timer& t) { clock_.schedule(t.event, timer_tick_cycle(t, t.next_tick)); }

void Dc21285::timer_expire(Timer& t) {
    unsigned n = static_cast<unsigned>(&t - timers_);
    timer_latched_ |= 1u << (kSrcTimer1 + n);
    // Arrivals missed while nobody looked are one latched interrupt.
    t.next_tick = timer_next_zero(t, timer_ticks(t, clock_.now()));
    timer_schedule(t);
    update_irq();
}

// Latches arrivals that are due but whose clock event has not run yet. CSR accesses call this
// first, so software polling a status register or rewriting a timer in the middle of a time slice
// sees the interrupt on time.
void Dc21285::timers_catch_up() {
    for (Timer& t : timers_)
        if ((t.control & kTimerEnable) && clock_.now() >= timer_tick_cycle(t, t.next_tick)) timer_expire(t);
}

void Dc21285::timer_event(void* ctx) {
    Timer& t = *static_cast<Timer*>(ctx);
    Dc21285& self = *t.owner;
    // A disabled timer ignores the event, and one that runs before its tick is due is scheduled
    // again instead of raising an interrupt.
    if ((t.control & kTimerEnable) && self.clock_.now() >= self.timer_tick_cycle(t, t.next_tick))
        self.timer_expire(t);
    else if (t.control & kTimerEnable)
        self.timer_schedule(t);
}

uint32_t Dc21285::timer_read(Timer& t, unsigned reg) {
    switch (reg) {
    case kTimerLoad: return t.load;
    case kTimerValue: return timer_value(t);
    case kTimerControl: return t.control;
    default: return 0;  // clear is write-only
    }
}

void Dc21285::timer_write(Timer& t, unsigned reg, uint32_t v) {
    switch (reg) {
    case kTimerLoad:
        // Loading restarts the count from the new value, prescaler included.
        t.load = v & kTimerMask;
        timer_start(t, t.load, clock_.now());
        break;
    case kTimerValue: break;  // read-only
    case kTimerControl: {
        uint32_t c = v & (kTimerEnable | kTimerPeriodic | kTimerPrescale);
        uint32_t old = t.control;
        if (old & kTimerEnable) {
            // The count and the tick boundary have to be taken before t.control changes, since
            // both depend on the old prescaler. At a divisor of 16, a write 5 fclk periods into a
            // tick restarts from that tick's beginning, leaving 11 periods to the next step;
            // restarting from now would lose those 5 at every write.
            uint64_t k = timer_ticks(t, clock_.now());
            uint32_t cur = timer_value_at(t, k);
            uint64_t boundary = timer_tick_cycle(t, k);
            t.control = c;
            if ((c & kTimerEnable) && timer_divisor(c) == timer_divisor(old))
                timer_start(t, cur, boundary);  // same rate: keep the prescaler's phase
            else
                timer_start(t, cur, clock_.now());
        } else {
            t.control = c;
            timer_start(t, t.start_value, clock_.now());
        }
        break;
    }
    // Any write clears the latch, whatever its value. The count and the next scheduled arrival are
    // not touched.
    case kTimerClear: {
        unsigned n = static_cast<unsigned>(&t - timers_);
        timer_latched_ &= ~(1u << (kSrcTimer1 + n));
        update_irq();
        break;
    }
    default: break;
    }
}

// ---------------------------------------------------------------------------
// Serial port

void Dc21285::set_uart_sink(void (*fn)(void*, uint8_t), void* ctx) {
    uart_sink_ = fn;
    uart_sink_ctx_ = ctx;
}

// False means the byte was not taken and the caller has to offer it again. Besides a full FIFO, a
// byte is refused until the previous one has had its time on the line, so the guest receives no
// faster than the programmed baud rate.
bool Dc21285::uart_input(uint8_t byte) {
    if (rx_count_ == kUartFifo || clock_.now() < rx_free_at_) return false;
    rx_fifo_[(rx_head_ + rx_count_) % kUartFifo] = byte;
    ++rx_count_;
    rx_free_at_ = clock_.now() + uart_char_cycles();
    update_irq();
    return true;
}

uint64_t Dc21285::uart_char_cycles() const {
    const uint32_t h = ubrlcr_h_;
    // Start bit, 5 to 8 data bits, optional parity and one or two stop bits. Line control 0x60
    // gives 1 + 5 + 3 + 0 + 1 = 10 bits; with divisor 0 at 50 MHz that is 640 fclk periods, or
    // 12.8 microseconds.
    const uint64_t bits = 1 + 5 + ((h & kLcrWordLength) >> 5) + ((h & kLcrParity) ? 1 : 0) + ((h & kLcrTwoStop) ? 2 : 1);
    // One bit is 64 fclk periods per divisor step: baud = fclk / 64 / (divisor + 1).
    return bits * 64 * (uint64_t(uart_divisor_) + 1) * Clock::kCpuHz / fclk_hz_;
}

unsigned Dc21285::uart_tx_depth() const { return (ubrlcr_h_ & kLcrFifoEnable) ? kUartFifo : 1; }

void Dc21285::uart_shift_out(uint8_t byte, uint64_t start) {
    // The host sees the character as it starts on the line, so a guest that
    // resets the board right after writing loses nothing already shifting.
    if (uart_sink_) uart_sink_(uart_sink_ctx_, byte);
    tx_shifting_ = true;
    clock_.schedule(tx_event_, start + uart_char_cycles());
}

// Runs when a character has left the line and starts the next queued one, if there is one. The
// final update_irq is needed because taking a character out of the FIFO can make room and raise
// the transmit source.
void Dc21285::uart_tx_done(void* ctx) {
    auto* self = static_cast<Dc21285*>(ctx);
    self->tx_shifting_ = false;
    if (self->tx_count_) {
        const uint8_t b = self->tx_fifo_[self->tx_head_];
        self->tx_head_ = (self->tx_head_ + 1) % kUartFifo;
        --self->tx_count_;
        // Back to back on the line, however late the clock noticed.
        self->uart_shift_out(b, self->tx_event_.when);
    }
    self->update_irq();
}

// Hands the queued characters to the sink at once, in order and without line timing. The character
// being shifted is not among them: the sink received it when its shift began.
void Dc21285::uart_drain_tx() {
    for (; tx_count_; --tx_count_) {
        if (uart_sink_) uart_sink_(uart_sink_ctx_, tx_fifo_[tx_head_]);
        tx_head_ = (tx_head_ + 1) % kUartFifo;
    }
}

bool Dc21285::uart_rx_fifo_full() const { return rx_count_ == kUartFifo; }

uint32_t Dc21285::uart_read(uint32_t off) {
    switch (off) {
    case kUartData: {
        // Reading an empty FIFO gives 0 and changes nothing. Otherwise the read removes the
        // character, and the receive source drops with the last one.
        if (!rx_count_) return 0;
        uint8_t b = rx_fifo_[rx_head_];
        rx_head_ = (rx_head_ + 1) % kUartFifo;
        --rx_count_;
        update_irq();
        return b;
    }
    case kUartRxStat: return 0;  // no framing, parity or overrun errors on this line
    case kUartHUbrlcr: return ubrlcr_h_;
    case kUartMUbrlcr: return ubrlcr_m_;
    case kUartLUbrlcr: return ubrlcr_l_;
    case kUartCon: return uart_control_;
    case kUartFlag: {
        uint32_t f = 0;
        if (tx_shifting_ || tx_count_) f |= kUartFlagBusy;
        // Tested with >= because turning the FIFO off cuts the depth to 1 while several characters
        // may still be queued.
        if (tx_count_ >= uart_tx_depth()) f |= kUartFlagTxFull;
        if (!tx_count_) f |= kUartFlagTxEmpty;
        if (!rx_count_) f |= kUartFlagRxEmpty;
        if (rx_count_ == kUartFifo) f |= kUartFlagRxFull;
        return f;
    }
    default: return 0;
    }
}

void Dc21285::uart_write(uint32_t off, uint32_t v) {
    switch (off) {
    case kUartData:
        // An idle transmitter puts the character straight on the line without using the FIFO. Even
        // with the FIFO off, then, two characters can be accepted back to back: one shifting and
        // one waiting.
        if (!tx_shifting_) {
            uart_shift_out(static_cast<uint8_t>(v), clock_.now());
        } else if (tx_count_ < uart_tx_depth()) {
            tx_fifo_[(tx_head_ + tx_count_) % kUartFifo] = static_cast<uint8_t>(v);
            ++tx_count_;
        }  // a write to a full FIFO is lost, as on the chip
        update_irq();
        break;
    case kUartRxStat: break;  // clears the (always clear) error bits
    case kUartHUbrlcr:
        // The divisor halves take effect together with the line control.
        ubrlcr_h_ = v & 0x7f;
        uart_divisor_ = (ubrlcr_m_ & 0xf) << 8 | (ubrlcr_l_ & 0xff);
        break;
    case kUartMUbrlcr: ubrlcr_m_ = v & 0xff; break;
    case kUartLUbrlcr: ubrlcr_l_ = v & 0xff; break;
    case kUartCon: uart_control_ = v & 0x7; break;
    default: break;  // flags are read-only
    }
}

// ---------------------------------------------------------------------------
// CSR block

uint32_t Dc21285::csr_read32(uint32_t off) {
    if (off < kCsrHeaderEnd) {
        switch (off) {
        case kCsrId: return kVendorDevice;
        case kCsrClassRev: return kClass << 8 | kRevision;
        // Address bits covered by the window read as 0, which lets software size it: with mask
        // 0x03fc0000, writing 0xffffffff reads back 0xfc000000, meaning 64 MiB. The stored value
        // keeps the hidden bits, and they reappear if the mask is made smaller.
        case kCsrSdramBar: return header_[off / 4] & ~(sdram_mask_ | kSdramMinWindow);
        default: return header_[off / 4];
        }
    }
    if (off >= kTimerBase && off < kTimerEnd) {
        if ((off & 0x1f) > kTimerClear) {
            unmodelled("dc21285 csr", off, false, 0);
            return 0;
        }
        // Timers sit 0x20 apart: offset 0x348 is timer 2, register 8, its control.
        return timer_read(timers_[(off - kTimerBase) / 0x20], off & 0x1f);
    }
    if (off >= kUartData && off <= kUartFlag) return uart_read(off);
    switch (off) {
    case kSdramMask: return sdram_mask_;
    case kSdramOffset: return sdram_offset_;
    case kSa110Control: return sa110_control_;
    case kIrqStatus: {
        // The status is taken before the pulses are dropped, so the reader sees each of them once.
        // Reading the raw status leaves them pending.
        const uint32_t v = irq_status();
        if (pulses_) {
            pulses_ = 0;
            update_irq();
        }
        return v;
    }
    case kIrqRawStatus: return irq_raw();
    case kIrqEnableSet:
    case kIrqEnableClear: return irq_enable_;
    case kIrqSoft: return irq_soft_;
    case kFiqStatus: return fiq_status();
    case kFiqRawStatus: return fiq_raw();
    case kFiqEnableSet:
    case kFiqEnableClear: return fiq_enable_;
    case kFiqSoft: return fiq_soft_;
    default: unmodelled("dc21285 csr", off, false, 0); return 0;
    }
}

// m has ones in the byte lanes being written. merge keeps the other lanes of a plain register,
// while set and clear registers use v & m, so that untouched lanes count as zeros and have no
// effect.
void Dc21285::csr_write32(uint32_t off, uint32_t v, uint32_t m) {
    auto merge = [&](uint32_t old) { return (old & ~m) | (v & m); };
    if (off < kCsrHeaderEnd) {
        uint32_t& r = header_[off / 4];
        switch (off) {
        case kCsrId:
        case kCsrClassRev: break;
        case kCsrCmdStatus: {
            // Three kinds of bit meet here: command bits take the written value, write-1-to-clear
            // bits drop where a 1 is written, and the rest stay. Writing 0x20000007 over
            // 0x22000006 leaves 0x02000007: the master abort is cleared, the DEVSEL bits survive
            // and command bit 0 is set.
            uint32_t keep = r & ~kCmdWritable;
            r = (keep & ~(v & m & kStatusW1C)) | (merge(r) & kCmdWritable);
            update_irq();
            break;
        }
        case kCsrSdramBar: r = merge(r) & ~kSdramMinWindow; break;  // the mask hides the bits inside the window
        default: r = merge(r); break;
        }
        return;
    }
    if (off >= kTimerBase && off < kTimerEnd) {
        Timer& t = timers_[(off - kTimerBase) / 0x20];
        unsigned reg = off & 0x1f;
        if (reg <= kTimerClear)
            timer_write(t, reg, merge(timer_read(t, reg)));
        else
            unmodelled("dc21285 csr", off, true, v);
        return;
    }
    if (off >= kUartData && off <= kUartFlag) {
        // The data register must not go through the merge below, because uart_read would take a
        // character out of the receive FIFO on every transmit.
        if (off == kUartData) {
            if (m & 0xff) uart_write(off, v);  // a character goes out with the low byte
        } else {
            uart_write(off, merge(uart_read(off)));
        }
        update_irq();  // the FIFO enable changes what "room" means
        return;
    }
    switch (off) {
    case kSdramMask: sdram_mask_ = merge(sdram_mask_) & kSdramMaskBits; break;
    case kSdramOffset: sdram_offset_ = merge(sdram_offset_) & kSdramMaskBits; break;
    case kSa110Control:
        sa110_control_ = (merge(sa110_control_) & ~kSa110ControlW1C) | (sa110_control_ & kSa110ControlW1C & ~(v & m));
        break;
    case kIrqEnableSet: irq_enable_ |= v & m; break;
    case kIrqEnableClear: irq_enable_ &= ~(v & m); break;
    case kIrqSoft: irq_soft_ = merge(irq_soft_) & (1u << kSrcSoft); break;
    case kFiqEnableSet: fiq_enable_ |= v & m; break;
    case kFiqEnableClear: fiq_enable_ &= ~(v & m); break;
    case kFiqSoft: fiq_soft_ = merge(fiq_soft_) & (1u << kSrcSoft); break;
    case kIrqStatus:
    case kIrqRawStatus:
    case kFiqStatus:
    case kFiqRawStatus: break;  // read-only
    default: unmodelled("dc21285 csr", off, true, v); return;
    }
    update_irq();
}

// False means the access fits no register: outside the window, an odd width or misaligned. A byte
// read at 0x182 fetches dword 0x180 and shifts it right by 16.
bool Dc21285::csr_read(uint32_t off, unsigned size, uint32_t& v) {
    if (off >= kCsrWindow || (size != 1 && size != 2 && size != 4) || off % size) return false;
    timers_catch_up();
    unsigned sh = 8 * (off & 3);
    v = (csr_read32(off & ~3u) >> sh) & all_ones(size);
    return true;
}

bool Dc21285::csr_write(uint32_t off, unsigned size, uint32_t v) {
    if (off >= kCsrWindow || (size != 1 && size != 2 && size != 4) || off % size) return false;
    timers_catch_up();
    // Moves the value and its mask to the addressed lanes: a 16-bit write of 0x0004 at 0x106
    // becomes 0x00040000 with mask 0xffff0000 at 0x104.
    unsigned sh = 8 * (off & 3);
    csr_write32(off & ~3u, (v & all_ones(size)) << sh, all_ones(size) << sh);
    return true;
}

// ---------------------------------------------------------------------------
// PCI windows

bool Dc21285::config_read(bool type1, uint32_t off, unsigned size, uint32_t& v) {
    if (off >= 0x1000000 || (size != 1 && size != 2 && size != 4) || off % size) return false;
    // Type 0 (bus 0): device in bits 11-15, function 8-10, register 0-7;
    // the upper address bits select nothing.  Type 1: bus in bits 16-23 too,
    // and bus 0 never answers one.
    unsigned bus = type1 ? (off >> 16) & 0xff : 0;
    // For example, offset 0x5910 is device 11, function 1, register 0x10.
    unsigned dev = (off >> 11) & 0x1f, fn = (off >> 8) & 7, reg = off & 0xff;
    // An absent device still completes the read, with all ones and the abort latched. A bus scan
    // depends on this: it sees vendor 0xffff and moves on.
    if ((type1 && bus == 0) || !pci_.present(bus, dev, fn)) {
        v = all_ones(size);
        master_abort();
        return true;
    }
    v = pci_.config_read(bus, dev, fn, reg, size);
    return true;
}

bool Dc21285::config_write(bool type1, uint32_t off, unsigned size, uint32_t v) {
    if (off >= 0x1000000 || (size != 1 && size != 2 && size != 4) || off % size) return false;
    unsigned bus = type1 ? (off >> 16) & 0xff : 0;
    unsigned dev = (off >> 11) & 0x1f, fn = (off >> 8) & 7, reg = off & 0xff;
    // A write to an absent device is dropped and counts as completed; only the status bit tells
    // software.
    if ((type1 && bus == 0) || !pci_.present(bus, dev, fn)) {
        master_abort();
        return true;
    }
    pci_.config_write(bus, dev, fn, reg, size, v);
    return true;
}

// PCI devices are asked first and the ISA bus gets the ports they leave. Aborts still complete the
// access and show only in the status word, unlike mem_read, which reports failure.
bool Dc21285::io_read(uint32_t off, unsigned size, uint32_t& v) {
    if ((size != 1 && size != 2 && size != 4) || off % size) return false;
    if (off >= 0x10000) {
        v = all_ones(size);
        master_abort();
        return true;
    }
    uint16_t port = static_cast<uint16_t>(off);
    switch (pci_.io_access(port, size, v, false)) {
    case PciResult::Ok: break;
    case PciResult::MasterAbort: v = isa_io_.read(port, size); break;  // the ISA bridge's subtractive decode
    case PciResult::TargetAbort: target_abort(); break;
    }
    v &= all_ones(size);
    return true;
}

// Follows the same order as io_read. The value is cut to the access width before any device sees
// it.
bool Dc21285::io_write(uint32_t off, unsigned size, uint32_t v) {
    if ((size != 1 && size != 2 && size != 4) || off % size) return false;
    if (off >= 0x10000) {
        master_abort();
        return true;
    }
    uint16_t port = static_cast<uint16_t>(off);
    v &= all_ones(size);
    switch (pci_.io_access(port, size, v, true)) {
    case PciResult::Ok: break;
    case PciResult::MasterAbort: isa_io_.write(port, size, v); break;
    case PciResult::TargetAbort: target_abort(); break;
    }
    return true;
}

// False covers both a malformed access and one that nobody answered; only the second latches an
// abort. A target abort ends the access at once, because a device did claim the address and ISA
// must not be tried.
bool Dc21285::mem_read(uint32_t off, unsigned size, uint32_t& v) {
    if ((size != 1 && size != 2 && size != 4) || off % size) return false;
    switch (pci_.mem_access(off, size, v, false)) {
    case PciResult::Ok: v &= all_ones(size); return true;
    case PciResult::TargetAbort: target_abort(); return false;
    case PciResult::MasterAbort: break;
    }
    // The ISA bridge takes what PCI leaves of the first 16 MiB.
    if (isa_mem_ && off < IsaMemSpace::kSize && isa_mem_->read(off, size, v)) {
        v &= all_ones(size);
        return true;
    }
    master_abort();
    return false;
}

bool Dc21285::mem_write(uint32_t off, unsigned size, uint32_t v) {
    if ((size != 1 && size != 2 && size != 4) || off % size) return false;
    uint32_t w = v & all_ones(size);
    switch (pci_.mem_access(off, size, w, true)) {
    case PciResult::Ok: return true;
    case PciResult::TargetAbort: target_abort(); return false;
    case PciResult::MasterAbort: break;
    }
    if (isa_mem_ && off < IsaMemSpace::kSize && isa_mem_->write(off, size, w)) return true;
    master_abort();
    return false;
}

void Dc21285::set_iack_source(uint8_t (*fn)(void*), void* ctx) {
    iack_fn_ = fn;
    iack_ctx_ = ctx;
}

// Without an acknowledge source the read behaves like one from an absent device: all ones and a
// master abort.
bool Dc21285::iack_read(unsigned size, uint32_t& v) {
    if (size != 1 && size != 2 && size != 4) return false;
    if (!iack_fn_) {
        v = all_ones(size);
        master_abort();
        return true;
    }
    v = iack_fn_(iack_ctx_);
    return true;
}

// Translates the address a PCI master uses into a RAM offset; false when it misses the window or
// RAM. The second test is needed because the window is a power of two: 48 MiB of RAM gets a 64 MiB
// window at 0x20000000, so 0x23000000 lies inside the window but past the end of RAM.
bool Dc21285::pci_to_phys(uint32_t pci_addr, uint32_t& pa) const {
    uint32_t window = sdram_mask_ | kSdramMinWindow;
    uint32_t base = header_[kCsrSdramBar / 4] & ~window;
    if ((pci_addr & ~window) != base) return false;
    uint64_t local = static_cast<uint64_t>(pci_addr & window) + sdram_offset_;
    if (local >= ram_bytes_) return false;
    pa = static_cast<uint32_t>(local);
    return true;
}

}  // namespace emu
