// Version-1 quota files: an array of 32-byte records indexed by id, each
// eight little-endian 32-bit words.  Stored limits are the limit plus one,
// 0 meaning no limit; the record of id 0 holds the grace periods of the
// type in its two time words (0: the default of 7 days).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct dqblk {
    uint32_t dqb_bhardlimit;  // blocks: hard limit + 1, 0 = none
    uint32_t dqb_bsoftlimit;
    uint32_t dqb_curblocks;
    uint32_t dqb_ihardlimit;  // files
    uint32_t dqb_isoftlimit;
    uint32_t dqb_curinodes;
    uint32_t dqb_btime;  // expiry times (id 0: grace periods)
    uint32_t dqb_itime;
};
static_assert(sizeof(struct dqblk) == 32);
static_assert(offsetof(struct dqblk, dqb_curblocks) == 8 && offsetof(struct dqblk, dqb_ihardlimit) == 12);
static_assert(offsetof(struct dqblk, dqb_curinodes) == 20 && offsetof(struct dqblk, dqb_btime) == 24);
static_assert(offsetof(struct dqblk, dqb_itime) == 28);
