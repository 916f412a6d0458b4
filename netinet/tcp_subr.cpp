// TCP connection blocks: the one-time set-up, the block template and
// creation, the prebuilt header of a connection, bare control segments,
// drop and close with the route metrics a connection leaves behind, the
// reassembly drain, ICMP and ICMPv6 errors and path-MTU changes, and the
// statistics.

#include "netinet/tcp_var.h"

#include <stddef.h>
#include <stdint.h>

#include <machine/atomic.h>

#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "net/route.h"
#include "netinet/icmp_var.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/ip.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_var.h"
#include "netinet/tcp_reass.h"
#include "netinet/tcp_sack.h"
#include "netinet/tcp_syncache.h"
#include "netinet/tcp_timer.h"
#include "sys/condvar.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/once.h"
#include "sys/percpu.h"
#include "sys/pool.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/spl.h"
#include "sys/systm.h"

namespace {

// The block as the kernel starts: zero but for these; the tunable part
// is filled by tcp_tcpcb_template.
constexpr struct tcpcb tcp_template_image() {
    struct tcpcb t{};
    t.partial_acks = -1;
    t.cwnd = TCP_MAXWIN_SCALED;
    t.ssthresh = TCP_MAXWIN_SCALED;
    t.rtt_min = TCPTV_MIN;
    return t;
}

}  // namespace

extern "C" {

struct inpcb_table tcbtable;
struct pool tcpcb_pool;
percpu_t* tcpstat_percpu;
int tcp_drainwanted;
const int tcp_init_win_max[11] = {1460, 1460, 2920, 2920, 4380, 7300, 8760, 10220, 11680, 13140, 14600};

struct tcpcb tcpcb_template = tcp_template_image();

}  // extern "C"

namespace {

// Initial RTT variance in slow ticks; not tunable.
constexpr int tcp_rttdflt = 3;

using reass_q = itailq<&tcp_reass_entry::reass_link>;
using time_q = itailq<&tcp_reass_entry::time_link>;
using pcb_q = itailq<&pcb_header::queue_link>;

struct socket* tcp_socket(const struct tcpcb* tp) {
    if (tp->in6pcb != nullptr) return tp->in6pcb->head.socket;
    if (tp->inpcb != nullptr) return tp->inpcb->head.socket;
    return nullptr;
}

struct route_cache* tcp_route(const struct tcpcb* tp) {
    if (tp->inpcb != nullptr) return &tp->inpcb->route;
    if (tp->in6pcb != nullptr) return &tp->in6pcb->route;
    return nullptr;
}

// Folds a one's-complement sum of 16-bit words to 16 bits.
uint32_t fold16(uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint32_t>(sum);
}

uint32_t sum_be16(const uint8_t* p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i]) << 8 | p[i + 1];
    return s;
}

// An IPv6 address's words for the pseudo-header; a link-local unicast or
// an interface- or link-local multicast address may carry its zone in
// word 1, which the wire never sees.
uint32_t sum_in6(const struct in6_addr* a) {
    uint32_t s = sum_be16(a->s6_addr, 16);
    const uint8_t mscope = a->s6_addr[1] & 0x0f;
    if (IN6_IS_ADDR_LINKLOCAL(a) || (IN6_IS_ADDR_MULTICAST(a) && (mscope == 1 || mscope == 2)))
        s -= static_cast<uint32_t>(a->s6_addr[2]) << 8 | a->s6_addr[3];
    return s;
}

int do_tcpinit() {
    in_pcbinit(&tcbtable, tcbhashsize, tcbhashsize);
    pool_init(&tcpcb_pool, sizeof(struct tcpcb), 0, 0, 0, "tcpcbpl", nullptr, SPL_SOFTNET);
    tcp_usrreq_init();
    tcp_timer_init();
    syn_cache_init();
    tcp_congctl_init();
    tcp_tcpcb_template();
    tcpipqent_init();
    tcp_sack_init();
    tcpstat_percpu = percpu_alloc(sizeof(uint64_t) * TCP_NSTATS);
    (void)vtw_earlyinit();
    callout_init(&tcp_slowtimo_ch, CALLOUT_MPSAFE);
    callout_reset(&tcp_slowtimo_ch, 1, tcp_slowtimo, nullptr);
    return 0;
}

// The route metrics a connection that moved enough data leaves for the
// next one to the same destination.
// Callers hold softnet_lock, the socket's lock under another name.
void tcp_update_route(struct tcpcb* tp, struct socket* so, struct route_cache* ro) NO_THREAD_SAFETY_ANALYSIS {
    if (so == nullptr || ro == nullptr) return;
    // Sixteen send buffers' worth makes the estimates worth keeping.
    if (!SEQ_LT(tp->iss + static_cast<tcp_seq>(so->so_snd.sb_hiwat * 16), tp->snd_max)) return;
    struct rtentry* rt = rtcache_validate(ro);
    if (rt == nullptr) return;
    const struct sockaddr* key = rt_getkey(rt);
    if (key == nullptr) return;
    if (key->sa_family == AF_INET) {
        if (satocsin(key)->sin_addr.s_addr == INADDR_ANY) return;
    } else if (key->sa_family == AF_INET6) {
        // The default route's key is ::; the estimates of one path say
        // nothing of every other.
        if (IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const struct sockaddr_in6*>(key)->sin6_addr)) return;
    } else {
        return;
    }
    struct rt_route_metrics& rmx = rt->rt_rmx;
    auto average = [](uint64_t stored, uint64_t now) -> uint64_t {
        return stored == 0 || now == 0 ? now : (stored + now) / 2;
    };
    if ((rmx.rmx_locks & RTV_RTT) == 0)
        rmx.rmx_rtt = average(rmx.rmx_rtt, static_cast<uint64_t>(static_cast<uint32_t>(tp->srtt)) * 15625);
    if ((rmx.rmx_locks & RTV_RTTVAR) == 0)
        rmx.rmx_rttvar = average(rmx.rmx_rttvar, static_cast<uint64_t>(static_cast<uint32_t>(tp->rttvar)) * 31250);
    uint32_t i = tp->ssthresh;
    if ((rmx.rmx_locks & RTV_SSTHRESH) == 0 &&
        ((i != 0 && rmx.rmx_ssthresh != 0) || i < static_cast<uint32_t>(rmx.rmx_sendpipe) / 2)) {
        const uint32_t mss = tp->seg_size;
        if (mss != 0) {
            i = (i + mss / 2) / mss;
            if (i < 2) i = 2;
            i *= mss + 40;
            rmx.rmx_ssthresh = rmx.rmx_ssthresh == 0 ? i : (rmx.rmx_ssthresh + i) / 2;
        }
    }
}

}  // namespace

extern "C" {

void tcp_statinc(unsigned int stat) {
    if (stat >= TCP_NSTATS || tcpstat_percpu == nullptr) return;
    percpu_add64(tcpstat_percpu, stat, 1);
}

void tcp_statadd(unsigned int stat, uint64_t amount) {
    if (stat >= TCP_NSTATS || tcpstat_percpu == nullptr) return;
    percpu_add64(tcpstat_percpu, stat, amount);
}

void tcp_init_common(unsigned int hlen) {
    const int h = static_cast<int>(hlen) + static_cast<int>(sizeof(struct tcphdr));
    if (h + max_linkhdr > MHLEN) panic("tcp_init");
    for (;;) {
        const unsigned int old = static_cast<unsigned int>(max_protohdr);
        if (static_cast<int>(old) >= h) break;
        if (atomic_cas_uint(reinterpret_cast<volatile unsigned int*>(&max_protohdr), old,
                            static_cast<unsigned int>(h)) == old)
            break;
    }
    ONCE_DECL(once);
    (void)RUN_ONCE(&once, do_tcpinit);
}

void tcp_init(void) {
    (void)icmp_mtudisc_callback_register(tcp_mtudisc_callback);
    tcp_init_common(sizeof(struct ip));
}

void tcp_tcpcb_template(void) {
    struct tcpcb* tp = &tcpcb_template;
    tp->peer_mss = tp->our_mss = tp->seg_size = static_cast<uint16_t>(tcp_mssdflt);
    tp->flags = 0;
    if (tcp_do_rfc1323) {
        if (tcp_do_win_scale) tp->flags |= TCPF_WSCALE_REQUESTED;
        if (tcp_do_timestamps) tp->flags |= TCPF_TS_REQUESTED;
    }
    tp->srtt = 0;
    tp->rttvar = tcp_rttdflt * 16;
    tp->rexmt_cur = TCPT_RANGESET(static_cast<uint32_t>((tp->rttvar + (tp->srtt >> 3)) >> 2), TCPTV_MIN,
                                  TCPTV_REXMTMAX);
    tp->keep_init = static_cast<uint32_t>(tcp_keepinit);
    tp->keep_idle = static_cast<uint32_t>(tcp_keepidle);
    tp->keep_intvl = static_cast<uint32_t>(tcp_keepintvl);
    tp->keep_cnt = static_cast<uint32_t>(tcp_keepcnt);
    tp->max_idle = static_cast<uint32_t>(tcp_keepintvl) * static_cast<uint32_t>(tcp_keepcnt);
    tp->msl = TCPTV_MSL;
}

struct tcpcb* tcp_newtcpcb(int family, void* pcb) {
    auto* tp = static_cast<struct tcpcb*>(pool_get(&tcpcb_pool, PR_NONBLOCK));
    if (tp == nullptr) return nullptr;
    memcpy(tp, &tcpcb_template, sizeof(*tp));
    // The template's heads point into the template.
    reass_q(tp->reass_queue).init();
    time_q(tp->time_queue).init();
    itailq<&sack_hole::sh_link>(tp->sack_holes).init();
    ilist<&syn_cache_entry::listener_link>(tp->syn_cache_list).init();
    tp->family = family;
    for (int i = 0; i < TCPT_NTIMERS; i++) {
        callout_init(&tp->timers[i], CALLOUT_MPSAFE);
        callout_setfunc(&tp->timers[i], tcp_timer_funcs[i], tp);
    }
    callout_init(&tp->delack_callout, CALLOUT_MPSAFE);

    if (family == AF_INET) {
        auto* inp = static_cast<struct inpcb*>(pcb);
        inp->ip_template.ip_ttl = static_cast<uint8_t>(ip_defttl);
        inp->head.proto_pcb = tp;
        tp->inpcb = inp;
        tp->mtudisc = ip_mtudisc;
    } else if (family == AF_INET6) {
        auto* in6p = static_cast<struct in6pcb*>(pcb);
        struct rtentry* rt = rtcache_validate(&in6p->route);
        in6p->ip6_template.ip6_hlim = static_cast<uint8_t>(in6_selecthlim(in6p, rt != nullptr ? rt->rt_ifp : nullptr));
        in6p->head.proto_pcb = tp;
        tp->in6pcb = in6p;
        tp->mtudisc = 1;
    } else {
        for (int i = 0; i < TCPT_NTIMERS; i++) callout_destroy(&tp->timers[i]);
        callout_destroy(&tp->delack_callout);
        pool_put(&tcpcb_pool, tp);
        return nullptr;
    }
    tp->ts_base = tcp_now - 1;
    (void)tcp_congctl_select(tp, tcp_congctl_global_name);
    return tp;
}

struct mbuf* tcp_template(struct tcpcb* tp) {
    struct inpcb* inp = tp->inpcb;
    struct in6pcb* in6p = tp->in6pcb;
    int hlen;
    if (tp->family == AF_INET) {
        hlen = sizeof(struct ip);
        // An IPv6 socket talking to an IPv4 peer has mapped addresses.
        if (inp == nullptr && (in6p == nullptr || !IN6_IS_ADDR_V4MAPPED(&in6pcb_laddr(in6p)) ||
                               !IN6_IS_ADDR_V4MAPPED(&in6pcb_faddr(in6p))))
            return nullptr;
    } else if (tp->family == AF_INET6) {
        hlen = sizeof(struct ip6_hdr);
        if (in6p == nullptr) return nullptr;
    } else {
        return nullptr;
    }
    const int total = hlen + static_cast<int>(sizeof(struct tcphdr));

    struct mbuf* m = tp->hdr_template;
    if (m == nullptr || m->m_len != total) {
        // Never leave the block pointing at a freed template.
        tp->hdr_template = nullptr;
        m_freem(m);
        m = m_gethdr(MBUF_NOWAIT, MT_HEADER);
        if (m == nullptr) return nullptr;
        m->m_len = m->m_pkthdr.pktlen = total;
    }
    memset(mtod(m, void*), 0, static_cast<size_t>(total));
    auto* th = reinterpret_cast<struct tcphdr*>(mtod(m, char*) + hlen);
    uint32_t sum;
    if (tp->family == AF_INET) {
        auto* ip = mtod(m, struct ip*);
        ip->ip_v = IPVERSION;
        ip->ip_hl = sizeof(struct ip) >> 2;
        ip->ip_p = IPPROTO_TCP;
        // The checksum field holds the TCP length: the header is also the
        // pseudo-header.
        ip->ip_sum = htons(sizeof(struct tcphdr));
        if (inp != nullptr) {
            ip->ip_src = inpcb_laddr(inp);
            ip->ip_dst = inpcb_faddr(inp);
            th->th_sport = inp->local_port;
            th->th_dport = inp->foreign_port;
        } else {
            memcpy(&ip->ip_src, &in6pcb_laddr(in6p).s6_addr[12], sizeof(ip->ip_src));
            memcpy(&ip->ip_dst, &in6pcb_faddr(in6p).s6_addr[12], sizeof(ip->ip_dst));
            th->th_sport = in6p->local_port;
            th->th_dport = in6p->foreign_port;
        }
        sum = sum_be16(reinterpret_cast<const uint8_t*>(&ip->ip_src), 8) + IPPROTO_TCP + sizeof(struct tcphdr);
    } else {
        auto* ip6 = mtod(m, struct ip6_hdr*);
        uint32_t flow = (in6p->flowinfo & htonl(IPV6_FLOWINFO_MASK)) | htonl(0x60000000u);
        if (ip6_auto_flowlabel)
            flow = (flow & ~htonl(IPV6_FLOWLABEL_MASK)) | htonl(ip6_randomflowlabel() & IPV6_FLOWLABEL_MASK);
        ip6->ip6_flow = flow;
        ip6->ip6_plen = htons(sizeof(struct tcphdr));
        ip6->ip6_nxt = IPPROTO_TCP;
        ip6->ip6_hlim = 0;
        ip6->ip6_src = in6pcb_laddr(in6p);
        ip6->ip6_dst = in6pcb_faddr(in6p);
        th->th_sport = in6p->local_port;
        th->th_dport = in6p->foreign_port;
        sum = sum_in6(&ip6->ip6_src) + sum_in6(&ip6->ip6_dst) + IPPROTO_TCP + sizeof(struct tcphdr);
    }
    th->th_off = sizeof(struct tcphdr) >> 2;
    th->th_sum = htons(static_cast<uint16_t>(fold16(sum)));
    return m;
}

int tcp_respond(struct tcpcb* tp, struct mbuf* mt, struct mbuf* m, struct tcphdr* th0, tcp_seq ack, tcp_seq seq,
                int flags) {
    long win = 0;
    if ((flags & TH_RST) == 0 && tp != nullptr) {
        struct socket* so = tcp_socket(tp);
        if (so != nullptr) win = sbspace(&so->so_rcv);
    }

    int family;
    int hlen;
    int tlen;  // TCP length so far
    int tcp_part = 0;
    struct tcphdr* th;
    if (m != nullptr) {
        if ((m->m_flags & M_PKTHDR) == 0) {
            m_freem(m);
            return EINVAL;
        }
        const int v = static_cast<uint8_t>(*mtod(m, char*)) >> 4;
        if (v == 4) {
            family = AF_INET;
            hlen = sizeof(struct ip);
        } else if (v == 6) {
            family = AF_INET6;
            hlen = sizeof(struct ip6_hdr);
        } else {
            m_freem(m);
            return EAFNOSUPPORT;
        }
        m->m_pkthdr.csum_flags = 0;
        tcp_part = sizeof(struct tcphdr);
        if ((flags & TH_SYN) != 0 && th0->th_off > (sizeof(struct tcphdr) >> 2)) tcp_part = th0->th_off << 2;
        if ((m->m_flags & M_EXT) == 0 && reinterpret_cast<char*>(th0) == mtod(m, char*) + hlen &&
            m->m_len >= hlen + tcp_part) {
            // Answer in place.
            m->m_len = hlen + tcp_part;
            m_freem(m->m_next);
            m->m_next = nullptr;
        } else {
            struct mbuf* n = m_gethdr(MBUF_NOWAIT, MT_HEADER);
            if (n == nullptr) {
                m_freem(m);
                return ENOBUFS;
            }
            if (hlen + tcp_part + max_linkhdr > MHLEN) {
                m_clget(n, MBUF_NOWAIT);
                if ((n->m_flags & M_EXT) == 0) {
                    m_freem(n);
                    m_freem(m);
                    return ENOBUFS;
                }
            }
            n->m_data += max_linkhdr;
            m_copydata(m, 0, hlen, mtod(n, void*));
            memcpy(mtod(n, char*) + hlen, th0, static_cast<size_t>(tcp_part));
            n->m_len = hlen + tcp_part;
            m_freem(m);
            m = n;
        }
        th = reinterpret_cast<struct tcphdr*>(mtod(m, char*) + hlen);
        if (family == AF_INET) {
            auto* ip = mtod(m, struct ip*);
            ip->ip_p = IPPROTO_TCP;
            const struct in_addr a = ip->ip_src;
            ip->ip_src = ip->ip_dst;
            ip->ip_dst = a;
        } else {
            auto* ip6 = mtod(m, struct ip6_hdr*);
            ip6->ip6_nxt = IPPROTO_TCP;
            const struct in6_addr a = ip6->ip6_src;
            ip6->ip6_src = ip6->ip6_dst;
            ip6->ip6_dst = a;
        }
        const uint16_t p = th->th_sport;
        th->th_sport = th->th_dport;
        th->th_dport = p;
        tlen = 0;
    } else {
        if (mt == nullptr) return EINVAL;
        const int v = static_cast<uint8_t>(*mtod(mt, char*)) >> 4;
        if (v == 4) {
            family = AF_INET;
            hlen = sizeof(struct ip);
        } else if (v == 6) {
            family = AF_INET6;
            hlen = sizeof(struct ip6_hdr);
        } else {
            return EAFNOSUPPORT;
        }
        m = m_gethdr(MBUF_NOWAIT, MT_HEADER);
        if (m == nullptr) return ENOBUFS;
        m_clget(m, MBUF_NOWAIT);
        if ((m->m_flags & M_EXT) == 0) {
            m_freem(m);
            return ENOBUFS;
        }
        m->m_data += max_linkhdr;
        memcpy(mtod(m, void*), mtod(mt, void*), static_cast<size_t>(mt->m_len));
        th = reinterpret_cast<struct tcphdr*>(mtod(m, char*) + hlen);
        flags = TH_ACK;
        tlen = 0;
        if (tcp_compat_42) {
            // Old peers answer a probe only when it carries data: one
            // byte, and a known one rather than whatever the cluster held.
            reinterpret_cast<uint8_t*>(th)[sizeof(struct tcphdr)] = 0;
            tlen = 1;
        }
    }

    th->th_seq = htonl(seq);
    th->th_ack = htonl(ack);
    th->th_x2 = 0;
    if (tcp_part != 0 && (flags & TH_SYN) != 0) {
        tlen += tcp_part;
    } else {
        if (tp != nullptr) {
            int shift = tp->rcv_wind_shift;
            if (shift > 31) shift = 31;
            win >>= shift;
        } else {
            win = 0;
        }
        if (win < 0) win = 0;
        if (win > TCP_MAXWIN) win = TCP_MAXWIN;
        th->th_win = htons(static_cast<uint16_t>(win));
        th->th_off = sizeof(struct tcphdr) >> 2;
        tlen += sizeof(struct tcphdr);
    }
    th->th_urp = 0;
    th->th_flags = static_cast<uint8_t>(flags);
    m->m_len = m->m_pkthdr.pktlen = hlen + tlen;
    m->m_pkthdr.rcvif = nullptr;

    struct route_cache* ro = tp != nullptr ? tcp_route(tp) : nullptr;
    struct socket* so = tp != nullptr ? tcp_socket(tp) : nullptr;
    if (family == AF_INET) {
        auto* ip = mtod(m, struct ip*);
        memset(ip, 0, 9);
        ip->ip_sum = htons(static_cast<uint16_t>(tlen));  // the pseudo-header's length
        th->th_sum = 0;
        th->th_sum = static_cast<uint16_t>(in_cksum(m, hlen + tlen));
        ip->ip_len = htons(static_cast<uint16_t>(hlen + tlen));
        ip->ip_ttl = static_cast<uint8_t>(ip_defttl);
        return ip_output(m, nullptr, ro, tp != nullptr && tp->mtudisc ? IP_MTUDISC : 0, nullptr, so);
    }
    auto* ip6 = mtod(m, struct ip6_hdr*);
    th->th_sum = 0;
    th->th_sum = static_cast<uint16_t>(in6_cksum(m, IPPROTO_TCP, sizeof(struct ip6_hdr), static_cast<uint32_t>(tlen)));
    ip6->ip6_plen = htons(static_cast<uint16_t>(tlen));
    if (tp != nullptr && tp->in6pcb != nullptr) {
        struct rtentry* rt = rtcache_validate(&tp->in6pcb->route);
        ip6->ip6_hlim = static_cast<uint8_t>(in6_selecthlim(tp->in6pcb, rt != nullptr ? rt->rt_ifp : nullptr));
    } else {
        ip6->ip6_hlim = static_cast<uint8_t>(ip6_defhlim);
    }
    ip6->ip6_flow &= ~htonl(IPV6_FLOWINFO_MASK);
    if (ip6_auto_flowlabel) ip6->ip6_flow |= htonl(ip6_randomflowlabel() & IPV6_FLOWLABEL_MASK);
    return ip6_output(m, nullptr, ro, 0, nullptr, so, nullptr);
}

int tcp_freeq(struct tcpcb* tp) {
    int freed = 0;
    reass_q q(tp->reass_queue);
    time_q tq(tp->time_queue);
    while (struct tcp_reass_entry* e = q.remove_head()) {
        tq.remove(e);
        m_freem(e->seg_mbuf);
        tcpipqent_free(e);
        freed = 1;
    }
    tp->reass_queue_len = 0;
    return freed;
}

struct tcpcb* tcp_drop(struct tcpcb* tp, int error) {
    struct socket* so = tcp_socket(tp);
    if (so == nullptr) return nullptr;
    if (TCPS_HAVERCVDSYN(tp->state)) {
        tp->state = TCPS_CLOSED;
        (void)tcp_output(tp);
        tcp_statinc(TCP_STAT_DROPS);
    } else {
        tcp_statinc(TCP_STAT_CONNDROPS);
    }
    if (error == ETIMEDOUT && tp->soft_error != 0) error = tp->soft_error;
    so->so_error = static_cast<u_short>(error);
    return tcp_close(tp);
}

struct tcpcb* tcp_close(struct tcpcb* tp) {
    struct inpcb* inp = tp->inpcb;
    struct in6pcb* in6p = tp->in6pcb;
    struct socket* so = tcp_socket(tp);
    if (inp != nullptr || in6p != nullptr) tcp_update_route(tp, so, tcp_route(tp));

    {
        splnet_scope spl;
        tp->flags |= TCPF_REASS_BUSY;
    }
    (void)tcp_freeq(tp);
    {
        splnet_scope spl;
        tp->flags &= ~TCPF_REASS_BUSY;
    }

    tcp_free_sackholes(tp);
    tcp_congctl_release(tp);
    syn_cache_cleanup(tp);
    m_freem(tp->hdr_template);
    tp->hdr_template = nullptr;
    tp->flags |= TCPF_DEAD;

    if (inp != nullptr) {
        inp->head.proto_pcb = nullptr;
        if (so != nullptr) soisdisconnected(so);
        in_pcbdetach(inp);
    } else if (in6p != nullptr) {
        in6p->head.proto_pcb = nullptr;
        if (so != nullptr) soisdisconnected(so);
        in6_pcbdetach(in6p);
    }

    tcp_statinc(TCP_STAT_CLOSED);
    for (int i = 0; i < TCPT_NTIMERS; i++) {
        (void)callout_halt(&tp->timers[i], softnet_lock);
        callout_destroy(&tp->timers[i]);
    }
    (void)callout_halt(&tp->delack_callout, softnet_lock);
    callout_destroy(&tp->delack_callout);
    pool_put(&tcpcb_pool, tp);
    return nullptr;
}

void tcp_drainstub(void) { tcp_drainwanted = 1; }

void tcp_fasttimo(void) {
    if (tcp_drainwanted) {
        tcp_drain();
        tcp_drainwanted = 0;
    }
}

void tcp_drain(void) {
    mutex_enter(softnet_lock);
    for (struct pcb_header* ph : pcb_q(tcbtable.queue)) {
        if (ph->family != AF_INET && ph->family != AF_INET6) continue;
        auto* tp = static_cast<struct tcpcb*>(ph->proto_pcb);
        if (tp == nullptr) continue;
        {
            splnet_scope spl;
            if ((tp->flags & TCPF_REASS_BUSY) != 0) continue;
            tp->flags |= TCPF_REASS_BUSY;
        }
        if (tcp_freeq(tp)) tcp_statinc(TCP_STAT_CONNSDRAINED);
        {
            splnet_scope spl;
            tp->flags &= ~TCPF_REASS_BUSY;
        }
    }
    mutex_exit(softnet_lock);
}

namespace {

// Unreachable networks and hosts do not end an established connection; a
// setup that keeps failing reports the error now, else it waits for the
// timeout in soft_error.
void notify_block(struct tcpcb* tp, struct socket* so, int error) {
    if (tp == nullptr || so == nullptr) return;
    if (tp->state == TCPS_ESTABLISHED && (error == ENETUNREACH || error == EHOSTDOWN || error == EHOSTUNREACH))
        return;
    if (tp->state < TCPS_ESTABLISHED && tp->rexmt_shift > 3 && tp->soft_error != 0)
        so->so_error = static_cast<u_short>(error);
    else
        tp->soft_error = static_cast<int16_t>(error);
    cv_broadcast(&so->so_cv);
    sorwakeup(so);
    sowwakeup(so);
}

}  // namespace

void tcp_notify(struct inpcb* inp, int error) { notify_block(intotcpcb(inp), inp->head.socket, error); }

void tcp6_notify(struct in6pcb* in6p, int error) { notify_block(in6totcpcb(in6p), in6p->head.socket, error); }

void tcp_quench(struct inpcb* inp, int) {
    struct tcpcb* tp = intotcpcb(inp);
    if (tp == nullptr) return;
    tp->cwnd = tp->seg_size;
    tp->bytes_acked = 0;
}

void tcp6_quench(struct in6pcb* in6p, int) {
    struct tcpcb* tp = in6totcpcb(in6p);
    if (tp == nullptr) return;
    tp->cwnd = tp->seg_size;
    tp->bytes_acked = 0;
}

}  // extern "C"

namespace {

// Slow start again from a small window sized for the new path MTU, and
// resend from the first unacknowledged byte.
void tcp_mtudisc_restart(struct tcpcb* tp, struct rtentry* rt) {
    if (rt->rt_rmx.rmx_mtu != 0) {
        const uint32_t mtu = static_cast<uint32_t>(rt->rt_rmx.rmx_mtu);
        const uint32_t iw = static_cast<uint32_t>(tcp_init_win);
        uint32_t cap = 2 * mtu;
        if (iw < 11 && static_cast<uint32_t>(tcp_init_win_max[iw]) > cap)
            cap = static_cast<uint32_t>(tcp_init_win_max[iw]);
        const uint32_t w = iw * mtu;
        tp->cwnd = w < cap ? w : cap;
    }
    tp->snd_nxt = tp->recovery_new_data = tp->snd_una;
    (void)tcp_output(tp);
}

}  // namespace

extern "C" {

void tcp_mtudisc(struct inpcb* inp, int) {
    struct tcpcb* tp = intotcpcb(inp);
    if (tp == nullptr) return;
    struct rtentry* rt = in_pcbrtentry(inp);
    if (rt != nullptr) {
        if ((rt->rt_flags & RTF_HOST) == 0) {
            in_rtchange(inp, 0);
            rt = in_pcbrtentry(inp);
            if (rt == nullptr) return;
        }
        tcp_mtudisc_restart(tp, rt);
    }
}

void tcp6_mtudisc(struct in6pcb* in6p, int) {
    struct tcpcb* tp = in6totcpcb(in6p);
    if (tp == nullptr) return;
    struct rtentry* rt = in6_pcbrtentry(in6p);
    if (rt != nullptr) {
        if ((rt->rt_flags & RTF_HOST) == 0) {
            in6_rtchange(in6p, 0);
            rt = in6_pcbrtentry(in6p);
            if (rt == nullptr) return;
        }
        tcp_mtudisc_restart(tp, rt);
    }
}

void tcp6_mtudisc_callback(const struct in6_addr* faddr) {
    struct sockaddr_in6 sin6 = {};
    sin6.sin6_len = sizeof(sin6);
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = *faddr;
    (void)in6_pcbnotify(&tcbtable, reinterpret_cast<const struct sockaddr*>(&sin6), 0,
                        reinterpret_cast<const struct sockaddr*>(&sa6_any), 0, PRC_MSGSIZE, nullptr, tcp6_mtudisc);
}

void tcp_mtudisc_callback(struct in_addr faddr) {
    in_pcbnotifyall(&tcbtable, faddr, EMSGSIZE, tcp_mtudisc);
    struct in6_addr mapped = {};
    mapped.s6_addr[10] = mapped.s6_addr[11] = 0xff;
    memcpy(&mapped.s6_addr[12], &faddr, sizeof(faddr));
    tcp6_mtudisc_callback(&mapped);
}

void* tcp_ctlinput(int cmd, const struct sockaddr* sa, void* arg) {
    if (sa == nullptr || sa->sa_family != AF_INET || sa->sa_len != sizeof(struct sockaddr_in)) return nullptr;
    if (cmd < 0 || cmd >= PRC_NCMDS || cmd == PRC_QUENCH) return nullptr;
    const struct in_addr faddr = satocsin(sa)->sin_addr;
    const int error = inetctlerrmap[cmd];
    auto* ip = static_cast<struct ip*>(arg);
    if (cmd >= PRC_REDIRECT_NET && cmd <= PRC_REDIRECT_TOSHOST) {
        in_pcbnotifyall(&tcbtable, faddr, error, in_rtchange);
        return nullptr;
    }
    if (cmd == PRC_MSGSIZE) {
        if (ip == nullptr || ip->ip_v != IPVERSION) return nullptr;
        const auto* th = reinterpret_cast<const struct tcphdr*>(reinterpret_cast<const char*>(ip) + (ip->ip_hl << 2));
        struct tcpcb* tp = nullptr;
        if (struct inpcb* inp = in_pcblookup_connect(&tcbtable, ip->ip_dst, th->th_dport, ip->ip_src, th->th_sport,
                                                     nullptr)) {
            tp = intotcpcb(inp);
        } else {
            struct in6_addr src6 = {}, dst6 = {};
            src6.s6_addr[10] = src6.s6_addr[11] = dst6.s6_addr[10] = dst6.s6_addr[11] = 0xff;
            memcpy(&src6.s6_addr[12], &ip->ip_src, 4);
            memcpy(&dst6.s6_addr[12], &ip->ip_dst, 4);
            struct in6pcb* in6p =
                in6_pcblookup_connect(&tcbtable, &dst6, th->th_dport, &src6, th->th_sport, 0, nullptr);
            if (in6p == nullptr) return nullptr;
            tp = in6totcpcb(in6p);
        }
        if (tp == nullptr) return nullptr;
        const tcp_seq s = ntohl(th->th_seq);
        // The ICMP header's last word ends in the next-hop MTU, just
        // before the quoted header.
        uint16_t mtu_field;
        memcpy(&mtu_field, reinterpret_cast<const char*>(ip) - sizeof(uint16_t), sizeof(mtu_field));
        const uint32_t mtu = ntohs(mtu_field);
        if (SEQ_LT(s, tp->snd_una) || SEQ_GT(s, tp->snd_max)) return nullptr;
        if (mtu >= tp->pmtu_mtu_sent) return nullptr;
        const uint32_t hdr = tcp_hdrsz(tp);
        if (mtu < tp->pmtu_mss_acked + hdr) {
            // Too small for what the path already carried: maybe forged;
            // the retransmit timer acts on it if the segment is lost.
            if ((tp->flags & TCPF_PMTU_PENDING) != 0 && SEQ_LT(tp->pmtu_icmp_seq, s)) return nullptr;
            tp->flags |= TCPF_PMTU_PENDING;
            tp->pmtu_icmp_seq = s;
            tp->pmtu_icmp_mtu = mtu_field;
            tp->pmtu_icmp_iplen = ip->ip_len;
            tp->pmtu_icmp_iphl = ip->ip_hl;
            return nullptr;
        }
        tp->flags &= ~TCPF_PMTU_PENDING;
        icmp_mtudisc(reinterpret_cast<struct icmp*>(reinterpret_cast<char*>(ip) - offsetof(struct icmp, icmp_ip)),
                     ip->ip_dst);
        return nullptr;
    }
    if (cmd == PRC_HOSTDEAD) {
        in_pcbnotifyall(&tcbtable, faddr, error, tcp_notify);
        return nullptr;
    }
    if (error == 0) return nullptr;
    if (ip != nullptr && ip->ip_v == IPVERSION) {
        const auto* th = reinterpret_cast<const struct tcphdr*>(reinterpret_cast<const char*>(ip) + (ip->ip_hl << 2));
        const int n = in_pcbnotify(&tcbtable, faddr, th->th_dport, ip->ip_src, th->th_sport, error, tcp_notify);
        if (n == 0 && syn_cache_count > 0 && (error == ENETUNREACH || error == EHOSTUNREACH || error == EHOSTDOWN)) {
            struct sockaddr_in sin = {};
            sin.sin_length = sizeof(sin);
            sin.sin_family = AF_INET;
            sin.sin_port = th->th_sport;
            sin.sin_addr = ip->ip_src;
            syn_cache_unreach(sintosa(&sin), sa, const_cast<struct tcphdr*>(th));
        }
    } else {
        in_pcbnotifyall(&tcbtable, faddr, error, tcp_notify);
    }
    return nullptr;
}

void* tcp6_ctlinput(int cmd, const struct sockaddr* sa, void* arg) {
    if (sa == nullptr || sa->sa_family != AF_INET6 || sa->sa_len != sizeof(struct sockaddr_in6)) return nullptr;
    if (cmd < 0 || cmd >= PRC_NCMDS || cmd == PRC_QUENCH) return nullptr;
    auto* d = static_cast<struct ip6_ctlinput_args*>(arg);
    const auto* sa6_src = reinterpret_cast<const struct sockaddr*>(&sa6_any);
    if (cmd >= PRC_REDIRECT_NET && cmd <= PRC_REDIRECT_TOSHOST) {
        (void)in6_pcbnotify(&tcbtable, sa, 0, sa6_src, 0, cmd, nullptr, in6_rtchange);
        return nullptr;
    }
    if (cmd != PRC_HOSTDEAD) {
        if (cmd != PRC_MSGSIZE && inet6ctlerrmap[cmd] == 0) return nullptr;
        if (d != nullptr && d->packet != nullptr) {
            struct mbuf* m = d->packet;
            const auto* src = reinterpret_cast<const struct sockaddr*>(d->source);
            if (m->m_pkthdr.pktlen < d->offset + static_cast<int>(sizeof(struct tcphdr))) {
                if (cmd == PRC_MSGSIZE) icmp6_mtudisc_update(d, 0);
                return nullptr;
            }
            struct tcphdr th;
            m_copydata(m, d->offset, sizeof(th), &th);
            if (cmd == PRC_MSGSIZE) {
                const int valid =
                    in6_pcblookup_connect(&tcbtable, &reinterpret_cast<const struct sockaddr_in6*>(sa)->sin6_addr,
                                          th.th_dport, &d->source->sin6_addr, th.th_sport, 0, nullptr) != nullptr;
                icmp6_mtudisc_update(d, valid);
                return nullptr;
            }
            const int n = in6_pcbnotify(&tcbtable, sa, th.th_dport, src, th.th_sport, cmd, nullptr, tcp6_notify);
            const int e = inet6ctlerrmap[cmd];
            if (n == 0 && syn_cache_count > 0 && (e == ENETUNREACH || e == EHOSTDOWN || e == EHOSTUNREACH))
                syn_cache_unreach(src, sa, &th);
            return nullptr;
        }
        if (d != nullptr) sa6_src = reinterpret_cast<const struct sockaddr*>(d->source);
    }
    (void)in6_pcbnotify(&tcbtable, sa, 0, sa6_src, 0, cmd, nullptr, tcp6_notify);
    return nullptr;
}

}  // extern "C"
