/*
 * Turns byte writes to a small port window into whole-block ISA DMA transfers. The host loads
 * channel, length and seed first, because the command write runs the transfer before it returns.
 * run() leaves the moved count, status and sum behind for read8() and raises the interrupt, which
 * stays up until a clear command or reset().
 */
#include "dev/chipset/isa_dma_tester.h"

namespace emu {

IsaDmaTester::IsaDmaTester(DeviceContext& ctx, uint16_t port, unsigned irq) : ctx_(ctx), port_(port), irq_no_(irq) {}

bool IsaDmaTester::attach() {
    if (!ctx_.isa_io.claim(port_, kPorts, this)) return false;
    ctx_.connect_isa_irq(irq_, irq_no_);
    return true;
}

void IsaDmaTester::reset() {
    chan_ = 0;
    len_ = moved_ = 0;
    seed_ = status_ = sum_ = 0;
    irq_.set(false);
}

uint8_t IsaDmaTester::read8(uint16_t port) {
    switch (port - port_) {
    case kChan: return chan_;
    case kLen0: return static_cast<uint8_t>(moved_);
    case kLen1: return static_cast<uint8_t>(moved_ >> 8);
    case kLen2: return static_cast<uint8_t>(moved_ >> 16);
    case kSeed: return seed_;
    case kStatus: return status_;
    case kSum: return sum_;
    default: return 0xff;
    }
}

void IsaDmaTester::write8(uint16_t port, uint8_t v) {
    switch (port - port_) {
    case kChan: chan_ = v & 7; break;
    // Each length write replaces one byte and keeps the other two: with len_ 0x012345, writing
    // 0x10 to kLen1 gives 0x011045.
    case kLen0: len_ = (len_ & ~0xffu) | v; break;
    case kLen1: len_ = (len_ & ~0xff00u) | (uint32_t(v) << 8); break;
    case kLen2: len_ = (len_ & ~0xff0000u) | (uint32_t(v) << 16); break;
    case kSeed: seed_ = v; break;
    case kCmd: run(v); break;
    default: break;
    }
}

void IsaDmaTester::run(uint8_t cmd) {
    if (cmd == kCmdClear) {
        status_ = 0;
        irq_.set(false);
        return;
    }
    if (cmd != kCmdToMemory && cmd != kCmdFromMemory) return;
    buf_.assign(len_, 0);
    if (cmd == kCmdToMemory)
        for (uint32_t i = 0; i < len_; ++i) buf_[i] = static_cast<uint8_t>(seed_ + i);
    IsaDmaChannel ch = ctx_.isa_dma_channel(chan_);
    moved_ = static_cast<uint32_t>(ch.transfer(buf_.data(), buf_.size()));
    status_ = kStDone | (ch.terminal_count() ? kStTerminal : 0);
    if (cmd == kCmdFromMemory) {
        // A short transfer cannot match, even if the bytes that did arrive agree. The pattern
        // wraps at 256: seed 0xfe with length 4 expects fe ff 00 01, whose sum is 0xfe.
        bool match = moved_ == len_;
        uint8_t sum = 0;
        for (uint32_t i = 0; i < moved_; ++i) {
            sum = static_cast<uint8_t>(sum + buf_[i]);
            match &= buf_[i] == static_cast<uint8_t>(seed_ + i);
        }
        sum_ = sum;
        if (match) status_ |= kStMatch;
    }
    irq_.set(true);
}

}  // namespace emu
