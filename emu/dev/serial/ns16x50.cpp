/*
 * Models a serial port chip between guest register accesses on one side and a Peer on the other. A
 * written byte waits in tx_, moves to shift_ when the shifter is free, and one character time
 * later tx_done hands it to the peer, or to receive in loopback. Arrivals queue in rx_ with their
 * error bits until the guest reads them. iir derives the highest pending interrupt from this state
 * and update_irq turns it into the line level, so a path that changes the state has to finish with
 * update_irq.
 */
#include "dev/serial/ns16x50.h"

#include <cstdio>

namespace emu {

namespace {

constexpr uint8_t kIerRx = 0x01, kIerTx = 0x02, kIerLs = 0x04, kIerMs = 0x08;
constexpr uint8_t kLcrDlab = 0x80, kLcrBreak = 0x40;

}  // namespace

const char* chip_name(Ns16x50::Chip c) {
    switch (c) {
    case Ns16x50::Chip::Ns8250: return "8250";
    case Ns16x50::Chip::Ns16450: return "16450";
    case Ns16x50::Chip::Ns16550: return "16550";
    case Ns16x50::Chip::Ns16550A: return "16550a";
    }
    return "?";
}

// Compares with the exact text of chip_name, so "16550a" matches and "16550A" does not. On an
// unknown name out keeps its old value.
bool parse_chip(const std::string& s, Ns16x50::Chip& out) {
    for (auto c : {Ns16x50::Chip::Ns8250, Ns16x50::Chip::Ns16450, Ns16x50::Chip::Ns16550, Ns16x50::Chip::Ns16550A})
        if (s == chip_name(c)) {
            out = c;
            return true;
        }
    return false;
}

Ns16x50::Ns16x50(Clock& clock, uint16_t base, Chip chip)
    : clock_(clock), base_(base), chip_(chip), chip_at_build_(chip) {
    tx_ev_.fn = &Ns16x50::tx_event;
    tx_ev_.ctx = this;
    to_ev_.fn = &Ns16x50::timeout_event;
    to_ev_.ctx = this;
    reset();
}

// The events carry a raw pointer to this object as ctx, so one left scheduled would call into a
// destroyed UART.
Ns16x50::~Ns16x50() {
    clock_.cancel(tx_ev_);
    clock_.cancel(to_ev_);
}

bool Ns16x50::attach(IoSpace& io) { return io.claim(base_, 8, this); }

// Leaves in_lines_ and stats_ as they are, since the lines are driven from outside. During
// construction peer_ is still null, so no modem call goes out.
void Ns16x50::reset() {
    clock_.cancel(tx_ev_);
    clock_.cancel(to_ev_);
    ier_ = lcr_ = mcr_ = fcr_ = scr_ = 0;
    divisor_ = 0;
    overrun_ = lsr_reported_ = thre_pending_ = timeout_ = false;
    rx_.clear();
    tx_.clear();
    shifting_ = false;
    msr_delta_ = 0;
    if (peer_) peer_->uart_modem(mcr_);
    update_irq();
}

// LCR 0x03 with divisor 12 gives 1 + 8 + 0 + 1 = 10 bits, or 10 * 12 * 16 = 1920 UART clocks,
// 1/960 s. A divisor of 0 counts as 65536, so the time is never zero.
uint64_t Ns16x50::char_cycles() const {
    const unsigned data = 5 + (lcr_ & 3);
    const unsigned parity = (lcr_ & 0x08) ? 1 : 0;
    const unsigned stop = (lcr_ & 0x04) ? 2 : 1;
    const uint64_t bits = 1 + data + parity + stop;
    const uint64_t div = divisor_ ? divisor_ : 0x10000;
    return bits * div * 16 * Clock::kCpuHz / kClockHz;
}

std::string Ns16x50::settings() const {
    // The return also guards the division below. Divisor 3 with LCR 0x03 gives 1843200 / 48, hence
    // "38400 8N1".
    if (divisor_ == 0) return "no speed";
    const uint64_t div = divisor_;
    char buf[64];
    const char par = (lcr_ & 0x08) == 0 ? 'N' : (lcr_ & 0x10) ? 'E' : 'O';
    std::snprintf(buf, sizeof buf, "%llu %u%c%u", static_cast<unsigned long long>(kClockHz / (16 * div)),
                  5 + (lcr_ & 3), par, (lcr_ & 0x04) ? 2 : 1);
    return buf;
}

unsigned Ns16x50::trigger() const {
    if (!fifo_on()) return 1;
    static constexpr unsigned levels[] = {1, 4, 8, 14};
    return levels[fcr_ >> 6];
}

uint8_t Ns16x50::msr_lines() const {
    if ((mcr_ & kMcrLoop) == 0) return in_lines_;
    uint8_t v = 0;
    if (mcr_ & kMcrRts) v |= kMsrCts;
    if (mcr_ & kMcrDtr) v |= kMsrDsr;
    if (mcr_ & kMcrOut1) v |= kMsrRi;
    if (mcr_ & kMcrOut2) v |= kMsrDcd;
    return v;
}

uint8_t Ns16x50::lsr() const {
    uint8_t v = 0;
    if (!rx_.empty()) {
        v |= kLsrDr;
        // Only the head character's errors show, and only until an LSR read reports them. They
        // stay in rx_, so the FIFO error bit below remains set until that character leaves.
        if (!lsr_reported_) v |= rx_.front().errors;
    }
    if (overrun_) v |= kLsrOe;
    if (tx_.empty()) v |= kLsrThre;
    if (tx_.empty() && !shifting_) v |= kLsrTemt;
    if (fifo_on())
        for (const RxChar& c : rx_)
            if (c.errors != 0) v |= kLsrFifoErr;
    return v;
}

uint8_t Ns16x50::iir() {
    const uint8_t fifo_bits = fifo_on() ? 0xc0 : (chip_ == Chip::Ns16550 && (fcr_ & 1) ? 0x80 : 0);
    const uint8_t l = lsr();
    // The order of these tests is the interrupt priority. A set low bit in the result means
    // nothing is pending, which update_irq relies on.
    if ((ier_ & kIerLs) && (l & (kLsrOe | kLsrPe | kLsrFe | kLsrBi))) return fifo_bits | 0x06;
    if ((ier_ & kIerRx) && rx_.size() >= trigger()) return fifo_bits | 0x04;
    if ((ier_ & kIerRx) && timeout_ && !rx_.empty()) return fifo_bits | 0x0c;
    if ((ier_ & kIerTx) && thre_pending_) return fifo_bits | 0x02;
    if ((ier_ & kIerMs) && (msr_delta_ & 0x0f)) return fifo_bits | 0x00;
    return fifo_bits | 0x01;
}

void Ns16x50::update_irq() {
    const bool pending = (iir() & 1) == 0;
    irq_.set(pending && (mcr_ & kMcrOut2) != 0);
}

bool Ns16x50::receiver_has_room() const { return rx_.size() < rx_capacity(); }

void Ns16x50::receive(uint8_t byte, uint8_t errors) {
    ++stats_.rx;
    if (errors & kLsrFe) ++stats_.framing;
    if (errors & kLsrPe) ++stats_.parity;
    if (errors & kLsrBi) ++stats_.breaks;
    if (!receiver_has_room()) {
        // The shift register's character is lost; the FIFO keeps its own.
        overrun_ = true;
        ++stats_.overruns;
        if (!fifo_on() && !rx_.empty()) {
            rx_.back() = {byte, errors};
            lsr_reported_ = false;
        }
    } else {
        // lsr_reported_ describes the head only, so an arrival behind other characters must not
        // reset it.
        if (rx_.empty()) lsr_reported_ = false;
        rx_.push_back({byte, static_cast<uint8_t>(errors & (kLsrPe | kLsrFe | kLsrBi))});
    }
    timeout_ = false;
    arm_timeout();
    update_irq();
}

void Ns16x50::arm_timeout() {
    if (!fifo_on() || rx_.empty()) {
        clock_.cancel(to_ev_);
        return;
    }
    clock_.schedule(to_ev_, clock_.now() + 4 * char_cycles());
}

void Ns16x50::timeout_event(void* ctx) {
    auto* u = static_cast<Ns16x50*>(ctx);
    if (!u->rx_.empty()) u->timeout_ = true;
    u->update_irq();
}

void Ns16x50::set_modem_inputs(uint8_t lines) {
    // Sampled before the change so that modem_changed can compare. In loopback msr_lines ignores
    // in_lines_, so no delta arises here.
    const uint8_t old = msr_lines();
    in_lines_ = lines & 0xf0;
    modem_changed(old);
}

void Ns16x50::modem_changed(uint8_t old) {
    const uint8_t now = msr_lines();
    const uint8_t diff = old ^ now;
    if (diff & kMsrCts) msr_delta_ |= 0x01;
    if (diff & kMsrDsr) msr_delta_ |= 0x02;
    if ((diff & kMsrRi) && !(now & kMsrRi)) msr_delta_ |= 0x04;  // trailing edge
    if (diff & kMsrDcd) msr_delta_ |= 0x08;
    update_irq();
}

void Ns16x50::start_tx() {
    if (shifting_ || tx_.empty()) return;
    shift_ = tx_.front();
    tx_.pop_front();
    shifting_ = true;
    // The interrupt becomes due when the last waiting byte enters the shifter, a full character
    // time before that byte is sent.
    if (tx_.empty()) thre_pending_ = true;
    clock_.schedule(tx_ev_, clock_.now() + char_cycles());
}

void Ns16x50::tx_event(void* ctx) { static_cast<Ns16x50*>(ctx)->tx_done(); }

void Ns16x50::tx_done() {
    // Has to be cleared before start_tx, which returns at once while a byte is shifting.
    shifting_ = false;
    ++stats_.tx;
    if (mcr_ & kMcrLoop) {
        receive(shift_, 0);
    } else if (peer_) {
        peer_->uart_sent(shift_, format());
    }
    start_tx();
    update_irq();
}

uint8_t Ns16x50::read8(uint16_t port) {
    const unsigned r = port - base_;
    uint8_t v = 0xff;
    switch (r) {
    case 0:
        if (lcr_ & kLcrDlab) {
            v = static_cast<uint8_t>(divisor_);
            break;
        }
        v = 0;
        if (!rx_.empty()) {
            v = rx_.front().byte;
            rx_.pop_front();
            lsr_reported_ = false;
        }
        timeout_ = false;
        arm_timeout();
        break;
    case 1: v = (lcr_ & kLcrDlab) ? static_cast<uint8_t>(divisor_ >> 8) : ier_; break;
    case 2:
        v = iir();
        // Cleared only when this read reported it; behind a higher source it stays pending for a
        // later read.
        if ((v & 0x0f) == 0x02) thre_pending_ = false;
        break;
    case 3: v = lcr_; break;
    case 4: v = mcr_; break;
    case 5:
        v = lsr();
        overrun_ = false;
        if (!rx_.empty()) lsr_reported_ = true;
        break;
    case 6:
        v = static_cast<uint8_t>(msr_lines() | msr_delta_);
        msr_delta_ = 0;
        break;
    case 7: v = chip_ == Chip::Ns8250 ? 0xff : scr_; break;
    }
    update_irq();
    return v;
}

void Ns16x50::write8(uint16_t port, uint8_t v) {
    const unsigned r = port - base_;
    switch (r) {
    case 0:
        if (lcr_ & kLcrDlab) {
            divisor_ = static_cast<uint16_t>((divisor_ & 0xff00) | v);
            break;
        }
        if (tx_.size() < tx_capacity()) tx_.push_back(v);
        // Cleared before start_tx, which sets it again when an idle shifter takes the byte
        // straight away.
        thre_pending_ = false;
        start_tx();
        break;
    case 1:
        if (lcr_ & kLcrDlab) {
            divisor_ = static_cast<uint16_t>((divisor_ & 0x00ff) | v << 8);
            break;
        }
        // Enabling the transmitter interrupt with the holding register
        // empty raises it at once.
        if ((v & kIerTx) && !(ier_ & kIerTx) && tx_.empty()) thre_pending_ = true;
        ier_ = v & 0x0f;
        break;
    case 2:
        if (chip_ != Chip::Ns16550A && chip_ != Chip::Ns16550) break;
        if ((v & 1) != (fcr_ & 1)) {
            rx_.clear();
            tx_.clear();
        }
        if (v & 0x02) {
            rx_.clear();
            overrun_ = false;
        }
        if (v & 0x04) tx_.clear();
        // The two clear bits act once and are not stored: 0xc7 is kept as 0xc1.
        fcr_ = v & 0xc9;
        if (tx_.empty() && (ier_ & kIerTx)) thre_pending_ = true;
        arm_timeout();
        break;
    case 3: {
        const bool was_break = lcr_ & kLcrBreak;
        lcr_ = v;
        const bool brk = lcr_ & kLcrBreak;
        // Only a change of the break bit is passed on; rewriting LCR with the same bit signals
        // nothing.
        if (brk != was_break) {
            if (mcr_ & kMcrLoop) {
                if (brk) receive(0, kLsrBi | kLsrFe);
            } else if (peer_) {
                peer_->uart_break(brk);
            }
        }
        break;
    }
    case 4: {
        // In loopback the lines follow MCR, so they are sampled before it changes. Going from 0x10
        // to 0x13 raises CTS and DSR and sets deltas 0x03.
        const uint8_t old = msr_lines();
        mcr_ = v & 0x1f;
        modem_changed(old);
        if (peer_) peer_->uart_modem(mcr_);
        break;
    }
    case 7: scr_ = v; break;
    }
    update_irq();
}

}  // namespace emu
