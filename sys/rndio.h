// The random devices' request records and codes (group 'R'), a user
// interface: every record has the size its request code carries.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/rndpool.h"

#define RND_DEV_RANDOM 0   // blocks until full entropy; 16 bytes per full reseed
#define RND_DEV_URANDOM 1  // never blocks

#define RND_MAXSTATCOUNT 10  // records per list request
#define RND_SAVEWORDS 128
#define RND_MAX_ADDDATA 512

struct rndsource_t {
    char name[16];
    uint32_t total;
    uint32_t type;
    uint32_t flags;
};
static_assert(sizeof(rndsource_t) == 28);

struct rndsource_est_t {
    rndsource_t rt;
    uint32_t dt_samples;
    uint32_t dt_total;
    uint32_t dv_samples;
    uint32_t dv_total;
};
static_assert(sizeof(rndsource_est_t) == 44);

struct rndstat_t {
    uint32_t start;
    uint32_t count;
    rndsource_t source[RND_MAXSTATCOUNT];
};
static_assert(sizeof(rndstat_t) == 288);

struct rndstat_est_t {
    uint32_t start;
    uint32_t count;
    rndsource_est_t source[RND_MAXSTATCOUNT];
};
static_assert(sizeof(rndstat_est_t) == 448);

struct rndstat_name_t {
    char name[16];
    rndsource_t source;
};
static_assert(sizeof(rndstat_name_t) == 44);

struct rndstat_est_name_t {
    char name[16];
    rndsource_est_t source;
};
static_assert(sizeof(rndstat_est_name_t) == 60);

struct rndctl_t {
    char name[16];
    uint32_t type;  // 0xff: the source named
    uint32_t flags;
    uint32_t mask;
};
static_assert(sizeof(rndctl_t) == 28);

struct rnddata_t {
    uint32_t len;
    uint32_t entropy;
    unsigned char data[RND_MAX_ADDDATA];
};
static_assert(sizeof(rnddata_t) == 520);

// The size in bits 16-28 of each code.
#define RND_IOC_SIZE(code) (((code) >> 16) & 0x1fffu)
#define RNDGETENTCNT 0x40045265u
#define RNDGETSRCNUM 0xc1205266u
#define RNDGETSRCNAME 0xc02c5267u
#define RNDCTL 0x801c5268u
#define RNDADDDATA 0x82085269u
#define RNDGETPOOLSTAT 0x4020526au
#define RNDGETESTNUM 0xc1c0526bu
#define RNDGETESTNAME 0xc03c526cu
static_assert(RND_IOC_SIZE(RNDGETENTCNT) == 4 && RND_IOC_SIZE(RNDGETSRCNUM) == sizeof(rndstat_t));
static_assert(RND_IOC_SIZE(RNDGETSRCNAME) == sizeof(rndstat_name_t) && RND_IOC_SIZE(RNDCTL) == sizeof(rndctl_t));
static_assert(RND_IOC_SIZE(RNDADDDATA) == sizeof(rnddata_t));
static_assert(RND_IOC_SIZE(RNDGETPOOLSTAT) == sizeof(rndpoolstat_t));
static_assert(RND_IOC_SIZE(RNDGETESTNUM) == sizeof(rndstat_est_t));
static_assert(RND_IOC_SIZE(RNDGETESTNAME) == sizeof(rndstat_est_name_t));

#define RND_CTL_TYPE_BY_NAME 0xffu
