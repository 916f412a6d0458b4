// Random IPv4 identifications: a shuffled permutation of 0..65534 handed
// out from a moving position, each value swapped with one up to 32767
// slots ahead, so that a value does not come back soon and the sequence
// cannot be predicted from the ones seen.

#include "netinet/ip_id.h"

#include "lib/libkern/libkern.h"
#include "netinet/in.h"
#include "netinet/ip_var.h"
#include "sys/cprng.h"
#include "sys/kmem.h"
#include "sys/spl.h"


extern "C" {

struct ipid_state* ip_id_init(void) {
    auto* ids = static_cast<struct ipid_state*>(kmem_alloc(sizeof(struct ipid_state), KM_SLEEPOK));
    mutex_init(&ids->ids_lock, MUTEX_DEFAULT, SPL_SOFTNET);
    ids->ids_start = static_cast<uint16_t>(cprng_fast32() % IPID_NVALUES);
    for (uint32_t i = 0; i < IPID_NVALUES; i++) ids->ids_perm[i] = static_cast<uint16_t>(i);
    // The shuffle's words are drawn a block at a time: before the fast
    // generator is seeded every single draw asks for a reseed, and 65534
    // of them would cost the boot billions of instructions.
    constexpr uint32_t kBlock = 4096;
    auto* words = static_cast<uint32_t*>(kmem_alloc(kBlock * sizeof(uint32_t), KM_SLEEPOK));
    uint32_t left = 0;
    for (uint32_t i = IPID_NVALUES - 1; i > 0; i--) {
        if (left == 0) {
            left = i < kBlock ? i : kBlock;
            cprng_fast(words, left * sizeof(uint32_t));
        }
        const uint32_t r = words[--left] % (i + 1);
        const uint16_t t = ids->ids_perm[i];
        ids->ids_perm[i] = ids->ids_perm[r];
        ids->ids_perm[r] = t;
    }
    explicit_memset(words, 0, kBlock * sizeof(uint32_t));
    kmem_free(words, kBlock * sizeof(uint32_t));
    return ids;
}

void ip_id_fini(struct ipid_state* ids) {
    mutex_destroy(&ids->ids_lock);
    kmem_free(ids, sizeof(struct ipid_state));
}

uint16_t ip_randomid(struct ipid_state* ids, uint16_t salt) {
    const uint32_t r = cprng_fast32();
    mutex_enter(&ids->ids_lock);
    const uint32_t p = ids->ids_start;
    uint32_t i = p + (r & 0x7fff);
    if (i >= IPID_NVALUES) i -= IPID_NVALUES;
    const uint16_t v = ids->ids_perm[i];
    if (i != p) {
        ids->ids_perm[i] = ids->ids_perm[p];
        ids->ids_perm[p] = v;
    }
    ids->ids_start = static_cast<uint16_t>(p + 1 == IPID_NVALUES ? 0 : p + 1);
    mutex_exit(&ids->ids_lock);
    // 1 + (v + salt) mod 65535: 1..65535, never 0.
    const uint32_t w = static_cast<uint32_t>(v) + salt;
    return htons(static_cast<uint16_t>(1 + w % IPID_NVALUES));
}

}  // extern "C"
