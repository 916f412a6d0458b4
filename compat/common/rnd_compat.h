// The release-5.0 random-source requests (compat/common/rnd_compat.cpp):
// a 44-byte source record with words that are always zero.  The hook is
// declared with its caller in dev/rnd.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct rndsource50 {
    char name[16];
    uint32_t zero1[3];
    uint32_t total;
    uint32_t type;
    uint32_t flags;
    uint32_t zero2;
};
static_assert(sizeof(struct rndsource50) == 44);
static_assert(offsetof(struct rndsource50, total) == 28);
static_assert(offsetof(struct rndsource50, flags) == 36);

#define RND50_MAXSTATCOUNT 10

struct rndstat50 {
    uint32_t start;
    uint32_t count;
    struct rndsource50 source[RND50_MAXSTATCOUNT];
};
static_assert(sizeof(struct rndstat50) == 448);

struct rndstat_name50 {
    char name[16];
    struct rndsource50 source;
};
static_assert(sizeof(struct rndstat_name50) == 60);

#define RNDGETSRCNUM50 0xc1c05266UL
#define RNDGETSRCNAME50 0xc03c5267UL
