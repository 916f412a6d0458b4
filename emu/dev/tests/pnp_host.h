// The host side of the ISA Plug-and-Play ports as the kernel drives them,
// for tests that find and configure a card before they talk to it.
#pragma once

#include <cstdint>
#include <vector>

#include "dev/context.h"

namespace emu {

struct PnpHost {
    IoSpace& io;

    void addr(uint8_t v) { io.write(0x279, 1, v); }
    void reg(uint8_t r, uint8_t v) {
        addr(r);
        io.write(0xa79, 1, v);
    }
    // Two zeros, then the 32 values of the key's shift register.
    void key() {
        addr(0);
        addr(0);
        uint8_t v = 0x6a;
        for (int i = 0; i < 32; ++i) {
            addr(v);
            v = static_cast<uint8_t>((v >> 1) | (((v ^ (v >> 1)) & 1) << 7));
        }
    }
    // Key, reset, isolation at `read_port`; the 9 identifier bytes, and
    // the card left in Config with CSN 1.
    std::vector<uint8_t> isolate(uint16_t read_port) {
        key();
        reg(0x02, 0x07);
        key();
        reg(0x03, 0);
        reg(0x00, static_cast<uint8_t>(read_port >> 2));
        addr(0x01);
        std::vector<uint8_t> id(9);
        for (int i = 0; i < 9; ++i)
            for (int k = 0; k < 8; ++k) {
                const uint8_t a = static_cast<uint8_t>(io.read(read_port, 1));
                const uint8_t c = static_cast<uint8_t>(io.read(read_port, 1));
                if (a == 0x55 && c == 0xaa) id[i] |= static_cast<uint8_t>(1u << k);
            }
        reg(0x06, 1);
        return id;
    }
};

}  // namespace emu
