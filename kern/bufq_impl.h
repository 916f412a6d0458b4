// What the buffer-queue strategies share: the queue of buffers linked
// through their driver-queue link, kept as a tail-queue head in the
// queue's private state.
#pragma once

#include "sys/buf.h"
#include "sys/bufq.h"
#include "sys/ilist.h"

namespace bufq_impl {

struct actq_link {
    using T = struct buf;
    static T*& next(T* n) { return n->b_actq.tqe_next; }
    static T**& prev(T* n) { return n->b_actq.tqe_prev; }
};

struct head {
    struct buf* tqh_first;
    struct buf** tqh_last;
};

using queue = basic_itailq<actq_link>;

inline queue q_of(struct bufq* bq) { return queue(*static_cast<head*>(bq->bq_private)); }

// A fresh head in bq_private; may sleep.
void head_alloc(struct bufq* bq);
void head_free(struct bufq* bq);

// The buffer's driver-queue link shares its words with the completion
// queue and the work item, so a buffer handed to bufq_put carries stale
// links from its last trip; it is on no driver queue by contract.
inline void take_in(struct buf* bp) { queue::new_entry(bp); }

// The first buffer, removed when remove is set.
struct buf* first(struct bufq* bq, int remove);
// bp unlinked if it is queued, else null.
struct buf* cancel(struct bufq* bq, struct buf* bp);

}  // namespace bufq_impl

// The strategies' operation slots.
void bufq_disksort_put(struct bufq* bq, struct buf* bp);
struct buf* bufq_disksort_get(struct bufq* bq, int remove);
struct buf* bufq_disksort_cancel(struct bufq* bq, struct buf* bp);
void bufq_disksort_fini(struct bufq* bq);
void bufq_fcfs_put(struct bufq* bq, struct buf* bp);
struct buf* bufq_fcfs_get(struct bufq* bq, int remove);
struct buf* bufq_fcfs_cancel(struct bufq* bq, struct buf* bp);
void bufq_fcfs_fini(struct bufq* bq);
