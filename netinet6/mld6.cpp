// IPv6 multicast group records and the host side of MLD version 1: a
// report when a group is joined (and a second one a little later), reports
// in answer to queries after a random delay, suppression when another
// listener reported first, and a done message when the last join goes and
// this node reported last.  Records live on their interface's first IPv6
// address and are parked while the interface has none.

#include "netinet6/mld6_var.h"

#include <stddef.h>
#include <stdint.h>

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "netinet/in.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_mroute.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_pktopts.h"
#include "netinet6/scope6_var.h"
#include "sys/callout.h"
#include "sys/cprng.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/spl.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"

extern "C" {
// Keeps one reference-counted record per group and interface and moves it between three report
// states: pending, reported last by this node, and reported by another listener. Joins enter
// through in6_addmulti, which reports at once or arms the record's timer; mld_timeo and mld_input
// then send, reschedule or suppress reports, and in6_delmulti tears the record down with its last
// reference. When an address goes away, in6_savemkludge moves its records to another address or to
// the interface's entry on this list, which in6_createmkludge must have made beforehand. mld_init
// has to run before the first message, as mld_sendpkt passes mld_po to output.
decltype(in6_mk) in6_mk;
}

namespace {

using multi_list = ilist<&in6_multi::link>;
using mship_list = ilist<&in6_multi_mship::link>;
using mkludge_list = ilist<&in6_mkludge::link>;

// The router-alert hop-by-hop header every MLD message carries
// (RFC 2711): next header (output fills it), length 0, PadN of no data,
// router alert 0 (MLD).
uint8_t mld_hbh_buf[8] = {0, 0, 1, 0, 5, 2, 0, 0};
struct ip6_pktopts mld_po;

// The value is in seconds despite the name; mld_start_listening multiplies it by hz. At hz 100 the
// random delay is 0 to 999 ticks.
constexpr int kMldDelayHz = 10;  // unsolicited reports within 10 s

// Returns ff02::1 without a zone. Stored group addresses have their zone embedded, so callers run
// in6_setscope on the result before comparing.
struct in6_addr all_nodes_addr() {
    struct in6_addr a = {};
    a.s6_addr[0] = 0xff;
    a.s6_addr[1] = 0x02;
    a.s6_addr[15] = 1;
    return a;
}

// Returns ff02::2, also without a zone; done messages are sent there.
struct in6_addr all_routers_addr() {
    struct in6_addr a = all_nodes_addr();
    a.s6_addr[15] = 2;
    return a;
}

// Compares all 16 bytes, the embedded zone included, so the same link-local group on two links
// counts as different.
inline bool in6_equal(const struct in6_addr& a, const struct in6_addr& b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

// Interface-local and below are never reported.
inline bool silent_scope(const struct in6_addr& a) { return (a.s6_addr[1] & 0x0f) <= 1; }

// The interface's first IPv6 address: the one that holds its records.
struct in6_ifaddr* first_in6_ifaddr(const struct ifnet* ifp) {
    // The list mixes address families, and entries without an address are passed over. The order
    // of the list decides which address holds the group records.
    for (struct ifaddr* ifa = ifp->if_addrlist.tqh_first; ifa != nullptr; ifa = ifa->ifa_list.tqe_next)
        if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET6) return ifatoia6(ifa);
    return nullptr;
}

// At most one entry per interface exists, because in6_createmkludge searches here before adding.
struct in6_mkludge* find_mkludge(const struct ifnet* ifp) {
    for (struct in6_mkludge* mk : mkludge_list(in6_mk))
        if (mk->ifp == ifp) return mk;
    return nullptr;
}

void mld_timeo(void* arg);

// Expects the delay in ticks in in6m->timer. Besides scheduling the callout it records the
// wall-clock expiry, from which mld_timerresid later works out the time left.
void mld_starttimer(struct in6_multi* in6m) {
    struct timeval now;
    microtime(&now);
    // Widened before multiplying, since 6000 ticks times 1000000 no longer fits 32 bits. At hz
    // 100, 250 ticks give 2500000 microseconds.
    const int64_t usec = static_cast<int64_t>(in6m->timer) * 1000000 / hz;
    in6m->timer_expire.tv_sec = now.tv_sec + usec / 1000000;
    in6m->timer_expire.tv_usec = now.tv_usec + usec % 1000000;
    // Both addends are below 1000000, so a single carry is enough: 700000 + 500000 becomes one
    // more second and 200000.
    if (in6m->timer_expire.tv_usec >= 1000000) {
        in6m->timer_expire.tv_sec++;
        in6m->timer_expire.tv_usec -= 1000000;
    }
    callout_schedule(&in6m->timer_ch, in6m->timer);
}

void mld_stoptimer(struct in6_multi* in6m) {
    if (in6m->timer == IN6M_NO_TIMER) return;
    (void)callout_stop(&in6m->timer_ch);
    // callout_stop does not wait for a handler that has already started. Such a handler, once it
    // gets softnet_lock, sees this value and does nothing.
    in6m->timer = IN6M_NO_TIMER;
}

// Milliseconds until the running timer fires; 0 once it has passed.
int64_t mld_timerresid(const struct in6_multi* in6m) {
    struct timeval now;
    microtime(&now);
    // The microsecond difference may be negative and corrects the seconds: from 10.7 s to 12.2 s
    // is 2000 - 500 = 1500 ms.
    const int64_t ms = (static_cast<int64_t>(in6m->timer_expire.tv_sec) - now.tv_sec) * 1000 +
                       (static_cast<int64_t>(in6m->timer_expire.tv_usec) - now.tv_usec) / 1000;
    return ms > 0 ? ms : 0;
}

// Sends one message about the record's group, to dst or, when that is null, to the group itself.
// Without a usable link-local address or buffers it quietly sends nothing, and callers update
// their state regardless.
void mld_sendpkt(struct in6_multi* in6m, int type, const struct in6_addr* dst) {
    struct ifnet* ifp = in6m->ifp;
    struct in6_ifaddr* ia = in6ifa_ifpforlinklocal(ifp, IN6_IFF_ANYCAST | IN6_IFF_DUPLICATED);
    if (ia == nullptr) return;
    // An address still being checked, or not yet checked on the link it
    // came back to, is no one's to claim: report from the unspecified one.
    const bool unspec_src = (ia->flags6 & (IN6_IFF_TENTATIVE | IN6_IFF_DETACHED)) != 0;

    // The IPv6 header gets a buffer of its own so that output can put the hop-by-hop header
    // between it and the MLD message.
    struct mbuf* mh = m_gethdr(MBUF_NOWAIT, MT_HEADER);
    if (mh == nullptr) return;
    struct mbuf* md = m_get(MBUF_NOWAIT, MT_DATA);
    if (md == nullptr) {
        m_free(mh);
        return;
    }
    mh->m_next = md;
    mh->m_len = sizeof(struct ip6_hdr);
    m_align(mh, sizeof(struct ip6_hdr));
    md->m_len = sizeof(struct mld_hdr);
    // Counts only the two headers built here; the hop-by-hop header is not in the chain yet.
    mh->m_pkthdr.pktlen = sizeof(struct ip6_hdr) + sizeof(struct mld_hdr);
    mh->m_pkthdr.rcvif = nullptr;

    struct ip6_hdr* ip6 = mtod(mh, struct ip6_hdr*);
    ip6->ip6_flow = htonl(static_cast<uint32_t>(IPV6_VERSION) << 24);
    ip6->ip6_plen = htons(sizeof(struct mld_hdr));
    ip6->ip6_nxt = IPPROTO_ICMPV6;
    // MLD is spoken on the local link only, so no router may forward the message.
    ip6->ip6_hlim = 1;
    ip6->ip6_src = unspec_src ? in6_addr{} : ia->addr.sin6_addr;
    ip6->ip6_dst = dst != nullptr ? *dst : in6m->addr;

    struct mld_hdr* mldh = mtod(md, struct mld_hdr*);
    memset(mldh, 0, sizeof *mldh);
    mldh->mld_type = static_cast<uint8_t>(type);
    // The embedded zone means something only inside this node, so it is cleared before the
    // checksum is taken and the message leaves.
    mldh->mld_addr = in6m->addr;
    (void)in6_clearscope(&mldh->mld_addr);
    // Comes last because it covers the whole message and the source and destination in the IPv6
    // header; the memset left the checksum field zero, as the sum requires.
    mldh->mld_cksum = static_cast<uint16_t>(in6_cksum(mh, IPPROTO_ICMPV6, sizeof(struct ip6_hdr), sizeof *mldh));

    struct ip6_moptions im6o = {};
    // Names the outgoing interface explicitly, so the report leaves on the link where the group
    // was joined.
    im6o.im6o_multicast_ifp = ifp;
    im6o.im6o_multicast_hlim = 1;
    // With a multicast router active, its local daemon must hear this node's reports as well.
    // mld_input skips looped-back reports, so the copy does not suppress our own.
    im6o.im6o_multicast_loop = ip6_mrouter != nullptr ? 1 : 0;

    // Counted before output is tried, so a message that output drops is included.
    icmp6_statinc(ICMP6_STAT_OUTHIST + static_cast<u_int>(type));
    icmp6_ifoutstat_inc(ifp, type, 0);
    (void)ip6_output(mh, &mld_po, nullptr, unspec_src ? IPV6_UNSPECSRC : 0, &im6o, nullptr, nullptr);
}

void mld_start_listening(struct in6_multi* in6m) {
    struct in6_addr all_nodes = all_nodes_addr();
    if (in6_setscope(&all_nodes, in6m->ifp, nullptr) != 0) {
        in6m->timer = 0;
        in6m->state = MLD_STATE_OTHER_REPORTED;
    }
    // The all-nodes group and the silent scopes get no report and no timer. The state chosen here
    // also keeps a later leave from sending a done message.
    if (in6_equal(in6m->addr, all_nodes) || silent_scope(in6m->addr)) {
        in6m->timer = IN6M_NO_TIMER;
        in6m->state = MLD_STATE_OTHER_REPORTED;
        return;
    }
    mld_sendpkt(in6m, MLD_LISTENER_REPORT, nullptr);
    // The second report covers the loss of the first, and the random delay spreads out nodes that
    // joined together.
    in6m->timer = static_cast<int>(cprng_fast32() % static_cast<uint32_t>(kMldDelayHz * hz));
    in6m->state = MLD_STATE_REPORTED_LAST;
    mld_starttimer(in6m);
}

void mld_stop_listening(struct in6_multi* in6m) {
    struct in6_addr all_nodes = all_nodes_addr();
    struct in6_addr all_routers = all_routers_addr();
    if (in6_setscope(&all_nodes, in6m->ifp, nullptr) != 0 || in6_setscope(&all_routers, in6m->ifp, nullptr) != 0)
        return;
    // If another listener reported last, the router still has a member to count on and needs no
    // done message. The two exclusions match the groups that mld_start_listening never reports.
    if (in6m->state == MLD_STATE_REPORTED_LAST && !in6_equal(in6m->addr, all_nodes) && !silent_scope(in6m->addr))
        mld_sendpkt(in6m, MLD_LISTENER_DONE, &all_routers);
}

// The callout is marked MPSAFE and runs without softnet_lock, so the handler takes the lock itself
// before it looks at the record.
void mld_timeo(void* arg) {
    auto* in6m = static_cast<struct in6_multi*>(arg);
    mutex_enter(softnet_lock);
    if (in6m->timer != IN6M_NO_TIMER) {
        // Cleared before the call below, because mld_start_listening may arm the timer again.
        in6m->timer = IN6M_NO_TIMER;
        // A pending record has not been announced yet and goes through the full start, including
        // the second report. In the other states a single report is due.
        if (in6m->state == MLD_STATE_REPORT_PENDING)
            mld_start_listening(in6m);
        else
            mld_sendpkt(in6m, MLD_LISTENER_REPORT, nullptr);
    }
    mutex_exit(softnet_lock);
}

// The two listings: records of `width` bytes for each record of the lists
// `each` walks.
template <class Each>
int multicast_listing(struct lwp* l, void* oldp, size_t* oldlenp, size_t width, Each each) {
    // Without a buffer the caller only wants the size, so the walk counts records and copies
    // nothing.
    if (oldp == nullptr) {
        size_t n = 0;
        each([&](const struct in6_ifaddr*, const struct in6_multi*) {
            n += width;
            return 0;
        });
        *oldlenp = n;
        return 0;
    }
    const size_t room = *oldlenp;
    size_t done = 0;
    const int error = each([&](const struct in6_ifaddr* ia, const struct in6_multi* in6m) {
        // The -1 ends the walk without being an error; the final return turns it into 0. With room
        // for two and a half records, two are copied and *oldlenp says so.
        if (done + width > room) return -1;
        // Sized for the wider listing and zeroed, so no stale stack bytes reach user space.
        uint8_t rec[IN6_MULTICAST_RECORD] = {};
        size_t at = 0;
        // Only the wide record starts with the interface address. The parked listing passes a null
        // ia and must therefore use the narrow width.
        if (width == IN6_MULTICAST_RECORD) {
            memcpy(rec, &ia->addr.sin6_addr, 16);
            at = 16;
        }
        memcpy(rec + at, &in6m->addr, 16);
        memcpy(rec + at + 16, &in6m->refcount, sizeof in6m->refcount);
        const int e = sysctl_copyout(l, rec, static_cast<uint8_t*>(oldp) + done, width);
        if (e != 0) return e;
        done += width;
        return 0;
    });
    *oldlenp = done;
    return error > 0 ? error : 0;
}

int in6_multicast_sysctl(SYSCTLFN_ARGS) {
    if (namelen != 1) return EINVAL;
    struct ifnet* ifp = if_byindex(static_cast<u_int>(name[0]));
    if (ifp == nullptr) return ENODEV;
    return multicast_listing(l, oldp, oldlenp, IN6_MULTICAST_RECORD, [&](auto visit) {
        // Visits every IPv6 address of the interface, not just the first, and skips the other
        // families.
        for (struct ifaddr* ifa = ifp->if_addrlist.tqh_first; ifa != nullptr; ifa = ifa->ifa_list.tqe_next) {
            if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET6) continue;
            struct in6_ifaddr* ia = ifatoia6(ifa);
            for (struct in6_multi* in6m : multi_list(ia->multiaddrs))
                if (const int e = visit(ia, in6m); e != 0) return e;
        }
        return 0;
    });
}

int in6_mkludge_sysctl(SYSCTLFN_ARGS) {
    if (namelen != 1) return EINVAL;
    struct in6_mkludge* found = nullptr;
    for (struct in6_mkludge* mk : mkludge_list(in6_mk))
        if (mk->ifp != nullptr && mk->ifp->if_index == name[0]) found = mk;
    return multicast_listing(l, oldp, oldlenp, IN6_MKLUDGE_RECORD, [&](auto visit) {
        // An unknown index, or an interface without a store, yields an empty listing and success,
        // whereas the listing above returns ENODEV for an unknown index.
        if (found == nullptr) return 0;
        for (struct in6_multi* in6m : multi_list(found->mkheadname))
            if (const int e = visit(nullptr, in6m); e != 0) return e;
        return 0;
    });
}

}  // namespace

// Both listings are nodes with a handler of their own, so the name component after them, the
// interface index, reaches the handler as name[0].
SYSCTL_SETUP(sysctl_in6_mklude_setup, "net.inet6 multicast listings") {
    const struct sysctlnode* inet6 = nullptr;
    if (sysctl_createv(clog, 0, nullptr, &inet6, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "inet6", nullptr, nullptr, 0,
                       nullptr, 0, 4, AF_INET6, SYSCTL_PATH_END) != 0)
        return;
    (void)sysctl_createv(clog, 0, &inet6, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "multicast",
                         "Multicast information", in6_multicast_sysctl, 0, nullptr, 0, SYSCTL_OP_CREATE,
                         SYSCTL_PATH_END);
    (void)sysctl_createv(clog, 0, &inet6, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "multicast_kludge",
                         "multicast kludge information", in6_mkludge_sysctl, 0, nullptr, 0, SYSCTL_OP_CREATE,
                         SYSCTL_PATH_END);
}

extern "C" {

void mld_init(void) {
    memset(&mld_po, 0, sizeof mld_po);
    // Leaves the hop limit unset here, so the value 1 in mld_sendpkt's multicast options is the
    // one given.
    mld_po.ip6po_hlim = -1;
    mld_po.ip6po_hbh = reinterpret_cast<struct ip6_hbh*>(mld_hbh_buf);
}

// The address must carry its embedded zone. No reference is taken, so the result is good only
// while the caller keeps the record from being deleted.
struct in6_multi* in6_lookup_multi(const struct in6_addr* addr, const struct ifnet* ifp) {
    struct in6_ifaddr* ia = first_in6_ifaddr(ifp);
    if (ia == nullptr) return nullptr;
    for (struct in6_multi* in6m : multi_list(ia->multiaddrs))
        if (in6_equal(in6m->addr, *addr)) return in6m;
    return nullptr;
}

// Returns the record with one reference for the caller, or null with *errorp set. A positive
// delay, in ticks, postpones the first report.
struct in6_multi* in6_addmulti(struct in6_addr* addr, struct ifnet* ifp, int* errorp, int delay) {
    splsoftnet_scope guard;
    *errorp = 0;
    struct in6_ifaddr* ia = first_in6_ifaddr(ifp);
    if (ia != nullptr) {
        for (struct in6_multi* in6m : multi_list(ia->multiaddrs))
            if (in6_equal(in6m->addr, *addr)) {
                // A repeated join only counts; nothing is sent and the interface filter is left
                // alone.
                in6m->refcount++;
                return in6m;
            }
    }
    auto* in6m = static_cast<struct in6_multi*>(kmem_zalloc(sizeof(struct in6_multi), KM_NONBLOCK));
    if (in6m == nullptr) {
        *errorp = ENOBUFS;
        return nullptr;
    }
    in6m->addr = *addr;
    in6m->ifp = ifp;
    in6m->refcount = 1;
    in6m->timer = IN6M_NO_TIMER;
    callout_init(&in6m->timer_ch, CALLOUT_MPSAFE);
    callout_setfunc(&in6m->timer_ch, mld_timeo, in6m);
    // Checked after the allocation, so when both fail the caller sees ENOBUFS rather than
    // EADDRNOTAVAIL.
    if (ia == nullptr) {
        callout_destroy(&in6m->timer_ch);
        kmem_free(in6m, sizeof *in6m);
        *errorp = EADDRNOTAVAIL;
        return nullptr;
    }
    multi_list list(ia->multiaddrs);
    list.new_entry(in6m);
    list.insert_head(in6m);
    // Keeps the address alive while in6m->ia points to it; whoever clears or replaces that pointer
    // must release this reference.
    ifaref(&ia->ifa);
    in6m->ia = ia;

    struct sockaddr_in6 sin6 = sin6_of(*addr);
    // The interface must accept the group's packets before it is announced. On failure the steps
    // above are undone and no report has gone out.
    if (const int error = if_mcast_op(ifp, SIOCADDMULTI, reinterpret_cast<struct sockaddr*>(&sin6)); error != 0) {
        multi_list::remove(in6m);
        ifafree(&ia->ifa);
        callout_destroy(&in6m->timer_ch);
        kmem_free(in6m, sizeof *in6m);
        *errorp = error;
        return nullptr;
    }
    if (delay > 0) {
        in6m->timer = delay;
        // While pending, queries skip this record, since its own timer will announce it.
        in6m->state = MLD_STATE_REPORT_PENDING;
        mld_starttimer(in6m);
    } else {
        mld_start_listening(in6m);
    }
    return in6m;
}

void in6_delmulti(struct in6_multi* in6m) {
    splsoftnet_scope guard;
    mld_stoptimer(in6m);
    if (--in6m->refcount > 0) return;

    // Needs the record's address, interface and state, so it precedes the teardown.
    mld_stop_listening(in6m);
    // A purged parking store has already let go of it.
    if (multi_list::linked(in6m)) multi_list::remove(in6m);
    if (in6m->ia != nullptr) {
        ifafree(&in6m->ia->ifa);
        in6m->ia = nullptr;
    }
    // Memberships on any address of the node may still point here. Clearing them lets a later
    // in6_leavegroup free the membership without touching the freed record.
    for (struct in6_ifaddr* ia = in6_ifaddr; ia != nullptr; ia = ia->next)
        for (struct in6_multi_mship* imm : mship_list(ia->memberships))
            if (imm->multi == in6m) imm->multi = nullptr;

    struct sockaddr_in6 sin6 = sin6_of(in6m->addr);
    (void)if_mcast_op(in6m->ifp, SIOCDELMULTI, reinterpret_cast<struct sockaddr*>(&sin6));
    // callout_halt waits for a running handler and gives up softnet_lock meanwhile, so the handler
    // can take it and finish. The cleared timer makes that handler do nothing, and only then may
    // the callout be destroyed.
    in6m->timer = IN6M_NO_TIMER;
    (void)callout_halt(&in6m->timer_ch, softnet_lock);
    callout_destroy(&in6m->timer_ch);
    kmem_free(in6m, sizeof *in6m);
}

// The caller owns the result and returns it through in6_leavegroup. It is not linked to an
// address's membership list here, and *errorp on failure comes from in6_addmulti or is ENOBUFS.
struct in6_multi_mship* in6_joingroup(struct ifnet* ifp, struct in6_addr* addr, int* errorp, int delay) {
    auto* imm = static_cast<struct in6_multi_mship*>(kmem_zalloc(sizeof(struct in6_multi_mship), KM_NONBLOCK));
    if (imm == nullptr) {
        *errorp = ENOBUFS;
        return nullptr;
    }
    imm->multi = in6_addmulti(addr, ifp, errorp, delay);
    if (imm->multi == nullptr) {
        kmem_free(imm, sizeof *imm);
        return nullptr;
    }
    return imm;
}

int in6_leavegroup(struct in6_multi_mship* imm) {
    // Null means in6_delmulti has already removed the record, leaving just the membership to free.
    if (imm->multi != nullptr) in6_delmulti(imm->multi);
    kmem_free(imm, sizeof *imm);
    return 0;
}

void mld_input(struct mbuf* m, int off) {
    int o = 0;
    struct mbuf* n = m_pulldown(m, off, sizeof(struct mld_hdr), &o);
    // m_pulldown has freed the chain when it fails, so only the counter is touched.
    if (n == nullptr) {
        icmp6_statinc(ICMP6_STAT_TOOSHORT);
        return;
    }
    const auto* mldh = reinterpret_cast<const struct mld_hdr*>(mtod(n, char*) + o);
    const struct ip6_hdr* ip6 = mtod(m, const struct ip6_hdr*);
    struct ifnet* ifp = m->m_pkthdr.rcvif;
    // Reports sent from the unspecified address, as mld_sendpkt does for a tentative one, are
    // dropped here too.
    if (!IN6_IS_ADDR_LINKLOCAL(&ip6->ip6_src) || ifp == nullptr) {
        m_freem(m);
        return;
    }
    // Works on a copy, so that the zone needed for comparing with stored addresses is not written
    // into the packet.
    struct in6_addr mc_addr = mldh->mld_addr;
    if (in6_setscope(&mc_addr, ifp, nullptr) != 0) {
        m_freem(m);
        return;
    }
    switch (mldh->mld_type) {
    case MLD_LISTENER_QUERY: {
        if ((ifp->if_flags & IFF_LOOPBACK) != 0) break;
        // An unspecified address asks about all groups, a multicast address about that group
        // alone; anything else is ignored.
        if (!IN6_IS_ADDR_UNSPECIFIED(&mc_addr) && !IN6_IS_ADDR_MULTICAST(&mc_addr)) break;
        struct in6_addr all_nodes = all_nodes_addr();
        if (in6_setscope(&all_nodes, ifp, nullptr) != 0) break;
        const uint32_t delay = ntohs(mldh->mld_maxdelay);
        struct in6_ifaddr* ia = first_in6_ifaddr(ifp);
        if (ia == nullptr) break;
        for (struct in6_multi* in6m : multi_list(ia->multiaddrs)) {
            if (in6_equal(in6m->addr, all_nodes) || silent_scope(in6m->addr)) continue;
            if (in6m->state == MLD_STATE_REPORT_PENDING) continue;
            if (!IN6_IS_ADDR_UNSPECIFIED(&mc_addr) && !in6_equal(mc_addr, in6m->addr)) continue;
            // Zero asks for an immediate answer and also must not reach the modulo below.
            if (delay == 0) {
                mld_stoptimer(in6m);
                mld_sendpkt(in6m, MLD_LISTENER_REPORT, nullptr);
                in6m->state = MLD_STATE_REPORTED_LAST;
            } else if (in6m->timer == IN6M_NO_TIMER || mld_timerresid(in6m) > static_cast<int64_t>(delay)) {
                // Drawn again only if no timer runs or the running one would fire too late: with a
                // delay of 1000 ms, a timer with 3000 ms left is replaced and one with 500 ms left
                // stays. The added 1 keeps the wait at one tick or more.
                in6m->timer = 1 + mstohz(cprng_fast32() % delay);
                mld_starttimer(in6m);
            }
        }
        break;
    }
    case MLD_LISTENER_REPORT: {
        if ((m->m_flags & M_LOOP) != 0 || !IN6_IS_ADDR_MULTICAST(&mc_addr)) break;
        struct in6_multi* in6m = in6_lookup_multi(&mc_addr, ifp);
        if (in6m != nullptr) {
            // One report per group satisfies the router, so ours is cancelled, and the new state
            // means a later leave stays silent.
            mld_stoptimer(in6m);
            in6m->state = MLD_STATE_OTHER_REPORTED;
        }
        break;
    }
    default:
        break;
    }
    m_freem(m);
}

void in6_createmkludge(struct ifnet* ifp) {
    if (find_mkludge(ifp) != nullptr) return;
    // May sleep, and with KM_SLEEPOK does not return null, so the result is used unchecked.
    auto* mk = static_cast<struct in6_mkludge*>(kmem_zalloc(sizeof(struct in6_mkludge), KM_SLEEPOK));
    mk->ifp = ifp;
    mkludge_list list(in6_mk);
    list.new_entry(mk);
    list.insert_head(mk);
}

// Expects oia to be off the interface's address list already; otherwise the search below could
// return oia itself.
void in6_savemkludge(struct in6_ifaddr* oia) {
    struct ifnet* ifp = oia->ifa.ifa_ifp;
    struct in6_ifaddr* ia = first_in6_ifaddr(ifp);
    if (ia != nullptr) {
        multi_list to(ia->multiaddrs);
        // Each pass relinks the current record, which is why the safe() walk is needed.
        for (struct in6_multi* in6m : multi_list(oia->multiaddrs).safe()) {
            multi_list::remove(in6m);
            ifaref(&ia->ifa);
            ifafree(&in6m->ia->ifa);
            in6m->ia = ia;
            to.insert_head(in6m);
        }
        return;
    }
    struct in6_mkludge* mk = find_mkludge(ifp);
    // Without a store the records would have nowhere to live, so a missing in6_createmkludge call
    // is fatal.
    if (mk == nullptr) panic("in6_savemkludge: no kludge space");
    multi_list parked(mk->mkheadname);
    for (struct in6_multi* in6m : multi_list(oia->multiaddrs).safe()) {
        multi_list::remove(in6m);
        ifafree(&in6m->ia->ifa);
        // Parked records hold no address reference, and in6_delmulti tests for this null. Their
        // timers keep running.
        in6m->ia = nullptr;
        parked.insert_head(in6m);
    }
}

// Moves parked records onto ia and takes one address reference for each. The empty store stays for
// the next time, and no report is sent here.
void in6_restoremkludge(struct in6_ifaddr* ia, struct ifnet* ifp) {
    struct in6_mkludge* mk = find_mkludge(ifp);
    if (mk == nullptr) return;
    multi_list to(ia->multiaddrs);
    for (struct in6_multi* in6m : multi_list(mk->mkheadname).safe()) {
        multi_list::remove(in6m);
        in6m->ia = ia;
        ifaref(&ia->ifa);
        to.insert_head(in6m);
    }
}

void in6_purgemkludge(struct ifnet* ifp) {
    struct in6_mkludge* mk = find_mkludge(ifp);
    if (mk == nullptr) return;
    for (struct in6_multi* in6m : multi_list(mk->mkheadname).safe()) {
        multi_list::remove(in6m);
        // Marks the record as unlinked, so that in6_delmulti does not remove it from a list a
        // second time. If other references remain, the record lives on outside any list until the
        // last one goes.
        multi_list::init_entry(in6m);
        in6_delmulti(in6m);
    }
    mkludge_list::remove(mk);
    kmem_free(mk, sizeof *mk);
}

}  // extern "C"
