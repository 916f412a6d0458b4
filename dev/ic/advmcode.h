// The microcode image the AdvanSys narrow chip runs out of its LRAM: loaded
// at address 0 (its first 128 bytes are the variable area), entered at
// 0x80; with its size in bytes and the 32-bit sum of its words.
#pragma once

#include <stdint.h>

extern "C" {
extern const uint16_t asc_mcode[];
extern const uint16_t asc_mcode_size;
extern const uint32_t asc_mcode_chksum;
}
