// The uBsec key unit's operand arithmetic on little-endian numbers
// (dev/pci/ubsec_kmath.cpp).
#pragma once

#include <stdint.h>

// Key-operand helpers, pure arithmetic on little-endian numbers.
// Significant bits of the number of `bits` bits at p.
unsigned ubsec_ksigbits(const uint8_t* p, unsigned bits);
// src (srcbits long) into dst (dstbits), shifted up by shiftbits, zero
// filled; dst no shorter than what the shifted source needs.
void ubsec_kshift_r(unsigned shiftbits, const uint8_t* src, unsigned srcbits, uint8_t* dst, unsigned dstbits);
// src (srcbits long) shifted down by shiftbits into dst (dstbits), zero
// padded.
void ubsec_kshift_l(unsigned shiftbits, const uint8_t* src, unsigned srcbits, uint8_t* dst, unsigned dstbits);
// The operand size for a modulus of `bits` significant bits: 512, 768,
// 1024 and, with big keys, 1536 or 2048; 0 when too large.
unsigned ubsec_normbits(unsigned bits, bool bigkeys);
