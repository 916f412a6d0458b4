// Raw IPv6 sockets: the payload of packets of one next header (or of every
// one) to and from user programs; the IPv6 header is always the kernel's.

#include "netinet6/raw_ip6.h"

#include <stddef.h>
#include <stdint.h>

#include "net/if.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_src.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_mroute.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_pktopts.h"
#include "netinet6/ip6_var.h"
#include "netinet6/scope6_var.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/percpu.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

#include "net/if_dl.h"  // netstat_sysctl

namespace {

constexpr int kCtlNet = 4;
// Negative because 0 is a usable offset; rip6_output computes a sum for any offset from 0 up, and
// rip6_input verifies one unless it finds this value.
constexpr int kNoChecksum = -1;
// The checksum follows the one-byte type and the one-byte code.
constexpr int kIcmp6ChecksumOffset = 2;
constexpr int kSoNoHeader = 0x100a;

bool have_interfaces() { return IFNET_FIRST() != nullptr; }

bool addr_eq(const struct in6_addr& a, const struct in6_addr& b) { return __builtin_memcmp(&a, &b, sizeof a) == 0; }

// Gives m's payload (after off) to in6p's socket; m is consumed.
void rip6_deliver(struct in6pcb* in6p, struct mbuf* m, int off, const struct sockaddr_in6* src) {
    // The caller's src is shared between deliveries and only read here.
    struct socket* so = in6p->head.socket;
    struct mbuf* opts = nullptr;
    if ((in6p->flags & RIP6_CONTROL_FLAGS) != 0) ip6_savecontrol(in6p, &opts, mtod(m, struct ip6_hdr*), m);
    // Cuts the headers off the front, so it has to follow ip6_savecontrol, which still reads the
    // IPv6 header. With no extension headers off is 40.
    m_adj(m, off);
    // A return of 0 means the receive buffer took nothing, so the data and the control mbufs are
    // still ours to free. The reader is not woken in that case.
    if (sbappendaddr(&so->so_rcv, reinterpret_cast<const struct sockaddr*>(src), m, opts) == 0) {
        m_freem(m);
        m_freem(opts);
        rip6_statinc(RIP6_STAT_FULLSOCK);
        return;
    }
    sorwakeup(so);
}

// ip6_input counted the packet delivered before handing it to a raw row.
void ip6_delivered_undo() {
    if (ip6stat_percpu == nullptr) return;
    // The reference pins this CPU's counters until percpu_putref, so the two must stay paired with
    // nothing that sleeps between them.
    auto* c = static_cast<uint64_t*>(percpu_getref(ip6stat_percpu));
    c[IP6_STAT_DELIVERED]--;
    percpu_putref(ip6stat_percpu);
}

// Builds the tree from the top down, as each step hands its node to the next as parent. The
// pcblist and stats leaves are tried only once raw6 exists; their own failures are ignored, since
// sockets work without them.
void sysctl_net_inet6_raw6_setup() {
    const struct sysctlnode* inet6 = nullptr;
    const struct sysctlnode* raw6 = nullptr;
    (void)sysctl_createv(nullptr, 0, nullptr, &inet6, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "inet6", nullptr, nullptr,
                         0, nullptr, 0, kCtlNet, PF_INET6, SYSCTL_PATH_END);
    if (sysctl_createv(nullptr, 0, &inet6, &raw6, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "raw6", "Raw IPv6 settings",
                       nullptr, 0, nullptr, 0, RAW6CTL_NODE, SYSCTL_PATH_END) != 0)
        return;
    (void)sysctl_createv(nullptr, 0, &raw6, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_STRUCT, "pcblist",
                         "Raw IPv6 control block list", sysctl_inpcblist, 0, &raw6cbtable, 0, SYSCTL_OP_CREATE,
                         SYSCTL_PATH_END);
    (void)sysctl_createv(nullptr, 0, &raw6, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_STRUCT, "stats",
                         "Raw IPv6 statistics", sysctl_net_inet6_raw6_stats, 0, nullptr, 0, RAW6CTL_STATS,
                         SYSCTL_PATH_END);
}

int sotoproto(const struct socket* so) { return so->so_proto->pr_protocol; }

}  // namespace

extern "C" {

// Holds the control blocks of the raw IPv6 sockets: attach adds to it, while input, control
// messages, interface purging and the pcblist sysctl work from it.
struct inpcb_table raw6cbtable;
// Null until rip6_init has run, which rip6_statinc allows for by dropping the count.
percpu_t* rip6stat_percpu;

void rip6_statinc(u_int stat) {
    if (rip6stat_percpu != nullptr) percpu_add64(rip6stat_percpu, stat, 1);
}

int sysctl_net_inet6_raw6_stats(SYSCTLFN_ARGS) {
    return netstat_sysctl(rip6stat_percpu, RIP6_NSTATS, SYSCTLFN_CALL(rnode));
}

void rip6_init(void) {
    sysctl_net_inet6_raw6_setup();
    // One bucket per hash is enough: raw sockets have no ports to spread over buckets, and
    // rip6_input walks the queue instead.
    in6_pcbinit(&raw6cbtable, 1, 1);
    rip6stat_percpu = percpu_alloc(RIP6_NSTATS * sizeof(uint64_t));
}

// Offers the packet to each socket whose protocol, local address and peer fit. m is consumed on
// every path and the result is RIP6_INPUT_DONE throughout, so the caller must not go on parsing
// the packet.
int rip6_input(struct mbuf** mp, int* offp, int proto) {
    struct mbuf* m = *mp;
    const int off = *offp;
    const struct ip6_hdr* ip6 = mtod(m, const struct ip6_hdr*);
    rip6_statinc(RIP6_STAT_IPACKETS);

    // Mapped addresses stand for IPv4 peers and have no place in a real IPv6 header. Such a packet
    // goes quietly, with no ICMPv6 error and no "no socket" count.
    if (IN6_IS_ADDR_V4MAPPED(&ip6->ip6_src) || IN6_IS_ADDR_V4MAPPED(&ip6->ip6_dst)) {
        m_freem(m);
        return RIP6_INPUT_DONE;
    }
    struct sockaddr_in6 src = {};
    src.sin6_len = sizeof src;
    src.sin6_family = AF_INET6;
    src.sin6_addr = ip6->ip6_src;
    // Moves the zone from inside the address to the scope id, the form user programs expect. The
    // matching below keeps using ip6->ip6_src, which still has the zone embedded like the
    // addresses in the control blocks.
    if (sa6_recoverscope(&src) != 0) {
        m_freem(m);
        return RIP6_INPUT_DONE;
    }

    struct in6pcb* last = nullptr;
    for (struct pcb_header* ph : itailq<&pcb_header::queue_link>(raw6cbtable.queue)) {
        // The cast below is valid only for an IPv6 control block, so the family is tested first.
        if (ph->family != AF_INET6) continue;
        auto* in6p = reinterpret_cast<struct in6pcb*>(ph);
        const uint8_t nxt = in6p->ip6_template.ip6_nxt;
        // A socket opened with protocol 0 takes every next header; one opened for 58 skips a
        // packet carrying 17.
        if (nxt != 0 && nxt != proto) continue;
        // An unspecified address in the control block is a wildcard: an unbound socket takes any
        // destination, and an unconnected one any source.
        if (!IN6_IS_ADDR_UNSPECIFIED(&in6pcb_laddr(in6p)) && !addr_eq(in6pcb_laddr(in6p), ip6->ip6_dst)) continue;
        if (!IN6_IS_ADDR_UNSPECIFIED(&in6pcb_faddr(in6p)) && !addr_eq(in6pcb_faddr(in6p), ip6->ip6_src)) continue;
        // Each socket that asked for checksums has the payload verified and counted again. A bad
        // sum only makes this socket miss the packet; the others may still get it. The offset
        // itself plays no part, as a correct sum over the whole payload comes out as 0.
        if (in6p->checksum_offset != kNoChecksum) {
            rip6_statinc(RIP6_STAT_ISUM);
            if (in6_cksum(m, static_cast<uint8_t>(proto), static_cast<uint32_t>(off),
                          static_cast<uint32_t>(m->m_pkthdr.pktlen - off)) != 0) {
                rip6_statinc(RIP6_STAT_BADSUM);
                continue;
            }
        }
        // Delivery runs one match behind, so that the final socket gets m itself. With matches A,
        // B and C, finding B sends a copy to A, finding C sends a copy to B, and C gets the
        // original after the loop: two copies for three sockets, none for one.
        if (last != nullptr) {
            struct mbuf* n = m_copym(m, 0, M_COPYALL, MBUF_NOWAIT);
            // When no mbuf is free for the copy, that socket just misses the packet.
            if (n != nullptr) rip6_deliver(last, n, off, &src);
        }
        last = in6p;
    }
    if (last != nullptr) {
        rip6_deliver(last, m, off, &src);
        return RIP6_INPUT_DONE;
    }

    // Also reached when sockets matched but each of them failed the checksum.
    rip6_statinc(RIP6_STAT_NOSOCK);
    if ((m->m_flags & M_MCAST) != 0) rip6_statinc(RIP6_STAT_NOSOCKMCAST);
    // IPPROTO_NONE says that nothing follows, so there is no unknown protocol to report to the
    // sender.
    if (proto == IPPROTO_NONE) {
        m_freem(m);
    } else {
        struct ifnet* rcvif = m->m_pkthdr.rcvif;
        if (rcvif != nullptr) in6_ifstat_inc(rcvif, IP6_IFSTAT_IN_PROTOUNKNOWN);
        const uint8_t* prvnxt = ip6_get_prevhdr(m, off);
        // The ICMPv6 error points at the offending next header byte, counted from the start of the
        // packet. In the fixed header that is 6, after 4 bytes of version, class and flow and 2 of
        // payload length. It is worked out first because icmp6_error takes m.
        const int pointer = prvnxt != nullptr ? static_cast<int>(prvnxt - mtod(m, const uint8_t*)) : 6;
        icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_NEXTHEADER, pointer);
    }
    ip6_delivered_undo();
    return RIP6_INPUT_DONE;
}

// Consumes m and control whatever the outcome, and may rewrite dst to embed its zone. Failures
// that still hold the packet go to bad; those where an mbuf call has already given it up go to
// freectl.
int rip6_output(struct mbuf* m, struct socket* so, struct sockaddr_in6* dst, struct mbuf* control) {
    struct in6pcb* in6p = sotoin6pcb(so);
    const int proto = sotoproto(so);
    // Taken before the IPv6 header is prepended, so it is the payload length alone.
    const int plen = m->m_pkthdr.pktlen;
    // Stays uninitialised without control data, so every use of it hangs on control being
    // non-null, the clean-up included.
    struct ip6_pktopts opt;
    struct ip6_pktopts* optp = in6p->output_options;
    struct ifnet* oifp = nullptr;
    uint8_t type = 0, code = 0;
    bool ambiguous = false;
    int error = 0;

    if (control != nullptr) {
        // Zeroed first, so that the clean-up may clear what a failed parse left.
        __builtin_memset(&opt, 0, sizeof opt);
        error = ip6_setpktopts(control, &opt, in6p->output_options, kauth_cred_get(), proto);
        if (error != 0) goto bad;
        optp = &opt;
    }
    // A connected socket's peer had its zone embedded by connect, so this is done only for an
    // address given with the send.
    if ((so->so_state & SS_ISCONNECTED) == 0) {
        ambiguous = dst->sin6_scope_id == 0 && ip6_use_defzone == 0;
        error = sa6_embedscope(dst, ip6_use_defzone);
        if (error != 0) goto bad;
    }
    if (proto == IPPROTO_ICMPV6) {
        // The header must be contiguous before it is read through a pointer. When m_pullup fails
        // it has already freed the chain, hence freectl.
        if (m->m_len < static_cast<int>(sizeof(struct icmp6_hdr))) {
            m = m_pullup(m, sizeof(struct icmp6_hdr));
            if (m == nullptr) {
                error = ENOBUFS;
                goto freectl;
            }
        }
        const auto* icmp6 = mtod(m, const struct icmp6_hdr*);
        // Kept in locals because ip6_output consumes the packet before the statistics need them.
        type = icmp6->icmp6_type;
        code = icmp6->icmp6_code;
    }
    m = m_prepend_len(m, sizeof(struct ip6_hdr), MBUF_NOWAIT);
    if (m == nullptr) {
        error = ENOBUFS;
        goto freectl;
    }
    {
        auto* ip6 = mtod(m, struct ip6_hdr*);
        __builtin_memset(ip6, 0, sizeof *ip6);
        ip6->ip6_dst = dst->sin6_addr;
        struct in6_addr* src =
            in6_selectsrc(dst, optp, in6p->moptions, &in6p->route, &in6pcb_laddr(in6p), &oifp, &error);
        if (src == nullptr) {
            // Makes sure a missing source address can't be reported to the caller as success.
            if (error == 0) error = EADDRNOTAVAIL;
            goto bad;
        }
        ip6->ip6_src = *src;
        // The destination came without a zone and there is no default one, so it takes the zone of
        // the interface that source selection picked.
        if (oifp != nullptr && ambiguous) {
            error = in6_setscope(&ip6->ip6_dst, oifp, nullptr);
            if (error != 0) goto bad;
        }
        // Clears the top four bits of the socket's flow information and puts version 6 there:
        // 0x00012345 becomes 0x60012345. Both masks are in network order, like the field.
        ip6->ip6_flow = (in6p->flowinfo & ~htonl(0xf0000000u)) | htonl(0x60000000u);
        // A payload above IPV6_MAXPACKET (65535) doesn't fit the 16-bit field, so 0 is stored in
        // its place.
        ip6->ip6_plen = plen <= IPV6_MAXPACKET ? htons(static_cast<uint16_t>(plen)) : 0;
        ip6->ip6_nxt = in6p->ip6_template.ip6_nxt;
        ip6->ip6_hlim = static_cast<uint8_t>(in6_selecthlim(in6p, oifp));
    }
    {
        // ICMPv6 gets its checksum from the kernel whatever the socket's setting; other protocols
        // only when an offset was set. For ICMPv6 a payload of 3 bytes fails the check below with
        // EINVAL and 4 pass.
        const int off = proto == IPPROTO_ICMPV6 ? kIcmp6ChecksumOffset : in6p->checksum_offset;
        if (off >= 0) {
            // The whole field must lie inside the payload.
            if (plen < off + 2) {
                error = EINVAL;
                goto bad;
            }
            // Offsets into the packet now include the 40-byte header, so for ICMPv6 this is 42.
            const int at = static_cast<int>(sizeof(struct ip6_hdr)) + off;
            const uint16_t zero = 0;
            // The field must be zero while the sum is taken, or the user's bytes there would be
            // added in. The copy may replace shared mbufs, so m is reassigned and the header is
            // looked up afresh for the sum.
            m = m_copyback_cow(m, at, 2, &zero, MBUF_NOWAIT);
            if (m == nullptr) {
                error = ENOBUFS;
                goto freectl;
            }
            const uint16_t sum = static_cast<uint16_t>(
                in6_cksum(m, mtod(m, struct ip6_hdr*)->ip6_nxt, sizeof(struct ip6_hdr), static_cast<uint32_t>(plen)));
            m = m_copyback_cow(m, at, 2, &sum, MBUF_NOWAIT);
            if (m == nullptr) {
                error = ENOBUFS;
                goto freectl;
            }
        }
    }
    // Source selection may have left an interface here; cleared so that the statistics see only
    // the one ip6_output reports.
    oifp = nullptr;
    error = ip6_output(m, optp, &in6p->route, 0, in6p->moptions, so, &oifp);
    // ip6_output has taken the packet, whether it failed or not.
    m = nullptr;
    if (proto == IPPROTO_ICMPV6) {
        if (oifp != nullptr) icmp6_ifoutstat_inc(oifp, type, code);
        // One counter per message type: an echo request, type 128, adds to ICMP6_STAT_OUTHIST +
        // 128. Neither branch looks at error, so failed sends are counted too.
        icmp6_statinc(ICMP6_STAT_OUTHIST + type);
    } else {
        rip6_statinc(RIP6_STAT_OPACKETS);
    }
    goto freectl;

bad:
    m_freem(m);
// bad falls through to here, so both ways out release the options and the control mbuf.
freectl:
    if (control != nullptr) {
        ip6_clearpktopts(&opt, -1);
        m_freem(control);
    }
    return error;
}

// Passes a network error or a redirect for a destination on to the raw sockets concerned. The
// result is null on every path.
void* rip6_ctlinput(int cmd, const struct sockaddr* sa, void* arg) {
    if (sa == nullptr || sa->sa_len != sizeof(struct sockaddr_in6) || sa->sa_family != AF_INET6) return nullptr;
    // Has to precede the lookup in inet6ctlerrmap, which cmd indexes.
    if (cmd < 0 || cmd >= PRC_NCMDS) return nullptr;
    auto* ip6cp = static_cast<struct ip6_ctlinput_args*>(arg);
    // Redirects and dead hosts concern everyone who talks to the destination, so the details of
    // the packet that caused them are dropped and the source becomes the wildcard. Other commands
    // with no error mapped end here, except PRC_MSGSIZE, which is needed for path MTU.
    if ((cmd >= PRC_REDIRECT_NET && cmd <= PRC_REDIRECT_TOSHOST) || cmd == PRC_HOSTDEAD)
        ip6cp = nullptr;
    else if (cmd != PRC_MSGSIZE && inet6ctlerrmap[cmd] == 0)
        return nullptr;

    const struct sockaddr_in6* sa6_src = &sa6_any;
    void* cmdarg = nullptr;
    if (ip6cp != nullptr) {
        sa6_src = ip6cp->source;
        cmdarg = ip6cp->argument;
    }
    if (cmd == PRC_MSGSIZE && ip6cp != nullptr && ip6cp->ip6 != nullptr) {
        const auto* sa6 = reinterpret_cast<const struct sockaddr_in6*>(sa);
        struct in6pcb* in6p =
            in6_pcblookup_connect(&raw6cbtable, &sa6->sin6_addr, 0, &sa6_src->sin6_addr, 0, 0, nullptr);
        // The report counts as valid only if a socket is found for this address pair and was
        // opened for the same, nonzero protocol. icmp6_mtudisc_update is called either way and
        // told which case it is.
        const bool valid =
            in6p != nullptr && in6p->ip6_template.ip6_nxt != 0 && in6p->ip6_template.ip6_nxt == ip6cp->next_header;
        icmp6_mtudisc_update(ip6cp, valid ? 1 : 0);
    }
    (void)in6_pcbnotify(&raw6cbtable, sa, 0, reinterpret_cast<const struct sockaddr*>(sa6_src), 0, cmd, cmdarg,
                        in6_rtchange);
    return nullptr;
}

int rip6_ctloutput(int op, struct socket* so, struct sockopt* sopt) {
    if (sopt->sopt_level == SOL_SOCKET && sopt->sopt_name == kSoNoHeader) {
        // The header is never delivered: the option only reports that.
        if (op == PRCO_GETOPT) return sockopt_setint(sopt, 1);
        if (op != PRCO_SETOPT) return 0;
        int v = 0;
        const int error = sockopt_getint(sopt, &v);
        if (error != 0) return error;
        // Setting any nonzero value succeeds and changes nothing; 0 would ask for the header and
        // is refused.
        return v == 0 ? EINVAL : 0;
    }
    if (sopt->sopt_level == IPPROTO_IPV6) {
        switch (sopt->sopt_name) {
            case IPV6_CHECKSUM:
                return ip6_raw_ctloutput(op, so, sopt);
            case MRT6_DONE:
            case MRT6_ADD_MIF:
            case MRT6_DEL_MIF:
            case MRT6_ADD_MFC:
            case MRT6_DEL_MFC:
            case MRT6_PIM:
            case MRT6_INIT:
                // Multicast routing options can be set or read; any other operation is refused
                // here instead of falling through to ip6_ctloutput.
                if (op == PRCO_SETOPT) return ip6_mrouter_set(so, sopt);
                if (op == PRCO_GETOPT) return ip6_mrouter_get(so, sopt);
                return EINVAL;
            default:
                break;
        }
    }
    return ip6_ctloutput(op, so, sopt);
}

// Requests arrive through the separate functions in rip6_usrreqs, so getting here is a kernel bug.
int rip6_usrreq(struct socket*, int, struct mbuf*, struct mbuf*, struct mbuf*, struct lwp*) { panic("rip6_usrreq"); }

}  // extern "C"

// ---- The user requests.

namespace {

void rip6_detach(struct socket* so) {
    struct in6pcb* in6p = sotoin6pcb(so);
    // Multicast routing must stop before its socket goes, or it would keep using a control block
    // that no longer exists.
    if (so == ip6_mrouter) (void)ip6_mrouter_done();
    if (in6p->icmp6_filter != nullptr) {
        // The size must match the kmem_alloc in rip6_attach_wrapper. The filter goes before
        // in6_pcbdetach, after which in6p may not be touched.
        kmem_free(in6p->icmp6_filter, sizeof(struct icmp6_filter));
        in6p->icmp6_filter = nullptr;
    }
    in6_pcbdetach(in6p);
}

int rip6_attach_wrapper(struct socket* so, int proto) {
    // Comes before every return, so the socket has its lock even when attach fails.
    sosetlock(so);
    // Raw sockets need privilege; asking first means a refusal leaves no buffer space or control
    // block to undo.
    int error = kauth_authorize_network(kauth_cred_get(), KAUTH_NETWORK_SOCKET, KAUTH_REQ_NETWORK_SOCKET_RAWSOCK,
                                        reinterpret_cast<void*>(static_cast<intptr_t>(AF_INET6)),
                                        reinterpret_cast<void*>(static_cast<intptr_t>(SOCK_RAW)),
                                        reinterpret_cast<void*>(static_cast<intptr_t>(sotoproto(so))));
    if (error != 0) return error;
    {
        // Holds the raised level to the end of this block and drops it on the early returns as
        // well.
        splsoftnet_scope spl;
        error = soreserve(so, RIP6_SENDSPACE, RIP6_RECVSPACE);
        if (error != 0) return error;
        error = in6_pcballoc(so, &raw6cbtable);
        if (error != 0) return error;
    }
    struct in6pcb* in6p = sotoin6pcb(so);
    // Serves both directions: rip6_input matches packets against it and rip6_output writes it into
    // the header.
    in6p->ip6_template.ip6_nxt = static_cast<uint8_t>(proto);
    in6p->checksum_offset = kNoChecksum;
    auto* filter = static_cast<struct icmp6_filter*>(kmem_alloc(sizeof(struct icmp6_filter), KM_SLEEPOK));
    if (filter == nullptr) {
        // Undoes in6_pcballoc, so a failed attach leaves no control block in raw6cbtable.
        in6_pcbdetach(in6p);
        return ENOMEM;
    }
    // A new socket sees every ICMPv6 type until the program narrows the filter.
    ICMP6_FILTER_SETPASSALL(filter);
    in6p->icmp6_filter = filter;
    return 0;
}

void rip6_detach_wrapper(struct socket* so) { rip6_detach(so); }

int rip6_accept_wrapper(struct socket*, struct mbuf*) { return EOPNOTSUPP; }

// The address checks connect and bind share; sin6 gets its zone embedded.
int rip6_check_addr(struct mbuf* nam, struct sockaddr_in6** out, bool* ambiguous) {
    // The exact length is checked before the mbuf is read as a sockaddr_in6.
    if (nam->m_len != static_cast<int>(sizeof(struct sockaddr_in6))) return EINVAL;
    if (!have_interfaces()) return EADDRNOTAVAIL;
    auto* sin6 = mtod(nam, struct sockaddr_in6*);
    if (sin6->sin6_family != AF_INET6) return EAFNOSUPPORT;
    *ambiguous = sin6->sin6_scope_id == 0 && ip6_use_defzone == 0;
    *out = sin6;
    // Writes the zone into the caller's mbuf, so ambiguous is worked out beforehand from the scope
    // id as the user gave it.
    return sa6_embedscope(sin6, ip6_use_defzone);
}

int rip6_connect_wrapper(struct socket* so, struct mbuf* nam, struct lwp*) REQUIRES(*so->so_lock) {
    struct in6pcb* in6p = sotoin6pcb(so);
    struct sockaddr_in6* sin6 = nullptr;
    bool ambiguous = false;
    int error = rip6_check_addr(nam, &sin6, &ambiguous);
    if (error != 0) return error;
    struct ifnet* ifp = nullptr;
    struct in6_addr* src =
        in6_selectsrc(sin6, in6p->output_options, in6p->moptions, &in6p->route, &in6pcb_laddr(in6p), &ifp, &error);
    if (src == nullptr) return error != 0 ? error : EADDRNOTAVAIL;
    if (ifp != nullptr && ambiguous) {
        error = in6_setscope(&sin6->sin6_addr, ifp, nullptr);
        if (error != 0) return error;
    }
    // Both addresses are stored only after the last check, so a failed connect leaves them as they
    // were. soisconnected follows because rip6_send_wrapper trusts the peer address once that
    // state is set.
    in6pcb_laddr(in6p) = *src;
    in6pcb_faddr(in6p) = sin6->sin6_addr;
    soisconnected(so);
    return 0;
}

int rip6_connect2_wrapper(struct socket*, struct socket*) { return EOPNOTSUPP; }

int rip6_bind_wrapper(struct socket* so, struct mbuf* nam, struct lwp*) {
    if (nam->m_len != static_cast<int>(sizeof(struct sockaddr_in6))) return EINVAL;
    if (!have_interfaces()) return EADDRNOTAVAIL;
    auto* sin6 = mtod(nam, struct sockaddr_in6*);
    if (sin6->sin6_family != AF_INET6) return EADDRNOTAVAIL;
    const int error = sa6_embedscope(sin6, ip6_use_defzone);
    if (error != 0) return error;
    if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) return EADDRNOTAVAIL;
    // The unspecified address skips the lookup and leaves the socket open to any destination. Any
    // other must belong to an interface here and be in a usable state. The zone was embedded
    // earlier so that link-local addresses compare equal to the stored ones.
    if (!IN6_IS_ADDR_UNSPECIFIED(&sin6->sin6_addr)) {
        struct ifaddr* ifa = ifa_ifwithaddr(reinterpret_cast<const struct sockaddr*>(sin6));
        if (ifa == nullptr) return EADDRNOTAVAIL;
        constexpr uint32_t kUnusable =
            IN6_IFF_ANYCAST | IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED | IN6_IFF_DETACHED | IN6_IFF_DEPRECATED;
        if ((ifatoia6(ifa)->flags6 & kUnusable) != 0) return EADDRNOTAVAIL;
    }
    in6pcb_laddr(sotoin6pcb(so)) = sin6->sin6_addr;
    return 0;
}

int rip6_listen_wrapper(struct socket*, struct lwp*) { return EOPNOTSUPP; }

int rip6_disconnect_wrapper(struct socket* so) {
    if ((so->so_state & SS_ISCONNECTED) == 0) return ENOTCONN;
    // Back to the wildcard, so rip6_input again accepts any source. The local address stays, even
    // if connect chose it.
    in6pcb_faddr(sotoin6pcb(so)) = in6_addr{};
    so->so_state &= ~SS_ISCONNECTED;
    return 0;
}

int rip6_shutdown_wrapper(struct socket* so) {
    socantsendmore(so);
    return 0;
}

int rip6_abort_wrapper(struct socket* so) {
    // Has to come before rip6_detach, which takes the control block away.
    soisdisconnected(so);
    rip6_detach(so);
    return 0;
}

int rip6_ioctl_wrapper(struct socket* so, u_long cmd, void* data, struct ifnet* ifp) {
    return in6_control(so, cmd, data, ifp);
}

int rip6_stat_wrapper(struct socket*, struct stat*) { return 0; }

int rip6_peeraddr_wrapper(struct socket* so, struct mbuf* nam) {
    in6_setpeeraddr(sotoin6pcb(so), nam);
    return 0;
}

int rip6_sockaddr_wrapper(struct socket* so, struct mbuf* nam) {
    in6_setsockaddr(sotoin6pcb(so), nam);
    return 0;
}

int rip6_rcvd_wrapper(struct socket*, int, struct lwp*) { return EOPNOTSUPP; }
int rip6_recvoob_wrapper(struct socket*, struct mbuf*, int) { return EOPNOTSUPP; }

// Owns m and control: rip6_output consumes them, and the error path here frees both. An address is
// required on an unconnected socket and refused on a connected one.
int rip6_send_wrapper(struct socket* so, struct mbuf* m, struct mbuf* nam, struct mbuf* control, struct lwp*) {
    struct in6pcb* in6p = sotoin6pcb(so);
    struct sockaddr_in6 dst = {};
    int error = 0;
    if ((so->so_state & SS_ISCONNECTED) != 0) {
        if (nam != nullptr) {
            error = EISCONN;
        } else {
            dst.sin6_len = sizeof dst;
            dst.sin6_family = AF_INET6;
            // This address already has its zone embedded. The scope id stays 0, which does no harm
            // because rip6_output skips the embedding for connected sockets.
            dst.sin6_addr = in6pcb_faddr(in6p);
        }
    } else if (nam == nullptr) {
        error = ENOTCONN;
    } else if (nam->m_len != static_cast<int>(sizeof(struct sockaddr_in6))) {
        error = EINVAL;
    } else if (mtod(nam, const struct sockaddr*)->sa_family != AF_INET6) {
        error = EAFNOSUPPORT;
    } else {
        // A private copy, so that rip6_output can embed the zone without changing the caller's
        // mbuf.
        __builtin_memcpy(&dst, mtod(nam, const void*), sizeof dst);
    }
    if (error != 0) {
        m_freem(m);
        m_freem(control);
        return error;
    }
    return rip6_output(m, so, &dst, control);
}

int rip6_sendoob_wrapper(struct socket*, struct mbuf* m, struct mbuf* control) {
    // Refusing the request still means disposing of the mbufs, as the send path does.
    m_freem(m);
    m_freem(control);
    return EOPNOTSUPP;
}

int rip6_purgeif_wrapper(struct socket*, struct ifnet* ifp) {
    // The lock is taken here and is not recursive, so the caller must not already hold it. It
    // covers all three steps: sockets are handled both before and after in6_purgeif removes the
    // interface's addresses.
    mutex_enter(softnet_lock);
    in6_pcbpurgeif0(&raw6cbtable, ifp);
    in6_purgeif(ifp);
    in6_pcbpurgeif(&raw6cbtable, ifp);
    mutex_exit(softnet_lock);
    return 0;
}

int rip6_usrreq_wrapper(struct socket* so, int req, struct mbuf* m, struct mbuf* nam, struct mbuf* control,
                        struct lwp* l) {
    return rip6_usrreq(so, req, m, nam, control, l);
}

}  // namespace

// C++ wants designated initialisers in declaration order, so a new entry goes where proto_usrreqs
// declares it.
extern "C" const struct proto_usrreqs rip6_usrreqs = {
    .pr_attach = rip6_attach_wrapper,
    .pr_detach = rip6_detach_wrapper,
    .pr_accept = rip6_accept_wrapper,
    .pr_connect = rip6_connect_wrapper,
    .pr_connect2 = rip6_connect2_wrapper,
    .pr_bind = rip6_bind_wrapper,
    .pr_listen = rip6_listen_wrapper,
    .pr_disconnect = rip6_disconnect_wrapper,
    .pr_shutdown = rip6_shutdown_wrapper,
    .pr_abort = rip6_abort_wrapper,
    .pr_ioctl = rip6_ioctl_wrapper,
    .pr_stat = rip6_stat_wrapper,
    .pr_peeraddr = rip6_peeraddr_wrapper,
    .pr_sockaddr = rip6_sockaddr_wrapper,
    .pr_rcvd = rip6_rcvd_wrapper,
    .pr_recvoob = rip6_recvoob_wrapper,
    .pr_send = rip6_send_wrapper,
    .pr_sendoob = rip6_sendoob_wrapper,
    .pr_purgeif = rip6_purgeif_wrapper,
    .pr_usrreq = rip6_usrreq_wrapper,
};
