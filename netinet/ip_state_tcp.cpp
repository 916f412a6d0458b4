// TCP tracking for state entries: which side a segment belongs to, whether
// it lies inside the window each side has announced, the connection's
// twelve-state machine with its timeout queues, the options that affect
// the window and the rewriting of initial sequence numbers.
//
// Every sequence comparison is a signed 32-bit difference: sequence space
// wraps, and an unsigned comparison breaks the first time it does.
//
// Header fields are read and written by bytes: the IP header may sit at
// any offset of its buffer, and ARMv4 rotates a misaligned word load (or
// takes an alignment fault) rather than reading the field.
//
// Locking: everything here runs under the entry's lock inside the state
// table read-locked by the lookup (NAT sessions: the session's lock).
#include "netinet/ip_state_tcp.h"

#include "lib/libkern/libkern.h"

#include "netinet/ip_fil.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_fil_rule.h"
#include "netinet/ip_nat.h"
#include "netinet/ip_nat_cksum.h"
#include "netinet/ip_state.h"
#include "netinet/tcp.h"
#include "sys/endian.h"
#include "sys/ilist.h"
#include "sys/mbuf.h"

namespace {

// Largest skew tolerated between what one side acknowledges and what the
// other has sent (before scaling).
constexpr int32_t kMaxAckSkew = 66000;

inline int32_t seqdiff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

inline ipf_state_soft* state_soft(const ipf_pktinfo* fin) {
    return static_cast<ipf_state_soft*>(fin->pi_main_soft->state_soft);
}

inline uint32_t tcp_hlen(const tcphdr* tcp) { return static_cast<uint32_t>(tcp->th_off) << 2; }

// Payload bytes of the segment (the description's data length covers the
// TCP header too).
inline uint32_t tcp_payload(const ipf_pktinfo* fin, const tcphdr* tcp) {
    const uint32_t hl = tcp_hlen(tcp);
    return fin->pi_dlen > hl ? fin->pi_dlen - hl : 0;
}

// Bytes of the segment readable from `tcp` on without a pull-up: the
// description's data length, cut where the first buffer ends when the
// header lies in it.
size_t tcp_room(const ipf_pktinfo* fin, const tcphdr* tcp) {
    size_t room = fin->pi_dlen;
    const struct mbuf* m = fin->pi_m;
    if (m != nullptr) {
        const char* p = reinterpret_cast<const char*>(tcp);
        const char* b = m->m_data;
        const char* e = m->m_data + m->m_len;
        if (p >= b && p <= e && static_cast<size_t>(e - p) < room) room = static_cast<size_t>(e - p);
    }
    return room;
}

// One's-complement difference of two 32-bit values as a 16-bit
// checksum adjustment (RFC 1624: ~m + m' summed over both halves).
uint16_t isn_adjustment(uint32_t oldv, uint32_t newv) {
    uint32_t s = (~oldv >> 16 & 0xffff) + (~oldv & 0xffff) + (newv >> 16) + (newv & 0xffff);
    return static_cast<uint16_t>(ipf_nat_detail::fold16(s));
}

// Stores newv (host order) in a 32-bit header word and, when sum is given,
// adjusts that checksum from the word's actual old and new values.  The
// adjustment kept in the entry is the first segment's: adding an offset
// modulo 2^32 changes the one's-complement sum by one more or less
// whenever the addition wraps, so each segment gets its own.
void rewrite_word(uint32_t* field, uint32_t newv, uint16_t* sum) {
    const uint32_t oldv = be32dec(field);
    be32enc(field, newv);
    if (sum != nullptr) ipf_fix_outcksum(IPF_CKSTATE_SOFT, sum, isn_adjustment(oldv, newv), 0);
}

// The checksum state the interface leaves the outgoing segment in.
int out_ckstate(const ipf_pktinfo* fin) {
    const struct mbuf* m = fin->pi_m;
    if (m == nullptr || !(m->m_flags & M_PKTHDR) || !fin->pi_out) return IPF_CKSTATE_SOFT;
    const uint32_t want = fin->pi_v == 6 ? M_CSUM_TCPv6 : M_CSUM_TCPv4;
    return (m->m_pkthdr.csum_flags & want) ? IPF_CKSTATE_PARTIAL : IPF_CKSTATE_SOFT;
}

}  // namespace

void ipf_sttab_init(ipf_main_soft* softc, ipf_timeoutqueue* table) {
    // Indexed by state: listen, SYN sent, SYN received, half established,
    // established, close wait, FIN wait 1, closing, last ACK, FIN wait 2,
    // time wait, closed.
    const u_int ttl[IPF_TCP_NSTATES] = {
        softc->tcp_timeout,      softc->tcp_syn_sent,    softc->tcp_syn_received, softc->tcp_timeout,
        softc->tcp_idle_timeout, softc->tcp_half_closed, softc->tcp_half_closed,  softc->tcp_timeout,
        softc->tcp_last_ack,     softc->tcp_close_wait,  softc->tcp_time_wait,    softc->tcp_closed,
    };
    using chain = basic_ilist<link_of<&ipf_timeoutqueue::tq_next, &ipf_timeoutqueue::tq_pnext>>;
    for (int i = 0; i < IPF_TCP_NSTATES; i++) {
        ipf_queue_init(&table[i], ttl[i]);
        table[i].tq_ref = 1;
        if (i > 0) chain::insert_after(&table[i - 1], &table[i]);
    }
}

void ipf_sttab_destroy(ipf_timeoutqueue* table) {
    for (int i = 0; i < IPF_TCP_NSTATES; i++) ipf_queue_destroy(&table[i]);
}

int ipf_tcpoptions_walk(const uint8_t* opt, size_t len, ipf_tcp_side* td, uint32_t* bad) {
    int rv = 1;
    size_t i = 0;
    while (i < len) {
        const uint8_t kind = opt[i];
        if (kind == TCPOPT_EOL) break;
        if (kind == TCPOPT_NOP) {
            i++;
            continue;
        }
        const size_t left = len - i;
        if (left < 2) break;
        const size_t olen = opt[i + 1];
        if (olen < 2 || olen > left) break;
        bool wrong = false;
        switch (kind) {
        case TCPOPT_WINDOW:
            if (olen == TCPOLEN_WINDOW) {
                const uint32_t shift = opt[i + 2];
                td->td_winscale = shift > IPF_TCP_MAXWINSCALE ? IPF_TCP_MAXWINSCALE : shift;
                td->td_winflags |= TCP_WSCALE_SEEN | TCP_WSCALE_FIRST;
            } else {
                wrong = true;
            }
            break;
        case TCPOPT_SACK_PERMITTED:
            if (olen == TCPOLEN_SACK_PERMITTED)
                td->td_winflags |= TCP_SACK_PERMIT;
            else
                wrong = true;
            break;
        case TCPOPT_MAXSEG:
            if (olen == TCPOLEN_MAXSEG)
                td->td_maxseg = static_cast<uint32_t>(opt[i + 2]) << 8 | opt[i + 3];
            else
                wrong = true;
            break;
        default:
            break;
        }
        if (wrong) {
            rv = -1;
            if (bad != nullptr) (*bad)++;
        }
        i += olen;
    }
    return rv;
}

int ipf_tcpoptions(ipf_state_soft* softs, ipf_pktinfo* fin, tcphdr* tcp, ipf_tcp_side* td) {
    const uint32_t hlen = tcp_hlen(tcp);
    if (fin->pi_dlen < hlen || hlen < sizeof(tcphdr)) {
        softs->ipf_state_stats.iss_tcp_toosmall++;
        return 0;
    }
    // At most 40 option bytes: a copy on the stack, so that the walk can
    // never read past what the packet holds.
    uint8_t buf[40];
    size_t len = hlen - sizeof(tcphdr);
    int truncated = 0;
    const size_t room = tcp_room(fin, tcp);
    if (room < hlen) {
        len = room > sizeof(tcphdr) ? room - sizeof(tcphdr) : 0;
        truncated = 1;
    }
    memcpy(buf, reinterpret_cast<const uint8_t*>(tcp) + sizeof(tcphdr), len);
    uint32_t bad = 0;
    int rv = ipf_tcpoptions_walk(buf, len, td, &bad);
    softs->ipf_state_stats.iss_tcp_badopt += bad;
    if (rv == 1 && truncated) rv = 0;
    return rv;
}

int ipf_tcp_age(ipf_queueentry* tqe, ipf_pktinfo* fin, ipf_timeoutqueue* tqtab, int flags, int update) {
    const int dir = fin->pi_rev ? 1 : 0;
    const uint32_t ostate = tqe->qe_state[1 - dir];
    uint32_t nstate = tqe->qe_state[dir];
    const uint8_t tcpflags = fin->pi_tcpf;
    const uint8_t core = tcpflags & (TH_FIN | TH_SYN | TH_RST | TH_ACK);
    const uint8_t noecn = tcpflags & static_cast<uint8_t>(~(TH_ECE | TH_CWR));
    // 0 refuse, 1 accept and move to nstate's queue, 2 accept as it stands.
    int rval = 0;

    if (tcpflags & TH_RST) {
        const auto* tcp = static_cast<const tcphdr*>(fin->pi_dp);
        const bool data = tcp != nullptr && tcp_payload(fin, tcp) > 0;
        nstate = (!(tcpflags & TH_PUSH) && !data) ? IPF_TCPS_CLOSED : IPF_TCPS_CLOSE_WAIT;
        if (ostate <= IPF_TCPS_ESTABLISHED && update != 0) tqe->qe_state[1 - dir] = IPF_TCPS_CLOSE_WAIT;
        rval = 1;
    } else {
        switch (nstate) {
        case IPF_TCPS_LISTEN:
            if ((tcpflags & (TH_SYN | TH_ACK)) == (TH_SYN | TH_ACK)) {
                nstate = IPF_TCPS_SYN_RECEIVED;
                rval = 1;
            } else if ((tcpflags & (TH_SYN | TH_ACK)) == TH_SYN) {
                nstate = IPF_TCPS_SYN_SENT;
                rval = 1;
            }
            // Picked up in mid-flight: an ACK tells how far the other side got.
            if (!(flags & IS_TCPFSM) && core == TH_ACK) {
                if (ostate == IPF_TCPS_LISTEN || ostate == IPF_TCPS_SYN_RECEIVED) {
                    nstate = IPF_TCPS_HALF_ESTAB;
                    rval = 1;
                } else if (ostate == IPF_TCPS_HALF_ESTAB || ostate == IPF_TCPS_ESTABLISHED) {
                    nstate = IPF_TCPS_ESTABLISHED;
                    rval = 1;
                }
            }
            break;
        case IPF_TCPS_SYN_SENT:
            if (noecn == TH_SYN) {
                rval = 2;  // retransmitted SYN
            } else if ((tcpflags & (TH_ACK | TH_SYN | TH_FIN)) == TH_ACK) {
                nstate = IPF_TCPS_ESTABLISHED;
                rval = 1;
            } else if (tcpflags & TH_FIN) {
                nstate = IPF_TCPS_FIN_WAIT_1;
                rval = 1;
            } else if ((tcpflags & (TH_SYN | TH_ACK)) == (TH_SYN | TH_ACK)) {
                nstate = IPF_TCPS_SYN_RECEIVED;
                rval = 1;
            }
            break;
        case IPF_TCPS_SYN_RECEIVED:
            if ((tcpflags & (TH_ACK | TH_SYN | TH_FIN)) == TH_ACK) {
                nstate = IPF_TCPS_ESTABLISHED;
                rval = 1;
            } else if (noecn == (TH_SYN | TH_ACK)) {
                rval = 2;  // retransmitted SYN+ACK
            } else if (tcpflags & TH_FIN) {
                nstate = IPF_TCPS_FIN_WAIT_1;
                rval = 1;
            }
            break;
        case IPF_TCPS_HALF_ESTAB:
            if (tcpflags & TH_FIN) {
                nstate = IPF_TCPS_FIN_WAIT_1;
                rval = 1;
            } else if (core == TH_ACK) {
                if (ostate == IPF_TCPS_LISTEN || ostate == IPF_TCPS_SYN_SENT || ostate == IPF_TCPS_SYN_RECEIVED) {
                    rval = 1;
                } else if (ostate == IPF_TCPS_HALF_ESTAB || ostate == IPF_TCPS_ESTABLISHED) {
                    nstate = IPF_TCPS_ESTABLISHED;
                    rval = 1;
                }
            }
            break;
        case IPF_TCPS_ESTABLISHED:
            rval = 1;
            if (tcpflags & TH_FIN)
                nstate = ostate == IPF_TCPS_FIN_WAIT_1 ? IPF_TCPS_CLOSING : IPF_TCPS_FIN_WAIT_1;
            else if ((tcpflags & TH_ACK) && ostate == IPF_TCPS_FIN_WAIT_1)
                nstate = IPF_TCPS_CLOSE_WAIT;
            break;
        case IPF_TCPS_CLOSE_WAIT:
            rval = 1;
            if (tcpflags & TH_FIN) nstate = IPF_TCPS_LAST_ACK;
            break;
        case IPF_TCPS_FIN_WAIT_1:
            rval = 1;
            if ((tcpflags & TH_ACK) && ostate > IPF_TCPS_CLOSE_WAIT) nstate = IPF_TCPS_LAST_ACK;
            break;
        case IPF_TCPS_CLOSING:
            rval = 1;
            if ((tcpflags & (TH_ACK | TH_FIN)) == TH_ACK) nstate = IPF_TCPS_TIME_WAIT;
            break;
        case IPF_TCPS_LAST_ACK:
            if (tcpflags & TH_ACK) rval = 1;
            break;
        case IPF_TCPS_TIME_WAIT:
            if (ostate == IPF_TCPS_LAST_ACK) {
                nstate = IPF_TCPS_CLOSED;
                rval = 1;
            } else {
                rval = 2;
            }
            break;
        case IPF_TCPS_CLOSED:
            rval = 2;
            break;
        default:  // FIN wait 2 is never entered; anything else is not a state
            break;
        }
    }

    if (rval == 1) {
        if (update != 0) tqe->qe_state[dir] = nstate;
        if (!(tqe->qe_flags & IPF_QE_RULEQ) && tqtab != nullptr && nstate < IPF_TCP_NSTATES)
            ipf_movequeue(fin->pi_main_soft->ticks, tqe, tqe->qe_queue, &tqtab[nstate]);
    }
    return rval != 0 ? 1 : 0;
}

int ipf_tcp_window_check(ipf_pktinfo* fin, tcphdr* tcp, ipf_state_entry* is) {
    ipf_main_soft* softc = fin->pi_main_soft;
    ipf_state_soft* softs = state_soft(fin);
    ipf_state_statistics& st = softs->ipf_state_stats;
    const uint8_t flags = tcp->th_flags;

    int source = fin->pi_rev ? 0 : 1;
    uint16_t sport;  // as stored: network order
    memcpy(&sport, &tcp->th_sport, sizeof sport);
    if (source && (is->is_flags & IS_TCPFSM) && sport != static_cast<uint16_t>(is->is_ps.is_ts.ts_sport)) source = 0;
    ipf_tcp_side* fdata = &is->is_ps.is_ts.ts_data[source ? 0 : 1];
    ipf_tcp_side* tdata = &is->is_ps.is_ts.ts_data[source ? 1 : 0];

    // A new connection on the ports of one that is closing: let the old
    // entry go at once so that the SYN can make a fresh one.
    if ((flags & (TH_SYN | TH_ACK)) == TH_SYN && is->is_sti.qe_state[0] > IPF_TCPS_ESTABLISHED &&
        is->is_sti.qe_state[1] > IPF_TCPS_ESTABLISHED) {
        is->is_sti.qe_state[fin->pi_rev ? 0 : 1] = IPF_TCPS_CLOSED;
        ipf_movequeue(softc->ticks, &is->is_sti, is->is_sti.qe_queue, &softs->ipf_state_deletetq);
        st.iss_tcp_closing++;
        return 0;
    }

    uint32_t win = be16dec(&tcp->th_win);
    if (!(flags & TH_SYN)) win <<= fdata->td_winscale;
    if (win == 0) win = 1;
    const uint32_t seq = be32dec(&tcp->th_seq);
    const uint32_t dsize = tcp_payload(fin, tcp) + ((flags & TH_SYN) ? 1 : 0) + ((flags & TH_FIN) ? 1 : 0);
    const uint32_t end = seq + dsize;
    uint32_t ack = be32dec(&tcp->th_ack);
    if (!(flags & TH_ACK) || ((flags & (TH_RST | TH_ACK)) == (TH_RST | TH_ACK) && ack == 0)) {
        ack = tdata->td_end;
    } else {
        // Under new ISNs the sides keep the hosts' own numbers; an arriving
        // acknowledgement still carries the rewritten ones of the side it
        // answers (they are put back after the lookup, ipf_fixinisn).
        const int answered = fin->pi_rev ? 0 : 1;
        if (!fin->pi_out && (is->is_flags & (answered == 0 ? IS_ISNSYN : IS_ISNACK)))
            ack -= static_cast<uint32_t>(is->is_isninc[answered]);
    }
    const int32_t ackskew = seqdiff(tdata->td_end, ack);

    if (!(is->is_flags & IS_LOOSE)) {
        if (!(flags & TH_SYN) && (fdata->td_winflags & TCP_WSCALE_FIRST)) {
            // The SYN's window was unscaled; from now on windows are.
            fdata->td_winflags &= ~TCP_WSCALE_FIRST;
            fdata->td_maxwin = win;
        }
        if ((fdata->td_end == 0 && !(is->is_flags & IS_TCPFSM)) || (flags & (TH_SYN | TH_ACK)) == (TH_SYN | TH_ACK)) {
            fdata->td_end = end - 1;
            fdata->td_maxend = end + win;
            fdata->td_maxwin = 1;
        }
        const uint32_t maxwin = tdata->td_maxwin;

        if ((is->is_flags & IS_STRICT) && seq != fdata->td_end) {
            st.iss_tcp_strict++;
            st.iss_tcp_oow++;
            fin->pi_flx |= PI_OOW;
            return 0;
        }

        const bool inseq = seqdiff(fdata->td_maxend, end) >= 0 && seqdiff(seq, fdata->td_end - maxwin) >= 0 &&
                           ackskew >= -kMaxAckSkew &&
                           static_cast<int64_t>(ackskew) <= (static_cast<int64_t>(kMaxAckSkew) << fdata->td_winscale);
        bool ok = inseq;
        if (!ok && seq == fdata->td_maxend && ackskew == 0 && (fdata->td_winflags & TCP_SACK_PERMIT) &&
            (tdata->td_winflags & TCP_SACK_PERMIT)) {
            st.iss_winsack++;
            ok = true;
        }
        // A reset answering a segment the host knew nothing of.
        if (!ok && seq == 0 && flags == (TH_RST | TH_ACK) && ackskew >= -1 && ackskew <= 1) ok = true;
        // Picked up in mid-flight: what the other side has seen is unknown.
        if (!ok && !(is->is_flags & IS_TCPFSM) && !(fdata->td_winflags & TCP_WSCALE_SEEN) &&
            ((seq == fdata->td_maxend && ackskew == 0) || seqdiff(seq + maxwin, fdata->td_end - maxwin) >= 0))
            ok = true;
        if (!ok) {
            st.iss_oow++;
            st.iss_tcp_oow++;
            fin->pi_flx |= PI_OOW;
            return 0;
        }
    }

    if (ackskew < 0) tdata->td_end = ack;
    if (win > fdata->td_maxwin) fdata->td_maxwin = win;
    if (seqdiff(end, fdata->td_end) > 0) fdata->td_end = end;
    if (seqdiff(ack + win, tdata->td_maxend) >= 0) tdata->td_maxend = ack + win;

    if (ipf_tcp_age(&is->is_sti, fin, softs->ipf_state_tcptq, static_cast<int>(is->is_flags), 1) == 0) {
        st.iss_tcp_fsm++;
        return 0;
    }
    if (softs->ipf_state_logging > 4) ipf_state_log(softc, is, ISL_STATECHANGE);

    const uint8_t syn = flags & static_cast<uint8_t>(~(TH_FIN | TH_ECE | TH_CWR));
    if (syn == (TH_SYN | TH_ACK) || syn == TH_SYN) {
        // Sides by who sent the segment: the sender's first byte follows
        // its SYN; a SYN+ACK acknowledges the other side's.
        const int sender = source ? 0 : 1;
        is->is_s0[sender] = seq + 1;
        if (syn == (TH_SYN | TH_ACK)) is->is_s0[1 - sender] = ack;
        if (tcp_hlen(tcp) > sizeof(tcphdr) && ipf_tcpoptions(softs, fin, tcp, fdata) != 1) fin->pi_flx |= PI_BAD;
        if (fin->pi_out && (is->is_pass & FR_NEWISN)) ipf_checknewisn(fin, is);
    }
    return 1;
}

void ipf_tcp_sync_scale(ipf_state_entry* is) {
    ipf_tcp_side* s = is->is_ps.is_ts.ts_data;
    for (int i = 0; i < 2; i++) {
        if ((s[i].td_winflags & TCP_WSCALE_SEEN) || !(s[1 - i].td_winflags & TCP_WSCALE_SEEN)) continue;
        if (is->is_sti.qe_state[i] < static_cast<u_int>(IPF_TCPS_SYN_RECEIVED)) continue;
        s[i].td_winscale = IPF_TCP_MAXWINSCALE;
        s[i].td_winflags |= TCP_WSCALE_SEEN;
    }
}

void ipf_checknewisn(ipf_pktinfo* fin, ipf_state_entry* is) {
    const int rev = fin->pi_rev ? 1 : 0;
    const uint32_t have = rev ? IS_ISNACK : IS_ISNSYN;
    if (is->is_flags & have) return;
    auto* tcp = static_cast<tcphdr*>(fin->pi_dp);
    if (tcp == nullptr) return;
    const uint32_t oldv = be32dec(&tcp->th_seq);
    const uint32_t newv = ipf_newisn(fin);
    is->is_isninc[rev] = static_cast<int32_t>(newv - oldv);
    is->is_sumd[rev] = isn_adjustment(oldv, newv);
    is->is_flags |= have;
}

void ipf_fixoutisn(ipf_pktinfo* fin, ipf_state_entry* is) {
    auto* tcp = static_cast<tcphdr*>(fin->pi_dp);
    if (tcp == nullptr) return;
    const int rev = fin->pi_rev ? 1 : 0;
    if (!(is->is_flags & (rev ? IS_ISNACK : IS_ISNSYN))) return;
    // With the checksum left to the interface the rewritten word is summed
    // there; only a complete software checksum needs the patch.
    rewrite_word(&tcp->th_seq, be32dec(&tcp->th_seq) + static_cast<uint32_t>(is->is_isninc[rev]),
                 out_ckstate(fin) == IPF_CKSTATE_SOFT ? &tcp->th_sum : nullptr);
}

void ipf_fixinisn(ipf_pktinfo* fin, ipf_state_entry* is) {
    auto* tcp = static_cast<tcphdr*>(fin->pi_dp);
    if (tcp == nullptr) return;
    // The acknowledgement carries the other direction's offset.
    const int other = fin->pi_rev ? 0 : 1;
    if (!(is->is_flags & (other ? IS_ISNACK : IS_ISNSYN))) return;
    rewrite_word(&tcp->th_ack, be32dec(&tcp->th_ack) - static_cast<uint32_t>(is->is_isninc[other]), &tcp->th_sum);
}
