// Byte helpers and the layout converters shared by the two halves of the
// older-record conversions (kernel only).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lib/libkern/libkern.h"

namespace ipf_compat {

inline constexpr int32_t IPF_RULE_MAXNAMES_COMPAT = 65536;

inline uint32_t r32(const uint8_t* p, size_t o)
{
    uint32_t v;
    libkern::memcpy(&v, p + o, 4);
    return v;
}
inline uint16_t r16(const uint8_t* p, size_t o)
{
    uint16_t v;
    libkern::memcpy(&v, p + o, 2);
    return v;
}
inline void w32(uint8_t* p, size_t o, uint32_t v) { libkern::memcpy(p + o, &v, 4); }
inline void w16(uint8_t* p, size_t o, uint16_t v) { libkern::memcpy(p + o, &v, 2); }
inline void w64(uint8_t* p, size_t o, uint64_t v) { libkern::memcpy(p + o, &v, 8); }
inline void cp(uint8_t* dst, size_t doff, const uint8_t* src, size_t soff, size_t n)
{
    libkern::memcpy(dst + doff, src + soff, n);
}
// Length of a string in a field of `max` bytes that need not end in a NUL.
inline size_t bounded_len(const uint8_t* s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n] != 0) n++;
    return n;
}

// Layouts A-J.  `variant` is the row's selector (an old size, or a layout
// index) as the entry points' tables give it.
void status_in(const uint8_t* old, bool big, uint8_t* cur);
void status_out(const uint8_t* cur, bool big, uint32_t rev, uint8_t* old);
void natstat_out(const uint8_t* cur, int oldsz, uint8_t* old);
void natsession_out(const uint8_t* cur, int oldsz, uint8_t* old);
void natsave_in(const uint8_t* old, int variant, uint8_t* cur);
void natsave_out(const uint8_t* cur, int variant, uint8_t* old);
void statestat_out(const uint8_t* cur, int oldsz, uint8_t* old);
void statesave_out(const uint8_t* cur, bool v4116, uint8_t* old);
void auth_in(const uint8_t* old, int variant, uint8_t* cur);
void auth_out(const uint8_t* cur, int oldsz, uint8_t* old);

}  // namespace ipf_compat
