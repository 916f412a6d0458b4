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

uint32_t pmod(uint32_t base, uint32_t e, uint32_t mod) {
    uint64_t r = 1 % mod, b = base % mod;
    while (e != 0) {
        if (e & 1) r = r * b % mod;
        b = b * b % mod;
        e >>= 1;
    }
    return static_cast<uint32_t>(r);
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

uint32_t randomid(struct ip6_idgen* p) {
    // g is never 0 once initialised: the first call sets the generator up
    // even at uptime 0.
    if (p->g == 0 || p->counter >= p->max_count || static_cast<int64_t>(time_uptime) > p->reseed_time) initid(p);
    const uint32_t k = cprng_fast32() & 3;
    if (p->counter + k >= p->max_count) initid(p);
    for (uint32_t i = 0; i <= k; i++) p->x = static_cast<uint32_t>((static_cast<uint64_t>(p->a) * p->x + p->b) % p->m);
    p->counter += k + 1;
    return (p->seed ^ pmod(p->g, p->seed2 + p->x, p->n)) | p->msb;
}

}  // namespace

extern "C" {

uint32_t ip6_randomid(void) { return randomid(&randomtab_32); }

uint32_t ip6_randomflowlabel(void) { return randomid(&randomtab_20) & 0xfffff; }

}  // extern "C"
