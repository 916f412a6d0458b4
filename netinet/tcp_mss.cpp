// The choices made once per connection: the segment size to advertise
// and to send with, the socket buffers rounded to whole segments, the RTT
// estimate and least timeout a route remembers, the maximum segment
// lifetime by the kind of peer, and initial sequence numbers.

#include "netinet/tcp_var.h"

#include <stddef.h>
#include <stdint.h>

#include "crypto/md5.h"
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
#include "netinet6/udp6_var.h"
#include "net/route.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "netinet/tcp_timer.h"
#include "sys/cprng.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

extern "C" {

// Nonzero picks the hashed sequence number in tcp_new_iss1, but only once the secret has been
// filled; until then the random branch is used.
int tcp_do_rfc1948 = 0;
// Moves on by 0x1000000 for each number it contributes to, so it wraps to its starting value after
// 256 steps.
tcp_seq tcp_iss_seq;
uint8_t tcp_iss_secret[16];

}  // extern "C"

namespace {

// Set after one full draw and not cleared here, so later calls hash with the same secret.
bool iss_secret_filled;

// The pcb's socket and route.
struct pcb_view {
    struct socket* so = nullptr;
    struct rtentry* rt = nullptr;
};
// The IPv6 pcb is looked at only when there is no IPv4 one. Either field may come back null, so
// callers test both before use.
pcb_view pcb_of(struct tcpcb* tp) {
    pcb_view v;
    if (tp->inpcb != nullptr) {
        v.so = tp->inpcb->head.socket;
        v.rt = in_pcbrtentry(tp->inpcb);
    } else if (tp->in6pcb != nullptr) {
        v.so = tp->in6pcb->head.socket;
        v.rt = in6_pcbrtentry(tp->in6pcb);
    }
    return v;
}

// Whole segments, no more than the largest buffer.
u_long round_to_segments(u_long bufsize, u_long seg) {
    // Rounds up: 32768 with segments of 1460 gives 34227 / 1460 = 23, so 33580. seg must not be
    // zero. The cap below can cut the result to sb_max, which need not be a whole number of
    // segments.
    bufsize = (bufsize + seg - 1) / seg * seg;
    return bufsize > sb_max ? sb_max : bufsize;
}

uint32_t msl_or(int value, uint32_t fallback) { return value != 0 ? static_cast<uint32_t>(value) : fallback; }

}  // namespace

extern "C" {

// The MTU less the fixed IP and TCP headers, with tcp_mssdflt as the floor: an MTU of 1500 gives
// 1460 for IPv4 and 1440 for IPv6, if no larger maximum replaces it.
u_long tcp_mss_to_advertise(const struct ifnet* ifp, int af) {
    u_long mss = 0;
    u_long hdr = 0;
    if (ifp != nullptr && (af == AF_INET || af == AF_INET6)) {
        const u_long ifmtu = ifp->if_mtu;
        if (af == AF_INET) {
            mss = ifmtu;
            if (!tcp_mss_ifmtu && static_cast<u_long>(in_maxmtu) > mss) mss = static_cast<u_long>(in_maxmtu);
            hdr = sizeof(struct ip) + sizeof(struct tcphdr);
        } else {
            const u_long link = nd6_linkmtu_of(ifp);
            const u_long max = nd6_maxmtu_of(ifp);
            // The second limit counts only when the first does not lower the MTU: with ifmtu 1500,
            // link 1500 and max 1400, the result is 1400.
            if (link != 0 && link < ifmtu)
                mss = link;
            else if (max != 0 && max < ifmtu)
                mss = max;
            else
                mss = ifmtu;
            if (!tcp_mss_ifmtu && static_cast<u_long>(in6_maxmtu) > mss) mss = static_cast<u_long>(in6_maxmtu);
            hdr = sizeof(struct ip6_hdr) + sizeof(struct tcphdr);
        }
    } else if (tcp_mss_ifmtu == 0) {
        // Without a usable interface the family's largest MTU stands in. When tcp_mss_ifmtu is set
        // this branch is skipped, mss stays 0 and the final line returns the default.
        if (af == AF_INET) {
            mss = static_cast<u_long>(in_maxmtu);
            hdr = sizeof(struct ip) + sizeof(struct tcphdr);
        } else if (af == AF_INET6) {
            mss = static_cast<u_long>(in6_maxmtu);
            hdr = sizeof(struct ip6_hdr) + sizeof(struct tcphdr);
        } else {
            return static_cast<u_long>(tcp_mssdflt);
        }
    }
    // The values are unsigned, so subtracting from an mss of 0 would wrap to a huge size.
    if (mss > hdr) mss -= hdr;
    return mss > static_cast<u_long>(tcp_mssdflt) ? mss : static_cast<u_long>(tcp_mssdflt);
}

// softnet_lock is held, the socket's lock under another name.
void tcp_mss_from_peer(struct tcpcb* tp, int offer) NO_THREAD_SAFETY_ANALYSIS {
    const pcb_view v = pcb_of(tp);
    if (v.so == nullptr) return;
    // An offer of 0 means there is no size from the peer, and the default is taken.
    u_int mss = offer != 0 ? static_cast<u_int>(offer) : static_cast<u_int>(tcp_mssdflt);
    if (mss < 256) mss = 256;
    // Stored before the options come off, because segment_size in the output path subtracts them
    // from peer_mss itself; storing the reduced value would count them twice.
    tp->peer_mss = static_cast<uint16_t>(mss);

    if (tcp_ts_in_use(tp)) mss -= TCP_TS_OPTLEN;
    if (tp->inpcb != nullptr) mss -= ip_optlen(tp->inpcb);
    if (tp->in6pcb != nullptr) mss -= static_cast<u_int>(ip6_optlen(tp->in6pcb));

    u_long bufsize = v.rt != nullptr && v.rt->rt_rmx.rmx_sendpipe != 0 ? static_cast<u_long>(v.rt->rt_rmx.rmx_sendpipe)
                                                                      : v.so->so_snd.sb_hiwat;
    // A buffer smaller than one segment shrinks the segment and keeps its size; otherwise the
    // buffer is rounded up to whole segments.
    if (bufsize < mss) {
        mss = static_cast<u_int>(bufsize);
    } else {
        (void)sbreserve(&v.so->so_snd, round_to_segments(bufsize, mss), v.so);
    }
    tp->seg_size = static_cast<uint16_t>(mss);
    if (v.rt != nullptr && v.rt->rt_rmx.rmx_ssthresh != 0) {
        const uint32_t s = static_cast<uint32_t>(v.rt->rt_rmx.rmx_ssthresh);
        // The remembered threshold never goes below two segments: 1000 with an mss of 1460 becomes
        // 2920.
        tp->ssthresh = s > 2 * mss ? s : 2 * mss;
    }
}

// softnet_lock is held, the socket's lock under another name.
void tcp_established(struct tcpcb* tp) NO_THREAD_SAFETY_ANALYSIS {
    const pcb_view v = pcb_of(tp);
    uint32_t msl = TCPTV_MSL;
    if (tp->inpcb != nullptr) {
        struct inpcb* inp = tp->inpcb;
        // Loopback is tested first, by the local address. With tcp_rttlocal set, every other peer
        // starts with the local lifetime, and tcp_xmit_timer raises it once the measured RTT
        // passes the threshold. With tcp_msl_enable off, all peers get the remote one.
        if (tcp_msl_enable && inpcb_laddr(inp).s_addr == htonl(INADDR_LOOPBACK))
            msl = msl_or(tcp_msl_loop, 15);
        else if (tcp_msl_enable && (tcp_rttlocal || in_localaddr(inpcb_faddr(inp))))
            msl = msl_or(tcp_msl_local, 30);
        else
            msl = msl_or(tcp_msl_remote, 60);
    } else if (tp->in6pcb != nullptr) {
        struct in6pcb* in6p = tp->in6pcb;
        if (tcp_msl_enable && IN6_IS_ADDR_LOOPBACK(&in6pcb_laddr(in6p)))
            msl = msl_or(tcp_msl_loop, 15);
        else if (tcp_msl_enable && (tcp_rttlocal || in6_localaddr(&in6pcb_faddr(in6p))))
            msl = msl_or(tcp_msl_local, 30);
        else
            msl = msl_or(tcp_msl_remote, 60);
    }
    tp->msl = msl;

    tp->state = TCPS_ESTABLISHED;
    tcp_timer_arm(tp, TCPT_KEEP, tp->keep_idle);

    // State, lifetime and keepalive timer are already set here; only the buffer sizing needs a
    // socket.
    if (v.so == nullptr) return;
    const u_long bufsize = v.rt != nullptr && v.rt->rt_rmx.rmx_recvpipe != 0
                               ? static_cast<u_long>(v.rt->rt_rmx.rmx_recvpipe)
                               : v.so->so_rcv.sb_hiwat;
    // our_mss is the divisor in the rounding, so zero must be kept out.
    if (tp->our_mss != 0 && bufsize > tp->our_mss)
        (void)sbreserve(&v.so->so_rcv, round_to_segments(bufsize, tp->our_mss), v.so);
}

void tcp_rmx_rtt(struct tcpcb* tp) {
    const pcb_view v = pcb_of(tp);
    // Only an empty estimate is seeded, so a measured RTT is not overwritten.
    if (v.rt == nullptr || tp->srtt != 0) return;
    const int32_t r = static_cast<int32_t>(static_cast<uint32_t>(v.rt->rt_rmx.rmx_rtt));
    if (r == 0) return;
    // A locked RTT metric also sets the least timeout, held between TCPTV_MIN and TCPTV_REXMTMAX.
    if ((v.rt->rt_rmx.rmx_locks & RTV_RTT) != 0) {
        const int32_t m = r / 500000;
        tp->rtt_min = m <= 1 ? TCPTV_MIN : m > static_cast<int32_t>(TCPTV_REXMTMAX) ? TCPTV_REXMTMAX
                                                                                  : static_cast<uint32_t>(m);
    }
    // srtt is kept times 32 and rttvar times 16, hence 500000 / 32 = 15625 and 500000 / 16 =
    // 31250. An r of 1000000 is 2 ticks and gives srtt 64.
    tp->srtt = r / 15625;
    const uint64_t var = v.rt->rt_rmx.rmx_rttvar;
    // Without a remembered variance, half of srtt equals the RTT itself in rttvar's scale: 64
    // gives 32, and the timeout below becomes (16 + 32) >> 3 = 6 ticks before clamping.
    tp->rttvar = var != 0 ? static_cast<int32_t>(var / 31250) : tp->srtt >> 1;
    // SRTT + 2 RTTVAR: a remembered estimate is trusted a little more than
    // a fresh one.
    tp->rexmt_cur =
        TCPT_RANGESET(static_cast<uint32_t>(((tp->srtt >> 2) + tp->rttvar) >> 3), tp->rtt_min, TCPTV_REXMTMAX);
}

unsigned int tcp_optlen(const struct tcpcb* tp) { return tcp_ts_in_use(tp) ? TCP_TS_OPTLEN : 0; }

// IP options are not counted, and an unknown family gets just the TCP header and its options.
unsigned int tcp_hdrsz(const struct tcpcb* tp) {
    unsigned int h = sizeof(struct tcphdr);
    if (tp->family == AF_INET)
        h += sizeof(struct ip);
    else if (tp->family == AF_INET6)
        h += sizeof(struct ip6_hdr);
    return h + tcp_optlen(tp);
}

tcp_seq tcp_new_iss(struct tcpcb* tp, tcp_seq addin) {
    if (tp->inpcb != nullptr) {
        struct inpcb* inp = tp->inpcb;
        return tcp_new_iss1(&inpcb_laddr(inp), &inpcb_faddr(inp), inp->local_port, inp->foreign_port, 4, addin);
    }
    if (tp->in6pcb != nullptr) {
        struct in6pcb* in6p = tp->in6pcb;
        return tcp_new_iss1(&in6pcb_laddr(in6p), &in6pcb_faddr(in6p), in6p->local_port, in6p->foreign_port, 16,
                            addin);
    }
    // A connection with neither pcb has no addresses to number from.
    panic("tcp_new_iss");
}

tcp_seq tcp_new_iss1(const void* laddr, const void* faddr, uint16_t lport, uint16_t fport, size_t addrsz,
                     tcp_seq addin) {
    // The secret is drawn on first need, even while hashing is switched off.
    if (!iss_secret_filled) {
        // Only a full secret counts: a short read is drawn again next time.
        if (cprng_strong(kern_cprng, tcp_iss_secret, sizeof(tcp_iss_secret), 0x40) == sizeof(tcp_iss_secret))
            iss_secret_filled = true;
    }
    tcp_seq iss;
    if (tcp_do_rfc1948 && iss_secret_filled) {
        MD5_CTX ctx;
        MD5Init(&ctx);
        MD5Update(&ctx, laddr, static_cast<uint32_t>(addrsz));
        MD5Update(&ctx, &lport, sizeof(lport));
        MD5Update(&ctx, faddr, static_cast<uint32_t>(addrsz));
        MD5Update(&ctx, &fport, sizeof(fport));
        // The same addresses, ports and secret give the same hash, so for one pair of endpoints
        // the numbers differ only by addin and the counter.
        MD5Update(&ctx, tcp_iss_secret, sizeof(tcp_iss_secret));
        uint8_t digest[MD5_DIGEST_LENGTH];
        MD5Final(digest, &ctx);
        uint32_t h;
        memcpy(&h, digest, sizeof(h));
        tcp_iss_seq += 0x1000000;
        iss = h + addin + tcp_iss_seq;
    } else {
        // Keeping 24 random bits stays below the counter's step, so successive numbers fall in
        // separate bands: counter 0x3000000 with r 0x123456 gives 0x3123456, and the next starts
        // at 0x4000000 or above.
        const uint32_t r = cprng_fast32() & 0xffffff;
        if (addin != 0) {
            // Well ahead of the sequence space of the connection it replaces.
            iss = r + addin + 0x1000000;
        } else {
            iss = r + tcp_iss_seq;
            tcp_iss_seq += 0x1000000;
        }
    }
    // Clears the top bit, keeping the number below 0x80000000.
    if (tcp_compat_42) iss &= 0x7fffffff;
    return iss;
}

}  // extern "C"
