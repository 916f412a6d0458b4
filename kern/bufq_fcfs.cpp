// First come, first served.

#include "kern/bufq_impl.h"
#include "sys/cdefs.h"

void bufq_fcfs_put(struct bufq* bq, struct buf* bp) {
    bufq_impl::take_in(bp);
    bufq_impl::q_of(bq).insert_tail(bp);
}

struct buf* bufq_fcfs_get(struct bufq* bq, int remove) { return bufq_impl::first(bq, remove); }

struct buf* bufq_fcfs_cancel(struct bufq* bq, struct buf* bp) { return bufq_impl::cancel(bq, bp); }

void bufq_fcfs_fini(struct bufq* bq) { bufq_impl::head_free(bq); }

void bufq_fcfs_init(struct bufq* bq) {
    bq->bq_put_op = bufq_fcfs_put;
    bq->bq_get_op = bufq_fcfs_get;
    bq->bq_cancel_op = bufq_fcfs_cancel;
    bq->bq_fini_op = bufq_fcfs_fini;
    bufq_impl::head_alloc(bq);
}

extern const struct bufq_strat bufq_strat_fcfs;
const struct bufq_strat bufq_strat_fcfs = {"fcfs", bufq_fcfs_init, 10};
BUFQ_DEFINE(bufq_strat_fcfs);
