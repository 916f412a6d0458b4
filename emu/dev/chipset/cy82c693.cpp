/*
 * Writes to the index port choose the byte that the data port then reads or writes; the 8-bit
 * index cannot pass the end of the 256-entry table.
 */
#include "dev/chipset/cy82c693.h"

namespace emu {

Cy82c693Ports::Cy82c693Ports() = default;

bool Cy82c693Ports::attach(IoSpace& io) { return io.claim(kIndexPort, 2, this); }

void Cy82c693Ports::reset() {
    for (uint8_t& r : regs_) r = 0;
    index_ = 0;
}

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

}  // namespace emu
