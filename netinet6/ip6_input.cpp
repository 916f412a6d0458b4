// IPv6 input: the input queue and its soft interrupt, the checks every
// received packet passes, the decision between delivery and forwarding,
// hop-by-hop options, the walk of the header chain through the protocol
// switch, the arrival-address tag, the control messages sockets ask for
// and the IPv6 counters.

#include <stdint.h>

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/if_loop.h"
#include "net/pfil.h"
#include "net/pktqueue.h"
#include "net/route.h"
#include "netinet/in.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_ifattach.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_proto.h"
#include "netinet6/in6_src.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_mroute.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_pktopts.h"
#include "netinet6/ip6_var.h"
#include "netinet6/mld6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/scope6_var.h"
#include "sys/callout.h"
#include "sys/cprng.h"
#include "sys/domain.h"
#include "sys/endian.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/percpu.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/time.h"

extern "C" {

// Filled by the link layers' input side and drained by ip6intr, which ip6_init registers as its
// handler.
pktqueue_t* ip6_pktq;
// One block of IP6_NSTATS 64-bit counters per CPU. ip6_init allocates it as its very last step, so
// ip6_statinc has nothing to count into before then.
struct percpu* ip6stat_percpu;
struct pfil_head* inet6_pfil_hook;
// Remembers the route of the last unicast destination ip6_input looked up. ip6_input uses it only
// under softnet_lock when it comes from ip6intr.
struct route_cache ip6_forward_rt;

}  // extern "C"

// The net.inet6.ip6 tree (ip6_sysctl.cpp).
void sysctl_net_inet6_ip6_setup();

namespace {

constexpr int kIp6QueueMax = 256;
constexpr int kHdrLen = sizeof(struct ip6_hdr);
constexpr int kPlenField = offsetof(struct ip6_hdr, ip6_plen);
// Router alert values are 16 bits wide (0 to 0xffff), so this cannot collide with one; 0 could not
// serve, being a value an option may carry.
constexpr uint32_t kNoRouterAlert = 0xffffffffu;

// in6_ifstat_inc indexes an interface's counters with the IP6_IFSTAT numbers, so the two
// numberings must stay equally long.
static_assert(IP6_IFSTAT_NCOUNTERS == IN6_IFSTAT_NCOUNTERS);

// The header's total length from its first two bytes.
inline int exthdr_len(int nxt, const struct ip6_ext& e) {
    // AH counts 4-byte words less two, the others 8-byte units beyond the first. A length byte of
    // 4 is 24 bytes for AH and 40 for an options header; the most an options header can reach is
    // 2048.
    return nxt == IPPROTO_AH ? (e.ip6e_len + 2) << 2 : (e.ip6e_len + 1) << 3;
}

// Statistics only: sorts the packet by how its buffers are laid out on arrival, before any pullup
// changes that.
void count_shape(const struct mbuf* m, const struct ifnet* rcvif) {
    if ((m->m_flags & M_EXT) != 0) {
        ip6_statinc(m->m_next != nullptr ? IP6_STAT_MEXT2M : IP6_STAT_MEXT1);
    } else if (m->m_next == nullptr) {
        ip6_statinc(IP6_STAT_M1);
    } else {
        // Looped-back packets are booked under lo0 whatever rcvif says. Slot 0 takes packets
        // without an interface and those whose index lies beyond the table.
        const struct ifnet* ifp = (m->m_flags & M_LOOP) != 0 && lo0ifp != nullptr ? lo0ifp : rcvif;
        const u_int index = ifp != nullptr ? ifp->if_index : 0;
        ip6_statinc(IP6_STAT_M2M + (index < IP6_STAT_M2M_SLOTS ? index : 0));
    }
}

// Sends the parameter problem (offset from the start of the IPv6 header),
// counted as a bad option.
void bad_option(struct mbuf* m, int code, int pointer) {
    // icmp6_error takes over m, so a caller must not touch the packet after this returns.
    ip6_statinc(IP6_STAT_BADOPTIONS);
    icmp6_error(m, ICMP6_PARAM_PROB, code, pointer);
}

// The options of the hop-by-hop header at hbh (hbhlen bytes, at offset 40).
// 0, or -1 when m was consumed.
int process_hopopts(struct mbuf* m, uint8_t* hbh, int hbhlen, uint32_t* rtalertp, uint32_t* plenp) {
    // The options begin after the two-byte next-header and length pair. hbhlen bytes must be
    // contiguous at hbh, which ip6_hopopts_input arranges.
    uint8_t* opt = hbh + sizeof(struct ip6_hbh);
    // Turns a pointer into the offset an ICMPv6 parameter problem reports: the first option, at
    // hbh + 2, becomes 42.
    const auto at = [hbh](const uint8_t* p) { return kHdrLen + static_cast<int>(p - hbh); };
    // Each case that stays in the loop sets optlen to the whole option, type and length bytes
    // included, and to at least 1, so the walk always moves on.
    for (int left = hbhlen - static_cast<int>(sizeof(struct ip6_hbh)), optlen; left > 0;
         left -= optlen, opt += optlen) {
        switch (*opt) {
            case IP6OPT_PAD1:
                optlen = 1;
                break;
            case IP6OPT_PADN:
                // Pad1 is a lone byte, but this and the other options have a length byte; it may
                // be read only once two bytes are known to remain. A PadN with length byte 4 spans
                // 6 bytes.
                if (left < IP6OPT_MINLEN) goto toosmall;
                optlen = opt[1] + IP6OPT_MINLEN;
                break;
            case IP6OPT_RTALERT:
                // Checked before the length byte and the two value bytes are read. The value is
                // kept in host order for ip6_input, which only asks whether one was seen.
                if (left < IP6OPT_RTALERT_LEN) goto toosmall;
                if (opt[1] != IP6OPT_RTALERT_LEN - IP6OPT_MINLEN) {
                    icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, at(opt + 1));
                    return -1;
                }
                *rtalertp = static_cast<uint32_t>(opt[2]) << 8 | opt[3];
                optlen = IP6OPT_RTALERT_LEN;
                break;
            case IP6OPT_JUMBO: {
                if (left < IP6OPT_JUMBO_LEN) goto toosmall;
                if (opt[1] != IP6OPT_JUMBO_LEN - IP6OPT_MINLEN) {
                    icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, at(opt + 1));
                    return -1;
                }
                // A jumbo option is only valid with payload length 0, once,
                // and for a length that needs it.
                if (mtod(m, struct ip6_hdr*)->ip6_plen != 0) {
                    bad_option(m, ICMP6_PARAMPROB_HEADER, at(opt));
                    return -1;
                }
                // ip6_input passes in the header's payload length, just found to be 0, so a
                // nonzero value here can only come from an earlier jumbo option.
                if (*plenp != 0) {
                    bad_option(m, ICMP6_PARAMPROB_HEADER, at(opt + 2));
                    return -1;
                }
                // Decoded through be32dec because the sender chooses where the option sits and its
                // value need not be aligned.
                const uint32_t jumbolen = be32dec(opt + 2);
                // A length that fits the 16-bit field must use that field: 65535 is refused, 65536
                // is the smallest accepted. This also keeps 0 free to mean that no jumbo option
                // was seen.
                if (jumbolen <= IPV6_MAXPACKET) {
                    bad_option(m, ICMP6_PARAMPROB_HEADER, at(opt + 2));
                    return -1;
                }
                *plenp = jumbolen;
                optlen = IP6OPT_JUMBO_LEN;
                break;
            }
            default: {
                if (left < IP6OPT_MINLEN) goto toosmall;
                // Yields the option's data length, without the two leading bytes, or -1 once the
                // packet has been freed or answered with an error.
                const int skip = ip6_unknown_opt(opt, m, at(opt));
                if (skip == -1) return -1;
                optlen = skip + IP6OPT_MINLEN;
                break;
            }
        }
    }
    return 0;
// Reached when an option's fixed part does not fit in what is left. No ICMPv6 error is sent; the
// packet is counted and freed.
toosmall:
    ip6_statinc(IP6_STAT_TOOSMALL);
    m_freem(m);
    return -1;
}


// A copy of the extension header at off in a buffer of its own, or NULL.
struct mbuf* ip6_pullexthdr(struct mbuf* m, int off, int nxt) {
    // Both bounds are tested against the packet length, not the first buffer, since m_copydata
    // gathers a header spread over several buffers. m itself is left as it was and the caller
    // frees the copy.
    if (off + static_cast<int>(sizeof(struct ip6_ext)) > m->m_pkthdr.pktlen) return nullptr;
    struct ip6_ext ip6e;
    m_copydata(m, off, sizeof(ip6e), &ip6e);
    const int elen = exthdr_len(nxt, ip6e);
    if (off + elen > m->m_pkthdr.pktlen) return nullptr;
    struct mbuf* n = m_get(MBUF_NOWAIT, MT_DATA);
    if (n != nullptr && elen >= MLEN) {
        m_clget(n, MBUF_NOWAIT);
        // m_clget returns nothing; a missing M_EXT flag is the only sign that no cluster could be
        // had.
        if ((n->m_flags & M_EXT) == 0) {
            m_free(n);
            n = nullptr;
        }
    }
    if (n == nullptr) return nullptr;
    // The header must be strictly smaller than the space, so one that would fill the buffer
    // exactly is refused too.
    if (elen >= static_cast<int>(M_TRAILINGSPACE(n))) {
        m_free(n);
        return nullptr;
    }
    m_copydata(m, off, elen, mtod(n, void*));
    n->m_len = elen;
    return n;
}

// Whether the packet holds the payload length plen after the fixed
// header (else counted as truncated); an excess is trimmed from the tail.
bool fit_length(struct mbuf* m, uint32_t plen, struct ifnet* rcvif) {
    // The sum is made in 64 bits because a jumbo length can come close to 2^32: 40 + 0xfffffff0
    // would wrap to 24 in 32 bits and pass as short.
    if (static_cast<uint64_t>(m->m_pkthdr.pktlen) < static_cast<uint64_t>(kHdrLen) + plen) {
        ip6_statinc(IP6_STAT_TOOSHORT);
        in6_ifstat_inc(rcvif, IP6_IFSTAT_IN_TRUNCATED);
        return false;
    }
    if (static_cast<uint64_t>(m->m_pkthdr.pktlen) > static_cast<uint64_t>(kHdrLen) + plen) {
        // The cast holds because the total was just found to be below pktlen, itself an int.
        const int len = kHdrLen + static_cast<int>(plen);
        // With a single buffer both lengths are simply set. Otherwise m_adj gets a negative count,
        // which cuts from the tail: a packet of 46 bytes with payload length 1 is cut by 41 - 46 =
        // -5.
        if (m->m_len == m->m_pkthdr.pktlen) {
            m->m_len = len;
            m->m_pkthdr.pktlen = len;
        } else {
            m_adj(m, len - m->m_pkthdr.pktlen);
        }
    }
    return true;
}

}  // namespace

extern "C" {

// On entry *plenp holds the header's payload length, and a jumbo option replaces it when that is
// 0. On 0, *offp is the offset of the next header; on -1 the packet is gone and the caller must
// just return.
int ip6_hopopts_input(uint32_t* plenp, uint32_t* rtalertp, struct mbuf** mp, int* offp) {
    struct mbuf* m = *mp;
    int o;
    // Two steps are needed: the first makes the length byte readable, the second the whole header
    // it announces. m_pulldown frees the chain when it fails, so neither failure path frees m.
    struct mbuf* n = m_pulldown(m, kHdrLen, sizeof(struct ip6_hbh), &o);
    if (n == nullptr) {
        ip6_statinc(IP6_STAT_TOOSHORT);
        return -1;
    }
    // A length byte of 0 means 8 bytes, of 2 means 24.
    const int hbhlen = (mtod(n, uint8_t*)[o + 1] + 1) << 3;
    // n and o are taken anew, as the bytes may now lie in another buffer or at another offset.
    n = m_pulldown(m, kHdrLen, hbhlen, &o);
    if (n == nullptr) {
        ip6_statinc(IP6_STAT_TOOSHORT);
        return -1;
    }
    if (process_hopopts(m, mtod(n, uint8_t*) + o, hbhlen, rtalertp, plenp) != 0) return -1;
    *offp = kHdrLen + hbhlen;
    return 0;
}

void ip6_statinc(u_int stat) {
    percpu_add64(ip6stat_percpu, stat, 1);
}

// A null interface, or one without IPv6 data, is quietly ignored. ip6_input relies on this:
// deliverifp can be null when it counts a delivery.
void in6_ifstat_inc(struct ifnet* ifp, u_int idx) {
    if (ifp == nullptr) return;
    struct in6_ifdata* d = in6_ifdata_of(ifp);
    if (d != nullptr && d->stats != nullptr) d->stats[idx]++;
}

void ip6_init(void) {
    sysctl_net_inet6_ip6_setup();
    // The raw entry is both the fallback for unclaimed protocol numbers and the way to the
    // domain's protocol table.
    const struct protosw* raw = pffindproto(PF_INET6, IPPROTO_RAW, SOCK_RAW);
    if (raw == nullptr) panic("%s", "ip6_init");
    const struct domain* dom = raw->pr_domain;
    // Every number first points at raw input, then the loop below overrides those with an entry of
    // their own. The order matters, and afterwards ip6_input can index the switch without a test
    // for holes. Where a protocol has several entries, the last one wins.
    for (int i = 0; i < IPPROTO_MAX; i++) ip6_protox[i] = static_cast<uint8_t>(raw - dom->dom_protosw);
    for (const struct protosw* pr = dom->dom_protosw; pr < dom->dom_protoswNPROTOSW; pr++)
        if (pr->pr_domain->dom_family == PF_INET6 && pr->pr_protocol != 0 && pr->pr_protocol != IPPROTO_RAW)
            ip6_protox[pr->pr_protocol] = static_cast<uint8_t>(pr - dom->dom_protosw);
    ip6_pktq = pktq_create(kIp6QueueMax, ip6intr, nullptr);
    scope6_init();
    addrsel_policy_init();
    nd6_init();
    frag6_init();
    // 0 to 599 seconds, drawn once at startup. It must be set before the temporary-address timer
    // is armed below, which subtracts it.
    ip6_desync_factor = static_cast<int>(cprng_fast32() % 600);
    callout_init(&nd6_timer_ch, CALLOUT_MPSAFE);
    callout_reset(&nd6_timer_ch, hz, nd6_timer, nullptr);
    callout_init(&in6_tmpaddrtimer_ch, CALLOUT_MPSAFE);
    // Delay in seconds to the first run: the preferred lifetime less the random offset and the
    // regeneration lead, so that a replacement is made before the old address stops being
    // preferred.
    callout_reset(&in6_tmpaddrtimer_ch,
                  sectohz(ip6_temp_preferred_lifetime - ip6_desync_factor - ip6_temp_regen_advance), in6_tmpaddrtimer,
                  nullptr);
    inet6_pfil_hook = pfil_head_create(PFIL_TYPE_AF, reinterpret_cast<void*>(static_cast<uintptr_t>(AF_INET6)));
    ip6stat_percpu = percpu_alloc(IP6_NSTATS * sizeof(uint64_t));
}

// One run drains the queue with softnet_lock held throughout, so the protocol handlers called from
// ip6_input run under that lock too.
void ip6intr(void*) {
    mutex_enter(softnet_lock);
    while (struct mbuf* m = pktq_dequeue(ip6_pktq)) {
        const struct ifnet* ifp = m->m_pkthdr.rcvif;
        // A packet without a receiving interface passes this test and is dropped by ip6_input,
        // which cannot give its addresses a zone.
        const struct nd6_ifdata* ndi = ifp != nullptr ? ND_IFINFO(ifp) : nullptr;
        if (ndi != nullptr && (ndi->flags & NDF_IPV6_DISABLED) != 0) {
            m_freem(m);
            continue;
        }
        ip6_input(m);
    }
    mutex_exit(softnet_lock);
}

// Takes ownership of m: each path frees it or hands it to a filter, an ICMPv6 error, ip6_forward
// or a protocol handler. Errors leave through the labels at the end, which differ in what they
// count and whether a packet is left to free.
void ip6_input(struct mbuf* m) {
    struct ifnet* const rcvif = m->m_pkthdr.rcvif;
    struct ifnet* deliverifp = nullptr;
    struct ip6_hdr* ip6;
    bool ours = false;
    bool tagless = false;
    uint32_t plen, rtalert = kNoRouterAlert;
    int off = kHdrLen, nxt, nest = 0;
    bool rthdr_seen = false;

    // A tag left from an earlier pass through input would be found further down and taken for this
    // arrival's address.
    ip6_delaux(m);
    count_shape(m, rcvif);
    in6_ifstat_inc(rcvif, IP6_IFSTAT_IN_RECEIVE);
    ip6_statinc(IP6_STAT_TOTAL);

    // The fixed header is read in place: contiguous and word aligned.
    if ((reinterpret_cast<uintptr_t>(mtod(m, char*)) & 3) != 0) {
        // The copy starts after room for a link header, rounded up to a multiple of 4 so the
        // header ends up aligned: a max_linkhdr of 14 reserves 16. Like m_pullup, m_copyup frees
        // the chain on failure.
        m = m_copyup(m, kHdrLen, (max_linkhdr + 3) & ~3);
        if (m == nullptr) goto toosmall;
    } else if (m->m_len < kHdrLen) {
        m = m_pullup(m, kHdrLen);
        if (m == nullptr) goto toosmall;
    }
    ip6 = mtod(m, struct ip6_hdr*);
    if ((ip6_vfc(ip6) & IPV6_VERSION_MASK) != IPV6_VERSION) {
        ip6_statinc(IP6_STAT_BADVERS);
        in6_ifstat_inc(rcvif, IP6_IFSTAT_IN_HDRERR);
        goto bad;
    }

    m->m_flags |= M_CANFASTFWD;
    bool srcrt;
    {
        // A copy, not a reference: a filter may rewrite the address in place or replace the buffer
        // that holds it.
        const struct in6_addr odst = ip6->ip6_dst;
        // After a nonzero result or a null m the packet belongs to the filter, so it is not freed
        // here.
        if (inet6_pfil_hook != nullptr && (pfil_run_hooks(inet6_pfil_hook, &m, rcvif, PFIL_IN) != 0 || m == nullptr))
            return;
        ip6 = mtod(m, struct ip6_hdr*);
        // True when a filter changed the destination; ip6_forward is told so.
        srcrt = !IN6_ARE_ADDR_EQUAL(&odst, &ip6->ip6_dst);
    }

    ip6_statinc(IP6_STAT_NXTHIST + ip6->ip6_nxt);

    if (IN6_IS_ADDR_MULTICAST(&ip6->ip6_src) || IN6_IS_ADDR_UNSPECIFIED(&ip6->ip6_dst) ||
        IN6_IS_ADDR_V4MAPPED(&ip6->ip6_src) || IN6_IS_ADDR_V4MAPPED(&ip6->ip6_dst))
        goto badaddr;

    // The zone calls below write into the addresses, so the header must not be shared with another
    // holder of the buffer. ip6 is read again because the buffer may have been replaced.
    if (m_makewritable(&m, 0, kHdrLen, MBUF_NOWAIT) != 0) goto bad;
    ip6 = mtod(m, struct ip6_hdr*);

    // Zones come from the receiving interface only; one already on the
    // wire is forged.  ::1 is refused here off a loopback interface.
    if (rcvif == nullptr || in6_clearscope(&ip6->ip6_src) != 0 || in6_clearscope(&ip6->ip6_dst) != 0 ||
        in6_setscope(&ip6->ip6_src, rcvif, nullptr) != 0 || in6_setscope(&ip6->ip6_dst, rcvif, nullptr) != 0) {
        // Packets without a receiving interface are counted here as well. Past this point rcvif is
        // not null.
        ip6_statinc(IP6_STAT_BADSCOPE);
        goto bad;
    }

    if (IN6_IS_ADDR_MULTICAST(&ip6->ip6_dst)) {
        in6_ifstat_inc(rcvif, IP6_IFSTAT_IN_MCAST);
        // Membership counts per interface: a group joined elsewhere does not make the packet ours.
        // With a multicast router running, a non-member packet goes on with ours still false, to
        // be forwarded further down and then freed.
        if (in6_lookup_multi(&ip6->ip6_dst, rcvif) != nullptr) {
            ours = true;
        } else if (ip6_mrouter == nullptr) {
            ip6_statinc(IP6_STAT_NOTMEMBER);
            ip6_statinc(IP6_STAT_CANTFORWARD);
            in6_ifstat_inc(rcvif, IP6_IFSTAT_IN_DISCARD);
            goto bad;
        }
        deliverifp = rcvif;
    } else {
        struct sockaddr_in6 sin6 = {};
        sin6.sin6_len = sizeof(sin6);
        sin6.sin6_family = AF_INET6;
        sin6.sin6_addr = ip6->ip6_dst;
        int hit = 0;
        // Whether a unicast packet is ours is read from the routing table: an own address has a
        // host route through a loopback interface that is neither a gateway route nor cloned. A
        // neighbour's route fails this test and leaves ours false.
        struct rtentry* rt = rtcache_lookup2(&ip6_forward_rt, reinterpret_cast<struct sockaddr*>(&sin6), 1, &hit);
        ip6_statinc(hit != 0 ? IP6_STAT_FORWARD_CACHEHIT : IP6_STAT_FORWARD_CACHEMISS);
        if (rt != nullptr && (rt->rt_flags & (RTF_HOST | RTF_GATEWAY | RTF_CLONED)) == RTF_HOST &&
            rt->rt_ifp != nullptr && rt->rt_ifp->if_type == IFT_LOOP) {
            // The route's address is turned into an IPv6 one only after its family is checked,
            // since the cast itself checks nothing.
            struct in6_ifaddr* ia6 = rt->rt_ifa != nullptr && rt->rt_ifa->ifa_addr != nullptr &&
                                             rt->rt_ifa->ifa_addr->sa_family == AF_INET6
                                         ? ifatoia6(rt->rt_ifa)
                                         : nullptr;
            if (ia6 != nullptr && (ia6->flags6 & IN6_IFF_ANYCAST) != 0) m->m_flags |= M_ANYCAST6;
            // An address still under duplicate detection, or found to be a duplicate, must not
            // receive traffic yet, though its route exists.
            if (ia6 != nullptr && (ia6->flags6 & IN6_IFF_NOTREADY) != 0) {
                if (nd6_debug != 0) {
                    char src[INET6_ADDRSTRLEN];
                    // Copied out so the message does not depend on ip6_sprintf keeping two results
                    // at once.
                    strlcpy(src, ip6_sprintf(&ip6->ip6_src), sizeof(src));
                    log(LOG_INFO, "ip6_input: packet to an unready address %s->%s\n", src,
                        ip6_sprintf(&ip6->ip6_dst));
                }
                goto bad;
            }
            ours = true;
            // The interface that owns the address, which on a multihomed node may differ from
            // rcvif.
            if (ia6 != nullptr && ia6->ifa.ifa_ifp != nullptr)
                deliverifp = ia6->ifa.ifa_ifp;
            else
                tagless = true;
        }
        // With forwarding on, the packet goes on even though it is not ours: a router alert among
        // its options can still claim it.
        if (!ours && ip6_forwarding == 0) {
            ip6_statinc(IP6_STAT_CANTFORWARD);
            in6_ifstat_inc(rcvif, IP6_IFSTAT_IN_DISCARD);
            goto bad;
        }
    }

    if (deliverifp != nullptr && !tagless) {
        // The tag holds a copy of the address and its flags, so it stays usable if the address is
        // later removed. Should no tag be had, the packet is delivered without one and
        // ip6_getdstifaddr returns null.
        const struct ip6_aux_record* have = ip6_getdstifaddr(m);
        struct in6_ifaddr* ia6 = have == nullptr ? in6_ifawithifp(deliverifp, &ip6->ip6_dst) : nullptr;
        if (ia6 != nullptr) {
            struct m_tag* t = ip6_addaux(m);
            if (t != nullptr) {
                auto* rec = static_cast<struct ip6_aux_record*>(m_tag_data(t));
                rec->addr = ia6->addr.sin6_addr;
                rec->addr_flags = ia6->flags6;
            }
        }
    }

    plen = ntohs(ip6->ip6_plen);
    nxt = ip6->ip6_nxt;
    // A stated length is checked, and the tail trimmed, before the
    // hop-by-hop options are read: they must lie inside the datagram, not
    // in a short packet's missing part or a frame's padding.  Only a jumbo
    // length (payload length 0) waits for the options.
    if (plen != 0 && !fit_length(m, plen, rcvif)) goto bad;
    // Only a hop-by-hop header directly after the fixed header is read here; it is the one place
    // where the standard allows it.
    if (nxt == IPPROTO_HOPOPTS) {
        if (ip6_hopopts_input(&plen, &rtalert, &m, &off) != 0) return;
        ip6 = mtod(m, struct ip6_hdr*);
        // A zero payload length with hop-by-hop options but no jumbo option leaves the true length
        // unknown, so the sender is pointed at the length field.
        if (ip6->ip6_plen == 0 && plen == 0) {
            bad_option(m, ICMP6_PARAMPROB_HEADER, kPlenField);
            in6_ifstat_inc(rcvif, IP6_IFSTAT_IN_DISCARD);
            in6_ifstat_inc(rcvif, IP6_IFSTAT_IN_HDRERR);
            return;
        }
        uint8_t hbhnxt;
        m_copydata(m, kHdrLen, 1, &hbhnxt);
        nxt = hbhnxt;
        // A router alert asks this node to look, whoever it is for.
        if (rtalert != kNoRouterAlert && ip6_forwarding != 0) ours = true;
    }

    // Runs only for a zero length field. With a jumbo option plen now holds the real length;
    // without hop-by-hop options it is still 0 and anything after the 40 header bytes is trimmed.
    if (ntohs(ip6->ip6_plen) == 0 && !fit_length(m, plen, rcvif)) goto bad;

    if (IN6_IS_ADDR_MULTICAST(&ip6->ip6_dst)) {
        // Forwarding comes before local delivery, so a group member on a multicast router gets the
        // packet as well. A nonzero result stops both.
        if (ip6_mrouter != nullptr && ip6_mforward(ip6, rcvif, m) != 0) {
            ip6_statinc(IP6_STAT_CANTFORWARD);
            goto bad;
        }
        if (!ours) goto bad;
    } else if (!ours) {
        // ip6_forward takes over m.
        ip6_forward(m, srcrt);
        return;
    }

    // A filter may have rewritten the addresses.
    if (IN6_IS_ADDR_V4MAPPED(&ip6->ip6_src) || IN6_IS_ADDR_V4MAPPED(&ip6->ip6_dst)) goto badaddr;

    // Counted once per packet, before the chain is walked, so a packet a handler later refuses is
    // included.
    ip6_statinc(IP6_STAT_DELIVERED);
    in6_ifstat_inc(deliverifp, IP6_IFSTAT_IN_DELIVER);

    while (nxt != IPPROTO_DONE) {
        // A limit of 0 means no limit. With a limit of 10, ten headers are handled and the
        // eleventh drops the packet.
        if (ip6_hdrnestlimit != 0 && ++nest > ip6_hdrnestlimit) {
            ip6_statinc(IP6_STAT_TOOMANYHDR);
            in6_ifstat_inc(rcvif, IP6_IFSTAT_IN_HDRERR);
            goto bad;
        }
        // A handler may have moved off past the end; an offset equal to the packet length is let
        // through to the next handler.
        if (m->m_pkthdr.pktlen < off) {
            ip6_statinc(IP6_STAT_TOOSHORT);
            in6_ifstat_inc(rcvif, IP6_IFSTAT_IN_TRUNCATED);
            goto bad;
        }
        if (nxt == IPPROTO_ROUTING) {
            // One routing header per packet: a second is dropped before its handler runs.
            if (rthdr_seen) {
                in6_ifstat_inc(rcvif, IP6_IFSTAT_IN_HDRERR);
                ip6_statinc(IP6_STAT_BADOPTIONS);
                goto bad;
            }
            rthdr_seen = true;
        }
        // Guards the index into ip6_protox.
        if (nxt < 0 || nxt >= IPPROTO_MAX) goto bad;
        // The handler consumes its header, may replace m and advance off, and returns the next
        // header's number. IPPROTO_DONE means it has kept or freed the packet, hence no free after
        // the loop.
        nxt = inet6sw_input[ip6_protox[nxt]](&m, &off, nxt);
    }
    return;

// m_copyup or m_pullup has already freed the packet, so this path must not fall into the free
// below.
toosmall:
    ip6_statinc(IP6_STAT_TOOSMALL);
    in6_ifstat_inc(rcvif, IP6_IFSTAT_IN_HDRERR);
    return;
badaddr:
    ip6_statinc(IP6_STAT_BADSCOPE);
    in6_ifstat_inc(rcvif, IP6_IFSTAT_IN_ADDRERR);
bad:
    m_freem(m);
}

// The two highest bits of the option type say what a node that does not know it must do. Returns
// the data length to skip, or -1 when m is gone; off is the option's offset for the error.
int ip6_unknown_opt(uint8_t* optp, struct mbuf* m, int off) {
    switch (IP6OPT_TYPE(*optp)) {
        case IP6OPT_TYPE_SKIP:
            return optp[1];
        case IP6OPT_TYPE_DISCARD:
            m_freem(m);
            return -1;
        case IP6OPT_TYPE_FORCEICMP:
            bad_option(m, ICMP6_PARAMPROB_OPTION, off);
            return -1;
        default:  // IP6OPT_TYPE_ICMP: never about a packet sent to many
            ip6_statinc(IP6_STAT_BADOPTIONS);
            if (IN6_IS_ADDR_MULTICAST(&mtod(m, struct ip6_hdr*)->ip6_dst) || (m->m_flags & (M_BCAST | M_MCAST)) != 0)
                m_freem(m);
            else
                icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_OPTION, off);
            return -1;
    }
}

// ---- The header walkers.

int ip6_nexthdr(struct mbuf* m, int off, int proto, int* nxtp) {
    if (m == nullptr) panic("%s", "ip6_nexthdr: m == NULL");
    // -1 means there is no further header to step to, whether the chain is broken or simply ends;
    // callers cannot tell which.
    if ((m->m_flags & M_PKTHDR) == 0 || off < 0 || m->m_pkthdr.pktlen < off) return -1;
    const int pktlen = m->m_pkthdr.pktlen;
    switch (proto) {
        case IPPROTO_IPV6: {
            // The fixed header is accepted at offset 0 only, so a walk stops at an encapsulated
            // IPv6 packet instead of entering it.
            if (off != 0 || pktlen < kHdrLen) return -1;
            struct ip6_hdr ip6;
            m_copydata(m, 0, sizeof(ip6), &ip6);
            if (nxtp != nullptr) *nxtp = ip6.ip6_nxt;
            return kHdrLen;
        }
        case IPPROTO_FRAGMENT: {
            if (pktlen < off + static_cast<int>(sizeof(struct ip6_frag))) return -1;
            struct ip6_frag fh;
            m_copydata(m, off, sizeof(fh), &fh);
            // Only a first fragment is followed by a header; in later ones those bytes come from
            // the middle of the payload.
            if ((ntohs(fh.ip6f_offlg) & IP6F_OFF_MASK) != 0) return -1;
            if (nxtp != nullptr) *nxtp = fh.ip6f_nxt;
            return off + static_cast<int>(sizeof(fh));
        }
        case IPPROTO_AH:
        case IPPROTO_HOPOPTS:
        case IPPROTO_ROUTING:
        case IPPROTO_DSTOPTS: {
            if (pktlen < off + static_cast<int>(sizeof(struct ip6_ext))) return -1;
            struct ip6_ext e;
            m_copydata(m, off, sizeof(e), &e);
            if (nxtp != nullptr) *nxtp = e.ip6e_nxt;
            const int next = off + exthdr_len(proto, e);
            // A header ending exactly at the packet's end is still valid; the next call then fails
            // for want of bytes.
            return next > pktlen ? -1 : next;
        }
        default:
            return -1;
    }
}

int ip6_lasthdr(struct mbuf* m, int off, int proto, int* nxtp) {
    int local = -1;
    // The loop reads the type back to take its next step, so it needs a place for it even if the
    // caller does not.
    if (nxtp == nullptr) nxtp = &local;
    for (;;) {
        // Steps until ip6_nexthdr gives up and returns where it stood. For IPv6, an 8-byte options
        // header and TCP, starting at 0, the offsets go 0, 40, 48; 48 is returned with TCP in
        // *nxtp.
        const int newoff = ip6_nexthdr(m, off, proto, nxtp);
        if (newoff < 0) return off;
        if (newoff < off) return -1;
        if (newoff == off) return newoff;
        off = newoff;
        proto = *nxtp;
    }
}

uint8_t* ip6_get_prevhdr(struct mbuf* m, int off) {
    struct ip6_hdr* ip6 = mtod(m, struct ip6_hdr*);
    // The result points at the byte naming the header at off, so a caller can change it in place.
    // For off 40 that is the fixed header's own field; after an 8-byte options header, for off 48,
    // it is the byte at 40.
    if (off == kHdrLen) return &ip6->ip6_nxt;
    // Only the first buffer is walked: a header beyond it has no pointer.
    uint8_t* prev = nullptr;
    int nxt = ip6->ip6_nxt;
    for (int len = kHdrLen; len < off;) {
        if (len + static_cast<int>(sizeof(struct ip6_ext)) > m->m_len) return nullptr;
        auto* e = reinterpret_cast<struct ip6_ext*>(mtod(m, uint8_t*) + len);
        // A fragment header has a fixed size, and its second byte is reserved, not a length.
        const int step = nxt == IPPROTO_FRAGMENT ? static_cast<int>(sizeof(struct ip6_frag)) : exthdr_len(nxt, *e);
        prev = &e->ip6e_nxt;
        nxt = e->ip6e_nxt;
        len += step;
    }
    return prev;
}

// ---- The arrival-address tag.

struct m_tag* ip6_addaux(struct mbuf* m) {
    // A packet carries at most one such tag; an existing one is returned with its contents intact,
    // and only a new one is zeroed.
    struct m_tag* t = m_tag_find(m, PACKET_TAG_INET6, nullptr);
    if (t != nullptr) return t;
    t = m_tag_get(PACKET_TAG_INET6, sizeof(struct ip6_aux_record), MBUF_NOWAIT);
    if (t == nullptr) return nullptr;
    memset(m_tag_data(t), 0, sizeof(struct ip6_aux_record));
    m_tag_prepend(m, t);
    return t;
}

struct m_tag* ip6_findaux(struct mbuf* m) { return m_tag_find(m, PACKET_TAG_INET6, nullptr); }

void ip6_delaux(struct mbuf* m) {
    struct m_tag* t = ip6_findaux(m);
    if (t != nullptr) m_tag_delete(m, t);
}

struct ip6_aux_record* ip6_getdstifaddr(struct mbuf* m) {
    struct m_tag* t = ip6_findaux(m);
    // The result points into the tag, so it is valid only while the packet keeps that tag.
    if (t == nullptr || t->m_tag_len < sizeof(struct ip6_aux_record)) return nullptr;
    return static_cast<struct ip6_aux_record*>(m_tag_data(t));
}

// ---- Control messages and path-MTU reports for sockets.

void ip6_savecontrol(struct in6pcb* in6p, struct mbuf** mp, struct ip6_hdr* ip6, struct mbuf* m) {
    struct socket* so = in6p->head.socket;
    // mp is captured by reference and moves to the end of the list with each message, so the
    // caller receives them in order. A message that could not be allocated is left out and the
    // rest still follow.
    auto chain = [&mp](struct mbuf* c) {
        if (c == nullptr) return;
        *mp = c;
        mp = &c->m_next;
    };
    if ((so->so_options & (SO_RECV_TIMESTAMP | SO_OLD_TIMESTAMP)) != 0) {
        struct timeval tv;
        microtime(&tv);
        // With both options set, the older 32-bit form is the one delivered.
        if ((so->so_options & SO_OLD_TIMESTAMP) != 0) {
            const struct {
                int32_t sec, usec;
            } old = {static_cast<int32_t>(tv.tv_sec), static_cast<int32_t>(tv.tv_usec)};
            chain(sbcreatecontrol(const_cast<void*>(static_cast<const void*>(&old)), sizeof(old), 2, SOL_SOCKET));
        } else {
            struct {
                int64_t sec;
                int32_t usec;
                // The padding is a named field set to 0, so no stale stack bytes reach the
                // process; the assertion holds the record at 16 bytes.
                int32_t pad;
            } now = {static_cast<int64_t>(tv.tv_sec), static_cast<int32_t>(tv.tv_usec), 0};
            static_assert(sizeof(now) == 16);
            chain(sbcreatecontrol(&now, sizeof(now), SCM_TIMESTAMP, SOL_SOCKET));
        }
    }
    // A packet with another version in its header gets the timestamp and nothing more.
    if ((ip6_vfc(ip6) & IPV6_VERSION_MASK) != IPV6_VERSION) return;

    const uint32_t flags = in6p->flags;
    const bool old = (flags & IN6PCBF_RFC2292) != 0;
    if ((flags & IN6PCBF_RECV_PKTINFO) != 0) {
        struct in6_pktinfo pi;
        pi.ipi6_addr = ip6->ip6_dst;
        // The address goes out without its embedded zone; the interface index beside it tells
        // where the packet arrived.
        in6_clearscope(&pi.ipi6_addr);
        pi.ipi6_ifindex = m->m_pkthdr.rcvif != nullptr ? m->m_pkthdr.rcvif->if_index : 0;
        chain(sbcreatecontrol(&pi, sizeof(pi), old ? IPV6_2292PKTINFO : IPV6_PKTINFO, IPPROTO_IPV6));
    }
    if ((flags & IN6PCBF_RECV_HOPLIMIT) != 0) {
        int hlim = ip6->ip6_hlim;
        chain(sbcreatecontrol(&hlim, sizeof(hlim), old ? IPV6_2292HOPLIMIT : IPV6_HOPLIMIT, IPPROTO_IPV6));
    }
    if ((flags & IN6PCBF_RECV_TCLASS) != 0) {
        // The class sits below the four version bits of the first word: 0x6b800000 gives 0xb8.
        int tclass = static_cast<int>((ntohl(ip6->ip6_flow) >> 20) & 0xff);
        chain(sbcreatecontrol(&tclass, sizeof(tclass), IPV6_TCLASS, IPPROTO_IPV6));
    }
    if ((flags & IN6PCBF_RECV_HOPOPTS) != 0 && ip6->ip6_nxt == IPPROTO_HOPOPTS) {
        struct mbuf* ext = ip6_pullexthdr(m, kHdrLen, IPPROTO_HOPOPTS);
        struct ip6_ext e;
        m_copydata(m, kHdrLen, sizeof(e), &e);
        // Giving up here keeps the messages chained so far, and the caller still owns m.
        if (ext == nullptr || ext->m_len != exthdr_len(IPPROTO_HOPOPTS, e)) {
            m_freem(ext);
            ip6_statinc(IP6_STAT_TOOSHORT);
            return;
        }
        chain(sbcreatecontrol(mtod(ext, void*), ext->m_len, old ? IPV6_2292HOPOPTS : IPV6_HOPOPTS, IPPROTO_IPV6));
        m_freem(ext);
    }
    if ((flags & (IN6PCBF_RECV_RTHDR | IN6PCBF_RECV_DSTOPTS)) != 0) {
        int nxt = ip6->ip6_nxt;
        // The walk ends at the first type not listed, a fragment header included. Headers the
        // socket did not ask for are stepped over, and each wanted one becomes a message of its
        // own.
        for (int off = kHdrLen;
             nxt == IPPROTO_HOPOPTS || nxt == IPPROTO_ROUTING || nxt == IPPROTO_AH || nxt == IPPROTO_DSTOPTS;) {
            if (off + static_cast<int>(sizeof(struct ip6_ext)) > m->m_pkthdr.pktlen) break;
            struct ip6_ext e;
            m_copydata(m, off, sizeof(e), &e);
            const int elen = exthdr_len(nxt, e);
            int type = -1;
            if (nxt == IPPROTO_DSTOPTS && (flags & IN6PCBF_RECV_DSTOPTS) != 0)
                type = old ? IPV6_2292DSTOPTS : IPV6_DSTOPTS;
            else if (nxt == IPPROTO_ROUTING && (flags & IN6PCBF_RECV_RTHDR) != 0)
                type = old ? IPV6_2292RTHDR : IPV6_RTHDR;
            if (type >= 0) {
                struct mbuf* ext = ip6_pullexthdr(m, off, nxt);
                if (ext == nullptr || ext->m_len != elen) {
                    m_freem(ext);
                    ip6_statinc(IP6_STAT_TOOSHORT);
                    return;
                }
                chain(sbcreatecontrol(mtod(ext, void*), ext->m_len, type, IPPROTO_IPV6));
                m_freem(ext);
            }
            nxt = e.ip6e_nxt;
            off += elen;
        }
    }
}

void ip6_notify_pmtu(struct in6pcb* in6p, const struct sockaddr_in6* dst, uint32_t* mtu) {
    if (mtu == nullptr) return;
    struct ip6_mtuinfo info = {};
    info.ip6m_addr = *dst;
    // Moves the embedded zone into the scope id, the form a process expects.
    if (sa6_recoverscope(&info.ip6m_addr) != 0) return;
    info.ip6m_mtu = *mtu;
    struct mbuf* ctl = sbcreatecontrol(&info, sizeof(info), IPV6_PATHMTU, IPPROTO_IPV6);
    if (ctl == nullptr) return;
    struct socket* so = in6p->head.socket;
    // Queued as a record with control data and no payload. A result of 0 means the buffer did not
    // take it, so the message is still ours to free and nobody is woken.
    if (sbappendaddr(&so->so_rcv, reinterpret_cast<const struct sockaddr*>(dst), nullptr, ctl) == 0) {
        m_freem(ctl);
        return;
    }
    sorwakeup(so);
}

}  // extern "C"
