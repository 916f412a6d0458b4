// The SYN cache (netinet/tcp_syncache.h).  A SYN to a listener costs one
// pool item: the entry sends and retransmits the SYN-ACK itself and makes
// the socket only when the handshake completes.  Under a flood the
// per-bucket and global limits evict the oldest entries; the hash secrets
// are drawn afresh whenever the cache is empty, so no entry ever has to
// move between buckets.

#include "netinet/tcp_syncache.h"

#include "lib/libkern/libkern.h"
#include "net/route.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "netinet/tcp.h"
#include "netinet/tcp_fsm.h"
#include "netinet/tcp_seq.h"
#include "netinet/tcp_timer.h"
#include "netinet/tcp_var.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "sys/callout.h"
#include "sys/cprng.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/pool.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/spl.h"
#include "sys/time.h"
#include <machine/intr.h>

extern "C" {
struct syn_cache_bucket tcp_syn_cache[tcp_syn_cache_size];
// Linked entries, the sum of the bucket lengths: syn_cache_insert and syn_cache_rm change it
// together with the bucket's own count. An entry that is marked dead and waits for its timer is no
// longer counted.
int syn_cache_count;
int tcp_syn_cache_limit = TCP_SYN_CACHE_LIMIT_DEFAULT;
int tcp_syn_bucket_limit = TCP_SYN_BUCKET_LIMIT_DEFAULT;
uint32_t syn_hash1, syn_hash2;
}

namespace {

struct pool syn_cache_pool;

using bucket_queue = itailq<&syn_cache_entry::bucket_link>;
using listener_list = ilist<&syn_cache_entry::listener_link>;

// The first SYN-ACK interval, 3 s.
constexpr uint32_t kFirstInterval = 6;

// Intervals are in half-second ticks. A backoff factor of 4, for example, gives 6 * 4 = 24, or 12
// s, before the result is clamped to the TCP timer range. The caller keeps shift inside
// tcp_backoff; syn_cache_timer gives up at TCP_MAXRXTSHIFT before it would step past it.
uint32_t backoff_interval(uint16_t shift) {
    return TCPT_RANGESET(kFirstInterval * static_cast<uint32_t>(tcp_backoff[shift]), TCPTV_MIN, TCPTV_REXMTMAX);
}

// Copying through memcpy avoids an unaligned or aliased load; the value keeps the byte order it
// had in memory.
uint32_t load32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
uint16_t load16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// IPv6 socket address offsets: port 2, address 8..24.
constexpr size_t kSin6Port = offsetof(struct sockaddr_in6, sin6_port);
constexpr size_t kSin6Addr = offsetof(struct sockaddr_in6, sin6_addr);
// The receive-control option bits of an IPv6 pcb a new connection inherits.
constexpr uint32_t kIn6ControlOpts = 0xc07f0000u;

// Mixes the ports and the peer address with both secrets. For IPv6 the first and last words of the
// address take part, so peers that differ just in the middle 64 bits share a hash, and the full
// address compare in syn_cache_lookup tells them apart.
uint32_t syn_hash(const struct sockaddr* src, const struct sockaddr* dst) {
    const auto* s = reinterpret_cast<const uint8_t*>(src);
    const auto* d = reinterpret_cast<const uint8_t*>(dst);
    // Ports as stored, read as 16-bit values; the local address is left out.
    const uint32_t ports = static_cast<uint32_t>(load16(s + 2)) + static_cast<uint32_t>(load16(d + 2)) * 65536u;
    switch (src->sa_family) {
    case AF_INET:
        return (ports ^ syn_hash2) * (load32(s + 4) ^ syn_hash1);
    case AF_INET6:
        return ((ports ^ syn_hash2) * (load32(s + kSin6Addr) ^ load32(s + kSin6Addr + 12) ^ syn_hash1)) &
               0x7fffffffu;
    // Reached for addresses that storable() refuses, so bucket 0 is merely a valid index for them.
    default:
        return 0;
    }
}

// An address of no Internet family, or longer than an entry holds, can
// match nothing and is never stored.
bool storable(const struct sockaddr* sa) {
    return sa->sa_len <= SYN_CACHE_SOCKADDR_ROOM &&
           ((sa->sa_family == AF_INET && sa->sa_len >= sizeof(struct sockaddr_in)) ||
            (sa->sa_family == AF_INET6 && sa->sa_len >= SYN_CACHE_SOCKADDR_ROOM));
}

// Finds the listener's socket through whichever pcb it has, IPv4 or IPv6. The result is null once
// syn_cache_rm has cleared sc_listener.
struct socket* listener_socket(const struct syn_cache_entry* sc) {
    struct tcpcb* tp = sc->sc_listener;
    if (tp == nullptr) return nullptr;
    if (tp->inpcb != nullptr) return tp->inpcb->head.socket;
    if (tp->in6pcb != nullptr) return tp->in6pcb->head.socket;
    return nullptr;
}

// Off its bucket and its listener's list, timer stopped.  Network
// interrupts blocked by the caller.
void syn_cache_rm(struct syn_cache_entry* sc) {
    struct syn_cache_bucket* scp = &tcp_syn_cache[sc->bucket_index];
    bucket_queue(scp->queue).remove(sc);
    scp->length--;
    sc->sc_listener = nullptr;
    listener_list::remove(sc);
    callout_stop(&sc->sc_timer);
    syn_cache_count--;
}

// The timer frees the entry: a handler already waiting for softnet_lock
// must not find freed memory, so the entry is only marked and the timer
// rescheduled, unless its handler is that waiting one.
void syn_cache_put(struct syn_cache_entry* sc) {
    if (sc->sc_ip_opts != nullptr) {
        m_freem(sc->sc_ip_opts);
        sc->sc_ip_opts = nullptr;
    }
    rtcache_free(&sc->sc_route);
    sc->sc_flags |= SYNF_DEAD;
    // callout_invoking holds from the moment the timer fires until its handler calls callout_ack.
    // In that state the waiting handler will see SYNF_DEAD and free the entry, so a second run
    // must not be scheduled.
    if (!callout_invoking(&sc->sc_timer)) callout_schedule(&sc->sc_timer, 1);
}

// Called from the timer handler alone, where no other run of the callout can still be pending on
// the entry.
void syn_cache_free(struct syn_cache_entry* sc) {
    callout_destroy(&sc->sc_timer);
    splnet_scope s;
    pool_put(&syn_cache_pool, sc);
}

// The initial congestion window of a new connection.
uint32_t initial_window(const struct tcpcb* tp) {
    int iw = tcp_init_win;
    if (tp->inpcb != nullptr ? in_localaddr(inpcb_faddr(tp->inpcb)) != 0
                             : tp->in6pcb != nullptr && in6_localaddr(&in6pcb_faddr(tp->in6pcb)) != 0)
        iw = tcp_init_win_local;
    // Keeps the index into tcp_init_win_max within 0 to 10 whatever the tunable holds.
    if (iw < 0 || iw > 10) iw = 4;
    const uint32_t mss = tp->peer_mss;
    const uint32_t table = static_cast<uint32_t>(tcp_init_win_max[iw]);
    const uint32_t lim = 2 * mss > table ? 2 * mss : table;
    const uint32_t w = static_cast<uint32_t>(iw) * mss;
    return w < lim ? w : lim;
}

}  // namespace

extern "C" {

// Has to run before any lookup or insert, as those walk the bucket queues at once.
void syn_cache_init(void) {
    pool_init(&syn_cache_pool, sizeof(struct syn_cache_entry), 0, 0, 0, "synpl", nullptr, SPL_SOFTNET);
    for (struct syn_cache_bucket& b : tcp_syn_cache) {
        bucket_queue(b.queue).init();
        b.length = 0;
    }
}

struct syn_cache_entry* syn_cache_lookup(const struct sockaddr* src, const struct sockaddr* dst,
                                         struct syn_cache_bucket** headp) {
    const uint32_t hash = syn_hash(src, dst);
    // The bucket is reported through headp even when nothing is found.
    struct syn_cache_bucket* scp = &tcp_syn_cache[hash % tcp_syn_cache_size];
    *headp = scp;
    if (!storable(src) || !storable(dst)) return nullptr;
    splnet_scope s;
    for (struct syn_cache_entry* sc : bucket_queue(scp->queue)) {
        // The stored hash is a cheap filter; equal hashes can still belong to different
        // connections, so the addresses and ports are compared in full below.
        if (sc->sc_hash != hash) continue;
        if (memcmp(&sc->sc_src, src, src->sa_len) == 0 && memcmp(&sc->sc_dst, dst, dst->sa_len) == 0) return sc;
    }
    return nullptr;
}

// Links an entry whose SYN-ACK has gone out and starts its timer. Room is made first, so the new
// entry can never be the one evicted.
void syn_cache_insert(struct syn_cache_entry* sc, struct tcpcb* tp) {
    // The secrets may change right here, after the caller's lookup hashed the same addresses with
    // the old ones. That is why the hash is computed again below and not passed in.
    if (syn_cache_count == 0) {
        syn_hash1 = cprng_fast32();
        syn_hash2 = cprng_fast32();
    }
    sc->sc_hash = syn_hash(&sc->sc_src.sa, &sc->sc_dst.sa);
    sc->bucket_index = static_cast<int>(sc->sc_hash % tcp_syn_cache_size);
    struct syn_cache_bucket* scp = &tcp_syn_cache[sc->bucket_index];

    splnet_scope s;
    if (scp->length >= tcp_syn_bucket_limit) {
        tcp_statinc(TCP_STAT_SC_BUCKETOVERFLOW);
        // Entries join at the tail, so the first is the oldest. The null check covers a bucket
        // limit of zero or less, where an empty bucket already counts as full.
        if (struct syn_cache_entry* old = bucket_queue(scp->queue).first(); old != nullptr) {
            syn_cache_rm(old);
            syn_cache_put(old);
        }
    } else if (syn_cache_count >= tcp_syn_cache_limit) {
        tcp_statinc(TCP_STAT_SC_OVERFLOWED);
        // The oldest of the first non-empty bucket from here on.
        for (unsigned i = 0; i < tcp_syn_cache_size; i++) {
            // The scan starts at the new entry's own bucket and wraps round: with 293 buckets and
            // bucket_index 291 it would visit 291, 292, 0, 1 and so on. One eviction is enough,
            // because one entry is added.
            const unsigned at = (static_cast<unsigned>(sc->bucket_index) + i) % tcp_syn_cache_size;
            struct syn_cache_bucket* b = &tcp_syn_cache[at];
            if (struct syn_cache_entry* old = bucket_queue(b->queue).first(); old != nullptr) {
                syn_cache_rm(old);
                syn_cache_put(old);
                break;
            }
        }
    }

    sc->sc_rexmt_total = 0;
    sc->sc_rexmt_shift = 0;
    sc->sc_rexmt_cur = kFirstInterval;
    callout_reset(&sc->sc_timer, tcp_timer_ticks(sc->sc_rexmt_cur), syn_cache_timer, sc);

    // The listener's list lets syn_cache_cleanup find its entries without walking the buckets.
    listener_list(tp->syn_cache_list).insert_head(sc);
    bucket_queue(scp->queue).insert_tail(sc);
    syn_cache_count++;
    scp->length++;
    tcp_statinc(TCP_STAT_SC_ADDED);
}

// Runs when an interval ends, and also as the final step of syn_cache_put. Taking softnet_lock
// before looking at the flags is what lets a handler that had to wait notice that the entry died
// meanwhile.
void syn_cache_timer(void* arg) {
    auto* sc = static_cast<struct syn_cache_entry*>(arg);
    mutex_guard g(softnet_lock);
    callout_ack(&sc->sc_timer);

    if ((sc->sc_flags & SYNF_DEAD) != 0) {
        tcp_statinc(TCP_STAT_SC_DELAYED_FREE);
        syn_cache_free(sc);
        return;
    }

    // The second test also adds the interval just elapsed to the total. With doubling backoff and
    // a tcp_keepinit of 150 (75 s), the totals run 6, 18, 42, 90 and 186, so four retransmissions
    // go out and the fifth expiry ends the attempt.
    if (sc->sc_rexmt_shift == TCP_MAXRXTSHIFT ||
        (sc->sc_rexmt_total += sc->sc_rexmt_cur) >= static_cast<uint32_t>(tcp_keepinit)) {
        tcp_statinc(TCP_STAT_SC_TIMED_OUT);
        {
            splnet_scope s;
            syn_cache_rm(sc);
        }
        // Freed directly and not through syn_cache_put: this is the timer handler itself, so
        // nobody else is left to wait for.
        if (sc->sc_ip_opts != nullptr) m_freem(sc->sc_ip_opts);
        rtcache_free(&sc->sc_route);
        syn_cache_free(sc);
        return;
    }

    tcp_statinc(TCP_STAT_SC_RETRANSMITTED);
    (void)syn_cache_respond(sc, nullptr);
    // The shift also records that a retransmission took place; syn_cache_unreach and the choice of
    // congestion window in syn_cache_get both read it. It grows even if the send failed.
    sc->sc_rexmt_shift++;
    sc->sc_rexmt_cur = backoff_interval(sc->sc_rexmt_shift);
    callout_reset(&sc->sc_timer, tcp_timer_ticks(sc->sc_rexmt_cur), syn_cache_timer, sc);
}

void syn_cache_cleanup(struct tcpcb* tp) {
    splnet_scope s;
    listener_list l(tp->syn_cache_list);
    // The safe iterator is needed because syn_cache_rm unlinks the element being visited. Clearing
    // sc_listener there also keeps the dying entries from pointing at tp.
    for (struct syn_cache_entry* sc : l.safe()) {
        syn_cache_rm(sc);
        syn_cache_put(sc);
    }
    l.init();
}

// Builds and sends the SYN-ACK from the entry alone, so the timer can call it with no packet at
// hand. It consumes m on each path, m may be null, and it returns 0 or an errno. The entry itself
// is neither freed nor unlinked here.
int syn_cache_respond(struct syn_cache_entry* sc, struct mbuf* m) {
    const int family = sc->sc_src.sa.sa_family;
    int hlen;
    switch (family) {
    case AF_INET:
        hlen = sizeof(struct ip);
        break;
    case AF_INET6:
        hlen = 40;
        break;
    default:
        m_freem(m);
        return EAFNOSUPPORT;
    }
    // A low nibble of 15 marks "no window scaling". It cannot be mistaken for a real shift, since
    // those stop at TCP_MAX_WINSHIFT, which is 14.
    const bool wscale = (sc->sc_shifts & 0x0f) != 0x0f;
    // Each option is padded to a multiple of four, as th_off counts 32-bit words. With all of them
    // the sum is 4 + 4 + 4 + 12 = 24, which makes 64 bytes over IPv4, 84 over IPv6, and a th_off
    // of (20 + 24) >> 2 = 11.
    const int optlen = TCPOLEN_MAXSEG + (wscale ? 4 : 0) + ((sc->sc_flags & SYNF_SACK) != 0 ? 4 : 0) +
                       ((sc->sc_flags & SYNF_TIMESTAMP) != 0 ? TCPOLEN_TSTAMP_APPA : 0);
    const int tlen = hlen + static_cast<int>(sizeof(struct tcphdr)) + optlen;

    // The SYN-ACK is always built afresh.
    m_freem(m);
    m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (m == nullptr) return ENOBUFS;
    if (tlen + max_linkhdr > MHLEN) {
        m_clget(m, MBUF_NOWAIT);
        if ((m->m_flags & M_EXT) == 0) {
            m_freem(m);
            return ENOBUFS;
        }
    }
    // Leaves room in front for the link header, which was counted when deciding whether a cluster
    // is needed.
    m->m_data += max_linkhdr;
    m->m_len = m->m_pkthdr.pktlen = tlen;
    m->m_pkthdr.rcvif = nullptr;
    struct socket* so = listener_socket(sc);

    auto* p = mtod(m, uint8_t*);
    // Clears just the headers; the option bytes are all written below.
    memset(p, 0, static_cast<size_t>(hlen) + sizeof(struct tcphdr));
    const auto* src = sc->sc_src.bytes;
    const auto* dst = sc->sc_dst.bytes;
    struct ip* ip = nullptr;
    if (family == AF_INET) {
        ip = reinterpret_cast<struct ip*>(p);
        ip->ip_v = 4;
        // The entry's addresses are seen from the arriving SYN: its source is the peer. The reply
        // therefore swaps addresses and ports, which are copied in network order without
        // conversion.
        ip->ip_src = sc->sc_dst.sin.sin_addr;
        ip->ip_dst = sc->sc_src.sin.sin_addr;
        ip->ip_p = IPPROTO_TCP;
    } else {
        p[0] = 0x60;
        p[6] = IPPROTO_TCP;
        memcpy(p + 8, dst + kSin6Addr, 16);
        memcpy(p + 24, src + kSin6Addr, 16);
    }
    auto* th = reinterpret_cast<struct tcphdr*>(p + hlen);
    th->th_sport = load16(dst + 2);
    th->th_dport = load16(src + 2);
    th->th_seq = htonl(sc->sc_iss);
    th->th_ack = htonl(sc->sc_irs + 1);
    th->th_off = static_cast<uint8_t>((sizeof(struct tcphdr) + static_cast<size_t>(optlen)) >> 2);
    th->th_flags = TH_SYN | TH_ACK;
    // The window of a segment with SYN set is never scaled, so sc_win goes out as it is;
    // syn_cache_add has capped it at 65535.
    th->th_win = htons(static_cast<uint16_t>(sc->sc_win));

    uint8_t* o = reinterpret_cast<uint8_t*>(th + 1);
    *o++ = TCPOPT_MAXSEG;
    *o++ = TCPOLEN_MAXSEG;
    *o++ = static_cast<uint8_t>(sc->sc_our_mss >> 8);
    *o++ = static_cast<uint8_t>(sc->sc_our_mss);
    if (wscale) {
        *o++ = TCPOPT_NOP;
        *o++ = TCPOPT_WINDOW;
        *o++ = TCPOLEN_WINDOW;
        *o++ = static_cast<uint8_t>(sc->sc_shifts & 0x0f);
    }
    if ((sc->sc_flags & SYNF_TIMESTAMP) != 0) {
        *o++ = TCPOPT_NOP;
        *o++ = TCPOPT_NOP;
        *o++ = TCPOPT_TIMESTAMP;
        *o++ = TCPOLEN_TIMESTAMP;
        // The clock runs from the entry's own base, which syn_cache_add sets to tcp_now - 1, so a
        // SYN-ACK sent in that same tick carries 1 and not 0.
        const uint32_t tsval = htonl(tcp_now - sc->sc_ts_base);
        const uint32_t tsecr = htonl(sc->sc_ts_recent);
        memcpy(o, &tsval, 4);
        memcpy(o + 4, &tsecr, 4);
        o += 8;
    }
    if ((sc->sc_flags & SYNF_SACK) != 0) {
        *o++ = TCPOPT_SACK_PERMITTED;
        *o++ = TCPOLEN_SACK_PERMITTED;
        *o++ = TCPOPT_NOP;
        *o++ = TCPOPT_NOP;
    }

    // ECN is echoed only while the entry still has its listener, whose send state is read here.
    if ((sc->sc_flags & SYNF_ECN) != 0 && sc->sc_listener != nullptr &&
        SEQ_GEQ(sc->sc_listener->snd_nxt, sc->sc_listener->snd_max)) {
        th->th_flags |= TH_ECE;
        tcp_statinc(TCP_STAT_ECN_SHS);
        if (ip != nullptr)
            ip->ip_tos |= 0x02;  // ECT(0)
        else
            p[1] |= 0x20;
        tcp_statinc(TCP_STAT_ECN_ECT);
    }

    const int tcplen = tlen - hlen;
    if (family == AF_INET) {
        // The length field doubles as the pseudo-header's.
        ip->ip_len = htons(static_cast<uint16_t>(tcplen));
        th->th_sum = 0;
        th->th_sum = static_cast<uint16_t>(in4_cksum(m, IPPROTO_TCP, hlen, tcplen));
        // The field now takes the length of the whole packet: with all options it held 44 for the
        // checksum and is 64 on the wire.
        ip->ip_len = htons(static_cast<uint16_t>(tlen));
        ip->ip_ttl = static_cast<uint8_t>(ip_defttl);
        return ip_output(m, sc->sc_ip_opts, &sc->sc_route, ip_mtudisc ? IP_MTUDISC : 0, nullptr, so);
    }
    // The IPv6 payload length leaves out the fixed 40-byte header.
    const uint16_t plen = htons(static_cast<uint16_t>(tcplen));
    memcpy(p + 4, &plen, 2);
    th->th_sum = 0;
    th->th_sum = static_cast<uint16_t>(in6_cksum(m, IPPROTO_TCP, hlen, tcplen));
    struct rtentry* rt = rtcache_validate(&sc->sc_route);
    // The hop limit may depend on the outgoing interface; without a route that is up, null is
    // passed and no interface is consulted.
    p[7] = static_cast<uint8_t>(
        in6_selecthlim(nullptr, rt != nullptr && (rt->rt_flags & RTF_UP) != 0 ? rt->rt_ifp : nullptr));
    return ip6_output(m, nullptr, &sc->sc_route, 0, nullptr, so, nullptr);
}

// Returns 1 when the SYN has been dealt with, and m is then consumed even if the reply failed.
// Returns 0 when no entry could be made, for an unusable address or an empty pool, and m still
// belongs to the caller.
int syn_cache_add(struct sockaddr* src, struct sockaddr* dst, struct tcphdr* th, unsigned int tlen,
                  struct socket* so, struct mbuf* m, uint8_t* optp, int optlen, struct tcp_opt_info* oi) {
    (void)tlen;
    struct tcpcb* tp = sototcpcb(so);
    if (tp == nullptr || !storable(src) || !storable(dst) || src->sa_family != dst->sa_family) return 0;
    long win = sbspace(&so->so_rcv);
    // sbspace goes negative when the buffer holds more than its limit; unclamped, that would turn
    // into a huge unsigned window.
    if (win < 0) win = 0;

    struct mbuf* ip_opts = src->sa_family == AF_INET ? ip_srcroute() : nullptr;

    // What the SYN offers, parsed into a scratch block that asks for
    // everything this host would use.
    struct tcpcb tb;
    memset(&tb, 0, sizeof tb);
    if (optp != nullptr) {
        tb.state = TCPS_LISTEN;
        tb.flags = tcp_do_rfc1323 ? (TCPF_WSCALE_REQUESTED | TCPF_TS_REQUESTED) : 0;
        (void)tcp_dooptions(&tb, optp, optlen, th, oi);
    }

    struct syn_cache_bucket* scp;
    if (struct syn_cache_entry* sc = syn_cache_lookup(src, dst, &scp); sc != nullptr) {
        // A retransmitted SYN: the same entry answers again.
        tcp_statinc(TCP_STAT_SC_DUPESYN);
        // The entry owns its options, so the old chain is freed before the new one replaces it. If
        // the repeated SYN has none, the earlier ones stay.
        if (ip_opts != nullptr) {
            if (sc->sc_ip_opts != nullptr) m_freem(sc->sc_ip_opts);
            sc->sc_ip_opts = ip_opts;
        }
        // The next SYN-ACK has to echo the timestamp of the latest SYN.
        sc->sc_ts_recent = tb.ts_recent;
        if (syn_cache_respond(sc, m) == 0) {
            tcp_statinc(TCP_STAT_SNDACKS);
            tcp_statinc(TCP_STAT_SNDTOTAL);
        }
        return 1;
    }

    struct syn_cache_entry* sc;
    {
        splnet_scope s;
        sc = static_cast<struct syn_cache_entry*>(pool_get(&syn_cache_pool, PR_NONBLOCK));
    }
    if (sc == nullptr) {
        if (ip_opts != nullptr) m_freem(ip_opts);
        return 0;
    }
    memset(sc, 0, sizeof *sc);
    callout_init(&sc->sc_timer, CALLOUT_MPSAFE);
    // Set before anything can fail, because syn_cache_put schedules this callout without naming a
    // function.
    callout_setfunc(&sc->sc_timer, syn_cache_timer, sc);
    memcpy(&sc->sc_src, src, src->sa_len);
    memcpy(&sc->sc_dst, dst, dst->sa_len);
    sc->sc_ip_opts = ip_opts;
    sc->sc_flags = 0;
    // Kept in host order, which is why syn_cache_respond applies htonl to it.
    sc->sc_irs = th->th_seq;
    if (src->sa_family == AF_INET)
        sc->sc_iss = tcp_new_iss1(&sc->sc_dst.sin.sin_addr, &sc->sc_src.sin.sin_addr, sc->sc_dst.sin.sin_port,
                                  sc->sc_src.sin.sin_port, sizeof(struct in_addr), 0);
    else
        sc->sc_iss = tcp_new_iss1(sc->sc_dst.bytes + kSin6Addr, sc->sc_src.bytes + kSin6Addr,
                                  load16(sc->sc_dst.bytes + kSin6Port), load16(sc->sc_src.bytes + kSin6Port), 16, 0);
    sc->sc_peer_mss = oi->maxseg;
    // Must be read before syn_cache_respond, which frees m and with it the receiving interface.
    sc->sc_our_mss = static_cast<uint16_t>(
        tcp_mss_to_advertise((m->m_flags & M_PKTHDR) != 0 ? m->m_pkthdr.rcvif : nullptr, src->sa_family));
    sc->sc_win = win >= 65536 ? 65535u : static_cast<uint32_t>(win);
    sc->sc_ts_base = tcp_now - 1;
    sc->sc_ts_recent = tb.ts_recent;

    // An option is in use only if this host asked for it and the SYN offered it. tcp_dooptions
    // sets the received half in the scratch block; window scaling follows the same rule.
    if ((tb.flags & (TCPF_TS_REQUESTED | TCPF_TS_RECEIVED)) == (TCPF_TS_REQUESTED | TCPF_TS_RECEIVED))
        sc->sc_flags |= SYNF_TIMESTAMP;
    if ((tb.flags & (TCPF_WSCALE_REQUESTED | TCPF_WSCALE_RECEIVED)) ==
        (TCPF_WSCALE_REQUESTED | TCPF_WSCALE_RECEIVED)) {
        // The smallest shift whose scaled window covers the largest buffer.
        unsigned ours = 0;
        while (ours < TCP_MAX_WINSHIFT && (static_cast<u_long>(TCP_MAXWIN) << ours) < sb_max) ours++;
        // The peer's shift goes in the high nibble and ours in the low one: 7 and 3 pack into
        // 0x73.
        sc->sc_shifts = static_cast<uint8_t>(((tb.req_snd_shift & 0x0f) << 4) | ours);
    } else {
        sc->sc_shifts = SYN_CACHE_NO_WSCALE;
    }
    if ((tb.flags & TCPF_SACK_PERMITTED) != 0 && tcp_do_sack) sc->sc_flags |= SYNF_SACK;
    if ((th->th_flags & (TH_ECE | TH_CWR)) != 0 && tcp_do_ecn) sc->sc_flags |= SYNF_ECN;

    // Needed before the first reply, which reaches the listener's socket and its ECN state through
    // this pointer.
    sc->sc_listener = tp;
    if (syn_cache_respond(sc, m) == 0) {
        tcp_statinc(TCP_STAT_SNDACKS);
        tcp_statinc(TCP_STAT_SNDTOTAL);
        // Inserted only after the send succeeded, so a failed SYN-ACK neither evicts another entry
        // nor takes a place in the cache.
        syn_cache_insert(sc, tp);
    } else {
        // Never inserted: only its timer may free it.
        sc->sc_rexmt_cur = backoff_interval(sc->sc_rexmt_shift);
        callout_reset(&sc->sc_timer, tcp_timer_ticks(sc->sc_rexmt_cur), syn_cache_timer, sc);
        syn_cache_put(sc);
        tcp_statinc(TCP_STAT_SC_DROPPED);
    }
    return 1;
}

void syn_cache_reset(struct sockaddr* src, struct sockaddr* dst, struct tcphdr* th) {
    struct syn_cache_bucket* scp;
    // Held from the lookup through the removal, so the entry cannot be unlinked by a network
    // interrupt in between.
    splnet_scope s;
    struct syn_cache_entry* sc = syn_cache_lookup(src, dst, &scp);
    if (sc == nullptr) return;
    // Only a RST at the SYN's sequence number or just after it.
    if (th->th_seq - sc->sc_irs >= 2) return;
    syn_cache_rm(sc);
    tcp_statinc(TCP_STAT_SC_RESET);
    syn_cache_put(sc);
}

void syn_cache_unreach(const struct sockaddr* src, const struct sockaddr* dst, struct tcphdr* th) {
    struct syn_cache_bucket* scp;
    splnet_scope s;
    struct syn_cache_entry* sc = syn_cache_lookup(src, dst, &scp);
    if (sc == nullptr) return;
    // th is a header this host sent, so its sequence number must be our own initial one. It is
    // still in network order, unlike the header given to syn_cache_reset.
    if (ntohl(th->th_seq) != sc->sc_iss) return;
    // The first unreachable is tolerated; one after three retransmissions
    // ends the attempt.
    if ((sc->sc_flags & SYNF_UNREACH) == 0 || sc->sc_rexmt_shift < 3) {
        sc->sc_flags |= SYNF_UNREACH;
        return;
    }
    syn_cache_rm(sc);
    tcp_statinc(TCP_STAT_SC_UNREACH);
    syn_cache_put(sc);
}

// soabort releases softnet_lock under the socket's name; the analysis sees two locks.
struct socket* syn_cache_get(struct sockaddr* src, struct sockaddr* dst, struct tcphdr* th, unsigned int toff,
                             unsigned int tlen, struct socket* oso, struct mbuf* m) NO_THREAD_SAFETY_ANALYSIS {
    (void)toff;
    (void)tlen;
    // Turns the entry into a connected socket once the final ACK arrives. Null means there is no
    // entry for these addresses; SYN_CACHE_CONSUMED means m is gone and no socket resulted;
    // otherwise the new socket is returned and m stays with the caller.
    struct syn_cache_bucket* scp;
    struct syn_cache_entry* sc = syn_cache_lookup(src, dst, &scp);
    if (sc == nullptr) return nullptr;
    // Only the ACK of our SYN, with a sequence number inside the window
    // offered, completes; anything else draws the SYN-ACK again.
    if (th->th_ack != sc->sc_iss + 1 || SEQ_LEQ(th->th_seq, sc->sc_irs) ||
        SEQ_GT(th->th_seq, sc->sc_irs + 1 + sc->sc_win)) {
        (void)syn_cache_respond(sc, m);
        // The entry stays cached for a later, correct ACK. With sc_iss 5000, sc_irs 1000 and a
        // window of 100, an ACK of 5001 and a sequence number from 1001 to 1101 avoid this branch.
        return SYN_CACHE_CONSUMED;
    }
    {
        splnet_scope s;
        // From here the entry is out of reach of lookups and its timer is stopped, but its fields
        // are read until syn_cache_put at the end of each path.
        syn_cache_rm(sc);
    }

    struct tcpcb* const ltp = sototcpcb(oso);
    const bool v4 = sc->sc_src.sa.sa_family == AF_INET;
    // Declared ahead of the first goto, since C++ forbids jumping over an initialised variable
    // into its scope.
    struct inpcb* inp = nullptr;
    struct in6pcb* in6p = nullptr;
    struct route_cache* ro = nullptr;
    struct tcpcb* tp = nullptr;
    struct mbuf* am = nullptr;
    int error = 0;

    struct socket* so = sonewconn(oso, true);
    if (so == nullptr) {
        (void)tcp_respond(nullptr, m, m, th, 0, th->th_ack, TH_RST);
        goto abort;
    }
    inp = sotoinpcb(so);
    in6p = sotoin6pcb(so);
    tp = sototcpcb(so);
    if (tp == nullptr) goto resetandabort;

    if (inp != nullptr) {
        if (!v4) goto resetandabort;
        inpcb_laddr(inp) = sc->sc_dst.sin.sin_addr;
        inp->local_port = sc->sc_dst.sin.sin_port;
        if (inp->options != nullptr) m_freem(inp->options);
        // A source route on this ACK takes precedence. Otherwise the options saved from the SYN
        // move to the pcb, and the entry's pointer is cleared so that syn_cache_put does not free
        // what the pcb now owns.
        inp->options = ip_srcroute();
        in_pcbstate(inp, INP_BOUND);
        if (inp->options == nullptr) {
            inp->options = sc->sc_ip_opts;
            sc->sc_ip_opts = nullptr;
        }
        ro = &inp->route;
    } else if (in6p != nullptr) {
        struct in6_addr& la = in6pcb_laddr(in6p);
        if (v4) {
            // An IPv4 peer of an IPv6 listener: ::ffff:a.b.c.d.
            memset(&la, 0, sizeof la);
            la.s6_addr16[5] = 0xffff;
            la.s6_addr32[3] = sc->sc_dst.sin.sin_addr.s_addr;
            in6p->local_port = sc->sc_dst.sin.sin_port;
            // Marks the connection as IPv4 on an IPv6 pcb, which also makes the test below skip
            // the IPv6 receive options.
            tp->family = AF_INET;
            const struct in6pcb* lin6p = ltp != nullptr ? ltp->in6pcb : nullptr;
            in6p->flags = (in6p->flags & ~IN6PCBF_V6ONLY) | (lin6p != nullptr ? lin6p->flags & IN6PCBF_V6ONLY : 0);
        } else {
            memcpy(&la, sc->sc_dst.bytes + kSin6Addr, sizeof la);
            in6p->local_port = load16(sc->sc_dst.bytes + kSin6Port);
        }
        in6_pcbstate(in6p, INP_BOUND);
        if (tp->family == AF_INET6 && ltp != nullptr && ltp->in6pcb != nullptr) {
            const uint32_t ctl = ltp->in6pcb->flags & kIn6ControlOpts;
            in6p->flags |= ctl;
            if (ctl != 0) {
                m_freem(in6p->options);
                in6p->options = nullptr;
                // The option data is taken from this ACK, so m must still begin with its IPv6
                // header.
                ip6_savecontrol(in6p, &in6p->options, mtod(m, struct ip6_hdr*), m);
            }
        }
        ro = &in6p->route;
    } else {
        goto resetandabort;
    }

    rtcache_copy(ro, &sc->sc_route);
    rtcache_free(&sc->sc_route);

    am = m_get(MBUF_NOWAIT, MT_SONAME);
    if (am == nullptr) goto resetandabort;
    if (inp != nullptr) {
        am->m_len = sizeof(struct sockaddr_in);
        memcpy(mtod(am, void*), &sc->sc_src.sin, sizeof(struct sockaddr_in));
        error = in_pcbconnect(inp, am, &lwp0);
    } else {
        struct sockaddr_in6 sin6;
        if (v4) {
            memset(&sin6, 0, sizeof sin6);
            sin6.sin6_len = sizeof sin6;
            sin6.sin6_family = AF_INET6;
            sin6.sin6_port = sc->sc_src.sin.sin_port;
            sin6.sin6_addr.s6_addr16[5] = 0xffff;
            sin6.sin6_addr.s6_addr32[3] = sc->sc_src.sin.sin_addr.s_addr;
        } else {
            memcpy(&sin6, &sc->sc_src, sizeof sin6);
        }
        am->m_len = sizeof sin6;
        memcpy(mtod(am, void*), &sin6, sizeof sin6);
        error = in6_pcbconnect(in6p, am, nullptr);
    }
    // Freed before the error is tested, so neither outcome leaks it.
    m_freem(am);
    if (error != 0) goto resetandabort;

    // A plain assignment that discards earlier flags; the scaling, timestamp, SACK and ECN bits
    // must be added after it.
    tp->flags = ltp != nullptr ? (ltp->flags & TCPF_NO_DELAY) : 0;
    if ((sc->sc_shifts & 0x0f) != 0x0f) {
        // Undoes the packing done in syn_cache_add: 0x73 yields 7 for the windows the peer sends
        // and 3 for ours.
        tp->req_snd_shift = tp->snd_wind_shift = static_cast<uint8_t>(sc->sc_shifts >> 4);
        tp->req_rcv_shift = tp->rcv_wind_shift = static_cast<uint8_t>(sc->sc_shifts & 0x0f);
        tp->flags |= TCPF_WSCALE_REQUESTED | TCPF_WSCALE_RECEIVED;
    }
    if ((sc->sc_flags & SYNF_TIMESTAMP) != 0) tp->flags |= TCPF_TS_REQUESTED | TCPF_TS_RECEIVED;
    // Keeps the timestamps continuous with those already sent in the SYN-ACK.
    tp->ts_base = sc->sc_ts_base;

    // Comes after the connect, since the template is built from the connection's addresses and
    // ports.
    tp->hdr_template = tcp_template(tp);
    if (tp->hdr_template == nullptr) {
        (void)tcp_drop(tp, ENOBUFS);
        m_freem(m);
        // Skips the reset path because tcp_drop has already ended this connection; the socket must
        // not be aborted again.
        goto abort;
    }

    tp->iss = sc->sc_iss;
    tp->irs = sc->sc_irs;
    tp->rcv_nxt = tp->rcv_adv_edge = sc->sc_irs + 1;
    tp->snd_una = tp->snd_nxt = tp->snd_max = tp->snd_up = sc->sc_iss;
    tp->recover = tp->rexmt_high = tp->snd_fack = sc->sc_iss;
    tp->state = TCPS_SYN_RECEIVED;
    tcp_timer_arm(tp, TCPT_KEEP, tp->keep_init);
    tcp_statinc(TCP_STAT_ACCEPTS);

    // The peer's SYN offered SACK (the entry has SYNF_SACK only then): the
    // block says so too, or the information record of every accepted
    // connection would deny SACK while it is in use.
    if ((sc->sc_flags & SYNF_SACK) != 0 && tcp_do_sack) tp->flags |= TCPF_SACK_PERMITTED | TCPF_SACK_ON;
    if ((sc->sc_flags & SYNF_ECN) != 0 && tcp_do_ecn) tp->flags |= TCPF_ECN_ON;

    tp->our_mss = sc->sc_our_mss;
    tcp_mss_from_peer(tp, sc->sc_peer_mss);
    // A retransmitted SYN-ACK suggests loss: start from one segment.
    tp->cwnd = sc->sc_rexmt_shift != 0 ? tp->peer_mss : initial_window(tp);
    tcp_rmx_rtt(tp);

    tp->snd_wl1 = sc->sc_irs;
    tp->rcv_up = sc->sc_irs + 1;
    // Our SYN takes one sequence number and counts as sent, while snd_una stays at iss. The ACK in
    // m, for iss + 1, thus still has something to acknowledge when the caller processes it.
    tp->snd_nxt = tp->snd_max = tp->iss + 1;
    tp->snd_up = tp->snd_una;
    tcp_timer_arm(tp, TCPT_REXMT, tp->rexmt_cur);
    if (sc->sc_win > 0 && SEQ_GT(tp->rcv_nxt + sc->sc_win, tp->rcv_adv_edge))
        tp->rcv_adv_edge = tp->rcv_nxt + sc->sc_win;
    tp->last_ack_sent = tp->rcv_nxt;
    tp->partial_acks = -1;
    tp->dup_acks = 0;

    tcp_statinc(TCP_STAT_SC_COMPLETED);
    syn_cache_put(sc);
    return so;

resetandabort:
    (void)tcp_respond(nullptr, m, m, th, 0, th->th_ack, TH_RST);
    (void)soqremque(so, 1);
    (void)soabort(so);  // releases softnet_lock
    // The caller holds softnet_lock and expects it back, and syn_cache_put below also relies on it
    // to keep the timer handler out.
    mutex_enter(softnet_lock);
abort:
    syn_cache_put(sc);
    tcp_statinc(TCP_STAT_SC_ABORTED);
    return SYN_CACHE_CONSUMED;
}

}  // extern "C"
