// The PPTP proxy "pptp": reassembles the control messages of a tunnel's
// TCP connection in both directions and, when a call is set up, lets the
// call's GRE packets through with a NAT session and state entry of their
// own, renewed by every further call reply.  IPv4.
#include "netinet/ip_proxy_apps.h"
#include "netinet/ip_proxy_common.h"
#include "netinet/ip_state.h"
#include "netinet/tcp_seq.h"
#include "sys/malloc.h"

using namespace ipf_pxy;

namespace {

ipf_rule pptpfr;

constexpr int PPTP_HDRLEN = 8;
constexpr int PPTP_MSGTYPE_CTL = 1;
constexpr int PPTP_OUTCALL_REQ = 7, PPTP_OUTCALL_REPLY = 8, PPTP_INCALL_REQ = 9, PPTP_INCALL_REPLY = 10;
constexpr uint16_t GRE_KEY_PRESENT = 0x2000;
constexpr uint32_t PPTP_GRE_AGE = 240;  // ticks: two minutes

void reset(pptp_side_rec* s) {
    s->pptps_wptr = s->pptps_buffer;
    s->pptps_gothdr = 0;
    s->pptps_len = 0;
    s->pptps_bytes = 0;
}

void donatstate(ipf_pktinfo* fin, pptp_info* pptp, ipf_nat_session* nat) {
    ipf_main_soft* softc = fin->pi_main_soft;
    if (pptp->pptp_nat != nullptr && pptp->pptp_state != nullptr) {
        ipf_queueback(softc->ticks, &pptp->pptp_nat->nat_tqe);
        rw_guard g(&softc->state_table_lock, RW_READER);
        if (pptp->pptp_state != nullptr) ipf_queueback(softc->ticks, &pptp->pptp_state->is_sti);
        return;
    }
    probe pr;
    probe_init(&pr, fin);
    pr.fi.pi_p = IPPROTO_GRE;
    pr.fi.pi_fr = &pptpfr;
    pr.fi.pi_flx &= ~(PI_TCPUDP | PI_FRAG | PI_STATE);
    pr.fi.pi_flx |= IPF_PROXY_PI_IGNORE;
    wr16(pr.l4.raw, GRE_KEY_PRESENT);
    pr.fi.pi_src = nat->nat_osrc;
    pr.fi.pi_dst = nat->nat_odst;
    const bool same = (nat->nat_dir == NAT_OUTBOUND) == (fin->pi_out != 0);
    pr.fi.pi_data[0] = ntohs(pptp->pptp_call[same ? 0 : 1]);
    pr.fi.pi_data[1] = ntohs(pptp->pptp_call[same ? 1 : 0]);

    iphdr_save saved;
    saved.save(fin);
    fin->pi_ip->ip_p = IPPROTO_GRE;
    if (pptp->pptp_nat != nullptr)
        ipf_queueback(softc->ticks, &pptp->pptp_nat->nat_tqe);
    else
        (void)nat_add(&pr.fi, pptp->pptp_rule, &pptp->pptp_nat, SI_SLAVE, nat->nat_dir);
    bool have_state;
    {
        rw_guard g(&softc->state_table_lock, RW_READER);
        have_state = pptp->pptp_state != nullptr;
        if (have_state) ipf_queueback(softc->ticks, &pptp->pptp_state->is_sti);
    }
    if (!have_state) {
        if (pptp->pptp_nat != nullptr) {
            if (nat->nat_dir == NAT_INBOUND)
                pr.fi.pi_dst = pptp->pptp_nat->nat_ndst;
            else
                pr.fi.pi_src = pptp->pptp_nat->nat_osrc;
        }
        pr.fi.pi_ifp = nullptr;
        (void)ipf_state_add(softc, &pr.fi, &pptp->pptp_state, 0);
    }
    saved.restore();
}

void message(ipf_pktinfo* fin, pptp_info* pptp, ipf_nat_session* nat, pptp_side_rec* s) {
    const uint8_t* b = s->pptps_buffer;
    if (rd16(b + 2) != PPTP_MSGTYPE_CTL || s->pptps_len < 10) return;
    pptp_side_rec* o = &pptp->pptp_side[s == &pptp->pptp_side[0] ? 1 : 0];
    const int type = rd16(b + 8);
    switch (type) {
    case 1: case 3: case 5: case PPTP_OUTCALL_REQ: case PPTP_INCALL_REQ:
    case 11: case 12: case 13: case 14: case 15:
        s->pptps_state = type;
        break;
    case 2: case 4: case 6:
        if (o->pptps_state == type - 1) s->pptps_state = type;
        break;
    case PPTP_OUTCALL_REPLY: case PPTP_INCALL_REPLY:
        if (o->pptps_state != type - 1 || s->pptps_len < 16) break;
        s->pptps_state = type;
        memcpy(&pptp->pptp_call[0], b + 14, 2);
        memcpy(&pptp->pptp_call[1], b + 12, 2);
        donatstate(fin, pptp, nat);
        break;
    default:
        break;
    }
}

// Collects the segment's payload into side s; handled messages are passed
// on one at a time.
int nextmessage(ipf_pktinfo* fin, pptp_info* pptp, ipf_nat_session* nat, pptp_side_rec* s) {
    const int dlen = payload_len(fin);
    if (dlen <= 0) return 0;
    const uint32_t start = ntohl(static_cast<const struct tcphdr*>(fin->pi_dp)->th_seq);
    const uint32_t end = start + static_cast<uint32_t>(dlen);
    if (SEQ_GEQ(s->pptps_next, end)) return 0;  // all seen before
    // A segment that also carries bytes already seen (a repacketised
    // retransmission) is taken from the first new byte.
    if (SEQ_LT(s->pptps_next, start)) return APR_ERROR_RESULT;
    int pos = static_cast<int>(s->pptps_next - start);
    const int base = payload_off(fin);
    while (pos < dlen) {
        if (!s->pptps_gothdr) {
            int n = PPTP_HDRLEN - s->pptps_bytes;
            if (n > dlen - pos) n = dlen - pos;
            m_copydata(fin->pi_m, base + pos, n, s->pptps_wptr);
            s->pptps_wptr += n;
            s->pptps_bytes += n;
            s->pptps_next += static_cast<uint32_t>(n);
            pos += n;
            if (s->pptps_bytes < PPTP_HDRLEN) return 0;
            s->pptps_gothdr = 1;
            if (rd32(s->pptps_buffer + 4) != PPTP_MAGIC) {
                reset(s);
                return APR_ERROR_RESULT;
            }
            s->pptps_len = rd16(s->pptps_buffer);
            if (s->pptps_len < PPTP_HDRLEN) {
                // No message is shorter than its header: the stream cannot
                // be followed from here.
                reset(s);
                return APR_ERROR_RESULT;
            }
            s->pptps_nexthdr = s->pptps_next - PPTP_HDRLEN + static_cast<uint32_t>(s->pptps_len);
            if (s->pptps_len > PPTP_MAXLEN) {
                s->pptps_next = s->pptps_nexthdr;
                reset(s);
                if (SEQ_GEQ(s->pptps_next, end)) return 0;
                pos = static_cast<int>(s->pptps_next - start);
                continue;
            }
        }
        int n = s->pptps_len - s->pptps_bytes;
        if (n > dlen - pos) n = dlen - pos;
        if (n > 0) {
            m_copydata(fin->pi_m, base + pos, n, s->pptps_wptr);
            s->pptps_wptr += n;
            s->pptps_bytes += n;
            s->pptps_next += static_cast<uint32_t>(n);
            pos += n;
        }
        if (s->pptps_bytes < s->pptps_len) return 0;
        message(fin, pptp, nat, s);
        reset(s);
    }
    return 0;
}

}  // namespace

void ipf_p_pptp_main_load(void) {
    fakerule_init(&pptpfr, FAKE_OUT | FAKE_KEEPSTATE | FAKE_QUICK | FAKE_PASS);
    pptpfr.fr_age[0] = pptpfr.fr_age[1] = PPTP_GRE_AGE;
}

void ipf_p_pptp_main_unload(void) { fakerule_fini(&pptpfr); }

int ipf_p_pptp_new(void*, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat) {
    ipf_nat_rule* np = nat->nat_ptr;
    if (fin->pi_v != 4 || np == nullptr) return -1;
    struct in_addr s, d;
    s.s_addr = nat->nat_osrc.i6[0];
    d.s_addr = fin->pi_dst.i6[0];
    if (ipf_nat_outlookup(fin, 0, IPPROTO_GRE, s, d) != nullptr) return -1;
    auto* pptp = static_cast<pptp_info*>(ipf_proxy_zalloc(sizeof(pptp_info)));
    if (pptp == nullptr) return -1;
    ipf_nat_rule* ipn = ipf_nat_rule_alloc(np->in_namelen, true);
    if (ipn == nullptr) {
        ipf_proxy_kfree(pptp, sizeof(*pptp));
        return -1;
    }
    ipn->in_size = np->in_size;
    ipn->in_ifps[0] = fin->pi_ifp;
    ipn->in_apr = nullptr;
    ipn->in_use = 1;
    ipn->in_hits = 1;
    ipn->in_ippip = 1;
    ipn->in_snip = ntohl(nat->nat_nsrc.i6[0]);
    ipn->in_nsrcip = fin->pi_src.i6[0];
    ipn->in_dnip = ntohl(nat->nat_ndst.i6[0]);
    ipn->in_ndstip = nat->nat_ndst.i6[0];
    ipn->in_redir = np->in_redir;
    ipn->in_osrcip = nat->nat_osrc.i6[0];
    ipn->in_odstip = nat->nat_odst.i6[0];
    ipn->in_osrcmsk = ipn->in_odstmsk = ipn->in_nsrcmsk = ipn->in_ndstmsk = 0xffffffffu;
    ipn->in_flags = np->in_flags | IPN_PROXYRULE;
    ipf_mutex_init(&ipn->in_lock);
    ipn->in_namelen = np->in_namelen;
    memcpy(ipn->in_names, np->in_names, np->in_namelen);
    ipn->in_ifnames[0] = np->in_ifnames[0];
    ipn->in_ifnames[1] = np->in_ifnames[1];
    ipn->in_plabel = -1;
    ipn->in_pconfig = -1;
    ipn->in_pr[0] = ipn->in_pr[1] = IPPROTO_GRE;
    pptp->pptp_rule = ipn;
    for (auto& side : pptp->pptp_side) reset(&side);
    aps->aps_data = pptp;
    aps->aps_psize = sizeof(pptp_info);
    return 0;
}

void ipf_p_pptp_del(ipf_main_soft* softc, ipf_proxy_session* aps) {
    auto* pptp = static_cast<pptp_info*>(aps->aps_data);
    if (pptp == nullptr) return;
    {
        rw_guard g(&softc->state_table_lock, RW_READER);
        if (pptp->pptp_state != nullptr) {
            ipf_state_setpending(softc, pptp->pptp_state);
            pptp->pptp_state = nullptr;
        }
    }
    if (pptp->pptp_nat != nullptr) {
        ipf_nat_setpending(softc, pptp->pptp_nat);
        pptp->pptp_nat = nullptr;
    }
    if (pptp->pptp_rule != nullptr) {
        pptp->pptp_rule->in_flags |= IPN_DELETE;
        ipf_nat_rule* np = pptp->pptp_rule;
        pptp->pptp_rule = nullptr;
        ipf_nat_rule_deref(softc, &np);
    }
}

int ipf_p_pptp_inout(void*, ipf_pktinfo* fin, ipf_proxy_session* aps, ipf_nat_session* nat) {
    auto* pptp = static_cast<pptp_info*>(aps->aps_data);
    if (pptp == nullptr || fin->pi_dp == nullptr) return 0;
    const int rev = (fin->pi_out && nat->nat_dir == NAT_INBOUND) || (!fin->pi_out && nat->nat_dir == NAT_OUTBOUND);
    const auto* tcp = static_cast<const struct tcphdr*>(fin->pi_dp);
    if ((tcp->th_flags & (TH_SYN | TH_ACK)) == (TH_SYN | TH_ACK)) {
        pptp->pptp_side[1 - rev].pptps_next = pptp->pptp_side[1 - rev].pptps_nexthdr = ntohl(tcp->th_ack);
        pptp->pptp_side[rev].pptps_next = pptp->pptp_side[rev].pptps_nexthdr = ntohl(tcp->th_seq) + 1;
    }
    return nextmessage(fin, pptp, nat, &pptp->pptp_side[rev]);
}
