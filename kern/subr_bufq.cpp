// Buffer queues: creation by strategy name, the queue operations, and the
// list of strategies under kern.bufq.

#include "sys/bufq.h"

#include "kern/bufq_impl.h"
#include "lib/libkern/libkern.h"
#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/once.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// The strategies are gathered in this link set. bufq_alloc picks one, and its strat_init installs
// the operations that the functions below call through the queue. Nothing here takes a lock, so
// callers must serialise their use of a queue.
__link_set_decl(bufq_strats, const struct bufq_strat);

// Keeps the set non-empty; skipped wherever the set is walked.
extern const struct bufq_strat bufq_strat_dummy;
// The null strat_init is what marks the placeholder; a real strategy must have one.
const struct bufq_strat bufq_strat_dummy = {"dummy", nullptr, 0};
BUFQ_DEFINE(bufq_strat_dummy);

namespace {

constexpr int kCtlKern = 1;

// The registered strategies in link-set order, the placeholder left out.
template <class F>
void each_strategy(F&& f) {
    for (const struct bufq_strat* const* p = __link_set_start(bufq_strats); p < __link_set_end(bufq_strats); p++) {
        if ((*p)->strat_init == nullptr) continue;
        // A callback returns false to end the walk early.
        if (!f(*p)) return;
    }
}

// Pieces are copied whole or not at all; the position advances by each
// piece's length even when it is not copied, so the length reported is
// always that of the whole list.  A failed copy leaves the position
// before its piece.
int docopy(struct lwp* l, void* oldp, size_t room, size_t* pos, const void* piece, size_t len) {
    const size_t at = *pos;
    *pos += len;
    // With room 10, a piece of 5 at position 8 is not copied, but the position still moves to 13.
    // As it only grows, no later piece can then land in the buffer and leave a gap.
    if (oldp == nullptr || len == 0 || at + len > room) return 0;
    const int error = sysctl_copyout(l, piece, static_cast<char*>(oldp) + at, len);
    if (error != 0) *pos = at;
    return error;
}

// Builds the list in pieces, names separated by spaces and a final NUL. A null oldp gives a room
// of zero, so the call only reports the length needed.
int sysctl_kern_bufq_strategies(SYSCTLFN_ARGS) {
    if (newp != nullptr) return EPERM;
    if (namelen != 0) return EINVAL;
    if (oldlenp == nullptr) return EINVAL;
    const size_t room = oldp != nullptr ? *oldlenp : 0;
    size_t pos = 0;
    int error = 0;
    // Empty for the first name and a space from then on, so the list has no leading space.
    const char* delim = "";
    each_strategy([&](const struct bufq_strat* s) {
        error = docopy(l, oldp, room, &pos, delim, strlen(delim));
        if (error == 0) error = docopy(l, oldp, room, &pos, s->strat_name, strlen(s->strat_name));
        delim = " ";
        return error == 0;
    });
    if (error == 0) {
        const char nul = '\0';
        error = docopy(l, oldp, room, &pos, &nul, 1);
    }
    *oldlenp = pos;
    return error;
}

// Always reports success: missing sysctl nodes must not stop queues from being created.
int bufq_init(void) {
    const struct sysctlnode* node = nullptr;
    (void)sysctl_createv(nullptr, 0, nullptr, &node, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "bufq",
                         "buffer queue subtree", nullptr, 0, nullptr, 0, kCtlKern, SYSCTL_OP_CREATE,
                         SYSCTL_PATH_END);
    if (node != nullptr)
        (void)sysctl_createv(nullptr, 0, &node, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READONLY, SYSCTL_T_STRING,
                             "strategies", "List of bufq strategies present", sysctl_kern_bufq_strategies, 0,
                             nullptr, 0, SYSCTL_OP_CREATE, SYSCTL_PATH_END);
    return 0;
}

once_t bufq_init_once = {ONCE_VIRGIN, 0};

}  // namespace

// Chooses a strategy by name, or by priority when the name is null or unknown, and may sleep for
// memory. On ENOENT *bqp is left untouched.
int bufq_alloc(struct bufq** bqp, const char* name, int flags) {
    (void)RUN_ONCE(&bufq_init_once, bufq_init);

    switch (flags & BUFQ_SORT_MASK) {
        // No sort given means raw order. Any value other than the two known ones panics.
        case 0:
            flags |= BUFQ_SORT_RAW;
            break;
        case BUFQ_SORT_RAW:
        case BUFQ_SORT_CYL:
            break;
        default:
            panic("bufq_alloc: sort out of range");
    }

    const struct bufq_strat* found = nullptr;
    const struct bufq_strat* best = nullptr;
    each_strategy([&](const struct bufq_strat* s) {
        // An exact match ends the walk at once. Otherwise the highest priority wins, and the
        // strict comparison lets the earlier entry win a tie.
        if (name != nullptr && strcmp(s->strat_name, name) == 0) {
            found = s;
            return false;
        }
        if (best == nullptr || s->strat_priority > best->strat_priority) best = s;
        return true;
    });
    if (found == nullptr && best == nullptr) panic("bufq_alloc: no strategy");
    if (found == nullptr) {
        if (name != nullptr && (flags & BUFQ_NAME_EXACT) != 0) return ENOENT;
        found = best;
    }

    auto* bq = static_cast<struct bufq*>(kmem_zalloc(sizeof(struct bufq), KM_SLEEPOK));
    *bqp = bq;
    // Strategy and flags are set before strat_init runs, so that it can read them. The structure
    // is zeroed, so the operations are null until strat_init sets them.
    bq->bq_strategy = found;
    bq->bq_flags = flags;
    found->strat_init(bq);
    return 0;
}

void bufq_free(struct bufq* bq) {
    // Requests still queued would be lost, so the queue must be drained or moved first. bq_fini_op
    // runs while bq still exists.
    if (bufq_peek(bq) != nullptr) panic("bufq_free: queue not empty");
    bq->bq_fini_op(bq);
    kmem_free(bq, sizeof *bq);
}

void bufq_put(struct bufq* bq, struct buf* bp) { bq->bq_put_op(bq, bp); }

struct buf* bufq_get(struct bufq* bq) { return bq->bq_get_op(bq, 1); }

// Uses the same operation as bufq_get, with 0 for "do not remove".
struct buf* bufq_peek(struct bufq* bq) { return bq->bq_get_op(bq, 0); }

struct buf* bufq_cancel(struct bufq* bq, struct buf* bp) { return bq->bq_cancel_op(bq, bp); }

void bufq_drain(struct bufq* bq) {
    for (struct buf* bp; (bp = bufq_get(bq)) != nullptr;) {
        bp->b_error = EIO;
        // A residual equal to the full count says that nothing was transferred. The buffer has
        // left the queue before biodone is called on it.
        bp->b_resid = bp->b_bcount;
        biodone(bp);
    }
}

void bufq_move(struct bufq* dst, struct bufq* src) {
    // Each buffer goes through the put operation of dst, so dst decides the new order. The two
    // queues must differ, or the loop would not end.
    for (struct buf* bp; (bp = bufq_get(src)) != nullptr;) bufq_put(dst, bp);
}

const char* bufq_getstrategyname(struct bufq* bq) { return bq->bq_strategy->strat_name; }

// The shared queue head of both strategies.
namespace bufq_impl {

void head_alloc(struct bufq* bq) {
    auto* h = static_cast<head*>(kmem_zalloc(sizeof(head), KM_SLEEPOK));
    bq->bq_private = h;
    queue(*h).init();
}

void head_free(struct bufq* bq) {
    kmem_free(bq->bq_private, sizeof(head));
    bq->bq_private = nullptr;
}

// Serves both get and peek, depending on remove. An empty queue gives null.
struct buf* first(struct bufq* bq, int remove) {
    queue q = q_of(bq);
    struct buf* bp = q.first();
    if (bp != nullptr && remove) q.remove(bp);
    return bp;
}

// Searches by address, in time linear in the queue's length. Null tells the caller that bp was not
// queued here, for example because it had already been taken.
struct buf* cancel(struct bufq* bq, struct buf* bp) {
    queue q = q_of(bq);
    for (struct buf* x : q) {
        if (x == bp) {
            q.remove(bp);
            return bp;
        }
    }
    return nullptr;
}

}  // namespace bufq_impl
