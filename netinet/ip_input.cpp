// IPv4 input: the input queue and its soft interrupt, the checks every
// received datagram passes, option processing with source routes, the
// choice between delivery and forwarding, forwarding itself, the control
// messages sockets ask for, the net.inet.ip tree and the IPv4 counters.

#include <stdint.h>

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/pfil.h"
#include "net/pktqueue.h"
#include "net/route.h"
#include "netinet/icmp_var.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/in_systm.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_var.h"
#include "netinet/portalgo.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/percpu.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"

extern "C" {

// Takes IPv4 datagrams from a queue and either delivers, forwards or drops them. ipintr empties
// ip_pktq under softnet_lock and passes each mbuf to ip_input, which checks the header, runs the
// packet filter and the options, then calls a protocol's input through ip_protox or hands the
// datagram to ip_forward. Option processing and forwarding share one scratch address and one route
// cache, and a finished source route stays in static storage until the next datagram reaches the
// options step. ip_init must build the protocol table, queue and counters before input runs.
int ipforwarding = 0;
int ipsendredirects = 1;
int ip_defttl = IPDEFTTL;
int ip_forwsrcrt = 1;
int ip_directedbcast = 0;
int ip_allowsrcrt = 1;
int ip_mtudisc = 1;
int ip_mtudisc_timeout = 600;
int ip_gif_ttl = 30;
int ip_gre_ttl = 30;
// Takes effect only while ipforwarding is 0 and the datagram did not come in on a loopback
// interface; ip_input combines the three conditions for ip_ours.
int ip_checkinterface = 0;
int ip_do_randomid = 0;
int ip_do_loopback_cksum = 0;
int anonportmin = IPPORT_ANONMIN;
int anonportmax = IPPORT_ANONMAX;
int lowportmin = IPPORT_RESERVEDMIN;
int lowportmax = IPPORT_RESERVEDMAX;

pktqueue_t* ip_pktq;
struct percpu* ipstat_percpu;
struct pfil_head* inet_pfil_hook;
struct rttimer_queue* ip_mtudisc_timeout_q;
// Shared by ip_rtaddr, which looks up routes for options, and ip_forward, which also lends it to
// ip_output. A lookup for another destination replaces what the previous one left here.
struct route_cache ipforward_rt;
struct ipid_state* ip_ids;
uint16_t ip_id;

}  // extern "C"

namespace {

constexpr int kCtlNet = 4;
constexpr int kIpQueueMax = 256;
constexpr int kForwardQuote = 68;  // bytes of a forwarded datagram kept for an error
// IPv4 leaves at most 40 bytes for options and a route option spends 3 of them on type, length and
// pointer, so a received route has at most (40 - 3) / 4 = 9 addresses and fits.
constexpr int kMaxSavedHops = 10;

// The source route of the last datagram whose route ended here, kept to
// be reversed for the replies.
struct {
    struct in_addr dst;  // the datagram's source
    uint8_t nop;         // becomes a NOP when reused
    uint8_t srcopt[3];   // type, length and pointer as received
    struct in_addr route[kMaxSavedHops];
} ip_srcrt;
// Zero means no route is saved. ip_input clears it before the options of each datagram, and
// save_rte sets it when a route ends here.
int ip_nhops;

// Set by ip_drainstub to ask for a drain of the reassembly queues; ip_fasttimo does the work and
// clears it.
int ip_drainwanted;

// Scratch address of option processing.
struct sockaddr_in ipaddr = {sizeof(struct sockaddr_in), AF_INET, 0, {0}, {}};

using ia_hash_chain = ilist<&in_ifaddr::hash_link>;

// Addresses are kept in network order while the IN_ macros test host order, hence the ntohl here
// and in the next helper.
inline bool is_multicast(struct in_addr a) { return IN_MULTICAST(ntohl(a.s_addr)); }
inline bool is_loopback_net(struct in_addr a) { return IN_LOOPBACK(ntohl(a.s_addr)); }

inline struct ifnet* rcvif_of(const struct mbuf* m) { return m->m_pkthdr.rcvif; }

// Finds the local address equal to a, or null when this host does not have it. It overwrites the
// shared ipaddr, so a caller that needs another address there must store it after this call.
struct in_ifaddr* ia_with_addr(struct in_addr a) {
    ipaddr.sin_addr = a;
    struct ifaddr* ifa = ifa_ifwithaddr(sintosa(&ipaddr));
    return ifa != nullptr ? ifatoia(ifa) : nullptr;
}

// Saves a completed source route for ip_srcroute.
void save_rte(const uint8_t* option, struct in_addr src) {
    // The length counts the 3 leading bytes too. A route of two addresses has length 11, giving
    // (11 - 2 - 1) / 4 = 2 hops. The caller has made sure of at least 3, so the copy size below
    // cannot go negative.
    const int olen = option[IPOPT_OLEN];
    if (olen >= static_cast<int>(sizeof(ip_srcrt.srcopt) + sizeof(ip_srcrt.route))) return;
    memcpy(ip_srcrt.srcopt, option, sizeof(ip_srcrt.srcopt));
    memcpy(ip_srcrt.route, option + sizeof(ip_srcrt.srcopt), static_cast<size_t>(olen) - sizeof(ip_srcrt.srcopt));
    ip_nhops = (olen - IPOPT_OFFSET - 1) / static_cast<int>(sizeof(struct in_addr));
    ip_srcrt.dst = src;
}

// Walks the options of the datagram in m; true when it consumed m (an
// error was sent, the datagram was dropped or forwarded).
bool ip_dooptions(struct mbuf* m) {
    struct ip* ip = mtod(m, struct ip*);
    struct ifnet* ifp = rcvif_of(m);
    uint8_t* const base = reinterpret_cast<uint8_t*>(ip);
    uint8_t* cp = reinterpret_cast<uint8_t*>(ip + 1);
    // Bytes of options after the fixed header: a header length field of 8 words means 32 bytes, so
    // 12 are walked here.
    int cnt = (ip->ip_hl << 2) - static_cast<int>(sizeof(struct ip));
    // For a parameter problem, code carries the offset of the offending byte from the start of the
    // IP header; the other error types set both variables. The length byte of the very first
    // option, for instance, is at offset 21.
    int type = ICMP_PARAMPROB, code = 0;
    // Set once a source route has picked a unicast next hop. Forwarding waits until the loop is
    // over, so that options after the route are still processed.
    bool forward = false;

    // The step also runs on continue, so optlen must hold the size of the current option before
    // any path leaves the body that way.
    for (int optlen; cnt > 0; cnt -= optlen, cp += optlen) {
        const int opt = cp[IPOPT_OPTVAL];
        if (opt == IPOPT_EOL) break;
        if (opt == IPOPT_NOP) {
            optlen = 1;
            continue;
        }
        // Everything except EOL and NOP has a length byte, which must lie inside the header before
        // it is read.
        if (cnt < IPOPT_OLEN + 1) {
            code = static_cast<int>(&cp[IPOPT_OLEN] - base);
            goto bad;
        }
        optlen = cp[IPOPT_OLEN];
        // A length below 2 would stall the walk or move it backwards, and one above cnt would run
        // past the header into the payload.
        if (optlen < IPOPT_OLEN + 1 || optlen > cnt) {
            code = static_cast<int>(&cp[IPOPT_OLEN] - base);
            goto bad;
        }
        switch (opt) {
        // Unknown options are stepped over by their length and left as they came.
        default:
            break;

        case IPOPT_LSRR:
        case IPOPT_SSRR: {
            if (ip_allowsrcrt == 0) {
                type = ICMP_UNREACH;
                code = ICMP_UNREACH_NET_PROHIB;
                goto bad;
            }
            if (optlen < IPOPT_OFFSET + 1) {
                code = static_cast<int>(&cp[IPOPT_OLEN] - base);
                goto bad;
            }
            const int off = cp[IPOPT_OFFSET];
            if (off < IPOPT_MINOFF) {
                code = static_cast<int>(&cp[IPOPT_OFFSET] - base);
                goto bad;
            }
            // Only the host the datagram is currently addressed to may advance the route. With a
            // strict route, arriving anywhere else means that a hop was missed; with a loose one,
            // this is just a router along the way.
            if (ia_with_addr(ip->ip_dst) == nullptr) {
                if (opt == IPOPT_SSRR) {
                    type = ICMP_UNREACH;
                    code = ICMP_UNREACH_SRCFAIL;
                    goto bad;
                }
                break;  // loose: not the next hop yet
            }
            // The pointer counts from 1 at the type byte, so the slot covers off to off + 3. With
            // two addresses and length 11, pointers 4 and 8 have room, and 12 gives 15 > 11: all
            // hops are used up.
            if (off + 3 > optlen) {
                save_rte(cp, ip->ip_src);  // the route ends here
                break;
            }
            // Following a route relays the datagram where its sender
            // chooses; a host that does not forward refuses to.
            if (ipforwarding == 0) {
                ip_statinc(IP_STAT_CANTFORWARD);
                m_freem(m);
                return true;
            }
            // off - 1 turns the pointer counted from 1 into an array index. This store must come
            // after ia_with_addr above, which used the same scratch address for the destination.
            memcpy(&ipaddr.sin_addr, cp + off - 1, sizeof(struct in_addr));
            struct in_ifaddr* ia;
            // A strict hop has to be on a directly attached network; a loose one may be any
            // address that has a route.
            if (opt == IPOPT_SSRR) {
                struct ifaddr* ifa = ifa_ifwithladdr(sintosa(&ipaddr));
                ia = ifa != nullptr ? ifatoia(ifa) : nullptr;
            } else {
                ia = ip_rtaddr(ipaddr.sin_addr);
            }
            if (ia == nullptr) {
                type = ICMP_UNREACH;
                code = ICMP_UNREACH_SRCFAIL;
                goto bad;
            }
            // The next hop is already copied out, so its slot can take the address of this host's
            // outgoing side. That leaves a record of the way travelled, which the final receiver
            // can reverse. The pointer then moves on, from 4 to 8 for the first hop.
            ip->ip_dst = ipaddr.sin_addr;
            memcpy(cp + off - 1, &ia->addr.sin_addr, sizeof(struct in_addr));
            cp[IPOPT_OFFSET] = static_cast<uint8_t>(off + 4);
            // A multicast next hop is not forwarded from here; ip_input goes on with the new
            // destination and checks group membership.
            forward = !is_multicast(ip->ip_dst);
            break;
        }

        case IPOPT_RR: {
            if (optlen < IPOPT_OFFSET + 1) {
                code = static_cast<int>(&cp[IPOPT_OLEN] - base);
                goto bad;
            }
            const int off = cp[IPOPT_OFFSET];
            if (off < IPOPT_MINOFF) {
                code = static_cast<int>(&cp[IPOPT_OFFSET] - base);
                goto bad;
            }
            if (off + 3 > optlen) break;  // full
            // When the destination is not local, the address recorded is that of the route towards
            // it. A source route option handled earlier has already put the next hop in ip_dst, so
            // the order of the options matters.
            struct in_ifaddr* ia = ia_with_addr(ip->ip_dst);
            if (ia == nullptr) ia = ip_rtaddr(ip->ip_dst);
            if (ia == nullptr) {
                type = ICMP_UNREACH;
                code = ICMP_UNREACH_HOST;
                goto bad;
            }
            memcpy(cp + off - 1, &ia->addr.sin_addr, sizeof(struct in_addr));
            cp[IPOPT_OFFSET] = static_cast<uint8_t>(off + 4);
            break;
        }

        case IPOPT_TS: {
            if (optlen < 4 || optlen > MAX_IPOPTLEN) {
                code = static_cast<int>(&cp[IPOPT_OLEN] - base);
                goto bad;
            }
            const int off = cp[IPOPT_OFFSET];
            // A timestamp option has four fixed bytes, the fourth holding the overflow count and
            // the flag, so its first slot is at 5 rather than 4.
            if (off < 5) {
                code = static_cast<int>(&cp[IPOPT_OFFSET] - base);
                goto bad;
            }
            if (off + 3 > optlen) {
                // No room for a timestamp: count the overflow in the high
                // nibble.  A count that wraps is an error about the
                // datagram as it came, so the error quotes it unchanged.
                const int oflw = ((cp[3] >> 4) + 1) & 0xf;
                if (oflw == 0) {
                    code = static_cast<int>(&cp[IPOPT_OFFSET] - base);
                    goto bad;
                }
                cp[3] = static_cast<uint8_t>((cp[3] & 0x0f) | (oflw << 4));
                break;
            }
            // slot is where the next bytes are written and ptr is its position counted from 1. The
            // forms that carry an address advance both by 4 before the time is stored.
            uint8_t* slot = cp + off - 1;
            int ptr = off;
            switch (cp[3] & 0x0f) {
            case IPOPT_TS_TSONLY:
                break;
            case IPOPT_TS_TSANDADDR: {
                // An address and a time take 8 bytes, ptr to ptr + 7. With length 12, pointer 5
                // just fits. Pointer 9 passed the check for 4 bytes above but fails here, as 16 >
                // 12, and is treated as malformed, not as an overflow.
                if (ptr + 7 > optlen) {
                    code = static_cast<int>(&cp[IPOPT_OFFSET] - base);
                    goto bad;
                }
                ipaddr.sin_addr = ip->ip_dst;
                struct ifaddr* ifa = ifp != nullptr ? ifaof_ifpforaddr(sintosa(&ipaddr), ifp) : nullptr;
                // This continue belongs to the for loop: with no address to record, the option
                // keeps its pointer and the walk goes on to the next option.
                if (ifa == nullptr) continue;
                memcpy(slot, &ifatoia(ifa)->addr.sin_addr, sizeof(struct in_addr));
                slot += 4;
                ptr += 4;
                break;
            }
            case IPOPT_TS_PRESPEC: {
                if (ptr + 7 > optlen) {
                    code = static_cast<int>(&cp[IPOPT_OFFSET] - base);
                    goto bad;
                }
                struct in_addr want;
                memcpy(&want, slot, sizeof(want));
                // The sender named the hosts that should stamp. If the next one is not this host,
                // the slot and the pointer stay as they are for a later hop.
                if (ia_with_addr(want) == nullptr) continue;
                slot += 4;
                ptr += 4;
                break;
            }
            default:
                code = static_cast<int>(&cp[3] - base);
                goto bad;
            }
            const n_time ntime = iptime();
            memcpy(slot, &ntime, sizeof(ntime));
            // The pointer passes everything written: from 5 to 9 for a time alone, from 5 to 13
            // for an address and a time.
            cp[IPOPT_OFFSET] = static_cast<uint8_t>(ptr + 4);
            break;
        }
        }
    }
    // On false the caller still owns m, whose header may now hold a new destination and changed
    // options. The mbuf itself was not replaced, so the caller's header pointer remains good.
    if (!forward) return false;
    if (ip_forwsrcrt == 0) {
        type = ICMP_UNREACH;
        code = ICMP_UNREACH_SRCFAIL;
        goto bad;
    }
    ip_forward(m, 1);
    return true;

bad:
    // icmp_error takes over m, which is why true is returned and the caller must not touch the
    // datagram again.
    icmp_error(m, type, code, 0, 0);
    ip_statinc(IP_STAT_BADOPTIONS);
    return true;
}

// Whether dst names this host as seen from ifp; *downmatch counts the
// addresses equal to dst that did not count (their interface is down).
bool ip_ours(struct in_addr dst, struct ifnet* ifp, bool checkif, int* downmatch) {
    *downmatch = 0;
    // The same address can be on several interfaces, so a match on one that is down does not end
    // the search; another that is up still makes the datagram ours.
    for (struct in_ifaddr* ia : ia_hash_chain(*in_ifaddr_bucket(dst))) {
        if (ia->addr.sin_addr.s_addr != dst.s_addr) continue;
        if (checkif && ia->ifa.ifa_ifp != ifp) continue;
        if ((ia->ifa.ifa_ifp->if_flags & IFF_UP) != 0) return true;
        (*downmatch)++;
    }
    // Broadcast addresses are compared with those of the receiving interface only, not with those
    // of the host's other interfaces.
    if ((ifp->if_flags & IFF_BROADCAST) != 0) {
        struct ifaddr* ifa;
        IFADDR_FOREACH(ifa, ifp) {
            if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
            const struct in_ifaddr* ia = ifatoia(ifa);
            if (ia->ia_broadaddr.sin_addr.s_addr == dst.s_addr || ia->netbroadcast.s_addr == dst.s_addr ||
                ia->subnet.s_addr == dst.s_addr || ia->net.s_addr == dst.s_addr)
                return true;
            // An interface still being configured takes everything.
            if (ia->addr.sin_addr.s_addr == INADDR_ANY) return true;
        }
    }
    return false;
}

void ip_input(struct mbuf* m) {
    struct ifnet* ifp = rcvif_of(m);
    // With no IPv4 address configured, or no receiving interface, the datagram goes away before it
    // is counted.
    if (in_ifaddrhead.tqh_first == nullptr || ifp == nullptr) {
        m_freem(m);
        return;
    }
    ip_statinc(IP_STAT_TOTAL);

    // The header is read in place: contiguous and word aligned.
    if ((reinterpret_cast<uintptr_t>(mtod(m, char*)) & 3) != 0) {
        // The header moves to a new mbuf with room in front for a link header, rounded up to a
        // multiple of 4 to keep it aligned: a max_linkhdr of 14 becomes 16. On failure the chain
        // has been freed already, so this path returns instead of going to drop.
        m = m_copyup(m, sizeof(struct ip), (max_linkhdr + 3) & ~3);
        if (m == nullptr) {
            ip_statinc(IP_STAT_TOOSMALL);
            return;
        }
    } else if (m->m_len < static_cast<int>(sizeof(struct ip))) {
        m = m_pullup(m, sizeof(struct ip));
        if (m == nullptr) {
            ip_statinc(IP_STAT_TOOSMALL);
            return;
        }
    }
    struct ip* ip = mtod(m, struct ip*);
    if (ip->ip_v != IPVERSION) {
        ip_statinc(IP_STAT_BADVERS);
        goto drop;
    }
    {
        // The length field counts 32-bit words, 5 to 15 for 20 to 60 bytes. The enclosing block
        // ends before the drop label because a C++ goto may not jump into the scope of an
        // initialised variable.
        int hlen = ip->ip_hl << 2;
        if (hlen < static_cast<int>(sizeof(struct ip))) {
            ip_statinc(IP_STAT_BADHLEN);
            goto drop;
        }
        if (hlen > m->m_len) {
            m = m_pullup(m, hlen);
            if (m == nullptr) {
                ip_statinc(IP_STAT_BADHLEN);
                return;
            }
            ip = mtod(m, struct ip*);
        }

        // A multicast address cannot be a sender, and a loopback address has no business on a real
        // link; accepting one would let a neighbour pose as this host.
        if (is_multicast(ip->ip_src) ||
            ((ifp->if_flags & IFF_LOOPBACK) == 0 && (is_loopback_net(ip->ip_dst) || is_loopback_net(ip->ip_src)))) {
            ip_statinc(IP_STAT_BADADDR);
            goto drop;
        }

        // Keeps the interface's verdict only if its receive checksum offload is enabled. Both bits
        // mean it found the sum wrong, M_CSUM_IPv4 alone means it verified the sum, and anything
        // else leaves the check to software.
        const uint32_t hw = m->m_pkthdr.csum_flags &
                            ((static_cast<uint32_t>(ifp->if_csum_flags_rx) & M_CSUM_IPv4) | M_CSUM_IPv4_BAD);
        if (hw == (M_CSUM_IPv4 | M_CSUM_IPv4_BAD)) {
            ip_statinc(IP_STAT_BADSUM);
            goto drop;
        }
        // Summing a header together with its own checksum field gives zero when it is intact.
        // Loopback traffic skips this unless ip_do_loopback_cksum asks for it.
        if (hw != M_CSUM_IPv4 && ((ifp->if_flags & IFF_LOOPBACK) == 0 || ip_do_loopback_cksum != 0) &&
            in_cksum(m, hlen) != 0) {
            ip_statinc(IP_STAT_BADSUM);
            goto drop;
        }

        // From here on hlen <= len <= pktlen holds, or the datagram is dropped.
        const int len = ntohs(ip->ip_len);
        if (len < hlen) {
            ip_statinc(IP_STAT_BADLEN);
            goto drop;
        }
        if (m->m_pkthdr.pktlen < len) {
            ip_statinc(IP_STAT_TOOSHORT);
            goto drop;
        }
        // Link padding is cut off. A 28-byte datagram in a 46-byte Ethernet payload gives m_adj a
        // count of -18, which trims the tail; a single mbuf just has its lengths set.
        if (m->m_pkthdr.pktlen > len) {
            if (m->m_len == m->m_pkthdr.pktlen) {
                m->m_len = len;
                m->m_pkthdr.pktlen = len;
            } else {
                m_adj(m, len - m->m_pkthdr.pktlen);
            }
        }
        m->m_flags |= M_CANFASTFWD;

        // Taken before the filter and the options, either of which may rewrite the destination. A
        // difference later tells ip_forward not to send a redirect.
        const struct in_addr odst = ip->ip_dst;
        // A hook may consume or replace the mbuf. When it reports an error the datagram is no
        // longer ours to free, and when it passes, the header pointer and length must be read
        // again.
        if (pfil_run_hooks(inet_pfil_hook, &m, ifp, PFIL_IN) != 0 || m == nullptr) return;
        ip = mtod(m, struct ip*);
        hlen = ip->ip_hl << 2;

        // Forgets the route of the previous datagram; otherwise ip_srcroute could hand it out for
        // a reply to a different sender.
        ip_nhops = 0;
        if (hlen > static_cast<int>(sizeof(struct ip)) && ip_dooptions(m)) return;

        const bool checkif = ip_checkinterface != 0 && ipforwarding == 0 && (ifp->if_flags & IFF_LOOPBACK) == 0;
        int downmatch = 0;
        bool ours = ip_ours(ip->ip_dst, ifp, checkif, &downmatch);
        if (!ours) {
            if (is_multicast(ip->ip_dst)) {
                if (!in_multi_group(ip->ip_dst, ifp, 0)) {
                    ip_statinc(IP_STAT_CANTFORWARD);
                    goto drop;
                }
                // Group members receive the datagram locally. It never reaches the forwarding
                // branch below.
                ours = true;
            } else if (ip->ip_dst.s_addr == htonl(INADDR_ANY) || ip->ip_dst.s_addr == htonl(INADDR_BROADCAST)) {
                ours = true;
            }
        }
        if (!ours) {
            if (ipforwarding == 0) {
                ip_statinc(IP_STAT_CANTFORWARD);
                goto drop;
            }
            // The address is one of this host's, but its interface is down. Forwarding would look
            // for a route to ourselves, so the sender is told that the host is unreachable.
            if (downmatch != 0) {
                icmp_error(m, ICMP_UNREACH, ICMP_UNREACH_HOST, 0, 0);
                ip_statinc(IP_STAT_CANTFORWARD);
                return;
            }
            ip_forward(m, odst.s_addr != ip->ip_dst.s_addr);
            return;
        }

        // The first and middle fragments have IP_MF set, the last has a nonzero offset. A whole
        // datagram has neither, and the don't-fragment bit alone does not count.
        if ((ntohs(ip->ip_off) & (IP_MF | IP_OFFMASK)) != 0) {
            // Nonzero means the fragment was refused and m is still to be freed. Zero with a null
            // m means it was kept until the rest arrive; otherwise m is now the complete datagram
            // and its header is read again.
            if (ip_reass_packet(&m, ip) != 0) goto drop;
            if (m == nullptr) return;
            ip = mtod(m, struct ip*);
            hlen = ip->ip_hl << 2;
        }

        ip_statinc(IP_STAT_DELIVERED);
        // ip_protox turns the protocol number into an index in inetsw. Numbers without an entry of
        // their own lead to the raw socket input, so no lookup fails here.
        const int proto = ip->ip_p;
        (*inetsw[ip_protox[proto]].pr_input)(m, hlen, proto);
        return;
    }
drop:
    m_freem(m);
}

// ---- The net.inet.ip tree.

int sysctl_net_inet_ip_forwsrcrt(SYSCTLFN_ARGS) {
    int v = ip_forwsrcrt;
    // The node is copied and pointed at a local, so sysctl_lookup stores the new value in v. The
    // live variable changes only after the caller has been authorized; plain reads return before
    // that check.
    struct sysctlnode node = *rnode;
    node.sysctl_data = &v;
    int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    if (error != 0 || newp == nullptr) return error;
    error = kauth_authorize_network(l != nullptr ? l->l_cred : kauth_cred_get(), KAUTH_NETWORK_FORWSRCRT, 0,
                                    nullptr, nullptr, nullptr);
    if (error != 0) return error;
    ip_forwsrcrt = v;
    return 0;
}

int sysctl_net_inet_ip_pmtudto(SYSCTLFN_ARGS) {
    int v = ip_mtudisc_timeout;
    struct sysctlnode node = *rnode;
    node.sysctl_data = &v;
    const int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    if (error != 0 || newp == nullptr) return error;
    if (v < 0) return EINVAL;
    // The variable and the timer queue change under the lock that input holds, so the two cannot
    // be seen to disagree there.
    mutex_enter(softnet_lock);
    ip_mtudisc_timeout = v;
    rt_timer_queue_change(ip_mtudisc_timeout_q, v);
    mutex_exit(softnet_lock);
    return 0;
}

int sysctl_net_inet_ip_stats(SYSCTLFN_ARGS) {
    return netstat_sysctl(ipstat_percpu, IP_NSTATS, SYSCTLFN_CALL(rnode));
}

// Adds one writable integer node. When a handler is given, var is ignored and the node has no data
// of its own, because the handler supplies the storage. The port limits need both a handler and a
// variable and are therefore created directly.
void int_node(const struct sysctlnode** ip, const char* name, const char* desc, sysctlfn fn, int* var, int num) {
    (void)sysctl_createv(nullptr, 0, ip, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT, name, desc,
                         fn, 0, fn == nullptr ? var : nullptr, 0, num, SYSCTL_PATH_END);
}

void sysctl_net_inet_ip_setup() {
    // Set by the second sysctl_createv and used as the parent of all the leaves; if either node
    // fails, no leaf is added.
    const struct sysctlnode* ip = nullptr;
    if (sysctl_createv(nullptr, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "inet",
                       "PF_INET related settings", nullptr, 0, nullptr, 0, kCtlNet, PF_INET, SYSCTL_PATH_END) != 0 ||
        sysctl_createv(nullptr, 0, nullptr, &ip, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "ip", "IPv4 related settings",
                       nullptr, 0, nullptr, 0, kCtlNet, PF_INET, IPPROTO_IP, SYSCTL_PATH_END) != 0)
        return;
    int_node(&ip, "forwarding", "Enable forwarding of INET datagrams", nullptr, &ipforwarding, IPCTL_FORWARDING);
    int_node(&ip, "redirect", "Enable sending of ICMP redirect messages", nullptr, &ipsendredirects,
             IPCTL_SENDREDIRECTS);
    int_node(&ip, "ttl", "Default TTL for an INET datagram", nullptr, &ip_defttl, IPCTL_DEFTTL);
    int_node(&ip, "forwsrcrt", "Enable forwarding of source-routed datagrams", sysctl_net_inet_ip_forwsrcrt,
             &ip_forwsrcrt, IPCTL_FORWSRCRT);
    int_node(&ip, "directed-broadcast", "Enable forwarding of broadcast datagrams", nullptr, &ip_directedbcast,
             IPCTL_DIRECTEDBCAST);
    int_node(&ip, "allowsrcrt", "Accept source-routed datagrams", nullptr, &ip_allowsrcrt, IPCTL_ALLOWSRCRT);
    int_node(&ip, "mtudisc", "Use RFC1191 Path MTU Discovery", nullptr, &ip_mtudisc, IPCTL_MTUDISC);
    (void)sysctl_createv(nullptr, 0, &ip, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                         "anonportmin", "Lowest ephemeral port number to assign", sysctl_net_inet_ip_ports, 0,
                         &anonportmin, 0, IPCTL_ANONPORTMIN, SYSCTL_PATH_END);
    (void)sysctl_createv(nullptr, 0, &ip, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                         "anonportmax", "Highest ephemeral port number to assign", sysctl_net_inet_ip_ports, 0,
                         &anonportmax, 0, IPCTL_ANONPORTMAX, SYSCTL_PATH_END);
    int_node(&ip, "mtudisctimeout", "Lifetime of a Path MTU Discovered route", sysctl_net_inet_ip_pmtudto,
             &ip_mtudisc_timeout, IPCTL_MTUDISCTIMEOUT);
    int_node(&ip, "gifttl", "Default TTL for a gif tunnel datagram", nullptr, &ip_gif_ttl, IPCTL_GIF_TTL);
    (void)sysctl_createv(nullptr, 0, &ip, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                         "lowportmin", "Lowest privileged ephemeral port number to assign", sysctl_net_inet_ip_ports,
                         0, &lowportmin, 0, IPCTL_LOWPORTMIN, SYSCTL_PATH_END);
    (void)sysctl_createv(nullptr, 0, &ip, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                         "lowportmax", "Highest privileged ephemeral port number to assign", sysctl_net_inet_ip_ports,
                         0, &lowportmax, 0, IPCTL_LOWPORTMAX, SYSCTL_PATH_END);
    int_node(&ip, "grettl", "Default TTL for a gre tunnel datagram", nullptr, &ip_gre_ttl, IPCTL_GRE_TTL);
    int_node(&ip, "checkinterface", "Enable receive side of Strong ES model from RFC1122", nullptr,
             &ip_checkinterface, IPCTL_CHECKINTERFACE);
    int_node(&ip, "random_id", "Assign random ip_id values", nullptr, &ip_do_randomid, IPCTL_RANDOMID);
    int_node(&ip, "do_loopback_cksum", "Perform IP checksum on loopback", nullptr, &ip_do_loopback_cksum,
             IPCTL_LOOPBACKCKSUM);
    (void)sysctl_createv(nullptr, 0, &ip, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READONLY, SYSCTL_T_STRUCT, "stats",
                         "IP statistics", sysctl_net_inet_ip_stats, 0, nullptr, 0, IPCTL_STATS, SYSCTL_PATH_END);
    (void)portalgo_sysctl_setup(nullptr, ip, PF_INET);
}

}  // namespace

extern "C" {

void ip_statinc(u_int stat) {
    // Each CPU has its own array, so the increment needs no atomic operation. The reference keeps
    // the thread on this CPU until percpu_putref, and nothing in between may sleep.
    auto* counters = static_cast<uint64_t*>(percpu_getref(ipstat_percpu));
    counters[stat]++;
    percpu_putref(ipstat_percpu);
}

void ip_init(void) {
    in_init();
    sysctl_net_inet_ip_setup();
    const struct protosw* raw = pffindproto(PF_INET, IPPROTO_RAW, SOCK_RAW);
    if (raw == nullptr) panic("%s", "ip_init");
    // Without a soft interrupt there is no queue, and the interfaces drop
    // IPv4 input as they do before the domain is attached.
    ip_pktq = pktq_create(kIpQueueMax, ipintr, nullptr);
    const struct domain* dom = raw->pr_domain;
    // Every protocol starts out at the raw entry, and the next loop overwrites those that have a
    // handler. Should two entries share a protocol number, the later one wins.
    for (int i = 0; i < IPPROTO_MAX; i++) ip_protox[i] = static_cast<u_char>(raw - dom->dom_protosw);
    for (const struct protosw* pr = dom->dom_protosw; pr < dom->dom_protoswNPROTOSW; pr++)
        if (pr->pr_domain->dom_family == PF_INET && pr->pr_protocol != 0 && pr->pr_protocol != IPPROTO_RAW)
            ip_protox[pr->pr_protocol] = static_cast<u_char>(pr - dom->dom_protosw);
    ip_reass_init();
    ip_ids = ip_id_init();
    ip_id = static_cast<uint16_t>(time_second & 0xffff);
    ip_mtudisc_timeout_q = rt_timer_queue_create(static_cast<u_int>(ip_mtudisc_timeout));
    inet_pfil_hook = pfil_head_create(PFIL_TYPE_AF, reinterpret_cast<void*>(static_cast<uintptr_t>(AF_INET)));
    ipstat_percpu = percpu_alloc(IP_NSTATS * sizeof(uint64_t));
}

void ipintr(void*) {
    // Held for the whole run over the queue. It keeps the scratch address, the saved source route
    // and the forwarding route cache consistent from one datagram to the next.
    mutex_enter(softnet_lock);
    while (struct mbuf* m = pktq_dequeue(ip_pktq)) ip_input(m);
    mutex_exit(softnet_lock);
}

// Returns the local address that the route to dst would use, or null without a route. The result
// belongs to the cached route, so callers here copy the address out at once.
struct in_ifaddr* ip_rtaddr(struct in_addr dst) {
    struct sockaddr_in sin;
    sockaddr_in_init(&sin, &dst, 0);
    int hit;
    struct rtentry* rt = rtcache_lookup2(&ipforward_rt, sintosa(&sin), 1, &hit);
    if (rt == nullptr || rt->rt_ifa == nullptr) return nullptr;
    return ifatoia(rt->rt_ifa);
}

void ip_forward(struct mbuf* m, int srcrt) {
    struct ip* ip = mtod(m, struct ip*);
    // Flags left by the receiving interface would be taken as requests for checksum work when the
    // datagram is sent.
    m->m_pkthdr.csum_flags = 0;
    // A frame that was broadcast or multicast on the link reached other routers as well; if each
    // forwarded it, the copies would multiply.
    if ((m->m_flags & (M_BCAST | M_MCAST)) != 0 || !in_canforward(ip->ip_dst)) {
        ip_statinc(IP_STAT_CANTFORWARD);
        m_freem(m);
        return;
    }
    // A datagram that arrives with TTL 1 would leave with 0, so it expires here, before any route
    // is looked up.
    if (ip->ip_ttl <= IPTTLDEC) {
        icmp_error(m, ICMP_TIMXCEED, ICMP_TIMXCEED_INTRANS, 0, 0);
        return;
    }
    struct sockaddr_in sin;
    sockaddr_in_init(&sin, &ip->ip_dst, 0);
    int hit;
    struct rtentry* rt = rtcache_lookup2(&ipforward_rt, sintosa(&sin), 1, &hit);
    if (rt == nullptr) {
        icmp_error(m, ICMP_UNREACH, ICMP_UNREACH_NET, 0, 0);
        return;
    }

    // The front of the datagram as received, for an error.  m_pullup gives
    // the copy a header of its own, so the TTL and checksum that output
    // changes do not show through shared storage.
    const int quote = ntohs(ip->ip_len) < kForwardQuote ? ntohs(ip->ip_len) : kForwardQuote;
    struct mbuf* mcopy = m_copym(m, 0, quote, MBUF_NOWAIT);
    if (mcopy != nullptr) mcopy = m_pullup(mcopy, ip->ip_hl << 2);

    ip->ip_ttl -= IPTTLDEC;

    bool redirect = false;
    uint32_t gateway = 0;
    // A redirect makes sense when the datagram leaves by the interface it came in on, over a route
    // that is neither the default nor itself made or changed by a redirect, and the sender did not
    // choose the path.
    if (rt->rt_ifp == rcvif_of(m) && (rt->rt_flags & (RTF_DYNAMIC | RTF_MODIFIED)) == 0 &&
        satocsin(rt_getkey(rt))->sin_addr.s_addr != INADDR_ANY && ipsendredirects != 0 && srcrt == 0 &&
        rt->rt_ifa != nullptr) {
        const struct in_ifaddr* ia = ifatoia(rt->rt_ifa);
        if ((ip->ip_src.s_addr & ia->subnetmask.s_addr) == ia->subnet.s_addr) {
            redirect = true;
            gateway = (rt->rt_flags & RTF_GATEWAY) != 0 ? satocsin(rt->rt_gateway)->sin_addr.s_addr
                                                        : ip->ip_dst.s_addr;
        }
    }

    const int flags = IP_FORWARDING | (ip_directedbcast != 0 ? IP_ALLOWBROADCAST : 0);
    // ip_output consumes m whatever it returns, so the redirect decision and the gateway are
    // worked out before it, and only mcopy is used afterwards.
    const int error = ip_output(m, nullptr, &ipforward_rt, flags, nullptr, nullptr);
    if (error == 0) {
        ip_statinc(IP_STAT_FORWARD);
        if (redirect && mcopy != nullptr) {
            ip_statinc(IP_STAT_REDIRECTSENT);
            icmp_error(mcopy, ICMP_REDIRECT, ICMP_REDIRECT_HOST, gateway, 0);
        } else {
            m_freem(mcopy);
        }
        return;
    }
    ip_statinc(IP_STAT_CANTFORWARD);
    if (mcopy == nullptr) return;
    switch (error) {
    case EMSGSIZE: {
        // Output may have changed or dropped the cached route, so it is validated again before its
        // interface is asked for the MTU. Zero is reported when there is none.
        const struct rtentry* ort = rtcache_validate(&ipforward_rt);
        const int mtu = ort != nullptr && ort->rt_ifp != nullptr ? static_cast<int>(ort->rt_ifp->if_mtu) : 0;
        ip_statinc(IP_STAT_CANTFRAG);
        icmp_error(mcopy, ICMP_UNREACH, ICMP_UNREACH_NEEDFRAG, 0, mtu);
        break;
    }
    // A shortage of buffers is local and passing, so the sender gets no error for it.
    case ENOBUFS:
        m_freem(mcopy);
        break;
    default:
        icmp_error(mcopy, ICMP_UNREACH, ICMP_UNREACH_HOST, 0, 0);
        break;
    }
}

struct mbuf* ip_srcroute(void) {
    if (ip_nhops == 0) return nullptr;
    struct mbuf* m = m_get(MBUF_NOWAIT, MT_SOOPTS);
    if (m == nullptr) return nullptr;
    // Room for the first hop, the NOP with the three option bytes, the remaining ip_nhops - 1 hops
    // and the original sender. With 3 hops that makes (3 + 2) * 4 = 20 bytes.
    m->m_len = (ip_nhops + 2) * static_cast<int>(sizeof(struct in_addr));
    uint8_t* p = mtod(m, uint8_t*);
    memcpy(p, &ip_srcrt.route[ip_nhops - 1], sizeof(struct in_addr));  // the first hop back
    p += sizeof(struct in_addr);
    // The NOP pads the three bytes after it to a full word, so the addresses that follow are
    // aligned. The saved length still fits: the last hop moved out in front and the sender's
    // address takes its place.
    p[0] = IPOPT_NOP;
    p[1] = ip_srcrt.srcopt[IPOPT_OPTVAL];
    p[2] = ip_srcrt.srcopt[IPOPT_OLEN];
    p[3] = IPOPT_MINOFF;
    p += 4;
    // The remaining hops go in from last to first. For a route A, B, C from sender S, the buffer
    // holds C, then the option with B, A, S. A single hop skips the loop.
    for (int i = ip_nhops - 2; i >= 0; i--) {
        memcpy(p, &ip_srcrt.route[i], sizeof(struct in_addr));
        p += sizeof(struct in_addr);
    }
    memcpy(p, &ip_srcrt.dst, sizeof(struct in_addr));
    return m;
}

void ip_savecontrol(struct inpcb* inp, struct mbuf** mp, struct ip* ip, struct mbuf* m) {
    struct socket* so = inp->head.socket;
    struct ifnet* ifp = rcvif_of(m);
    // Appends a message and moves mp to its link field, so the list keeps the order of the calls.
    // A message that could not be allocated is left out and the rest are still linked.
    auto chain = [&mp](struct mbuf* c) {
        if (c == nullptr) return;
        *mp = c;
        mp = &c->m_next;
    };
    if ((so->so_options & (SO_RECV_TIMESTAMP | SO_OLD_TIMESTAMP)) != 0) {
        struct timeval tv;
        microtime(&tv);
        // If a socket has both options set, it gets the old 8-byte form only.
        if ((so->so_options & SO_OLD_TIMESTAMP) != 0) {
            const struct {
                int32_t sec, usec;
            } old = {static_cast<int32_t>(tv.tv_sec), static_cast<int32_t>(tv.tv_usec)};
            chain(sbcreatecontrol(const_cast<void*>(static_cast<const void*>(&old)), sizeof(old), 2, SOL_SOCKET));
        } else {
            struct {
                int64_t sec;
                int32_t usec;
                // Fills the structure to 16 bytes by name, so no uninitialised padding is copied
                // out to the receiver.
                int32_t pad;
            } now = {static_cast<int64_t>(tv.tv_sec), static_cast<int32_t>(tv.tv_usec), 0};
            static_assert(sizeof(now) == 16);
            chain(sbcreatecontrol(&now, sizeof(now), SCM_TIMESTAMP, SOL_SOCKET));
        }
    }
    if ((inp->flags & PCBF_RECV_DSTADDR) != 0)
        chain(sbcreatecontrol(&ip->ip_dst, sizeof(struct in_addr), IP_RECVDSTADDR, IPPROTO_IP));
    // Zero stands for no known interface in the messages below.
    const uint32_t index = ifp != nullptr ? ifp->if_index : 0;
    // This form reports the datagram's source and the next one its destination. A socket that
    // asked for both gets two separate messages.
    if ((inp->flags & PCBF_RECV_PKTINFO_SRC) != 0) {
        struct in_pktinfo pi = {ip->ip_src, index};
        chain(sbcreatecontrol(&pi, sizeof(pi), IP_RECVPKTINFO, IPPROTO_IP));
    }
    if ((inp->flags & PCBF_RECV_PKTINFO_DST) != 0) {
        struct in_pktinfo pi = {ip->ip_dst, index};
        chain(sbcreatecontrol(&pi, sizeof(pi), IP_PKTINFO, IPPROTO_IP));
    }
    if ((inp->flags & PCBF_RECV_IF) != 0) {
        // Only the interface index is filled in; the name and the link address are left empty.
        struct sockaddr_dl sdl = {};
        (void)sockaddr_dl_init(&sdl, sizeof(sdl), static_cast<uint16_t>(index), 0, nullptr, 0, nullptr, 0);
        chain(sbcreatecontrol(&sdl, sizeof(sdl), IP_RECVIF, IPPROTO_IP));
    }
    if ((inp->flags & PCBF_RECV_TTL) != 0) chain(sbcreatecontrol(&ip->ip_ttl, 1, IP_RECVTTL, IPPROTO_IP));
}

void ip_slowtimo(void) {
    mutex_enter(softnet_lock);
    ip_reass_slowtimo();
    mutex_exit(softnet_lock);
}

void ip_fasttimo(void) {
    if (ip_drainwanted != 0) {
        ip_reass_drain();
        ip_drainwanted = 0;
    }
}

// Merely records the request, so it does no work on the reassembly queues in its caller's context.
// Several requests before the next ip_fasttimo lead to a single drain.
void ip_drainstub(void) { ip_drainwanted = 1; }

void ip_drain(void) { ip_reass_drain(); }

}  // extern "C"
