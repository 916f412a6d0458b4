// The 32-byte record of a version-1 quota file and its conversion to the
// system's quota values.  The file system answers quota control with
// EOPNOTSUPP; the conversions keep the record format readable.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct quotaval;

// A limit of 0 means no limit.
struct lfs_dqblk {
    uint32_t dqb_bhardlimit;
    uint32_t dqb_bsoftlimit;
    uint32_t dqb_curblocks;
    uint32_t dqb_ihardlimit;
    uint32_t dqb_isoftlimit;
    uint32_t dqb_curinodes;
    int32_t dqb_btime;
    int32_t dqb_itime;
};
static_assert(sizeof(struct lfs_dqblk) == 32);
static_assert(offsetof(struct lfs_dqblk, dqb_btime) == 24);

void lfs_dqblk_to_quotavals(const struct lfs_dqblk* dq, struct quotaval* blocks, struct quotaval* files);
void lfs_quotavals_to_dqblk(const struct quotaval* blocks, const struct quotaval* files, struct lfs_dqblk* dq);
