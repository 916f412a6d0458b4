// A 64-bit event count raised by one on a 32-bit CPU: the upper word is
// touched only on a carry, out of line, so the common raise is a load, an
// add, a store and a branch not taken.
#pragma once

#include <stdint.h>

namespace count64_detail {
typedef uint32_t __attribute__((may_alias)) word;
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
[[gnu::noinline, gnu::cold]] inline void carry(word* w) { w[1]++; }
}  // namespace count64_detail

[[gnu::always_inline]] inline void count64(uint64_t* count) {
    count64_detail::word* const w = reinterpret_cast<count64_detail::word*>(count);
    // The carry from the add itself (adds; bcs), with no compare of the sum.
    uint32_t low;
    const bool wrapped = __builtin_add_overflow(w[0], 1u, &low);
    w[0] = low;
    if (__builtin_expect(wrapped, 0)) count64_detail::carry(w);
}
