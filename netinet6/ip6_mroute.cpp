// IPv6 multicast routing: the mifs and forwarding cache a routing daemon
// keeps through its ICMPv6 raw socket, forwarding by that cache, the
// messages to the daemon, and PIM input with register decapsulation.

#include "netinet6/ip6_mroute.h"

#include <stddef.h>
#include <stdint.h>

#include "net/if.h"
#include "net/if_dl.h"  // netstat_sysctl
#include "net/if_loop.h"
#include "netinet/in.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_pktopts.h"
#include "netinet6/ip6_var.h"
#include "netinet6/mld6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/raw_ip6.h"
#include "netinet6/scope6_var.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/percpu.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"

extern "C" {

// Non-null from a successful MRT6_INIT until ip6_mrouter_done. It is both the queue that messages
// to the daemon go to and the identity that the other options are checked against.
struct socket* ip6_mrouter;
int ip6_mrouter_ver;
// Set to 0 or 1 by MRT6_PIM. At 1, ip6_mdq tells the daemon about packets that arrive on the wrong
// mif.
int pim6;
// One past the highest mif in use, not a count: with mifs 0 and 5 configured it is 6, and slots 1
// to 4 have a null ifp. Loops up to it must therefore test ifp before using a slot.
mifi_t nummifs;
// Starts at MIF_NONE because 0 is a valid mif number.
mifi_t reg_mif_num = MIF_NONE;
struct mif6_entry mif6table[MAXMIFS];
struct mf6c_entry* mf6ctable[MF6CTBLSIZ];
// How many unresolved entries each chain holds, so that expiry and interface detach can skip
// chains with none. It has to change together with the chain whenever such an entry is added,
// resolved or expired.
uint8_t n6expire[MF6CTBLSIZ];
uint64_t mrt6stat[MRT6_NSTATS];
// Null until pim6_init allocates it, which is why pim6_statinc tests it.
percpu_t* pim6stat_percpu;

}  // extern "C"

namespace {

constexpr int kCtlNet = 4;
constexpr int kHdr = static_cast<int>(sizeof(struct ip6_hdr));
// if_mcast_op requests: receive every group, and stop doing so.
constexpr u_long kAllMultiOn = 0x80906931ul;
constexpr u_long kAllMultiOff = 0x80906932ul;

// A single static record serves as the register interface, so it cannot be attached again until
// its previous detach has finished.
struct ifnet multicast_register_if6;
callout_t expire_upcalls_ch;
// The callout is initialised once, at the first MRT6_INIT, and kept for later daemons. Until then
// ip6_mrouter_done must not try to stop it.
bool expire_upcalls_ready;
// From the register interface's attach to the end of its detach.
bool register_if_attached;

using chain_view = islist<&mf6c_entry::next>;
using stall_view = islist<&mf6c_pending::next>;

void pim6_statinc(u_int stat) {
    if (pim6stat_percpu != nullptr) percpu_add64(pim6stat_percpu, stat, 1);
}

// A quarter of a second in clock ticks, but at least one: hz 100 gives 25, while hz 2 would divide
// down to 0 and gives 1.
int upcall_ticks() { return hz / 4 > 0 ? hz / 4 : 1; }

// The chain of (origin, group): the low byte of the XOR of their words as
// stored, so the same on every little-endian machine.
u_int mf6c_hash(const struct in6_addr& o, const struct in6_addr& g) {
    uint32_t x = 0;
    for (int i = 0; i < 4; i++) {
        // Copied out bytewise, so neither address has to be aligned for 32-bit loads.
        uint32_t a, b;
        __builtin_memcpy(&a, &o.s6_addr[4 * i], 4);
        __builtin_memcpy(&b, &g.s6_addr[4 * i], 4);
        x ^= a ^ b;
    }
    // The mask works as a modulus because MF6CTBLSIZ, 256, is a power of two: a sum of 0x1a2b3c4d
    // lands in chain 0x4d.
    return x & (MF6CTBLSIZ - 1);
}

// Compares the 16 address bytes alone; the port, flow and scope fields of the surrounding sockaddr
// are not part of a flow's key.
bool addr_eq(const struct in6_addr& a, const struct in6_addr& b) { return __builtin_memcmp(&a, &b, sizeof a) == 0; }

// The resolved entry of (origin, group), counting the lookup.
struct mf6c_entry* mf6c_find(const struct in6_addr& o, const struct in6_addr& g) {
    // add_m6fc and the counter ioctl also come through here, so these statistics cover more than
    // forwarded packets.
    mrt6stat[MRT6_STAT_MFC_LOOKUPS]++;
    for (struct mf6c_entry* rt : chain_view(mf6ctable[mf6c_hash(o, g)]))
        if (rt->stall == nullptr && addr_eq(rt->origin.sin6_addr, o) && addr_eq(rt->group.sin6_addr, g)) return rt;
    // A flow still waiting for the daemon counts as a miss too, once for each packet looked up in
    // the meantime.
    mrt6stat[MRT6_STAT_MFC_MISSES]++;
    return nullptr;
}

// Drops the held packets without forwarding them. A resolved entry has an empty list, so this does
// nothing for it.
void free_stall(struct mf6c_entry* rt) {
    stall_view q(rt->stall);
    while (struct mf6c_pending* p = q.remove_head()) {
        m_freem(p->m);
        kmem_free(p, sizeof *p);
    }
}

// The entry must already be off its chain, and adjusting n6expire is left to the caller.
void free_entry(struct mf6c_entry* rt) {
    free_stall(rt);
    kmem_free(rt, sizeof *rt);
}

// A copy of the whole of m with its IPv6 header contiguous and writable.
struct mbuf* copy_packet(struct mbuf* m) {
    struct mbuf* n = m_copym(m, 0, M_COPYALL, MBUF_NOWAIT);
    if (n == nullptr) return nullptr;
    // m_copym may share storage with m, and callers lower the hop limit in the copy. m_copyup
    // gives the header private storage; on failure it frees the chain and returns null, so nothing
    // is left to release.
    if (n->m_len < kHdr || M_READONLY(n)) n = m_copyup(n, kHdr, 0);
    return n;
}

// A writable copy of m's IPv6 header alone, as a message to the daemon.
struct mbuf* copy_header(struct mbuf* m) {
    struct mbuf* n = m_copym(m, 0, kHdr, MBUF_NOWAIT);
    if (n == nullptr) return nullptr;
    // send_upcall writes over the first bytes, so they must not be shared with the packet still
    // being forwarded.
    if (n->m_len < kHdr || M_READONLY(n)) n = m_copyup(n, kHdr, 0);
    return n;
}

// The first mif of ifp, or nummifs.
mifi_t mif_of(const struct ifnet* ifp) {
    // An interface that is no mif yields nummifs, a number no mif in use has, and the message to
    // the daemon then carries that number.
    mifi_t i = 0;
    for (; i < nummifs; i++)
        if (mif6table[i].ifp == ifp) break;
    return i;
}

// Turns the 40-byte header copy n into a type/mif message and queues it.
int send_upcall(struct mbuf* n, int type, mifi_t mif, const struct in6_addr& src) {
    // struct mrt6_upcall has the size of the IPv6 header and is laid over it. The first four bytes
    // (version, traffic class, flow label) become the zero byte, type and mif, while the payload
    // length, next header, hop limit and both addresses stay where they already are.
    auto* im = mtod(n, struct mrt6_upcall*);
    im->im6_mbz = 0;
    im->im6_msgtype = static_cast<uint8_t>(type);
    im->im6_mif = mif;
    struct sockaddr_in6 from = sin6_of(src);
    // n is consumed whether or not this succeeds.
    return socket_send(ip6_mrouter, n, &from);
}

void register_if_attach(mifi_t mifi) {
    struct ifnet* ifp = &multicast_register_if6;
    // The record is reused, so whatever an earlier attach left in it has to be wiped first.
    __builtin_memset(ifp, 0, sizeof *ifp);
    __builtin_memcpy(ifp->if_xname, "register_mif", sizeof "register_mif");
    ifp->if_flags = IFF_LOOPBACK;
    ifp->if_index = mifi;
    register_if_attached = true;
    if_attach(ifp);
}

// Called with the register mif already gone from the tables: the purge of
// the interface's IPv6 state comes back through ip6_mrouter_detach and
// must find nothing left to delete.  The purge takes softnet_lock, which
// the daemon's socket lock is, so it is let go for the detach.
// softnet_lock is let go only when held.
void register_if_detach() NO_THREAD_SAFETY_ANALYSIS {
    const bool held = mutex_owned(softnet_lock);
    if (held) mutex_exit(softnet_lock);
    if_detach(&multicast_register_if6);
    if (held) mutex_enter(softnet_lock);
    // Cleared last. While the lock is let go, reg_mif_num is already MIF_NONE, and this flag is
    // what makes add_m6if refuse a new register mif with EADDRINUSE.
    register_if_attached = false;
}

int add_m6if(const struct mif6ctl& mifc) {
    if (mifc.mif6c_mifi >= MAXMIFS) return EINVAL;
    struct mif6_entry* mifp = &mif6table[mifc.mif6c_mifi];
    if (mifp->ifp != nullptr) return EADDRINUSE;
    // A register mif must also name an existing interface, although the pointer found is then
    // replaced by the register interface.
    if (mifc.mif6c_pifi == 0) return ENXIO;
    struct ifnet* ifp = if_byindex(mifc.mif6c_pifi);
    if (ifp == nullptr) return ENXIO;
    if ((mifc.mif6c_flags & MIFF_REGISTER) != 0) {
        if (reg_mif_num == MIF_NONE) {
            // The record is still being detached by another call.
            if (register_if_attached) return EADDRINUSE;
            register_if_attach(mifc.mif6c_mifi);
            reg_mif_num = mifc.mif6c_mifi;
        }
        ifp = &multicast_register_if6;
    } else {
        if ((ifp->if_flags & IFF_MULTICAST) == 0) return EOPNOTSUPP;
        const struct sockaddr_in6 any = sin6_of(in6_addr{});
        // Asked before the slot is filled, so a refusal leaves the table unchanged. stop_allmulti
        // makes the matching call when the mif goes away.
        const int error = if_mcast_op(ifp, kAllMultiOn, reinterpret_cast<const struct sockaddr*>(&any));
        if (error != 0) return error;
    }
    splsoftnet_scope spl;
    mifp->flags = mifc.mif6c_flags;
    mifp->pkt_in = mifp->pkt_out = mifp->bytes_in = mifp->bytes_out = 0;
    // A non-null ifp is what marks the slot as in use, so the flags and counters are set before
    // it.
    mifp->ifp = ifp;
    // Adding mif 5 while nummifs is 2 raises it to 6, with slots 2 to 4 remaining free.
    if (nummifs <= mifc.mif6c_mifi) nummifs = static_cast<mifi_t>(mifc.mif6c_mifi + 1);
    return 0;
}

void stop_allmulti(struct ifnet* ifp) {
    const struct sockaddr_in6 any = sin6_of(in6_addr{});
    (void)if_mcast_op(ifp, kAllMultiOff, reinterpret_cast<const struct sockaddr*>(&any));
}

// Resolves every waiting entry of the record's flow, or adds a new one.
int add_m6fc(const struct mf6cctl& mfcc) {
    const struct in6_addr& o = mfcc.mf6cc_origin.sin6_addr;
    const struct in6_addr& g = mfcc.mf6cc_mcastgrp.sin6_addr;
    splsoftnet_scope spl;
    // For a resolved flow just the route changes; its packet, byte and wrong-interface counters
    // carry on.
    if (struct mf6c_entry* rt = mf6c_find(o, g)) {
        rt->parent = mfcc.mf6cc_parent;
        rt->ifset = mfcc.mf6cc_ifset;
        return 0;
    }
    const u_int hash = mf6c_hash(o, g);
    int resolved = 0;
    // Next come entries that ip6_mforward created while waiting for this answer. The walk does not
    // stop at the first match: a second one is logged but still resolved.
    for (struct mf6c_entry* rt : chain_view(mf6ctable[hash])) {
        if (rt->stall == nullptr || !addr_eq(rt->origin.sin6_addr, o) || !addr_eq(rt->group.sin6_addr, g)) continue;
        if (resolved++ > 0)
            log(LOG_ERR, "add_m6fc: %s o %s g %s p %x dbx %p\n", "multiple kernel entries", ip6_sprintf(&o),
                ip6_sprintf(&g), mfcc.mf6cc_parent, static_cast<void*>(rt->stall));
        rt->origin = mfcc.mf6cc_origin;
        rt->group = mfcc.mf6cc_mcastgrp;
        rt->parent = mfcc.mf6cc_parent;
        rt->ifset = mfcc.mf6cc_ifset;
        rt->pkt_cnt = rt->byte_cnt = rt->wrong_if = 0;
        rt->expire = 0;
        // The entry stops being unresolved here, so it leaves the chain's count; its expire of 0
        // keeps expire_upcalls away from it.
        n6expire[hash]--;
        // Detach the list first: ip6_mdq sees a resolved entry.
        struct mf6c_pending* list = rt->stall;
        rt->stall = nullptr;
        stall_view q(list);
        // Packets go out in arrival order, because ip6_mforward appends at the tail.
        while (struct mf6c_pending* p = q.remove_head()) {
            // A null ifp means the arrival interface was detached while the packet waited, so the
            // packet is dropped. ip6_mdq does not consume the mbuf, hence the free below in both
            // cases.
            if (p->ifp != nullptr) (void)ip6_mdq(p->m, p->ifp, rt);
            m_freem(p->m);
            kmem_free(p, sizeof *p);
        }
    }
    if (resolved > 0) return 0;
    // No packet was waiting: the daemon installed the route ahead of traffic. The zeroed stall and
    // expire make the entry resolved from the start and exempt from expiry.
    auto* rt = static_cast<struct mf6c_entry*>(kmem_zalloc(sizeof(struct mf6c_entry), KM_NONBLOCK));
    if (rt == nullptr) return ENOBUFS;
    rt->origin = mfcc.mf6cc_origin;
    rt->group = mfcc.mf6cc_mcastgrp;
    rt->parent = mfcc.mf6cc_parent;
    rt->ifset = mfcc.mf6cc_ifset;
    chain_view(mf6ctable[hash]).insert_head(rt);
    return 0;
}

int del_m6fc(const struct mf6cctl& mfcc) {
    const struct in6_addr& o = mfcc.mf6cc_origin.sin6_addr;
    const struct in6_addr& g = mfcc.mf6cc_mcastgrp.sin6_addr;
    splsoftnet_scope spl;
    // Matches resolved entries alone, so n6expire needs no change. A flow still waiting yields
    // EADDRNOTAVAIL and stays until it is answered or expires.
    struct mf6c_entry* rt = chain_view(mf6ctable[mf6c_hash(o, g)]).remove_if([&](struct mf6c_entry* e) {
        return e->stall == nullptr && addr_eq(e->origin.sin6_addr, o) && addr_eq(e->group.sin6_addr, g);
    });
    if (rt == nullptr) return EADDRNOTAVAIL;
    free_entry(rt);
    return 0;
}

int ip6_mrouter_init(struct socket* so, int v) {
    if (so->so_type != SOCK_RAW || so->so_proto->pr_protocol != IPPROTO_ICMPV6) return EOPNOTSUPP;
    if (v != 1) return ENOPROTOOPT;
    if (ip6_mrouter != nullptr) return EADDRINUSE;
    ip6_mrouter = so;
    ip6_mrouter_ver = MRT6_INIT;
    // Clearing the array drops pointers without freeing entries; it relies on ip6_mrouter_done
    // having emptied the chains.
    __builtin_memset(mf6ctable, 0, sizeof mf6ctable);
    __builtin_memset(n6expire, 0, sizeof n6expire);
    pim6 = 0;
    if (!expire_upcalls_ready) {
        callout_init(&expire_upcalls_ch, CALLOUT_MPSAFE);
        expire_upcalls_ready = true;
    }
    // Starts the quarter-second tick, which expire_upcalls then renews itself.
    callout_reset(&expire_upcalls_ch, upcall_ticks(), expire_upcalls, nullptr);
    return 0;
}

// Sends one forwarded copy out of a mif that is not the register mif.
void mdq_send(struct mbuf* m, struct mif6_entry* mifp, const struct sockaddr_in6& grp) {
    struct ifnet* ifp = mifp->ifp;
    splsoftnet_scope spl;
    // The caller keeps m, since further mifs may need it; each path below consumes mb instead. If
    // the copy fails, the packet is lost on this mif alone and the loop in ip6_mdq goes on.
    struct mbuf* mb = copy_packet(m);
    if (mb == nullptr) return;
    mb->m_flags |= M_MCAST;
    if (m->m_pkthdr.rcvif == nullptr) {
        // Sent by this node: its own packet keeps its hop limit, the copies
        // forwarded onto other mifs lose one hop.
        auto* ip6 = mtod(mb, struct ip6_hdr*);
        ip6->ip6_hlim--;
        // Passes ip6_output the interface and the lowered hop limit: a packet this node sent with
        // 64 leaves here with 63.
        struct ip6_moptions im6o = {};
        im6o.im6o_multicast_ifp = ifp;
        im6o.im6o_multicast_hlim = ip6->ip6_hlim;
        im6o.im6o_multicast_loop = 1;
        static struct route_cache ro;
        (void)ip6_output(mb, nullptr, &ro, IPV6_FORWARDING, &im6o, nullptr, nullptr);
        return;
    }
    // When this node has itself joined the group on the outgoing interface, it needs a local copy
    // as well, because the transmitted one will not come back to it.
    if (in6_lookup_multi(&grp.sin6_addr, ifp) != nullptr) ip6_mloopback(ifp, m, &grp);
    const uint32_t linkmtu = nd6_linkmtu(ifp);
    // Nothing is fragmented here. A 1400-byte packet for a link with an MTU of 1280 is refused,
    // but a link reporting less than 1280, the minimum IPv6 requires, is handed the packet
    // whatever its size.
    if (mb->m_pkthdr.pktlen <= static_cast<int>(linkmtu) || linkmtu < IPV6_MMTU) {
        (void)nd6_output(ifp, ifp, mb, &grp, nullptr);
    } else if (ip6_mcast_pmtu != 0) {
        // The source is told of the link's MTU, and mb is consumed by the error path. With
        // ip6_mcast_pmtu at 0 the packet is dropped silently instead.
        icmp6_error(mb, ICMP6_PACKET_TOO_BIG, 0, static_cast<int>(linkmtu));
    } else {
        m_freem(mb);
    }
}

// Hands a whole packet forwarded to the register mif to the daemon.
void mdq_register(struct mbuf* m, mifi_t mifi) {
    // Counted before the allocations, so this is the number of attempts, not of messages
    // delivered.
    pim6_statinc(PIM6_STAT_SND_REGISTERS);
    // The message header gets an mbuf of its own in front of the packet, because here the daemon
    // needs the complete packet, IPv6 header included, after the message.
    struct mbuf* mm = m_gethdr(MBUF_NOWAIT, MT_HEADER);
    if (mm == nullptr) return;
    mm->m_data += max_linkhdr;
    mm->m_len = static_cast<int>(sizeof(struct mrt6_upcall));
    struct mbuf* whole = m_copym(m, 0, M_COPYALL, MBUF_NOWAIT);
    if (whole == nullptr) {
        m_freem(mm);
        return;
    }
    // A received packet already lost its hop in ip6_mforward; one sent by this node loses it here,
    // in a private header so that m is untouched. m_copyup may leave whole null, which is why it
    // is tested again.
    if (m->m_pkthdr.rcvif == nullptr && (whole = m_copyup(whole, kHdr, 0)) != nullptr)
        mtod(whole, struct ip6_hdr*)->ip6_hlim--;
    if (whole == nullptr) {
        m_freem(mm);
        return;
    }
    auto* im = mtod(mm, struct mrt6_upcall*);
    __builtin_memset(im, 0, sizeof *im);
    im->im6_msgtype = MRT6MSG_WHOLEPKT;
    im->im6_mif = mifi;
    mm->m_next = whole;
    // A 1000-byte packet makes a 1040-byte message.
    mm->m_pkthdr.pktlen = static_cast<int>(sizeof(struct mrt6_upcall)) + m->m_pkthdr.pktlen;
    mrt6stat[MRT6_STAT_UPCALLS]++;
    struct sockaddr_in6 from = sin6_of(mtod(m, const struct ip6_hdr*)->ip6_src);
    // mm now owns the packet copy too, and socket_send frees both if the queue is full.
    if (socket_send(ip6_mrouter, mm, &from) < 0) mrt6stat[MRT6_STAT_UPQ_SOCKFULL]++;
}

void sysctl_net_inet6_pim6_setup() {
    const struct sysctlnode* inet6 = nullptr;
    const struct sysctlnode* node = nullptr;
    (void)sysctl_createv(nullptr, 0, nullptr, &inet6, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "inet6", nullptr, nullptr,
                         0, nullptr, 0, kCtlNet, PF_INET6, SYSCTL_PATH_END);
    // The stats node hangs below this one, so a failure here ends the setup without it.
    if (sysctl_createv(nullptr, 0, &inet6, &node, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "pim6", "PIMv6 settings",
                       nullptr, 0, nullptr, 0, PIM6CTL_NODE, SYSCTL_PATH_END) != 0)
        return;
    (void)sysctl_createv(nullptr, 0, &node, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_STRUCT, "stats",
                         "PIMv6 statistics", sysctl_net_inet6_pim6_stats, 0, nullptr, 0, PIM6CTL_STATS,
                         SYSCTL_PATH_END);
}

}  // namespace

extern "C" {

int socket_send(struct socket* so, struct mbuf* mm, struct sockaddr_in6* src) {
    // sbappendaddr returns 0 when the buffer has no room and leaves mm with the caller, so it is
    // freed below. A null socket takes the same path.
    if (so != nullptr &&
        sbappendaddr(&so->so_rcv, reinterpret_cast<const struct sockaddr*>(src), mm, nullptr) != 0) {
        sorwakeup(so);
        return 0;
    }
    m_freem(mm);
    return -1;
}

int ip6_mrouter_set(struct socket* so, struct sockopt* sopt) {
    // MRT6_INIT is exempt because it is the call that makes a socket the daemon's; the remaining
    // options must arrive on that same socket.
    if (sopt->sopt_name != MRT6_INIT && so != ip6_mrouter) return EACCES;
    int error = 0;
    switch (sopt->sopt_name) {
        case MRT6_INIT: {
            int v = 0;
            error = sockopt_getint(sopt, &v);
            return error != 0 ? error : ip6_mrouter_init(so, v);
        }
        case MRT6_DONE:
            return ip6_mrouter_done();
        case MRT6_ADD_MIF: {
            struct mif6ctl mifc;
            error = sockopt_get(sopt, &mifc, sizeof mifc);
            return error != 0 ? error : add_m6if(mifc);
        }
        case MRT6_DEL_MIF: {
            mifi_t mifi = 0;
            error = sockopt_get(sopt, &mifi, sizeof mifi);
            return error != 0 ? error : del_m6if(mifi);
        }
        case MRT6_ADD_MFC:
        case MRT6_DEL_MFC: {
            struct mf6cctl mfcc;
            error = sockopt_get(sopt, &mfcc, sizeof mfcc);
            if (error != 0) return error;
            return sopt->sopt_name == MRT6_ADD_MFC ? add_m6fc(mfcc) : del_m6fc(mfcc);
        }
        case MRT6_PIM: {
            int v = 0;
            error = sockopt_getint(sopt, &v);
            if (error != 0) return error;
            if (v != 0 && v != 1) return EINVAL;
            pim6 = v;
            return 0;
        }
        default:
            return EOPNOTSUPP;
    }
}

int ip6_mrouter_get(struct socket* so, struct sockopt* sopt) {
    if (so != ip6_mrouter) return EACCES;
    if (sopt->sopt_name == MRT6_PIM) return sockopt_setint(sopt, pim6);
    return EOPNOTSUPP;
}

int ip6_mrouter_done(void) {
    splsoftnet_scope spl;
    // The interfaces' all-multicast requests are withdrawn while the table still names them. The
    // register mif made no such request in add_m6if.
    for (mifi_t i = 0; i < nummifs; i++)
        if (mif6table[i].ifp != nullptr && (mif6table[i].flags & MIFF_REGISTER) == 0) stop_allmulti(mif6table[i].ifp);
    __builtin_memset(mif6table, 0, sizeof mif6table);
    pim6 = 0;
    nummifs = 0;
    if (expire_upcalls_ready) (void)callout_stop(&expire_upcalls_ch);
    for (u_int i = 0; i < MF6CTBLSIZ; i++) {
        chain_view q(mf6ctable[i]);
        while (struct mf6c_entry* rt = q.remove_head()) free_entry(rt);
        n6expire[i] = 0;
    }
    // Cleared before the register interface is detached: the detach comes back through
    // ip6_mrouter_detach, which returns at once when this is null. It also keeps an expire_upcalls
    // already under way from rearming the callout.
    ip6_mrouter = nullptr;
    ip6_mrouter_ver = 0;
    if (reg_mif_num != MIF_NONE) {
        // Reset before the detach, which may let softnet_lock go, so that another call in that
        // window does not detach the interface a second time.
        reg_mif_num = MIF_NONE;
        register_if_detach();
    }
    return 0;
}

int del_m6if(mifi_t mifi) {
    if (mifi >= nummifs || mif6table[mifi].ifp == nullptr) return EINVAL;
    splsoftnet_scope spl;
    struct mif6_entry* mifp = &mif6table[mifi];
    // Saved together with the register flag, because the slot is wiped before the interface is
    // dealt with.
    struct ifnet* ifp = mifp->ifp;
    const bool is_register = (mifp->flags & MIFF_REGISTER) != 0;
    __builtin_memset(mifp, 0, sizeof *mifp);
    // Shrinks nummifs past trailing free slots. With mifs 0, 1 and 5, deleting 5 takes it from 6
    // to 2, whereas deleting 1 leaves it at 6.
    mifi_t n = nummifs;
    while (n > 0 && mif6table[n - 1].ifp == nullptr) n--;
    nummifs = n;
    if (!is_register) {
        stop_allmulti(ifp);
    } else if (reg_mif_num != MIF_NONE) {
        reg_mif_num = MIF_NONE;
        register_if_detach();
    }
    return 0;
}

void ip6_mrouter_detach(struct ifnet* ifp) {
    if (ip6_mrouter == nullptr) return;
    // nummifs is read again on each pass because del_m6if may lower it. The loop goes on after a
    // match, since one interface can back several mifs.
    for (mifi_t i = 0; i < nummifs; i++)
        if (mif6table[i].ifp == ifp) (void)del_m6if(i);
    // Held packets outlive the interface they came in on. Their pointer to it is cleared instead,
    // and add_m6fc later drops such packets rather than forwarding them.
    for (u_int i = 0; i < MF6CTBLSIZ; i++) {
        if (n6expire[i] == 0) continue;
        for (struct mf6c_entry* rt : chain_view(mf6ctable[i]))
            for (struct mf6c_pending* p : stall_view(rt->stall))
                if (p->ifp == ifp) p->ifp = nullptr;
    }
}

void expire_upcalls(void*) {
    // The callout is set up as CALLOUT_MPSAFE, so the handler has to take the lock itself.
    mutex_enter(softnet_lock);
    for (u_int i = 0; i < MF6CTBLSIZ; i++) {
        if (n6expire[i] == 0) continue;
        chain_view q(mf6ctable[i]);
        // Entries are unlinked and freed during the walk, which needs the iteration that tolerates
        // removal.
        for (struct mf6c_entry* rt : q.safe()) {
            if (rt->stall == nullptr || rt->expire == 0) continue;
            // An entry starts at UPCALL_EXPIRE, 6, and goes at the sixth tick, roughly 1.25 to 1.5
            // seconds after its first packet. Its held packets are freed with it, and the flow's
            // next packet asks the daemon afresh.
            if (--rt->expire > 0) continue;
            n6expire[i]--;
            mrt6stat[MRT6_STAT_CACHE_CLEANUPS]++;
            q.remove(rt);
            free_entry(rt);
        }
    }
    // Rearmed just while a daemon is present, and under the lock, so the ticking ends by itself
    // once routing is turned off.
    if (ip6_mrouter != nullptr) callout_reset(&expire_upcalls_ch, upcall_ticks(), expire_upcalls, nullptr);
    mutex_exit(softnet_lock);
}

int ip6_mforward(struct ip6_hdr* ip6, struct ifnet* ifp, struct mbuf* m) {
    // The low nibble of a multicast address's second byte is its scope: 2 for ff02::1, 14 for
    // ff0e::1.
    const int scope = ip6->ip6_dst.s6_addr[1] & 0x0f;
    // Interface-local (1) and link-local (2) groups must not leave their link, and a hop limit of
    // 1 allows no further hop. Returning 0 lets the caller carry on with its own handling of the
    // packet.
    if (ip6->ip6_hlim <= 1 || scope == 1 || scope == 2) return 0;
    // A received packet loses its hop here, before this node delivers its
    // own copy; a packet this node sends keeps its hop limit, and only the
    // copies forwarded for it lose one (in ip6_mdq).
    if (m->m_pkthdr.rcvif != nullptr) ip6->ip6_hlim--;

    if (IN6_IS_ADDR_UNSPECIFIED(&ip6->ip6_src)) {
        ip6_statinc(IP6_STAT_CANTFORWARD);
        // Logs at most once per ip6_log_interval, though the statistic above counts each packet.
        if (ip6_log_time + ip6_log_interval < time_uptime) {
            ip6_log_time = time_uptime;
            log(LOG_DEBUG, "cannot forward from %s to %s nxt %d received on %s\n", ip6_sprintf(&ip6->ip6_src),
                ip6_sprintf(&ip6->ip6_dst), ip6->ip6_nxt, ifp != nullptr ? ifp->if_xname : "?");
        }
        return 0;
    }

    splsoftnet_scope spl;
    if (struct mf6c_entry* rt = mf6c_find(ip6->ip6_src, ip6->ip6_dst)) return ip6_mdq(m, ifp, rt);

    mrt6stat[MRT6_STAT_NO_ROUTE]++;
    // The record and the packet copy are obtained before the chain is searched, so a shortage
    // returns ENOBUFS with the cache unchanged.
    auto* rte = static_cast<struct mf6c_pending*>(kmem_zalloc(sizeof(struct mf6c_pending), KM_NONBLOCK));
    if (rte == nullptr) return ENOBUFS;
    struct mbuf* mb0 = copy_packet(m);
    if (mb0 == nullptr) {
        kmem_free(rte, sizeof *rte);
        return ENOBUFS;
    }
    rte->m = mb0;
    // Kept so that ip6_mdq can later check the packet against the route's parent mif as if it had
    // just arrived.
    rte->ifp = ifp;

    const u_int hash = mf6c_hash(ip6->ip6_src, ip6->ip6_dst);
    for (struct mf6c_entry* rt : chain_view(mf6ctable[hash])) {
        if (rt->stall == nullptr || !addr_eq(rt->origin.sin6_addr, ip6->ip6_src) ||
            !addr_eq(rt->group.sin6_addr, ip6->ip6_dst))
            continue;
        stall_view q(rt->stall);
        // One walk both counts the queue and finds its end. With MAX_UPQ6 at 5, the sixth packet
        // is dropped and 0 returned. A waiting entry holds at least one packet, so tail is not
        // null at the insertion.
        int n = 0;
        struct mf6c_pending* tail = nullptr;
        for (struct mf6c_pending* p : q) {
            n++;
            tail = p;
        }
        if (n >= MAX_UPQ6) {
            mrt6stat[MRT6_STAT_UPQ_OVFLW]++;
            m_freem(mb0);
            kmem_free(rte, sizeof *rte);
            return 0;
        }
        stall_view::insert_after(tail, rte);
        return 0;
    }

    auto* rt = static_cast<struct mf6c_entry*>(kmem_zalloc(sizeof(struct mf6c_entry), KM_NONBLOCK));
    struct mbuf* mm = rt != nullptr ? copy_header(mb0) : nullptr;
    if (mm == nullptr) {
        if (rt != nullptr) kmem_free(rt, sizeof *rt);
        m_freem(mb0);
        kmem_free(rte, sizeof *rte);
        return ENOBUFS;
    }
    // The daemon is asked before the entry is linked. If its queue is full, everything is released
    // and the flow's next packet tries again, instead of waiting on a question that was never
    // delivered.
    if (send_upcall(mm, MRT6MSG_NOCACHE, mif_of(ifp), ip6->ip6_src) < 0) {
        if (LOG_RATECHECK()) log(LOG_WARNING, "ip6_mforward: ip6_mrouter socket queue full\n");
        mrt6stat[MRT6_STAT_UPQ_SOCKFULL]++;
        m_freem(mb0);
        kmem_free(rte, sizeof *rte);
        kmem_free(rt, sizeof *rt);
        return ENOBUFS;
    }
    mrt6stat[MRT6_STAT_UPCALLS]++;
    rt->origin = sin6_of(ip6->ip6_src);
    rt->group = sin6_of(ip6->ip6_dst);
    rt->expire = UPCALL_EXPIRE;
    rt->parent = MF6C_NO_PARENT;
    rt->stall = rte;
    // Raised along with the insertion below; without it expire_upcalls would skip the chain and
    // the entry would not time out.
    n6expire[hash]++;
    chain_view(mf6ctable[hash]).insert_head(rt);
    return 0;
}

int ip6_mdq(struct mbuf* m, struct ifnet* ifp, struct mf6c_entry* rt) {
    const mifi_t mifi = rt->parent;
    const int plen = m->m_pkthdr.pktlen;
    // The parent is the daemon's choice and its mif may have been deleted since, so it is checked
    // for each packet before it indexes the table.
    if (mifi >= nummifs) {
        rt->wrong_if++;
        mrt6stat[MRT6_STAT_WRONG_IF]++;
        return 0;
    }
    // The reverse-path check: a multicast packet is forwarded solely when it came in on the
    // interface expected for its source, which keeps loops and duplicates from spreading.
    if (mif6table[mifi].ifp != ifp) {
        rt->wrong_if++;
        mrt6stat[MRT6_STAT_WRONG_IF]++;
        // The daemon hears of it when PIM is on and the parent mif exists. Copies that this node
        // looped back to itself are not reported.
        if (mif6table[mifi].ifp != nullptr && pim6 != 0 && (m->m_flags & M_LOOP) == 0) {
            struct mbuf* mm = copy_header(m);
            if (mm == nullptr) return ENOBUFS;
            const struct in6_addr src = mtod(m, const struct ip6_hdr*)->ip6_src;
            mrt6stat[MRT6_STAT_UPCALLS]++;
            if (send_upcall(mm, MRT6MSG_WRONGMIF, mif_of(ifp), src) < 0) {
                mrt6stat[MRT6_STAT_UPQ_SOCKFULL]++;
                return ENOBUFS;
            }
        }
        return 0;
    }
    struct mif6_entry* parent = &mif6table[mifi];
    // No receive interface means this node sent the packet, so it counts as output on the parent
    // mif rather than input.
    if (m->m_pkthdr.rcvif == nullptr) {
        parent->pkt_out++;
        parent->bytes_out += static_cast<uint64_t>(plen);
    } else {
        parent->pkt_in++;
        parent->bytes_in += static_cast<uint64_t>(plen);
    }
    rt->pkt_cnt++;
    rt->byte_cnt += static_cast<uint64_t>(plen);

    const auto* ip6 = mtod(m, const struct ip6_hdr*);
    struct in6_addr src0 = ip6->ip6_src, dst0 = ip6->ip6_dst;
    uint32_t iszone = 0, idzone = 0;
    // Finds the zones of both addresses on the arrival interface, for comparison with each
    // outgoing one. The work is done on copies, leaving the packet's header as it is.
    if (in6_setscope(&src0, ifp, &iszone) != 0 || in6_setscope(&dst0, ifp, &idzone) != 0) {
        ip6_statinc(IP6_STAT_BADSCOPE);
        return 0;
    }
    const struct sockaddr_in6 grp = sin6_of(ip6->ip6_dst);
    for (mifi_t i = 0; i < nummifs; i++) {
        struct mif6_entry* mifp = &mif6table[i];
        if (!IF6_ISSET(i, &rt->ifset) || mifp->ifp == nullptr) continue;
        // A scoped address must not cross its zone's border: if the source lies in zone 1 on the
        // way in and zone 2 on the way out, this mif is skipped and the others are still served.
        // The register mif is exempt on either side, as it is no real link.
        if ((parent->flags & MIFF_REGISTER) == 0 && (mifp->flags & MIFF_REGISTER) == 0) {
            struct in6_addr s = ip6->ip6_src, d = ip6->ip6_dst;
            uint32_t oszone = 0, odzone = 0;
            if (in6_setscope(&s, mifp->ifp, &oszone) != 0 || in6_setscope(&d, mifp->ifp, &odzone) != 0 ||
                oszone != iszone || odzone != idzone) {
                ip6_statinc(IP6_STAT_BADSCOPE);
                continue;
            }
        }
        // Counted before sending, so copies lost later for want of memory or for size are
        // included.
        mifp->pkt_out++;
        mifp->bytes_out += static_cast<uint64_t>(plen);
        if ((mifp->flags & MIFF_REGISTER) != 0)
            mdq_register(m, i);
        else
            mdq_send(m, mifp, grp);
    }
    return 0;
}

int mrt6_ioctl(u_long cmd, void* data) {
    switch (cmd) {
        case SIOCGETSGCNT_IN6: {
            auto* req = static_cast<struct sioc_sg_req6*>(data);
            splsoftnet_scope spl;
            struct mf6c_entry* rt = mf6c_find(req->src.sin6_addr, req->grp.sin6_addr);
            // A flow that is still unresolved is reported as absent as well, since mf6c_find
            // passes over it.
            if (rt == nullptr) return ESRCH;
            req->pktcnt = rt->pkt_cnt;
            req->bytecnt = rt->byte_cnt;
            req->wrong_if = rt->wrong_if;
            return 0;
        }
        case SIOCGETMIFCNT_IN6: {
            auto* req = static_cast<struct sioc_mif_req6*>(data);
            // A free slot below nummifs passes this test and reports zeros.
            if (req->mifi >= nummifs) return EINVAL;
            const struct mif6_entry& mif = mif6table[req->mifi];
            req->icount = mif.pkt_in;
            req->ocount = mif.pkt_out;
            req->ibytes = mif.bytes_in;
            req->obytes = mif.bytes_out;
            return 0;
        }
        default:
            return EINVAL;
    }
}

int sysctl_net_inet6_pim6_stats(SYSCTLFN_ARGS) {
    return netstat_sysctl(pim6stat_percpu, PIM6_NSTATS, SYSCTLFN_CALL(rnode));
}

void pim6_init(void) {
    sysctl_net_inet6_pim6_setup();
    pim6stat_percpu = percpu_alloc(PIM6_NSTATS * sizeof(uint64_t));
}

int pim6_input(struct mbuf** mp, int* offp, int proto) {
    struct mbuf* m = *mp;
    const int off = *offp;
    // Bytes from the PIM header to the packet's end: a packet of 100 with off 40 leaves 60.
    const int pimlen = m->m_pkthdr.pktlen - off;
    pim6_statinc(PIM6_STAT_RCV_TOTAL);
    if (pimlen < PIM_MINLEN) {
        pim6_statinc(PIM6_STAT_RCV_TOOSHORT);
        m_freem(m);
        return RIP6_INPUT_DONE;
    }
    // Long enough messages get 48 contiguous bytes, so the register header and the inner IPv6
    // header can both be read through pim. Shorter ones get just the 8 that all PIM messages must
    // have.
    const int minlen = pimlen >= PIM6_REG_MINLEN ? PIM6_REG_MINLEN : PIM_MINLEN;
    int poff = 0;
    // On failure m_pulldown has already freed the chain, so this path, unlike its neighbours, must
    // not free m.
    struct mbuf* n = m_pulldown(m, off, minlen, &poff);
    if (n == nullptr) {
        pim6_statinc(PIM6_STAT_RCV_TOOSHORT);
        return RIP6_INPUT_DONE;
    }
    const uint8_t* pim = mtod(n, const uint8_t*) + poff;
    if ((pim[0] >> 4) != PIM_VERSION) {
        pim6_statinc(PIM6_STAT_RCV_BADVERSION);
        m_freem(m);
        return RIP6_INPUT_DONE;
    }
    // The low nibble is the type: a version 2 register begins with byte 0x21.
    const bool is_register = (pim[0] & 0x0f) == PIM_REGISTER;
    // A register's checksum covers its header only (RFC 4601 4.9).
    if (in6_cksum(m, IPPROTO_PIM, static_cast<uint32_t>(off), static_cast<uint32_t>(is_register ? PIM_MINLEN : pimlen)) !=
        0) {
        pim6_statinc(PIM6_STAT_RCV_BADSUM);
        m_freem(m);
        return RIP6_INPUT_DONE;
    }
    // The other message types are the daemon's business and go to it through the raw socket input.
    if (!is_register) return rip6_input(mp, offp, proto);

    pim6_statinc(PIM6_STAT_RCV_REGISTERS);
    // Without a register mif there is no interface on which to receive the inner packet.
    if (reg_mif_num == MIF_NONE || reg_mif_num >= nummifs) {
        m_freem(m);
        return RIP6_INPUT_DONE;
    }
    uint32_t flags = 0;
    // The flags word follows the 4-byte PIM header and may not be aligned for a direct load.
    __builtin_memcpy(&flags, pim + 4, 4);
    // A null register carries no data packet to forward, so the daemon alone gets it.
    if ((ntohl(flags) & PIM_NULL_REGISTER) != 0) return rip6_input(mp, offp, proto);

    if (pimlen < PIM6_REG_MINLEN) {
        pim6_statinc(PIM6_STAT_RCV_TOOSHORT);
        pim6_statinc(PIM6_STAT_RCV_BADREGISTERS);
        m_freem(m);
        return RIP6_INPUT_DONE;
    }
    const uint8_t* inner = pim + PIM_MINLEN;
    struct in6_addr inner_dst;
    // In an IPv6 header the destination follows 8 fixed bytes and the 16-byte source, hence offset
    // 24.
    __builtin_memcpy(&inner_dst, inner + 24, sizeof inner_dst);
    if ((inner[0] & IPV6_VERSION_MASK) != IPV6_VERSION || !IN6_IS_ADDR_MULTICAST(&inner_dst)) {
        pim6_statinc(PIM6_STAT_RCV_BADREGISTERS);
        m_freem(m);
        return RIP6_INPUT_DONE;
    }
    // The daemon gets the headers alone: with off 40 that is 88 bytes, ending with the inner IPv6
    // header. The copy must be made before m_adj below strips those headers from m.
    struct mbuf* mcp = m_copym(m, 0, off + PIM6_REG_MINLEN, MBUF_NOWAIT);
    if (mcp == nullptr) {
        m_freem(m);
        return RIP6_INPUT_DONE;
    }
    // Leaves the inner packet at the front; with off 40, 48 bytes are removed.
    m_adj(m, off + PIM_MINLEN);
    // Just the address family matters here, telling looutput to queue the packet for IPv6 input.
    // It then arrives as if received on the register interface and is forwarded like any other
    // multicast packet.
    static const struct sockaddr_in6 dst = {sizeof(struct sockaddr_in6), AF_INET6, 0, 0, {}, 0};
    (void)looutput(mif6table[reg_mif_num].ifp, m, reinterpret_cast<const struct sockaddr*>(&dst), nullptr);
    *mp = mcp;
    return rip6_input(mp, offp, proto);
}

}  // extern "C"
