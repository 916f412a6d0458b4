// The entropy pool: 128 words that every entropy input is mixed into, and
// the estimate of the bits it holds (kern/kern_rndpool.cpp).  Every
// operation expects the caller to hold rndpool_mtx.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define RND_POOLWORDS 128
#define RND_POOLBITS (RND_POOLWORDS * 32)
#define RND_ENTROPY_THRESHOLD 10  // bytes out per digest

#define RND_EXTRACT_ANY 0
#define RND_EXTRACT_GOOD 1

// The user-visible statistics record, 32 bytes.
struct rndpoolstat_t {
    uint32_t poolsize;   // words
    uint32_t threshold;  // bytes
    uint32_t maxentropy; // bits
    uint32_t added;
    uint32_t curentropy;
    uint32_t removed;
    uint32_t discarded;
    uint32_t generated;
};
static_assert(sizeof(rndpoolstat_t) == 32);

struct rndpool_t {
    uint32_t cursor;    // 0..127
    uint32_t rotate;    // 0..31
    rndpoolstat_t stats;
    uint32_t pool[RND_POOLWORDS];
};

extern "C" {
void rndpool_init(rndpool_t* rp);
uint32_t rndpool_get_entropy_count(rndpool_t* rp);
void rndpool_set_entropy_count(rndpool_t* rp, uint32_t bits);
void rndpool_get_stats(rndpool_t* rp, void* buf, int len);
void rndpool_increment_entropy_count(rndpool_t* rp, uint32_t bits);
uint32_t* rndpool_get_pool(rndpool_t* rp);
uint32_t rndpool_get_poolsize(void);
void rndpool_add_data(rndpool_t* rp, const void* data, uint32_t len, uint32_t entropy);
uint32_t rndpool_extract_data(rndpool_t* rp, void* buf, uint32_t len, uint32_t mode);
}
