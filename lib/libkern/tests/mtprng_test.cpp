// The Mersenne Twister against reference outputs: the generator's own
// published sequences (single-word seed 5489, whose 10000th output the C++
// standard also fixes, and the array seed {0x123, 0x234, 0x345, 0x456}),
// and python3's random module, which seeds an integer through the array
// initialisation and whose getrandbits(32) is the raw output (values
// generated at test-writing time).  Host and in-kernel.

#include "lib/libkern/mtprng.h"
#include "sys/ktest.h"

namespace {

mtprng_state state;

void zero(mtprng_state* s) {
    unsigned char* p = reinterpret_cast<unsigned char*>(s);
    for (size_t i = 0; i < sizeof *s; ++i) p[i] = 0;
}

}  // namespace

KTEST(mtprng, init32_reference_sequence) {
    static const uint32_t kFirst[] = {3499211612u, 581869302u, 3890346734u, 3586334585u,
                                      545404204u, 4161255391u, 3922919429u, 949333985u};
    zero(&state);
    mtprng_init32(&state, 5489);
    for (uint32_t want : kFirst) KT_EXPECT_EQ(mtprng_rawrandom(&state), want);
    // Outputs 701-704 (past the first regeneration of the whole state) and
    // the 10000th.
    static const uint32_t k700[] = {1294739153u, 1333544226u, 3011196239u, 518183212u};
    for (unsigned i = 8; i < 700; ++i) mtprng_rawrandom(&state);
    for (uint32_t want : k700) KT_EXPECT_EQ(mtprng_rawrandom(&state), want);
    for (unsigned i = 704; i < 9999; ++i) mtprng_rawrandom(&state);
    KT_EXPECT_EQ(mtprng_rawrandom(&state), 4123659995u);
    KT_EXPECT_LT(state.mt_idx, 624u);
}

KTEST(mtprng, initarray_reference_sequences) {
    struct Case {
        uint32_t key[4];
        unsigned keylen;
        uint32_t first[4];
    };
    static const Case kCases[] = {
        {{0x123, 0x234, 0x345, 0x456}, 4, {1067595299u, 955945823u, 477289528u, 4107218783u}},
        {{1}, 1, {577090037u, 2444712010u, 3639700191u, 3445702192u}},   // python random.seed(1)
        {{0}, 1, {3626764237u, 1654615998u, 3255389356u, 3823568514u}},  // python random.seed(0)
    };
    for (const Case& c : kCases) {
        zero(&state);
        mtprng_initarray(&state, c.key, c.keylen);
        for (uint32_t want : c.first) KT_EXPECT_EQ(mtprng_rawrandom(&state), want);
    }
    // Outputs 625-628 and 1000 of the reference array seed.
    zero(&state);
    mtprng_initarray(&state, kCases[0].key, 4);
    static const uint32_t k624[] = {3768408841u, 782634401u, 2161109003u, 570039522u};
    for (unsigned i = 0; i < 624; ++i) mtprng_rawrandom(&state);
    for (uint32_t want : k624) KT_EXPECT_EQ(mtprng_rawrandom(&state), want);
    for (unsigned i = 628; i < 999; ++i) mtprng_rawrandom(&state);
    KT_EXPECT_EQ(mtprng_rawrandom(&state), 3460025646u);
}

KTEST(mtprng, reseed_keeps_index_and_random) {
    // Seeding leaves the index where it was: after three outputs a reseed
    // continues with the fourth output of the new sequence.
    zero(&state);
    mtprng_init32(&state, 1);
    for (int i = 0; i < 3; ++i) mtprng_rawrandom(&state);
    mtprng_init32(&state, 5489);
    KT_EXPECT_EQ(state.mt_idx, 3u);
    KT_EXPECT_EQ(mtprng_rawrandom(&state), 3586334585u);

    // mtprng_random: rotation moving by 13 (mod 32) each call, plus the
    // next raw output.
    static const uint32_t kRandom[] = {0x5a1a3908u, 0x9162a764u, 0x39224defu, 0x38f44d11u,
                                       0x92a8a0a0u, 0xa62f6c63u, 0x52742a60u, 0xfe9ad79cu};
    zero(&state);
    mtprng_init32(&state, 5489);
    for (uint32_t want : kRandom) KT_EXPECT_EQ(mtprng_random(&state), want);
    KT_EXPECT_EQ(state.mt_count, 8u * 13 % 32);
}
