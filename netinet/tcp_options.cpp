// The TCP options of a received segment, and the RTT estimator (RFC 6298
// with samples from RFC 7323 timestamps or a timed segment).

#include "netinet/tcp.h"
#include "netinet/tcp_fsm.h"
#include "netinet/tcp_timer.h"
#include "netinet/tcp_var.h"
#include "sys/endian.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

int32_t wrap(uint32_t v) { return static_cast<int32_t>(v); }

}  // namespace

extern "C" {

int tcp_dooptions(struct tcpcb* tp, const u_char* cp, int cnt, struct tcphdr* th, struct tcp_opt_info* oi) {
    if (cp == nullptr || cnt <= 0) return 0;
    // What the peer offers for the connection counts only on its SYN.
    const bool syn = (th->th_flags & TH_SYN) != 0 && tp->state < TCPS_SYN_RECEIVED;

    int optlen;
    for (; cnt > 0; cnt -= optlen, cp += optlen) {
        const int opt = cp[0];
        if (opt == TCPOPT_EOL) break;
        if (opt == TCPOPT_NOP) {
            optlen = 1;
            continue;
        }
        if (cnt < 2) break;
        optlen = cp[1];
        if (optlen < 2 || optlen > cnt) break;

        switch (opt) {
        case TCPOPT_MAXSEG:
            if (optlen == TCPOLEN_MAXSEG && syn) oi->maxseg = be16dec(cp + 2);
            break;
        case TCPOPT_WINDOW:
            if (optlen == TCPOLEN_WINDOW && syn) {
                tp->flags |= TCPF_WSCALE_RECEIVED;
                int shift = cp[2];
                if (shift > TCP_MAX_WINSHIFT) {
                    // Any peer can send such SYNs at any rate.
                    if (LOG_RATECHECK())
                        log(LOG_ERR, "TCP: invalid wscale %d, assuming %d\n", shift, TCP_MAX_WINSHIFT);
                    shift = TCP_MAX_WINSHIFT;
                }
                tp->req_snd_shift = static_cast<uint8_t>(shift);
            }
            break;
        case TCPOPT_SACK_PERMITTED:
            if (optlen == TCPOLEN_SACK_PERMITTED && syn && tcp_do_sack != 0)
                tp->flags |= TCPF_SACK_PERMITTED | TCPF_SACK_ON;
            break;
        case TCPOPT_SACK:
            tcp_sack_option(tp, th, cp, optlen);
            break;
        case TCPOPT_TIMESTAMP:
            if (optlen == TCPOLEN_TIMESTAMP) {
                oi->ts_present = 1;
                oi->ts_val = be32dec(cp + 2);
                oi->ts_ecr = be32dec(cp + 6);
                if (syn) {
                    tp->flags |= TCPF_TS_RECEIVED;
                    tp->ts_recent = oi->ts_val;
                    tp->ts_recent_time = tcp_now;
                }
            }
            break;
        default:  // skipped by its length (the signature option 19 too)
            break;
        }
    }
    return 0;
}

void tcp_xmit_timer(struct tcpcb* tp, uint32_t rtt) {
    tcp_statinc(TCP_STAT_RTTUPDATED);
    if (tp->srtt != 0) {
        // srtt is scaled by 32 and rttvar by 16: rtt * 4 against srtt / 8
        // is the RFC's 1/8 gain; |delta| against rttvar / 4 its 1/4 gain.
        // Sums in 32-bit two's complement: no sample can make them undefined.
        int32_t delta = wrap(static_cast<uint32_t>(rtt << 2) - static_cast<uint32_t>(tp->srtt >> 3));
        tp->srtt = wrap(static_cast<uint32_t>(tp->srtt) + static_cast<uint32_t>(delta));
        if (tp->srtt <= 0) tp->srtt = 4;
        const uint32_t mag = delta < 0 ? 0u - static_cast<uint32_t>(delta) : static_cast<uint32_t>(delta);
        tp->rttvar = wrap(static_cast<uint32_t>(tp->rttvar) + mag - static_cast<uint32_t>(tp->rttvar >> 2));
        if (tp->rttvar <= 0) tp->rttvar = 4;
        // Far enough away that the long MSL applies.
        if (tcp_rttlocal != 0 && tcp_msl_enable != 0 && tp->srtt > tcp_msl_remote_threshold &&
            tp->msl < static_cast<uint32_t>(tcp_msl_remote))
            tp->msl = static_cast<uint32_t>(tcp_msl_remote);
    } else {
        tp->srtt = wrap(rtt << 5);
        tp->rttvar = wrap(rtt << 3);
    }

    // SRTT + 4 RTTVAR, no less than the sample plus two ticks (the clock's
    // granularity on both ends), and never above 64 s.
    const auto rto = static_cast<uint32_t>(((tp->srtt >> 3) + tp->rttvar) >> 2);
    const uint32_t floor = rtt + 2 > tp->rtt_min ? rtt + 2 : tp->rtt_min;
    tp->rexmt_cur = TCPT_RANGESET(rto, floor, TCPTV_REXMTMAX);

    tp->rtt_start = 0;
    tp->rexmt_shift = 0;
    tp->soft_error = 0;
}

}  // extern "C"
