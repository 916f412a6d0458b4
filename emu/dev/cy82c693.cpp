/*
 * Serves an index/data pair of byte ports: a write to the first selects a register, the second
 * reads or writes the selected one, and wider accesses are split into bytes.
 */
#include "dev/cy82c693.h"

namespace emu {

Cy82c693Ports::Cy82c693Ports() = default;

void Cy82c693Ports::attach(IoSpace& io) { io.claim(kIndexPort, 2, this); }

uint8_t Cy82c693Ports::read8(uint16_t port) {
    if (port == kIndexPort + 1) return regs_[index_];
    return 0xff;  // the index port is write-only
}

void Cy82c693Ports::write8(uint16_t port, uint8_t v) {
    if (port == kIndexPort)
        index_ = v;
    else if (port == kIndexPort + 1)
        regs_[index_] = v;
}

uint32_t Cy82c693Ports::io_read(uint16_t port, unsigned size) {
    uint32_t v = 0;
    for (unsigned i = 0; i < size && i < 4; ++i)
        v |= uint32_t(read8(static_cast<uint16_t>(port + i))) << (8 * i);
    return v;
}

void Cy82c693Ports::io_write(uint16_t port, unsigned size, uint32_t value) {
    // Lowest port first: 0x1234 written to the index port selects register 0x34, then stores 0x12
    // there.
    for (unsigned i = 0; i < size && i < 4; ++i)
        write8(static_cast<uint16_t>(port + i), static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace emu
