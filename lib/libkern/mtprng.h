// The Mersenne Twister MT19937 with a state of its own per user.  Not for
// secrets: its output reveals its state.  A state is used by one thread at
// a time, or under its owner's lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define MTPRNG_N 624

// Allocate zero-filled.  mt_idx: the element used next; mt_count: the
// rotation of mtprng_random.
struct mtprng_state {
    unsigned int mt_idx;
    uint32_t mt_elem[MTPRNG_N];
    unsigned int mt_count;
};

extern "C" {

// Seed with the reference single-word or array initialisation.  Neither
// changes mt_idx.
void mtprng_init32(struct mtprng_state* mt, uint32_t seed);
void mtprng_initarray(struct mtprng_state* mt, const uint32_t* key, size_t keylen);
// The next output of the reference generator.
uint32_t mtprng_rawrandom(struct mtprng_state* mt);
// Two raw outputs, the first rotated by a counter that moves by 13 each
// call, added.
uint32_t mtprng_random(struct mtprng_state* mt);

}  // extern "C"
