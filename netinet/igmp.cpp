// The IGMP host (versions 1 and 2): groups are announced when joined and
// after a random delay when a router asks, a report by another member
// suppresses ours, a version-1 router is remembered per interface for
// 540 slow ticks, and the last member's leave is announced to version-2
// routers.  Every message received also reaches raw sockets.

#include "netinet/igmp_var.h"

#include <stddef.h>
#include <stdint.h>

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "netinet/igmp.h"
#include "netinet/in.h"
#include "netinet/in_proto.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "sys/cprng.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/percpu.h"
#include "sys/pool.h"
#include "sys/socketvar.h"
#include "sys/spl.h"
#include "sys/sysctl.h"

extern "C" {

int igmp_timers_on;

}  // extern "C"

namespace {

constexpr int kCtlNet = 4;
constexpr int kPfInet = 2;
constexpr int kIgmpNode = 2;  // net.inet.igmp

struct pool igmp_rti_pool;
bool igmp_rti_pool_ready;
struct percpu* igmpstat_percpu;
struct sysctllog* igmp_sysctllog;

struct {
    struct igmp_router_info* lh_first;
} rti_head;

using rti_list = ilist<&igmp_router_info::rti_link>;

void igmp_statinc(u_int stat) {
    if (igmpstat_percpu == nullptr || stat >= IGMP_NSTATS) return;
    auto* s = static_cast<uint64_t*>(percpu_getref(igmpstat_percpu));
    s[stat]++;
    percpu_putref(igmpstat_percpu);
}

// 224.0.0.0/24 is never reported.
inline bool local_group(struct in_addr a) { return IN_LOCAL_GROUP(ntohl(a.s_addr)); }
inline bool loopback(const struct ifnet* ifp) { return (ifp->if_flags & IFF_LOOPBACK) != 0; }
// 1..limit fast ticks.
inline u_int random_delay(u_int limit) { return cprng_fast32() % limit + 1; }

struct igmp_router_info* rti_lookup(struct ifnet* ifp) {
    for (struct igmp_router_info* rti : rti_list(rti_head))
        if (rti->rti_ifp == ifp) return rti;
    return nullptr;
}

// The interface's record, made (version 2) at the first need; none when
// memory is short.
struct igmp_router_info* rti_find(struct ifnet* ifp) {
    if (struct igmp_router_info* rti = rti_lookup(ifp); rti != nullptr) return rti;
    auto* rti = static_cast<struct igmp_router_info*>(pool_get(&igmp_rti_pool, PR_NONBLOCK));
    if (rti == nullptr) return nullptr;
    rti_list::new_entry(rti);
    rti->rti_ifp = ifp;
    rti->rti_type = IGMP_v2_ROUTER;
    rti->rti_age = 0;
    rti_list(rti_head).insert_head(rti);
    return rti;
}

// The group's router record.  A purge of the interface took the record
// away from its groups (sockets may still hold them): the interface's
// current one, if any, stands in.
struct igmp_router_info* group_rti(struct in_multi* inm) {
    if (inm->rti == nullptr) inm->rti = rti_lookup(inm->ifp);
    return inm->rti;
}

inline bool v1_router(struct in_multi* inm) {
    const struct igmp_router_info* rti = group_rti(inm);
    return rti != nullptr && rti->rti_type == IGMP_v1_ROUTER;
}

inline int report_type(struct in_multi* inm) {
    return v1_router(inm) ? IGMP_v1_HOST_MEMBERSHIP_REPORT : IGMP_v2_HOST_MEMBERSHIP_REPORT;
}

// The IGMP part's checksum, with the header skipped over.
int igmp_cksum(struct mbuf* m, int hlen, int len) {
    m->m_data += hlen;
    m->m_len -= hlen;
    const int sum = in_cksum(m, len);
    m->m_data -= hlen;
    m->m_len += hlen;
    return sum;
}

}  // namespace

extern "C" {

int sysctl_net_inet_igmp_stats(SYSCTLFN_ARGS) {
    return netstat_sysctl(igmpstat_percpu, IGMP_NSTATS, SYSCTLFN_CALL(rnode));
}

void igmp_init(void) {
    if (!igmp_rti_pool_ready) {
        pool_init(&igmp_rti_pool, sizeof(struct igmp_router_info), 0, 0, 0, "igmppl", nullptr, SPL_SOFTNET);
        igmp_rti_pool_ready = true;
    }
    if (igmpstat_percpu == nullptr) igmpstat_percpu = percpu_alloc(sizeof(uint64_t) * IGMP_NSTATS);
    const struct sysctlnode* node = nullptr;
    if (sysctl_createv(&igmp_sysctllog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "inet",
                       "PF_INET related settings", nullptr, 0, nullptr, 0, kCtlNet, kPfInet, SYSCTL_PATH_END) == 0 &&
        sysctl_createv(&igmp_sysctllog, 0, nullptr, &node, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "igmp",
                       "Internet Group Management Protocol", nullptr, 0, nullptr, 0, kCtlNet, kPfInet, kIgmpNode,
                       SYSCTL_PATH_END) == 0)
        (void)sysctl_createv(&igmp_sysctllog, 0, &node, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_STRUCT, "stats",
                             "IGMP statistics", sysctl_net_inet_igmp_stats, 0, nullptr, 0, SYSCTL_OP_CREATE,
                             SYSCTL_PATH_END);
    rti_list(rti_head).init();
}

void igmp_sendpkt(struct in_multi* inm, int type) {
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_HEADER);
    if (m == nullptr) return;
    const int len = static_cast<int>(sizeof(struct ip)) + IGMP_MINLEN;
    m->m_data += max_linkhdr;
    m->m_len = len;
    m->m_pkthdr.pktlen = len;
    struct ip* ip = mtod(m, struct ip*);
    memset(ip, 0, static_cast<size_t>(len));
    ip->ip_tos = 0;
    ip->ip_len = htons(static_cast<uint16_t>(len));
    ip->ip_off = 0;
    ip->ip_p = IPPROTO_IGMP;
    ip->ip_src.s_addr = htonl(INADDR_ANY);
    ip->ip_dst = inm->addr;
    auto* igmp = reinterpret_cast<struct igmp*>(ip + 1);
    igmp->igmp_type = static_cast<uint8_t>(type);
    igmp->igmp_code = 0;
    igmp->igmp_group = inm->addr;
    igmp->igmp_cksum = 0;
    igmp->igmp_cksum = static_cast<uint16_t>(igmp_cksum(m, sizeof(struct ip), IGMP_MINLEN));

    struct ip_moptions imo = {};
    imo.multicast_ifp = inm->ifp;
    imo.multicast_ttl = 1;
    imo.multicast_loop = 0;
    // The callers hold in_multilock; ip_output must not take it again.
    (void)ip_output(m, nullptr, nullptr, IP_IGMP_MCAST, &imo, nullptr);
    igmp_statinc(IGMP_STAT_SND_REPORTS);
}

int igmp_joingroup(struct in_multi* inm) {
    inm->state = IGMP_IDLE_MEMBER;
    if (local_group(inm->addr) || loopback(inm->ifp)) {
        inm->timer = 0;
        return 0;
    }
    struct igmp_router_info* rti = rti_find(inm->ifp);
    if (rti == nullptr) return ENOMEM;
    inm->rti = rti;
    igmp_sendpkt(inm, report_type(inm));
    inm->state = IGMP_DELAYING_MEMBER;
    inm->timer = random_delay(IGMP_RANDOM_DELAY_TICKS);
    igmp_timers_on = 1;
    return 0;
}

void igmp_leavegroup(struct in_multi* inm) {
    switch (inm->state) {
    case IGMP_DELAYING_MEMBER:
    case IGMP_IDLE_MEMBER:
        if (local_group(inm->addr) || loopback(inm->ifp)) break;
        if (!v1_router(inm)) igmp_sendpkt(inm, IGMP_HOST_LEAVE_MESSAGE);
        break;
    default:
        break;
    }
}

void igmp_fasttimo(void) {
    if (igmp_timers_on == 0) return;
    mutex_enter(softnet_lock);
    in_multi_lock(RW_WRITER);
    igmp_timers_on = 0;
    struct in_multistep step;
    for (struct in_multi* inm = in_first_multi(&step); inm != nullptr; inm = in_next_multi(&step)) {
        if (inm->timer == 0) continue;
        if (--inm->timer == 0) {
            if (inm->state == IGMP_DELAYING_MEMBER) {
                igmp_sendpkt(inm, report_type(inm));
                inm->state = IGMP_IDLE_MEMBER;
            }
        } else {
            igmp_timers_on = 1;
        }
    }
    in_multi_unlock();
    mutex_exit(softnet_lock);
}

void igmp_slowtimo(void) {
    in_multi_lock(RW_WRITER);
    for (struct igmp_router_info* rti : rti_list(rti_head)) {
        if (rti->rti_type != IGMP_v1_ROUTER) continue;
        if (++rti->rti_age >= IGMP_AGE_THRESHOLD) {
            rti->rti_type = IGMP_v2_ROUTER;
            rti->rti_age = 0;
        }
    }
    in_multi_unlock();
}

void igmp_purgeif(struct ifnet* ifp) {
    in_multi_lock(RW_WRITER);
    if (struct igmp_router_info* rti = rti_lookup(ifp); rti != nullptr) {
        // Groups that outlive the purge must not keep the freed record.
        struct in_multistep step;
        for (struct in_multi* inm = in_first_multi(&step); inm != nullptr; inm = in_next_multi(&step))
            if (inm->rti == rti) inm->rti = nullptr;
        rti_list(rti_head).remove(rti);
        pool_put(&igmp_rti_pool, rti);
    }
    in_multi_unlock();
}

void igmp_input(struct mbuf* m, int hlen, int proto) {
    struct ifnet* ifp = m->m_pkthdr.rcvif;
    struct ip* ip = mtod(m, struct ip*);
    const int minlen = hlen + IGMP_MINLEN;
    const int igmplen = ntohs(ip->ip_len) - hlen;

    igmp_statinc(IGMP_STAT_RCV_TOTAL);
    if (igmplen < IGMP_MINLEN) {
        igmp_statinc(IGMP_STAT_RCV_TOOSHORT);
        m_freem(m);
        return;
    }
    // A report from a host without an address gets a source rewritten
    // below: its header must then be ours to write.
    const bool nosource = (ntohl(ip->ip_src.s_addr) & IN_CLASSA_NET) == 0;
    if ((m->m_len < minlen || ((m->m_flags & M_EXT) != 0 && nosource)) && (m = m_pullup(m, minlen)) == nullptr) {
        igmp_statinc(IGMP_STAT_RCV_TOOSHORT);
        return;
    }
    ip = mtod(m, struct ip*);
    if (igmp_cksum(m, hlen, igmplen) != 0) {
        igmp_statinc(IGMP_STAT_RCV_BADSUM);
        m_freem(m);
        return;
    }
    auto* igmp = reinterpret_cast<struct igmp*>(mtod(m, char*) + hlen);

    switch (igmp->igmp_type) {
    case IGMP_HOST_MEMBERSHIP_QUERY: {
        igmp_statinc(IGMP_STAT_RCV_QUERIES);
        if (ifp == nullptr || loopback(ifp)) break;
        struct in_multistep step;
        if (igmp->igmp_code == 0) {
            // Version 1: sent to all hosts; every group is reported.
            if (ip->ip_dst.s_addr != htonl(INADDR_ALLHOSTS_GROUP)) {
                igmp_statinc(IGMP_STAT_RCV_BADQUERIES);
                m_freem(m);
                return;
            }
            in_multi_lock(RW_WRITER);
            struct igmp_router_info* rti = rti_find(ifp);
            if (rti != nullptr) {
                rti->rti_type = IGMP_v1_ROUTER;
                rti->rti_age = 0;
                for (struct in_multi* inm = in_first_multi(&step); inm != nullptr; inm = in_next_multi(&step)) {
                    if (inm->ifp != ifp || inm->timer != 0 || local_group(inm->addr)) continue;
                    inm->state = IGMP_DELAYING_MEMBER;
                    inm->timer = random_delay(IGMP_RANDOM_DELAY_TICKS);
                    igmp_timers_on = 1;
                }
            }
            in_multi_unlock();
        } else {
            // Version 2: general (to all hosts) or for the group it was
            // sent to, answered within the maximum response time.
            if (!IN_MULTICAST(ntohl(ip->ip_dst.s_addr))) {
                igmp_statinc(IGMP_STAT_RCV_BADQUERIES);
                m_freem(m);
                return;
            }
            u_int limit = igmp->igmp_code * IGMP_FASTHZ / IGMP_TIMER_SCALE;
            if (limit == 0) limit = 1;
            const bool general = ip->ip_dst.s_addr == htonl(INADDR_ALLHOSTS_GROUP);
            in_multi_lock(RW_WRITER);
            for (struct in_multi* inm = in_first_multi(&step); inm != nullptr; inm = in_next_multi(&step)) {
                if (inm->ifp != ifp || local_group(inm->addr)) continue;
                if (!general && inm->addr.s_addr != ip->ip_dst.s_addr) continue;
                switch (inm->state) {
                case IGMP_DELAYING_MEMBER:
                    if (inm->timer <= limit) break;
                    [[fallthrough]];
                case IGMP_IDLE_MEMBER:
                case IGMP_LAZY_MEMBER:
                case IGMP_AWAKENING_MEMBER:
                    inm->state = IGMP_DELAYING_MEMBER;
                    inm->timer = random_delay(limit);
                    igmp_timers_on = 1;
                    break;
                case IGMP_SLEEPING_MEMBER:
                    inm->state = IGMP_AWAKENING_MEMBER;
                    break;
                default:
                    break;
                }
            }
            in_multi_unlock();
        }
        break;
    }

    case IGMP_v1_HOST_MEMBERSHIP_REPORT:
    case IGMP_v2_HOST_MEMBERSHIP_REPORT: {
        igmp_statinc(IGMP_STAT_RCV_REPORTS);
        if (ifp == nullptr || loopback(ifp)) break;
        if (!IN_MULTICAST(ntohl(igmp->igmp_group.s_addr)) || igmp->igmp_group.s_addr != ip->ip_dst.s_addr) {
            igmp_statinc(IGMP_STAT_RCV_BADREPORTS);
            m_freem(m);
            return;
        }
        // Raw listeners see the sender's subnet rather than 0.0.0.0.
        if (nosource) {
            if (struct in_ifaddr* ia = in_get_ia_from_ifp(ifp); ia != nullptr) ip->ip_src = ia->subnet;
        }
        in_multi_lock(RW_WRITER);
        if (struct in_multi* inm = in_lookup_multi(igmp->igmp_group, ifp); inm != nullptr) {
            inm->timer = 0;
            igmp_statinc(IGMP_STAT_RCV_OURREPORTS);
            if (igmp->igmp_type == IGMP_v1_HOST_MEMBERSHIP_REPORT) {
                switch (inm->state) {
                case IGMP_DELAYING_MEMBER:
                case IGMP_IDLE_MEMBER:
                case IGMP_AWAKENING_MEMBER:
                    inm->state = IGMP_LAZY_MEMBER;
                    break;
                default:
                    break;
                }
            } else {
                switch (inm->state) {
                case IGMP_DELAYING_MEMBER:
                    inm->state = v1_router(inm) ? IGMP_LAZY_MEMBER : IGMP_SLEEPING_MEMBER;
                    break;
                case IGMP_IDLE_MEMBER:
                case IGMP_LAZY_MEMBER:
                case IGMP_SLEEPING_MEMBER:
                case IGMP_AWAKENING_MEMBER:
                    inm->state = IGMP_SLEEPING_MEMBER;
                    break;
                default:
                    break;
                }
            }
        }
        in_multi_unlock();
        break;
    }

    default:
        break;
    }
    rip_input(m, hlen, proto);
}

}  // extern "C"
