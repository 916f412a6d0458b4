// Neighbour solicitations and advertisements (RFC 4861 sections 4.3, 4.4,
// 7.2), with proxy and anycast answers, and duplicate address detection
// (RFC 4862 section 5.4) of every tentative address.

#include <machine/intr.h>

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/route.h"
#include "netinet/in.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6_ifattach.h"
#include "netinet6/in6_src.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_pktopts.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/nd6_rtr.h"
#include "netinet6/scope6_var.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/spl.h"
#include "sys/systm.h"

// The arguments are evaluated only when nd6_debug is set, so they must have no side effects the
// code relies on.
#define ndebug(...)                           \
    do {                                      \
        if (nd6_debug != 0) log(__VA_ARGS__); \
    } while (0)

namespace {

constexpr uint8_t kIpprotoIcmpv6 = 58;
constexpr int kRtfAnnounce = 0x20000;
constexpr int kMaxDadTries = 15;  // sending attempts without a probe going out
constexpr int kIftFddi = 15, kIftAtm = 37, kIftIeee80211 = 71, kIftIeee1394 = 144;

// One running detection. nd6_dad_start keeps at most one entry per address, and the entry holds a
// reference on that address until dad_free drops it.
struct dad_entry {
    struct {
        struct dad_entry* tqe_next;
        struct dad_entry** tqe_prev;
    } dad_list;
    struct in6_ifaddr* dad_ifa;
    // Probes to send before deciding, copied from ip6_dad_count at the start so that a later
    // change of the setting does not affect a running detection.
    int dad_count;
    // Consecutive attempts that found the interface not running; a probe that goes out sets it
    // back to 0.
    int dad_ns_tries;
    int dad_ns_sent;
    // Probes by others for the same address, received after our first probe. Any value but 0 makes
    // the final decision "duplicate".
    int dad_ns_received;
    int dad_na_received;
    callout_t dad_timer_ch;
};

using dad_queue = itailq<&dad_entry::dad_list>;
struct {
    struct dad_entry* tqh_first;
    struct dad_entry** tqh_last;
} dadq;
// Until the first nd6_dad_start the queue head has no valid tail pointer, so dad_find must not
// walk it before this is set.
bool dad_init;

struct dad_entry* dad_find(const struct in6_ifaddr* ia) {
    if (!dad_init) return nullptr;
    for (struct dad_entry* dp : dad_queue(dadq))
        if (dp->dad_ifa == ia) return dp;
    return nullptr;
}

// Removes dp from the queue and frees it with its address reference.
void dad_free(struct dad_entry* dp) {
    // The entry is unlinked and its callout stopped and destroyed before the memory goes, because
    // the callout lives inside it. ia is read out first for the same reason. The reference dropped
    // last may be the final one, so callers finish with ia before calling this.
    dad_queue(dadq).remove(dp);
    callout_stop(&dp->dad_timer_ch);
    callout_destroy(&dp->dad_timer_ch);
    struct in6_ifaddr* ia = dp->dad_ifa;
    kern_free(dp);
    ifafree(&ia->ifa);
}

// The callout carries the address rather than the entry, so nd6_dad_timer looks the entry up again
// and notices when it has already been removed.
void dad_timer_cb(void* arg) { nd6_dad_timer(static_cast<struct in6_ifaddr*>(arg)); }

void dad_arm(struct dad_entry* dp, long ticks) {
    callout_reset(&dp->dad_timer_ch, static_cast<int>(ticks), dad_timer_cb, dp->dad_ifa);
}

// Makes one attempt at a probe. The try is counted first and forgotten again if the interface is
// up and running; otherwise dad_ns_sent stays as it is, so a link that is down does not use up the
// probes.
void dad_ns_output(struct dad_entry* dp, struct in6_ifaddr* ia) {
    struct ifnet* ifp = ia->ifa.ifa_ifp;
    dp->dad_ns_tries++;
    if ((ifp->if_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) return;
    dp->dad_ns_tries = 0;
    dp->dad_ns_sent++;
    // The null destination selects the solicited-node group of the target, and the final 1 selects
    // the unspecified source.
    nd6_ns_output(ifp, nullptr, &ia->addr.sin6_addr, nullptr, 1);
}

// A packet-header mbuf for an ND message of len bytes after the link room.
struct mbuf* nd_mbuf(size_t len) {
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (m == nullptr) return nullptr;
    // Messages too long for the header mbuf get a cluster. m_clget reports failure only through
    // the missing M_EXT flag.
    if (static_cast<size_t>(max_linkhdr) + len >= MHLEN) {
        m_clget(m, MBUF_NOWAIT);
        if ((m->m_flags & M_EXT) == 0) {
            m_freem(m);
            return nullptr;
        }
    }
    m->m_pkthdr.rcvif = nullptr;
    // Leaves room in front so the link header can be prepended without another mbuf.
    m->m_data += max_linkhdr;
    m->m_len = m->m_pkthdr.pktlen = static_cast<int>(len);
    return m;
}

void fill_ip6(struct ip6_hdr* ip6, const struct in6_addr* src, const struct in6_addr* dst) {
    // The version shares its word with the flow label, so this store must come before the 0x60
    // byte (version 6), which it would otherwise erase.
    ip6->ip6_flow = 0;
    *reinterpret_cast<uint8_t*>(ip6) = 0x60;
    ip6->ip6_nxt = kIpprotoIcmpv6;
    // Receivers drop neighbour-discovery messages with any other hop limit, as both input
    // functions below do.
    ip6->ip6_hlim = 255;
    ip6->ip6_src = *src;
    ip6->ip6_dst = *dst;
}

// Appends a link-layer option of type to the message at opt; returns its
// length.
int put_lladdr_opt(uint8_t* opt, int type, const uint8_t* mac, int alen) {
    // The length is a multiple of 8 and covers the two header bytes; the option carries it in
    // units of 8. A 6-byte Ethernet address gives optlen 8 and opt[1] 1. Zeroing first clears the
    // padding after other address sizes.
    const int optlen = nd6_lladdr_optlen(alen);
    memset(opt, 0, static_cast<size_t>(optlen));
    opt[0] = static_cast<uint8_t>(type);
    opt[1] = static_cast<uint8_t>(optlen >> 3);
    memcpy(opt + 2, mac, static_cast<size_t>(alen));
    return optlen;
}

void finish_and_send(struct mbuf* m, struct ifnet* ifp, int icmp6len, int flags, struct ip6_moptions* im6o,
                     struct route_cache* ro, int type) {
    auto* ip6 = mtod(m, struct ip6_hdr*);
    ip6->ip6_plen = htons(static_cast<uint16_t>(icmp6len));
    auto* icmp6 = reinterpret_cast<struct icmp6_hdr*>(ip6 + 1);
    // The checksum field is part of the summed data and must be zero while the sum is taken.
    // Nothing in the message may change after this, and the mbuf lengths must already be final.
    icmp6->icmp6_cksum = 0;
    icmp6->icmp6_cksum = static_cast<uint16_t>(in6_cksum(m, kIpprotoIcmpv6, sizeof(struct ip6_hdr),
                                                         static_cast<uint32_t>(icmp6len)));
    (void)ip6_output(m, nullptr, ro, flags, im6o, nullptr, nullptr);
    // ip6_output has taken over the mbuf, so from here on only ifp and type are used.
    icmp6_ifstat_inc(ifp, ICMP6_IFSTAT_OUTMSG);
    icmp6_ifstat_inc(ifp, type == ND_NEIGHBOR_SOLICIT ? ICMP6_IFSTAT_OUTNEIGHBORSOLICIT
                                                      : ICMP6_IFSTAT_OUTNEIGHBORADVERT);
    icmp6_statinc(ICMP6_STAT_OUTHIST + static_cast<u_int>(type));
}

// Compares whole option lengths including padding, which is the finest check the option's 8-byte
// unit allows.
bool lladdr_len_ok(int optlen, const struct ifnet* ifp) { return optlen == nd6_lladdr_optlen(ifp->if_addrlen); }

}  // namespace

extern "C" {

// Sends a solicitation for taddr6, to daddr6 or, when that is null, to the target's solicited-node
// group. ln may be null; its held packet can supply the source address. With dad set, the source
// stays unspecified. Failures are silent, and callers rely on their own timers to try again.
void nd6_ns_output(struct ifnet* ifp, const struct in6_addr* daddr6, const struct in6_addr* taddr6,
                   struct llinfo_nd6* ln, int dad) {
    if (IN6_IS_ADDR_MULTICAST(taddr6)) return;
    // A probe from the unspecified address must not carry a source link-layer option; nd6_ns_input
    // rejects such a packet.
    const uint8_t* mac = dad == 0 ? nd6_ifptomac(ifp) : nullptr;
    const int optlen = mac != nullptr ? nd6_lladdr_optlen(ifp->if_addrlen) : 0;
    // On Ethernet the fixed part is 24 bytes and the option 8, so icmp6len is 32 and the packet 72
    // with its IPv6 header. For a detection probe it is 24 and 64.
    const int icmp6len = static_cast<int>(sizeof(struct nd_neighbor_solicit)) + optlen;
    struct mbuf* m = nd_mbuf(sizeof(struct ip6_hdr) + static_cast<size_t>(icmp6len));
    if (m == nullptr) return;
    m->m_len = m->m_pkthdr.pktlen = static_cast<int>(sizeof(struct ip6_hdr)) + icmp6len;

    struct ip6_moptions im6o = {};
    struct ip6_moptions* mop = nullptr;
    if (daddr6 == nullptr || IN6_IS_ADDR_MULTICAST(daddr6)) {
        m->m_flags |= M_MCAST;
        im6o.im6o_multicast_ifp = ifp;
        im6o.im6o_multicast_hlim = 255;
        // With loopback off our own probe does not return to nd6_ns_input, where it would be
        // counted as another node's claim to the address.
        im6o.im6o_multicast_loop = 0;
        mop = &im6o;
    }
    struct in6_addr dst;
    if (daddr6 != nullptr) {
        dst = *daddr6;
    } else {
        dst = {};
        // Builds the solicited-node group ff02::1:ff00:0 plus the low 24 bits of the target:
        // fe80::1:2ff:fe03:405 gives ff02::1:ff03:405. The zone is added afterwards, as the kernel
        // expects it inside link-local scope addresses.
        dst.s6_addr[0] = 0xff, dst.s6_addr[1] = 0x02, dst.s6_addr[11] = 0x01, dst.s6_addr[12] = 0xff;
        dst.s6_addr[13] = taddr6->s6_addr[13], dst.s6_addr[14] = taddr6->s6_addr[14];
        dst.s6_addr[15] = taddr6->s6_addr[15];
        if (in6_setscope(&dst, ifp, nullptr) != 0) {
            m_freem(m);
            return;
        }
    }
    struct route_cache ro = {};
    struct in6_addr src = {};
    if (dad == 0) {
        // The source of the held packet, so the answer reaches the node that
        // wanted to send (RFC 4861 section 7.2.2).
        bool have = false;
        // The first mbuf must reach beyond the IPv6 header before that header is read through
        // mtod.
        if (ln != nullptr && ln->ln_held != nullptr && ln->ln_held->m_len > static_cast<int>(sizeof(struct ip6_hdr))) {
            const auto* hip6 = mtod(ln->ln_held, const struct ip6_hdr*);
            // A forwarded packet has a foreign source, so the address is used only if it belongs
            // to this interface.
            if (in6ifa_ifpwithaddr(ifp, &hip6->ip6_src) != nullptr) {
                src = hip6->ip6_src;
                have = true;
            }
        }
        if (!have) {
            // Without a usable held packet, ordinary source selection for the destination decides.
            // It may fill the route cache, which is why the failure path releases ro as well as
            // the mbuf.
            struct sockaddr_in6 dst_sa = {};
            dst_sa.sin6_len = sizeof dst_sa;
            dst_sa.sin6_family = AF_INET6;
            dst_sa.sin6_addr = dst;
            int error = 0;
            const struct in6_addr* s = in6_selectsrc(&dst_sa, nullptr, mop, &ro, nullptr, nullptr, &error);
            if (s == nullptr) {
                ndebug(LOG_DEBUG, "nd6_ns_output: source can't be determined: dst=%s, error=%d\n",
                       ip6_sprintf(&dst), error);
                rtcache_free(&ro);
                m_freem(m);
                return;
            }
            src = *s;
        }
    }
    auto* ip6 = mtod(m, struct ip6_hdr*);
    fill_ip6(ip6, &src, &dst);
    auto* ns = reinterpret_cast<struct nd_neighbor_solicit*>(ip6 + 1);
    memset(ns, 0, sizeof *ns);
    ns->nd_ns_hdr.icmp6_type = ND_NEIGHBOR_SOLICIT;
    // The target carries its zone inside the address; that is meaningful only on this host and is
    // cleared before the checksum is taken.
    ns->nd_ns_target = *taddr6;
    (void)in6_clearscope(&ns->nd_ns_target);
    if (mac != nullptr) (void)put_lladdr_opt(reinterpret_cast<uint8_t*>(ns + 1), ND_OPT_SOURCE_LINKADDR, mac, ifp->if_addrlen);
    // IPV6_UNSPECSRC lets ip6_output accept the unspecified source of a detection probe.
    finish_and_send(m, ifp, icmp6len, dad != 0 ? IPV6_UNSPECSRC : 0, mop, &ro, ND_NEIGHBOR_SOLICIT);
    rtcache_free(&ro);
}

// Sends an advertisement for taddr6 to daddr6_0. tlladdr asks for the target link-layer option:
// with a null sdl0 it holds the interface's own address, otherwise the one in sdl0, as for proxied
// targets. The flags are a request and may be reduced below.
void nd6_na_output(struct ifnet* ifp, const struct in6_addr* daddr6_0, const struct in6_addr* taddr6,
                   u_long flags, int tlladdr, const struct sockaddr* sdl0) {
    // Sized for the option whether or not it will be added; the real length is set once that is
    // known.
    struct mbuf* m = nd_mbuf(sizeof(struct ip6_hdr) + sizeof(struct nd_neighbor_advert) +
                             static_cast<size_t>(nd6_lladdr_optlen(ifp->if_addrlen)));
    if (m == nullptr) return;
    struct ip6_moptions im6o = {};
    struct ip6_moptions* mop = nullptr;
    if (IN6_IS_ADDR_MULTICAST(daddr6_0)) {
        m->m_flags |= M_MCAST;
        im6o.im6o_multicast_ifp = ifp;
        im6o.im6o_multicast_hlim = 255;
        im6o.im6o_multicast_loop = 0;
        mop = &im6o;
    }
    struct in6_addr daddr6 = *daddr6_0;
    // An unspecified destination cannot be answered directly, so the message goes to all nodes.
    // SOLICITED has to be cleared with it, since receivers reject a solicited advertisement sent
    // to a multicast address.
    if (IN6_IS_ADDR_UNSPECIFIED(&daddr6)) {
        daddr6 = in6addr_linklocal_allnodes;
        if (in6_setscope(&daddr6, ifp, nullptr) != 0) {
            m_freem(m);
            return;
        }
        flags &= ~static_cast<u_long>(ND_NA_FLAG_SOLICITED);
    }
    struct sockaddr_in6 dst_sa = {};
    dst_sa.sin6_len = sizeof dst_sa;
    dst_sa.sin6_family = AF_INET6;
    dst_sa.sin6_addr = daddr6;
    struct route_cache ro = {};
    (void)rtcache_setdst(&ro, reinterpret_cast<const struct sockaddr*>(&dst_sa));
    int error = 0;
    const struct in6_addr* src = in6_selectsrc(&dst_sa, nullptr, mop, &ro, nullptr, nullptr, &error);
    if (src == nullptr) {
        ndebug(LOG_DEBUG, "nd6_na_output: source can't be determined: dst=%s, error=%d\n", ip6_sprintf(&daddr6),
               error);
        rtcache_free(&ro);
        m_freem(m);
        return;
    }
    auto* ip6 = mtod(m, struct ip6_hdr*);
    fill_ip6(ip6, src, &daddr6);
    auto* na = reinterpret_cast<struct nd_neighbor_advert*>(ip6 + 1);
    memset(na, 0, sizeof *na);
    na->nd_na_hdr.icmp6_type = ND_NEIGHBOR_ADVERT;
    na->nd_na_target = *taddr6;
    (void)in6_clearscope(&na->nd_na_target);
    int icmp6len = sizeof(struct nd_neighbor_advert);
    const uint8_t* mac = nullptr;
    if (tlladdr != 0) {
        if (sdl0 == nullptr) {
            mac = nd6_ifptomac(ifp);
        } else if (sdl0->sa_family == AF_LINK) {
            const auto* sdl = satocsdl(sdl0);
            // An address of the wrong length leaves mac null, and the message goes out without the
            // option.
            if (sdl->sdl_alen == ifp->if_addrlen) mac = reinterpret_cast<const uint8_t*>(CLLADDR(sdl));
        }
    }
    if (mac != nullptr)
        icmp6len += put_lladdr_opt(reinterpret_cast<uint8_t*>(na + 1), ND_OPT_TARGET_LINKADDR, mac, ifp->if_addrlen);
    else
        flags &= ~static_cast<u_long>(ND_NA_FLAG_OVERRIDE);
    // Without a link-layer address there is nothing to override with, so the OVERRIDE bit has been
    // cleared by now if no option was added.
    na->nd_na_flags = static_cast<uint8_t>(flags);
    m->m_len = m->m_pkthdr.pktlen = static_cast<int>(sizeof(struct ip6_hdr)) + icmp6len;
    finish_and_send(m, ifp, icmp6len, 0, mop, &ro, ND_NEIGHBOR_ADVERT);
    rtcache_free(&ro);
}

// Checks a received solicitation, then feeds duplicate detection or answers it. It owns m: the
// exits through freeit and bad free it, and bad also counts the packet as a bad solicitation.
void nd6_ns_input(struct mbuf* m, int off, int icmp6len) {
    struct ifnet* ifp = m->m_pkthdr.rcvif;
    const int forwarding = ip6_forwarding;
    auto* ip6 = mtod(m, struct ip6_hdr*);
    // Source and destination are copied so that the later tests and the log lines under bad do not
    // depend on the packet buffer.
    struct in6_addr saddr6 = ip6->ip6_src;
    const struct in6_addr daddr6 = ip6->ip6_dst;
    struct in6_addr taddr6;
    struct nd_opts ndopts;
    char* lladdr = nullptr;
    int lladdrlen = 0;
    struct in6_ifaddr* ifa = nullptr;
    bool proxy = false;
    struct sockaddr_dl proxydl_store[2] = {};
    const struct sockaddr* proxydl = nullptr;
    u_long rflag = 0;
    int tlladdr;
    int ioff = 0;
    struct mbuf* n = m_pulldown(m, off, icmp6len, &ioff);
    // m_pulldown has freed the chain when it returns null, so m must not be freed again here.
    if (n == nullptr) {
        icmp6_statinc(ICMP6_STAT_TOOSHORT);
        return;
    }
    if (n->m_len - ioff < icmp6len) panic("m_pulldown malfunction");
    auto* ns = reinterpret_cast<struct nd_neighbor_solicit*>(mtod(n, uint8_t*) + ioff);
    ip6 = mtod(m, struct ip6_hdr*);
    taddr6 = ns->nd_ns_target;
    // Local addresses are stored with their zone, so the target needs one too before it can match
    // any of them.
    if (in6_setscope(&taddr6, ifp, nullptr) != 0) goto bad;

    // Routers lower the hop limit, so 255 on arrival shows that the packet was sent on this link.
    if (ip6->ip6_hlim != 255) {
        ndebug(LOG_ERR, "nd6_ns_input: invalid hlim (%d) from %s to %s on %s\n", ip6->ip6_hlim,
               ip6_sprintf(&ip6->ip6_src), ip6_sprintf(&ip6->ip6_dst), ifp->if_xname);
        goto bad;
    }
    if (IN6_IS_ADDR_UNSPECIFIED(&saddr6)) {
        // A detection probe must be sent to a solicited-node group. Bytes 2 and 3 are left out of
        // the comparison because the kernel keeps the zone there.
        if (!(daddr6.s6_addr16[0] == htons(0xff02) && daddr6.s6_addr32[1] == 0 && daddr6.s6_addr32[2] == htonl(1) &&
              daddr6.s6_addr[12] == 0xff)) {
            ndebug(LOG_INFO, "nd6_ns_input: bad DAD packet (wrong ip6 dst)\n");
            goto bad;
        }
    } else {
        struct sockaddr_in6 src_sa = {};
        src_sa.sin6_len = sizeof src_sa;
        src_sa.sin6_family = AF_INET6;
        src_sa.sin6_addr = saddr6;
        // A node that is not a neighbour must not be able to place an entry in the neighbour
        // cache.
        if (nd6_is_addr_neighbor(&src_sa, ifp) == 0) {
            ndebug(LOG_INFO, "nd6_ns_input: NS packet from non-neighbor\n");
            goto bad;
        }
    }
    if (IN6_IS_ADDR_MULTICAST(&taddr6)) {
        ndebug(LOG_INFO, "nd6_ns_input: bad NS target (multicast)\n");
        goto bad;
    }
    // What remains is the length of the options, which begin right after the fixed part.
    icmp6len -= static_cast<int>(sizeof *ns);
    nd6_option_init(ns + 1, icmp6len, &ndopts);
    if (nd6_options(&ndopts) < 0) {
        ndebug(LOG_INFO, "nd6_ns_input: invalid ND option, ignored\n");
        goto freeit;
    }
    if (ndopts.nd_opts_src_lladdr != nullptr) {
        lladdr = reinterpret_cast<char*>(ndopts.nd_opts_src_lladdr + 1);
        // The option states its length in units of 8 bytes, so 1 means 8. The two header bytes are
        // included, hence the lladdrlen - 2 in the log message further down.
        lladdrlen = ndopts.nd_opts_src_lladdr->nd_opt_len << 3;
    }
    if (IN6_IS_ADDR_UNSPECIFIED(&saddr6) && lladdr != nullptr) {
        ndebug(LOG_INFO, "nd6_ns_input: bad DAD packet (link-layer address option)\n");
        goto bad;
    }
    // A sender that used multicast does not know our link-layer address and needs it in the
    // answer; one that used unicast evidently has it.
    tlladdr = IN6_IS_ADDR_MULTICAST(&daddr6) ? 1 : 0;

    ifa = in6ifa_ifpwithaddr(ifp, &taddr6);
    if (ifa == nullptr) {
        struct sockaddr_in6 tsa = {};
        tsa.sin6_len = sizeof tsa;
        tsa.sin6_family = AF_INET6;
        tsa.sin6_addr = taddr6;
        // The target is not ours, but a route marked for announcement with a link-layer gateway
        // makes us answer on its behalf. A ready link-local address of this interface, not an
        // anycast one, then stands in as ifa for the checks that follow.
        struct rtentry* rt = rtalloc1(reinterpret_cast<const struct sockaddr*>(&tsa), 0);
        if (rt != nullptr) {
            if ((rt->rt_flags & kRtfAnnounce) != 0 && rt->rt_gateway != nullptr &&
                rt->rt_gateway->sa_family == AF_LINK) {
                ifa = in6ifa_ifpforlinklocal(ifp, IN6_IFF_NOTREADY | IN6_IFF_ANYCAST);
                if (ifa != nullptr) {
                    proxy = true;
                    // The gateway is copied because the route is released before the answer is
                    // sent. The copy is cut to the size of the store.
                    const size_t n2 = rt->rt_gateway->sa_len < sizeof proxydl_store ? rt->rt_gateway->sa_len
                                                                                     : sizeof proxydl_store;
                    memcpy(proxydl_store, rt->rt_gateway, n2);
                    proxydl = reinterpret_cast<const struct sockaddr*>(proxydl_store);
                    rflag = 0;
                }
            }
            rtfree(rt);
        }
    }
    if (ifa == nullptr) goto freeit;  // RFC 4861 section 7.2.3
    if (!proxy) rflag = forwarding != 0 ? ND_NA_FLAG_ROUTER : 0;
    // An address that failed detection is not defended, so the solicitation goes unanswered.
    if ((ifa->flags6 & IN6_IFF_DUPLICATED) != 0) goto freeit;
    if (lladdr != nullptr && !lladdr_len_ok(lladdrlen, ifp)) {
        ndebug(LOG_INFO, "nd6_ns_input: lladdrlen mismatch for %s (if %d, NS packet %d)\n", ip6_sprintf(&taddr6),
               ifp->if_addrlen, lladdrlen - 2);
        goto bad;
    }
    // The sender uses the very address it is asking about, so an answer would go to ourselves.
    if (memcmp(&ifa->addr.sin6_addr, &saddr6, sizeof saddr6) == 0) {
        ndebug(LOG_INFO, "nd6_ns_input: duplicate IP6 address %s\n", ip6_sprintf(&saddr6));
        goto freeit;
    }
    // A tentative address is not ours yet and never answers. Only a solicitation from the
    // unspecified source is another node's probe for it; one with a real source is ordinary
    // resolution and says nothing about a conflict.
    if ((ifa->flags6 & IN6_IFF_TENTATIVE) != 0) {
        if (IN6_IS_ADDR_UNSPECIFIED(&saddr6)) {
            struct dad_entry* dp = dad_find(ifa);
            // Before our own probe went out, theirs wins at once.
            if (dp == nullptr || dp->dad_ns_sent == 0)
                nd6_dad_duplicated(ifa);
            else
                dp->dad_ns_received++;
        }
        goto freeit;
    }
    {
        // Anycast and proxy answers leave OVERRIDE off so that they do not displace an entry a
        // node may have learned from another responder. An answer without the link-layer option
        // has nothing to override.
        const u_long override = ((ifa->flags6 & IN6_IFF_ANYCAST) == 0 && !proxy && tlladdr != 0)
                                    ? static_cast<u_long>(ND_NA_FLAG_OVERRIDE)
                                    : 0;
        // Another node is probing an address we already hold. Telling all nodes, without
        // SOLICITED, lets it see that the address is taken.
        if (IN6_IS_ADDR_UNSPECIFIED(&saddr6)) {
            struct in6_addr all = in6addr_linklocal_allnodes;
            if (in6_setscope(&all, ifp, nullptr) != 0) goto bad;
            nd6_na_output(ifp, &all, &taddr6, override | (ip6_forwarding != 0 ? ND_NA_FLAG_ROUTER : 0), tlladdr,
                          proxydl);
            goto freeit;
        }
        (void)nd6_cache_lladdr(ifp, &saddr6, lladdr, lladdrlen, ND_NEIGHBOR_SOLICIT, 0);
        // The sender's link-layer address was passed to the neighbour cache just before, so this
        // unicast answer can use it instead of starting a resolution of its own.
        nd6_na_output(ifp, &saddr6, &taddr6, override | rflag | ND_NA_FLAG_SOLICITED, tlladdr, proxydl);
    }
freeit:
    m_freem(m);
    return;
bad:
    if (nd6_debug != 0) {
        log(LOG_ERR, "nd6_ns_input: src=%s\n", ip6_sprintf(&saddr6));
        log(LOG_ERR, "nd6_ns_input: dst=%s\n", ip6_sprintf(&daddr6));
        log(LOG_ERR, "nd6_ns_input: tgt=%s\n", ip6_sprintf(&taddr6));
    }
    icmp6_statinc(ICMP6_STAT_BADNS);
    m_freem(m);
}

// Checks a received advertisement, ends detection if it claims one of our tentative addresses, and
// otherwise updates the neighbour entry of the target. It owns m and frees it, except where
// m_pulldown has already done so.
void nd6_na_input(struct mbuf* m, int off, int icmp6len) {
    struct ifnet* ifp = m->m_pkthdr.rcvif;
    auto* ip6 = mtod(m, struct ip6_hdr*);
    const struct in6_addr saddr6 = ip6->ip6_src;
    const struct in6_addr daddr6 = ip6->ip6_dst;
    struct in6_addr taddr6;
    struct nd_opts ndopts;
    char* lladdr = nullptr;
    int lladdrlen = 0;
    bool is_router, is_solicited, is_override;
    struct rtentry* rt;
    struct llinfo_nd6* ln;
    struct sockaddr_dl* sdl;
    bool llchange;
    struct in6_ifaddr* ifa;
    int ioff = 0;
    struct mbuf* n;
    struct nd_neighbor_advert* na;
    if (ip6->ip6_hlim != 255) {
        ndebug(LOG_ERR, "nd6_na_input: invalid hlim (%d) from %s to %s on %s\n", ip6->ip6_hlim,
               ip6_sprintf(&ip6->ip6_src), ip6_sprintf(&ip6->ip6_dst), ifp->if_xname);
        goto bad;
    }
    n = m_pulldown(m, off, icmp6len, &ioff);
    if (n == nullptr) {
        icmp6_statinc(ICMP6_STAT_TOOSHORT);
        return;
    }
    if (n->m_len - ioff < icmp6len) panic("m_pulldown malfunction");
    na = reinterpret_cast<struct nd_neighbor_advert*>(mtod(n, uint8_t*) + ioff);
    is_router = (na->nd_na_flags & ND_NA_FLAG_ROUTER) != 0;
    is_solicited = (na->nd_na_flags & ND_NA_FLAG_SOLICITED) != 0;
    is_override = (na->nd_na_flags & ND_NA_FLAG_OVERRIDE) != 0;
    taddr6 = na->nd_na_target;
    if (in6_setscope(&taddr6, ifp, nullptr) != 0) goto freeit;
    if (IN6_IS_ADDR_MULTICAST(&taddr6)) {
        ndebug(LOG_ERR, "nd6_na_input: invalid target address %s\n", ip6_sprintf(&taddr6));
        goto bad;
    }
    // SOLICITED answers one particular node, so it cannot go with a multicast destination.
    if (is_solicited && IN6_IS_ADDR_MULTICAST(&daddr6)) {
        ndebug(LOG_ERR, "nd6_na_input: a solicited adv is multicasted\n");
        goto bad;
    }
    icmp6len -= static_cast<int>(sizeof *na);
    nd6_option_init(na + 1, icmp6len, &ndopts);
    if (nd6_options(&ndopts) < 0) {
        ndebug(LOG_INFO, "nd6_na_input: invalid ND option, ignored\n");
        goto freeit;
    }
    if (ndopts.nd_opts_tgt_lladdr != nullptr) {
        lladdr = reinterpret_cast<char*>(ndopts.nd_opts_tgt_lladdr + 1);
        lladdrlen = ndopts.nd_opts_tgt_lladdr->nd_opt_len << 3;
    }
    ifa = in6ifa_ifpwithaddr(ifp, &taddr6);
    // The advertisement names one of our own addresses. If that is tentative, this single claim
    // decides at once, whatever the probe count. An address already in use is kept, and only a
    // rate-limited message is logged.
    if (ifa != nullptr) {
        if ((ifa->flags6 & IN6_IFF_TENTATIVE) != 0) {
            struct dad_entry* dp = dad_find(ifa);
            if (dp != nullptr) dp->dad_na_received++;
            nd6_dad_duplicated(ifa);
        } else {
            if (LOG_RATECHECK()) log(LOG_ERR, "nd6_na_input: duplicate IP6 address %s\n", ip6_sprintf(&taddr6));
        }
        goto freeit;
    }
    {
        struct sockaddr_in6 src_sa = {};
        src_sa.sin6_len = sizeof src_sa;
        src_sa.sin6_family = AF_INET6;
        src_sa.sin6_addr = saddr6;
        if (nd6_is_addr_neighbor(&src_sa, ifp) == 0) {
            ndebug(LOG_INFO, "nd6_na_input: ND packet from non-neighbor\n");
            goto bad;
        }
    }
    if (lladdr != nullptr && !lladdr_len_ok(lladdrlen, ifp)) {
        ndebug(LOG_INFO, "nd6_na_input: lladdrlen mismatch for %s (if %d, NA packet %d)\n", ip6_sprintf(&taddr6),
               ifp->if_addrlen, lladdrlen - 2);
        goto bad;
    }
    rt = nd6_lookup(&taddr6, 0, ifp);
    // An advertisement refreshes an entry that exists already; one for an address nobody here has
    // asked for is dropped.
    if (rt == nullptr || rt->rt_llinfo == nullptr || rt->rt_gateway == nullptr ||
        rt->rt_gateway->sa_family != AF_LINK)
        goto freeit;  // RFC 4861 section 7.2.5
    ln = static_cast<struct llinfo_nd6*>(rt->rt_llinfo);
    sdl = satosdl(rt->rt_gateway);
    if (ln->ln_state == ND_STATE_INCOMPLETE) {
        // An incomplete entry is waiting for the link-layer address, so on a link that uses
        // addresses a message without one is no help.
        if (ifp->if_addrlen != 0 && lladdr == nullptr) goto freeit;
        (void)sockaddr_dl_setaddr(sdl, sdl->sdl_len, lladdr, ifp->if_addrlen);
        // A solicited answer shows that traffic gets through in both directions, so the entry
        // becomes reachable. An unsolicited one only supplies the address, and stale leaves
        // reachability to be confirmed on use.
        if (is_solicited) {
            ln->ln_state = ND_STATE_REACHABLE;
            ln->ln_hint_count = 0;
            // Permanent entries get no timer, as it would let them age.
            if (!ND6_LLINFO_PERMANENT(ln)) {
                const struct nd6_ifdata* ndi = ND_IFINFO(rt->rt_ifp);
                nd6_llinfo_settimer(ln, sectohz(ndi != nullptr ? ndi->reachable_time : 30));
            }
        } else {
            ln->ln_state = ND_STATE_STALE;
            nd6_llinfo_settimer(ln, sectohz(nd6_gctimer));
        }
        ln->ln_is_router = is_router ? 1 : 0;
        // A newly resolved router can change which prefixes count as on-link.
        if (is_router) pfxlist_onlink_check();
    } else {
        // True if an address was sent and it differs from the stored one, or if none is stored.
        // Without the option nothing can have changed.
        llchange = lladdr != nullptr &&
                   (sdl->sdl_alen == 0 || memcmp(lladdr, LLADDR(sdl), ifp->if_addrlen) != 0);
        // Without OVERRIDE a different address must not replace the stored one. The doubt it
        // raises only moves a reachable entry to stale, so the old address is checked again; in
        // any other state the message has no effect.
        if (!is_override && lladdr != nullptr && llchange) {
            if (ln->ln_state == ND_STATE_REACHABLE) {
                ln->ln_state = ND_STATE_STALE;
                nd6_llinfo_settimer(ln, sectohz(nd6_gctimer));
            }
            goto freeit;
        }
        // Reached with OVERRIDE set or with the address unchanged.
        if (lladdr != nullptr) (void)sockaddr_dl_setaddr(sdl, sdl->sdl_len, lladdr, ifp->if_addrlen);
        if (is_solicited) {
            ln->ln_state = ND_STATE_REACHABLE;
            ln->ln_hint_count = 0;
            if (!ND6_LLINFO_PERMANENT(ln)) {
                const struct nd6_ifdata* ndi = ND_IFINFO(ifp);
                nd6_llinfo_settimer(ln, sectohz(ndi != nullptr ? ndi->reachable_time : 30));
            }
        } else if (llchange) {
            // A new address that came unasked is used but not yet trusted as reachable.
            ln->ln_state = ND_STATE_STALE;
            nd6_llinfo_settimer(ln, sectohz(nd6_gctimer));
        }
        // The neighbour has stopped being a router. The old ln_is_router is needed for this test,
        // so it is overwritten only afterwards.
        if (ln->ln_is_router != 0 && !is_router) {
            const int s = splsoftnet();
            // A listed default router is removed, which takes care of its routes. Otherwise a host
            // flushes the routes through the sender, while a forwarding node keeps them.
            struct nd_defrouter* dr = defrouter_lookup(&taddr6, rt->rt_ifp);
            if (dr != nullptr)
                defrtrlist_del(dr, nullptr);
            else if (ip6_forwarding == 0)
                rt6_flush(&saddr6, rt->rt_ifp);
            splx(s);
        }
        ln->ln_is_router = is_router ? 1 : 0;
        rt->rt_flags &= ~RTF_REJECT;
        ln->ln_probes = 0;
        // Packets that waited for resolution can go now; the address and state above must be set
        // first.
        if (ln->ln_held != nullptr) nd6_llinfo_release_pkts(ln, rt->rt_ifp, rt);
        if (llchange) nd6_rtmsg(RTM_CHANGE, rt);
        goto freeit;
    }
    // The incomplete entry joins here once it is resolved. This is always a change, so the routing
    // message is sent unconditionally.
    rt->rt_flags &= ~RTF_REJECT;
    ln->ln_probes = 0;
    if (ln->ln_held != nullptr) nd6_llinfo_release_pkts(ln, rt->rt_ifp, rt);
    nd6_rtmsg(RTM_CHANGE, rt);
freeit:
    m_freem(m);
    return;
bad:
    icmp6_statinc(ICMP6_STAT_BADNA);
    m_freem(m);
}

// ---- Duplicate address detection.

void nd6_dad_start(struct in6_ifaddr* ia, int xtick) {
    // The queue is set up on first use.
    if (!dad_init) {
        dad_queue(dadq).init();
        dad_init = true;
    }
    // Callers must set IN6_IFF_TENTATIVE first; detection runs for no other address.
    if ((ia->flags6 & IN6_IFF_TENTATIVE) == 0) {
        log(LOG_DEBUG, "nd6_dad_start: called with non-tentative address %s(%s)\n", ip6_sprintf(&ia->addr.sin6_addr),
            ia->ifa.ifa_ifp != nullptr ? ia->ifa.ifa_ifp->if_xname : "???");
        return;
    }
    // With IPv6 off no probe leaves and no answer comes in: the address
    // waits, tentative, for IPv6 to come on (which starts detection),
    // rather than passing a detection that never ran.
    if (const struct nd6_ifdata* ndi = ia->ifa.ifa_ifp != nullptr ? ND_IFINFO(ia->ifa.ifa_ifp) : nullptr;
        ndi != nullptr && (ndi->flags & NDF_IPV6_DISABLED) != 0)
        return;
    // Several nodes may share an anycast address, and a count of 0 switches detection off. Both
    // kinds become usable at once and are announced.
    if ((ia->flags6 & IN6_IFF_ANYCAST) != 0 || ip6_dad_count == 0) {
        ia->flags6 &= ~IN6_IFF_TENTATIVE;
        nd6_newaddrmsg(ia);
        return;
    }
    struct ifnet* ifp = ia->ifa.ifa_ifp;
    if (ifp == nullptr) panic("nd6_dad_start: ifa->ifa_ifp == NULL");
    // On an interface that is down the address simply stays tentative, with no entry made.
    if ((ifp->if_flags & IFF_UP) == 0) return;
    // A second start leaves the running detection and its counters alone.
    if (dad_find(ia) != nullptr) return;
    // This may run where sleeping is not allowed. The zero fill provides the starting value of the
    // counters. If memory is short, the address stays tentative.
    auto* dp = static_cast<struct dad_entry*>(kern_malloc(sizeof(struct dad_entry), M_NONBLOCK | M_ZEROFILL));
    if (dp == nullptr) {
        log(LOG_ERR, "nd6_dad_start: memory allocation failed for %s(%s)\n", ip6_sprintf(&ia->addr.sin6_addr),
            ifp->if_xname);
        return;
    }
    callout_init(&dp->dad_timer_ch, CALLOUT_MPSAFE);
    dad_queue(dadq).insert_tail(dp);
    ndebug(LOG_DEBUG, "%s: starting DAD for %s\n", ifp->if_xname, ip6_sprintf(&ia->addr.sin6_addr));
    // Paired with the ifafree in dad_free; it keeps the address alive while the entry and its
    // timer point to it.
    ifaref(&ia->ifa);
    dp->dad_ifa = ia;
    dp->dad_count = ip6_dad_count;
    // With xtick 0 the first probe goes out now. Otherwise only the timer is armed, and its first
    // run after xtick ticks sends that probe.
    if (xtick == 0) {
        dad_ns_output(dp, ia);
        dad_arm(dp, nd6_retrans_ticks(ifp));
    } else {
        dad_arm(dp, xtick);
    }
}

// Ends detection without a verdict: the flags of the address are not touched, and an address
// without an entry is ignored.
void nd6_dad_stop(struct in6_ifaddr* ia) {
    struct dad_entry* dp = dad_find(ia);
    if (dp == nullptr) return;
    dad_free(dp);
}

// Sends the next probe or, when all are out, decides. With a count of 3 and no delay, probes leave
// at 0, 1 and 2 retransmit intervals and the decision falls at 3, so the last probe also gets a
// full interval for answers.
void nd6_dad_timer(struct in6_ifaddr* ia) {
    // The callout is marked MPSAFE and so runs without the network lock, which the queue and the
    // address flags need.
    mutex_enter(softnet_lock);
    struct dad_entry* dp = nullptr;
    if (ia == nullptr) {
        log(LOG_ERR, "nd6_dad_timer: called with null parameter\n");
        goto done;
    }
    // The lookup compares pointers only. It must precede any read through ia, because the entry is
    // what holds the reference on the address.
    dp = dad_find(ia);
    if (dp == nullptr) {
        log(LOG_ERR, "nd6_dad_timer: DAD structure not found\n");
        goto done;
    }
    if ((ia->flags6 & IN6_IFF_DUPLICATED) != 0) {
        log(LOG_ERR, "nd6_dad_timer: called with duplicate address %s(%s)\n", ip6_sprintf(&ia->addr.sin6_addr),
            ia->ifa.ifa_ifp != nullptr ? ia->ifa.ifa_ifp->if_xname : "???");
        goto done;
    }
    if ((ia->flags6 & IN6_IFF_TENTATIVE) == 0) {
        log(LOG_ERR, "nd6_dad_timer: called with non-tentative address %s(%s)\n", ip6_sprintf(&ia->addr.sin6_addr),
            ia->ifa.ifa_ifp != nullptr ? ia->ifa.ifa_ifp->if_xname : "???");
        goto done;
    }
    // The test is "greater than", so detection is given up after 16 failed attempts in a row. The
    // entry goes, but the address stays tentative, since nothing was proved.
    if (dp->dad_ns_tries > kMaxDadTries) {
        ndebug(LOG_INFO, "%s: could not run DAD, driver problem?\n", ia->ifa.ifa_ifp->if_xname);
        dad_free(dp);
        goto done;
    }
    // An attempt on a link that is not running leaves dad_ns_sent unchanged, so the timer keeps
    // coming back here.
    if (dp->dad_ns_sent < dp->dad_count) {
        dad_ns_output(dp, ia);
        dad_arm(dp, nd6_retrans_ticks(ia->ifa.ifa_ifp));
        goto done;
    }
    // Probes from others were only counted on arrival and are judged here.
    if (dp->dad_na_received != 0 || dp->dad_ns_received != 0) {
        nd6_dad_duplicated(ia);
    } else {
        // The flag is cleared before the announcement, so listeners see a usable address. dad_free
        // comes last because the log line still reads ia.
        ia->flags6 &= ~IN6_IFF_TENTATIVE;
        nd6_newaddrmsg(ia);
        ndebug(LOG_DEBUG, "%s: DAD complete for %s - no duplicates found\n", ia->ifa.ifa_ifp->if_xname,
               ip6_sprintf(&ia->addr.sin6_addr));
        dad_free(dp);
    }
done:
    mutex_exit(softnet_lock);
}

// Marks the address as duplicate and ends its detection. It needs a queue entry: without one it
// logs and changes nothing. The address stays configured but unusable.
void nd6_dad_duplicated(struct in6_ifaddr* ia) {
    struct dad_entry* dp = dad_find(ia);
    if (dp == nullptr) {
        log(LOG_ERR, "nd6_dad_duplicated: DAD structure not found\n");
        return;
    }
    struct ifnet* ifp = ia->ifa.ifa_ifp;
    log(LOG_ERR, "%s: DAD detected duplicate IPv6 address %s: NS in/out=%d/%d, NA in=%d\n", ifp->if_xname,
        ip6_sprintf(&ia->addr.sin6_addr), dp->dad_ns_received, dp->dad_ns_sent, dp->dad_na_received);
    // TENTATIVE gives way to DUPLICATED before the announcement. nd6_ns_input then stops answering
    // for the address, and set_ifinfo_flags refuses to enable IPv6 over a duplicated link-local
    // one.
    ia->flags6 &= ~IN6_IFF_TENTATIVE;
    ia->flags6 |= IN6_IFF_DUPLICATED;
    callout_stop(&dp->dad_timer_ch);
    log(LOG_ERR, "%s: DAD complete for %s - duplicate found\n", ifp->if_xname, ip6_sprintf(&ia->addr.sin6_addr));
    log(LOG_ERR, "%s: manual intervention required\n", ifp->if_xname);
    nd6_newaddrmsg(ia);
    if (IN6_IS_ADDR_LINKLOCAL(&ia->addr.sin6_addr)) {
        switch (ifp->if_type) {
            case IFT_ETHER:
            case kIftFddi:
            case kIftAtm:
            case kIftIeee80211:
            case kIftIeee1394: {
                struct in6_addr in6 = ia->addr.sin6_addr;
                // Rebuilds the link-local address from the hardware identifier. If it is the same,
                // the other node probably has the same hardware address, so every address made
                // from it would clash and IPv6 is disabled on the interface. A link-local address
                // chosen by other means does not lead to this.
                if (in6_get_hw_ifid(ifp, &in6) == 0 && memcmp(&in6, &ia->addr.sin6_addr, sizeof in6) == 0) {
                    struct nd6_ifdata* ndi = ND_IFINFO(ifp);
                    if (ndi != nullptr) ndi->flags |= NDF_IPV6_DISABLED;
                    log(LOG_ERR, "%s: possible hardware address duplication detected, disable IPv6\n",
                        ifp->if_xname);
                }
                break;
            }
            default:
                break;
        }
    }
    // Last, because it may drop the final reference to ia, which the lines above still use.
    dad_free(dp);
}

void nd6_newaddrmsg(struct in6_ifaddr* ia) {
    // A link event raised while the interface is initialised for its first
    // address reaches that address before its host route exists; adding the
    // route (or the end of detection) announces it.
    if (ia->ifa.ifa_rtrequest == nullptr) return;
    struct sockaddr_in6 mask = {};
    mask.sin6_len = sizeof mask;
    mask.sin6_family = AF_INET6;
    // An all-ones mask asks for the host route of exactly this address.
    memset(&mask.sin6_addr, 0xff, sizeof mask.sin6_addr);
    struct rtentry* nrt = nullptr;
    const struct sockaddr* a = reinterpret_cast<const struct sockaddr*>(&ia->addr);
    const int e = rtrequest(RTM_GET, a, a, reinterpret_cast<const struct sockaddr*>(&mask),
                            RTF_UP | RTF_HOST | RTF_LLINFO, &nrt);
    if (e != 0)
        log(LOG_ERR, "nd6_newaddrmsg: RTM_GET operation failed for %s (errno=%d)\n", ip6_sprintf(&ia->addr.sin6_addr),
            e);
    if (nrt != nullptr) {
        rt_newaddrmsg(RTM_ADD, &ia->ifa, 0, nrt);
        // The lookup took a reference on the route, which is given back once the message has been
        // sent.
        nrt->rt_refcnt--;
    }
}

}  // extern "C"
