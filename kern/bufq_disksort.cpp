// The one-way elevator: requests ordered by position on the disk, read as
// two ascending runs.  The first holds the requests at or after the
// head's position; the second, after the first inversion, those that
// arrived after the sweep had passed their position.

#include "kern/bufq_impl.h"
#include "sys/cdefs.h"

using bufq_impl::queue;

namespace {

// a sorts before b.  Equal keys are never before each other, so requests
// at one position keep their arrival order.
bool before(const struct buf* a, const struct buf* b, int sortby) {
    if (sortby == BUFQ_SORT_CYL && a->b_cylinder != b->b_cylinder) return a->b_cylinder < b->b_cylinder;
    return a->b_rawblkno < b->b_rawblkno;
}

}  // namespace

void bufq_disksort_put(struct bufq* bq, struct buf* bp) {
    const int sortby = bq->bq_flags & BUFQ_SORT_MASK;
    queue q = bufq_impl::q_of(bq);
    bufq_impl::take_in(bp);
    struct buf* at = q.first();
    if (at == nullptr) {
        q.insert_tail(bp);
        return;
    }
    if (before(bp, at, sortby)) {
        // Behind the current position: into the second run, if there is one.
        for (struct buf* nx; (nx = queue::next(at)) != nullptr; at = nx) {
            if (!before(nx, at, sortby)) continue;
            for (struct buf* x = nx; x != nullptr; x = queue::next(x)) {
                if (before(bp, x, sortby)) {
                    queue::insert_before(x, bp);
                    return;
                }
            }
            break;
        }
        q.insert_tail(bp);
        return;
    }
    // In the first run, after everything not behind it.
    for (struct buf* nx; (nx = queue::next(at)) != nullptr; at = nx) {
        if (before(nx, at, sortby) || before(bp, nx, sortby)) {
            q.insert_after(at, bp);
            return;
        }
    }
    q.insert_tail(bp);
}

struct buf* bufq_disksort_get(struct bufq* bq, int remove) { return bufq_impl::first(bq, remove); }

struct buf* bufq_disksort_cancel(struct bufq* bq, struct buf* bp) { return bufq_impl::cancel(bq, bp); }

void bufq_disksort_fini(struct bufq* bq) { bufq_impl::head_free(bq); }

void bufq_disksort_init(struct bufq* bq) {
    bq->bq_put_op = bufq_disksort_put;
    bq->bq_get_op = bufq_disksort_get;
    bq->bq_cancel_op = bufq_disksort_cancel;
    bq->bq_fini_op = bufq_disksort_fini;
    bufq_impl::head_alloc(bq);
}

extern const struct bufq_strat bufq_strat_disksort;
const struct bufq_strat bufq_strat_disksort = {"disksort", bufq_disksort_init, 20};
BUFQ_DEFINE(bufq_strat_disksort);
