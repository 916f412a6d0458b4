// Route timers and route caches (net/route.h).

#include <machine/intr.h>

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/route.h"
#include "sys/ilist.h"
#include "sys/callout.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/pool.h"
#include "sys/systm.h"
#include "sys/time.h"

// Expires per-route timers and keeps the last route found for a destination. A timer sits on two
// lists, its route's and its queue's; a callout armed by rt_timer_init walks the queues about once
// a second and fires what has run out. A route cache holds an address and a counted route, and is
// linked on its family's domain list while it has one. When that family's routes change,
// rtflushall moves the caches to invalid_routes and marks them, so rtcache_validate refuses their
// route and the next rtcache_lookup2 looks it up again.
extern "C" struct pool rttimer_pool;

namespace {

struct rttimer_queue* rttimer_queue_head;
// Lets the first rt_timer_queue_create start the callout, and makes a second rt_timer_init panic
// rather than drop the queues already listed.
bool rt_init_done;
callout_t rt_timer_ch;

// Caches invalidated by a change of their family's routes, until cleared.
struct route_cache* invalid_routes;

// A route's timers, a queue's timers in arming order, the queues, and the
// caches of a family.
using route_timers = ilist<&rttimer::rtt_link>;
using queue_timers = itailq<&rttimer::rtt_next>;
using timer_queues = ilist<&rttimer_queue::rtq_link>;
using family_caches = ilist<&route_cache::ro_rtcache_next>;

// Takes the timer off both lists but leaves rtq_count alone; callers pair it with timer_uncount.
void timer_unlink(struct rttimer* r) {
    route_timers::remove(r);
    queue_timers(r->rtt_queue->rtq_head).remove(r);
}

void timer_uncount(struct rttimer_queue* q, const char* who) {
    if (q->rtq_count > 0)
        q->rtq_count--;
    else
        printf("%s: rtq_count reached 0\n", who);
}

// Runs what the timer stands for: its callback, or the route's deletion.
void timer_fire(struct rttimer* r) {
    if (r->rtt_func != nullptr)
        r->rtt_func(r->rtt_rt, r);
    else
        (void)rtrequest(RTM_DELETE, rt_getkey(r->rtt_rt), nullptr, nullptr, 0, nullptr);
}

// A cache is on its family's list or, with null links, on none.
void cache_unlink(struct route_cache* ro) {
    // The links are nulled after removal, so a second unlink does nothing. Removal needs no list
    // head, so it works from the family list and from invalid_routes alike.
    if (!family_caches::linked(ro)) return;
    family_caches::remove(ro);
    family_caches::init_entry(ro);
}

void cache_link(struct route_cache** head, struct route_cache* ro) { family_caches(*head).insert_head(ro); }

}  // namespace

// ---- Route timers.

void rt_timer_init(void) {
    if (rt_init_done) panic("kernel assertion \"%s\" failed", "rt_init_done == 0");
    rttimer_queue_head = nullptr;
    callout_init(&rt_timer_ch, 0);
    callout_reset(&rt_timer_ch, hz, rt_timer_timer, nullptr);
    rt_init_done = true;
}

struct rttimer_queue* rt_timer_queue_create(u_int timeout) {
    // The queue list head is reset by rt_timer_init, so this must come before the insertion below.
    if (!rt_init_done) rt_timer_init();
    auto* rtq = static_cast<struct rttimer_queue*>(kern_malloc(sizeof(struct rttimer_queue), M_NONBLOCK | M_ZEROFILL));
    if (rtq == nullptr) return nullptr;
    rtq->rtq_timeout = static_cast<long>(timeout);
    rtq->rtq_count = 0;
    queue_timers(rtq->rtq_head).init();
    timer_queues(rttimer_queue_head).insert_head(rtq);
    return rtq;
}

// Applies to timers already queued too, because expiry is computed from rtq_timeout at check time
// and not stored in the timer.
void rt_timer_queue_change(struct rttimer_queue* rtq, long timeout) { rtq->rtq_timeout = timeout; }

unsigned long rt_timer_count(struct rttimer_queue* rtq) { return rtq->rtq_count; }

void rt_timer_queue_remove_all(struct rttimer_queue* rtq, int destroy) {
    const int s = splsoftnet();
    struct rttimer* r;
    while ((r = rtq->rtq_head.tqh_first) != nullptr) {
        timer_unlink(r);
        // The timer is off both lists by now, so a callback or deletion that removes the route's
        // other timers cannot reach it again. The loop rereads the head for the same reason:
        // firing may change the list.
        if (destroy != 0) timer_fire(r);
        pool_put(&rttimer_pool, r);
        timer_uncount(rtq, "rt_timer_queue_remove_all");
    }
    splx(s);
}

void rt_timer_queue_destroy(struct rttimer_queue* rtq, int destroy) {
    rt_timer_queue_remove_all(rtq, destroy);
    timer_queues::remove(rtq);
}

void rt_timer_remove_all(struct rtentry* rt, int destroy) {
    const int s = splsoftnet();
    struct rttimer* r;
    while ((r = rt->rt_timer.lh_first) != nullptr) {
        timer_unlink(r);
        if (destroy != 0) timer_fire(r);
        // Must precede pool_put, since the queue is read from the timer itself.
        timer_uncount(r->rtt_queue, "rt_timer_remove_all");
        pool_put(&rttimer_pool, r);
    }
    splx(s);
}

int rt_timer_add(struct rtentry* rt, void (*func)(struct rtentry*, struct rttimer*), struct rttimer_queue* queue) {
    const int s = splsoftnet();
    const uint64_t now = static_cast<uint64_t>(time_uptime);
    struct rttimer* r;
    // One timer per route and callback: a re-arm replaces it.
    for (r = rt->rt_timer.lh_first; r != nullptr; r = r->rtt_link.le_next)
        if (r->rtt_func == func) {
            // The old timer may be on a different queue, so its own queue is uncounted, not the
            // one passed in. The record is then reused, which means a re-arm allocates nothing and
            // cannot fail with ENOBUFS.
            timer_unlink(r);
            timer_uncount(r->rtt_queue, "rt_timer_add");
            break;
        }
    if (r == nullptr) {
        r = static_cast<struct rttimer*>(pool_get(&rttimer_pool, PR_NONBLOCK));
        if (r == nullptr) {
            splx(s);
            return ENOBUFS;
        }
    }
    memset(r, 0, sizeof(*r));
    r->rtt_rt = rt;
    r->rtt_time = now;
    r->rtt_func = func;
    r->rtt_queue = queue;
    route_timers(rt->rt_timer.lh_first).insert_head(r);
    // Tail insertion keeps the queue in arming order, which lets rt_timer_timer stop at the first
    // timer not yet due.
    queue_timers(queue->rtq_head).insert_tail(r);
    queue->rtq_count++;
    splx(s);
    return 0;
}

void rt_timer_timer(void*) {
    const int s = splsoftnet();
    for (struct rttimer_queue* rtq = rttimer_queue_head; rtq != nullptr; rtq = rtq->rtq_link.le_next) {
        struct rttimer* r;
        // The comparison is strict: armed at 100 with a timeout of 10, a timer stays at uptime 110
        // and fires at 111. The queue shares one timeout, so those behind an unexpired head are no
        // older and can wait.
        while ((r = rtq->rtq_head.tqh_first) != nullptr &&
               static_cast<int64_t>(r->rtt_time) + rtq->rtq_timeout < static_cast<int64_t>(time_uptime)) {
            timer_unlink(r);
            timer_fire(r);
            pool_put(&rttimer_pool, r);
            timer_uncount(rtq, "rt_timer_timer");
        }
    }
    splx(s);
    // The callout runs once per arming, so it is set again after the pass is finished.
    callout_reset(&rt_timer_ch, hz, rt_timer_timer, nullptr);
}

// ---- Route caches.

struct rtentry* rtcache_validate(const struct route_cache* ro) {
    struct rtentry* rt = ro->ro_rt;
    if (rt != nullptr && ro->ro_invalid == 0 && (rt->rt_flags & RTF_UP) != 0 && rt->rt_ifp != nullptr) return rt;
    return nullptr;
}

void rtcache(struct route_cache* ro) {
    struct domain* dom = pffinddomain(ro->ro_sa->sa_family);
    if (dom == nullptr) return;
    cache_link(&dom->dom_rtcache.lh_first, ro);
}

struct rtentry* _rtcache_init(struct route_cache* ro, int clone) {
    if (ro->ro_sa == nullptr) return nullptr;
    // Expects ro_rt to hold no route, as it is overwritten without a release; rtcache_update
    // clears first for that reason. The reference rtalloc1 returns becomes the cache's and is
    // dropped in rtcache_clear.
    ro->ro_invalid = 0;
    if ((ro->ro_rt = rtalloc1(ro->ro_sa, clone)) != nullptr) rtcache(ro);
    return ro->ro_rt;
}

struct rtentry* rtcache_init(struct route_cache* ro) { return _rtcache_init(ro, 1); }

struct rtentry* rtcache_init_noclone(struct route_cache* ro) { return _rtcache_init(ro, 0); }

void rtcache_clear(struct route_cache* ro) {
    if (ro->ro_rt == nullptr) return;
    // Unlink before dropping the route, so no list holds a cache without one. The address stays
    // for the next lookup.
    cache_unlink(ro);
    rtfree(ro->ro_rt);
    ro->ro_rt = nullptr;
    ro->ro_invalid = 0;
}

struct rtentry* rtcache_update(struct route_cache* ro, int clone) {
    rtcache_clear(ro);
    return _rtcache_init(ro, clone);
}

void rtcache_free(struct route_cache* ro) {
    rtcache_clear(ro);
    if (ro->ro_sa != nullptr) {
        sockaddr_free(ro->ro_sa);
        ro->ro_sa = nullptr;
    }
}

int rtcache_setdst(struct route_cache* ro, const struct sockaddr* sa) {
    if (ro->ro_sa != nullptr) {
        // The stored address is reused when the new one fits: 16 bytes over 16 is copied in place,
        // 28 over 16 gets a new copy. Either way the old route goes, as it belonged to the old
        // destination.
        if (ro->ro_sa->sa_family == sa->sa_family && sa->sa_len <= ro->ro_sa->sa_len) {
            rtcache_clear(ro);
            (void)sockaddr_copy(ro->ro_sa, ro->ro_sa->sa_len, sa);
            return 0;
        }
        // A longer address or another family: a copy of its own size.
        rtcache_free(ro);
    }
    ro->ro_sa = sockaddr_dup(sa, M_NONBLOCK);
    // On ENOMEM the cache is left with neither address nor route.
    return ro->ro_sa == nullptr ? ENOMEM : 0;
}

void rtcache_copy(struct route_cache* new_ro, const struct route_cache* old_ro) {
    if (new_ro == old_ro || old_ro->ro_sa == nullptr) return;
    // Runs first because it also releases the route new_ro held.
    if (rtcache_setdst(new_ro, old_ro->ro_sa) != 0) return;
    new_ro->ro_invalid = 0;
    if ((new_ro->ro_rt = rtcache_validate(old_ro)) != nullptr) {
        // Both caches now point at the route and will each free it, so the copy needs its own
        // reference. An invalid source passes on only its destination.
        new_ro->ro_rt->rt_refcnt++;
        rtcache(new_ro);
    }
}

struct rtentry* rtcache_lookup2(struct route_cache* ro, const struct sockaddr* dst, int clone, int* hitp) {
    const struct sockaddr* odst = rtcache_getdst(ro);
    if (odst != nullptr) {
        if (sockaddr_cmp(odst, dst) == 0) {
            struct rtentry* rt = rtcache_validate(ro);
            if (rt != nullptr) {
                *hitp = 1;
                return rt;
            }
            // Same destination but a stale route: only the route is dropped, so the address buffer
            // can be reused below.
            rtcache_clear(ro);
        } else {
            rtcache_free(ro);
        }
    }
    *hitp = 0;
    if (rtcache_setdst(ro, dst) != 0) return nullptr;
    return _rtcache_init(ro, clone);
}

void rtcache_invalidate(struct route_cache** list) {
    struct route_cache* ro;
    // Ends because unlinking advances the head; the list passed must therefore not be
    // invalid_routes itself. The caches keep their route references until cleared.
    while ((ro = *list) != nullptr) {
        cache_unlink(ro);
        cache_link(&invalid_routes, ro);
        ro->ro_invalid = 1;
    }
}

void rtflushall(int family) {
    struct domain* dom = pffinddomain(family);
    if (dom != nullptr) rtcache_invalidate(&dom->dom_rtcache.lh_first);
}
