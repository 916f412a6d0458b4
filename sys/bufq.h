// Buffer queues: the requests waiting for a block device's hardware, with
// a pluggable ordering strategy chosen by name when the queue is made.
// Strategies register in the link set bufq_strats; the highest priority
// is the default.
//
// The queue takes no lock of its own: every caller serialises its calls on
// one queue with the driver's lock or the block-I/O interrupt level.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/cdefs.h"

struct buf;
struct bufq;

// bq_flags: the sort key in bits 0..3, then the name rule.
#define BUFQ_SORT_RAW 0x0001   // by b_rawblkno
#define BUFQ_SORT_CYL 0x0002   // by the cylinder field, then b_rawblkno
#define BUFQ_SORT_MASK 0x000f
#define BUFQ_NAME_EXACT 0x0010  // fail rather than fall back on an unknown name

#define BUFQ_STRATEGY_NAMELEN 32

// The disks' sort key: a cylinder number kept where b_resid lies while the
// request waits in a queue.
#ifndef b_cylinder
#define b_cylinder b_resid
#endif

struct bufq_strat {
    const char* strat_name;
    void (*strat_init)(struct bufq* bq);  // null for the placeholder
    int strat_priority;                   // higher wins when no name is asked
};

struct bufq {
    void (*bq_put_op)(struct bufq* bq, struct buf* bp);
    struct buf* (*bq_get_op)(struct bufq* bq, int remove);
    struct buf* (*bq_cancel_op)(struct bufq* bq, struct buf* bp);
    void (*bq_fini_op)(struct bufq* bq);
    void* bq_private;  // the strategy's state
    int bq_flags;      // as given to bufq_alloc, sort field completed
    const struct bufq_strat* bq_strategy;
};

// The strategy record of the disks' get-/set-strategy requests: 40 bytes on
// the board.
struct disk_strategy {
    char dks_name[BUFQ_STRATEGY_NAMELEN];  // NUL-terminated
    void* dks_param;                       // must be null
    size_t dks_paramlen;                   // 0
};
#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(struct disk_strategy) == 40, "strategy record");
#endif

// Registers a strategy record in the link set.
#define BUFQ_DEFINE(rec) __link_set_add_rodata(bufq_strats, rec)

extern "C" {
// 0, or ENOENT when name is unknown and flags has BUFQ_NAME_EXACT.  name
// null: the default strategy.  May sleep.
int bufq_alloc(struct bufq** bqp, const char* name, int flags);
// The queue must be empty.
void bufq_free(struct bufq* bq);
void bufq_put(struct bufq* bq, struct buf* bp);
struct buf* bufq_get(struct bufq* bq);
struct buf* bufq_peek(struct bufq* bq);
// bp if it was queued (now taken out), else null.
struct buf* bufq_cancel(struct bufq* bq, struct buf* bp);
// Completes every queued buffer with EIO and b_resid = b_bcount.
void bufq_drain(struct bufq* bq);
void bufq_move(struct bufq* dst, struct bufq* src);
const char* bufq_getstrategyname(struct bufq* bq);

// The strategies' operations.
void bufq_disksort_init(struct bufq* bq);
void bufq_fcfs_init(struct bufq* bq);
}
