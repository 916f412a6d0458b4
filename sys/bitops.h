#pragma once

#include <stdint.h>

namespace bitops_detail {
inline constexpr uint8_t kPosition[32] = {0,  1,  28, 2,  29, 14, 24, 3, 30, 22, 20, 15, 25, 17, 4,  8,
                                          31, 27, 13, 23, 21, 19, 16, 7, 26, 12, 18, 6,  11, 5,  10, 9};
}

// The number of the lowest set bit of a non-zero word.  The CPU has no
// count-leading-zeros instruction, and the library routine behind
// __builtin_ctz costs several times this multiply and table look-up on
// the hot paths that take it (interrupt dispatch, tag allocation).
constexpr int lowest_set_bit(uint32_t w) { return bitops_detail::kPosition[((w & (0u - w)) * 0x077cb531u) >> 27]; }

static_assert(lowest_set_bit(1) == 0 && lowest_set_bit(0x80000000u) == 31 && lowest_set_bit(0x50) == 4);
