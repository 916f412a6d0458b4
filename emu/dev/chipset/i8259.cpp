#include "dev/chipset/i8259.h"

namespace emu {

namespace {

constexpr uint8_t bit(unsigned n) { return static_cast<uint8_t>(1u << (n & 7)); }

// ICW1 / OCW bits on the command port.
constexpr uint8_t kIcw1 = 0x10;
constexpr uint8_t kIcw1Ic4 = 0x01;
constexpr uint8_t kIcw1Sngl = 0x02;
constexpr uint8_t kIcw1Ltim = 0x08;
constexpr uint8_t kOcw3 = 0x08;
constexpr uint8_t kOcw3Poll = 0x04;
constexpr uint8_t kOcw3Rr = 0x02;
constexpr uint8_t kOcw3Ris = 0x01;
constexpr uint8_t kOcw3Esmm = 0x40;
constexpr uint8_t kOcw3Smm = 0x20;
// ICW4.
constexpr uint8_t kIcw4Upm = 0x01;
constexpr uint8_t kIcw4Aeoi = 0x02;
constexpr uint8_t kIcw4Sfnm = 0x10;

}  // namespace

I8259Pair::I8259Pair(Clock& clock) : clock_(clock) {
    for (unsigned i = 0; i < 16; ++i) pins_[i] = {this, i};
}

bool I8259Pair::attach(IoSpace& io) {
    return io.claim(kMasterPort, 2, this) && io.claim(kSlavePort, 2, this) && io.claim(kElcrPort, 2, this);
}

void I8259Pair::reset() {
    for (Chip& c : chip_) {
        const uint8_t lines = c.lines;
        c = Chip{};
        c.lines = lines;
    }
    elcr_ = 0;
    update_irq();
}

void I8259Pair::set_irq(unsigned irq, bool level) {
    if (irq > 15 || irq == kCascadeInput) return;
    set_input(irq >> 3, irq & 7, level);
    update_irq();
}

bool I8259Pair::irq_level(unsigned irq) const {
    if (irq > 15) return false;
    return chip_[irq >> 3].lines & bit(irq);
}

void I8259Pair::connect(IrqLine& source, unsigned irq) {
    if (irq > 15 || irq == kCascadeInput) return;
    source.connect(pin_changed, &pins_[irq]);
}

void I8259Pair::pin_changed(void* ctx, bool level) {
    Pin* p = static_cast<Pin*>(ctx);
    p->pair->set_irq(p->irq, level);
}

uint8_t I8259Pair::level_mask(unsigned chip) const {
    const Chip& c = chip_[chip];
    if (c.ltim) return 0xff;
    return static_cast<uint8_t>(elcr_ >> (8 * chip));
}

void I8259Pair::set_input(unsigned chip, unsigned pin, bool level) {
    Chip& c = chip_[chip];
    const uint8_t b = bit(pin);
    const bool was = c.lines & b;
    if (level)
        c.lines |= b;
    else
        c.lines &= ~b;
    if (level_mask(chip) & b) {
        // Level-sensitive: the request is the line.
        if (level)
            c.irr |= b;
        else
            c.irr &= ~b;
    } else if (level && !was) {
        c.irr |= b;
    }
}

int I8259Pair::pending(unsigned chip) const {
    const Chip& c = chip_[chip];
    if (c.init_step != 0) return -1;
    const uint8_t req = c.irr & ~c.imr;
    if (!req) return -1;
    // In special mask mode a masked level in service stops blocking the
    // levels below it.
    uint8_t in_service = c.isr;
    if (c.special_mask) in_service &= ~c.imr;
    for (unsigned k = 0; k < 8; ++k) {
        const unsigned p = (c.lowest + 1 + k) & 7;
        const bool requested = req & bit(p);
        if (in_service & bit(p)) {
            // Special fully nested mode lets a cascaded slave interrupt its
            // own in-service level on the master.
            const bool nested_slave = chip == 0 && c.sfnm && !c.single && (c.icw3 & bit(p));
            if (!(requested && nested_slave)) return -1;
        }
        if (requested) return static_cast<int>(p);
    }
    return -1;
}

void I8259Pair::acknowledge(unsigned chip, unsigned pin) {
    Chip& c = chip_[chip];
    const uint8_t b = bit(pin);
    // A level input keeps requesting while its line is high.
    if (!(level_mask(chip) & b) || !(c.lines & b)) c.irr &= ~b;
    if (!c.aeoi)
        c.isr |= b;
    else if (c.rotate_on_aeoi)
        c.lowest = static_cast<uint8_t>(pin);
}

uint8_t I8259Pair::iack() {
    Chip& m = chip_[0];
    Chip& s = chip_[1];
    // 8080 mode sends a CALL sequence that a one-byte acknowledge cannot
    // carry; the vector byte is formed as in 8086 mode in both cases.
    auto vector = [](const Chip& c, unsigned pin) {
        return static_cast<uint8_t>((c.icw2 & 0xf8) | (pin & 7));
    };
    uint8_t vec;
    bool cascaded = false;
    const int p = pending(0);
    if (p < 0) {
        vec = vector(m, 7);
    } else {
        acknowledge(0, static_cast<unsigned>(p));
        if (!m.single && (m.icw3 & bit(static_cast<unsigned>(p)))) {
            // Cascade: the slave whose id matches supplies the vector.
            cascaded = true;
            if ((s.icw3 & 7) == static_cast<unsigned>(p) && !s.single) {
                const int sp = pending(1);
                if (sp < 0) {
                    vec = vector(s, 7);
                } else {
                    acknowledge(1, static_cast<unsigned>(sp));
                    vec = vector(s, static_cast<unsigned>(sp));
                }
            } else {
                vec = 0xff;  // no slave answers: the bus floats
            }
        } else {
            vec = vector(m, static_cast<unsigned>(p));
        }
    }
    // The slave's INT drops during INTA, so a request still pending there
    // shows the master a fresh edge on its cascade input.
    if (cascaded) set_input(0, kCascadeInput, false);
    update_irq();
    return vec;
}

void I8259Pair::update_irq() {
    set_input(0, kCascadeInput, pending(1) >= 0);
    intr_.set(pending(0) >= 0);
}

void I8259Pair::eoi(Chip& c, int level, bool rotate) {
    if (level < 0) {
        // Non-specific: the highest-priority level in service.
        for (unsigned k = 0; k < 8; ++k) {
            const unsigned p = (c.lowest + 1 + k) & 7;
            if (c.isr & bit(p)) {
                level = static_cast<int>(p);
                break;
            }
        }
        if (level < 0) return;
    }
    c.isr &= ~bit(static_cast<unsigned>(level));
    if (rotate) c.lowest = static_cast<uint8_t>(level);
}

uint8_t I8259Pair::poll(unsigned chip) {
    // The poll read acts as the acknowledge: the in-service bit is set.
    Chip& c = chip_[chip];
    c.poll = false;
    const int p = pending(chip);
    if (p < 0) return 0;
    const uint8_t b = bit(static_cast<unsigned>(p));
    if (!(level_mask(chip) & b) || !(c.lines & b)) c.irr &= ~b;
    c.isr |= b;
    return static_cast<uint8_t>(0x80 | p);
}

void I8259Pair::write_command(Chip& c, uint8_t v) {
    if (v & kIcw1) {
        c.init_step = 2;
        c.single = v & kIcw1Sngl;
        c.need_icw3 = !c.single;
        c.need_icw4 = v & kIcw1Ic4;
        c.ltim = v & kIcw1Ltim;
        c.imr = 0;
        // The datasheet leaves the in-service register alone here; a fresh
        // initialisation starting with nothing in service is what every
        // driver assumes, so it is cleared too.
        c.isr = 0;
        c.lowest = 7;
        const unsigned chip = static_cast<unsigned>(&c - chip_);
        c.icw3 = chip == 1 ? 7 : 0;  // slave address 7 until ICW3 says otherwise
        c.special_mask = false;
        c.read_isr = false;
        c.poll = false;
        c.rotate_on_aeoi = false;
        if (!c.need_icw4) {
            c.x86_mode = false;
            c.aeoi = false;
            c.sfnm = false;
        }
        // The edge sense circuit is reset: edge requests are lost and a
        // high edge input must go low and high again.
        c.irr = c.lines & level_mask(chip);
        return;
    }
    if (v & kOcw3) {
        if (v & kOcw3Poll) c.poll = true;
        if (v & kOcw3Rr) c.read_isr = v & kOcw3Ris;
        if (v & kOcw3Esmm) c.special_mask = v & kOcw3Smm;
        return;
    }
    // OCW2: R, SL, EOI in bits 7-5, level in bits 2-0.
    const int level = v & 7;
    switch (v >> 5) {
    case 0: c.rotate_on_aeoi = false; break;
    case 1: eoi(c, -1, false); break;
    case 2: break;  // no operation
    case 3: eoi(c, level, false); break;
    case 4: c.rotate_on_aeoi = true; break;
    case 5: eoi(c, -1, true); break;
    case 6: c.lowest = static_cast<uint8_t>(level); break;
    case 7: eoi(c, level, true); break;
    }
}

void I8259Pair::write_data(Chip& c, uint8_t v) {
    switch (c.init_step) {
    case 2:
        c.icw2 = v;
        c.init_step = c.need_icw3 ? 3 : c.need_icw4 ? 4 : 0;
        break;
    case 3:
        c.icw3 = v;
        c.init_step = c.need_icw4 ? 4 : 0;
        break;
    case 4:
        c.x86_mode = v & kIcw4Upm;
        c.aeoi = v & kIcw4Aeoi;
        c.sfnm = v & kIcw4Sfnm;
        c.init_step = 0;
        break;
    default:
        c.imr = v;  // OCW1
        break;
    }
}

uint8_t I8259Pair::read8(uint16_t port) {
    switch (port) {
    case kMasterPort:
    case kSlavePort: {
        const unsigned chip = port == kSlavePort;
        Chip& c = chip_[chip];
        if (c.poll) {
            const uint8_t v = poll(chip);
            update_irq();
            return v;
        }
        return c.read_isr ? c.isr : c.irr;
    }
    case kMasterPort + 1: return chip_[0].imr;
    case kSlavePort + 1: return chip_[1].imr;
    case kElcrPort: return static_cast<uint8_t>(elcr_);
    case kElcrPort + 1: return static_cast<uint8_t>(elcr_ >> 8);
    default: return 0xff;
    }
}

void I8259Pair::write8(uint16_t port, uint8_t v) {
    switch (port) {
    case kMasterPort: write_command(chip_[0], v); break;
    case kSlavePort: write_command(chip_[1], v); break;
    case kMasterPort + 1: write_data(chip_[0], v); break;
    case kSlavePort + 1: write_data(chip_[1], v); break;
    case kElcrPort:
    case kElcrPort + 1: {
        const unsigned shift = port == kElcrPort ? 0 : 8;
        uint16_t e = static_cast<uint16_t>((elcr_ & ~(0xffu << shift)) | (unsigned(v) << shift));
        elcr_ = e & kElcrWritable;
        // Inputs that became level-sensitive now request exactly while
        // their line is high.
        for (unsigned chip = 0; chip < 2; ++chip) {
            Chip& c = chip_[chip];
            const uint8_t lm = level_mask(chip);
            c.irr = static_cast<uint8_t>((c.irr & ~lm) | (c.lines & lm));
        }
        break;
    }
    default: return;
    }
    update_irq();
}

uint32_t I8259Pair::io_read(uint16_t port, unsigned size) {
    uint32_t v = 0;
    for (unsigned i = 0; i < size && i < 4; ++i)
        v |= uint32_t(read8(static_cast<uint16_t>(port + i))) << (8 * i);
    return v;
}

void I8259Pair::io_write(uint16_t port, unsigned size, uint32_t value) {
    for (unsigned i = 0; i < size && i < 4; ++i)
        write8(static_cast<uint16_t>(port + i), static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace emu
