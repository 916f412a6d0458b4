// The integer helpers the compiler calls for the old calling convention:
// the toolchain's own are built for the embedded ABI and will not link
// with these objects.  Only 32-bit operations inside, so that none of
// them calls itself; on the host they build under a prefix for testing.

#include "arith32.h"

#ifndef ARITH32
#define ARITH32(name) name
#endif

// 64-bit shifts, in halves (the shift amount is taken modulo 64).
uint64_t ARITH32(__ashldi3)(uint64_t a, int n) {
    uint32_t lo = (uint32_t)a, hi = (uint32_t)(a >> 32);
    n &= 63;
    if (n == 0) return a;
    if (n >= 32) {
        hi = lo << (n - 32);
        lo = 0;
    } else {
        hi = (hi << n) | (lo >> (32 - n));
        lo <<= n;
    }
    return ((uint64_t)hi << 32) | lo;
}

uint64_t ARITH32(__lshrdi3)(uint64_t a, int n) {
    uint32_t lo = (uint32_t)a, hi = (uint32_t)(a >> 32);
    n &= 63;
    if (n == 0) return a;
    if (n >= 32) {
        lo = hi >> (n - 32);
        hi = 0;
    } else {
        lo = (lo >> n) | (hi << (32 - n));
        hi >>= n;
    }
    return ((uint64_t)hi << 32) | lo;
}

int64_t ARITH32(__ashrdi3)(int64_t a, int n) {
    uint32_t lo = (uint32_t)a;
    int32_t hi = (int32_t)((uint64_t)a >> 32);
    n &= 63;
    if (n == 0) return a;
    if (n >= 32) {
        lo = (uint32_t)(hi >> (n - 32));
        hi = hi < 0 ? -1 : 0;
    } else {
        lo = (lo >> n) | ((uint32_t)hi << (32 - n));
        hi >>= n;
    }
    return (int64_t)(((uint64_t)(uint32_t)hi << 32) | lo);
}

// Low 64 bits of the product, from 16-bit pieces of the low words.
int64_t ARITH32(__muldi3)(int64_t a, int64_t b) {
    const uint32_t al = (uint32_t)a, ah = (uint32_t)((uint64_t)a >> 32);
    const uint32_t bl = (uint32_t)b, bh = (uint32_t)((uint64_t)b >> 32);
    const uint32_t a0 = al & 0xffff, a1 = al >> 16, b0 = bl & 0xffff, b1 = bl >> 16;
    const uint32_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const uint32_t mid = (p00 >> 16) + (p01 & 0xffff) + (p10 & 0xffff);
    const uint32_t lo = (p00 & 0xffff) | (mid << 16);
    const uint32_t hi = p11 + (p01 >> 16) + (p10 >> 16) + (mid >> 16) + al * bh + ah * bl;
    return (int64_t)(((uint64_t)hi << 32) | lo);
}

// Restoring division one bit at a time; a zero divisor gives quotient 0
// and the dividend as remainder (there is no trap to raise).
static uint32_t udivmod32(uint32_t n, uint32_t d, uint32_t* rem) {
    uint32_t q = 0, r = 0;
    if (d == 0) {
        *rem = n;
        return 0;
    }
    for (int i = 31; i >= 0; i--) {
        const uint32_t top = r >> 31;
        r = (r << 1) | ((n >> i) & 1);
        if (top || r >= d) {
            r -= d;
            q |= 1u << i;
        }
    }
    *rem = r;
    return q;
}

// The same on 64-bit values held as two halves.
static void udivmod64(uint32_t nh, uint32_t nl, uint32_t dh, uint32_t dl, uint32_t* qh, uint32_t* ql, uint32_t* rh,
                      uint32_t* rl) {
    uint32_t Qh = 0, Ql = 0, Rh = 0, Rl = 0;
    if ((dh | dl) == 0) {
        *qh = *ql = 0;
        *rh = nh;
        *rl = nl;
        return;
    }
    for (int i = 63; i >= 0; i--) {
        const uint32_t top = Rh >> 31;
        const uint32_t bit = i >= 32 ? (nh >> (i - 32)) & 1 : (nl >> i) & 1;
        Rh = (Rh << 1) | (Rl >> 31);
        Rl = (Rl << 1) | bit;
        if (top || Rh > dh || (Rh == dh && Rl >= dl)) {
            const uint32_t borrow = Rl < dl;
            Rl -= dl;
            Rh = Rh - dh - borrow;
            if (i >= 32)
                Qh |= 1u << (i - 32);
            else
                Ql |= 1u << i;
        }
    }
    *qh = Qh;
    *ql = Ql;
    *rh = Rh;
    *rl = Rl;
}

uint32_t ARITH32(__udivsi3)(uint32_t n, uint32_t d) {
    uint32_t r;
    return udivmod32(n, d, &r);
}

uint32_t ARITH32(__umodsi3)(uint32_t n, uint32_t d) {
    uint32_t r;
    (void)udivmod32(n, d, &r);
    return r;
}

// Quotients round toward zero; remainders take the dividend's sign.
int32_t ARITH32(__divsi3)(int32_t n, int32_t d) {
    const uint32_t un = n < 0 ? 0u - (uint32_t)n : (uint32_t)n;
    const uint32_t ud = d < 0 ? 0u - (uint32_t)d : (uint32_t)d;
    uint32_t r;
    const uint32_t q = udivmod32(un, ud, &r);
    return (n < 0) != (d < 0) ? (int32_t)(0u - q) : (int32_t)q;
}

int32_t ARITH32(__modsi3)(int32_t n, int32_t d) {
    const uint32_t un = n < 0 ? 0u - (uint32_t)n : (uint32_t)n;
    const uint32_t ud = d < 0 ? 0u - (uint32_t)d : (uint32_t)d;
    uint32_t r;
    (void)udivmod32(un, ud, &r);
    return n < 0 ? (int32_t)(0u - r) : (int32_t)r;
}

uint64_t ARITH32(__udivdi3)(uint64_t n, uint64_t d) {
    uint32_t qh, ql, rh, rl;
    udivmod64((uint32_t)(n >> 32), (uint32_t)n, (uint32_t)(d >> 32), (uint32_t)d, &qh, &ql, &rh, &rl);
    return ((uint64_t)qh << 32) | ql;
}

uint64_t ARITH32(__umoddi3)(uint64_t n, uint64_t d) {
    uint32_t qh, ql, rh, rl;
    udivmod64((uint32_t)(n >> 32), (uint32_t)n, (uint32_t)(d >> 32), (uint32_t)d, &qh, &ql, &rh, &rl);
    return ((uint64_t)rh << 32) | rl;
}

// Magnitudes as halves, negated without a 64-bit subtraction call.
static void abs64(int64_t v, uint32_t* h, uint32_t* l) {
    uint32_t hi = (uint32_t)((uint64_t)v >> 32), lo = (uint32_t)v;
    if ((int32_t)hi < 0) {
        lo = ~lo + 1;
        hi = ~hi + (lo == 0);
    }
    *h = hi;
    *l = lo;
}

static int64_t negate_if(int neg, uint32_t h, uint32_t l) {
    if (neg) {
        l = ~l + 1;
        h = ~h + (l == 0);
    }
    return (int64_t)(((uint64_t)h << 32) | l);
}

int64_t ARITH32(__divdi3)(int64_t n, int64_t d) {
    uint32_t nh, nl, dh, dl, qh, ql, rh, rl;
    abs64(n, &nh, &nl);
    abs64(d, &dh, &dl);
    udivmod64(nh, nl, dh, dl, &qh, &ql, &rh, &rl);
    return negate_if((n < 0) != (d < 0), qh, ql);
}

int64_t ARITH32(__moddi3)(int64_t n, int64_t d) {
    uint32_t nh, nl, dh, dl, qh, ql, rh, rl;
    abs64(n, &nh, &nl);
    abs64(d, &dh, &dl);
    udivmod64(nh, nl, dh, dl, &qh, &ql, &rh, &rl);
    return negate_if(n < 0, rh, rl);
}
