// The IPv6 flow cache: (source, destination, first header word) triples
// with the route they were forwarded by, so that later packets of a flow
// could go straight to the interface.  A component of its own: nothing in
// the forwarding or input path creates or consults flows yet.

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/route.h"
#include "netinet/in.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/percpu.h"
#include "sys/pool.h"
#include "sys/socketvar.h"
#include "sys/spl.h"

extern "C" {
// Keeps forwarding entries that are linked twice: into a hash chain for lookup, and into one
// global list for reaping, ageing and flushing. ip6flow_poolinit and ip6flow_init must both have
// run before ip6flow_create can add a flow. ip6flow_fastforward sends a packet along its flow's
// cached route and renews the flow's timer, or returns 0 to leave the packet to normal forwarding.
// ip6flow_slowtimo advances the tick clock, folds the flows' counters into the statistics and
// frees flows that expired or lost their route.
int ip6_hashsize = IP6FLOW_HASHSIZE;
struct ip6flowhead* ip6flowtable = nullptr;
int ip6_maxflows = IP6FLOW_MAXFLOWS;
int ip6flow_inuse = 0;
struct ip6flowhead ip6flowlist = {};
}

namespace {

struct pool ip6flow_pool;
// Slow-timer ticks since start; flows expire by it.
uint32_t ip6flow_ticks;

constexpr uint8_t NXT_HOPOPTS = 0;
constexpr uint8_t NXT_ICMPV6 = 58;

using flow_list = ilist<&ip6flow::ip6f_list>;
using flow_chain = ilist<&ip6flow::ip6f_hash>;

// A route can be withdrawn while a flow still holds it, so the sender, the reaper and the timer
// ask here first. A true result also lets the caller use rt_ifp without a null test.
bool route_usable(const struct route_cache* ro) {
    const struct rtentry* rt = rtcache_validate(ro);
    return rt != nullptr && (rt->rt_flags & RTF_UP) != 0 && rt->rt_ifp != nullptr;
}

// Leaves the in-use count, the cached route and the memory to the caller. The raised level spans
// both removals, so an interrupt it blocks cannot meet a half-removed flow.
void unlink(struct ip6flow* f) {
    splnet_scope s;
    flow_chain::remove(f);
    flow_list::remove(f);
}

inline uint32_t word(const struct in6_addr& a, int i) { return a.s6_addr32[i]; }

// The flows fold whole counts into the IPv6 statistics.
void stat_add(u_int idx, uint64_t n) {
    if (ip6stat_percpu == nullptr || n == 0) return;
    static_cast<uint64_t*>(percpu_getref(ip6stat_percpu))[idx] += n;
    percpu_putref(ip6stat_percpu);
}
// Overwrites instead of adding, for a value that is a current level and not a running count.
void stat_set(u_int idx, uint64_t v) {
    if (ip6stat_percpu == nullptr) return;
    static_cast<uint64_t*>(percpu_getref(ip6stat_percpu))[idx] = v;
    percpu_putref(ip6stat_percpu);
}

}  // namespace

extern "C" {

size_t ip6flow_hash(const struct ip6_hdr* ip6) {
    uint32_t s = 0, d = 0;
    for (int i = 0; i < 4; i++) {
        s += word(ip6->ip6_src, i);
        d += word(ip6->ip6_dst, i);
    }
    uint32_t hash = ip6->ip6_flow;
    // Each round adds s shifted down by i and the top i bits of d; i == 0 is special because
    // shifting 32 bits by 32 is undefined. With s = 0x40 and d and the header word 0, the sum is
    // 64 + 1 = 65, which is bucket 1 of 64.
    for (int i = 0; i <= 30; i += 6) hash += (s >> i) + (i == 0 ? 0 : d >> (32 - i));
    // The mask reaches every bucket only when the table size is a power of two.
    return hash & static_cast<uint32_t>(ip6_hashsize - 1);
}

struct ip6flow* ip6flow_lookup(const struct ip6_hdr* ip6) {
    if (ip6flowtable == nullptr) return nullptr;
    for (struct ip6flow* f : flow_chain(ip6flowtable[ip6flow_hash(ip6)].lh_first)) {
        // The whole first header word must match, so packets between the same hosts with another
        // traffic class or flow label belong to another flow.
        if (memcmp(&f->ip6f_dst, &ip6->ip6_dst, sizeof f->ip6f_dst) == 0 &&
            memcmp(&f->ip6f_src, &ip6->ip6_src, sizeof f->ip6f_src) == 0 && f->ip6f_flow == ip6->ip6_flow)
            return f;
    }
    return nullptr;
}

// Does not reset the flow's counters: a caller that keeps the flow must zero them afterwards, or
// the next call adds them again.
void ip6flow_addstats(struct ip6flow* f) {
    struct rtentry* rt = rtcache_validate(&f->ip6f_ro);
    if (route_usable(&f->ip6f_ro)) rt->rt_use += f->ip6f_uses;
    stat_set(IP6_STAT_FASTFORWARDFLOWS, static_cast<uint64_t>(ip6flow_inuse));
    stat_add(IP6_STAT_CANTFORWARD, f->ip6f_dropped);
    stat_add(IP6_STAT_ODROPPED, f->ip6f_dropped);
    stat_add(IP6_STAT_TOTAL, f->ip6f_uses);
    stat_add(IP6_STAT_FORWARD, f->ip6f_forwarded);
    stat_add(IP6_STAT_FASTFORWARD, f->ip6f_forwarded);
}

void ip6flow_free(struct ip6flow* f) {
    unlink(f);
    // The count drops before the statistics call, which publishes it, and the route is released
    // only after that call has credited its use count.
    ip6flow_inuse--;
    ip6flow_addstats(f);
    rtcache_free(&f->ip6f_ro);
    pool_put(&ip6flow_pool, f);
}

// With just_one set, unlinks one flow and returns it for reuse, or NULL when there is none;
// otherwise frees flows until the count is within ip6_maxflows.
struct ip6flow* ip6flow_reap(int just_one) {
    while (just_one || ip6flow_inuse > ip6_maxflows) {
        struct ip6flow* victim = nullptr;
        for (struct ip6flow* f : flow_list(ip6flowlist.lh_first)) {
            if (!route_usable(&f->ip6f_ro)) {
                victim = f;
                break;
            }
        }
        if (victim == nullptr) {
            for (struct ip6flow* f : flow_list(ip6flowlist.lh_first)) {
                // With no dead route to pick, the earliest timer loses, and ties go to the least
                // used over the current and previous tick. Of timers 40, 38 and 38 with use sums
                // 1, 9 and 2, the third flow goes.
                if (victim == nullptr || f->ip6f_timer < victim->ip6f_timer ||
                    (f->ip6f_timer == victim->ip6f_timer &&
                     f->ip6f_uses + f->ip6f_last_uses < victim->ip6f_uses + victim->ip6f_last_uses))
                    victim = f;
            }
        }
        if (victim == nullptr) return nullptr;
        unlink(victim);
        rtcache_free(&victim->ip6f_ro);
        if (just_one) {
            ip6flow_addstats(victim);
            // Still counted in ip6flow_inuse, since the caller puts it straight back to work.
            return victim;
        }
        ip6flow_inuse--;
        ip6flow_addstats(victim);
        pool_put(&ip6flow_pool, victim);
    }
    return nullptr;
}

void ip6flow_create(struct route_cache* ro, struct mbuf* m) {
    const auto* ip6 = mtod(m, const struct ip6_hdr*);
    if (ip6_maxflows == 0 || ip6flowtable == nullptr || ip6->ip6_nxt == NXT_ICMPV6) return;
    struct ip6flow* f = ip6flow_lookup(ip6);
    if (f != nullptr) {
        // A known flow is rebuilt in place with the new route. It has to leave both lists first,
        // because the memset below wipes its links.
        unlink(f);
        ip6flow_addstats(f);
        rtcache_free(&f->ip6f_ro);
        f->ip6f_uses = f->ip6f_last_uses = f->ip6f_dropped = f->ip6f_forwarded = 0;
    } else if (ip6flow_inuse < ip6_maxflows) {
        // May fail instead of sleeping; the packet is then simply not cached.
        f = static_cast<struct ip6flow*>(pool_get(&ip6flow_pool, PR_NONBLOCK));
        if (f == nullptr) return;
        ip6flow_inuse++;
    } else {
        f = ip6flow_reap(1);
        if (f == nullptr) return;
    }
    memset(f, 0, sizeof *f);
    rtcache_copy(&f->ip6f_ro, ro);
    f->ip6f_dst = ip6->ip6_dst;
    f->ip6f_src = ip6->ip6_src;
    f->ip6f_flow = ip6->ip6_flow;
    f->ip6f_timer = ip6flow_ticks + IP6FLOW_TIMER;
    splnet_scope s;
    flow_chain(ip6flowtable[ip6flow_hash(ip6)].lh_first).insert_head(f);
    flow_list(ip6flowlist.lh_first).insert_head(f);
}

// Returns 1 when the packet is consumed, whether sent or lost, and 0 when the caller still owns
// *mp and must forward it normally.
int ip6flow_fastforward(struct mbuf** mp) {
    struct mbuf* m = *mp;
    if (!ip6_forwarding || ip6flow_inuse == 0 || m->m_len < static_cast<int>(sizeof(struct ip6_hdr)) ||
        (m->m_flags & (M_BCAST | M_MCAST)) != 0)
        return 0;
    if ((reinterpret_cast<uintptr_t>(mtod(m, void*)) & 3) != 0) {
        // The header is read as 32-bit words and so needs 4-byte alignment. The room left for a
        // link header is rounded up to match: 14 becomes 16.
        m = m_copyup(m, sizeof(struct ip6_hdr), (max_linkhdr + 3) & ~3);
        // The chain is gone with a failed copy: nothing is left to forward.
        *mp = m;
        if (m == nullptr) return 1;
    }
    auto* ip6 = mtod(m, struct ip6_hdr*);
    // Hop-by-hop options have to be examined at each router, which this path does not do.
    if ((ip6_vfc(ip6) & IPV6_VERSION_MASK) != IPV6_VERSION || ip6->ip6_nxt == NXT_HOPOPTS) return 0;
    struct ip6flow* f = ip6flow_lookup(ip6);
    if (f == nullptr || !route_usable(&f->ip6f_ro)) return 0;
    struct rtentry* rt = rtcache_validate(&f->ip6f_ro);
    struct ifnet* ifp = rt->rt_ifp;
    if ((ifp->if_flags & IFF_UP) == 0 || static_cast<uint64_t>(m->m_pkthdr.pktlen) > ifp->if_mtu) return 0;
    m->m_pkthdr.csum_flags = 0;
    // An expiring packet goes back to the normal path, which can report it to the sender.
    if (ip6->ip6_hlim <= 1) return 0;
    ip6->ip6_hlim--;
    f->ip6f_uses++;
    f->ip6f_timer = ip6flow_ticks + IP6FLOW_TIMER;
    const struct sockaddr* dst = (rt->rt_flags & RTF_GATEWAY) != 0 ? rt->rt_gateway : rtcache_getdst(&f->ip6f_ro);
    *mp = nullptr;
    // The output routine owns the packet even on failure, so *mp is cleared beforehand and the
    // failure is only counted.
    if (ifp->if_output(ifp, m, dst, rt) != 0) {
        f->ip6f_dropped++;
    } else {
        f->ip6f_forwarded++;
    }
    return 1;
}

void ip6flow_slowtimo(void) {
    mutex_enter(softnet_lock);
    ip6flow_ticks++;
    // The safe iteration is needed because the body may free the current flow.
    for (struct ip6flow* f : flow_list(ip6flowlist.lh_first).safe()) {
        if ((f->ip6f_timer != 0 && f->ip6f_timer <= ip6flow_ticks) || !route_usable(&f->ip6f_ro)) {
            ip6flow_free(f);
        } else {
            // Saved before the reset so that the reaper can still weigh the last tick's traffic.
            f->ip6f_last_uses = f->ip6f_uses;
            ip6flow_addstats(f);
            f->ip6f_uses = f->ip6f_dropped = f->ip6f_forwarded = 0;
        }
    }
    mutex_exit(softnet_lock);
}

void ip6flow_poolinit(void) {
    pool_init(&ip6flow_pool, sizeof(struct ip6flow), 0, 0, 0, "ip6flowpl", nullptr, SPL_VM);
}

// Returns 1 and keeps the old table if memory is short. Flows must be flushed before a resize,
// since the list is reset without freeing them.
int ip6flow_init(int table_size) {
    auto* table =
        static_cast<struct ip6flowhead*>(kmem_alloc(static_cast<size_t>(table_size) * sizeof(struct ip6flowhead),
                                                    KM_NONBLOCK));
    if (table == nullptr) return 1;
    // Has to come before ip6_hashsize changes: the old table is freed by its old size.
    if (ip6flowtable != nullptr) kmem_free(ip6flowtable, static_cast<size_t>(ip6_hashsize) * sizeof(struct ip6flowhead));
    ip6flowtable = table;
    flow_list(ip6flowlist).init();
    ip6_hashsize = table_size;
    for (int i = 0; i < table_size; i++) flow_chain(ip6flowtable[i]).init();
    return 0;
}

// A new_size of 0 only flushes; any other value also replaces the table and returns ip6flow_init's
// result.
int ip6flow_invalidate_all(int new_size) {
    {
        splnet_scope s;
        while (ip6flowlist.lh_first != nullptr) ip6flow_free(ip6flowlist.lh_first);
    }
    return new_size != 0 ? ip6flow_init(new_size) : 0;
}

}  // extern "C"
