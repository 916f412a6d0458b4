// Unpredictable fragment identifications and flow labels: a power of a
// random generator of a prime field, the exponent walked by a linear
// congruential step and masked by random seeds.  Each period toggles the
// top bit so values of successive periods never meet.

#include "netinet6/ip6_output.h"
#include "sys/cprng.h"
#include "sys/time.h"

extern "C" {

struct ip6_idgen randomtab_32 = {
    32, 180, 1000000000, 2, 2147483629, 7, 1836660096, {2, 3, 59652323, 0}, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};
struct ip6_idgen randomtab_20 = {
    20, 180, 200000, 2, 524269, 7, 279936, {2, 3, 14563, 0}, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

}  // extern "C"

namespace {

// Products are reduced by multiplying with a reciprocal rather than by
// dividing: the SA-110 has no divide, and a 64-bit remainder in software
// costs hundreds of instructions.  mu = floor((2^64 - 1) / mod).
struct reducer {
    uint32_t mod;
    uint64_t mu;
};

reducer reducer_for(uint32_t mod) { return {mod, ~0ull / mod}; }

// x mod r.mod for x < 2^62 (a product of two values below a 31-bit
// modulus).  The quotient estimate leaves out the low partial product, so
// it never exceeds the true quotient and falls short of it by a few at
// most; the loop makes up the difference.
uint32_t reduce(const reducer& r, uint64_t x) {
    const uint32_t x1 = static_cast<uint32_t>(x >> 32), x0 = static_cast<uint32_t>(x);
    const uint32_t u1 = static_cast<uint32_t>(r.mu >> 32), u0 = static_cast<uint32_t>(r.mu);
    const uint64_t mid1 = static_cast<uint64_t>(x1) * u0, mid2 = static_cast<uint64_t>(x0) * u1;
    const uint64_t q = static_cast<uint64_t>(x1) * u1 + (mid1 >> 32) + (mid2 >> 32) +
                       ((static_cast<uint64_t>(static_cast<uint32_t>(mid1)) + static_cast<uint32_t>(mid2)) >> 32);
    uint64_t rem = x - q * r.mod;
    while (rem >= r.mod) rem -= r.mod;
    return static_cast<uint32_t>(rem);
}

uint32_t mulmod(const reducer& r, uint32_t a, uint32_t b) { return reduce(r, static_cast<uint64_t>(a) * b); }

uint32_t pmod(uint32_t base, uint32_t e, uint32_t mod) {
    const reducer r = reducer_for(mod);
    uint32_t res = 1 % mod, b = base % mod;
    while (e != 0) {
        if (e & 1) res = mulmod(r, res, b);
        b = mulmod(r, b, b);
        e >>= 1;
    }
    return res;
}

// Products modulo the odd prime n in Montgomery form (R = 2^32): a
// product costs three multiplies and no division or quotient estimate.
struct mont {
    uint32_t n;
    uint32_t ninv;  // -n^-1 mod 2^32
    uint32_t r2;    // R^2 mod n
};

mont mont_for(uint32_t n) {
    uint32_t inv = n;  // right to 3 bits for any odd n; each step doubles that
    for (int i = 0; i < 4; i++) inv *= 2 - n * inv;
    const reducer r = reducer_for(n);
    const uint32_t rmod = static_cast<uint32_t>((~0u % n + 1) % n);
    return {n, 0u - inv, mulmod(r, rmod, rmod)};
}

// x R^-1 mod n for x < n^2 (n below 2^31, so x + q n stays below 2^64).
inline uint32_t redc(const mont& m, uint64_t x) {
    const uint32_t q = static_cast<uint32_t>(x) * m.ninv;
    const uint32_t t = static_cast<uint32_t>((x + static_cast<uint64_t>(q) * m.n) >> 32);
    return t >= m.n ? t - m.n : t;
}
inline uint32_t mont_mul(const mont& m, uint32_t a, uint32_t b) { return redc(m, static_cast<uint64_t>(a) * b); }

// Each value raises the period's g to a fresh exponent: with the powers
// g^(d * 256^i) at hand, in Montgomery form, that is four products instead
// of some fifty.  Kept beside the generators (whose layout is fixed) and
// rebuilt when a generator's g or moduli are not those the powers were
// made for.
struct powers {
    const struct ip6_idgen* owner;
    uint32_t g, n, m;
    mont mn;
    reducer rm;
    uint32_t t[4][256];
    // j linear steps at once: x -> (step_a[j] x + step_b[j]) mod m, for
    // the period's a and b.
    uint32_t a, b;
    uint32_t step_a[5], step_b[5];
};
powers powers_of[2];

powers& powers_for(const struct ip6_idgen* p) {
    powers& w = powers_of[p == &randomtab_32 ? 0 : 1];
    if (w.owner == p && w.g == p->g && w.n == p->n && w.m == p->m) return w;
    w.owner = nullptr;
    w.mn = mont_for(p->n);
    w.rm = reducer_for(p->m);
    const uint32_t one = mont_mul(w.mn, 1, w.mn.r2);
    uint32_t base = mont_mul(w.mn, p->g % p->n, w.mn.r2);
    for (auto& row : w.t) {
        row[0] = one;
        for (int d = 1; d < 256; d++) row[d] = mont_mul(w.mn, row[d - 1], base);
        base = mont_mul(w.mn, row[255], base);
    }
    w.g = p->g, w.n = p->n, w.m = p->m;
    w.a = ~p->a;  // the steps are made below
    w.owner = p;
    return w;
}

// The steps for 1 to 4 linear steps at once, made when a or b is new.
void steps_for(powers& w, const struct ip6_idgen* p) {
    if (w.a == p->a && w.b == p->b) return;
    const uint32_t a = reduce(w.rm, p->a), b = reduce(w.rm, p->b);
    w.step_a[1] = a;
    w.step_b[1] = b;
    for (int j = 2; j <= 4; j++) {
        w.step_a[j] = mulmod(w.rm, w.step_a[j - 1], a);
        w.step_b[j] = reduce(w.rm, static_cast<uint64_t>(w.step_b[j - 1]) * a + b);
    }
    w.a = p->a, w.b = p->b;
}

inline uint32_t low_bits(uint32_t v, uint32_t bits) { return bits >= 32 ? v : v & ((1u << bits) - 1); }

void initid(struct ip6_idgen* p) {
    p->x = cprng_fast32() % p->m;
    p->seed = low_bits(cprng_fast32(), p->bits - 1);
    p->seed2 = low_bits(cprng_fast32(), p->bits - 1);
    p->b = low_bits(cprng_fast32(), p->bits) | 1;
    const uint32_t ja = low_bits(cprng_fast32(), p->bits) & ~1u;
    p->a = pmod(p->agen, ja, p->m);
    while (p->b % 3 == 0) p->b += 2;

    uint32_t j = cprng_fast32() % p->n;
    for (int i = 0; p->factors[i] != 0;) {
        if (j % p->factors[i] == 0) {
            j = (j + 1) % p->n;
            i = 0;
        } else {
            i++;
        }
    }
    p->g = pmod(p->gen, j, p->n);
    p->counter = 0;
    p->reseed_time = static_cast<int64_t>(time_uptime) + p->reseed_interval;
    p->msb = p->msb != 0 ? 0 : 1u << (p->bits - 1);
}

// Two fresh random bits for a value's step count: a word of the random
// source serves sixteen values, each taking bits none took before.
struct step_bits {
    uint32_t bits;
    int left;
};
step_bits step_bits_of[2];

inline uint32_t random2(const struct ip6_idgen* p) {
    step_bits& b = step_bits_of[p == &randomtab_32 ? 0 : 1];
    if (b.left == 0) {
        b.bits = cprng_fast32();
        b.left = 16;
    }
    const uint32_t k = b.bits & 3;
    b.bits >>= 2;
    b.left--;
    return k;
}

uint32_t randomid(struct ip6_idgen* p) {
    // g is never 0 once initialised: the first call sets the generator up
    // even at uptime 0.
    if (p->g == 0 || p->counter >= p->max_count || static_cast<int64_t>(time_uptime) > p->reseed_time) initid(p);
    const uint32_t k = random2(p);
    if (p->counter + k >= p->max_count) initid(p);
    powers& w = powers_of[p == &randomtab_32 ? 0 : 1];
    // The period's tables, checked in one go; rebuilt when stale.
    if (!(w.owner == p && w.g == p->g && w.a == p->a && w.b == p->b && w.n == p->n && w.m == p->m)) {
        powers_for(p);
        steps_for(w, p);
    }
    // k + 1 steps of x = (a x + b) mod m as one; below 2^62 before the
    // reduction, every term being below m.
    p->x = reduce(w.rm, static_cast<uint64_t>(w.step_a[k + 1]) * p->x + w.step_b[k + 1]);
    p->counter += k + 1;
    const uint32_t e = p->seed2 + p->x;
    uint32_t v = w.t[0][e & 0xff];
    for (int i = 1; i < 4; i++)
        if (const uint32_t d = (e >> (8 * i)) & 0xff; d != 0) v = mont_mul(w.mn, v, w.t[i][d]);
    return (p->seed ^ redc(w.mn, v)) | p->msb;
}

}  // namespace

extern "C" {

uint32_t ip6_randomid(void) { return randomid(&randomtab_32); }

uint32_t ip6_randomflowlabel(void) { return randomid(&randomtab_20) & 0xfffff; }

}  // extern "C"
