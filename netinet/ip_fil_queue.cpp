// Timeout queues of the state, NAT and proxy modules, their early flush,
// and the netmask sets.
//
// Each queue's entries and counters are guarded by its own tq_lock; the
// lists of user-defined queues by the instance's queue_lock.  Callers hold
// their module's table lock across an entry's moves, so an entry briefly on
// no queue (between two queues) is never seen by anyone else.  The two
// queue locks of a move are never held together.
#include <stddef.h>
#include <stdint.h>

#include "lib/libkern/libkern.h"
#include "netinet/ip_fil.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/systm.h"

namespace {

using tq_list = ilist<&ipf_timeoutqueue::tq_next, &ipf_timeoutqueue::tq_pnext>;
using tqe_list = itailq<&ipf_queueentry::qe_next, &ipf_queueentry::qe_pnext>;

// The view works on the queue's own head and tail, so an insert or remove through it changes the
// queue itself. Hold tq_lock while using it.
tqe_list entries(ipf_timeoutqueue* q) { return tqe_list(q->tq_head, q->tq_tail); }

// Drops one reference; an unused user queue is marked for freeing.  The
// queue's lock is held.
int drop_ref(ipf_timeoutqueue* q) {
    // The count stops at zero, so a surplus release cannot take it negative. Only queues with
    // IPF_TQ_USER are ever marked; a built-in queue may sit at zero for good.
    if (q->tq_ref > 0) q->tq_ref--;
    if (q->tq_ref == 0 && (q->tq_flags & IPF_TQ_USER) != 0) q->tq_flags |= IPF_TQ_DELETE;
    return q->tq_ref;
}

// Unlinks an entry from its queue and drops the queue's reference.
void unlink_entry(ipf_queueentry* tqe) {
    // The entry must be on a queue: qe_queue is used here without a null test, which both callers
    // make first. Clearing it afterwards is what tells later calls that the entry is on no queue.
    ipf_timeoutqueue* q = tqe->qe_queue;
    mutex_guard g(&q->tq_lock);
    entries(q).remove(tqe);
    tqe->qe_queue = nullptr;
    (void)drop_ref(q);
}

// The arguments of one ipf_queueflush call, with the count of deleted entries carried from queue
// to queue.
struct flusher {
    ipf_main_soft* softc;
    ipf_queue_delete_t deletefn;
    const u_int* inuse;
    u_int size;
    u_int lowater;
    int removed = 0;

    // The product is widened to 64 bits so that a large table cannot overflow it. The division
    // rounds down: 159 entries in a table of 1000 give 15, which still meets a lowater of 15. A
    // size of zero has to be ruled out beforehand.
    bool low() const { return static_cast<uint64_t>(*inuse) * 100 / size <= lowater; }

    // Deletes from the head while the entries are not younger than `cutoff`
    // (all of them when `all`); false once the table is low enough.
    bool flush(ipf_timeoutqueue* q, bool all, int64_t cutoff, bool checklow) {
        for (;;) {
            // The head is read afresh on each pass, because deletefn is expected to have taken the
            // previous one off the queue.
            ipf_queueentry* e = q->tq_head;
            // An entry touched exactly at the cutoff still goes. The first younger entry ends the
            // scan of this queue, which relies on later touches standing nearer the tail.
            if (e == nullptr || (!all && static_cast<int64_t>(e->qe_touched) > cutoff)) return true;
            // Without the second test a delete that reports success but leaves the entry at the
            // head would loop here for ever. Returning true lets the caller carry on with the next
            // queue.
            if (deletefn(softc, e->qe_parent) != 0 || q->tq_head == e) return true;  // entry stays: next queue
            removed++;
            if (checklow && low()) return false;
        }
    }
};

}  // namespace

// Clearing comes before the lock is set up, since the other order would wipe an initialised lock.
// Flags and references start at zero, and the caller adds its own.
void ipf_queue_init(struct ipf_timeoutqueue* q, u_int ttl) {
    memset(q, 0, sizeof *q);
    ipf_mutex_init(&q->tq_lock);
    q->tq_ttl = ttl;
    q->tq_head = nullptr;
    entries(q).init();
}

// Only the lock is torn down; entries and memory stay the caller's business.
void ipf_queue_destroy(struct ipf_timeoutqueue* q) { mutex_destroy(&q->tq_lock); }

struct ipf_timeoutqueue* ipf_addtimeoutqueue(struct ipf_main_soft* softc, struct ipf_timeoutqueue** list,
                                             u_int seconds) {
    // Lifetimes are kept in ticks, two to the second: 30 seconds become a tq_ttl of 60.
    const u_int ttl = seconds * 2;
    // One hold covers both the search and the insertion, so two callers asking for the same
    // lifetime cannot each add a queue. Where both locks are needed, queue_lock is taken before
    // tq_lock.
    mutex_guard g(&softc->queue_lock);
    for (ipf_timeoutqueue* q : tq_list(*list)) {
        if (q->tq_ttl != ttl) continue;
        mutex_guard qg(&q->tq_lock);
        q->tq_ref++;
        // Revives a queue that had dropped to zero references but was not yet freed;
        // ipf_freetimeoutqueue then finds the mark gone and leaves it alone.
        q->tq_flags &= ~IPF_TQ_DELETE;
        return q;
    }
    // The allocation must not sleep because queue_lock is held, so it can fail and callers have to
    // handle null.
    auto* q = static_cast<ipf_timeoutqueue*>(kmem_alloc(sizeof(ipf_timeoutqueue), KM_NONBLOCK));
    if (q == nullptr) return nullptr;
    ipf_queue_init(q, ttl);
    // Set after ipf_queue_init, which clears the flags. Without this flag drop_ref would never
    // mark the queue and it could not be freed.
    q->tq_flags = IPF_TQ_USER;
    q->tq_ref = 2;
    tq_list(*list).insert_head(q);
    softc->user_queues++;
    return q;
}

// Returns the references left. At zero a user queue is only marked; ipf_freetimeoutqueue does the
// actual freeing.
int ipf_deletetimeoutqueue(struct ipf_timeoutqueue* q) {
    mutex_guard g(&q->tq_lock);
    return drop_ref(q);
}

void ipf_freetimeoutqueue(struct ipf_main_soft* softc, struct ipf_timeoutqueue* q) {
    {
        mutex_guard g(&softc->queue_lock);
        // A queue goes only when it is user-defined, marked, unreferenced and empty; in any other
        // state it is reported and kept.
        const bool unused = (q->tq_flags & (IPF_TQ_USER | IPF_TQ_DELETE)) == (IPF_TQ_USER | IPF_TQ_DELETE) &&
                            q->tq_ref == 0 && q->tq_head == nullptr;
        if (unused) {
            // Unlinked while queue_lock is held, so ipf_addtimeoutqueue can no longer find the
            // queue by the time its lock and memory are released below.
            tq_list::remove(q);
            softc->user_queues--;
        } else {
            printf("ipf_freetimeoutqueue(%lx) flags 0x%x ttl %d ref %d\n",
                   static_cast<unsigned long>(reinterpret_cast<uintptr_t>(q)), q->tq_flags, q->tq_ttl, q->tq_ref);
            return;
        }
    }
    ipf_queue_destroy(q);
    kmem_free(q, sizeof *q);
}

// The entry must be on no queue, as its links are simply overwritten; ipf_movequeue unlinks it
// first. Each queued entry holds one reference on its queue.
void ipf_queueappend(u_int ticks, struct ipf_queueentry* tqe, struct ipf_timeoutqueue* q, void* parent) {
    mutex_guard g(&q->tq_lock);
    entries(q).insert_tail(tqe);
    tqe->qe_parent = parent;
    tqe->qe_queue = q;
    tqe->qe_touched = ticks;
    // All entries of a queue share one lifetime, so appending in tick order keeps them sorted by
    // expiry. With ticks 100 and tq_ttl 60 the entry expires at 160.
    tqe->qe_die = ticks + q->tq_ttl;
    q->tq_ref++;
}

// Moves the entry to where head-first scans meet it at once. Its times and the queue's reference
// count stay as they were.
void ipf_queuefront(struct ipf_queueentry* tqe) {
    ipf_timeoutqueue* q = tqe->qe_queue;
    if (q == nullptr) return;
    mutex_guard g(&q->tq_lock);
    if (q->tq_head == tqe) return;
    tqe_list l = entries(q);
    l.remove(tqe);
    l.insert_head(tqe);
}

void ipf_queueback(u_int ticks, struct ipf_queueentry* tqe) {
    ipf_timeoutqueue* q = tqe->qe_queue;
    if (q == nullptr) return;
    mutex_guard g(&q->tq_lock);
    // The times are renewed even when the entry is already last and needs no relinking.
    tqe->qe_touched = ticks;
    tqe->qe_die = ticks + q->tq_ttl;
    if (tqe->qe_next == nullptr) return;
    tqe_list l = entries(q);
    l.remove(tqe);
    l.insert_tail(tqe);
}

void ipf_movequeue(u_int ticks, struct ipf_queueentry* tqe, struct ipf_timeoutqueue* from,
                   struct ipf_timeoutqueue* to) {
    ipf_timeoutqueue* cur = tqe->qe_queue;
    // Staying on the same queue is only a refresh: the reference count must not change, so the
    // unlink and append path is avoided.
    if (cur == to) {
        mutex_guard g(&to->tq_lock);
        if (ticks == tqe->qe_touched) return;
        tqe->qe_touched = ticks;
        tqe->qe_die = ticks + to->tq_ttl;
        // Relinking is skipped when order already holds. If the next entry has the same new
        // expiry, say 160, everything behind it expires then too, so staying put leaves the queue
        // sorted.
        if (tqe->qe_next == nullptr || tqe->qe_next->qe_die == tqe->qe_die) return;
        tqe_list l = entries(to);
        l.remove(tqe);
        l.insert_tail(tqe);
        return;
    }
    // `from` is what the caller believes; the entry's own queue is what counts.
    if (cur != nullptr) unlink_entry(tqe);
    // unlink_entry has released the old queue's lock by now, and qe_parent survives the move. An
    // entry that was on no queue is simply appended.
    ipf_queueappend(ticks, tqe, to, tqe->qe_parent);
}

// Harmless to repeat, since the first call clears qe_queue. The entry's memory is not freed.
void ipf_deletequeueentry(struct ipf_queueentry* tqe) {
    if (tqe->qe_queue == nullptr) return;
    unlink_entry(tqe);
}

// Returns how many entries deletefn removed. The first two passes empty their queues without
// checking the level; the passes by age stop as soon as usage is at or below lowater.
int ipf_queueflush(struct ipf_main_soft* softc, ipf_queue_delete_t deletefn, struct ipf_timeoutqueue* queues,
                   struct ipf_timeoutqueue* userqueues, u_int* inuse, u_int size, u_int lowater) {
    if (size == 0) return 0;
    flusher f{softc, deletefn, inuse, size, lowater};

    // Closed connections first, then those in time-wait.
    f.flush(&queues[IPF_TCP_NSTATES - 1], true, 0, false);
    if (f.low()) return f.removed;
    f.flush(&queues[IPF_TCP_NSTATES - 2], true, 0, false);
    if (f.low()) return f.removed;

    // Then by age, oldest first, in steps that shrink as the window closes.
    const int64_t t = softc->ticks;
    int64_t step;
    int64_t window;
    // The starting step depends on how many ticks have passed, each bound being one and a half
    // steps. Windows start at 8 steps of 86400, 24 of 3600 or 60 of 60 ticks.
    if (t > 129600) {
        step = 86400;
        window = 691200;
    } else if (t > 5400) {
        step = 3600;
        window = 86400;
    } else if (t < 91) {
        return f.removed;
    } else {
        step = 60;
        window = 3600;
    }
    int64_t limit = t - step;
    // A window reaching back before tick zero is cut to whole steps. At t = 200000 the step is
    // 86400, so the window becomes 172800 and the first cutoff 27200.
    if (t < window) window = limit < step ? step : t / step * step;

    for (;;) {
        const int64_t cutoff = t - window;
        for (ipf_timeoutqueue* q = queues; q != nullptr; q = q->tq_next)
            if (!f.flush(q, false, cutoff, true)) return f.removed;
        for (ipf_timeoutqueue* q = userqueues; q != nullptr; q = q->tq_next)
            if (!f.flush(q, false, cutoff, true)) return f.removed;
        // The window shrinks by one step until the cutoff reaches t - step, then the next finer
        // step takes over. After the 60-tick step the loop ends, so entries touched less than 60
        // ticks ago are never removed by age.
        if (cutoff < limit) {
            window -= step;
        } else {
            if (step == 86400)
                step = 3600;
            else if (step == 3600)
                step = 60;
            else
                break;
            if (step >= t) break;
            limit = t - step;
            window -= step;
        }
        if (window <= 0) break;
    }
    return f.removed;
}

// ---- Netmask sets.

void ipf_inet_mask_add(int bits, struct ipf_inet_maskset* set) {
    if (bits < 0 || bits > 32) return;
    // Several users may share a prefix length; only the first puts its mask in the array.
    if (set->ms_count[bits]++ > 0) return;
    // Zero is handled apart because shifting a 32-bit value by 32 is undefined. 24 bits give
    // 0xffffff00, in host order.
    const uint32_t mask = bits == 0 ? 0 : 0xffffffffu << (32 - bits);
    int i = 0;
    while (i < set->ms_nmasks && set->ms_masks[i] > mask) i++;
    // Masks stay in descending order, longest prefix first. Adding 24 to a set of 32 and 16 moves
    // 16 up one slot. Copying from the end keeps values from being overwritten.
    for (int j = set->ms_nmasks; j > i; j--) set->ms_masks[j] = set->ms_masks[j - 1];
    set->ms_masks[i] = mask;
    set->ms_nmasks++;
}

void ipf_inet_mask_del(int bits, struct ipf_inet_maskset* set) {
    // A delete without a matching add is ignored, so the count cannot wrap.
    if (bits < 0 || bits > 32 || set->ms_count[bits] == 0) return;
    if (--set->ms_count[bits] > 0) return;
    const uint32_t mask = bits == 0 ? 0 : 0xffffffffu << (32 - bits);
    for (int i = 0; i < set->ms_nmasks; i++) {
        if (set->ms_masks[i] != mask) continue;
        for (int j = i; j + 1 < set->ms_nmasks; j++) set->ms_masks[j] = set->ms_masks[j + 1];
        set->ms_nmasks--;
        set->ms_masks[set->ms_nmasks] = 0;
        return;
    }
}

namespace {
// Compares two 128-bit masks from the most significant word.
int mask6_cmp(const ipf_addr& a, const ipf_addr& b) {
    for (int i = 0; i < 4; i++) {
        // Words are stored in network order, so they are converted before being compared as
        // numbers.
        const uint32_t x = ntohl(a.i6[i]);
        const uint32_t y = ntohl(b.i6[i]);
        if (x != y) return x > y ? 1 : -1;
    }
    return 0;
}
// Zero bits or a missing mask stands for the all-zero mask, which sorts last.
ipf_addr mask6_of(int bits, const ipf_addr* mask) {
    ipf_addr m{};
    if (bits != 0 && mask != nullptr) m = *mask;
    return m;
}
}  // namespace

// Here bits only selects the counter; the stored mask is the caller's. ipf_inet6_mask_del finds it
// by value, so add and delete must pass the same mask for the same length.
void ipf_inet6_mask_add(int bits, const union ipf_addr* mask, struct ipf_inet6_maskset* set) {
    if (bits < 0 || bits > 128) return;
    if (set->ms_count[bits]++ > 0) return;
    const ipf_addr m = mask6_of(bits, mask);
    int i = 0;
    while (i < set->ms_nmasks && mask6_cmp(set->ms_masks[i], m) > 0) i++;
    for (int j = set->ms_nmasks; j > i; j--) set->ms_masks[j] = set->ms_masks[j - 1];
    set->ms_masks[i] = m;
    set->ms_nmasks++;
}

void ipf_inet6_mask_del(int bits, const union ipf_addr* mask, struct ipf_inet6_maskset* set) {
    if (bits < 0 || bits > 128 || set->ms_count[bits] == 0) return;
    if (--set->ms_count[bits] > 0) return;
    const ipf_addr m = mask6_of(bits, mask);
    for (int i = 0; i < set->ms_nmasks; i++) {
        // Once the count is zero the entry is found by its value, the gap closed and the vacated
        // last slot cleared.
        if (mask6_cmp(set->ms_masks[i], m) != 0) continue;
        for (int j = i; j + 1 < set->ms_nmasks; j++) set->ms_masks[j] = set->ms_masks[j + 1];
        set->ms_nmasks--;
        set->ms_masks[set->ms_nmasks] = ipf_addr{};
        return;
    }
}
